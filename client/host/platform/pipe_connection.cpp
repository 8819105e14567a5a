/*
 * Connects to a local stream socket and moves bytes over it with timeouts, reporting connection
 * errors as Windows numbers. Open creates an eventfd and an epoll set beside the socket. Reads and
 * writes poll the socket together with the eventfd, while WaitForInbound blocks on the epoll set,
 * which WatchInbound adds the socket to or removes it from. Cancel is final: the eventfd is never
 * drained, so later waits fail too.
 */
#include "client/host/platform/pipe_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qm::host::platform {
namespace {

// A missing socket file and one that nobody listens on both count as "not found". Unlisted errors
// keep their errno under the application bit, which SystemErrorText strips again to find the text.
std::uint32_t WindowsErrorOfConnect(int e) {
  switch (e) {
    case ENOENT:
    case ECONNREFUSED:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    default:
      return kApplicationErrorBit | static_cast<std::uint32_t>(e);
  }
}

// Waits for `events` on fd or a cancel; 1 ready, 0 timed out, -1 failed or cancelled.
int WaitFor(int fd, int cancelFd, short events, int waitMs) {
  pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
  for (;;) {
    // A signal starts the wait again at its full length, so waitMs is not a strict limit.
    const int n = ::poll(fds, 2, waitMs < 0 ? -1 : waitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    // Cancel is looked at before the socket, so it wins even when data is ready. A hang-up or
    // socket error counts as ready and is left for the following recv or send to report.
    if (fds[1].revents != 0) return -1;
    return 1;
  }
}

}  // namespace

std::filesystem::path TunnelPipePath() {
  const char* dir = std::getenv("QUELLMARK_PIPE_DIR");
  std::filesystem::path base = (dir && *dir) ? std::filesystem::path(dir) : "/run/quellmark";
  return base / "quellmark.tunnel.v1";
}

std::string SystemErrorText(std::uint32_t error) {
  if ((error & kApplicationErrorBit) != 0) {
    const int e = static_cast<int>(error & ~kApplicationErrorBit);
    char buf[256];
    // This C library's form returns a pointer that may or may not be the buffer.
    const char* text = ::strerror_r(e, buf, sizeof buf);
    return text ? std::string(text) + "\r\n" : std::string();
  }
  return {};
}

PipeConnection::~PipeConnection() {
  ::close(fd_);
  ::close(cancelFd_);
  ::close(watchFd_);
}

std::shared_ptr<PipeConnection> PipeConnection::Open(const std::filesystem::path& path,
                                                     int instanceWaitMs, std::uint32_t& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the path needs a closing zero: with Linux's 108-byte sun_path
  // the longest path is 107 bytes. The zeroed addr supplies that byte after the memcpy.
  if (path.native().size() >= sizeof addr.sun_path) {
    error = kErrorPathNotFound;
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(instanceWaitMs);
  for (;;) {
    // Being non-blocking makes connect return EAGAIN on a full listen queue instead of hanging,
    // and lets the transfer calls do their waiting in WaitFor, where a cancel is seen.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = kApplicationErrorBit | static_cast<std::uint32_t>(errno);
      return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      const int watchFd = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event cancelEvent{};
      cancelEvent.events = EPOLLIN;
      cancelEvent.data.fd = cancelFd;
      epoll_event socketEvent{};
      socketEvent.events = EPOLLIN;
      socketEvent.data.fd = fd;
      if (cancelFd < 0 || watchFd < 0 ||
          ::epoll_ctl(watchFd, EPOLL_CTL_ADD, cancelFd, &cancelEvent) != 0 ||
          ::epoll_ctl(watchFd, EPOLL_CTL_ADD, fd, &socketEvent) != 0) {
        error = kApplicationErrorBit | static_cast<std::uint32_t>(errno);
        for (int f : {fd, cancelFd, watchFd}) {
          if (f >= 0) ::close(f);
        }
        return nullptr;
      }
      return std::shared_ptr<PipeConnection>(new PipeConnection(fd, cancelFd, watchFd, path));
    }
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    // A full listen queue is the busy instance of Windows: wait for one to
    // free up, as the instance wait does there.
    if (e != EAGAIN) {
      error = WindowsErrorOfConnect(e);
      return nullptr;
    }
    // Checked after an attempt, so even a wait of 0 tries to connect once.
    if (std::chrono::steady_clock::now() >= deadline) {
      error = kErrorSemTimeout;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The timeout applies to each wait, not to the whole read, so a slow but steady sender can take
// longer than waitMs. After a timeout or failure, bytes already taken stay in the buffer and their
// number is not reported.
PipeConnection::IoResult PipeConnection::ReadExact(void* buffer, std::size_t size, int waitMs) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const int w = WaitFor(fd_, cancelFd_, POLLIN, waitMs);
    if (w == 0) return IoResult::kTimedOut;
    if (w < 0) return IoResult::kFailed;
    const ssize_t n = ::recv(fd_, out + done, size - done, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero means the peer closed, which is a failure here because bytes are still owed.
    if (n <= 0) return IoResult::kFailed;
    done += static_cast<std::size_t>(n);
  }
  return IoResult::kOk;
}

// Returns whatever one recv yields, up to capacity. With waitFirst false it tries the socket at
// once and polls only if nothing is there; `received` is set only on kOk.
PipeConnection::IoResult PipeConnection::ReadSome(void* buffer, std::size_t capacity, int waitMs,
                                                  bool waitFirst, std::size_t& received) {
  bool wait = waitFirst;
  for (;;) {
    if (wait) {
      const int w = WaitFor(fd_, cancelFd_, POLLIN, waitMs);
      if (w == 0) return IoResult::kTimedOut;
      if (w < 0) return IoResult::kFailed;
    }
    const ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return IoResult::kOk;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      wait = true;
      continue;
    }
    return IoResult::kFailed;
  }
}

PipeConnection::IoResult PipeConnection::WriteAll(const void* data, std::size_t size, int waitMs) {
  const auto* in = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // Sends first and polls only when the socket buffer is full. MSG_NOSIGNAL turns a vanished
    // peer into an EPIPE failure instead of a SIGPIPE that could end the process; a send after
    // Cancel fails the same way, through the shutdown.
    const ssize_t n = ::send(fd_, in + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return IoResult::kFailed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return IoResult::kFailed;
    const int w = WaitFor(fd_, cancelFd_, POLLOUT, waitMs);
    if (w == 0) return IoResult::kTimedOut;
    if (w < 0) return IoResult::kFailed;
  }
  return IoResult::kOk;
}

void PipeConnection::Cancel() {
  const std::uint64_t one = 1;
  // The eventfd wakes every poll on this connection; shutdown() also ends a
  // transfer the kernel is in the middle of.
  [[maybe_unused]] ssize_t n = ::write(cancelFd_, &one, sizeof one);
  ::shutdown(fd_, SHUT_RDWR);
}

// Consumes nothing: the epoll set is level-triggered, so it returns true again until the bytes are
// read. A peer's hang-up also returns true, and the next read then reports it.
bool PipeConnection::WaitForInbound() {
  for (;;) {
    epoll_event events[2];
    const int n = ::epoll_wait(watchFd_, events, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bool readable = false;
    for (int i = 0; i < n; ++i) {
      // A cancel wins in either order: with the socket listed first, readable is already true, yet
      // the result is false.
      if (events[i].data.fd == cancelFd_) return false;
      readable = true;
    }
    if (readable) return true;
  }
}

bool PipeConnection::WatchInbound(bool on) {
  // Adding a registered socket or removing an absent one would make epoll_ctl fail. Open registers
  // the socket, so watching_ has to start out true, and it changes only after epoll_ctl succeeds.
  if (on == watching_) return true;
  epoll_event socketEvent{};
  socketEvent.events = EPOLLIN;
  socketEvent.data.fd = fd_;
  // Removed rather than left with no events: a hang-up would still be
  // reported for a registered socket and wake the standing reader.
  if (::epoll_ctl(watchFd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd_, &socketEvent) != 0) {
    return false;
  }
  watching_ = on;
  return true;
}

// The kernel recorded these credentials when the server called listen, so a process that took over
// the listening socket later is not the one named. 0 means unknown.
pid_t PipeConnection::ServerProcessId() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
}

}  // namespace qm::host::platform
