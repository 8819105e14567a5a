#include "service/platform/pipe_listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "service/platform/paths.hpp"
#include "service/platform/sessions.hpp"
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

// An event descriptor that wakes a poll; reading it clears it. Callers check
// for -1 (descriptors exhausted): a connection or listener without its
// waker could never be woken and is refused instead.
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

// One direction's deadline. It is kept as a due time on the clock's steady
// reading and checked before every attempt; a timer (which marks the
// direction expired and wakes its waiter) is armed only while a wait of
// that direction is under way, so the usual exchange, whose bytes are
// already there, never touches the clock's timer thread. A generation count
// makes a timer of an earlier deadline harmless.
struct Deadline {
  std::optional<SteadyTimePoint> due;
  bool expired = false;
  std::uint64_t generation = 0;
  // A read or write of this direction is waiting for the socket.
  bool waiting = false;
  bool timerArmed = false;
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
  // Takes the socket and its two wakers (all valid descriptors).
  UnixPipeConn(int fd, int readWaker, int writeWaker, std::shared_ptr<Clock> clock,
               std::string address, std::optional<PeerCredentials> peer)
      : state_(std::make_shared<ConnState>()),
        clock_(std::move(clock)),
        address_(std::move(address)),
        peer_(peer) {
    state_->fd = fd;
    state_->readWaker = readWaker;
    state_->writeWaker = writeWaker;
  }
  ~UnixPipeConn() override {
    close();
    std::lock_guard lock(state_->mu);
    state_->readDeadline.timer.stop();
    state_->writeDeadline.timer.stop();
  }

  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    // The last receive emptied the socket: the next bytes (a client's next
    // request) are most likely not there yet, so wait before receiving
    // instead of receiving only to learn that. Only without a deadline:
    // a wait with one arms its timer, which bytes already there never need.
    bool waitFirst =
        readDrained_.load(std::memory_order_relaxed) && !hasDeadline(state_->readDeadline);
    for (;;) {
      if (state_->closed) return fail(pipeClosed());
      if (expired(state_->readDeadline)) return fail(pipeTimeout());
      if (waitFirst) {
        waitFirst = false;
        waitFor(state_->readDeadline, POLLIN, state_->readWaker);
        continue;
      }
      ssize_t n = ::recv(state_->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        readDrained_.store(static_cast<std::size_t>(n) < buf.size(), std::memory_order_relaxed);
        return static_cast<std::size_t>(n);
      }
      if (n == 0) return fail(state_->closed ? pipeClosed() : pipeEOF());
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(state_->readDeadline, POLLIN, state_->readWaker);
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
        waitFor(state_->writeDeadline, POLLOUT, state_->writeWaker);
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
  bool hasDeadline(Deadline& d) {
    std::lock_guard lock(state_->mu);
    return d.due.has_value();
  }

  bool expired(Deadline& d) {
    std::lock_guard lock(state_->mu);
    if (!d.expired && d.due && clock_->steadyNow() >= *d.due) d.expired = true;
    return d.expired;
  }

  // Waits until the socket is ready for `events`, the connection closes or
  // the direction's deadline passes (the caller re-checks which).
  void waitFor(Deadline& d, short events, int waker) {
    {
      std::lock_guard lock(state_->mu);
      if (d.due && !d.timerArmed && !d.expired) armTimerLocked(d, waker);
      if (d.expired) return;
      d.waiting = true;
    }
    waitReady(state_->fd, events, waker);
    std::lock_guard lock(state_->mu);
    d.waiting = false;
  }

  void arm(Deadline& d, int waker, std::optional<TimePoint> deadline) {
    std::lock_guard lock(state_->mu);
    if (d.timerArmed) {
      d.timer.stop();
      d.timer = Timer();
      d.timerArmed = false;
    }
    d.expired = false;
    d.due.reset();
    ++d.generation;
    if (!deadline) return;
    Duration left = *deadline - clock_->now();
    if (left <= Duration::zero()) {
      d.expired = true;
      signalWaker(waker);
      return;
    }
    d.due = addSaturating(clock_->steadyNow(), left);
    // A wait already under way (on another thread) must hear the new deadline.
    if (d.waiting) armTimerLocked(d, waker);
  }

  // Arms the timer of d's current deadline; state_->mu is held.
  void armTimerLocked(Deadline& d, int waker) {
    Duration left = *d.due - clock_->steadyNow();
    if (left <= Duration::zero()) {
      d.expired = true;
      signalWaker(waker);
      return;
    }
    std::weak_ptr<ConnState> weak = state_;
    Deadline ConnState::*member =
        &d == &state_->readDeadline ? &ConnState::readDeadline : &ConnState::writeDeadline;
    const std::uint64_t generation = d.generation;
    d.timer = clock_->afterFunc(left, [weak, member, waker, generation] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      Deadline& target = (*s).*member;
      if (target.generation != generation) return;
      target.expired = true;
      signalWaker(waker);
    });
    d.timerArmed = true;
    // The clock may have passed the due time while the timer was being
    // armed (a fake clock advanced by another thread); the timer would then
    // count from the later reading, so the expiry is taken here.
    if (clock_->steadyNow() >= *d.due) {
      d.expired = true;
      signalWaker(waker);
    }
  }

