/*
 * Takes one tunnel through its life. Start builds the adapter, the gated device, the network and
 * the route monitor, and stores them under mu_ only when all have succeeded. Stop copies them out
 * under the lock and takes them down as monitor, network, device. A supervisor task waits for the
 * device to close and sets the event Stop waits on; if no stop was asked for, it does the cleanup
 * itself. A second task traces status and rebinds default routes at fixed offsets from the start.
 */
#include "service/netguard/awg_tunnel_host.hpp"

#include <array>

#include <fmt/format.h>

#include "common/context/context.hpp"
#include "common/text/text.hpp"
#include "service/engine/telemetry.hpp"
#include "service/netguard/configuration_tun.hpp"
#include "service/platform/awg_device.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/wintun.hpp"

namespace qm::netguard {

namespace {

using namespace std::chrono_literals;

// The wait comes before each attempt but the first, so five failures sleep 4 x 500 ms = 2 s in
// all.
constexpr int kCreateAttempts = 5;
constexpr auto kCreateRetryWait = 500ms;
constexpr std::string_view kTunnelType = "WireGuard";

// A duration in its short form: "15s", "500ms", "1.5s".
std::string shortDuration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Padding to three digits keeps the leading zeros: 1050 ms gives "050", trimmed to "05" and
  // printed as "1.05s". Unpadded it would come out as "1.5s". Whole seconds have returned above,
  // so some digit is always left.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

std::string joinNames(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

// Closes the adapter on every way out until the device owns it.
class AdapterGuard {
 public:
  explicit AdapterGuard(std::shared_ptr<platform::TunDevice> tun) : tun_(std::move(tun)) {}
  ~AdapterGuard() {
    if (tun_) (void)tun_->Close();
  }
  AdapterGuard(const AdapterGuard&) = delete;
  AdapterGuard& operator=(const AdapterGuard&) = delete;
  // Drops only this reference without closing, so the destructor then finds nothing to do.
  void release() { tun_.reset(); }

 private:
  std::shared_ptr<platform::TunDevice> tun_;
};

}  // namespace

// The device is given the gate, not the bare adapter, so closing the gate or the device is what
// closes the adapter on failure. Until the factory has returned a device the gate is closed
// directly; after that dev->Close() does it. The caller must therefore not close tun itself when
// this fails.
Result<std::shared_ptr<platform::AwgDevice>> newConfiguredDevice(
    const awgDeviceFactory& newDevice, std::shared_ptr<platform::TunDevice> tun,
    std::shared_ptr<platform::UdpBind> bind, const platform::AwgDeviceLogger& logger,
    std::string_view tunnelName, std::string_view uapi,
    const std::function<Status(platform::AwgDevice&)>& activate) {
  auto gate = std::make_shared<configurationTUN>(std::move(tun));
  if (!newDevice) {
    (void)gate->Close();
    return fail("AWG device factory is required");
  }
  auto made = newDevice(gate, std::move(bind), logger, tunnelName);
  if (!made || !*made) {
    (void)gate->Close();
    if (!made) return fail(made.error());
    return fail("AWG device factory returned no device");
  }
  std::shared_ptr<platform::AwgDevice> dev = *made;
  // The device's reading task is inside its first Read before anything is
  // configured, so that Read is the one that delivers no packet.
  if (auto entered = gate->readEntered().wait(Context::background()); !entered) {
    dev->Close();
    return fail(entered.error());
  }
  // Checked only now, when a device exists, so this failure too must close it.
  if (!activate) {
    dev->Close();
    return fail("AWG activation callback is required");
  }
  if (auto set = dev->IpcSet(uapi); !set) {
    dev->Close();
    return fail(set.error());
  }
  if (auto up = activate(*dev); !up) {
    dev->Close();
    return fail(up.error());
  }
  // Reached only on success. The first Read, held since before IpcSet, now returns zero packets,
  // and the next one goes to the adapter.
  gate->release();
  return dev;
}

// The clock falls back to the system clock because nowMs, the retry wait and the stop timeout use
// clock_ without a null check.
windowsAWGTunnelController::windowsAWGTunnelController(awgTunnelHostOptions options)
    : clock_(options.clock ? std::move(options.clock) : systemClock()),
      wintun_(std::move(options.wintun)),
      newDevice_(std::move(options.newDevice)),
      newBind_(std::move(options.newBind)),
      network_(std::move(options.network)),
      startTimeout_(options.startTimeout),
      stopTimeout_(options.stopTimeout),
      logger_(std::move(options.logger)) {}

windowsAWGTunnelController::~windowsAWGTunnelController() {
  std::shared_ptr<platform::AwgDevice> dev;
  std::shared_ptr<platform::NativeTun> nativeTun;
  awgChangeRegistrations routeChanges;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = running_;
    // Set before the device closes, so completeRuntimeExit returns early and does not clean up the
    // same network a second time.
    stopping_ = true;
    dev = dev_;
    nativeTun = nativeTun_;
    routeChanges = routeChanges_;
  }
  // A tunnel still up goes down as in Stop, without the wait: the monitor
  // first, then the network, then the device, whose closing ends its
  // watcher and snapshot tasks.
  if (running) {
    for (const auto& reg : routeChanges) {
      if (reg) (void)reg->Unregister();
    }
    cleanupAWGNetwork(network_, nativeTun, logger_);
  }
  // mu_ is free again by now. The supervisor takes it on its way out, so joining the tasks with it
  // held would deadlock.
  if (dev) dev->Close();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // The tasks use this object's members, so all of them are joined before the members go.
    // Swapping the list out keeps tasksMu_ free during the joins.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void windowsAWGTunnelController::log(std::string_view line) const {
  if (logger_) logger_(line);
}

std::int64_t windowsAWGTunnelController::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch())
      .count();
}

