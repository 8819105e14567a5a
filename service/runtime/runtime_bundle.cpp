/*
 * Turns runtime text into a checked runtimeBundleEnvelope. The text is parsed once, and its schema
 * sends it to the hand-off parser, the private profile parser or the bare bundle parser here. The
 * bare path first checks the raw JSON for things the decoded record can no longer show, then
 * decodes, then checks times, refresh, protocol blocks, leak defence and transition policy,
 * stopping at the first fault. Later checks rely on values that earlier ones store in the record,
 * so their order matters. The signature is not verified here; the text and its parse are kept in
 * the record for that.
 */
#include "service/runtime/runtime_bundle.hpp"

#include <algorithm>
#include <utility>

#include "common/json/bind.hpp"
#include "common/text/text.hpp"
#include "service/runtime/runtime_handoff.hpp"

namespace desktopruntime {

namespace {

using qm::json::ObjectReader;

const qm::json::BindOptions kLenient{};
// Used for the execution block alone; the rest of the bundle is read with kLenient.
const qm::json::BindOptions kStrict{.refuseUnknown = true};
using qm::json::Value;
using qm::text::trimSpace;

constexpr std::string_view kInvalidFieldTypes = "parse runtime bundle: invalid field types or JSON";
constexpr std::string_view kExecutionInvalid = "runtime_execution_invalid";

// ---- Execution lanes ------------------------------------------------------------------

struct executionLane {
  std::string_view engine;
  std::string_view requiredCapability;  // empty: the member must be absent
  // How many distinct member names the block must have: contract and engine, plus
  // required_capability where the lane asks for one.
  std::size_t members;
};

constexpr executionLane kExecutionLanes[] = {
    {"xray-awg", "awg_smart_core_v1", 3},
    {"windows-xray-native", "", 2},
    {"windows-xray-legacy", "", 2},
};

const executionLane* laneOf(const runtimeExecution& e) {
  // Engine and capability must both match exactly, with no trimming. The result points into the
  // static table, so it stays valid; null means no such lane.
  for (const auto& lane : kExecutionLanes) {
    if (e.engine == lane.engine && e.required_capability == lane.requiredCapability) return &lane;
  }
  return nullptr;
}

// The strict lane checks of a present "execution" member.
bool validExecutionBlock(const Value& obj) {
  if (!obj.isObject()) return false;
  // Distinct names are counted because the decoded record cannot tell an absent
  // required_capability from an empty one. A "windows-xray-native" block with required_capability
  // "" matches its lane by value, but has three names where the lane allows two, and is refused. A
  // repeated name counts once.
  std::vector<std::string_view> names;
  for (const auto& m : obj.members()) {
    if (std::find(names.begin(), names.end(), std::string_view(m.name)) == names.end()) {
      names.push_back(m.name);
    }
  }
  ObjectReader r(obj, kStrict, {"contract", "engine", "required_capability"});
  runtimeExecution e{r.text("contract"), r.text("engine"), r.text("required_capability")};
  // The reads return plain values, so a wrong type or unknown member shows only in ok(), which has
  // to be asked after the last read.
  if (!r.ok() || e.contract != kExecutionContract) return false;
  const executionLane* lane = laneOf(e);
  return lane != nullptr && lane->members == names.size();
}

// ---- Decoding the record -----------------------------------------------------------------

ServerConfig readServer(const ObjectReader& r) {
  // This and the other read functions only convert. They return no error of their own: type faults
  // are left to the ok() test in decodeBundle, and rules about the values to the later checks.
  ServerConfig s;
  s.ServerID = r.text("server_id");
  s.DisplayName = r.text("display_name");
  s.Host = r.text("host");
  s.BootstrapIPs = r.textList("bootstrap_ips");
  s.Port = r.port("port");
  return s;
}

bundleDNS readDNS(const ObjectReader& r) {
  bundleDNS d;
  // Kept as raw JSON text, not decoded; empty when the member is absent.
  d.filtering = std::string(r.raw("filtering").value_or(""));
  d.mode = r.text("mode");
  d.servers = r.textList("servers");
  d.profile_id = r.text("profile_id");
  // flag() keeps absent apart from false. The leak checks depend on that: they report a conflict
  // between this block and the policy only where both give a value.
  d.leak_guard = r.flag("leak_guard");
  d.allow_plaintext_fallback = r.flag("allow_plaintext_fallback");
  d.bootstrap_servers = r.textList("bootstrap_servers");
  d.secure_servers = r.textList("secure_servers");
  if (auto sr = r.object("survivability"); sr.present()) {
    // Created only when the block is present, so an empty optional means that the bundle had none.
    bundleDNSSurvivability& s = d.survivability.emplace();
    s.contract_id = sr.text("contract_id");
    s.resolver_strategy = sr.text("resolver_strategy");
    s.encrypted_transport_required = sr.boolean("encrypted_transport_required");
    s.plaintext_fallback_allowed = sr.boolean("plaintext_fallback_allowed");
    s.leak_guard_required = sr.boolean("leak_guard_required");
    s.bootstrap_isolated = sr.boolean("bootstrap_isolated");
    s.consistency_probe_required = sr.boolean("consistency_probe_required");
    s.pollution_negative_control_required = sr.boolean("pollution_negative_control_required");
    s.native_application_proof_required = sr.boolean("native_application_proof_required");
    s.min_resolver_quorum = sr.int64("min_resolver_quorum");
    auto pr = sr.object("probe_targets");
    s.probe_targets.public_ip = pr.textList("public_ip");
    s.probe_targets.consistency_domains = pr.textList("consistency_domains");
    s.probe_targets.encrypted_resolver_urls = pr.textList("encrypted_resolver_urls");
  }
  return d;
}

RoutingGeoAssetsConfig readGeoAssets(const ObjectReader& r) {
  // Copied as written: digests, times and URLs are not checked for form here.
  RoutingGeoAssetsConfig g;
  g.AssetSetID = r.text("asset_set_id");
  g.Version = r.int64("version");
  g.SHA256 = r.text("sha256");
  g.DownloadURL = r.text("download_url");
  g.RollbackDownloadURL = r.text("rollback_download_url");
  g.RollbackVersion = r.int64("rollback_version");
  g.RollbackSHA256 = r.text("rollback_sha256");
  g.PublishedAt = r.text("published_at");
  g.ExpiresAt = r.text("expires_at");
  g.MaxAgeSec = r.int64("max_age_sec");
  g.RollbackPublishedAt = r.text("rollback_published_at");
  g.RollbackExpiresAt = r.text("rollback_expires_at");
  g.UpdateChannel = r.text("update_channel");
  return g;
}

bundleRouting readRouting(const ObjectReader& r) {
  bundleRouting c;
  c.mode = r.text("mode");
  c.allow_lan = r.boolean("allow_lan");
  c.dns_mode = r.text("dns_mode");
  c.allowed_ips = r.textList("allowed_ips");
  c.ipv6 = r.boolean("ipv6");
  auto ar = r.object("app_rules");
  c.app_rules.Mode = ar.text("mode");
  c.app_rules.PackageIDs = ar.textList("packages");
  c.app_rules.PlatformSupportLevel = ar.text("platform_support_level");
  c.app_rules.RuleSource = ar.text("rule_source");
  c.app_rules.ValidationErrors = ar.textList("validation_errors");
  c.domestic_bypass_default = r.flag("domestic_bypass_default");
  c.domestic_domain_suffixes = r.textList("domestic_domain_suffixes");
  c.domestic_exception_hosts = r.textList("domestic_exception_hosts");
  c.domestic_ip_cidrs = r.textList("domestic_ip_cidrs");
  if (auto gr = r.object("geo_assets"); gr.present()) c.geo_assets = readGeoAssets(gr);
  if (auto gr = r.object("geo_rule_sets"); gr.present()) {
    runtimeGeoRuleSetsEnvelope& g = c.geo_rule_sets.emplace();
    g.contract = gr.text("contract");
    for (const auto& fr : gr.objectList("files")) {
      // Filled by position, so the order must follow the fields of the file record. Three of the
      // four are text, and swapping two of them would still compile.
      g.files.push_back({fr.text("kind"), fr.text("url"), fr.text("sha256"), fr.int64("size")});
    }
    g.proxy_geosite = gr.textList("proxy_geosite");
    g.direct_geosite = gr.textList("direct_geosite");
    g.direct_geoip = gr.textList("direct_geoip");
  }
  return c;
}

PolicyConfig readPolicy(const ObjectReader& r) {
  PolicyConfig p;
  p.KillSwitch = r.boolean("kill_switch");
  p.MTU = r.int64("mtu");
  p.ConnectTimeoutMS = r.int64("connect_timeout_ms");
  auto lr = r.object("leak_defense");
  // These flags stay optional because validateRuntimeBundlePlatformLeakDefense treats the states
  // differently: for several of them an explicit false is refused while an absent flag passes.
  LeakDefenseConfig& l = p.LeakDefense;
  l.StrictDNS = lr.flag("strict_dns");
  l.AllowPlaintextDNSFallback = lr.flag("allow_plaintext_dns_fallback");
  l.NormalizeMTU = lr.flag("normalize_mtu");
  l.BlockLocalProxyExposure = lr.flag("block_local_proxy_exposure");
  l.InterfaceVisibility = lr.text("interface_visibility");
  l.AppInventoryPolicy = lr.text("app_inventory_policy");
  l.PlatformVPNPermissionDisclosure = lr.flag("platform_vpn_permission_disclosure");
  l.RouteAssetFreshnessGate = lr.flag("route_asset_freshness_gate");
  l.BlockSTUNOutsideTunnel = lr.flag("block_stun_outside_tunnel");
  l.BrowserWebRTCLeakDisclosure = lr.flag("browser_webrtc_leak_disclosure");
  l.FailClosedOnUnprovenSplitTunnel = lr.flag("fail_closed_on_unproven_split_tunnel");
  return p;
}

RefreshConfig readRefresh(const ObjectReader& r) {
  RefreshConfig c;
  // Times stay text here; checkRefresh parses them and stores the results in the envelope.
  c.Strategy = r.text("strategy");
  c.RecommendedAfter = r.text("recommended_after");
  c.RecommendedIntervalSec = r.int64("recommended_interval_sec");
  c.RetryAfterSec = r.int64("retry_after_sec");
  c.StaleAfter = r.text("stale_after");
  return c;
}

bundleTransitionPolicy readTransitionPolicy(const ObjectReader& r) {
  bundleTransitionPolicy t;
  // These flags are optional too, but with another outcome than the leak flags:
  // validateRuntimeBundleTransitionPolicy refuses an absent one just like false.
  t.schema = r.text("schema");
  t.version = r.int64("version");
  t.fail_closed_imports = r.flag("fail_closed_imports");
  t.ignore_stale_session_events = r.flag("ignore_stale_session_events");
  t.reconnect_on_link_change = r.flag("reconnect_on_link_change");
  t.reconnect_on_initial_network = r.flag("reconnect_on_initial_network");
  t.reconnect_on_wifi_ap_change = r.flag("reconnect_on_wifi_ap_change");
  t.stop_on_captive_portal = r.flag("stop_on_captive_portal");
  return t;
}

XrayConfig readXray(const ObjectReader& r) {
  XrayConfig x;
  x.UUID = r.text("uuid");
  x.Flow = r.text("flow");
  x.Security = r.text("security");
  x.ServerName = r.text("server_name");
  x.PublicKey = r.text("public_key");
  x.ShortID = r.text("short_id");
  x.Fingerprint = r.text("fingerprint");
  x.ALPN = r.textList("alpn");
  x.SpiderX = r.text("spider_x");
  auto tr = r.object("transport");
  x.Transport.Network = tr.text("network");
  x.Transport.Mode = tr.text("mode");
  x.Transport.Path = tr.text("path");
  x.Transport.ServiceName = tr.text("service_name");
  x.Transport.MultiMode = tr.boolean("multi_mode");
  if (auto fr = r.object("fragment"); fr.present()) {
    // Filled by position from three texts, so packets, length and interval must keep this order.
    x.Fragment = XrayFragmentConfig{fr.text("packets"), fr.text("length"), fr.text("interval")};
  }
  return x;
}

// Step 10: the whole text into the record. A member's own decoder (the
// AmneziaWG block's) reports its error unchanged; any other fault is the
// generic field-types message.
qm::Status decodeBundle(const Value& root, runtimeBundleEnvelope& env) {
  ObjectReader r(root, kLenient);
  env.Schema = r.text("schema");
  env.SessionID = r.text("session_id");
  env.IssuedAt = r.text("issued_at");
  env.ExpiresAt = r.text("expires_at");
  env.Protocol = r.text("protocol");
  env.Server = readServer(r.object("server"));
  env.DNS = readDNS(r.object("dns"));
  env.Routing = readRouting(r.object("routing"));
  env.Policy = readPolicy(r.object("policy"));
  // An absent block leaves the optional empty, and parseBareBundle then skips checkRefresh
  // altogether.
  if (auto rr = r.object("refresh"); rr.present()) env.Refresh = readRefresh(rr);
  if (auto tr = r.object("transition_policy"); tr.present()) {
    env.TransitionPolicy = readTransitionPolicy(tr);
  }
  if (auto xr = r.object("xray"); xr.present()) env.Xray = readXray(xr);
  env.Transport = std::string(r.raw("transport").value_or(""));
  // A lenient read is enough, as validExecutionBlock has already refused unknown members, wrong
  // types and unknown lanes on the raw JSON.
  if (auto er = r.object("execution"); er.present()) {
    env.Execution =
        runtimeExecution{er.text("contract"), er.text("engine"), er.text("required_capability")};
  }
  auto sr = r.object("signature");
  env.Signature = bundleSignature{sr.text("alg"), sr.text("value")};
  // A null or absent block leaves env.AWG empty, and other non-objects were refused before
  // decoding. The block goes to its own decoder as raw text and is stored only on success. Its
  // error returns before the ok() test below, so it wins over the generic message when both apply.
  if (const Value* awg = r.find("awg"); awg != nullptr && awg->isObject()) {
    AWGConfig cfg;
    if (auto st = cfg.UnmarshalJSON(awg->rawText()); !st) return st;
    env.AWG = std::move(cfg);
  }
  if (!r.ok()) return qm::fail(std::string(kInvalidFieldTypes));
  return {};
}

// ---- Later checks ----------------------------------------------------------------------------

qm::Status checkTimeWindow(runtimeBundleEnvelope& env) {
  // A blank time is allowed and leaves the stored value untouched, which later tests see as zero,
  // meaning not given. Text that is not blank must parse, and it is passed on untrimmed.
  if (!trimSpace(env.IssuedAt).empty()) {
    auto t = parseRuntimeBundleTime(env.IssuedAt);
    if (!t) return qm::fail("runtime bundle issued_at is invalid");
    env.issuedAtUTC = *t;
  }
  if (!trimSpace(env.ExpiresAt).empty()) {
    auto t = parseRuntimeBundleTime(env.ExpiresAt);
    if (!t) return qm::fail("runtime bundle expires_at is invalid");
    env.expiresAtUTC = *t;
  }
  // Compared only when both ends are known. Equal times fail as well: issued and expiring at
  // 10:00:00Z is an empty window.
  if (!qm::time::isZero(env.issuedAtUTC) && !qm::time::isZero(env.expiresAtUTC) &&
      !(env.expiresAtUTC > env.issuedAtUTC)) {
    return qm::fail("runtime bundle expires_at must be after issued_at");
  }
  return {};
}

qm::Status checkRefresh(runtimeBundleEnvelope& env) {
  // Needs env.Refresh to be set and checkTimeWindow to have run, since it compares with the two
  // times stored there.
  const RefreshConfig& r = *env.Refresh;
  if (trimSpace(r.Strategy) != "safe_boundary") {
    return qm::fail("unsupported runtime refresh strategy");
  }
  if (r.RecommendedIntervalSec < 1) {
    return qm::fail("runtime bundle refresh.recommended_interval_sec must be positive");
  }
  if (r.RetryAfterSec < 1)
    return qm::fail("runtime bundle refresh.retry_after_sec must be positive");
  auto after = parseRuntimeBundleTime(r.RecommendedAfter);
  if (!after) return qm::fail("runtime bundle refresh.recommended_after is invalid");
  auto stale = parseRuntimeBundleTime(r.StaleAfter);
  if (!stale) return qm::fail("runtime bundle refresh.stale_after is invalid");
  // The start may equal the issue time but must lie before stale. Issued 10:00, recommended 10:00
  // and stale 11:00 pass; recommended 09:59 or 11:00 fails.
  if (!qm::time::isZero(env.issuedAtUTC) && (*after < env.issuedAtUTC || !(*after < *stale))) {
    return qm::fail("runtime bundle refresh.recommended_after must be inside the validity window");
  }
  // With an expiry given, stale has to be the same instant, so a full set of times obeys issued <=
  // recommended < stale = expires.
  if (!qm::time::isZero(env.expiresAtUTC) && *stale != env.expiresAtUTC) {
    return qm::fail("runtime bundle refresh.stale_after must match expires_at");
  }
  // Stored only after every test has passed, so a refused block leaves no refresh times behind.
  env.refreshAfterUTC = *after;
  env.refreshStaleUTC = *stale;
  return {};
}

qm::Status checkProtocolBlocks(const runtimeBundleEnvelope& env) {
  // parseBareBundle has already refused a bundle with both blocks, so requiring the protocol's own
  // block here also rules out the other one. The protocol name is compared exactly.
  if (env.Protocol == "amneziawg") {
    if (!env.AWG) return qm::fail("runtime bundle awg block is required for amneziawg");
    const AWGConfig& awg = *env.AWG;
    // Only presence is tested: the keys must not be blank and the two lists below must have an
    // entry. Their form is not judged here.
    if (trimSpace(awg.PrivateKey).empty()) {
      return qm::fail("runtime bundle awg.private_key is required for amneziawg");
    }
    if (trimSpace(awg.PublicKey).empty()) {
      return qm::fail("runtime bundle awg.public_key is required for amneziawg");
    }
    if (awg.Addresses.empty())
      return qm::fail("runtime bundle awg.addresses is required for amneziawg");
    if (awg.DNS.empty()) return qm::fail("runtime bundle awg.dns is required for amneziawg");
    return {};
  }
  if (env.Protocol == "xray.reality") {
    if (!env.Xray) return qm::fail("runtime bundle xray block is required for xray.reality");
    if (trimSpace(env.Xray->UUID).empty()) {
      return qm::fail("runtime bundle xray.uuid is required for xray.reality");
    }
    return {};
  }
  return qm::fail("unsupported runtime protocol");
}

// Absent counts as not true, and isFalse counts it as not false either. So !isTrue(f) and
// isFalse(f) differ exactly for an absent flag, and swapping them changes which bundles pass.
bool isTrue(const std::optional<bool>& f) {
  return f.has_value() && *f;
}
// Whether the text is empty or white space only. A bundle starts with "{",
// so the answer is nearly always found at the first byte, without copying
// or decoding the whole text.
bool blankText(std::string_view text) {
  // Read as unsigned so that the test for 0x80 works where char is signed. Such a byte belongs to
  // a multi-byte character, which cannot be judged alone, so the whole text goes to isBlank.
  for (unsigned char c : text) {
    if (c >= 0x80) return qm::text::isBlank(text);
    if (!qm::text::isSpace(c)) return false;
  }
  return true;
}

// The trimmed top-level "schema" of a parsed document (empty when absent).
qm::Result<std::string> schemaOf(const Value& root) {
  if (!root.isObject() && !root.isNull()) return qm::fail("runtime bundle is not a JSON object");
  ObjectReader r(root, kLenient);
  std::string schema = r.text("schema");
  if (!r.ok()) return qm::fail("runtime bundle schema is not text");
  // Trimmed for choosing the parser only; parseBareBundle compares the decoded schema without
  // trimming.
  return trimSpace(schema);
}

bool isFalse(const std::optional<bool>& f) {
  return f.has_value() && !*f;
}

// Whether the last member of that name holds an object (null or absent:
// no), as runtimeBundleHasObject decides it from the raw fields.
qm::Result<bool> hasObjectMember(const Value& root, std::string_view name) {
  const Value* v = root.find(name);
  if (v == nullptr || v->isNull()) return false;
  if (v->isObject()) return true;
  return qm::fail(fmt::format("runtime bundle {} block must be an object", name));
}

// The bare bundle from its one parse: `doc` read the text's first value
// (trailing data allowed, for the raw-field checks), and `whole` says
// whether nothing but white space follows it.
qm::Result<runtimeBundleEnvelope> parseBareBundle(std::string_view text,
                                                  std::shared_ptr<const qm::json::Document> doc,
                                                  bool whole) {
  // A bare bundle has its own limit, besides the document limit that parseRuntimeBundle applies to
  // every kind of text.
  if (text.size() > kMaxRuntimeBundleBytes) return qm::fail("runtime bundle exceeds maximum size");
  const std::string_view fieldsInvalid = "parse runtime bundle fields: invalid JSON object";
  // A null document means the text did not parse.
  if (doc == nullptr) return qm::fail(std::string(fieldsInvalid));
  const Value& root = doc->root();
  if (!root.isObject() && !root.isNull()) return qm::fail(std::string(fieldsInvalid));
  // Presence alone is refused, even with a null value: the engine may be named only inside
  // "execution".
  if (root.find("engine") != nullptr || root.find("lane") != nullptr) {
    return qm::fail(std::string(kExecutionInvalid));
  }
  // A null "execution" fails too, as the block must be an object when the name is there at all.
  if (const Value* execution = root.find("execution");
      execution != nullptr && !validExecutionBlock(*execution)) {
    return qm::fail(std::string(kExecutionInvalid));
  }
  bool xray = false;
  bool awg = false;
  // All three must be an object, null or absent. For "refresh" only this type test matters, so its
  // answer is not kept.
  for (std::string_view name : {"xray", "refresh", "awg"}) {
    auto has = hasObjectMember(root, name);
    if (!has) return qm::fail(has.error());
    if (name == "xray") xray = *has;
    if (name == "awg") awg = *has;
  }
  if (xray && awg) {
    return qm::fail(
        "runtime bundle awg block must not be present for xray.reality; xray block must not be "
        "present for amneziawg");
  }

  runtimeBundleEnvelope env;
  // Trailing data is refused only now, so a bundle that also has a bad execution block or a wrong
  // block type reports that fault first.
  if (!whole) return qm::fail(std::string(kInvalidFieldTypes));
  if (auto st = decodeBundle(root, env); !st) return qm::fail(st.error());
  env.authenticityJSON = std::string(text);
  // The parse is shared, not copied, and lets a signature check that takes a Document run without
  // parsing again. root refers into this document, which env now keeps alive.
  env.authenticityDocument = std::move(doc);

  if (env.Schema.empty()) return qm::fail("runtime bundle schema is required");
  if (env.Schema != kRuntimeSchema) {
    return qm::fail("unsupported runtime schema; client update may be required");
  }
  // Must come before checkRefresh, which reads the issue and expiry times stored by this call.
  if (auto st = checkTimeWindow(env); !st) return qm::fail(st.error());
  if (env.Refresh) {
    if (auto st = checkRefresh(env); !st) return qm::fail(st.error());
  }
  if (env.Protocol.empty()) return qm::fail("runtime bundle protocol is required");
  if (env.Server.ServerID.empty()) return qm::fail("runtime bundle server.server_id is required");
  // Both or neither: an alg with a blank value gives false != true and is refused, while two blank
  // texts pass this test.
  if (trimSpace(env.Signature.alg).empty() != trimSpace(env.Signature.value).empty()) {
    return qm::fail("runtime bundle signature must include both alg and value");
  }
  if (auto st = checkProtocolBlocks(env); !st) return qm::fail(st.error());
  if (auto st = validateRuntimeBundleLeakDefense(env); !st) return qm::fail(st.error());
  if (auto st = validateRuntimeBundleTransitionPolicy(env); !st) return qm::fail(st.error());
  return env;
}

}  // namespace

// ---- Predicates
// ----------------------------------------------------------------------------------

bool runtimeExecution::validShape() const {
  // Tests the engine and capability pair only. The member count can be checked only on the raw
  // JSON, in validExecutionBlock.
  return laneOf(*this) != nullptr;
}

bool runtimeBundleEnvelope::isPrivateProfile() const {
  // Source and schema must both match. parseBareBundle never fills privateConfig, so a bare bundle
  // answers no.
  return privateConfig.has_value() && privateConfig->Source == kRuntimeSourcePrivateProfile &&
         privateConfig->Schema == kPrivateProfileSchema;
}

bool runtimeBundleEnvelope::isSmartAWG() const {
  return Execution.has_value() && IsSmartAWGExecution(Protocol, Routing.mode, Execution->engine);
}

bool runtimeBundleEnvelope::usesRoutingCore() const {
  // An empty engine stands for no execution block, so the answer then rests on protocol and
  // routing mode.
  return UsesRoutingCoreExecution(Protocol, Routing.mode,
                                  Execution ? std::string_view(Execution->engine) : "");
}

bool runtimeBundleEnvelope::validExecution() const {
  // Parsing checks the block only by itself; whether it fits the protocol and mode is decided
  // here. Without a block everything is valid except amneziawg in smart_tunnel mode, which has to
  // name its engine.
  if (!Execution) return !(Protocol == "amneziawg" && Routing.mode == "smart_tunnel");
  if (Execution->contract != kExecutionContract || !Execution->validShape()) return false;
  if (Execution->engine == "xray-awg") {
    return IsSmartAWGExecution(Protocol, Routing.mode, Execution->engine);
  }
  // The remaining lanes are the two windows ones, and they go with xray.reality alone.
  return Protocol == "xray.reality";
}

// ---- Entry points
// --------------------------------------------------------------------------------

qm::Result<runtimeBundleEnvelope> parseRuntimeBundle(std::string_view text) {
  // Tested before parsing, which copies the whole text.
  if (text.size() > kMaxRuntimeDocumentBytes)
    return qm::fail("runtime bundle exceeds maximum size");
  if (blankText(text)) return qm::fail("runtime bundle is required");
  // One parse serves every check of a bare bundle.
  qm::json::ParseOptions opts;
  opts.allowTrailing = true;
  auto doc = qm::json::parse(std::string(text), opts);
  // False for text that did not parse as well as for text with something after its first value.
  const bool whole = doc && doc->trailing().find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (whole) {
    // A schema that cannot be read is no error yet: the text falls through to parseBareBundle,
    // which reports the fault in its own words.
    if (auto schema = schemaOf(doc->root())) {
      // The hand-off parser works on the values already parsed, which doc keeps alive during the
      // call; the private profile parser is given the text instead.
      if (*schema == kHandoffSchema) return parseRuntimeBundleHandoff(doc->root());
      if (*schema == kPrivateProfileSchema) return parsePrivateRuntimeBundle(text);
    }
  }
  std::shared_ptr<const qm::json::Document> parsed;
  // A failed parse leaves the pointer null, which parseBareBundle reports as invalid JSON. After
  // the move doc must not be used again.
  if (doc) parsed = std::make_shared<const qm::json::Document>(std::move(*doc));
  return parseBareBundle(text, std::move(parsed), whole);
}

qm::Result<std::string> runtimeBundleSchemaFromRaw(std::string_view text) {
  auto doc = qm::json::parse(std::string(text));
  if (!doc) return qm::fail(doc.error());
  return schemaOf(doc->root());
}

qm::Result<std::map<std::string, std::string>> runtimeBundleRawFields(std::string_view text) {
  qm::json::ParseOptions opts;
  opts.allowTrailing = true;
  auto doc = qm::json::parse(std::string(text), opts);
  if (!doc) return qm::fail(doc.error());
  const Value& root = doc->root();
  std::map<std::string, std::string> fields;
  // null counts as an object without members: the result is an empty map, not an error.
  if (root.isNull()) return fields;
  if (!root.isObject()) return qm::fail("runtime bundle is not a JSON object");
  // Assignment lets the last of repeated names win. The raw texts are copied, so the map outlives
  // the document.
  for (const auto& m : root.members()) fields[m.name] = std::string(m.value.rawText());
  return fields;
}

qm::Result<bool> runtimeBundleHasObject(const std::map<std::string, std::string>& fields,
                                        std::string_view name) {
  auto it = fields.find(std::string(name));
  if (it == fields.end()) return false;
  // The text is taken to be one JSON value, so its first character settles the type: "{" is an
  // object, while "[1]" or "5" is an error. null and an absent name both answer no.
  const std::string raw = trimSpace(it->second);
  if (raw.empty() || raw == "null") return false;
  if (raw.front() == '{') return true;
  return qm::fail(fmt::format("runtime bundle {} block must be an object", name));
}

qm::Result<qm::time::TimePoint> parseRuntimeBundleTime(std::string_view text) {
  return qm::time::parseRfc3339(text);
}

qm::Status validateRuntimeBundleLeakDefense(const runtimeBundleEnvelope& env) {
  const bundleDNS& dns = env.DNS;
  const LeakDefenseConfig& ld = env.Policy.LeakDefense;
  // Only two given values can conflict: true in one and false in the other is refused, while true
  // in one and nothing in the other goes on to the next test.
  if (dns.allow_plaintext_fallback && ld.AllowPlaintextDNSFallback &&
      *dns.allow_plaintext_fallback != *ld.AllowPlaintextDNSFallback) {
    return qm::fail("dns.allow_plaintext_fallback conflicts with policy.leak_defense");
  }
  // Either block can switch on strictness or plaintext, so the two are combined before they are
  // compared. A dns.leak_guard of true is refused together with a policy that allows plaintext
  // fallback, though neither block contradicts itself.
  const bool strictDNS = isTrue(dns.leak_guard) || isTrue(ld.StrictDNS);
  const bool plaintext =
      isTrue(dns.allow_plaintext_fallback) || isTrue(ld.AllowPlaintextDNSFallback);
  if (strictDNS && plaintext) {
    return qm::fail(
        "plaintext DNS fallback must be disabled when strict DNS leak defense is enabled");
  }
  // Bootstrap servers do not count: strict mode needs an entry in one of these two lists.
  if (strictDNS && dns.servers.empty() && dns.secure_servers.empty()) {
    return qm::fail(
        "dns.servers or dns.secure_servers must not be empty when strict DNS leak defense is "
        "enabled");
  }
  // The platform checks are chained here, so callers of this function need not run them
  // separately.
  return validateRuntimeBundlePlatformLeakDefense(env);
}

qm::Status validateRuntimeBundlePlatformLeakDefense(const runtimeBundleEnvelope& env) {
  const LeakDefenseConfig& ld = env.Policy.LeakDefense;
  // Only the policy's own strict_dns satisfies this. An absent one does not, nor does
  // dns.leak_guard.
  if (isTrue(ld.RouteAssetFreshnessGate) && !isTrue(ld.StrictDNS)) {
    return qm::fail("policy.leak_defense.route_asset_freshness_gate requires strict_dns");
  }
  // From here on isFalse is used on purpose: leaving a flag out is accepted, writing false is not.
  if (isFalse(ld.PlatformVPNPermissionDisclosure)) {
    return qm::fail("policy.leak_defense.platform_vpn_permission_disclosure must not be disabled");
  }
  if (isFalse(ld.RouteAssetFreshnessGate)) {
    return qm::fail("policy.leak_defense.route_asset_freshness_gate must not be disabled");
  }
  if (isFalse(ld.FailClosedOnUnprovenSplitTunnel)) {
    return qm::fail(
        "policy.leak_defense.fail_closed_on_unproven_split_tunnel must not be disabled");
  }
  // The one protection that may be switched off, and only with the disclosure given as true; an
  // absent disclosure is not enough.
  if (isFalse(ld.BlockSTUNOutsideTunnel) && !isTrue(ld.BrowserWebRTCLeakDisclosure)) {
    return qm::fail(
        "policy.leak_defense.block_stun_outside_tunnel=false requires "
        "browser_webrtc_leak_disclosure=true");
  }
  return {};
}

qm::Status validateRuntimeBundleTransitionPolicy(const runtimeBundleEnvelope& env) {
  // The block is optional, but once present it must be complete: schema, version and all six
  // flags.
  if (!env.TransitionPolicy) return {};
  const bundleTransitionPolicy& t = *env.TransitionPolicy;
  if (trimSpace(t.schema) != "quellmark.network-transition.v1") {
    return qm::fail("unsupported runtime transition_policy schema");
  }
  if (t.version != 1) return qm::fail("runtime bundle transition_policy.version must be 1");
  // Pointers into env's own block, used only within this call. The order decides which flag the
  // error names when several are not true.
  const std::pair<std::string_view, const std::optional<bool>*> flags[] = {
      {"fail_closed_imports", &t.fail_closed_imports},
      {"ignore_stale_session_events", &t.ignore_stale_session_events},
      {"reconnect_on_link_change", &t.reconnect_on_link_change},
      {"reconnect_on_initial_network", &t.reconnect_on_initial_network},
      {"reconnect_on_wifi_ap_change", &t.reconnect_on_wifi_ap_change},
      {"stop_on_captive_portal", &t.stop_on_captive_portal},
  };
  for (const auto& [name, flag] : flags) {
    // Absent fails like false, so a newly added flag in this table would refuse bundles that do
    // not carry it yet.
    if (!isTrue(*flag)) {
      return qm::fail(fmt::format("runtime bundle transition_policy.{} must be true", name));
    }
  }
  return {};
}

}  // namespace desktopruntime
