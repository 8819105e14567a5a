// The tunnel service's state machine: one Coordinator per service process.
//
// Two locks: the lifecycle lock serialises every flow that changes the
// tunnel (held from start to end, waits and engine starts included); the
// state lock guards the snapshot, the active session and device fields, the
// persisted copy, the applied kill-switch flag, the last successful bundle
// and the listener table, and is held only for short copies and updates.
// Lock order: lifecycle, then state; nothing takes the lifecycle lock while
// holding the state lock, and no hook, store, firewall, log or listener call
// runs under the state lock. Listeners are called after the state lock is
// released, each with its own copy of the snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/clock/clock.hpp"
#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "service/runtime/local_site_rules.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/tunnel/engine_status.hpp"
#include "service/tunnel/firewall.hpp"
#include "service/tunnel/lock_order.hpp"
#include "service/tunnel/persisted_state.hpp"
#include "service/tunnel/phase.hpp"
#include "service/tunnel/recovery.hpp"
#include "service/tunnel/service_log.hpp"
#include "service/tunnel/snapshot.hpp"
#include "service/tunnel/snapshot_listeners.hpp"

namespace qm::tunnel {

// A snapshot and the error of the operation that produced it.
using SnapshotResult = std::pair<Snapshot, Error>;
using SnapshotMutation = std::function<void(Snapshot&)>;

// The four hooks the service runtime installs; each may be absent.
using RuntimeBundlePreflightFunc = std::function<Status(desktopruntime::runtimeBundleEnvelope&)>;
using ConnectAttemptFunc =
    std::function<Status(const Context&, desktopruntime::runtimeBundleEnvelope&, bool reconnect)>;
using ConnectedProofFunc =
    std::function<Status(const Context&, desktopruntime::runtimeBundleEnvelope&)>;
using DisconnectAttemptFunc = std::function<Status(const Context&)>;

struct CoordinatorHooks {
  RuntimeBundlePreflightFunc runtimeBundlePreflight;
  ConnectAttemptFunc connectAttempt;
  ConnectedProofFunc connectedProof;
  DisconnectAttemptFunc disconnectHook;
};

// Conversions of the runtime contract that the coordinator reaches through
// replaceable slots: the bundle mapping and the local site rules parser.
using RuntimeConfigMapper = std::function<Result<desktopruntime::RuntimeConfig>(
    const desktopruntime::runtimeBundleEnvelope&, TimePoint now)>;
using LocalSiteRulesParser =
    std::function<Result<desktopruntime::LocalSiteRules>(std::string_view raw)>;

inline constexpr std::string_view kShieldCounterSessionCount = "dns_ede_session_count";
inline constexpr std::string_view kShieldCounterUnavailable = "dns_block_signal_unavailable";
inline constexpr std::string_view kKillSwitchArmFailed = "kill_switch_arm_failed";
// How long one protection inspection may take before it counts as failed.
inline constexpr Duration kProtectionInspectionTimeout = std::chrono::seconds(5);

// "kill_switch_arm_failed: <cause>", with the cause kept attached.
Error killSwitchArmFailure(Error cause);

// The history key of a pause, "<reason>|<ascii host>", or one of
// "pause_duration_invalid", "pause_reason_invalid", "pause_host_invalid".
Result<std::string> pauseHistoryKey(std::int64_t durationMinutes, std::string_view reasonCode,
                                    std::string_view host);
// The wire code of a pause failure.
std::string classifyPauseError(const Error& err);

// Whether the bundle names routes that a route proof could check.
std::vector<std::string> expectedRoutesForDiagnostics(
    const desktopruntime::runtimeBundleEnvelope* envelope);

class Coordinator : public std::enable_shared_from_this<Coordinator> {
 public:
  using LifecycleLock = std::unique_lock<lockorder::OrderedMutex>;

  Coordinator(std::shared_ptr<PolicyStore> store, PermissionState permission,
              std::shared_ptr<FirewallController> firewall, RuntimeReadiness readiness);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // ---- Set-up, done by the service runtime before the coordinator is used ---

