/*
 * Checks how a kill-switch profile turns into an ordered list of WFP filters, and which errors
 * stop the build. The fixture puts a simulated IP helper and filter engine on one temporary
 * directory, so an adapter stored there is found when buildWFPRules resolves an interface alias.
 * Tests of a single rule go through expand, which wraps the rule in a profile and returns only
 * that rule's filters; tests of the fixed rows and of failures build whole profiles. The last two
 * tests cover key derivation and alias collection, which need no simulated system.
 */
#include "service/netguard/wfp_rules.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "service/platform/ip_helper.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::netguard {
namespace {

using platform::WfpAction;
using platform::WfpCondition;
using platform::WfpDataType;
using platform::WfpFilter;
using platform::WfpMatch;
namespace wfp = platform::wfp;
using Names = std::vector<std::string>;

// Used both to build the filters and to compute the suffix that base strips. The two have to
// agree, or no name would end with the expected suffix.
constexpr std::uint64_t kGen = 7;

class WfpRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system.ipHelper = platform::makeSimulatedIpHelper(dir.path());
    system.engine = platform::makeSimulatedFilterEngine(dir.path());
  }
  // A luid of 0 matters to the tests: the interface then yields two index conditions per family,
  // while a nonzero luid adds two more that match on the interface itself. The ASSERT leaves only
  // this helper, so the calling test goes on after a failure.
  void addTunnel(std::string alias, std::uint32_t index, std::uint64_t luid) {
    platform::SimulatedNetwork net(dir.path());
    ASSERT_TRUE(net.putAdapter({"{6B29FC40-CA47-1067-B31D-00DD010662DA}",
                                alias,
                                "Tunnel adapter",
                                index,
                                luid,
                                true,
                                {"10.0.0.2/24"}}));
  }
  std::vector<WfpFilter> build(const KillSwitchProfile& p) {
    auto r = buildWFPRules(kGen, p, system);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<WfpFilter>{};
  }
  std::vector<WfpFilter> expand(const WFPFilterRule& rule) {
    KillSwitchProfile p;
    // An engine ID keeps the packet-layer rows out of the build, which leaves exactly eight fixed
    // rows behind the expanded rule: four for loopback and four blocks. Without it the cut below
    // would remove the wrong filters.
    p.EngineApplicationID = "engine";
    p.Rules = {rule};
    auto all = build(p);
    all.resize(all.size() - 8);  // the backend's own ALE filters
    return all;
  }

  platform::testing::TempDir dir;
  WfpSystem system;
};

std::string base(const WfpFilter& f) {
  const std::string suffix = wfpGenerationSuffix(kGen);
  EXPECT_TRUE(f.name.ends_with(suffix)) << f.name;
  return f.name.substr(0, f.name.size() - suffix.size());
}

Names names(const std::vector<WfpFilter>& fs) {
  Names out;
  for (const auto& f : fs) out.push_back(base(f));
  return out;
}

WFPFilterRule rule(std::string name, std::string proto = "any") {
  WFPFilterRule r;
  r.Name = std::move(name);
  r.Action = "allow";
  r.Direction = "out";
  r.Protocol = std::move(proto);
  return r;
}

// Returns the first condition on that field, or null if the filter has none. The pointer refers
// into the filter's own vector, so read it before the filter list is assigned again.
const WfpCondition* field(const WfpFilter& f, const platform::Guid& g) {
  for (const auto& c : f.conditions) {
    if (c.field == g) return &c;
  }
  return nullptr;
}

