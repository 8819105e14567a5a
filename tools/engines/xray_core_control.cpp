#include "tools/engines/xray_core_control.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/base64/base64.hpp"
#include "service/platform/sim_store.hpp"
#include "tools/engines/stand_in_support.hpp"

extern char** environ;

namespace qm::standin::xray {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxHead = 8192;
constexpr std::size_t kMaxLine = std::size_t{1} << 20;
constexpr std::int64_t kHandshakeDelayMs = 200;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Traffic {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

struct Core {
  std::mutex mu;
  json outbounds = json::array();
  json routing = json::object();
  std::string apiTag;
  std::map<std::string, Traffic> traffic;
  Traffic device;
  std::string deviceId;
  std::int64_t startedAtMs = 0;
};

Core& core() {
  static Core c;
  return c;
}

bool listed(const json& control, const char* key, const std::string& cmd) {
  if (!control.contains(key) || !control[key].is_array()) return false;
  for (const auto& v : control[key]) {
    if (v.is_string() && v.get<std::string>() == cmd) return true;
  }
  return false;
}

void appendLog(const json& entry) {
  const std::string dir = simDir();
  if (dir.empty()) return;
  // The log is a store of the simulation like any other: its folder is made
  // and checked level by level, and a link or pipe at the log gets nothing.
  const std::filesystem::path store = std::filesystem::path(dir) / "xray";
  if (!qm::platform::sim::makeStoreDirectory(store)) return;
  (void)qm::platform::sim::appendFile(store / "api.log", entry.dump() + "\n");
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// A device session's counters `elapsedMs` after its handshake: the
// handshake's bytes, then 32 bytes per 100 ms; none before the handshake
// (a negative time).
std::uint64_t sessionBytes(std::uint64_t handshakeBytes, std::int64_t elapsedMs) {
  if (elapsedMs < 0) return 0;
  std::uint64_t grown = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(elapsedMs / 100), std::uint64_t{32},
                             &grown)) {
    return UINT64_MAX;
  }
  return saturatingAdd(handshakeBytes, grown);
}

bool isProxyTag(const std::string& tag) {
  return tag == "proxy" || tag.rfind("proxy-b5-", 0) == 0;
}

// The outbound that carries the tunnel now: during a swap both the old and
// the new one exist, and the newer (later) one counts.
std::string currentProxyTagLocked() {
  std::string tag;
  for (const auto& out : core().outbounds) {
    const std::string t = out.value("tag", "");
    if (isProxyTag(t)) tag = t;
  }
  return tag;
}

bool hasOutboundLocked(const std::string& tag) {
  for (const auto& out : core().outbounds) {
    if (out.value("tag", "") == tag) return true;
  }
  return false;
}

std::string randomHex(std::size_t n) {
  std::random_device rd;
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back("0123456789abcdef"[rd() % 16]);
  return s;
}

bool readLine(int fd, std::string& line, std::size_t limit, int timeoutMs) {
  line.clear();
  char c;
  while (line.size() < limit) {
    if (timeoutMs >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
    }
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

bool readHead(int fd, std::string& head, int timeoutMs) {
  head.clear();
  char c;
  while (head.size() < kMaxHead) {
    if (timeoutMs >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
    }
    if (::read(fd, &c, 1) != 1) return false;
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

bool sendText(int fd, const std::string& s) {
  return writeFull(fd, s.data(), s.size());
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- The core's management commands ---------------------------------------

json parseFile(const json& request) {
  if (!request.contains("file") || !request["file"].is_string()) return json();
  json doc = json::parse(request["file"].get<std::string>(), nullptr, false);
  return doc.is_discarded() ? json() : doc;
}

std::string addOutbounds(const json& request) {
  json doc = parseFile(request);
  if (!doc.is_object() || !doc.contains("outbounds") || !doc["outbounds"].is_array() ||
      doc["outbounds"].empty()) {
    return "bad outbound file";
  }
  std::lock_guard lock(core().mu);
  std::vector<std::string> seen;
  for (const auto& out : doc["outbounds"]) {
    if (!out.is_object() || !out.contains("tag") || !out["tag"].is_string() ||
        out["tag"].get<std::string>().empty() || !out.contains("protocol") ||
        !out["protocol"].is_string()) {
      return "bad outbound file";
    }
    const std::string tag = out["tag"];
    if (hasOutboundLocked(tag) || std::find(seen.begin(), seen.end(), tag) != seen.end()) {
      return "existing tag " + tag;
    }
    seen.push_back(tag);
  }
  for (const auto& out : doc["outbounds"]) core().outbounds.push_back(out);
  return "";
}

std::string addRules(const json& request) {
  json doc = parseFile(request);
  if (!doc.is_object() || !doc.contains("routing") || !doc["routing"].is_object() ||
      !doc["routing"].contains("rules") || !doc["routing"]["rules"].is_array()) {
    return "bad routing file";
  }
  std::lock_guard lock(core().mu);
  for (const auto& rule : doc["routing"]["rules"]) {
    if (!rule.is_object()) return "bad routing file";
    if (rule.contains("outboundTag")) {
      if (!rule["outboundTag"].is_string()) return "bad routing file";
      const std::string tag = rule["outboundTag"];
      if (tag != core().apiTag && !hasOutboundLocked(tag)) return "unknown tag " + tag;
    }
  }
  core().routing = doc["routing"];
  return "";
}

std::string removeOutbound(const json& request) {
  const json args = request.value("args", json::array());
  if (args.size() != 1 || !args[0].is_string()) return "rmo needs one tag";
  const std::string tag = args[0];
  std::lock_guard lock(core().mu);
  auto& outs = core().outbounds;
  for (auto it = outs.begin(); it != outs.end(); ++it) {
    if (it->value("tag", "") == tag) {
      outs.erase(it);
      return "";
    }
  }
  return "unknown tag " + tag;
}

json statEntry(const std::string& name, std::uint64_t value) {
  json e = {{"name", name}};
  if (value != 0) e["value"] = std::to_string(value);
  return e;
}

std::string statsQuery(const json& request, const json& control, std::string& output) {
  std::string pattern;
  for (const auto& a : request.value("args", json::array())) {
    const std::string s = a.is_string() ? a.get<std::string>() : "";
    if (s.rfind("--pattern=", 0) == 0) pattern = s.substr(10);
  }
  const std::uint64_t trickle =
      control.contains("stats_trickle") && control["stats_trickle"].is_number_unsigned()
          ? control["stats_trickle"].get<std::uint64_t>()
          : 0;
  const bool withhold = control.value("withhold_handshake", false);
  std::lock_guard lock(core().mu);
  Core& c = core();
  json stat = json::array();
  const std::int64_t now = nowMs();
  for (const auto& out : c.outbounds) {
    const std::string tag = out.value("tag", "");
    const std::string protocol = out.value("protocol", "");
    if (isProxyTag(tag)) {
      Traffic& t = c.traffic[tag];
      t.down += trickle;
      t.up += trickle / 10;
      stat.push_back(statEntry("outbound>>>" + tag + ">>>traffic>>>uplink", t.up));
      stat.push_back(statEntry("outbound>>>" + tag + ">>>traffic>>>downlink", t.down));
    }
    if (protocol == "amneziawg" || protocol == "wireguard") {
      c.device.down += trickle;
      c.device.up += trickle / 10;
      const std::string base = std::string("quellmark>>>") +
                               (protocol == "amneziawg" ? "awg" : "wireguard") + ">>>" + tag +
                               ">>>" + c.deviceId + ">>>";
      const std::int64_t handshake = (!withhold && now >= c.startedAtMs + kHandshakeDelayMs)
                                         ? c.startedAtMs + kHandshakeDelayMs
                                         : 0;
      // After its handshake the device's session exchanges keep-alive
      // traffic, as the simulated AmneziaWG device's does; what the control
      // file trickles comes on top.
      const std::int64_t session = handshake > 0 ? now - handshake : -1;
      stat.push_back(statEntry(base + "available", 1));
      stat.push_back(
          statEntry(base + "bytes_up", saturatingAdd(c.device.up, sessionBytes(148, session))));
      stat.push_back(
          statEntry(base + "bytes_down", saturatingAdd(c.device.down, sessionBytes(92, session))));
      stat.push_back(statEntry(base + "observed_at_ms", static_cast<std::uint64_t>(now)));
      stat.push_back(
          statEntry(base + "device_started_at_ms", static_cast<std::uint64_t>(c.startedAtMs)));
      stat.push_back(
          statEntry(base + "last_handshake_at_ms", static_cast<std::uint64_t>(handshake)));
    }
  }
  json kept = json::array();
  for (auto& e : stat) {
    if (e["name"].get<std::string>().find(pattern) != std::string::npos) kept.push_back(e);
  }
  output = json{{"stat", kept}}.dump(2);
  return "";
}

void serveControlClient(int fd, ControlInbound inbound) {
  std::string head;
  if (!readHead(fd, head, -1)) return;
  std::istringstream lines(head);
  std::string requestLine;
  std::getline(lines, requestLine);
  if (requestLine.rfind("CONNECT ", 0) != 0) {
    sendText(fd, "HTTP/1.1 405 Method Not Allowed\r\n\r\n");
    return;
  }
  std::string credentials;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (lower(line.substr(0, colon)) != "proxy-authorization") continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (value.rfind("Basic ", 0) == 0) {
      auto decoded = base64::decode(value.substr(6), base64::Variant::StdPadded);
      if (decoded) credentials = *decoded;
    }
  }
  if (credentials != inbound.user + ":" + inbound.pass) {
    sendText(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    return;
  }
  if (!inbound.routedToAPI) {
    // Nothing leaves loopback: without the API rule there is nowhere to go.
    sendText(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    return;
  }
  if (!sendText(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  std::string line;
  if (!readLine(fd, line, kMaxLine, -1)) return;
  json request = json::parse(line, nullptr, false);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) return;
  const std::string cmd = request["cmd"];
  const json control = readControl();
  json logEntry = {{"cmd", cmd},
                   {"args", request.value("args", json::array())},
                   {"proxy_env", request.value("proxy_env", json::array())}};
  if (listed(control, "api_hang", cmd)) {
    logEntry["ok"] = "hang";
    appendLog(logEntry);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::string error;
  std::string output;
  if (listed(control, "api_fail", cmd)) {
    error = "failed on demand";
  } else if (cmd == "ado") {
    error = addOutbounds(request);
  } else if (cmd == "adrules") {
    error = addRules(request);
  } else if (cmd == "rmo") {
    error = removeOutbound(request);
  } else if (cmd == "statsquery") {
    error = statsQuery(request, control, output);
  } else {
    error = "unknown command " + cmd;
  }
  logEntry["ok"] = error.empty();
  appendLog(logEntry);
  json reply = error.empty() ? json{{"ok", true}, {"output", output}}
                             : json{{"ok", false}, {"error", error}};
  sendText(fd, reply.dump() + "\n");
}

// ---- The client -------------------------------------------------------------

int clientFail(const std::string& why) {
  std::cerr << "xray api: " << why << std::endl;
  return 1;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

json readControl() {
  const std::string dir = simDir();
  if (dir.empty()) return json::object();
  // Read only from a store folder that passes the simulation's checks, and
  // never through a link, from a pipe or from another account's file.
  const std::filesystem::path store = std::filesystem::path(dir) / "xray";
  auto present = qm::platform::sim::storeDirectoryExists(store);
  if (!present || !*present) return json::object();
  auto text = qm::platform::sim::readFile(store / "control.json");
  if (!text || !*text) return json::object();
  json j = json::parse(**text, nullptr, false);
  return j.is_object() ? j : json::object();
}

void initCore(const json& doc) {
  Core& c = core();
  std::lock_guard lock(c.mu);
  c.outbounds = doc.value("outbounds", json::array());
  c.routing = doc.value("routing", json::object());
  c.apiTag = doc.contains("api") && doc["api"].is_object() ? doc["api"].value("tag", "") : "";
  c.deviceId = randomHex(32);
  c.startedAtMs = nowMs();
}

void serveControl(int listener, const ControlInbound& inbound) {
  std::thread([listener, inbound] {
    acceptEach(listener, [inbound](int c) { serveControlClient(c, inbound); });
  }).detach();
}

void countRelayed(std::uint64_t up, std::uint64_t down) {
  std::lock_guard lock(core().mu);
  const std::string tag = currentProxyTagLocked();
  if (tag.empty()) return;
  core().traffic[tag].up += up;
  core().traffic[tag].down += down;
}

int runAPIClient(const std::vector<std::string>& args) {
  // args: "api", command, flags and arguments.
  if (args.size() < 2) return clientFail("usage: xray.exe api <command> [options]");
  const std::string cmd = args[1];
  int timeoutSeconds = 3;
  bool server = false;
  std::vector<std::string> rest;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--timeout=", 0) == 0) {
      timeoutSeconds = std::atoi(a.c_str() + 10);
      if (timeoutSeconds <= 0 || timeoutSeconds > 60) return clientFail("invalid timeout");
    } else if (a.rfind("--server=", 0) == 0) {
      server = true;
    } else {
      rest.push_back(a);
    }
  }
  if (!server) return clientFail("--server is required");

  json proxyEnv = json::array();
  std::string proxyURL;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const std::string upper = [&] {
      std::string u = name;
      for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return u;
    }();
    if (upper == "HTTP_PROXY" || upper == "HTTPS_PROXY" || upper == "ALL_PROXY" ||
        upper == "NO_PROXY" || upper.rfind("GRPC_", 0) == 0) {
      proxyEnv.push_back(name);
      if (name == "HTTPS_PROXY") proxyURL = entry.substr(entry.find('=') + 1);
    }
  }
  // http://user:pass@127.0.0.1:port
  const std::string scheme = "http://";
  const auto at = proxyURL.rfind('@');
  if (proxyURL.rfind(scheme, 0) != 0 || at == std::string::npos) {
    return clientFail("HTTPS_PROXY does not name the control inbound");
  }
  const std::string userInfo = proxyURL.substr(scheme.size(), at - scheme.size());
  const std::string hostPort = proxyURL.substr(at + 1);
  const auto colon = userInfo.find(':');
  if (colon == std::string::npos || hostPort.rfind("127.0.0.1:", 0) != 0) {
    return clientFail("HTTPS_PROXY does not name the control inbound");
  }
  const int port = std::atoi(hostPort.c_str() + 10);
  if (port < 1 || port > 65535) return clientFail("HTTPS_PROXY port is invalid");
  const std::string credentials =
      percentDecode(userInfo.substr(0, colon)) + ":" + percentDecode(userInfo.substr(colon + 1));

  json request = {{"cmd", cmd}, {"args", rest}, {"proxy_env", proxyEnv}};
  if ((cmd == "ado" || cmd == "adrules") && !rest.empty()) {
    std::ifstream in(rest.back(), std::ios::binary);
    if (!in) return clientFail("cannot read " + rest.back());
    std::stringstream text;
    text << in.rdbuf();
    request["file"] = text.str();
  }

  const int timeoutMs = timeoutSeconds * 1000;
  int fd = dialLoopback(static_cast<std::uint16_t>(port));
  if (fd < 0) return clientFail("cannot reach the proxy");
  const std::string connect =
      "CONNECT 0.0.0.0:1 HTTP/1.1\r\nHost: 0.0.0.0:1\r\n"
      "Proxy-Authorization: Basic " +
      base64::encode(credentials, base64::Variant::StdPadded) + "\r\n\r\n";
  std::string head;
  if (!sendText(fd, connect) || !readHead(fd, head, timeoutMs)) {
    ::close(fd);
    return clientFail("proxy did not answer");
  }
  if (head.rfind("HTTP/1.1 200", 0) != 0) {
    ::close(fd);
    return clientFail("proxy refused: " + head.substr(0, head.find('\r')));
  }
  std::string line;
  if (!sendText(fd, request.dump() + "\n") || !readLine(fd, line, kMaxLine, timeoutMs)) {
    ::close(fd);
    return clientFail("core did not answer within the timeout");
  }
  ::close(fd);
  json reply = json::parse(line, nullptr, false);
  if (!reply.is_object() || !reply.value("ok", false)) {
    return clientFail(reply.is_object() ? reply.value("error", "failed") : "bad reply");
  }
  std::cout << reply.value("output", "");
  return 0;
}

}  // namespace qm::standin::xray
