// What the engine stand-ins share: the simulation directory, a tunnel
// adapter in the simulated network that lives exactly as long as the
// program (also when it is killed), the SOCKS5 handshake bytes and the
// loopback sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::standin {

// $QUELLMARK_SIM_DIR, or empty when unset.
std::string simDir();

// Exits with code 2 after printing "<program>: <why>" on standard error.
[[noreturn]] void refuse(const std::string& program, const std::string& why);

struct AdapterSpec {
  std::string name;
  // "10.0.0.2/24" forms; empty for an adapter without an address.
  std::vector<std::string> addresses;
  std::vector<std::string> routes;
  std::vector<std::string> dns;
};

// Adds the adapter to the simulated network (when a simulation directory is
// set) and starts a guard in a session of its own that removes it again as
// soon as this program has ended, however it ended. Fails with a reason.
std::optional<std::string> holdAdapter(const AdapterSpec& spec);

// Reads exactly n bytes; false at the end of the stream or on an error.
bool readFull(int fd, void* buf, std::size_t n);
bool writeFull(int fd, const void* buf, std::size_t n);

// Dials 127.0.0.1:port; -1 on failure.
int dialLoopback(std::uint16_t port);
// Listens on 127.0.0.1:port; -1 on failure. Connections wait in the backlog
// until acceptEach starts taking them.
int listenLoopback(std::uint16_t port);
// Accepts on listener until it fails, serving each connection on a thread of
// its own and closing it after.
void acceptEach(int listener, const std::function<void(int)>& serve);

}  // namespace qm::standin
