// The only road from a parsed, authentic runtime bundle to a configuration the
// engines may run: the bundle's members (with the hand-off's choices attached
// to the envelope) mapped into a RuntimeConfig, checked against the reference
// time, validated for its protocol and for its signed transport block.
//
// Every function is pure: it reads its envelope, builds fresh storage for
// every list of the result and returns nothing on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.hpp"
#include "common/time/time.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "service/runtime/runtime_config.hpp"

namespace desktopruntime {

inline constexpr std::string_view kGeoRuleSetsContract = "quellmark.geo-rule-sets.v1";
inline constexpr std::int64_t kMaxGeoRuleSetFileBytes = 4194304;

// Maps and validates a bundle. reference is the caller's current time; the
// zero time skips the expiry check (but not the geo asset freshness check,
// which needs a time). Errors of the parser's lane check, the mapping, the
// protocol validators and the signed transport check pass through unchanged.
qm::Result<RuntimeConfig> runtimeConfigFromBundle(const runtimeBundleEnvelope& env,
                                                  qm::time::TimePoint reference);

// A configuration that has passed the validator of its protocol. It is made
// only by that validation and is read-only afterwards, so holding one shows
// that the checks ran on exactly these values; the engine compilers take it
// and skip validating again what was validated once already. Copies stay
// validated; the source of a move does not (it no longer holds the values
// that were checked), and the compilers validate such a one in full.
class ValidatedRuntimeConfig {
 public:
  // Runs validateRuntimeConfigForProtocol; its error passes through unchanged.
  static qm::Result<ValidatedRuntimeConfig> validate(RuntimeConfig cfg);

  ValidatedRuntimeConfig(const ValidatedRuntimeConfig&) = default;
  ValidatedRuntimeConfig& operator=(const ValidatedRuntimeConfig&) = default;
  ValidatedRuntimeConfig(ValidatedRuntimeConfig&& other) noexcept
      : cfg_(std::move(other.cfg_)), validated_(std::exchange(other.validated_, false)) {}
  ValidatedRuntimeConfig& operator=(ValidatedRuntimeConfig&& other) noexcept {
    // Moving the values onto themselves would empty their lists while the
    // mark stayed set.
    if (this == &other) return *this;
    cfg_ = std::move(other.cfg_);
    validated_ = std::exchange(other.validated_, false);
    return *this;
  }

  const RuntimeConfig& config() const { return cfg_; }
  const RuntimeConfig* operator->() const { return &cfg_; }
  // False only for the source of a move.
  bool validated() const { return validated_; }

 private:
  explicit ValidatedRuntimeConfig(RuntimeConfig cfg) : cfg_(std::move(cfg)) {}
  friend qm::Result<ValidatedRuntimeConfig> validatedRuntimeConfigFromBundle(
      const runtimeBundleEnvelope& env, qm::time::TimePoint reference);

  RuntimeConfig cfg_;
  bool validated_ = true;
};

// runtimeConfigFromBundle with the result marked as validated, for the
// compilers.
qm::Result<ValidatedRuntimeConfig> validatedRuntimeConfigFromBundle(
    const runtimeBundleEnvelope& env, qm::time::TimePoint reference);

// The mapping alone, without the per-protocol validation. A private profile's
// envelope yields its validated private configuration.
qm::Result<RuntimeConfig> ToRuntimeConfig(const runtimeBundleEnvelope& env,
                                          qm::time::TimePoint reference);

// The validator of the configuration's protocol.
qm::Status validateRuntimeConfigForProtocol(const RuntimeConfig& cfg);

// Freshness of the bundle's signed routing asset metadata against the
// reference time; nothing to check without "routing.geo_assets".
qm::Status validateRuntimeGeoAssets(const runtimeBundleEnvelope& env,
                                    qm::time::TimePoint reference);

// One time of the routing asset metadata: RFC 3339 as written (not trimmed),
// whole seconds only; name is the member's name in the messages.
qm::Result<qm::time::TimePoint> parseRoutingAssetTimestamp(std::string_view text,
                                                           std::string_view name);

// The Xray geo rule-set files and tags of "routing.geo_rule_sets". Any fault
// in the block yields none, without an error: the tunnel then simply runs
// without geo rule sets.
std::optional<GeoRuleSets> runtimeGeoRuleSets(const runtimeBundleEnvelope& env);

// Record copies of the mapping, with the texts trimmed where the
// configuration keeps them trimmed.
AppSplitTunnelConfig runtimeBundleAppRules(const runtimeBundleEnvelope& env);
std::optional<DNSSurvivabilityConfig> runtimeDNSSurvivability(const runtimeBundleEnvelope& env);
std::vector<XrayRoutingRule> runtimeXrayRoutingRules(const runtimeBundleEnvelope& env);
std::optional<RoutingGeoAssetsConfig> runtimeGeoAssets(const runtimeBundleEnvelope& env);

// The signed transport check the mapping runs last, with signed transport
// blocks allowed. Until the engine configuration compiler installs its check,
// a configuration without a block passes and any block is refused with
// "transport_block_invalid". Installing a null function restores that
// default; the one replaced is returned. The service installs the real check once at start-up:
//   setSignedTransportValidator(&qm::compiler::ValidateSignedTransport);
using SignedTransportValidator = qm::Status (*)(bool allowed, const RuntimeConfig& cfg);
SignedTransportValidator setSignedTransportValidator(SignedTransportValidator validator);
qm::Status runSignedTransportValidator(bool allowed, const RuntimeConfig& cfg);

}  // namespace desktopruntime
