#include "service/platform/ip_helper.hpp"

#include <limits>
#include <optional>
#include <stdexcept>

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

struct NetworkModel {
  std::vector<NetworkAdapter> adapters;
  std::vector<NetworkRoute> routes;
  std::uint32_t forcedOverflows = 0;
  std::uint32_t overflowGrowth = 0;
};

fs::path networkDir(const fs::path& simDir) {
  return simDir / "network";
}
fs::path modelFile(const fs::path& dir) {
  return dir / "adapters.json";
}
fs::path lockFile(const fs::path& dir) {
  return dir / "network.lock";
}

// A whole, non-negative number that fits its field, or the default when
// absent; nlohmann would otherwise wrap -1 or 1.5 into some other value.
template <typename T>
T wholeNumber(const json& j, const char* key, std::optional<T> absent = std::nullopt) {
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

Result<NetworkModel> parseModel(const fs::path& file, const std::string& text) {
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
      ad.index = wholeNumber<std::uint32_t>(a, "index");
      ad.luid = wholeNumber<std::uint64_t>(a, "luid", 0);
      ad.up = a.value("up", true);
      ad.addresses = a.value("addresses", std::vector<std::string>{});
      ad.metric = wholeNumber<std::uint32_t>(a, "metric", 0);
      ad.dnsServers = a.value("dns_servers", std::vector<std::string>{});
      m.adapters.push_back(std::move(ad));
    }
    for (const json& r : j.value("routes", json::array())) {
      NetworkRoute route;
      route.prefix = r.at("prefix").get<std::string>();
      route.ifIndex = wholeNumber<std::uint32_t>(r, "if_index");
      route.nextHop = r.value("next_hop", "0.0.0.0");
      route.metric = wholeNumber<std::uint32_t>(r, "metric", 0);
      m.routes.push_back(std::move(route));
    }
    m.forcedOverflows = wholeNumber<std::uint32_t>(j, "forced_buffer_overflows", 0);
    m.overflowGrowth = wholeNumber<std::uint32_t>(j, "overflow_growth", 0);
  } catch (const std::exception& e) {
    return damaged(e.what());
  }
  return m;
}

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
                            {"metric", a.metric},
                            {"dns_servers", a.dnsServers}});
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
              {"overflow_growth", m.overflowGrowth}}
      .dump(2);
}

// One locked read-modify-write (or read) of the model; the file is
// rewritten only when the model changed.
template <class F>
auto withModel(const fs::path& dir, bool write, F&& f)
    -> decltype(f(std::declval<NetworkModel&>())) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // No model yet: no adapters. Only a call that changes the model creates
    // its folder, so reading leaves no trace on the machine.
    NetworkModel empty;
    auto probe = f(empty);
    if (!probe || !write || serialise(empty) == serialise(NetworkModel{})) return probe;
  }
  if (auto st = sim::makeDirectory(dir); !st) return fail(st.error());
  auto lock = sim::FileLock::acquire(lockFile(dir));
  if (!lock) return fail(lock.error());
  auto text = sim::readFile(modelFile(dir));
  if (!text) return fail(text.error());
  NetworkModel model;
  if (*text) {
    auto parsed = parseModel(modelFile(dir), **text);
    if (!parsed) return fail(parsed.error());
    model = std::move(*parsed);
  }
  const std::string before = serialise(model);
  auto result = f(model);
  if (result && write && serialise(model) != before) {
    if (auto st = sim::writeFile(modelFile(dir), serialise(model)); !st) return fail(st.error());
  }
  return result;
}

std::uint32_t listSize(const std::vector<NetworkAdapter>& adapters) {
  std::uint64_t size = 0;
  for (const NetworkAdapter& a : adapters) {
    size += kAdapterRecordSize + 2 * (a.friendlyName.size() + a.description.size()) +
            a.adapterName.size() + kAddressRecordSize * a.addresses.size();
  }
  return size > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(size);
}

