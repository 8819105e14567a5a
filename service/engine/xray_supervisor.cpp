/*
 * Runs one tunnel session at a time around an external core process, with tun2socks in front of it
 * on the legacy lane. Start fills a StartPlan stage by stage and copies it into the supervisor's
 * fields only after the processes and the network are up. Afterwards Stop and the exit watchers
 * both end in finishSession, which takes a session apart once per Teardown record. SwapCore
 * changes the outbound of a running core through its control API, and telemetry refreshes query
 * the core without the lock and commit only if the session is unchanged. mu_ guards the session
 * fields; finishMu is taken before mu_, not after it.
 */
#include "service/engine/xray_supervisor.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/context/context.hpp"
#include "common/process/line_reader.hpp"
#include "common/socket/socket.hpp"
#include "service/compiler/xray_compiler.hpp"
#include "service/contracts/protected_files.hpp"
#include "service/engine/core_control.hpp"
#include "service/engine/dns_filtering_forwarder.hpp"
#include "service/engine/geo_rule_set_store.hpp"
#include "service/engine/network_configurator.hpp"
#include "service/engine/phase.hpp"
#include "service/engine/telemetry.hpp"
#include "service/tunnel/private_profile_checks.hpp"
#include "service/tunnel/recovery.hpp"

namespace qm::engine {
namespace {

using desktopruntime::RuntimeConfig;
using namespace std::chrono_literals;

// The pipe's code for a machine without a network.
constexpr std::string_view kNoRouteCode = "network_unavailable";
constexpr std::string_view kDefaultTunnelInterface = "quellmark0";
constexpr auto kSOCKSWaitLimit = 12s;
constexpr auto kSOCKSWaitStep = 100ms;
constexpr auto kTCPProbeLimit = 250ms;
constexpr auto kOutboundBindLimit = 2s;
// A watcher has no caller whose context could bound it, so this limit covers the whole teardown it
// starts, including the wait for a geo warm-up.
constexpr auto kWatcherTeardownLimit = 5s;
constexpr auto kGeoWarmStopLimit = 5s;
constexpr auto kCoreAPILimit = 5s;
// Longer than the 3 s timeout passed to the query command itself, so the command normally gives up
// first.
constexpr auto kTelemetryRefreshLimit = 4s;
// Bounds the clean-up of a start that failed part-way, which must run even
// when the start's own context has ended.
constexpr auto kFailedStartCleanupLimit = 15s;
constexpr std::size_t kMaxLogLine = std::size_t{1} << 20;  // 1 MiB

// Uses the wall clock and not the steady one, because the result is compared with timestamps that
// the core reports.
std::int64_t unixMillis(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
      .count();
}

// The first bootstrap address wins over the host name, which spares a name lookup when an address
// is already known.
std::string endpointHost(const RuntimeConfig& cfg) {
  return cfg.Server.BootstrapIPs.empty() ? cfg.Server.Host : cfg.Server.BootstrapIPs.front();
}

// Empty for a private profile, so its endpoint does not show up in the status.
std::string statusBootstrapIP(const RuntimeConfig& cfg) {
  return cfg.IsPrivateProfile() ? std::string() : endpointHost(cfg);
}

// Returns a reference in both cases, to a static empty list when no rule sets are configured.
// Otherwise the reference points into cfg and must not outlive it.
const std::vector<desktopruntime::GeoRuleSetFile>& geoFiles(const RuntimeConfig& cfg) {
  static const std::vector<desktopruntime::GeoRuleSetFile> none;
  return cfg.Routing.GeoRuleSets ? cfg.Routing.GeoRuleSets->Files : none;
}

// Each call starts a new limit, so several clean-up steps in a row each get the full 15 s.
Context cleanupContext(const Context& ctx) {
  return Context::withTimeout(Context::detached(ctx), kFailedStartCleanupLimit);
}

}  // namespace

// One record exists for each adopted session, shared by the supervisor and that session's
// watchers. Comparing its pointer with teardown_ tells whether a caller still means the current
// session. It stays in teardown_ after the session has ended, so a later Stop can return the same
// result.
struct XraySupervisor::Teardown {
  // Serialises the teardown calls of one session.
  std::mutex finishMu;
  // Guarded by finishMu.
  bool ran = false;
  // Combined result of the teardown, handed again to each later caller for this session.
  Error err;
  // Guarded by the supervisor's mu_.
  std::shared_ptr<GeoWarmup> warm;
  // Why the session ended. The first caller of finishSession fills it in and later ones leave it,
  // so a stop that follows a crash does not hide the crash.
  struct Exit {
    bool expected = false;
    // The child that ended by itself, or null for a requested stop; the teardown does not stop
    // this one again.
    std::shared_ptr<ProcessHandle> process;
    std::string label;
    qm::Status err;
  };
  std::optional<Exit> exit;
};

// The flag is shared with the thread so that finished tasks can be found without blocking.
// Destroying a Task joins its thread.
struct XraySupervisor::Task {
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

std::string socksAddress(std::int64_t port) {
  return fmt::format("127.0.0.1:{}", port);
}

// Matches the phrases anywhere in the line, so any message containing " accepted " with its spaces
// counts as a connection line and is left out of the log.
bool isConnectionLogLine(std::string_view line) {
  return line.find(" accepted ") != std::string_view::npos ||
         line.find("\"msg\":\"[TCP]") != std::string_view::npos ||
         line.find("\"msg\":\"[UDP]") != std::string_view::npos;
}

// Makes a single connection attempt; waitForSOCKSInbound does the repeating. Success means only
// that the port accepts TCP, as no SOCKS exchange takes place.
qm::Status waitForTCP(const Context& ctx, std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("invalid address {}", address));
  std::uint16_t port = 0;
  const auto portText = address.substr(colon + 1);
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text after the last colon must be a number that fits 16 bits: "80x" stops before the
  // end, 70000 is out of range and an empty port does not parse.
  if (ec != std::errc() || end != portText.data() + portText.size()) {
    return fail(fmt::format("invalid address {}", address));
  }
  // The 250 ms bound is a network timeout and runs on the real clock; the
  // caller's context still ends the attempt early.
  Context bounded =
      Context::linked(Context::withTimeout(Context::background(), kTCPProbeLimit), ctx);
  auto conn = socket::dialTcp(bounded, address.substr(0, colon), port, kTCPProbeLimit);
  if (!conn) return fail(conn.error());
  return {};
}

// Finds the local IPv4 address the system would use towards the server: it connects a UDP socket
// to the endpoint and reads back the socket's own address. An unreachable network carries a code
// of its own, which chooseXrayLane uses to tell an offline machine from a bad endpoint.
Result<std::string> resolveXrayOutboundBindIP(const Context& ctx, const RuntimeConfig& cfg) {
  const std::string host = endpointHost(cfg);
  if (host.empty() || cfg.Server.Port <= 0 || cfg.Server.Port > 65535) {
    return fail("xray selected endpoint is incomplete");
  }
  // An address is taken as it is; a host name is resolved within the 2 s
  // (and the caller's context), since the supervisor's start holds its lock
  // meanwhile. A lookup that outlives the bound is abandoned.
  std::optional<net::Address> address;
  if (auto literal = net::Address::parse(host)) address = *literal;
  if (!address) {
    const Context bounded =
        Context::linked(Context::withTimeout(Context::background(), kOutboundBindLimit), ctx);
    auto found = tunnel::systemHostResolver()->LookupIP(bounded, host);
    if (!found) return fail(fmt::format("dial udp {}: {}", host, found.error().text()));
    if (found->empty()) return fail(fmt::format("dial udp {}: no such host", host));
    address = found->front();
  }
  sockaddr_storage remote{};
  socklen_t remoteLen = 0;
  const net::Address target = address->unmap();
  if (target.is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&remote);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(cfg.Server.Port));
    const auto bytes = target.as4();
    std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
    remoteLen = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&remote);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(cfg.Server.Port));
    const auto bytes = target.as16();
    std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
    // A link-local address is ambiguous without its interface. An unknown zone name gives index 0,
    // which means no scope.
    if (!target.zone().empty()) in6->sin6_scope_id = ::if_nametoindex(target.zone().c_str());
    remoteLen = sizeof(sockaddr_in6);
  }
  // Connecting a UDP socket sends nothing; it only picks the route.
  process::UniqueFd fd(::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(fmt::format("dial udp {}: {}", host, std::strerror(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), remoteLen) != 0) {
    // Saved at once, since the formatting that follows may change errno.
    const int err = errno;
    Error failure(fmt::format("dial udp {}: {}", host, std::strerror(err)));
    // No route at all: the machine is offline, which is no fault of the
    // endpoint.
    if (err == ENETUNREACH) failure = failure.withCode(std::string(kNoRouteCode));
    return fail(std::move(failure));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return fail(fmt::format("unexpected local address {}", "unknown"));
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return std::string(buf);
  }
  if (local.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
    // The last four of the sixteen bytes hold the IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof(buf));
      return std::string(buf);
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    // The caller needs an IPv4 address to bind to, so a route that uses a real IPv6 source address
    // counts as a failure.
    return fail(fmt::format("selected local address is not IPv4: {}", buf));
  }
  return fail(fmt::format("unexpected local address {}", "sockaddr"));
}

