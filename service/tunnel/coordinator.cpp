/*
 * Holds the coordinator's shared machinery: its defaults, the checked phase change, the publishing
 * of snapshots to listeners, and the telemetry updates that alter a live connection. Each stored
 * change follows one path: lock the state, edit the snapshot, take a numbered publication, unlock,
 * then call the listeners. Phase changes also need the lifecycle lock, while telemetry takes only
 * the state lock and so must first prove that its observation still belongs to the current
 * connection. Reading a snapshot or adding a listener measures the protection first, before the
 * state lock is taken.
 */
#include "service/tunnel/coordinator.hpp"

#include <chrono>
#include <random>

#include "common/text/text.hpp"
#include "service/runtime/runtime_mapping.hpp"

namespace qm::tunnel {
namespace {

constexpr std::size_t kRingLines = 200;
constexpr std::size_t kRingBytes = 65536;

// Groups the two protocols whose device start time and telemetry are reported. Readiness draws the
// line elsewhere: validateReadiness asks for Xray when the protocol is "wireguard".
bool isAWGProtocol(std::string_view protocol) {
  return protocol == "amneziawg" || protocol == "wireguard";
}

}  // namespace

Error killSwitchArmFailure(Error cause) {
  // The text must be built before the cause is moved into wrap, since it reads the cause.
  std::string text = fmt::format("{}: {}", kKillSwitchArmFailed, cause.text());
  return wrap(std::move(cause), std::move(text));
}

Coordinator::Coordinator(std::shared_ptr<PolicyStore> store, PermissionState permission,
                         std::shared_ptr<FirewallController> firewall, RuntimeReadiness readiness)
    : permissionState_(permission),
      readiness_(std::move(readiness)),
      store_(std::move(store)),
      firewall_(firewall ? std::move(firewall) : std::make_shared<NoopFirewallController>()),
      logs_(std::make_shared<MemoryDiagnosticsRing>(kRingLines, kRingBytes)),
      logger_(std::make_shared<NoopLogger>()),
      startupTrace_(std::make_shared<NoopStartupTrace>()),
      clock_(systemClock()) {
  // Written directly rather than through transition: no listener can exist yet, so there is nobody
  // to notify.
  snapshot_.Phase = TunnelPhase::idle;
  snapshot_.Readiness = readiness_;
  snapshot_.KillSwitchCapability = std::string(kKillSwitchCapabilityDesktop);
  persisted_.DesiredState = std::string(kDesiredIdle);
  // The default wait runs on whatever clock is installed at the time.
  sleep_ = [this](const Context& ctx, Duration d) { return clock_->sleep(ctx, d); };
  // The generator and its mutex sit behind shared pointers because a std::function must be
  // copyable and a mutex is not. Copies of this function, such as the one given to the recovery
  // coordinator, therefore draw from one locked sequence.
  randFloat_ = [gen = std::make_shared<std::mt19937_64>(std::random_device{}()),
                mu = std::make_shared<std::mutex>()]() {
    std::lock_guard<std::mutex> g(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
  };
  runtimeConfigFromBundle_ = [](const desktopruntime::runtimeBundleEnvelope& env, TimePoint now) {
    return desktopruntime::runtimeConfigFromBundle(env, now);
  };
  parseLocalSiteRules_ = [](std::string_view raw) {
    return desktopruntime::ParseLocalSiteRules(raw);
  };
  recovery_ = std::make_unique<RecoveryCoordinator>();
}

void Coordinator::syncRecoveryHooks() {
  if (!recovery_) recovery_ = std::make_unique<RecoveryCoordinator>();
  // These are copies, so a clock, wait or random source installed later reaches the recovery
  // coordinator only after another call. The default wait is the exception for the clock, as it
  // reads clock_ on each call.
  recovery_->setHooks(clock_, sleep_, randFloat_);
}

Coordinator::~Coordinator() {
  if (pauseTimer_) pauseTimer_->stop();
}

std::shared_ptr<Coordinator> NewCoordinator(std::shared_ptr<PolicyStore> store,
                                            PermissionState permission,
                                            std::shared_ptr<FirewallController> firewall,
                                            RuntimeReadiness readiness) {
  return std::make_shared<Coordinator>(std::move(store), permission, std::move(firewall),
                                       std::move(readiness));
}

void Coordinator::setLogger(std::shared_ptr<Logger> logger) {
  // A null logger becomes the no-op one, which lets logEvent call through the pointer unchecked.
  // The diagnostics ring has no such substitute, so recordLogf tests it for null.
  logger_ = logger ? std::move(logger) : std::make_shared<NoopLogger>();
}

void Coordinator::setStartupTrace(std::shared_ptr<StartupTrace> trace) {
  startupTrace_ = trace ? std::move(trace) : std::make_shared<NoopStartupTrace>();
}

std::int64_t Coordinator::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch())
      .count();
}

void Coordinator::recordLine(const std::string& line) {
  outsideCall("diagnostics ring write");
  logs_->Add(line);
}

