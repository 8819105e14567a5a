/*
 * Builds and classifies the typed errors of tunnel recovery and paces retries inside a
 * time-limited window. Retry opens or continues the window, then loops: nextDelay grants a wait,
 * the sleep hook spends it, the attempt runs, and its result ends the loop or leads to another
 * round. One mutex guards the window state and hooks; Retry does not hold it while sleeping or
 * attempting.
 */
#include "service/tunnel/recovery.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace qm::tunnel {

Error reconnectError(std::string_view code, std::string_view message, bool transient) {
  return Error(fmt::format("{}: {}", code, message))
      .withCode(std::string(code))
      .withTransient(transient)
      .withPayload(ReconnectErrorMark{});
}

Error findReconnectError(const Error& err) {
  return findInChain(err,
                     [](const Error& e) { return e.payload<ReconnectErrorMark>() != nullptr; });
}

Error reconnectWindowExceededError(Error lastError) {
  std::string text = lastError ? fmt::format("reconnect window exhausted: {}", lastError.text())
                               : std::string("reconnect window exhausted");
  // The payload takes its copy before the next line moves lastError into the cause.
  Error e = Error(std::move(text)).withPayload(ReconnectWindowExceeded{lastError});
  return lastError ? e.withCause(std::move(lastError)) : e;
}

std::string classifyRecoveryError(const Error& err, std::string_view fallback) {
  if (Error typed = findReconnectError(err)) return typed.code();
  // An absent LastError must not recurse; such a window falls through to the fallback.
  if (const auto* exceeded = as<ReconnectWindowExceeded>(err); exceeded && exceeded->LastError) {
    return classifyRecoveryError(exceeded->LastError, fallback);
  }
  return std::string(fallback);
}

Error engineSwitchRollbackError(std::string targetProtocol, Error err) {
  // Formatted first, since the return statement moves both arguments away.
  std::string text =
      fmt::format("switch to {} failed: {} (previous engine restored)", targetProtocol, err.text());
  return Error(std::move(text))
      .withPayload(EngineSwitchRollback{std::move(targetProtocol)})
      .withCause(std::move(err));
}

// ---- RecoveryCoordinator ----------------------------------------------------------

RecoveryCoordinator::RecoveryCoordinator() : clock_(systemClock()) {
  sleep_ = [](const Context& ctx, Duration d) { return ctx.clock().sleep(ctx, d); };
  // Copies of the hook share one generator and its mutex, so they neither repeat each other's
  // sequence nor race.
  random_ = [gen = std::make_shared<std::mt19937_64>(std::random_device{}()),
             mu = std::make_shared<std::mutex>()]() {
    std::lock_guard<std::mutex> g(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
  };
}

void RecoveryCoordinator::setHooks(std::shared_ptr<Clock> clock, SleepFunc sleep,
                                   RandomFunc random) {
  // An empty argument keeps the current hook. The default sleep uses the context's clock, so
  // replacing only the clock does not change how waits pass.
  std::lock_guard<std::mutex> g(mu_);
  if (clock) clock_ = std::move(clock);
  if (sleep) sleep_ = std::move(sleep);
  if (random) random_ = std::move(random);
}

void RecoveryCoordinator::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  windowOpen_ = false;
  windowStartedAt_ = {};
  attemptsInWindow_ = 0;
  haveSuccess_ = false;
  lastSuccessfulConnect_ = {};
}

void RecoveryCoordinator::noteSuccessfulConnect() {
  std::lock_guard<std::mutex> g(mu_);
  lastSuccessfulConnect_ = clock_->now();
  haveSuccess_ = true;
}

int RecoveryCoordinator::attemptsInWindow() const {
  std::lock_guard<std::mutex> g(mu_);
  return attemptsInWindow_;
}

void RecoveryCoordinator::prepareWindow() {
  std::lock_guard<std::mutex> g(mu_);
  const TimePoint now = clock_->now();
  bool keep = windowOpen_;
  // A success shorter than stableResetWindow does not renew the budget: with 30 s, a drop after 10
  // s continues the old count and start time, a drop after 30 s opens a new window.
  if (keep && haveSuccess_ && now - lastSuccessfulConnect_ >= stableResetWindow) keep = false;
  if (keep) return;
  windowOpen_ = true;
  windowStartedAt_ = now;
  attemptsInWindow_ = 0;
  haveSuccess_ = false;
  lastSuccessfulConnect_ = {};
}

std::pair<Duration, bool> RecoveryCoordinator::nextDelay() {
  std::lock_guard<std::mutex> g(mu_);
  const TimePoint now = clock_->now();
  // In floating point first: with a clock that stands still the attempt
  // count is unbounded, and 2^n would overflow any integer type long before
  // the cap applies.
  const double maxNs = static_cast<double>(maxDelay.count());
  // With the default delays, attempts 0 to 4 give 1.5, 3, 6, 12 and 24 s, the last capped to 15 s.
  const double raw = std::ldexp(static_cast<double>(baseDelay.count()), attemptsInWindow_);
  const double capped = std::trunc(std::min(maxNs, raw));
  const double r = random_();
  // Maps 0, 0.5 and 1 to factors 0.8, 1.0 and 1.2. The clamp below means a wait at the cap can
  // only get shorter.
  const double factor = 1.0 + 0.2 * (2.0 * r - 1.0);
  const double scaled = std::clamp(std::trunc(factor * capped), 0.0, maxNs);
  const Duration delay(static_cast<Duration::rep>(scaled));
  const Duration elapsed = now - windowStartedAt_;
  // With a 90 s window, a 15 s wait is granted at 75 s elapsed but refused at 80 s. A refusal is
  // not counted as an attempt.
  if (elapsed + delay > window) return {delay, false};
  ++attemptsInWindow_;
  return {delay, true};
}

Status RecoveryCoordinator::Retry(const Context& ctx, const Attempt& attempt) {
  prepareWindow();
  SleepFunc sleep;
  {
    std::lock_guard<std::mutex> g(mu_);
    sleep = sleep_;
  }
  Error lastTransient;
  for (;;) {
    // The first attempt waits too, about 1.2 to 1.8 s by default.
    auto [delay, allowed] = nextDelay();
    if (!allowed) return fail(reconnectWindowExceededError(lastTransient));
    // An interrupted wait returns the sleep's own error, not the last attempt's.
    if (auto st = sleep(ctx, delay); !st) return st;
    auto st = attempt(ctx);
    if (st) {
      noteSuccessfulConnect();
      return {};
    }
    if (!anyTransient(st.error())) return st;
    lastTransient = st.error();
  }
}

}  // namespace qm::tunnel
