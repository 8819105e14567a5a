/*
 * Runs a package installation through Deps and judges from exit code, error text and output
 * whether a failure came from something being busy. installWithRetry drives the other functions: a
 * success returns at once, a busy failure leads to a wait and another attempt, and other failures
 * end the loop with their outcome. Nothing is kept between calls.
 */
#include "updater/install.hpp"

#include <array>

#include "common/text/text.hpp"

namespace qm::updater {

using namespace std::chrono_literals;

bool isInstallSuccessCode(int code) {
  return code == 0 || code == 1641 || code == 3010;
}

bool retryableLockedInstallText(std::string_view t) {
  static constexpr std::array<std::string_view, 7> markers = {
      "0x80073d02",
      "resources it modifies are currently in use",
      "another installation is already in progress",
      "being used by another process",
      "file is in use",
      "sharing violation",
      "process cannot access the file",
  };
  // The markers are written in lower case, so lowering the text makes the match independent of
  // letter case.
  const std::string lower = text::toLower(t);
  for (std::string_view m : markers)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

bool retryableLockedInstallFailure(int code, std::string_view output, const Error& err) {
  return (err && retryableLockedInstallText(err.text())) || code == 1618 ||
         retryableLockedInstallText(output);
}

Status sleepForInstallRetry(const Context& ctx, Duration delay) {
  if (delay <= Duration::zero()) return {};
  if (ctx.waitFor(delay)) return fail(ctx.cause() ? ctx.cause() : ctx.err());
  return {};
}

InstallOutcome installWithRetry(const Context& ctx, Deps& deps, const std::string& path,
                                const std::string& sourceType, bool interactive,
                                const std::function<Status()>& beforeRetry) {
  static constexpr std::array<Duration, 2> waits = {500ms, 2000ms};
  InstallOutcome last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    last = deps.install(ctx, path, sourceType, interactive);
    if (!last.error && isInstallSuccessCode(last.result.exitCode)) return last;
    if (attempt == 3 ||
        !retryableLockedInstallFailure(last.result.exitCode, last.result.output, last.error))
      break;
    // Attempt 1 is followed by waits[0], 500 ms, and attempt 2 by waits[1], 2000 ms. Attempt 3 has
    // already left the loop, so the index stays in range.
    if (auto st = sleepForInstallRetry(ctx, waits[static_cast<std::size_t>(attempt - 1)]); !st) {
      last.error = st.error();
      return last;
    }
    if (beforeRetry) {
      if (auto st = beforeRetry(); !st) {
        last.error = st.error();
        return last;
      }
    }
  }
  return last;
}

}  // namespace qm::updater
