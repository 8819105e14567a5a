#include "common/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

extern char** environ;

namespace qm::process {

namespace {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text (possibly a static string).
  return std::string(strerror_r(err, buf, sizeof buf));
}

std::string signalText(int sig) {
  // sigdescr_np gives the untranslated description ("Killed").
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal: {}", sig);
  std::string text(d);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "signal: " + text;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail("create pipe: " + errnoText(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this
// process: the signal is blocked for this thread and, if the write raised
// it, taken back before unblocking.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipeSet;
  sigset_t old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;

  ssize_t n = ::write(fd, data, len);
  const int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  std::mutex mu;
  std::condition_variable exitedCv;
  bool reaped = false;
  int exitCode = -1;
  int termSignal = 0;
  Status result;
  // False once the child's group has been seen empty. Until then its id
  // cannot have been reused (an id stays taken while a group of that id has
  // members), so signalling it reaches only what the child left behind.
  bool groupMayLive = true;

  void reap();
  Status kill();
};

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string exitStatusText(std::uint32_t code) {
  if (code >= 65536) return fmt::format("exit status 0x{:x}", code);
  return fmt::format("exit status {}", code);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Result<std::unique_ptr<Process>> Process::start(const Context& ctx, const Options& options) {
  if (ctx.done()) return fail(ctx.err());
  auto startError = [&](const std::string& why) {
    return fail(fmt::format("start {}: {}", options.path, why));
  };
  if (options.path.empty()) return startError("empty program path");

  SpawnSetup setup;
  // Parent ends kept by the Process; child ends closed once the child has
  // its copies.
  UniqueFd parentEnds[3];
  UniqueFd childEnds[3];
  const Stdio modes[3] = {options.stdinMode, options.stdoutMode, options.stderrMode};
  if (modes[0] == Stdio::Stdout || modes[1] == Stdio::Stdout) {
    return startError("only standard error can follow standard output");
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::Stdout) {
      // After standard output's own action, so it copies the final one.
      if (int rc = posix_spawn_file_actions_adddup2(&setup.actions_, 1, 2)) {
        return startError(errnoText(rc));
      }
      continue;
    }
    if (modes[fd] == Stdio::Null) {
      const int flags = fd == 0 ? O_RDONLY : O_WRONLY;
      if (int rc = posix_spawn_file_actions_addopen(&setup.actions_, fd, "/dev/null", flags, 0)) {
        return startError(errnoText(rc));
      }
      continue;
    }
    auto p = makePipe();
    if (!p) return fail(p.error());
    if (fd == 0) {
      childEnds[fd] = std::move(p->read);
      parentEnds[fd] = std::move(p->write);
    } else {
      childEnds[fd] = std::move(p->write);
      parentEnds[fd] = std::move(p->read);
    }
    // dup2 onto 0/1/2 clears close-on-exec for the child's copy only.
    if (int rc = posix_spawn_file_actions_adddup2(&setup.actions_, childEnds[fd].get(), fd)) {
      return startError(errnoText(rc));
    }
  }
  // Nothing else of this process reaches the child: descriptors opened
  // without close-on-exec (by libraries, or by other threads racing this
  // start) would otherwise stay open in every engine and keep sockets and
  // pipes alive after this process has closed them.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3)) {
    return startError(errnoText(rc));
  }
  if (!options.workingDirectory.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions_,
                                                      options.workingDirectory.c_str())) {
      return startError(errnoText(rc));
    }
  }

