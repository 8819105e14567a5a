/*
 * Answers Windows IP Helper calls (adapter lists, interface rows, addresses, routes, DNS settings)
 * from a JSON model of the network kept in a folder. A call checks its arguments, then enters
 * withModel, which takes the lock, parses the model, runs the call's lambda on it and writes it
 * back if it changed. No model is cached between calls, so helpers and SimulatedNetwork objects on
 * one folder, in one process or several, see each other's changes. Change notifications work from
 * the same file: a ModelWatch thread rereads it after a rewrite, compares it with the model it
 * last read and turns the differences into callbacks.
 */
#include "service/platform/ip_helper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/platform/sim_store.hpp"
#include "service/platform/system_error.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What one adapter takes in the list buffer: the fixed record and its texts.
constexpr std::uint32_t kAdapterRecordSize = 448;
constexpr std::uint32_t kAddressRecordSize = 64;

// The parsed content of the model file. A field added here must also go into parseModel and
// serialise: otherwise it is lost on the next rewrite, and a change to it alone is not seen as a
// change.
struct NetworkModel {
  std::vector<NetworkAdapter> adapters;
  std::vector<NetworkRoute> routes;
  // How many coming adapter queries still answer with a buffer overflow whatever the buffer size;
  // each such query takes one off.
  std::uint32_t forcedOverflows = 0;
  // Extra bytes added to the size asked for by forced overflows. It grows by one adapter record
  // per forced overflow and returns to 0 with the first ordinary query.
  std::uint32_t overflowGrowth = 0;
  std::uint64_t dnsFlushes = 0;
};

fs::path networkDir(const fs::path& simDir) {
  return simDir / "network";
}
fs::path modelFile(const fs::path& dir) {
  return dir / "adapters.json";
}
// One lock guards the whole model, adapters and counters included, not only the routes.
fs::path routeStoreLockFile(const fs::path& dir) {
  return dir / "network.lock";
}

// A whole, non-negative number that fits its field, or the default when
// absent; nlohmann would otherwise wrap -1 or 1.5 into some other value.
template <typename T>
T wholeNumber(const json& j, const char* key, std::optional<T> absent = std::nullopt) {
  // The default is used only for a missing key. A key that is there with null, a text or a number
  // too large for T is an error, so 4294967296 for a 32-bit field is refused and not cut to 0.
  if (!j.contains(key)) {
    if (absent) return *absent;
    return j.at(key).template get<T>();  // throws: the key is required
  }
  const json& v = j.at(key);
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    throw std::invalid_argument(fmt::format("\"{}\" is not a whole number in range", key));
  }
  return static_cast<T>(v.get<std::uint64_t>());
}

IpFamilySettings parseFamily(const json& a, const char* key) {
  IpFamilySettings f;
  // Without the key the family keeps the defaults of IpFamilySettings; with an object, each
  // missing field gets the default given below.
  if (!a.contains(key)) return f;
  const json& j = a.at(key);
  if (!j.is_object()) throw std::invalid_argument(fmt::format("\"{}\" is not an object", key));
  f.present = j.value("present", true);
  // 0 means that the family has no MTU of its own; rowOf then reports the adapter's.
  f.nlMtu = wholeNumber<std::uint32_t>(j, "nl_mtu", 0);
  f.automaticMetric = j.value("automatic_metric", true);
  f.routerDiscovery = wholeNumber<std::uint32_t>(j, "router_discovery", 1);
  f.dadTransmits = wholeNumber<std::uint32_t>(j, "dad_transmits", 1);
  f.dnsSearch = j.value("dns_search", std::vector<std::string>{});
  return f;
}

// The keys must stay those that parseFamily reads, or a setting would fall back to its default on
// the next read.
json familyJson(const IpFamilySettings& f) {
  return json{{"present", f.present},
              {"nl_mtu", f.nlMtu},
              {"automatic_metric", f.automaticMetric},
              {"router_discovery", f.routerDiscovery},
              {"dad_transmits", f.dadTransmits},
              {"dns_search", f.dnsSearch}};
}

