/*
 * Carries out what the settings page and its recovery buttons ask for, through a set of ports that
 * may be left unset. An action whose port is missing usually does nothing. Actions that suspend
 * first take a shared pointer to themselves, so the object must be owned by a shared_ptr and can
 * outlive its page. For that reason messages and navigation test attached() at the moment they
 * happen, after any wait. recoveryDispatcher() bundles the actions into one handler table, and
 * aboutSheetContent() is a separate pure function from update state to texts.
 */
#include "client/app/features/settings/presentation/settings_route_actions.hpp"

#include <QUrl>

#include "client/app/core/platform/client_recovery_links.hpp"
#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/platform/url_safety.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/vpn/application/home_recovery_operations.hpp"
#include "client/app/features/vpn/presentation/managed_location_stores.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::settings {

namespace {

using product_truth::CustomerRecoveryDispatcher;
using tunnel::TunnelPhase;

// Both literals are read as UTF-8, because the English ones also contain characters such as the
// curly apostrophe and the ellipsis.
QString choose(bool russian, const char* english, const char* russianText) {
  return russian ? QString::fromUtf8(russianText) : QString::fromUtf8(english);
}

// The about sheet passes the same text for its own check, so evaluateForeground sees both entry
// points as one source.
const char kUpdateCheckSource[] = "shell_menu_update";
const char kDiagnostics[] = "/settings/diagnostics";

// A task that is already finished, for handlers that must return one although their work is
// synchronous or absent.
QCoro::Task<void> nothingToDo() {
  co_return;
}

}  // namespace

SettingsRouteActions::SettingsRouteActions(SettingsRoutePorts ports) : ports_(std::move(ports)) {}

// Without the port the page counts as attached, so an owner that does not track this still gets
// messages and navigation.
bool SettingsRouteActions::attached() const {
  return !ports_.attached || ports_.attached();
}

void SettingsRouteActions::log(const QString& line) const {
  if (ports_.log) {
    ports_.log(line);
  } else {
    debugPrintThrottled(line);
  }
}

// A message that arrives after the page is gone is dropped, not queued.
void SettingsRouteActions::message(const QString& text, std::chrono::milliseconds duration) const {
  if (ports_.showMessage && attached()) ports_.showMessage(text, duration);
}

// A supplied port replaces the platform's check entirely; the two are not combined.
bool SettingsRouteActions::approved(const QString& url) const {
  return ports_.isUrlApproved ? ports_.isUrlApproved(url) : platform::isUrlApproved(url);
}

// An empty string stands for both a missing port and a std::exception from it. openLegal stops on
// that, while the recovery links are built from it all the same.
QString SettingsRouteActions::webBase() const {
  if (!ports_.webBase) return {};
  try {
    return ports_.webBase();
  } catch (const std::exception&) {
    // Without one, the links are the maker's own pages.
    return {};
  }
}

void SettingsRouteActions::openDiagnostics() {
  if (attached() && ports_.push) ports_.push(QString::fromLatin1(kDiagnostics));
}

