/*
 * Turns one bundle of inputs into the texts, flags and actions of the settings page. The getters
 * work out their answer on each call from the inputs and the view model's current snapshot, and
 * the changed signal, sent when the inputs are replaced or the view model notifies, tells the page
 * to read them again. Actions go the other way: they start a view model task or an input callback
 * and don't wait for it. The sheet edits and the sign-out are coroutines holding a QPointer, since
 * the model can be deleted while they are suspended.
 */
#include "client/app/features/settings/presentation/settings_screen_model.hpp"

#include "client/app/core/tunnel/traffic_block_localization.hpp"
#include "client/app/core/tunnel/traffic_block_status.hpp"
#include "client/app/features/settings/presentation/choice_sheets.hpp"
#include "client/app/features/settings/presentation/settings_updater_section.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/async.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::settings {

namespace {

// Decodes as UTF-8 because the Russian literals hold Cyrillic, which a Latin-1 conversion would
// garble.
QString screenText(bool russian, const char* english, const char* russianText) {
  return russian ? QString::fromUtf8(russianText) : QString::fromUtf8(english);
}

const l10n::AppLocalizations& localizationsFor(bool russian) {
  return l10n::lookupAppLocalizations(russian ? QStringLiteral("ru") : QStringLiteral("en"));
}

// A static object, so that snapshot() can return a reference even without a view model; a
// temporary would dangle.
const SettingsSnapshot& emptySnapshot() {
  static const SettingsSnapshot snapshot;
  return snapshot;
}

// The callbacks are optional, and calling an empty std::function throws.
void run(const std::function<void()>& action) {
  if (action) action();
}

}  // namespace

// Counts selectors, not rules: two rules with 3 and 2 selectors give 5, and rules without
// selectors still read as "None".
QString siteRulesSummary(const runtime::LocalSiteRules& rules, bool russian) {
  long long count = 0;
  for (const auto& rule : rules.rules()) count += rule.selectorCount();
  if (count == 0) return screenText(russian, "None", "Нет");
  return localizationsFor(russian).siteRulesCount(count);
}

// Version "1.4.0" with build " 27 " gives "Quellmark v1.4.0 (27)"; a blank build leaves out the
// brackets.
QString settingsVersionFooter(const QString& version, const QString& buildNumber) {
  QString text = QStringLiteral("Quellmark v") + version;
  const QString build = buildNumber.trimmed();
  if (!build.isEmpty()) text += QStringLiteral(" (") + build + QLatin1Char(')');
  return text;
}

// Three steps lead back to the start: hide, keep open, quit, hide.
DesktopCloseAction nextDesktopCloseAction(DesktopCloseAction action) {
  switch (action) {
    case DesktopCloseAction::hideToTray:
      return DesktopCloseAction::keepWindowVisible;
    case DesktopCloseAction::keepWindowVisible:
      return DesktopCloseAction::quitApp;
    case DesktopCloseAction::quitApp:
      return DesktopCloseAction::hideToTray;
  }
  // Reached only by a value outside the three enumerators, which rejoins the cycle at hiding.
  return DesktopCloseAction::hideToTray;
}

SettingsScreenModel::SettingsScreenModel(SettingsScreenInputs inputs, QObject* parent)
    : QObject(parent) {
  // Goes through setInputs so that the first view model counts as new and gets its listener and
  // its load.
  setInputs(std::move(inputs));
}

// The view model's listener is left alone: a later page over the same view
// model may have set its own by now (the router deletes a left page only
// later), and ours does nothing once this model is gone.
SettingsScreenModel::~SettingsScreenModel() = default;

void SettingsScreenModel::setInputs(SettingsScreenInputs inputs) {
  // Must be compared before the move below overwrites inputs_.
  const bool newModel = inputs.viewModel != inputs_.viewModel;
  // Otherwise the old view model would go on sending changed for a page that no longer shows it.
  if (newModel && inputs_.viewModel) inputs_.viewModel->setListener({});
  inputs_ = std::move(inputs);
  // Runs after the move, so a notification during the load finds the new inputs in place. With the
  // same view model, the listener stays and nothing is loaded again.
  if (newModel) listenTo(inputs_.viewModel);
  emit changed();
}

void SettingsScreenModel::listenTo(const std::shared_ptr<SettingsViewModel>& model) {
  if (!model) return;
  QPointer<SettingsScreenModel> self = this;
  model->setListener([self] {
    if (self) emit self->changed();
  });
  // Started after the listener is set, so that changes made by the load are reported.
  detach(model->load());
}

// Don't keep the reference across setInputs, which can drop the last hold on the view model.
const SettingsSnapshot& SettingsScreenModel::snapshot() const {
  return inputs_.viewModel ? inputs_.viewModel->snapshot() : emptySnapshot();
}

