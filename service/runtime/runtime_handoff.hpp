// The host runtime hand-off: the client's envelope around a signed runtime
// bundle, adding what was decided on the client side (kill-switch mode, the
// proofs the service must produce before it reports the tunnel connected,
// the verified routing asset and the person's local site rules).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "service/runtime/local_site_rules.hpp"
#include "service/runtime/routing_asset.hpp"
#include "service/runtime/runtime_bundle.hpp"

namespace desktopruntime {

struct runtimeHandoffEnvelope {
  std::string schema;
  std::string runtime_bundle_json;
  std::string kill_switch;
  std::optional<nativeProofRequirements> native_proof_requirements;
  std::optional<verifiedRoutingAsset> verified_routing_asset;
  std::optional<localSiteRulesBlock> local_site_rules;
};

// Parses a hand-off and returns the embedded bundle's envelope with the
// hand-off's values attached. Reached through parseRuntimeBundle.
qm::Result<runtimeBundleEnvelope> parseRuntimeBundleHandoff(std::string_view text);
// The same of a hand-off parsed already.
qm::Result<runtimeBundleEnvelope> parseRuntimeBundleHandoff(const qm::json::Value& root);

qm::Status validateNativeProofRequirements(const std::optional<nativeProofRequirements>& req,
                                           const runtimeBundleEnvelope& env);

// Whether the bundle demands a native DNS proof; false without an envelope.
bool runtimeNativeDNSProofRequired(const runtimeBundleEnvelope* env);

}  // namespace desktopruntime
