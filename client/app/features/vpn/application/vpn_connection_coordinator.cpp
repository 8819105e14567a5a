/*
 * Runs connect requests one flight at a time. A request first waits for private profile deletes
 * and a running disconnect, then starts a flight or joins the current one, with a single slot for
 * a follow-up. The flight goes to a private profile or to managed candidates; for a managed target
 * it calls the tunnel controller and waits for the connect proofs. Work carries the value of
 * commandGeneration_ it began under; once that number has moved on, its next check throws
 * ConnectSupersededException. Providers supply the controller adapter, the clocks and the time
 * limits.
 */
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"

#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/private_servers/domain/private_server_profile.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/connect_proofs.hpp"
#include "client/app/features/vpn/application/requested_reconnects.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

using namespace std::chrono_literals;

QString toString(VpnConnectInitiator initiator) {
  switch (initiator) {
    case VpnConnectInitiator::manual:
      return QStringLiteral("VpnConnectInitiator.manual");
    case VpnConnectInitiator::autoConnect:
      return QStringLiteral("VpnConnectInitiator.autoConnect");
    case VpnConnectInitiator::reconnect:
      return QStringLiteral("VpnConnectInitiator.reconnect");
  }
  return QStringLiteral("VpnConnectInitiator.manual");
}

// Returns a changed copy and leaves the original request alone. connect() uses it for a manual
// request that arrives during an automatic one: by the time it runs, the automatic connect may
// have brought a tunnel up, and the request must be allowed to replace it.
ConnectRequestRecord ConnectRequestRecord::withActiveReprofile() const {
  ConnectRequestRecord copy = *this;
  copy.allowWhileActive = true;
  copy.suppressDisconnectTailSnapshots = true;
  return copy;
}

// Floors to whole milliseconds, the unit in which native user disconnects are stamped, so the two
// can be compared directly.
std::int64_t ConnectRequestRecord::admittedAtMs() const {
  return std::chrono::floor<std::chrono::milliseconds>(admittedAt.time_since_epoch()).count();
}

namespace {

// The container's tunnel controller; its provider is made first, so that
// the controller is built (subscribed to the host) before it is asked.
class ContainerTunnelControl final : public CoordinatorTunnelControl {
 public:
  explicit ContainerTunnelControl(Ref ref) : ref_(std::move(ref)) {}

  // Only looks and does not build: a controller that has not been created yet is reported as no
  // snapshot, as is one that has no value or has failed.
  std::optional<TunnelSnapshot> published() const override {
    auto& container = ref_.container();
    if (!container.isCreated(tunnelControllerProvider)) return std::nullopt;
    try {
      const auto value = container.read(tunnelControllerProvider);
      if (const auto* v = value.valueOrNull()) return *v;
    } catch (...) {
      // A failed controller publishes nothing.
    }
    return std::nullopt;
  }
  QCoro::Task<TunnelSnapshot> state() override {
    co_return co_await ref_.container().future(tunnelControllerProvider);
  }
  QCoro::Task<void> connect(ConnectRequest request) override {
    return controller()->connect(std::move(request));
  }
  QCoro::Task<bool> connectPrivateProfile(private_servers::PrivateServerProfile profile,
                                          bool allowWhileActive,
                                          std::function<QCoro::Task<bool>()> admission,
                                          UtcMicros admissionTime) override {
    return controller()->connectPrivateProfile(std::move(profile), allowWhileActive,
                                               std::move(admission), admissionTime);
  }
  QCoro::Task<void> disconnect(bool force) override { return controller()->disconnect(force); }
  QCoro::Task<bool> prepareForFailover() override { return controller()->prepareForFailover(); }
  QCoro::Task<TunnelSnapshot> refreshHostSnapshot(QString source, bool failOnReadError) override {
    return controller()->refreshHostSnapshot(std::move(source), failOnReadError);
  }
  void markDisconnectUnverified() override { controller()->markDisconnectUnverified(); }
  void markHostGone(const std::exception_ptr& error, bool disconnectOwed) override {
    controller()->markHostGone(error, disconnectOwed);
  }
  void invalidatePendingOperationsForExternalDisconnect() override {
    controller()->invalidatePendingOperationsForExternalDisconnect();
  }
  QCoro::Task<bool> refreshActiveRuntimeIfDue(QString source) override {
    return controller()->refreshActiveRuntimeIfDue(std::move(source));
  }
  ConnectivityProbeStatus connectivityProbe() const override {
    return controller()->connectivityProbe();
  }
  ConnectTelemetryStatus connectTelemetry() const override {
    return controller()->connectTelemetry();
  }

 private:
  std::shared_ptr<TunnelController> controller() const {
    auto& container = ref_.container();
    container.read(tunnelControllerProvider);
    return container.read(tunnelControllerNotifierProvider);
  }