bool SettingsScreenModel::isLoading() const {
  return inputs_.viewModel && inputs_.viewModel->isLoading();
}

// The text is made on each read from the stored error, so a change of language changes it too.
QString SettingsScreenModel::errorText() const {
  if (!inputs_.viewModel || !inputs_.viewModel->error()) return {};
  return settingsErrorMessage(*inputs_.viewModel->error(), inputs_.russian);
}

QString SettingsScreenModel::customerStateTitle() const {
  return inputs_.customerPresentation.localizedTitle(localizationsFor(inputs_.russian));
}

QString SettingsScreenModel::customerStateBody() const {
  return inputs_.customerPresentation.localizedBody(localizationsFor(inputs_.russian));
}

// Unlike the title and body it takes no language, so switching between English and Russian alone
// leaves the key as it is.
QString SettingsScreenModel::customerStateKey() const {
  return QStringLiteral("settings.customerState.") +
         inputs_.customerPresentation.stateRecoverySignature();
}

bool SettingsScreenModel::customerStateTappable() const {
  return inputs_.recoveryDispatcher &&
         inputs_.recoveryDispatcher->canDispatch(inputs_.customerPresentation.primaryAction);
}

// Without a preference the value is empty, and runEditProtocol does nothing either.
QString SettingsScreenModel::protocolValue() const {
  if (!inputs_.protocolPreference) return {};
  return protocolPreferenceLabel(localizationsFor(inputs_.russian), *inputs_.protocolPreference);
}

QString SettingsScreenModel::routingModeValue() const {
  return routingModeLabel(localizationsFor(inputs_.russian), snapshot().routingMode);
}

QString SettingsScreenModel::sitesValue() const {
  return siteRulesSummary(snapshot().localSiteRules, inputs_.russian);
}

// Availability and the switch are read separately: with filtering unavailable this is false, while
// adBlockingEnabled can still be true.
bool SettingsScreenModel::showsAdBlocking() const {
  return inputs_.adBlockingState && inputs_.adBlockingState->dnsFilteringAvailable;
}

bool SettingsScreenModel::adBlockingEnabled() const {
  return inputs_.adBlockingState && inputs_.adBlockingState->enabled;
}

QString SettingsScreenModel::adBlockingSubtitle() const {
  if (!adBlockingEnabled() || !inputs_.tunnelSnapshot) return {};
  const auto& blocked = inputs_.tunnelSnapshot->shieldBlockedResponses();
  // A missing count gives no subtitle, but a count of 0 is shown as 0.
  if (!blocked) return {};
  return screenText(inputs_.russian, "Blocked this session: ", "Заблокировано за сессию: ") +
         QString::number(*blocked);
}

QString SettingsScreenModel::trafficBlockSubtitle() const {
  // A null pointer stands for having no tunnel snapshot, so a status is derived in that case too.
  const auto status = tunnel::deriveTrafficBlockStatus(
      snapshot().allowLanAccess, inputs_.tunnelSnapshot ? &*inputs_.tunnelSnapshot : nullptr,
      killSwitchEnabled());
  return tunnel::localizedTrafficBlockSubtitle(localizationsFor(inputs_.russian), status);
}

QString SettingsScreenModel::closeActionLabel() const {
  const bool ru = inputs_.russian;
  switch (snapshot().desktopCloseAction) {
    case DesktopCloseAction::hideToTray:
      return screenText(ru, "Hide", "Скрыть");
    case DesktopCloseAction::keepWindowVisible:
      return screenText(ru, "Keep open", "Не скрывать");
    case DesktopCloseAction::quitApp:
      return screenText(ru, "Quit", "Выйти");
  }
  // An unknown value gets an empty label here, though nextDesktopCloseAction maps it to
  // hideToTray.
  return {};
}

QString SettingsScreenModel::closeActionSubtitle() const {
  const bool ru = inputs_.russian;
  switch (snapshot().desktopCloseAction) {
    case DesktopCloseAction::hideToTray:
      return screenText(ru, "Window hides, VPN keeps running",
                        "Окно скроется, VPN продолжит работать");
    case DesktopCloseAction::keepWindowVisible:
      return screenText(ru, "Window stays open", "Окно останется открытым");
    case DesktopCloseAction::quitApp:
      return screenText(ru, "Disconnect and quit", "Отключить VPN и выйти");
  }
  return {};
}

// The updater texts all come from settingsUpdaterSection over the same snapshot. Each getter
// builds the whole section and takes one field, so they stay in step with each other.
QString SettingsScreenModel::updaterStatusValue() const {
  return settingsUpdaterSection(snapshot().desktopUpdaterState,
                                snapshot().desktopUpdaterPreferences, inputs_.russian)
      .statusValue;
}

