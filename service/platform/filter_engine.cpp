/*
 * Keeps a simulated network filter engine in a JSON file, so that separate processes share its
 * providers, sublayers and filters. Session calls and the control's inspections and changes go
 * through transact, which locks the store, loads it, drops what has expired, runs the call and
 * writes changes back. A reboot only raises a counter in a separate file; the next call notices
 * the difference and removes what does not survive. Filters refer to sublayers and providers, so
 * providers are added first and deleted last. Observers live in process memory and hear of
 * successful changes after the lock is released.
 */
#include "service/platform/filter_engine.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto/crypto.hpp"
#include "common/text/text.hpp"
#include "service/platform/sim_store.hpp"
#include "service/platform/system_error.hpp"

namespace qm::platform {

// ---- GUIDs ----------------------------------------------------------------------------

Guid Guid::fromBytes(std::string_view b) {
  Guid g;
  // The first three fields are little-endian, while the last eight bytes keep their order: bytes
  // 01 02 03 04 give data1 0x04030201. Fewer than 16 bytes give a default Guid, and bytes past the
  // sixteenth are ignored.
  if (b.size() < 16) return g;
  auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  g.data1 = static_cast<std::uint32_t>(u(0)) | static_cast<std::uint32_t>(u(1)) << 8 |
            static_cast<std::uint32_t>(u(2)) << 16 | static_cast<std::uint32_t>(u(3)) << 24;
  g.data2 = static_cast<std::uint16_t>(u(4) | u(5) << 8);
  g.data3 = static_cast<std::uint16_t>(u(6) | u(7) << 8);
  for (std::size_t i = 0; i < 8; ++i) g.data4[i] = u(8 + i);
  return g;
}

Result<Guid> Guid::parse(std::string_view t) {
  auto bad = [&] { return fail(errorf("invalid GUID {}", text::quote(t))); };
  // Only the braced form passes: 32 hex digits, four dashes and two braces make 38 characters,
  // with dashes at 9, 14, 19 and 24. Both letter cases are accepted, and the output of toString
  // parses back to the same value.
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return bad();
  std::string hex;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    char c = t[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return bad();
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return bad();
    hex.push_back(c);
  }
  auto num = [&](std::size_t at, std::size_t len) {
    // stoull cannot throw here, as the loop above has let exactly 32 hex digits through. Unlike
    // the bytes in fromBytes, the digits stand most significant first.
    return std::stoull(hex.substr(at, len), nullptr, 16);
  };
  Guid g;
  g.data1 = static_cast<std::uint32_t>(num(0, 8));
  g.data2 = static_cast<std::uint16_t>(num(8, 4));
  g.data3 = static_cast<std::uint16_t>(num(12, 4));
  for (std::size_t i = 0; i < 8; ++i) g.data4[i] = static_cast<std::uint8_t>(num(16 + 2 * i, 2));
  return g;
}

std::string Guid::toString() const {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     data1, data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4],
                     data4[5], data4[6], data4[7]);
}