  // Own process group (so the whole tree can be killed), no blocked
  // signals, default dispositions.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&setup.attr_, 0);
  posix_spawnattr_setsigmask(&setup.attr_, &none);
  posix_spawnattr_setsigdefault(&setup.attr_, &all);
  posix_spawnattr_setflags(&setup.attr_,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStore;
  argvStore.reserve(options.args.size() + 1);
  argvStore.push_back(options.path);
  argvStore.insert(argvStore.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStore = options.env ? *options.env : currentEnvironment();
  std::vector<char*> argv = cStrings(argvStore);
  std::vector<char*> envp = cStrings(envStore);

  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, options.path.c_str(), &setup.actions_, &setup.attr_, argv.data(),
                           envp.data())) {
    return startError(errnoText(rc));
  }
  for (auto& end : childEnds) end.reset();

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdin_ = std::move(parentEnds[0]);
  p->stdout_ = std::move(parentEnds[1]);
  p->stderr_ = std::move(parentEnds[2]);
  p->state_ = std::make_shared<State>();
  p->state_->pid = pid;
  p->waiter_ = std::jthread([state = p->state_] { state->reap(); });
  return p;
}

Process::~Process() {
  if (detached_) {
    waiter_.detach();
    return;
  }
  (void)state_->kill();
  // waiter_ (the last member) is joined first, before the rest goes away.
}

void Process::detach() {
  detached_ = true;
}

void Process::State::reap() {
  // Wait without reaping first: until the child is reaped its pid (and its
  // process group id) cannot be reused, so kill() may still signal it.
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);

  std::lock_guard lock(mu);
  if (rc != 0) {
    result = fail(fmt::format("wait for process {}: {}", pid, errnoText(errno)));
  } else {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      result = fail(fmt::format("wait for process {}: {}", pid, errnoText(errno)));
    } else if (WIFEXITED(status)) {
      exitCode = WEXITSTATUS(status);
      if (exitCode != 0) result = fail(exitStatusText(static_cast<std::uint32_t>(exitCode)));
    } else if (WIFSIGNALED(status)) {
      termSignal = WTERMSIG(status);
      exitCode = 128 + termSignal;
      result = fail(signalText(termSignal));
    }
  }
  reaped = true;
  exitedCv.notify_all();
}

Status Process::State::kill() {
  std::lock_guard lock(mu);
  if (reaped && !groupMayLive) return {};
  // The group takes what the child started, also after the child itself
  // has exited; the child too, in case it has moved to a group of its own.
  int err = 0;
  bool killed = false;
  if (groupMayLive) {
    if (::kill(-pid, SIGKILL) == 0) {
      killed = true;
    } else {
      err = errno;
      if (err == ESRCH) groupMayLive = false;
    }
  }
  if (!reaped) {
    if (::kill(pid, SIGKILL) == 0) {
      killed = true;
    } else {
      err = errno;
    }
  }
  if (killed || err == 0 || err == ESRCH) return {};
  return fail(fmt::format("kill process {}: {}", pid, errnoText(err)));
}

bool Process::exited() const {
  std::lock_guard lock(state_->mu);
  return state_->reaped;
}

int Process::exitCode() const {
  std::lock_guard lock(state_->mu);
  return state_->exitCode;
}

int Process::termSignal() const {
  std::lock_guard lock(state_->mu);
  return state_->termSignal;
}

Status Process::wait() const {
  std::unique_lock lock(state_->mu);
  state_->exitedCv.wait(lock, [&] { return state_->reaped; });
  return state_->result;
}

Status Process::wait(const Context& ctx) const {
  State& st = *state_;
  // Ends after the lock below is released (ending it waits for a running
  // callback, which takes the lock).
  DoneRegistration wake = ctx.onDone([&st] {
    { std::lock_guard lock(st.mu); }
    st.exitedCv.notify_all();
  });
  std::unique_lock lock(st.mu);
  st.exitedCv.wait(lock, [&] { return st.reaped || ctx.done(); });
  if (st.reaped) return st.result;
  return fail(ctx.err());
}

Status Process::waitOrKill(const Context& ctx) {
  DoneRegistration killer = ctx.onDone([this] { (void)kill(); });
  return wait();
}

Status Process::kill() {
  return state_->kill();
}

Status Process::stop(const Context& ctx) {
  if (auto k = kill(); !k) return k;
  auto w = wait(ctx);
  if (!w && !exited()) return w;
  return {};
}

