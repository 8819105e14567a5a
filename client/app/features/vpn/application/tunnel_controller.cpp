// The tunnel controller: its plumbing, the predicates that keep stale host
// snapshots out, its build and its intake of host snapshots, and the
// disconnect, pause and resume operations. The state trace and its records
// are in tunnel_controller_trace.cpp, the statistics polling, host loss and
// session expiry in tunnel_controller_stats.cpp, the connect road in
// tunnel_connect*.cpp.

#include "client/app/features/vpn/application/tunnel_controller.hpp"

#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/observability/data/remote_observability_sink.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::vpn {

using tunnel::TunnelHostBridge;
using Changes = TunnelSnapshot::Changes;

namespace {

using namespace phase_rules;

// The phases of a connect that is still under way. An idle snapshot that arrives during one of
// them is taken for a leftover from before the start; in the other phases, such as connected or
// error, idle is real news.
bool shouldContinueConnectReconciliation(TunnelPhase p) {
  switch (p) {
    case TunnelPhase::resolvingRuntimeBundle:
    case TunnelPhase::installingProfile:
    case TunnelPhase::startingHost:
    case TunnelPhase::armingKillSwitch:
    case TunnelPhase::handshaking:
    case TunnelPhase::reconnecting:
      return true;
    default:
      return false;
  }
}

// As above, but a routing mode missing on either side does not count against it.
bool matchesTailBaseline(const TunnelSnapshot& s, const TunnelSnapshot& base) {
  // A snapshot without a routing mode still matches a baseline that has one; two modes that are
  // both present and differ do not match.
  return hasSameServerAndProtocol(s, base) &&
         !(s.routingMode() && base.routingMode() && *s.routingMode() != *base.routingMode());
}

// When the host gives a connected time, that time decides alone. With a start at 10:00:10, a
// tunnel connected since 10:00:05 is not fresh even if its last handshake was at 10:00:12. The
// handshake counts only when the connected time is missing.
bool hasFreshReconnectProof(const TunnelSnapshot& s, UtcMicros start) {
  if (s.connectedSince()) return *s.connectedSince() >= start;
  return s.lastHandshakeAt() && *s.lastHandshakeAt() >= start;
}

// With a known runtime start, a handshake that is missing or older than that start is stale.
// Without one, the handshake may precede the connected time by up to 5 s: for a tunnel connected
// since 10:00:10, a handshake at 10:00:05 passes and one at 10:00:04 is stale. Where the times
// needed are missing, nothing counts as stale.
bool hasStaleConnectedHandshakeProof(const TunnelSnapshot& s) {
  if (s.runtimeStartedAt()) {
    return !s.lastHandshakeAt() || *s.lastHandshakeAt() < *s.runtimeStartedAt();
  }
  if (s.lastHandshakeAt() && s.connectedSince()) {
    return *s.lastHandshakeAt() + std::chrono::seconds{5} < *s.connectedSince();
  }
  return false;
}

TunnelSnapshot failureOf(const TunnelSnapshot& base, TunnelPhase phase, TunnelErrorCode code,
                         const QString& message) {
  return base.copyWith(Changes{.phase = phase, .lastErrorCode = code, .lastErrorMessage = message});
}

// The start's snapshot when the host could not be read. The host's own
// code stays beside the controller's: a service that was stopped before the
// client started ("service_unavailable") is then recognised as one, and home
// offers to start it instead of a disconnect of a tunnel that never ran.
TunnelSnapshot hostUnreadableAtStart(std::exception_ptr error) {
  return withHostRefusalCode(failureOf(defaultIdleSnapshot(), TunnelPhase::error,
                                       TunnelErrorCode::engineCrashed, kHostUnavailableMessage),
                             error);
}

// The host channel's own refusal code, trimmed; empty for any other failure,
// which says nothing about the service.
QString hostRefusalCode(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so an absent error must be answered
  // before the try.
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const tunnel_api::HostApiError& e) {
    return e.code().trimmed();
  } catch (...) {
    return {};
  }
}

}  // namespace

namespace {

// The host's own code tells one refusal from another where the message
// would not.
QString hostReadFailureText(const std::exception_ptr& error) {
  // The result is also what repeated read failures are compared by, so the same message under
  // another code counts as a new failure.
  const QString code = hostRefusalCode(error);
  return code.isEmpty() ? errorText(error) : code + QStringLiteral(", ") + errorText(error);
}

}  // namespace

