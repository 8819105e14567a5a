/*
 * Turns the JSON of a runtime bundle into a RuntimeConfig, or into an error naming the first rule
 * it breaks, and writes the model back as JSON. The public readers run inside catchFormat, which
 * makes a Result of whatever the helpers raise; valueOrRaise turns a nested reader's failed Result
 * back into a raise, so one error travels up through all levels. RuntimeConfig::parse reads the
 * fields in order of dependence: dates before refresh, protocol before engine and transport
 * blocks. The rules that span several blocks come last, as they read the finished object.
 */
#include "client/app/core/runtime/runtime_config.hpp"

#include <ostream>

#include "client/core/unicode_text.hpp"

namespace qm::client::runtime {
namespace {

using std::chrono::seconds;
// The longest validity window a runtime bundle may have.
constexpr std::int64_t kMaxLifetimeSec = 86'400;

// Wire strings that the readers compare exactly and the writers emit, so written output matches
// what is read. RuntimeConfig::schema() in the header spells the schema literal again, so the two
// must change together.
const QString kRuntimeSchema = QStringLiteral("quellmark.runtime.v1");
const QString kExecutionContract = QStringLiteral("quellmark.runtime-execution.v1");
const QString kXrayAwg = QStringLiteral("xray-awg");
const QString kAwgSmartCapability = QStringLiteral("awg_smart_core_v1");
const QString kTransitionSchema = QStringLiteral("quellmark.network-transition.v1");
// Drives both the reader and the writer of the transition policy. A name added here makes every
// present block without that flag fail to parse, and the header needs a matching getter.
constexpr const char* kTransitionFlags[] = {
    "fail_closed_imports",          "ignore_stale_session_events", "reconnect_on_link_change",
    "reconnect_on_initial_network", "reconnect_on_wifi_ap_change", "stop_on_captive_portal"};

// Returns the trimmed text, but the single-line test looks at the raw text, before trimming could
// hide anything at its ends.
QString parseRequiredSingleLineString(const Json* v, const QString& label) {
  const auto raw = textValue(v);
  if (!raw || isBlankUnicode(*raw)) raiseFormat(label + " is required");
  if (!isSingleLine(*raw)) raiseFormat(label + " must be a safe single-line string");
  return trimUnicode(*raw);
}

// The offset is demanded before parsing because a time without one, such as "2030-01-01T00:00:00",
// names no fixed instant, and the validity checks compare instants.
UtcMicros parseDateTime(const Json* v, const QString& label) {
  const auto raw = textValue(v);
  if (!raw || isBlankUnicode(*raw)) raiseFormat(label + " is required");
  if (!isSingleLine(*raw)) raiseFormat(label + " must be a safe single-line string");
  const QString trimmed = trimUnicode(*raw);
  if (!hasExplicitUtcOffset(trimmed)) raiseFormat(label + " must include an explicit UTC offset");
  const auto t = parseIso8601(trimmed);
  if (!t) raiseFormat(label + " is not a valid ISO 8601 date-time");
  return *t;
}

// Reads a mandatory block. A missing, null or non-object value gives the same "is required"
// message, while an error inside the block keeps the reader's own message.
template <class T>
T blockOrRaise(const Json& obj, const char* key, const char* requiredMessage,
               qm::Result<T> (*reader)(const Json&)) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_object()) raiseFormat(QString::fromUtf8(requiredMessage));
  return valueOrRaise(reader(*v));
}

// A territory of RU is enough; otherwise the profile id must hold RU as a whole token, ignoring
// case. "smart-ru-1" splits into SMART, RU and 1 and matches, while "trust" and "ru2" are single
// tokens and do not.
bool isRuSmartRoutingProfile(const RoutingConfig& r) {
  if (r.territory() && trimUnicode(*r.territory()).toUpper() == QLatin1String("RU")) return true;
  if (!r.routingProfileId()) return false;
  const QString id = trimUnicode(*r.routingProfileId()).toUpper();
  QString token;
  // Runs one step past the end so that a token closing the id, as in "smart-ru", is compared too.
  for (qsizetype i = 0; i <= id.size(); ++i) {
    const bool word =
        i < id.size() && (isAsciiUpper(id[i].unicode()) || isAsciiDigit(id[i].unicode()));
    if (word) {
      token += id[i];
      continue;
    }
    if (token == QLatin1String("RU")) return true;
    token.clear();
  }
  return false;
}

