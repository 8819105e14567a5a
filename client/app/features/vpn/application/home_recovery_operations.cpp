/*
 * Carries out the ways forward that home offers when the VPN cannot connect: browser pages, a
 * service start followed by a retry, a profile repair, and the path to a plan. The container's
 * share of the inputs is gathered as closures, the runner's coroutines call them, and the page
 * receives those coroutines as plain functions. The service start depends on its order: note the
 * connection commands, start the service, read the host until the stopped service's error is gone,
 * then ask whether the connect still stands. The page can go during a wait, so the service start
 * and the plans path ask `attached` again before they go on.
 */
#include "client/app/features/vpn/application/home_recovery_operations.hpp"

#include <QUrl>

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/client_recovery_links.hpp"
#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/first_party_links.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/platform/url_safety.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/core/tunnel/service_repair.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/account/data/account_repository.hpp"
#include "client/app/features/plans/application/no_subscription_handoff.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/features/vpn/application/requested_reconnects.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::vpn {

using namespace std::chrono_literals;

namespace {

// A finished task for plain lambdas that must return one but have nothing to await. It lets them
// stay ordinary functions instead of coroutines whose captures would have to outlive a suspension.
QCoro::Task<void> nothingToDo() {
  co_return;
}

}  // namespace

// Without a state the answer is false, so callers may pass null.
bool devicesSheetDeviceLimitMode(const product_truth::CanonicalCustomerState* state) {
  return state && state->access == product_truth::CustomerAccessState::deviceLimit;
}

HomeRecoveryRunner::HomeRecoveryRunner(HomeRecoveryRunnerInputs inputs)
    : inputs_(std::move(inputs)) {}

// A runner given no `attached` function counts its page as shown, so the steps guarded by it still
// run.
bool HomeRecoveryRunner::attached() const {
  return !inputs_.attached || inputs_.attached();
}

void HomeRecoveryRunner::log(const QString& line) const {
  if (inputs_.log) {
    inputs_.log(line);
  } else {
    // Without a log function the line goes to the throttled debug output instead of being lost.
    debugPrintThrottled(line);
  }
}

namespace {

// Builds the links anew on each call, so a changed web base or language takes effect the next time
// a page is opened. When reading the base throws, `webBase` is still the empty string it began as.
platform::ClientRecoveryLinks recoveryLinksOf(const HomeRecoveryRunnerInputs& inputs) {
  QString webBase;
  try {
    if (inputs.webBase) webBase = inputs.webBase();
  } catch (...) {
    // Without a usable web base the maker's own pages are offered.
  }
  std::optional<QString> language;
  if (inputs.languageCode) language = inputs.languageCode();
  return platform::ClientRecoveryLinks::fromWebBase(webBase, language);
}

}  // namespace

// Each operation that waits keeps its runner for its whole run: the page that
// holds the handlers may go before the wait ends.

QCoro::Task<void> HomeRecoveryRunner::openSupport() {
  const auto self = shared_from_this();
  co_await self->openFirstPartyRecoveryUrl(recoveryLinksOf(self->inputs_).supportUrl);
}

QCoro::Task<void> HomeRecoveryRunner::openServiceStatus() {
  const auto self = shared_from_this();
  co_await self->openFirstPartyRecoveryUrl(recoveryLinksOf(self->inputs_).statusUrl);
}

// Nothing here waits, so the work is over by the time the task is returned. That is why this one
// takes no hold on the runner, unlike the two operations above.
QCoro::Task<void> HomeRecoveryRunner::openFirstPartyRecoveryUrl(QString url) {
  platform::FirstPartyLinkPorts ports;
  ports.isUrlApproved = inputs_.isUrlApproved;
  ports.launcher = inputs_.launcher;
  ports.clipboard = inputs_.clipboard;
  ports.attached = inputs_.attached;
  ports.russian = inputs_.russian;
  ports.showTransientMessage = inputs_.showTransientMessage;
  ports.log = inputs_.log;
  ports.logTag = QStringLiteral("[HOME] ");
  platform::openFirstPartyRecoveryUrl(url, ports);
  co_return;
}

QCoro::Task<void> HomeRecoveryRunner::openCaptivePortal() {
  bool opened = false;
  try {
    // A missing launcher counts as a page that did not open, the same as a launcher that refuses
    // or throws.
    opened = inputs_.launcher && inputs_.launcher->launch(QUrl(platform::captivePortalProbeUrl()));
  } catch (...) {
    log(QStringLiteral("[HOME] Failed to open captive portal: ") +
        errorTypeName(std::current_exception()));
  }
  // Stands outside the try block so that all three failures lead to the diagnostics, but only
  // while the page is there to navigate from.
  if (!opened && attached() && inputs_.openDiagnostics) inputs_.openDiagnostics();
  co_return;
}

