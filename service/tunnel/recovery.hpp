// Recovery of a lost tunnel: the coordinator's typed failures and the retry
// window with exponential back-off and jitter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock/clock.hpp"
#include "common/context/context.hpp"
#include "common/error/error.hpp"

namespace qm::tunnel {

// Marks an error as the coordinator's own typed failure; the code and the
// transient flag are the error node's own.
struct ReconnectErrorMark {};

// "<code>: <message>", recognisable anywhere in a chain.
Error reconnectError(std::string_view code, std::string_view message, bool transient);

// The typed failure closest to the top of the chain, or no error.
Error findReconnectError(const Error& err);

// Ends a recovery whose window ran out; LastError is the last transient
// failure and may be absent.
struct ReconnectWindowExceeded {
  Error LastError;
};
Error reconnectWindowExceededError(Error lastError);

// The tunnel error code of a failure: the code of a typed failure in its
// chain, else that of the last failure of an exhausted window, else the
// fallback.
std::string classifyRecoveryError(const Error& err, std::string_view fallback);

// The retry window: waits of min(maxDelay, 2^n * baseDelay) with a jitter
// of +-20 %, inside a time budget per window.
class RecoveryCoordinator {
 public:
  using SleepFunc = std::function<Status(const Context&, Duration)>;
  using RandomFunc = std::function<double()>;
  using Attempt = std::function<Status(const Context&)>;

  RecoveryCoordinator();

  Duration baseDelay = std::chrono::milliseconds(1500);
  Duration maxDelay = std::chrono::seconds(15);
  Duration window = std::chrono::seconds(90);
  Duration stableResetWindow = std::chrono::seconds(30);

  // Runs the attempt after each back-off wait until it succeeds, fails
  // permanently, the context ends or the window has no room left.
  Status Retry(const Context& ctx, const Attempt& attempt);
  void Reset();
  void noteSuccessfulConnect();

  void setHooks(std::shared_ptr<Clock> clock, SleepFunc sleep, RandomFunc random);

  // Exposed for the coordinator's own bookkeeping and for tests.
  void prepareWindow();
  // The next wait, or false when it would end past the window.
  std::pair<Duration, bool> nextDelay();
  int attemptsInWindow() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Clock> clock_;
  SleepFunc sleep_;
  RandomFunc random_;
  TimePoint windowStartedAt_{};
  bool windowOpen_ = false;
  int attemptsInWindow_ = 0;
  TimePoint lastSuccessfulConnect_{};
  bool haveSuccess_ = false;
};

// Names a failed engine switch after which the previous engine runs again.
struct EngineSwitchRollback {
  std::string TargetProtocol;
};
// "switch to <protocol> failed: <err> (previous engine restored)".
Error engineSwitchRollbackError(std::string targetProtocol, Error err);

}  // namespace qm::tunnel
