#include "service/tunnel/engine_router.hpp"

#include <chrono>
#include <mutex>

#include "common/text/text.hpp"
#include "service/tunnel/recovery.hpp"

namespace qm::tunnel {
namespace {

using desktopruntime::CoreSwitchMetric;
using desktopruntime::RuntimeConfig;
using ReadLock = std::shared_lock<lockorder::OrderedSharedMutex>;
using WriteLock = std::unique_lock<lockorder::OrderedSharedMutex>;

constexpr auto kEngineCleanupTimeout = std::chrono::seconds(15);

bool isSmartTunnelAWG(const RuntimeConfig& cfg) {
  return cfg.Protocol == "amneziawg" && cfg.Routing.Mode == "smart_tunnel";
}

EngineStatus errorRecord(std::string protocol, std::string sessionID, std::string serverID,
                         std::string lastError) {
  EngineStatus s;
  s.Phase = "error";
  s.ExitCode = -1;
  s.Running = false;
  s.Protocol = std::move(protocol);
  s.SessionID = std::move(sessionID);
  s.ServerID = std::move(serverID);
  s.LastError = std::move(lastError);
  return s;
}

// The configuration with everything a core-only swap may change blanked out.
RuntimeConfig networkContract(RuntimeConfig cfg) {
  cfg.SessionID.clear();
  cfg.Server = {};
  cfg.Xray.reset();
  cfg.Refresh = {};
  cfg.Policy.ConnectTimeoutMS = 0;
  cfg.Routing.DomesticBypassDefault.reset();
  cfg.Routing.DomesticDomainSuffixes.clear();
  cfg.Routing.DomesticExceptionHosts.clear();
  cfg.Routing.DomesticIPCIDRs.clear();
  cfg.Routing.XrayRoutingRules.clear();
  return cfg;
}

// Whether a session's outcome is on record: the engine process is gone (an
// exit code is known), nothing runs, and the failure is kept as LastError.
bool sessionEnded(const EngineStatus& s) {
  return s.Phase == "error" && !s.Running && s.ExitCode >= 0 && !s.LastError.empty();
}

// Whether a failed Stop only repeated how a session that had already ended
// went: the adapter reported that ended session before the Stop and the
// failure is its recorded outcome. Such an engine has nothing left to stop:
// a repeated Stop would repeat the same outcome forever, so it must not hold
// the next engine back (a core that crashed is rebuilt by recovery) nor fail
// a disconnect. A Stop that ends a running session itself and fails leaves a
// record of the same shape, but its failure (a child that would not exit, a
// clean-up that failed) is this Stop's own and is reported.
bool stopRepeatsEndedSession(const EngineStatus& before, const EngineStatus& after,
                             const Error& stopErr) {
  return sessionEnded(before) && sessionEnded(after) && before.LastError == stopErr.text() &&
         after.LastError == stopErr.text();
}

}  // namespace

bool isXrayBasedConfig(const RuntimeConfig& cfg) {
  return cfg.Protocol == "xray.reality" || cfg.Protocol == "wireguard" || cfg.IsSmartAWG();
}

std::string CoreSwapDecision(bool previousRunning, bool protectionInForce,
                             const RuntimeConfig& previous, const RuntimeConfig& target) {
  if (!previousRunning) return "not_running";
  if (!protectionInForce || !previous.Policy.KillSwitch || !target.Policy.KillSwitch) {
    return "protection_unavailable";
  }
  if (previous.Protocol != "xray.reality" || target.Protocol != "xray.reality") {
    return "protocol_changed";
  }
  if (!previous.WindowsNativeTUN || !target.WindowsNativeTUN) return "legacy_tun";
  if (!previous.Xray || !target.Xray || previous.AWG || target.AWG) return "invalid_runtime";
  if (previous.Xray->Fragment != target.Xray->Fragment ||
      !(networkContract(previous) == networkContract(target))) {
    return "network_contract_changed";
  }
  return "compatible";
}

qm::Status validateEngineStatusForConfig(const EngineStatus& status, const RuntimeConfig& cfg) {
  if (status.Phase != "running" || !status.Running) {
    return fail(errorf("engine did not report running after start: phase={} running={}",
                       status.Phase, text::formatBool(status.Running)));
  }
  if (status.Protocol != cfg.Protocol) {
    return fail(errorf("engine reported protocol {} after start, want {}",
                       text::quote(status.Protocol), text::quote(cfg.Protocol)));
  }
  if (status.SessionID != cfg.SessionID) {
    return fail(errorf("engine reported session {} after start, want {}",
                       text::quote(status.SessionID), text::quote(cfg.SessionID)));
  }
  if (status.ServerID != cfg.Server.ServerID) {
    return fail(errorf("engine reported server {} after start, want {}",
                       text::quote(status.ServerID), text::quote(cfg.Server.ServerID)));
  }
  return {};
}

EngineRouter::EngineRouter(std::map<std::string, std::shared_ptr<EngineAdapter>> adapters,
                           std::function<bool()> coreSwapProtection,
                           InterfaceAbsentWait waitInterfaceAbsent)
    : adapters_(std::move(adapters)),
      coreSwapProtection_(std::move(coreSwapProtection)),
      waitInterfaceAbsent_(std::move(waitInterfaceAbsent)) {
  status_.Phase = "idle";
  status_.ExitCode = -1;
}

std::shared_ptr<EngineAdapter> EngineRouter::activeAdapter() const {
  ReadLock lk(mu_);
  return active_;
}

EngineStatus EngineRouter::Status() const {
  ReadLock lk(mu_);
  if (!active_) return status_;
  EngineStatus s = active_->Status();
  if (!status_.LastError.empty()) s.LastError = status_.LastError;
  return s;
}

desktopruntime::CoreSwitchMetric EngineRouter::LastSwitch() const {
  ReadLock lk(mu_);
  return lastSwitch_;
}

void EngineRouter::CheckDNSFiltering(const Context& ctx) {
  auto adapter = activeAdapter();
  if (auto* checker = dynamic_cast<DNSFilteringChecker*>(adapter.get())) {
    checker->CheckDNSFiltering(ctx);
  }
}

void EngineRouter::RefreshAWGTelemetry(const Context& ctx) {
  auto adapter = activeAdapter();
  if (auto* refresher = dynamic_cast<AWGTelemetryRefresher*>(adapter.get())) {
    refresher->RefreshAWGTelemetry(ctx);
  }
}

qm::Status EngineRouter::Disconnect(const Context& ctx) {
  std::lock_guard<lockorder::OrderedMutex> lifecycle(lifecycle_);
  auto adapter = activeAdapter();
  if (!adapter) {
    WriteLock lk(mu_);
    status_.Phase = "stopped";
    status_.LastError.clear();
    status_.ExitCode = 0;
    status_.Running = false;
    return {};
  }
  const EngineStatus before = adapter->Status();
  auto st = adapter->Stop(ctx);
  WriteLock lk(mu_);
  status_ = adapter->Status();
  if (!st && !stopRepeatsEndedSession(before, status_, st.error())) {
    status_.LastError = st.error().text();
    return st;
  }
  active_.reset();
  return {};
}

qm::Status EngineRouter::Connect(const Context& ctx, const RuntimeConfig& target) {
  std::lock_guard<lockorder::OrderedMutex> lifecycle(lifecycle_);
  if (ctx.done()) return fail(ctx.err());
  {
    WriteLock lk(mu_);
    lastSwitch_ = {};
  }
  CoreSwitchMetric metric;
  bool previousActive = false;
  // Measured on the caller's clock, so tests on a fake clock read a fixed duration.
  const auto started = ctx.clock().steadyNow();
  auto st = connectLocked(ctx, target, metric, previousActive);
  if (previousActive) {
    metric.DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().steadyNow() - started)
            .count();
    if (st) {
      metric.Outcome = "success";
    } else {
      metric.Outcome = isContextError(st.error()) ? "cancelled" : "failed";
    }
    WriteLock lk(mu_);
    lastSwitch_ = metric;
  }
  return st;
}