  Ref ref_;
};

// The before-host-connect admission of an automatic request: a refusal
// supersedes the rest of the request.
QCoro::Task<bool> admitBeforeHostConnect(std::weak_ptr<VpnConnectionCoordinator> weak,
                                         std::function<QCoro::Task<bool>()> admission,
                                         std::function<void(bool)> onAnswer) {
  // The answer is passed to onAnswer before it is returned, so a refusal has already raised the
  // generation when the controller sees it. If the coordinator is gone, onAnswer is skipped but
  // the controller still gets the answer.
  const bool admitted = co_await admission();
  if (!weak.expired()) onAnswer(admitted);
  co_return admitted;
}

// Runs detached from the connect, so it takes its arguments by value and lets no failure out: a
// location that could not be saved is logged by error type and does not turn a successful connect
// into a failed one. The guard may throw as well, and that ends here too.
QCoro::Task<void> recordLocation(std::shared_ptr<catalog::VpnCatalogRepository> catalog,
                                 QString serverId, std::function<void()> guard) {
  try {
    co_await catalog->recordConnectedLocation(std::move(serverId), std::move(guard));
  } catch (...) {
    debugPrintThrottled(QStringLiteral("[LOCATIONS] recent location not saved: ") +
                        errorTypeName(std::current_exception()));
  }
}

// Throws when the controller's connect ended in a fail-closed phase.
void throwIfFailClosed(const TunnelSnapshot& published, const ResolvedVpnConnectTarget& target) {
  // Only error, blocked and permissionRequired throw; the other phases pass, degraded among them,
  // and are left to the proofs that follow. A snapshot without an error code puts "no_code" in the
  // message, as in "phase blocked (no_code) for server/protocol."
  const auto phase = published.phase();
  if (phase == TunnelPhase::error || phase == TunnelPhase::blocked ||
      phase == TunnelPhase::permissionRequired) {
    const QString code =
        published.lastErrorCode() ? tunnel::toWire(*published.lastErrorCode()) : "no_code";
    std::rethrow_exception(failClosedConnectError(
        published, QStringLiteral("Tunnel controller reached fail-closed phase ") +
                       tunnel::toString(phase) + QStringLiteral(" (") + code +
                       QStringLiteral(") for ") + target.serverId + QLatin1Char('/') +
                       target.protocol + QLatin1Char('.')));
  }
}

// The function object is a by-value parameter and so lives in this coroutine's frame until the
// task it started has ended. That matters because the caller detaches this and keeps nothing
// itself.
QCoro::Task<void> ignoreFailure(std::function<QCoro::Task<void>()> run) {
  try {
    co_await run();
  } catch (...) {
    // Its own failure reporting belongs to the callee.
  }
}

}  // namespace

const Provider<std::shared_ptr<CoordinatorTunnelControl>> coordinatorTunnelControlProvider{
    "coordinatorTunnelControlProvider", [](Ref ref) -> std::shared_ptr<CoordinatorTunnelControl> {
      return std::make_shared<ContainerTunnelControl>(ref);
    }};

// The default hooks are empty, so a caller has to test a hook before calling it, as
// liftSuppressionAfterManualSuccess() does.
const Provider<AutoConnectSuppressionHooks> autoConnectSuppressionHooksProvider{
    "autoConnectSuppressionHooksProvider", [](Ref) { return AutoConnectSuppressionHooks{}; }};

const Provider<std::function<void(const QString&)>> coordinatorDiagLogProvider{
    "coordinatorDiagLogProvider", [](Ref) -> std::function<void(const QString&)> {
      return [](const QString& line) { bootstrap::diagLog(line); };
    }};

// The returned function holds a plain pointer to the scheduler, so the scheduler has to outlive
// it.
const Provider<std::function<UtcInstant()>> connectAdmissionClockProvider{
    "connectAdmissionClockProvider", [](Ref ref) -> std::function<UtcInstant()> {
      Scheduler* scheduler = ref.read(clockProvider);
      return [scheduler] { return scheduler->nowUtc(); };
    }};

// Windows gets three times as long as the other platforms. With the 250 ms poll interval below, 60
// s spans 240 intervals and 20 s spans 80.
const Provider<std::chrono::milliseconds> connectHostProofTimeoutProvider{
    "connectHostProofTimeoutProvider", [](Ref ref) -> std::chrono::milliseconds {
      return ref.read(platform::clientPlatformProvider) == QLatin1String("windows") ? 60s : 20s;
    }};

const Provider<std::chrono::milliseconds> connectHostProofPollIntervalProvider{
    "connectHostProofPollIntervalProvider", [](Ref) -> std::chrono::milliseconds { return 250ms; }};

const Provider<std::chrono::milliseconds> disconnectHostProofTimeoutProvider{
    "disconnectHostProofTimeoutProvider", [](Ref ref) -> std::chrono::milliseconds {
      return ref.read(platform::clientPlatformProvider) == QLatin1String("windows") ? 15s : 5s;
    }};

const Provider<std::chrono::milliseconds> disconnectHostProofPollIntervalProvider{
    "disconnectHostProofPollIntervalProvider",
    [](Ref) -> std::chrono::milliseconds { return 100ms; }};

