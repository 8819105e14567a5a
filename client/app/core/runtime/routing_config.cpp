/*
 * Reads the routing block of a bundle into RoutingConfig, writes it back, and answers questions
 * about what routing material it holds. RoutingConfig::fromJson first takes the required fields,
 * then the flat lists and profile fields, then the nested blocks, and last checks the mode against
 * what was read. The shared helpers trim, bound and canonicalise each value and raise on the first
 * bad one; catchFormat turns that into a failed Result. Absent values and empty lists leave no key
 * when written, so a config that came through toJson may be shorter than its source.
 */
#include "client/app/core/runtime/routing_config.hpp"

#include "client/app/core/runtime/routing_selectors.hpp"
#include "client/app/core/runtime/runtime_build_values.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::runtime {
namespace {

// Length is counted in UTF-16 units after trimming, so outer spaces do not use up the limit. Text
// made of spaces alone is an error, not an absence: it trims to nothing and fails the 1-128 check.
std::optional<QString> extractOptionalRoutingString(const Json* v, const QString& label,
                                                    int maxLength = 128) {
  if (isAbsent(v)) return std::nullopt;
  const auto raw = textValue(v);
  if (!raw) raiseFormat(label + " must be a string when present");
  if (!isSingleLine(*raw)) raiseFormat(label + " must be a single-line string");
  QString trimmed = trimUnicode(*raw);
  if (trimmed.isEmpty() || utf16Length(trimmed) > maxLength) {
    raiseFormat(label + QStringLiteral(" must be 1-%1 characters").arg(maxLength));
  }
  return trimmed;
}

std::optional<bool> extractOptionalRoutingBool(const Json* v, const QString& label) {
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_boolean()) raiseFormat(label + " must be a boolean when present");
  return v->get<bool>();
}

// 0 is accepted; a negative number and a value integerValue cannot read share one message.
std::optional<std::int64_t> extractOptionalRoutingNonNegativeInt(const Json* v,
                                                                 const QString& label) {
  if (isAbsent(v)) return std::nullopt;
  const auto i = integerValue(v);
  if (!i || *i < 0) raiseFormat(label + " must be a non-negative integer");
  return i;
}

using Validator = bool (*)(QStringView);
using Canonicalizer = QString (*)(QStringView);

// Runs each entry through the same steps: trim, length check, validator, canonicalizer, then the
// repeat check. One bad entry fails the whole list instead of being skipped. An absent list and an
// empty one both give an empty result, and the order of first appearance is kept.
QList<QString> readBoundedRoutingStringList(const Json* v, const QString& label, int maxCount,
                                            int maxLength, Validator validator,
                                            Canonicalizer canonicalizer,
                                            bool caseInsensitiveDeduplicate) {
  if (isAbsent(v)) return {};
  if (!v->is_array()) raiseFormat(label + " must be a list when present");
  // Counts raw entries before repeats are dropped, so 257 entries fail a limit of 256 even if they
  // are all the same. It also bounds the linear search in keys below, whose cost grows with the
  // square of the list length.
  if (v->size() > static_cast<std::size_t>(maxCount))
    raiseFormat(label + " exceeds maximum length");
  QList<QString> out;
  QList<QString> keys;
  for (const Json& entry : *v) {
    const auto raw = textValue(&entry);
    if (!raw) raiseFormat(label + " must contain strings");
    const QString trimmed = trimUnicode(*raw);
    // The line check uses raw, since trimming may already have removed a line break at either end.
    if (!isSingleLine(*raw) || trimmed.isEmpty() || utf16Length(trimmed) > maxLength) {
      raiseFormat(label + " contains an invalid value");
    }
    // The validator sees the trimmed text before canonicalisation, so it has to accept whatever
    // spellings the canonicalizer is meant to fold.
    if (!validator(trimmed)) raiseFormat(label + " contains an unsafe value");
    QString stored = canonicalizer(trimmed);
    // The key is used for comparing only. With the flag set, a later entry that differs just in
    // case is dropped, and the first keeps the spelling its canonicalizer gave it.
    const QString key = caseInsensitiveDeduplicate ? stored.toLower() : stored;
    if (keys.contains(key)) continue;
    keys.append(key);
    out.append(stored);
  }
  return out;
}