  void setWindowsNativeTUN(bool on) { windowsNativeTUN_ = on; }
  void installHooks(CoordinatorHooks hooks) { hooks_ = std::move(hooks); }
  void setRuntimeConfigMapper(RuntimeConfigMapper f) { runtimeConfigFromBundle_ = std::move(f); }
  void setLocalSiteRulesParser(LocalSiteRulesParser f) { parseLocalSiteRules_ = std::move(f); }
  void setKillSwitchProfileCompiler(KillSwitchProfileCompiler f) {
    compileKillSwitchProfile_ = std::move(f);
  }
  void setClock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }
  void setSleep(std::function<Status(const Context&, Duration)> f) { sleep_ = std::move(f); }
  void setRandFloat(std::function<double()> f) { randFloat_ = std::move(f); }
  void setLogger(std::shared_ptr<Logger> logger);
  void setStartupTrace(std::shared_ptr<StartupTrace> trace);
  void setDiagnosticsRing(std::shared_ptr<DiagnosticsRing> ring) { logs_ = std::move(ring); }
  const std::shared_ptr<DiagnosticsRing>& diagnosticsRing() const { return logs_; }

  // ---- Accessors: take only the state lock ----------------------------------

  // Measures the protection first (its error is ignored); the copy carries
  // the persisted pause deadline and a shield reason derived from the count.
  Snapshot GetSnapshot();
  // The listener hears the current snapshot once, then every change. The
  // returned function removes it; calling it again does nothing.
  std::function<void()> AddSnapshotListener(SnapshotListener listener);
  PermissionState GetPermissionState() const;
  RuntimeReadiness GetReadiness() const;

  // ---- Flows: take the lifecycle lock ---------------------------------------

  SnapshotResult Connect(const Context& ctx, const std::string& bundleJSON,
                         std::optional<desktopruntime::localSiteRulesBlock> siteRules = {});
  SnapshotResult Disconnect(const Context& ctx);
  SnapshotResult PrepareForFailover(const Context& ctx);
  Status Shutdown(const Context& ctx);
  SnapshotResult Reconnect(const Context& ctx);
  // Holds the lifecycle lock through every back-off wait and retry.
  SnapshotResult HandleTransientFailure(const Context& ctx, std::string_view code,
                                        std::string_view message);
  SnapshotResult Pause(const Context& ctx, std::int64_t durationMinutes,
                       std::string_view reasonCode, std::string_view host);
  SnapshotResult ResumePause(const Context& ctx);
  SnapshotResult SetKillSwitch(const Context& ctx, bool enabled);
  // At service start, before clients are served (takes no lifecycle lock).
  Status LoadPersistedState(const Context& ctx);
  Status ResumePersistedState(const Context& ctx);
  Status ClearPersistedSession(const Context& ctx);
  Status ClearPersistedSessionPreservingKillSwitch(const Context& ctx);

  // ---- Health telemetry: take only the state lock ---------------------------

  // Both act only while `monitor` (the snapshot the health loop took at the
  // start of its pass) still describes the current connection.
  void updateFilteringStatus(const Snapshot& monitor, std::optional<bool> filteringDegraded,
                             std::optional<std::int64_t> shieldBlockedResponses);
  void updateAWGTelemetry(const Snapshot& monitor, const EngineStatus& status);

  // ---- Building blocks of the flows; callers hold the lifecycle lock ---------

  [[nodiscard]] LifecycleLock lockLifecycle() { return LifecycleLock(lifecycle_); }

  // The checked phase change. The mutation runs on a copy under the state
  // lock and must not call back into the coordinator.
  SnapshotResult transition(TunnelPhase target, const SnapshotMutation& mutation = {});
  // Saves a new desired state, then adopts it in memory.
  Status persist(const Context& ctx, PersistedState state);
  // The stages of SetKillSwitch (kill_switch.cpp).
  struct KillSwitchTarget;
  Status checkKillSwitchDisableAllowed(const KillSwitchTarget& target) const;
  Result<desktopruntime::runtimeBundleEnvelope> killSwitchBundle(const KillSwitchTarget& target);
  Status armKillSwitchForBundle(const Context& ctx, const KillSwitchTarget& target);
  std::optional<SnapshotResult> disarmKillSwitchNow(const Context& ctx);
  SnapshotResult commitKillSwitchSetting(const Context& ctx, bool enabled, std::string_view desired,
                                         bool clearError);
  Status validateReadiness(std::string_view protocol) const;

