// The runtime bundle as the tunnel service reads it, and the envelope that
// every form of connection material (runtime bundle, host hand-off, private
// profile) is turned into.
//
// parseRuntimeBundle is the single entry point. It checks shape, schema, time
// window, refresh block, protocol blocks, leak-defence consistency and the
// transition policy, keeps the received text for the authenticity check, and
// never looks at the clock or checks authenticity itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/json/json.hpp"
#include "common/time/time.hpp"
#include "service/runtime/attempt_records.hpp"
#include "service/runtime/awg_config.hpp"
#include "service/runtime/local_site_rules.hpp"
#include "service/runtime/runtime_config.hpp"

namespace desktopruntime {

inline constexpr std::string_view kHandoffSchema = "quellmark.host-runtime-handoff.v1";
inline constexpr std::string_view kExecutionContract = "quellmark.runtime-execution.v1";
inline constexpr std::size_t kMaxRuntimeDocumentBytes = 4194304;
inline constexpr std::size_t kMaxRuntimeBundleBytes = 1048576;

// ---- Bundle members -------------------------------------------------------------

struct bundleDNSProbeTargets {
  std::vector<std::string> public_ip;
  std::vector<std::string> consistency_domains;
  std::vector<std::string> encrypted_resolver_urls;
};

struct bundleDNSSurvivability {
  std::string contract_id;
  std::string resolver_strategy;
  bool encrypted_transport_required = false;
  bool plaintext_fallback_allowed = false;
  bool leak_guard_required = false;
  bool bootstrap_isolated = false;
  bool consistency_probe_required = false;
  bool pollution_negative_control_required = false;
  bool native_application_proof_required = false;
  std::int64_t min_resolver_quorum = 0;
  bundleDNSProbeTargets probe_targets;
};

struct bundleDNS {
  // Raw JSON text of "dns.filtering", kept verbatim ("null" included).
  std::string filtering;
  std::string mode;
  std::vector<std::string> servers;
  std::string profile_id;
  std::optional<bool> leak_guard;
  std::optional<bool> allow_plaintext_fallback;
  std::vector<std::string> bootstrap_servers;
  std::vector<std::string> secure_servers;
  std::optional<bundleDNSSurvivability> survivability;
};

struct bundleGeoRuleSetFile {
  std::string kind;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};

// "routing.geo_rule_sets" as sent.
struct runtimeGeoRuleSetsEnvelope {
  std::string contract;
  std::vector<bundleGeoRuleSetFile> files;
  std::vector<std::string> proxy_geosite;
  std::vector<std::string> direct_geosite;
  std::vector<std::string> direct_geoip;
};

// A direct rule of a verified routing asset ("type", "domain", "ip",
// "outboundTag").
struct verifiedXrayRule {
  std::string type;
  std::vector<std::string> domain;
  std::vector<std::string> ip;
  std::string outboundTag;

  bool operator==(const verifiedXrayRule&) const = default;
};

struct bundleRouting {
  std::string mode;
  bool allow_lan = false;
  std::string dns_mode;
  std::vector<std::string> allowed_ips;
  bool ipv6 = false;
  // "app_rules": mode, packages, platform_support_level, rule_source,
  // validation_errors.
  AppSplitTunnelConfig app_rules;
  std::optional<bool> domestic_bypass_default;
  std::vector<std::string> domestic_domain_suffixes;
  std::vector<std::string> domestic_exception_hosts;
  std::vector<std::string> domestic_ip_cidrs;
  // "geo_assets": the signed metadata of the routing asset, as sent.
  std::optional<RoutingGeoAssetsConfig> geo_assets;
  std::optional<runtimeGeoRuleSetsEnvelope> geo_rule_sets;
  // Never read from the bundle: the direct rules of a verified routing
  // asset attached by the hand-off.
  std::vector<verifiedXrayRule> XrayRoutingRules;
};

struct bundleTransitionPolicy {
  std::string schema;
  std::int64_t version = 0;
  std::optional<bool> fail_closed_imports;
  std::optional<bool> ignore_stale_session_events;
  std::optional<bool> reconnect_on_link_change;
  std::optional<bool> reconnect_on_initial_network;
  std::optional<bool> reconnect_on_wifi_ap_change;
  std::optional<bool> stop_on_captive_portal;
};

struct bundleSignature {
  std::string alg;
  std::string value;
};

// The bundle's "execution" block: the engine lane it runs on.
struct runtimeExecution {
  std::string contract;
  std::string engine;
  std::string required_capability;