// Applies to smart_tunnel only; other modes return at once. It reads the execution block, so parse
// must have stored that before the call.
void validateRoutingLaunchReadiness(const RuntimeConfig& c) {
  const RoutingConfig& r = c.routing();
  if (r.mode() != RoutingMode::smartTunnel) return;
  if (c.protocol() == TunnelProtocol::amneziawg &&
      !(c.execution() && c.execution()->engine() == kXrayAwg)) {
    raiseFormat("amneziawg smart routing is unsupported without signed xray-awg execution");
  }
  if (r.domesticBypassDefault() == true && !r.hasDomesticBypassPayload()) {
    raiseFormat(
        "smart_tunnel domestic bypass is enabled but no domestic selectors or launch-ready geo "
        "assets were provided");
  }
  // An enabled bypass without a payload was refused above, so this adds the case where the bypass
  // default is not true: an RU profile needs the payload even then.
  if (isRuSmartRoutingProfile(r) && !r.hasDomesticBypassPayload()) {
    raiseFormat(
        "RU smart_tunnel requires domestic_bypass_default and domestic bypass selectors or "
        "launch-ready geo assets");
  }
}

// Checks settings that are each valid in their own block but contradict one another across dns,
// policy and routing.
void validateCrossFieldRuntimePolicy(const RuntimeConfig& c) {
  const DnsConfig& dns = c.dns();
  const RuntimeLeakDefenseConfig& leak = c.policy().leakDefense();
  const RoutingConfig& routing = c.routing();
  // Either block can switch strict mode on, and likewise plaintext fallback; a false or unset
  // value in one does not cancel a true in the other.
  const bool strict = dns.leakGuard() == true || leak.strictDns() == true;
  const bool fallbackAllowed =
      dns.allowPlaintextFallback() == true || leak.allowPlaintextDnsFallback() == true;
  // Only two explicit, different values conflict; one set and one unset is accepted. This comes
  // before the strict test, so a true/false pair is reported as a conflict even under strict DNS.
  if (dns.allowPlaintextFallback() && leak.allowPlaintextDnsFallback() &&
      *dns.allowPlaintextFallback() != *leak.allowPlaintextDnsFallback()) {
    raiseFormat(
        "dns.allow_plaintext_fallback conflicts with "
        "policy.leak_defense.allow_plaintext_dns_fallback");
  }
  if (strict && fallbackAllowed) {
    raiseFormat("strict DNS leak defense cannot allow plaintext DNS fallback");
  }
  if (strict && !dns.survivability()) {
    raiseFormat("strict DNS leak defense requires dns.survivability proof contract");
  }
  if (strict && dns.hasUnsafeDirectResolver()) {
    raiseFormat("strict DNS leak defense cannot use local or private DNS resolvers");
  }
  if (strict && !dns.hasNonLocalResolver()) {
    raiseFormat("strict DNS leak defense requires at least one non-local resolver");
  }
  // Holds without strict mode too, but only if both the survivability block and the DNS mode are
  // given.
  if (dns.survivability() && routing.dnsMode() &&
      dns.survivability()->resolverStrategy() != routing.dnsMode()->wireName()) {
    raiseFormat("dns.survivability.resolver_strategy conflicts with routing.dns_mode");
  }
  // An unset DNS mode passes; only an explicit local-first is refused.
  if (strict && routing.dnsMode() && *routing.dnsMode() == DnsMode::localFirst) {
    raiseFormat("strict DNS leak defense requires routing.dns_mode remote_first");
  }
  // Anything but an explicit false counts as IPv6 being routed. IPv6 needs links that carry
  // 1280-byte packets, so an MTU of 1279 is refused here and 1280 passes.
  if (routing.ipv6() != false && c.policy().mtu() < 1280) {
    raiseFormat("IPv6 routing requires policy.mtu >= 1280");
  }
}

}  // namespace

