// xray.exe stand-in.
//
//   xray.exe version            prints "Xray 26.10.17 (Quellmark stand-in)"
//   xray.exe run -config <F>    checks F's shape and runs it
//   xray.exe api <cmd> ...      the management client (xray_core_control.hpp)
//
// The shape check: a JSON object whose "inbounds" and "outbounds" are lists
// of objects, each with a non-empty, unique "tag" and a "protocol"; every
// "outboundTag" of "routing.rules" names an outbound or the "api" block's
// tag; an inbound tagged "socks-in" is a SOCKS inlet on 127.0.0.1 with a
// port from 1 to 65535 and exactly one account (password authentication,
// non-empty user and pass); an "http" inbound is the core-control channel,
// on 127.0.0.1 with a valid port and exactly one account.
// A bad document ends the program with code 23 and the reason on standard
// error.
//
// Running: the "socks-in" inlet is a real SOCKS5 server with its account
// that serves CONNECT to loopback addresses only (anything else is refused
// by rule) and counts what it relays for the proxy outbound; the control
// inbound serves the management commands; a "tun" inbound (native mode) adds its adapter, with the
// first gateway address, to the simulated network for as long as the program lives. The program
// then runs until it is killed.
//
// "$QUELLMARK_SIM_DIR/xray/control.json" changes the run, read at start:
//   {"exit_code": 3}                       exit at once with 3, after the check
//   {"hang": true}                         open nothing and never exit
//   {"exit_after_ms": 500, "exit_code": 0} run normally, then exit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/engines/stand_in_support.hpp"
#include "tools/engines/xray_core_control.hpp"

namespace {

using nlohmann::json;
using qm::standin::readFull;
using qm::standin::writeFull;
using qm::standin::xray::readControl;

constexpr int kBadConfigExit = 23;

[[noreturn]] void badConfig(const std::string& why) {
  std::cerr << "xray: invalid configuration: " << why << std::endl;
  std::exit(kBadConfigExit);
}

struct Account {
  std::string user;
  std::string pass;
};

struct Plan {
  std::optional<std::uint16_t> socksPort;
  Account account;
  std::optional<qm::standin::AdapterSpec> tun;
  std::optional<qm::standin::xray::ControlInbound> control;
};

// "a.b.c.d/n" or "x::y/n" with a length the family allows.
bool isPrefix(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos || slash + 1 >= text.size() || text.size() - slash > 4) {
    return false;
  }
  const std::string address = text.substr(0, slash);
  const std::string length = text.substr(slash + 1);
  if (length.find_first_not_of("0123456789") != std::string::npos) return false;
  in6_addr buf{};
  const int bits = std::stoi(length);
  if (::inet_pton(AF_INET, address.c_str(), &buf) == 1) return bits <= 32;
  if (::inet_pton(AF_INET6, address.c_str(), &buf) == 1) return bits <= 128;
  return false;
}