// A failure that did not come from the host API has an empty code, which matches neither prefix,
// so it is not taken for a channel failure. Lower-casing makes the test independent of how the
// code is written.
bool isLocalHostChannelFailure(const std::exception_ptr& error) {
  const QString code = hostRefusalCode(error).toLower();
  return code.startsWith(QLatin1String("pipe_")) || code.startsWith(QLatin1String("service_"));
}

bool isStoppedServiceFailure(const std::exception_ptr& error) {
  return product_truth::isStoppedTunnelServiceCode(hostRefusalCode(error));
}

// The controller's own error code stays; the host's code goes beside it as the raw one. Without a
// host code the snapshot is returned as it came, with whatever raw code it already had.
TunnelSnapshot withHostRefusalCode(const TunnelSnapshot& lost, const std::exception_ptr& error) {
  const QString code = hostRefusalCode(error);
  if (code.isEmpty()) return lost;
  return lost.copyWith(Changes{.rawLastErrorCode = code});
}

TunnelSnapshot defaultIdleSnapshot() {
  return TunnelSnapshot::idle();
}

const Provider<std::chrono::milliseconds> tunnelStatsPollIntervalProvider{
    "tunnelStatsPollIntervalProvider", [](Ref) { return std::chrono::milliseconds{1000}; }};
const Provider<std::chrono::milliseconds> lostHostReadIntervalProvider{
    "lostHostReadIntervalProvider", [](Ref) { return std::chrono::milliseconds{3000}; }};
const Provider<std::chrono::milliseconds> idleServiceCheckIntervalProvider{
    "idleServiceCheckIntervalProvider", [](Ref) { return std::chrono::milliseconds{5000}; }};
const Provider<std::chrono::milliseconds> canonicalConnectedProofBudgetProvider{
    "canonicalConnectedProofBudgetProvider", [](Ref) { return std::chrono::milliseconds{25000}; }};

// ---------------------------------------------------------------------------
// Plumbing

std::shared_ptr<TunnelHostBridge> TunnelController::bridge() const {
  // Looked up on each call, so an operation uses the bridge the provider holds at that moment. The
  // intake of pushed snapshots uses builtBridge_ instead, the one its subscription was made on.
  // Needs ref_ to be set, hence a build to have begun.
  return ref_->read(tunnel::tunnelHostBridgeProvider);
}

Scheduler& TunnelController::clock() const {
  // A provider that holds no scheduler means the system one.
  Scheduler* s = ref_->read(clockProvider);
  return s ? *s : Scheduler::system();
}

// Trimmed and lower-cased so that the comparisons with "android" can be plain ones.
QString TunnelController::clientPlatform() const {
  return ref_->read(platform::clientPlatformProvider).trimmed().toLower();
}

bool TunnelController::mounted() const {
  return ref_ && ref_->mounted();
}

TunnelSnapshot TunnelController::current() const {
  if (const auto v = publishedValue()) return *v;
  return defaultIdleSnapshot();
}

// Empty before the first build, after disposal, while the provider holds no data and when reading
// it throws. Callers that need a snapshot in any case use current(), which puts idle in its place.
std::optional<TunnelSnapshot> TunnelController::publishedValue() const {
  if (!ref_ || !ref_->mounted()) return std::nullopt;
  try {
    if (!ref_->container().isCreated(tunnelControllerProvider)) return std::nullopt;
    const auto value = ref_->container().read(tunnelControllerProvider);
    if (const auto* v = value.valueOrNull()) return *v;
  } catch (...) {
    // Still being made: no value yet.
  }
  return std::nullopt;
}

// Each change of state made here raises stateVersion_ and brings the lost-host reads and service
// checks in line with the new snapshot. Statistics polling is not touched; callers that need it
// adjusted call syncStatsPolling themselves.
void TunnelController::setValueWithoutTrace(const TunnelSnapshot& s) {
  if (!mounted()) return;
  ++stateVersion_;
  ref_->container().setState(tunnelControllerProvider, AsyncValue<TunnelSnapshot>::data(s));
  syncLostHostReads(s);
  syncServiceChecks(s);
}

void TunnelController::publish(const QString& source, const TunnelSnapshot& s,
                               std::optional<QString> detail) {
  // The snapshot that is set is the one recordStateTrace returns, so the trace entry is made
  // before the state changes.
  setValueWithoutTrace(recordStateTrace(source, s, std::move(detail)));
}

// Operations keep the returned number and compare it after their awaits. If a connect holds 7 and
// a disconnect then takes 8, the connect finds 8 where it expects 7 and gives up without
// publishing over the newer operation.
std::int64_t TunnelController::beginOperationGeneration() {
  failoverAllowedWhileActive_ = false;
  sessionExpiryDisconnectInFlight_ = false;
  // What the person asks now replaces a disconnect still owed to a stopped
  // service.
  disconnectOwed_ = false;
  return ++operationGeneration_;
}

