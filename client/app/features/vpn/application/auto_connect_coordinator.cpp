/*
 * Brings the tunnel up without the user asking, and holds back once the user has disconnected. A
 * launch pass runs when the app starts or resumes, and network passes run after a physical network
 * sample or a policy or session change, each behind the launch pass. Both check settings, session,
 * network and tunnel, then hand the connection door an admission callback that repeats the checks
 * against fresh state. Since each wait may outlive its premises, passGeneration_ is raised
 * whenever they change, and a network pass holding an older number gives up. The user's disconnect
 * sets flags in memory at once and then queues a stored record, which a later pass binds to a
 * network or lifts.
 */
#include "client/app/features/vpn/application/auto_connect_coordinator.hpp"

#include <QByteArray>

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/data/pending_settings_writes.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/provider_reads.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connection_door.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {
namespace {

using namespace provider_reads;

using session::SessionState;
using settings::SettingsRepository;
using tunnel::NetworkAutoConnectSuppression;
using tunnel::NetworkTrustDecision;
using tunnel::NetworkTrustPolicy;
using tunnel::PhysicalNetworkSnapshot;
using tunnel::TunnelHostBridge;
using tunnel::TunnelSnapshot;

const QString kAutoTag = QStringLiteral("[AUTO-CONNECT] ");

// Call it inside a catch block: elsewhere std::current_exception() is null. The log lines built
// with it carry the type of the error, not its message.
QString currentErrorType() {
  return errorTypeName(std::current_exception());
}

// The launch path accepts either phase. The network path asks for idle itself and stops at
// permissionRequired.
bool idleOrPermissionRequired(const TunnelSnapshot& s) {
  return s.phase() == TunnelPhase::idle || s.phase() == TunnelPhase::permissionRequired;
}

// Not usable: not available; not validated while the host cannot observe the
// network or can validate it; or behind a captive portal.
bool usable(const PhysicalNetworkSnapshot& s) {
  if (!s.available || s.captivePortal) return false;
  const auto& caps = s.capabilities;
  // An unvalidated network passes in one case: the host monitors networks but cannot check
  // internet access, so validated=false tells nothing. With monitoringSupported=true and
  // internetValidationSupported=false the answer is true; with both true, or both false, it is
  // false.
  if (!s.validated && (!caps.monitoringSupported || caps.internetValidationSupported)) return false;
  return true;
}

}  // namespace

// Unset, empty or unknown values leave automatic connection on. " TRUE " is trimmed and lowered to
// "true" and switches it off, while "0" does not.
bool autoConnectSwitchedOffBy(const std::optional<QString>& value) {
  if (!value) return false;
  const QString v = value->trimmed().toLower();
  return v == u"1" || v == u"true" || v == u"yes" || v == u"on";
}

// Hands out the lookup as a function, so the variable is read anew at each call. A variable that
// is set but empty comes back as an empty string, distinct from nullopt for an unset one.
const Provider<EnvironmentLookup> autoConnectEnvironmentProvider{
    "autoConnectEnvironmentProvider", [](Ref) -> EnvironmentLookup {
      return [](const QString& name) -> std::optional<QString> {
        // The bytes need a named local: constData() points into them and is used by both calls
        // below.
        const QByteArray key = name.toLocal8Bit();
        if (!qEnvironmentVariableIsSet(key.constData())) return std::nullopt;
        return qEnvironmentVariable(key.constData());
      };
    }};

AutoConnectCoordinator::AutoConnectCoordinator(Ref ref) : ref_(std::move(ref)) {}

// ---------------------------------------------------------------------------
// Reads

bool AutoConnectCoordinator::switchedOffByEnvironment() const {
  const EnvironmentLookup lookup = ref_.container().read(autoConnectEnvironmentProvider);
  return autoConnectSwitchedOffBy(lookup(QString::fromLatin1(kDisableAutoConnectVariable)));
}

// The disposed_ test comes first so that a disposed coordinator does not touch the container.
// Callers also rely on this to cover their own disposal check.
bool AutoConnectCoordinator::appResumed() const {
  return !disposed_ && ref_.container().read(settings::networkTrustAppResumedProvider);
}

bool AutoConnectCoordinator::networkMonitoringAllowed() const {
  return !disposed_ && ref_.container().read(settings::networkTrustAppNetworkMonitoringProvider);
}

bool AutoConnectCoordinator::hasChannelBridge() const {
  // The channel bridge is the one that can report the physical network.
  const std::shared_ptr<TunnelHostBridge> bridge =
      ref_.container().read(tunnel::tunnelHostBridgeProvider);
  // The cast of a null bridge gives null too, so having no bridge counts as having no channel
  // bridge.
  return dynamic_cast<tunnel::PhysicalNetworkHostBridge*>(bridge.get()) != nullptr;
}

std::shared_ptr<SettingsRepository> AutoConnectCoordinator::store() const {
  return ref_.container().read(settings::settingsRepositoryProvider);
}

// Catches whatever the console read or call throws, which lets the catch blocks below report
// through it without raising a second error.
void AutoConnectCoordinator::print(const QString& line) const {
  try {
    ref_.container().read(coordinationConsoleProvider)(line);
  } catch (...) {
    debugPrintThrottled(line);  // the container is gone; the line is not lost
  }
}

// Bounds the wait for the host by kHostSnapshotTimeout. Failures are left to the caller: the
// preflight turns them into an error snapshot or the controller's own, and the admissions refuse.
QCoro::Task<TunnelSnapshot> AutoConnectCoordinator::readHostSnapshot() {
  ProviderContainer& container = ref_.container();
  Scheduler& scheduler = *container.read(clockProvider);
  const std::shared_ptr<TunnelHostBridge> bridge = container.read(tunnel::tunnelHostBridgeProvider);
  co_return co_await withTimeout(scheduler, bridge->getSnapshot(), kHostSnapshotTimeout);
}

// Merges the host's view of the tunnel with the controller's into the one snapshot a pass judges.
// A host that is paused, active or in error comes first; otherwise the controller's value, if
// there is one, usually decides. The networkChange flag lets an idle host override a controller
// left in error or permissionRequired.
QCoro::Task<TunnelSnapshot> AutoConnectCoordinator::readLaunchPreflightSnapshot(
    bool networkChange) {
  auto self = shared_from_this();
  // Taken before the host is awaited, so it shows the controller as it was when the read began.
  const std::optional<TunnelSnapshot> value = controllerSnapshot(ref_.container());
  std::optional<TunnelSnapshot> host;
  try {
    host = co_await readHostSnapshot();
  } catch (...) {
    print(kAutoTag + QStringLiteral("Failed to read host preflight snapshot: ") +
          errorText(std::current_exception()));
  }
  if (!host) {
    // An unreadable host never lets a pass connect.
    if (value && (value->isActive() || value->phase() == TunnelPhase::error))
      co_return TunnelSnapshot(*value);
    // The error phase is neither idle nor permissionRequired, so it fails the phase test of both
    // passes.
    co_return TunnelSnapshot::idle().copyWith({.phase = TunnelPhase::error});
  }
  if (host->pauseUntilEpochMs() || host->isActive() || host->phase() == TunnelPhase::error) {
    co_return std::move(*host);
  }
  // A connect the client has begun but the host does not know of yet counts
  // as busy: only a quiet controller lets an idle host speak for itself.
  if (networkChange && host->phase() == TunnelPhase::idle &&
      (!value || value->phase() == TunnelPhase::idle || value->phase() == TunnelPhase::error ||
       value->phase() == TunnelPhase::permissionRequired)) {
    co_return std::move(*host);
  }
  // This is how a connect in progress stops a network pass: the host still says idle, the
  // controller's phase is outside the three listed above, and its snapshot is returned, which the
  // pass then refuses.
  if (value) co_return TunnelSnapshot(*value);
  co_return std::move(*host);
}

// The admissions the coordinator calls, by value: nothing of the function
// that made the task is touched after the call.
QCoro::Task<bool> AutoConnectCoordinator::admitLaunch(std::weak_ptr<AutoConnectCoordinator> weak) {
  // The door's callback holds a weak pointer, so a pending admission does not prolong the
  // coordinator's life. Once it is gone the answer is no; otherwise the locked pointer keeps it
  // alive through the wait.
  auto coordinator = weak.lock();
  if (!coordinator) co_return false;
  co_return co_await coordinator->launchAdmissionStillValid();
}

QCoro::Task<bool> AutoConnectCoordinator::admitNetwork(std::weak_ptr<AutoConnectCoordinator> weak,
                                                       std::int64_t generation,
                                                       PhysicalNetworkSnapshot passSnapshot,
                                                       std::optional<QString> sessionId) {
  auto coordinator = weak.lock();
  if (!coordinator) co_return false;
  co_return co_await coordinator->networkAdmissionStillValid(generation, std::move(passSnapshot),
                                                             std::move(sessionId));
}

// ---------------------------------------------------------------------------
// The launch pass

QCoro::Task<void> AutoConnectCoordinator::start() {
  // Callers share one flight and wait for the same result. A finished flight stays in
  // startFlight_, so later calls return without a second pass; a preflight that throws clears it
  // and thereby permits another.
  auto self = shared_from_this();
  if (disposed_ || !appResumed()) co_return;
  SharedResult<void> flight;
  if (startFlight_) {
    flight = *startFlight_;
  } else {
    // The flight is in place before its pass runs, so a pass that fails at
    // once can still clear it.
    startFlight_ = flight;
    detach(runLaunchPass(++startFlightSerial_, flight));
  }
  co_await flight.get();
}

// Order matters little for the result, but each wait is followed by a disposed_ test because the
// next step reads the store through the container. Errors pass to the caller: launchPass clears
// its flight, the admission refuses.
QCoro::Task<bool> AutoConnectCoordinator::launchNetworkAllows() {
  auto self = shared_from_this();
  auto reader = ref_.container().read(settings::physicalNetworkReaderProvider);
  const PhysicalNetworkSnapshot network = co_await reader();
  if (disposed_) co_return false;
  const std::optional<NetworkAutoConnectSuppression> record =
      co_await store()->loadNetworkAutoConnectSuppression();
  if (disposed_) co_return false;
  if (record && record->blocks(network)) co_return false;
  const NetworkTrustPolicy policy = co_await store()->loadNetworkTrustPolicy();
  if (disposed_) co_return false;
  if (policy.isTrusted(network)) co_return false;
  if (network.captivePortal) co_return false;
  const auto& caps = network.capabilities;
  // Looser than usable(): where the host cannot monitor networks, neither availability nor
  // validation counts. With monitoringSupported=false and available=false this test lets the
  // launch go on, while usable() would say no.
  if (caps.monitoringSupported &&
      (!network.available || (!network.validated && caps.internetValidationSupported))) {
    co_return false;
  }
  co_return true;
}

QCoro::Task<void> AutoConnectCoordinator::runLaunchPass(std::uint64_t flight,
                                                        SharedResult<void> done) {
  auto self = shared_from_this();
  try {
    co_await launchPass(flight);
  } catch (...) {
    // launchPass reports its own failures; nothing else can reach here.
  }
  // Must be reached on every outcome. The callers of start(), runNetworkPasses among them, wait on
  // this result and would hang without it.
  done.setValue();
}

// Works in two stages with separate failure handling. An error while checking clears the flight so
// a later start() can try again; an error from the door is just logged, as launchAttempted_ is set
// by then and bars a second attempt.
QCoro::Task<void> AutoConnectCoordinator::launchPass(std::uint64_t flight) {
  auto self = shared_from_this();
  bool connect = false;
  try {
    if (switchedOffByEnvironment()) {
      // Nothing here sets this flag back to false, so launch passes and launch admissions stay
      // refused even if the variable changes later.
      launchSuppressed_ = true;
      co_return;
    }
    const SessionState session = co_await awaitSession(ref_.container());
    if (disposed_ || !session.isAuthenticated() || launchSuppressed_) co_return;
    const bool enabled = co_await store()->readAutoConnectEnabled();
    if (disposed_) co_return;
    const bool armed = co_await store()->isAutoConnectArmed();
    if (disposed_ || !enabled || !armed) co_return;
    if (!appResumed()) co_return;
    // The launch pass does not consult the policy's network types: any
    // network that is not trusted will do.
    if (hasChannelBridge()) {
      const bool allowed = co_await launchNetworkAllows();
      if (!allowed || disposed_) co_return;
    }
    const TunnelSnapshot tunnel = co_await readLaunchPreflightSnapshot(false);
    // The flags are tested again because a user disconnect may have arrived during the waits
    // above. appResumed() also covers disposal.
    if (!appResumed() || tunnel.pauseUntilEpochMs() || !idleOrPermissionRequired(tunnel) ||
        launchSuppressed_ || launchAttempted_) {
      co_return;
    }
    // No wait lies between the test above and this line, so another pass cannot slip in between
    // them and connect as well.
    launchAttempted_ = true;
    connect = true;
  } catch (...) {
    if (!disposed_)
      print(kAutoTag + QStringLiteral("launch preflight failed: ") + currentErrorType());
    // The next start runs the pass again.
    if (startFlightSerial_ == flight) startFlight_.reset();
  }
  // Reached with connect false just after a failed preflight; the ordinary refusals have already
  // returned.
  if (!connect) co_return;
  try {
    const VpnConnectionDoor door = ref_.container().read(vpnConnectionDoorProvider);
    std::weak_ptr<AutoConnectCoordinator> weak = self;
    AutoConnectAdmission admission = [weak]() { return admitLaunch(weak); };
    co_await door.connectAutomatically(std::move(admission));
  } catch (...) {
    print(kAutoTag + QStringLiteral("launch intent failed: ") + currentErrorType());
  }
}

// Repeats the launch checks when the door asks. It judges the host's snapshot alone, without the
// controller's, and also refuses always-on and lockdown, which the launch pass does not test. A
// read that fails counts as a refusal.
QCoro::Task<bool> AutoConnectCoordinator::launchAdmissionStillValid() {
  auto self = shared_from_this();
  try {
    if (disposed_ || !appResumed() || launchSuppressed_) co_return false;
    // The armed flag is not read again.
    const bool enabled = co_await store()->readAutoConnectEnabled();
    if (disposed_ || !enabled) co_return false;
    if (hasChannelBridge()) {
      const bool allowed = co_await launchNetworkAllows();
      if (!allowed || disposed_) co_return false;
    }
    const TunnelSnapshot host = co_await readHostSnapshot();
    if (disposed_ || !appResumed() || launchSuppressed_) co_return false;
    co_return !host.pauseUntilEpochMs() && !host.alwaysOnEnabled() && !host.lockdownEnabled() &&
        idleOrPermissionRequired(host);
  } catch (...) {
    print(kAutoTag + QStringLiteral("admission read failed: ") + currentErrorType());
  }
  co_return false;
}

// ---------------------------------------------------------------------------
// Network passes

void AutoConnectCoordinator::observeNetwork(const PhysicalNetworkSnapshot& snapshot) {
  // A snapshot without a key leaves the remembered network alone, so network A, then no key, then
  // A again is not a change of network.
  if (const std::optional<QString> key = snapshot.attachmentKey()) {
    // The network has changed if the key differs, or if the key is equal but both identities are
    // known and disagree. An identity that merely becomes known later for the same key is no
    // change.
    const bool changed = (lastAttachmentKey_ && *lastAttachmentKey_ != *key) ||
                         (lastNetworkIdentity_ && snapshot.identity &&
                          !lastNetworkIdentity_->sameNetwork(*snapshot.identity));
    if (changed) {
      // A new network earns a fresh attempt, and the higher generation stops a pass still working
      // on the old one.
      lastAttemptKey_.reset();
      ++passGeneration_;
    }
    // An identity belongs to its key. Without this reset, a new network that reports no identity
    // would keep the old one's, and its true identity, arriving later, would look like another
    // change.
    if (lastAttachmentKey_ != key) lastNetworkIdentity_.reset();
    lastAttachmentKey_ = key;
    if (snapshot.identity) lastNetworkIdentity_ = snapshot.identity;
  }
  // Losing a usable network also clears the attempt, so the same network may be tried again when
  // it recovers. The generation stays as it is.
  if (!usable(snapshot)) lastAttemptKey_.reset();
  lastNetworkSnapshot_ = snapshot;
  requestNetworkPass();
}

// With no snapshot, evaluateNetwork returns at once until the next observation. The remembered
// key, identity and attempt are kept, so sampling that resumes on the same network does not earn
// another attempt.
void AutoConnectCoordinator::samplingStopped() {
  lastNetworkSnapshot_.reset();
  ++passGeneration_;
}

// Serves session changes as well as policy changes, since the attempt key contains both.
void AutoConnectCoordinator::policyChanged() {
  ++passGeneration_;
  lastAttemptKey_.reset();
  requestNetworkPass();
}

// Cancels nothing directly: running passes notice the flag or the new generation at their next
// check after a wait.
void AutoConnectCoordinator::dispose() {
  disposed_ = true;
  ++passGeneration_;
}

void AutoConnectCoordinator::requestNetworkPass() {
  if (disposed_) return;
  // Set before the running test, so a request made during a pass is remembered. Three requests
  // during one pass lead to one further pass.
  passPending_ = true;
  if (networkFlightRunning_) return;  // merged into one more pass of the running flight
  networkFlightRunning_ = true;
  detach(runNetworkPasses());
}

QCoro::Task<void> AutoConnectCoordinator::runNetworkPasses() {
  auto self = shared_from_this();
  // Clears the running flag however the coroutine ends; were it left set, no later request could
  // start a flight. It is declared after self, so it is destroyed first, while the coordinator is
  // still alive.
  struct Finish {
    AutoConnectCoordinator* coordinator;
    ~Finish() { coordinator->networkFlightRunning_ = false; }
  } finish{this};
  // The launch pass goes first.
  co_await start();
  while (passPending_ && !disposed_) {
    // Cleared before the evaluation, not after it, or a request arriving during the evaluation
    // would be lost.
    passPending_ = false;
    try {
      co_await evaluateNetwork();
    } catch (...) {
      print(kAutoTag + QStringLiteral("network preflight failed: ") + currentErrorType());
    }
  }
}

// The test to repeat after a wait. It includes networkSuppressed_, so a pass must not use it
// before it has looked at the stored record.
bool AutoConnectCoordinator::networkPassCurrent(std::int64_t generation) const {
  return !disposed_ && !networkSuppressed_ && passGeneration_ == generation;
}

QCoro::Task<void> AutoConnectCoordinator::evaluateNetwork() {
  auto self = shared_from_this();
  // A copy, because observeNetwork may replace the member during the waits below. The whole pass
  // judges this one sample.
  const std::optional<PhysicalNetworkSnapshot> snapshot = lastNetworkSnapshot_;
  if (disposed_ || !networkMonitoringAllowed() || !snapshot || switchedOffByEnvironment()) {
    co_return;
  }
  // If the pass starts at 7 and a policy change raises the counter to 8, the next check ends this
  // pass; the change has already requested another.
  const std::int64_t g = passGeneration_;
  // Waits for the suppression writes queued before this pass.
  std::function<QCoro::Task<void>()> nothing = []() -> QCoro::Task<void> { co_return; };
  co_await queueSuppressionWrite(std::move(nothing));
  if (disposed_ || passGeneration_ != g) co_return;
  const std::optional<NetworkAutoConnectSuppression> record =
      co_await store()->loadNetworkAutoConnectSuppression();
  // Leaves networkSuppressed_ out on purpose: a suppressed pass has to get as far as the record,
  // or the suppression could not be lifted on another network.
  if (disposed_ || passGeneration_ != g) co_return;

  if (record) {
    if (record->blocks(*snapshot)) {
      // The stored record sets the flag in memory too, which makes pending network admissions
      // refuse.
      networkSuppressed_ = true;
      const std::optional<QString> key = snapshot->attachmentKey();
      if (!record->attachmentKey && key) {
        // A suppression recorded without a known network attaches to the
        // first network seen, and stays there.
        NetworkAutoConnectSuppression bound{key, snapshot->identity};
        // Everything the coroutine needs is passed as a parameter, which is copied into its frame.
        // Captures would live in the lambda object, which is gone once this statement ends. The
        // pass does not wait for the write.
        detach([](std::shared_ptr<AutoConnectCoordinator> c, std::int64_t g,
                  NetworkAutoConnectSuppression bound) -> QCoro::Task<void> {
          try {
            std::function<QCoro::Task<void>()> write = [c, g, bound] {
              return c->writeBoundSuppression(g, bound);
            };
            co_await c->queueSuppressionWrite(std::move(write));
          } catch (...) {
            c->print(kAutoTag + QStringLiteral("suppression persist failed: ") +
                     currentErrorType());
          }
        }(self, g, std::move(bound)));
      }
      co_return;
    }
    // Another network: the record has done its work.
    std::function<QCoro::Task<void>()> lift = [self, g] { return self->liftSuppression(g); };
    // Awaited, because the check below also tests networkSuppressed_, which the lift clears. With
    // no record at all, a flag set in memory still ends the pass there.
    co_await queueSuppressionWrite(std::move(lift));
  }
  if (!networkPassCurrent(g)) co_return;

  const SessionState session = co_await awaitSession(ref_.container());
  if (!networkPassCurrent(g) || !session.isAuthenticated()) co_return;
  const bool enabled = co_await store()->readAutoConnectEnabled();
  if (!networkPassCurrent(g)) co_return;
  const NetworkTrustPolicy policy = co_await store()->loadNetworkTrustPolicy();
  if (!networkPassCurrent(g)) co_return;
  // "disabled" covers automatic connection switched off and network types
  // outside the policy's set; every other decision but "connect" waits.
  if (policy.evaluate(*snapshot, enabled) != NetworkTrustDecision::connect) co_return;

  // One automatic attempt per network, session and policy, whatever its outcome.
  const QString network = snapshot->attachmentKey().value_or(tunnel::name(snapshot->type));
  // For key "a1", session "s1" and policy {"x":1} this gives a1:s1:{"x":1}. A network without a
  // key is known by its type name, so two such networks of one type share an attempt.
  const QString attemptKey = network + u':' + session.sessionId.value_or(QString()) + u':' +
                             QString::fromStdString(policy.toJson().dump());
  if (lastAttemptKey_ == attemptKey) co_return;

  const TunnelSnapshot tunnel = co_await readLaunchPreflightSnapshot(true);
  // Stricter than the launch pass: permissionRequired, always-on and lockdown all stop it.
  if (tunnel.pauseUntilEpochMs() || tunnel.phase() != TunnelPhase::idle ||
      tunnel.alwaysOnEnabled() || tunnel.lockdownEnabled() || !networkPassCurrent(g)) {
    co_return;
  }
  // Stored after the tunnel test, so a busy tunnel does not use up the attempt, and before the
  // door is called, so a failed connect is not repeated for the same key.
  lastAttemptKey_ = attemptKey;
  const VpnConnectionDoor door = ref_.container().read(vpnConnectionDoorProvider);
  std::weak_ptr<AutoConnectCoordinator> weak = self;
  const PhysicalNetworkSnapshot passSnapshot = *snapshot;
  const std::optional<QString> sessionId = session.sessionId;
  // Captures the generation, sample and session this pass decided on, for the admission to compare
  // with the state at the time it is asked.
  AutoConnectAdmission admission = [weak, g, passSnapshot, sessionId]() {
    return admitNetwork(weak, g, passSnapshot, sessionId);
  };
  co_await door.connectAutomatically(std::move(admission));
}

// Reads network, settings, session and host afresh and refuses on any difference that matters or
// any error. The stored suppression is not read: a user disconnect sets networkSuppressed_ and
// raises the generation before its write is queued, and networkPassCurrent sees both.
QCoro::Task<bool> AutoConnectCoordinator::networkAdmissionStillValid(
    std::int64_t generation, PhysicalNetworkSnapshot passSnapshot,
    std::optional<QString> sessionId) {
  auto self = shared_from_this();
  try {
    if (!networkPassCurrent(generation) || !networkMonitoringAllowed()) co_return false;
    if (!hasChannelBridge()) co_return false;
    auto reader = ref_.container().read(settings::physicalNetworkReaderProvider);
    const PhysicalNetworkSnapshot network = co_await reader();
    if (disposed_) co_return false;
    const bool enabled = co_await store()->readAutoConnectEnabled();
    if (disposed_) co_return false;
    const NetworkTrustPolicy policy = co_await store()->loadNetworkTrustPolicy();
    if (disposed_) co_return false;
    // Read as it stands, without waiting for a session to load; one without a value leads to a
    // refusal.
    const AsyncValue<SessionState> current =
        ref_.container().read(session::sessionControllerProvider);
    const std::optional<SessionState> session =
        current.valueOrNull() ? std::optional<SessionState>(*current.valueOrNull()) : std::nullopt;
    const TunnelSnapshot host = co_await readHostSnapshot();
    // The checks between the waits above cover disposal alone, so the generation and the
    // monitoring permission are tested again once the last read is done.
    if (!networkPassCurrent(generation) || !networkMonitoringAllowed()) co_return false;
    if (!session || !session->isAuthenticated() || session->sessionId != sessionId) co_return false;
    // A device that moved from network A to B meanwhile is refused here, even if B would also be
    // allowed. Two absent keys compare equal.
    if (network.attachmentKey() != passSnapshot.attachmentKey()) co_return false;
    if (policy.evaluate(network, enabled) != NetworkTrustDecision::connect) co_return false;
    co_return !host.pauseUntilEpochMs() && !host.alwaysOnEnabled() && !host.lockdownEnabled() &&
        host.phase() == TunnelPhase::idle;
  } catch (...) {
    print(kAutoTag + QStringLiteral("admission read failed: ") + currentErrorType());
  }
  co_return false;
}

// ---------------------------------------------------------------------------
// Suppression

QCoro::Task<void> AutoConnectCoordinator::queueSuppressionWrite(
    std::function<QCoro::Task<void>()> write) {
  auto self = shared_from_this();
  // Under way from now, the read it may wait for included: a quit lets it end.
  std::shared_ptr<settings::PendingSettingsWrites> pending;
  try {
    pending = ref_.container().read(settings::pendingSettingsWritesProvider);
  } catch (...) {
    // The container is gone: there is no quit left to wait.
  }
  // The one way into suppressionChain_: queued writes keep their order, and evaluateNetwork queues
  // an empty one to wait for those ahead of it. A missing tracker drops the tracking, not the
  // write.
  auto queued = suppressionChain_.run(std::move(write));
  if (pending) {
    co_await pending->track(std::move(queued));
  } else {
    co_await std::move(queued);
  }
}

QCoro::Task<void> AutoConnectCoordinator::suppressForUserDisconnect() {
  auto self = shared_from_this();
  // These three lines come before the first wait, so running passes and pending admissions are
  // stopped at once, even if the record is written late or fails to be written.
  networkSuppressed_ = true;
  ++passGeneration_;
  launchSuppressed_ = true;
  try {
    // The network is read at once, while the record waits its turn.
    auto reader = ref_.container().read(settings::physicalNetworkReaderProvider);
    const auto network = SharedResult<PhysicalNetworkSnapshot>::fromTask(reader());
    std::function<QCoro::Task<void>()> write = [self, network] {
      return self->recordSuppression(network);
    };
    co_await queueSuppressionWrite(std::move(write));
  } catch (...) {
    print(kAutoTag + QStringLiteral("suppression persist failed: ") + currentErrorType());
    // Passed on so the caller learns that the record was not stored. The flags in memory hold
    // regardless.
    throw;
  }
}

QCoro::Task<void> AutoConnectCoordinator::clearSuppressionAfterManualSuccess() {
  auto self = shared_from_this();
  // The generation is noted, not raised. If the user disconnects while the reset is queued, the
  // numbers differ and resetSuppression leaves the newer suppression in place. launchSuppressed_
  // is not touched.
  const std::int64_t g = passGeneration_;
  try {
    std::function<QCoro::Task<void>()> reset = [self, g] { return self->resetSuppression(g); };
    co_await queueSuppressionWrite(std::move(reset));
  } catch (...) {
    print(kAutoTag + QStringLiteral("manual suppression reset failed: ") + currentErrorType());
  }
}

// The queued writes. Each holds the coordinator itself: the closure that
// queued it may be gone before its wait ends.

QCoro::Task<void> AutoConnectCoordinator::writeBoundSuppression(
    std::int64_t g, NetworkAutoConnectSuppression bound) {
  auto self = shared_from_this();
  // Tested when the write's turn comes, not when it was queued, so a stale binding cannot
  // overwrite a record made since.
  if (disposed_ || passGeneration_ != g) co_return;
  co_await store()->setNetworkAutoConnectSuppression(bound);
}

QCoro::Task<void> AutoConnectCoordinator::liftSuppression(std::int64_t g) {
  auto self = shared_from_this();
  if (disposed_ || passGeneration_ != g) co_return;
  co_await store()->clearNetworkAutoConnectSuppression();
  // Compared again after the wait: a disconnect during the clearing has set the flag anew, and it
  // must stay set.
  if (passGeneration_ == g) networkSuppressed_ = false;
}

QCoro::Task<void> AutoConnectCoordinator::recordSuppression(
    SharedResult<PhysicalNetworkSnapshot> network) {
  // Unlike the other writes it tests no generation: the user's disconnect is recorded even if the
  // network has changed since. A snapshot without a key gives a record without one, which
  // evaluateNetwork later binds.
  auto self = shared_from_this();
  const PhysicalNetworkSnapshot snapshot = co_await network.get();
  const NetworkAutoConnectSuppression record{snapshot.attachmentKey(), snapshot.identity};
  co_await store()->setNetworkAutoConnectSuppression(record);
}

QCoro::Task<void> AutoConnectCoordinator::resetSuppression(std::int64_t g) {
  auto self = shared_from_this();
  if (disposed_ || passGeneration_ != g) co_return;
  co_await store()->clearNetworkAutoConnectSuppression();
  if (passGeneration_ != g) co_return;
  networkSuppressed_ = false;
  // Lets the current network be tried automatically again after the user's own successful connect.
  lastAttemptKey_.reset();
}

// Sets the same flags as a user disconnect but stores no record.
void AutoConnectCoordinator::suppressForProcess() {
  networkSuppressed_ = true;
  ++passGeneration_;
  launchSuppressed_ = true;
}

// ---------------------------------------------------------------------------
// The provider

namespace {

// Reduces a session value to what matters for connecting. A null pointer and a value not yet there
// both give {nullopt, false}, so a refresh with the same id and sign-in state compares equal and
// starts no new pass.
std::pair<std::optional<QString>, bool> sessionKey(const AsyncValue<SessionState>* value) {
  const SessionState* s = value ? value->valueOrNull() : nullptr;
  if (!s) return {std::nullopt, false};
  return {s->sessionId, s->isAuthenticated()};
}

}  // namespace

const Provider<std::shared_ptr<AutoConnectCoordinator>> autoConnectCoordinatorProvider{
    "autoConnectCoordinatorProvider", [](Ref ref) {
      auto coordinator = std::make_shared<AutoConnectCoordinator>(ref);
      // The listeners hold this weak pointer, so they do not keep the coordinator alive, and each
      // does nothing once it is gone.
      std::weak_ptr<AutoConnectCoordinator> weak = coordinator;
      ProviderContainer* container = &ref.container();
      // Shared between the sampling listener, which replaces the inner subscription, and the
      // dispose handler, which closes whichever one is current.
      auto network = std::make_shared<ProviderSubscription>();
      std::vector<ProviderSubscription> subscriptions;

      subscriptions.push_back(container->listen(
          settings::networkAutoConnectSamplingEnabledProvider,
          [weak, container, network](const bool*, const bool& enabled) {
            auto c = weak.lock();
            if (!c) return;
            // The old subscription is closed and its sample dropped on switching on as well as
            // off, so the new one starts without a stale network.
            network->close();
            c->samplingStopped();
            if (!enabled) return;
            *network = container->listen(
                settings::physicalNetworkProvider,
                [weak](const AsyncValue<PhysicalNetworkSnapshot>*,
                       const AsyncValue<PhysicalNetworkSnapshot>& next) {
                  auto c = weak.lock();
                  if (!c) return;
                  // Loading and error values are not observations.
                  if (const auto* snapshot = next.valueOrNull()) c->observeNetwork(*snapshot);
                },
                true);
          },
          true));
      subscriptions.push_back(container->listen(settings::networkTrustAppResumedProvider,
                                                [weak](const bool* previous, const bool& resumed) {
                                                  auto c = weak.lock();
                                                  // Reacts to the change into resumed: null or false
                                                  // to true starts a pass, true to true does not.
                                                  if (c && resumed && !(previous && *previous))
                                                    detach(c->start());
                                                }));
      subscriptions.push_back(container->listen(settings::networkTrustAppNetworkMonitoringProvider,
                                                [weak](const bool* previous, const bool& allowed) {
                                                  auto c = weak.lock();
                                                  // The mirror case: a missing previous value counts
                                                  // as allowed, so a first value of false stops
                                                  // sampling too.
                                                  if (c && !allowed && (!previous || *previous))
                                                    c->samplingStopped();
                                                }));
      subscriptions.push_back(container->listen(
          settings::networkTrustPolicyProvider,
          [weak](const AsyncValue<NetworkTrustPolicy>*, const AsyncValue<NetworkTrustPolicy>&) {
            // The new value is not inspected, since the pass loads the policy from the store
            // itself.
            if (auto c = weak.lock()) c->policyChanged();
          }));
      subscriptions.push_back(container->listen(
          session::sessionControllerProvider,
          [weak](const AsyncValue<SessionState>* previous, const AsyncValue<SessionState>& next) {
            auto c = weak.lock();
            if (c && sessionKey(previous) != sessionKey(&next)) c->policyChanged();
          }));

      ref.onDispose([weak, network, subscriptions]() mutable {
        // Subscriptions are closed before the coordinator is disposed, so none of them calls into
        // it afterwards.
        network->close();
        for (auto& s : subscriptions) s.close();
        if (auto c = weak.lock()) c->dispose();
      });
      // Started once the listeners are in place and detached, as the provider must return without
      // waiting. If the app is not resumed yet, start() does nothing and the resumed listener runs
      // it later.
      detach(coordinator->start());
      return coordinator;
    }};

}  // namespace qm::client::vpn