// A TUN list of texts, prefixes where asked: the adapter's addresses, routes
// and DNS servers go into the shared network model, which others read.
std::vector<std::string> tunList(const json& settings, const char* member, bool prefixes) {
  const json list = settings.value(member, json::array());
  if (!list.is_array()) badConfig(std::string("tun ") + member + " is not a list");
  std::vector<std::string> out;
  for (const auto& v : list) {
    if (!v.is_string() || (prefixes && !isPrefix(v.get<std::string>()))) {
      badConfig(std::string("tun ") + member + " entry is invalid: " + v.dump());
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

Plan checkDocument(const json& doc) {
  if (!doc.is_object()) badConfig("document is not an object");
  Plan plan;
  std::set<std::string> outboundTags;
  for (const char* list : {"inbounds", "outbounds"}) {
    if (!doc.contains(list) || !doc[list].is_array())
      badConfig(std::string(list) + " is not a list");
    std::set<std::string> tags;
    for (const auto& item : doc[list]) {
      if (!item.is_object()) badConfig(std::string(list) + " entry is not an object");
      if (!item.contains("tag") || !item["tag"].is_string() ||
          item["tag"].get<std::string>().empty()) {
        badConfig(std::string(list) + " entry without a tag");
      }
      const std::string tag = item["tag"];
      if (!tags.insert(tag).second) badConfig("duplicate tag " + tag);
      if (!item.contains("protocol") || !item["protocol"].is_string()) {
        badConfig("entry " + tag + " has no protocol");
      }
    }
    if (std::string(list) == "outbounds") outboundTags = tags;
  }
  std::string apiTag;
  if (doc.contains("api")) {
    if (!doc["api"].is_object() || !doc["api"].contains("tag") || !doc["api"]["tag"].is_string()) {
      badConfig("api block without a tag");
    }
    apiTag = doc["api"]["tag"];
  }
  if (doc.contains("routing")) {
    const json& routing = doc["routing"];
    if (!routing.is_object()) badConfig("routing is not an object");
    if (routing.contains("rules")) {
      if (!routing["rules"].is_array()) badConfig("routing rules is not a list");
      for (const auto& rule : routing["rules"]) {
        if (!rule.is_object()) badConfig("routing rule is not an object");
        if (rule.contains("outboundTag")) {
          if (!rule["outboundTag"].is_string() ||
              (!outboundTags.count(rule["outboundTag"].get<std::string>()) &&
               (apiTag.empty() || rule["outboundTag"] != apiTag))) {
            badConfig("routing rule targets unknown outbound " + rule["outboundTag"].dump());
          }
        }
      }
    }
  }
  for (const auto& in : doc["inbounds"]) {
    const std::string tag = in["tag"];
    const std::string protocol = in["protocol"];
    if (tag == "socks-in") {
      if (protocol != "socks") badConfig("socks-in is not a socks inbound");
      if (in.value("listen", "") != "127.0.0.1") badConfig("socks-in does not listen on 127.0.0.1");
      if (!in.contains("port") || !in["port"].is_number_integer() || in["port"].get<long>() < 1 ||
          in["port"].get<long>() > 65535) {
        badConfig("socks-in port is invalid");
      }
      const json settings = in.value("settings", json::object());
      if (settings.value("auth", "") != "password")
        badConfig("socks-in has no password authentication");
      const json accounts = settings.value("accounts", json::array());
      if (!accounts.is_array() || accounts.size() != 1 || !accounts[0].is_object()) {
        badConfig("socks-in needs exactly one account");
      }
      Account a{accounts[0].value("user", ""), accounts[0].value("pass", "")};
      if (a.user.empty() || a.pass.empty() || a.user.size() > 255 || a.pass.size() > 255) {
        badConfig("socks-in account is incomplete");
      }
      plan.socksPort = static_cast<std::uint16_t>(in["port"].get<long>());
      plan.account = a;
    } else if (protocol == "http") {
      if (plan.control) badConfig("more than one http inbound");
      if (in.value("listen", "") != "127.0.0.1") badConfig(tag + " does not listen on 127.0.0.1");
      if (!in.contains("port") || !in["port"].is_number_integer() || in["port"].get<long>() < 1 ||
          in["port"].get<long>() > 65535) {
        badConfig(tag + " port is invalid");
      }
      const json settings = in.value("settings", json::object());
      const json accounts = settings.value("accounts", json::array());
      if (!accounts.is_array() || accounts.size() != 1 || !accounts[0].is_object()) {
        badConfig(tag + " needs exactly one account");
      }
      qm::standin::xray::ControlInbound control;
      control.port = static_cast<std::uint16_t>(in["port"].get<long>());
      control.user = accounts[0].value("user", "");
      control.pass = accounts[0].value("pass", "");
      if (control.user.empty() || control.pass.empty()) badConfig(tag + " account is incomplete");
      // The first rule must hand the inbound to the API block.
      const json rules =
          doc.contains("routing") ? doc["routing"].value("rules", json::array()) : json::array();
      if (!apiTag.empty() && !rules.empty()) {
        const json& first = rules[0];
        bool fromControl = false;
        for (const auto& t : first.value("inboundTag", json::array())) fromControl |= t == tag;
        control.routedToAPI = fromControl && first.value("outboundTag", "") == apiTag;
      }
      plan.control = control;
    } else if (protocol == "tun") {
      const json settings = in.value("settings", json::object());
      qm::standin::AdapterSpec spec;
      spec.name = settings.value("name", "");
      if (spec.name.empty()) badConfig("tun inbound has no name");
      auto gateways = tunList(settings, "gateway", true);
      if (!gateways.empty()) spec.addresses.push_back(gateways.front());
      spec.routes = tunList(settings, "autoSystemRoutingTable", true);
      spec.dns = tunList(settings, "dns", false);
      plan.tun = spec;
    }
  }
  return plan;
}

// Relays between the client (a) and the target (b), counting what goes up
// and down for the proxy outbound.
void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  while (::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0 || !writeFull(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
      const auto bytes = static_cast<std::uint64_t>(n);
      qm::standin::xray::countRelayed(i == 0 ? bytes : 0, i == 0 ? 0 : bytes);
    }
  }
}

// One SOCKS5 client: password authentication with the one account, then
// CONNECT to a loopback address only.
void serveClient(int fd, Account account) {
  auto reply = [&](std::uint8_t code) {
    const std::uint8_t r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    writeFull(fd, r, sizeof(r));
  };
  std::uint8_t head[2];
  if (!readFull(fd, head, 2) || head[0] != 5) return;
  std::vector<std::uint8_t> methods(head[1]);
  if (!readFull(fd, methods.data(), methods.size())) return;
  bool offersPassword = false;
  for (auto m : methods) offersPassword |= (m == 2);
  const std::uint8_t choice[2] = {5, static_cast<std::uint8_t>(offersPassword ? 2 : 0xff)};
  if (!writeFull(fd, choice, 2) || !offersPassword) return;
  std::uint8_t ver = 0, ulen = 0, plen = 0;
  if (!readFull(fd, &ver, 1) || ver != 1 || !readFull(fd, &ulen, 1)) return;
  std::string user(ulen, '\0');
  if (!readFull(fd, user.data(), ulen) || !readFull(fd, &plen, 1)) return;
  std::string pass(plen, '\0');
  if (!readFull(fd, pass.data(), plen)) return;
  const bool ok = user == account.user && pass == account.pass;
  const std::uint8_t status[2] = {1, static_cast<std::uint8_t>(ok ? 0 : 1)};
  if (!writeFull(fd, status, 2) || !ok) return;
  std::uint8_t req[4];
  if (!readFull(fd, req, 4) || req[0] != 5) return;
  if (req[1] != 1) return reply(7);  // only CONNECT
  sockaddr_storage dst{};
  socklen_t dstLen = 0;
  bool loopback = false;
  if (req[3] == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&dst);
    in->sin_family = AF_INET;
    if (!readFull(fd, &in->sin_addr, 4) || !readFull(fd, &in->sin_port, 2)) return;
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    dstLen = sizeof(sockaddr_in);
  } else if (req[3] == 4) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&dst);
    in6->sin6_family = AF_INET6;
    if (!readFull(fd, &in6->sin6_addr, 16) || !readFull(fd, &in6->sin6_port, 2)) return;
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    dstLen = sizeof(sockaddr_in6);
  } else {
    // Names are not resolved: nothing may leave loopback.
    return reply(8);
  }
  if (!loopback) return reply(2);
  int out = ::socket(dst.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out < 0) return reply(1);
  if (::connect(out, reinterpret_cast<sockaddr*>(&dst), dstLen) != 0) {
    ::close(out);
    return reply(5);
  }
  reply(0);
  relay(fd, out);
  ::close(out);
}

