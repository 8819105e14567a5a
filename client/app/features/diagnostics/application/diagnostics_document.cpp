/*
 * Turns the host's diagnostics text into the redacted JSON document for export, and posts the
 * network diagnosis of such a document when the settings give consent. applyShellRedaction parses
 * and masks the host text, then addShellMetadata adds the client's sections. Their order matters,
 * because the summaries are built from the manifest, the subscription status and the controller
 * readings gathered before them. A collector that catches a failure logs it and lets the export go
 * on with what it has. The functions after that are pure helpers for the summaries and the request
 * body, apart from the final posting step.
 */
#include "client/app/features/diagnostics/application/diagnostics_document.hpp"

#include "client/app/core/observability/redaction.hpp"
#include "client/app/core/tunnel/traffic_block_status.hpp"
#include "client/app/features/diagnostics/domain/diagnostics_tiers.hpp"
#include "client/app/features/diagnostics/domain/support_summary.hpp"
#include "client/app/features/vpn/application/network_diagnosis.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::diagnostics {

namespace {

using json = nlohmann::ordered_json;

std::string utf8(const QString& text) {
  return text.toStdString();
}

// The records keep their JSON forms as compact text.
json parsed(const QString& text) {
  // Throws on malformed text, unlike the parsing of the host's answer. Its calls sit inside the
  // try block of addControllerSections, which turns that into a log line.
  return json::parse(text.toStdString());
}

void putIfAbsent(json& document, const char* key, json value) {
  // A key the host has set to null counts as present and is left alone.
  if (!document.contains(key)) document[key] = std::move(value);
}

void putIfPresent(json& object, const char* key, const std::optional<QString>& value) {
  // A missing and an empty value are treated alike: the key stays out of the object.
  if (value && !value->isEmpty()) object[key] = utf8(*value);
}

QString ctaKindName(settings::UpdateCtaKind kind) {
  // There is no default label, so a compiler can warn when a new kind is not handled; the return
  // after the switch covers a value outside the enum.
  switch (kind) {
    case settings::UpdateCtaKind::store:
      return QStringLiteral("store");
    case settings::UpdateCtaKind::directDownload:
      return QStringLiteral("direct_download");
    case settings::UpdateCtaKind::androidDirectApk:
      return QStringLiteral("android_direct_apk");
    case settings::UpdateCtaKind::windowsInstaller:
      return QStringLiteral("windows_installer");
    case settings::UpdateCtaKind::macosInstaller:
      return QStringLiteral("macos_installer");
    case settings::UpdateCtaKind::linuxInstaller:
      return QStringLiteral("linux_installer");
  }
  return QStringLiteral("direct_download");
}

QString installModeName(settings::UpdateInstallMode mode) {
  switch (mode) {
    case settings::UpdateInstallMode::openExternal:
      return QStringLiteral("open_external");
    case settings::UpdateInstallMode::storeManaged:
      return QStringLiteral("store_managed");
    case settings::UpdateInstallMode::downloadAndInstall:
      return QStringLiteral("download_and_install");
    case settings::UpdateInstallMode::sparkleAppcast:
      return QStringLiteral("sparkle_appcast");
  }
  return QStringLiteral("open_external");
}

void log(const DiagnosticsDocumentSources& s, const QString& line) {
  if (s.log) s.log(line);
}

// Takes the state already known, or else waits for the next one for at most kUpdateStateBound. Any
// failure, a timeout included, gives nullopt, which updateManifestMetadata reports as
// "unavailable" on an enforced platform. The sources are held by a shared pointer passed by value,
// so they live on while the coroutine is suspended.
QCoro::Task<std::optional<settings::UpdateRequirementState>> readUpdateState(
    std::shared_ptr<const DiagnosticsDocumentSources> s) {
  try {
    if (auto current = s->currentUpdateState()) co_return current;
    auto next = s->nextUpdateState();
    settings::UpdateRequirementState state =
        co_await withTimeout(*s->scheduler, std::move(next), kUpdateStateBound,
                             QStringLiteral("Update state not available in time"));
    co_return state;
  } catch (...) {
    // Only the type of the error is logged, which keeps the text of its message out of the log.
    log(*s, QStringLiteral("[DIAGNOSTICS] Update manifest metadata unavailable: ") +
                errorTypeName(std::current_exception()));
  }
  co_return std::nullopt;
}

json productSettingsOf(const settings::SettingsSnapshot& settings) {
  const runtime::AppSplitTunnelConfig& stored = settings.appSplitTunnel;
  // What the user configured and what applies on this platform can differ, so both go out: the
  // keys with "configured" come from `stored`, the other split tunnel keys from `effective`.
  const runtime::AppSplitTunnelConfig effective = stored.effectiveForPlatform();
  json out = json::object();
  out["routing_mode"] = utf8(settings.routingMode.wireName());
  out["split_tunnel_mode"] = utf8(effective.mode().wireName());
  out["split_tunnel_active"] = effective.isActive();
  out["split_tunnel_configured"] = stored.isConfigured();
  out["split_tunnel_package_count"] = effective.packages().size();
  out["split_tunnel_configured_mode"] = utf8(stored.mode().wireName());
  out["split_tunnel_configured_package_count"] = stored.packages().size();
  out["split_tunnel_validation_status"] =
      effective.validationErrors().isEmpty() ? "valid" : "invalid";
  putIfPresent(out, "split_tunnel_platform_support_level", effective.platformSupportLevel());
  putIfPresent(out, "split_tunnel_rule_source", effective.ruleSource());
  // The list is written under the same condition that makes the status "invalid", so the two
  // appear together.
  if (!effective.validationErrors().isEmpty()) {
    json errors = json::array();
    for (const QString& e : effective.validationErrors()) errors.push_back(utf8(e));
    out["split_tunnel_validation_errors"] = std::move(errors);
  }
  out["launch_on_startup"] = settings.launchOnStartup;
  out["auto_connect"] = settings.autoConnect;
  // Every mode other than off counts as enabled; the mode itself is not reported.
  out["kill_switch_enabled"] = settings.killSwitch != settings::KillSwitchMode::off;
  out["allow_lan_access"] = settings.allowLanAccess;
  out["diagnostics_consent"] = settings.diagnosticsConsent;
  return out;
}

// A missing key, a value that is not text and a document that is not an object all give an empty
// string, so callers can compare the result without checks of their own.
QString textOf(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// Identity, only where the host gave none, and the build object; without
// its provenance the build object keeps the number alone.
void addIdentity(json& document, const DiagnosticsDocumentSources& s) {
  putIfAbsent(document, "client_platform", utf8(s.clientPlatform));
  putIfAbsent(document, "client_family", "managed");
  putIfAbsent(document, "app_version", utf8(s.appVersion));
  putIfAbsent(document, "build_number", utf8(s.buildNumber));

  json build = json::object();
  build["build_number"] = utf8(s.buildNumber);
  try {
    const DiagnosticsBuildInfo info = s.buildInfo();
    build["flavor"] = utf8(info.flavor);
    build["channel"] = utf8(info.channel);
    build["commit_sha"] = utf8(info.commitSha);
    build["workflow_run_id"] = utf8(info.workflowRunId);
    build["build_timestamp"] = utf8(info.buildTimestamp);
  } catch (...) {
    log(s, QStringLiteral("[DIAGNOSTICS] Build metadata collection failed: ") +
               errorTypeName(std::current_exception()));
    // Built anew instead of completed, so nothing that was filled in before the failure remains.
    build = json::object({{"build_number", utf8(s.buildNumber)}});
  }
  putIfAbsent(document, "build", std::move(build));
}

// What the tunnel controller gave: its readings and the notification
// permission; what was not read keeps its default.
struct ControllerSections {
  DiagnosticsControllerReadings readings;
  vpn::ForegroundNotificationPermissionStatus notification;
};

// The tunnel controller's sections, written into `document`.
QCoro::Task<ControllerSections> addControllerSections(
    json& document, std::shared_ptr<const DiagnosticsDocumentSources> s) {
  ControllerSections out;
  // Set before the try block, so that the support summary still gets a definite status, checked
  // but unsupported, when the real one cannot be read.
  out.notification.checked = true;
  out.notification.supported = false;
  try {
    // Kept in `out` before the wait: if notificationStatus throws, the settings sections still
    // work from these readings, although none of the controller's own sections is written.
    out.readings = s->controllerReadings();
    out.notification = co_await s->notificationStatus();
    const DiagnosticsControllerReadings& readings = out.readings;
    document["runtime_refresh"] = parsed(readings.runtimeRefresh.toJsonText());
    document["connect_telemetry"] = parsed(readings.connectTelemetry.toJsonText());
    document["connectivity_probe"] = parsed(readings.connectivityProbe.toJsonText());
    document["state_trace"] = parsed(readings.stateTrace.toJsonText());
    addRoutingGeoAssetDiagnosticsProof(document, s->routingAssets());
    document["foreground_notification_permission"] = parsed(out.notification.toJsonText());
  } catch (...) {
    log(*s, QStringLiteral("[DIAGNOSTICS] Tunnel controller metadata unavailable: ") +
                errorTypeName(std::current_exception()));
  }
  co_return out;
}

// The sections derived from the settings (traffic blocking, the support
// summary, the network diagnosis, the quick summary) written into
// `document`; gives the client's product settings, empty when the settings
// could not be read.
QCoro::Task<json> addSettingsSections(json& document,
                                      std::shared_ptr<const DiagnosticsDocumentSources> s,
                                      const ControllerSections& controller,
                                      const subscription::SubscriptionRefreshStatus& subscription,
                                      const json& manifest) {
  const DiagnosticsControllerReadings& readings = controller.readings;
  const vpn::ForegroundNotificationPermissionStatus& notification = controller.notification;
  json product = json::object();
  try {
    const settings::SettingsSnapshot settings = co_await s->loadSettings();
    const tunnel::TunnelSnapshot snapshot = s->currentSnapshot();
    const tunnel::TrafficBlockStatus block = tunnel::deriveTrafficBlockStatus(
        settings.allowLanAccess, &snapshot, settings.killSwitch != settings::KillSwitchMode::off);
    // Assigned as soon as the settings are known, so a failure in one of the derived sections
    // below does not lose them.
    product = productSettingsOf(settings);
    document["traffic_block_without_vpn"] = block.toJson();
    const json summary = buildDiagnosticsSupportSummary(
                             readings.connectTelemetry, readings.connectivityProbe, notification,
                             readings.runtimeRefresh, settings, subscription, snapshot)
                             .toJson();
    document["support_summary"] = summary;
    // Receives the document as it stands at this point. Sections it may look at, such as those of
    // the controller and the support summary, have to be written before this call.
    document["network_diagnosis"] =
        deriveNetworkDiagnosis(readings.connectTelemetry, readings.connectivityProbe, document,
                               snapshot)
            .toJson();
    // The quick summary reads the support summary by key in its JSON form. If toJson renamed
    // "next_user_action", "category" or "primary_signal", the lookups would give empty text
    // without an error.
    const QString action = textOf(summary, "next_user_action");
    document["quick_summary"] = buildQuickDiagnosticsSnapshot(
        quickSummaryAttention(summary, notification, manifest), tunnel::toString(snapshot.phase()),
        quickSummaryFreshness(subscription, readings.runtimeRefresh.due, manifest),
        action.isEmpty() ? std::nullopt : std::optional<QString>(action),
        quickSummaryCheckIds(summary), summary);
  } catch (...) {
    log(*s, QStringLiteral("[DIAGNOSTICS] Settings metadata collection failed: ") +
                errorTypeName(std::current_exception()));
  }
  co_return product;
}

// The chosen location and transport, added to the client's product settings.
QCoro::Task<void> addSelection(json& product, std::shared_ptr<const DiagnosticsDocumentSources> s) {
  try {
    const catalog::VpnSelection selection = co_await s->restoreSelection();
    putIfPresent(product, "selected_country_code", selection.countryCode);
    putIfPresent(product, "selected_server_id", selection.serverId);
    // Anything but fast is reported as stable, automatic included. The key is written even when
    // the settings could not be read; product_settings then gets the selection without the other
    // client values.
    product["selected_transport_mode"] =
        selection.protocolPreference == vpn::VpnProtocolPreference::fast ? "fast" : "stable";
  } catch (const ClientException& e) {
    // The message itself is logged here, not just the error type, so it goes through redactLogLine
    // first.
    log(*s, QStringLiteral("[DIAGNOSTICS] VPN selection metadata collection failed: ") +
                redactLogLine(e.message()));
  } catch (const std::exception& e) {
    log(*s, QStringLiteral("[DIAGNOSTICS] VPN selection metadata collection failed: ") +
                redactLogLine(QString::fromUtf8(e.what())));
  }
}

// Host product settings win; the client fills only what they lack.
void mergeProductSettings(json& document, json product) {
  // With nothing to add, the host's value stays untouched, whatever its type.
  if (!product.empty()) {
    auto host = document.find("product_settings");
    if (host != document.end() && host->is_object()) {
      json merged = *host;
      for (auto it = product.begin(); it != product.end(); ++it) {
        // Merges one level deep. If the host has auto_connect true and the client has auto_connect
        // false and a routing_mode, the result keeps true and gains the routing_mode. A nested
        // host value is kept whole.
        if (!merged.contains(it.key())) merged[it.key()] = it.value();
      }
      document["product_settings"] = std::move(merged);
    } else {
      // A host value that is not an object cannot be merged into and is replaced.
      document["product_settings"] = std::move(product);
    }
  }
}

// The client's sections over the masked host document.
QCoro::Task<json> addShellMetadata(json document,
                                   std::shared_ptr<const DiagnosticsDocumentSources> s) {
  addIdentity(document, *s);

  // Sections the export cannot do without.
  const std::optional<settings::UpdateRequirementState> update = co_await readUpdateState(s);
  // Kept in a local as well as in the document, because the quick summary later derives its
  // attention items and freshness from it.
  const json manifest = updateManifestMetadata(s->clientPlatform, update);
  if (!manifest.empty()) document["client_update_manifest"] = manifest;
  document["desktop_transition_notifications"] = s->transitionProof().toJson();
  if (s->networkCheck) document["network_restriction_check"] = s->networkCheck->toJson();
  // Read once and handed on, so the section and both summaries describe the same status. An
  // exception from this call or from transitionProof ends the export, whereas the controller and
  // settings steps below log theirs and go on.
  const subscription::SubscriptionRefreshStatus subscription = s->subscriptionRefresh();
  document["subscription_refresh"] = subscription.toJson();

  // This step and the next two hold `document` or `product` by reference while suspended. Awaiting
  // each one here keeps those objects alive in this frame and stops two steps from writing at
  // once.
  const ControllerSections controller = co_await addControllerSections(document, s);
  json product = co_await addSettingsSections(document, s, controller, subscription, manifest);
  co_await addSelection(product, s);
  // Comes last because it moves `product` away; the selection has to be in it by then.
  mergeProductSettings(document, std::move(product));

  // Assigned and not merely filled in, so a "privacy" member sent by the host is replaced.
  document["privacy"] = json{{"privacy_mode", true},
                             {"endpoint_values_masked", true},
                             {"raw_runtime_bundle_included", false},
                             {"raw_contact_included", false},
                             {"raw_credentials_included", false},
                             {"raw_hwid_included", false},
                             {"raw_subscription_links_included", false},
                             {"raw_vpn_profile_uris_included", false},
                             {"raw_network_identifiers_included", false}};
  // The host's part was masked before this function ran; this pass also covers the sections added
  // since.
  co_return redactHostDiagnostics(document);
}

}  // namespace

QCoro::Task<QString> applyShellRedaction(
    QString hostText, std::shared_ptr<const DiagnosticsDocumentSources> sources) {
  json decoded = json::parse(hostText.toStdString(), nullptr, false);
  // Parsing runs without exceptions and marks bad text as discarded. Such text, like an array or a
  // plain value, is redacted as text and gets none of the client's sections.
  if (decoded.is_discarded() || !decoded.is_object()) {
    co_return redactUnstructuredDiagnostics(hostText);
  }
  // The tunnel service answers with its document as the text of its one
  // "diagnostics" member; the archive and support want the document itself,
  // which names its own format, so that envelope is opened here.
  if (decoded.size() == 1 && decoded.contains("diagnostics") &&
      decoded["diagnostics"].is_string()) {
    json inner = json::parse(decoded["diagnostics"].get_ref<const std::string&>(), nullptr, false);
    // For example {"diagnostics": "{\"a\": 1}"} becomes {"a": 1}. If the inner text is not a JSON
    // object, the envelope stays and is processed as it came.
    if (!inner.is_discarded() && inner.is_object()) decoded = std::move(inner);
  }
  // Masking follows the unwrapping, since inside the envelope the whole document is one string
  // with no keys of its own.
  json masked = redactHostDiagnostics(decoded);
  const json document = co_await addShellMetadata(std::move(masked), std::move(sources));
  co_return QString::fromStdString(document.dump(2));
}

json updateManifestMetadata(const QString& clientPlatform,
                            const std::optional<settings::UpdateRequirementState>& state) {
  json out = json::object();
  const bool enforced = settings::isClientUpdateEnforcedPlatform(clientPlatform);
  out["platform"] = utf8(clientPlatform);
  out["enforced"] = enforced;
  // Only platform, enforced and status go out here, whatever `state` holds. This status makes the
  // quick summary neither stale nor marked with update_required.
  if (!enforced) {
    out["status"] = "system_managed";
    return out;
  }
  if (!state) {
    out["status"] = "unavailable";
    return out;
  }
  // The first match wins: required goes before ignored, and ignored before available. An update
  // that is both available and ignored therefore reads "ignored_available".
  out["status"] = state->required    ? "required"
                  : state->ignored   ? "ignored_available"
                  : state->available ? "available"
                                     : "current";
  out["from_cache"] = state->fromCache;
  out["is_stale"] = state->stale;
  out["update_ignored"] = state->ignored;
  if (state->fetchedAt) out["checked_at"] = utf8(formatIso8601Utc(*state->fetchedAt));
  // The names shift here: "source" carries state->reason, while "reason" below carries
  // state->message.
  putIfPresent(out, "source", state->reason);
  if (state->elapsedMs) out["elapsed_ms"] = *state->elapsedMs;
  putIfPresent(out, "latest_version", state->latestVersion);
  putIfPresent(out, "reason", state->message);
  if (const auto& cta = state->cta) {
    out["cta_kind"] = utf8(ctaKindName(cta->kind));
    out["install_mode"] = utf8(installModeName(cta->installMode));
    putIfPresent(out, "cta_host", cta->sourceHost());
    putIfPresent(out, "sha256", cta->sha256);
    putIfPresent(out, "artifact_kind", cta->artifactKind);
    putIfPresent(out, "artifact_install_mode", cta->artifactInstallMode);
    // This platform has no appcast: its entries stay out.
    out["appcast_verify_before_extraction"] = false;
    out["manual_install"] = cta->isManualInstall();
    out["managed_installer"] = cta->usesManagedInstaller();
    putIfPresent(out, "expected_publisher", cta->expectedPublisher);
    out["trusted_desktop_updater"] = cta->usesManagedInstaller();
  }
  return out;
}

void addRoutingGeoAssetDiagnosticsProof(json& document,
                                        const std::optional<std::pair<json, json>>& result) {
  if (!result) return;
  const auto existing = document.find("routing_geo_assets");
  // When the host has already sent the object, both members are skipped, so the client's telemetry
  // is not placed beside assets reported by the host.
  if (existing != document.end() && existing->is_object()) return;
  document["routing_geo_assets"] = result->first;
  document["routing_geo_assets_telemetry"] = result->second;
}

QString quickSummaryFreshness(const subscription::SubscriptionRefreshStatus& subscription,
                              bool runtimeRefreshDue, const json& updateManifest) {
  // An unchecked subscription outranks the other signals, so even a due refresh then gives
  // "unknown".
  if (!subscription.checked) return QStringLiteral("unknown");
  // One stale signal is enough. With a checked subscription, no isStale value and no refresh due,
  // a manifest that is "unavailable" still gives "stale"; a missing isStale alone counts as not
  // stale.
  if (subscription.isStale.value_or(false) || runtimeRefreshDue ||
      textOf(updateManifest, "status") == QStringLiteral("unavailable")) {
    return QStringLiteral("stale");
  }
  return QStringLiteral("fresh");
}

// The category is a single value, so the result holds one id at most and is empty for other
// categories.
QStringList quickSummaryCheckIds(const json& supportSummary) {
  const QString category = textOf(supportSummary, "category");
  QStringList ids;
  if (category == QStringLiteral("network_path")) {
    ids << QStringLiteral("client.route.degraded_proof");
  }
  if (category == QStringLiteral("permission")) {
    ids << QStringLiteral("client.runtime.permission_state_divergence");
  }
  return ids;
}

// The items come out in a fixed order: permission, update, then subscription. The category allows
// only one of the permission and subscription cases, but the notification status can add
// permission_attention beside any category.
QStringList quickSummaryAttention(const json& supportSummary,
                                  const vpn::ForegroundNotificationPermissionStatus& notification,
                                  const json& updateManifest) {
  QStringList items;
  const auto add = [&items](const char* item) {
    const QString text = QString::fromLatin1(item);
    if (!items.contains(text)) items << text;
  };
  const QString category = textOf(supportSummary, "category");
  if (category == QStringLiteral("permission") || notification.granted == false ||
      notification.appNotificationsEnabled == false || notification.channelBlocked == true) {
    add("permission_attention");
  }
  if (textOf(updateManifest, "status") == QStringLiteral("required")) add("update_required");
  if (category == QStringLiteral("subscription")) {
    // A limit on devices is reported in place of the general account item, so the two do not
    // appear together.
    if (textOf(supportSummary, "primary_signal").contains(QStringLiteral("device_limit"))) {
      add("device_limit_attention");
    } else {
      add("account_attention");
    }
  }
  return items;
}

// Works as a list of permitted members: the snake case names given here are copied under camel
// case names, and anything else in `sanitized` is dropped. A new member needs its own line before
// it can reach the request.
json networkDiagnosisRequestBody(const json& sanitized) {
  json body = json::object();
  const auto copy = [&](const char* from, const char* to) {
    const auto it = sanitized.find(from);
    if (it != sanitized.end()) body[to] = *it;
  };
  // Unlike `copy`, this leaves out a value that is not text, so a null does not reach the body
  // through these members.
  const auto copyText = [&](const char* from, const char* to) {
    const auto it = sanitized.find(from);
    if (it != sanitized.end() && it->is_string()) body[to] = *it;
  };
  copy("schema_version", "schemaVersion");
  copy("taxonomy", "taxonomy");
  copy("network_class", "networkClass");
  copy("recovery", "recovery");
  const auto version = sanitized.find("schema_version");
  // The three stage members belong to version 2 only. With version 1, or with the text "2" in
  // place of the number, they are left out even when present.
  if (version != sanitized.end() && version->is_number_integer() && version->get<int>() == 2) {
    copy("terminal_stage", "terminalStage");
    copy("stage_result", "stageResult");
    copy("candidate_class", "candidateClass");
  }
  copyText("platform", "platform");
  copyText("client_family", "clientFamily");
  copyText("protocol", "protocol");
  copyText("transport", "transport");
  copyText("isp_region_class", "ispRegionClass");
  copyText("control_result", "controlResult");
  copyText("candidate_result", "candidateResult");
  const auto time = sanitized.find("connect_time_ms");
  // Only a whole number passes: 120 is sent, while 120.5 or "120" is left out.
  if (time != sanitized.end() && time->is_number_integer()) body["connectTimeMs"] = *time;
  copyText("early_disconnect_outcome", "earlyDisconnectOutcome");
  return body;
}

namespace {

void logFailure(const NetworkDiagnosisPersistence& io, const char* lead,
                const std::exception_ptr& error) {
  if (io.log) io.log(QString::fromLatin1(lead) + errorTypeName(error));
}

}  // namespace

// Posts only when consent can be read and is given, a token exists and the document holds a
// diagnosis that the sanitiser accepts. A missing condition ends the work quietly, and an
// exception from one of these steps is logged and not passed on. The parameters are taken by value
// because the coroutine can still be suspended after the caller's own arguments are gone.
QCoro::Task<void> persistNetworkDiagnosis(QString documentText,
                                          std::shared_ptr<const NetworkDiagnosisPersistence> io) {
  settings::SettingsSnapshot settings;
  try {
    settings = co_await io->loadSettings();
  } catch (...) {
    // Settings that cannot be read count as no consent, so nothing is sent.
    logFailure(*io, "[DIAGNOSTICS] Diagnostics consent unavailable: ", std::current_exception());
    co_return;
  }
  // Consent is settled before the access token is asked for or the document parsed.
  if (!settings.diagnosticsConsent) co_return;
  if (!io->mounted()) co_return;
  try {
    const std::optional<QString> token = co_await io->accessToken();
    // Checked again because the owner can go away while the token is awaited.
    if (!token || !io->mounted()) co_return;
    const json document = json::parse(documentText.toStdString(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) co_return;
    const auto entry = document.find("network_diagnosis");
    if (entry == document.end()) co_return;
    const std::optional<json> sanitized = sanitizeNetworkDiagnosis(*entry);
    if (!sanitized) co_return;
    // Awaited inside the try block, so a failed request ends in the log line below and not in the
    // caller.
    co_await io->post(*token, networkDiagnosisRequestBody(*sanitized));
  } catch (...) {
    logFailure(*io,
               "[DIAGNOSTICS] Network diagnosis persistence skipped: ", std::current_exception());
  }
}

}  // namespace qm::client::diagnostics