// 1800 s is half an hour, converted to 1,800,000 ms by the return type.
const Provider<std::chrono::milliseconds> networkDiagnosisObservationWindowProvider{
    "networkDiagnosisObservationWindowProvider",
    [](Ref) -> std::chrono::milliseconds { return 1800s; }};

// Wraps the container's clock in a scheduler of the coordinator's own that can be woken. dispose()
// uses this to end waits early without touching the clock that the rest of the container uses.
VpnConnectionCoordinator::VpnConnectionCoordinator(Ref ref)
    : ref_(std::move(ref)),
      clock_(std::make_shared<WakeableScheduler>(*ref_.container().read(clockProvider))) {}

// The subscriptions are made here and not in the constructor because their callbacks need a weak
// pointer, which exists only once a shared pointer owns the object.
std::shared_ptr<VpnConnectionCoordinator> VpnConnectionCoordinator::build(Ref ref) {
  auto bridge = ref.read(tunnel::tunnelHostBridgeProvider);
  auto requester = ref.watch(foregroundNotificationPermissionRequesterProvider);
  auto reporter = ref.watch(diagnostics::networkDiagnosisReporterProvider);
  const auto window = ref.read(networkDiagnosisObservationWindowProvider);

  auto coordinator = std::make_shared<VpnConnectionCoordinator>(ref);
  coordinator->permissionRequester_ = std::move(requester);
  coordinator->networkDiagnosisReporter_ = std::move(reporter);
  coordinator->observationWindow_ = window;

  std::weak_ptr<VpnConnectionCoordinator> weak = coordinator;
  // The coordinator owns this subscription, so a strong pointer in the callback would form a cycle
  // and keep both alive. The alive() test is needed besides the lock: after dispose() a suspended
  // coroutine may still hold the coordinator, and a late event must not reach it.
  coordinator->snapshotSubscription_ = bridge->snapshots().listen([weak](const TunnelSnapshot& s) {
    if (auto c = weak.lock(); c && c->alive()) c->observeTunnelSnapshot(s);
  });
  // Only the channel bridge offers native disconnect requests; with another kind of bridge this
  // subscription stays unset.
  if (auto channel = std::dynamic_pointer_cast<tunnel::ChannelTunnelHostBridge>(bridge)) {
    coordinator->userDisconnectSubscription_ =
        channel->userDisconnectRequests().listen([weak](const std::int64_t& atMs) {
          if (auto c = weak.lock(); c && c->alive()) c->observeNativeUserDisconnect(atMs);
        });
  }
  coordinator->sessionSubscription_ = ref.container().listen(
      session::sessionControllerProvider, [weak](const AsyncValue<session::SessionState>* previous,
                                                 const AsyncValue<session::SessionState>& next) {
        auto c = weak.lock();
        if (!c || !c->alive()) return;
        // A missing value on either side gives null and leads to the cancel below. So do a
        // sign-out and a change of session id; only the same id, still authenticated, leaves the
        // arming in place.
        const auto* before = previous ? previous->valueOrNull() : nullptr;
        const auto* after = next.valueOrNull();
        // A refresh of the same signed-in session keeps a running arming.
        if (before && after && after->isAuthenticated() && after->sessionId == before->sessionId) {
          return;
        }
        c->cancelAutoConnectArming();
      });
  ref.onDispose([weak] {
    if (auto c = weak.lock()) c->dispose();
  });
  return coordinator;
}

void VpnConnectionCoordinator::dispose() {
  // Makes a second call harmless. The flag falls before the subscriptions are cancelled, so an
  // event that arrives in between is turned away by the alive() tests in build().
  if (!*alive_) return;
  *alive_ = false;
  // Whatever still runs is superseded, and nothing queued runs after it.
  ++commandGeneration_;
  queuedConnectRequest_.reset();
  cancelAutoConnectArming();
  snapshotSubscription_.cancel();
  userDisconnectSubscription_.cancel();
  sessionSubscription_.close();
  if (networkDiagnosisTimer_) networkDiagnosisTimer_->cancel();
  networkDiagnosisTimer_.reset();
  pendingNetworkDiagnosisAttempt_.reset();
  // Last: the woken work finds the coordinator disposed and ends, and its
  // frames (which hold the coordinator) go with it.
  clock_->wake();
}

void VpnConnectionCoordinator::throwIfDisposed() const {
  if (!alive()) throw ConnectSupersededException();
}

Scheduler& VpnConnectionCoordinator::clock() const {
  return *clock_;
}

std::shared_ptr<CoordinatorTunnelControl> VpnConnectionCoordinator::controller() const {
  // Looked up in the container at each call instead of being stored. connectAndProveTarget() takes
  // it once and keeps that pointer, so one attempt talks to a single controller from start to
  // finish.
  return ref_.container().read(coordinatorTunnelControlProvider);
}

std::shared_ptr<tunnel::TunnelHostBridge> VpnConnectionCoordinator::bridge() const {
  return ref_.container().read(tunnel::tunnelHostBridgeProvider);
}