  // The lane table without the member count.
  bool validShape() const;
};

// Proofs the service must produce before it reports the tunnel connected.
struct nativeProofRequirements {
  std::string schema;
  std::string platform;
  std::string runtime_session_id;
  bool dns_application_proof_required = false;
  bool route_application_proof_required = false;
  bool kill_switch_proof_required = false;
  bool stale_bundle_refresh_required = false;
  std::string refresh_stale_after;
  std::string runtime_expires_at;
};

struct verifiedRoutingAsset;

// ---- The envelope -------------------------------------------------------------------

struct runtimeBundleEnvelope {
  // Bundle members. Policy, refresh, leak defence, server and the Xray block
  // are read into the configuration's own record shapes, untrimmed.
  std::string Schema;
  std::string SessionID;
  std::string IssuedAt;
  std::string ExpiresAt;
  std::string Protocol;
  ServerConfig Server;
  bundleDNS DNS;
  bundleRouting Routing;
  PolicyConfig Policy;
  std::optional<RefreshConfig> Refresh;
  std::optional<bundleTransitionPolicy> TransitionPolicy;
  std::optional<AWGConfig> AWG;
  std::optional<XrayConfig> Xray;
  // "transport", any JSON value kept verbatim; empty when absent.
  std::string Transport;
  std::optional<runtimeExecution> Execution;
  bundleSignature Signature;

  // Values that never come from the bundle's JSON.
  qm::time::TimePoint issuedAtUTC = qm::time::zeroTime();
  qm::time::TimePoint expiresAtUTC = qm::time::zeroTime();
  qm::time::TimePoint refreshAfterUTC = qm::time::zeroTime();
  qm::time::TimePoint refreshStaleUTC = qm::time::zeroTime();
  // The bundle text exactly as received, for the authenticity check, and
  // (for a bare bundle) its parse, so the check need not parse it again.
  std::string authenticityJSON;
  std::shared_ptr<const qm::json::Document> authenticityDocument;
  std::optional<RuntimeConfig> privateConfig;
  // "", "off", "soft" or "strict": the kill-switch mode chosen on the client.
  std::string localKillSwitchMode;
  std::optional<nativeProofRequirements> nativeProof;
  std::optional<desktopruntime::localSiteRulesBlock> localSiteRulesBlock;
  std::string localCoreArtifactPath;
  bool localNativeTUN = false;
  bool localCoreSwap = false;
  CoreSwitchMetric localSwitchMetric;
  std::optional<AWGTelemetry> localAWGTelemetry;
  std::optional<PrivateProxyTelemetry> localPrivateProxy;
  bool localPrivateProof = false;

  bool isPrivateProfile() const;
  bool isSmartAWG() const;
  bool usesRoutingCore() const;
  bool validExecution() const;

  // The canonical form of the bundle for the HMAC check, made when asked
  // (only a strict-signing installation asks) from the bundle's parse.
  std::string canonicalPayloadWithoutSignature() const;
  // The HMAC check of the "signature" block with a non-empty secret.
  qm::Status VerifySignature(std::string_view secret) const;
  // Checks a verified routing asset against the signed metadata and, only
  // when every check passes, takes over its selectors and Xray rules.
  qm::Status applyVerifiedRoutingAsset(const verifiedRoutingAsset& asset);
};

// ---- Parsing ----------------------------------------------------------------------------

qm::Result<runtimeBundleEnvelope> parseRuntimeBundle(std::string_view text);

// The trimmed top-level "schema" (empty when absent).
qm::Result<std::string> runtimeBundleSchemaFromRaw(std::string_view text);
// Member name -> raw JSON text of the text's first JSON value.
qm::Result<std::map<std::string, std::string>> runtimeBundleRawFields(std::string_view text);
qm::Result<bool> runtimeBundleHasObject(const std::map<std::string, std::string>& fields,
                                        std::string_view name);
// RFC 3339 with optional fraction, "Z" or a numeric offset; not trimmed.
qm::Result<qm::time::TimePoint> parseRuntimeBundleTime(std::string_view text);

qm::Status validateRuntimeBundleLeakDefense(const runtimeBundleEnvelope& env);
qm::Status validateRuntimeBundlePlatformLeakDefense(const runtimeBundleEnvelope& env);
qm::Status validateRuntimeBundleTransitionPolicy(const runtimeBundleEnvelope& env);

// The canonical form of a bundle for the HMAC check: the top-level
// "signature" and "authenticity" members removed, members sorted, no white
// space, numbers as written.
qm::Result<std::string> canonicalPayloadFromRaw(std::string_view text);
// The same of a document already parsed.
qm::Result<std::string> canonicalPayloadFromValue(const qm::json::Value& root);
qm::Result<std::string> canonicalizeRuntimeValue(const qm::json::Value& value);

// A private profile in place of a bundle.
qm::Result<runtimeBundleEnvelope> parsePrivateRuntimeBundle(std::string_view text);

}  // namespace desktopruntime