// Most hooks fall back to the real implementation when left empty. The launcher, the core check,
// the network configurators and the native TUN options have no fallback; they may stay empty and
// are tested where they are used.
XraySupervisor::XraySupervisor(XraySupervisorOptions o)
    : logger_(o.Logger ? std::move(o.Logger) : [](std::string_view) {}),
      outboundBindIP_(o.OutboundBindIP ? std::move(o.OutboundBindIP)
                                       : decltype(outboundBindIP_)(&resolveXrayOutboundBindIP)),
      verifyAWGCore_(std::move(o.VerifyAWGCore)),
      binaryPath_(std::move(o.BinaryPath)),
      configPath_(std::move(o.ConfigPath)),
      assetDirectory_(o.AssetDirectory),
      tun2socksBinaryPath_(std::move(o.Tun2SocksBinaryPath)),
      launcher_(std::move(o.Launcher)),
      writer_(o.Writer ? std::move(o.Writer) : std::make_shared<contracts::AtomicWriter>()),
      networkConfigurator_(std::move(o.NetworkConfigurator)),
      nativeNetworkConfigurator_(std::move(o.NativeNetworkConfigurator)),
      nativeTUN_(std::move(o.NativeTUN)),
      apiCommand_(o.APICommand ? std::move(o.APICommand) : XrayAPICommand(&execXrayAPI)),
      statsQuery_(o.StatsQuery ? std::move(o.StatsQuery) : XrayStatsQuery(&execXrayStatsQuery)),
      tunnelInterfaceName_(o.TunnelInterfaceName.empty() ? std::string(kDefaultTunnelInterface)
                                                         : std::move(o.TunnelInterfaceName)),
      socksReadyProbe_(o.SOCKSReadyProbe ? std::move(o.SOCKSReadyProbe) : &waitForTCP),
      newDNSFilteringForwarder_(o.NewDNSFilteringForwarder ? std::move(o.NewDNSFilteringForwarder)
                                                           : dnsFilteringForwarderFactory()),
      addCoreControl_(o.AddCoreControl ? std::move(o.AddCoreControl)
                                       : CoreControlAdder(&addCoreControl)),
      enableAWGTelemetryStats_(o.EnableAWGTelemetryStats
                                   ? std::move(o.EnableAWGTelemetryStats)
                                   : AWGStatsEnabler(&enableAWGTelemetryStats)) {
  // Without an absolute asset directory there is no geo store, even if one was passed in, and
  // sessions run without geo rule sets. The store gets logger_ because o.Logger has already been
  // moved from.
  if (!o.AssetDirectory.empty() && std::filesystem::path(o.AssetDirectory).is_absolute()) {
    geoRuleSets_ = o.GeoRuleSets ? std::move(o.GeoRuleSets)
                                 : std::make_shared<GeoStore>(o.AssetDirectory, logger_);
  }
  status_.Phase = Phase::Idle;
  status_.Protocol = "xray.reality";
  status_.ConfigPath = configPath_;
  // A negative code means that no exit has been recorded.
  status_.ExitCode = -1;
}