std::uint32_t saturatingAdd(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b
             ? std::numeric_limits<std::uint32_t>::max()
             : a + b;
}

class SimulatedIpHelper final : public IpHelper {
 public:
  explicit SimulatedIpHelper(fs::path simDir) : dir_(networkDir(simDir)) {}

  Result<AdaptersAnswer> GetAdaptersAddresses(std::uint32_t, std::uint32_t,
                                              std::uint32_t bufferSize) override {
    return withModel(dir_, true, [&](NetworkModel& m) -> Result<AdaptersAnswer> {
      AdaptersAnswer a;
      std::uint32_t need = listSize(m.adapters);
      if (m.forcedOverflows > 0) {
        // Something changed between the size query and the copy: the list
        // needs more than the caller was told last time.
        --m.forcedOverflows;
        m.overflowGrowth = saturatingAdd(m.overflowGrowth, kAdapterRecordSize);
        a.status = winerr::kBufferOverflow;
        a.requiredSize = saturatingAdd(saturatingAdd(need, m.overflowGrowth), bufferSize);
        return a;
      }
      m.overflowGrowth = 0;
      if (need > bufferSize) {
        a.status = winerr::kBufferOverflow;
        a.requiredSize = need;
        return a;
      }
      a.adapters = m.adapters;
      return a;
    });
  }

  Result<std::uint32_t> InterfaceIndexByName(std::string_view name) override {
    return withModel(dir_, false, [&](NetworkModel& m) -> Result<std::uint32_t> {
      for (const NetworkAdapter& a : m.adapters) {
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
      return fail(windowsError(winerr::kFileNotFound));
    });
  }

 private:
  fs::path dir_;
};

}  // namespace

std::shared_ptr<IpHelper> makeSimulatedIpHelper(fs::path simDir) {
  return std::make_shared<SimulatedIpHelper>(std::move(simDir));
}

SimulatedNetwork::SimulatedNetwork(fs::path simDir) : dir_(networkDir(simDir)) {}

Result<std::vector<NetworkAdapter>> SimulatedNetwork::adapters() const {
  return withModel(dir_, false, [](NetworkModel& m) -> Result<std::vector<NetworkAdapter>> {
    return m.adapters;
  });
}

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
    std::erase_if(m.routes, [&](const NetworkRoute& r) { return r.ifIndex == index; });
    return {};
  });
}

Result<std::vector<NetworkRoute>> SimulatedNetwork::routes() const {
  return withModel(dir_, false,
                   [](NetworkModel& m) -> Result<std::vector<NetworkRoute>> { return m.routes; });
}

Status SimulatedNetwork::putRoute(const NetworkRoute& route) {
  if (route.ifIndex == 0) return fail(windowsError(winerr::kInvalidParameter));
  return withModel(dir_, true, [&](NetworkModel& m) -> Status {
    m.routes.push_back(route);
    return {};
  });
}

Result<NetworkState> SimulatedNetwork::state() const {
  return withModel(dir_, false, [](NetworkModel& m) -> Result<NetworkState> {
    return NetworkState{m.adapters, m.routes};
  });
}

Status SimulatedNetwork::edit(const std::function<Status(NetworkState&)>& change) {
  // The folder first, so the change runs once, on the model as it is.
  if (auto st = sim::makeDirectory(dir_); !st) return st;
  return withModel(dir_, true, [&](NetworkModel& m) -> Status {
    NetworkState s{m.adapters, m.routes};
    if (auto st = change(s); !st) return st;
    m.adapters = std::move(s.adapters);
    m.routes = std::move(s.routes);
    return {};
  });
}

Status SimulatedNetwork::forceBufferOverflows(std::uint32_t count) {
  return withModel(dir_, true, [&](NetworkModel& m) -> Status {
    m.forcedOverflows = count;
    return {};
  });
}

}  // namespace qm::platform