// Moves the model to checking, asks for a fresh evaluation and then writes a final state on every
// path: the previous one after a failure or an unreliable answer, updateAvailable, or idle. A new
// early return after the checking step must write a state too, or the model stays at checking.
QCoro::Task<void> SettingsRouteActions::checkForUpdates() {
  // Keeps the actions alive across the awaits below. shared_from_this throws if no shared_ptr owns
  // the object.
  const auto self = shared_from_this();
  const auto model = self->ports_.viewModel;
  const auto updates = self->ports_.updates;
  if (!model || !updates) co_return;
  // Both the rollback and the later states are built from this copy, so fields that a step does
  // not name keep the values they had before the check.
  const DesktopUpdaterUxState before = model->snapshot().desktopUpdaterState;
  // Returns before the checking state is written, so the pending restart is not replaced by
  // another phase.
  if (before.phase == DesktopUpdaterPhase::restartReady) {
    // The home screen offers the restart.
    if (self->attached() && self->ports_.go) self->ports_.go(QStringLiteral("/home"));
    co_return;
  }
  bool failed = false;
  std::optional<UpdateRequirementState> result;
  try {
    const DesktopUpdaterUxState checking =
        before.copyWith({.phase = DesktopUpdaterPhase::checking});
    co_await model->setDesktopUpdaterState(checking);
    result = co_await updates->evaluateForeground(QString::fromLatin1(kUpdateCheckSource), true);
  } catch (...) {
    // A catch handler may not contain co_await, so the failure is only noted here and the state is
    // restored after the block. The other flags of this kind in this file serve the same purpose.
    failed = true;
  }
  if (failed || !result) {
    co_await model->setDesktopUpdaterState(before);
    co_return;
  }
  // Tested before the staleness flags, so an update that is already known wins: with required and
  // forceStale both true, the state becomes updateAvailable and the page goes home.
  if (result->required || result->available) {
    DesktopUpdaterUxStateChanges changes;
    changes.phase = DesktopUpdaterPhase::updateAvailable;
    changes.targetVersion = result->latestVersion;
    co_await model->setDesktopUpdaterState(before.copyWith(changes));
    if (self->attached() && self->ports_.go) self->ports_.go(QStringLiteral("/home"));
    co_return;
  }
  if (result->metadataUnavailable || result->forceStale) {
    // Nothing reliable was learnt: the previous state stands, silently.
    co_await model->setDesktopUpdaterState(before);
    co_return;
  }
  // Reached only with a usable answer that offers nothing, which is why the "No updates" message
  // appears on this path alone.
  const DesktopUpdaterUxState idle = before.copyWith({.phase = DesktopUpdaterPhase::idle});
  co_await model->setDesktopUpdaterState(idle);
  self->message(choose(self->ports_.russian, "No updates", "Нет обновлений"), kShortMessage);
}

// Collects what it can about the account, then resolves one support address. Neither account read
// is required: an error in either is logged, and the links built from the web base remain as the
// last resort.
QCoro::Task<void> SettingsRouteActions::openSupport() {
  const auto self = shared_from_this();
  const auto links =
      platform::ClientRecoveryLinks::fromWebBase(self->webBase(), self->ports_.languageCode);
  const auto session = self->ports_.session ? self->ports_.session() : std::nullopt;
  std::optional<account::AccountSnapshot> cached;
  std::optional<account::AccountSnapshot> refreshed;
  // The cache needs only the second part of the session pair, while the refresh below needs both.
  // A session with an empty first part can therefore still supply a cached help link.
  if (session && !session->second.isEmpty() && self->ports_.readAccountCache) {
    try {
      cached = co_await self->ports_.readAccountCache(session->second);
    } catch (...) {
      self->log(QStringLiteral("[SETTINGS] Account cache unavailable: ") +
                errorTypeName(std::current_exception()));
    }
  }
  if (session && !session->first.isEmpty() && !session->second.isEmpty() &&
      self->ports_.refreshAccount) {
    try {
      refreshed = co_await self->ports_.refreshAccount(session->first, session->second);
    } catch (...) {
      self->log(QStringLiteral("[SETTINGS] Account refresh unavailable: ") +
                errorTypeName(std::current_exception()));
    }
  }
  // Only a fresh account speaks for the backend's authority; a cached one
  // may be another plan's.
  const network::ClientCommerceAuthority* backend =
      refreshed && refreshed->commerceAuthority ? &*refreshed->commerceAuthority : nullptr;
  // `backend` points into `refreshed`, which lives in this coroutine's frame, so it must not be
  // kept beyond this function.
  const auto authority =
      product_truth::resolveClientCommerceAuthority(self->ports_.productContract, backend);
  // For the help link a cached account is good enough, unlike for the authority above. If the
  // refresh throws and the cache has an account, the authority is resolved with a null backend
  // while the candidate still comes from the cached helpUrl.
  const auto& account = refreshed ? refreshed : cached;
  const auto candidate = links.resolveSupportUrl(account ? account->helpUrl : std::nullopt);
  const auto destination =
      product_truth::resolveClientSupportDestination(authority, candidate, links.supportUrl);
  co_await self->openRecoveryUrl(destination, links.supportUrl);
}

