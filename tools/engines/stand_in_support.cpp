#include "tools/engines/stand_in_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "common/error/error.hpp"
#include "service/platform/ip_helper.hpp"

namespace qm::standin {

std::string simDir() {
  const char* v = std::getenv("QUELLMARK_SIM_DIR");
  return v ? std::string(v) : std::string();
}

void refuse(const std::string& program, const std::string& why) {
  std::cerr << program << ": " << why << std::endl;
  std::exit(2);
}

namespace {

std::string randomGuid() {
  std::random_device rd;
  auto hex = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back("0123456789abcdef"[rd() % 16]);
    return s;
  };
  return "{" + hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12) + "}";
}

// Runs in a session of its own so that killing the program's process group
// leaves it alive; it waits for the end of a pipe whose only writer is the
// program, then removes the adapter with the given GUID. Returns once the
// guard has left the program's process group, so the adapter is never
// there without its guard.
bool startGuard(const std::string& dir, const std::string& guid) {
  int life[2];
  int ready[2];
  if (::pipe(life) != 0) return false;
  if (::pipe(ready) != 0) {
    ::close(life[0]);
    ::close(life[1]);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {life[0], life[1], ready[0], ready[1]}) ::close(fd);
    return false;
  }
  if (pid > 0) {
    // The write end of `life` stays open, without close-on-exec, until we end.
    ::close(life[0]);
    ::close(ready[1]);
    char b = 0;
    ssize_t n;
    while ((n = ::read(ready[0], &b, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return n == 1;
  }
  ::setsid();
  // Working in the simulation folder marks the guard as one of that
  // folder's processes, so whoever removes the folder can end it first.
  (void)!::chdir(dir.c_str());
  ::close(life[1]);
  ::close(ready[0]);
  // Nothing of the program's output may stay open here, or its reader
  // would wait for the guard.
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  const char ok = 1;
  (void)::write(ready[1], &ok, 1);
  ::close(ready[1]);
  char b;
  while (::read(life[0], &b, 1) < 0 && errno == EINTR) {
  }
  // A simulation that was removed meanwhile stays removed: the edit below
  // would make its folders again.
  std::error_code gone;
  if (!std::filesystem::exists(dir, gone)) ::_exit(0);
  // Removing the adapter takes its routes with it, as on Windows.
  platform::SimulatedNetwork net(dir);
  if (auto adapters = net.adapters()) {
    for (const auto& a : *adapters) {
      if (a.adapterName == guid) (void)net.removeAdapter(a.index);
    }
  }
  ::_exit(0);
}

}  // namespace

std::optional<std::string> holdAdapter(const AdapterSpec& spec) {
  const std::string dir = simDir();
  if (dir.empty()) return std::nullopt;
  const std::string guid = randomGuid();
  if (!startGuard(dir, guid)) return "cannot start the adapter guard";
  platform::SimulatedNetwork net(dir);
  std::string refused;
  auto added = net.edit([&](platform::NetworkState& state) -> Status {
    std::uint32_t index = 40;
    for (const auto& a : state.adapters) {
      if (a.friendlyName == spec.name) {
        refused = "adapter " + spec.name + " already exists";
        return fail(refused);
      }
      if (a.index >= index) index = a.index + 1;
    }
    platform::NetworkAdapter adapter;
    adapter.adapterName = guid;
    adapter.friendlyName = spec.name;
    adapter.description = "Quellmark Tunnel";
    adapter.index = index;
    adapter.luid = (std::uint64_t{53} << 48) | index;
    adapter.up = true;
    adapter.addresses = spec.addresses;
    adapter.dnsServers = spec.dns;
    state.adapters.push_back(adapter);
    // A TUN adapter is point-to-point: its routes are on-link.
    const std::string nextHop = "0.0.0.0";
    for (const auto& prefix : spec.routes) {
      if (prefix.find(':') != std::string::npos) continue;  // the model holds IPv4 routes
      state.routes.push_back({prefix, index, nextHop, 0});
    }
    return {};
  });
  if (!added) return refused.empty() ? "add adapter: " + added.error().text() : refused;
  return std::nullopt;
}

bool readFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

int dialLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listenLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void acceptEach(int listener, const std::function<void(int)>& serve) {
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread([fd, serve] {
      serve(fd);
      ::close(fd);
    }).detach();
  }
}

}  // namespace qm::standin