// ---- Execution -------------------------------------------------------------------

qm::Result<RuntimeExecutionConfig> RuntimeExecutionConfig::fromJson(const Json& value) {
  return catchFormat([&] {
    if (!value.is_object() || textValue(member(value, "contract")) != kExecutionContract) {
      raiseFormat("Unsupported runtime execution contract");
    }
    static const QList<QString> kEngines = {"windows-xray-native", "windows-xray-legacy",
                                            "apple-xray", "apple-libbox", "xray-awg"};
    const auto engine = textValue(member(value, "engine"));
    if (!engine || !kEngines.contains(*engine)) raiseFormat("Unsupported runtime execution engine");
    const bool xrayAwg = *engine == kXrayAwg;
    // Contract and engine are known to be present by now, so an exact count rules out unknown
    // keys. For "xray-awg" the count alone is not enough: contract, engine and a stray third key
    // also make three, hence the test for required_capability by name.
    const std::size_t expectedKeys = xrayAwg ? 3 : 2;
    if (value.size() != expectedKeys || (xrayAwg && !value.contains("required_capability"))) {
      raiseFormat("Unsupported runtime execution fields");
    }
    if (xrayAwg && textValue(member(value, "required_capability")) != kAwgSmartCapability) {
      raiseFormat("Unsupported runtime execution capability");
    }
    RuntimeExecutionConfig c;
    c.engine_ = *engine;
    return c;
  });
}

Json RuntimeExecutionConfig::toJson() const {
  Json out = Json::object();
  out["contract"] = utf8(kExecutionContract);
  out["engine"] = utf8(engine_);
  if (engine_ == kXrayAwg) out["required_capability"] = utf8(kAwgSmartCapability);
  return out;
}

// ---- Refresh ---------------------------------------------------------------------

qm::Result<RuntimeRefreshConfig> RuntimeRefreshConfig::fromJson(const Json& obj,
                                                                UtcMicros expiresAt,
                                                                UtcMicros issuedAt) {
  // Both instants have the same type, expiry first and issue time second, so swapped arguments
  // would compile and only show up as wrong range checks.
  return catchFormat([&] {
    RuntimeRefreshConfig c;
    if (parseRequiredSingleLineString(member(obj, "strategy"), "refresh.strategy") !=
        QLatin1String("safe_boundary")) {
      raiseFormat("refresh.strategy is unsupported");
    }
    c.recommendedAfter_ = parseDateTime(member(obj, "recommended_after"),
                                        QStringLiteral("refresh.recommended_after"));
    c.staleAfter_ =
        parseDateTime(member(obj, "stale_after"), QStringLiteral("refresh.stale_after"));
    // Refuses a missing, non-integer, zero or negative value, so neither interval can be zero.
    const auto positive = [&](const char* key) {
      const auto i = integerValue(member(obj, key));
      if (!i || *i <= 0) {
        raiseFormat(QStringLiteral("refresh.") + QLatin1String(key) +
                    " must be a positive integer");
      }
      return seconds(*i);
    };
    c.recommendedInterval_ = positive("recommended_interval_sec");
    c.retryAfter_ = positive("retry_after_sec");
    // The lower bound is inclusive and the upper exclusive. For a bundle issued at 10:00 and
    // expiring at 12:00, a recommendation of 10:00 passes and one of 12:00 fails. The upper bound
    // is stale_after, which the next check ties to the expiry.
    if (c.recommendedAfter_ < issuedAt || c.recommendedAfter_ >= c.staleAfter_) {
      raiseFormat("refresh.recommended_after must be inside the bundle validity window");
    }
    if (c.staleAfter_ != expiresAt) raiseFormat("refresh.stale_after must match expires_at");
    return c;
  });
}