// Opens an approved https link or leaves one on the clipboard. It takes no shared pointer of its
// own, because it never awaits and its callers here hold one.
QCoro::Task<void> SettingsRouteActions::openRecoveryUrl(QString link, QString fallback) {
  // Strict mode reports a malformed address as invalid instead of repairing it, so the text that
  // was checked is also the one launched.
  const QUrl parsed(link, QUrl::StrictMode);
  if (!approved(link) || !parsed.isValid() || parsed.scheme().toLower() != u"https") {
    // The rejected link itself is not copied; the caller's fallback takes its place.
    copyFallback(fallback);
    co_return;
  }
  bool opened = false;
  try {
    opened = ports_.launcher && ports_.launcher->launch(parsed);
  } catch (...) {
    log(QStringLiteral("[SETTINGS] URL launch failed: ") + errorTypeName(std::current_exception()));
  }
  // Here the link has passed the checks and only the launch failed, so the link itself is copied
  // and not the fallback.
  if (!opened) copyFallback(link);
}

void SettingsRouteActions::copyFallback(const QString& text) {
  // Returns without a message, since the text below says that a link was copied. The failed copy
  // further down returns early for the same reason.
  if (!ports_.clipboard) return;
  try {
    ports_.clipboard->setText(text);
  } catch (...) {
    log(QStringLiteral("[SETTINGS] Clipboard unavailable: ") +
        errorTypeName(std::current_exception()));
    return;
  }
  message(choose(ports_.russian, "Couldn’t open the browser. Link copied.",
                 "Не удалось открыть браузер. Ссылка скопирована."),
          kShortMessage);
}

QCoro::Task<void> SettingsRouteActions::openStatusLink() {
  const auto self = shared_from_this();
  const QString status =
      platform::ClientRecoveryLinks::fromWebBase(self->webBase(), std::nullopt).statusUrl;
  // Given as link and as fallback, so the status address is what gets copied whichever step fails.
  co_await self->openRecoveryUrl(status, status);
}

// Unlike the recovery links, a legal page that cannot be opened is given up quietly: nothing is
// copied and no message is shown.
void SettingsRouteActions::openLegal(const QString& path) {
  QUrl url(webBase(), QUrl::StrictMode);
  // An empty web base ends here.
  if (!url.isValid() || url.isEmpty()) return;
  // Replaces the whole path of the base: with a base path of /app and a path of /terms the result
  // is /terms, not /app/terms. The approval below is therefore asked for the final address.
  url.setPath(path);
  const QString link = url.toString();
  if (!approved(link)) return;
  try {
    if (ports_.launcher) ports_.launcher->launch(url);
  } catch (...) {
    log(QStringLiteral("[SETTINGS] URL launch failed: ") + errorTypeName(std::current_exception()));
  }
}

QCoro::Task<void> SettingsRouteActions::openServiceStatusPage() {
  // The maker's fixed page, outside the allow-list and never copied.
  bool opened = false;
  try {
    opened = ports_.launcher && ports_.launcher->launch(QUrl(platform::fixedServiceStatusUrl()));
  } catch (...) {
    log(QStringLiteral("[SETTINGS] Failed to open service status: ") +
        errorTypeName(std::current_exception()));
  }
  // A missing launcher, a refused launch and an exception all leave `opened` false, and the
  // diagnostics page stands in for the browser.
  if (!opened) openDiagnostics();
  co_return;
}

QCoro::Task<void> SettingsRouteActions::openCaptivePortal() {
  // Plain http on purpose: a portal can only intercept an unencrypted page.
  bool opened = false;
  try {
    opened = ports_.launcher && ports_.launcher->launch(QUrl(platform::captivePortalProbeUrl()));
  } catch (...) {
    log(QStringLiteral("[SETTINGS] Failed to open captive portal: ") +
        errorTypeName(std::current_exception()));
  }
  if (!opened) openDiagnostics();
  co_return;
}

QCoro::Task<void> SettingsRouteActions::openSystemSettings() {
  const auto self = shared_from_this();
  // Trimmed and lowercased first, so " Windows " passes too. On any other platform the action does
  // nothing.
  if (self->ports_.platform.trimmed().toLower() != u"windows" ||
      !self->ports_.openServicesConsole) {
    co_return;
  }
  try {
    co_await self->ports_.openServicesConsole();
  } catch (...) {
    self->log(QStringLiteral("[SETTINGS] Failed to open system settings: ") +
              errorTypeName(std::current_exception()));
  }
}