Result<RunResult> run(const Context& ctx, Options options, const RunOptions& runOptions) {
  options.stdinMode = runOptions.input ? Stdio::Pipe : Stdio::Null;
  options.stdoutMode = runOptions.captureStdout ? Stdio::Pipe : Stdio::Null;
  options.stderrMode = runOptions.captureStderr ? Stdio::Pipe : Stdio::Null;
  if (runOptions.combineOutput) options.stderrMode = Stdio::Stdout;
  auto started = Process::start(ctx, options);
  if (!started) return fail(started.error());
  Process& proc = **started;

  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    (void)proc.kill();
    (void)proc.wait();
    return fail("create eventfd: " + errnoText(errno));
  }
  // Set before the kill: the kill may end the output before the wake
  // below is seen, and that end is no finish of the child's own.
  std::atomic<bool> killedByContext{false};
  // Declared after wake and proc, so it ends before either goes away.
  DoneRegistration onDone = ctx.onDone([&proc, &killedByContext, fd = wake.get()] {
    killedByContext.store(true);
    (void)proc.kill();
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  RunResult result;
  struct Sink {
    UniqueFd fd;
    std::string* text;
    bool* truncated;
  };
  std::array<Sink, 2> sinks{Sink{proc.takeStdout(), &result.out, &result.outTruncated},
                            Sink{proc.takeStderr(), &result.err, &result.errTruncated}};
  UniqueFd in = proc.takeStdin();
  std::string_view pending = runOptions.input ? std::string_view(*runOptions.input) : "";
  if (in && pending.empty()) in.reset();
  if (in) setNonBlocking(in.get());

  std::array<char, 64 * 1024> buf;
  for (;;) {
    std::array<pollfd, 4> fds{};
    std::size_t n = 0;
    fds[n++] = pollfd{wake.get(), POLLIN, 0};
    for (auto& s : sinks) {
      if (s.fd) fds[n++] = pollfd{s.fd.get(), POLLIN, 0};
    }
    if (in) fds[n++] = pollfd{in.get(), POLLOUT, 0};
    if (n == 1) break;  // every stream has ended
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      (void)proc.kill();
      break;
    }
    if (fds[0].revents != 0) break;  // the context ended; the child is being killed

    for (auto& s : sinks) {
      if (!s.fd) continue;
      const pollfd* p = nullptr;
      for (std::size_t i = 1; i < n; ++i) {
        if (fds[i].fd == s.fd.get()) p = &fds[i];
      }
      if (p == nullptr || p->revents == 0) continue;
      const ssize_t got = ::read(s.fd.get(), buf.data(), buf.size());
      if (got > 0) {
        const std::size_t room =
            runOptions.outputLimit - std::min(runOptions.outputLimit, s.text->size());
        const std::size_t keep = std::min(room, static_cast<std::size_t>(got));
        s.text->append(buf.data(), keep);
        if (keep < static_cast<std::size_t>(got)) *s.truncated = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        s.fd.reset();
      }
    }

    if (in && fds[n - 1].fd == in.get() && fds[n - 1].revents != 0) {
      const ssize_t wrote = writeNoSigpipe(in.get(), pending.data(), pending.size());
      if (wrote > 0) {
        pending.remove_prefix(static_cast<std::size_t>(wrote));
        if (pending.empty()) in.reset();
      } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
        in.reset();  // the child closed its input; the rest is not wanted
      }
    }
  }
  const bool outputEnded = !sinks[0].fd && !sinks[1].fd && !killedByContext.load();
  in.reset();
  for (auto& s : sinks) s.fd.reset();

  result.exit = proc.wait();
  result.exitCode = proc.exitCode();
  result.termSignal = proc.termSignal();
  if (!outputEnded && ctx.done()) {
    result.interrupted = true;
    // The child may have exited cleanly with something of its group still
    // holding the output (now killed): the run did not finish in time.
    if (result.exit) result.exit = fail(ctx.err());
  }
  return result;
}

}  // namespace qm::process
