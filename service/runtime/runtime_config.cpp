/*
 * Turns a RuntimeConfig into its JSON form and back, and answers small questions about a
 * configuration, such as which execution it describes and which address ranges it routes. For
 * writing, MarshalJSON passes one output string down through the write helpers, each of which
 * appends its object in place. For reading, UnmarshalJSON first learns the source, then has
 * decodeStrict build a whole new configuration, which replaces the old one only on success. Plain
 * members are listed in constexpr tables that both directions walk, while nested, optional and
 * list members are handled by hand in a writer and a reader that must be kept in step. The shared
 * patterns are compiled on first use and never freed.
 */
#include "service/runtime/runtime_config.hpp"

#include <re2/re2.h>

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/json/bind.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"

namespace desktopruntime {

using qm::json::Value;

// ---- Predicates ---------------------------------------------------------------

bool IsSmartAWGExecution(std::string_view protocol, std::string_view routingMode,
                         std::string_view executionEngine) {
  // The three values must all match exactly, letter case included. "amneziawg" with "smart_tunnel"
  // but another engine is not smart, and neither is "xray-awg" under "full_tunnel".
  return protocol == "amneziawg" && routingMode == "smart_tunnel" && executionEngine == "xray-awg";
}

// For "xray.reality" and "wireguard" the protocol alone decides, and the mode and engine are
// ignored. For "amneziawg" all three arguments count, so ("amneziawg", "full_tunnel", "xray-awg")
// gives false while ("wireguard", "full_tunnel", "") gives true.
bool UsesRoutingCoreExecution(std::string_view protocol, std::string_view routingMode,
                              std::string_view executionEngine) {
  return protocol == "xray.reality" || protocol == "wireguard" ||
         IsSmartAWGExecution(protocol, routingMode, executionEngine);
}

bool RuntimeConfig::IsSmartAWG() const {
  // Repeats the test of IsSmartAWGExecution with ExecutionLane as the engine. The literals stand
  // in both places, so a changed value has to be changed in both.
  return Protocol == "amneziawg" && Routing.Mode == "smart_tunnel" && ExecutionLane == "xray-awg";
}

bool RuntimeConfig::IsPrivateProfile() const {
  // Needs source and schema together. UnmarshalJSON picks its decoder by the source alone, so a
  // configuration decoded as private can still give false here when its schema differs.
  return Source == kRuntimeSourcePrivateProfile && Schema == kPrivateProfileSchema;
}

std::string RuntimeConfig::SelectedEndpointHost() const {
  // The first bootstrap entry wins over Host whenever the list is not empty; later entries are not
  // considered. With no entries the result is Host, which may itself be empty, so callers must be
  // ready for an empty string.
  if (!Server.BootstrapIPs.empty()) return Server.BootstrapIPs.front();
  return Server.Host;
}

std::vector<std::string> RuntimeConfig::AllowedIPsOrDefault() const {
  // An explicit list is returned untouched, whatever the mode and the IPv6 flag say. The flag
  // matters only for the default below.
  if (!Routing.AllowedIPs.empty()) return Routing.AllowedIPs;
  if (qm::text::equalFold(Routing.Mode, "full_tunnel")) {
    if (Routing.IPv6) return {"0.0.0.0/0", "::/0"};
    return {"0.0.0.0/0"};
  }
  // Outside full tunnel there is no default, so an empty result means that no ranges were
  // configured, not that everything is routed.
  return {};
}

// Written by hand because LocalSiteRules is held by pointer, and a generated comparison would
// compare addresses rather than rules. The price is that a field added to RoutingConfig has no
// effect on equality until it is added here too.
bool RoutingConfig::operator==(const RoutingConfig& o) const {
  // Both null counts as equal and one null as different. The second half dereferences both
  // pointers, which is sound only because the first half has already shown that they are null or
  // set together.
  const bool sameRules = (LocalSiteRules == nullptr) == (o.LocalSiteRules == nullptr) &&
                         (LocalSiteRules == nullptr || *LocalSiteRules == *o.LocalSiteRules);
  return sameRules && Mode == o.Mode && AllowLAN == o.AllowLAN && DNSMode == o.DNSMode &&
         AllowedIPs == o.AllowedIPs && IPv6 == o.IPv6 && AppRules == o.AppRules &&
         DomesticBypassDefault == o.DomesticBypassDefault &&
         DomesticDomainSuffixes == o.DomesticDomainSuffixes &&
         DomesticExceptionHosts == o.DomesticExceptionHosts &&
         DomesticIPCIDRs == o.DomesticIPCIDRs && XrayRoutingRules == o.XrayRoutingRules &&
         GeoAssets == o.GeoAssets && GeoRuleSets == o.GeoRuleSets;
}

// ---- Patterns -------------------------------------------------------------------

namespace {

// Each call allocates another RE2, so this is to be called only to initialise a function-local
// static. The language makes that initialisation run once even when several threads arrive
// together.
const re2::RE2& compiled(const char* pattern) {
  // Leaked on purpose: the patterns live for the whole process and are read
  // by any thread, including during static destruction.
  return *new re2::RE2(pattern);
}

}  // namespace

// Accepts 8-4-4-4-12 hex digits in either case: 32 digits and 4 hyphens, 36 characters. Only the
// shape is tested, not the version or variant digits.
const re2::RE2& uuidPattern() {
  static const re2::RE2& p =
      compiled("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return p;
}

// Takes 1 to 128 characters from letters, digits, "_", "." and "-". An empty identifier fails, and
// so does one of 129 characters.
const re2::RE2& runtimeSessionIDPattern() {
  static const re2::RE2& p = compiled("^[A-Za-z0-9_.-]{1,128}$");
  return p;
}

// Matches one label, not a dotted name. The optional group lets a single character pass and forces
// a longer label to end in a letter or digit: "a" and "a-b" match, "a-" and "a.b" do not. Length
// is not limited here.
const re2::RE2& endpointHostLabelPattern() {
  static const re2::RE2& p = compiled("^[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?$");
  return p;
}

// Counts in pairs of hex digits, from none to eight. The empty string therefore matches, "ab12"
// matches as two pairs, "abc" fails for its odd length, and 16 digits is the longest accepted.
const re2::RE2& realityShortIDPattern() {
  static const re2::RE2& p = compiled("^(?:[0-9a-fA-F]{2}){0,8}$");
  return p;
}

// The path must start with "/", and "/" alone is enough. "?" and "#" are not in the set, so a
// query or fragment is refused. A "%" is accepted as a plain character, without a check that two
// hex digits follow it.
const re2::RE2& xhttpPathPattern() {
  static const re2::RE2& p = compiled("^/[A-Za-z0-9._~!$&'()*+,;=:@%/-]*$");
  return p;
}

// The whole text must match, not just a part of it. The length is passed along with the pointer,
// so the view needs no terminating zero.
bool fullMatch(const re2::RE2& pattern, std::string_view text) {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

// ---- JSON form: the records' members ------------------------------------------------

namespace {

// One plain member of a record in the JSON form: its name and the field it
// fills. The writer and the strict reader both go through one table per
// record, so a member is named once and both sides keep its order.
template <class T>
struct FormMember {
  std::string_view name;
  // The alternative held here selects the JSON type on both sides. In writeMembers and readMembers
  // the last else branch stands for the string list, so a further alternative needs its own branch
  // in both.
  std::variant<std::string T::*, bool T::*, std::optional<bool> T::*, std::int64_t T::*,
               std::vector<std::string> T::*>
      field;
};

// N is spelled out at each table and must equal the number of rows. Too many rows fail to compile,
// but too few leave trailing entries with an empty name and a null member pointer, which the walks
// would then use.
template <class T, std::size_t N>
using FormMembers = std::array<FormMember<T>, N>;

// The member names the strict reader allows: a table's, then the record's
// nested members that are read apart.
template <class T, std::size_t N, std::size_t M = 0>
constexpr std::array<std::string_view, N + M> formNames(
    const FormMembers<T, N>& members, std::array<std::string_view, M> nested = {}) {
  // Table names fill the first N places and nested names the M after them. For the survivability
  // record that is 9 + 1 = 10 names, with "ProbeTargets" last. A nested member left out of the
  // second argument would be refused as unknown by the strict reader.
  std::array<std::string_view, N + M> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = members[i].name;
  for (std::size_t i = 0; i < M; ++i) names[N + i] = nested[i];
  return names;
}

// The first column is the name in the JSON text and the second the field, so renaming a field
// leaves the form unchanged, while changing a string breaks the reading of text written earlier.
// Row order is the order of output.
constexpr FormMembers<ServerConfig, 5> kServerMembers{{
    {"ServerID", &ServerConfig::ServerID},
    {"DisplayName", &ServerConfig::DisplayName},
    {"Host", &ServerConfig::Host},
    {"BootstrapIPs", &ServerConfig::BootstrapIPs},
    {"Port", &ServerConfig::Port},
}};

using Survivability = DNSSurvivabilityConfig;
// ProbeTargets is missing from the rows because it is a record of its own. writeDNS and readDNS
// handle it straight after this table, and kSurvivabilityNames adds its name.
constexpr FormMembers<Survivability, 9> kSurvivabilityMembers{{
    {"ContractID", &Survivability::ContractID},
    {"ResolverStrategy", &Survivability::ResolverStrategy},
    {"EncryptedTransportRequired", &Survivability::EncryptedTransportRequired},
    {"PlaintextFallbackAllowed", &Survivability::PlaintextFallbackAllowed},
    {"LeakGuardRequired", &Survivability::LeakGuardRequired},
    {"BootstrapIsolated", &Survivability::BootstrapIsolated},
    {"ConsistencyProbeRequired", &Survivability::ConsistencyProbeRequired},
    {"PollutionNegativeControlRequired", &Survivability::PollutionNegativeControlRequired},
    {"MinResolverQuorum", &Survivability::MinResolverQuorum},
}};

using ProbeTargets = DNSSurvivabilityProbeTargets;
constexpr FormMembers<ProbeTargets, 3> kProbeTargetMembers{{
    {"PublicIP", &ProbeTargets::PublicIP},
    {"ConsistencyDomains", &ProbeTargets::ConsistencyDomains},
    {"EncryptedResolverURLs", &ProbeTargets::EncryptedResolverURLs},
}};

constexpr FormMembers<AppSplitTunnelConfig, 5> kAppRuleMembers{{
    {"Mode", &AppSplitTunnelConfig::Mode},
    {"PackageIDs", &AppSplitTunnelConfig::PackageIDs},
    {"PlatformSupportLevel", &AppSplitTunnelConfig::PlatformSupportLevel},
    {"RuleSource", &AppSplitTunnelConfig::RuleSource},
    {"ValidationErrors", &AppSplitTunnelConfig::ValidationErrors},
}};

constexpr FormMembers<XrayRoutingRule, 4> kXrayRoutingRuleMembers{{
    {"Type", &XrayRoutingRule::Type},
    {"Domain", &XrayRoutingRule::Domain},
    {"IP", &XrayRoutingRule::IP},
    {"OutboundTag", &XrayRoutingRule::OutboundTag},
}};

using GeoAssets = RoutingGeoAssetsConfig;
constexpr FormMembers<GeoAssets, 13> kGeoAssetMembers{{
    {"AssetSetID", &GeoAssets::AssetSetID},
    {"Version", &GeoAssets::Version},
    {"SHA256", &GeoAssets::SHA256},
    {"DownloadURL", &GeoAssets::DownloadURL},
    {"RollbackDownloadURL", &GeoAssets::RollbackDownloadURL},
    {"RollbackVersion", &GeoAssets::RollbackVersion},
    {"RollbackSHA256", &GeoAssets::RollbackSHA256},
    {"PublishedAt", &GeoAssets::PublishedAt},
    {"ExpiresAt", &GeoAssets::ExpiresAt},
    {"MaxAgeSec", &GeoAssets::MaxAgeSec},
    {"RollbackPublishedAt", &GeoAssets::RollbackPublishedAt},
    {"RollbackExpiresAt", &GeoAssets::RollbackExpiresAt},
    {"UpdateChannel", &GeoAssets::UpdateChannel},
}};

constexpr FormMembers<GeoRuleSetFile, 4> kGeoRuleSetFileMembers{{
    {"FileName", &GeoRuleSetFile::FileName},
    {"URL", &GeoRuleSetFile::URL},
    {"SHA256", &GeoRuleSetFile::SHA256},
    {"Size", &GeoRuleSetFile::Size},
}};

// LeakDefense is a nested record with the table below, so it is written and read apart. MTU and
// ConnectTimeoutMS are written even when zero, whereas writeWireGuard leaves its zero numbers out.
constexpr FormMembers<PolicyConfig, 3> kPolicyMembers{{
    {"KillSwitch", &PolicyConfig::KillSwitch},
    {"MTU", &PolicyConfig::MTU},
    {"ConnectTimeoutMS", &PolicyConfig::ConnectTimeoutMS},
}};

using LeakDefense = LeakDefenseConfig;
constexpr FormMembers<LeakDefense, 11> kLeakDefenseMembers{{
    {"StrictDNS", &LeakDefense::StrictDNS},
    {"AllowPlaintextDNSFallback", &LeakDefense::AllowPlaintextDNSFallback},
    {"NormalizeMTU", &LeakDefense::NormalizeMTU},
    {"BlockLocalProxyExposure", &LeakDefense::BlockLocalProxyExposure},
    {"InterfaceVisibility", &LeakDefense::InterfaceVisibility},
    {"AppInventoryPolicy", &LeakDefense::AppInventoryPolicy},
    {"PlatformVPNPermissionDisclosure", &LeakDefense::PlatformVPNPermissionDisclosure},
    {"RouteAssetFreshnessGate", &LeakDefense::RouteAssetFreshnessGate},
    {"BlockSTUNOutsideTunnel", &LeakDefense::BlockSTUNOutsideTunnel},
    {"BrowserWebRTCLeakDisclosure", &LeakDefense::BrowserWebRTCLeakDisclosure},
    {"FailClosedOnUnprovenSplitTunnel", &LeakDefense::FailClosedOnUnprovenSplitTunnel},
}};

constexpr FormMembers<RefreshConfig, 5> kRefreshMembers{{
    {"Strategy", &RefreshConfig::Strategy},
    {"RecommendedAfter", &RefreshConfig::RecommendedAfter},
    {"RecommendedIntervalSec", &RefreshConfig::RecommendedIntervalSec},
    {"RetryAfterSec", &RefreshConfig::RetryAfterSec},
    {"StaleAfter", &RefreshConfig::StaleAfter},
}};

// Transport and Fragment are not rows: the first is a nested record that is present in every
// written form, the second an optional one written as null when unset.
constexpr FormMembers<XrayConfig, 9> kXrayMembers{{
    {"UUID", &XrayConfig::UUID},
    {"Flow", &XrayConfig::Flow},
    {"Security", &XrayConfig::Security},
    {"ServerName", &XrayConfig::ServerName},
    {"PublicKey", &XrayConfig::PublicKey},
    {"ShortID", &XrayConfig::ShortID},
    {"Fingerprint", &XrayConfig::Fingerprint},
    {"ALPN", &XrayConfig::ALPN},
    {"SpiderX", &XrayConfig::SpiderX},
}};

constexpr FormMembers<XrayTransportConfig, 5> kXrayTransportMembers{{
    {"Network", &XrayTransportConfig::Network},
    {"Mode", &XrayTransportConfig::Mode},
    {"Path", &XrayTransportConfig::Path},
    {"ServiceName", &XrayTransportConfig::ServiceName},
    {"MultiMode", &XrayTransportConfig::MultiMode},
}};

// These names are lower case in the form, unlike those in the other tables, so they cannot be
// derived from the field names.
constexpr FormMembers<XrayFragmentConfig, 3> kXrayFragmentMembers{{
    {"packets", &XrayFragmentConfig::Packets},
    {"length", &XrayFragmentConfig::Length},
    {"interval", &XrayFragmentConfig::Interval},
}};

}  // namespace

// ---- JSON form: writing ---------------------------------------------------------

namespace {

// Builds one JSON object member by member.
class ObjectOut {
 public:
  // The object lives as long as this instance: the constructor writes "{" and the destructor "}".
  // A nested instance must be gone before the parent writes its next member, or that member lands
  // inside the nested object.
  explicit ObjectOut(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectOut() { out_ += '}'; }
  // A copy would run the destructor a second time and write an extra "}" into the shared string.
  ObjectOut(const ObjectOut&) = delete;
  ObjectOut& operator=(const ObjectOut&) = delete;

  // Writes the separator, the quoted name and the colon, then hands back the buffer so that the
  // caller can append the value. Exactly one value must follow each call. Two members come out as
  // {"a":1,"b":2}, the comma being written before every member but the first.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += qm::json::quoteValueString(name);
    out_ += ':';
    return out_;
  }
  void text(std::string_view name, std::string_view v) {
    key(name) += qm::json::quoteValueString(v);
  }
  void boolean(std::string_view name, bool v) { key(name) += v ? "true" : "false"; }
  // Keeps three states apart: unset becomes null, so a setting that was never given is not
  // confused with an explicit false.
  void flag(std::string_view name, const std::optional<bool>& v) {
    key(name) += v ? (*v ? "true" : "false") : "null";
  }
  void integer(std::string_view name, std::int64_t v) { key(name) += std::to_string(v); }
  void textList(std::string_view name, const std::vector<std::string>& v) {
    std::string& o = key(name);
    o += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) o += ',';
      o += qm::json::quoteValueString(v[i]);
    }
    o += ']';
  }
  // Appends the text unchecked, so it must be one complete JSON value. Empty text would leave a
  // name without a value and spoil the whole document.
  void raw(std::string_view name, std::string_view json) { key(name) += json; }
  void null(std::string_view name) { key(name) += "null"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes every member of a table, in its order, each as its type is written.
template <class T, std::size_t N>
void writeMembers(ObjectOut& o, const FormMembers<T, N>& members, const T& from) {
  for (const FormMember<T>& m : members) {
    // The visitor is compiled once for each pointer type, and if constexpr keeps only the branch
    // that fits the type, so the other calls need not compile for it.
    std::visit(
        [&](auto field) {
          using V = std::remove_cvref_t<decltype(from.*field)>;
          if constexpr (std::is_same_v<V, std::string>) {
            o.text(m.name, from.*field);
          } else if constexpr (std::is_same_v<V, bool>) {
            o.boolean(m.name, from.*field);
          } else if constexpr (std::is_same_v<V, std::optional<bool>>) {
            o.flag(m.name, from.*field);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            o.integer(m.name, from.*field);
          } else {
            o.textList(m.name, from.*field);
          }
        },
        m.field);
  }
}

// Suits records whose table is the whole object, since the brace closes on return. A record with
// further nested members opens its own ObjectOut and calls writeMembers instead, as writePolicy
// does.
template <class T, std::size_t N>
void writeRecord(std::string& out, const FormMembers<T, N>& members, const T& from) {
  ObjectOut o(out);
  writeMembers(o, members, from);
}

// Places the brackets and commas itself, so the callback must append just the one value for its
// item. An empty vector gives "[]".
template <class T, class F>
void writeList(std::string& out, const std::vector<T>& items, F&& write) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write(out, items[i]);
  }
  out += ']';
}

void writeLocalSiteRules(std::string& out, const LocalSiteRules& r) {
  ObjectOut o(out);
  o.text("contract", r.Contract);
  o.text("mode", r.Mode);
  writeList(o.key("rules"), r.Rules, [](std::string& s, const LocalSiteRule& rule) {
    ObjectOut ro(s);
    ro.text("action", rule.Action);
    // The three match lists are left out when empty, while "action" is written for every rule. A
    // rule with only a suffix list thus has two members.
    if (!rule.Domain.empty()) ro.textList("domain", rule.Domain);
    if (!rule.DomainSuffix.empty()) ro.textList("domain_suffix", rule.DomainSuffix);
    if (!rule.IPCIDR.empty()) ro.textList("ip_cidr", rule.IPCIDR);
  });
}

// The keys go into the text as they are, so whatever holds the result of MarshalJSON holds the
// private key as well.
void writeWireGuard(std::string& out, const WireGuardConfig& w) {
  ObjectOut o(out);
  o.text("private_key", w.PrivateKey);
  o.text("public_key", w.PublicKey);
  if (!w.PresharedKey.empty()) o.text("preshared_key", w.PresharedKey);
  o.textList("addresses", w.Addresses);
  o.textList("allowed_ips", w.AllowedIPs);
  o.textList("dns", w.DNS);
  // Zero is treated as unset and left out: a keepalive of 25 is written, 0 is not. An explicit
  // zero and a missing value therefore look the same in the form.
  if (w.PersistentKeepalive != 0) o.integer("persistent_keepalive", w.PersistentKeepalive);
  if (w.MTU != 0) o.integer("mtu", w.MTU);
}

void writeDNS(std::string& out, const DNSConfig& d) {
  ObjectOut o(out);
  if (d.Filtering) {
    o.raw("Filtering", d.Filtering->MarshalJSON());
  } else {
    o.null("Filtering");
  }
  o.text("Mode", d.Mode);
  o.textList("Servers", d.Servers);
  o.text("ProfileID", d.ProfileID);
  o.flag("LeakGuard", d.LeakGuard);
  o.flag("AllowPlaintextFallback", d.AllowPlaintextFallback);
  o.textList("BootstrapServers", d.BootstrapServers);
  o.textList("SecureServers", d.SecureServers);
  if (!d.Survivability) {
    o.null("Survivability");
    // Leaving early still gives a complete object, because the destructor of `o` writes the
    // closing brace.
    return;
  }
  const DNSSurvivabilityConfig& s = *d.Survivability;
  // Declared after `o` and so destroyed before it, which puts the two closing braces in the right
  // order. Nothing may be written through `o` from here on, as the nested object stays open until
  // the function ends.
  ObjectOut so(o.key("Survivability"));
  writeMembers(so, kSurvivabilityMembers, s);
  writeRecord(so.key("ProbeTargets"), kProbeTargetMembers, s.ProbeTargets);
}

void writeRouting(std::string& out, const RoutingConfig& r) {
  ObjectOut o(out);
  o.text("Mode", r.Mode);
  o.boolean("AllowLAN", r.AllowLAN);
  o.text("DNSMode", r.DNSMode);
  o.textList("AllowedIPs", r.AllowedIPs);
  o.boolean("IPv6", r.IPv6);
  writeRecord(o.key("AppRules"), kAppRuleMembers, r.AppRules);
  // Unset blocks are written as null rather than dropped, so the set of members in the routing
  // object is the same for every configuration.
  if (r.LocalSiteRules) {
    writeLocalSiteRules(o.key("LocalSiteRules"), *r.LocalSiteRules);
  } else {
    o.null("LocalSiteRules");
  }
  o.flag("DomesticBypassDefault", r.DomesticBypassDefault);
  o.textList("DomesticDomainSuffixes", r.DomesticDomainSuffixes);
  o.textList("DomesticExceptionHosts", r.DomesticExceptionHosts);
  o.textList("DomesticIPCIDRs", r.DomesticIPCIDRs);
  writeList(o.key("XrayRoutingRules"), r.XrayRoutingRules,
            [](std::string& s, const XrayRoutingRule& rule) {
              writeRecord(s, kXrayRoutingRuleMembers, rule);
            });
  if (r.GeoAssets) {
    writeRecord(o.key("GeoAssets"), kGeoAssetMembers, *r.GeoAssets);
  } else {
    o.null("GeoAssets");
  }
  if (r.GeoRuleSets) {
    const GeoRuleSets& g = *r.GeoRuleSets;
    // The enclosing if block ends the life of `geo` and with it closes the nested object. A member
    // added to the routing object after this belongs outside that block.
    ObjectOut geo(o.key("GeoRuleSets"));
    writeList(geo.key("Files"), g.Files, [](std::string& s, const GeoRuleSetFile& f) {
      writeRecord(s, kGeoRuleSetFileMembers, f);
    });
    geo.textList("ProxyGeosite", g.ProxyGeosite);
    geo.textList("DirectGeosite", g.DirectGeosite);
    geo.textList("DirectGeoip", g.DirectGeoip);
  } else {
    o.null("GeoRuleSets");
  }
}

void writePolicy(std::string& out, const PolicyConfig& p) {
  ObjectOut o(out);
  writeMembers(o, kPolicyMembers, p);
  // Goes through `o.key`, so the nested record follows the table's members, and kPolicyNames has
  // to list the name for the reader.
  writeRecord(o.key("LeakDefense"), kLeakDefenseMembers, p.LeakDefense);
}

void writeXray(std::string& out, const XrayConfig& x) {
  ObjectOut o(out);
  writeMembers(o, kXrayMembers, x);
  writeRecord(o.key("Transport"), kXrayTransportMembers, x.Transport);
  if (x.Fragment) {
    writeRecord(o.key("Fragment"), kXrayFragmentMembers, *x.Fragment);
  } else {
    o.null("Fragment");
  }
}

}  // namespace

std::string RuntimeConfig::MarshalJSON() const {
  std::string out;
  {
    // The extra block around this is needed: `o` must be destroyed, and so write the final "}",
    // before `out` is returned. With the return inside the block, the result could be taken before
    // the brace was added.
    ObjectOut o(out);
    o.text("Source", Source);
    o.text("PrivateProfileID", PrivateProfileID);
    // An empty text means there is no transport. It has to be skipped, since raw would otherwise
    // write a name with no value after it.
    if (!SignedTransport.empty()) o.raw("SignedTransport", SignedTransport);
    o.text("ExecutionLane", ExecutionLane);
    o.boolean("WindowsNativeTUN", WindowsNativeTUN);
    o.text("Schema", Schema);
    o.text("SessionID", SessionID);
    o.text("Protocol", Protocol);
    writeRecord(o.key("Server"), kServerMembers, Server);
    writeDNS(o.key("DNS"), DNS);
    writeRouting(o.key("Routing"), Routing);
    writePolicy(o.key("Policy"), Policy);
    writeRecord(o.key("Refresh"), kRefreshMembers, Refresh);
    if (Xray) {
      writeXray(o.key("Xray"), *Xray);
    } else {
      o.null("Xray");
    }
    if (AWG) {
      // The engine block is written by its own type, and decodeStrict likewise hands its raw text
      // back to that type, so its member names are not known here.
      o.raw("AWG", AWG->MarshalJSON());
    } else {
      o.null("AWG");
    }
    if (WireGuard) {
      writeWireGuard(o.key("WireGuard"), *WireGuard);
    } else {
      o.null("WireGuard");
    }
  }
  return out;
}

// ---- JSON form: reading -----------------------------------------------------------

namespace {
// Named, since the bundle reader has helpers of the same names.
namespace json_form {

using qm::json::ObjectReader;

// The JSON form is read strictly: a member the record does not know fails.
const qm::json::BindOptions kStrict{.refuseUnknown = true};

// Reads every member of a table into `into`, each as its type is read.
template <class T, std::size_t N>
void readMembers(const ObjectReader& r, const FormMembers<T, N>& members, T& into) {
  for (const FormMember<T>& m : members) {
    std::visit(
        [&](auto field) {
          // Bound by reference so that the assignment below reaches the record. No read is checked
          // at this point; decodeStrict asks the reader once, after the form has been read.
          auto& v = into.*field;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            v = r.text(m.name);
          } else if constexpr (std::is_same_v<V, bool>) {
            v = r.boolean(m.name);
          } else if constexpr (std::is_same_v<V, std::optional<bool>>) {
            v = r.flag(m.name);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            v = r.int64(m.name);
          } else {
            v = r.textList(m.name);
          }
        },
        m.field);
  }
}

template <class T, std::size_t N>
T readRecord(const ObjectReader& r, const FormMembers<T, N>& members) {
  // Fields outside the table keep their defaults. Callers such as readPolicy and readXray fill the
  // nested ones afterwards.
  T v;
  readMembers(r, members, v);
  return v;
}

// The names each record's strict reader allows.
constexpr auto kServerNames = formNames(kServerMembers);
constexpr auto kSurvivabilityNames =
    formNames(kSurvivabilityMembers, std::array<std::string_view, 1>{"ProbeTargets"});
constexpr auto kProbeTargetNames = formNames(kProbeTargetMembers);
constexpr auto kAppRuleNames = formNames(kAppRuleMembers);
constexpr auto kXrayRoutingRuleNames = formNames(kXrayRoutingRuleMembers);
constexpr auto kGeoAssetNames = formNames(kGeoAssetMembers);
constexpr auto kGeoRuleSetFileNames = formNames(kGeoRuleSetFileMembers);
constexpr auto kPolicyNames =
    formNames(kPolicyMembers, std::array<std::string_view, 1>{"LeakDefense"});
constexpr auto kLeakDefenseNames = formNames(kLeakDefenseMembers);
constexpr auto kRefreshNames = formNames(kRefreshMembers);
// Both nested names are listed because writeXray writes both, "Fragment" even when it is null.
constexpr auto kXrayNames =
    formNames(kXrayMembers, std::array<std::string_view, 2>{"Transport", "Fragment"});
constexpr auto kXrayTransportNames = formNames(kXrayTransportMembers);
constexpr auto kXrayFragmentNames = formNames(kXrayFragmentMembers);

// The counterpart of DNSFiltering::MarshalJSON, which writeDNS calls. No table ties the two
// together, so the names here must be kept equal to those written there.
DNSFiltering readDNSFiltering(const ObjectReader& r) {
  DNSFiltering d;
  d.Profile = r.text("profile");
  d.Version = r.int64("version");
  d.Fallback = r.text("fallback");
  for (const auto& g :
       r.objectList("resolver_groups", {"profile", "secure_servers", "bootstrap_servers"})) {
    // The reference holds only until the next emplace_back may move the elements, so it is used
    // within this one turn of the loop.
    DNSResolverGroup& group = d.ResolverGroups.emplace_back();
    group.Profile = g.text("profile");
    group.SecureServers = g.textList("secure_servers");
    group.BootstrapServers = g.textList("bootstrap_servers");
  }
  return d;
}

DNSConfig readDNS(const ObjectReader& r) {
  DNSConfig d;
  // The optional is set only when the object is present. Otherwise it stays empty, and writeDNS
  // writes it back as null.
  if (auto f = r.object("Filtering", {"profile", "version", "fallback", "resolver_groups"});
      f.present()) {
    d.Filtering = readDNSFiltering(f);
  }
  d.Mode = r.text("Mode");
  d.Servers = r.textList("Servers");
  d.ProfileID = r.text("ProfileID");
  d.LeakGuard = r.flag("LeakGuard");
  d.AllowPlaintextFallback = r.flag("AllowPlaintextFallback");
  d.BootstrapServers = r.textList("BootstrapServers");
  d.SecureServers = r.textList("SecureServers");
  if (auto sr = r.object("Survivability", kSurvivabilityNames); sr.present()) {
    DNSSurvivabilityConfig& s = d.Survivability.emplace();
    readMembers(sr, kSurvivabilityMembers, s);
    // Read without a presence test, since ProbeTargets is a plain field of the record and not an
    // optional one.
    s.ProbeTargets = readRecord(sr.object("ProbeTargets", kProbeTargetNames), kProbeTargetMembers);
  }
  return d;
}

// The rules are filled through a mutable pointer and handed out as const. Copies of the routing
// configuration can then share one block without one of them changing it for the others.
std::shared_ptr<const LocalSiteRules> readLocalSiteRules(const ObjectReader& r) {
  auto rules = std::make_shared<LocalSiteRules>();
  rules->Contract = r.text("contract");
  rules->Mode = r.text("mode");
  for (const auto& rr : r.objectList("rules", {"action", "domain", "domain_suffix", "ip_cidr"})) {
    LocalSiteRule& rule = rules->Rules.emplace_back();
    rule.Action = rr.text("action");
    rule.Domain = rr.textList("domain");
    rule.DomainSuffix = rr.textList("domain_suffix");
    rule.IPCIDR = rr.textList("ip_cidr");
  }
  return rules;
}

RoutingConfig readRouting(const ObjectReader& r) {
  RoutingConfig c;
  c.Mode = r.text("Mode");
  c.AllowLAN = r.boolean("AllowLAN");
  c.DNSMode = r.text("DNSMode");
  c.AllowedIPs = r.textList("AllowedIPs");
  c.IPv6 = r.boolean("IPv6");
  c.AppRules = readRecord(r.object("AppRules", kAppRuleNames), kAppRuleMembers);
  if (auto lr = r.object("LocalSiteRules", {"contract", "mode", "rules"}); lr.present()) {
    c.LocalSiteRules = readLocalSiteRules(lr);
  }
  c.DomesticBypassDefault = r.flag("DomesticBypassDefault");
  c.DomesticDomainSuffixes = r.textList("DomesticDomainSuffixes");
  c.DomesticExceptionHosts = r.textList("DomesticExceptionHosts");
  c.DomesticIPCIDRs = r.textList("DomesticIPCIDRs");
  // The order of the array is kept, and equality of two routing configurations depends on it,
  // since the rules are compared as vectors.
  for (const auto& xr : r.objectList("XrayRoutingRules", kXrayRoutingRuleNames)) {
    c.XrayRoutingRules.push_back(readRecord(xr, kXrayRoutingRuleMembers));
  }
  if (auto gr = r.object("GeoAssets", kGeoAssetNames); gr.present()) {
    c.GeoAssets = readRecord(gr, kGeoAssetMembers);
  }
  auto sr = r.object("GeoRuleSets", {"Files", "ProxyGeosite", "DirectGeosite", "DirectGeoip"});
  if (sr.present()) {
    GeoRuleSets& g = c.GeoRuleSets.emplace();
    for (const auto& fr : sr.objectList("Files", kGeoRuleSetFileNames)) {
      g.Files.push_back(readRecord(fr, kGeoRuleSetFileMembers));
    }
    g.ProxyGeosite = sr.textList("ProxyGeosite");
    g.DirectGeosite = sr.textList("DirectGeosite");
    g.DirectGeoip = sr.textList("DirectGeoip");
  }
  return c;
}

PolicyConfig readPolicy(const ObjectReader& r) {
  PolicyConfig p = readRecord(r, kPolicyMembers);
  // The second step is needed because readRecord fills only the table's three fields; without it
  // the leak-defence settings would silently stay at their defaults.
  p.LeakDefense = readRecord(r.object("LeakDefense", kLeakDefenseNames), kLeakDefenseMembers);
  return p;
}

XrayConfig readXray(const ObjectReader& r) {
  XrayConfig x = readRecord(r, kXrayMembers);
  x.Transport = readRecord(r.object("Transport", kXrayTransportNames), kXrayTransportMembers);
  if (auto fr = r.object("Fragment", kXrayFragmentNames); fr.present()) {
    x.Fragment = readRecord(fr, kXrayFragmentMembers);
  }
  return x;
}

WireGuardConfig readWireGuard(const ObjectReader& r) {
  WireGuardConfig w;
  w.PrivateKey = r.text("private_key");
  w.PublicKey = r.text("public_key");
  // This one, the keepalive and the MTU may be missing from written text, as writeWireGuard omits
  // them when empty or zero. They are read with no presence test.
  w.PresharedKey = r.text("preshared_key");
  w.Addresses = r.textList("addresses");
  w.AllowedIPs = r.textList("allowed_ips");
  w.DNS = r.textList("dns");
  w.PersistentKeepalive = r.int64("persistent_keepalive");
  w.MTU = r.int64("mtu");
  return w;
}

// Strict reading of the whole form; the engine block "AWG" goes through the
// AmneziaWG decoder of the configuration's branch.
qm::Result<RuntimeConfig> decodeStrict(std::string_view json, bool privateSource) {
  // Parses a copy of the text, and `doc` stays in scope for as long as the readers built on its
  // root are in use.
  auto doc = qm::json::parse(std::string(json));
  if (!doc) return qm::fail(doc.error());
  // These 16 names must cover everything MarshalJSON writes. A member added to the writer but not
  // here would make the configuration's own output fail to decode.
  ObjectReader r(doc->root(), kStrict,
                 {"Source", "PrivateProfileID", "SignedTransport", "ExecutionLane",
                  "WindowsNativeTUN", "Schema", "SessionID", "Protocol", "Server", "DNS", "Routing",
                  "Policy", "Refresh", "Xray", "AWG", "WireGuard"});
  RuntimeConfig c;
  c.Source = r.text("Source");
  c.PrivateProfileID = r.text("PrivateProfileID");
  // Kept as raw JSON text rather than as fields. A missing member becomes the empty string, which
  // MarshalJSON skips, so absence survives a round trip.
  c.SignedTransport = std::string(r.raw("SignedTransport").value_or(""));
  c.ExecutionLane = r.text("ExecutionLane");
  c.WindowsNativeTUN = r.boolean("WindowsNativeTUN");
  c.Schema = r.text("Schema");
  c.SessionID = r.text("SessionID");
  c.Protocol = r.text("Protocol");
  c.Server = readRecord(r.object("Server", kServerNames), kServerMembers);
  c.DNS = readDNS(r.object(
      "DNS", {"Filtering", "Mode", "Servers", "ProfileID", "LeakGuard", "AllowPlaintextFallback",
              "BootstrapServers", "SecureServers", "Survivability"}));
  c.Routing = readRouting(r.object(
      "Routing", {"Mode", "AllowLAN", "DNSMode", "AllowedIPs", "IPv6", "AppRules", "LocalSiteRules",
                  "DomesticBypassDefault", "DomesticDomainSuffixes", "DomesticExceptionHosts",
                  "DomesticIPCIDRs", "XrayRoutingRules", "GeoAssets", "GeoRuleSets"}));
  c.Policy = readPolicy(r.object("Policy", kPolicyNames));
  c.Refresh = readRecord(r.object("Refresh", kRefreshNames), kRefreshMembers);
  if (auto xr = r.object("Xray", kXrayNames); xr.present()) {
    c.Xray = readXray(xr);
  }
  if (auto wr = r.object("WireGuard", {"private_key", "public_key", "preshared_key", "addresses",
                                       "allowed_ips", "dns", "persistent_keepalive", "mtu"});
      wr.present()) {
    c.WireGuard = readWireGuard(wr);
  }
  // One check covers the reads above, so a wrong type or an unknown member is found only now and
  // the partly filled `c` is dropped. It comes before the engine block is decoded, so that step
  // starts only from a form that was read without error.
  if (!r.ok()) return qm::fail("invalid runtime configuration form");
  // Trimmed so that the comparison with "null" is exact. A missing member and a null one both
  // leave AWG unset; anything else, such as "{}", goes to the decoder.
  const std::string awgRaw = qm::text::trimSpace(r.raw("AWG").value_or(""));
  if (!awgRaw.empty() && awgRaw != "null") {
    AWGConfig awg;
    // Two different methods whose names differ only in the case of the first letter: the private
    // source takes the two-argument one, every other source the plain one.
    auto st = privateSource ? awg.unmarshalJSON(awgRaw, true) : awg.UnmarshalJSON(awgRaw);
    if (!st) return qm::fail(st.error());
    c.AWG = std::move(awg);
  }
  return c;
}

}  // namespace json_form
}  // namespace

