// The network check after every connect, and its watch while the tunnel is
// up.
//
// Once an engine has started and its connection is proven, the tunnel
// interface must carry what the runtime configuration asks for: its IPv4
// address, its DNS servers and its routes. networkReconcileManager runs that
// check as verify, repair, verify, demands that it stays good for a short
// stable window, and then keeps a watcher session open. In a session every
// network change and every resume from sleep leads, after a debounce, to
// another verify-repair-verify; a state that cannot be kept escalates once
// per session to the coordinator's transient-failure handling, which
// reconnects.
//
// The manager knows nothing of the operating system: it works through a
// consistency controller, a network watcher and a timer factory.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "service/runtime/runtime_config.hpp"

namespace qm::netguard {

inline constexpr std::string_view kNetworkUnavailable = "network_unavailable";
inline constexpr std::string_view kDNSMismatch = "dns_mismatch";
inline constexpr std::string_view kRouteMismatch = "route_mismatch";

struct networkConsistencyError {
  std::string Code;
  std::string Message;
  // "<code>: <message>"
  std::string text() const { return Code + ": " + Message; }
};
using networkCheck = std::optional<networkConsistencyError>;

struct expectedNetworkState {
  std::string Protocol;
  std::string InterfaceAlias;
  bool RequireIPv4 = false;
  std::vector<std::string> IPv4Addresses;
  // The exact set; empty: DNS is not compared.
  std::vector<std::string> DNSServers;
  // Must all be present; empty: routes are not compared.
  std::vector<std::string> Routes;
  desktopruntime::RuntimeConfig RuntimeConfig;
};

class networkConsistencyController {
 public:
  virtual ~networkConsistencyController() = default;
  virtual Result<expectedNetworkState> BuildExpected(const desktopruntime::RuntimeConfig& cfg) = 0;
  virtual networkCheck Repair(const Context& ctx, const expectedNetworkState& expected) = 0;
  virtual networkCheck Verify(const Context& ctx, const expectedNetworkState& expected) = 0;
};

// The expectation every controller shares; it never fails.
class defaultNetworkConsistencyController : public networkConsistencyController {
 public:
  Result<expectedNetworkState> BuildExpected(const desktopruntime::RuntimeConfig& cfg) override;
};

// "interface_changed", "probe_failed" (the watcher) or "power_resume".
struct networkEvent {
  std::string Kind;
};
inline constexpr std::string_view kInterfaceChanged = "interface_changed";
inline constexpr std::string_view kProbeFailed = "probe_failed";
inline constexpr std::string_view kPowerResume = "power_resume";

class networkWatcher {
 public:
  using EventCallback = std::function<void(const networkEvent&)>;
  virtual ~networkWatcher() = default;
  virtual Status Start(const Context& ctx, EventCallback onEvent) = 0;
  virtual Status Stop() = 0;
};

class networkTimer {
 public:
  virtual ~networkTimer() = default;
  // True when the timer was stopped before it fired. Never waits for a
  // callback that already runs.
  virtual bool Stop() = 0;
};

// A one-shot timer of a clock: the callback runs on the clock's own task.
class realNetworkTimer final : public networkTimer {
 public:
  explicit realNetworkTimer(Timer timer) : timer_(std::move(timer)) {}
  bool Stop() override { return timer_.stop(); }

 private:
  Timer timer_;
};

using networkTimerFactory =
    std::function<std::shared_ptr<networkTimer>(Duration, std::function<void()>)>;
// The coordinator's transient-failure handling; its result is not used.
using transientFailureHandler =
    std::function<void(const Context&, std::string_view code, std::string_view message)>;
// One start-up trace line.
using networkTraceSink = std::function<void(std::string_view)>;

struct networkReconcileTiming {
  Duration networkDebounce = std::chrono::milliseconds(1500);
  Duration resumeDebounce = std::chrono::seconds(3);
  Duration stableWindow = std::chrono::milliseconds(1200);
  Duration stablePoll = std::chrono::milliseconds(200);
  Duration repairSettle = std::chrono::milliseconds(2500);
  Duration repairPoll = std::chrono::milliseconds(200);
};

class networkReconcileManager : public std::enable_shared_from_this<networkReconcileManager> {
 public:
  struct Options {
    // Recovery and session contexts derive from it; the service passes its
    // run context, so both end when the service stops.
    Context runContext = Context::background();
    transientFailureHandler coordinator;
    std::shared_ptr<networkWatcher> watcher;
    std::shared_ptr<networkConsistencyController> controller;
    networkReconcileTiming timing;
    // Empty: one-shot timers of the run context's clock.
    networkTimerFactory timerFactory;
    networkTraceSink trace;
  };

  explicit networkReconcileManager(Options options);

  // The post-connect check. A failure is a transient reconnectError with
  // the check's code ("host_start_failed" when no expectation could be
  // built). Without a controller it succeeds at once.
  Status OnTunnelConnected(const Context& ctx, const desktopruntime::RuntimeConfig& cfg);
  // Ends the watcher session; safe at any time, any number of times. It
  // never waits for a running reconcile or escalation.
  void OnTunnelDisconnect();
  // A new session with the expectation of the last one; "network_unavailable:
  // previous network watcher session is unavailable" when none ever ran.
  Status resumeWatcher();
  void OnPowerResume();
  void handleEvent(const networkEvent& event);
  // The run context for sessions started from now on and for escalations.
  void setRunContext(const Context& runCtx);

 private:
  networkCheck verifyRepairVerify(const Context& ctx, const expectedNetworkState& expected);
  networkCheck waitForRepairSettle(const Context& ctx, const expectedNetworkState& expected);
  networkCheck waitForStableWindow(const Context& ctx, const expectedNetworkState& expected);
  networkCheck waitForNativeInitialConvergence(const Context& ctx,
                                               const expectedNetworkState& expected);
  networkCheck startWatcherSession(const expectedNetworkState& expected);
  void runScheduledReconcile(std::uint64_t timerID);
  void escalate(const Context& session, const networkCheck& err);
  void trace(const std::string& line) const;

  const transientFailureHandler coordinator_;
  const std::shared_ptr<networkWatcher> watcher_;
  const std::shared_ptr<networkConsistencyController> controller_;
  const networkReconcileTiming timing_;
  const networkTimerFactory timerFactory_;
  const networkTraceSink trace_;

  std::mutex mu_;  // guards everything below; never held while calling out
  Context runCtx_;
  std::optional<Context> ctx_;     // of the current or last session
  std::optional<Context> cancel_;  // the running session's, to end it
  expectedNetworkState expected_;
  std::shared_ptr<networkTimer> reconcileTimer_;
  std::uint64_t timerID_ = 0;
  bool escalated_ = false;
  bool started_ = false;
};

std::shared_ptr<networkReconcileManager> newNetworkReconcileManager(
    networkReconcileManager::Options options);

// Converts a check's failure into the error its callers return.
Error networkConsistencyFailure(const networkConsistencyError& err);

}  // namespace qm::netguard
