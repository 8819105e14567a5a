/*
 * Turns a runtime bundle and the local settings into the text the tunnel host receives. Everything
 * hinges on whether the bundle carries an `authenticity` object: if so, its text passes through
 * unchanged and local rules travel beside it in an envelope; if not, the rules and cleaned lists
 * are written into the bundle itself. The envelope holds the bundle as a string, and a later step
 * that finds an envelope adds to it instead of wrapping it again. Bundles that cannot be used are
 * refused with a FormatException, while a failure in merging local rules falls back to the text as
 * it came.
 */
#include "client/app/features/vpn/application/host_handoff.hpp"

#include <nlohmann/json.hpp>

#include "client/app/core/runtime/runtime_config.hpp"
#include "client/app/features/catalog/data/routing_asset_repository.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/vpn/application/runtime_bundle_cache.hpp"
#include "client/app/features/vpn/application/vpn_platform_contract.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/json_member.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::vpn {

using Json = nlohmann::ordered_json;
using runtime::RoutingMode;

namespace {

// Writes compact JSON. The ordered type keeps members in the order they were read or added, but
// spacing is lost, so re-encoding does not give back the original text.
QString encode(const Json& j) {
  return QString::fromStdString(j.dump());
}

Json listOf(const QList<QString>& items) {
  auto out = Json::array();
  for (const auto& i : items) out.push_back(i.toStdString());
  return out;
}

// Tells only that the object is present; no signature is verified here.
bool hasAuthenticity(const Json& object) {
  const auto it = object.find("authenticity");
  return it != object.end() && it->is_object();
}

// The label is compared as it stands, so it has to arrive in lower case.
bool desktopHostAppliesAppRules(const QString& platform) {
  return (platform == QLatin1String("windows") || platform == QLatin1String("macos")) &&
         vpnPlatformContractForLabel(platform).supportsAppSplitTunnel;
}

bool nonEmptyList(const Json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_array() && !it->empty();
}

// A non-empty list of process names or paths is enough, and so is a process support level alone.
// An `app_rules` object with an empty `process_names` and neither of the others does not count.
bool hasDesktopAppRulesInRouting(const Json& routing) {
  const auto it = routing.find("app_rules");
  if (it == routing.end() || !it->is_object()) return false;
  const auto level = it->find("platform_support_level");
  const bool processLevel = level != it->end() && level->is_string() &&
                            (*level == "windows_process_rules" || *level == "macos_process_rules");
  return nonEmptyList(*it, "process_names") || nonEmptyList(*it, "process_paths") || processLevel;
}

// The app split-tunnel rules this platform hands the host, else none.
std::optional<Json> resolveLocalAppRules(const settings::SettingsSnapshot& settings,
                                         const QString& platform) {
  if (!desktopHostAppliesAppRules(platform)) return std::nullopt;
  if (!settings.appSplitTunnel.hasAppSelectors()) return std::nullopt;
  const auto normalized = settings.appSplitTunnel.normalizedForDesktop(
      platform == QLatin1String("windows") ? runtime::DesktopPlatform::windows
                                           : runtime::DesktopPlatform::macos);
  // Asked of the normalized rules, so selectors that do not survive normalizing hand over nothing
  // instead of an empty rule set.
  if (!normalized.isConfigured()) return std::nullopt;
  return normalized.toJson();
}

// Where the runtime object sits in a decoded root: the root itself, or its
// `payload` (else `bundle`) object.
Json* runtimeObjectIn(Json& root) {
  // `payload` is tried before `bundle`. The result points into `root`, so a change made through it
  // shows when the whole root is encoded, and it must not outlive the root.
  for (const char* member : {"payload", "bundle"}) {
    const auto it = root.find(member);
    if (it != root.end() && it->is_object()) return &*it;
  }
  return &root;
}

QString iso(UtcInstant t) {
  return formatIso8601Utc(t);
}

}  // namespace

LocalHandoffRules::LocalHandoffRules() = default;
LocalHandoffRules::~LocalHandoffRules() = default;
LocalHandoffRules::LocalHandoffRules(const LocalHandoffRules&) = default;
LocalHandoffRules& LocalHandoffRules::operator=(const LocalHandoffRules&) = default;

QStringList voipRealIpDomains() {
  QStringList out;
  for (const auto host : qm::build::kVoipRealIpDomains) {
    // The length is passed along because a view's data need not end in a null character.
    out << QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size()));
  }
  return out;
}

