// The Xray supervisor: the engine adapter of every session that runs on the
// Xray core. For one session at a time it compiles the core's document,
// writes the session file, starts the core, waits for its local SOCKS
// inlet, starts tun2socks in legacy mode, lets a network configurator take
// over the tunnel's network, watches every child and tears the session down
// in a fixed order on a stop or an unexpected exit.
//
// Lock order: a session's teardown lock, then the supervisor's lock, then
// the DNS forwarder's own lock; never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock/clock.hpp"
#include "common/error/error.hpp"
#include "service/compiler/xray_options.hpp"
#include "service/engine/process_launcher.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/tunnel/engine_router.hpp"

namespace qm::contracts {
class AtomicWriter;
}

namespace qm::engine {

class XrayNetworkConfigurator;

// A running geo rule-set warm-up of a session.
class GeoWarmup {
 public:
  virtual ~GeoWarmup() = default;
  // Cancels the warm-up and waits for it to end, bounded by the context.
  virtual qm::Status Stop(const Context& ctx) = 0;
};

// The geo rule-set store: whether a configuration's files are present and
// verified, and the warm-up that fetches them through the session's inlet.
class GeoRuleSetStore {
 public:
  virtual ~GeoRuleSetStore() = default;
  virtual bool Ready(const std::vector<desktopruntime::GeoRuleSetFile>& files) = 0;
  virtual Result<std::shared_ptr<GeoWarmup>> StartWarm(
      const Context& ctx, const compiler::SOCKSEndpoint& inlet,
      const std::vector<desktopruntime::GeoRuleSetFile>& files) = 0;
};

// The session's DNS filtering forwarder on 127.0.0.1.
class DNSFilteringForwarder {
 public:
  virtual ~DNSFilteringForwarder() = default;
  virtual std::int64_t LocalPort() const = 0;
  // Schedules a health check of the resolvers under ctx (rate-limited by
  // the forwarder on ctx's clock).
  virtual void ScheduleHealthCheck(const Context& ctx) = 0;
  virtual std::int64_t BlockedResponses() const = 0;
  virtual bool Degraded() const = 0;
  virtual void Close() = 0;
};

using DNSFilteringForwarderFactory = std::function<Result<std::shared_ptr<DNSFilteringForwarder>>(
    const desktopruntime::DNSFiltering&, const compiler::SOCKSEndpoint&)>;
// Adds the core-control inbound to a compiled document: document, endpoint,
// keep-outbounds flag (Smart AWG sessions), proxy tag.
using CoreControlAdder = std::function<Result<std::string>(
    std::string_view, const compiler::SOCKSEndpoint&, bool, std::string_view)>;
// Switches on the core's AWG statistics in a compiled document.
using AWGStatsEnabler = std::function<Result<std::string>(std::string_view)>;

struct XraySupervisorOptions {
  std::string BinaryPath;
  std::string ConfigPath;
  // Directory of the core's asset files; no geo rule-set store unless absolute.
  std::string AssetDirectory;
  // Empty: legacy mode has no SOCKS inlet and no tun2socks child.
  std::string Tun2SocksBinaryPath;
  std::shared_ptr<ProcessLauncher> Launcher;
  // One line per call, into the start-up trace; absent: lines are dropped.
  std::function<void(std::string_view)> Logger;
  std::shared_ptr<XrayNetworkConfigurator> NetworkConfigurator;
  // Absent: native sessions use NetworkConfigurator.
  std::shared_ptr<XrayNetworkConfigurator> NativeNetworkConfigurator;
  // Empty: "quellmark0".
  std::string TunnelInterfaceName;
  // Absent: a TCP connect within 250 ms.
  std::function<qm::Status(const Context&, std::string_view address)> SOCKSReadyProbe;
  // Absent: native configurations are refused.
  std::optional<compiler::NativeTUNOptions> NativeTUN;
  XrayAPICommand APICommand;
  XrayStatsQuery StatsQuery;
  // The Smart AWG core check; absent: Smart AWG sessions are refused.
  std::function<qm::Status(std::string_view path)> VerifyAWGCore;
  // The parts a session may need beyond the core itself. Absent store (with
  // an absolute asset directory): a store whose files are never ready and
  // whose warm-up cannot start. Absent forwarder factory: a configuration
  // with DNS filtering is refused. Absent core-control and statistics
  // steps: the production ones.
  std::shared_ptr<GeoRuleSetStore> GeoRuleSets;
  DNSFilteringForwarderFactory NewDNSFilteringForwarder;
  CoreControlAdder AddCoreControl;
  AWGStatsEnabler EnableAWGTelemetryStats;
  // Absent: the service's protected atomic writer.
  std::shared_ptr<contracts::AtomicWriter> Writer;
  // The local address towards the endpoint; absent: resolveXrayOutboundBindIP.
  std::function<Result<std::string>(const Context&, const desktopruntime::RuntimeConfig&)>
      OutboundBindIP;
};

// "127.0.0.1:<port>".
std::string socksAddress(std::int64_t port);
// The core's per-connection access lines, which are never logged.
bool isConnectionLogLine(std::string_view line);
// Opens a TCP connection to the address within 250 ms (and the context) and
// closes it at once.
qm::Status waitForTCP(const Context& ctx, std::string_view address);
// The local IPv4 address that routes to the configuration's endpoint; a
// host name is resolved within 2 s and the context. A machine without a
// route to the endpoint fails with the code "network_unavailable".
Result<std::string> resolveXrayOutboundBindIP(const Context& ctx,
                                              const desktopruntime::RuntimeConfig& cfg);

class XraySupervisor final : public tunnel::EngineAdapter,
                             public tunnel::DNSFilteringChecker,
                             public tunnel::CoreSwapper,
                             public tunnel::AWGTelemetryRefresher {
 public:
  explicit XraySupervisor(XraySupervisorOptions options);
  // Tears a running session down and joins every task of the supervisor.
  ~XraySupervisor() override;
  XraySupervisor(const XraySupervisor&) = delete;
  XraySupervisor& operator=(const XraySupervisor&) = delete;

  qm::Status Start(const Context& ctx, const desktopruntime::RuntimeConfig& cfg) override;
  tunnel::EngineStatus Status() override;
  qm::Status Stop(const Context& ctx) override;
  void CheckDNSFiltering(const Context& ctx) override;
  // Moves the running native-TUN core to the configuration's server without
  // restarting it: only the proxy outbound and the routing change.
  qm::Status SwapCore(const Context& ctx, const desktopruntime::RuntimeConfig& cfg) override;
  // Refreshes the telemetry of the running session from the core's counters.
  void RefreshAWGTelemetry(const Context& ctx) override;

 private:
  struct Teardown;
  struct Task;
  // The stages of Start, in order; mu_ held throughout.
  struct StartPlan;
  qm::Status chooseXrayLane(const Context& ctx, const desktopruntime::RuntimeConfig& cfg,
                            StartPlan& plan);
  qm::Status planXrayInlets(const desktopruntime::RuntimeConfig& cfg, StartPlan& plan);
  qm::Status compileXrayDocument(const desktopruntime::RuntimeConfig& cfg, StartPlan& plan);
  qm::Status launchXrayProcesses(const Context& ctx, StartPlan& plan);
  Result<std::shared_ptr<XrayNetworkConfigurator>> configureXrayNetwork(
      const Context& ctx, const desktopruntime::RuntimeConfig& cfg, const StartPlan& plan);
  void adoptXraySession(const Context& ctx, const desktopruntime::RuntimeConfig& cfg,
                        StartPlan& plan, std::shared_ptr<XrayNetworkConfigurator> configurator);

  qm::Status finishSession(const Context& ctx, const std::shared_ptr<Teardown>& td,
                           const std::shared_ptr<ProcessHandle>& exited, std::string_view label,
                           const qm::Status& waitResult);
  void watchProcess(std::shared_ptr<Teardown> td, std::shared_ptr<ProcessHandle> child,
                    std::string label);
  void spawnTask(std::move_only_function<void()> fn);
  void joinFinishedTasks();
  void log(std::string_view line) const;
  qm::Status waitForSOCKSInbound(const Context& ctx, ProcessHandle& xray, std::int64_t port);
  // One management command against the running core; mu_ held.
  qm::Status coreAPILocked(const Context& ctx, std::string_view command,
                           const std::vector<std::string>& args);
  void refreshPrivateProxyTelemetry(const Context& ctx);
  // The one skeleton of the telemetry refreshes: snapshot the running session
  // under the lock, query the core's counters without it, re-check the
  // session and commit. The lane says which sessions it serves, which
  // counters it asks for, how it reads them and which status field they
  // fill; false when the lane hands the session to another.
  template <class Lane>
  bool refreshCoreTelemetry(const Context& ctx, Lane lane);

  // Set once in the constructor.
  std::function<void(std::string_view)> logger_;
  std::function<Result<std::string>(const Context&, const desktopruntime::RuntimeConfig&)>
      outboundBindIP_;
  std::function<qm::Status(std::string_view)> verifyAWGCore_;
  std::string binaryPath_;
  std::string configPath_;
  std::string assetDirectory_;
  std::string tun2socksBinaryPath_;
  std::shared_ptr<ProcessLauncher> launcher_;
  std::shared_ptr<contracts::AtomicWriter> writer_;
  std::shared_ptr<XrayNetworkConfigurator> networkConfigurator_;
  std::shared_ptr<XrayNetworkConfigurator> nativeNetworkConfigurator_;
  std::optional<compiler::NativeTUNOptions> nativeTUN_;
  XrayAPICommand apiCommand_;
  XrayStatsQuery statsQuery_;
  std::string tunnelInterfaceName_;
  std::function<qm::Status(const Context&, std::string_view)> socksReadyProbe_;
  std::shared_ptr<GeoRuleSetStore> geoRuleSets_;
  DNSFilteringForwarderFactory newDNSFilteringForwarder_;
  CoreControlAdder addCoreControl_;
  AWGStatsEnabler enableAWGTelemetryStats_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<XrayNetworkConfigurator> activeNetworkConfigurator_;
  std::int64_t coreProcessStartedAtMs_ = 0;
  compiler::SOCKSEndpoint coreControl_;
  std::string coreProxyTag_;
  std::int64_t coreGeneration_ = 0;
  bool nativeGeoReady_ = false;
  compiler::SOCKSEndpoint sessionSOCKS_;
  bool geoBootstrapSOCKS_ = false;
  std::shared_ptr<ProcessHandle> process_;
  std::shared_ptr<ProcessHandle> tun2socksProcess_;
  std::optional<desktopruntime::RuntimeConfig> activeConfig_;
  // Moves whenever activeConfig_ is replaced (a start or a swap), so a
  // telemetry refresh can tell that the session it queried has changed.
  std::uint64_t configEpoch_ = 0;
  std::shared_ptr<DNSFilteringForwarder> dnsFiltering_;
  std::shared_ptr<Teardown> teardown_;
  bool stopping_ = false;
  tunnel::EngineStatus status_;
  // The clock of the context the running session was started with; the
  // watchers' clean-up deadlines run on it.
  std::shared_ptr<Clock> clock_;

  // Output and watcher tasks; joined once they have ended, and all of them
  // when the supervisor goes.
  std::mutex tasksMu_;
  std::vector<std::unique_ptr<Task>> tasks_;
};

}  // namespace qm::engine
