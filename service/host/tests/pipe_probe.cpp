// A minimal pipe client for the program tests: it connects to the socket
// named on its command line, sends every line of its standard input as one
// frame ("raw <hex>" lines go out as those bytes instead), and prints every
// frame it receives as one line, then "EOF" when the service closes. It
// ends when its standard input ends.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "service/host/pipe_protocol.hpp"
#include "service/platform/pipe_listener.hpp"

namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <socket>\n", argv[0]);
    return 2;
  }
  auto conn = qm::platform::dialPipe(argv[1]);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().text().c_str());
    return 1;
  }
  auto& c = **conn;
  auto writeAll = [&](std::string_view b) { return c.write(b); };
  auto readSome = [&](std::span<char> b) { return c.read(b); };
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{c.handle(), POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) {
      auto frame = qm::host::readFrame(readSome, qm::host::kMaxFrameSize);
      if (!frame) {
        std::cout << "EOF" << std::endl;
        return 0;
      }
      std::cout << *frame << std::endl;
    }
    if (fds[1].revents) {
      char buf[65536];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        bool ok = line.starts_with("raw ")
                      ? static_cast<bool>(c.write(unhex(line.substr(4))))
                      : static_cast<bool>(qm::host::writeFrame(writeAll, line));
        if (!ok) {
          std::cout << "EOF" << std::endl;
          return 0;
        }
      }
    }
  }
}