// Folds the case of routes before they are compared, which is why their lists can pass false for
// case-insensitive repeats: FD00::/8 and fd00::/8 both become fd00::/8.
QString lowerCased(QStringView v) {
  return v.toString().toLower();
}
// For probe_taxonomy, where case is kept and tokens that differ in case stay separate entries.
QString unchanged(QStringView v) {
  return v.toString();
}

// True when the value claims a capability this client does not implement.
bool claimsUnsupportedCapability(const Json* v) {
  // Leans towards reporting a claim. False, blank text, "false", "unsupported" and empty
  // containers claim nothing; other text such as "no" counts, and so does any number, even 0,
  // through the last line.
  if (isAbsent(v)) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    const QString t = trimUnicode(qs(v->get_ref<const std::string&>())).toLower();
    return !(t.isEmpty() || t == QLatin1String("false") || t == QLatin1String("unsupported"));
  }
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// Keeps a bundle from relying on something the client would silently ignore. An empty pac_url
// passes, a filled one fails. The order of the table decides which message comes first when
// several claims are present.
void rejectUnsupportedProxyAndSelectorClaims(const Json& obj) {
  static constexpr std::pair<const char*, const char*> kClaims[] = {
      {"browser_proxy_supported", "routing.browser_proxy_supported is not implemented"},
      {"browser_extension_proxy_supported",
       "routing.browser_extension_proxy_supported is not implemented"},
      {"pac_proxy_supported", "routing.pac_proxy_supported is not implemented"},
      {"proxy_auto_configuration_url", "routing.proxy_auto_configuration_url is not implemented"},
      {"pac_url", "routing.pac_url is not implemented"},
      {"app_selectors", "routing.app_selectors are not implemented"},
      {"consumer_app_split_selectors_supported",
       "routing.consumer_app_split_selectors_supported is not implemented"},
  };
  for (const auto& [key, message] : kClaims) {
    if (claimsUnsupportedCapability(member(obj, key))) raiseFormat(QString::fromUtf8(message));
  }
}

QString routingLabel(const char* key) {
  return QStringLiteral("routing.") + QLatin1String(key);
}

}  // namespace

// ---- Enumerations --------------------------------------------------------------

qm::Result<RoutingMode> RoutingMode::fromWire(QStringView wire) {
  // The match is exact and case-sensitive; the caller trims the text but does not lower-case it,
  // so "Smart_Tunnel" is unknown.
  if (wire == u"smart_tunnel") return RoutingMode(smartTunnel);
  if (wire == u"full_tunnel") return RoutingMode(fullTunnel);
  return qm::fail(formatError(QStringLiteral("Unknown routing mode")));
}

// Anything other than smartTunnel is written as full_tunnel, so a third mode would need its own
// branch here as well as in fromWire.
QString RoutingMode::wireName() const {
  return v_ == smartTunnel ? QStringLiteral("smart_tunnel") : QStringLiteral("full_tunnel");
}

qm::Result<DnsMode> DnsMode::fromWire(QStringView wire) {
  if (wire == u"remote_first") return DnsMode(remoteFirst);
  if (wire == u"local_first") return DnsMode(localFirst);
  return qm::fail(formatError(QStringLiteral("Unknown DNS mode")));
}

QString DnsMode::wireName() const {
  return v_ == remoteFirst ? QStringLiteral("remote_first") : QStringLiteral("local_first");
}

// ---- API access contract -------------------------------------------------------

namespace {
// The order must match the flags arrays in fromJson and toJson, which pair with these keys by
// index. Both loops run to a fixed 5, so a new flag means changing this list, both arrays and both
// loop bounds.
constexpr const char* kApiFlags[] = {"custom_user_methods_allowed", "credential_redaction_required",
                                     "support_diagnostics_masking", "managed_fallback_required",
                                     "no_leak_required"};
}