QString SettingsScreenModel::updaterStatusSubtitle() const {
  return settingsUpdaterSection(snapshot().desktopUpdaterState,
                                snapshot().desktopUpdaterPreferences, inputs_.russian)
      .statusSubtitle;
}

QString SettingsScreenModel::updaterAutoInstallSubtitle() const {
  return settingsUpdaterSection(snapshot().desktopUpdaterState,
                                snapshot().desktopUpdaterPreferences, inputs_.russian)
      .autoInstallSubtitle;
}

QString SettingsScreenModel::updaterReminderSubtitle() const {
  return settingsUpdaterSection(snapshot().desktopUpdaterState,
                                snapshot().desktopUpdaterPreferences, inputs_.russian)
      .reminderSubtitle;
}

QString SettingsScreenModel::footerText() const {
  return settingsVersionFooter(inputs_.version, inputs_.buildNumber);
}

void SettingsScreenModel::setHostItem(QObject* item) {
  // Signals only a real change, so writing the same item back can't set off a loop of updates.
  if (hostItem_ == item) return;
  hostItem_ = item;
  emit hostItemChanged();
}

void SettingsScreenModel::clearError() {
  if (inputs_.viewModel) inputs_.viewModel->clearError();
}

void SettingsScreenModel::tapCustomerState() {
  // Also guards the dispatcher used below, as the check is false when there is none.
  if (!customerStateTappable()) return;
  // Not awaited: the dispatcher's handlers report their own failures.
  detach(inputs_.recoveryDispatcher->dispatch(inputs_.customerPresentation.primaryAction));
}

// Refreshes whether Fast is available, shows the sheet, then applies the pick. The pointer is
// tested again after each wait that is followed by a use of the model.
QCoro::Task<void> SettingsScreenModel::runEditProtocol(QPointer<SettingsScreenModel> self) {
  if (!self || !self->inputs_.protocolPreference) co_return;
  // A copy, because the inputs can be replaced during the refresh; the sheet opens with the choice
  // as it was at the start.
  const auto current = *self->inputs_.protocolPreference;
  bool fastAvailable = self->inputs_.fastProtocolAvailable;
  if (self->inputs_.onRefreshFastProtocol) {
    try {
      // Called inside the try, so that a callback that throws before giving a task is caught as
      // well.
      auto refresh = self->inputs_.onRefreshFastProtocol();
      bool answer = false;
      if (self->inputs_.scheduler) {
        answer =
            co_await withTimeout(*self->inputs_.scheduler, std::move(refresh), kFastRefreshLimit);
      } else {
        // Without a scheduler there is no time limit, and the sheet waits for as long as the
        // refresh takes.
        answer = co_await std::move(refresh);
      }
      fastAvailable = answer;
    } catch (...) {
      // A failing or slow catalogue keeps the last known answer.
    }
  }
  if (!self) co_return;
  // Fast needs no full tunnel on Windows, so the confirmation never shows.
  auto show = self->inputs_.showProtocolSheet;
  if (!show) co_return;
  // show is a local copy on purpose: setInputs could destroy the stored function while the sheet
  // is open, and with it the captures a lambda coroutine still uses.
  const auto result = co_await show(fastAvailable, false, current);
  if (!result || !self) co_return;
  // Read after the sheet closes, so the pick goes to the callback in place at that moment.
  auto select = self->inputs_.onProtocolSelected;
  if (select) co_await select(*result);
}

QCoro::Task<void> SettingsScreenModel::runEditRoutingMode(QPointer<SettingsScreenModel> self) {
  if (!self) co_return;
  auto show = self->inputs_.showRoutingModeSheet;
  if (!show) co_return;
  // Smart routing is always available where Fast needs no full tunnel.
  const auto result = co_await show(self->snapshot().routingMode, true);
  if (!result || !self) co_return;
  // Taken after the sheet closes, so the choice goes to the view model in use by then. The local
  // shared pointer keeps it alive through the wait.
  auto model = self->inputs_.viewModel;
  if (model) co_await model->setRoutingMode(*result);
}

QCoro::Task<void> SettingsScreenModel::runEditSiteRules(QPointer<SettingsScreenModel> self) {
  if (!self) co_return;
  auto show = self->inputs_.showSiteRulesSheet;
  if (!show) co_return;
  // The answer is passed on as a whole rule set; rules changed elsewhere while the sheet is open
  // are not merged in here.
  const auto result = co_await show(self->snapshot().localSiteRules);
  if (!result || !self) co_return;
  auto model = self->inputs_.viewModel;
  if (model) co_await model->setLocalSiteRules(*result);
}