// A name is the rule name followed by remote address, local address and port, with empty parts
// still leaving their hyphens. The family is added only when no address settles it.
TEST_F(WfpRulesTest, BaseNamesOfTheExpansion) {
  // Two ports times two families give four filters, with the port as the outer loop. Both
  // addresses are empty, hence the three hyphens before 67.
  auto dhcp = rule("quellmark-killswitch-allow-dhcp", "udp");
  dhcp.RemotePorts = {"67", "68"};
  EXPECT_EQ(names(expand(dhcp)), (Names{"quellmark-killswitch-allow-dhcp---67-ipv4",
                                        "quellmark-killswitch-allow-dhcp---67-ipv6",
                                        "quellmark-killswitch-allow-dhcp---68-ipv4",
                                        "quellmark-killswitch-allow-dhcp---68-ipv6"}));

  // Blanks around an address are trimmed and an empty entry is dropped, so three entries give two
  // filters. The hyphen at the end stands before the empty local address.
  auto lan = rule("quellmark-killswitch-allow-lan");
  lan.RemoteAddresses = {"10.0.0.0/8", " fe80::/10 ", ""};
  EXPECT_EQ(names(expand(lan)), (Names{"quellmark-killswitch-allow-lan-10.0.0.0/8-",
                                       "quellmark-killswitch-allow-lan-fe80::/10-"}));

  // The file has to exist, because its application identity is resolved during the build;
  // BuildFailures shows the error for an absent one.
  auto exe = dir.path() / "xray.exe";
  { std::ofstream(exe) << "x"; }
  auto engine = rule("quellmark-killswitch-allow-engine");
  engine.ApplicationID = exe.native();
  auto filters = expand(engine);
  EXPECT_EQ(names(filters), (Names{"quellmark-killswitch-allow-engine-ipv4",
                                   "quellmark-killswitch-allow-engine-ipv6"}));
  EXPECT_EQ(filters[0].layerKey, wfp::kLayerAleAuthConnectV4);
  EXPECT_EQ(filters[1].layerKey, wfp::kLayerAleAuthConnectV6);
  ASSERT_TRUE(field(filters[0], wfp::kConditionAleAppId));
  EXPECT_EQ(field(filters[0], wfp::kConditionAleAppId)->value.type, WfpDataType::ByteBlob);

  // The nonzero LUID brings out the full set of four interface tests per family, eight filters in
  // total, numbered from 1 within each family.
  addTunnel("quellmark0", 12, 0x77);
  auto tunnel = rule("quellmark-killswitch-allow-tunnel");
  tunnel.InterfaceAlias = "quellmark0";
  filters = expand(tunnel);
  Names want;
  for (std::string fam : {"ipv4", "ipv6"}) {
    for (int i = 1; i <= 4; ++i)
      want.push_back("quellmark-killswitch-allow-tunnel-" + fam + "-iface-" + std::to_string(i));
  }
  EXPECT_EQ(names(filters), want);
  const platform::Guid tests[] = {
      wfp::kConditionInterfaceIndex, wfp::kConditionNexthopInterfaceIndex,
      wfp::kConditionIpLocalInterface, wfp::kConditionIpNexthopInterface};
  // Each interface test is a filter of its own with a single condition, so matching one of the
  // four is enough. Checking the first four covers the IPv4 half.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(filters[i].conditions.size(), 1u);
    EXPECT_EQ(filters[i].conditions[0].field, tests[i]) << i;
  }

  // The cross product is 2 remote x 2 local x 3 ports = 12. The first and last names pin the ends
  // of the order: index 0 takes the first value of each list and index 11 the last.
  auto many = rule("many", "tcp");
  many.RemoteAddresses = {"1.1.1.1", "2.2.2.2"};
  many.LocalAddresses = {"10.0.0.1", "10.0.0.2"};
  many.RemotePorts = {"1", "2", "3"};
  filters = expand(many);
  ASSERT_EQ(filters.size(), 12u);
  EXPECT_EQ(base(filters[0]), "many-1.1.1.1-10.0.0.1-1");
  EXPECT_EQ(base(filters[11]), "many-2.2.2.2-10.0.0.2-3");
}