  std::shared_ptr<ConnState> state_;
  std::shared_ptr<Clock> clock_;
  std::string address_;
  std::optional<PeerCredentials> peer_;
  // The last receive returned less than it asked for.
  std::atomic<bool> readDrained_{false};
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

// The pipe directory must be a real directory of the service's own user. It
// is owner-only, or 0711 when others are admitted to the socket: they may
// then pass through it to the socket but not list it or add to it.
Status preparePipeDirectory(const fs::path& dir, mode_t mode) {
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
  if ((st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0) {
    return fail(posixError("chmod", dir.native(), errno));
  }
  return {};
}

// Grants each user read and write on the socket through its POSIX access
// list (owner rw, the users rw, no group, no others).
Status grantSocketUsers(const fs::path& path, const std::vector<std::uint32_t>& users) {
  constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                          kOther = 0x20;
  constexpr std::uint32_t kUndefined = 0xFFFFFFFF;
  std::string acl;
  auto put16 = [&](std::uint16_t v) {
    acl.push_back(static_cast<char>(v & 0xFF));
    acl.push_back(static_cast<char>(v >> 8));
  };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) acl.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    put16(tag);
    put16(perm);
    put32(id);
  };
  std::vector<std::uint32_t> sorted = users;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  put32(2);  // the access list format's version
  entry(kUserObj, 6, kUndefined);
  for (std::uint32_t uid : sorted) entry(kUser, 6, uid);
  entry(kGroupObj, 0, kUndefined);
  entry(kMask, 6, kUndefined);
  entry(kOther, 0, kUndefined);
  if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    return fail(posixError("set access list", path.native(), errno));
  }
  return {};
}

// The local accounts that may log in interactively, as the caller checks
// count them (login users of the local account file).
std::vector<std::uint32_t> localInteractiveAccounts() {
  const LoginUidRange& range = hostLoginUidRange();
  std::vector<std::uint32_t> uids;
  FILE* file = std::fopen("/etc/passwd", "re");
  if (!file) return uids;
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  while (::fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    if (isLoginAccount(range, found->pw_uid, found->pw_name ? found->pw_name : "",
                       found->pw_shell ? found->pw_shell : "")) {
      uids.push_back(found->pw_uid);
    }
  }
  std::fclose(file);
  return uids;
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
  UnixPipeListener(int fd, int waker, fs::path path, PipeListenOptions options, ino_t inode)
      : fd_(fd),
        waker_(waker),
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
        auto peer = readPeer(c);
        int readWaker = newWaker();
        int writeWaker = readWaker >= 0 ? newWaker() : -1;
        if (writeWaker < 0) {
          int e = errno;
          for (int f : {c, readWaker}) {
            if (f >= 0) ::close(f);
          }
          return fail(posixError("eventfd", path_.native(), e));
        }
        int in = static_cast<int>(options_.inBufferSize);
        int out = static_cast<int>(options_.outBufferSize);
        ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &in, sizeof in);
        ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &out, sizeof out);
        return std::unique_ptr<PipeConn>(std::make_unique<UnixPipeConn>(
            c, readWaker, writeWaker, options_.clock, path_.native(), peer));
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