  Status applyKillSwitch(const Context& ctx, const KillSwitchProfile& profile);
  Status removeKillSwitch(const Context& ctx);
  void rehydrateKillSwitchApplied(const Context& ctx);
  void setKillSwitchApplied(bool applied);
  // Also reached from GetSnapshot and AddSnapshotListener without the
  // lifecycle lock; it writes only under the state lock and tells no one.
  Status measureProtection(const Context& ctx);
  Status restorePersistedKillSwitchProfile(const Context& ctx);

  bool nativeTUNForBundle(const desktopruntime::runtimeBundleEnvelope& envelope) const;
  bool activeRuntimeUsesNativeTUN() const;
  // Never fails: a document that does not parse, or a bundle off the Xray
  // routing core, keeps its raw text but no rules.
  void admitLocalSiteRules(desktopruntime::runtimeBundleEnvelope& envelope);

  // Gives the snapshot's connected-since time a new identity. Every entry to
  // connected sets the time this way (an in-place core swap copies the
  // previous snapshot's value instead); the telemetry updates compare the
  // identity, not the time.
  void stampConnectedSince(Snapshot& s, std::int64_t ms);

  // A line for the diagnostics ring.
  template <class... A>
  void recordLogf(fmt::format_string<A...> f, A&&... args) {
    if (!logs_) return;
    recordLine(fmt::format(f, std::forward<A>(args)...));
  }

  std::int64_t nowMs() const;

  // Copies the coordinator's clock, wait and random source into the
  // recovery coordinator (creating it first when there is none).
  void syncRecoveryHooks();
  RecoveryCoordinator& recovery() { return *recovery_; }

 private:
  // Flows that the operations above hand over to (connect, recovery, the
  // end of a pause).
  SnapshotResult connectLockedFlow(const Context& ctx, const std::string& bundleJSON,
                                   bool reconnect,
                                   std::optional<desktopruntime::localSiteRulesBlock> siteRules);
  SnapshotResult handleTransientFailure(const Context& ctx, Error failure, bool enterReconnecting);
  SnapshotResult resumePauseLocked(const Context& ctx);
  void schedulePauseResumeLocked(std::int64_t deadlineMs);
  void pauseTimerFired(std::int64_t deadlineMs);
  Status clearPauseLocked(const Context& ctx);

  SnapshotResult disconnectLockedFlow(const Context& ctx, bool explicitTeardown = false);
  SnapshotResult disconnectWithIntentLocked(const Context& ctx, bool explicitTeardown,
                                            std::optional<PersistedState> next);

  // The state a connect run needs after its checks, shared by its steps.
  struct ConnectRun;
  // A connect stage yields nothing to go on, or the result that ends the run.
  using ConnectStop = std::optional<SnapshotResult>;
  // The checks, in order (connect_flow.cpp).
  ConnectStop readConnectBundle(ConnectRun& run);
  ConnectStop admitConnectOptions(ConnectRun& run,
                                  std::optional<desktopruntime::localSiteRulesBlock> siteRules);
  ConnectStop mapConnectBundle(ConnectRun& run);
  ConnectStop checkConnectReadiness(ConnectRun& run);
  SnapshotResult rejectConnect(const ConnectRun& run, std::string_view code,
                               const SnapshotMutation& edit, const std::string& ring, Error failure,
                               bool parsed, bool server);
  Result<KillSwitchProfile> compileConnectProfile(const ConnectRun& run);
  void recordCoreSwitchMetric(const Context& ctx, ConnectRun& run, SteadyTimePoint started,
                              const SnapshotResult& result);
  // The stages after the checks, in order.
  SnapshotResult connectAfterChecks(const Context& ctx, ConnectRun& run);
  ConnectStop prepareConnect(const Context& ctx, ConnectRun& run);
  ConnectStop writeConnectIntent(const Context& ctx, ConnectRun& run);
  ConnectStop settleRunningTunnel(const Context& ctx, ConnectRun& run);
  ConnectStop compileConnectProtection(ConnectRun& run);
  ConnectStop armConnectProtection(const Context& ctx, ConnectRun& run);
  ConnectStop startConnectEngine(const Context& ctx, ConnectRun& run);
  ConnectStop proveConnection(const Context& ctx, ConnectRun& run);
  SnapshotResult commitConnection(const Context& ctx, const ConnectRun& run);
  void fillConnectedSnapshot(Snapshot& n, const ConnectRun& run, std::int64_t connectedAt);
  SnapshotResult failArming(const Context& ctx, const ConnectRun& run, const Error& err,
                            bool postTunnel);
  void enterArmFailure(const Error& err);
  SnapshotResult handleConnectAttemptError(const Context& ctx, const Error& failure,
                                           const ConnectRun& run);
  SnapshotResult restorePreviousTunnelAfterSwitchRollback(const std::string& code,
                                                          const Error& switchErr,
                                                          const ConnectRun& run);
  void clearDisarmedRecoveryIntent(const Context& ctx);
  Status validateNativeProofBeforeConnected(const desktopruntime::runtimeBundleEnvelope& env,
                                            bool killSwitchRequested) const;

