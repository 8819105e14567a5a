#include "service/platform/awg_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock/clock.hpp"
#include "common/context/context.hpp"
#include "common/net/net.hpp"
#include "service/platform/awg_values.hpp"
#include "service/platform/file_security.hpp"
#include "service/platform/paths.hpp"
#include "service/platform/sim_store.hpp"
#include "service/platform/system_error.hpp"
#include "service/platform/tun_device.hpp"

namespace qm::platform {

namespace fs = std::filesystem;

// ---- the bind ----------------------------------------------------------

Status SimulatedUdpBind::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

Status SimulatedUdpBind::BindSocketToInterface4(std::uint32_t interfaceIndex, bool blackhole) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("bind is closed");
  v4_ = {true, interfaceIndex, blackhole};
  return {};
}

Status SimulatedUdpBind::BindSocketToInterface6(std::uint32_t interfaceIndex, bool blackhole) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("bind is closed");
  v6_ = {true, interfaceIndex, blackhole};
  return {};
}

UdpFamilyBinding SimulatedUdpBind::binding(std::uint16_t family) const {
  std::lock_guard lock(mu_);
  if (family == kUdpFamilyIPv4) return v4_;
  if (family == kUdpFamilyIPv6) return v6_;
  return {};
}

bool SimulatedUdpBind::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

fs::path awgSocketDirectory() {
  std::string dir = getEnv("QUELLMARK_WG_SOCKET_DIR");
  if (dir.empty()) return "/run/wireguard";
  return dir;
}

