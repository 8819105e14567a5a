// The tunnel service's engine-neutral description of one tunnel: the runtime
// session, the server, DNS, routing, policy, refresh hints and exactly one
// engine block. It is built from a signed runtime bundle or from a private
// profile, validated for its protocol and then handed to the engine
// configuration compilers, the engine router and the network protection.
//
// The record is a plain value: every list has its own storage, validators
// take it by value and never change it. Only the routing's domestic bypass
// default and its local site rules refer to the values the bundle envelope
// and the admitted site rules hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "service/runtime/app_split_tunnel.hpp"
#include "service/runtime/awg_config.hpp"
#include "service/runtime/dns_filtering.hpp"
#include "service/runtime/local_site_rules.hpp"

namespace re2 {
class RE2;
}

namespace desktopruntime {

// Where a configuration came from: empty for a signed bundle,
// "private_profile" for a private profile.
using RuntimeSource = std::string;

inline constexpr std::string_view kRuntimeSourcePrivateProfile = "private_profile";
inline constexpr std::string_view kRuntimeSchema = "quellmark.runtime.v1";
inline constexpr std::string_view kPrivateProfileSchema = "quellmark.private-profile.v1";

struct ServerConfig {
  std::string ServerID;
  std::string DisplayName;
  std::string Host;
  std::vector<std::string> BootstrapIPs;
  std::int64_t Port = 0;

  bool operator==(const ServerConfig&) const = default;
};

struct DNSSurvivabilityProbeTargets {
  std::vector<std::string> PublicIP;
  std::vector<std::string> ConsistencyDomains;
  std::vector<std::string> EncryptedResolverURLs;

  bool operator==(const DNSSurvivabilityProbeTargets&) const = default;
};

struct DNSSurvivabilityConfig {
  std::string ContractID;
  std::string ResolverStrategy;
  bool EncryptedTransportRequired = false;
  bool PlaintextFallbackAllowed = false;
  bool LeakGuardRequired = false;
  bool BootstrapIsolated = false;
  bool ConsistencyProbeRequired = false;
  bool PollutionNegativeControlRequired = false;
  std::int64_t MinResolverQuorum = 0;
  DNSSurvivabilityProbeTargets ProbeTargets;

  bool operator==(const DNSSurvivabilityConfig&) const = default;
};

struct DNSConfig {
  std::optional<DNSFiltering> Filtering;
  std::string Mode;
  // IP literals, or "local".
  std::vector<std::string> Servers;
  std::string ProfileID;
  std::optional<bool> LeakGuard;
  std::optional<bool> AllowPlaintextFallback;
  std::vector<std::string> BootstrapServers;
  std::vector<std::string> SecureServers;
  std::optional<DNSSurvivabilityConfig> Survivability;

  bool operator==(const DNSConfig&) const = default;
};

// A direct rule of the verified routing asset.
struct XrayRoutingRule {
  std::string Type;  // "field"
  std::vector<std::string> Domain;
  std::vector<std::string> IP;
  std::string OutboundTag;  // "direct"

  bool operator==(const XrayRoutingRule&) const = default;
};

// The signed metadata of the routing asset.
struct RoutingGeoAssetsConfig {
  std::string AssetSetID;
  std::int64_t Version = 0;
  std::string SHA256;
  std::string DownloadURL;
  std::string RollbackDownloadURL;
  std::int64_t RollbackVersion = 0;
  std::string RollbackSHA256;
  std::string PublishedAt;
  std::string ExpiresAt;
  std::int64_t MaxAgeSec = 0;
  std::string RollbackPublishedAt;
  std::string RollbackExpiresAt;
  std::string UpdateChannel;

  bool operator==(const RoutingGeoAssetsConfig&) const = default;
};

struct GeoRuleSetFile {
  std::string FileName;  // "geoip.dat" or "geosite.dat"
  std::string URL;
  std::string SHA256;  // 64 lower-case hexadecimal digits
  std::int64_t Size = 0;

  bool operator==(const GeoRuleSetFile&) const = default;
};

struct GeoRuleSets {
  std::vector<GeoRuleSetFile> Files;
  std::vector<std::string> ProxyGeosite;
  std::vector<std::string> DirectGeosite;
  std::vector<std::string> DirectGeoip;

  bool operator==(const GeoRuleSets&) const = default;
};

struct RoutingConfig {
  std::string Mode;  // "full_tunnel" or "smart_tunnel"
  bool AllowLAN = false;
  std::string DNSMode;
  std::vector<std::string> AllowedIPs;
  bool IPv6 = false;
  AppSplitTunnelConfig AppRules;
  std::shared_ptr<const desktopruntime::LocalSiteRules> LocalSiteRules;
  std::optional<bool> DomesticBypassDefault;
  std::vector<std::string> DomesticDomainSuffixes;
  std::vector<std::string> DomesticExceptionHosts;
  std::vector<std::string> DomesticIPCIDRs;
  std::vector<XrayRoutingRule> XrayRoutingRules;
  std::optional<RoutingGeoAssetsConfig> GeoAssets;
  std::optional<desktopruntime::GeoRuleSets> GeoRuleSets;