namespace {

// Has words for a disconnect and for another connect only; `nothing` would get the connect's text,
// so the caller rules it out first.
QString connectDroppedLine(ConnectOvertakenBy by) {
  return by == ConnectOvertakenBy::disconnect
             ? QStringLiteral(
                   "[RECOVERY] The connect after the tunnel service start is dropped: "
                   "the person disconnected meanwhile")
             : QStringLiteral(
                   "[RECOVERY] The connect after the tunnel service start is dropped: "
                   "another connect was asked for meanwhile");
}

void sayConnectDropped(ConnectOvertakenBy by) {
  Logger(QStringLiteral("HomeRecovery")).info(connectDroppedLine(by));
}

// Without a check nothing was noted, and the connect is taken to stand.
ConnectOvertakenBy overtakenSince(const std::function<ConnectOvertakenBy()>& since) {
  return since ? since() : ConnectOvertakenBy::nothing;
}

}  // namespace

// Takes the inputs by value: the coroutine keeps its own copy through the waits, and the
// `attached` lambda below refers to that copy.
QCoro::Task<bool> startServiceBeforeConnect(HomeRecoveryRunnerInputs in) {
  const auto attached = [&in] { return !in.attached || in.attached(); };
  // Noted before the service start: a disconnect pressed while the service
  // starts or its host is read ends the connect that was to follow, and so
  // does a connect asked for meanwhile, which already does its work.
  std::function<ConnectOvertakenBy()> since;
  if (in.noteCommands) since = in.noteCommands();
  if (!in.repairService) co_return false;
  const bool running = co_await in.repairService();
  // A service that does not run, or a page that went while it started, ends the recovery before
  // the host is read.
  if (!running || !attached()) co_return false;
  // Until the host is read again the tunnel still shows the stopped
  // service's error, and the retry would take that down instead of
  // connecting. Once the connect no longer stands, the reads end.
  if (in.refreshHostSnapshot) {
    // Copies `since` instead of moving it, because the same check is asked once more after the
    // reads.
    std::function<bool()> overtaken = [since] {
      return overtakenSince(since) != ConnectOvertakenBy::nothing;
    };
    co_await in.refreshHostSnapshot(std::move(overtaken));
  }
  // Comes before the overtaken check, so a page that went ends the recovery without a line about a
  // dropped connect.
  if (!attached()) co_return false;
  // The reads do not report why they ended, so the question is put again here. For example, a
  // disconnect two seconds into the reads stops them, and this call then names it, logs it once
  // and yields false. It also covers a command made during the start when there is no refresh
  // function.
  const ConnectOvertakenBy by = overtakenSince(since);
  if (by != ConnectOvertakenBy::nothing) {
    sayConnectDropped(by);
    co_return false;
  }
  // Also reached when the service stayed silent until the reads ran out: the connect then goes
  // ahead and meets the stopped service's error itself.
  co_return true;
}

QCoro::Task<void> HomeRecoveryRunner::openSystemVpnSettings() {
  const auto self = shared_from_this();
  try {
    // Trimmed and lowered before the comparison, so " Windows " matches; without a platform
    // function the string is empty and the operation ends.
    const QString platform = inputs_.platform ? inputs_.platform().trimmed().toLower() : QString();
    // The other platforms' settings paths do not occur in this product.
    if (platform != u"windows" || !inputs_.repairService) co_return;
    // The start consumes the inputs it is given, while the retry below still needs the runner's
    // own, hence the copy.
    HomeRecoveryRunnerInputs inputs = inputs_;
    const bool stands = co_await startServiceBeforeConnect(std::move(inputs));
    if (!stands || !inputs_.retryConnection) co_return;
    // Declared outside the `if` so that the mark lasts until the awaited retry has ended. A holder
    // that went earlier would leave the reconnect unmarked while it runs. It is also released when
    // the retry throws.
    std::shared_ptr<void> asked;
    if (inputs_.markRequestedReconnect) asked = inputs_.markRequestedReconnect();
    co_await inputs_.retryConnection();
  } catch (...) {
    // The error ends here: whoever awaits the handler sees a normal finish, and only the log tells
    // of it.
    log(QStringLiteral("[HOME] Failed to open system VPN settings: ") +
        errorTypeName(std::current_exception()));
  }
}