TEST_F(WfpRulesTest, AddressesFamiliesPortsActionsAndSublayers) {
  auto prefix = rule("p");
  prefix.RemoteAddresses = {"10.1.2.3/8"};
  auto filters = expand(prefix);
  ASSERT_EQ(filters.size(), 1u);
  const WfpCondition* remote = field(filters[0], wfp::kConditionIpRemoteAddress);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->value.type, WfpDataType::V4AddrMask);
  EXPECT_EQ(remote->value.number, 0x0A000000u);
  EXPECT_EQ(remote->value.mask, 0xFF000000u);

  auto local = rule("l");
  local.LocalAddresses = {"10.1.2.3/8"};
  filters = expand(local);
  ASSERT_EQ(filters.size(), 1u);
  const WfpCondition* loc = field(filters[0], wfp::kConditionIpLocalAddress);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->value.type, WfpDataType::Uint32);
  EXPECT_EQ(loc->value.number, 0x0A000000u);

  // An IPv4-mapped IPv6 address is treated as IPv4 and so lands in the V4 layer.
  auto mapped = rule("m");
  mapped.RemoteAddresses = {"::ffff:1.2.3.4"};
  filters = expand(mapped);
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].layerKey, wfp::kLayerAleAuthConnectV4);

  // No single layer can match an IPv4 remote together with an IPv6 local address. The pair is left
  // out silently and the build still succeeds.
  auto mixed = rule("x");
  mixed.RemoteAddresses = {"1.2.3.4"};
  mixed.LocalAddresses = {"::1"};
  EXPECT_TRUE(expand(mixed).empty());

  // The direction is read without regard to case. With a zero LUID only two index tests remain per
  // family, so there are 2 x 2 = 4 filters, and for inbound traffic the arrival index comes first.
  auto inbound = rule("in");
  inbound.Direction = "IN";
  addTunnel("quellmark0", 12, 0);
  inbound.InterfaceAlias = "quellmark0";
  filters = expand(inbound);
  ASSERT_EQ(filters.size(), 4u);
  EXPECT_EQ(filters[0].layerKey, wfp::kLayerAleAuthRecvAcceptV4);
  EXPECT_EQ(filters[0].conditions[0].field, wfp::kConditionArrivalInterfaceIndex);
  EXPECT_EQ(filters[1].conditions[0].field, wfp::kConditionInterfaceIndex);

  struct Case {
    std::string action, sublayer;
    std::uint64_t weight;
    WfpAction wantAction;
    platform::Guid wantSublayer;
    std::uint64_t wantWeight;
  };
  // A weight of 0 means the default of 900, while 945 is taken as given. The sublayer name is
  // trimmed and compared without case, so " DNS " selects the DNS sublayer and an empty name the
  // ordinary one.
  const Case cases[] = {
      {"Block", "", 0, WfpAction::Block, kWFPSublayerKey, 900},
      {"deny", "baseline", 945, WfpAction::Permit, kWFPSublayerKey, 945},
      {"allow", " DNS ", 0, WfpAction::Permit, kWFPDNSSublayerKey, 900},
  };
  for (const Case& c : cases) {
    auto r = rule("a");
    r.Action = c.action;
    r.Sublayer = c.sublayer;
    r.Weight = c.weight;
    r.RemoteAddresses = {"1.1.1.1"};
    filters = expand(r);
    ASSERT_EQ(filters.size(), 1u) << c.action;
    EXPECT_EQ(filters[0].action, c.wantAction) << c.action;
    EXPECT_EQ(filters[0].sublayerKey, c.wantSublayer) << c.action;
    EXPECT_EQ(filters[0].weight, c.wantWeight) << c.action;
    EXPECT_EQ(filters[0].providerKey, kWFPProviderKey);
    EXPECT_EQ(filters[0].description, "Quellmark Tunnel Service Kill Switch");
  }

  // Entries that are not decimal numbers within 16 bits are skipped without an error: 65536 is one
  // too large and 0x35 is not decimal. Port 0 is kept and becomes a real condition, not a
  // wildcard. 17 is the IP protocol number of UDP.
  auto ports = rule("ports", "udp");
  ports.RemoteAddresses = {"1.1.1.1"};
  ports.RemotePorts = {"65536", "0x35", "0"};
  filters = expand(ports);
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(base(filters[0]), "ports-1.1.1.1--0");
  EXPECT_EQ(field(filters[0], wfp::kConditionIpRemotePort)->value.number, 0u);
  EXPECT_EQ(field(filters[0], wfp::kConditionIpProtocol)->value.number, 17u);
}