Result<Guid> newGuid() {
  auto bytes = crypto::randomBytes(16);
  if (!bytes) return fail(bytes.error());
  Guid g = Guid::fromBytes(*bytes);
  // Marks the random value as a version 4 GUID of the standard variant: a data3 of 0xABCD becomes
  // 0x4BCD, and a data4[0] of 0xFF becomes 0xBF. The other 122 bits stay random.
  g.data3 = static_cast<std::uint16_t>((g.data3 & 0x0FFF) | 0x4000);
  g.data4[0] = static_cast<std::uint8_t>((g.data4[0] & 0x3F) | 0x80);
  return g;
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- The store ------------------------------------------------------------------------

struct Owned {
  // When set, the object goes with its session, its process or the next reboot, whichever ends
  // first, even if it carries the persistent flag.
  bool dynamic = false;
  std::string session;  // "<pid>:<n>" of the dynamic session that added it
};

struct StoredProvider {
  WfpProvider p;
  Owned owner;
};
struct StoredSublayer {
  WfpSublayer s;
  Owned owner;
};
struct StoredFilter {
  WfpFilter f;
  Owned owner;
};

// A planned failure for calls named op: the first `skip` of them pass, the next `count` fail with
// `code`, and then the entry is removed. With skip 2 and count 1, only the third call fails.
struct Fault {
  std::string op;
  std::uint32_t code = 0;
  std::uint32_t count = 0;
  std::uint32_t skip = 0;
};

struct Store {
  // The boot counter as of the last settling. A value different from the counter file means that a
  // reboot has happened since.
  std::uint64_t boot = 0;
  // The next id to hand out. It is saved with the store and is not lowered by a delete or a
  // reboot.
  std::uint64_t nextFilterId = 1;
  std::vector<StoredProvider> providers;
  std::vector<StoredSublayer> sublayers;
  std::vector<StoredFilter> filters;
  std::vector<Fault> faults;
};

fs::path wfpDir(const fs::path& sim) {
  return sim / "wfp";
}
fs::path storeFile(const fs::path& dir) {
  return dir / "store.json";
}
fs::path bootFile(const fs::path& dir) {
  // Kept apart from store.json, so that reboot() can raise the counter without touching the store;
  // settle detects the reboot by comparing the two.
  return dir / "boot_count";
}
fs::path lockFile(const fs::path& dir) {
  return dir / "engine.lock";
}

std::string_view typeName(WfpDataType t) {
  // These names are the stored form of the type. Changing one makes existing stores unreadable, as
  // typeFromName accepts only the current spelling.
  switch (t) {
    case WfpDataType::Uint8:
      return "uint8";
    case WfpDataType::Uint16:
      return "uint16";
    case WfpDataType::Uint32:
      return "uint32";
    case WfpDataType::Uint64:
      return "uint64";
    case WfpDataType::ByteArray16:
      return "byte_array16";
    case WfpDataType::ByteBlob:
      return "byte_blob";
    case WfpDataType::V4AddrMask:
      return "v4_addr_mask";
    case WfpDataType::V6AddrMask:
      return "v6_addr_mask";
  }
  return "uint32";
}

WfpDataType typeFromName(const std::string& n) {
  // A type missing from this list could still be written by typeName, but the store would then
  // fail to load.
  for (auto t : {WfpDataType::Uint8, WfpDataType::Uint16, WfpDataType::Uint32, WfpDataType::Uint64,
                 WfpDataType::ByteArray16, WfpDataType::ByteBlob, WfpDataType::V4AddrMask,
                 WfpDataType::V6AddrMask}) {
    if (typeName(t) == n) return t;
  }
  throw std::invalid_argument("unknown value type " + n);
}

std::string_view matchName(WfpMatch m) {
  switch (m) {
    case WfpMatch::Equal:
      return "equal";
    case WfpMatch::FlagsAnySet:
      return "flags_any_set";
    case WfpMatch::NotEqual:
      return "not_equal";
  }
  return "equal";
}

WfpMatch matchFromName(const std::string& n) {
  // Reads back the words of matchName. An unknown word throws, and parseStore turns that into its
  // "damaged" error.
  if (n == "equal") return WfpMatch::Equal;
  if (n == "flags_any_set") return WfpMatch::FlagsAnySet;
  if (n == "not_equal") return WfpMatch::NotEqual;
  throw std::invalid_argument("unknown match type " + n);
}

std::string unhex(const std::string& h) {
  if (h.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::string out;
  // Each pair of characters becomes one byte: "0aff" gives 0x0A and 0xFF. An empty string gives no
  // bytes, which is how a condition without byte data is stored.
  for (std::size_t i = 0; i < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A number the store holds as a whole, non-negative value that fits its
// field; nlohmann would otherwise wrap -1 or 1.5 into some other value.
template <typename T>
T wholeNumber(const json& j) {
  if (!j.is_number_unsigned()) throw std::invalid_argument("expected a non-negative whole number");
  const auto n = j.get<std::uint64_t>();
  // Compared at 64 bits before the cast: a sublayer weight of 70000 is refused here instead of
  // turning into 4464 in its 16-bit field.
  if (n > std::numeric_limits<T>::max()) throw std::out_of_range("number out of range");
  return static_cast<T>(n);
}

Guid guidFrom(const json& j) {
  auto g = Guid::parse(j.get<std::string>());
  // Changes a failed Result into an exception, so that parseStore needs only one place to handle
  // bad input.
  if (!g) throw std::invalid_argument(g.error().text());
  return *g;
}

json ownerJson(const Owned& o) {
  return json{{"dynamic", o.dynamic}, {"session", o.session}};
}
Owned ownerFrom(const json& j) {
  // Missing members read as a non-dynamic object without a session, which only a reboot can
  // expire.
  return Owned{j.value("dynamic", false), j.value("session", std::string())};
}

std::string serialise(const Store& s) {
  json providers = json::array();
  for (const auto& sp : s.providers) {
    providers.push_back(json{{"key", sp.p.key.toString()},
                             {"name", sp.p.name},
                             {"description", sp.p.description},
                             {"flags", sp.p.flags},
                             {"owner", ownerJson(sp.owner)}});
  }
  json sublayers = json::array();
  for (const auto& ss : s.sublayers) {
    json j{{"key", ss.s.key.toString()}, {"name", ss.s.name},     {"description", ss.s.description},
           {"flags", ss.s.flags},        {"weight", ss.s.weight}, {"owner", ownerJson(ss.owner)}};
    // Written only when set; the parser takes a missing key as "no provider", which differs from a
    // provider whose key is all zeros.
    if (ss.s.providerKey) j["provider_key"] = ss.s.providerKey->toString();
    sublayers.push_back(std::move(j));
  }
  json filters = json::array();
  for (const auto& sf : s.filters) {
    const WfpFilter& f = sf.f;
    json conds = json::array();
    for (const WfpCondition& c : f.conditions) {
      // Type, number, mask and bytes are stored together whichever of them the type uses, so the
      // parser needs no case per type. The bytes go out as hex because JSON strings must be valid
      // UTF-8.
      conds.push_back(json{{"field", c.field.toString()},
                           {"match", matchName(c.match)},
                           {"type", typeName(c.value.type)},
                           {"number", c.value.number},
                           {"mask", c.value.mask},
                           {"bytes", crypto::toHex(c.value.bytes)}});
    }
    json j{{"key", f.key.toString()},
           {"id", f.filterId},
           {"name", f.name},
           {"description", f.description},
           {"flags", f.flags},
           {"layer", f.layerKey.toString()},
           {"sublayer", f.sublayerKey.toString()},
           {"weight", f.weight},
           {"action", f.action == WfpAction::Permit ? "permit" : "block"},
           {"conditions", conds},
           {"owner", ownerJson(sf.owner)}};
    if (f.providerKey) j["provider_key"] = f.providerKey->toString();
    filters.push_back(std::move(j));
  }
  json faults = json::array();
  for (const Fault& f : s.faults) {
    faults.push_back(json{{"op", f.op}, {"code", f.code}, {"count", f.count}, {"skip", f.skip}});
  }
  return json{{"boot", s.boot},         {"next_filter_id", s.nextFilterId},
              {"providers", providers}, {"sublayers", sublayers},
              {"filters", filters},     {"faults", faults}}
      .dump(1);
}

Result<Store> parseStore(const fs::path& file, const std::string& text) {
  // With exceptions switched off, malformed text comes back as a discarded value, which is tested
  // below.
  json j = json::parse(text, nullptr, false);
  auto damaged = [&](std::string_view why) {
    return fail(errorf("simulated filter engine store {} is damaged: {}", file.native(), why));
  };
  if (j.is_discarded() || !j.is_object()) return damaged("not a JSON object");
  Store s;
  // A missing member, a wrong JSON type or a number out of range throws in the calls below. The
  // catch turns each into one error that names the file, so a store is loaded whole or not at all.
  try {
    s.boot = wholeNumber<std::uint64_t>(j.at("boot"));
    s.nextFilterId = wholeNumber<std::uint64_t>(j.at("next_filter_id"));
    for (const json& p : j.at("providers")) {
      s.providers.push_back({WfpProvider{guidFrom(p.at("key")), p.at("name").get<std::string>(),
                                         p.at("description").get<std::string>(),
                                         wholeNumber<std::uint32_t>(p.at("flags"))},
                             ownerFrom(p.at("owner"))});
    }
    for (const json& l : j.at("sublayers")) {
      WfpSublayer sl{guidFrom(l.at("key")),
                     l.at("name").get<std::string>(),
                     l.at("description").get<std::string>(),
                     wholeNumber<std::uint32_t>(l.at("flags")),
                     std::nullopt,
                     wholeNumber<std::uint16_t>(l.at("weight"))};
      if (l.contains("provider_key")) sl.providerKey = guidFrom(l.at("provider_key"));
      s.sublayers.push_back({std::move(sl), ownerFrom(l.at("owner"))});
    }
    for (const json& fj : j.at("filters")) {
      WfpFilter f;
      f.key = guidFrom(fj.at("key"));
      f.filterId = wholeNumber<std::uint64_t>(fj.at("id"));
      f.name = fj.at("name").get<std::string>();
      f.description = fj.at("description").get<std::string>();
      f.flags = wholeNumber<std::uint32_t>(fj.at("flags"));
      f.layerKey = guidFrom(fj.at("layer"));
      f.sublayerKey = guidFrom(fj.at("sublayer"));
      f.weight = wholeNumber<std::uint64_t>(fj.at("weight"));
      f.action =
          fj.at("action").get<std::string>() == "permit" ? WfpAction::Permit : WfpAction::Block;
      if (fj.contains("provider_key")) f.providerKey = guidFrom(fj.at("provider_key"));
      for (const json& c : fj.at("conditions")) {
        WfpCondition cond;
        cond.field = guidFrom(c.at("field"));
        cond.match = matchFromName(c.at("match").get<std::string>());
        cond.value.type = typeFromName(c.at("type").get<std::string>());
        cond.value.number = wholeNumber<std::uint64_t>(c.at("number"));
        cond.value.mask = wholeNumber<std::uint32_t>(c.at("mask"));
        cond.value.bytes = unhex(c.at("bytes").get<std::string>());
        f.conditions.push_back(std::move(cond));
      }
      s.filters.push_back({std::move(f), ownerFrom(fj.at("owner"))});
    }
    // Unlike the other lists, this one may be absent; the store then has no planned failures.
    for (const json& fj : j.value("faults", json::array())) {
      s.faults.push_back(Fault{
          fj.at("op").get<std::string>(), wholeNumber<std::uint32_t>(fj.at("code")),
          wholeNumber<std::uint32_t>(fj.at("count")), wholeNumber<std::uint32_t>(fj.at("skip"))});
    }
  } catch (const std::exception& e) {
    return damaged(e.what());
  }
  return s;
}

Result<std::uint64_t> readBootCount(const fs::path& dir) {
  auto text = sim::readFile(bootFile(dir));
  if (!text) return fail(sim::damagedStore("filter engine store", dir, text.error()));
  // No counter file means that the engine was never rebooted, so counting starts at 0.
  if (!*text) return std::uint64_t{0};
  std::string t = text::trimAsciiSpace(**text);
  std::uint64_t n = 0;
  // The whole trimmed text must be one number: "12" with a newline passes, while "12x", "-1", an
  // empty file or a value beyond 64 bits counts as damage.
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || ptr != t.data() + t.size()) {
    return fail(
        errorf("simulated filter engine boot counter {} is damaged", bootFile(dir).native()));
  }
  return n;
}

bool sessionAlive(const std::string& session) {
  auto colon = session.find(':');
  // For "4321:7" this reads 4321, the process id before the colon. An empty session reads as 0 and
  // counts as gone.
  long pid = std::strtol(session.substr(0, colon).c_str(), nullptr, 10);
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
  // exists but belongs to another user, so its session still counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Drops what did not survive: non-persistent objects after a reboot, and the
// objects of dynamic sessions whose process is gone.
bool settle(Store& s, std::uint64_t boot) {
  const std::size_t before = s.filters.size() + s.sublayers.size() + s.providers.size();
  const bool rebooted = s.boot != boot;
  s.boot = boot;
  auto gone = [&](const Owned& o, std::uint32_t flags) {
    // A reboot ends dynamic objects even if a process with that id is running. With a stored boot
    // of 3 and a counter of 4, what remains is the non-dynamic objects with the persistent flag.
    if (o.dynamic && (rebooted || !sessionAlive(o.session))) return true;
    return rebooted && (flags & wfp::kFlagPersistent) == 0;
  };
  std::erase_if(s.filters, [&](const StoredFilter& f) { return gone(f.owner, f.f.flags); });
  std::erase_if(s.sublayers, [&](const StoredSublayer& l) { return gone(l.owner, l.s.flags); });
  std::erase_if(s.providers, [&](const StoredProvider& p) { return gone(p.owner, p.p.flags); });
  // Tells transact whether to write the store. A reboot counts even when nothing was dropped,
  // because the new boot value must be saved or the next call would see the same reboot again.
  return rebooted || before != s.filters.size() + s.sublayers.size() + s.providers.size();
}

// ---- Observers of this process -----------------------------------------------------------

std::mutex& observersMu() {
  // A local static is created on first use, so the order in which source files are initialised
  // does not matter.
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::function<void(std::string_view)>>& observers() {
  // Keyed by the normalised store folder and accessed under observersMu; setObserver and
  // notifyObserver must build the key the same way.
  static std::map<std::string, std::function<void(std::string_view)>> m;
  return m;
}

void notifyObserver(const fs::path& dir, std::string_view op) {
  std::function<void(std::string_view)> fn;
  {
    std::lock_guard lk(observersMu());
    auto it = observers().find(dir.lexically_normal().native());
    if (it == observers().end()) return;
    // Copied so that it can run after the mutex is released. The observer may then call
    // setObserver without a deadlock, and replacing it meanwhile does not destroy the function
    // being run.
    fn = it->second;
  }
  fn(op);
}

// One call against the store: lock, load, settle, run, and write back when
// anything changed (a successful change, settling, or a fault counter).
template <class F>
auto transact(const fs::path& dir, std::chrono::milliseconds wait, std::string_view op,
              bool changes, F&& f) -> decltype(f(std::declval<Store&>())) {
  using R = decltype(f(std::declval<Store&>()));
  const auto damaged = [&](const Error& cause) {
    return fail(sim::damagedStore("filter engine store", dir, cause));
  };
  auto present = sim::storeDirectoryExists(dir);
  if (!present) return damaged(present.error());
  if (!*present) {
    // An engine that never held anything: answer from an empty store and
    // create the folder only for a call that adds something, so reading
    // leaves no trace on the machine.
    Store empty;
    // A read, or a change that fails on an empty store, ends here. A change that succeeds is run
    // again below on the real store under the lock, and the probe's result is dropped.
    R probe = f(empty);
    if (!probe || !changes) return probe;
  }
  if (auto st = sim::makeStoreDirectory(dir); !st) return damaged(st.error());
  R result = [&]() -> R {
    // Given to acquire and compared with its error afterwards: running out of time is passed on as
    // the engine's own timeout, while other lock failures are reported as trouble with the store.
    const Error timeout = windowsError(fwperr::kTimeout);
    auto lock = sim::FileLock::acquire(lockFile(dir), wait, timeout);
    if (!lock) return is(lock.error(), timeout) ? fail(lock.error()) : damaged(lock.error());
    // Read under the lock that reboot() also takes, so the counter cannot move while this call is
    // running.
    auto boot = readBootCount(dir);
    if (!boot) return fail(boot.error());
    auto text = sim::readFile(storeFile(dir));
    if (!text) return damaged(text.error());
    Store store;
    // A store without a file starts at the current boot, so settle does not take it for one that
    // lived through a reboot.
    store.boot = *boot;
    if (*text) {
      auto parsed = parseStore(storeFile(dir), **text);
      if (!parsed) return fail(parsed.error());
      store = std::move(*parsed);
    }
    // settle must stand first: it changes the store, and the || would skip it if the missing file
    // were tested before it. A missing file is written even by a read.
    bool dirty = settle(store, *boot) || !*text;
    std::optional<std::uint32_t> faultCode;
    for (Fault& fault : store.faults) {
      // Only the first live entry for this operation is used per call; a later one for the same
      // operation waits until that entry is spent. With count 2 and skip 1, one call passes and
      // the next two fail.
      if (fault.op != op || fault.count == 0) continue;
      // The countdown must be saved even though the call may fail, or the next call would start
      // from the same numbers again.
      dirty = true;
      if (fault.skip > 0) {
        --fault.skip;
      } else {
        --fault.count;
        faultCode = fault.code;
      }
      break;
    }
    std::erase_if(store.faults, [](const Fault& x) { return x.count == 0; });
    // A planned failure replaces the call: f does not run, so the failing call adds or deletes
    // nothing.
    R r = faultCode ? R(fail(windowsError(*faultCode))) : f(store);
    // A dirty store is written even when the call failed. A callback must therefore finish its
    // checks before it changes the store, or half a change could be saved.
    if (dirty || (changes && r)) {
      if (auto st = sim::writeFile(storeFile(dir), serialise(store)); !st) return fail(st.error());
    }
    return r;
  }();
  // Runs after the lambda has returned and its file lock is released, so an observer can itself
  // call the engine. Reads and failed calls are not announced.
  if (result && changes) notifyObserver(dir, op);
  return result;
}

// ---- Input checks as the engine makes them ---------------------------------------------------

enum class Family { V4, V6 };

struct LayerInfo {
  Guid key;
  Family family;
  // The conditions a filter at this layer may use; checkFilter refuses others as not found.
  std::vector<Guid> fields;
};

const std::vector<LayerInfo>& layers() {
  using namespace wfp;
  // Connect and accept layers differ in two fields: outgoing connections can be matched by
  // next-hop interface, incoming ones by arrival interface. The packet layers know neither, nor
  // application, protocol or remote port. IPv4 and IPv6 share each list, and the family only
  // decides which address types fit.
  static const std::vector<Guid> connect = {
      kConditionAleAppId,         kConditionFlags,
      kConditionIpProtocol,       kConditionIpLocalAddress,
      kConditionIpRemoteAddress,  kConditionIpRemotePort,
      kConditionInterfaceIndex,   kConditionNexthopInterfaceIndex,
      kConditionIpLocalInterface, kConditionIpNexthopInterface};
  static const std::vector<Guid> accept = {
      kConditionAleAppId,         kConditionFlags,
      kConditionIpProtocol,       kConditionIpLocalAddress,
      kConditionIpRemoteAddress,  kConditionIpRemotePort,
      kConditionInterfaceIndex,   kConditionArrivalInterfaceIndex,
      kConditionIpLocalInterface, kConditionIpArrivalInterface};
  static const std::vector<Guid> packet = {kConditionFlags, kConditionIpLocalAddress,
                                           kConditionIpRemoteAddress, kConditionInterfaceIndex,
                                           kConditionIpLocalInterface};
  static const std::vector<LayerInfo> all = {{kLayerAleAuthConnectV4, Family::V4, connect},
                                             {kLayerAleAuthConnectV6, Family::V6, connect},
                                             {kLayerAleAuthRecvAcceptV4, Family::V4, accept},
                                             {kLayerAleAuthRecvAcceptV6, Family::V6, accept},
                                             {kLayerOutboundIppacketV4, Family::V4, packet},
                                             {kLayerOutboundIppacketV6, Family::V6, packet}};
  return all;
}

const LayerInfo* findLayer(const Guid& key) {
  for (const LayerInfo& l : layers()) {
    // The pointer leads into the static table, so it stays valid after the function returns.
    if (l.key == key) return &l;
  }
  return nullptr;
}

bool isUnsigned(WfpDataType t) {
  return t == WfpDataType::Uint8 || t == WfpDataType::Uint16 || t == WfpDataType::Uint32 ||
         t == WfpDataType::Uint64;
}

// The value types the engine declares for a field at a layer of the family.
bool typeFits(const Guid& field, Family fam, const WfpValue& v) {
  using namespace wfp;
  const WfpDataType t = v.type;
  if (field == kConditionAleAppId) return t == WfpDataType::ByteBlob;
  if (field == kConditionFlags || field == kConditionInterfaceIndex ||
      field == kConditionArrivalInterfaceIndex || field == kConditionNexthopInterfaceIndex) {
    return t == WfpDataType::Uint32;
  }
  if (field == kConditionIpProtocol) return t == WfpDataType::Uint8;
  if (field == kConditionIpRemotePort) return t == WfpDataType::Uint16;
  if (field == kConditionIpLocalInterface || field == kConditionIpArrivalInterface ||
      field == kConditionIpNexthopInterface) {
    return t == WfpDataType::Uint64;
  }
  if (field == kConditionIpLocalAddress || field == kConditionIpRemoteAddress) {
    // An IPv4 address is a plain number or an address with a mask. IPv6 takes 16 raw bytes in both
    // of its forms, so the length is checked along with the type.
    if (fam == Family::V4) return t == WfpDataType::Uint32 || t == WfpDataType::V4AddrMask;
    return (t == WfpDataType::ByteArray16 && v.bytes.size() == 16) ||
           (t == WfpDataType::V6AddrMask && v.bytes.size() == 16);
  }
  // A field added to layers() also needs a case above, or filters that use it fail with a type
  // mismatch.
  return false;
}

bool contiguousMask(std::uint32_t mask) {
  // A mask of leading ones inverts to trailing ones, and adding 1 then leaves no common bit:
  // 0xFFFFFF00 gives 0xFF and 0x100. With 0xFF00FF00 the two share 0x00FF0000 and the mask is
  // refused. Mask 0 passes, as the addition wraps to 0.
  std::uint32_t inverted = ~mask;
  return (inverted & (inverted + 1)) == 0;
}

Error fwpError(std::uint32_t code) {
  return windowsError(code);
}

Status checkFilter(const Store& s, const WfpFilter& f) {
  // The checks run in a fixed order and the first failure decides the error code, so moving one
  // changes what a caller sees for a filter with several mistakes.
  if (f.name.empty()) return fail(fwpError(fwperr::kNullDisplayName));
  for (const auto& sf : s.filters) {
    if (sf.f.key == f.key) return fail(fwpError(fwperr::kAlreadyExists));
  }
  const LayerInfo* layer = findLayer(f.layerKey);
  if (!layer) return fail(fwpError(fwperr::kLayerNotFound));
  const StoredSublayer* sublayer = nullptr;
  for (const auto& l : s.sublayers) {
    if (l.s.key == f.sublayerKey) sublayer = &l;
  }
  // A null sublayer key is accepted without a matching object, and `sublayer` then stays null for
  // the lifetime check below.
  if (!f.sublayerKey.isNull() && !sublayer) return fail(fwpError(fwperr::kSublayerNotFound));
  const StoredProvider* provider = nullptr;
  if (f.providerKey) {
    for (const auto& p : s.providers) {
      if (p.p.key == *f.providerKey) provider = &p;
    }
    if (!provider) return fail(fwpError(fwperr::kProviderNotFound));
  }
  if (f.action != WfpAction::Block && f.action != WfpAction::Permit) {
    return fail(fwpError(fwperr::kInvalidActionType));
  }
  for (const WfpCondition& c : f.conditions) {
    if (std::find(layer->fields.begin(), layer->fields.end(), c.field) == layer->fields.end()) {
      return fail(fwpError(fwperr::kConditionNotFound));
    }
    // Comes before typeFits, so a flags match on an application id, a byte blob, reports a match
    // type mismatch rather than a type mismatch.
    if (c.match == WfpMatch::FlagsAnySet && !isUnsigned(c.value.type)) {
      return fail(fwpError(fwperr::kMatchTypeMismatch));
    }
    if (!typeFits(c.field, layer->family, c.value)) return fail(fwpError(fwperr::kTypeMismatch));
    if (c.value.type == WfpDataType::V4AddrMask && !contiguousMask(c.value.mask)) {
      return fail(fwpError(fwperr::kInvalidNetMask));
    }
    // For an IPv6 address with a mask, `number` holds the prefix length, so 0 to 128 is valid.
    if (c.value.type == WfpDataType::V6AddrMask && c.value.number > 128) {
      return fail(fwpError(fwperr::kInvalidNetMask));
    }
  }
  if ((f.flags & wfp::kFlagPersistent) != 0) {
    // A persistent filter may not rest on a provider or sublayer that is not persistent: settle
    // would drop that object at a reboot and leave the filter pointing at nothing.
    if ((provider && (provider->p.flags & wfp::kFlagPersistent) == 0) ||
        (sublayer && (sublayer->s.flags & wfp::kFlagPersistent) == 0)) {
      return fail(fwpError(fwperr::kLifetimeMismatch));
    }
  }
  return {};
}

// ---- Sessions -------------------------------------------------------------------------------

std::atomic<std::uint64_t> sessionCounter{0};

class SimulatedSession final : public FilterEngineSession {
 public:
  // The session name joins the process id with a counter that starts at 1, so sessions open at the
  // same time in one or several processes have different names.
  SimulatedSession(fs::path dir, FilterEngineSessionOptions opts)
      : dir_(std::move(dir)),
        opts_(std::move(opts)),
        session_(fmt::format("{}:{}", ::getpid(), sessionCounter.fetch_add(1) + 1)) {}

  ~SimulatedSession() override {
    // Objects of a session that is not dynamic stay in the store after it closes.
    if (!opts_.dynamic) return;
    // A dynamic session takes its objects with it.
    (void)transact(dir_, std::chrono::milliseconds::max(), "Close", true, [&](Store& s) -> Status {
      // The result is dropped, as a destructor cannot report it. Objects left behind by a failed
      // cleanup are removed by settle once this process is gone.
      auto mine = [&](const Owned& o) { return o.dynamic && o.session == session_; };
      std::erase_if(s.filters, [&](const StoredFilter& f) { return mine(f.owner); });
      std::erase_if(s.sublayers, [&](const StoredSublayer& l) { return mine(l.owner); });
      std::erase_if(s.providers, [&](const StoredProvider& p) { return mine(p.owner); });
      return {};
    });
  }

  Status AddProvider(const WfpProvider& p) override {
    return run("AddProvider", true, [&](Store& s) -> Status {
      if (p.name.empty()) return fail(fwpError(fwperr::kNullDisplayName));
      // The key alone identifies a provider; two may share a name but not a key.
      for (const auto& x : s.providers) {
        if (x.p.key == p.key) return fail(fwpError(fwperr::kAlreadyExists));
      }
      s.providers.push_back({p, owner()});
      return {};
    });
  }

  Status DeleteProviderByKey(const Guid& key) override {
    return run("DeleteProvider", true, [&](Store& s) -> Status {
      auto it = std::find_if(s.providers.begin(), s.providers.end(),
                             [&](const StoredProvider& x) { return x.p.key == key; });
      if (it == s.providers.end()) return fail(fwpError(fwperr::kProviderNotFound));
      for (const auto& l : s.sublayers) {
        // An object without a provider holds an empty optional, which equals no key and so blocks
        // nothing. Filters count as well as sublayers, so both must be gone before their provider
        // can be deleted.
        if (l.s.providerKey == key) return fail(fwpError(fwperr::kInUse));
      }
      for (const auto& f : s.filters) {
        if (f.f.providerKey == key) return fail(fwpError(fwperr::kInUse));
      }
      s.providers.erase(it);
      return {};
    });
  }

  Status AddSublayer(const WfpSublayer& l) override {
    return run("AddSublayer", true, [&](Store& s) -> Status {
      if (l.name.empty()) return fail(fwpError(fwperr::kNullDisplayName));
      for (const auto& x : s.sublayers) {
        if (x.s.key == l.key) return fail(fwpError(fwperr::kAlreadyExists));
      }
      if (l.providerKey) {
        auto it = std::find_if(s.providers.begin(), s.providers.end(),
                               [&](const StoredProvider& x) { return x.p.key == *l.providerKey; });
        if (it == s.providers.end()) return fail(fwpError(fwperr::kProviderNotFound));
        // The same lifetime rule as for filters: a persistent sublayer needs a persistent
        // provider, or a reboot would remove the provider alone.
        if ((l.flags & wfp::kFlagPersistent) != 0 && (it->p.flags & wfp::kFlagPersistent) == 0) {
          return fail(fwpError(fwperr::kLifetimeMismatch));
        }
      }
      s.sublayers.push_back({l, owner()});
      return {};
    });
  }

  Status DeleteSublayerByKey(const Guid& key) override {
    return run("DeleteSublayer", true, [&](Store& s) -> Status {
      auto it = std::find_if(s.sublayers.begin(), s.sublayers.end(),
                             [&](const StoredSublayer& x) { return x.s.key == key; });
      if (it == s.sublayers.end()) return fail(fwpError(fwperr::kSublayerNotFound));
      for (const auto& f : s.filters) {
        // Filters of other sessions count too, so a sublayer cannot be pulled away from under
        // them.
        if (f.f.sublayerKey == key) return fail(fwpError(fwperr::kInUse));
      }
      s.sublayers.erase(it);
      return {};
    });
  }

  Result<std::uint64_t> AddFilter(const WfpFilter& f) override {
    return run("AddFilter", true, [&](Store& s) -> Result<std::uint64_t> {
      // A copy, because the key and id are filled in here and the caller's filter stays as it was.
      // The caller learns the id from the result; a generated key shows up through EnumFilters.
      WfpFilter added = f;
      if (added.key.isNull()) {
        auto g = newGuid();
        if (!g) return fail(g.error());
        added.key = *g;
      }
      if (auto st = checkFilter(s, added); !st) return fail(st.error());
      // Taken only after the checks have passed, so a refused filter uses up no id.
      added.filterId = s.nextFilterId++;
      s.filters.push_back({added, owner()});
      return added.filterId;
    });
  }

  Status DeleteFilterByKey(const Guid& key) override {
    return run("DeleteFilter", true, [&](Store& s) -> Status {
      auto it = std::find_if(s.filters.begin(), s.filters.end(),
                             [&](const StoredFilter& x) { return x.f.key == key; });
      // No check for use is needed, as nothing in the store refers to a filter.
      if (it == s.filters.end()) return fail(fwpError(fwperr::kFilterNotFound));
      s.filters.erase(it);
      return {};
    });
  }

  Result<std::vector<WfpFilter>> EnumFilters() override {
    return run("EnumFilters", false, [&](Store& s) -> Result<std::vector<WfpFilter>> {
      std::vector<WfpFilter> out;
      out.reserve(s.filters.size());
      // Returns the filters of all sessions in the order they were added, without saying which
      // session owns them.
      for (const auto& f : s.filters) out.push_back(f.f);
      return out;
    });
  }

 private:
  // The session name is stored only for dynamic objects; others are not tied to the session that
  // added them.
  Owned owner() const { return Owned{opts_.dynamic, opts_.dynamic ? session_ : std::string()}; }

  template <class F>
  auto run(std::string_view op, bool changes, F&& f) -> decltype(f(std::declval<Store&>())) {
    // The wait for the lock comes from the session's options, so a busy store makes the call fail
    // with the engine's timeout. `op` is also the name that planned failures and observers go by.
    return transact(dir_, opts_.txnWaitTimeout, op, changes, std::forward<F>(f));
  }

  fs::path dir_;
  FilterEngineSessionOptions opts_;
  std::string session_;
};

class SimulatedFilterEngine final : public FilterEngine {
 public:
  explicit SimulatedFilterEngine(fs::path simDir) : dir_(wfpDir(simDir)) {}

  Result<std::unique_ptr<FilterEngineSession>> Open(
      const FilterEngineSessionOptions& opts) override {
    // Opening reads the store, so a damaged one is reported here.
    auto st =
        transact(dir_, opts.txnWaitTimeout, "Open", false, [](Store&) -> Status { return {}; });
    if (!st) return fail(st.error());
    return std::unique_ptr<FilterEngineSession>(std::make_unique<SimulatedSession>(dir_, opts));
  }

  Result<std::string> AppIdFromFileName(std::string_view path) override {
    struct stat st {};
    const std::string p(path);
    // The file must exist, and it is looked up under the spelling given, before lower-casing.
    if (p.empty() || ::stat(p.c_str(), &st) != 0) {
      return fail(windowsError(winerr::kFileNotFound));
    }
    // Lower-cased so that paths differing only in letter case give the same id.
    std::string lower = text::toLower(p);
    std::string out;
    std::size_t i = 0;
    while (i < lower.size()) {
      auto [rune, len] = text::decodeRune(lower, i);
      i += len;
      auto put = [&](std::uint16_t unit) {
        // UTF-16 with the low byte first: "a" becomes the bytes 61 00.
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
      };
      // Code points beyond 16 bits need a surrogate pair: U+1F600 leaves 0xF600, which splits into
      // 0xD83D and 0xDE00.
      if (rune >= 0x10000) {
        char32_t v = rune - 0x10000;
        put(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
        put(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
      } else {
        put(static_cast<std::uint16_t>(rune));
      }
    }
    return out;
  }

 private:
  fs::path dir_;
};

}  // namespace

std::shared_ptr<FilterEngine> makeSimulatedFilterEngine(fs::path simDir) {
  // An engine and a control made for the same folder work on the same store, in one process or in
  // several.
  return std::make_shared<SimulatedFilterEngine>(std::move(simDir));
}

// ---- Control -----------------------------------------------------------------------------------

SimulatedFilterEngineControl::SimulatedFilterEngineControl(fs::path simDir)
    : dir_(wfpDir(simDir)) {}

Status SimulatedFilterEngineControl::reboot() {
  if (auto st = sim::makeStoreDirectory(dir_); !st) {
    return fail(sim::damagedStore("filter engine store", dir_, st.error()));
  }
  // Reading and raising the counter must happen under one lock, or two reboots at once could count
  // as one.
  auto lock = sim::FileLock::acquire(lockFile(dir_));
  if (!lock) return fail(sim::damagedStore("filter engine store", dir_, lock.error()));
  auto n = readBootCount(dir_);
  if (!n) return fail(n.error());
  // Only the counter changes here. Objects are dropped by the next call that settles the store,
  // and several reboots before that call have the same effect as one.
  return sim::writeFile(bootFile(dir_), std::to_string(*n + 1) + "\n");
}

Status SimulatedFilterEngineControl::failCalls(std::string_view op, std::uint32_t code,
                                               std::uint32_t count, std::uint32_t skip) {
  return transact(dir_, std::chrono::milliseconds::max(), "Control", true, [&](Store& s) -> Status {
    // The name must be the one the session passes to run, which is not always the method's name:
    // DeleteFilterByKey goes by "DeleteFilter". Entries add up and are stored, so they also hit
    // calls from other processes.
    s.faults.push_back(Fault{std::string(op), code, count, skip});
    return {};
  });
}

Status SimulatedFilterEngineControl::plantFilter(WfpFilter f) {
  // checkFilter is not run, so the store can be given filters that AddFilter would refuse, such as
  // one with a key already in use.
  return transact(dir_, std::chrono::milliseconds::max(), "Plant", true, [&](Store& s) -> Status {
    if (f.key.isNull()) {
      auto g = newGuid();
      if (!g) return fail(g.error());
      f.key = *g;
    }
    // An id chosen by the caller is kept; 0 asks for the next free number.
    if (f.filterId == 0) f.filterId = s.nextFilterId++;
    s.filters.push_back({std::move(f), Owned{}});
    return {};
  });
}

Result<std::vector<WfpFilter>> SimulatedFilterEngineControl::filters() const {
  // Although this is a read, the store is settled first, so after a reboot the list holds only
  // what survived it.
  return transact(dir_, std::chrono::milliseconds::max(), "Inspect", false,
                  [](Store& s) -> Result<std::vector<WfpFilter>> {
                    std::vector<WfpFilter> out;
                    for (const auto& f : s.filters) out.push_back(f.f);
                    return out;
                  });
}

Result<std::vector<WfpProvider>> SimulatedFilterEngineControl::providers() const {
  return transact(dir_, std::chrono::milliseconds::max(), "Inspect", false,
                  [](Store& s) -> Result<std::vector<WfpProvider>> {
                    std::vector<WfpProvider> out;
                    // Leaves out the ownership record, so dynamic and lasting providers look alike
                    // to the caller.
                    for (const auto& p : s.providers) out.push_back(p.p);
                    return out;
                  });
}

Result<std::vector<WfpSublayer>> SimulatedFilterEngineControl::sublayers() const {
  return transact(dir_, std::chrono::milliseconds::max(), "Inspect", false,
                  [](Store& s) -> Result<std::vector<WfpSublayer>> {
                    std::vector<WfpSublayer> out;
                    // Copies made under the lock; later changes to the store do not show in the
                    // returned list.
                    for (const auto& l : s.sublayers) out.push_back(l.s);
                    return out;
                  });
}

void SimulatedFilterEngineControl::setObserver(std::function<void(std::string_view)> observer) {
  std::lock_guard lk(observersMu());
  // One observer per store folder: a new one replaces the old, and an empty function removes it.
  // It hears only of calls made in this process, on the thread that made them.
  if (observer) {
    observers()[dir_.lexically_normal().native()] = std::move(observer);
  } else {
    observers().erase(dir_.lexically_normal().native());
  }
}

}  // namespace qm::platform
