#pragma once
// The client end of the tunnel service's pipe on this machine: a Unix stream
// socket at $QUELLMARK_PIPE_DIR/quellmark.tunnel.v1 (docs/platform.md). Open
// failures carry the Windows error numbers the bridge maps; reads and writes
// wait with poll() per operation and are cancelled through an eventfd plus
// shutdown(), so a thread blocked in a read returns at once. The descriptor
// is closed only when the last holder lets go, which is after any reader
// has left its poll.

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

// The system text of an error number as the open reports it; empty when the
// system has none.
std::string SystemErrorText(std::uint32_t error);

class PipeConnection {
 public:
  enum class IoResult { kOk, kTimedOut, kFailed };

  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // Connects to the socket, retrying while the listener's queue is full for
  // at most `instanceWaitMs`. On failure `error` holds the Windows number.
  static std::shared_ptr<PipeConnection> Open(const std::filesystem::path& path,
                                              int instanceWaitMs, std::uint32_t& error);

  // Exactly `size` bytes; each read operation waits at most `waitMs`
  // (negative: no limit). A peer that closes, a cancel or an error fails.
  IoResult ReadExact(void* buffer, std::size_t size, int waitMs);
  // All `size` bytes; each write operation waits at most `waitMs`.
  IoResult WriteAll(const void* data, std::size_t size, int waitMs);

  // Ends every wait in progress and every later one on this connection.
  void Cancel();

  // The process id of the server end (SO_PEERCRED); 0 when unknown.
  pid_t ServerProcessId() const;
  // The socket's path, whose owner, mode and access list stand for the
  // pipe's security descriptor.
  const std::filesystem::path& path() const { return path_; }

 private:
  PipeConnection(int fd, int cancelFd, std::filesystem::path path)
      : fd_(fd), cancelFd_(cancelFd), path_(std::move(path)) {}
  int fd_;
  int cancelFd_;
  std::filesystem::path path_;
};

}  // namespace qm::host::platform