// Leaves the engine ID unset, which is what brings in the packet-layer rows. The tunnel is
// required only when an alias is given, so an empty alias lets a test get past the interface
// look-up. The endpoint " bad " does not parse and adds no row.
KillSwitchProfile enginelessProfile(std::string alias) {
  KillSwitchProfile p;
  p.TunnelInterfaceAlias = alias;
  p.TunnelInterfaceRequired = !alias.empty();
  p.EndpointIPs = {"203.0.113.9", " bad "};
  p.EndpointPort = 51820;
  auto endpoint = rule("quellmark-killswitch-allow-endpoint-udp", "udp");
  endpoint.RemoteAddresses = {"203.0.113.9"};
  endpoint.RemotePorts = {"51820"};
  p.Rules = {endpoint};
  return p;
}

TEST_F(WfpRulesTest, BackendRowsForProfilesWithAndWithoutAnEngine) {
  addTunnel("quellmark0", 12, 0);
  auto filters = build(enginelessProfile("quellmark0"));
  // The order is part of the check: one filter from the rule, eight fixed rows, then nine packet
  // rows, 18 in total.
  Names want = {"quellmark-killswitch-allow-endpoint-udp-203.0.113.9--51820",
                "quellmark-killswitch-allow-loopback",
                "quellmark-killswitch-allow-loopback-ipv6",
                "quellmark-killswitch-allow-loopback-inbound",
                "quellmark-killswitch-allow-loopback-inbound-ipv6",
                "quellmark-killswitch-block-outbound-ipv4",
                "quellmark-killswitch-block-outbound-ipv6",
                "quellmark-killswitch-block-inbound-ipv4",
                "quellmark-killswitch-block-inbound-ipv6",
                "quellmark-killswitch-allow-endpoint-udp-exception-packet-0",
                "quellmark-killswitch-allow-endpoint-packet-203.0.113.9",
                "quellmark-killswitch-allow-tunnel-packet-quellmark0-1-ipv4",
                "quellmark-killswitch-allow-tunnel-packet-quellmark0-1-ipv6",
                "quellmark-killswitch-allow-xray-tunnel-source-packet",
                "quellmark-killswitch-allow-loopback-packet",
                "quellmark-killswitch-allow-loopback-packet-ipv6",
                "quellmark-killswitch-block-physical-packet-quellmark0-1-ipv4",
                "quellmark-killswitch-block-physical-packet-quellmark0-1-ipv6"};
  EXPECT_EQ(names(filters), want);
  // NotEqual lets one row per family block what is not on the tunnel, without naming the other
  // interfaces.
  EXPECT_EQ(filters.back().conditions[0].match, WfpMatch::NotEqual);
  EXPECT_EQ(filters.back().weight, 100u);

  // Look-ups ignore case; the source permit's test does not.
  filters = build(enginelessProfile("Quellmark0"));
  Names got = names(filters);
  EXPECT_EQ(
      std::count(got.begin(), got.end(), "quellmark-killswitch-allow-xray-tunnel-source-packet"),
      0);
  // The adapter stored as "quellmark0" is still found, and the row name keeps the spelling from
  // the profile.
  EXPECT_EQ(std::count(got.begin(), got.end(),
                       "quellmark-killswitch-block-physical-packet-Quellmark0-1-ipv4"),
            1);

  // Not required and not found: the unconditional packet blocks instead.
  auto loose = enginelessProfile("awg-missing");
  // The helper marks a non-empty alias as required, and that would turn the missing adapter into
  // an error.
  loose.TunnelInterfaceRequired = false;
  got = names(build(loose));
  EXPECT_EQ(Names(got.end() - 2, got.end()),
            (Names{"quellmark-killswitch-block-outbound-ipv4-packet",
                   "quellmark-killswitch-block-outbound-ipv6-packet"}));

  auto withEngine = enginelessProfile("quellmark0");
  withEngine.EngineApplicationID = "engine";
  EXPECT_EQ(build(withEngine).size(), 9u) << "the expanded rule and rows 1 to 8 only";

  // Keys are new for every build.
  auto a = build(enginelessProfile("quellmark0"));
  auto b = build(enginelessProfile("quellmark0"));
  EXPECT_EQ(names(a), names(b));
  // Only the names are stable between builds, so a filter from an earlier build cannot be found
  // again by a recomputed key.
  EXPECT_NE(a[0].key, b[0].key);
}

