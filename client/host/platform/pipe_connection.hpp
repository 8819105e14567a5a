#pragma once
// The client end of the tunnel service's pipe on this machine: a Unix stream
// socket at $QUELLMARK_PIPE_DIR/quellmark.tunnel.v1 (docs/platform.md). Open
// failures carry the Windows error numbers the bridge maps; reads and writes
// wait with poll() per operation and are cancelled through an eventfd plus
// shutdown(), so a thread blocked in a read returns at once. The descriptor
// is closed only when the last holder lets go, which is after any reader
// has left its poll.
//
// A standing reader (the bridge's reader thread) waits on an epoll set whose
// watch on the socket can be switched off and on from other threads without
// waking it, so a caller can read its own reply while the standing reader
// sleeps through it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qm::host::platform {

// Windows error numbers the open reports.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorPipeBusy = 231;
// Errors with no Windows counterpart carry the POSIX number with the
// application bit (bit 29) set, as Windows reserves it for such codes.
inline constexpr std::uint32_t kApplicationErrorBit = 0x20000000;

// The socket path of the tunnel service's pipe: $QUELLMARK_PIPE_DIR, or
// /run/quellmark when unset or empty, then "quellmark.tunnel.v1".
std::filesystem::path TunnelPipePath();

// The system text of an error number as the open reports it (the POSIX
// text of an application-bit error, line break included as the system
// writes it); empty when there is none.
std::string SystemErrorText(std::uint32_t error);

class PipeConnection {
 public:
  enum class IoResult { kOk, kTimedOut, kFailed };

  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // Connects to the socket, retrying while the listener's queue is full for
  // at most `instanceWaitMs`. On failure `error` holds the Windows number.
  static std::shared_ptr<PipeConnection> Open(const std::filesystem::path& path, int instanceWaitMs,
                                              std::uint32_t& error);

  // Exactly `size` bytes; each read operation waits at most `waitMs`
  // (negative: no limit). A peer that closes, a cancel or an error fails.
  IoResult ReadExact(void* buffer, std::size_t size, int waitMs);
  // What has arrived, at most `capacity` (> 0) bytes, into `received`;
  // waits at most `waitMs` (negative: no limit) for the first byte.
  // `waitFirst` polls before receiving, for a caller that expects nothing
  // yet: it saves the receive that would only say so.
  IoResult ReadSome(void* buffer, std::size_t capacity, int waitMs, bool waitFirst,
                    std::size_t& received);
  // All `size` bytes; each write operation waits at most `waitMs`.
  IoResult WriteAll(const void* data, std::size_t size, int waitMs);

  // Ends every wait in progress and every later one on this connection.
  void Cancel();

  // The standing reader's wait, without limit: true once the socket is
  // readable (bytes, end of stream or an error) while the watch is on,
  // false once the connection is cancelled.
  bool WaitForInbound();
  // Switches the watch of WaitForInbound on the socket; calls are
  // serialised by the caller. It starts on. False when it could not be
  // switched (no memory for the watch).
  bool WatchInbound(bool on);

  // The process id of the server end (SO_PEERCRED); 0 when unknown.
  pid_t ServerProcessId() const;
  // The socket's path, whose owner, mode and access list stand for the
  // pipe's security descriptor.
  const std::filesystem::path& path() const { return path_; }

 private:
  PipeConnection(int fd, int cancelFd, int watchFd, std::filesystem::path path)
      : fd_(fd), cancelFd_(cancelFd), watchFd_(watchFd), path_(std::move(path)) {}
  int fd_;
  int cancelFd_;
  int watchFd_;  // epoll: the cancel eventfd always, the socket while watched
  bool watching_ = true;
  std::filesystem::path path_;
};

}  // namespace qm::host::platform