// With the id gone, withPreparedServerDisplayName strips the display name from later snapshots
// instead of filling it in.
void TunnelController::clearPreparedServerPresentation() {
  preparedServerId_.reset();
  preparedServerDisplayName_.reset();
}

// The first flag drops a single connected snapshot, the second holds back connected ones until
// they carry proof newer than the connect's start. Both must go once a reconnect is settled, or
// good snapshots of the new tunnel would be dropped.
void TunnelController::clearReconnectFlags() {
  dropConnectedWhileReconnecting_ = false;
  awaitingFreshReconnectProof_ = false;
}

// ---------------------------------------------------------------------------
// Predicates

bool TunnelController::shouldIgnoreReconnectDisconnectTailSnapshot(const TunnelSnapshot& s) const {
  // The tail is what the old tunnel sends while it goes down during a reconnect: disconnecting or
  // idle, for the same server and protocol as the baseline. Anything that carries an error in one
  // of the three fields is let through, so a real failure is not swallowed.
  return tailSuppressionActive_ &&
         (s.phase() == TunnelPhase::disconnecting || s.phase() == TunnelPhase::idle) &&
         !s.lastErrorCode() && !s.rawLastErrorCode() && !s.lastErrorMessage() && tailBaseline_ &&
         matchesTailBaseline(s, *tailBaseline_);
}

bool TunnelController::shouldIgnoreIdleSnapshotDuringConnectReconciliation(
    const TunnelSnapshot& in, const TunnelSnapshot& cur) const {
  if (in.phase() != TunnelPhase::idle) return false;
  // While tail suppression is active its stricter test decides alone, so an idle with an error or
  // for another server gets through even in the middle of a connect.
  if (tailSuppressionActive_) return shouldIgnoreReconnectDisconnectTailSnapshot(in);
  if (connectStartedAt_) return shouldContinueConnectReconciliation(cur.phase());
  return false;
}

bool TunnelController::isStaleHostReconnectConnectedSnapshot(const TunnelSnapshot& s) const {
  // Without a recorded start there is nothing to measure freshness against, and a connected
  // snapshot is then held to be stale.
  return awaitingFreshReconnectProof_ && isConnectedLike(s.phase()) &&
         (!connectStartedAt_ || !hasFreshReconnectProof(s, *connectStartedAt_));
}

// Decides whether an active snapshot belongs to an older tunnel than the one now shown. It is not
// const because the one-time drop below uses up its flag, so it should be asked once per snapshot.
bool TunnelController::shouldIgnoreReconnectSnapshot(const TunnelSnapshot& in,
                                                     const TunnelSnapshot& cur) {
  if (!isActivePhase(in.phase())) return false;
  if (isStaleHostReconnectConnectedSnapshot(in)) return true;
  if (dropConnectedWhileReconnecting_ && cur.phase() == TunnelPhase::reconnecting &&
      isConnectedLike(in.phase())) {
    // Cleared on first use: one connected snapshot is dropped as the old tunnel's, and the next is
    // judged by the tests that follow.
    dropConnectedWhileReconnecting_ = false;
    return true;
  }
  const auto inProtocol = protocolOf(in);
  // Identities can be compared only when both sides name a server and a protocol; otherwise the
  // snapshot is accepted.
  if (!cur.serverId() || !cur.selectedProtocol() || !in.serverId() || !inProtocol) return false;
  // A rollback by the host may bring another runtime than the one asked for, so a difference from
  // the current state is no reason to drop it.
  if (in.isHostOwnedEngineRollback()) return false;
  if (*in.serverId() != *cur.serverId() || *inProtocol != *cur.selectedProtocol()) return true;
  return in.routingMode() && cur.routingMode() && *in.routingMode() != *cur.routingMode();
}

// Keeps a steady connected state from flickering when the host repeats a passing phase for the
// same runtime. Reconnecting, errors and host rollbacks are excepted because they tell of a real
// change.
bool TunnelController::shouldSuppressSteadyConnectedTransientSnapshot(
    const TunnelSnapshot& in, const TunnelSnapshot& cur) const {
  return in.phase() != TunnelPhase::reconnecting && isConnectedLike(cur.phase()) &&
         isTransientAcknowledgement(in.phase()) && !in.lastErrorCode() && !in.rawLastErrorCode() &&
         !in.isHostOwnedEngineRollback() && hasSameRuntimeIdentity(in, cur);
}