QCoro::Task<void> HomeRecoveryRunner::repairManagedProfile() {
  const auto self = shared_from_this();
  // Both lambdas hold the runner through `self`, so it lives as long as the recovery keeps either
  // of them.
  auto fallback = [self]() -> QCoro::Task<void> {
    if (self->attached() && self->inputs_.openDiagnostics) self->inputs_.openDiagnostics();
    return nothingToDo();
  };
  // Without a bridge there is no host to ask, so the diagnostics open at once.
  if (!inputs_.tunnelBridge) {
    co_await fallback();
    co_return;
  }
  auto retry = [self]() -> QCoro::Task<void> {
    // Without a retry function a proven repair ends quietly; it does not fall back to the
    // diagnostics.
    if (!self->inputs_.retryConnection) return nothingToDo();
    return self->inputs_.retryConnection();
  };
  co_await runManagedProfileRecovery(inputs_.tunnelBridge, std::move(fallback), std::move(retry));
}

QCoro::Task<void> HomeRecoveryRunner::openPlans() {
  const auto self = shared_from_this();
  // A reference into the runner; it stays valid across the waits because `self` keeps the runner
  // alive.
  const HomeRecoveryRunnerInputs& in = inputs_;
  // A missing function counts against the trial: no answer means not "never subscribed", and no
  // day count means 0. Someone who never subscribed and has 3 trial days starts the trial, while
  // with 0 days the same person goes on to the checkout.
  const bool neverSubscribed = in.isNeverSubscribed && in.isNeverSubscribed();
  const int trialDays = in.freeTrialDays ? in.freeTrialDays() : 0;
  if (neverSubscribed && trialDays > 0 && in.startFreeTrial) {
    const bool started = co_await in.startFreeTrial();
    // A trial that did not start ends the operation here; it does not go on to the checkout.
    if (!started || !attached()) co_return;
    if (in.reloadSubscription) co_await in.reloadSubscription();
    // Asked after the reload, so that the answer can take the new trial into account.
    if (attached() && in.canConnect && in.canConnect() && in.connect) co_await in.connect();
    co_return;
  }
  std::optional<account::AccountSnapshot> accountCache;
  std::optional<subscription::SubscriptionSnapshot> subscriptionCache;
  // Each cache is read in its own try block: a failed account read still leaves the subscription
  // to be read, and a failed record is simply absent below.
  if (in.readAccountCache) {
    try {
      accountCache = co_await in.readAccountCache();
    } catch (...) {
      log(QStringLiteral("[HOME] Account cache unavailable: ") +
          errorTypeName(std::current_exception()));
    }
  }
  if (in.readSubscriptionCache) {
    try {
      subscriptionCache = co_await in.readSubscriptionCache();
    } catch (...) {
      log(QStringLiteral("[HOME] Subscription cache unavailable: ") +
          errorTypeName(std::current_exception()));
    }
  }
  // Without a resolver there is no authority to choose a checkout or a hand-off by, so nothing
  // opens, not even the account page.
  if (!attached() || !in.resolveAuthority) co_return;
  const product_truth::ResolvedClientCommerceAuthority authority =
      in.resolveAuthority(accountCache ? accountCache->commerceAuthority
                                       : std::optional<network::ClientCommerceAuthority>());
  bool handled = false;
  if (in.openPlanCheckout) {
    std::optional<QString> currency;
    std::optional<QString> planCode;
    if (subscriptionCache) {
      currency = subscriptionCache->currency;
      planCode = subscriptionCache->planCode;
    }
    // Without a checkout function `handled` stays false and the hand-off is tried next. Currency
    // and plan code are passed as none when no subscription was cached.
    handled = co_await in.openPlanCheckout(authority, currency, planCode);
  }
  if (handled || !attached()) co_return;
  const std::optional<QString> handoff =
      in.noSubscriptionHandoff ? in.noSubscriptionHandoff(authority) : std::nullopt;
  // The last resort: no address to hand over to leaves the account page.
  if (!handoff) {
    if (in.openAccount) in.openAccount();
    co_return;
  }
  // The hand-off address goes the same way as the support pages, with the same approval check and
  // clipboard fallback.
  co_await openFirstPartyRecoveryUrl(*handoff);
}

// Needs a runner already owned by a shared_ptr, since shared_from_this throws otherwise. Each
// closure shares that ownership, so a copied handler works after the page has let go of the
// runner.
HomeRecoveryRunnerHandlers HomeRecoveryRunner::handlers() {
  // Plain functions, not coroutines: what a closure captures dies with the
  // closure, so the operations hold the runner themselves.
  auto self = shared_from_this();
  HomeRecoveryRunnerHandlers h;
  h.openSupport = [self] { return self->openSupport(); };
  h.openServiceStatus = [self] { return self->openServiceStatus(); };
  h.openCaptivePortal = [self] { return self->openCaptivePortal(); };
  h.openSystemVpnSettings = [self] { return self->openSystemVpnSettings(); };
  h.repairManagedProfile = [self] { return self->repairManagedProfile(); };
  h.openPlans = [self] { return self->openPlans(); };
  return h;
}

