// How the engines start their child processes: the launcher and handle
// contract, the production launcher over the child-process layer, and the
// environment that tells the Xray core where its asset files lie.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/process/process.hpp"

namespace qm {
class Context;
}

namespace qm::engine {

// One started child, owned from start to reaping.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // The exit code once the child has been reaped, else -1.
  virtual int ExitCode() const = 0;
  // Terminates the child and waits for its exit, bounded by the context.
  virtual qm::Status Stop(const Context& ctx) = 0;
  // Blocks until the child has been reaped; every caller gets the same
  // result: success for exit code 0, else "exit status N" (codes of 65536
  // and more as "exit status 0x..." in lower-case hex).
  virtual qm::Status Wait() = 0;
};

// A started child and the readers of its output. The caller owns both
// readers and must read each to its end and close it: a child whose pipe is
// not drained stalls.
struct LaunchedProcess {
  std::shared_ptr<ProcessHandle> handle;
  process::UniqueFd stdoutReader;
  process::UniqueFd stderrReader;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Returns as soon as the child has been created.
  virtual Result<LaunchedProcess> Start(const Context& ctx, std::string_view path,
                                        const std::vector<std::string>& args) = 0;
};

// One command of the Xray core's command-line API run to completion:
// context, core path, arguments, environment.
using XrayAPICommand =
    std::function<qm::Status(const Context&, std::string_view, const std::vector<std::string>&,
                             const std::vector<std::string>&)>;
// One statistics query of the core's command-line API: its output bytes.
using XrayStatsQuery = std::function<Result<std::string>(const Context&, std::string_view,
                                                         const std::vector<std::string>&,
                                                         const std::vector<std::string>&)>;

// The environment of an Xray core process: `env` in order without any asset
// variable (either name, any letter case), then "xray.location.asset=<dir>"
// and "XRAY_LOCATION_ASSET=<dir>". Fails with "xray requires an absolute
// asset directory" unless the directory is absolute.
Result<std::vector<std::string>> XrayAssetEnvironment(const std::vector<std::string>& env,
                                                      std::string_view assetDirectory);

// The text of the path before its last separator ("\" or "/") when that
// separator is past the first character; empty otherwise (the child then
// runs in the service's working directory).
std::string processWorkingDirectory(std::string_view path);

// Whether two executable paths name the same file once cleaned (either
// separator, "." and ".." resolved, no trailing separator), ignoring case.
bool sameExecutablePath(std::string_view a, std::string_view b);

// Terminates a child at once (no polite shutdown). Replaceable in tests.
using TerminateFunc = std::function<qm::Status(process::Process&)>;

// A handle over a started child. The child is reaped by exactly one waiter.
std::shared_ptr<ProcessHandle> newExecProcessHandle(std::unique_ptr<process::Process> child,
                                                    TerminateFunc terminate = {});

// Told of every child the launcher has created: its process id and path.
using ProcessStartedFunc = std::function<void(pid_t, std::string_view)>;

// The production launcher: the child runs in its executable's directory;
// the Xray core (its path compared with sameExecutablePath) gets the asset
// variables, every other child the service's environment unchanged. Every
// child ends with the service, however the service ends, so no engine
// outlives a crash of it.
class ExecProcessLauncher final : public ProcessLauncher {
 public:
  ExecProcessLauncher(std::string xrayBinary, std::string assetDirectory,
                      ProcessStartedFunc onStarted = {})
      : xrayBinary_(std::move(xrayBinary)),
        assetDirectory_(std::move(assetDirectory)),
        onStarted_(std::move(onStarted)) {}

  Result<LaunchedProcess> Start(const Context& ctx, std::string_view path,
                                const std::vector<std::string>& args) override;

 private:
  const std::string xrayBinary_;
  const std::string assetDirectory_;
  const ProcessStartedFunc onStarted_;
};

}  // namespace qm::engine
