/*
 * Reads the policy block of a bundle from JSON into checked values and writes such values back.
 * PolicyConfig::fromJson takes its own fields first, then hands a present leak_defense object to
 * RuntimeLeakDefenseConfig::fromJson, which reads all its flags before it judges how they combine.
 * The first bad field stops the read through raiseFormat, and catchFormat around each reader turns
 * that into a failed Result, so no half-read config gets out. Keys that no reader asks for are
 * passed over.
 */
#include "client/app/core/runtime/policy_config.hpp"

#include "client/core/unicode_text.hpp"

namespace qm::client::runtime {
namespace {

const QString kLeakPrefix = QStringLiteral("policy.leak_defense.");

// Must run inside catchFormat, because a present value that is not a boolean raises. Absence comes
// back as nullopt, not false, since the combination checks treat the two differently.
std::optional<bool> extractOptionalBool(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_boolean()) raiseFormat(kLeakPrefix + QLatin1String(key) + " must be a boolean");
  return v->get<bool>();
}

bool isPolicyTokenChar(char16_t c) {
  return isAsciiLower(c) || isAsciiDigit(c) || c == u'.' || c == u'_' || c == u':' || c == u'-';
}

// Trims and lower-cases the text, then accepts just the two given words, so " Minimize " is stored
// as "minimize". A present but blank value is an error, not an absence.
std::optional<QString> extractToken(const Json& obj, const char* key, const char* first,
                                    const char* second) {
  const QString label = kLeakPrefix + QLatin1String(key);
  const Json* v = member(obj, key);
  if (isAbsent(v)) return std::nullopt;
  const auto raw = textValue(v);
  if (!raw || isBlankUnicode(*raw)) raiseFormat(label + " must be a non-empty string");
  const QString token = trimUnicode(*raw).toLower();
  // The line check looks at raw because trimming may already have taken a line break off either
  // end of token. The character test needs the lower-cased token, as isPolicyTokenChar refuses
  // capitals.
  if (!isSingleLine(*raw) || token.size() > 128 || !allOf(token, isPolicyTokenChar)) {
    raiseFormat(label + " must be a safe single-line token");
  }
  if (token != QLatin1String(first) && token != QLatin1String(second)) {
    raiseFormat(label + " must be one of: " + QLatin1String(first) + ", " + QLatin1String(second));
  }
  return token;
}

// Both bounds are allowed: with 0 to 300 for persistent_keepalive, 0 and 300 pass and 301 raises.
// A value integerValue cannot read gets the same message as one out of range.
std::optional<std::int64_t> optionalIntInRange(const Json* v, std::int64_t min, std::int64_t max,
                                               const char* message) {
  if (isAbsent(v)) return std::nullopt;
  const auto i = integerValue(v);
  if (!i || *i < min || *i > max) raiseFormat(QString::fromUtf8(message));
  return i;
}

}  // namespace

qm::Result<RuntimeLeakDefenseConfig> RuntimeLeakDefenseConfig::fromJson(const Json& obj) {
  return catchFormat([&] {
    RuntimeLeakDefenseConfig c;
    c.strictDns_ = extractOptionalBool(obj, "strict_dns");
    c.allowPlaintextDnsFallback_ = extractOptionalBool(obj, "allow_plaintext_dns_fallback");
    c.normalizeMtu_ = extractOptionalBool(obj, "normalize_mtu");
    c.blockLocalProxyExposure_ = extractOptionalBool(obj, "block_local_proxy_exposure");
    c.interfaceVisibility_ =
        extractToken(obj, "interface_visibility", "platform_default", "minimize");
    c.appInventoryPolicy_ =
        extractToken(obj, "app_inventory_policy", "launcher_picker_only", "disabled");
    c.platformVpnPermissionDisclosure_ =
        extractOptionalBool(obj, "platform_vpn_permission_disclosure");
    c.routeAssetFreshnessGate_ = extractOptionalBool(obj, "route_asset_freshness_gate");
    c.blockStunOutsideTunnel_ = extractOptionalBool(obj, "block_stun_outside_tunnel");
    c.browserWebrtcLeakDisclosure_ = extractOptionalBool(obj, "browser_webrtc_leak_disclosure");
    c.failClosedOnUnprovenSplitTunnel_ =
        extractOptionalBool(obj, "fail_closed_on_unproven_split_tunnel");

    // An absent strict_dns counts as not strict, so the freshness gate below needs it present and
    // true.
    const bool strict = c.strictDns_ == true;
    if (strict && c.allowPlaintextDnsFallback_ == true) {
      raiseFormat("policy.leak_defense cannot enable strict_dns and plaintext fallback together");
    }
    if (c.routeAssetFreshnessGate_ == true && !strict) {
      raiseFormat("policy.leak_defense.route_asset_freshness_gate requires strict_dns");
    }
    const std::pair<const std::optional<bool>*, const char*> mustNotBeDisabled[] = {
        {&c.platformVpnPermissionDisclosure_, "platform_vpn_permission_disclosure"},
        {&c.routeAssetFreshnessGate_, "route_asset_freshness_gate"},
        {&c.blockLocalProxyExposure_, "block_local_proxy_exposure"},
        {&c.failClosedOnUnprovenSplitTunnel_, "fail_closed_on_unproven_split_tunnel"},
    };
    // Comparing the optional with false matches just a flag that is present and false; leaving the
    // key out passes. The freshness gate therefore ends up absent or true.
    for (const auto& [flag, key] : mustNotBeDisabled) {
      if (*flag == false) raiseFormat(kLeakPrefix + QLatin1String(key) + " must not be disabled");
    }
    // An absent disclosure flag is not enough beside an explicit false here, while an absent
    // block_stun_outside_tunnel asks for nothing.
    if (c.blockStunOutsideTunnel_ == false && c.browserWebrtcLeakDisclosure_ != true) {
      raiseFormat(
          "policy.leak_defense.block_stun_outside_tunnel=false requires "
          "browser_webrtc_leak_disclosure=true");
    }
    return c;
  });
}