Result<SocketAccess> socketAccessFromDescriptor(std::string_view sddl) {
  SocketAccess access;
  constexpr std::string_view kUserPrefix = "S-1-22-1-";
  std::size_t pos = 0;
  while ((pos = sddl.find('(', pos)) != std::string_view::npos) {
    std::size_t end = sddl.find(')', pos);
    if (end == std::string_view::npos) return fail(errorf("pipe security descriptor is malformed"));
    std::string_view ace = sddl.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    // type;flags;rights;object;inherited object;trustee
    std::array<std::string_view, 6> parts{};
    std::size_t n = 0, start = 0;
    for (std::size_t i = 0; i <= ace.size() && n < parts.size(); ++i) {
      if (i == ace.size() || ace[i] == ';') {
        parts[n++] = ace.substr(start, i - start);
        start = i + 1;
      }
    }
    if (n != parts.size()) return fail(errorf("pipe security descriptor is malformed"));
    if (parts[0] != "A") continue;  // deny entries narrow nothing beyond the modes
    std::string_view trustee = parts[5];
    if (trustee == "SY" || trustee == "BA") continue;  // the service's user and root
    if (trustee == "IU") {
      access.interactiveUsers = true;
      continue;
    }
    if (trustee.starts_with(kUserPrefix)) {
      std::uint32_t uid = 0;
      std::string_view digits = trustee.substr(kUserPrefix.size());
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
      if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty()) {
        if (uid != ::geteuid()) access.users.push_back(uid);
        continue;
      }
    }
    return fail(
        errorf("pipe security descriptor names a trustee this machine cannot map: {}", trustee));
  }
  return access;
}

Result<std::unique_ptr<PipeListener>> listenPipe(const fs::path& socketPath,
                                                 PipeListenOptions options) {
  if (!options.clock) options.clock = systemClock();
  auto addr = socketAddress(socketPath);
  if (!addr) return fail(addr.error());
  auto access = socketAccessFromDescriptor(options.securityDescriptor);
  if (!access) return fail(access.error());
  if (access->interactiveUsers) {
    for (std::uint32_t uid : localInteractiveAccounts()) {
      if (uid != ::geteuid()) access->users.push_back(uid);
    }
  }
  const bool shared = !access->users.empty();
  if (auto s = preparePipeDirectory(socketPath.parent_path(), shared ? 0711 : 0700); !s) {
    return fail(s.error());
  }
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
  if (!access->users.empty()) {
    if (auto s = grantSocketUsers(socketPath, access->users); !s) {
      ::close(fd);
      ::unlink(socketPath.c_str());
      return fail(s.error());
    }
  }
  if (::listen(fd, SOMAXCONN) != 0) return bail("listen");
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) != 0) return bail("stat");
  int waker = newWaker();
  if (waker < 0) return bail("eventfd");
  return std::unique_ptr<PipeListener>(
      std::make_unique<UnixPipeListener>(fd, waker, socketPath, std::move(options), st.st_ino));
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
  int readWaker = newWaker();
  int writeWaker = readWaker >= 0 ? newWaker() : -1;
  if (writeWaker < 0) {
    int e = errno;
    for (int f : {fd, readWaker}) {
      if (f >= 0) ::close(f);
    }
    return fail(posixError("eventfd", socketPath.native(), e));
  }
  return std::unique_ptr<PipeConn>(std::make_unique<UnixPipeConn>(
      fd, readWaker, writeWaker, std::move(clock), socketPath.native(), peer));
}

}  // namespace qm::platform
