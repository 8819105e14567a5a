/*
 * Turns the home view model into one flat set of values for QML and carries the page's taps back.
 * compute() collects the facts, runs them through the page rules and fills a Shown; refresh()
 * swaps it in and emits changed() only when a value differs, and the property getters read nothing
 * but that stored copy. Controls whose step depends on the rules work the facts out anew instead
 * of reading the copy. Asynchronous calls are started with detach, and the shared alive_ flag
 * tells a resumed coroutine or a late callback whether this object still exists.
 */
#include "client/app/features/vpn/presentation/home_page_model.hpp"

#include <QVariantMap>

#include "client/app/features/product_truth/domain/managed_recovery.hpp"
#include "client/app/features/vpn/presentation/desktop_update_notice.hpp"
#include "client/app/features/vpn/presentation/home_page_rules.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

namespace {

using product_truth::CustomerRecoveryAction;

// facts() asks the dispatcher about these actions one by one, so an action left out of this list
// never becomes dispatchable and the rules give it no handler. A new enum value has to be added
// here as well.
constexpr CustomerRecoveryAction kAllActions[] = {
    CustomerRecoveryAction::connect,
    CustomerRecoveryAction::disconnect,
    CustomerRecoveryAction::resume,
    CustomerRecoveryAction::wait,
    CustomerRecoveryAction::signIn,
    CustomerRecoveryAction::openAccount,
    CustomerRecoveryAction::renewAccess,
    CustomerRecoveryAction::manageDevices,
    CustomerRecoveryAction::openUpdate,
    CustomerRecoveryAction::openSystemSettings,
    CustomerRecoveryAction::repairProfile,
    CustomerRecoveryAction::openStatus,
    CustomerRecoveryAction::openCaptivePortal,
    CustomerRecoveryAction::changeLocation,
    CustomerRecoveryAction::retryConnection,
    CustomerRecoveryAction::openDiagnostics,
    CustomerRecoveryAction::contactSupport,
};

// "HomeDisplayPhase.connected" gives "connected".
QString phaseName(HomeDisplayPhase phase) {
  const QString printed = toString(phase);
  const qsizetype dot = printed.indexOf(QLatin1Char('.'));
  // Without a dot the whole text is returned, so the phase is never cut to nothing by a missing
  // prefix.
  return dot < 0 ? printed : printed.mid(dot + 1);
}

// Calling an empty std::function throws std::bad_function_call; this test is what makes an unset
// handler a no-op.
void run(const std::function<void()>& handler) {
  if (handler) handler();
}

}  // namespace

// The snapshot behind the properties. A value read by a getter must live here, because refresh()
// notices a change only by comparing two of these.
struct HomePageModel::Shown {
  QString phase;
  QString heroTitle;
  QString heroDetail;
  QString heroActionHint;
  QString heroDetailOverride;
  QString heroMaskedIp;
  bool orbActionEnabled = false;
  QString customerStateMarker;
  QString primaryCtaLabel;
  std::optional<HomePrimaryBanner> banner;
  QList<HomeRecoveryButton> recoveryButtons;
  bool canPause = false;
  bool requiresAccountAttention = false;
  bool hasBottomGroup = false;
  bool bandAllowed = false;
  bool connecting = false;
  bool showTransportBadge = false;
  QString transportLabel;
  QString serverTitle;
  QString serverSubtitle;
  QString serverCountryCode;
  bool serverCardTappable = false;
  bool serverCardFocusable = false;
  QList<HomeQuickLocation> quickLocations;
  HomeBandLocation band;
  QString pageTitle;
  QString pauseLabel;
  QVariantMap desktopUpdateNotice;
  qint64 desktopUpdatePromptRequests = 0;
  QString localeName;
  // Compares member by member, so the type of a new member needs its own operator==. The banner,
  // button, chip and band types are compared this way too.
  bool operator==(const Shown&) const = default;
};

HomePageModel::HomePageModel(HomeViewModel& model, HomePageHandlers handlers, QObject* parent)
    : QObject(parent), model_(model), handlers_(std::move(handlers)) {
  // Filled before the listener is registered, since refresh() dereferences shown_ for its
  // comparison.
  shown_ = compute();
  listener_ = model_.addListener([this] { refresh(); });
}

// Clearing the flag reaches coroutines that still wait for a sheet: they hold their own reference
// to it and can read it after this object is gone. The listener captures this, so it has to be
// removed here too.
HomePageModel::~HomePageModel() {
  *alive_ = false;
  model_.removeListener(listener_);
}