namespace {

constexpr int kErrIO = 5;
constexpr int kErrInvalid = 22;
constexpr std::size_t kMaxRequest = 1 << 20;
constexpr std::size_t kMaxSocketName = 15;
// The longest self-close delay the control file may ask for: a day.
constexpr std::int64_t kMaxCloseAfterMs = 86'400'000;

Error ipcError(int code, std::string_view why) {
  return Error(fmt::format("IPC error {}: {}", code, why)).withPayload(code);
}

enum class ParamKind { Number, Range, Text, Flag, Key };
struct ParamSpec {
  std::string_view key;
  ParamKind kind;
};
// The AmneziaWG device parameters, in the order a get lists them.
constexpr std::array<ParamSpec, 29> kParams = {{
    {"jc", ParamKind::Number},
    {"jmin", ParamKind::Number},
    {"jmax", ParamKind::Number},
    {"s1", ParamKind::Number},
    {"s2", ParamKind::Number},
    {"s3", ParamKind::Number},
    {"s4", ParamKind::Number},
    {"h1", ParamKind::Range},
    {"h2", ParamKind::Range},
    {"h3", ParamKind::Range},
    {"h4", ParamKind::Range},
    {"i1", ParamKind::Text},
    {"i2", ParamKind::Text},
    {"i3", ParamKind::Text},
    {"i4", ParamKind::Text},
    {"i5", ParamKind::Text},
    {"j1", ParamKind::Text},
    {"j2", ParamKind::Text},
    {"j3", ParamKind::Text},
    {"itime", ParamKind::Number},
    {"header_protection_key", ParamKind::Key},
    {"random_trailers", ParamKind::Flag},
    {"disable_cookies", ParamKind::Flag},
    {"content_padding_addition", ParamKind::Range},
    {"rekey_after_time", ParamKind::Range},
    {"rekey_timeout", ParamKind::Range},
    {"reject_after_time", ParamKind::Range},
    {"keepalive_timeout", ParamKind::Range},
    {"max_handshake_attempts", ParamKind::Range},
}};

bool isHexKey(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool isZeroKey(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

bool validParam(ParamKind kind, std::string_view v) {
  switch (kind) {
    case ParamKind::Number:
      return parseUnsigned<std::uint32_t>(v).has_value();
    case ParamKind::Range:
      return isUnsignedRange(v);
    case ParamKind::Text:
      return true;
    case ParamKind::Flag:
      return v == "true" || v == "false";
    case ParamKind::Key:
      return isHexKey(v);
  }
  return false;
}

// "ip:port" or "[v6]:port", canonical.
std::optional<std::string> canonicalEndpoint(std::string_view ep) {
  const auto colon = ep.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parseUnsigned<std::uint16_t>(ep.substr(colon + 1));
  if (!port || *port == 0) return std::nullopt;
  std::string_view host = ep.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto addr = net::Address::parse(host);
  if (!addr || addr->isUnspecified()) return std::nullopt;
  if (addr->is4() == bracketed) return std::nullopt;
  if (addr->is4()) return fmt::format("{}:{}", addr->toString(), *port);
  return fmt::format("[{}]:{}", addr->toString(), *port);
}

struct Peer {
  std::string publicKey;     // hex
  std::string presharedKey;  // hex; empty: none
  std::string endpoint;
  std::uint16_t keepalive = 0;
  std::vector<std::string> allowedIPs;
  // The simulated session: the handshake time (Unix ns, 0: none yet).
  std::int64_t handshakeNs = 0;
};

struct DeviceConfig {
  std::string privateKey;  // hex; empty: none
  std::uint16_t listenPort = 0;
  std::uint32_t fwmark = 0;
  std::array<std::string, kParams.size()> params{};
  std::vector<Peer> peers;
};

// Applies set text to a copy of the configuration (wireguard's rules: device
// keys first, then one block per "public_key").
Status applySet(DeviceConfig& c, std::string_view text) {
  // The peer block being read: its index, or none before the first block
  // and for a block whose peer is removed or must not be created.
  std::optional<std::size_t> peer;
  bool inPeers = false;
  bool created = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail(ipcError(kErrInvalid, "line without '='"));
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    const auto invalid = [&] {
      return fail(ipcError(kErrInvalid, fmt::format("invalid value for {}", key)));
    };
    if (key == "public_key") {
      if (!isHexKey(value)) return invalid();
      inPeers = true;
      auto it = std::find_if(c.peers.begin(), c.peers.end(),
                             [&](const Peer& p) { return p.publicKey == value; });
      created = it == c.peers.end();
      if (created) {
        c.peers.emplace_back().publicKey = std::string(value);
        it = c.peers.end() - 1;
      }
      peer = static_cast<std::size_t>(it - c.peers.begin());
      continue;
    }
    if (!inPeers) {
      if (key == "private_key") {
        if (!isHexKey(value)) return invalid();
        c.privateKey = isZeroKey(value) ? std::string() : std::string(value);
      } else if (key == "listen_port") {
        auto p = parseUnsigned<std::uint16_t>(value);
        if (!p) return invalid();
        c.listenPort = *p;
      } else if (key == "fwmark") {
        auto m = parseUnsigned<std::uint32_t>(value);
        if (!m) return invalid();
        c.fwmark = *m;
      } else if (key == "replace_peers") {
        if (value != "true") return invalid();
        c.peers.clear();
      } else {
        auto spec = std::find_if(kParams.begin(), kParams.end(),
                                 [&](const ParamSpec& s) { return s.key == key; });
        if (spec == kParams.end()) {
          return fail(ipcError(kErrInvalid, fmt::format("unknown device key {}", key)));
        }
        if (!validParam(spec->kind, value)) return invalid();
        c.params[static_cast<std::size_t>(spec - kParams.begin())] = std::string(value);
      }
      continue;
    }
    // Keys of a skipped block are still checked, so a bad text changes
    // nothing wherever its fault lies.
    Peer scratch;
    Peer& p = peer ? c.peers[*peer] : scratch;
    if (key == "update_only") {
      if (value != "true") return invalid();
      if (peer && created) {
        c.peers.erase(c.peers.begin() + static_cast<std::ptrdiff_t>(*peer));
        peer.reset();
      }
    } else if (key == "remove") {
      if (value != "true") return invalid();
      if (peer) c.peers.erase(c.peers.begin() + static_cast<std::ptrdiff_t>(*peer));
      peer.reset();
    } else if (key == "preshared_key") {
      if (!isHexKey(value)) return invalid();
      p.presharedKey = isZeroKey(value) ? std::string() : std::string(value);
    } else if (key == "endpoint") {
      auto ep = canonicalEndpoint(value);
      if (!ep) return invalid();
      p.endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      auto k = parseUnsigned<std::uint16_t>(value);
      if (!k) return invalid();
      p.keepalive = *k;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return invalid();
      p.allowedIPs.clear();
    } else if (key == "allowed_ip") {
      auto prefix = net::Prefix::parse(value);
      if (!prefix) return invalid();
      const std::string ip = prefix->masked().toString();
      if (std::find(p.allowedIPs.begin(), p.allowedIPs.end(), ip) == p.allowedIPs.end()) {
        p.allowedIPs.push_back(ip);
      }
    } else if (key == "protocol_version") {
      if (value != "1") return invalid();
    } else {
      return fail(ipcError(kErrInvalid, fmt::format("unknown peer key {}", key)));
    }
  }
  const auto& p = c.params;
  auto jmin = parseUnsigned<std::uint32_t>(p[1]);
  auto jmax = parseUnsigned<std::uint32_t>(p[2]);
  if (jmin && jmax && *jmin > *jmax) {
    return fail(ipcError(kErrInvalid, "jmin is greater than jmax"));
  }
  return {};
}

struct Control {
  bool withholdHandshake = false;
  bool refuseSet = false;
  bool closeOnce = false;
  std::optional<std::int64_t> closeAfterMs;
};

Result<Control> readControl(const fs::path& simDir) {
  Control c;
  if (simDir.empty()) return c;
  const fs::path dir = simDir / "awg";
  const fs::path file = dir / "control.json";
  // No control folder, no requests; reading never makes it.
  auto present = sim::storeDirectoryExists(dir);
  if (!present) return fail(sim::damagedStore("AmneziaWG control", dir, present.error()));
  if (!*present) return c;
  auto bytes = sim::readFile(file);
  if (!bytes) return fail(sim::damagedStore("AmneziaWG control", dir, bytes.error()));
  if (!*bytes) return c;
  const auto bad = [&](std::string_view why) {
    return fail(fmt::format("awg device control file {}: {}", file.string(), why));
  };
  auto doc = nlohmann::json::parse(**bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return bad("not a JSON object");
  for (const auto& [key, value] : doc.items()) {
    if (key == "withhold_handshake" || key == "refuse_set" || key == "close_once") {
      if (!value.is_boolean()) return bad(fmt::format("{} is not true or false", key));
      (key == "refuse_set"   ? c.refuseSet
       : key == "close_once" ? c.closeOnce
                             : c.withholdHandshake) = value.get<bool>();
    } else if (key == "close_after_ms") {
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
          value.get<std::int64_t>() > kMaxCloseAfterMs) {
        return bad("close_after_ms is not a number of milliseconds from 0 to a day");
      }
      c.closeAfterMs = value.get<std::int64_t>();
    } else {
      return bad(fmt::format("unknown key {}", key));
    }
  }
  return c;
}

// Takes "close_once" out of the control file, so that only the device that
// read it first closes; the devices after it run normally. Done under the
// control file's lock: a second device cannot take the same request.
Result<bool> takeCloseOnce(const fs::path& simDir) {
  const fs::path dir = simDir / "awg";
  auto present = sim::storeDirectoryExists(dir);
  if (!present) return fail(sim::damagedStore("AmneziaWG control", dir, present.error()));
  if (!*present) return false;
  auto lock = sim::FileLock::acquire(dir / "control.lock");
  if (!lock) return fail(sim::damagedStore("AmneziaWG control", dir, lock.error()));
  auto bytes = sim::readFile(dir / "control.json");
  if (!bytes) return fail(sim::damagedStore("AmneziaWG control", dir, bytes.error()));
  if (!*bytes) return false;
  auto doc = nlohmann::json::parse(**bytes, nullptr, false);
  if (!doc.is_object() || !doc.contains("close_once") || doc["close_once"] != true) return false;
  doc.erase("close_once");
  if (auto w = sim::writeFile(dir / "control.json", doc.dump()); !w) return fail(w.error());
  return true;
}

std::int64_t unixNs(TimePoint t) {
  return t.time_since_epoch().count();
}

// Counters of the simulated session: a handshake's bytes, then 32 bytes per
// 100 ms each way, held at the largest value instead of wrapping.
std::uint64_t simulatedBytes(std::uint64_t handshakeBytes, std::int64_t elapsedNs) {
  if (elapsedNs < 0) elapsedNs = 0;
  const auto ticks = static_cast<std::uint64_t>(elapsedNs / 100'000'000);
  std::uint64_t grown = 0;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(ticks, std::uint64_t{32}, &grown) ||
      __builtin_add_overflow(handshakeBytes, grown, &total)) {
    return UINT64_MAX;
  }
  return total;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool uapiFolderOwnerTrusted(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// The socket folder may be named by QUELLMARK_WG_SOCKET_DIR, so another
// account may have been there first, and one that can write to it, or to the
// folder holding it, could put its own socket where the standard tool sends
// the keys, or lead the service into a folder of its own. Missing folders
// above are made as the service makes its own (a link on the way passed only
// when this account or root made it); the folder that holds the socket
// folder belongs to this account or root and is closed to others' writes
// unless it has the sticky bit (as /tmp does), so nobody can move the
// socket folder aside; the socket folder itself is made owner-only when
// missing, is never reached through a link, and is used only when this
// account or root owns it and nobody else may write to it.
Status checkUapiSocketFolder(const fs::path& dir) {
  std::error_code ec;
  fs::path folder = fs::absolute(dir, ec).lexically_normal();
  if (ec) return fail(posixError("open", dir.native(), ec.value()));
  // "/run/wireguard/" names the same folder as "/run/wireguard".
  if (folder.filename().empty() && folder.has_relative_path()) folder = folder.parent_path();
  const fs::path parent = folder.parent_path();
  auto refuse = [](const fs::path& p, std::string_view why) {
    return fail(fmt::format("UAPI socket folder {} {}", p.native(), why));
  };
  if (auto made = createTrustedDirectories(parent); !made) return made;
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return fail(posixError("stat", parent.native(), errno));
  if (!uapiFolderOwnerTrusted(st.st_uid)) return refuse(parent, "belongs to another account");
  if ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return refuse(parent, "is writable by others");
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(posixError("mkdir", folder.native(), errno));
  }
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return refuse(folder, "is a link");
    }
    return fail(posixError("open", folder.native(), e));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(posixError("stat", folder.native(), errno));
  if (!uapiFolderOwnerTrusted(st.st_uid)) return refuse(folder, "belongs to another account");
  if ((st.st_mode & 0022) != 0) return refuse(folder, "is writable by others");
  return {};
}

class SimulatedAwgDevice final : public AwgDevice,
                                 public std::enable_shared_from_this<SimulatedAwgDevice> {
 public:
  SimulatedAwgDevice(std::shared_ptr<TunDevice> tun, std::shared_ptr<UdpBind> bind,
                     AwgDeviceLogger logger, SimulatedAwgDeviceOptions options)
      : tun_(std::move(tun)),
        bind_(std::move(bind)),
        logger_(std::move(logger)),
        clock_(options.clock ? options.clock : systemClock()),
        simDir_(std::move(options.simDirectory)),
        socketDir_(std::move(options.socketDirectory)),
        name_(std::move(options.name)),
        life_(Context::withCancel(Context::background())) {}

  ~SimulatedAwgDevice() override {
    closeResources();
    if (reader_.joinable()) reader_.join();
    if (events_.joinable()) events_.join();
    if (server_.joinable()) server_.join();
  }

  Status start() {
    // The standard tool finds only interface names (at most 15 bytes); a
    // longer tunnel name runs without the socket.
    if (!name_.empty() && name_.size() <= kMaxSocketName) {
      if (auto s = listen(); !s) return s;
      server_ = std::thread([this] { serve(); });
    }
    reader_ = std::thread([this] { readLoop(); });
    events_ = std::thread([this] { eventLoop(); });
    return {};
  }

  Status IpcSet(std::string_view uapi) override {
    auto control = readOwnControl();
    if (!control) return fail(ipcError(kErrIO, control.error().text()));
    std::lock_guard lock(mu_);
    if (closing_) return fail(ipcError(kErrIO, "device is closed"));
    if (control->refuseSet) return fail(ipcError(kErrInvalid, "configuration refused"));
    DeviceConfig next = config_;
    if (auto s = applySet(next, uapi); !s) return s;
    config_ = std::move(next);
    verbose("UAPI: configuration applied");
    return {};
  }

  Result<std::string> IpcGet() override { return getText(true); }

  Status Up() override {
    auto control = readOwnControl();
    if (!control) return fail(control.error());
    std::lock_guard lock(mu_);
    if (closing_) return fail("device is closed");
    if (up_) return {};
    up_ = true;
    upAtNs_ = unixNs(clock_->now());
    verbose("device up");
    if (control->closeAfterMs) {
      std::weak_ptr<SimulatedAwgDevice> weak = weak_from_this();
      closeTimer_ = clock_->afterFunc(std::chrono::milliseconds(*control->closeAfterMs), [weak] {
        if (auto self = weak.lock()) {
          self->error("device failed: adapter lost");
          self->closeResources();
        }
      });
    }
    return {};
  }

  void Close() override { closeResources(); }

  Event Closed() const override { return closed_; }

 private:
  void verbose(std::string_view line) const {
    if (logger_.verbose) logger_.verbose(line);
  }
  void error(std::string_view line) const {
    if (logger_.error) logger_.error(line);
  }

  // The control file at an operation. A "close_once" request that this
  // device takes closes it on its own before the operation goes on (and
  // then fails for the closed device).
  Result<Control> readOwnControl() {
    auto control = readControl(simDir_);
    if (!control || !control->closeOnce) return control;
    auto taken = takeCloseOnce(simDir_);
    if (!taken) return fail(taken.error());
    if (*taken) {
      error("device failed: adapter lost");
      closeResources();
    }
    return control;
  }

  // Closes the adapter, the bind and the socket; sets the closed signal.
  // Safe from any thread, also the device's own.
  void closeResources() {
    Timer timer;
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      closing_ = true;
      timer = closeTimer_;
    }
    // Set before the adapter closes, so the reader takes the failing read
    // for what it is.
    closingFlag_.store(true);
    timer.stop();
    life_.cancel();
    if (wake_.get() >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
    if (tun_) (void)tun_->Close();
    if (auto* simulated = dynamic_cast<SimulatedUdpBind*>(bind_.get())) (void)simulated->Close();
    if (!socketPath_.empty()) {
      std::error_code ec;
      fs::remove(socketPath_, ec);
    }
    closed_.set();
  }

  // Brings the simulated session up to date at `now`: the handshake comes
  // kSimulatedHandshakeDelay after Up (or at the first reading after the
  // control file stops withholding it) for each peer with an endpoint.
  void advanceSession(std::int64_t nowNs, bool withhold) {
    if (!up_) return;
    const std::int64_t dueNs =
        upAtNs_ +
        std::chrono::duration_cast<std::chrono::nanoseconds>(kSimulatedHandshakeDelay).count();
    for (auto& p : config_.peers) {
      if (p.handshakeNs != 0 || p.endpoint.empty()) continue;
      if (withhold) {
        withheld_ = true;
        continue;
      }
      if (nowNs < dueNs) continue;
      p.handshakeNs = withheld_ ? nowNs : dueNs;
    }
  }

  Result<std::string> getText(bool withDeviceParams) {
    auto control = readOwnControl();
    if (!control) return fail(ipcError(kErrIO, control.error().text()));
    std::lock_guard lock(mu_);
    if (closing_) return fail(ipcError(kErrIO, "device is closed"));
    const std::int64_t nowNs = unixNs(clock_->now());
    advanceSession(nowNs, control->withholdHandshake);
    std::string out;
    if (!config_.privateKey.empty()) out += fmt::format("private_key={}\n", config_.privateKey);
    out += fmt::format("listen_port={}\n", config_.listenPort);
    if (config_.fwmark != 0) out += fmt::format("fwmark={}\n", config_.fwmark);
    // The standard wg tool refuses device keys it does not know, so the
    // socket leaves the AmneziaWG parameters out.
    if (withDeviceParams) {
      for (std::size_t i = 0; i < kParams.size(); ++i) {
        if (!config_.params[i].empty()) {
          out += fmt::format("{}={}\n", kParams[i].key, config_.params[i]);
        }
      }
    }
    for (const auto& p : config_.peers) {
      out += fmt::format("public_key={}\n", p.publicKey);
      out += fmt::format("preshared_key={}\n",
                         p.presharedKey.empty() ? std::string(64, '0') : p.presharedKey);
      out += "protocol_version=1\n";
      if (!p.endpoint.empty()) out += fmt::format("endpoint={}\n", p.endpoint);
      const std::int64_t hs = p.handshakeNs;
      out += fmt::format("last_handshake_time_sec={}\n", hs / 1'000'000'000);
      out += fmt::format("last_handshake_time_nsec={}\n", hs % 1'000'000'000);
      const std::int64_t elapsed = hs == 0 ? 0 : nowNs - hs;
      out += fmt::format("tx_bytes={}\n", hs == 0 ? 0 : simulatedBytes(148, elapsed));
      out += fmt::format("rx_bytes={}\n", hs == 0 ? 0 : simulatedBytes(92, elapsed));
      out += fmt::format("persistent_keepalive_interval={}\n", p.keepalive);
      for (const auto& ip : p.allowedIPs) out += fmt::format("allowed_ip={}\n", ip);
    }
    return out;
  }

  // The adapter's packets are read and dropped: nothing leaves this machine.
  // A read failure that is not the device's own close is fatal, as on
  // Windows: the device closes on its own.
  void readLoop() {
    const std::size_t batch = std::max<std::size_t>(1, tun_->BatchSize());
    std::vector<std::string> bufs(batch, std::string(65535, '\0'));
    std::vector<std::size_t> sizes(batch, 0);
    const Event stop = closed_;
    while (!stop.isSet()) {
      auto n = tun_->Read(bufs, sizes, 0);
      if (!n) {
        if (!closingFlag_.load()) {
          error("read from the adapter failed");
          closeResources();
        }
        return;
      }
      // An adapter without packets: look again shortly.
      if (*n == 0) (void)stop.waitFor(Context::background(), std::chrono::milliseconds(5));
    }
  }

  void eventLoop() {
    for (;;) {
      auto e = tun_->NextEvent(life_);
      if (!e) return;
      if (*e & kTunEventMTUUpdate) verbose("adapter MTU changed");
    }
  }

  Status listen() {
    if (name_.find('/') != std::string::npos || name_ == "." || name_ == "..") {
      return fail(fmt::format("invalid device name {}", name_));
    }
    if (auto s = checkUapiSocketFolder(socketDir_); !s) return s;
    const fs::path path = socketDir_ / (name_ + ".sock");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) {
      return fail(fmt::format("UAPI socket path {} is too long", path.string()));
    }
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        return fail(fmt::format("UAPI socket path {} is not a socket", path.string()));
      }
      // A socket nobody answers is left over from an ended device.
      Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (probe.get() >= 0 &&
          ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        return fail(fmt::format("UAPI socket {} is in use", path.string()));
      }
      ::unlink(path.c_str());
    }
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) return fail(fmt::format("UAPI socket: {}", std::strerror(errno)));
    // The get answer holds the private key: the socket is the owner's only.
    const mode_t old = ::umask(0077);
    const int rc = ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bindErr = errno;
    ::umask(old);
    if (rc != 0 || ::listen(sock.get(), 8) != 0) {
      return fail(fmt::format("UAPI socket {}: {}", path.string(), std::strerror(bindErr)));
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return fail(fmt::format("UAPI socket: {}", std::strerror(errno)));
    listen_ = std::move(sock);
    wake_ = std::move(wake);
    socketPath_ = path;
    return {};
  }