void Coordinator::logEvent(LogLevel level, const LogEvent& event, LogFields fields) {
  outsideCall("log record");
  logger_->log(kComponentCoordinator, level, event, std::move(fields));
}

Coordinator::Publication Coordinator::publishLocked() {
  // The number is taken under the same exclusive lock as the copy, so a higher number means a
  // later state. Delivery happens after unlocking, where two threads may reach a slot in the
  // opposite order; the number lets them be told apart.
  Publication p{snapshot_, ++publicationSeq_, {}};
  p.listeners.reserve(listeners_.size());
  // Copying the shared pointers keeps each slot alive through delivery, even if its listener is
  // removed from the table meanwhile.
  for (const auto& entry : listeners_) p.listeners.push_back(entry.second);
  return p;
}

void Coordinator::notify(const Publication& publication) {
  outsideCall("snapshot listener call");
  for (const auto& slot : publication.listeners)
    slot->deliver(publication.seq, publication.snapshot);
}

void Coordinator::stampConnectedSince(Snapshot& s, std::int64_t ms) {
  s.ConnectedSinceMs = ms;
  // The counter starts at 0 and is raised first, so the first stamp is 1 and two connections made
  // in the same millisecond still differ.
  s.ConnectedSinceStamp = ++connectedSinceStamps_;
}

// ---- Phases ----------------------------------------------------------------------

SnapshotResult Coordinator::transition(TunnelPhase target, const SnapshotMutation& mutation) {
  lockorder::assertHeld(&lifecycle_, "phase transition");
  std::unique_lock<lockorder::OrderedSharedMutex> lk(mu_);
  const TunnelPhase from = snapshot_.Phase;
  if (!transitionAllowed(from, target)) {
    // Copied before unlocking, so the caller gets the very state in which the change was refused.
    // Nothing is published on this path.
    Snapshot unchanged = snapshot_;
    lk.unlock();
    return {std::move(unchanged), errorf("invalid tunnel phase transition: {} -> {}",
                                         phaseName(from), phaseName(target))};
  }
  Snapshot next = snapshot_;
  next.Phase = target;
  if (target == TunnelPhase::idle) {
    // Without an active session, updateAWGTelemetry turns away late samples from the tunnel that
    // has ended.
    activeRuntimeSessionID_.clear();
    activeAWGDeviceStartedAtMs_ = 0;
    activeAWGDeviceGeneration_.clear();
  }
  // Runs before the mutation, so values measured on the old connection do not linger, yet a
  // mutation may still fill these fields in.
  if (!isConnectedPhase(target)) {
    next.FilteringDegraded.reset();
    next.ShieldBlockedResponses.reset();
    next.ShieldCounterReasonCode = std::string(kShieldCounterUnavailable);
  }
  if (mutation) mutation(next);
  // Derived after the mutation, so no mutation can set these.
  next.RuntimeStartedAtMs.reset();
  // The start time shows only with both a positive time and a generation: 1700 with an empty
  // generation leaves the field unset.
  if (isConnectedPhase(target) && isAWGProtocol(next.Protocol) && activeAWGDeviceStartedAtMs_ > 0 &&
      !activeAWGDeviceGeneration_.empty()) {
    next.RuntimeStartedAtMs = activeAWGDeviceStartedAtMs_;
  }
  // These come from the coordinator's own fields, so a flow must update the applied flag or the
  // persisted state before the transition for its snapshot to show the change.
  next.KillSwitchArmed = killSwitchApplied_;
  next.KillSwitchEnabled = persisted_.KillSwitchEnabled;
  next.KillSwitchMode = persisted_.KillSwitchMode;
  next.KillSwitchCapability = std::string(kKillSwitchCapabilityDesktop);
  next.PauseUntilEpochMs = persisted_.PauseUntilEpochMs;
  snapshot_ = std::move(next);
  Publication pub = publishLocked();
  lk.unlock();

  recordLogf("phase transition {} -> {}", phaseName(from), phaseName(target));
  notify(pub);
  // Returns the published copy instead of rereading the stored snapshot, which telemetry may have
  // changed since the unlock.
  return {std::move(pub.snapshot), Error()};
}

// ---- Accessors -------------------------------------------------------------------

Snapshot Coordinator::GetSnapshot() {
  (void)measureProtection(Context::background(clock_));
  std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
  Snapshot copy = snapshot_;
  // The stored snapshot takes the deadline only at a transition; this fills in the current one on
  // the copy alone.
  copy.PauseUntilEpochMs = persisted_.PauseUntilEpochMs;
  copy.ShieldCounterReasonCode = std::string(
      copy.ShieldBlockedResponses ? kShieldCounterSessionCount : kShieldCounterUnavailable);
  return copy;
}