namespace {

// Built outside the coroutine: string literals inside a coroutine body trip
// a compiler fault.
QString serviceRepairedSource() {
  return QStringLiteral("home_service_repaired");
}
QString windowsPlatform() {
  return QStringLiteral("windows");
}

// The cached records of a session; none without a session.
QCoro::Task<std::optional<account::AccountSnapshot>> readAccountCacheOf(
    std::shared_ptr<account::AccountRepository> repository, std::optional<QString> sessionId) {
  // The repository is a by-value parameter, so the coroutine itself keeps it alive until the read
  // ends.
  if (!repository || !sessionId) co_return std::nullopt;
  co_return co_await repository->readCache(*sessionId);
}

QCoro::Task<std::optional<subscription::SubscriptionSnapshot>> readSubscriptionCacheOf(
    std::shared_ptr<subscription::SubscriptionRepository> repository,
    std::optional<QString> sessionId) {
  if (!repository || !sessionId) co_return std::nullopt;
  co_return co_await repository->readCache(sessionId);
}

// A coroutine of its own because the bridge is a local object: returning the bridge's task
// directly would destroy the bridge while the repair is still running.
QCoro::Task<bool> repairServiceWith(std::shared_ptr<ProcessRunner> runner) {
  const WindowsServiceSettingsBridge bridge(std::move(runner));
  co_return co_await bridge.repairService();
}

// One read of the host after the service start; a failed read keeps the
// state as it is.
QCoro::Task<tunnel::TunnelSnapshot> refreshHostSnapshotOf(
    std::shared_ptr<TunnelController> tunnel) {
  co_return co_await tunnel->refreshHostSnapshot(serviceRepairedSource());
}

// Judges the snapshot by the Windows rules whatever the client's platform, as the service repair
// is a Windows step.
bool showsStoppedService(const tunnel::TunnelSnapshot& snapshot) {
  return product_truth::customerSystemSettingsRecoveryRequired(snapshot, windowsPlatform());
}

}  // namespace

QCoro::Task<bool> refreshUntilServiceAnswers(
    std::function<QCoro::Task<tunnel::TunnelSnapshot>()> refresh, Scheduler& clock,
    std::chrono::milliseconds interval, std::chrono::milliseconds limit,
    std::function<bool()> stop) {
  // The number of pauses, rounded down: 30000 ms at 250 ms gives 120 pauses and so at most 121
  // reads. An interval of zero or less gives 0, which avoids a division by zero and leaves a
  // single read. Only the pauses are counted, not the time the reads take.
  const auto waits = interval.count() > 0 ? limit / interval : 0;
  for (std::int64_t waited = 0;; ++waited) {
    // Asked before the first read too, so a connect that no longer stands costs no read at all.
    if (stop && stop()) co_return false;
    const tunnel::TunnelSnapshot snapshot = co_await refresh();
    // Any other state counts as an answer, including an error that is not the stopped service's.
    if (!showsStoppedService(snapshot)) co_return true;
    // Tested after the read, so the last pause is still followed by a read and no pause is spent
    // after the final one.
    if (waited >= waits) co_return false;
    co_await sleepFor(clock, interval);
  }
}