QString VpnConnectionCoordinator::clientPlatform() const {
  return ref_.container().read(platform::clientPlatformProvider);
}

void VpnConnectionCoordinator::diagLine(const QString& line) const {
  ref_.container().read(coordinatorDiagLogProvider)(line);
}

// Belongs after each co_await on the connect path: while a coroutine is suspended, a disposal, a
// refused admission or another command can raise the generation. Without the check the stale
// attempt would go on to change the tunnel or the saved state on behalf of a request that no
// longer counts.
void VpnConnectionCoordinator::throwIfConnectSuperseded(std::int64_t g) const {
  if (g != commandGeneration_) throw ConnectSupersededException();
}

// Equality counts as superseded: with a disconnect stamped 5000, a request admitted at 5000 gives
// way and one admitted at 5001 does not. Zero means that no native disconnect has been seen.
bool VpnConnectionCoordinator::isSupersededByNativeUserDisconnect(
    const ConnectRequestRecord& request) const {
  return lastNativeUserDisconnectAtMs_ > 0 &&
         request.admittedAtMs() <= lastNativeUserDisconnectAtMs_;
}

QCoro::Task<void> VpnConnectionCoordinator::awaitPrivateProfileDeletes() {
  // This is a loop because another delete may have begun by the time the awaited one ends. The
  // copy of the flight keeps the shared result usable even if the member is reset during the wait.
  while (privateProfileDeleteFlight_) {
    auto flight = *privateProfileDeleteFlight_;
    try {
      co_await flight.get();
    } catch (...) {
      // The delete's caller gets its failure; a connect only waits for it.
    }
    // A flight that ended without clearing itself would loop forever.
    if (privateProfileDeleteFlight_ && privateProfileDeleteFlight_->isCompleted()) {
      privateProfileDeleteFlight_.reset();
    }
  }
}

QCoro::Task<void> VpnConnectionCoordinator::connect() {
  return connect(VpnConnectOptions());
}

QCoro::Task<void> VpnConnectionCoordinator::connect(VpnConnectOptions options) {
  auto self = shared_from_this();
  // Counted at entry, before the first wait, so the mark shows a connect the person asked for even
  // while it is still waiting. Automatic requests leave it alone.
  if (options.initiator != VpnConnectInitiator::autoConnect) ++commandMark_.connects;
  // A reconnect, or a connect that may switch a running tunnel, is the
  // person's own (another location, a setting, a server of their own):
  // what watches the tunnel from outside tells it from trouble while it runs.
  std::shared_ptr<void> asked;
  if (options.initiator != VpnConnectInitiator::autoConnect && options.allowWhileActive) {
    // The token lives in the coroutine frame, so it is released when this call ends, whether by
    // return or by exception, and also covers the waits below and a flight that is only joined.
    asked = ref_.container().read(requestedReconnectsProvider)->begin();
  }
  // Taken before the admission time, so the time spent waiting for a delete does not make the
  // request look older than a disconnect that came during that wait.
  co_await awaitPrivateProfileDeletes();

  // The admission time is fixed before the wait for a running disconnect. A native disconnect that
  // arrives during that wait is then stamped at or after it, and the test below drops the request.
  ConnectRequestRecord request{
      .admittedAt = ref_.container().read(connectAdmissionClockProvider)(),
      .transportModeOverride = options.transportModeOverride,
      .routingModeOverride = options.routingModeOverride,
      .initiator = options.initiator,
      .allowWhileActive = options.allowWhileActive,
      .suppressDisconnectTailSnapshots = options.suppressDisconnectTailSnapshots,
      .autoConnectAdmission = options.autoConnectAdmission,
      .privateProfile = options.privateProfile,
  };

  if (disconnectFlight_) {
    auto flight = *disconnectFlight_;
    co_await flight.get();
  }
  // Waits a second time, because a delete may have started while the disconnect was running, and a
  // connect must not use a profile that is being removed.
  co_await awaitPrivateProfileDeletes();

  // A request a disposal overtook is superseded.
  if (!alive() || isSupersededByNativeUserDisconnect(request)) co_return;
  cancelAutoConnectArming();

  // A flight is running, so this request joins it. A reconnect, or a request that may run while
  // active, takes the follow-up slot; a manual request takes it only when the running one is
  // automatic. Others, such as a second manual press, share the running flight's result. The slot
  // holds one request, so a newer one replaces the older.
  if (connectFlight_) {
    if (request.allowWhileActive || request.initiator == VpnConnectInitiator::reconnect) {
      queuedConnectRequest_ = request;
    } else if (request.initiator == VpnConnectInitiator::manual && activeConnectRequest_ &&
               activeConnectRequest_->initiator == VpnConnectInitiator::autoConnect) {
      queuedConnectRequest_ = request.withActiveReprofile();
    }
    auto flight = *connectFlight_;
    // The flight also runs the queued follow-up before it completes, so this wait covers the
    // caller's own request too when that one was queued.
    co_await flight.get();
    co_return;
  }

  SharedResult<void> flight;
  // QCoro tasks start running at the call, so connectFlight_ is set before this coroutine can
  // suspend. There is no co_await between the test above and that assignment, which is what keeps
  // two flights from starting side by side.
  co_await runConnectFlight(std::move(request), flight);
}