TunnelSnapshot TunnelController::failClosedConnectedSnapshotWithoutProof(
    const TunnelSnapshot& s, bool includeActiveRuntimeLease) const {
  if (s.phase() != TunnelPhase::connected) return s;
  // A pending lease takes precedence, as it belongs to the newer runtime. If there is none and the
  // active lease is not to be included, the expression ends in the empty pendingLease_, which here
  // stands for no lease.
  const std::optional<RuntimeRefreshLease>& lease =
      pendingLease_ ? pendingLease_ : (includeActiveRuntimeLease ? activeLease_ : pendingLease_);
  // A stale lease counts only against the tunnel it was issued for; one that does not match the
  // snapshot says nothing about it.
  if (lease && lease->isStale(nowUtc()) && lease->matches(s)) {
    return failureOf(s, TunnelPhase::blocked, TunnelErrorCode::runtimeBundleInvalid,
                     QStringLiteral("Active runtime bundle is stale; refusing connected tunnel "
                                    "without fresh runtime proof."));
  }
  // Tested after the lease, so a tunnel with both faults is blocked and not just degraded.
  if (hasStaleConnectedHandshakeProof(s)) {
    return failureOf(s, TunnelPhase::degraded, TunnelErrorCode::handshakeTimeout,
                     QStringLiteral("Tunnel connected with stale handshake proof for the current "
                                    "runtime epoch."));
  }
  // The protected-HTTPS proof gate applies only on Apple platforms.
  return s;
}

TunnelSnapshot TunnelController::withPreparedServerDisplayName(const TunnelSnapshot& s) const {
  // The prepared name is used only for the server it was prepared for. In all other cases the name
  // is cleared, so one server is not shown under the name of another.
  if (preparedServerId_ && preparedServerDisplayName_ && s.serverId() == preparedServerId_) {
    return s.copyWith(Changes{.serverDisplayName = preparedServerDisplayName_});
  }
  return s.copyWith(Changes{.clearServerDisplayName = true});
}

// ---------------------------------------------------------------------------
// Build and intake

QCoro::Task<TunnelSnapshot> TunnelController::build(Ref ref) {
  // Holds the controller alive while the coroutine is suspended in the first host read.
  auto self = shared_from_this();
  // A rebuild starts over: the previous build's subscription and polling end.
  subscription_.cancel();
  cancelStatsPolling();
  cancelLostHostReads();
  cancelServiceChecks();
  // Set before the bridge and state helpers are used, since they all go through ref_.
  ref_ = ref;
  // The dispose callback holds a weak pointer, so that registering it does not itself keep the
  // controller alive.
  std::weak_ptr<TunnelController> weak = self;
  ref.onDispose([weak] {
    if (auto c = weak.lock()) {
      c->subscription_.cancel();
      c->cancelStatsPolling();
      c->cancelLostHostReads();
      c->cancelServiceChecks();
    }
  });
  std::shared_ptr<TunnelHostBridge> bridge = ref.watch(tunnel::tunnelHostBridgeProvider);
  builtBridge_ = bridge;
  // Listening begins before the first read, so a snapshot pushed while that read is awaited is not
  // missed.
  subscribeToHostSnapshots(bridge);

  std::optional<TunnelSnapshot> read;
  try {
    read.emplace(co_await bridge->getSnapshot());
  } catch (...) {
    const auto error = std::current_exception();
    log().warning(QStringLiteral("Initial host snapshot read failed: ") + errorText(error));
    // Remembered so that logHostReadFailure does not log the same failure again on a later read.
    loggedHostReadFailure_ = hostReadFailureText(error);
    const TunnelSnapshot lost = hostUnreadableAtStart(error);
    if (ref.mounted()) {
      cancelStatsPolling();
      // The snapshot is returned from the build and does not pass through setValueWithoutTrace, so
      // the follow-up reads have to be arranged here by hand.
      syncLostHostReads(lost);
    }
    co_return lost;
  }
  // Disposed during the read: the raw snapshot is returned and no polling is started for a build
  // that is already over.
  if (!ref.mounted()) co_return std::move(*read);
  noteHostAnswered(*read);
  // The order matters: the proof guard judges the snapshot after the owed disconnect was settled,
  // and the display name is added to whatever the guard made of it.
  auto p = withPreparedServerDisplayName(
      failClosedConnectedSnapshotWithoutProof(settleOwedDisconnect(*read), true));
  syncStatsPolling(bridge, p);
  syncServiceChecks(p);
  reconcileSubscriptionBlockedSnapshot(p);
  co_return recordStateTrace(QStringLiteral("initial_host_snapshot"), p);
}