// Passes false as the second argument where confirmFastFullRouting passes true. The specific
// exception is caught ahead of the general one, so the person reads that fast mode needs the full
// tunnel instead of a generic advice to try again.
QCoro::Task<void> SettingsRouteActions::changeProtocol(vpn::VpnProtocolPreference preference) {
  const auto self = shared_from_this();
  if (!self->ports_.setProtocolPreference) co_return;
  std::optional<QString> failure;
  try {
    co_await self->ports_.setProtocolPreference(preference, false);
  } catch (const vpn::ManagedFastSmartRoutingUnsupported&) {
    failure = settingsErrorMessage(SettingsError::fastRequiresFullTunnel, self->ports_.russian);
  } catch (...) {
    failure = choose(self->ports_.russian, "Couldn’t save the mode. Try again.",
                     "Не удалось сохранить режим. Попробуйте ещё раз.");
  }
  if (failure) self->message(*failure, kStandardMessage);
}

// The follow-up to a refused fast mode: the same port is called again, now with true. The
// unsupported-routing exception has no text of its own here, so every failure shows the general
// message.
QCoro::Task<void> SettingsRouteActions::confirmFastFullRouting() {
  const auto self = shared_from_this();
  if (!self->ports_.setProtocolPreference) co_return;
  bool failed = false;
  try {
    co_await self->ports_.setProtocolPreference(vpn::VpnProtocolPreference::fast, true);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    self->message(choose(self->ports_.russian, "Couldn’t save the mode. Try again.",
                         "Не удалось сохранить режим. Попробуйте ещё раз."),
                  kStandardMessage);
  }
}

// Both steps share one try block: a failed save skips the reconnect, and a failure in either shows
// the same message.
QCoro::Task<void> SettingsRouteActions::changeAdBlocking(bool enabled) {
  const auto self = shared_from_this();
  bool failed = false;
  try {
    if (self->ports_.setAdBlocking) co_await self->ports_.setAdBlocking(enabled);
    // The new filtering applies only once an active tunnel reconnects.
    if (self->ports_.settingsReconnect) co_await self->ports_.settingsReconnect();
  } catch (...) {
    failed = true;
  }
  if (failed) {
    self->message(choose(self->ports_.russian, "Couldn't change ad blocking.",
                         "Не удалось изменить блокировку рекламы."),
                  kStandardMessage);
  }
}

// Chooses between a new connection and a reconnect by the tunnel's phase. Without a snapshot there
// is nothing to reconnect, so it connects. Errors from either port pass to the caller.
QCoro::Task<void> SettingsRouteActions::retryConnection() {
  const auto self = shared_from_this();
  const auto snapshot = self->ports_.tunnelSnapshot ? self->ports_.tunnelSnapshot() : std::nullopt;
  bool connectAnew = !snapshot;
  if (snapshot) {
    switch (snapshot->phase()) {
      case TunnelPhase::idle:
      case TunnelPhase::permissionRequired:
      case TunnelPhase::disconnecting:
      case TunnelPhase::blocked:
        connectAnew = true;
        break;
      // Every other phase, including any added later, is treated as a tunnel that reconnect can
      // handle.
      default:
        break;
    }
  }
  if (connectAnew) {
    if (self->ports_.connect) co_await self->ports_.connect();
  } else {
    if (self->ports_.reconnect) co_await self->ports_.reconnect();
  }
}

// Ends the error here, since the person pressed a button and no caller is expected to handle it;
// the log gets only the error's type name, and no message appears.
QCoro::Task<void> SettingsRouteActions::disconnectAtUiBoundary() {
  const auto self = shared_from_this();
  if (!self->ports_.disconnect) co_return;
  try {
    co_await self->ports_.disconnect();
  } catch (...) {
    self->log(QStringLiteral("[SETTINGS] Disconnect failed at UI boundary: ") +
              errorTypeName(std::current_exception()));
  }
}