Json RuntimeRefreshConfig::toJson() const {
  Json out = Json::object();
  out["strategy"] = "safe_boundary";
  out["recommended_after"] = writeInstant(recommendedAfter_);
  out["recommended_interval_sec"] = recommendedInterval_.count();
  out["retry_after_sec"] = retryAfter_.count();
  out["stale_after"] = writeInstant(staleAfter_);
  return out;
}

std::size_t RuntimeRefreshConfig::hash() const noexcept {
  // Covers the four fields that equality compares; the strategy is left out because it is
  // constant. The counts are given a fixed type since the standard does not fix the one behind
  // std::chrono::seconds.
  return hashAll(recommendedAfter_, std::int64_t{recommendedInterval_.count()},
                 std::int64_t{retryAfter_.count()}, staleAfter_);
}

// ---- Transition policy -----------------------------------------------------------

const TransitionPolicyConfig& TransitionPolicyConfig::defaults() {
  // Built on first use, which C++ makes thread-safe; the RuntimeConfig constructor copies it.
  static const TransitionPolicyConfig value;
  return value;
}

// Stores nothing from the block: it either fails or yields the defaults. A flag that is missing or
// not boolean fails just like one set to false.
qm::Result<TransitionPolicyConfig> TransitionPolicyConfig::fromJson(const Json& obj) {
  return catchFormat([&] {
    if (textValue(member(obj, "schema")) != kTransitionSchema) {
      raiseFormat("transition_policy.schema must be " + kTransitionSchema);
    }
    if (integerValue(member(obj, "version")) != 1)
      raiseFormat("transition_policy.version must be 1");
    for (const char* key : kTransitionFlags) {
      if (boolValue(member(obj, key)) != true) {
        raiseFormat(QStringLiteral("transition_policy.") + QLatin1String(key) + " must be true");
      }
    }
    return defaults();
  });
}

Json TransitionPolicyConfig::toJson() const {
  Json out = Json::object();
  out["schema"] = utf8(kTransitionSchema);
  out["version"] = 1;
  for (const char* key : kTransitionFlags) out[key] = true;
  return out;
}

// ---- Document --------------------------------------------------------------------

qm::Result<RuntimeConfig> RuntimeConfig::fromJson(const Json& obj) {
  return catchFormat([&] {
    try {
      const std::string compact = obj.dump(-1, ' ', false);
      if (compact.size() > kMaxRuntimeConfigBytes) {
        raiseFormat("Runtime config exceeds maximum size");
      }
      return parse(obj);
    } catch (const Json::exception&) {
      // Raised as a format error so that the surrounding catchFormat returns it as a failed
      // Result, and no JSON library exception reaches the caller.
      raiseFormat("Runtime config has invalid field types or JSON values");
    }
  });
}