QCoro::Task<void> SettingsScreenModel::runSignOut(QPointer<SettingsScreenModel> self) {
  if (!self || !self->inputs_.viewModel) co_return;
  // Held from before the wait, so the error checked below belongs to the view model that signed
  // out, even if the inputs have changed since.
  auto model = self->inputs_.viewModel;
  co_await model->signOut();
  // A failed sign-out leaves the person here with the error banner.
  if (!self || model->error()) co_return;
  run(self->inputs_.onSignedOut);
}

void SettingsScreenModel::editProtocol() {
  // The coroutine gets a QPointer made from this, and detach lets the caller go on without waiting
  // for the sheet.
  detach(runEditProtocol(this));
}
void SettingsScreenModel::editRoutingMode() {
  detach(runEditRoutingMode(this));
}
void SettingsScreenModel::editSiteRules() {
  detach(runEditSiteRules(this));
}
void SettingsScreenModel::openNetworks() {
  run(inputs_.showTrustedNetworksSheet);
}

void SettingsScreenModel::setAdBlocking(bool enabled) {
  // Goes to the page's callback rather than the view model, unlike the switches below.
  if (inputs_.onAdBlockingChanged) detach(inputs_.onAdBlockingChanged(enabled));
}

void SettingsScreenModel::setAutoConnect(bool enabled) {
  // The switches from here to setReminder share one pattern: without a view model the change is
  // dropped, otherwise its task runs unawaited. They send no signal themselves; changed comes
  // through the view model's listener.
  if (inputs_.viewModel) detach(inputs_.viewModel->setAutoConnect(enabled));
}
void SettingsScreenModel::setKillSwitchEnabled(bool enabled) {
  if (inputs_.viewModel) detach(inputs_.viewModel->setKillSwitchEnabled(enabled));
}
void SettingsScreenModel::setAllowLanAccess(bool enabled) {
  if (inputs_.viewModel) detach(inputs_.viewModel->setAllowLanAccess(enabled));
}
void SettingsScreenModel::setLaunchOnStartup(bool enabled) {
  if (inputs_.viewModel) detach(inputs_.viewModel->setLaunchOnStartup(enabled));
}
void SettingsScreenModel::setStartMinimized(bool enabled) {
  if (inputs_.viewModel) detach(inputs_.viewModel->setStartMinimized(enabled));
}
void SettingsScreenModel::setUpdaterAutoCheck(bool enabled) {
  if (inputs_.viewModel) detach(inputs_.viewModel->setDesktopUpdaterAutoCheck(enabled));
}
void SettingsScreenModel::setUpdaterAutoInstall(bool enabled) {
  if (inputs_.viewModel) detach(inputs_.viewModel->setDesktopUpdaterAutoInstall(enabled));
}
void SettingsScreenModel::setUpdaterRemindOnUpdate(bool enabled) {
  if (inputs_.viewModel) detach(inputs_.viewModel->setDesktopUpdaterRemindOnUpdate(enabled));
}
void SettingsScreenModel::setPushNotifications(bool enabled) {
  if (inputs_.viewModel) detach(inputs_.viewModel->setPushNotifications(enabled));
}
void SettingsScreenModel::setReminder(bool enabled) {
  if (inputs_.viewModel) detach(inputs_.viewModel->setReminder(enabled));
}

void SettingsScreenModel::cycleCloseAction() {
  if (!inputs_.viewModel) return;
  // The next action is worked out from the snapshot at the moment of the tap: with hideToTray
  // stored, this asks for keepWindowVisible.
  detach(inputs_.viewModel->setDesktopCloseAction(
      nextDesktopCloseAction(snapshot().desktopCloseAction)));
}

void SettingsScreenModel::checkForUpdates() {
  // From here to openAccount the model only forwards to a callback, and an unset one makes the tap
  // do nothing.
  run(inputs_.onCheckForUpdates);
}
void SettingsScreenModel::openSupport() {
  run(inputs_.onOpenSupport);
}
void SettingsScreenModel::openDiagnostics() {
  run(inputs_.onOpenDiagnostics);
}
void SettingsScreenModel::openServiceStatus() {
  run(inputs_.onOpenServiceStatus);
}
void SettingsScreenModel::openAbout() {
  run(inputs_.onOpenAbout);
}
void SettingsScreenModel::openPrivacy() {
  run(inputs_.onOpenPrivacy);
}
void SettingsScreenModel::openTerms() {
  run(inputs_.onOpenTerms);
}
void SettingsScreenModel::openHome() {
  run(inputs_.onOpenHome);
}
void SettingsScreenModel::openAccount() {
  run(inputs_.onOpenAccount);
}
void SettingsScreenModel::signOut() {
  detach(runSignOut(this));
}

}  // namespace qm::client::settings