void TunnelController::subscribeToHostSnapshots(const std::shared_ptr<TunnelHostBridge>& bridge) {
  // Dropping the previous subscription first keeps a snapshot from being delivered twice.
  subscription_.cancel();
  std::weak_ptr<TunnelController> weak = weak_from_this();
  subscription_ = bridge->snapshots().listen([weak](const TunnelSnapshot& in) {
    if (auto c = weak.lock()) {
      if (c->mounted()) c->onHostSnapshot(in);
    }
  });
}

void TunnelController::onHostSnapshot(const TunnelSnapshot& pushed) {
  // Counts every pushed snapshot, also those ignored later. confirmHostSwitchFailure compares it
  // to learn whether the host spoke again while it was reading.
  ++hostEventSerial_;
  // An error during a switch the host carries out itself may mean only that the switch was
  // refused. It is held back until a fresh read shows whether the old tunnel still runs.
  if (awaitsHostSwitchOutcome() && pushed.phase() == TunnelPhase::error) {
    noteHostAnswered(pushed);
    detach(confirmHostSwitchFailure(pushed, *tailBaseline_));
    return;
  }
  acceptHostSnapshot(pushed);
}

// The baseline must be present, since onHostSnapshot dereferences it on the strength of this test.
bool TunnelController::awaitsHostSwitchOutcome() const {
  return hostOwnedSwitch_ && tailSuppressionActive_ && tailBaseline_.has_value();
}

QCoro::Task<void> TunnelController::confirmHostSwitchFailure(TunnelSnapshot reported,
                                                             TunnelSnapshot baseline) {
  // The host answers a switch it refuses (a setting that rules the new
  // runtime out, say) with a failure of its own making, while the tunnel
  // that ran goes on: the person is told of the refusal where they asked,
  // and no error of a tunnel that is fine reaches the rest of the client.
  auto self = shared_from_this();
  const std::int64_t g = operationGeneration_;
  const std::uint64_t serial = hostEventSerial_;
  // The bridge is held in a local, so a rebuild during the read cannot take it away. It may be
  // null, and then the read stays empty and the reported error is accepted.
  auto b = builtBridge_;
  std::optional<TunnelSnapshot> read;
  try {
    if (b) read.emplace(co_await b->getSnapshot());
  } catch (...) {
    logHostReadFailure(QStringLiteral("Host snapshot read after a failed switch failed"),
                       std::current_exception());
  }
  if (!mounted() || operationGeneration_ != g) co_return;
  // The same connected time is what shows that the tunnel was never restarted. If the baseline was
  // connected since 10:00:00 and the read says 10:05:00, it is a new tunnel and the reported
  // failure stands. A failed read counts as not kept.
  const bool kept = read && isConnectedLike(read->phase()) &&
                    hasSameServerAndProtocol(*read, baseline) &&
                    read->connectedSince() == baseline.connectedSince();
  if (!kept) {
    // A later host event already told what came after the failure.
    if (hostEventSerial_ == serial) acceptHostSnapshot(reported);
    co_return;
  }
  noteHostAnswered(*read);
  log().info(QStringLiteral("The host refused the switch and kept the running tunnel (%1)")
                 .arg(reported.rawLastErrorCode().value_or(
                     reported.lastErrorCode() ? tunnel::toWire(*reported.lastErrorCode())
                                              : QStringLiteral("no_code"))));
  // The switch is over, so its suppression ends before the kept tunnel is published; otherwise
  // later snapshots would still be judged as part of a reconnect.
  clearReconnectDisconnectTailSuppression();
  clearReconnectFlags();
  publishHostRead(QStringLiteral("host_switch_refused_tunnel_kept"), b,
                  settleOwedDisconnect(*read));
}