  // Site rules compare by content, not by identity.
  bool operator==(const RoutingConfig& o) const;
};

struct LeakDefenseConfig {
  std::optional<bool> StrictDNS;
  std::optional<bool> AllowPlaintextDNSFallback;
  std::optional<bool> NormalizeMTU;
  std::optional<bool> BlockLocalProxyExposure;
  std::string InterfaceVisibility;
  std::string AppInventoryPolicy;
  std::optional<bool> PlatformVPNPermissionDisclosure;
  std::optional<bool> RouteAssetFreshnessGate;
  std::optional<bool> BlockSTUNOutsideTunnel;
  std::optional<bool> BrowserWebRTCLeakDisclosure;
  std::optional<bool> FailClosedOnUnprovenSplitTunnel;

  bool operator==(const LeakDefenseConfig&) const = default;
};

struct PolicyConfig {
  bool KillSwitch = false;
  std::int64_t MTU = 0;
  std::int64_t ConnectTimeoutMS = 0;
  LeakDefenseConfig LeakDefense;

  bool operator==(const PolicyConfig&) const = default;
};

struct RefreshConfig {
  std::string Strategy;
  std::string RecommendedAfter;
  std::int64_t RecommendedIntervalSec = 0;
  std::int64_t RetryAfterSec = 0;
  std::string StaleAfter;

  bool operator==(const RefreshConfig&) const = default;
};

struct XrayTransportConfig {
  std::string Network;  // empty, "tcp", "raw", "xhttp" or "grpc"
  std::string Mode;
  std::string Path;
  std::string ServiceName;
  bool MultiMode = false;

  bool operator==(const XrayTransportConfig&) const = default;
};

struct XrayFragmentConfig {
  std::string Packets;   // "packets"
  std::string Length;    // "length"
  std::string Interval;  // "interval"

  bool operator==(const XrayFragmentConfig&) const = default;
};

struct XrayConfig {
  std::string UUID;
  std::string Flow;
  std::string Security;
  std::string ServerName;
  std::string PublicKey;
  std::string ShortID;
  std::string Fingerprint;
  std::vector<std::string> ALPN;
  std::string SpiderX;
  XrayTransportConfig Transport;
  std::optional<XrayFragmentConfig> Fragment;

  bool operator==(const XrayConfig&) const = default;
};

// Plain WireGuard parameters; only private profiles carry them.
struct WireGuardConfig {
  std::string PrivateKey;                // "private_key"
  std::string PublicKey;                 // "public_key"
  std::string PresharedKey;              // "preshared_key", left out when empty
  std::vector<std::string> Addresses;    // "addresses"
  std::vector<std::string> AllowedIPs;   // "allowed_ips"
  std::vector<std::string> DNS;          // "dns"
  std::int64_t PersistentKeepalive = 0;  // "persistent_keepalive", left out when 0
  std::int64_t MTU = 0;                  // "mtu", left out when 0

  bool operator==(const WireGuardConfig&) const = default;
};

struct RuntimeConfig {
  RuntimeSource Source;
  std::string PrivateProfileID;
  // The bundle's signed Xray transport contract, raw JSON kept verbatim.
  std::string SignedTransport;
  // Empty, or "xray-awg" for the Smart AWG lane.
  std::string ExecutionLane;
  bool WindowsNativeTUN = false;
  std::string Schema;
  std::string SessionID;
  std::string Protocol;
  ServerConfig Server;
  DNSConfig DNS;
  RoutingConfig Routing;
  PolicyConfig Policy;
  RefreshConfig Refresh;
  std::optional<XrayConfig> Xray;
  std::optional<AWGConfig> AWG;
  std::optional<WireGuardConfig> WireGuard;

  bool operator==(const RuntimeConfig&) const = default;

  // An AmneziaWG runtime in smart-tunnel mode on the Xray core (all three
  // compared byte for byte).
  bool IsSmartAWG() const;
  bool IsPrivateProfile() const;
  // The first bootstrap IP, else the host.
  std::string SelectedEndpointHost() const;
  // The routing's allowed IPs, or the default routes of a full tunnel.
  std::vector<std::string> AllowedIPsOrDefault() const;

  // The record's JSON form: members named like the fields, nested records
  // likewise except those with their own snake_case members.
  std::string MarshalJSON() const;
  // Reads the JSON form strictly. Fails only with "runtime_config_invalid"
  // or, for a private-profile configuration, "private_profile_invalid"; on
  // failure the record is left as it was.
  qm::Status UnmarshalJSON(std::string_view json);
};

// The bundle's own values: protocol, routing mode and the engine of its
// execution block.
bool IsSmartAWGExecution(std::string_view protocol, std::string_view routingMode,
                         std::string_view executionEngine);
bool UsesRoutingCoreExecution(std::string_view protocol, std::string_view routingMode,
                              std::string_view executionEngine);

// Patterns compiled once and shared read-only by all threads.
// Private profile ids and the VLESS user ids of private profiles.
const re2::RE2& uuidPattern();
// Runtime session ids of private profiles.
const re2::RE2& runtimeSessionIDPattern();
// Labels of the endpoint host names of private profiles.
const re2::RE2& endpointHostLabelPattern();
// REALITY short ids of private profiles.
const re2::RE2& realityShortIDPattern();
// xhttp transport paths.
const re2::RE2& xhttpPathPattern();
// True when the whole text matches the pattern.
bool fullMatch(const re2::RE2& pattern, std::string_view text);

}  // namespace desktopruntime
