/*
 * Turns a kill-switch profile into the flat list of WFP filters that makes up one generation.
 * buildWFPRules expands the profile's rules into one filter per combination of remote address,
 * local address, port, layer and interface test, then appends fixed loopback permits and catch-all
 * blocks. A profile without an engine application ID also gets filters at the outbound packet
 * layers. One interface resolver and one application-identity cache serve the whole build, so a
 * name that resolved once is not looked up again. An error ends the build without a partial list,
 * and installing the filters is left to the caller.
 */
#include "service/netguard/wfp_rules.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/crypto/crypto.hpp"
#include "common/text/text.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/system_error.hpp"

namespace qm::netguard {
namespace {

using platform::Guid;
using platform::WfpAction;
using platform::WfpCondition;
using platform::WfpDataType;
using platform::WfpFilter;
using platform::WfpMatch;
using platform::WfpValue;
namespace wfp = platform::wfp;

// First buffer size offered; it is replaced by the size the system asks for only when the answer
// is a buffer overflow.
constexpr std::uint32_t kRulesAdapterBufferStart = 15360;
constexpr std::uint32_t kRulesAdapterFlags =
    platform::kGaaFlagSkipAnycast | platform::kGaaFlagSkipMulticast |
    platform::kGaaFlagSkipDnsServer | platform::kGaaFlagIncludeAllInterfaces;
// Counts all calls, the first included, so the buffer can be enlarged twice.
constexpr int kRulesAdapterCalls = 3;

// Any layer not listed here counts as IPv4, so an IPv6 layer that comes into use must be added or
// its filters will be named "ipv4".
bool isV6Layer(const Guid& layer) {
  return layer == wfp::kLayerAleAuthConnectV6 || layer == wfp::kLayerAleAuthRecvAcceptV6 ||
         layer == wfp::kLayerOutboundIppacketV6;
}

std::string_view familyWord(const Guid& layer) {
  return isV6Layer(layer) ? "ipv6" : "ipv4";
}

std::uint32_t v4Number(const net::Address& a) {
  auto b = a.as4();
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

// The length is passed explicitly because the address bytes may contain zeros, which would
// otherwise end the string early.
std::string v6Bytes(const net::Address& a) {
  const auto& b = a.as16();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

WfpValue uintValue(WfpDataType t, std::uint64_t n) {
  return WfpValue{t, n, 0, {}};
}

// An address test: the address alone, or with its mask for a prefix.
WfpValue addressValue(const WfpAddr& a, bool asPrefix) {
  if (a.addr.is4()) {
    if (asPrefix && a.prefixBits) {
      int bits = *a.prefixBits;
      // Shifting a 32-bit value by 32 is undefined in C++, so a /0 prefix gets its zero mask
      // separately. A /24 shifts by 8 and gives 0xFFFFFF00.
      std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
      return WfpValue{WfpDataType::V4AddrMask, v4Number(a.addr), mask, {}};
    }
    return uintValue(WfpDataType::Uint32, v4Number(a.addr));
  }
  if (asPrefix && a.prefixBits) {
    // Unlike IPv4, an IPv6 prefix carries its length in the number field, and the mask field stays
    // 0.
    return WfpValue{WfpDataType::V6AddrMask, static_cast<std::uint64_t>(*a.prefixBits), 0,
                    v6Bytes(a.addr)};
  }
  return WfpValue{WfpDataType::ByteArray16, 0, 0, v6Bytes(a.addr)};
}

WfpCondition cond(const Guid& field, WfpValue v, WfpMatch m = WfpMatch::Equal) {
  return WfpCondition{field, m, std::move(v)};
}

WfpFilter newWFPControlRuleInSublayer(std::string_view baseName, std::uint64_t weight,
                                      std::vector<WfpCondition> conditions, WfpAction action,
                                      std::uint64_t generation, const Guid& layer,
                                      const Guid& sublayer) {
  WfpFilter f;
  // The key is computed from the conditions, so this must run before they are moved into the
  // filter below.
  f.key = generateWFPControlRuleID(baseName, weight, conditions, action, generation, layer);
  f.name = fmt::format("{}{}", baseName, wfpGenerationSuffix(generation));
  f.description = std::string(kWFPRuleDescription);
  f.providerKey = kWFPProviderKey;
  f.layerKey = layer;
  f.sublayerKey = sublayer;
  f.weight = weight;
  f.conditions = std::move(conditions);
  f.action = action;
  return f;
}

// Only "dns", in any case and with surrounding blanks ignored, selects the DNS sublayer; an empty
// or other value lands in the main one.
Guid wfpSublayerIDForFilterRule(const WFPFilterRule& r) {
  return text::equalFold(text::trimSpace(r.Sublayer), "dns") ? kWFPDNSSublayerKey : kWFPSublayerKey;
}

WfpFilter newWFPControlRuleForFilter(std::string_view baseName, std::uint64_t weight,
                                     std::vector<WfpCondition> conditions, WfpAction action,
                                     std::uint64_t generation, const WFPFilterRule& rule,
                                     const Guid& layer) {
  return newWFPControlRuleInSublayer(baseName, weight, std::move(conditions), action, generation,
                                     layer, wfpSublayerIDForFilterRule(rule));
}

// For the built-in filters, which have no profile rule behind them and so go into the main
// sublayer.
WfpFilter ownFilter(std::string_view baseName, const Guid& layer, WfpAction action,
                    std::uint64_t weight, std::vector<WfpCondition> conditions,
                    std::uint64_t generation) {
  return newWFPControlRuleInSublayer(baseName, weight, std::move(conditions), action, generation,
                                     layer, kWFPSublayerKey);
}

// What one remote and local pair resolves to. An absent address means that no condition is made
// for that side.
struct Layers {
  std::vector<Guid> layers;
  std::optional<WfpAddr> remote;
  std::optional<WfpAddr> local;
};

// Returns nothing when an address does not parse or when the two sides are of different families,
// since no single layer could match such a pair. Any direction other than "in" is treated as
// outbound.
std::optional<Layers> wfpRuleLayers(std::string_view r, std::string_view l,
                                    const WFPFilterRule& rule) {
  const bool inbound = text::equalFold(rule.Direction, "in");
  const Guid v4 = inbound ? wfp::kLayerAleAuthRecvAcceptV4 : wfp::kLayerAleAuthConnectV4;
  const Guid v6 = inbound ? wfp::kLayerAleAuthRecvAcceptV6 : wfp::kLayerAleAuthConnectV6;
  Layers out;
  std::optional<bool> isV4;
  if (!r.empty()) {
    out.remote = parseWFPAddr(r);
    if (!out.remote) return std::nullopt;
    isV4 = out.remote->addr.is4();
  }
  if (!l.empty()) {
    out.local = parseWFPAddr(l);
    if (!out.local) return std::nullopt;
    if (isV4 && *isV4 != out.local->addr.is4()) return std::nullopt;
    isV4 = out.local->addr.is4();
  }
  if (isV4) {
    out.layers = {*isV4 ? v4 : v6};
  } else {
    // Neither side names an address, so the family is open and the rule needs a filter in both
    // layers.
    out.layers = {v4, v6};
  }
  return out;
}

// The application identities of one build, looked up once per path.
class AppIds {
 public:
  explicit AppIds(std::shared_ptr<platform::FilterEngine> engine) : engine_(std::move(engine)) {}
  // A missing engine is an error only once a rule names an application. Failures are not cached,
  // so the same path is tried again on the next call.
  Result<std::string> get(const std::string& path) {
    if (auto it = cache_.find(path); it != cache_.end()) return it->second;
    if (!engine_) return fail("no filter engine");
    auto id = engine_->AppIdFromFileName(path);
    if (!id) return fail(id.error());
    cache_.emplace(path, *id);
    return *id;
  }

 private:
  std::shared_ptr<platform::FilterEngine> engine_;
  std::map<std::string, std::string> cache_;
};

using ConditionSets = std::vector<std::vector<WfpCondition>>;

// Builds the alternative condition sets for one combination; each set becomes a filter of its own.
// An error stops the build, while an empty list means that this combination yields no filter. A
// set without conditions is different: it matches everything in its layer.
Result<ConditionSets> wfpRuleConditionSets(const Layers& addrs, std::string_view port,
                                           wfpInterfaceResolver& resolver, AppIds& appIds,
                                           const WFPFilterRule& rule) {
  std::vector<WfpCondition> base;
  std::string app = text::trimSpace(rule.ApplicationID);
  if (!app.empty()) {
    auto id = appIds.get(app);
    if (!id) return fail(wrapf(id.error(), "resolve WFP application identity: {}", id.error()));
    base.push_back(cond(wfp::kConditionAleAppId, WfpValue{WfpDataType::ByteBlob, 0, 0, *id}));
  }
  const std::string proto = text::toLower(rule.Protocol);
  // 6 and 17 are the IP protocol numbers of TCP and UDP. Other protocol texts add no condition, so
  // the filter then covers all protocols.
  if (proto == "tcp")
    base.push_back(cond(wfp::kConditionIpProtocol, uintValue(WfpDataType::Uint8, 6)));
  if (proto == "udp")
    base.push_back(cond(wfp::kConditionIpProtocol, uintValue(WfpDataType::Uint8, 17)));
  if (addrs.local) {
    base.push_back(cond(wfp::kConditionIpLocalAddress, addressValue(*addrs.local, false)));
  }
  if (addrs.remote) {
    base.push_back(cond(wfp::kConditionIpRemoteAddress, addressValue(*addrs.remote, true)));
  }
  if (!port.empty()) {
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be one number that fits 16 bits. "443" passes, "80-90" stops at the
    // hyphen and "70000" overflows; the last two drop the combination rather than leave it without
    // a port test.
    if (ec != std::errc() || end != port.data() + port.size()) return ConditionSets{};
    base.push_back(cond(wfp::kConditionIpRemotePort, uintValue(WfpDataType::Uint16, value)));
  }
  if (rule.InterfaceAlias.empty()) return ConditionSets{base};

  auto found = resolver.maybeLookup(rule.InterfaceAlias);
  if (!found) return fail(found.error());
  // An optional interface that does not exist drops the combination. Going on without the test
  // would widen the rule to every interface.
  if (!found->found) return ConditionSets{};
  const auto idx = uintValue(WfpDataType::Uint32, found->identity.index);
  const auto luid = uintValue(WfpDataType::Uint64, found->identity.luid);
  std::vector<WfpCondition> tests;
  if (text::equalFold(rule.Direction, "in")) {
    tests = {cond(wfp::kConditionArrivalInterfaceIndex, idx),
             cond(wfp::kConditionInterfaceIndex, idx)};
    // A LUID of 0 means that none could be read, so only the index tests are made.
    if (found->identity.luid != 0) {
      tests.push_back(cond(wfp::kConditionIpArrivalInterface, luid));
      tests.push_back(cond(wfp::kConditionIpLocalInterface, luid));
    }
  } else {
    tests = {cond(wfp::kConditionInterfaceIndex, idx),
             cond(wfp::kConditionNexthopInterfaceIndex, idx)};
    if (found->identity.luid != 0) {
      tests.push_back(cond(wfp::kConditionIpLocalInterface, luid));
      tests.push_back(cond(wfp::kConditionIpNexthopInterface, luid));
    }
  }
  // WFP requires conditions on different fields to hold together, so tests in one filter would all
  // have to match. Giving each test its own copy of the base conditions lets a match on any one of
  // them suffice.
  ConditionSets sets;
  for (const WfpCondition& t : tests) {
    auto set = base;
    set.push_back(t);
    sets.push_back(std::move(set));
  }
  return sets;
}

// Appends the filters of one profile rule to the list. For example, two IPv4 remotes, one port, no
// local address and an interface with a LUID give 2 combinations, 1 layer each and 4 interface
// tests, so 8 filters.
Status expandWFPFilterRule(std::uint64_t generation, wfpInterfaceResolver& resolver, AppIds& appIds,
                           const WFPFilterRule& rule, std::vector<WfpFilter>& out) {
  // An empty list becomes one empty string, so the nested loops still run once and the empty value
  // stands for "no condition".
  auto orOne = [](std::vector<std::string> v) {
    if (v.empty()) v.emplace_back();
    return v;
  };
  const auto remotes = orOne(normalizeRuleValues(rule.RemoteAddresses));
  const auto locals = orOne(normalizeRuleValues(rule.LocalAddresses));
  const auto ports = orOne(normalizeRuleValues(rule.RemotePorts));
  // Weight 0 in a rule means unset, so a rule cannot ask for a weight of 0.
  const std::uint64_t weight = rule.Weight == 0 ? kWFPDefaultRuleWeight : rule.Weight;
  // Only "block" blocks; every other action text becomes a permit.
  const WfpAction action =
      text::equalFold(rule.Action, "block") ? WfpAction::Block : WfpAction::Permit;
  for (const std::string& r : remotes) {
    for (const std::string& l : locals) {
      for (const std::string& p : ports) {
        auto layers = wfpRuleLayers(r, l, rule);
        // Mixed families are normal when lists are crossed, such as an IPv4 remote with an IPv6
        // local, so the pair is passed over without failing the rule.
        if (!layers) continue;
        auto sets = wfpRuleConditionSets(*layers, p, resolver, appIds, rule);
        if (!sets) return fail(sets.error());
        if (sets->empty()) continue;
        std::string baseName = rule.Name;
        if (!r.empty() || !l.empty() || !p.empty()) {
          baseName = fmt::format("{}-{}-{}-{}", rule.Name, r, l, p);
          if (baseName.ends_with('-')) baseName.pop_back();
        }
        for (const Guid& layer : layers->layers) {
          std::string layerName = layers->layers.size() == 2
                                      ? fmt::format("{}-{}", baseName, familyWord(layer))
                                      : baseName;
          for (std::size_t i = 0; i < sets->size(); ++i) {
            // Numbered from 1, and only when there are several sets, so the filters of one rule
            // keep distinct names.
            std::string name =
                sets->size() >= 2 ? fmt::format("{}-iface-{}", layerName, i + 1) : layerName;
            out.push_back(newWFPControlRuleForFilter(name, weight, (*sets)[i], action, generation,
                                                     rule, layer));
          }
        }
      }
    }
  }
  return {};
}

// Tests a bit in the flags field, so other flags may be set at the same time without spoiling the
// match.
WfpCondition loopbackFlag() {
  return cond(wfp::kConditionFlags, uintValue(WfpDataType::Uint32, wfp::kConditionFlagIsLoopback),
              WfpMatch::FlagsAnySet);
}

// Adds the base policy at the connect and accept layers for both families. Within a sublayer WFP
// tries higher weights first, so loopback at 950 is decided before the blocks at 100. A permit
// from the profile must weigh more than 100 to take effect in this sublayer.
void buildWFPDefaultALEBlockRules(std::uint64_t g, std::vector<WfpFilter>& out) {
  out.push_back(ownFilter("quellmark-killswitch-allow-loopback", wfp::kLayerAleAuthConnectV4,
                          WfpAction::Permit, 950, {loopbackFlag()}, g));
  out.push_back(ownFilter("quellmark-killswitch-allow-loopback-ipv6", wfp::kLayerAleAuthConnectV6,
                          WfpAction::Permit, 950, {loopbackFlag()}, g));
  out.push_back(ownFilter("quellmark-killswitch-allow-loopback-inbound",
                          wfp::kLayerAleAuthRecvAcceptV4, WfpAction::Permit, 950, {loopbackFlag()},
                          g));
  out.push_back(ownFilter("quellmark-killswitch-allow-loopback-inbound-ipv6",
                          wfp::kLayerAleAuthRecvAcceptV6, WfpAction::Permit, 950, {loopbackFlag()},
                          g));
  // No conditions means that the filter matches all traffic in its layer that nothing heavier has
  // decided.
  out.push_back(ownFilter("quellmark-killswitch-block-outbound-ipv4", wfp::kLayerAleAuthConnectV4,
                          WfpAction::Block, 100, {}, g));
  out.push_back(ownFilter("quellmark-killswitch-block-outbound-ipv6", wfp::kLayerAleAuthConnectV6,
                          WfpAction::Block, 100, {}, g));
  out.push_back(ownFilter("quellmark-killswitch-block-inbound-ipv4", wfp::kLayerAleAuthRecvAcceptV4,
                          WfpAction::Block, 100, {}, g));
  out.push_back(ownFilter("quellmark-killswitch-block-inbound-ipv6", wfp::kLayerAleAuthRecvAcceptV6,
                          WfpAction::Block, 100, {}, g));
}

const Guid& packetLayer(const net::Address& a) {
  return a.is4() ? wfp::kLayerOutboundIppacketV4 : wfp::kLayerOutboundIppacketV6;
}

// The interface tests of rows 11 and 15, in the order test 1 IPv4, test 1
// IPv6, test 2 IPv4, test 2 IPv6.
void outboundPacketInterfaceFilters(std::string_view namePrefix, std::string_view alias,
                                    const windowsInterfaceIdentity& id, WfpMatch match,
                                    WfpAction action, std::uint64_t weight, std::uint64_t g,
                                    std::vector<WfpFilter>& out) {
  struct Test {
    int number;
    WfpCondition condition;
  };
  // The index test is there in every case and the LUID test only when a LUID is known. Each goes
  // into both packet layers as a separate filter, so the result is 4 filters with a LUID and 2
  // without.
  std::vector<Test> tests = {
      {1, cond(wfp::kConditionInterfaceIndex, uintValue(WfpDataType::Uint32, id.index), match)}};
  if (id.luid != 0) {
    tests.push_back(
        {2, cond(wfp::kConditionIpLocalInterface, uintValue(WfpDataType::Uint64, id.luid), match)});
  }
  for (const Test& t : tests) {
    for (const Guid& layer : {wfp::kLayerOutboundIppacketV4, wfp::kLayerOutboundIppacketV6}) {
      out.push_back(
          ownFilter(fmt::format("{}-{}-{}-{}", namePrefix, alias, t.number, familyWord(layer)),
                    layer, action, weight, {t.condition}, g));
    }
  }
}

// A profile without a tunnel alias counts as "not found", not as an error. Failure comes only from
// a resolver that requires its interfaces.
Result<InterfaceLookup> lookupTunnel(wfpInterfaceResolver& resolver, const KillSwitchProfile& p) {
  if (p.TunnelInterfaceAlias.empty()) return InterfaceLookup{};
  return resolver.maybeLookup(p.TunnelInterfaceAlias);
}

// The packet layers are judged separately from the connect layers, so traffic permitted there
// needs a matching permit here or the packet blocks would drop it. Weight 920 puts these permits
// ahead of those blocks at 100.
Status buildWFPOutboundPacketPermitRules(std::uint64_t g, wfpInterfaceResolver& resolver,
                                         const KillSwitchProfile& p, std::vector<WfpFilter>& out) {
  for (const WFPFilterRule& rule : p.Rules) {
    // Rules tied to an interface get no packet permit, as one made from the address alone would
    // apply on every interface.
    if (rule.Action != "allow" || rule.Direction != "out" || !rule.InterfaceAlias.empty()) continue;
    for (std::size_t i = 0; i < rule.RemoteAddresses.size(); ++i) {
      auto a = parseWFPAddr(rule.RemoteAddresses[i]);
      // An address that does not parse fails the build here, whereas the endpoint loop below
      // passes over such entries.
      if (!a) return fail("invalid WFP exception address");
      out.push_back(ownFilter(fmt::format("{}-exception-packet-{}", rule.Name, i),
                              packetLayer(a->addr), WfpAction::Permit, 920,
                              {cond(wfp::kConditionIpRemoteAddress, addressValue(*a, true))}, g));
    }
  }
  for (const std::string& entry : normalizeRuleValues(p.EndpointIPs)) {
    auto a = parseWFPAddr(entry);
    if (!a) continue;
    out.push_back(ownFilter(fmt::format("quellmark-killswitch-allow-endpoint-packet-{}", entry),
                            packetLayer(a->addr), WfpAction::Permit, 920,
                            {cond(wfp::kConditionIpRemoteAddress, addressValue(*a, false))}, g));
  }
  auto tunnel = lookupTunnel(resolver, p);
  if (!tunnel) return fail(tunnel.error());
  if (tunnel->found) {
    outboundPacketInterfaceFilters("quellmark-killswitch-allow-tunnel-packet",
                                   p.TunnelInterfaceAlias, tunnel->identity, WfpMatch::Equal,
                                   WfpAction::Permit, 920, g, out);
  }
  // This permit matches by source address, so it is added even when the tunnel lookup found no
  // interface.
  if (p.TunnelInterfaceAlias == "quellmark0") {
    auto src = net::Address::parse("10.0.0.2");
    out.push_back(ownFilter(
        "quellmark-killswitch-allow-xray-tunnel-source-packet", wfp::kLayerOutboundIppacketV4,
        WfpAction::Permit, 920,
        {cond(wfp::kConditionIpLocalAddress, addressValue(WfpAddr{*src, {}}, false))}, g));
  }
  return {};
}

// Both ends must be the loopback address, because conditions on different fields have to hold
// together.
void buildWFPOutboundPacketLoopbackPermitRules(std::uint64_t g, std::vector<WfpFilter>& out) {
  auto v4 = *net::Address::parse("127.0.0.1");
  auto v6 = *net::Address::parse("::1");
  out.push_back(ownFilter("quellmark-killswitch-allow-loopback-packet",
                          wfp::kLayerOutboundIppacketV4, WfpAction::Permit, 930,
                          {cond(wfp::kConditionIpLocalAddress, addressValue({v4, {}}, false)),
                           cond(wfp::kConditionIpRemoteAddress, addressValue({v4, {}}, false))},
                          g));
  out.push_back(ownFilter("quellmark-killswitch-allow-loopback-packet-ipv6",
                          wfp::kLayerOutboundIppacketV6, WfpAction::Permit, 930,
                          {cond(wfp::kConditionIpLocalAddress, addressValue({v6, {}}, false)),
                           cond(wfp::kConditionIpRemoteAddress, addressValue({v6, {}}, false))},
                          g));
}

// Adds the low-weight blocks that the packet permits are exceptions to. Which form is used depends
// on whether the tunnel interface can be found.
Status buildWFPOutboundPacketBlockRules(std::uint64_t g, wfpInterfaceResolver& resolver,
                                        const KillSwitchProfile& p, std::vector<WfpFilter>& out) {
  auto tunnel = lookupTunnel(resolver, p);
  if (!tunnel) return fail(tunnel.error());
  if (tunnel->found) {
    // NotEqual blocks packets on interfaces other than the tunnel. The two unconditional blocks
    // below are then left out, because they would also match tunnel traffic.
    outboundPacketInterfaceFilters("quellmark-killswitch-block-physical-packet",
                                   p.TunnelInterfaceAlias, tunnel->identity, WfpMatch::NotEqual,
                                   WfpAction::Block, 100, g, out);
    return {};
  }
  out.push_back(ownFilter("quellmark-killswitch-block-outbound-ipv4-packet",
                          wfp::kLayerOutboundIppacketV4, WfpAction::Block, 100, {}, g));
  out.push_back(ownFilter("quellmark-killswitch-block-outbound-ipv6-packet",
                          wfp::kLayerOutboundIppacketV6, WfpAction::Block, 100, {}, g));
  return {};
}

// This text goes into the hash behind derived IDs, so a change of format changes those IDs. Value
// bytes are written as hex because they can be raw binary.
std::string conditionsText(const std::vector<WfpCondition>& conditions) {
  std::string out = "[";
  for (const WfpCondition& c : conditions) {
    out += fmt::format("{{{} {} {} {} {} {}}}", c.field.toString(), static_cast<int>(c.match),
                       static_cast<int>(c.value.type), c.value.number, c.value.mask,
                       crypto::toHex(c.value.bytes));
  }
  return out + "]";
}

}  // namespace

// Generation 7 gives " [7]", with the leading space, so the same rule has a different name in each
// generation.
std::string wfpGenerationSuffix(std::uint64_t generation) {
  return fmt::format(" [{}]", generation);
}

// Order and duplicates are kept, so a value listed twice yields two filters.
std::vector<std::string> normalizeRuleValues(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string t = text::trimSpace(v);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::optional<WfpAddr> parseWFPAddr(std::string_view text) {
  if (auto prefix = net::Prefix::parse(text)) {
    return WfpAddr{prefix->masked().addr(), prefix->bits()};
  }
  if (auto addr = net::Address::parse(text)) return WfpAddr{addr->unmap(), std::nullopt};
  return std::nullopt;
}

// Hashes everything that sets the filter apart, so equal input gives an equal ID and a new
// generation gives a new one.
Guid derivedWFPControlRuleID(std::string_view baseName, std::uint64_t weight,
                             const std::vector<WfpCondition>& conditions, WfpAction action,
                             std::uint64_t generation, const Guid& layer) {
  const std::string digest = crypto::sha256(
      fmt::format("quellmark-wfp-rule:{}:{}:{}:{}:{}:{}", baseName, layer.toString(), weight,
                  static_cast<std::uint32_t>(action), generation, conditionsText(conditions)));
  Guid g = Guid::fromBytes(std::string_view(digest).substr(0, 16));
  // Sets the version field to 4 and, on the next line, the variant bits of a standard GUID. For
  // example, 0xABCD becomes 0x4BCD and a variant byte of 0xFF becomes 0xBF.
  g.data3 = static_cast<std::uint16_t>((g.data3 & 0x0FFF) | 0x4000);
  g.data4[0] = static_cast<std::uint8_t>((g.data4[0] & 0x3F) | 0x80);
  return g;
}

// Normally returns a fresh GUID, so keys differ between builds of the same profile. The derived ID
// is used only when the system cannot supply one.
Guid generateWFPControlRuleID(std::string_view baseName, std::uint64_t weight,
                              const std::vector<WfpCondition>& conditions, WfpAction action,
                              std::uint64_t generation, const Guid& layer) {
  if (auto g = platform::newGuid()) return *g;
  return derivedWFPControlRuleID(baseName, weight, conditions, action, generation, layer);
}

// The alias may be the friendly name, the description or the adapter name, compared without regard
// to case, and the first adapter that matches wins. No match is a successful answer with found
// unset; only a failed query is an error.
Result<InterfaceLookup> windowsInterfaceByAdapterAddresses(platform::IpHelper& ipHelper,
                                                           std::string_view alias) {
  std::uint32_t size = kRulesAdapterBufferStart;
  for (int call = 1;; ++call) {
    auto answer = ipHelper.GetAdaptersAddresses(platform::kAfUnspec, kRulesAdapterFlags, size);
    if (!answer) return fail(answer.error());
    if (answer->status == platform::winerr::kBufferOverflow) {
      if (call >= kRulesAdapterCalls)
        return fail(platform::windowsError(platform::winerr::kBufferOverflow));
      // The list can grow between calls, so even the size just asked for may prove too small;
      // hence the loop instead of a single retry.
      size = answer->requiredSize;
      continue;
    }
    if (answer->status != 0) return fail(platform::windowsError(answer->status));
    for (const platform::NetworkAdapter& a : answer->adapters) {
      bool matches = false;
      for (const std::string* name : {&a.friendlyName, &a.description, &a.adapterName}) {
        if (!name->empty() && text::equalFold(*name, alias)) matches = true;
      }
      if (matches) return InterfaceLookup{{a.index, a.luid}, true};
    }
    return InterfaceLookup{};
  }
}

// Asks the adapter list first and falls back to a lookup by name. An error from the adapter query
// is returned at once, without trying the fallback.
Result<windowsInterfaceIdentity> windowsInterfaceByAlias(platform::IpHelper& ipHelper,
                                                         std::string_view alias) {
  auto byAdapters = windowsInterfaceByAdapterAddresses(ipHelper, alias);
  if (!byAdapters) return fail(byAdapters.error());
  if (byAdapters->found) return byAdapters->identity;
  auto index = ipHelper.InterfaceIndexByName(alias);
  if (!index) return fail(index.error());
  auto row = ipHelper.GetIfEntry2Ex(*index);
  // The index alone is enough to go on with. A LUID of 0 tells the filter builders to leave out
  // the LUID tests.
  return windowsInterfaceIdentity{*index, row ? row->luid : 0};
}

// Lowercases the trimmed alias for the cache key, so spellings that differ in case share one
// entry. Only successes are cached. When interfaces are required, a failed lookup becomes an
// error; otherwise it is reported as not found.
Result<InterfaceLookup> wfpInterfaceResolver::maybeLookup(std::string_view alias) {
  const std::string trimmed = text::trimSpace(alias);
  if (trimmed.empty()) return InterfaceLookup{};
  const std::string key = text::toLower(trimmed);
  if (auto it = identities_.find(key); it != identities_.end())
    return InterfaceLookup{it->second, true};
  auto id = ipHelper_ ? windowsInterfaceByAlias(*ipHelper_, trimmed)
                      : Result<windowsInterfaceIdentity>(fail("no IP Helper"));
  if (id) {
    identities_.emplace(key, *id);
    return InterfaceLookup{*id, true};
  }
  if (required_) {
    return fail(wrapf(id.error(), "resolve required WFP tunnel interface {}: {}",
                      text::quote(trimmed), id.error()));
  }
  return InterfaceLookup{};
}

// Collects the tunnel alias first and then those of the rules, dropping blanks and repeats that
// differ only in case.
std::vector<std::string> wfpProfileInterfaceAliases(const KillSwitchProfile& p) {
  std::vector<std::string> out;
  auto add = [&](const std::string& alias) {
    std::string t = text::trimSpace(alias);
    if (t.empty()) return;
    for (const std::string& seen : out) {
      if (text::equalFold(seen, t)) return;
    }
    out.push_back(std::move(t));
  };
  add(p.TunnelInterfaceAlias);
  for (const WFPFilterRule& r : p.Rules) add(r.InterfaceAlias);
  return out;
}

// When the tunnel is required, all aliases are resolved up front, those of the rules included, so
// a missing interface fails before any filter is built. Later lookups then come from the cache.
Result<wfpInterfaceResolver> newWFPInterfaceResolver(const KillSwitchProfile& p,
                                                     std::shared_ptr<platform::IpHelper> ipHelper) {
  wfpInterfaceResolver resolver(p.TunnelInterfaceRequired, std::move(ipHelper));
  if (p.TunnelInterfaceRequired) {
    for (const std::string& alias : wfpProfileInterfaceAliases(p)) {
      auto found = resolver.maybeLookup(alias);
      if (!found) return fail(found.error());
    }
  }
  return resolver;
}

// The resolver is set up first because every later step may use it. List order does not decide
// precedence between the filters; their weights do.
Result<std::vector<WfpFilter>> buildWFPRules(std::uint64_t generation, const KillSwitchProfile& p,
                                             const WfpSystem& system) {
  auto resolver = newWFPInterfaceResolver(p, system.ipHelper);
  if (!resolver) return fail(resolver.error());
  AppIds appIds(system.engine);
  std::vector<WfpFilter> out;
  for (const WFPFilterRule& rule : p.Rules) {
    if (auto st = expandWFPFilterRule(generation, *resolver, appIds, rule, out); !st)
      return fail(st.error());
  }
  buildWFPDefaultALEBlockRules(generation, out);
  // A profile that names an engine application stops here, with no filters at the packet layers.
  if (!p.EngineApplicationID.empty()) return out;
  if (auto st = buildWFPOutboundPacketPermitRules(generation, *resolver, p, out); !st)
    return fail(st.error());
  buildWFPOutboundPacketLoopbackPermitRules(generation, out);
  if (auto st = buildWFPOutboundPacketBlockRules(generation, *resolver, p, out); !st)
    return fail(st.error());
  return out;
}

}  // namespace qm::netguard