// Turns the file's text into a model, or refuses it whole: one bad entry fails the parse, so no
// caller works on half a network. Addresses, prefixes and next hops are only taken as texts here;
// addressRows and routeRows parse them when a table is asked for.
Result<NetworkModel> parseModel(const fs::path& file, const std::string& text) {
  // With exceptions off, a syntax error gives a discarded value, tested below. The typed reads
  // further down do throw, hence the try block.
  json j = json::parse(text, nullptr, false);
  auto damaged = [&](std::string_view why) {
    return fail(errorf("simulated network model {} is damaged: {}", file.native(), why));
  };
  if (j.is_discarded() || !j.is_object()) return damaged("not a JSON object");
  NetworkModel m;
  try {
    for (const json& a : j.value("adapters", json::array())) {
      NetworkAdapter ad;
      ad.adapterName = a.value("adapter_name", "");
      ad.friendlyName = a.value("friendly_name", "");
      ad.description = a.value("description", "");
      // The index is the one required number of an adapter, since routes refer to it.
      ad.index = wholeNumber<std::uint32_t>(a, "index");
      ad.luid = wholeNumber<std::uint64_t>(a, "luid", 0);
      ad.up = a.value("up", true);
      ad.addresses = a.value("addresses", std::vector<std::string>{});
      if (a.contains("dad_states")) {
        const json& states = a.at("dad_states");
        if (!states.is_object()) throw std::invalid_argument("\"dad_states\" is not an object");
        // Keyed by the same text as the entry in "addresses", prefix length included;
        // DeleteUnicastIpAddressEntry relies on that to remove both.
        for (const auto& [address, state] : states.items()) {
          if (!state.is_number_unsigned() || state.get<std::uint64_t>() > 4) {
            throw std::invalid_argument("\"dad_states\" holds a state outside 0..4");
          }
          ad.dadStates[address] = static_cast<std::uint32_t>(state.get<std::uint64_t>());
        }
      }
      ad.metric = wholeNumber<std::uint32_t>(a, "metric", 0);
      ad.dnsServers = a.value("dns_servers", std::vector<std::string>{});
      ad.mtu = wholeNumber<std::uint32_t>(a, "mtu", 1500);
      ad.ipv6Metric = wholeNumber<std::uint32_t>(a, "ipv6_metric", 0);
      ad.ipv6DnsServers = a.value("ipv6_dns_servers", std::vector<std::string>{});
      ad.ipv4 = parseFamily(a, "ipv4");
      ad.ipv6 = parseFamily(a, "ipv6");
      m.adapters.push_back(std::move(ad));
    }
    for (const json& r : j.value("routes", json::array())) {
      NetworkRoute route;
      // Prefix and interface index are required. Whether an adapter with that index exists is not
      // checked here; routeRows copes with a route that has none.
      route.prefix = r.at("prefix").get<std::string>();
      route.ifIndex = wholeNumber<std::uint32_t>(r, "if_index");
      route.nextHop = r.value("next_hop", "0.0.0.0");
      route.metric = wholeNumber<std::uint32_t>(r, "metric", 0);
      m.routes.push_back(std::move(route));
    }
    m.forcedOverflows = wholeNumber<std::uint32_t>(j, "forced_buffer_overflows", 0);
    m.overflowGrowth = wholeNumber<std::uint32_t>(j, "overflow_growth", 0);
    m.dnsFlushes = wholeNumber<std::uint64_t>(j, "dns_cache_flushes", 0);
  } catch (const std::exception& e) {
    return damaged(e.what());
  }
  return m;
}

// The model as file text, and also the means by which withModel detects a change: it compares two
// of these texts. That works because nlohmann keeps object keys sorted, so equal models give equal
// texts. Keys of the file that parseModel does not read are dropped on a rewrite.
std::string serialise(const NetworkModel& m) {
  json adapters = json::array();
  for (const NetworkAdapter& a : m.adapters) {
    adapters.push_back(json{{"adapter_name", a.adapterName},
                            {"friendly_name", a.friendlyName},
                            {"description", a.description},
                            {"index", a.index},
                            {"luid", a.luid},
                            {"up", a.up},
                            {"addresses", a.addresses},
                            {"dad_states", a.dadStates},
                            {"metric", a.metric},
                            {"dns_servers", a.dnsServers},
                            {"mtu", a.mtu},
                            {"ipv6_metric", a.ipv6Metric},
                            {"ipv6_dns_servers", a.ipv6DnsServers},
                            {"ipv4", familyJson(a.ipv4)},
                            {"ipv6", familyJson(a.ipv6)}});
  }
  json routes = json::array();
  for (const NetworkRoute& r : m.routes) {
    routes.push_back(json{{"prefix", r.prefix},
                          {"if_index", r.ifIndex},
                          {"next_hop", r.nextHop},
                          {"metric", r.metric}});
  }
  return json{{"adapters", adapters},
              {"routes", routes},
              {"forced_buffer_overflows", m.forcedOverflows},
              {"overflow_growth", m.overflowGrowth},
              {"dns_cache_flushes", m.dnsFlushes}}
      .dump(2);
}

// One locked read-modify-write (or read) of the model; the file is
// rewritten only when the model changed.
template <class F>
auto withModel(const fs::path& dir, bool write, F&& f)
    -> decltype(f(std::declval<NetworkModel&>())) {
  // Errors of the store are wrapped to name the network model, while an error returned by f itself
  // goes to the caller as it is.
  const auto damaged = [&](const Error& cause) {
    return fail(sim::damagedStore("network model", dir, cause));
  };
  auto present = sim::storeDirectoryExists(dir);
  if (!present) return damaged(present.error());
  if (!*present) {
    // No model yet: no adapters. Only a call that changes the model creates
    // its folder, so reading leaves no trace on the machine.
    NetworkModel empty;
    auto probe = f(empty);
    // An error, a read, or a write that left the empty model as it was ends here, without a
    // folder. Otherwise control falls through and f runs a second time on the stored model, so f
    // must not have effects outside the model that may not happen twice; edit makes the folder
    // first for that reason.
    if (!probe || !write || serialise(empty) == serialise(NetworkModel{})) return probe;
  }
  if (auto st = sim::makeStoreDirectory(dir); !st) return damaged(st.error());
  // Taken before the file is read and held until the return, so no other locked call can change
  // the model between this read and the write below, and no update is lost.
  auto lock = sim::FileLock::acquire(routeStoreLockFile(dir));
  if (!lock) return damaged(lock.error());
  auto text = sim::readFile(modelFile(dir));
  if (!text) return damaged(text.error());
  NetworkModel model;
  // A folder without a model file counts as an empty network, not as an error.
  if (*text) {
    auto parsed = parseModel(modelFile(dir), **text);
    if (!parsed) return fail(parsed.error());
    model = std::move(*parsed);
  }
  // Taken from the parsed model and not from the file's text, so a file that merely has other
  // spacing or lacks optional keys is not rewritten.
  const std::string before = serialise(model);
  auto result = f(model);
  // A failed f is never saved, even if it had already changed the model in memory, so each call
  // takes effect as a whole or not at all.
  if (result && write && serialise(model) != before) {
    if (auto st = sim::writeFile(modelFile(dir), serialise(model)); !st) return fail(st.error());
  }
  return result;
}