qm::Result<ApiAccessMethodContract> ApiAccessMethodContract::fromJson(const Json& obj) {
  return catchFormat([&] {
    // A closed list: a key missing from it is refused before any value is read, even if code below
    // reads it. The outer routing block is looser and ignores keys it does not know.
    static const QList<QString> kKeys = {"schema",
                                         "mode",
                                         "custom_user_methods_allowed",
                                         "credential_redaction_required",
                                         "support_diagnostics_masking",
                                         "managed_fallback_required",
                                         "no_leak_required",
                                         "probe_taxonomy"};
    for (const auto& [key, _] : obj.items()) {
      if (!kKeys.contains(qs(key))) {
        raiseFormat(QStringLiteral("routing.api_access.") + qs(key) + " is unsupported");
      }
    }
    ApiAccessMethodContract c;
    const QString prefix = QStringLiteral("routing.api_access.");
    c.schema_ = extractOptionalRoutingString(member(obj, "schema"), prefix + "schema");
    c.mode_ = extractOptionalRoutingString(member(obj, "mode"), prefix + "mode");
    // Same order as kApiFlags; a swap would store one flag's value under another's name without
    // any error.
    std::optional<bool>* flags[] = {&c.customUserMethodsAllowed_, &c.credentialRedactionRequired_,
                                    &c.supportDiagnosticsMasking_, &c.managedFallbackRequired_,
                                    &c.noLeakRequired_};
    for (int k = 0; k < 5; ++k) {
      *flags[k] = extractOptionalRoutingBool(member(obj, kApiFlags[k]),
                                             prefix + QLatin1String(kApiFlags[k]));
    }
    c.probeTaxonomy_ =
        readBoundedRoutingStringList(member(obj, "probe_taxonomy"), prefix + "probe_taxonomy", 32,
                                     128, isSafeRoutingToken, unchanged, false);
    // The checks from here on judge only what is present. A block without schema or mode passes.
    if (c.schema_ && *c.schema_ != QLatin1String("quellmark.managed-api-access-method.v1")) {
      raiseFormat("routing.api_access.schema is unsupported");
    }
    if (c.mode_ && *c.mode_ != QLatin1String("managed_only")) {
      raiseFormat("routing.api_access.mode is unsupported");
    }
    if (c.customUserMethodsAllowed_ == true) {
      raiseFormat("routing.api_access custom user methods are not supported");
    }
    // An explicit false fails and absence passes, so after a successful read each of these four is
    // either absent or true.
    if (c.credentialRedactionRequired_ == false || c.supportDiagnosticsMasking_ == false ||
        c.managedFallbackRequired_ == false || c.noLeakRequired_ == false) {
      raiseFormat(
          "routing.api_access requires redaction, masking, managed fallback, and no-leak proof");
    }
    return c;
  });
}

// Tests presence, not value, so custom_user_methods_allowed=false alone makes the block
// configured. An empty probe_taxonomy does not, as it reads the same as a missing one.
bool ApiAccessMethodContract::isConfigured() const noexcept {
  return schema_ || mode_ || customUserMethodsAllowed_ || credentialRedactionRequired_ ||
         supportDiagnosticsMasking_ || managedFallbackRequired_ || noLeakRequired_ ||
         !probeTaxonomy_.isEmpty();
}

Json ApiAccessMethodContract::toJson() const {
  Json out = Json::object();
  if (schema_) out["schema"] = utf8(*schema_);
  if (mode_) out["mode"] = utf8(*mode_);
  const std::optional<bool>* flags[] = {&customUserMethodsAllowed_, &credentialRedactionRequired_,
                                        &supportDiagnosticsMasking_, &managedFallbackRequired_,
                                        &noLeakRequired_};
  for (int k = 0; k < 5; ++k) {
    // The first star reaches the optional, the second its value; testing the optional lets a false
    // through to the output.
    if (*flags[k]) out[kApiFlags[k]] = **flags[k];
  }
  if (!probeTaxonomy_.isEmpty()) out["probe_taxonomy"] = textList(probeTaxonomy_);
  return out;
}

std::size_t ApiAccessMethodContract::hash() const noexcept {
  return hashAll(schema_, mode_, customUserMethodsAllowed_, credentialRedactionRequired_,
                 supportDiagnosticsMasking_, managedFallbackRequired_, noLeakRequired_,
                 probeTaxonomy_);
}

// ---- Routing block -------------------------------------------------------------

