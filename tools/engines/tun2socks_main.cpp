// tun2socks.exe stand-in.
//
//   tun2socks.exe -device tun://<name> -proxy socks5://<user>:<pass>@127.0.0.1:<port>
//
// Anything else ends with code 2 and the reason on standard error. The
// program authenticates once to the SOCKS5 inlet with the given account (a
// refused login ends it with code 1), adds the adapter <name> without an
// address to the simulated network, and holds it until it is killed.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/engines/stand_in_support.hpp"

namespace {

using qm::standin::refuse;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '%') {
      refuse("tun2socks", "bad escape in the proxy address");
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool authenticate(std::uint16_t port, const std::string& user, const std::string& pass) {
  int fd = qm::standin::dialLoopback(port);
  if (fd < 0) return false;
  std::vector<std::uint8_t> msg = {5, 1, 2};
  std::uint8_t choice[2];
  bool ok = qm::standin::writeFull(fd, msg.data(), msg.size()) &&
            qm::standin::readFull(fd, choice, 2) && choice[0] == 5 && choice[1] == 2;
  if (ok) {
    msg = {1, static_cast<std::uint8_t>(user.size())};
    msg.insert(msg.end(), user.begin(), user.end());
    msg.push_back(static_cast<std::uint8_t>(pass.size()));
    msg.insert(msg.end(), pass.begin(), pass.end());
    std::uint8_t status[2];
    ok = qm::standin::writeFull(fd, msg.data(), msg.size()) &&
         qm::standin::readFull(fd, status, 2) && status[0] == 1 && status[1] == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 4 || args[0] != "-device" || args[2] != "-proxy") {
    refuse(
        "tun2socks",
        "usage: tun2socks.exe -device tun://<name> -proxy socks5://<user>:<pass>@127.0.0.1:<port>");
  }
  const std::string_view device = args[1];
  if (!device.starts_with("tun://") || device.size() == 6)
    refuse("tun2socks", "device must be tun://<name>");
  const std::string name(device.substr(6));

  std::string_view proxy = args[3];
  constexpr std::string_view scheme = "socks5://";
  if (!proxy.starts_with(scheme)) refuse("tun2socks", "proxy must be a socks5:// address");
  proxy.remove_prefix(scheme.size());
  const auto at = proxy.rfind('@');
  if (at == std::string_view::npos) refuse("tun2socks", "proxy has no account");
  const std::string_view userinfo = proxy.substr(0, at);
  const std::string_view hostport = proxy.substr(at + 1);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) refuse("tun2socks", "proxy account has no password");
  const std::string user = percentDecode(userinfo.substr(0, colon));
  const std::string pass = percentDecode(userinfo.substr(colon + 1));
  if (user.empty() || pass.empty() || user.size() > 255 || pass.size() > 255) {
    refuse("tun2socks", "proxy account is incomplete");
  }
  constexpr std::string_view host = "127.0.0.1:";
  if (!hostport.starts_with(host)) refuse("tun2socks", "proxy must be on 127.0.0.1");
  const std::string_view portText = hostport.substr(host.size());
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    refuse("tun2socks", "proxy port is invalid");
  }
  if (!authenticate(static_cast<std::uint16_t>(port), user, pass)) {
    std::cerr << "tun2socks: proxy authentication failed" << std::endl;
    return 1;
  }
  if (auto failed = qm::standin::holdAdapter({name, {}, {}, {}})) refuse("tun2socks", *failed);
  std::cout << "tun2socks stand-in holding " << name << std::endl;
  while (true) ::pause();
}