std::function<void()> Coordinator::AddSnapshotListener(SnapshotListener listener) {
  (void)measureProtection(Context::background(clock_));
  std::int64_t id = 0;
  std::shared_ptr<SnapshotListenerSlot> slot =
      std::make_shared<SnapshotListenerSlot>(std::move(listener));
  Publication pub;
  {
    std::unique_lock<lockorder::OrderedSharedMutex> lk(mu_);
    id = nextListenerID_++;
    pub = publishLocked();  // taken before the new listener is in the table
    listeners_[id] = slot;
  }
  outsideCall("snapshot listener call");
  // A change may reach the slot before this first delivery, because the lock is already free. That
  // change carries a higher number than this one.
  slot->deliver(pub.seq, pub.snapshot);
  // A weak reference lets the remover outlive the coordinator without keeping it alive; it then
  // does nothing.
  std::weak_ptr<Coordinator> weak = weak_from_this();
  return [weak, id]() {
    if (auto self = weak.lock()) {
      std::unique_lock<lockorder::OrderedSharedMutex> lk(self->mu_);
      // Ids are not reused, so a repeated call finds no entry and cannot remove another listener.
      self->listeners_.erase(id);
    }
  };
}

PermissionState Coordinator::GetPermissionState() const {
  std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
  return permissionState_;
}

RuntimeReadiness Coordinator::GetReadiness() const {
  std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
  return readiness_;
}

Status Coordinator::validateReadiness(std::string_view protocol) const {
  RuntimeReadiness r = GetReadiness();
  // A protocol named in neither test passes here without an engine check.
  if (protocol == "amneziawg" && !r.WintunPresent) {
    return fail("awg engine unavailable: wintun.dll not found");
  }
  if ((protocol == "wireguard" || protocol == "xray.reality") && !r.XrayAvailable) {
    return fail(
        errorf("xray engine unavailable: missing [{}]", text::joinStrings(r.MissingBinaries, " ")));
  }
  return {};
}

// ---- Health telemetry -------------------------------------------------------------

bool Coordinator::sameConnectionLocked(const Snapshot& monitor) const {
  // Server, protocol and time can all match after a quick reconnect; the stamp still tells the two
  // connections apart.
  return isConnectedPhase(snapshot_.Phase) && snapshot_.ServerID == monitor.ServerID &&
         snapshot_.Protocol == monitor.Protocol &&
         snapshot_.ConnectedSinceMs == monitor.ConnectedSinceMs &&
         snapshot_.ConnectedSinceStamp == monitor.ConnectedSinceStamp;
}

void Coordinator::updateFilteringStatus(const Snapshot& monitor,
                                        std::optional<bool> filteringDegraded,
                                        std::optional<std::int64_t> shieldBlockedResponses) {
  std::unique_lock<lockorder::OrderedSharedMutex> lk(mu_);
  if (!sameConnectionLocked(monitor)) return;
  // Equal values publish nothing, which spares listeners repeated calls. An absent count and a
  // count of 0 are different: 0 is reported with the session count reason.
  if (snapshot_.ShieldBlockedResponses == shieldBlockedResponses &&
      snapshot_.FilteringDegraded == filteringDegraded) {
    return;
  }
  snapshot_.FilteringDegraded = filteringDegraded;
  snapshot_.ShieldBlockedResponses = shieldBlockedResponses;
  snapshot_.ShieldCounterReasonCode =
      std::string(shieldBlockedResponses ? kShieldCounterSessionCount : kShieldCounterUnavailable);
  Publication pub = publishLocked();
  lk.unlock();
  notify(pub);
}

void Coordinator::updateAWGTelemetry(const Snapshot& monitor, const EngineStatus& status) {
  std::unique_lock<lockorder::OrderedSharedMutex> lk(mu_);
  // The empty check matters because the active id is itself empty after idle, and two empty ids
  // would otherwise match.
  if (!sameConnectionLocked(monitor) || !isAWGProtocol(snapshot_.Protocol) ||
      status.Protocol != snapshot_.Protocol || status.ServerID != snapshot_.ServerID ||
      status.SessionID.empty() || status.SessionID != activeRuntimeSessionID_) {
    return;
  }
  const std::int64_t now = nowMs();
  const auto& t = status.AWGTelemetry;
  // The sample must come from the same device start and generation, and be at most 5 seconds old
  // or 1 second ahead. With now at 100000, observation times from 95000 to 101000 pass and 94999
  // does not.
  const bool accepted =
      status.Phase == "running" && status.Running && t && !t->DeviceGeneration.empty() &&
      t->DeviceGeneration == activeAWGDeviceGeneration_ && t->DeviceStartedAtMs > 0 &&
      t->DeviceStartedAtMs == activeAWGDeviceStartedAtMs_ && t->ObservedAtMs >= now - 5000 &&
      t->ObservedAtMs <= now + 1000;
  if (accepted) {
    snapshot_.BytesUp = t->BytesUp;
    snapshot_.BytesDown = t->BytesDown;
    snapshot_.LastHandshakeAtMs =
        t->LastHandshakeAtMs > 0 ? std::optional<std::int64_t>(t->LastHandshakeAtMs) : std::nullopt;
  } else {
    // A rejected sample clears the handshake time but leaves the last byte counts in place. Either
    // outcome is published, even if no value changed.
    snapshot_.LastHandshakeAtMs.reset();
  }
  Publication pub = publishLocked();
  lk.unlock();
  notify(pub);
}

}  // namespace qm::tunnel
