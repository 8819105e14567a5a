// Child processes: start a program with exact arguments and environment,
// talk to it through pipes, wait for it (bounded by a context), and kill it.
//
// Each child is started in a process group of its own, so killing it also
// kills whatever it started, even after the child itself has exited. The
// child inherits no descriptor of this process besides its three standard
// streams. The exit is reported as a Status: success for exit code 0,
// "exit status N" for any other code, and "signal: <name>" (for example
// "signal: killed") when a signal ended it.
//
// Children are reaped by a waiter thread per child. Nothing else in the
// process may reap them (no waitpid(-1), no SIGCHLD set to be ignored).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.hpp"
#include "common/error/error.hpp"

namespace qm::process {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Where a standard stream of the child goes.
enum class Stdio {
  Null,    // /dev/null (standard input reads end-of-file at once)
  Pipe,    // a pipe whose other end the caller takes from the Process
  Stdout,  // standard error only: the same pipe or file as standard output
};

struct Options {
  // The program's path; used as given (no search of PATH). Also argv[0].
  std::string path;
  // The arguments after argv[0].
  std::vector<std::string> args;
  // "NAME=value" entries; when absent the child inherits this process's
  // environment.
  std::optional<std::vector<std::string>> env;
  // Empty: the child starts in this process's working directory.
  std::string workingDirectory;
  Stdio stdinMode = Stdio::Null;
  Stdio stdoutMode = Stdio::Null;
  Stdio stderrMode = Stdio::Null;
  // The child is killed (SIGKILL) when this process ends, however it ends:
  // a crash or a kill of this process leaves no child behind. Children of
  // the child are not covered (they are ended through the group by kill()
  // and the destructor).
  bool endWithParent = false;
};

// The text of a non-zero exit code: "exit status N", or for codes of 65536
// and more (which Windows programs use) "exit status 0x" and lower-case hex.
std::string exitStatusText(std::uint32_t code);

// This process's environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

class Process {
 public:
  // Starts the child. Fails with the context's error (nothing started) when
  // the context has already ended, and with "start <path>: <reason>" when
  // the program cannot be started. The context is only checked before the
  // start; it does not bind the child (waitOrKill and run do that).
  static Result<std::unique_ptr<Process>> start(const Context& ctx, const Options& options);

  // Unless detached: kills the child and what is left of its group, then
  // waits for the child to be reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // The parent's ends of the pipes asked for in Options; each can be taken
  // once. The caller must read stdout/stderr pipes to their end (or close
  // them): a child whose pipe is full stalls. Closing the stdin pipe gives
  // the child end-of-file.
  UniqueFd takeStdin() { return std::move(stdin_); }
  UniqueFd takeStdout() { return std::move(stdout_); }
  UniqueFd takeStderr() { return std::move(stderr_); }

  // True once the child has been reaped.
  bool exited() const;
  // -1 while the child runs; once it has been reaped, 0 or more: its exit
  // code, or 128 plus the signal number when a signal ended it (as a shell
  // reports it), so "0 or more" always means "has exited".
  int exitCode() const;
  // The signal that ended the child; 0 while it runs and after a normal exit.
  int termSignal() const;

  // Blocks until the child has been reaped; any number of callers get the
  // same result (see the top of this file).
  Status wait() const;
  // As wait(), but gives up with the context's error when the context ends
  // first; the child keeps running.
  Status wait(const Context& ctx) const;
  // As wait(), but kills the child's process group when the context ends
  // first, and then reports how the child ended ("signal: killed").
  Status waitOrKill(const Context& ctx);

  // Sends SIGKILL to the child and its process group; after the child has
  // been reaped, to what is left of the group (nothing once it has been seen
  // empty). Succeeds when there is nothing left to kill.
  Status kill();
  // Kills the child and waits for it to be reaped, bounded by the context.
  // Succeeds once it is gone, whatever its exit.
  Status stop(const Context& ctx);

  // Lets the child outlive this object: destroying it then neither kills
  // nor waits; the child is still reaped in the background when it exits.
  // Every other call keeps working until destruction.
  void detach();

 private:
  struct State;
  Process() = default;

  pid_t pid_ = -1;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  // Shared with the waiter thread, which may outlive a detached Process.
  std::shared_ptr<State> state_;
  bool detached_ = false;
  std::jthread waiter_;
};

// Run to completion with output captured.
struct RunOptions {
  // Written to the child's standard input, which is then closed. Absent:
  // standard input is /dev/null.
  std::optional<std::string> input;
  // At most this many bytes of each of stdout and stderr are kept; the rest
  // is read and dropped (so the child never stalls) and the stream is marked
  // truncated.
  std::size_t outputLimit = kDefaultOutputLimit;
  // When false the stream goes to /dev/null instead of being read.
  bool captureStdout = true;
  bool captureStderr = true;
  // Standard error goes into the same pipe as standard output, so `out`
  // holds both in the order the child wrote them and `err` stays empty.
  // Needs captureStdout.
  bool combineOutput = false;

  static constexpr std::size_t kDefaultOutputLimit = std::size_t{4} << 20;  // 4 MiB
};

struct RunResult {
  std::string out;
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;
  // How the child ended (see the top of this file). When the context ended
  // first the child was killed and this reads "signal: killed"; when the
  // child had already exited cleanly but something it left in its group
  // still held its output, it reads the context's error. Either way
  // `interrupted` is set.
  Status exit;
  // As Process::exitCode(): 128 plus the signal when a signal ended it.
  int exitCode = -1;
  int termSignal = 0;
  // The context ended before the child's output did.
  bool interrupted = false;
};

// Starts options.path with the given arguments and environment (the stdio
// modes of options are replaced by those of runOptions), feeds the input,
// reads stdout and stderr concurrently until both end, and waits for the
// exit. When the context ends first, the child's process group is killed and
// reading stops at once. Fails only when the child cannot be started (or the
// context had already ended).
Result<RunResult> run(const Context& ctx, Options options, const RunOptions& runOptions = {});

}  // namespace qm::process