// Parses the text twice, first for the source and then strictly as a whole. The object is assigned
// only after the strict pass succeeds, so a failure leaves it as it was. Callers get one of two
// fixed codes, and the detail from decodeStrict is dropped.
qm::Status RuntimeConfig::UnmarshalJSON(std::string_view json) {
  // The source decides how the rest is read, so it is read first, from the
  // first JSON value alone.
  std::string source;
  {
    qm::json::ParseOptions first;
    // Text after the first value does not stop this pass. The source is then already known when
    // the strict pass judges the whole text, and a failure there can carry the code that belongs
    // to that source.
    first.allowTrailing = true;
    auto doc = qm::json::parse(std::string(json), first);
    if (!doc) return qm::fail("runtime_config_invalid");
    // No list of names is given, because only one member is wanted here and judging the others is
    // left to the strict pass.
    qm::json::ObjectReader r(doc->root(), qm::json::BindOptions{});
    source = r.text("Source");
    if (!r.ok()) return qm::fail("runtime_config_invalid");
  }
  // An exact comparison: a source that is missing or spelled in another letter case counts as not
  // private, and its failures are reported as "runtime_config_invalid".
  const bool privateSource = source == kRuntimeSourcePrivateProfile;
  auto decoded = json_form::decodeStrict(json, privateSource);
  if (!decoded)
    return qm::fail(privateSource ? "private_profile_invalid" : "runtime_config_invalid");
  *this = std::move(*decoded);
  return {};
}

}  // namespace desktopruntime