// The engines one connect moves between.
struct EngineRouter::EngineSwitch {
  std::shared_ptr<EngineAdapter> targetAdapter;
  std::shared_ptr<EngineAdapter> previous;
  RuntimeConfig previousCfg;
  bool previousRunning = false;
};

qm::Status EngineRouter::connectLocked(const Context& ctx, const RuntimeConfig& target,
                                       CoreSwitchMetric& metric, bool& previousActive) {
  // The caller holds the router's lifecycle lock throughout; the state lock
  // is taken only for short reads and writes of the active engine and its
  // record. The context is checked before every engine stop or start.
  EngineSwitch sw;
  if (auto st = resolveEngineSwitch(target, sw); !st) return st;
  previousActive = sw.previous != nullptr;

  metric.Path = "full_rebuild";
  metric.Reason = "not_running";
  if (sw.previous) {
    if (auto swapped = trySwapCore(ctx, target, sw, metric)) return std::move(*swapped);
  }

  // Full rebuild.
  if (ctx.done()) return fail(ctx.err());
  if (sw.previous) {
    if (auto st = stopPreviousEngine(ctx, target, sw); !st) return st;
  }
  if (ctx.done()) return fail(ctx.err());
  return startTargetEngine(ctx, target, sw);
}

qm::Status EngineRouter::resolveEngineSwitch(const RuntimeConfig& target, EngineSwitch& sw) {
  // Yields the target's adapter and the engine running now, if any.
  {
    ReadLock lk(mu_);
    if (isSmartTunnelAWG(target) && target.ExecutionLane != "xray-awg") {
      return fail("runtime_execution_invalid");
    }
    const std::string key = isSmartTunnelAWG(target) ? "xray.reality" : target.Protocol;
    auto it = adapters_.find(key);
    if (it == adapters_.end() || !it->second) {
      return fail(errorf("unsupported windows engine protocol: {}", target.Protocol));
    }
    sw.targetAdapter = it->second;
    sw.previous = active_;
    if (sw.previous) sw.previousCfg = lastCfg_;
  }
  if (sw.previous) sw.previousRunning = sw.previous->Status().Phase == "running";
  return {};
}

