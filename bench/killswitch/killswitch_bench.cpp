// The kill switch per lane: the profile compiled from a bundle and expanded
// into WFP filters (interfaces and application identities answered from
// memory, so the figure is the expansion itself, not the stand-ins' file
// I/O); and the completeness test over installed filter lists of growing
// size, which reads each filter once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/netguard/kill_switch_profile.hpp"
#include "service/netguard/wfp_backend.hpp"
#include "service/netguard/wfp_rules.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/runtime/runtime_bundle.hpp"

namespace {

using desktopruntime::runtimeBundleEnvelope;
using qm::platform::WfpFilter;
namespace wfp = qm::platform::wfp;

// Answers the adapter list from memory and fails both single-interface lookups, so nothing here
// depends on the machine the benchmark runs on.
class MemoryIpHelper final : public qm::platform::IpHelper {
 public:
  qm::Result<qm::platform::AdaptersAnswer> GetAdaptersAddresses(std::uint32_t, std::uint32_t,
                                                                std::uint32_t) override {
    qm::platform::AdaptersAnswer a;
    // One ordinary wired adapter and two tunnels. The third is named de-fra-1, the same as the
    // ServerID that bundle() sets, so a lane whose interface is named after its server finds a
    // match.
    a.adapters = {
        {"{11111111-2222-3333-4444-555555555555}", "Ethernet", "Wired", 3, 0x1111, true, {}},
        {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", "quellmark0", "Tunnel", 12, 0x7777, true, {}},
        {"{6B29FC40-CA47-1067-B31D-00DD010662DB}", "de-fra-1", "AmneziaWG", 14, 0x8888, true, {}}};
    return a;
  }
  qm::Result<std::uint32_t> InterfaceIndexByName(std::string_view) override {
    return qm::fail("not found");
  }
  qm::Result<qm::platform::InterfaceRow> GetIfEntry2Ex(std::uint32_t) override {
    return qm::fail("not found");
  }
};

// Uses the path itself as the application identity, so no file has to exist at the paths named in
// the bundles. Opening an engine session fails: the expansion is measured without installing
// anything.
class MemoryAppIds final : public qm::platform::FilterEngine {
 public:
  qm::Result<std::unique_ptr<qm::platform::FilterEngineSession>> Open(
      const qm::platform::FilterEngineSessionOptions&) override {
    return qm::fail("not used");
  }
  qm::Result<std::string> AppIdFromFileName(std::string_view path) override {
    return std::string(path);
  }
};

struct Lane {
  const char* name;
  runtimeBundleEnvelope env;
};

// Builds the bundle for one lane. Only protocol, routing mode, engine and the native TUN flag
// differ between lanes; server, DNS and LAN settings are the same, so differences in the figures
// come from the lane.
runtimeBundleEnvelope bundle(std::string protocol, std::string mode, std::string engine,
                             bool nativeTUN) {
  runtimeBundleEnvelope env;
  env.Protocol = std::move(protocol);
  env.Routing.mode = std::move(mode);
  // An empty engine name leaves Execution unset, which is how the amneziawg and wireguard lanes
  // are described.
  if (!engine.empty())
    env.Execution = desktopruntime::runtimeExecution{"quellmark.runtime-execution.v1", engine, ""};
  env.Server.ServerID = "de-fra-1";
  // One address of each family, both from the ranges reserved for documentation, so the bundle
  // names an IPv4 and an IPv6 server.
  env.Server.BootstrapIPs = {"203.0.113.9", "2001:db8::9"};
  env.Server.Port = 443;
  env.DNS.servers = {"10.8.0.1", "1.1.1.1"};
  env.Routing.allow_lan = true;
  env.localNativeTUN = nativeTUN;
  env.localCoreArtifactPath = "C:\\Program Files\\Quellmark\\udo-core.exe";
  return env;
}

// The position in this list is the benchmark's argument: 0 is amneziawg, 4 is wireguard. A lane
// added here runs only once the DenseRange below is widened too.
const std::vector<Lane>& lanes() {
  static const std::vector<Lane> all = {
      {"amneziawg", bundle("amneziawg", "full_tunnel", "", false)},
      {"smart-awg", bundle("amneziawg", "smart_tunnel", "xray-awg", false)},
      {"xray-legacy", bundle("xray.reality", "full_tunnel", "windows-xray-legacy", false)},
      {"xray-native", bundle("xray.reality", "full_tunnel", "windows-xray-native", true)},
      {"wireguard", bundle("wireguard", "full_tunnel", "", false)},
  };
  return all;
}

void BM_CompileAndExpand(benchmark::State& state) {
  const Lane& lane = lanes()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(lane.name);
  qm::netguard::WfpSystem system{std::make_shared<MemoryIpHelper>(),
                                 std::make_shared<MemoryAppIds>()};
  std::size_t filters = 0;
  for (auto _ : state) {
    auto profile = qm::netguard::compileKillSwitchProfile(&lane.env, {},
                                                          "C:\\Program Files\\Quellmark\\xray.exe");
    // An error ends the whole process with the lane's name on stderr, so a lane that cannot be
    // built never shows up as a very fast one.
    if (!profile) {
      std::fprintf(stderr, "%s: %s\n", lane.name, profile.error().text().c_str());
      std::exit(1);
    }
    auto built = qm::netguard::buildWFPRules(7, *profile, system);
    if (!built) {
      std::fprintf(stderr, "%s: %s\n", lane.name, built.error().text().c_str());
      std::exit(1);
    }
    // The inputs do not change between iterations, so the count from the last one stands for the
    // lane and is reported beside its time.
    filters = built->size();
    benchmark::DoNotOptimize(built);
  }
  state.counters["filters"] = static_cast<double>(filters);
}
BENCHMARK(BM_CompileAndExpand)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// Makes a filter with the kill switch's own provider and sublayer keys. Conditions stay empty
// unless the caller adds them.
WfpFilter owned(std::string name, qm::platform::Guid layer, qm::platform::WfpAction action,
                std::uint64_t weight) {
  WfpFilter f;
  f.name = std::move(name) + " [7]";
  f.providerKey = qm::netguard::kWFPProviderKey;
  f.sublayerKey = qm::netguard::kWFPSublayerKey;
  f.layerKey = layer;
  f.action = action;
  f.weight = weight;
  return f;
}

// n installed filters: the four default blocks and the engine permits at the
// end (so the walk reads everything), many expanded permits before them.
std::vector<WfpFilter> installed(std::size_t n) {
  using qm::platform::WfpAction;
  std::vector<WfpFilter> out;
  // Leaves room for the six filters added below: for n = 100 it makes 94 permits, then four blocks
  // and two engine permits bring the list to 100. Adding 6 on the left keeps the unsigned
  // arithmetic from wrapping when n is below 6; the list then has just those six.
  for (std::size_t i = 0; out.size() + 6 < n; ++i) {
    out.push_back(owned("quellmark-killswitch-allow-lan-10.0.0." + std::to_string(i % 250) + "/32-",
                        wfp::kLayerAleAuthConnectV4, WfpAction::Permit, 900));
  }
  // WFP evaluates a sublayer from the highest weight down, so blocks at 100 come after the permits
  // at 900 and act as the default.
  for (auto [name, layer] :
       {std::pair{"quellmark-killswitch-block-outbound-ipv4", wfp::kLayerAleAuthConnectV4},
        std::pair{"quellmark-killswitch-block-outbound-ipv6", wfp::kLayerAleAuthConnectV6},
        std::pair{"quellmark-killswitch-block-inbound-ipv4", wfp::kLayerAleAuthRecvAcceptV4},
        std::pair{"quellmark-killswitch-block-inbound-ipv6", wfp::kLayerAleAuthRecvAcceptV6}}) {
    out.push_back(owned(name, layer, WfpAction::Block, 100));
  }
  for (auto [name, layer] :
       {std::pair{"quellmark-killswitch-allow-engine-ipv4", wfp::kLayerAleAuthConnectV4},
        std::pair{"quellmark-killswitch-allow-engine-ipv6", wfp::kLayerAleAuthConnectV6}}) {
    auto f = owned(name, layer, WfpAction::Permit, 900);
    // Unlike the LAN permits above, an engine permit is tied to an application identity. The
    // blob's content is only a placeholder for one.
    f.conditions = {{wfp::kConditionAleAppId,
                     qm::platform::WfpMatch::Equal,
                     {qm::platform::WfpDataType::ByteBlob, 0, 0, "x"}}};
    out.push_back(std::move(f));
  }
  return out;
}

// The list is built before the loop, so only the test is timed. It must be found complete; an
// early "no" could return before the walk ends and make the figure meaningless.
void BM_CompletenessTest(benchmark::State& state) {
  const auto filters = installed(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    bool complete = qm::netguard::hasCompleteQuellmarkWFPProtection(filters);
    if (!complete) {
      std::fprintf(stderr, "completeness benchmark: the list should be complete\n");
      std::exit(1);
    }
    benchmark::DoNotOptimize(complete);
  }
  state.SetComplexityN(state.range(0));
}
// Runs with 100, 1000 and 10000 filters and fits the times to a straight line, using the size
// given to SetComplexityN. A poor fit shows that the walk no longer reads each filter once.
BENCHMARK(BM_CompletenessTest)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