// The buffer size the list needs, summed in 64 bits and capped at the largest 32-bit number, so a
// huge list cannot wrap to a small size.
std::uint32_t listSize(const std::vector<NetworkAdapter>& adapters) {
  std::uint64_t size = 0;
  for (const NetworkAdapter& a : adapters) {
    // Friendly name and description count double because Windows returns them as wide text, the
    // adapter name as narrow text. An adapter named "{A}" with friendly name "tun0", no
    // description and one address needs 448 + 2 * 4 + 3 + 64 = 523 bytes.
    size += kAdapterRecordSize + 2 * (a.friendlyName.size() + a.description.size()) +
            a.adapterName.size() + kAddressRecordSize * a.addresses.size();
  }
  return size > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(size);
}

// Compares before adding, so the sum itself cannot wrap: 4294967000 + 448 gives 4294967295 and not
// 152.
std::uint32_t saturatingAdd(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b
             ? std::numeric_limits<std::uint32_t>::max()
             : a + b;
}

bool isV4(const net::Address& a) {
  return a.is4() || a.is4In6();
}

std::uint16_t familyOf(const net::Address& a) {
  return isV4(a) ? kAfInet : kAfInet6;
}

bool familyMatches(std::uint16_t wanted, const net::Address& a) {
  return wanted == kAfUnspec || wanted == familyOf(a);
}

// kAfUnspec is not accepted here; calls that allow "both families" test for it separately.
bool knownFamily(std::uint16_t family) {
  return family == kAfInet || family == kAfInet6;
}

// An address as the tables compare it: IPv4 in its 4-byte form, no zone.
net::Address canonical(const net::Address& a) {
  return a.unmap().withoutZone();
}

Error damagedEntry(std::string_view what, std::string_view text) {
  return errorf("simulated network model holds an invalid {} \"{}\"", what, text);
}

// Returns a pointer into the model's vector, valid only until adapters are added or removed. LUIDs
// are not checked for duplicates, and an entry without one has 0; the first match in list order
// wins.
NetworkAdapter* adapterByLuid(NetworkModel& m, std::uint64_t luid) {
  for (NetworkAdapter& a : m.adapters) {
    if (a.luid == luid) return &a;
  }
  return nullptr;
}

const NetworkAdapter* adapterByIndex(const NetworkModel& m, std::uint32_t index) {
  for (const NetworkAdapter& a : m.adapters) {
    if (a.index == index) return &a;
  }
  return nullptr;
}

// A family other than kAfInet selects the IPv6 settings, so callers must have ruled out unknown
// values.
IpFamilySettings& settingsOf(NetworkAdapter& a, std::uint16_t family) {
  return family == kAfInet ? a.ipv4 : a.ipv6;
}

// The interface row of one family, put together from the adapter's common fields and the family's
// own settings; nothing when the adapter lacks that family, which callers report as not found.
std::optional<IpInterfaceRow> rowOf(const NetworkAdapter& a, std::uint16_t family) {
  const IpFamilySettings& f = family == kAfInet ? a.ipv4 : a.ipv6;
  if (!f.present) return std::nullopt;
  const std::uint32_t metric = family == kAfInet ? a.metric : a.ipv6Metric;
  IpInterfaceRow row;
  row.family = family;
  row.luid = a.luid;
  row.index = a.index;
  // The family's own MTU goes before the adapter's: nl_mtu 0 with mtu 1500 gives 1500, nl_mtu 1420
  // gives 1420.
  row.nlMtu = f.nlMtu != 0 ? f.nlMtu : a.mtu;
  // A metric set by a script is a manual one.
  row.useAutomaticMetric = f.automaticMetric && metric == 0;
  row.metric = metric;
  row.routerDiscoveryBehavior = f.routerDiscovery;
  row.dadTransmits = f.dadTransmits;
  row.connected = a.up;
  return row;
}

// The address table, one row per address text. Texts are parsed before the family is compared, so
// an unreadable one fails the call even when the other family was asked for.
Result<std::vector<UnicastAddressRow>> addressRows(const NetworkModel& m, std::uint16_t family) {
  std::vector<UnicastAddressRow> out;
  for (const NetworkAdapter& a : m.adapters) {
    for (const std::string& text : a.addresses) {
      auto p = net::Prefix::parse(text);
      if (!p) return fail(damagedEntry("address", text));
      if (!familyMatches(family, p->addr())) continue;
      const net::Address addr = canonical(p->addr());
      const int bits = p->addr().is4In6() ? std::max(0, p->bits() - 96) : p->bits();
      out.push_back({a.luid, a.index, addr, static_cast<std::uint8_t>(bits)});
    }
  }
  return out;
}

Result<std::vector<IpForwardRow>> routeRows(const NetworkModel& m, std::uint16_t family) {
  std::vector<IpForwardRow> out;
  for (const NetworkRoute& r : m.routes) {
    auto p = net::Prefix::parse(r.prefix);
    if (!p) return fail(damagedEntry("route prefix", r.prefix));
    auto hop = net::Address::parse(r.nextHop);
    if (!hop) return fail(damagedEntry("next hop", r.nextHop));
    if (!familyMatches(family, p->addr())) continue;
    const NetworkAdapter* a = adapterByIndex(m, r.ifIndex);
    // A route whose interface index fits no adapter is still listed, with LUID 0.
    out.push_back({a ? a->luid : 0, r.ifIndex, *p, canonical(*hop), r.metric});
  }
  return out;
}

