#include "service/runtime/runtime_config.hpp"

#include <re2/re2.h>

#include <utility>

#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "service/runtime/json_fields.hpp"

namespace desktopruntime {

using detail::Fields;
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
    ObjectOut go(o.key("GeoAssets"));
    go.text("AssetSetID", g.AssetSetID);
    go.integer("Version", g.Version);
    go.text("SHA256", g.SHA256);
    go.text("DownloadURL", g.DownloadURL);
    go.text("RollbackDownloadURL", g.RollbackDownloadURL);
    go.integer("RollbackVersion", g.RollbackVersion);
    go.text("RollbackSHA256", g.RollbackSHA256);
    go.text("PublishedAt", g.PublishedAt);
    go.text("ExpiresAt", g.ExpiresAt);
    go.integer("MaxAgeSec", g.MaxAgeSec);
    go.text("RollbackPublishedAt", g.RollbackPublishedAt);
    go.text("RollbackExpiresAt", g.RollbackExpiresAt);
    go.text("UpdateChannel", g.UpdateChannel);
  } else {
    o.null("GeoAssets");
  }
  if (r.GeoRuleSets) {
    const GeoRuleSets& g = *r.GeoRuleSets;
    ObjectOut go(o.key("GeoRuleSets"));
    writeList(go.key("Files"), g.Files, [](std::string& s, const GeoRuleSetFile& f) {
      ObjectOut fo(s);
      fo.text("FileName", f.FileName);
      fo.text("URL", f.URL);
      fo.text("SHA256", f.SHA256);
      fo.integer("Size", f.Size);
    });
    go.textList("ProxyGeosite", g.ProxyGeosite);
    go.textList("DirectGeosite", g.DirectGeosite);
    go.textList("DirectGeoip", g.DirectGeoip);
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

void readServer(Fields& f, ServerConfig& s) {
  f.text("ServerID", s.ServerID);
  f.text("DisplayName", s.DisplayName);
  f.text("Host", s.Host);
  f.textList("BootstrapIPs", s.BootstrapIPs);
  f.int64("Port", s.Port);
}

void readDNSFiltering(Fields& f, DNSFiltering& d) {
  f.text("profile", d.Profile);
  f.int64("version", d.Version);
  f.text("fallback", d.Fallback);
  f.objectList("resolver_groups", d.ResolverGroups, [](Fields& g, DNSResolverGroup& group) {
    g.text("profile", group.Profile);
    g.textList("secure_servers", group.SecureServers);
    g.textList("bootstrap_servers", group.BootstrapServers);
  });
}

void readDNS(Fields& f, DNSConfig& d) {
  f.object("Filtering", [&](Fields& ff) { readDNSFiltering(ff, d.Filtering.emplace()); });
  f.text("Mode", d.Mode);
  f.textList("Servers", d.Servers);
  f.text("ProfileID", d.ProfileID);
  f.flag("LeakGuard", d.LeakGuard);
  f.flag("AllowPlaintextFallback", d.AllowPlaintextFallback);
  f.textList("BootstrapServers", d.BootstrapServers);
  f.textList("SecureServers", d.SecureServers);
  f.object("Survivability", [&](Fields& sf) {
    DNSSurvivabilityConfig& s = d.Survivability.emplace();
    sf.text("ContractID", s.ContractID);
    sf.text("ResolverStrategy", s.ResolverStrategy);
    sf.boolean("EncryptedTransportRequired", s.EncryptedTransportRequired);
    sf.boolean("PlaintextFallbackAllowed", s.PlaintextFallbackAllowed);
    sf.boolean("LeakGuardRequired", s.LeakGuardRequired);
    sf.boolean("BootstrapIsolated", s.BootstrapIsolated);
    sf.boolean("ConsistencyProbeRequired", s.ConsistencyProbeRequired);
    sf.boolean("PollutionNegativeControlRequired", s.PollutionNegativeControlRequired);
    sf.int64("MinResolverQuorum", s.MinResolverQuorum);
    sf.object("ProbeTargets", [&](Fields& pf) {
      pf.textList("PublicIP", s.ProbeTargets.PublicIP);
      pf.textList("ConsistencyDomains", s.ProbeTargets.ConsistencyDomains);
      pf.textList("EncryptedResolverURLs", s.ProbeTargets.EncryptedResolverURLs);
    });
  });
}

void readLocalSiteRules(Fields& f, LocalSiteRules& r) {
  f.text("contract", r.Contract);
  f.text("mode", r.Mode);
  f.objectList("rules", r.Rules, [](Fields& rf, LocalSiteRule& rule) {
    rf.text("action", rule.Action);
    rf.textList("domain", rule.Domain);
    rf.textList("domain_suffix", rule.DomainSuffix);
    rf.textList("ip_cidr", rule.IPCIDR);
  });
}

void readRouting(Fields& f, RoutingConfig& r) {
  f.text("Mode", r.Mode);
  f.boolean("AllowLAN", r.AllowLAN);
  f.text("DNSMode", r.DNSMode);
  f.textList("AllowedIPs", r.AllowedIPs);
  f.boolean("IPv6", r.IPv6);
  f.object("AppRules", [&](Fields& af) {
    af.text("Mode", r.AppRules.Mode);
    af.textList("PackageIDs", r.AppRules.PackageIDs);
    af.text("PlatformSupportLevel", r.AppRules.PlatformSupportLevel);
    af.text("RuleSource", r.AppRules.RuleSource);
    af.textList("ValidationErrors", r.AppRules.ValidationErrors);
  });
  f.object("LocalSiteRules", [&](Fields& lf) {
    auto rules = std::make_shared<LocalSiteRules>();
    readLocalSiteRules(lf, *rules);
    r.LocalSiteRules = std::move(rules);
  });
  f.flag("DomesticBypassDefault", r.DomesticBypassDefault);
  f.textList("DomesticDomainSuffixes", r.DomesticDomainSuffixes);
  f.textList("DomesticExceptionHosts", r.DomesticExceptionHosts);
  f.textList("DomesticIPCIDRs", r.DomesticIPCIDRs);
  f.objectList("XrayRoutingRules", r.XrayRoutingRules, [](Fields& xf, XrayRoutingRule& rule) {
    xf.text("Type", rule.Type);
    xf.textList("Domain", rule.Domain);
    xf.textList("IP", rule.IP);
    xf.text("OutboundTag", rule.OutboundTag);
  });
  f.object("GeoAssets", [&](Fields& gf) {
    RoutingGeoAssetsConfig& g = r.GeoAssets.emplace();
    gf.text("AssetSetID", g.AssetSetID);
    gf.int64("Version", g.Version);
    gf.text("SHA256", g.SHA256);
    gf.text("DownloadURL", g.DownloadURL);
    gf.text("RollbackDownloadURL", g.RollbackDownloadURL);
    gf.int64("RollbackVersion", g.RollbackVersion);
    gf.text("RollbackSHA256", g.RollbackSHA256);
    gf.text("PublishedAt", g.PublishedAt);
    gf.text("ExpiresAt", g.ExpiresAt);
    gf.int64("MaxAgeSec", g.MaxAgeSec);
    gf.text("RollbackPublishedAt", g.RollbackPublishedAt);
    gf.text("RollbackExpiresAt", g.RollbackExpiresAt);
    gf.text("UpdateChannel", g.UpdateChannel);
  });
  f.object("GeoRuleSets", [&](Fields& gf) {
    GeoRuleSets& g = r.GeoRuleSets.emplace();
    gf.objectList("Files", g.Files, [](Fields& ff, GeoRuleSetFile& file) {
      ff.text("FileName", file.FileName);
      ff.text("URL", file.URL);
      ff.text("SHA256", file.SHA256);
      ff.int64("Size", file.Size);
    });
    gf.textList("ProxyGeosite", g.ProxyGeosite);
    gf.textList("DirectGeosite", g.DirectGeosite);
    gf.textList("DirectGeoip", g.DirectGeoip);
  });
}

void readPolicy(Fields& f, PolicyConfig& p) {
  f.boolean("KillSwitch", p.KillSwitch);
  f.int64("MTU", p.MTU);
  f.int64("ConnectTimeoutMS", p.ConnectTimeoutMS);
  f.object("LeakDefense", [&](Fields& lf) {
    LeakDefenseConfig& l = p.LeakDefense;
    lf.flag("StrictDNS", l.StrictDNS);
    lf.flag("AllowPlaintextDNSFallback", l.AllowPlaintextDNSFallback);
    lf.flag("NormalizeMTU", l.NormalizeMTU);
    lf.flag("BlockLocalProxyExposure", l.BlockLocalProxyExposure);
    lf.text("InterfaceVisibility", l.InterfaceVisibility);
    lf.text("AppInventoryPolicy", l.AppInventoryPolicy);
    lf.flag("PlatformVPNPermissionDisclosure", l.PlatformVPNPermissionDisclosure);
    lf.flag("RouteAssetFreshnessGate", l.RouteAssetFreshnessGate);
    lf.flag("BlockSTUNOutsideTunnel", l.BlockSTUNOutsideTunnel);
    lf.flag("BrowserWebRTCLeakDisclosure", l.BrowserWebRTCLeakDisclosure);
    lf.flag("FailClosedOnUnprovenSplitTunnel", l.FailClosedOnUnprovenSplitTunnel);
  });
}

void readRefresh(Fields& f, RefreshConfig& r) {
  f.text("Strategy", r.Strategy);
  f.text("RecommendedAfter", r.RecommendedAfter);
  f.int64("RecommendedIntervalSec", r.RecommendedIntervalSec);
  f.int64("RetryAfterSec", r.RetryAfterSec);
  f.text("StaleAfter", r.StaleAfter);
}

void readXray(Fields& f, XrayConfig& x) {
  f.text("UUID", x.UUID);
  f.text("Flow", x.Flow);
  f.text("Security", x.Security);
  f.text("ServerName", x.ServerName);
  f.text("PublicKey", x.PublicKey);
  f.text("ShortID", x.ShortID);
  f.text("Fingerprint", x.Fingerprint);
  f.textList("ALPN", x.ALPN);
  f.text("SpiderX", x.SpiderX);
  f.object("Transport", [&](Fields& tf) {
    tf.text("Network", x.Transport.Network);
    tf.text("Mode", x.Transport.Mode);
    tf.text("Path", x.Transport.Path);
    tf.text("ServiceName", x.Transport.ServiceName);
    tf.boolean("MultiMode", x.Transport.MultiMode);
  });
  f.object("Fragment", [&](Fields& ff) {
    XrayFragmentConfig& fr = x.Fragment.emplace();
    ff.text("packets", fr.Packets);
    ff.text("length", fr.Length);
    ff.text("interval", fr.Interval);
  });
}

void readWireGuard(Fields& f, WireGuardConfig& w) {
  f.text("private_key", w.PrivateKey);
  f.text("public_key", w.PublicKey);
  f.text("preshared_key", w.PresharedKey);
  f.textList("addresses", w.Addresses);
  f.textList("allowed_ips", w.AllowedIPs);
  f.textList("dns", w.DNS);
  f.int64("persistent_keepalive", w.PersistentKeepalive);
  f.int64("mtu", w.MTU);
}

// Every member of the record except the engine block "AWG", which the
// caller reads through the AmneziaWG decoder of its branch.
void readPlainRuntime(Fields& f, RuntimeConfig& c) {
  f.text("Source", c.Source);
  f.text("PrivateProfileID", c.PrivateProfileID);
  f.raw("SignedTransport", c.SignedTransport);
  f.text("ExecutionLane", c.ExecutionLane);
  f.boolean("WindowsNativeTUN", c.WindowsNativeTUN);
  f.text("Schema", c.Schema);
  f.text("SessionID", c.SessionID);
  f.text("Protocol", c.Protocol);
  f.object("Server", [&](Fields& sf) { readServer(sf, c.Server); });
  f.object("DNS", [&](Fields& df) { readDNS(df, c.DNS); });
  f.object("Routing", [&](Fields& rf) { readRouting(rf, c.Routing); });
  f.object("Policy", [&](Fields& pf) { readPolicy(pf, c.Policy); });
  f.object("Refresh", [&](Fields& rf) { readRefresh(rf, c.Refresh); });
  f.object("Xray", [&](Fields& xf) { readXray(xf, c.Xray.emplace()); });
  f.object("WireGuard", [&](Fields& wf) { readWireGuard(wf, c.WireGuard.emplace()); });
}

qm::Result<RuntimeConfig> decodeStrict(std::string_view json, bool privateSource) {
  auto doc = qm::json::parse(std::string(json));
  if (!doc) return qm::fail("");
  const Value& root = doc->root();
  RuntimeConfig c;
  Fields f(&root, /*strict=*/true);
  readPlainRuntime(f, c);
  std::string awgRaw;
  f.raw("AWG", awgRaw);
  f.finish();
  if (!f.ok()) return qm::fail("");
  const std::string trimmed = qm::text::trimSpace(awgRaw);
  if (!trimmed.empty() && trimmed != "null") {
    AWGConfig awg;
    auto st = privateSource ? awg.unmarshalJSON(awgRaw, true) : awg.UnmarshalJSON(awgRaw);
    if (!st) return qm::fail("");
    c.AWG = std::move(awg);
  }
  return c;
}

}  // namespace

qm::Status RuntimeConfig::UnmarshalJSON(std::string_view json) {
  // The source decides how strictly the rest is read, so it is read first,
  // from the first JSON value alone.
  std::string source;
  {
    qm::json::ParseOptions first;
    first.allowTrailing = true;
    auto doc = qm::json::parse(std::string(json), first);
    if (!doc) return qm::fail("runtime_config_invalid");
    Fields f(&doc->root(), /*strict=*/false);
    f.text("Source", source);
    if (!f.ok()) return qm::fail("runtime_config_invalid");
  }
  const bool privateSource = source == kRuntimeSourcePrivateProfile;
  auto decoded = decodeStrict(json, privateSource);
  if (!decoded)
    return qm::fail(privateSource ? "private_profile_invalid" : "runtime_config_invalid");
  *this = std::move(*decoded);
  return {};
}

}  // namespace desktopruntime