void HomePageModel::setDispatcher(
    std::shared_ptr<const product_truth::CustomerRecoveryDispatcher> dispatcher) {
  dispatcher_ = std::move(dispatcher);
  // The dispatcher decides which actions have a handler, and with them the orb, the button label,
  // the banner and the recovery buttons, so the snapshot is worked out again at once.
  refresh();
}

void HomePageModel::setInlineListAvailable(bool available) {
  if (inlineListAvailable_ == available) return;
  inlineListAvailable_ = available;
  refresh();
}

void HomePageModel::refresh() {
  std::unique_ptr<Shown> next = compute();
  // Compares the values, not the pointers, which would differ every time. Notifications that alter
  // nothing visible end here and cause no QML updates.
  if (*next == *shown_) return;
  // Stored before the signal, because bindings call the getters while changed() is being
  // delivered.
  shown_ = std::move(next);
  emit changed();
}

// Adds to the view model's facts the two things it does not know: what the dispatcher can run now
// and whether the inline list is available. Without a dispatcher no action is added, and the rules
// then hand out no handlers.
HomePageFacts HomePageModel::facts() const {
  HomePageFacts f = homePageFactsOf(model_);
  if (dispatcher_) {
    for (CustomerRecoveryAction action : kAllActions) {
      if (dispatcher_->canDispatch(action)) f.dispatchable.insert(action);
    }
  }
  f.inlineListAvailable = inlineListAvailable_;
  return f;
}

// Facts and handlers are read once at the top and passed to the rules, so the values they derive
// agree with each other: the label, banner and buttons rest on the same choice of steps.
std::unique_ptr<HomePageModel::Shown> HomePageModel::compute() const {
  const HomePageFacts f = facts();
  const HomeActionHandlers h = homeActionHandlers(f);
  const bool russian = f.l10n->isRussian();
  auto out = std::make_unique<Shown>();
  Shown& s = *out;
  // Without a notice the map stays empty, which is how QML tells that there is no update to show.
  if (const auto notice = currentDesktopUpdateNotice(model_)) {
    const l10n::AppLocalizations& l10n = model_.localizations();
    s.desktopUpdateNotice = {
        {QStringLiteral("key"), notice->key()},
        {QStringLiteral("required"), notice->required},
        {QStringLiteral("managed"), notice->cta.usesManagedInstaller()},
        {QStringLiteral("notice"), notice->model(l10n).toVariantMap()},
    };
    // The two toast keys exist in the map only when there is a restart message, so a reader must
    // allow for their absence.
    if (const auto toast = restartReadyToast(*notice, l10n)) {
      s.desktopUpdateNotice.insert(QStringLiteral("toastKey"), toast->key);
      s.desktopUpdateNotice.insert(QStringLiteral("toastMessage"), toast->message);
    }
  }
  s.desktopUpdatePromptRequests = model_.desktopUpdatePromptRequests();
  s.localeName = model_.localizations().localeName();
  s.phase = phaseName(f.displayPhase);
  s.heroTitle = homeHeroTitle(f);
  s.heroDetail = f.statusDetail.value_or(QString());
  s.heroActionHint = homeHeroDetail(f);
  s.primaryCtaLabel = homePrimaryCtaLabel(f, h);
  // The hint takes the place of the hero's detail only while the button has a label. With an empty
  // label the override stays empty, though heroActionHint still holds the text.
  if (!s.primaryCtaLabel.isEmpty()) s.heroDetailOverride = s.heroActionHint;
  // The masked address is passed on only in the connected phase; in other phases it is blank even
  // if the view model still has one.
  if (f.displayPhase == HomeDisplayPhase::connected)
    s.heroMaskedIp = f.maskedIp.value_or(QString());
  s.orbActionEnabled = h.orb.has_value();
  s.customerStateMarker = f.presentation.stateRecoverySignature();
  s.banner = homePrimaryBanner(f, h);
  s.recoveryButtons = homeRecoveryButtons(f, h);
  s.canPause = f.canPause;
  s.requiresAccountAttention = f.requiresAccountAttention;
  // False only when there is no button label and the account needs attention. With an empty label
  // and no such need it is !(true && false), so the group stays.
  s.hasBottomGroup = !(s.primaryCtaLabel.isEmpty() && f.requiresAccountAttention);
  s.bandAllowed = !f.requiresAccountAttention && f.supportsLocationChoice && f.inlineListAvailable;
  s.connecting = f.displayPhase == HomeDisplayPhase::connecting;
  // Requires a label as well as the view model's wish to show the badge; the next line relies on
  // that when it dereferences the optional.
  s.showTransportBadge = f.showActiveTransportBadge && f.activeTransportLabel.has_value();
  s.transportLabel = s.showTransportBadge ? *f.activeTransportLabel : QString();
  s.serverTitle = f.locationCountryName.value_or(QString());
  s.serverSubtitle = f.locationCityName.value_or(QString());
  s.serverCountryCode = f.locationCountryCode.value_or(QString());
  s.serverCardTappable = f.supportsLocationChoice && !s.connecting;
  s.serverCardFocusable = f.supportsLocationChoice;
  s.quickLocations = f.quickLocations;
  s.band = homeBandLocation(f);
  s.pageTitle = russian ? QStringLiteral("Главная") : QStringLiteral("Home");
  s.pauseLabel = russian ? QStringLiteral("Пауза") : QStringLiteral("Pause");
  return out;
}