// Runs the first request and then its follow-ups in one loop, and sorts each outcome into failed,
// completed or superseded. The callers that joined through connectFlight_ wait for the whole loop
// and share its final result.
QCoro::Task<void> VpnConnectionCoordinator::runConnectFlight(ConnectRequestRecord request,
                                                             SharedResult<void> flight) {
  // Holds the coordinator for as long as this frame exists, since the owner may let go of it
  // during a wait.
  auto self = shared_from_this();
  // Raising the number here also retires work still carrying an earlier one, such as a recent
  // location that is waiting to be saved.
  std::int64_t g = ++commandGeneration_;
  connectFlight_ = flight;
  activeConnectRequest_ = request;
  std::exception_ptr error;
  try {
    for (;;) {
      activeConnectRequest_ = request;
      bool superseded = false;
      std::exception_ptr failure;
      try {
        co_await connectRequest(request, g);
      } catch (const ConnectSupersededException&) {
        superseded = true;
      } catch (...) {
        // A failure that ends work a disconnect or a newer request already
        // superseded is no failure of the caller's.
        if (commandGeneration_ != g) {
          superseded = true;
        } else {
          failure = std::current_exception();
        }
      }
      // A real failure ends the flight and drops the follow-up; the callers that queued it are
      // waiting on this same flight and receive this error.
      if (failure) {
        queuedConnectRequest_.reset();
        error = failure;
        break;
      }
      if (!superseded) {
        // Superseded after its last step: the flight ends, and a follow-up
        // queued behind it ends with it (its callers wait for this flight)
        // rather than run behind a later one.
        if (commandGeneration_ != g) {
          queuedConnectRequest_.reset();
          break;
        }
        // Reached only when the request finished and its generation still holds, so a superseded
        // request does not leave its admission time here.
        lastCompletedConnectAdmittedAtMs_ = request.admittedAtMs();
        if (!queuedConnectRequest_) break;
        // The follow-up keeps the same generation, since nothing has superseded it. The path for
        // superseded work further down has to take a new number instead.
        request = *queuedConnectRequest_;
        queuedConnectRequest_.reset();
        continue;
      }
      // Superseded: a follow-up admitted after the newest native user
      // disconnect still runs, under a generation of its own.
      // A disconnect that waits for this flight superseded whatever queued
      // behind it meanwhile (it was admitted before that disconnect began):
      // waiting for that disconnect here would wait for ourselves.
      if (disconnectFlight_ && disconnectFlightId_ == disconnectAwaitingConnectFlightId_) {
        queuedConnectRequest_.reset();
        break;
      }
      // The strict comparison is the counterpart of isSupersededByNativeUserDisconnect(): with the
      // newest disconnect at 5000, a follow-up admitted at 5000 is dropped and one admitted at
      // 5001 runs.
      if (queuedConnectRequest_ &&
          queuedConnectRequest_->admittedAtMs() > lastNativeUserDisconnectAtMs_) {
        request = *queuedConnectRequest_;
        queuedConnectRequest_.reset();
        // Lets a running disconnect end first, so that the follow-up does not start a tunnel which
        // that disconnect would then take down.
        if (disconnectFlight_) {
          auto disconnecting = *disconnectFlight_;
          co_await disconnecting.get();
        }
        // The wait may have outlasted the coordinator, so disposal is tested before a new number
        // is taken. Keeping the old g would make the follow-up fail its first generation check.
        if (!alive()) break;
        g = ++commandGeneration_;
        continue;
      }
      queuedConnectRequest_.reset();
      break;
    }
  } catch (...) {
    queuedConnectRequest_.reset();
    error = std::current_exception();
  }
  // Both members are cleared before the result is set. A waiter that resumes and calls connect()
  // again then starts a new flight instead of joining one that has already ended.
  activeConnectRequest_.reset();
  connectFlight_.reset();
  if (error) {
    // The error goes two ways: through the shared result to the callers that joined, and by the
    // rethrow to the one that started the flight.
    flight.setException(error);
    std::rethrow_exception(error);
  }
  flight.setValue();
}