// What makes two rows the same route: interface index, destination and next hop. The metric is
// left out, so creating a route again with another metric is a duplicate, and a changed metric is
// a change of the route and not a delete and an add.
bool sameRoute(const IpForwardRow& a, const IpForwardRow& b) {
  return a.index == b.index && a.destination == b.destination &&
         canonical(a.nextHop) == canonical(b.nextHop);
}

// The interface rows of the model by (LUID, family).
std::map<std::pair<std::uint64_t, std::uint16_t>, IpInterfaceRow> interfaceRows(
    const NetworkModel& m, std::uint16_t family) {
  std::map<std::pair<std::uint64_t, std::uint16_t>, IpInterfaceRow> out;
  for (const NetworkAdapter& a : m.adapters) {
    for (std::uint16_t f : {kAfInet, kAfInet6}) {
      if (family != kAfUnspec && family != f) continue;
      // A family that is not present gives no entry, so turning it off shows up in a comparison as
      // a deleted interface. Keys are unique, so of two adapters with one LUID the later one
      // stays.
      if (auto row = rowOf(a, f)) out[{a.luid, f}] = *row;
    }
  }
  return out;
}

// What a notification reports of one model change.
using ModelDiff = std::function<void(const NetworkModel& before, const NetworkModel& after)>;

// Watches the model folder for rewrites by any process and hands every
// change to `diff` on its own thread, one change at a time.
class ModelWatch final : public MibChangeNotification {
 public:
  // Sets up the watch in an order that matters: folder, descriptors, baseline, thread. The folder
  // is created even though nothing is stored yet, because inotify can only watch one that exists.
  // On an early return the destructor closes what was opened so far.
  static Result<std::unique_ptr<MibChangeNotification>> start(const fs::path& dir, ModelDiff diff) {
    if (auto st = sim::makeStoreDirectory(dir); !st) {
      return fail(sim::damagedStore("network model", dir, st.error()));
    }
    auto w = std::unique_ptr<ModelWatch>(new ModelWatch(dir, std::move(diff)));
    // Non-blocking, so the loop in run that empties the queue ends when no event is left instead
    // of hanging there.
    w->inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (w->inotify_ < 0) return fail(posixError("inotify_init1", dir.native(), errno));
    // The folder is watched and not the file, so the watch survives a replacement or deletion of
    // the file. IN_MOVED_TO catches a file renamed into place, IN_CLOSE_WRITE one written in
    // place.
    if (::inotify_add_watch(w->inotify_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) <
        0) {
      return fail(posixError("inotify_add_watch", dir.native(), errno));
    }
    w->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->wake_ < 0) return fail(posixError("eventfd", dir.native(), errno));
    // The baseline is read after the watch is in place, so no change after
    // the registration goes unseen.
    auto baseline = w->read();
    if (!baseline) return fail(baseline.error());
    w->last_ = std::move(*baseline);
    // Started last, since run uses last_ and both descriptors without a lock. The raw pointer
    // stays good when the unique_ptr is moved, and the destructor joins the thread before the
    // object goes.
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
    return std::unique_ptr<MibChangeNotification>(std::move(w));
  }

  // The thread is stopped before the descriptors are closed, as it polls both. Destroy the object
  // from another thread than its own: Cancel refuses to join there, and a std::thread destroyed
  // while joinable ends the process.
  ~ModelWatch() override {
    (void)Cancel();
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Once this has succeeded, no callback is running or will run. It waits for a callback in
  // progress, so the caller must not hold a lock which that callback needs.
  Status Cancel() override {
    std::lock_guard g(cancelMu_);
    // Already cancelled, or never started because start failed; a repeated call succeeds.
    if (!thread_.joinable()) return {};
    if (thread_.get_id() == std::this_thread::get_id()) {
      return fail(Error("a change notification cannot be cancelled from its own callback"));
    }
    // An eventfd takes exactly an 8-byte number. The thread never reads it back, so the descriptor
    // stays readable and the wake-up cannot be missed, even if the thread is busy with a change
    // just now.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    return {};
  }

 private:
  ModelWatch(fs::path dir, ModelDiff diff) : dir_(std::move(dir)), diff_(std::move(diff)) {}

  Result<NetworkModel> read() {
    // Opened for reading only, so the watch never rewrites the model and cannot set itself off.
    // The copy is used after the lock is released.
    return withModel(dir_, false, [](NetworkModel& m) -> Result<NetworkModel> { return m; });
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the model events, so a change that arrives together with the cancel is
      // dropped.
      if (fds[1].revents != 0) return;
      bool modelChanged = false;
      alignas(inotify_event) char buf[4096];
      // Empties the queue before the model is read once. Several quick rewrites can thus become
      // one comparison from the oldest to the newest state, and a route added and removed in
      // between may never be reported.
      for (;;) {
        const ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          // The folder also holds the lock file, so events for other names are passed over.
          if (ev->len > 0 && std::string_view(ev->name) == modelFile(dir_).filename().native()) {
            modelChanged = true;
          }
          // Records vary in length: a 16-byte header and the name, padded with zero bytes. For
          // "adapters.json" the name field takes 16 bytes, so the next record starts 32 bytes on.
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      if (!modelChanged) continue;
      // A model that cannot be read right now (a damaged file) reports
      // nothing; the next readable change is compared with the last good one.
      auto now = read();
      if (!now) continue;
      // Runs after read has released the model lock, so a callback can make helper calls of its
      // own. A deleted model file reads as an empty network, and its routes and interfaces are
      // then reported as deleted.
      diff_(last_, *now);
      last_ = std::move(*now);
    }
  }

  fs::path dir_;
  ModelDiff diff_;
  int inotify_ = -1;
  int wake_ = -1;
  NetworkModel last_;
  std::mutex cancelMu_;
  std::thread thread_;
};