QString HomePageModel::phase() const {
  return shown_->phase;
}
QString HomePageModel::heroTitle() const {
  return shown_->heroTitle;
}
QString HomePageModel::heroDetail() const {
  return shown_->heroDetail;
}
QString HomePageModel::heroActionHint() const {
  return shown_->heroActionHint;
}
QString HomePageModel::heroDetailOverride() const {
  return shown_->heroDetailOverride;
}
QString HomePageModel::heroMaskedIp() const {
  return shown_->heroMaskedIp;
}
bool HomePageModel::orbActionEnabled() const {
  return shown_->orbActionEnabled;
}
QString HomePageModel::customerStateMarker() const {
  return shown_->customerStateMarker;
}
QString HomePageModel::primaryCtaLabel() const {
  return shown_->primaryCtaLabel;
}
// The banner getters give an empty string or false when there is no banner, so QML can bind to
// them without testing first.
QString HomePageModel::bannerKind() const {
  return shown_->banner ? shown_->banner->kind : QString();
}
QString HomePageModel::bannerText() const {
  return shown_->banner ? shown_->banner->text : QString();
}
QString HomePageModel::bannerIcon() const {
  return shown_->banner ? shown_->banner->icon : QString();
}
QString HomePageModel::bannerActionLabel() const {
  return shown_->banner ? shown_->banner->actionLabel : QString();
}
bool HomePageModel::bannerDismissible() const {
  return shown_->banner && shown_->banner->dismiss != HomeBannerDismiss::none;
}
bool HomePageModel::bannerAnnounced() const {
  return shown_->banner && shown_->banner->announced;
}
bool HomePageModel::canPause() const {
  return shown_->canPause;
}
bool HomePageModel::requiresAccountAttention() const {
  return shown_->requiresAccountAttention;
}
bool HomePageModel::hasBottomGroup() const {
  return shown_->hasBottomGroup;
}
bool HomePageModel::locationControlsShown() const {
  return !shown_->requiresAccountAttention;
}
bool HomePageModel::bandAllowed() const {
  return shown_->bandAllowed;
}
bool HomePageModel::connecting() const {
  return shown_->connecting;
}
bool HomePageModel::showTransportBadge() const {
  return shown_->showTransportBadge;
}
QString HomePageModel::transportLabel() const {
  return shown_->transportLabel;
}
QString HomePageModel::serverTitle() const {
  return shown_->serverTitle;
}
QString HomePageModel::serverSubtitle() const {
  return shown_->serverSubtitle;
}
QString HomePageModel::serverCountryCode() const {
  return shown_->serverCountryCode;
}
bool HomePageModel::serverCardTappable() const {
  return shown_->serverCardTappable;
}
bool HomePageModel::serverCardFocusable() const {
  return shown_->serverCardFocusable;
}
bool HomePageModel::quickLocationsEnabled() const {
  return !shown_->connecting;
}
bool HomePageModel::bandAutomatic() const {
  return shown_->band.automatic;
}
bool HomePageModel::bandPrivateServer() const {
  return shown_->band.privateServer;
}
QString HomePageModel::bandPrimaryText() const {
  return shown_->band.primaryText;
}
QString HomePageModel::bandSecondaryText() const {
  return shown_->band.secondaryText;
}
QString HomePageModel::bandCountryCode() const {
  return shown_->band.countryCode;
}
QString HomePageModel::pageTitle() const {
  return shown_->pageTitle;
}
QString HomePageModel::pauseLabel() const {
  return shown_->pauseLabel;
}

// Builds plain maps that QML can read by name. The key is the value activateRecoveryButton()
// expects back.
QVariantList HomePageModel::recoveryButtons() const {
  QVariantList list;
  for (const HomeRecoveryButton& button : shown_->recoveryButtons) {
    list.append(QVariantMap{{QStringLiteral("key"), button.key},
                            {QStringLiteral("label"), button.label},
                            {QStringLiteral("icon"), button.icon}});
  }
  return list;
}