// The caller holds mu_. deviceGeneration_ is left as it is, so the next Start gets a number that
// no earlier supervisor carries.
void windowsAWGTunnelController::resetLocked() {
  running_ = false;
  stopping_ = false;
  dev_.reset();
  nativeTun_.reset();
  bind_.reset();
  routeChanges_.clear();
  stoppedCh_.reset();
  deviceStartedAtMs_ = 0;
}

void windowsAWGTunnelController::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done] {
    fn();
    // Stored as the thread's last act, so a task marked done can be joined with almost no wait.
    done->store(true);
  });
  std::lock_guard lock(tasksMu_);
  tasks_.push_back(Task{std::move(t), std::move(done)});
}

// Each successful Start adds two tasks. Collecting the ended ones here keeps their threads from
// piling up until the destructor. They are moved out under the lock and joined outside it.
void windowsAWGTunnelController::joinFinishedTasks() {
  std::vector<Task> finished;
  {
    std::lock_guard lock(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.thread.join();
}

bool windowsAWGTunnelController::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

qm::Status windowsAWGTunnelController::Start(const Context& ctx, std::string_view tunnelName,
                                             std::string_view serviceName,
                                             std::string_view configPath) {
  joinFinishedTasks();
  // Held until Start returns, so Running, Stop and Telemetry wait for the outcome and never see a
  // half-built tunnel.
  std::lock_guard lock(mu_);
  if (running_) return fail("AWG tunnel is already running");
  log(fmt::format("awg host: starting tunnel {} (service={}, config={})", tunnelName, serviceName,
                  configPath));
  // Ends the retry sleep below when the caller cancels or the start timeout runs out.
  const Context startCtx = Context::withTimeout(ctx, startTimeout_);

  auto loaded = loadAwgQuickConfig(std::filesystem::path(std::string(configPath)));
  // The caller gets this fixed text; the parser's own message, with its line number, is not passed
  // on.
  if (!loaded) return fail("awg host: invalid configuration");
  // Shared because the snapshot task still reads the configuration after Start has returned.
  const auto cfg = std::make_shared<const AwgQuickConfig>(std::move(*loaded));

  std::shared_ptr<platform::NativeTun> tun;
  Error lastErr;
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    if (attempt > 1) {
      if (auto slept = clock_->sleep(startCtx, kCreateRetryWait); !slept) {
        return fail(wrapf(slept.error(), "awg host: create TUN adapter cancelled: {}",
                          slept.error().text()));
      }
    }
    // The GUID depends only on the configuration, so every attempt asks for the same adapter
    // identity. A GUID error or an absent Wintun also counts as a failed attempt, and lastErr
    // keeps the latest cause for the final message.
    auto guid = deterministicAWGGUID(*cfg);
    if (!wintun_) {
      lastErr = Error("Wintun is not available");
    } else if (guid) {
      auto created = wintun_->CreateTUNWithRequestedGUID(tunnelName, kTunnelType, *guid,
                                                         static_cast<int>(cfg->mtu));
      if (created && *created) {
        tun = *created;
        break;
      }
      lastErr = created ? Error("no adapter") : created.error();
    } else {
      lastErr = guid.error();
    }
    log(fmt::format("awg host: TUN create attempt {}/{} failed: {}", attempt, kCreateAttempts,
                    lastErr.text()));
  }
  if (!tun) {
    return fail(wrapf(lastErr, "awg host: create TUN adapter after {} attempts: {}",
                      kCreateAttempts, lastErr.text()));
  }
  // Covers the early return below: if the UAPI text cannot be rendered, the new adapter is closed
  // again.
  AdapterGuard adapterGuard(tun);
  const std::shared_ptr<platform::NativeTun> nativeTun = tun;

  auto uapi = awgUAPIConfig(*cfg);
  if (!uapi) {
    return fail(wrapf(uapi.error(), "awg host: generate UAPI config: {}", uapi.error().text()));
  }

  std::shared_ptr<platform::UdpBind> bind =
      newBind_ ? newBind_() : std::make_shared<platform::SimulatedUdpBind>();
  platform::AwgDeviceLogger deviceLogger;
  deviceLogger.verbose = [](std::string_view) {};
  // The device's own messages may hold configuration values: never traced.
  deviceLogger.error = [logger = logger_](std::string_view) {
    if (logger) logger("awg host: engine error");
  };

  // Taken before the device is made, so the reported start time is not later than its creation.
  const std::int64_t startedAtMs = nowMs();
  adapterGuard.release();  // from here the device owns the adapter
  // Carries a failed Up out of the callback, so it can be told from the other failures of
  // newConfiguredDevice. Those are all reported with the one fixed IPC message below, without
  // their own text.
  Error activationErr;
  auto made = newConfiguredDevice(
      newDevice_, tun, bind, deviceLogger, tunnelName, *uapi,
      [&activationErr](platform::AwgDevice& d) -> Status {
        if (auto up = d.Up(); !up) {
          activationErr = wrapf(up.error(), "awg host: bring device up: {}", up.error().text());
          return fail(activationErr);
        }
        return {};
      });
  if (!made) {
    if (activationErr) return fail(activationErr);
    return fail("awg host: invalid IPC configuration");
  }
  std::shared_ptr<platform::AwgDevice> dev = *made;

  // From here a failure needs two steps: the network is cleaned up first, while the adapter is
  // still open, and then the device is closed. Partly applied settings are cleaned up too.
  if (auto configured = configureAWGNetwork(network_, cfg, nativeTun, bind, logger_); !configured) {
    cleanupAWGNetwork(network_, nativeTun, logger_);
    dev->Close();
    return fail(
        wrapf(configured.error(), "awg host: configure network: {}", configured.error().text()));
  }
  auto monitor = startAWGRouteMonitor(network_, cfg, nativeTun, bind, logger_);
  if (!monitor) {
    cleanupAWGNetwork(network_, nativeTun, logger_);
    dev->Close();
    return fail(
        wrapf(monitor.error(), "awg host: start route monitor: {}", monitor.error().text()));
  }

  const Event stopped;
  dev_ = dev;
  deviceStartedAtMs_ = startedAtMs;
  // The first Start makes this 1, which is why Telemetry can take 0 to mean that no device was
  // ever started.
  deviceGeneration_ += 1;
  nativeTun_ = nativeTun;
  bind_ = bind;
  routeChanges_ = std::move(*monitor);
  stoppedCh_ = stopped;
  running_ = true;
  stopping_ = false;
  const std::uint64_t generation = deviceGeneration_;

  // The device may close at once, but the supervisor's cleanup needs mu_, so it waits until Start
  // has returned and then sees the complete state.
  spawn([this, dev, generation, stopped] { superviseRuntime(dev, generation, stopped); });
  log(fmt::format("awg host: tunnel {} started successfully", tunnelName));
  logDeviceStatus(dev.get(), tunnelName, "started");
  // The task's offsets count from here, however late its thread begins.
  const SteadyTimePoint snapshotStart = clock_->steadyNow();
  spawn([this, dev, stopped, name = std::string(tunnelName), cfg, nativeTun, bind, snapshotStart] {
    logDeviceStatusSnapshots(dev, stopped, name, cfg, nativeTun, bind, snapshotStart);
  });
  return {};
}

qm::Status windowsAWGTunnelController::Stop(const Context& ctx, std::string_view tunnelName,
                                            std::string_view serviceName) {
  std::shared_ptr<platform::AwgDevice> dev;
  std::shared_ptr<platform::NativeTun> nativeTun;
  awgChangeRegistrations routeChanges;
  Event stopped;
  {
    std::lock_guard lock(mu_);
    // Stopping a tunnel that is not running is a success and traces nothing.
    if (!running_) return {};
    // Tells the supervisor that this exit is wanted, and makes Telemetry refuse from now on. The
    // lock is then let go, so Running and Telemetry can answer while the teardown waits.
    stopping_ = true;
    dev = dev_;
    nativeTun = nativeTun_;
    routeChanges = routeChanges_;
    if (stoppedCh_) stopped = *stoppedCh_;
  }
  log(fmt::format("awg host: stopping tunnel {} (service={})", tunnelName, serviceName));
  logDeviceStatus(dev.get(), tunnelName, "pre-stop");
  // The route monitor stops before the network is taken down.
  for (const auto& reg : routeChanges) {
    if (reg) (void)reg->Unregister();
  }
  cleanupAWGNetwork(network_, nativeTun, logger_);
  if (dev) dev->Close();

  // The stop timeout runs on the host's clock; the caller's context still
  // ends the wait.
  const Context wait = Context::linked(Context::background(clock_), ctx);
  // An error means the wait was cancelled, false that the timeout passed, and true that the
  // supervisor has seen the device close.
  auto closed = stopped.waitFor(wait, stopTimeout_);
  if (!closed) {
    log(fmt::format("awg host: tunnel {} stop cancelled: {}", tunnelName, closed.error().text()));
  } else if (!*closed) {
    log(fmt::format("awg host: tunnel {} stop timed out after {}", tunnelName,
                    shortDuration(stopTimeout_)));
  } else {
    log(fmt::format("awg host: tunnel {} stopped cleanly", tunnelName));
  }
  std::lock_guard lock(mu_);
  // Done even when the wait ended early, so a new Start is possible. A supervisor that comes late
  // finds running_ false, or another device and generation, and leaves the state alone.
  resetLocked();
  return {};
}

Result<desktopruntime::AWGTelemetry> windowsAWGTunnelController::Telemetry() {
  std::lock_guard lock(mu_);
  if (!running_ || stopping_ || !dev_ || deviceStartedAtMs_ <= 0 || deviceGeneration_ == 0) {
    return fail("AWG native device is not running");
  }
  // Called with mu_ held, so neither Stop nor the supervisor can reset dev_ during the query.
  auto text = dev_->IpcGet();
  if (!text) return fail("AWG native telemetry unavailable");
  auto t = engine::ParseAWGTelemetry(*text);
  if (!t) return fail(t.error());
  // Changes with every successful Start, so a reader can tell a restarted device from one that
  // kept running.
  t->DeviceGeneration = std::to_string(deviceGeneration_);
  t->DeviceStartedAtMs = deviceStartedAtMs_;
  t->ObservedAtMs = nowMs();
  return t;
}

void windowsAWGTunnelController::superviseRuntime(std::shared_ptr<platform::AwgDevice> dev,
                                                  std::uint64_t generation, Event stopped) {
  (void)dev->Closed().wait(Context::background());
  completeRuntimeExit(dev, generation, stopped);
}

void windowsAWGTunnelController::completeRuntimeExit(
    const std::shared_ptr<platform::AwgDevice>& dev, std::uint64_t generation,
    const Event& stopped) {
  // Set before the lock and the check below, so Stop's wait and the snapshot task end even when
  // the rest is skipped.
  stopped.set();
  std::lock_guard lock(mu_);
  // Goes on only for the current device, still running, with no stop under way. In the other cases
  // Stop, the destructor or a newer Start has charge of the state.
  if (dev != dev_ || generation != deviceGeneration_ || !running_ || stopping_) return;
  log("awg host: tunnel exited unexpectedly, resetting state");
  // Copied first because resetLocked clears the members. mu_ stays held through the cleanup, so a
  // new Start cannot set up its network until the old one is gone.
  const awgChangeRegistrations routeChanges = routeChanges_;
  const std::shared_ptr<platform::NativeTun> nativeTun = nativeTun_;
  resetLocked();
  for (const auto& reg : routeChanges) {
    if (reg) (void)reg->Unregister();
  }
  cleanupAWGNetwork(network_, nativeTun, logger_);
}

void windowsAWGTunnelController::logDeviceStatusSnapshots(
    std::shared_ptr<platform::AwgDevice> dev, Event stopped, std::string tunnelName,
    std::shared_ptr<const AwgQuickConfig> cfg, std::shared_ptr<platform::NativeTun> nativeTun,
    std::shared_ptr<platform::UdpBind> bind, SteadyTimePoint start) {
  constexpr std::array<std::chrono::seconds, 4> kOffsets = {5s, 15s, 30s, 45s};
  const Context background = Context::background(clock_);
  for (const auto offset : kOffsets) {
    // Each wait is counted from start, not from the previous snapshot. If the 5 s snapshot ends at
    // 7 s, the next wait is 8 s and still lands on 15 s. An offset already past is handled at
    // once.
    const Duration remaining = (start + offset) - clock_->steadyNow();
    if (remaining > Duration::zero()) {
      auto set = stopped.waitFor(background, remaining);
      // A failed wait ends the task just as a stopped device does.
      if (!set || *set) return;
    } else if (stopped.isSet()) {
      return;
    }
    const std::string label = fmt::format("after-{}s", offset.count());
    // A failed rebind is only traced; the status line and the later offsets still follow.
    if (auto rebound = maybeRebindAWGDefaultRoutes(network_, cfg, nativeTun, bind, logger_);
        !rebound) {
      log(fmt::format("awg host: route rebind {} tunnel={} error={}", label, tunnelName,
                      rebound.error().text()));
    }
    logDeviceStatus(dev.get(), tunnelName, label);
  }
}

void windowsAWGTunnelController::logDeviceStatus(platform::AwgDevice* dev,
                                                 std::string_view tunnelName,
                                                 std::string_view label) const {
  // Without a logger the device is not even queried.
  if (!logger_ || !dev) return;
  auto text = dev->IpcGet();
  if (!text) {
    log(fmt::format("awg host: device status {} tunnel={} error={}", label, tunnelName,
                    text.error().text()));
    return;
  }
  // Only this summary is traced, never the get text itself, which can hold keys.
  const awgIPCStatusSummary s = summarizeAWGIPCStatus(*text);
  log(fmt::format(
      "awg host: device status {} tunnel={} endpoint={} allowed_ips={} handshake={} tx_bytes={} "
      "rx_bytes={} keepalive={} preshared_key_present={} headers={} instructions={}",
      label, tunnelName, text::quote(s.endpoint), text::quote(joinNames(s.allowedIPs)), s.handshake,
      s.txBytes, s.rxBytes, s.keepalive, s.presharedKeyPresent ? "true" : "false",
      text::quote(joinNames(s.headers)), text::quote(joinNames(s.instructions))));
}

std::shared_ptr<engine::AWGController> newAWGController(const std::filesystem::path& simDir,
                                                        awgLineLogger startupTrace) {
  awgTunnelHostOptions o;
  o.clock = systemClock();
  o.wintun = platform::makeSimulatedWintun(simDir);
  // simDir is captured by value because the factory is called after this function has returned.
  o.newDevice = [simDir](std::shared_ptr<platform::TunDevice> tun,
                         std::shared_ptr<platform::UdpBind> bind,
                         const platform::AwgDeviceLogger& logger, std::string_view tunnelName) {
    platform::SimulatedAwgDeviceOptions d;
    d.simDirectory = simDir;
    d.socketDirectory = platform::awgSocketDirectory();
    d.name = std::string(tunnelName);
    return platform::makeSimulatedAwgDevice(std::move(tun), std::move(bind), logger, d);
  };
  o.network.ipHelper = platform::makeSimulatedIpHelper(simDir);
  // The network code shares the host's clock, so both measure time alike.
  o.network.clock = o.clock;
  o.startTimeout = std::chrono::seconds(30);
  o.stopTimeout = std::chrono::seconds(15);
  o.logger = std::move(startupTrace);
  return std::make_shared<windowsAWGTunnelController>(std::move(o));
}

}  // namespace qm::netguard