// A profile named by the request comes first, then a selected private profile, and only without
// either does the request go to the managed candidates.
QCoro::Task<void> VpnConnectionCoordinator::connectRequest(ConnectRequestRecord request,
                                                           std::int64_t g) {
  auto self = shared_from_this();
  auto repository = ref_.container().read(private_servers::privateServerRepositoryProvider);
  std::optional<private_servers::PrivateServerProfile> profile;
  if (request.privateProfile) {
    // The list is read again when the request runs, because it may have waited behind a delete or
    // another flight since it was made. Only the id is compared; the profile that gets connected
    // is the request's own copy, not the stored one.
    const auto stored = co_await repository->list();
    throwIfConnectSuperseded(g);
    bool found = false;
    for (const auto& p : stored) {
      if (p.id == request.privateProfile->id) found = true;
    }
    if (!found) throw StateError(QStringLiteral("private_profile_removed"));
    profile = *request.privateProfile;
  } else {
    profile = co_await repository->getSelected();
  }
  throwIfConnectSuperseded(g);
  if (profile) {
    co_await connectPrivateProfile(*profile, request.admittedAt, request.allowWhileActive, g,
                                   request.initiator);
    co_return;
  }
  co_await connectManagedCandidates(std::move(request), g);
}

// A failure is logged and swallowed, so the connect goes on, and lastNotificationStatus_ keeps
// what the last successful check stored.
QCoro::Task<void> VpnConnectionCoordinator::ensureForegroundPermission() {
  try {
    const ForegroundNotificationPermissionStatus status =
        co_await permissionRequester_->ensurePermission();
    lastNotificationStatus_ = status;
  } catch (...) {
    debugPrintThrottled(
        QStringLiteral("[NOTIFICATIONS] foreground notification permission preflight failed: ") +
        errorText(std::current_exception()));
  }
}

// Taken before the host call, so the proofs can be set against the state that came before the
// attempt. The read is capped at 500 ms; a timeout or failure is logged and gives no baseline, and
// the connect continues without one.
QCoro::Task<std::optional<TunnelSnapshot>>
VpnConnectionCoordinator::readHostSnapshotForConnectProofBaseline() {
  try {
    co_return co_await withTimeout(clock(), bridge()->getSnapshot(), 500ms);
  } catch (...) {
    debugPrintThrottled(QStringLiteral("[CONNECT] Failed to read host baseline snapshot: ") +
                        errorText(std::current_exception()));
  }
  co_return std::nullopt;
}

// The steps run strictly in order, with a generation check after each wait, so a superseded
// attempt stops before its next effect. A given targetOverride is used as it is and no candidates
// are resolved for it.
QCoro::Task<void> VpnConnectionCoordinator::connectInner(ConnectRequestRecord request,
                                                         std::int64_t g,
                                                         ConnectInnerOptions options) {
  auto self = shared_from_this();
  // 1. The target.
  ResolvedVpnConnectTarget target;
  if (options.targetOverride) {
    target = *options.targetOverride;
  } else {
    target =
        co_await resolveConnectTarget(request.routingModeOverride, request.transportModeOverride);
  }
  throwIfConnectSuperseded(g);

  // 2. The notification permission never stops a connect.
  if (request.initiator == VpnConnectInitiator::manual) {
    co_await ensureForegroundPermission();
    throwIfConnectSuperseded(g);
  }

  // 3. Session guard and the saved selection.
  auto catalog = ref_.container().read(catalog::vpnCatalogRepositoryProvider);
  // Captured before the selection is saved and before the tunnel is started, which ties the later
  // save of the recent location to the session that asked for the connect and not to one that
  // began meanwhile.
  auto sessionGuard = catalog->captureSessionGuard();
  if (options.persistSelection) {
    co_await catalog->persistConnectionLocation(target.selectionCountryCode,
                                                target.selectionServerId);
  }
  throwIfConnectSuperseded(g);

  // 4. The host's baseline.
  const auto baseline = co_await readHostSnapshotForConnectProofBaseline();
  throwIfConnectSuperseded(g);

  // 5-10. Controller, proofs, observation.
  co_await connectAndProveTarget(request, g, options, target, baseline);

  // 11. A manual success lifts the user-disconnect suppression and arms
  // automatic connection.
  throwIfConnectSuperseded(g);
  // A failed attempt has thrown before this point, so only a proven connect gets here. Automatic
  // connects and reconnects leave the suppression as it is.
  if (request.initiator == VpnConnectInitiator::manual) liftSuppressionAfterManualSuccess();

  // 12. The recent location, guarded by the session and the generation.
  recordRecentLocation(catalog, sessionGuard, target.serverId, g);
}

