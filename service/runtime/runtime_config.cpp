#include "service/runtime/runtime_config.hpp"

#include <re2/re2.h>

#include <utility>

#include "common/json/bind.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"

namespace desktopruntime {

using qm::json::Value;

// ---- Predicates ---------------------------------------------------------------

bool IsSmartAWGExecution(std::string_view protocol, std::string_view routingMode,
                         std::string_view executionEngine) {
  return protocol == "amneziawg" && routingMode == "smart_tunnel" && executionEngine == "xray-awg";
}

bool UsesRoutingCoreExecution(std::string_view protocol, std::string_view routingMode,
                              std::string_view executionEngine) {
  return protocol == "xray.reality" || protocol == "wireguard" ||
         IsSmartAWGExecution(protocol, routingMode, executionEngine);
}

bool RuntimeConfig::IsSmartAWG() const {
  return Protocol == "amneziawg" && Routing.Mode == "smart_tunnel" && ExecutionLane == "xray-awg";
}

bool RuntimeConfig::IsPrivateProfile() const {
  return Source == kRuntimeSourcePrivateProfile && Schema == kPrivateProfileSchema;
}

std::string RuntimeConfig::SelectedEndpointHost() const {
  if (!Server.BootstrapIPs.empty()) return Server.BootstrapIPs.front();
  return Server.Host;
}

std::vector<std::string> RuntimeConfig::AllowedIPsOrDefault() const {
  if (!Routing.AllowedIPs.empty()) return Routing.AllowedIPs;
  if (qm::text::equalFold(Routing.Mode, "full_tunnel")) {
    if (Routing.IPv6) return {"0.0.0.0/0", "::/0"};
    return {"0.0.0.0/0"};
  }
  return {};
}

bool RoutingConfig::operator==(const RoutingConfig& o) const {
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

const re2::RE2& compiled(const char* pattern) {
  // Leaked on purpose: the patterns live for the whole process and are read
  // by any thread, including during static destruction.
  return *new re2::RE2(pattern);
}

}  // namespace

const re2::RE2& uuidPattern() {
  static const re2::RE2& p =
      compiled("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return p;
}

const re2::RE2& runtimeSessionIDPattern() {
  static const re2::RE2& p = compiled("^[A-Za-z0-9_.-]{1,128}$");
  return p;
}

const re2::RE2& endpointHostLabelPattern() {
  static const re2::RE2& p = compiled("^[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?$");
  return p;
}

const re2::RE2& realityShortIDPattern() {
  static const re2::RE2& p = compiled("^(?:[0-9a-fA-F]{2}){0,8}$");
  return p;
}

const re2::RE2& xhttpPathPattern() {
  static const re2::RE2& p = compiled("^/[A-Za-z0-9._~!$&'()*+,;=:@%/-]*$");
  return p;
}

bool fullMatch(const re2::RE2& pattern, std::string_view text) {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

// ---- JSON form: writing ---------------------------------------------------------

namespace {

// Builds one JSON object member by member.
class ObjectOut {
 public:
  explicit ObjectOut(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectOut() { out_ += '}'; }
  ObjectOut(const ObjectOut&) = delete;
  ObjectOut& operator=(const ObjectOut&) = delete;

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
  void raw(std::string_view name, std::string_view json) { key(name) += json; }
  void null(std::string_view name) { key(name) += "null"; }

 private:
  std::string& out_;
  bool first_ = true;
};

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
    if (!rule.Domain.empty()) ro.textList("domain", rule.Domain);
    if (!rule.DomainSuffix.empty()) ro.textList("domain_suffix", rule.DomainSuffix);
    if (!rule.IPCIDR.empty()) ro.textList("ip_cidr", rule.IPCIDR);
  });
}

void writeWireGuard(std::string& out, const WireGuardConfig& w) {
  ObjectOut o(out);
  o.text("private_key", w.PrivateKey);
  o.text("public_key", w.PublicKey);
  if (!w.PresharedKey.empty()) o.text("preshared_key", w.PresharedKey);
  o.textList("addresses", w.Addresses);
  o.textList("allowed_ips", w.AllowedIPs);
  o.textList("dns", w.DNS);
  if (w.PersistentKeepalive != 0) o.integer("persistent_keepalive", w.PersistentKeepalive);
  if (w.MTU != 0) o.integer("mtu", w.MTU);
}

void writeServer(std::string& out, const ServerConfig& s) {
  ObjectOut o(out);
  o.text("ServerID", s.ServerID);
  o.text("DisplayName", s.DisplayName);
  o.text("Host", s.Host);
  o.textList("BootstrapIPs", s.BootstrapIPs);
  o.integer("Port", s.Port);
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
    return;
  }
  const DNSSurvivabilityConfig& s = *d.Survivability;
  ObjectOut so(o.key("Survivability"));
  so.text("ContractID", s.ContractID);
  so.text("ResolverStrategy", s.ResolverStrategy);
  so.boolean("EncryptedTransportRequired", s.EncryptedTransportRequired);
  so.boolean("PlaintextFallbackAllowed", s.PlaintextFallbackAllowed);
  so.boolean("LeakGuardRequired", s.LeakGuardRequired);
  so.boolean("BootstrapIsolated", s.BootstrapIsolated);
  so.boolean("ConsistencyProbeRequired", s.ConsistencyProbeRequired);
  so.boolean("PollutionNegativeControlRequired", s.PollutionNegativeControlRequired);
  so.integer("MinResolverQuorum", s.MinResolverQuorum);
  ObjectOut po(so.key("ProbeTargets"));
  po.textList("PublicIP", s.ProbeTargets.PublicIP);
  po.textList("ConsistencyDomains", s.ProbeTargets.ConsistencyDomains);
  po.textList("EncryptedResolverURLs", s.ProbeTargets.EncryptedResolverURLs);
}

void writeRouting(std::string& out, const RoutingConfig& r) {
  ObjectOut o(out);
  o.text("Mode", r.Mode);
  o.boolean("AllowLAN", r.AllowLAN);
  o.text("DNSMode", r.DNSMode);
  o.textList("AllowedIPs", r.AllowedIPs);
  o.boolean("IPv6", r.IPv6);
  {
    ObjectOut ao(o.key("AppRules"));
    ao.text("Mode", r.AppRules.Mode);
    ao.textList("PackageIDs", r.AppRules.PackageIDs);
    ao.text("PlatformSupportLevel", r.AppRules.PlatformSupportLevel);
    ao.text("RuleSource", r.AppRules.RuleSource);
    ao.textList("ValidationErrors", r.AppRules.ValidationErrors);
  }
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
              ObjectOut ro(s);
              ro.text("Type", rule.Type);
              ro.textList("Domain", rule.Domain);
              ro.textList("IP", rule.IP);
              ro.text("OutboundTag", rule.OutboundTag);
            });
  if (r.GeoAssets) {
    const RoutingGeoAssetsConfig& g = *r.GeoAssets;
    ObjectOut geo(o.key("GeoAssets"));
    geo.text("AssetSetID", g.AssetSetID);
    geo.integer("Version", g.Version);
    geo.text("SHA256", g.SHA256);
    geo.text("DownloadURL", g.DownloadURL);
    geo.text("RollbackDownloadURL", g.RollbackDownloadURL);
    geo.integer("RollbackVersion", g.RollbackVersion);
    geo.text("RollbackSHA256", g.RollbackSHA256);
    geo.text("PublishedAt", g.PublishedAt);
    geo.text("ExpiresAt", g.ExpiresAt);
    geo.integer("MaxAgeSec", g.MaxAgeSec);
    geo.text("RollbackPublishedAt", g.RollbackPublishedAt);
    geo.text("RollbackExpiresAt", g.RollbackExpiresAt);
    geo.text("UpdateChannel", g.UpdateChannel);
  } else {
    o.null("GeoAssets");
  }
  if (r.GeoRuleSets) {
    const GeoRuleSets& g = *r.GeoRuleSets;
    ObjectOut geo(o.key("GeoRuleSets"));
    writeList(geo.key("Files"), g.Files, [](std::string& s, const GeoRuleSetFile& f) {
      ObjectOut fo(s);
      fo.text("FileName", f.FileName);
      fo.text("URL", f.URL);
      fo.text("SHA256", f.SHA256);
      fo.integer("Size", f.Size);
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
  o.boolean("KillSwitch", p.KillSwitch);
  o.integer("MTU", p.MTU);
  o.integer("ConnectTimeoutMS", p.ConnectTimeoutMS);
  const LeakDefenseConfig& l = p.LeakDefense;
  ObjectOut lo(o.key("LeakDefense"));
  lo.flag("StrictDNS", l.StrictDNS);
  lo.flag("AllowPlaintextDNSFallback", l.AllowPlaintextDNSFallback);
  lo.flag("NormalizeMTU", l.NormalizeMTU);
  lo.flag("BlockLocalProxyExposure", l.BlockLocalProxyExposure);
  lo.text("InterfaceVisibility", l.InterfaceVisibility);
  lo.text("AppInventoryPolicy", l.AppInventoryPolicy);
  lo.flag("PlatformVPNPermissionDisclosure", l.PlatformVPNPermissionDisclosure);
  lo.flag("RouteAssetFreshnessGate", l.RouteAssetFreshnessGate);
  lo.flag("BlockSTUNOutsideTunnel", l.BlockSTUNOutsideTunnel);
  lo.flag("BrowserWebRTCLeakDisclosure", l.BrowserWebRTCLeakDisclosure);
  lo.flag("FailClosedOnUnprovenSplitTunnel", l.FailClosedOnUnprovenSplitTunnel);
}

void writeRefresh(std::string& out, const RefreshConfig& r) {
  ObjectOut o(out);
  o.text("Strategy", r.Strategy);
  o.text("RecommendedAfter", r.RecommendedAfter);
  o.integer("RecommendedIntervalSec", r.RecommendedIntervalSec);
  o.integer("RetryAfterSec", r.RetryAfterSec);
  o.text("StaleAfter", r.StaleAfter);
}

void writeXray(std::string& out, const XrayConfig& x) {
  ObjectOut o(out);
  o.text("UUID", x.UUID);
  o.text("Flow", x.Flow);
  o.text("Security", x.Security);
  o.text("ServerName", x.ServerName);
  o.text("PublicKey", x.PublicKey);
  o.text("ShortID", x.ShortID);
  o.text("Fingerprint", x.Fingerprint);
  o.textList("ALPN", x.ALPN);
  o.text("SpiderX", x.SpiderX);
  {
    ObjectOut to(o.key("Transport"));
    to.text("Network", x.Transport.Network);
    to.text("Mode", x.Transport.Mode);
    to.text("Path", x.Transport.Path);
    to.text("ServiceName", x.Transport.ServiceName);
    to.boolean("MultiMode", x.Transport.MultiMode);
  }
  if (x.Fragment) {
    ObjectOut fo(o.key("Fragment"));
    fo.text("packets", x.Fragment->Packets);
    fo.text("length", x.Fragment->Length);
    fo.text("interval", x.Fragment->Interval);
  } else {
    o.null("Fragment");
  }
}

}  // namespace

std::string RuntimeConfig::MarshalJSON() const {
  std::string out;
  {
    ObjectOut o(out);
    o.text("Source", Source);
    o.text("PrivateProfileID", PrivateProfileID);
    if (!SignedTransport.empty()) o.raw("SignedTransport", SignedTransport);
    o.text("ExecutionLane", ExecutionLane);
    o.boolean("WindowsNativeTUN", WindowsNativeTUN);
    o.text("Schema", Schema);
    o.text("SessionID", SessionID);
    o.text("Protocol", Protocol);
    writeServer(o.key("Server"), Server);
    writeDNS(o.key("DNS"), DNS);
    writeRouting(o.key("Routing"), Routing);
    writePolicy(o.key("Policy"), Policy);
    writeRefresh(o.key("Refresh"), Refresh);
    if (Xray) {
      writeXray(o.key("Xray"), *Xray);
    } else {
      o.null("Xray");
    }
    if (AWG) {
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

ServerConfig readServer(const ObjectReader& r) {
  ServerConfig s;
  s.ServerID = r.text("ServerID");
  s.DisplayName = r.text("DisplayName");
  s.Host = r.text("Host");
  s.BootstrapIPs = r.textList("BootstrapIPs");
  s.Port = r.int64("Port");
  return s;
}

DNSFiltering readDNSFiltering(const ObjectReader& r) {
  DNSFiltering d;
  d.Profile = r.text("profile");
  d.Version = r.int64("version");
  d.Fallback = r.text("fallback");
  for (const auto& g :
       r.objectList("resolver_groups", {"profile", "secure_servers", "bootstrap_servers"})) {
    DNSResolverGroup& group = d.ResolverGroups.emplace_back();
    group.Profile = g.text("profile");
    group.SecureServers = g.textList("secure_servers");
    group.BootstrapServers = g.textList("bootstrap_servers");
  }
  return d;
}

DNSConfig readDNS(const ObjectReader& r) {
  DNSConfig d;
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
  auto sr = r.object(
      "Survivability",
      {"ContractID", "ResolverStrategy", "EncryptedTransportRequired", "PlaintextFallbackAllowed",
       "LeakGuardRequired", "BootstrapIsolated", "ConsistencyProbeRequired",
       "PollutionNegativeControlRequired", "MinResolverQuorum", "ProbeTargets"});
  if (sr.present()) {
    DNSSurvivabilityConfig& s = d.Survivability.emplace();
    s.ContractID = sr.text("ContractID");
    s.ResolverStrategy = sr.text("ResolverStrategy");
    s.EncryptedTransportRequired = sr.boolean("EncryptedTransportRequired");
    s.PlaintextFallbackAllowed = sr.boolean("PlaintextFallbackAllowed");
    s.LeakGuardRequired = sr.boolean("LeakGuardRequired");
    s.BootstrapIsolated = sr.boolean("BootstrapIsolated");
    s.ConsistencyProbeRequired = sr.boolean("ConsistencyProbeRequired");
    s.PollutionNegativeControlRequired = sr.boolean("PollutionNegativeControlRequired");
    s.MinResolverQuorum = sr.int64("MinResolverQuorum");
    auto pr =
        sr.object("ProbeTargets", {"PublicIP", "ConsistencyDomains", "EncryptedResolverURLs"});
    s.ProbeTargets.PublicIP = pr.textList("PublicIP");
    s.ProbeTargets.ConsistencyDomains = pr.textList("ConsistencyDomains");
    s.ProbeTargets.EncryptedResolverURLs = pr.textList("EncryptedResolverURLs");
  }
  return d;
}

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
  auto ar = r.object(
      "AppRules", {"Mode", "PackageIDs", "PlatformSupportLevel", "RuleSource", "ValidationErrors"});
  c.AppRules.Mode = ar.text("Mode");
  c.AppRules.PackageIDs = ar.textList("PackageIDs");
  c.AppRules.PlatformSupportLevel = ar.text("PlatformSupportLevel");
  c.AppRules.RuleSource = ar.text("RuleSource");
  c.AppRules.ValidationErrors = ar.textList("ValidationErrors");
  if (auto lr = r.object("LocalSiteRules", {"contract", "mode", "rules"}); lr.present()) {
    c.LocalSiteRules = readLocalSiteRules(lr);
  }
  c.DomesticBypassDefault = r.flag("DomesticBypassDefault");
  c.DomesticDomainSuffixes = r.textList("DomesticDomainSuffixes");
  c.DomesticExceptionHosts = r.textList("DomesticExceptionHosts");
  c.DomesticIPCIDRs = r.textList("DomesticIPCIDRs");
  for (const auto& xr : r.objectList("XrayRoutingRules", {"Type", "Domain", "IP", "OutboundTag"})) {
    XrayRoutingRule& rule = c.XrayRoutingRules.emplace_back();
    rule.Type = xr.text("Type");
    rule.Domain = xr.textList("Domain");
    rule.IP = xr.textList("IP");
    rule.OutboundTag = xr.text("OutboundTag");
  }
  auto gr = r.object("GeoAssets",
                     {"AssetSetID", "Version", "SHA256", "DownloadURL", "RollbackDownloadURL",
                      "RollbackVersion", "RollbackSHA256", "PublishedAt", "ExpiresAt", "MaxAgeSec",
                      "RollbackPublishedAt", "RollbackExpiresAt", "UpdateChannel"});
  if (gr.present()) {
    RoutingGeoAssetsConfig& g = c.GeoAssets.emplace();
    g.AssetSetID = gr.text("AssetSetID");
    g.Version = gr.int64("Version");
    g.SHA256 = gr.text("SHA256");
    g.DownloadURL = gr.text("DownloadURL");
    g.RollbackDownloadURL = gr.text("RollbackDownloadURL");
    g.RollbackVersion = gr.int64("RollbackVersion");
    g.RollbackSHA256 = gr.text("RollbackSHA256");
    g.PublishedAt = gr.text("PublishedAt");
    g.ExpiresAt = gr.text("ExpiresAt");
    g.MaxAgeSec = gr.int64("MaxAgeSec");
    g.RollbackPublishedAt = gr.text("RollbackPublishedAt");
    g.RollbackExpiresAt = gr.text("RollbackExpiresAt");
    g.UpdateChannel = gr.text("UpdateChannel");
  }
  auto sr = r.object("GeoRuleSets", {"Files", "ProxyGeosite", "DirectGeosite", "DirectGeoip"});
  if (sr.present()) {
    GeoRuleSets& g = c.GeoRuleSets.emplace();
    for (const auto& fr : sr.objectList("Files", {"FileName", "URL", "SHA256", "Size"})) {
      GeoRuleSetFile& file = g.Files.emplace_back();
      file.FileName = fr.text("FileName");
      file.URL = fr.text("URL");
      file.SHA256 = fr.text("SHA256");
      file.Size = fr.int64("Size");
    }
    g.ProxyGeosite = sr.textList("ProxyGeosite");
    g.DirectGeosite = sr.textList("DirectGeosite");
    g.DirectGeoip = sr.textList("DirectGeoip");
  }
  return c;
}

PolicyConfig readPolicy(const ObjectReader& r) {
  PolicyConfig p;
  p.KillSwitch = r.boolean("KillSwitch");
  p.MTU = r.int64("MTU");
  p.ConnectTimeoutMS = r.int64("ConnectTimeoutMS");
  auto lr =
      r.object("LeakDefense",
               {"StrictDNS", "AllowPlaintextDNSFallback", "NormalizeMTU", "BlockLocalProxyExposure",
                "InterfaceVisibility", "AppInventoryPolicy", "PlatformVPNPermissionDisclosure",
                "RouteAssetFreshnessGate", "BlockSTUNOutsideTunnel", "BrowserWebRTCLeakDisclosure",
                "FailClosedOnUnprovenSplitTunnel"});
  LeakDefenseConfig& l = p.LeakDefense;
  l.StrictDNS = lr.flag("StrictDNS");
  l.AllowPlaintextDNSFallback = lr.flag("AllowPlaintextDNSFallback");
  l.NormalizeMTU = lr.flag("NormalizeMTU");
  l.BlockLocalProxyExposure = lr.flag("BlockLocalProxyExposure");
  l.InterfaceVisibility = lr.text("InterfaceVisibility");
  l.AppInventoryPolicy = lr.text("AppInventoryPolicy");
  l.PlatformVPNPermissionDisclosure = lr.flag("PlatformVPNPermissionDisclosure");
  l.RouteAssetFreshnessGate = lr.flag("RouteAssetFreshnessGate");
  l.BlockSTUNOutsideTunnel = lr.flag("BlockSTUNOutsideTunnel");
  l.BrowserWebRTCLeakDisclosure = lr.flag("BrowserWebRTCLeakDisclosure");
  l.FailClosedOnUnprovenSplitTunnel = lr.flag("FailClosedOnUnprovenSplitTunnel");
  return p;
}

RefreshConfig readRefresh(const ObjectReader& r) {
  RefreshConfig c;
  c.Strategy = r.text("Strategy");
  c.RecommendedAfter = r.text("RecommendedAfter");
  c.RecommendedIntervalSec = r.int64("RecommendedIntervalSec");
  c.RetryAfterSec = r.int64("RetryAfterSec");
  c.StaleAfter = r.text("StaleAfter");
  return c;
}

XrayConfig readXray(const ObjectReader& r) {
  XrayConfig x;
  x.UUID = r.text("UUID");
  x.Flow = r.text("Flow");
  x.Security = r.text("Security");
  x.ServerName = r.text("ServerName");
  x.PublicKey = r.text("PublicKey");
  x.ShortID = r.text("ShortID");
  x.Fingerprint = r.text("Fingerprint");
  x.ALPN = r.textList("ALPN");
  x.SpiderX = r.text("SpiderX");
  auto tr = r.object("Transport", {"Network", "Mode", "Path", "ServiceName", "MultiMode"});
  x.Transport.Network = tr.text("Network");
  x.Transport.Mode = tr.text("Mode");
  x.Transport.Path = tr.text("Path");
  x.Transport.ServiceName = tr.text("ServiceName");
  x.Transport.MultiMode = tr.boolean("MultiMode");
  if (auto fr = r.object("Fragment", {"packets", "length", "interval"}); fr.present()) {
    x.Fragment = XrayFragmentConfig{fr.text("packets"), fr.text("length"), fr.text("interval")};
  }
  return x;
}

WireGuardConfig readWireGuard(const ObjectReader& r) {
  WireGuardConfig w;
  w.PrivateKey = r.text("private_key");
  w.PublicKey = r.text("public_key");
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
  auto doc = qm::json::parse(std::string(json));
  if (!doc) return qm::fail(doc.error());
  ObjectReader r(doc->root(), kStrict,
                 {"Source", "PrivateProfileID", "SignedTransport", "ExecutionLane",
                  "WindowsNativeTUN", "Schema", "SessionID", "Protocol", "Server", "DNS", "Routing",
                  "Policy", "Refresh", "Xray", "AWG", "WireGuard"});
  RuntimeConfig c;
  c.Source = r.text("Source");
  c.PrivateProfileID = r.text("PrivateProfileID");
  c.SignedTransport = std::string(r.raw("SignedTransport").value_or(""));
  c.ExecutionLane = r.text("ExecutionLane");
  c.WindowsNativeTUN = r.boolean("WindowsNativeTUN");
  c.Schema = r.text("Schema");
  c.SessionID = r.text("SessionID");
  c.Protocol = r.text("Protocol");
  c.Server =
      readServer(r.object("Server", {"ServerID", "DisplayName", "Host", "BootstrapIPs", "Port"}));
  c.DNS = readDNS(r.object(
      "DNS", {"Filtering", "Mode", "Servers", "ProfileID", "LeakGuard", "AllowPlaintextFallback",
              "BootstrapServers", "SecureServers", "Survivability"}));
  c.Routing = readRouting(r.object(
      "Routing", {"Mode", "AllowLAN", "DNSMode", "AllowedIPs", "IPv6", "AppRules", "LocalSiteRules",
                  "DomesticBypassDefault", "DomesticDomainSuffixes", "DomesticExceptionHosts",
                  "DomesticIPCIDRs", "XrayRoutingRules", "GeoAssets", "GeoRuleSets"}));
  c.Policy =
      readPolicy(r.object("Policy", {"KillSwitch", "MTU", "ConnectTimeoutMS", "LeakDefense"}));
  c.Refresh =
      readRefresh(r.object("Refresh", {"Strategy", "RecommendedAfter", "RecommendedIntervalSec",
                                       "RetryAfterSec", "StaleAfter"}));
  if (auto xr = r.object("Xray", {"UUID", "Flow", "Security", "ServerName", "PublicKey", "ShortID",
                                  "Fingerprint", "ALPN", "SpiderX", "Transport", "Fragment"});
      xr.present()) {
    c.Xray = readXray(xr);
  }
  if (auto wr = r.object("WireGuard", {"private_key", "public_key", "preshared_key", "addresses",
                                       "allowed_ips", "dns", "persistent_keepalive", "mtu"});
      wr.present()) {
    c.WireGuard = readWireGuard(wr);
  }
  if (!r.ok()) return qm::fail("invalid runtime configuration form");
  const std::string awgRaw = qm::text::trimSpace(r.raw("AWG").value_or(""));
  if (!awgRaw.empty() && awgRaw != "null") {
    AWGConfig awg;
    auto st = privateSource ? awg.unmarshalJSON(awgRaw, true) : awg.UnmarshalJSON(awgRaw);
    if (!st) return qm::fail(st.error());
    c.AWG = std::move(awg);
  }
  return c;
}

}  // namespace json_form
}  // namespace

qm::Status RuntimeConfig::UnmarshalJSON(std::string_view json) {
  // The source decides how the rest is read, so it is read first, from the
  // first JSON value alone.
  std::string source;
  {
    qm::json::ParseOptions first;
    first.allowTrailing = true;
    auto doc = qm::json::parse(std::string(json), first);
    if (!doc) return qm::fail("runtime_config_invalid");
    qm::json::ObjectReader r(doc->root(), qm::json::BindOptions{});
    source = r.text("Source");
    if (!r.ok()) return qm::fail("runtime_config_invalid");
  }
  const bool privateSource = source == kRuntimeSourcePrivateProfile;
  auto decoded = json_form::decodeStrict(json, privateSource);
  if (!decoded)
    return qm::fail(privateSource ? "private_profile_invalid" : "runtime_config_invalid");
  *this = std::move(*decoded);
  return {};
}

}  // namespace desktopruntime