// Takes a pushed snapshot through the filters in turn: leftover idle, a connect failure that must
// stay, the proof guard, the disconnect tail and snapshots of another tunnel. What passes is
// published, unless it tells nothing new.
void TunnelController::acceptHostSnapshot(const TunnelSnapshot& pushed) {
  noteHostAnswered(pushed);
  const TunnelSnapshot in = settleOwedDisconnect(pushed);
  const TunnelSnapshot cur = current();
  if (shouldIgnoreIdleSnapshotDuringConnectReconciliation(in, cur)) {
    log().fine(QStringLiteral("Ignoring stale idle host snapshot while connect reconciliation is "
                              "active (current=%1, incoming=%2)")
                   .arg(phaseLogText(cur.phase()), phaseLogText(in.phase())));
    return;
  }
  if (keepsConnectFailureBeforeHost(in)) return;
  // The active lease is judged only if the state already shows a connected tunnel. During a
  // connect that lease may still be the old tunnel's, and a stale one would block the new tunnel
  // as it comes up.
  const TunnelSnapshot p =
      failClosedConnectedSnapshotWithoutProof(in, isConnectedLike(cur.phase()));
  // The earlier test looks at idle snapshots only; this one also catches the disconnecting phase
  // of the tail.
  if (shouldIgnoreReconnectDisconnectTailSnapshot(p)) {
    log().fine(
        QStringLiteral("Ignoring stale host snapshot while reconnect stabilization is active "
                       "(phase=%1)")
            .arg(phaseLogText(p.phase())));
    return;
  }
  const auto protocolText = [](const TunnelSnapshot& s) {
    return s.protocol() ? *s.protocol() : opt(s.selectedProtocol());
  };
  if (shouldIgnoreReconnectSnapshot(p, cur)) {
    log().fine(
        QStringLiteral("Ignoring stale host snapshot while reconnect stabilization is active "
                       "(phase=%1, serverId=%2, protocol=%3)")
            .arg(phaseLogText(p.phase()), opt(p.serverId()), protocolText(p)));
    return;
  }
  auto bridgeNow = builtBridge_;
  TunnelSnapshot reconciled = p;
  // An unchanged phase means the guard had no objection. When it did change the phase, the branch
  // below publishes at once, without the checks for repeats, and leaves the reconnect flags as
  // they are.
  if (p.phase() == in.phase()) {
    if (shouldSuppressSteadyConnectedTransientSnapshot(p, cur)) {
      // Left in the trace but not published, so the state stays connected and the polling follows
      // the current snapshot, not the incoming one.
      recordStateTrace(QStringLiteral("host_event_stream_suppressed_transient"), p,
                       QStringLiteral("current_phase=") + phaseName(cur.phase()), false);
      syncStatsPolling(bridgeNow, cur);
      return;
    }
    const auto d = withPreparedServerDisplayName(p);
    // Equal signatures mean a connected snapshot with nothing new to publish, so listeners are not
    // woken for it.
    if (isConnectedLike(d.phase()) &&
        tunnelSnapshotPublicationSignature(d) == tunnelSnapshotPublicationSignature(cur)) {
      syncStatsPolling(bridgeNow, cur);
      return;
    }
    publish(QStringLiteral("host_event_stream"), d);
    syncStatsPolling(bridgeNow, d);
    // A final phase settles the connect, and from then on snapshots are judged without the
    // reconnect rules.
    if (isFinalAfterConnect(p.phase())) {
      clearReconnectDisconnectTailSuppression();
      clearReconnectFlags();
    }
  } else {
    const auto d = withPreparedServerDisplayName(p);
    publish(QStringLiteral("host_event_stream"), d);
    syncStatsPolling(bridgeNow, d);
    reconciled = d;
  }
  reconcileSubscriptionBlockedSnapshot(reconciled);
  // A pushed snapshot proves that the host is alive, so earlier failed polls no longer count
  // towards its loss.
  failedStatsPolls_ = 0;
}

// ---------------------------------------------------------------------------
// Disconnect, pause, resume and failover preparation

