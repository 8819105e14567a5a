#include "common/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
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

// Where a standard stream of the child comes from: a descriptor of this
// process, or one of these.
constexpr int kFromDevNull = -1;
constexpr int kFromStdout = -2;

// Everything a child is started with, prepared before the start so that the
// child of a fork only makes system calls.
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workingDirectory = nullptr;  // null: this process's
  int stdio[3] = {kFromDevNull, kFromDevNull, kFromDevNull};
};

// Starts a child through posix_spawn. 0 with the child's id in pid, or
// the errno of the failed step.
int spawn(const ChildSetup& child, pid_t& pid) {
  SpawnSetup setup;
  for (int fd = 0; fd < 3; ++fd) {
    const int from = child.stdio[fd];
    int rc = 0;
    if (from == kFromStdout) {
      // After standard output's own action, so it copies the final one.
      rc = posix_spawn_file_actions_adddup2(&setup.actions_, 1, fd);
    } else if (from == kFromDevNull) {
      rc = posix_spawn_file_actions_addopen(&setup.actions_, fd, "/dev/null",
                                            fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      // dup2 onto 0/1/2 clears close-on-exec for the child's copy only.
      rc = posix_spawn_file_actions_adddup2(&setup.actions_, from, fd);
    }
    if (rc != 0) return rc;
  }
  // Nothing else of this process reaches the child: descriptors opened
  // without close-on-exec (by libraries, or by other threads racing this
  // start) would otherwise stay open in every engine and keep sockets and
  // pipes alive after this process has closed them.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3)) return rc;
  if (child.workingDirectory != nullptr) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions_, child.workingDirectory)) {
      return rc;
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
  return posix_spawn(&pid, child.path, &setup.actions_, &setup.attr_, child.argv, child.envp);
}

// One thread that lives as long as the process. The kernel sends a child's
// parent-death signal when the thread that forked it ends, not when the
// process does, so children that must end with this process are forked
// here: never from a caller's thread, which may end long before the process
// (a connection's thread, a task's worker). The thread is never joined and
// its object never destroyed; the process's end takes both. (This process
// never forks without exec, so no copy of it lacks the thread.)
class LongLivedThread {
 public:
  static LongLivedThread& instance() {
    static LongLivedThread* const t = new LongLivedThread();
    return *t;
  }

  // Runs job on the thread and returns once it has run.
  void run(const std::function<void()>& job) {
    Job j{&job, false};
    std::unique_lock lock(mu_);
    queue_.push_back(&j);
    cv_.notify_all();
    cv_.wait(lock, [&] { return j.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done;
  };

  LongLivedThread() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* j = queue_.front();
      queue_.erase(queue_.begin());
      lock.unlock();
      (*j->fn)();
      lock.lock();
      j->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job*> queue_;
};

// The child's side of forkEndingWithParent: only system calls, no
// allocation (another thread of the parent may have held the allocator's
// lock at the fork). Reports a failure's errno through errFd and exits.
[[noreturn]] void execEndingWithParent(const ChildSetup& setup, pid_t parent, int errFd) {
  auto failWith = [errFd](int err) {
    (void)!::write(errFd, &err, sizeof err);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failWith(errno);
  // The parent may have ended before the signal was asked for: then nobody
  // would send it, and nobody waits for this start either.
  if (::getppid() != parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) failWith(errno);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) failWith(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::sigaction(sig, &dfl, nullptr);  // the C library's own signals refuse; harmless
  }
  for (int fd = 0; fd < 3; ++fd) {
    const int from = setup.stdio[fd];
    if (from == kFromStdout) {
      if (::dup2(1, fd) < 0) failWith(errno);
    } else if (from == kFromDevNull) {
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null < 0) failWith(errno);
      if (null != fd) {
        if (::dup2(null, fd) < 0) failWith(errno);
        ::close(null);
      }
    } else if (from == fd) {
      if (::fcntl(fd, F_SETFD, 0) != 0) failWith(errno);
    } else if (::dup2(from, fd) < 0) {
      failWith(errno);
    }
  }
  // Nothing else of this process reaches the child; the error pipe stays
  // usable until the exec closes it.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) failWith(errno);
  if (setup.workingDirectory != nullptr && ::chdir(setup.workingDirectory) != 0) failWith(errno);
  ::execve(setup.path, setup.argv, setup.envp);
  failWith(errno);
  ::_exit(127);
}

// Starts a child that the kernel kills when this process ends: forked on
// the long-lived thread with the parent-death signal set before the exec.
// 0 with the child's id in pid, or the errno of the failed step.
int forkEndingWithParent(const ChildSetup& setup, pid_t& pid) {
  pid = -1;
  int err = 0;
  LongLivedThread::instance().run([&] {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      err = errno;
      return;
    }
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) execEndingWithParent(setup, parent, errPipe[1]);
    const int forkErr = errno;
    ::close(errPipe[1]);
    if (pid < 0) {
      err = forkErr;
      ::close(errPipe[0]);
      return;
    }
    int childErr = 0;
    ssize_t n;
    do {
      n = ::read(errPipe[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
      // The exec failed: the child has exited; reap it here, as nobody
      // else knows it.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
      err = childErr;
    }
  });
  return err;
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

  // Parent ends kept by the Process; child ends closed once the child has
  // its copies.
  UniqueFd parentEnds[3];
  UniqueFd childEnds[3];
  ChildSetup child;
  const Stdio modes[3] = {options.stdinMode, options.stdoutMode, options.stderrMode};
  if (modes[0] == Stdio::Stdout || modes[1] == Stdio::Stdout) {
    return startError("only standard error can follow standard output");
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::Stdout) {
      child.stdio[fd] = kFromStdout;
      continue;
    }
    if (modes[fd] == Stdio::Null) {
      child.stdio[fd] = kFromDevNull;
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
    child.stdio[fd] = childEnds[fd].get();
  }

  std::vector<std::string> argvStore;
  argvStore.reserve(options.args.size() + 1);
  argvStore.push_back(options.path);
  argvStore.insert(argvStore.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStore = options.env ? *options.env : currentEnvironment();
  std::vector<char*> argv = cStrings(argvStore);
  std::vector<char*> envp = cStrings(envStore);
  child.path = options.path.c_str();
  child.argv = argv.data();
  child.envp = envp.data();
  if (!options.workingDirectory.empty()) child.workingDirectory = options.workingDirectory.c_str();

  pid_t pid = -1;
  if (int rc = options.endWithParent ? forkEndingWithParent(child, pid) : spawn(child, pid)) {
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
