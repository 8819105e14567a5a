/*
 * Turns a JSON handoff into a checked runtime bundle envelope. The outer object is decoded first,
 * then the bundle it carries as a JSON string is parsed, and only then are the accompanying
 * options judged against that bundle. Private profiles leave early and accept none of these
 * options. For other bundles the local kill-switch mode is stored in the envelope before the proof
 * requirements are validated, because that validation reads it. A routing asset, when given, is
 * applied last.
 */
#include "service/runtime/runtime_handoff.hpp"

#include <utility>

#include "common/json/bind.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"

namespace desktopruntime {

namespace {

using qm::json::ObjectReader;
using qm::json::Value;
using qm::text::trimSpace;

// Malformed JSON and wrongly typed fields share this text, so a caller cannot tell them apart.
constexpr std::string_view kHandoffInvalid = "parse runtime handoff: invalid field types or JSON";

nativeProofRequirements readProof(const ObjectReader& r) {
  nativeProofRequirements p;
  p.schema = r.text("schema");
  p.platform = r.text("platform");
  p.runtime_session_id = r.text("runtime_session_id");
  p.dns_application_proof_required = r.boolean("dns_application_proof_required");
  p.route_application_proof_required = r.boolean("route_application_proof_required");
  p.kill_switch_proof_required = r.boolean("kill_switch_proof_required");
  p.stale_bundle_refresh_required = r.boolean("stale_bundle_refresh_required");
  p.refresh_stale_after = r.text("refresh_stale_after");
  p.runtime_expires_at = r.text("runtime_expires_at");
  return p;
}

verifiedRoutingAsset readAsset(const ObjectReader& r) {
  verifiedRoutingAsset a;
  a.asset_set_id = r.text("asset_set_id");
  a.version = r.int64("version");
  a.sha256 = r.text("sha256");
  a.content_base64 = r.text("content_base64");
  a.file_path = r.text("file_path");
  a.source = r.text("source");
  a.published_at = r.text("published_at");
  a.update_channel = r.text("update_channel");
  a.cached_at = r.text("cached_at");
  a.prepared_at = r.text("prepared_at");
  return a;
}

qm::Result<runtimeHandoffEnvelope> decodeHandoff(const Value& root) {
  runtimeHandoffEnvelope h;
  ObjectReader r(root, qm::json::BindOptions{});
  h.schema = r.text("schema");
  h.runtime_bundle_json = r.text("runtime_bundle_json");
  h.kill_switch = r.text("kill_switch");
  // Absence stays distinct from an object with empty fields: the former later fails as "is
  // required", the latter as an unsupported schema.
  if (auto pr = r.object("native_proof_requirements"); pr.present()) {
    h.native_proof_requirements = readProof(pr);
  }
  if (auto ar = r.object("verified_routing_asset"); ar.present()) {
    h.verified_routing_asset = readAsset(ar);
  }
  // The site rules travel as received; they are checked when a connect
  // admits them.
  if (const Value* rules = r.find("local_site_rules"); rules != nullptr && !rules->isNull()) {
    // The raw text is copied into its own string because the text overload's parsed document is
    // gone once it returns. A JSON null counts as no rules at all.
    h.local_site_rules = localSiteRulesBlock{std::string(rules->rawText()), nullptr};
  }
  if (!r.ok()) return qm::fail(std::string(kHandoffInvalid));
  return h;
}

}  // namespace

// For a signed bundle any one of three settings is enough, and an unset optional counts as false.
// A private profile is judged only by whether it lists DNS servers.
bool runtimeNativeDNSProofRequired(const runtimeBundleEnvelope* env) {
  if (env == nullptr) return false;
  if (env->isPrivateProfile()) return !env->privateConfig->DNS.Servers.empty();
  if (env->DNS.survivability && env->DNS.survivability->native_application_proof_required) {
    return true;
  }
  if (env->DNS.leak_guard.value_or(false)) return true;
  return env->Policy.LeakDefense.StrictDNS.value_or(false);
}

// Stops at the first mismatch, so the order of checks decides which error is reported. The proof
// flags are tested one way: a handoff may demand more proof than the bundle needs, but not less.
qm::Status validateNativeProofRequirements(const std::optional<nativeProofRequirements>& req,
                                           const runtimeBundleEnvelope& env) {
  if (!req) return qm::fail("runtime handoff native_proof_requirements is required");
  if (trimSpace(req->schema) != "quellmark.native-proof-requirements.v1") {
    return qm::fail("unsupported native_proof_requirements schema");
  }
  if (trimSpace(req->platform) != "windows") {
    return qm::fail("native_proof_requirements platform does not match windows host");
  }
  // Only the handoff's id is trimmed: " s1 " matches a bundle id of "s1", but not one of " s1 ".
  if (trimSpace(req->runtime_session_id) != env.SessionID) {
    return qm::fail("native_proof_requirements runtime_session_id does not match runtime bundle");
  }
  if (runtimeNativeDNSProofRequired(&env) && !req->dns_application_proof_required) {
    return qm::fail("native DNS proof requirement is missing");
  }
  if (!req->route_application_proof_required) {
    return qm::fail("native route proof requirement is missing");
  }
  // A local mode overrides the bundle's policy: "off" needs no proof even if the policy enables
  // the kill switch, while an empty mode falls back to the policy.
  const std::string& mode = env.localKillSwitchMode;
  const bool killSwitch =
      mode == "soft" || mode == "strict" || (mode.empty() && env.Policy.KillSwitch);
  if (killSwitch && !req->kill_switch_proof_required) {
    return qm::fail("native kill-switch proof requirement is missing");
  }
  if (req->runtime_expires_at.empty()) {
    return qm::fail("native_proof_requirements runtime_expires_at is required");
  }
  // The time only has to parse; it is not compared with the clock here.
  if (!parseRuntimeBundleTime(req->runtime_expires_at)) {
    return qm::fail("native_proof_requirements runtime_expires_at is invalid");
  }
  // A blank value counts as not given. A given one must parse even when no refresh is required.
  const bool staleAfterGiven = !trimSpace(req->refresh_stale_after).empty();
  if (req->stale_bundle_refresh_required && !staleAfterGiven) {
    return qm::fail(
        "native_proof_requirements refresh_stale_after is required when stale refresh is required");
  }
  if (staleAfterGiven && !parseRuntimeBundleTime(req->refresh_stale_after)) {
    return qm::fail("native_proof_requirements refresh_stale_after is invalid");
  }
  return {};
}

qm::Result<runtimeBundleEnvelope> parseRuntimeBundleHandoff(std::string_view text) {
  auto doc = qm::json::parse(std::string(text));
  if (!doc) return qm::fail(std::string(kHandoffInvalid));
  return parseRuntimeBundleHandoff(doc->root());
}

qm::Result<runtimeBundleEnvelope> parseRuntimeBundleHandoff(const qm::json::Value& root) {
  auto decoded = decodeHandoff(root);
  if (!decoded) return qm::fail(decoded.error());
  runtimeHandoffEnvelope& h = *decoded;
  if (trimSpace(h.runtime_bundle_json).empty()) {
    return qm::fail("runtime handoff runtime_bundle_json is required");
  }
  auto parsed = parseRuntimeBundle(h.runtime_bundle_json);
  if (!parsed) return qm::fail(parsed.error());
  runtimeBundleEnvelope env = std::move(*parsed);

  const bool hasAsset = h.verified_routing_asset.has_value();
  const bool hasRules = h.local_site_rules.has_value();
  const bool hasProof = h.native_proof_requirements.has_value();
  // Must precede the checks below, which would otherwise demand an asset, rules or a mode that a
  // private profile may not carry.
  if (env.isPrivateProfile()) {
    if (hasAsset || hasRules || hasProof || !h.kill_switch.empty()) {
      return qm::fail("private_profile_managed_options_forbidden");
    }
    return env;
  }
  // Proof requirements alone do not satisfy this check.
  if (!hasAsset && !hasRules && h.kill_switch.empty()) {
    return qm::fail("runtime handoff verified_routing_asset is required");
  }
  // Compared exactly, without trimming, so "Soft" or " soft" is refused.
  if (!h.kill_switch.empty() && h.kill_switch != "off" && h.kill_switch != "soft" &&
      h.kill_switch != "strict") {
    return qm::fail("kill_switch_mode_invalid");
  }
  env.localKillSwitchMode = h.kill_switch;
  // Skipped only when site rules arrive alone. An asset or a mode without requirements fails
  // inside the call.
  if (hasAsset || hasProof || !h.kill_switch.empty()) {
    if (auto st = validateNativeProofRequirements(h.native_proof_requirements, env); !st) {
      return qm::fail(st.error());
    }
  }
  // Moved only after validation, which still reads the requirements from the handoff.
  env.nativeProof = std::move(h.native_proof_requirements);
  env.localSiteRulesBlock = std::move(h.local_site_rules);
  if (hasAsset) {
    if (auto st = env.applyVerifiedRoutingAsset(*h.verified_routing_asset); !st) {
      return qm::fail(st.error());
    }
    return env;
  }
  // Going without an asset is allowed only if the bundle's routing names no geo assets.
  if (env.Routing.geo_assets) return qm::fail("runtime handoff verified_routing_asset is required");
  return env;
}

}  // namespace desktopruntime