Json RuntimeLeakDefenseConfig::toJson() const {
  Json out = Json::object();
  // Tests presence, not the value, so a flag set to false is still written and reads back as
  // false.
  const auto put = [&out](const char* key, const auto& value) {
    if (value) out[key] = *value;
  };
  put("strict_dns", strictDns_);
  put("allow_plaintext_dns_fallback", allowPlaintextDnsFallback_);
  put("normalize_mtu", normalizeMtu_);
  put("block_local_proxy_exposure", blockLocalProxyExposure_);
  if (interfaceVisibility_) out["interface_visibility"] = utf8(*interfaceVisibility_);
  if (appInventoryPolicy_) out["app_inventory_policy"] = utf8(*appInventoryPolicy_);
  put("platform_vpn_permission_disclosure", platformVpnPermissionDisclosure_);
  put("route_asset_freshness_gate", routeAssetFreshnessGate_);
  put("block_stun_outside_tunnel", blockStunOutsideTunnel_);
  put("browser_webrtc_leak_disclosure", browserWebrtcLeakDisclosure_);
  put("fail_closed_on_unproven_split_tunnel", failClosedOnUnprovenSplitTunnel_);
  return out;
}

// Presence counts, not truth: a block holding just strict_dns=false has a field, and
// PolicyConfig::toJson relies on this to keep it.
bool RuntimeLeakDefenseConfig::hasAnyField() const noexcept {
  return strictDns_ || allowPlaintextDnsFallback_ || normalizeMtu_ || blockLocalProxyExposure_ ||
         interfaceVisibility_ || appInventoryPolicy_ || platformVpnPermissionDisclosure_ ||
         routeAssetFreshnessGate_ || blockStunOutsideTunnel_ || browserWebrtcLeakDisclosure_ ||
         failClosedOnUnprovenSplitTunnel_;
}

// Takes the same eleven fields that the defaulted operator== compares, so equal configs hash
// alike. A new field has to be added here, in hasAnyField and in toJson by hand.
std::size_t RuntimeLeakDefenseConfig::hash() const noexcept {
  return hashAll(strictDns_, allowPlaintextDnsFallback_, normalizeMtu_, blockLocalProxyExposure_,
                 interfaceVisibility_, appInventoryPolicy_, platformVpnPermissionDisclosure_,
                 routeAssetFreshnessGate_, blockStunOutsideTunnel_, browserWebrtcLeakDisclosure_,
                 failClosedOnUnprovenSplitTunnel_);
}

qm::Result<PolicyConfig> PolicyConfig::fromJson(const Json& obj) {
  return catchFormat([&] {
    PolicyConfig c;
    const auto killSwitch = boolValue(member(obj, "kill_switch"));
    if (!killSwitch) raiseFormat("policy.kill_switch is required");
    c.killSwitch_ = *killSwitch;
    const auto mtu = integerValue(member(obj, "mtu"));
    // Unlike the two timings below, mtu has no absent state: a missing value fails with the range
    // message.
    if (!mtu || *mtu < 576 || *mtu > 9000) {
      raiseFormat("policy.mtu must be an integer between 576 and 9000");
    }
    c.mtu_ = *mtu;
    c.connectTimeoutMs_ =
        optionalIntInRange(member(obj, "connect_timeout_ms"), 1000, 120000,
                           "policy.connect_timeout_ms must be between 1000 and 120000");
    c.persistentKeepalive_ =
        optionalIntInRange(member(obj, "persistent_keepalive"), 0, 300,
                           "policy.persistent_keepalive must be between 0 and 300");
    const Json* leak = member(obj, "leak_defense");
    if (!isAbsent(leak)) {
      if (!leak->is_object()) raiseFormat("policy.leak_defense must be an object");
      // The inner reader returns a Result of its own; valueOrRaise raises its error again so that
      // the outer catchFormat returns it.
      c.leakDefense_ = valueOrRaise(RuntimeLeakDefenseConfig::fromJson(*leak));
    }
    return c;
  });
}

Json PolicyConfig::toJson() const {
  Json out = Json::object();
  out["kill_switch"] = killSwitch_;
  out["mtu"] = mtu_;
  if (connectTimeoutMs_) out["connect_timeout_ms"] = *connectTimeoutMs_;
  if (persistentKeepalive_) out["persistent_keepalive"] = *persistentKeepalive_;
  // An empty leak_defense object reads to the same value as a missing one, so neither is written.
  if (leakDefense_.hasAnyField()) out["leak_defense"] = leakDefense_.toJson();
  return out;
}

std::size_t PolicyConfig::hash() const noexcept {
  return hashAll(killSwitch_, mtu_, connectTimeoutMs_, persistentKeepalive_, leakDefense_);
}

}  // namespace qm::client::runtime