// Rounds down, so the stamp is not later than the start itself: 1.9996 s becomes 1999 ms.
qint64 connectStartMillis(UtcInstant start) {
  return std::chrono::floor<std::chrono::milliseconds>(start).time_since_epoch().count();
}

runtime::RuntimeConfig parseRuntimeBundleText(const QString& text) {
  auto config = runtimeConfigFromBundleJson(text);
  // Turns the parser's error value into an exception, the form of failure the other steps here
  // use.
  if (!config) throw FormatException(QString::fromStdString(config.error().text()));
  return std::move(*config);
}

// Looks at the root only, not inside `payload` or `bundle`; text that is not a JSON object counts
// as unsigned.
bool isSignedBundleText(const QString& text) {
  const auto root = decodeJsonObject(text);
  return root && hasAuthenticity(*root);
}

LocalHandoffRules applyLocalRuntimeBundleOverrides(const QString& text,
                                                   const settings::SettingsSnapshot& settings,
                                                   const QString& platform) {
  LocalHandoffRules out;
  // Set first, so that each early return below hands back the text as it came.
  out.text = text;
  try {
    auto root = decodeJsonObject(text);
    if (!root) return out;
    Json runtime = runtimeObjectFromRoot(*root);
    const auto routingIt = runtime.find("routing");
    if (routingIt == runtime.end() || !routingIt->is_object()) return out;
    const auto rules = resolveLocalAppRules(settings, platform);
    // Writing into a signed bundle would void its signature, so the rules are returned separately
    // and the text stays as it is. Site rules are given on this path only.
    if (hasAuthenticity(runtime)) {
      out.appRules = rules;
      if (!settings.localSiteRules.rules().isEmpty())
        out.siteRules = settings.localSiteRules.toJson();
      return out;
    }
    // The edit goes through a pointer into the root and not through the copy in `runtime`, so a
    // surrounding `payload` or `bundle` wrapper is kept when the root is encoded.
    Json* target = runtimeObjectIn(*root);
    // Indexing adds a null member when `routing` is absent, hence the check that follows; that
    // return leaves `out.text` untouched.
    Json& routing = (*target)["routing"];
    if (!routing.is_object()) return out;
    if (rules) {
      // The person's own rules replace the bundle's as a whole; the two are not merged.
      routing["app_rules"] = *rules;
      out.text = encode(*root);
    } else if (routing.contains("app_rules")) {
      // Without local rules, the bundle's own stay only where the desktop host can apply them. On
      // "windows" a filled `process_names` is kept, whereas on "android" the member is removed.
      if (desktopHostAppliesAppRules(platform) && hasDesktopAppRulesInRouting(routing)) return out;
      routing.erase("app_rules");
      out.text = encode(*root);
    }
  } catch (...) {
    // A failure halfway must not leave a mix of old text and new rules, so all three results go
    // back to the unchanged state.
    out.text = text;
    out.appRules.reset();
    out.siteRules.reset();
  }
  return out;
}