// Splits the work into an action and a failure handler and lets runManagedLocationRecovery run
// them. Errors thrown by the picker, such as one from the sign-in requirement, belong to that
// wrapper and are not caught in the picker itself.
QCoro::Task<void> SettingsRouteActions::openManagedLocationPicker() {
  const auto self = shared_from_this();
  // Plain functions: the operations hold the actions themselves.
  auto action = [self] { return self->runManagedLocationPicker(); };
  auto onFailure = [self](std::exception_ptr error) {
    return self->reportLocationFailure(std::move(error));
  };
  auto recovery = catalog::runManagedLocationRecovery(std::move(action), std::move(onFailure));
  co_await std::move(recovery);
}

QCoro::Task<void> SettingsRouteActions::runManagedLocationPicker() {
  const auto self = shared_from_this();
  std::optional<session::SessionState> session;
  if (self->ports_.locationSession) {
    auto reading = self->ports_.locationSession();
    session = co_await std::move(reading);
  }
  // Comes before the quiet returns below, so the requirement is checked even when the picker could
  // not be shown. Without a locationSession port the session passed here is none.
  vpn::requireManagedLocationSignIn(session);
  // The page may have closed while the session was being read.
  if (!self->attached() || !self->ports_.locationStores || !self->ports_.showLocationPicker) {
    co_return;
  }
  const auto stores = self->ports_.locationStores();
  if (!stores) co_return;
  catalog::ManagedLocationPickerInputs in;
  // The callback runs later, during the picker's work, so it tests attached() and the port again
  // at that time.
  vpn::wireManagedLocationStores(in, stores, [self] {
    if (self->attached() && self->ports_.invalidateServiceCatalog) {
      self->ports_.invalidateServiceCatalog();
    }
  });
  // The choice is stored by the picker; the home screen connects with it.
  in.onLocationChosen = [self](std::optional<QString>, std::optional<catalog::VpnCatalogLocation>,
                               vpn::VpnTransportMode) {
    // The chosen location in the arguments is ignored here; only the navigation remains to be
    // done.
    if (self->attached() && self->ports_.go) self->ports_.go(QStringLiteral("/home"));
    return nothingToDo();
  };
  in.localeName = self->ports_.russian ? QStringLiteral("ru") : QStringLiteral("en");
  auto sheet = self->ports_.showLocationPicker(std::move(in));
  co_await std::move(sheet);
}

// Does no waiting; the co_return at the end is what makes it a coroutine and so gives the failure
// handler the task it must return.
QCoro::Task<void> SettingsRouteActions::reportLocationFailure(std::exception_ptr error) {
  log(QStringLiteral("[SETTINGS] Failed to change managed location: ") + errorTypeName(error));
  message(choose(ports_.russian, "Couldn’t change location. Try again.",
                 "Не удалось сменить локацию. Попробуйте ещё раз."),
          kStandardMessage);
  co_return;
}

// Lends the home screen's recovery runner this page's own bridge, log and navigation. A retry
// asked for by the runner goes through retryConnection() and so follows the same choice between
// connecting and reconnecting.
QCoro::Task<void> SettingsRouteActions::repairProfile() {
  const auto self = shared_from_this();
  vpn::HomeRecoveryRunnerInputs in;
  in.tunnelBridge = self->ports_.tunnelBridge;
  in.attached = [self] { return self->attached(); };
  in.openDiagnostics = [self] { self->openDiagnostics(); };
  in.retryConnection = [self] { return self->retryConnection(); };
  in.log = [self](const QString& line) { self->log(line); };
  // The local shared pointer keeps the runner alive until the repair has finished.
  const auto runner = std::make_shared<vpn::HomeRecoveryRunner>(std::move(in));
  co_await runner->repairManagedProfile();
}