TEST_F(WfpRulesTest, BuildFailures) {
  platform::SimulatedNetwork net(dir.path());
  // Three overflows use up the attempts. The adapter does not exist yet either, but the look-up
  // fails on the buffer first, so that is the error reported.
  ASSERT_TRUE(net.forceBufferOverflows(3));
  auto overflow = buildWFPRules(kGen, enginelessProfile("quellmark0"), system);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().text(),
            "resolve required WFP tunnel interface \"quellmark0\": The file name is too long.");

  ASSERT_TRUE(net.forceBufferOverflows(2));
  addTunnel("quellmark0", 12, 0);
  EXPECT_TRUE(buildWFPRules(kGen, enginelessProfile("quellmark0"), system))
      << "two overflows are retried";

  auto missing = enginelessProfile("qm-absent");
  auto r = buildWFPRules(kGen, missing, system);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "resolve required WFP tunnel interface \"qm-absent\": Element not found.");

  // With no alias nothing has to be resolved for the tunnel, so the build gets as far as the
  // application path.
  auto app = enginelessProfile("");
  app.Rules[0].ApplicationID = (dir.path() / "absent.exe").native();
  r = buildWFPRules(kGen, app, system);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "resolve WFP application identity: The system cannot find the file specified.");

  auto exception = enginelessProfile("");
  // The leading space makes the second address unparsable for the exception rows. Here that fails
  // the whole build, unlike a bad entry in EndpointIPs, which is skipped.
  exception.Rules[0].RemoteAddresses = {"203.0.113.9", " 1.1.1.1"};
  r = buildWFPRules(kGen, exception, system);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid WFP exception address");
}

// Equal inputs give an equal key, and changing only the generation from 7 to 8 changes it. The
// last two checks read the UUID layout: the top four bits of data3 hold the version, 4, and the
// top two bits of data4[0] hold the variant, binary 10. A first byte of 0xA5, for example, masks
// to 0x80.
TEST(WfpRuleKeys, DerivedKeysAreStableVersionFourAndDependOnTheGeneration) {
  const auto layer = wfp::kLayerAleAuthConnectV4;
  auto a = derivedWFPControlRuleID("n", 900, {}, WfpAction::Block, 7, layer);
  EXPECT_EQ(a, derivedWFPControlRuleID("n", 900, {}, WfpAction::Block, 7, layer));
  EXPECT_NE(a, derivedWFPControlRuleID("n", 900, {}, WfpAction::Block, 8, layer));
  EXPECT_EQ(a.data3 >> 12, 4);
  EXPECT_EQ(a.data4[0] & 0xC0, 0x80);
}

// The profile's own alias comes first and its spelling wins over the later "QUELLMARK0". The third
// rule has no alias and adds nothing.
TEST(WfpProfileAliases, TrimmedDistinctIgnoringCase) {
  KillSwitchProfile p;
  p.TunnelInterfaceAlias = " quellmark0 ";
  p.Rules.resize(3);
  p.Rules[0].InterfaceAlias = "QUELLMARK0";
  p.Rules[1].InterfaceAlias = "Ethernet";
  EXPECT_EQ(wfpProfileInterfaceAliases(p), (Names{"quellmark0", "Ethernet"}));
}

}  // namespace
}  // namespace qm::netguard