QString normalizeRuntimeBundleForHost(const QString& text, UtcInstant connectStart, UtcInstant now,
                                      const QString& platform) {
  const auto root = decodeJsonObject(text);
  if (!root) throw FormatException(QStringLiteral("Runtime config must be a JSON object"));
  Json runtime = runtimeObjectFromRoot(*root);
  const auto routingIt = runtime.find("routing");
  if (routingIt == runtime.end() || !routingIt->is_object()) {
    throw FormatException(QStringLiteral("routing is required"));
  }
  auto parsed = runtime::RuntimeConfig::fromJson(runtime);
  if (!parsed) throw FormatException(QString::fromStdString(parsed.error().text()));
  // Expiry is judged by `now`, not by the connect's start, which may lie some time back.
  if (parsed->isExpired(now)) throw FormatException(QStringLiteral("runtime bundle is expired"));
  if (parsed->routing().mode() == RoutingMode::smartTunnel &&
      !parsed->routing().hasSmartRoutingMaterial()) {
    throw FormatException(QStringLiteral(
        "smart_tunnel requires inline smart-routing selectors or downloadable geo-asset launch "
        "material"));
  }
  // Placed after the checks: a signed bundle must pass the same ones, but is then returned exactly
  // as received, without the start stamp or the cleaned lists.
  if (hasAuthenticity(runtime)) return text;

  runtime["_quellmark_client_connect_started_at_ms"] = connectStartMillis(connectStart);
  Json& routing = runtime["routing"];
  // Android keeps its `app_rules` whatever they hold; elsewhere they stay only as process rules
  // that a desktop host applies.
  if (platform != QLatin1String("android") && routing.contains("app_rules") &&
      !(desktopHostAppliesAppRules(platform) && hasDesktopAppRulesInRouting(routing))) {
    routing.erase("app_rules");
  }
  // Replaces a raw list with the parsed one. An empty list removes the member, so the host sees it
  // as absent and not as `[]`.
  const auto canonical = [&routing](const char* key, const QList<QString>& list) {
    if (list.isEmpty()) {
      routing.erase(key);
    } else {
      routing[key] = listOf(list);
    }
  };
  const auto& r = parsed->routing();
  canonical("allowed_ips", r.allowedIps());
  canonical("domestic_domain_suffixes", r.domesticDomainSuffixes());
  canonical("domestic_exception_hosts", r.domesticExceptionHosts());
  canonical("domestic_ip_cidrs", r.domesticIpCidrs());
  // Encodes the runtime object alone, so a `payload` or `bundle` wrapper around it is gone from
  // the result.
  return encode(runtime);
}

Json nativeProofRequirementsForHost(const runtime::RuntimeConfig& config, const QString& platform) {
  Json proof = Json::object();
  proof["schema"] = "quellmark.native-proof-requirements.v1";
  proof["platform"] = platform.trimmed().toLower().toStdString();
  proof["runtime_session_id"] = config.sessionId().toStdString();
  // Any one of the three is enough: survivability settings, the leak guard, or strict DNS in the
  // policy. A flag that is not set counts as false.
  proof["dns_application_proof_required"] =
      config.dns().survivability().has_value() || config.dns().leakGuard().value_or(false) ||
      config.policy().leakDefense().strictDns().value_or(false);
  proof["route_application_proof_required"] = true;
  // Follows the bundle's policy here; completeHostHandoff later replaces it with a value based on
  // the person's setting.
  proof["kill_switch_proof_required"] = config.policy().killSwitch();
  proof["stale_bundle_refresh_required"] = config.refresh().has_value();
  if (config.refresh())
    proof["refresh_stale_after"] = iso(config.refresh()->staleAfter()).toStdString();
  proof["runtime_expires_at"] = iso(config.expiresAt()).toStdString();
  return proof;
}

void checkPreparedRoutingAsset(const catalog::RoutingAssetPrepareResult& result) {
  using S = catalog::RoutingAssetPrepareStatus;
  // Rollback assets are accepted like current ones, whether cached or downloaded; every other
  // status stops the connect.
  if (result.status != S::currentCached && result.status != S::currentDownloaded &&
      result.status != S::rollbackCached && result.status != S::rollbackDownloaded) {
    throw FormatException(QStringLiteral("smart_tunnel routing asset is unavailable"));
  }
  // The status alone is not enough: the rules must be present, be meant for the smart tunnel and
  // hold at least one domestic selector.
  if (!result.rules || result.rules->mode != RoutingMode::smartTunnel ||
      !result.rules->hasDomesticBypassSelectors()) {
    throw FormatException(QStringLiteral("smart_tunnel routing asset has no domestic selectors"));
  }
}

