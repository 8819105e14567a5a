#include "service/platform/pipe_listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "service/platform/paths.hpp"
#include "service/platform/system_error.hpp"

namespace qm::platform {

namespace fs = std::filesystem;

fs::path pipeDirectory() {
  std::string dir = getEnv("QUELLMARK_PIPE_DIR");
  return dir.empty() ? fs::path(kDefaultPipeDirectory) : fs::path(dir);
}

fs::path pipeSocketPath(std::string_view pipePath) {
  auto cut = pipePath.find_last_of("\\/");
  std::string_view name = cut == std::string_view::npos ? pipePath : pipePath.substr(cut + 1);
  return pipeDirectory() / std::string(name);
}

const Error& pipeTimeout() {
  static const Error e("i/o timeout");
  return e;
}

const Error& pipeClosed() {
  static const Error e("use of closed pipe");
  return e;
}

const Error& pipeEOF() {
  static const Error e("EOF");
  return e;
}

namespace {

// An event descriptor that wakes a poll; reading it clears it.
int newWaker() {
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}
void signalWaker(int fd) {
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}
void drainWaker(int fd) {
  std::uint64_t v = 0;
  (void)!::read(fd, &v, sizeof v);
}

// Waits until fd is ready for `events` or the waker fires. EINTR counts as a
// wake: the caller re-checks its state either way.
void waitReady(int fd, short events, int waker) {
  pollfd fds[2] = {{fd, events, 0}, {waker, POLLIN, 0}};
  if (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN)) drainWaker(waker);
}

// One direction's deadline: a timer on the clock that marks the direction
// expired and wakes its waiter. A generation count makes a timer of an
// earlier deadline harmless.
struct Deadline {
  bool expired = false;
  std::uint64_t generation = 0;
  Timer timer;
};

struct ConnState {
  int fd = -1;
  int readWaker = -1;
  int writeWaker = -1;
  std::atomic<bool> closed{false};
  std::mutex mu;
  Deadline readDeadline;
  Deadline writeDeadline;

  ~ConnState() {
    for (int f : {fd, readWaker, writeWaker}) {
      if (f >= 0) ::close(f);
    }
  }
};

class UnixPipeConn final : public PipeConn {
 public:
  UnixPipeConn(int fd, std::shared_ptr<Clock> clock, std::string address,
               std::optional<PeerCredentials> peer)
      : state_(std::make_shared<ConnState>()),
        clock_(std::move(clock)),
        address_(std::move(address)),
        peer_(peer) {
    state_->fd = fd;
    state_->readWaker = newWaker();
    state_->writeWaker = newWaker();
  }
  ~UnixPipeConn() override {
    close();
    std::lock_guard lock(state_->mu);
    state_->readDeadline.timer.stop();
    state_->writeDeadline.timer.stop();
  }

  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    for (;;) {
      if (state_->closed) return fail(pipeClosed());
      if (expired(state_->readDeadline)) return fail(pipeTimeout());
      ssize_t n = ::recv(state_->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return fail(state_->closed ? pipeClosed() : pipeEOF());
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitReady(state_->fd, POLLIN, state_->readWaker);
        continue;
      }
      if (state_->closed) return fail(pipeClosed());
      return fail(posixError("read", address_, errno));
    }
  }

  Status write(std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (state_->closed) return fail(pipeClosed());
      if (expired(state_->writeDeadline)) return fail(pipeTimeout());
      ssize_t n =
          ::send(state_->fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitReady(state_->fd, POLLOUT, state_->writeWaker);
        continue;
      }
      if (state_->closed) return fail(pipeClosed());
      return fail(posixError("write", address_, errno));
    }
    return {};
  }

  void setReadDeadline(std::optional<TimePoint> deadline) override {
    arm(state_->readDeadline, state_->readWaker, deadline);
  }
  void setWriteDeadline(std::optional<TimePoint> deadline) override {
    arm(state_->writeDeadline, state_->writeWaker, deadline);
  }

  Result<PeerCredentials> peerCredentials() const override {
    if (!peer_) return fail("peer credentials are not available");
    return *peer_;
  }
  int handle() const override { return state_->closed ? -1 : state_->fd; }
  std::string remoteAddress() const override { return address_; }

  void close() override {
    if (state_->closed.exchange(true)) return;
    ::shutdown(state_->fd, SHUT_RDWR);
    signalWaker(state_->readWaker);
    signalWaker(state_->writeWaker);
  }

 private:
  bool expired(Deadline& d) {
    std::lock_guard lock(state_->mu);
    return d.expired;
  }

  void arm(Deadline& d, int waker, std::optional<TimePoint> deadline) {
    std::lock_guard lock(state_->mu);
    d.timer.stop();
    d.expired = false;
    const std::uint64_t generation = ++d.generation;
    if (!deadline) return;
    Duration left = *deadline - clock_->now();
    if (left <= Duration::zero()) {
      d.expired = true;
      signalWaker(waker);
      return;
    }
    std::weak_ptr<ConnState> weak = state_;
    Deadline ConnState::*member =
        &d == &state_->readDeadline ? &ConnState::readDeadline : &ConnState::writeDeadline;
    d.timer = clock_->afterFunc(left, [weak, member, waker, generation] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      Deadline& target = (*s).*member;
      if (target.generation != generation) return;
      target.expired = true;
      signalWaker(waker);
    });
  }

  std::shared_ptr<ConnState> state_;
  std::shared_ptr<Clock> clock_;
  std::string address_;
  std::optional<PeerCredentials> peer_;
};