// The adapters with an IP interface of the family and only its addresses
// (kAfUnspec: all of them, whole).
Result<std::vector<NetworkAdapter>> ofFamily(const std::vector<NetworkAdapter>& adapters,
                                             std::uint16_t family) {
  if (family == kAfUnspec) return adapters;
  std::vector<NetworkAdapter> out;
  for (const NetworkAdapter& a : adapters) {
    // An adapter that has the family but no address of it stays in the list with an empty address
    // list.
    if (!(family == kAfInet ? a.ipv4 : a.ipv6).present) continue;
    NetworkAdapter copy = a;
    copy.addresses.clear();
    for (const std::string& text : a.addresses) {
      auto p = net::Prefix::parse(text);
      if (!p) return fail(damagedEntry("address", text));
      if (familyOf(p->addr()) == family) copy.addresses.push_back(text);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// Holds nothing but the folder path. Each lambda given to withModel works on a model read for that
// call alone; the lock, not a mutex of this class, orders concurrent calls.
class SimulatedIpHelper final : public IpHelper {
 public:
  explicit SimulatedIpHelper(fs::path simDir) : dir_(networkDir(simDir)) {}

  // Follows the size protocol of Windows: a buffer too small gives an overflow status and the size
  // needed, as an answer and not as an error, and the caller tries again. The second parameter is
  // ignored.
  Result<AdaptersAnswer> GetAdaptersAddresses(std::uint32_t family, std::uint32_t,
                                              std::uint32_t bufferSize) override {
    if (family != kAfUnspec && !knownFamily(static_cast<std::uint16_t>(family))) {
      return fail(windowsError(winerr::kInvalidParameter));
    }
    // Opened for writing because a forced overflow uses up a counter. An ordinary query leaves the
    // model equal, so it causes no rewrite.
    return withModel(dir_, true, [&](NetworkModel& m) -> Result<AdaptersAnswer> {
      AdaptersAnswer a;
      auto listed = ofFamily(m.adapters, static_cast<std::uint16_t>(family));
      if (!listed) return fail(listed.error());
      std::uint32_t need = listSize(*listed);
      if (m.forcedOverflows > 0) {
        // Something changed between the size query and the copy: the list
        // needs more than the caller was told last time.
        --m.forcedOverflows;
        m.overflowGrowth = saturatingAdd(m.overflowGrowth, kAdapterRecordSize);
        a.status = winerr::kBufferOverflow;
        // Adding the caller's own size keeps the request above what was just offered. For a list
        // of 523 bytes, a first query with size 0 is told 523 + 448 + 0 = 971; if a second
        // overflow is forced, the retry with 971 is told 523 + 896 + 971 = 2390.
        a.requiredSize = saturatingAdd(saturatingAdd(need, m.overflowGrowth), bufferSize);
        return a;
      }
      m.overflowGrowth = 0;
      if (need > bufferSize) {
        a.status = winerr::kBufferOverflow;
        a.requiredSize = need;
        return a;
      }
      a.adapters = std::move(*listed);
      return a;
    });
  }

  Result<std::uint32_t> InterfaceIndexByName(std::string_view name) override {
    return withModel(dir_, false, [&](NetworkModel& m) -> Result<std::uint32_t> {
      for (const NetworkAdapter& a : m.adapters) {
        // An exact comparison, case included; the first adapter with the name wins.
        if (a.friendlyName == name) return a.index;
      }
      return fail(windowsError(winerr::kNotFound));
    });
  }

  Result<InterfaceRow> GetIfEntry2Ex(std::uint32_t index) override {
    return withModel(dir_, false, [&](NetworkModel& m) -> Result<InterfaceRow> {
      for (const NetworkAdapter& a : m.adapters) {
        if (a.index == index) return InterfaceRow{a.index, a.luid, a.friendlyName, a.up};
      }
      // Interface rows that are missing give "file not found", while the IP interface, address and
      // route calls give "not found"; keep the two apart.
      return fail(windowsError(winerr::kFileNotFound));
    });
  }

  Result<IfRow2> GetIfEntry2(std::uint64_t luid) override {
    return withModel(dir_, false, [&](NetworkModel& m) -> Result<IfRow2> {
      const NetworkAdapter* a = adapterByLuid(m, luid);
      if (!a) return fail(windowsError(winerr::kFileNotFound));
      // The MTU here is the adapter's own, whereas GetIpInterfaceEntry prefers the one set for the
      // family.
      return IfRow2{a->luid,
                    a->index,
                    a->friendlyName,
                    a->description,
                    a->up ? kIfOperStatusUp : kIfOperStatusDown,
                    a->mtu};
    });
  }

  Result<IpInterfaceRow> GetIpInterfaceEntry(std::uint16_t family, std::uint64_t luid) override {
    if (!knownFamily(family)) return fail(windowsError(winerr::kInvalidParameter));
    return withModel(dir_, false, [&](NetworkModel& m) -> Result<IpInterfaceRow> {
      const NetworkAdapter* a = adapterByLuid(m, luid);
      if (!a) return fail(windowsError(winerr::kNotFound));
      auto row = rowOf(*a, family);
      if (!row) return fail(windowsError(winerr::kNotFound));
      return *row;
    });
  }

  Status SetIpInterfaceEntry(const IpInterfaceRow& row) override {
    if (!knownFamily(row.family) || row.routerDiscoveryBehavior > 2) {
      return fail(windowsError(winerr::kInvalidParameter));
    }
    // The protocols' least MTU (RFC 791 and RFC 8200).
    const std::uint32_t minimum = row.family == kAfInet ? 576 : 1280;
    // 0 passes the check and leaves the stored MTU alone further down. Otherwise 576 is the least
    // accepted for IPv4 and 1280 for IPv6, so 1279 is refused there.
    if (row.nlMtu != 0 && row.nlMtu < minimum) {
      return fail(windowsError(winerr::kInvalidParameter));
    }
    return withModel(dir_, true, [&](NetworkModel& m) -> Status {
      NetworkAdapter* a = adapterByLuid(m, row.luid);
      if (!a || !settingsOf(*a, row.family).present) return fail(windowsError(winerr::kNotFound));
      IpFamilySettings& f = settingsOf(*a, row.family);
      if (row.nlMtu != 0) f.nlMtu = row.nlMtu;
      // An automatic metric is stored together with the number 0, because rowOf takes any other
      // number as a manual metric. Index and connected state of the row are not used.
      f.automaticMetric = row.useAutomaticMetric;
      (row.family == kAfInet ? a->metric : a->ipv6Metric) = row.useAutomaticMetric ? 0 : row.metric;
      f.routerDiscovery = row.routerDiscoveryBehavior;
      f.dadTransmits = row.dadTransmits;
      return {};
    });
  }

  Result<std::vector<UnicastAddressRow>> GetUnicastIpAddressTable(std::uint16_t family) override {
    if (family != kAfUnspec && !knownFamily(family)) {
      return fail(windowsError(winerr::kInvalidParameter));
    }
    return withModel(dir_, false, [&](NetworkModel& m) { return addressRows(m, family); });
  }

  Status CreateUnicastIpAddressEntry(const UnicastAddressRow& row) override {
    if (!row.address.isValid() || row.onLinkPrefixLength > canonical(row.address).bitLen()) {
      return fail(windowsError(winerr::kInvalidParameter));
    }
    const net::Address addr = canonical(row.address);
    return withModel(dir_, true, [&](NetworkModel& m) -> Status {
      NetworkAdapter* a = adapterByLuid(m, row.luid);
      if (!a || !settingsOf(*a, familyOf(addr)).present) {
        return fail(windowsError(winerr::kNotFound));
      }
      // Looks through the addresses of all adapters, so one address cannot be added to two of
      // them, nor twice with different prefix lengths.
      auto held = addressRows(m, familyOf(addr));
      if (!held) return fail(held.error());
      for (const UnicastAddressRow& h : *held) {
        if (h.address == addr) return fail(windowsError(winerr::kObjectAlreadyExists));
      }
      a->addresses.push_back(fmt::format("{}/{}", addr, row.onLinkPrefixLength));
      return {};
    });
  }

  Status DeleteUnicastIpAddressEntry(const UnicastAddressRow& row) override {
    const net::Address addr = canonical(row.address);
    return withModel(dir_, true, [&](NetworkModel& m) -> Status {
      NetworkAdapter* a = adapterByLuid(m, row.luid);
      if (!a) return fail(windowsError(winerr::kNotFound));
      for (auto it = a->addresses.begin(); it != a->addresses.end(); ++it) {
        auto p = net::Prefix::parse(*it);
        // The address alone decides; the prefix length of the row is not compared. Texts that do
        // not parse are skipped, so they do not stop the removal of another address.
        if (p && canonical(p->addr()) == addr) {
          // The state goes first: its key is the text that the iterator points to, which is gone
          // after the erase.
          a->dadStates.erase(*it);
          a->addresses.erase(it);
          return {};
        }
      }
      return fail(windowsError(winerr::kNotFound));
    });
  }

  Result<std::vector<IpForwardRow>> GetIpForwardTable2(std::uint16_t family) override {
    if (family != kAfUnspec && !knownFamily(family)) {
      return fail(windowsError(winerr::kInvalidParameter));
    }
    return withModel(dir_, false, [&](NetworkModel& m) { return routeRows(m, family); });
  }

  Status CreateIpForwardEntry2(const IpForwardRow& row) override {
    if (!row.destination.isValid() || !row.nextHop.isValid() ||
        familyOf(row.destination.addr()) != familyOf(row.nextHop) ||
        row.destination.masked() != row.destination) {
      return fail(windowsError(winerr::kInvalidParameter));
    }
    return withModel(dir_, true, [&](NetworkModel& m) -> Status {
      NetworkAdapter* a = adapterByLuid(m, row.luid);
      if (!a || !settingsOf(*a, familyOf(row.nextHop)).present) {
        return fail(windowsError(winerr::kNotFound));
      }
      // The LUID names the interface. The caller's index is replaced by the adapter's, since
      // sameRoute compares indexes and the model stores routes by index.
      IpForwardRow wanted = row;
      wanted.index = a->index;
      auto present = routeRows(m, kAfUnspec);
      if (!present) return fail(present.error());
      for (const IpForwardRow& r : *present) {
        if (sameRoute(r, wanted)) return fail(windowsError(winerr::kObjectAlreadyExists));
      }
      m.routes.push_back(
          {row.destination.toString(), a->index, canonical(row.nextHop).toString(), row.metric});
      return {};
    });
  }

  Status DeleteIpForwardEntry2(const IpForwardRow& row) override {
    return withModel(dir_, true, [&](NetworkModel& m) -> Status {
      NetworkAdapter* a = adapterByLuid(m, row.luid);
      if (!a) return fail(windowsError(winerr::kNotFound));
      IpForwardRow wanted = row;
      wanted.index = a->index;
      for (auto it = m.routes.begin(); it != m.routes.end(); ++it) {
        auto p = net::Prefix::parse(it->prefix);
        auto hop = net::Address::parse(it->nextHop);
        // An unreadable route is passed over here, whereas creating a route fails on it, as
        // routeRows must read the whole table.
        if (!p || !hop) continue;
        if (sameRoute({a->luid, it->ifIndex, *p, *hop, it->metric}, wanted)) {
          m.routes.erase(it);
          return {};
        }
      }
      return fail(windowsError(winerr::kNotFound));
    });
  }

  Status SetInterfaceDnsSettings(std::uint64_t luid, std::uint16_t family,
                                 const InterfaceDnsSettings& settings) override {
    if (!knownFamily(family)) return fail(windowsError(winerr::kInvalidParameter));
    // Servers and domains are checked in full before the model is opened, so a bad one changes
    // nothing. Both lists replace the stored ones; an empty list clears them.
    std::vector<std::string> servers;
    for (const net::Address& s : settings.servers) {
      if (!s.isValid() || familyOf(s) != family) {
        return fail(windowsError(winerr::kInvalidParameter));
      }
      servers.push_back(canonical(s).toString());
    }
    // The search list is one comma-separated text on Windows: a domain
    // holding a separator would become several.
    for (const std::string& d : settings.searchDomains) {
      if (d.empty() || d.find_first_of(", \t\r\n") != std::string::npos) {
        return fail(windowsError(winerr::kInvalidParameter));
      }
    }
    return withModel(dir_, true, [&](NetworkModel& m) -> Status {
      NetworkAdapter* a = adapterByLuid(m, luid);
      if (!a) return fail(windowsError(winerr::kNotFound));
      (family == kAfInet ? a->dnsServers : a->ipv6DnsServers) = servers;
      settingsOf(*a, family).dnsSearch = settings.searchDomains;
      return {};
    });
  }

  Result<std::unique_ptr<MibChangeNotification>> NotifyRouteChange2(
      std::uint16_t family, RouteChangeCallback callback) override {
    if ((family != kAfUnspec && !knownFamily(family)) || !callback) {
      return fail(windowsError(winerr::kInvalidParameter));
    }
    // The comparison runs on the watch's thread: routes that went are reported first, then new and
    // changed ones in table order. The callback is moved into the lambda and lives as long as the
    // notification.
    return ModelWatch::start(dir_, [family, callback = std::move(callback)](
                                       const NetworkModel& before, const NetworkModel& after) {
      auto was = routeRows(before, family);
      auto is = routeRows(after, family);
      // If either model has a route that cannot be parsed, the two cannot be compared and this
      // change reports nothing.
      if (!was || !is) return;
      for (const IpForwardRow& r : *was) {
        auto it = std::find_if(is->begin(), is->end(),
                               [&](const IpForwardRow& n) { return sameRoute(n, r); });
        if (it == is->end()) callback(r, kMibDeleteInstance);
      }
      for (const IpForwardRow& n : *is) {
        auto it = std::find_if(was->begin(), was->end(),
                               [&](const IpForwardRow& r) { return sameRoute(n, r); });
        if (it == was->end()) {
          callback(n, kMibAddInstance);
        } else if (!(*it == n)) {
          // The same route with other data, such as a metric going from 10 to 20; the callback
          // gets the new row.
          callback(n, kMibParameterNotification);
        }
      }
    });
  }

  Result<std::unique_ptr<MibChangeNotification>> NotifyIpInterfaceChange(
      std::uint16_t family, InterfaceChangeCallback callback) override {
    if ((family != kAfUnspec && !knownFamily(family)) || !callback) {
      return fail(windowsError(winerr::kInvalidParameter));
    }
    // Works like the route watch, but on rows keyed by LUID and family, so an adapter with both
    // families that disappears gives two callbacks. A link going up or down changes the row's
    // connected field and is reported as a parameter change.
    return ModelWatch::start(dir_, [family, callback = std::move(callback)](
                                       const NetworkModel& before, const NetworkModel& after) {
      auto was = interfaceRows(before, family);
      auto is = interfaceRows(after, family);
      for (const auto& [key, row] : was) {
        if (!is.count(key)) callback(row, kMibDeleteInstance);
      }
      for (const auto& [key, row] : is) {
        auto it = was.find(key);
        if (it == was.end()) {
          callback(row, kMibAddInstance);
        } else if (!(it->second == row)) {
          callback(row, kMibParameterNotification);
        }
      }
    });
  }

  Status DnsFlushResolverCache() override {
    return withModel(dir_, true, [](NetworkModel& m) -> Status {
      // The counter is the only trace of a flush. It changes the model each time, so the file is
      // rewritten and watches wake up, but they find no difference in routes or interfaces and
      // call nobody.
      ++m.dnsFlushes;
      return {};
    });
  }

 private:
  fs::path dir_;
};

}  // namespace

// The defaults of the interface: an implementation that does not override one of these calls
// answers "not supported" as an ordinary error. SimulatedIpHelper overrides them all.
Result<IfRow2> IpHelper::GetIfEntry2(std::uint64_t) {
  return fail(windowsError(winerr::kNotSupported));
}
Result<IpInterfaceRow> IpHelper::GetIpInterfaceEntry(std::uint16_t, std::uint64_t) {
  return fail(windowsError(winerr::kNotSupported));
}
Status IpHelper::SetIpInterfaceEntry(const IpInterfaceRow&) {
  return fail(windowsError(winerr::kNotSupported));
}
Result<std::vector<UnicastAddressRow>> IpHelper::GetUnicastIpAddressTable(std::uint16_t) {
  return fail(windowsError(winerr::kNotSupported));
}
Status IpHelper::CreateUnicastIpAddressEntry(const UnicastAddressRow&) {
  return fail(windowsError(winerr::kNotSupported));
}
Status IpHelper::DeleteUnicastIpAddressEntry(const UnicastAddressRow&) {
  return fail(windowsError(winerr::kNotSupported));
}
Result<std::vector<IpForwardRow>> IpHelper::GetIpForwardTable2(std::uint16_t) {
  return fail(windowsError(winerr::kNotSupported));
}
Status IpHelper::CreateIpForwardEntry2(const IpForwardRow&) {
  return fail(windowsError(winerr::kNotSupported));
}
Status IpHelper::DeleteIpForwardEntry2(const IpForwardRow&) {
  return fail(windowsError(winerr::kNotSupported));
}
Status IpHelper::SetInterfaceDnsSettings(std::uint64_t, std::uint16_t,
                                         const InterfaceDnsSettings&) {
  return fail(windowsError(winerr::kNotSupported));
}
Result<std::unique_ptr<MibChangeNotification>> IpHelper::NotifyRouteChange2(std::uint16_t,
                                                                            RouteChangeCallback) {
  return fail(windowsError(winerr::kNotSupported));
}
Result<std::unique_ptr<MibChangeNotification>> IpHelper::NotifyIpInterfaceChange(
    std::uint16_t, InterfaceChangeCallback) {
  return fail(windowsError(winerr::kNotSupported));
}
Status IpHelper::DnsFlushResolverCache() {
  return fail(windowsError(winerr::kNotSupported));
}

std::shared_ptr<IpHelper> makeSimulatedIpHelper(fs::path simDir) {
  return std::make_shared<SimulatedIpHelper>(std::move(simDir));
}

// Uses the same subfolder as SimulatedIpHelper, so both work on one model when given the same
// simDir.
SimulatedNetwork::SimulatedNetwork(fs::path simDir) : dir_(networkDir(simDir)) {}

Result<std::vector<NetworkAdapter>> SimulatedNetwork::adapters() const {
  return withModel(dir_, false, [](NetworkModel& m) -> Result<std::vector<NetworkAdapter>> {
    return m.adapters;
  });
}

// Adds the adapter, or replaces the one with the same index whole: addresses and settings missing
// from the argument are gone afterwards. Index 0 is refused.
Status SimulatedNetwork::putAdapter(const NetworkAdapter& adapter) {
  if (adapter.index == 0) return fail(windowsError(winerr::kInvalidParameter));
  return withModel(dir_, true, [&](NetworkModel& m) -> Status {
    for (NetworkAdapter& a : m.adapters) {
      if (a.index == adapter.index) {
        a = adapter;
        return {};
      }
    }
    m.adapters.push_back(adapter);
    return {};
  });
}

Status SimulatedNetwork::removeAdapter(std::uint32_t index) {
  return withModel(dir_, true, [&](NetworkModel& m) -> Status {
    std::erase_if(m.adapters, [&](const NetworkAdapter& a) { return a.index == index; });
    // The routes go with their adapter; left behind, they would be listed with LUID 0. An index
    // that no adapter or route has is no error and changes nothing.
    std::erase_if(m.routes, [&](const NetworkRoute& r) { return r.ifIndex == index; });
    return {};
  });
}

Result<std::vector<NetworkRoute>> SimulatedNetwork::routes() const {
  return withModel(dir_, false,
                   [](NetworkModel& m) -> Result<std::vector<NetworkRoute>> { return m.routes; });
}

// Stores the route as given: unlike CreateIpForwardEntry2 it checks neither the texts, nor
// duplicates, nor that the adapter exists. A prefix that does not parse makes later reads of the
// route table fail.
Status SimulatedNetwork::putRoute(const NetworkRoute& route) {
  if (route.ifIndex == 0) return fail(windowsError(winerr::kInvalidParameter));
  return withModel(dir_, true, [&](NetworkModel& m) -> Status {
    m.routes.push_back(route);
    return {};
  });
}

// Both lists come from one locked read and so belong together; adapters() followed by routes()
// could straddle a change.
Result<NetworkState> SimulatedNetwork::state() const {
  return withModel(dir_, false, [](NetworkModel& m) -> Result<NetworkState> {
    return NetworkState{m.adapters, m.routes};
  });
}

Status SimulatedNetwork::edit(const std::function<Status(NetworkState&)>& change) {
  // The folder first, so the change runs once, on the model as it is.
  if (auto st = sim::makeStoreDirectory(dir_); !st) {
    return fail(sim::damagedStore("network model", dir_, st.error()));
  }
  return withModel(dir_, true, [&](NetworkModel& m) -> Status {
    // The change works on copies, which replace the lists only if it succeeds. The counters are
    // not part of NetworkState and stay as they are.
    NetworkState s{m.adapters, m.routes};
    if (auto st = change(s); !st) return st;
    m.adapters = std::move(s.adapters);
    m.routes = std::move(s.routes);
    return {};
  });
}

Result<std::uint64_t> SimulatedNetwork::dnsCacheFlushes() const {
  return withModel(dir_, false,
                   [](NetworkModel& m) -> Result<std::uint64_t> { return m.dnsFlushes; });
}

// Sets the number of forced overflows and does not add to it; 0 ends them. The count lives in the
// model file, so it also applies to helpers in other processes.
Status SimulatedNetwork::forceBufferOverflows(std::uint32_t count) {
  return withModel(dir_, true, [&](NetworkModel& m) -> Status {
    m.forcedOverflows = count;
    return {};
  });
}

}  // namespace qm::platform