QVariantList HomePageModel::quickLocations() const {
  QVariantList list;
  for (const HomeQuickLocation& chip : shown_->quickLocations) {
    list.append(QVariantMap{{QStringLiteral("countryCode"), chip.countryCode},
                            {QStringLiteral("label"), chip.label},
                            {QStringLiteral("selected"), chip.isSelected}});
  }
  return list;
}

// The common way to a recovery step. An empty action, meaning the rules offer no such step, or an
// absent dispatcher ends here quietly, so callers pass their handler on unchecked.
void HomePageModel::dispatch(std::optional<CustomerRecoveryAction> action) {
  if (!action || !dispatcher_) return;
  // The dispatcher may be replaced while its step runs.
  detach([](std::shared_ptr<const product_truth::CustomerRecoveryDispatcher> dispatcher,
            CustomerRecoveryAction step) -> QCoro::Task<void> {
    // Dispatcher and step arrive as parameters, not captures: parameters are copied into the
    // coroutine's frame, while captures would vanish with the temporary lambda at the first
    // suspension.
    co_await dispatcher->dispatch(step);
  }(dispatcher_, *action));
}

// Each control reads the rules afresh, so a control drawn a moment ago never
// runs a step the page no longer offers.
void HomePageModel::orbAction() {
  dispatch(homeActionHandlers(facts()).orb);
}

void HomePageModel::primaryAction() {
  dispatch(homeActionHandlers(facts()).primary);
}

// Runs the action of the banner that the rules give at the moment of the tap, not of the stored
// one. If no banner applies any more, nothing happens.
void HomePageModel::bannerAction() {
  const HomePageFacts f = facts();
  const HomeActionHandlers h = homeActionHandlers(f);
  const auto banner = homePrimaryBanner(f, h);
  if (!banner) return;
  switch (banner->action) {
    case HomeBannerAction::none:
      return;
    case HomeBannerAction::openRequiredUpdate:
      detach(model_.openRequiredUpdate());
      return;
    case HomeBannerAction::openSystemVpnSettings:
      run(handlers_.openSystemVpnSettings);
      return;
    case HomeBannerAction::actionError:
      // The handler comes from the same facts as the banner, so it is the step whose label the
      // banner carries.
      dispatch(h.actionError);
      return;
    case HomeBannerAction::openAvailableUpdate:
      detach(model_.openAvailableUpdate());
      return;
    case HomeBannerAction::restartToUpdate:
      detach(model_.restartToUpdate());
      return;
  }
}

// How a banner is dismissed depends on its source: an error is cleared in the view model, an
// available update is dismissed there asynchronously, and a banner marked none stays.
void HomePageModel::dismissBanner() {
  const HomePageFacts f = facts();
  const auto banner = homePrimaryBanner(f, homeActionHandlers(f));
  if (!banner) return;
  switch (banner->dismiss) {
    case HomeBannerDismiss::none:
      return;
    case HomeBannerDismiss::clearError:
      model_.clearError();
      return;
    case HomeBannerDismiss::dismissAvailableUpdate:
      detach(model_.dismissAvailableUpdate());
      return;
  }
}

void HomePageModel::activateRecoveryButton(const QString& key) {
  const HomePageFacts f = facts();
  const HomeActionHandlers h = homeActionHandlers(f);
  const QList<HomeRecoveryButton> buttons = homeRecoveryButtons(f, h);
  const bool shown = std::any_of(buttons.begin(), buttons.end(),
                                 [&key](const HomeRecoveryButton& b) { return b.key == key; });
  // A key counts only while its button is offered. If the stop button is tapped just after the
  // error phase ended, the fresh list has no stop key and the tap is dropped.
  if (!shown) return;
  if (key == QLatin1String(kHomeStopButton)) {
    dispatch(h.stopAfterFailure);
  } else if (key == QLatin1String(kHomePrivateServersButton)) {
    run(handlers_.openPrivateServers);
  } else if (key == QLatin1String(kHomeSecondaryButton)) {
    dispatch(h.secondary);
  } else if (key == QLatin1String(kHomeStatusButton)) {
    run(handlers_.openServiceStatus);
  } else if (key == QLatin1String(kHomeSupportButton)) {
    run(handlers_.openSupport);
  }
}

QVariantMap HomePageModel::desktopUpdateNotice() const {
  return shown_->desktopUpdateNotice;
}