QCoro::Task<void> TunnelController::disconnect(bool force) {
  auto self = shared_from_this();
  const TunnelSnapshot cur = current();
  // Force skips this phase test but not the Android lockdown test below.
  if (!force && !cur.canDisconnect()) {
    log().warning(
        QStringLiteral("disconnect() called in non-disconnectable phase (phase=%1). Ignoring.")
            .arg(phaseLogText(cur.phase())));
    co_return;
  }
  // Nothing is sent to the host in this case, and the operation generation is not raised. The
  // error phase is included because lockdown can still be on after a failure.
  if (clientPlatform() == QLatin1String("android") && cur.lockdownEnabled() &&
      (isActivePhase(cur.phase()) || cur.phase() == TunnelPhase::error)) {
    log().warning(QStringLiteral("Blocking Android disconnect while lockdown proof is active."));
    clearReconnectDisconnectTailSuppression();
    dropConnectedWhileReconnecting_ = false;
    setValueWithoutTrace(
        failureOf(cur, TunnelPhase::blocked, TunnelErrorCode::disconnectFailed,
                  QStringLiteral("Android lockdown активен. Отключение блокируется, "
                                 "чтобы не открыть трафик без VPN.")));
    co_return;
  }
  if (tailSuppressionActive_) clearReconnectDisconnectTailSuppression();
  // Taken before the host is called, so a connect still under way finds itself superseded at its
  // next check and cannot publish over the disconnect.
  beginOperationGeneration();
  clearPreparedServerPresentation();
  clearReconnectFlags();
  connectStartedAt_.reset();
  try {
    // Success publishes nothing here; the new phase arrives with the host's own snapshots.
    co_await bridge()->disconnect();
    loggedDisconnectFailure_.clear();
  } catch (...) {
    const auto error = std::current_exception();
    // A host that keeps refusing is asked again by the idle wait; its one
    // failure is logged once.
    const QString failure = errorText(error);
    if (failure != loggedDisconnectFailure_) {
      log().severe(QStringLiteral("disconnect() failed (%1)").arg(errorTypeName(error)));
      loggedDisconnectFailure_ = failure;
    }
    // Built on the snapshot from before the call, so the server and protocol stay visible beside
    // the error. The exception still goes to the caller.
    setValueWithoutTrace(failureOf(cur, TunnelPhase::error, TunnelErrorCode::disconnectFailed,
                                   QStringLiteral("Не удалось отключить VPN.")));
    std::rethrow_exception(error);
  }
}

void TunnelController::logHostReadFailure(const QString& what, const std::exception_ptr& error) {
  const QString failure = hostReadFailureText(error);
  // Suppresses only a repeat of the last failure; when the text or code changes, it is logged
  // again.
  if (failure == loggedHostReadFailure_) return;
  loggedHostReadFailure_ = failure;
  log().warning(what + QStringLiteral(" (") + failure + QStringLiteral(")"));
}

void TunnelController::markHostGone(const std::exception_ptr& error, bool disconnectOwed) {
  publishHostUnavailable(error);
  // The flag makes the log line appear once, however often the stopped service is found. A new
  // operation clears it through beginOperationGeneration.
  if (disconnectOwed && !disconnectOwed_) {
    disconnectOwed_ = true;
    log().info(QStringLiteral(
        "[TUNNEL] Disconnect found the tunnel service stopped; it is sent when the service "
        "answers again"));
  }
}

void TunnelController::markDisconnectUnverified() {
  setValueWithoutTrace(failureOf(current(), TunnelPhase::error, TunnelErrorCode::disconnectFailed,
                                 QStringLiteral("Не удалось подтвердить отключение VPN.")));
}

QCoro::Task<void> TunnelController::rereadAfterPauseCall(std::int64_t g, QString source) {
  const Ref ref = *ref_;
  if (!ref.mounted() || operationGeneration_ != g) co_return;
  auto b = bridge();
  const auto in = co_await b->getSnapshot();
  // Checked again after the await, since a newer operation may have begun during the read and its
  // state must not be overwritten. A read that fails is not caught here and reaches the caller of
  // pause or resumePause.
  if (!ref.mounted() || operationGeneration_ != g) co_return;
  const auto p = failClosedConnectedSnapshotWithoutProof(in, isConnectedLike(current().phase()));
  const auto d = withPreparedServerDisplayName(p);
  publish(source, d);
  syncStatsPolling(b, d);
  reconcileSubscriptionBlockedSnapshot(d);
}

QCoro::Task<void> TunnelController::pause(std::int64_t minutes) {
  auto self = shared_from_this();
  auto b = bridge();
  // The raw pointer stays valid across the awaits because b shares ownership of the bridge until
  // the coroutine ends.
  auto* pausing = dynamic_cast<tunnel::NativePauseHostBridge*>(b.get());
  // Thrown before a generation is begun, so an unsupported pause leaves running operations
  // undisturbed.
  if (!pausing) throw StateError(QStringLiteral("pause_unsupported"));
  const auto g = beginOperationGeneration();
  clearReconnectDisconnectTailSuppression();
  // A pause takes the tunnel down like a disconnect, and is logged as one.
  bootstrap::diagLog(tunnel::disconnectRequestedLine(
      QStringLiteral("the person paused the VPN for %1 minutes").arg(minutes)));
  co_await pausing->pause(minutes);
  co_await rereadAfterPauseCall(g, QStringLiteral("pause"));
}

QCoro::Task<void> TunnelController::resumePause() {
  auto self = shared_from_this();
  auto b = bridge();
  auto* pausing = dynamic_cast<tunnel::NativePauseHostBridge*>(b.get());
  if (!pausing) throw StateError(QStringLiteral("pause_unsupported"));
  const auto g = beginOperationGeneration();
  co_await pausing->resume();
  co_await rereadAfterPauseCall(g, QStringLiteral("resume_pause"));
}