QCoro::Task<void> VpnConnectionCoordinator::connectAndProveTarget(
    const ConnectRequestRecord& request, std::int64_t g, const ConnectInnerOptions& options,
    const ResolvedVpnConnectTarget& target, std::optional<TunnelSnapshot> baseline) {
  // Returns once the controller connected the target, its proofs passed and
  // the observation is armed; a failure is reported to the diagnosis and
  // thrown (for a candidate, as the candidate loop sees it).
  auto self = shared_from_this();
  // Shared by pointer with awaitConnectProofs(), because the failure report below needs the stage
  // that was current when the exception left the try block.
  auto stage = std::make_shared<ConnectionStage>(ConnectionStage::unknown);
  auto tunnel = controller();
  // From the host call on, the host's own report of a refusal ends the
  // attempt (a running tunnel it kept may be read again a moment later).
  const std::uint64_t watch = ++hostRefusalWatch_;
  hostRefusal_.reset();
  // Closes the watch on each way out, exceptions included, but only while it is still this
  // attempt's own: if watch 4 has been replaced by watch 5, the end of attempt 4 leaves 5 open.
  // Zero means that no watch is open.
  struct WatchEnd {
    VpnConnectionCoordinator* c;
    std::uint64_t watch;
    ~WatchEnd() {
      if (c->hostRefusalWatch_ == watch) c->hostRefusalWatch_ = 0;
    }
  } watchEnd{this, watch};
  std::exception_ptr failure;
  try {
    *stage = ConnectionStage::localEngineTunReadiness;
    ConnectRequest connectRequest = tunnelConnectRequest(request, g, options, target);
    co_await runTunnelConnect(tunnel, std::move(connectRequest), options.failoverDeadline);
    throwIfConnectSuperseded(g);
    // The controller's connect can return normally although the tunnel ended in a refusing phase,
    // so the published snapshot is tested before any time is spent on proofs. When nothing has
    // been published, the default idle snapshot is tested instead.
    throwIfFailClosed(tunnel->published().value_or(defaultIdleSnapshot()), target);
    co_await awaitConnectProofs(baseline, g, options.failoverDeadline, target, stage);

    throwIfConnectSuperseded(g);
    armNetworkDiagnosisObservation(options.candidateClass, target);
  } catch (const ConnectSupersededException&) {
    // Passes straight through, so an attempt that was merely overtaken does not show up in the
    // diagnosis as a failed connection.
    throw;
  } catch (...) {
    // The exception is kept and handled after the try block because C++ does not allow co_await
    // inside a catch handler, and the handling below has to wait.
    failure = std::current_exception();
  }

  if (failure) {
    // The host refused the new connection and kept the tunnel that ran:
    // the controller shows that tunnel again rather than the refusal.
    if (request.allowWhileActive && hostRefusalWatch_ == watch && hostRefusal_) {
      const QString source = QStringLiteral("connect_refused_tunnel_kept");
      try {
        co_await tunnel->refreshHostSnapshot(source, false);
      } catch (...) {
        // The next host event or stats read tells the same.
      }
    }
    // Comes after the refresh, so the probe and the snapshot are read from the controller as they
    // stand once the kept tunnel has been read again.
    reportAttemptDiagnosis(options.candidateClass, false, tunnel->connectivityProbe(),
                           EarlyDisconnectOutcome::notConnected, tunnel->published(),
                           stageResultForConnectFailure(failure), target, *stage);
    // Outside the candidate loop the failure goes up as it is. (The macOS
    // cached-runtime retry has no road on this platform.)
    if (!options.failoverDeadline) std::rethrow_exception(failure);
    // A failover deadline marks an attempt made within a candidate budget, and this call gets the
    // first chance to throw the failure in that form. If it returns, the original failure is
    // thrown below, so a failed attempt cannot end as a success.
    co_await throwManagedIngressCandidateFailure(failure, *stage);
    std::rethrow_exception(failure);
  }
}

ConnectRequest VpnConnectionCoordinator::tunnelConnectRequest(
    const ConnectRequestRecord& request, std::int64_t g, const ConnectInnerOptions& options,
    const ResolvedVpnConnectTarget& target) {
  // The controller's request for the target; an automatic request's
  // admission is asked before the host call, and its refusal supersedes `g`.
  ConnectRequest connectRequest;
  connectRequest.allowWhileActive = request.allowWhileActive;
  connectRequest.protocol = target.protocol;
  connectRequest.routingMode = target.routingMode;
  connectRequest.serverId = target.serverId;
  connectRequest.suppressDisconnectTailSnapshots = request.suppressDisconnectTailSnapshots;
  connectRequest.transportRescue = target.transportRescue;
  connectRequest.connectAdmissionTime = request.admittedAt;
  connectRequest.initialAttemptId = options.initialAttemptId;
  // The admission comes from activeConnectRequest_, which runConnectFlight() sets at the start of
  // each pass.
  if (activeConnectRequest_ && activeConnectRequest_->autoConnectAdmission) {
    std::weak_ptr<VpnConnectionCoordinator> weak = weak_from_this();
    auto admission = activeConnectRequest_->autoConnectAdmission;
    // The number is raised only while it still equals g, so a late refusal cannot supersede newer
    // work. With g at 7, a refusal makes it 8 and the next throwIfConnectSuperseded(7) ends the
    // attempt.
    auto onAnswer = [weak, g](bool admitted) {
      auto c = weak.lock();
      if (c && !admitted && c->commandGeneration_ == g) ++c->commandGeneration_;
    };
    // The callback is stored in the controller's request, so it holds the coordinator weakly and
    // does not prolong its life.
    connectRequest.beforeHostConnect = [weak, admission, onAnswer]() {
      return admitBeforeHostConnect(weak, admission, onAnswer);
    };
  }
  return connectRequest;
}

