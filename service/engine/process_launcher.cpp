/*
 * Starts child processes and wraps each in a handle that can be waited for and stopped. Start
 * builds the options, adds the asset variables when the path is the configured Xray binary, and
 * takes over both output pipes. The handle's Stop terminates first and waits second, and judges
 * success by whether the child has exited, not by what the wait returned.
 */
#include "service/engine/process_launcher.hpp"

#include <chrono>
#include <filesystem>
#include <utility>

#include "common/context/context.hpp"
#include "common/process/environment.hpp"
#include "common/text/text.hpp"

namespace qm::engine {
namespace {

constexpr std::string_view kAssetVarDotted = "xray.location.asset";
constexpr std::string_view kAssetVarUpper = "XRAY_LOCATION_ASSET";
// How long a stop waits for a child whose termination failed, when the
// caller's context sets no deadline of its own.
constexpr auto kExitWaitAfterTerminateError = std::chrono::seconds(5);

// Works on the text alone and resolves no symbolic links. Backslashes are converted first because
// a POSIX path treats them as ordinary characters: "C:\Xray\bin\..\xray.exe" becomes
// "C:/Xray/xray.exe". A lone "/" is kept, and an empty path becomes ".".
std::string cleanPath(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string cleaned = std::filesystem::path(s).lexically_normal().generic_string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? std::string(".") : cleaned;
}

// Owns the child. Without one, Wait and Stop succeed at once and ExitCode is -1.
class ExecProcessHandle final : public ProcessHandle {
 public:
  ExecProcessHandle(std::unique_ptr<process::Process> child, TerminateFunc terminate)
      : child_(std::move(child)), terminate_(std::move(terminate)) {
    if (!terminate_) terminate_ = [](process::Process& p) { return p.kill(); };
  }

  int ExitCode() const override { return child_ ? child_->exitCode() : -1; }

  qm::Status Wait() override {
    if (!child_) return {};
    return child_->wait();
  }

  qm::Status Stop(const Context& ctx) override {
    if (!child_ || child_->exited()) return {};
    // A failed termination is not final, since the child may have ended by itself in the meantime.
    if (auto killed = terminate_(*child_); !killed) {
      return waitForExitAfterTerminateError(ctx, killed.error());
    }
    (void)child_->wait(ctx);
    if (child_->exited()) return {};
    // The child is still running here; the caller learns only that its context ended first.
    return fail(ctx.err());
  }

 private:
  qm::Status waitForExitAfterTerminateError(const Context& ctx, const Error& terminateErr) {
    if (child_->exited()) return {};
    // A caller's own deadline is kept; without one the five-second limit stops an open-ended
    // context from blocking forever.
    Context bound = ctx.deadline() ? Context::withCancel(ctx)
                                   : Context::withTimeout(ctx, kExitWaitAfterTerminateError);
    (void)child_->wait(bound);
    if (child_->exited()) return {};
    // A cancellation is reported as such. When time ran out, the termination error is returned
    // instead, because it tells why the child is still there.
    if (ctx.done() && !is(ctx.err(), contextDeadlineExceeded())) return fail(ctx.err());
    return fail(wrapf(terminateErr, "process did not exit after terminate failed: {}",
                      terminateErr.text()));
  }

  std::unique_ptr<process::Process> child_;
  TerminateFunc terminate_;
};

}  // namespace

Result<std::vector<std::string>> XrayAssetEnvironment(const std::vector<std::string>& env,
                                                      std::string_view assetDirectory) {
  if (assetDirectory.empty() || !std::filesystem::path(assetDirectory).is_absolute()) {
    return fail("xray requires an absolute asset directory");
  }
  // Inherited values are removed first, so the list never holds an old and a new entry for the
  // same variable.
  std::vector<std::string> out = process::envWithout(env, {kAssetVarDotted, kAssetVarUpper});
  out.push_back(fmt::format("{}={}", kAssetVarDotted, assetDirectory));
  out.push_back(fmt::format("{}={}", kAssetVarUpper, assetDirectory));
  return out;
}

std::string processWorkingDirectory(std::string_view path) {
  const auto sep = path.find_last_of("\\/");
  // "/opt/xray/xray" gives "/opt/xray", while "/xray" has its separator at position 0 and gives an
  // empty text.
  if (sep == std::string_view::npos || sep == 0) return {};
  return std::string(path.substr(0, sep));
}

bool sameExecutablePath(std::string_view a, std::string_view b) {
  return text::equalFold(cleanPath(a), cleanPath(b));
}

std::shared_ptr<ProcessHandle> newExecProcessHandle(std::unique_ptr<process::Process> child,
                                                    TerminateFunc terminate) {
  return std::make_shared<ExecProcessHandle>(std::move(child), std::move(terminate));
}

Result<LaunchedProcess> ExecProcessLauncher::Start(const Context& ctx, std::string_view path,
                                                   const std::vector<std::string>& args) {
  if (ctx.done()) return fail(ctx.err());
  process::Options options;
  options.path = std::string(path);
  options.args = args;
  options.workingDirectory = processWorkingDirectory(path);
  // With no binary configured, no child is treated as Xray; the test is needed because an empty
  // path would be cleaned to ".".
  if (!xrayBinary_.empty() && sameExecutablePath(path, xrayBinary_)) {
    auto env = XrayAssetEnvironment(process::currentEnvironment(), assetDirectory_);
    // A missing or relative asset directory fails the launch before any child exists.
    if (!env) return fail(env.error());
    options.env = std::move(*env);
  }
  options.stdoutMode = process::Stdio::Pipe;
  options.stderrMode = process::Stdio::Pipe;
  options.endWithParent = true;
  // The child layer creates both pipes and closes every end it made when a
  // pipe or the start fails; the parent keeps only the read ends.
  auto child = process::Process::start(ctx, options);
  if (!child) return fail(child.error());
  // Called before the context is checked again, so it also hears of a child that is stopped right
  // away.
  if (onStarted_) onStarted_((*child)->pid(), path);
  LaunchedProcess launched;
  launched.stdoutReader = (*child)->takeStdout();
  launched.stderrReader = (*child)->takeStderr();
  launched.handle = newExecProcessHandle(std::move(*child));
  // The context may end while the child is being created. The child is then stopped under a
  // detached context, because the ended one would cut the wait short.
  if (ctx.done()) {
    launched.stdoutReader.reset();
    launched.stderrReader.reset();
    auto stopped = launched.handle->Stop(Context::detached(ctx));
    // A real failure to stop the child takes precedence over the context's own error.
    if (!stopped && !is(stopped.error(), contextCanceled()) &&
        !is(stopped.error(), contextDeadlineExceeded())) {
      return fail(stopped.error());
    }
    return fail(ctx.err());
  }
  return launched;
}

}  // namespace qm::engine