QCoro::Task<bool> TunnelController::prepareForFailover() {
  auto self = shared_from_this();
  auto b = bridge();
  auto* failover = dynamic_cast<tunnel::NativeFailoverHostBridge*>(b.get());
  if (!failover) throw StateError(QStringLiteral("failover_teardown_unsupported"));
  clearReconnectDisconnectTailSuppression();
  const auto g = beginOperationGeneration();
  clearPreparedServerPresentation();
  const bool tornDown = co_await failover->prepareForFailover();
  // A newer operation may have started during the teardown. The state is then left to it, though
  // the caller still gets the host's answer.
  if (operationGeneration_ == g) {
    // If the host did not take the tunnel down, the failover has to connect over an active one,
    // and this flag permits it. The next operation generation withdraws the permission.
    failoverAllowedWhileActive_ = !tornDown;
    const auto cur = current();
    // Shown as disconnecting with old errors cleared, unless a snapshot has already brought the
    // state to idle.
    if (tornDown && cur.phase() != TunnelPhase::idle) {
      setValueWithoutTrace(cur.copyWith(Changes{.phase = TunnelPhase::disconnecting,
                                                .clearLastErrorCode = true,
                                                .clearLastErrorMessage = true,
                                                .clearRawLastErrorCode = true}));
    }
  }
  co_return tornDown;
}

QCoro::Task<TunnelSnapshot> TunnelController::refreshHostSnapshot(QString source,
                                                                  bool failOnReadError) {
  auto self = shared_from_this();
  // Not built yet: there is no host to ask, and the idle state stands.
  if (!ref_) co_return current();
  auto b = bridge();
  std::optional<TunnelSnapshot> read;
  try {
    read.emplace(co_await b->getSnapshot());
  } catch (...) {
    const auto error = std::current_exception();
    logHostReadFailure(QStringLiteral("Host snapshot refresh failed"), error);
    // Callers choose whether an unreadable host is an exception or simply leaves them with the
    // current state; the failure goes to the log step either way.
    if (failOnReadError) std::rethrow_exception(error);
    co_return current();
  }
  noteHostAnswered(*read);
  const TunnelSnapshot in = settleOwedDisconnect(*read);
  const auto cur = current();
  // The caller gets the state that stays published, not the idle snapshot that was just set aside.
  if (shouldIgnoreIdleSnapshotDuringConnectReconciliation(in, cur)) co_return cur;
  if (keepsConnectFailureBeforeHost(in)) co_return cur;
  const TunnelSnapshot published = publishHostRead(source, b, in);
  co_return published;
}

// Publishes a snapshot that was asked for and so skips the filters for pushed ones; callers do
// their own checks first. The active lease is included in the proof guard. The returned snapshot
// is the one after the guard, which may differ from the host's.
TunnelSnapshot TunnelController::publishHostRead(
    const QString& source, const std::shared_ptr<tunnel::TunnelHostBridge>& bridge,
    const TunnelSnapshot& in) {
  const auto d = withPreparedServerDisplayName(failClosedConnectedSnapshotWithoutProof(in, true));
  publish(source, d);
  syncStatsPolling(bridge, d);
  reconcileSubscriptionBlockedSnapshot(d);
  failedStatsPolls_ = 0;
  return d;
}

// The same reset as in disconnect, but without a call to the host, for a tunnel that is being
// taken down elsewhere. The new generation makes operations still waiting give up.
void TunnelController::invalidatePendingOperationsForExternalDisconnect() {
  beginOperationGeneration();
  clearPreparedServerPresentation();
  clearReconnectDisconnectTailSuppression();
  clearReconnectFlags();
  connectStartedAt_.reset();
}

// ---------------------------------------------------------------------------
// Providers

const Provider<std::shared_ptr<TunnelController>> tunnelControllerNotifierProvider{
    "tunnelControllerNotifierProvider", [](Ref) { return std::make_shared<TunnelController>(); }};

const AsyncProvider<TunnelSnapshot> tunnelControllerProvider{
    "tunnelControllerProvider", [](Ref ref) -> QCoro::Task<TunnelSnapshot> {
      // The controller lives in a provider of its own, so a rebuild of the state calls build again
      // on the same object with a new ref. That is why build first cancels what the previous one
      // had started.
      auto controller = ref.read(tunnelControllerNotifierProvider);
      co_return co_await controller->build(ref);
    }};

}  // namespace qm::client::vpn