namespace {

// The mode's text: present, single-line, trimmed. Which mode it names is
// judged after the rest of the block is read.
QString readRoutingModeText(const Json& obj) {
  const auto mode = textValue(member(obj, "mode"));
  // A missing, non-text or blank mode gives this one message.
  if (!mode || isBlankUnicode(*mode)) raiseFormat("routing.mode is required");
  if (!isSingleLine(*mode)) raiseFormat("routing.mode must be a single-line string");
  return trimUnicode(*mode);
}

// The DNS mode when present; it must then be a known one.
std::optional<DnsMode> readRoutingDnsMode(const Json& obj) {
  const Json* dnsMode = member(obj, "dns_mode");
  if (isAbsent(dnsMode)) return std::nullopt;
  const auto raw = textValue(dnsMode);
  if (!raw || isBlankUnicode(*raw)) {
    raiseFormat("routing.dns_mode must be a non-empty string when present");
  }
  if (!isSingleLine(*raw)) raiseFormat("routing.dns_mode must be a single-line string");
  // Trimmed but not lower-cased, so " remote_first " is accepted and "Remote_First" is refused.
  return valueOrRaise(DnsMode::fromWire(trimUnicode(*raw)));
}

// A nested block when present; it must then be an object its own reader
// accepts.
template <class Block>
std::optional<Block> readNestedRoutingBlock(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_object()) raiseFormat(routingLabel(key) + " must be an object when present");
  // The block's own reader returns a Result; valueOrRaise raises its error again for the
  // catchFormat around the whole routing block.
  return valueOrRaise(Block::fromJson(*v));
}

}  // namespace

// Fills the flat fields directly on the object, so it must run inside the catchFormat of fromJson:
// a raise partway leaves some members set, and that object is then dropped. Each list gets its
// entry limit, length limit, validator and canonicalizer in one call, and the reading order
// decides which error is reported when several fields are bad.
void RoutingConfig::readSelectorsAndProfile(const Json& obj) {
  allowedIps_ =
      readBoundedRoutingStringList(member(obj, "allowed_ips"), routingLabel("allowed_ips"), 256, 64,
                                   isValidAllowedIpRoute, lowerCased, false);
  ipv6_ = extractOptionalRoutingBool(member(obj, "ipv6"), routingLabel("ipv6"));
  policyVersion_ = extractOptionalRoutingNonNegativeInt(member(obj, "policy_version"),
                                                        routingLabel("policy_version"));
  domesticBypassDefault_ = extractOptionalRoutingBool(member(obj, "domestic_bypass_default"),
                                                      routingLabel("domestic_bypass_default"));
  // Suffixes and exact hosts use separate validators and canonicalizers, so a pattern valid in one
  // list need not be valid in the other.
  domesticDomainSuffixes_ = readBoundedRoutingStringList(
      member(obj, "domestic_domain_suffixes"), routingLabel("domestic_domain_suffixes"), 512, 253,
      isValidRoutingDomainSuffixPattern, canonicalizeRoutingDomainSuffix, true);
  domesticExceptionHosts_ = readBoundedRoutingStringList(
      member(obj, "domestic_exception_hosts"), routingLabel("domestic_exception_hosts"), 512, 253,
      isValidRoutingExactHost, canonicalizeRoutingExactHost, true);
  domesticIpCidrs_ = readBoundedRoutingStringList(member(obj, "domestic_ip_cidrs"),
                                                  routingLabel("domestic_ip_cidrs"), 2048, 64,
                                                  isValidIpCidrRoute, lowerCased, false);
  supportLevel_ =
      extractOptionalRoutingString(member(obj, "support_level"), routingLabel("support_level"));
  territory_ = extractOptionalRoutingString(member(obj, "territory"), routingLabel("territory"));
  routingProfileId_ = extractOptionalRoutingString(member(obj, "routing_profile_id"),
                                                   routingLabel("routing_profile_id"));
  routingProfileVersion_ = extractOptionalRoutingNonNegativeInt(
      member(obj, "routing_profile_version"), routingLabel("routing_profile_version"));
  routingSupportLevel_ = extractOptionalRoutingString(member(obj, "routing_support_level"),
                                                      routingLabel("routing_support_level"));
  unavailableReason_ = extractOptionalRoutingString(member(obj, "unavailable_reason"),
                                                    routingLabel("unavailable_reason"), 256);
}