namespace {

// How long a started service may take to open its pipe: the service manager
// answers while the service is still starting, and a start on a busy machine
// takes seconds.
constexpr std::chrono::milliseconds kServiceAnswerLimit{30000};

void sayServiceSilent() {
  Logger(QStringLiteral("HomeRecovery"))
      .warning(QStringLiteral("[HOME] The tunnel service did not answer within %1 ms of its "
                              "start; the retry will meet the stopped service")
                   .arg(kServiceAnswerLimit.count()));
}

// Waits for the started service's answer, or until `overtaken` says the
// retry no longer stands; a service that stays silent for a retry still
// to come is said in the log, and that retry shows the person why.
QCoro::Task<void> awaitStartedService(std::shared_ptr<TunnelController> tunnel, Scheduler* clock,
                                      std::function<bool()> overtaken) {
  std::function<QCoro::Task<tunnel::TunnelSnapshot>()> read = [tunnel] {
    return refreshHostSnapshotOf(tunnel);
  };
  const bool answered = co_await refreshUntilServiceAnswers(std::move(read), *clock, 250ms,
                                                            kServiceAnswerLimit, overtaken);
  // A false result means either silence or a stop, so `overtaken` is asked again; the warning
  // about the coming retry would be wrong for a connect that was dropped.
  if (!answered && !(overtaken && overtaken())) sayServiceSilent();
}

// The check of the commands made since now, on the coordinator of now; a
// coordinator that went takes nothing more.
std::function<ConnectOvertakenBy()> noteCoordinatorCommands(
    const std::shared_ptr<VpnConnectionCoordinator>& coordinator) {
  // The counts are taken now, when the commands are noted, and not when the check is first asked.
  // The weak pointer keeps the check from prolonging the coordinator's life.
  const CoordinatorCommandMark mark = coordinator->commandMark();
  std::weak_ptr<VpnConnectionCoordinator> weak = coordinator;
  return [weak, mark] {
    const auto c = weak.lock();
    if (!c) return ConnectOvertakenBy::nothing;
    const CoordinatorCommandMark now = c->commandMark();
    // A disconnect outranks a connect, whichever came first: with 2 disconnects and 5 connects
    // noted, 3 and 6 now yield `disconnect`.
    if (now.disconnects != mark.disconnects) return ConnectOvertakenBy::disconnect;
    if (now.connects != mark.connects) return ConnectOvertakenBy::connect;
    return ConnectOvertakenBy::nothing;
  };
}

}  // namespace

// The closures hold the container by reference, so it must outlive these inputs and every runner
// made from them. What they read is looked up on each call; the launcher, the clipboard and the
// tunnel bridge are read once, here.
HomeRecoveryRunnerInputs homeRecoveryRunnerInputsFrom(ProviderContainer& container) {
  HomeRecoveryRunnerInputs in;
  in.webBase = [&container] {
    return container.read(bootstrap::appEnvironmentProvider).effectiveWebBaseUrl();
  };
  in.platform = [&container] { return container.read(platform::clientPlatformProvider); };
  in.launcher = container.read(platform::urlLauncherProvider);
  in.clipboard = container.read(platform::clipboardProvider);
  in.showTransientMessage = [&container](const QString& text, std::chrono::milliseconds duration) {
    container.read(platform::transientMessengerProvider)->show(text, duration);
  };
  in.repairService = [&container] {
    return repairServiceWith(container.read(processRunnerProvider));
  };
  in.markRequestedReconnect = [&container] {
    return container.read(requestedReconnectsProvider)->begin();
  };
  in.refreshHostSnapshot = [&container](std::function<bool()> overtaken) {
    return awaitStartedService(container.read(tunnelControllerNotifierProvider),
                               container.read(clockProvider), std::move(overtaken));
  };
  in.noteCommands = [&container] {
    return noteCoordinatorCommands(container.read(vpnConnectionCoordinatorProvider));
  };
  in.tunnelBridge = container.read(tunnel::tunnelHostBridgeProvider);
  // A session still loading, failed or signed out gives no id, and the cache readers then yield no
  // record without touching a repository.
  auto sessionId = [&container]() -> std::optional<QString> {
    const auto value = container.read(session::sessionControllerProvider);
    const auto* state = value.valueOrNull();
    if (!state || !state->isAuthenticated()) return std::nullopt;
    return state->sessionId;
  };
  in.readAccountCache = [&container, sessionId] {
    return readAccountCacheOf(container.read(account::accountRepositoryProvider), sessionId());
  };
  in.readSubscriptionCache = [&container, sessionId] {
    return readSubscriptionCacheOf(container.read(subscription::subscriptionRepositoryProvider),
                                   sessionId());
  };
  in.resolveAuthority =
      [&container](const std::optional<network::ClientCommerceAuthority>& fromAccount) {
        // The pointer refers to the caller's argument and serves for this call only; null stands
        // for no account.
        return product_truth::resolveClientCommerceAuthority(
            container.read(product_truth::compiledClientProductContractProvider),
            fromAccount ? &*fromAccount : nullptr);
      };
  in.noSubscriptionHandoff =
      [&container](const product_truth::ResolvedClientCommerceAuthority& authority)
      -> std::optional<QString> {
    const auto& l10n = l10n::lookupAppLocalizations(container.read(l10n::appLocaleProvider));
    const auto uri = account::approvedNoSubscriptionHandoffUri(
        container.read(platform::clientPlatformProvider), authority,
        container.read(bootstrap::appEnvironmentProvider),
        container.read(product_truth::compiledClientProductContractProvider), &l10n);
    if (!uri) return std::nullopt;
    return uri->toString();
  };
  return in;
}

}  // namespace qm::client::vpn
