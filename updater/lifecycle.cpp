#include "updater/lifecycle.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "common/text/text.hpp"
#include "updater/deps.hpp"
#include "updater/options.hpp"

namespace qm::updater {

using namespace std::chrono_literals;

HelperLifecycle::HelperLifecycle(long long pid, std::string expectedPath, long long timeoutSecond) {
  s_.callerPID = pid;
  s_.expectedPath = std::move(expectedPath);
  s_.status = "not_configured";
  s_.timeoutSecond = timeoutSecond;
}

void HelperLifecycle::setActualPath(std::string_view path) {
  std::lock_guard lock(mu_);
  s_.actualPath = text::trimSpace(path);
}

void HelperLifecycle::setStatus(std::string status, std::string reason) {
  std::lock_guard lock(mu_);
  s_.status = std::move(status);
  s_.reason = std::move(reason);
}

void HelperLifecycle::markCompleted() {
  std::lock_guard lock(mu_);
  if (s_.status == "monitoring" || s_.status == "not_configured") {
    s_.status = "completed";
    s_.reason.clear();
  }
}

LifecycleSnapshot HelperLifecycle::snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

const Error& runtimeTimeout() {
  static const Error err("updater runtime timeout");
  return err;
}

std::string normalizeExecutablePath(std::string_view pathIn) {
  std::string path = text::trimSpace(pathIn);
  if (path.empty()) return path;
  for (char& c : path)
    if (c == '/') c = '\\';
  // Clean by Windows rules: a volume (drive or UNC share) stays in front;
  // the rest loses repeated separators and "." elements, and ".." removes
  // the element before it (never the volume).
  std::string volume;
  std::size_t i = 0;
  if (path.size() >= 2 && path[1] == ':') {
    volume = path.substr(0, 2);
    i = 2;
  } else if (path.starts_with("\\\\")) {
    std::size_t n = path.find('\\', 2);
    if (n != std::string::npos) n = path.find('\\', n + 1);
    if (n == std::string::npos) n = path.size();
    volume = path.substr(0, n);
    i = n;
  }
  const bool rooted = i < path.size() && path[i] == '\\';
  std::vector<std::string> parts;
  for (const std::string& part : text::split(std::string_view(path).substr(i), "\\")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += "\\";
  out += text::joinStrings(parts, "\\");
  if (out.empty()) out = ".";
  return out;
}

bool sameExecutablePath(std::string_view a, std::string_view b) {
  const std::string na = normalizeExecutablePath(a);
  const std::string nb = normalizeExecutablePath(b);
  return !na.empty() && !nb.empty() && text::equalFold(na, nb);
}

namespace {

// The caller's path as the comparison takes it: a client whose executable
// an update replaced on disk is still the same program, but the system then
// names its old path with this mark appended.
std::string_view withoutReplacedMark(std::string_view path) {
  constexpr std::string_view kReplaced = " (deleted)";
  if (path.ends_with(kReplaced)) path.remove_suffix(kReplaced.size());
  return path;
}

// The watch task: checks the caller once a second until either context
// ends or it cancels the run itself.
void monitorCallerProcess(Context runContext, Context watchContext, long long pid,
                          std::string expectedPath, Deps& deps,
                          std::shared_ptr<HelperLifecycle> record) {
  Clock& clock = runContext.clock();
  auto ended = [&] { return runContext.done() || watchContext.done(); };
  SteadyTimePoint next = clock.steadyNow() + 1s;
  for (;;) {
    const Duration wait = next - clock.steadyNow();
    if (wait > Duration::zero()) {
      if (runContext.waitFor(wait) || watchContext.done()) return;
      // The run context's wait does not see the watch context end: check.
    }
    if (ended()) return;
    // At most one tick waits while a query runs.
    const SteadyTimePoint now = clock.steadyNow();
    next += 1s;
    if (next <= now) next = now;
    auto path = deps.processExecutable(runContext, pid);
    if (!path) {
      if (ended()) return;
      const std::string cause =
          fmt::format("caller process exited or became unavailable: {}", path.error());
      record->setStatus("parent_exited", cause);
      runContext.cancelWithCause(wrap(path.error(), cause));
      return;
    }
    record->setActualPath(*path);
    if (!expectedPath.empty() && !sameExecutablePath(withoutReplacedMark(*path), expectedPath)) {
      if (ended()) return;
      const std::string cause = fmt::format("caller executable changed: expected {}, got {}",
                                            text::quote(expectedPath), text::quote(*path));
      record->setStatus("caller_executable_changed", cause);
      runContext.cancelWithCause(Error(cause));
      return;
    }
  }
}

// The limit as hours, minutes and seconds ("30m0s", "1h0m0s"), written from
// the count itself so that any count the command line takes prints whole.
std::string limitText(long long seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{}m{}s", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Beyond this a limit is as good as none (the entry's 30 minutes come long
// before), and a deadline further out could not be held by the clocks.
constexpr long long kLongestLimitSeconds = 100LL * 366 * 24 * 3600;

}  // namespace

LifecycleStart startHelperLifecycle(const Context& ctx, Deps& deps, const UpdateOptions& options) {
  LifecycleStart out;
  const long long limit = options.timeoutSeconds == 0 ? 1800 : options.timeoutSeconds;
  const auto limitDuration = std::chrono::seconds(std::min(limit, kLongestLimitSeconds));
  const Error timeoutCause =
      wrap(runtimeTimeout(), fmt::format("{} after {}", runtimeTimeout(), limitText(limit)));
  Context deadline = Context::withTimeoutCause(ctx, limitDuration, timeoutCause);

  auto pid = options.callerPID();
  if (!pid) {
    deadline.cancel();
    out.error = pid.error();
    return out;
  }
  auto record =
      std::make_shared<HelperLifecycle>(*pid, text::trimSpace(options.callerExecutable), limit);
  out.record = record;
  const std::string expected = text::trimSpace(options.callerExecutable);

  if (*pid == 0) {
    out.runContext = deadline;
    out.stop = [deadline] { deadline.cancel(); };
    return out;
  }
  auto path = deps.processExecutable(deadline, *pid);
  if (!path) {
    record->setStatus("parent_unavailable", path.error().text());
    deadline.cancel();
    out.error = wrapf(path.error(), "caller process unavailable: {}", path.error());
    return out;
  }
  record->setActualPath(*path);
  if (!expected.empty() && !sameExecutablePath(withoutReplacedMark(*path), expected)) {
    record->setStatus(
        "caller_executable_mismatch",
        fmt::format("expected {}, got {}", text::quote(expected), text::quote(*path)));
    deadline.cancel();
    out.error = Error("caller executable mismatch");
    return out;
  }
  record->setStatus("monitoring", "");

  Context watch = Context::withCancel(deadline);
  Context run = Context::withCancel(deadline);
  auto task = std::make_shared<std::jthread>([run, watch, p = *pid, expected, &deps, record] {
    monitorCallerProcess(run, watch, p, expected, deps, record);
  });
  out.runContext = run;
  out.stop = [watch, run, deadline, task] {
    watch.cancel();
    run.cancel();
    deadline.cancel();
    if (task->joinable() && task->get_id() != std::this_thread::get_id()) task->join();
  };
  return out;
}

Error lifecycleFailureCause(const Context& runContext,
                            const std::shared_ptr<HelperLifecycle>& record, const Error& err) {
  if (!record || !runContext.done()) return err;
  const Error cause = runContext.cause();
  if (!cause || cause.sameAs(contextCanceled())) return err;
  if (is(cause, runtimeTimeout()) || cause.sameAs(contextDeadlineExceeded())) {
    record->setStatus("timeout", cause.text());
  }
  return cause;
}

}  // namespace qm::updater