  Status clearPersistedSessionLocked(const Context& ctx, bool preserveKillSwitch);
  std::optional<desktopruntime::runtimeBundleEnvelope> parsedBundle(const std::string& text) const;

  // A snapshot copy to hand to the listeners registered when it was taken.
  struct Publication {
    Snapshot snapshot;
    std::uint64_t seq = 0;
    std::vector<std::shared_ptr<SnapshotListenerSlot>> listeners;
  };

  void recordLine(const std::string& line);
  void logEvent(LogLevel level, const LogEvent& event, LogFields fields = {});
  // Takes the next publication of the stored snapshot; state lock held for
  // writing.
  Publication publishLocked();
  // Calls every listener with its own copy; the state lock must be free.
  void notify(const Publication& publication);
  // True when `monitor` describes the current connection; state lock held.
  bool sameConnectionLocked(const Snapshot& monitor) const;
  void bumpProtectionGeneration();
  // Checks (in debug builds) that an outside call does not run under the
  // state lock.
  void outsideCall(std::string_view what) const {
    lockorder::assertNotHeld(lockorder::kCoordinatorState, what);
  }

  bool windowsNativeTUN_ = false;
  lockorder::OrderedMutex lifecycle_{lockorder::kCoordinatorLifecycle,
                                     "coordinator lifecycle lock"};
  mutable lockorder::OrderedSharedMutex mu_{lockorder::kCoordinatorState, "coordinator state lock"};

  // Guarded by mu_.
  Snapshot snapshot_;
  std::string activeRuntimeSessionID_;
  std::int64_t activeAWGDeviceStartedAtMs_ = 0;
  std::string activeAWGDeviceGeneration_;
  PermissionState permissionState_;
  RuntimeReadiness readiness_;
  PersistedState persisted_;
  bool killSwitchApplied_ = false;
  // Moves with every apply, remove and direct write of the applied flag; an
  // inspection whose generation moved while it ran is dropped.
  std::uint64_t protectionGeneration_ = 0;
  std::string lastSuccessfulRuntimeBundleJSON_;
  std::map<std::int64_t, std::shared_ptr<SnapshotListenerSlot>> listeners_;
  std::int64_t nextListenerID_ = 0;
  std::uint64_t publicationSeq_ = 0;

  std::shared_ptr<PolicyStore> store_;
  std::shared_ptr<FirewallController> firewall_;
  std::shared_ptr<DiagnosticsRing> logs_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<StartupTrace> startupTrace_;
  std::shared_ptr<Clock> clock_;
  std::function<Status(const Context&, Duration)> sleep_;
  std::function<double()> randFloat_;
  CoordinatorHooks hooks_;
  RuntimeConfigMapper runtimeConfigFromBundle_;
  LocalSiteRulesParser parseLocalSiteRules_;
  KillSwitchProfileCompiler compileKillSwitchProfile_;

  // Guarded by the lifecycle lock.
  std::optional<Timer> pauseTimer_;
  // Set by Shutdown: a pause timer already waiting for the lifecycle lock,
  // or any later flow, must not bring the tunnel back during the stop.
  bool closed_ = false;
  std::unique_ptr<RecoveryCoordinator> recovery_;

  std::atomic<std::uint64_t> connectedSinceStamps_{0};

  friend struct CoordinatorTestPeer;
};

// Builds the coordinator: idle, with an idle desired state, a diagnostics
// ring of 200 lines and 65,536 bytes, the system clock, and the no-op
// firewall when none is given.
std::shared_ptr<Coordinator> NewCoordinator(std::shared_ptr<PolicyStore> store,
                                            PermissionState permission,
                                            std::shared_ptr<FirewallController> firewall,
                                            RuntimeReadiness readiness);

}  // namespace qm::tunnel