// An absent block leaves its member at the default value. The unsupported claims are checked
// between app_rules and api_access, so a bad geo_assets or app_rules block is reported before
// them.
void RoutingConfig::readNestedBlocks(const Json& obj) {
  if (auto geo = readNestedRoutingBlock<RoutingGeoAssetConfig>(obj, "geo_assets")) {
    geoAssets_ = std::move(*geo);
    // A geo block can be read without error and still fail its download contract. That error's
    // text is raised anew as a format error, so callers see one kind of failure.
    if (auto contract = geoAssets_.validateDownloadContract(); !contract) {
      raiseFormat(qs(contract.error().text()));
    }
  }
  if (auto appRules = readNestedRoutingBlock<AppSplitTunnelConfig>(obj, "app_rules")) {
    appRules_ = std::move(*appRules);
  }
  rejectUnsupportedProxyAndSelectorClaims(obj);
  if (auto api = readNestedRoutingBlock<ApiAccessMethodContract>(obj, "api_access")) {
    apiAccess_ = std::move(*api);
  }
}

qm::Result<RoutingConfig> RoutingConfig::fromJson(const Json& obj) {
  return catchFormat([&] {
    RoutingConfig c;
    // The text is fetched first but interpreted last: a missing mode is the first error reported,
    // while an unknown mode beside a malformed ipv6 reports ipv6.
    const QString modeText = readRoutingModeText(obj);
    const auto allowLan = boolValue(member(obj, "allow_lan"));
    if (!allowLan) raiseFormat("routing.allow_lan is required");
    c.allowLan_ = *allowLan;
    c.dnsMode_ = readRoutingDnsMode(obj);
    c.readSelectorsAndProfile(obj);
    c.readNestedBlocks(obj);

    // The mode last: a full tunnel carries no domestic bypass at all.
    c.mode_ = valueOrRaise(RoutingMode::fromWire(modeText));
    // Needs the lists and geo assets already read, so it cannot move up. An explicit
    // domestic_bypass_default=false is fine with a full tunnel, but any selector fails even beside
    // that false.
    if (c.mode_ == RoutingMode::fullTunnel &&
        (c.domesticBypassDefault_ == true || c.hasDomesticBypassSelectors() ||
         c.geoAssets_.isConfigured())) {
      raiseFormat("full_tunnel must not include domestic bypass selectors or geo assets");
    }
    return c;
  });
}

// Writes mode and allow_lan unconditionally and the rest only when set. Optional booleans and
// numbers are tested for presence, so ipv6=false and policy_version=0 are kept, while empty lists
// are dropped.
Json RoutingConfig::toJson() const {
  Json out = Json::object();
  out["mode"] = utf8(mode_.wireName());
  out["allow_lan"] = allowLan_;
  if (dnsMode_) out["dns_mode"] = utf8(dnsMode_->wireName());
  if (!allowedIps_.isEmpty()) out["allowed_ips"] = textList(allowedIps_);
  if (ipv6_) out["ipv6"] = *ipv6_;
  if (policyVersion_) out["policy_version"] = *policyVersion_;
  if (domesticBypassDefault_) out["domestic_bypass_default"] = *domesticBypassDefault_;
  if (!domesticDomainSuffixes_.isEmpty()) {
    out["domestic_domain_suffixes"] = textList(domesticDomainSuffixes_);
  }
  if (!domesticExceptionHosts_.isEmpty()) {
    out["domestic_exception_hosts"] = textList(domesticExceptionHosts_);
  }
  if (!domesticIpCidrs_.isEmpty()) out["domestic_ip_cidrs"] = textList(domesticIpCidrs_);
  if (supportLevel_) out["support_level"] = utf8(*supportLevel_);
  if (territory_) out["territory"] = utf8(*territory_);
  if (routingProfileId_) out["routing_profile_id"] = utf8(*routingProfileId_);
  if (routingProfileVersion_) out["routing_profile_version"] = *routingProfileVersion_;
  if (routingSupportLevel_) out["routing_support_level"] = utf8(*routingSupportLevel_);
  if (unavailableReason_) out["unavailable_reason"] = utf8(*unavailableReason_);
  // The nested members are plain values, not optionals, so their own isConfigured stands in for
  // presence.
  if (geoAssets_.isConfigured()) out["geo_assets"] = geoAssets_.toJson();
  if (appRules_.isConfigured()) out["app_rules"] = appRules_.toJson();
  if (apiAccess_.isConfigured()) out["api_access"] = apiAccess_.toJson();
  return out;
}