QString wrapVerifiedRoutingAssetForHost(const QString& text,
                                        const catalog::RoutingAssetPrepareResult& result,
                                        const QString& platform) {
  // Parsed for the proof requirements below; text that does not parse throws before an envelope is
  // built.
  const auto config = parseRuntimeBundleText(text);
  // These five are dereferenced without a further test below, so a single missing one has to end
  // the call here.
  if (!result.rules || !result.assetSetId || !result.version || !result.sha256 ||
      !result.filePath) {
    throw FormatException(QStringLiteral("verified routing asset proof is incomplete"));
  }
  Json asset = Json::object();
  asset["asset_set_id"] = result.assetSetId->toStdString();
  asset["version"] = *result.version;
  asset["sha256"] = result.sha256->toStdString();
  asset["file_path"] = result.filePath->toStdString();
  asset["source"] = catalog::toName(result.status).toStdString();
  // From here on, details that are not known are left out, not written as null.
  if (result.publishedAt) asset["published_at"] = iso(*result.publishedAt).toStdString();
  if (result.updateChannel) asset["update_channel"] = result.updateChannel->toStdString();
  if (result.maxAgeSec) asset["max_age_sec"] = *result.maxAgeSec;
  if (result.cachedAt) asset["cached_at"] = iso(*result.cachedAt).toStdString();
  if (result.preparedAt) asset["prepared_at"] = iso(*result.preparedAt).toStdString();
  asset["rules"] = result.rules->toJson();
  Json envelope = Json::object();
  envelope["schema"] = kHostHandoffSchema;
  // Stored as a string and not as nested JSON, so that the bundle's exact text survives the
  // encoding of the envelope.
  envelope["runtime_bundle_json"] = text.toStdString();
  envelope["native_proof_requirements"] = nativeProofRequirementsForHost(config, platform);
  envelope["verified_routing_asset"] = std::move(asset);
  return encode(envelope);
}

namespace {

Json envelopeOf(const QString& text) {
  auto decoded = decodeJsonObject(text);
  if (decoded) {
    // An envelope from an earlier step is recognised by its schema and reused, which keeps members
    // such as `verified_routing_asset`. Anything else, including text that does not decode,
    // becomes the bundle string of a new one.
    const auto schema = decoded->find("schema");
    if (schema != decoded->end() && *schema == kHostHandoffSchema) return std::move(*decoded);
  }
  Json envelope = Json::object();
  envelope["schema"] = kHostHandoffSchema;
  envelope["runtime_bundle_json"] = text.toStdString();
  return envelope;
}

}  // namespace

QString hostHandoffForSignedBundle(const QString& text, UtcInstant connectStart,
                                   const std::optional<Json>& appRules,
                                   const std::optional<Json>& siteRules) {
  Json envelope = envelopeOf(text);
  // The stamp sits on the envelope because the signed bundle's own text may not change.
  envelope["_quellmark_client_connect_started_at_ms"] = connectStartMillis(connectStart);
  if (appRules) envelope["local_app_rules"] = *appRules;
  if (siteRules) envelope["local_site_rules"] = *siteRules;
  return encode(envelope);
}

QString completeHostHandoff(const QString& text, const runtime::RuntimeConfig& config,
                            const settings::SettingsSnapshot& settings, const QString& platform,
                            UtcInstant connectStart,
                            const std::optional<QString>& initialAttemptId) {
  Json envelope = envelopeOf(text);
  envelope["_quellmark_client_connect_started_at_ms"] = connectStartMillis(connectStart);
  // Both conditions must hold: an attempt id given on another platform is silently left out.
  if (platform == QLatin1String("android") && initialAttemptId) {
    envelope["_quellmark_initial_attempt_id"] = initialAttemptId->toStdString();
  }
  envelope["kill_switch"] = settings::toName(settings.killSwitch).toStdString();
  envelope["voip_real_ip_domains"] = listOf(voipRealIpDomains());
  const auto& routing = config.routing();
  // The exception hosts matter only where domestic traffic bypasses the tunnel, so a full tunnel
  // gets no such member.
  if (routing.mode() == RoutingMode::smartTunnel && routing.hasDomesticBypassSelectors()) {
    envelope["rkn_stealth_exception_hosts"] =
        listOf(routing.effectiveDomesticExceptionHostsWithRknStealth());
  }
  // Computed afresh and put in place of any requirements the routing-asset step wrote, because the
  // kill switch entry now depends on the settings.
  Json proof = nativeProofRequirementsForHost(config, platform);
  bool killSwitchProof = false;
  // With the switch off no proof is asked. With it on, Windows and macOS must prove it in every
  // routing mode, iOS only for a full tunnel, and on other platforms, such as Android, the value
  // stays false.
  if (settings.killSwitch != settings::KillSwitchMode::off) {
    if (platform == QLatin1String("windows") || platform == QLatin1String("macos")) {
      killSwitchProof = true;
    } else if (platform == QLatin1String("ios")) {
      killSwitchProof = routing.mode() == RoutingMode::fullTunnel;
    }
  }
  proof["kill_switch_proof_required"] = killSwitchProof;
  envelope["native_proof_requirements"] = std::move(proof);
  return encode(envelope);
}

}  // namespace qm::client::vpn