// Stops at the first fault, so an object is returned only when every check has passed. The order
// of the statements therefore also decides which message a bundle with several faults gets.
RuntimeConfig RuntimeConfig::parse(const Json& obj) {
  RuntimeConfig c;
  const auto schema = textValue(member(obj, "schema"));
  if (!schema) raiseFormat("schema field is required");
  if (!isSingleLine(*schema)) raiseFormat("schema must be a safe single-line string");
  // Compared untrimmed and with case, unlike the engine field below.
  if (*schema != kRuntimeSchema) {
    raiseFormat("Unknown runtime config schema; client update may be required");
  }
  c.sessionId_ = parseRequiredSingleLineString(member(obj, "session_id"), "session_id");
  c.issuedAt_ = parseDateTime(member(obj, "issued_at"), QStringLiteral("issued_at"));
  c.expiresAt_ = parseDateTime(member(obj, "expires_at"), QStringLiteral("expires_at"));
  if (c.expiresAt_ <= c.issuedAt_) raiseFormat("expires_at must be after issued_at");
  // The lifetime is measured in whole seconds and then by the microseconds
  // left over; a difference in microseconds overflows for far-apart years.
  const auto lifetime = secondsBetween(c.issuedAt_, c.expiresAt_);
  // With equal whole seconds the fractions decide. Issued at .200 and expiring 86,400 seconds
  // later at .200 passes; expiring at .300 is 100 ms too long and fails. A span that cannot be
  // computed is refused as well.
  if (!lifetime || *lifetime > kMaxLifetimeSec ||
      (*lifetime == kMaxLifetimeSec &&
       subsecondMicros(c.expiresAt_) > subsecondMicros(c.issuedAt_))) {
    raiseFormat("runtime bundle lifetime exceeds maximum TTL");
  }

  const auto protocol = textValue(member(obj, "protocol"));
  if (!protocol) raiseFormat("protocol is required");
  if (!isSingleLine(*protocol)) raiseFormat("protocol must be a safe single-line string");
  c.protocol_ = valueOrRaise(TunnelProtocol::fromWire(*protocol));

  // Presence alone is enough for refusal, whatever the value holds.
  for (const char* key : {"sing_box", "singbox", "sing-box"}) {
    if (member(obj, key) != nullptr) {
      raiseFormat(QLatin1String(key) + " raw config is not a managed Quellmark runtime engine");
    }
  }

  const Json* engine = member(obj, "engine");
  if (!isAbsent(engine)) {
    const auto raw = textValue(engine);
    if (!raw || isBlankUnicode(*raw) || !isSingleLine(*raw)) {
      raiseFormat("engine must be a safe single-line string");
    }
    const QString lowered = trimUnicode(*raw).toLower();
    // Any protocol other than xrayReality is taken as AWG, here and in the transport block check
    // below, so a third protocol would need its own branch in both. The accepted value is stored
    // trimmed and lower-cased: " XRAY " becomes "xray".
    const QString expected =
        c.protocol_ == TunnelProtocol::xrayReality ? QStringLiteral("xray") : QStringLiteral("awg");
    if (lowered != expected) raiseFormat("engine is unsupported for runtime protocol");
    c.engine_ = lowered;
  }

  // The server(), routing(), dns() and policy() accessors dereference their optionals without a
  // test, so all four blocks must be stored before the validators at the end run.
  c.server_ = blockOrRaise(obj, "server", "server is required", &ServerConfig::fromJson);
  c.routing_ = blockOrRaise(obj, "routing", "routing is required", &RoutingConfig::fromJson);
  c.dns_ = blockOrRaise(obj, "dns", "dns is required", &DnsConfig::fromJson);
  c.policy_ = blockOrRaise(obj, "policy", "policy is required", &PolicyConfig::fromJson);

  const Json* transition = member(obj, "transition_policy");
  // An absent block keeps the defaults set by the constructor, so the parsed object equals one
  // whose block was spelled out.
  if (!isAbsent(transition)) {
    if (!transition->is_object()) raiseFormat("transition_policy must be an object when present");
    c.transitionPolicy_ = valueOrRaise(TransitionPolicyConfig::fromJson(*transition));
  }
  const Json* refresh = member(obj, "refresh");
  if (!isAbsent(refresh)) {
    if (!refresh->is_object()) raiseFormat("refresh must be an object when present");
    c.refresh_ = valueOrRaise(RuntimeRefreshConfig::fromJson(*refresh, c.expiresAt_, c.issuedAt_));
  }
  const Json* xray = member(obj, "xray");
  if (!isAbsent(xray)) {
    if (!xray->is_object()) raiseFormat("xray must be an object when present");
    c.xray_ = valueOrRaise(XrayConfig::fromJson(*xray));
  }
  const Json* awg = member(obj, "awg");
  if (!isAbsent(awg)) {
    if (!awg->is_object()) raiseFormat("awg must be an object when present");
    c.awg_ = valueOrRaise(AwgConfig::fromJson(*awg));
  }

  // Exactly one transport block must remain, the one for the protocol. Both were read above, so a
  // malformed block of the wrong kind reports its own error before this one.
  if (c.protocol_ == TunnelProtocol::xrayReality) {
    if (!c.xray_) raiseFormat("xray config block is required when protocol is \"xray.reality\"");
    if (c.awg_)
      raiseFormat("awg config block must not be present when protocol is \"xray.reality\"");
  } else {
    if (!c.awg_) raiseFormat("awg config block is required when protocol is \"amneziawg\"");
    if (c.xray_)
      raiseFormat("xray config block must not be present when protocol is \"amneziawg\"");
  }

  if (member(obj, "lane") != nullptr) raiseFormat("Unsupported root execution marker");
  // Tested for presence and not with isAbsent, so an explicit null reaches the reader and is
  // refused instead of counting as left out.
  if (const Json* execution = member(obj, "execution"); execution != nullptr) {
    c.execution_ = valueOrRaise(RuntimeExecutionConfig::fromJson(*execution));
  }
  if (c.execution_) {
    // Together with the launch check below this binds both ways: "xray-awg" occurs only with
    // amneziawg in smart_tunnel mode, and that combination cannot do without it. The other engines
    // go with xrayReality only.
    if (c.execution_->engine() == kXrayAwg) {
      if (c.protocol_ != TunnelProtocol::amneziawg ||
          c.routing_->mode() != RoutingMode::smartTunnel) {
        raiseFormat("AWG core execution requires Smart AWG");
      }
    } else if (c.protocol_ != TunnelProtocol::xrayReality) {
      raiseFormat("Routing core execution does not match transport");
    }
  }
  validateRoutingLaunchReadiness(c);
  validateCrossFieldRuntimePolicy(c);
  return c;
}