std::optional<PeerCredentials> readPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCredentials{static_cast<std::uint32_t>(cred.pid), cred.uid, cred.gid};
}

Result<sockaddr_un> socketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) {
    return fail(posixError("listen", path.native(), ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

// The pipe directory must be a real directory of the service's own user;
// it is kept owner-only.
Status preparePipeDirectory(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(posixError("stat", dir.native(), errno));
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(posixError("mkdir", dir.native(), errno));
    }
    if (::lstat(dir.c_str(), &st) != 0) return fail(posixError("stat", dir.native(), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(errorf("pipe directory {} is not a directory", dir.native()));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(errorf("pipe directory {} is not owned by the service", dir.native()));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(posixError("chmod", dir.native(), errno));
  }
  return {};
}

// A socket left by an earlier run that nobody serves any more is removed; a
// served one means another instance owns the pipe.
Status takeOverStaleSocket(const fs::path& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return fail(posixError("listen", path.native(), EEXIST));
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return fail(posixError("socket", path.native(), errno));
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(probe);
  if (rc == 0) return fail(errorf("pipe {} is already being served", path.native()));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(posixError("remove", path.native(), errno));
  }
  return {};
}

class UnixPipeListener final : public PipeListener {
 public:
  UnixPipeListener(int fd, fs::path path, PipeListenOptions options, ino_t inode)
      : fd_(fd),
        waker_(newWaker()),
        path_(std::move(path)),
        options_(std::move(options)),
        inode_(inode) {}
  ~UnixPipeListener() override {
    (void)close();
    ::close(fd_);
    ::close(waker_);
  }

  Result<std::unique_ptr<PipeConn>> accept() override {
    for (;;) {
      if (closed_) return fail(pipeClosed());
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        int in = static_cast<int>(options_.inBufferSize);
        int out = static_cast<int>(options_.outBufferSize);
        ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &in, sizeof in);
        ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &out, sizeof out);
        return std::unique_ptr<PipeConn>(
            std::make_unique<UnixPipeConn>(c, options_.clock, path_.native(), readPeer(c)));
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitReady(fd_, POLLIN, waker_);
        continue;
      }
      if (closed_) return fail(pipeClosed());
      return fail(posixError("accept", path_.native(), errno));
    }
  }

  Status close() override {
    if (closed_.exchange(true)) return {};
    ::shutdown(fd_, SHUT_RDWR);
    signalWaker(waker_);
    // Remove the socket unless a later listener has replaced it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && ::unlink(path_.c_str()) != 0 &&
        errno != ENOENT) {
      return fail(posixError("remove", path_.native(), errno));
    }
    return {};
  }

  std::string address() const override { return path_.native(); }

 private:
  int fd_;
  int waker_;
  fs::path path_;
  PipeListenOptions options_;
  ino_t inode_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<PipeListener>> listenPipe(const fs::path& socketPath,
                                                 PipeListenOptions options) {
  if (!options.clock) options.clock = systemClock();
  auto addr = socketAddress(socketPath);
  if (!addr) return fail(addr.error());
  if (auto s = preparePipeDirectory(socketPath.parent_path()); !s) return fail(s.error());
  if (auto s = takeOverStaleSocket(socketPath, *addr); !s) return fail(s.error());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(posixError("socket", socketPath.native(), errno));
  auto bail = [&](std::string_view op) {
    int e = errno;
    ::close(fd);
    return fail(posixError(op, socketPath.native(), e));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return bail("bind");
  }
  if (::chmod(socketPath.c_str(), 0600) != 0) return bail("chmod");
  if (::listen(fd, SOMAXCONN) != 0) return bail("listen");
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) != 0) return bail("stat");
  return std::unique_ptr<PipeListener>(
      std::make_unique<UnixPipeListener>(fd, socketPath, std::move(options), st.st_ino));
}

Result<std::unique_ptr<PipeConn>> dialPipe(const fs::path& socketPath,
                                           std::shared_ptr<Clock> clock) {
  if (!clock) clock = systemClock();
  auto addr = socketAddress(socketPath);
  if (!addr) return fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(posixError("socket", socketPath.native(), errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int e = errno;
    ::close(fd);
    return fail(posixError("dial", socketPath.native(), e));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto peer = readPeer(fd);
  return std::unique_ptr<PipeConn>(
      std::make_unique<UnixPipeConn>(fd, std::move(clock), socketPath.native(), peer));
}

}  // namespace qm::platform