  // Waits for the fd to be readable; false when the device closes or the
  // peer stays silent for 5 s.
  bool waitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, 5000);
    return rc > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP));
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      Fd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      serveConnection(conn.get());
    }
  }

  void serveConnection(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const auto end = buffer.find("\n\n");
      if (end != std::string::npos) {
        const std::string request = buffer.substr(0, end + 1);
        buffer.erase(0, end + 2);
        if (!writeAll(fd, answer(request))) return;
        continue;
      }
      if (buffer.size() > kMaxRequest || !waitReadable(fd)) return;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string answer(std::string_view request) {
    const auto lf = request.find('\n');
    const std::string_view op = request.substr(0, lf);
    const std::string_view body = lf == std::string_view::npos ? "" : request.substr(lf + 1);
    const auto errnoLine = [](const Error& e) {
      const int* code = e.payload<int>();
      return fmt::format("errno={}\n\n", code ? *code : kErrIO);
    };
    if (op == "get=1") {
      auto text = getText(false);
      if (!text) return errnoLine(text.error());
      return *text + "errno=0\n\n";
    }
    if (op == "set=1") {
      auto s = IpcSet(body);
      if (!s) return errnoLine(s.error());
      return "errno=0\n\n";
    }
    return fmt::format("errno={}\n\n", kErrInvalid);
  }

  // Waits for room to write; false when the device closes or the peer
  // reads nothing for 5 s, so a peer that never reads cannot hold the
  // socket's task past the device's close.
  bool waitWritable(int fd) const {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, 5000);
    return rc > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & POLLOUT);
  }

  bool writeAll(int fd, std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (errno != EINTR && !waitWritable(fd)) return false;
        continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  const std::shared_ptr<TunDevice> tun_;
  const std::shared_ptr<UdpBind> bind_;
  const AwgDeviceLogger logger_;
  const std::shared_ptr<Clock> clock_;
  const fs::path simDir_;
  const fs::path socketDir_;
  const std::string name_;
  const Context life_;
  const Event closed_;

  std::mutex mu_;
  // Guarded by mu_.
  bool closing_ = false;
  bool up_ = false;
  bool withheld_ = false;
  std::int64_t upAtNs_ = 0;
  DeviceConfig config_;

  Timer closeTimer_;  // guarded by mu_
  std::atomic<bool> closingFlag_{false};
  Fd listen_;
  Fd wake_;
  fs::path socketPath_;
  std::thread reader_;
  std::thread events_;
  std::thread server_;
};

}  // namespace

Result<std::shared_ptr<AwgDevice>> makeSimulatedAwgDevice(std::shared_ptr<TunDevice> tun,
                                                          std::shared_ptr<UdpBind> bind,
                                                          AwgDeviceLogger logger,
                                                          SimulatedAwgDeviceOptions options) {
  if (!tun) return fail("awg device requires a TUN device");
  if (!bind) return fail("awg device requires a UDP bind");
  auto device = std::make_shared<SimulatedAwgDevice>(std::move(tun), std::move(bind),
                                                     std::move(logger), std::move(options));
  if (auto s = device->start(); !s) return fail(s.error());
  return std::shared_ptr<AwgDevice>(device);
}

}  // namespace qm::platform