std::optional<qm::Status> EngineRouter::trySwapCore(const Context& ctx, const RuntimeConfig& target,
                                                    const EngineSwitch& sw,
                                                    CoreSwitchMetric& metric) {
  // Yields the outcome when the running core took the target in place;
  // nothing when the switch must fall back to a full rebuild.
  const bool protection = coreSwapProtection_ ? coreSwapProtection_() : false;
  metric.Reason = CoreSwapDecision(sw.previousRunning, protection, sw.previousCfg, target);
  if (metric.Reason != "compatible" || sw.targetAdapter != sw.previous) return std::nullopt;
  auto* swapper = dynamic_cast<CoreSwapper*>(sw.previous.get());
  if (!swapper) {
    metric.Reason = "adapter_unsupported";
    return std::nullopt;
  }
  metric.Path = "core_only";
  auto swapped = swapper->SwapCore(ctx, target);
  if (swapped) {
    if (ctx.done()) return fail(ctx.err());
    if (validateEngineStatusForConfig(sw.previous->Status(), target)) {
      WriteLock lk(mu_);
      status_ = sw.previous->Status();
      lastCfg_ = target;
      return qm::Status{};
    }
  } else if (ctx.done()) {
    return fail(ctx.err());
  }
  metric.Path = "full_fallback";
  metric.Reason = "core_swap_failed";
  return std::nullopt;
}

qm::Status EngineRouter::stopPreviousEngine(const Context& ctx, const RuntimeConfig& target,
                                            const EngineSwitch& sw) {
  // Yields no running engine and, after an Xray engine, its tunnel
  // interface gone. A stop that failed while the previous engine still runs
  // as it should is an engine-switch rollback.
  const auto& previous = sw.previous;
  const EngineStatus before = previous->Status();
  auto stopped = previous->Stop(ctx);
  if (!stopped && !stopRepeatsEndedSession(before, previous->Status(), stopped.error())) {
    EngineStatus record = previous->Status();
    record.LastError = stopped.error().text();
    {
      WriteLock lk(mu_);
      status_ = record;
    }
    Error err = wrapf(stopped.error(), "stop existing adapter: {}", stopped.error());
    if (!ctx.done() && sw.previousRunning &&
        validateEngineStatusForConfig(record, sw.previousCfg)) {
      return fail(engineSwitchRollbackError(target.Protocol, err));
    }
    return fail(err);
  }
  if (isXrayBasedConfig(sw.previousCfg) && waitInterfaceAbsent_) {
    if (auto gone = waitInterfaceAbsent_(ctx, kXrayTunnelInterface); !gone) {
      EngineStatus reported = previous->Status();
      {
        WriteLock lk(mu_);
        active_.reset();
        status_ = errorRecord(reported.Protocol, "", reported.ServerID, gone.error().text());
      }
      return fail(wrapf(gone.error(), "wait for previous xray tunnel removal: {}", gone.error()));
    }
  }
  WriteLock lk(mu_);
  if (active_ == previous) {
    active_.reset();
    EngineStatus stoppedRecord;
    stoppedRecord.Phase = "stopped";
    stoppedRecord.Protocol = previous->Status().Protocol;
    status_ = stoppedRecord;
  }
  return {};
}

