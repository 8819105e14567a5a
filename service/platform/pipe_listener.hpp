// The named pipe of the tunnel service. On Windows it is the pipe
// \\.\pipe\quellmark.tunnel.v1; here it is a Unix stream socket of the same
// last name in the pipe directory ($QUELLMARK_PIPE_DIR, "/run/quellmark"
// when unset), which the service owns and keeps owner-only (0700), with the
// socket itself at 0600.
//
// A connection is a byte stream with read and write deadlines. Deadlines are
// measured on the connection's clock, so a connection built on a FakeClock
// times out when the test advances that clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.hpp"
#include "common/error/error.hpp"

namespace qm::platform {

inline constexpr std::string_view kTunnelPipeName = R"(\\.\pipe\quellmark.tunnel.v1)";
inline constexpr std::string_view kDefaultPipeDirectory = "/run/quellmark";

// QUELLMARK_PIPE_DIR, or /run/quellmark when unset or empty.
std::filesystem::path pipeDirectory();
// The socket that stands for a pipe path: the pipe directory joined with the
// pipe path's last component ("quellmark.tunnel.v1").
std::filesystem::path pipeSocketPath(std::string_view pipePath);

// The failure of a read or write whose deadline passed.
const Error& pipeTimeout();  // "i/o timeout"
// The failure of an accept on a closed listener, and of any I/O on a
// closed connection.
const Error& pipeClosed();  // "use of closed pipe"
// End of stream before any byte of a read.
const Error& pipeEOF();  // "EOF"

// Who is at the other end, as the kernel reports it.
struct PeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

class PipeConn {
 public:
  virtual ~PipeConn() = default;
  // Reads at least one byte (up to buf.size()); pipeEOF() at end of stream,
  // pipeTimeout() once the read deadline has passed, pipeClosed() after close.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // Writes every byte, or fails (pipeTimeout() once the write deadline has
  // passed; the stream is then unusable).
  virtual Status write(std::string_view bytes) = 0;
  // Absent: no deadline. A deadline at or before now fails the next wait at once.
  virtual void setReadDeadline(std::optional<TimePoint> deadline) = 0;
  virtual void setWriteDeadline(std::optional<TimePoint> deadline) = 0;
  // The peer as it was when the connection was accepted.
  virtual Result<PeerCredentials> peerCredentials() const = 0;
  // The handle of the connection (its descriptor here).
  virtual int handle() const = 0;
  // The pipe path the connection belongs to.
  virtual std::string remoteAddress() const = 0;
  // Ends the connection; blocked reads and writes fail at once. Idempotent.
  virtual void close() = 0;
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Waits for the next connection; pipeClosed() once the listener is closed,
  // also for an accept already waiting.
  virtual Result<std::unique_ptr<PipeConn>> accept() = 0;
  virtual Status close() = 0;
  virtual std::string address() const = 0;
};

struct PipeListenOptions {
  // The descriptor the pipe is created with. Here access is what the
  // directory and socket modes allow; the text is kept for inspection.
  std::string securityDescriptor;
  std::size_t inBufferSize = 65536;
  std::size_t outBufferSize = 65536;
  // The clock of the connections' deadlines (the system clock when empty).
  std::shared_ptr<Clock> clock;
};

// Who may connect to the socket, as the pipe's security descriptor says:
// LocalSystem and Administrators ("SY", "BA") are the service's user and root,
// who always may; a user "S-1-22-1-<uid>" (the console user) is granted read
// and write through the socket's access list; Interactive Users ("IU") grants
// the same to every local account that may log in interactively (uid 1000 and
// above), so the socket never opens to others, which a client reads as
// Everyone and refuses; the caller checks still refuse callers that are not
// interactive. Deny entries (network logons) need nothing here.
struct SocketAccess {
  std::vector<std::uint32_t> users;
  bool interactiveUsers = false;
};
Result<SocketAccess> socketAccessFromDescriptor(std::string_view sddl);

// Creates the pipe directory when needed and refuses one that is a link or
// belongs to another user; takes over a stale socket that nobody serves,
// refuses one that is still served ("pipe %s is already being served");
// binds and gives the socket the access of its descriptor: 0600 for the
// service's user and root alone, plus an access list entry for each user the
// descriptor admits (each local interactive account for Interactive Users).
// The directory is 0700,
// or 0711 (passage, no listing) when anyone else is admitted.
Result<std::unique_ptr<PipeListener>> listenPipe(const std::filesystem::path& socketPath,
                                                 PipeListenOptions options);

// The client side, for tests and local tools.
Result<std::unique_ptr<PipeConn>> dialPipe(const std::filesystem::path& socketPath,
                                           std::shared_ptr<Clock> clock = nullptr);

}  // namespace qm::platform