qint64 HomePageModel::desktopUpdatePromptRequests() const {
  return shown_->desktopUpdatePromptRequests;
}

QString HomePageModel::localeName() const {
  return shown_->localeName;
}

void HomePageModel::showDesktopUpdateNotice(bool required) {
  detach(runUpdateNotice(required));
}

QCoro::Task<void> HomePageModel::runUpdateNotice(bool required) {
  // The coroutine's own reference to the flag. After the co_await this object may be gone, so
  // members are out of reach until the flag has been read.
  auto alive = alive_;
  std::optional<QVariant> answer;
  if (handlers_.showUpdateNotice) {
    // The handler is copied into the coroutine frame, so the callable stays alive while the sheet
    // is open even if the page model is destroyed.
    auto show = handlers_.showUpdateNotice;
    answer = co_await show(required);
  }
  if (!*alive) co_return;
  // Only the sheet's own action names count.
  QString action;
  // Tests the exact type first, so a number or boolean is not converted to text; an unknown name
  // is dropped as well. In those cases the action stays empty.
  if (answer && answer->metaType().id() == QMetaType::QString &&
      desktopUpdateNoticeActionNamed(answer->toString())) {
    action = answer->toString();
  }
  // Also emitted without a handler or an answer, so a caller that waits for the signal gets one as
  // long as this object lives.
  emit desktopUpdateNoticeClosed(action);
}

void HomePageModel::showRestartMessage(const QString& text) {
  if (!handlers_.showPersistentMessage || text.isEmpty()) return;
  std::weak_ptr<bool> alive = alive_;
  // The callback takes the view model and the flag rather than this, as the message may stay up
  // longer than the page model. A set flag implies the view model exists too, because it must
  // outlive this object.
  HomeViewModel* model = &model_;
  handlers_.showPersistentMessage(text,
                                  model_.localizations().isRussian()
                                      ? QStringLiteral("Перезапустить")
                                      : QStringLiteral("Restart"),
                                  [alive, model] {
                                    if (auto a = alive.lock(); a && *a)
                                      detach(model->restartToUpdate());
                                  });
}

void HomePageModel::markDesktopUpdateConfirmedInDialog() {
  model_.markDesktopUpdateConfirmedInDialog();
}

void HomePageModel::openRequiredUpdate() {
  detach(model_.openRequiredUpdate());
}

void HomePageModel::openAvailableUpdate() {
  detach(model_.openAvailableUpdate());
}

void HomePageModel::openFallbackUpdate() {
  detach(model_.openFallbackUpdate());
}

void HomePageModel::restartToUpdate() {
  detach(model_.restartToUpdate());
}

void HomePageModel::requestPause() {
  detach(pauseThroughSheet());
}

// Asks the view model for permission to pause before the sheet opens, then waits for the chosen
// minutes. A dismissed sheet gives no minutes and pauses nothing.
QCoro::Task<void> HomePageModel::pauseThroughSheet() {
  if (!handlers_.showPauseSheet || !model_.canPause()) co_return;
  auto alive = alive_;
  HomeViewModel* model = &model_;
  auto sheet = handlers_.showPauseSheet;
  const std::optional<int> minutes = co_await sheet();
  // The flag comes first; from here on only the local model pointer is used, never a member.
  if (!*alive || !minutes) co_return;
  co_await model->pause(*minutes);
}

void HomePageModel::openLocationPicker() {
  const HomePageFacts f = facts();
  // The same condition as serverCardTappable, tested on fresh facts, because the card keeps its
  // focus while connecting and the stored copy may lag behind.
  if (!f.supportsLocationChoice || f.displayPhase == HomeDisplayPhase::connecting) return;
  run(handlers_.openLocationPicker);
}

void HomePageModel::selectQuickLocation(const QString& countryCode) {
  // Matches quickLocationsEnabled: while a connection is being made, a chip tap has no effect.
  if (model_.displayPhase() == HomeDisplayPhase::connecting) return;
  detach(model_.selectQuickLocation(countryCode));
}

void HomePageModel::openAccount() {
  run(handlers_.openAccount);
}
void HomePageModel::openSettings() {
  run(handlers_.openSettings);
}
void HomePageModel::openPrivateServers() {
  run(handlers_.openPrivateServers);
}
void HomePageModel::openSystemVpnSettings() {
  run(handlers_.openSystemVpnSettings);
}
void HomePageModel::openServiceStatus() {
  run(handlers_.openServiceStatus);
}
void HomePageModel::openSupport() {
  run(handlers_.openSupport);
}

}  // namespace qm::client::vpn