// Each handler that captures `self` keeps these actions alive as long as the dispatcher exists.
// Storing the dispatcher in this object or its ports would therefore form a cycle that is never
// freed.
std::shared_ptr<const CustomerRecoveryDispatcher> SettingsRouteActions::recoveryDispatcher() {
  const auto self = shared_from_this();
  // The inner lambda keeps the bare pointer, so the location must be a string literal or other
  // static text.
  auto goTo = [self](const char* location) {
    return [self, location] {
      if (self->attached() && self->ports_.go) self->ports_.go(QString::fromLatin1(location));
      return nothingToDo();
    };
  };
  // Calling an empty std::function throws, so an unset port is replaced by a handler that finishes
  // at once.
  auto orNothing = [](std::function<QCoro::Task<void>()> handler) {
    if (handler) return handler;
    return std::function<QCoro::Task<void>()>(nothingToDo);
  };
  CustomerRecoveryDispatcher::Handlers h;
  h.changeLocation = [self] { return self->openManagedLocationPicker(); };
  // Copies the port as it is now. Unlike the handlers that go through `self`, it would not notice
  // a port replaced later.
  h.connect = orNothing(ports_.connect);
  h.contactSupport = [self] { return self->openSupport(); };
  h.disconnect = [self] { return self->disconnectAtUiBoundary(); };
  h.manageDevices = orNothing(ports_.manageDevices);
  h.openAccount = goTo("/account");
  h.openCaptivePortal = [self] { return self->openCaptivePortal(); };
  h.openDiagnostics = [self] {
    self->openDiagnostics();
    return nothingToDo();
  };
  h.openStatus = [self] { return self->openServiceStatusPage(); };
  h.openSystemSettings = [self] { return self->openSystemSettings(); };
  h.openUpdate = goTo("/home");
  h.renewAccess = goTo("/account");
  h.repairProfile = [self] { return self->repairProfile(); };
  h.retryConnection = [self] { return self->retryConnection(); };
  h.signIn = goTo("/onboarding");
  return std::make_shared<const CustomerRecoveryDispatcher>(std::move(h));
}

// The first match decides: a running check hides everything else, then an offered update, then a
// confirmed current version. Whatever remains, including no state at all, reads as a check that
// did not succeed.
AboutSheetContent aboutSheetContent(const std::optional<UpdateRequirementState>& state,
                                    bool checking, bool russian) {
  AboutSheetContent c;
  const bool offered = state && (state->required || state->available);
  // Being up to date needs proof of a fetch. A state with every flag false but no fetchedAt is not
  // current and ends in the last branch.
  const bool current = state && !offered && !state->metadataUnavailable && !state->forceStale &&
                       state->fetchedAt.has_value();
  if (checking) {
    c.pillText = choose(russian, "Checking", "Проверка");
    c.pillVariant = QStringLiteral("neutral");
    c.icon = QStringLiteral("refresh");
    c.information = choose(russian, "Checking for updates…", "Ищем обновления…");
    c.buttonText = choose(russian, "Checking…", "Проверка…");
    c.buttonBusy = true;
  } else if (offered) {
    c.pillText = choose(russian, "Available", "Доступно");
    c.pillVariant = QStringLiteral("warning");
    c.icon = QStringLiteral("download");
    const auto version = state->latestVersion;
    // A version that is missing or only spaces gets the general sentence, so the text never names
    // a blank version.
    if (version && !version->trimmed().isEmpty()) {
      c.information =
          russian ? QStringLiteral("Доступна версия ") + *version + QLatin1Char('.')
                  : QStringLiteral("Version ") + *version + QStringLiteral(" is available.");
    } else {
      c.information = choose(russian, "Update available", "Доступно обновление");
    }
    c.buttonText = choose(russian, "Download and install", "Скачать и установить");
  } else if (current) {
    c.pillText = choose(russian, "No updates", "Нет обновлений");
    c.pillVariant = QStringLiteral("success");
    c.icon = QStringLiteral("checkCircle");
    c.information = c.pillText;
    c.buttonText = choose(russian, "Refresh", "Обновить");
  } else {
    c.pillText = choose(russian, "Couldn’t check for updates.", "Не удалось проверить обновления.");
    c.pillVariant = QStringLiteral("neutral");
    c.icon = QStringLiteral("info");
    c.information = choose(russian, "App version", "Версия приложения");
    c.buttonText = choose(russian, "Refresh", "Обновить");
  }
  // Set from the state alone, so it can be true while the texts say "Checking". The about sheet's
  // action tests its checking flag first for that reason.
  c.offersUpdate = offered;
  return c;
}

}  // namespace qm::client::settings