void serveSocks(int listener, Account account) {
  qm::standin::acceptEach(listener, [account](int fd) { serveClient(fd, account); });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "version") {
    std::cout << "Xray 26.10.17 (Quellmark stand-in)\n";
    return 0;
  }
  if (!args.empty() && args[0] == "api") return qm::standin::xray::runAPIClient(args);
  if (args.size() != 3 || args[0] != "run" || args[1] != "-config") {
    qm::standin::refuse("xray",
                        "usage: xray.exe version | xray.exe run -config <file> | xray.exe api ...");
  }
  std::ifstream in(args[2], std::ios::binary);
  if (!in) badConfig("cannot read " + args[2]);
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) badConfig("not JSON");
  // A member of the wrong kind is a bad document like any other, not a
  // crash of the core.
  Plan plan;
  try {
    plan = checkDocument(doc);
  } catch (const json::exception& e) {
    badConfig(std::string("a member has the wrong type: ") + e.what());
  }

  const json control = readControl();
  bool hang = false;
  int exitCode = 0;
  long long exitAfterMs = 0;
  // Numbers are taken only as whole numbers in range: a float or an
  // out-of-range value would otherwise wrap into some other exit code or an
  // immediate exit.
  const auto wholeNumber = [&control](const char* member, long long max) -> long long {
    if (!control.contains(member)) return 0;
    const json& v = control[member];
    if (!v.is_number_integer() || v.get<long long>() < 0 ||
        (v.is_number_unsigned() &&
         v.get<unsigned long long>() > static_cast<unsigned long long>(max)) ||
        v.get<long long>() > max) {
      qm::standin::refuse("xray", std::string("bad control file: ") + member +
                                      " must be a whole number from 0 to " + std::to_string(max));
    }
    return v.get<long long>();
  };
  try {
    hang = control.value("hang", false);
  } catch (const json::exception& e) {
    qm::standin::refuse("xray", std::string("bad control file: ") + e.what());
  }
  exitCode = static_cast<int>(wholeNumber("exit_code", 255));
  exitAfterMs = wholeNumber("exit_after_ms", 24LL * 60 * 60 * 1000);
  if (hang) {
    while (true) ::pause();
  }
  if (control.contains("exit_code") && !control.contains("exit_after_ms")) return exitCode;

  // The control port listens before the adapter appears (whoever waits for
  // the adapter may use the port at once); its thread starts after the
  // adapter's guard was forked while this program had one thread.
  qm::standin::xray::initCore(doc);
  int controlListener = -1;
  if (plan.control) {
    controlListener = qm::standin::listenLoopback(plan.control->port);
    if (controlListener < 0) qm::standin::refuse("xray", "cannot listen on the control port");
  }
  if (plan.tun) {
    if (auto failed = qm::standin::holdAdapter(*plan.tun)) qm::standin::refuse("xray", *failed);
  }
  if (plan.control) qm::standin::xray::serveControl(controlListener, *plan.control);
  if (plan.socksPort) {
    int listener = qm::standin::listenLoopback(*plan.socksPort);
    if (listener < 0) qm::standin::refuse("xray", "cannot listen on the socks-in port");
    std::thread(serveSocks, listener, plan.account).detach();
  }
  std::cout << "xray stand-in started" << std::endl;
  if (control.contains("exit_after_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(exitAfterMs));
    return exitCode;
  }
  while (true) ::pause();
}
