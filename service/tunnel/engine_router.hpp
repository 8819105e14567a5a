// The engine router: the one owner of which engine runs now and with which
// configuration. It picks the adapter that serves a configuration and
// switches the running engine to a new one by a core-only swap, a full
// rebuild, or a failed swap's full fallback, restarting the previous engine
// when the new one fails.
//
// Lock order: router lifecycle, router state, an adapter's own lock. Engine
// starts, stops, swaps and the interface wait run without the state lock,
// so Status and LastSwitch answer during a switch.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "service/runtime/attempt_records.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/tunnel/engine_status.hpp"
#include "service/tunnel/lock_order.hpp"

namespace qm::tunnel {

// An engine behind the router. Status never calls back into the router and
// may be called while the router's state lock is held.
class EngineAdapter {
 public:
  virtual ~EngineAdapter() = default;
  virtual qm::Status Start(const Context& ctx, const desktopruntime::RuntimeConfig& cfg) = 0;
  virtual EngineStatus Status() = 0;
  virtual qm::Status Stop(const Context& ctx) = 0;
};

// Optional operations of an adapter, found by asking whether it has them.
class CoreSwapper {
 public:
  virtual ~CoreSwapper() = default;
  // Gives the running core the new configuration in place.
  virtual qm::Status SwapCore(const Context& ctx, const desktopruntime::RuntimeConfig& cfg) = 0;
};
class DNSFilteringChecker {
 public:
  virtual ~DNSFilteringChecker() = default;
  virtual void CheckDNSFiltering(const Context& ctx) = 0;
};
class AWGTelemetryRefresher {
 public:
  virtual ~AWGTelemetryRefresher() = default;
  virtual void RefreshAWGTelemetry(const Context& ctx) = 0;
};

// Waits until the named network interface is gone.
using InterfaceAbsentWait = std::function<qm::Status(const Context&, std::string_view name)>;

inline constexpr std::string_view kXrayTunnelInterface = "quellmark0";

// Whether a running engine may take the target configuration in place:
// "not_running", "protection_unavailable", "protocol_changed", "legacy_tun",
// "invalid_runtime", "network_contract_changed" or "compatible".
std::string CoreSwapDecision(bool previousRunning, bool protectionInForce,
                             const desktopruntime::RuntimeConfig& previous,
                             const desktopruntime::RuntimeConfig& target);

// That the engine runs the configuration's session: running, with its
// protocol, session id and server id.
qm::Status validateEngineStatusForConfig(const EngineStatus& status,
                                         const desktopruntime::RuntimeConfig& cfg);

// Run by the Xray core: "xray.reality", "wireguard" or the Smart AWG lane.
bool isXrayBasedConfig(const desktopruntime::RuntimeConfig& cfg);

class EngineRouter {
 public:
  EngineRouter(std::map<std::string, std::shared_ptr<EngineAdapter>> adapters,
               std::function<bool()> coreSwapProtection, InterfaceAbsentWait waitInterfaceAbsent);

  // Starts or switches the engine so that it runs the target. Nothing on
  // success; an engine-switch rollback error when the previous engine runs
  // again; any other error when no engine, or a previous engine that would
  // not stop, runs.
  qm::Status Connect(const Context& ctx, const desktopruntime::RuntimeConfig& target);
  qm::Status Disconnect(const Context& ctx);
  EngineStatus Status() const;
  desktopruntime::CoreSwitchMetric LastSwitch() const;
  void CheckDNSFiltering(const Context& ctx);
  void RefreshAWGTelemetry(const Context& ctx);

 private:
  // The stages of a connect, in order (engine_router.cpp).
  struct EngineSwitch;
  qm::Status resolveEngineSwitch(const desktopruntime::RuntimeConfig& target, EngineSwitch& sw);
  std::optional<qm::Status> trySwapCore(const Context& ctx,
                                        const desktopruntime::RuntimeConfig& target,
                                        const EngineSwitch& sw,
                                        desktopruntime::CoreSwitchMetric& metric);
  qm::Status stopPreviousEngine(const Context& ctx, const desktopruntime::RuntimeConfig& target,
                                const EngineSwitch& sw);
  qm::Status startTargetEngine(const Context& ctx, const desktopruntime::RuntimeConfig& target,
                               const EngineSwitch& sw);
  qm::Status connectLocked(const Context& ctx, const desktopruntime::RuntimeConfig& target,
                           desktopruntime::CoreSwitchMetric& metric, bool& previousActive);
  qm::Status rollback(const Context& ctx, const std::shared_ptr<EngineAdapter>& previous,
                      const desktopruntime::RuntimeConfig& previousCfg,
                      const desktopruntime::RuntimeConfig& target, const Error& switchErr,
                      bool validationVariant);
  std::shared_ptr<EngineAdapter> activeAdapter() const;

  const std::map<std::string, std::shared_ptr<EngineAdapter>> adapters_;
  const std::function<bool()> coreSwapProtection_;
  const InterfaceAbsentWait waitInterfaceAbsent_;

  lockorder::OrderedMutex lifecycle_{lockorder::kEngineRouterLifecycle,
                                     "engine router lifecycle lock"};
  mutable lockorder::OrderedSharedMutex mu_{lockorder::kEngineRouterState,
                                            "engine router state lock"};
  // Guarded by mu_.
  std::shared_ptr<EngineAdapter> active_;
  EngineStatus status_;
  desktopruntime::RuntimeConfig lastCfg_;
  desktopruntime::CoreSwitchMetric lastSwitch_;
};

}  // namespace qm::tunnel