// Exception hosts count as selectors too, so a full tunnel carrying nothing but those is refused
// by fromJson.
bool RoutingConfig::hasDomesticBypassSelectors() const noexcept {
  return !domesticDomainSuffixes_.isEmpty() || !domesticExceptionHosts_.isEmpty() ||
         !domesticIpCidrs_.isEmpty();
}

// Needs the bypass switched on explicitly as well as something to apply. With a domain suffix but
// no domestic_bypass_default this is false, though hasSmartRoutingMaterial is true.
bool RoutingConfig::hasDomesticBypassPayload() const noexcept {
  return domesticBypassDefault_ == true &&
         (hasDomesticBypassSelectors() || geoAssets_.isDownloadLaunchReady());
}

// Looks only at whether the four fields are present, not at what they hold;
// hasDomesticBypassPayload asks isDownloadLaunchReady instead, so the two can disagree.
bool RoutingConfig::hasUsableGeoAssetMaterial() const noexcept {
  return geoAssets_.assetSetId() && geoAssets_.version() && geoAssets_.sha256() &&
         geoAssets_.downloadUrl();
}

bool RoutingConfig::hasSmartRoutingMaterial() const noexcept {
  return hasDomesticBypassSelectors() || hasUsableGeoAssetMaterial();
}

// A non-blank reason settles it whatever the levels say. Otherwise one level is judged:
// routing_support_level when present, else support_level. With "partial" in the first and "none"
// in the second the answer is false, because the second is not consulted.
bool RoutingConfig::isSmartRoutingExplicitlyUnavailable() const {
  if (unavailableReason_ && !isBlankUnicode(*unavailableReason_)) return true;
  const auto& level = routingSupportLevel_ ? routingSupportLevel_ : supportLevel_;
  if (!level) return false;
  static const QList<QString> kUnavailable = {"unsupported", "unavailable", "disabled", "none",
                                              "full_tunnel_only"};
  return kUnavailable.contains(trimUnicode(*level).toLower());
}

// Adds the hosts built into the client only for a smart tunnel with the bypass explicitly on;
// otherwise the stored list comes back as it is. The result is computed on each call and never
// stored, so toJson writes only the hosts the bundle sent.
QList<QString> RoutingConfig::effectiveDomesticExceptionHostsWithRknStealth() const {
  if (mode_ != RoutingMode::smartTunnel || domesticBypassDefault_ != true) {
    return domesticExceptionHosts_;
  }
  QList<QString> out;
  // Stored and built-in hosts pass through the same trimming and lower-casing, so a host in both
  // lists appears once, at the place where the stored list had it.
  const auto add = [&out](const QString& host) {
    const QString h = trimUnicode(host).toLower();
    if (!out.contains(h)) out.append(h);
  };
  for (const QString& h : domesticExceptionHosts_) add(h);
  for (std::string_view h : build::kDomesticStealthExceptionHosts) add(qs(h));
  return out;
}

// Splits the nineteen fields that toJson can write over two hashAll calls and mixes the results; a
// new field has to join one of them by hand.
std::size_t RoutingConfig::hash() const noexcept {
  return hashMix(
      hashAll(mode_, allowLan_, dnsMode_, allowedIps_, ipv6_, policyVersion_,
              domesticBypassDefault_, domesticDomainSuffixes_, domesticExceptionHosts_,
              domesticIpCidrs_),
      hashAll(supportLevel_, territory_, routingProfileId_, routingProfileVersion_,
              routingSupportLevel_, unavailableReason_, geoAssets_, appRules_, apiAccess_));
}

}  // namespace qm::client::runtime