// Needs a parsed object, since the four mandatory blocks are dereferenced unchecked. Unset
// optional blocks are left out, but transition_policy is written even if the input had none.
// Authenticity and signature are not kept by the model, so the result cannot stand in for the
// signed document.
Json RuntimeConfig::toJson() const {
  Json out = Json::object();
  out["schema"] = utf8(kRuntimeSchema);
  out["session_id"] = utf8(sessionId_);
  out["issued_at"] = writeInstant(issuedAt_);
  out["expires_at"] = writeInstant(expiresAt_);
  out["protocol"] = utf8(protocol_.wireName());
  if (engine_) out["engine"] = utf8(*engine_);
  if (execution_) out["execution"] = execution_->toJson();
  out["server"] = server_->toJson();
  out["dns"] = dns_->toJson();
  out["routing"] = routing_->toJson();
  out["policy"] = policy_->toJson();
  out["transition_policy"] = transitionPolicy_.toJson();
  if (refresh_) out["refresh"] = refresh_->toJson();
  if (xray_) out["xray"] = xray_->toJson();
  if (awg_) out["awg"] = awg_->toJson();
  return out;
}

QString RuntimeConfig::toString() const {
  // One arg call with all three values substitutes in a single pass, so a session id that happens
  // to contain "%3" is printed as it is.
  return QStringLiteral("RuntimeConfig(%1, session=%2, protocol=%3)")
      .arg(kRuntimeSchema, sessionId_, protocol_.wireName());
}

// Mixes in all the fields that the defaulted equality compares. A new member joins the equality by
// itself but has to be added here by hand; leaving it out only causes more collisions.
std::size_t RuntimeConfig::hash() const noexcept {
  return hashMix(
      hashAll(sessionId_, issuedAt_, expiresAt_, protocol_, engine_, execution_, server_, dns_),
      hashAll(routing_, policy_, transitionPolicy_, refresh_, xray_, awg_));
}

std::ostream& operator<<(std::ostream& os, const RuntimeConfig& v) {
  return os << v.toString().toStdString();
}

}  // namespace qm::client::runtime