XraySupervisor::~XraySupervisor() {
  (void)Stop(Context::withTimeout(Context::background(), kFailedStartCleanupLimit));
  // A teardown that could not finish (a geo warm-up that would not end)
  // leaves children behind; their watchers must be able to end.
  std::shared_ptr<ProcessHandle> xray;
  std::shared_ptr<ProcessHandle> tun;
  {
    // The handles are copied and the lock is released before stopping, because a watcher needs mu_
    // as soon as its child ends.
    std::shared_lock lock(mu_);
    xray = process_;
    tun = tun2socksProcess_;
  }
  for (const auto& child : {tun, xray}) {
    if (child)
      (void)child->Stop(Context::withTimeout(Context::background(), kFailedStartCleanupLimit));
  }
  // The tasks use this object, so they must all have ended before its members are destroyed.
  std::vector<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

// The log reader threads call the same logger directly, so the function supplied must cope with
// concurrent calls.
void XraySupervisor::log(std::string_view line) const {
  if (logger_) logger_(line);
}

// Runs fn on its own thread. Because the destructor joins it, fn must end once the child it serves
// has ended, and an exception leaving fn would terminate the program.
void XraySupervisor::spawnTask(std::move_only_function<void()> fn) {
  auto task = std::make_unique<Task>();
  task->thread = std::jthread([fn = std::move(fn), finished = task->finished]() mutable {
    fn();
    finished->store(true);
  });
  std::lock_guard lock(tasksMu_);
  tasks_.push_back(std::move(task));
}

// Collects threads left over from earlier sessions. Start calls it with mu_ held, which cannot
// deadlock: a task marked finished has already returned from its function and no longer waits for
// that lock.
void XraySupervisor::joinFinishedTasks() {
  std::vector<std::unique_ptr<Task>> done;
  {
    std::lock_guard lock(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->finished->load()) {
        done.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joins, outside the lock
}

namespace {

// Reads until the stream ends or fails. Lines that are not logged are still read, since a child
// blocks on writing once its pipe is full.
void streamLogs(process::UniqueFd fd, const std::function<void(std::string_view)>& log,
                const std::string& label, const std::string& stream) {
  process::LineReader reader(std::move(fd), kMaxLogLine);
  while (true) {
    auto line = reader.next();
    if (!line) {
      log(fmt::format("{} {} stream error: {}", label, stream, line.error().text()));
      return;
    }
    // An empty result without an error marks the end of the stream.
    if (!*line) return;
    if (isConnectionLogLine(**line)) continue;
    log(fmt::format("{} {}: {}", label, stream, **line));
  }
}

// A private profile's output is never logged, yet it has to be drained so that the core does not
// stall on a full pipe.
void discardPrivateProcessLog(process::UniqueFd fd) {
  process::LineReader reader(std::move(fd), kMaxLogLine);
  (void)reader.discardRest();
}

}  // namespace

// Probes the inlet until it answers, the core exits, the context ends or 12 s have passed on the
// context's clock. The deadline is tested after a probe, so the last attempt may finish a little
// later than that.
qm::Status XraySupervisor::waitForSOCKSInbound(const Context& ctx, ProcessHandle& xray,
                                               std::int64_t port) {
  Clock& clock = ctx.clock();
  const auto deadline = clock.steadyNow() + kSOCKSWaitLimit;
  const std::string address = socksAddress(port);
  while (true) {
    // ExitCode is negative while the process runs. Checking it before each probe reports a core
    // that failed at once with its code, instead of waiting out the limit.
    if (int code = xray.ExitCode(); code >= 0) {
      return fail(
          fmt::format("xray exited before socks inbound became ready (exit_code={})", code));
    }
    auto probed = socksReadyProbe_(ctx, address);
    // A successful probe counts even if the context ended meanwhile, as the context is examined
    // only after a failure.
    if (probed) return {};
    if (ctx.done()) return fail(ctx.err());
    // Returns the last probe's error, which says more than a plain timeout would.
    if (clock.steadyNow() >= deadline) return fail(probed.error());
    // The pause between attempts is not cut short by the context; the
    // context is checked after the next attempt.
    (void)clock.sleep(Context::detached(ctx), kSOCKSWaitStep);
  }
}

// What Start settles before anything is launched, and what the launch
// yields; a forwarder the session did not adopt is closed on every way out.
struct XraySupervisor::StartPlan {
  bool native = false;
  bool smartAWG = false;
  bool privateProfile = false;
  // Set on the native lane only.
  std::optional<compiler::NativeTUNOptions> sessionTUN;
  // Empty on the native lane, and on the legacy lane when the lookup failed.
  std::string bindIP;
  bool legacyInlet = false;
  // True when the rule set files can be used by this start; geoBootstrap is already true when
  // files are configured and a store exists. A first run can therefore have the second without the
  // first.
  bool geoReady = false;
  bool geoBootstrap = false;
  bool socksWanted = false;
  compiler::SOCKSEndpoint endpoint;
  std::shared_ptr<DNSFilteringForwarder> forwarder;
  std::string document;
  std::string proxyTag;
  // Filled on the native and Smart AWG lanes only. Elsewhere it stays empty, and controlUsable
  // then keeps telemetry from querying the core.
  compiler::SOCKSEndpoint control;
  // The launch.
  std::int64_t startedAtMs = 0;
  std::shared_ptr<ProcessHandle> xray;
  std::optional<LaunchedProcess> tun;

  StartPlan() = default;
  // Two copies would both close the same forwarder, so copying is ruled out.
  StartPlan(const StartPlan&) = delete;
  StartPlan& operator=(const StartPlan&) = delete;
  ~StartPlan() {
    if (forwarder) forwarder->Close();
  }
};

// Runs the stages in the order their results are needed: the lane, the inlets, the document that
// names their ports, then the processes and the network. The supervisor's session fields are first
// written in adoptXraySession, so a failed stage leaves them as they were.
qm::Status XraySupervisor::Start(const Context& ctx, const RuntimeConfig& cfg) {
  // The supervisor lock is held from the checks to the adoption, so no
  // other call sees a half-started session. The context is looked at here
  // once; after that each launch and wait honours it on its own.
  std::unique_lock lock(mu_);
  if (ctx.done()) return fail(ctx.err());
  if (!launcher_) return fail("xray supervisor requires a process launcher");
  // A session whose teardown has begun but not finished also blocks a new start, until a later
  // Stop completes it.
  if (process_ || tun2socksProcess_ || stopping_) return fail("xray process is already running");
  joinFinishedTasks();

  StartPlan plan;
  if (auto st = chooseXrayLane(ctx, cfg, plan); !st) return st;
  if (auto st = planXrayInlets(cfg, plan); !st) return st;
  if (auto st = compileXrayDocument(cfg, plan); !st) return st;

  // Readable by the owner only, as the document carries the credentials of the session's
  // endpoints.
  if (auto written = writer_->WriteFile(configPath_, plan.document, 0600); !written) return written;
  // A private profile's session file holds its credentials: it never
  // outlives the start.
  struct SessionFileGuard {
    const std::string* path;
    bool active;
    ~SessionFileGuard() {
      if (!active) return;
      // The overload with an error code does not throw, which matters inside a destructor.
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
  } sessionFileGuard{&configPath_, plan.privateProfile};

  if (auto st = launchXrayProcesses(ctx, plan); !st) return st;
  auto configurator = configureXrayNetwork(ctx, cfg, plan);
  if (!configurator) return fail(configurator.error());
  adoptXraySession(ctx, cfg, plan, std::move(*configurator));
  return {};
}

qm::Status XraySupervisor::chooseXrayLane(const Context& ctx, const RuntimeConfig& cfg,
                                          StartPlan& plan) {
  // Yields the lane (native TUN, Smart AWG, legacy) with its core checked
  // and, off the native lane, the outbound bind address.
  plan.native = cfg.WindowsNativeTUN;
  plan.smartAWG = cfg.Protocol == "amneziawg";
  plan.privateProfile = cfg.IsPrivateProfile();
  if (plan.smartAWG) {
    // Smart AWG needs a matching configuration, excludes the native lane and cannot go on without
    // a way to check the core binary.
    if (!cfg.IsSmartAWG() || plan.native || !verifyAWGCore_) {
      return fail("awg_smart_core_unavailable");
    }
    if (auto checked = verifyAWGCore_(binaryPath_); !checked) return checked;
  }
  if (plan.native && !nativeTUN_) {
    return fail("xray native TUN configuration does not match service mode");
  }
  if (plan.native) plan.sessionTUN = nativeTUN_;

  if (!plan.native) {
    // A failed lookup ends a Smart AWG start, but on the legacy lane it is only logged, and the
    // document is then compiled without a bind address.
    auto bound = outboundBindIP_(ctx, cfg);
    if (bound) {
      plan.bindIP = *bound;
    } else if (plan.smartAWG) {
      const Error& err = bound.error();
      // Without a route the machine is offline, as the Xray lane reads it
      // once its network is configured; any other failure keeps the
      // system's own reason.
      if (firstCode(err) == kNoRouteCode) {
        return fail(tunnel::reconnectError(kNoRouteCode, err.text(), false).withCause(err));
      }
      return fail(wrapf(err, "awg_endpoint_bind_failed: {}", err));
    } else {
      log(fmt::format("xray outbound bind IP unavailable: {}", bound.error().text()));
    }
  }
  return {};
}

qm::Status XraySupervisor::planXrayInlets(const RuntimeConfig& cfg, StartPlan& plan) {
  // Yields the session's SOCKS inlet (for tun2socks or the geo rule-set
  // download) and the DNS filtering forwarder behind it.
  const auto& files = geoFiles(cfg);
  // tun2socks is used only off the native lane and only when its binary is configured.
  plan.legacyInlet = !plan.native && !tun2socksBinaryPath_.empty();
  plan.geoReady = geoRuleSets_ && !files.empty() && geoRuleSets_->Ready(files);
  // The inlet is needed even when the files are ready, because the warm-up started after adoption
  // uses it as its path.
  plan.geoBootstrap = geoRuleSets_ && !files.empty();
  plan.socksWanted = plan.legacyInlet || plan.geoBootstrap;

  if (plan.socksWanted) {
    // The endpoint is new for each session and is shared by the document, tun2socks, the forwarder
    // and the geo warm-up.
    auto made = compiler::NewSessionSOCKSEndpoint();
    if (!made) {
      return fail(wrapf(made.error(), "allocate xray socks endpoint: {}", made.error().text()));
    }
    plan.endpoint = *made;
  }
  if (!files.empty() && !plan.geoReady) log("geo rule sets not ready; inline smart rules only");

  if (cfg.DNS.Filtering) {
    // Filtering works through the inlet that tun2socks feeds, so a native session that asks for it
    // is refused rather than started unfiltered.
    if (!plan.legacyInlet) return fail("DNS filtering requires the tunnel SOCKS inlet");
    if (!newDNSFilteringForwarder_) return fail("DNS filtering forwarder is unavailable");
    // Made before the core is launched, because its local port has to go into the compiled
    // document.
    auto made = newDNSFilteringForwarder_(*cfg.DNS.Filtering, plan.endpoint);
    if (!made) return fail(made.error());
    plan.forwarder = *made;
  }
  return {};
}

qm::Status XraySupervisor::compileXrayDocument(const RuntimeConfig& cfg, StartPlan& plan) {
  // Yields the session's document, with the core control endpoint and the
  // telemetry counters where the lane needs them.
  compiler::XrayCompileOptions options;
  options.AllowSignedTransport = true;
  options.NativeTUN = plan.sessionTUN;
  // 0 tells the compiler that no forwarder is present.
  options.DNSForwarderPort = plan.forwarder ? plan.forwarder->LocalPort() : 0;
  options.OutboundBindIP = plan.bindIP;
  options.SOCKSInbound = plan.socksWanted;
  options.SOCKS = plan.endpoint;
  options.GeoRuleSetsReady = plan.geoReady;
  options.GeoBootstrapSOCKS = plan.geoBootstrap;
  auto compiled = compiler::XrayCompiler{}.CompileWithOptions(cfg, options);
  if (!compiled) return fail(compiled.error());
  plan.document = std::move(*compiled);

  // On the generation-numbered lane the first outbound is proxy-b5-0, and SwapCore counts on from
  // there: the first swap adds proxy-b5-1. This tag is also the one telemetry asks about.
  plan.proxyTag = (plan.smartAWG || plan.privateProfile) ? "proxy" : "proxy-b5-0";
  if (plan.native || plan.smartAWG) {
    // Separate from the session's SOCKS inlet, so control calls and tunnel traffic do not share an
    // endpoint.
    auto made = compiler::NewSessionSOCKSEndpoint();
    if (!made) return fail("allocate core control endpoint failed");
    plan.control = *made;
    if (addCoreControl_) {
      auto added = addCoreControl_(plan.document, plan.control, plan.smartAWG, plan.proxyTag);
      if (!added) return fail("configure core control endpoint failed");
      plan.document = std::move(*added);
    }
  }
  // Works on the document that already holds the control endpoint, so both changes reach the file.
  if (plan.smartAWG && enableAWGTelemetryStats_) {
    auto enabled = enableAWGTelemetryStats_(plan.document);
    if (!enabled) return fail(enabled.error());
    plan.document = std::move(*enabled);
  }
  return {};
}

qm::Status XraySupervisor::launchXrayProcesses(const Context& ctx, StartPlan& plan) {
  // Yields a running core whose SOCKS inlet answers and, on the legacy
  // lane, tun2socks in front of it; a failure leaves nothing running.
  plan.startedAtMs = unixMillis(ctx.clock());
  auto xray = launcher_->Start(ctx, binaryPath_, {"run", "-config", configPath_});
  if (!xray) return fail(wrapf(xray.error(), "launch xray: {}", xray.error().text()));
  plan.xray = xray->handle;
  // Uses a clean-up context, since the failure may well be the end of the start's own context.
  auto stopXray = [&] { (void)plan.xray->Stop(cleanupContext(ctx)); };
  // The readers start before the wait for the inlet; otherwise a talkative core could fill its
  // pipe and never become ready.
  for (auto [fd, stream] :
       {std::pair{&xray->stdoutReader, "stdout"}, std::pair{&xray->stderrReader, "stderr"}}) {
    if (plan.privateProfile) {
      spawnTask([fd = std::move(*fd)]() mutable { discardPrivateProcessLog(std::move(fd)); });
    } else {
      spawnTask([this, fd = std::move(*fd), stream = std::string(stream)]() mutable {
        streamLogs(std::move(fd), logger_, "xray", stream);
      });
    }
  }

  // Without an inlet there is nothing to probe, and the start relies on the exit check after the
  // network set-up.
  if (plan.socksWanted) {
    if (auto ready = waitForSOCKSInbound(ctx, *plan.xray, plan.endpoint.Port); !ready) {
      stopXray();
      return fail(wrapf(ready.error(), "wait for xray socks inbound: {}", ready.error().text()));
    }
  }

  if (plan.legacyInlet) {
    const std::string proxy = loopbackProxyURL("socks5", plan.endpoint);
    // Launched only once the inlet answers, because it forwards the tunnel's traffic there.
    auto launched = launcher_->Start(ctx, tun2socksBinaryPath_,
                                     {"-device", "tun://" + tunnelInterfaceName_, "-proxy", proxy});
    if (!launched) {
      stopXray();
      return fail(wrapf(launched.error(), "launch tun2socks: {}", launched.error().text()));
    }
    plan.tun = std::move(*launched);
  }
  return {};
}

// Sets up the tunnel network and checks that the core lived through it. On failure it undoes
// everything the start has launched, since no watcher exists yet to do so.
Result<std::shared_ptr<XrayNetworkConfigurator>> XraySupervisor::configureXrayNetwork(
    const Context& ctx, const RuntimeConfig& cfg, const StartPlan& plan) {
  // Yields the session's network configurator (none when the service has
  // none) with the tunnel network set up and the core still running.
  auto stopTun = [&] {
    if (plan.tun) (void)plan.tun->handle->Stop(cleanupContext(ctx));
  };
  // A native session without a native configurator uses the general one.
  std::shared_ptr<XrayNetworkConfigurator> configurator =
      (plan.native && nativeNetworkConfigurator_) ? nativeNetworkConfigurator_
                                                  : networkConfigurator_;
  if (configurator) {
    // A configurator that is also a factory supplies a separate object for each session, so one
    // session's state does not carry over to the next. The shared one stays alive through the
    // supervisor's own field while the local pointer is replaced.
    if (auto* factory = sessionFactoryOf(configurator.get()))
      configurator = factory->NewXraySession();
  }
  if (configurator) {
    if (auto configured = configurator->ConfigureXray(ctx, cfg, tunnelInterfaceName_);
        !configured) {
      // tun2socks goes first because it depends on the core. The network is cleaned up even though
      // its configuration failed, as part of it may already be in place.
      stopTun();
      (void)plan.xray->Stop(cleanupContext(ctx));
      (void)configurator->CleanupXray(cleanupContext(ctx), cfg, tunnelInterfaceName_);
      return fail(wrapf(configured.error(), "configure xray tunnel network: {}",
                        configured.error().text()));
    }
  }
  // Setting up the network takes time in which the core may have died. Adopting it then would
  // report a running session with no core behind it.
  if (plan.xray->ExitCode() >= 0) {
    if (configurator)
      (void)configurator->CleanupXray(cleanupContext(ctx), cfg, tunnelInterfaceName_);
    stopTun();
    return fail("xray exited during tunnel setup");
  }
  return configurator;
}

void XraySupervisor::adoptXraySession(const Context& ctx, const RuntimeConfig& cfg, StartPlan& plan,
                                      std::shared_ptr<XrayNetworkConfigurator> configurator) {
  // Makes the started session the supervisor's own (mu_ held) and starts
  // its geo warm-up, log readers and exit watchers.
  auto td = std::make_shared<Teardown>();
  teardown_ = td;
  process_ = plan.xray;
  tun2socksProcess_ = plan.tun ? plan.tun->handle : nullptr;
  activeConfig_ = cfg;
  // Makes a telemetry query that is still under way for an earlier session drop its result.
  ++configEpoch_;
  coreControl_ = plan.control;
  coreProxyTag_ = plan.proxyTag;
  coreGeneration_ = 0;
  coreProcessStartedAtMs_ = plan.startedAtMs;
  nativeGeoReady_ = plan.geoReady;
  sessionSOCKS_ = plan.endpoint;
  geoBootstrapSOCKS_ = plan.geoBootstrap;
  activeNetworkConfigurator_ = std::move(configurator);
  dnsFiltering_ = std::move(plan.forwarder);  // adopted: the plan no longer closes it
  stopping_ = false;
  // Kept for the watchers, which build their own contexts and should run on the same clock as the
  // start.
  clock_ = ctx.clockPtr();
  // Replaced as a whole, so the last error and telemetry of an earlier session do not carry over.
  status_ = tunnel::EngineStatus{};
  status_.Phase = Phase::Running;
  status_.Running = true;
  status_.ExitCode = -1;
  status_.Protocol = cfg.Protocol;
  status_.SessionID = cfg.SessionID;
  status_.ServerID = cfg.Server.ServerID;
  status_.ConfigPath = configPath_;
  status_.BootstrapIP = statusBootstrapIP(cfg);

  if (plan.geoBootstrap) {
    // Detached, because the warm-up goes on after Start has returned and its caller's context has
    // ended. Failing to start it costs only the rule set update, so it is logged and the session
    // goes on.
    auto warm = geoRuleSets_->StartWarm(Context::detached(ctx), plan.endpoint, geoFiles(cfg));
    if (warm) {
      td->warm = *warm;
    } else {
      log("geo rule set unavailable stage=transport file=unknown");
    }
  }
  if (plan.tun) {
    for (auto [fd, stream] : {std::pair{&plan.tun->stdoutReader, "stdout"},
                              std::pair{&plan.tun->stderrReader, "stderr"}}) {
      spawnTask([this, fd = std::move(*fd), stream = std::string(stream)]() mutable {
        streamLogs(std::move(fd), logger_, "tun2socks", stream);
      });
    }
    spawnTask([this, td, h = plan.tun->handle] { watchProcess(td, h, "tun2socks"); });
  }
  // A watcher whose child dies immediately still waits for mu_, which Start holds until it
  // returns, so it sees the fully adopted session.
  spawnTask([this, td, h = plan.xray] { watchProcess(td, h, "xray"); });
}

// Turns the end of a child into the end of the whole session: when either process exits, the other
// is stopped too.
void XraySupervisor::watchProcess(std::shared_ptr<Teardown> td,
                                  std::shared_ptr<ProcessHandle> child, std::string label) {
  const qm::Status waited = child->Wait();
  std::shared_ptr<Clock> clock;
  {
    std::shared_lock lock(mu_);
    // Once a teardown has finished, the handles are reset and the watcher has nothing to do. If a
    // stop is still running, the watcher goes on and waits in finishSession for the stored result.
    if (teardown_ != td || (child != process_ && child != tun2socksProcess_)) return;
    clock = clock_;
  }
  Context ctx = Context::withTimeout(clock ? Context::background(clock) : Context::background(),
                                     kWatcherTeardownLimit);
  (void)finishSession(ctx, td, child, label, waited);
}

// Ends the session that td stands for. A null exited means a requested stop, otherwise it is the
// child that ended by itself. The caller must not hold mu_, which is taken several times here and
// released around the slow steps.
qm::Status XraySupervisor::finishSession(const Context& ctx, const std::shared_ptr<Teardown>& td,
                                         const std::shared_ptr<ProcessHandle>& exited,
                                         std::string_view label, const qm::Status& waitResult) {
  // Held to the end, so a second caller waits for the first one and then returns its result
  // instead of tearing down in parallel.
  std::lock_guard finish(td->finishMu);
  std::shared_ptr<GeoWarmup> warm;
  {
    std::unique_lock lock(mu_);
    if (teardown_ != td) return {};
    // No child left and no stop pending means that this session was already taken apart.
    if (!process_ && !tun2socksProcess_ && !stopping_) {
      if (td->err) return fail(td->err);
      return {};
    }
    if (!td->exit) {
      // An exit counts as expected when a stop was already under way: if Stop sets stopping_ and
      // the core then exits, its watcher does not report a crash.
      td->exit = Teardown::Exit{stopping_ || !exited, exited, std::string(label), waitResult};
    }
    // Set before the slow steps, so that Start refuses and telemetry ignores the session from here
    // on.
    stopping_ = true;
    status_.Running = false;
    warm = td->warm;
  }
  if (warm) {
    // The warm-up runs through the core's inlet, so it ends before the core does. If it does not
    // end in time, nothing has been taken apart yet: ran is still false and stopping_ stays set,
    // and a later Stop starts again from here.
    if (auto stopped = warm->Stop(Context::withTimeout(ctx, kGeoWarmStopLimit)); !stopped) {
      return stopped;
    }
  }
  if (!td->ran) {
    // Set before the work, so the steps below run once for each record and later calls return the
    // stored result.
    td->ran = true;
    std::shared_ptr<ProcessHandle> xray;
    std::shared_ptr<ProcessHandle> tun;
    std::optional<RuntimeConfig> cfg;
    std::shared_ptr<XrayNetworkConfigurator> configurator;
    std::shared_ptr<DNSFilteringForwarder> forwarder;
    Teardown::Exit exit;
    {
      std::unique_lock lock(mu_);
      if (teardown_ != td) return {};
      stopping_ = true;
      status_.Running = false;
      forwarder = std::move(dnsFiltering_);
      dnsFiltering_.reset();
      // Closed under mu_ and already removed from the field, so Status no longer reads counters
      // from it.
      if (forwarder) forwarder->Close();
      // Copied and not moved: the fields stay filled until the teardown is complete, which keeps a
      // new start out.
      xray = process_;
      tun = tun2socksProcess_;
      cfg = activeConfig_;
      configurator = activeNetworkConfigurator_;
      exit = *td->exit;
    }
    Error tunErr;
    Error xrayErr;
    Error cleanupErr;
    // tun2socks stops before the core it feeds, and the network is cleaned up last. A failing step
    // does not skip the next one; the errors are collected.
    if (tun && tun != exit.process) {
      if (auto s = tun->Stop(ctx); !s) tunErr = s.error();
    }
    if (xray && xray != exit.process) {
      if (auto s = xray->Stop(ctx); !s) xrayErr = s.error();
    }
    if (configurator && cfg) {
      if (auto s = configurator->CleanupXray(ctx, *cfg, tunnelInterfaceName_); !s) {
        cleanupErr = s.error();
      }
    }
    Error exitErr;
    int exitCode = 0;
    // Only an unexpected exit brings in the child's code. A core that ends with 23 gives "xray
    // exited with code 23", the phase Error and ExitCode 23, whereas a requested stop records 0.
    if (!exit.expected && exit.process) {
      exitCode = exit.process->ExitCode();
      // A failure of the wait itself takes precedence over the exit code.
      if (!exit.err) {
        exitErr = exit.err.error();
      } else if (exitCode != 0) {
        exitErr = errorf("{} exited with code {}", exit.label, exitCode);
      }
    }
    // The exit comes first, being the cause, followed by the clean-up and stop errors. If all are
    // empty, the session ends without an error.
    td->err = join({exitErr, cleanupErr, tunErr, xrayErr});
    {
      std::unique_lock lock(mu_);
      // All session fields change under one lock, so Status sees the session either whole or gone.
      // teardown_ is left in place for later Stop calls.
      process_.reset();
      tun2socksProcess_.reset();
      activeNetworkConfigurator_.reset();
      sessionSOCKS_ = {};
      geoBootstrapSOCKS_ = false;
      stopping_ = false;
      if (cfg) {
        status_.ServerID = cfg->Server.ServerID;
        status_.BootstrapIP = statusBootstrapIP(*cfg);
      }
      activeConfig_.reset();
      status_.Running = false;
      status_.ExitCode = exitCode;
      status_.Phase = td->err ? Phase::Error : Phase::Stopped;
      status_.LastError = td->err ? td->err.text() : std::string();
    }
  }
  if (td->err) return fail(td->err);
  return {};
}

// Stopping twice is harmless: without any session it only resets the status, and after a finished
// one it returns the result already stored.
qm::Status XraySupervisor::Stop(const Context& ctx) {
  std::shared_ptr<Teardown> td;
  {
    std::unique_lock lock(mu_);
    if (!teardown_) {
      status_.Phase = Phase::Stopped;
      status_.LastError.clear();
      status_.ExitCode = 0;
      status_.Running = false;
      return {};
    }
    // Set before finishSession is entered, so a child that exits at this moment counts as stopped
    // on request.
    if (process_ || tun2socksProcess_) stopping_ = true;
    td = teardown_;
  }
  return finishSession(ctx, td, nullptr, "", {});
}

// Works on a copy and leaves status_ untouched, so a network error shown here disappears again
// once the configurator reports the network as healthy.
tunnel::EngineStatus XraySupervisor::Status() {
  std::shared_lock lock(mu_);
  tunnel::EngineStatus s = status_;
  // Telemetry belongs to a running core. It is dropped from the copy as soon as the core has
  // exited, even before the watcher has updated the state.
  const bool live = process_ && !stopping_ && status_.Running && process_->ExitCode() < 0;
  if (!live) {
    s.PrivateProxyTelemetry.reset();
    s.AWGTelemetry.reset();
  }
  if (status_.Running && activeNetworkConfigurator_) {
    if (auto* health = networkHealthOf(activeNetworkConfigurator_.get())) {
      if (auto h = health->XrayNetworkError(); !h) {
        s.Phase = Phase::Error;
        s.LastError = h.error().text();
      }
    }
  }
  if (dnsFiltering_) {
    s.ShieldBlockedResponses = dnsFiltering_->BlockedResponses();
    s.FilteringDegraded = dnsFiltering_->Degraded();
  }
  return s;
}

void XraySupervisor::CheckDNSFiltering(const Context& ctx) {
  std::shared_ptr<DNSFilteringForwarder> forwarder;
  {
    std::shared_lock lock(mu_);
    forwarder = dnsFiltering_;
  }
  // Called without the lock. The shared pointer keeps the forwarder alive if the session ends
  // meanwhile.
  if (forwarder) forwarder->ScheduleHealthCheck(ctx);
}

// Runs one core API command; SwapCore calls it with mu_ held. The session's control endpoint is
// handed over in the environment rather than in the arguments.
qm::Status XraySupervisor::coreAPILocked(const Context& ctx, std::string_view command,
                                         const std::vector<std::string>& args) {
  Context bounded = Context::withTimeout(ctx, kCoreAPILimit);
  std::vector<std::string> argv = {"api", std::string(command), "--timeout=3",
                                   "--server=0.0.0.0:1"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env =
      coreControlEnvironment(process::currentEnvironment(), coreControl_);
  if (geoRuleSets_) {
    auto withAssets = XrayAssetEnvironment(env, assetDirectory_);
    if (!withAssets) return fail(withAssets.error());
    env = std::move(*withAssets);
  }
  return apiCommand_(bounded, binaryPath_, argv, env);
}

// Moves a running native core to another server without restarting it: the new outbound is added
// under a new tag, the routing follows, and the old outbound is removed. mu_ is held throughout,
// so Stop and Status wait, for up to 5 s on each of the three commands.
qm::Status XraySupervisor::SwapCore(const Context& ctx, const RuntimeConfig& cfg) {
  std::unique_lock lock(mu_);
  if (ctx.done()) return fail(ctx.err());
  if (!activeConfig_ || !process_ || process_->ExitCode() >= 0 || stopping_ || !nativeTUN_) {
    return fail("core swap unavailable");
  }
  if (tunnel::CoreSwapDecision(status_.Running, true, *activeConfig_, cfg) != "compatible") {
    return fail("core swap incompatible");
  }
  if (activeNetworkConfigurator_) {
    if (auto* health = networkHealthOf(activeNetworkConfigurator_.get())) {
      // While the network set-up reports an error, the traffic's protection is not assured, so the
      // swap is refused.
      if (!health->XrayNetworkError()) return fail("core swap network protection unavailable");
    }
  }
  if (teardown_ && teardown_->warm) {
    // The old warm-up is ended first, so it does not change the rule set files while their
    // readiness is read below. A new one starts after the swap.
    if (auto stopped = teardown_->warm->Stop(Context::withTimeout(ctx, kGeoWarmStopLimit));
        !stopped) {
      return stopped;
    }
    teardown_->warm.reset();
  }
  const auto& files = geoFiles(cfg);
  const bool geoReady = geoRuleSets_ && !files.empty() && geoRuleSets_->Ready(files);
  if (ctx.done()) return fail(ctx.err());

  compiler::XrayCompileOptions options;
  options.AllowSignedTransport = true;
  options.NativeTUN = nativeTUN_;
  options.SOCKSInbound = geoBootstrapSOCKS_;
  options.GeoBootstrapSOCKS = geoBootstrapSOCKS_;
  options.SOCKS = sessionSOCKS_;
  options.GeoRuleSetsReady = geoReady;
  // Both configurations are compiled with the same options except for geo readiness, where each
  // uses its own value. Comparing the two then shows whether anything differs that a swap cannot
  // change in a running core.
  auto next = compiler::XrayCompiler{}.CompileWithOptions(cfg, options);
  if (!next) return fail("core swap config invalid");
  options.GeoRuleSetsReady = nativeGeoReady_;
  auto current = compiler::XrayCompiler{}.CompileWithOptions(*activeConfig_, options);
  if (!current || !sameRetainedCoreConfig(*current, *next)) {
    return fail("core swap retained config changed");
  }

  // The number stays used whatever follows, so a retry never reuses a tag
  // the core may already carry.
  ++coreGeneration_;
  // If the first swap fails after using proxy-b5-1, the retry adds proxy-b5-2 and still removes
  // proxy-b5-0, since coreProxyTag_ changes only on success.
  const std::string tag = fmt::format("proxy-b5-{}", coreGeneration_);
  // Keeps the control endpoint of the running core, which goes on listening there.
  auto merged = addCoreControl_(*next, coreControl_, false, tag);
  if (!merged) return fail("core swap config invalid");
  // Parsing without exceptions yields a discarded value for bad input, which is tested next.
  nlohmann::json doc = nlohmann::json::parse(*merged, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("outbounds") ||
      !doc["outbounds"].is_array()) {
    return fail("core swap config invalid");
  }
  // Points into doc, so doc must stay unmodified until the outbound has been copied below.
  const nlohmann::json* outbound = nullptr;
  for (const auto& out : doc["outbounds"]) {
    if (out.is_object() && out.contains("tag") && out["tag"] == tag) outbound = &out;
  }
  if (!outbound) return fail("core swap outbound unavailable");

  const std::string outboundPath = configPath_ + ".b5-outbound";
  const std::string routingPath = configPath_ + ".b5-routing";
  // Removes both temporary files on every way out, including failures between the two writes.
  struct RemoveFiles {
    std::vector<std::string> paths;
    ~RemoveFiles() {
      std::error_code ec;
      for (const auto& p : paths) std::filesystem::remove(p, ec);
    }
  } removeFiles{{outboundPath, routingPath}};
  const nlohmann::json outboundDoc = {{"outbounds", nlohmann::json::array({*outbound})}};
  const nlohmann::json routingDoc = {
      {"routing", doc.contains("routing") ? doc["routing"] : nlohmann::json()}};
  if (!writer_->WriteFile(outboundPath, outboundDoc.dump(), 0600) ||
      !writer_->WriteFile(routingPath, routingDoc.dump(), 0600)) {
    return fail("core swap config write failed");
  }

  // Used once commands have been sent: the core may then hold only part of the change, so the
  // status shows an error even though the process still runs.
  const auto cancelled = [&] {
    status_.Phase = Phase::Error;
    status_.LastError = "core swap cancelled";
    return fail(ctx.err());
  };
  // The order matters. The rules may name the new outbound only once it exists, and the old one
  // may go only when the rules no longer need it.
  const std::pair<const char*, std::string> commands[] = {
      {"ado", outboundPath}, {"adrules", routingPath}, {"rmo", coreProxyTag_}};
  for (const auto& [command, arg] : commands) {
    if (auto ran = coreAPILocked(ctx, command, {arg}); !ran) {
      if (ctx.done()) return cancelled();
      return fail(fmt::format("core swap {} failed", command));
    }
  }
  if (ctx.done()) return cancelled();
  if (process_->ExitCode() >= 0) return fail("core exited during swap");
  // Written after the core has accepted all three commands, so the file does not describe a server
  // the core was never moved to.
  if (!writer_->WriteFile(configPath_, *merged, 0600)) return fail("core swap config write failed");

  // The supervisor's view changes only here, after every step has succeeded. The next swap removes
  // the tag stored here and compares against this configuration.
  activeConfig_ = cfg;
  // A telemetry query sent before the swap sees another epoch afterwards and drops its result.
  ++configEpoch_;
  coreProxyTag_ = tag;
  nativeGeoReady_ = geoReady;
  status_.SessionID = cfg.SessionID;
  status_.ServerID = cfg.Server.ServerID;
  status_.BootstrapIP = endpointHost(cfg);
  status_.LastError.clear();

  if (geoBootstrapSOCKS_ && geoRuleSets_ && teardown_) {
    auto warm = geoRuleSets_->StartWarm(Context::detached(ctx), sessionSOCKS_, files);
    if (warm) {
      teardown_->warm = *warm;
    } else {
      log("geo rule set unavailable stage=transport file=unknown");
    }
  }
  return {};
}

namespace {

// What a refresh read under the lock, to run its query without it and to
// tell afterwards whether the session it asked about is still the current
// one.
struct RefreshSnapshot {
  std::shared_ptr<ProcessHandle> process;
  // Serves as an identity only and is never dereferenced. Should a later record get the same
  // address, the epoch still differs.
  const void* teardown = nullptr;
  std::uint64_t configEpoch = 0;
  std::string tag;
  compiler::SOCKSEndpoint control;
  std::int64_t coreStartedAtMs = 0;
  std::string binaryPath;
  XrayStatsQuery query;
};

// False for a session without a control endpoint. The refresh then sends no query and stores an
// empty reading.
bool controlUsable(const RefreshSnapshot& s) {
  return s.control.Port > 0 && !s.control.Username.empty() && !s.control.Password.empty() &&
         !s.tag.empty();
}

// What the active session's configuration asks of a telemetry lane.
enum class TelemetryLaneChoice { Serve, Skip, HandOff };

// Smart AWG and a private WireGuard profile: the core's native peer counters,
// named under the protocol's own stats prefix. A private proxy profile has no
// peer counters and is handed off to the proxy lane.
struct PeerStatsTelemetryLane {
  static constexpr auto kField = &tunnel::EngineStatus::AWGTelemetry;
  // Set by choose, which therefore has to run before pattern and read.
  std::string prefix;

  TelemetryLaneChoice choose(const desktopruntime::RuntimeConfig& cfg) {
    if (cfg.IsPrivateProfile() && cfg.Protocol == "xray.reality") {
      return TelemetryLaneChoice::HandOff;
    }
    const bool applies =
        cfg.IsSmartAWG() || (cfg.IsPrivateProfile() && cfg.Protocol == "wireguard");
    if (!applies) return TelemetryLaneChoice::Skip;
    prefix = cfg.Protocol == "wireguard" ? std::string(kNativeWireGuardStatsPrefix)
                                         : std::string(kNativeAWGStatsPrefix);
    return TelemetryLaneChoice::Serve;
  }
  // For the tag proxy this gives names such as "quellmark>>>awg>>>proxy>>>". The closing separator
  // keeps proxy-b5-1 from also matching proxy-b5-10.
  std::string pattern(const std::string& tag) const { return prefix + tag + ">>>"; }
  std::optional<desktopruntime::AWGTelemetry> read(const std::string& out,
                                                   const RefreshSnapshot& snap,
                                                   const Context& ctx) const {
    auto parsed =
        parseNativePeerStats(out, prefix, snap.tag, snap.coreStartedAtMs, unixMillis(ctx.clock()));
    // An unusable reading becomes no reading, so the status does not show counters that failed
    // their checks.
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
};

// A private proxy profile: the traffic counters of its proxy outbound.
struct PrivateProxyTelemetryLane {
  static constexpr auto kField = &tunnel::EngineStatus::PrivateProxyTelemetry;

  TelemetryLaneChoice choose(const desktopruntime::RuntimeConfig& cfg) const {
    return cfg.IsPrivateProfile() && cfg.Protocol == "xray.reality" ? TelemetryLaneChoice::Serve
                                                                    : TelemetryLaneChoice::Skip;
  }
  std::string pattern(const std::string& tag) const {
    return "outbound>>>" + tag + ">>>traffic>>>";
  }
  std::optional<desktopruntime::PrivateProxyTelemetry> read(const std::string& out,
                                                            const RefreshSnapshot& snap,
                                                            const Context& ctx) const {
    auto parsed = parsePrivateProxyStats(out, snap.tag);
    if (!parsed) return std::nullopt;
    // The traffic counters carry no times of their own, so the core's start and the moment of
    // reading are added here.
    parsed->ProcessStartedAtMs = snap.coreStartedAtMs;
    parsed->ObservedAtMs = unixMillis(ctx.clock());
    return std::move(*parsed);
  }
};

}  // namespace

// Commits what the lane read only if the session it asked about still runs;
// the core is queried without the lock, so a stop or swap can overtake it.
template <class Lane>
bool XraySupervisor::refreshCoreTelemetry(const Context& ctx, Lane lane) {
  RefreshSnapshot snap;
  {
    std::shared_lock lock(mu_);
    const TelemetryLaneChoice choice =
        activeConfig_ ? lane.choose(*activeConfig_) : TelemetryLaneChoice::Skip;
    // False means that the other lane must serve this session. In all other cases, including when
    // there is nothing to read, the result is true.
    if (choice == TelemetryLaneChoice::HandOff) return false;
    if (choice == TelemetryLaneChoice::Skip || !process_ || stopping_ || !status_.Running ||
        process_->ExitCode() >= 0) {
      return true;
    }
    // The values follow the order of the fields in RefreshSnapshot, so both must change together.
    snap = {process_,     teardown_.get(),         configEpoch_, coreProxyTag_,
            coreControl_, coreProcessStartedAtMs_, binaryPath_,  statsQuery_};
  }
  Context bounded = Context::withTimeout(ctx, kTelemetryRefreshLimit);
  // Starts empty. A query that fails or cannot be sent is committed that way and clears the
  // previous reading, so old counters are not shown as current.
  decltype(lane.read(std::string(), snap, ctx)) result;
  if (controlUsable(snap)) {
    // Asks without resetting, so the core's counters keep growing and each reading is a total.
    auto out = snap.query(bounded, snap.binaryPath,
                          {"api", "statsquery", "--timeout=3", "--server=0.0.0.0:1",
                           "--pattern=" + lane.pattern(snap.tag), "--reset=false", "--json"},
                          coreControlEnvironment(process::currentEnvironment(), snap.control));
    // An answer that arrives after the limit is discarded. The caller's context is passed on
    // because the lane needs only its clock.
    if (out && !bounded.done()) result = lane.read(*out, snap, ctx);
  }
  std::unique_lock lock(mu_);
  // A swap or a new start moves the configuration epoch; with the tag, the
  // process and the teardown record it tells whether the session is still
  // the one queried.
  if (process_ != snap.process || teardown_.get() != snap.teardown ||
      configEpoch_ != snap.configEpoch || coreProxyTag_ != snap.tag || stopping_ ||
      !status_.Running || process_->ExitCode() >= 0) {
    return true;
  }
  // The lane names the status field it owns, so each lane changes its own reading and leaves the
  // other alone.
  status_.*Lane::kField = std::move(result);
  return true;
}

// Tries the peer counters first and turns to the proxy's traffic counters only when that lane
// hands the session off.
void XraySupervisor::RefreshAWGTelemetry(const Context& ctx) {
  if (!refreshCoreTelemetry(ctx, PeerStatsTelemetryLane{})) refreshPrivateProxyTelemetry(ctx);
}

void XraySupervisor::refreshPrivateProxyTelemetry(const Context& ctx) {
  (void)refreshCoreTelemetry(ctx, PrivateProxyTelemetryLane{});
}

}  // namespace qm::engine