QCoro::Task<void> VpnConnectionCoordinator::runTunnelConnect(
    std::shared_ptr<CoordinatorTunnelControl> tunnel, ConnectRequest connectRequest,
    std::optional<UtcInstant> failoverDeadline) {
  // Returns once the controller's connect returned; within a failover
  // budget, its exhaustion drops the controller's pending operation and
  // throws instead.
  auto self = shared_from_this();
  // Sharing the result separates waiting from the connect itself: the budget can run out and end
  // the wait here while the controller's connect has not returned yet.
  auto connecting = SharedResult<void>::fromTask(tunnel->connect(std::move(connectRequest)));
  if (!failoverDeadline) {
    co_await connecting.get();
  } else {
    // A budget that is already used up, or negative, skips the wait and goes straight to the
    // exhausted branch, although the connect has been started.
    const auto remaining = *failoverDeadline - failoverNow();
    bool finished = false;
    if (remaining >= 1us) {
      SlicedWait<void> wait(connecting);
      // Rounding up keeps a small remainder from becoming a zero wait: 300 microseconds wait 1 ms
      // and 1500 wait 2 ms, so the budget can be overrun by less than a millisecond.
      finished =
          co_await wait.within(clock(), std::chrono::ceil<std::chrono::milliseconds>(remaining));
      // The wait only tells that the connect has ended; asking for the result is what brings out
      // its exception, if there was one.
      if (finished) co_await wait.get();
    }
    if (!finished) {
      // Done before the throw, so the abandoned connect is already invalid when the caller moves
      // on to whatever it does next.
      tunnel->invalidatePendingOperationsForExternalDisconnect();
      std::rethrow_exception(failoverBudgetExhaustedError(std::nullopt));
    }
  }
}

// The hook is optional and runs detached, so neither its duration nor its failure holds up the
// connect. The arming is scheduled right after it has started, without waiting for it to finish.
void VpnConnectionCoordinator::liftSuppressionAfterManualSuccess() {
  const auto hooks = ref_.container().read(autoConnectSuppressionHooksProvider);
  if (hooks.clearSuppressionAfterManualSuccess) {
    detach(ignoreFailure(hooks.clearSuppressionAfterManualSuccess));
  }
  scheduleAutoConnectArming();
}

void VpnConnectionCoordinator::recordRecentLocation(
    std::shared_ptr<catalog::VpnCatalogRepository> catalog, std::function<void()> sessionGuard,
    QString serverId, std::int64_t g) {
  std::weak_ptr<VpnConnectionCoordinator> weak = weak_from_this();
  // Tests the session first, then that the coordinator still exists, then the generation, and
  // stops the save by throwing. recordLocation() catches that, so a newer connect or a disposal
  // leaves only a log line behind.
  auto guard = [sessionGuard, weak, g] {
    if (sessionGuard) sessionGuard();
    auto c = weak.lock();
    if (!c) throw ConnectSupersededException();
    c->throwIfConnectSuperseded(g);
  };
  detach(recordLocation(catalog, serverId, guard));
}

QCoro::Task<void> VpnConnectionCoordinator::reconnect() {
  return reconnect(std::nullopt, std::nullopt);
}

// A reconnect is an ordinary connect with both running-tunnel options set. It passes through the
// same waits, and behind a running flight it takes the follow-up slot instead of starting a second
// one.
QCoro::Task<void> VpnConnectionCoordinator::reconnect(
    std::optional<runtime::RoutingMode> routingModeOverride,
    std::optional<VpnTransportMode> transportModeOverride) {
  VpnConnectOptions options;
  options.initiator = VpnConnectInitiator::reconnect;
  options.allowWhileActive = true;
  options.suppressDisconnectTailSnapshots = true;
  options.routingModeOverride = routingModeOverride;
  options.transportModeOverride = transportModeOverride;
  co_await connect(std::move(options));
}

QCoro::Task<ResolvedVpnConnectTarget> VpnConnectionCoordinator::resolveConnectTarget(
    std::optional<runtime::RoutingMode> routingModeOverride,
    std::optional<VpnTransportMode> transportModeOverride) {
  // The first candidate is the target, so the order of the list decides. An empty list is an
  // error, which also keeps front() from being called on it.
  const auto targets =
      co_await resolveConnectCandidates(routingModeOverride, transportModeOverride);
  if (targets.isEmpty()) throw StateError(QStringLiteral("VPN_CANDIDATES_EXHAUSTED"));
  co_return ResolvedVpnConnectTarget(targets.front());
}

QCoro::Task<bool> VpnConnectionCoordinator::refreshActiveRuntimeIfDue(QString source) {
  co_return co_await controller()->refreshActiveRuntimeIfDue(std::move(source));
}

const Provider<std::shared_ptr<VpnConnectionCoordinator>> vpnConnectionCoordinatorProvider{
    "vpnConnectionCoordinatorProvider",
    [](Ref ref) { return VpnConnectionCoordinator::build(std::move(ref)); }};

}  // namespace qm::client::vpn