qm::Status EngineRouter::startTargetEngine(const Context& ctx, const RuntimeConfig& target,
                                           const EngineSwitch& sw) {
  // Yields the target as the active engine with a record that matches its
  // configuration; on failure the previous engine runs again where it ran.
  if (auto startedOk = sw.targetAdapter->Start(ctx, target); !startedOk) {
    const Error& startErr = startedOk.error();
    if (ctx.done()) {
      EngineStatus record = sw.targetAdapter->Status();
      WriteLock lk(mu_);
      active_.reset();
      status_ = record;
      if (record.Running) {
        active_ = sw.targetAdapter;
        lastCfg_ = target;
      }
      return fail(ctx.err());
    }
    if (sw.previousRunning) {
      return rollback(ctx, sw.previous, sw.previousCfg, target, startErr, false);
    }
    WriteLock lk(mu_);
    active_.reset();
    status_ = errorRecord(target.Protocol, "", target.Server.ServerID, startErr.text());
    return fail(startErr);
  }

  // Stores the target as the running engine with its record.
  auto adoptTarget = [&](const EngineStatus& record) {
    WriteLock lk(mu_);
    active_ = sw.targetAdapter;
    status_ = record;
    lastCfg_ = target;
  };
  EngineStatus record = sw.targetAdapter->Status();
  if (ctx.done()) {
    adoptTarget(record);
    return fail(ctx.err());
  }
  auto valid = validateEngineStatusForConfig(record, target);
  if (valid) {
    adoptTarget(record);
    return {};
  }
  Error err = valid.error();
  {
    Context cleanup = Context::withTimeout(Context::detached(ctx), kEngineCleanupTimeout);
    if (auto stopped = sw.targetAdapter->Stop(cleanup); !stopped) {
      err =
          join({err, wrapf(stopped.error(), "stop invalid started adapter: {}", stopped.error())});
    }
  }
  if (sw.previousRunning) return rollback(ctx, sw.previous, sw.previousCfg, target, err, true);
  WriteLock lk(mu_);
  active_.reset();
  status_ = errorRecord(target.Protocol, target.SessionID, target.Server.ServerID, err.text());
  return fail(err);
}

qm::Status EngineRouter::rollback(const Context& ctx,
                                  const std::shared_ptr<EngineAdapter>& previous,
                                  const RuntimeConfig& previousCfg, const RuntimeConfig& target,
                                  const Error& switchErr, bool validationVariant) {
  Context narrowed = Context::withTimeout(ctx, kEngineCleanupTimeout);
  auto restarted = previous->Start(narrowed, previousCfg);
  narrowed.cancel();
  if (!restarted) {
    const Error& rbErr = restarted.error();
    std::string recordText =
        validationVariant
            ? fmt::format("switch validation failed: {}; rollback also failed: {}", switchErr,
                          rbErr)
            : fmt::format("switch failed: {}; rollback also failed: {}", switchErr, rbErr);
    std::string text =
        validationVariant
            ? fmt::format(
                  "switch to {} validation failed: {}; rollback to previous engine also "
                  "failed: {}",
                  target.Protocol, switchErr, rbErr)
            : fmt::format("switch to {} failed: {}; rollback to previous engine also failed: {}",
                          target.Protocol, switchErr, rbErr);
    {
      WriteLock lk(mu_);
      active_.reset();
      status_ = errorRecord(target.Protocol, validationVariant ? target.SessionID : "",
                            target.Server.ServerID, std::move(recordText));
    }
    return fail(Error(std::move(text)).withCauses({switchErr, rbErr}));
  }
  WriteLock lk(mu_);
  active_ = previous;
  status_ = previous->Status();
  return fail(engineSwitchRollbackError(target.Protocol, switchErr));
}

}  // namespace qm::tunnel
