/*
 * Condenses the state of the tunnel, subscription, runtime profile, permissions, connect attempt
 * and probe into one support summary. buildDiagnosticsSupportSummary first picks a primary signal
 * and assumes that support is needed. classify then tries the category rules in a fixed order and
 * may replace either of those values, so it has to run after them. The observations are added last
 * and do not influence the category. The rules read the known error code, a normalised raw code
 * and optional status fields, where an unset field counts as unknown and not as a failure.
 */
#include "client/app/features/diagnostics/domain/support_summary.hpp"

#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/subscription/domain/subscription_refresh_status.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;
using tunnel::TunnelErrorCode;

// Trimmed, lower-cased, every run of characters other than a-z and 0-9
// turned into one "_".
QString normalizedCode(const std::optional<QString>& text) {
  // No code becomes an empty string, which rawContainsAny treats as matching nothing.
  if (!text) return {};
  QString out;
  bool inRun = false;
  for (const QChar c : text->trimmed().toLower()) {
    const char16_t u = c.unicode();
    if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) {
      out.append(c);
      inRun = false;
    } else if (!inRun) {
      // A run gives one underscore, also at the ends: "VPN-Prepare: failed" becomes
      // "vpn_prepare_failed" and "[dns] lost" becomes "_dns_lost". The word lists below depend on
      // this form.
      out.append(u'_');
      inRun = true;
    }
  }
  return out;
}

// Looks for substrings, not whole words, so "dns" also matches "bootstrap_dns_failed". The words
// must be written in the normalised form, lower case with underscores, or they cannot match.
bool rawContainsAny(const QString& normalizedRaw, std::initializer_list<const char*> words) {
  if (normalizedRaw.isEmpty()) return false;
  for (const char* word : words) {
    if (normalizedRaw.contains(QLatin1String(word))) return true;
  }
  return false;
}

// Treats a blank text like a missing one, so that it cannot become the primary signal.
std::optional<QString> trimmedNonEmpty(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  QString t = text->trimmed();
  if (t.isEmpty()) return std::nullopt;
  return t;
}

// The actions are shown to the user and hold Cyrillic text, so decide converts them from UTF-8;
// fromLatin1, used for the names and hints in this file, would garble them.
const char* const kSubscriptionAction =
    "Проверьте статус подписки и устройства в аккаунте, затем повторите подключение или "
    "отправьте отчёт в поддержку.";
const char* const kUpdateAction =
    "Обновите Quellmark до актуальной версии и повторите подключение.";
const char* const kPermissionAction =
    "Откройте системные настройки VPN и уведомлений, подтвердите разрешение Quellmark и "
    "повторите подключение.";
const char* const kRuntimeAction =
    "Обновите конфигурацию Quellmark, затем повторите подключение или отправьте отчёт в "
    "поддержку.";
const char* const kNetworkAction =
    "Проверьте сеть, DNS и повторите подключение или отправьте отчёт в поддержку.";
const char* const kEngineAction =
    "Перезапустите Quellmark. Если ошибка повторится, соберите отчёт и отправьте его в "
    "поддержку.";
const char* const kLocalStateAction =
    "Отключите Quellmark, затем повторите подключение. Если состояние не восстановилось, "
    "отправьте отчёт в поддержку.";
const char* const kHealthyAction = "Подключение работает штатно.";
const char* const kRetryAction =
    "Повторите подключение. Если ошибка повторится, соберите отчёт и отправьте его в "
    "поддержку.";

// The conversion is Latin-1, so the hints have to stay plain ASCII identifiers.
QStringList listOf(std::initializer_list<const char*> items) {
  QStringList out;
  for (const char* item : items) out.append(QString::fromLatin1(item));
  return out;
}

}  // namespace

// The enumerator's position is the index into the table, so the enum and these names must change
// together; the same holds for the severity and topic tables.
QString wireName(DiagnosticsSupportCategory value) {
  static const char* const names[] = {"connection_ok", "subscription",    "update",
                                      "permission",    "runtime_profile", "network_path",
                                      "engine",        "local_state",     "unknown"};
  return QString::fromLatin1(names[static_cast<int>(value)]);
}

QString wireName(DiagnosticsSupportSeverity value) {
  static const char* const names[] = {"info", "action_required", "blocker"};
  return QString::fromLatin1(names[static_cast<int>(value)]);
}

QString wireName(DiagnosticsSupportTopic value) {
  static const char* const names[] = {
      "connection_healthy",  "subscription_access",    "update_recovery",
      "permission_recovery", "runtime_profile_repair", "cannot_access_blocked_sites",
      "application_crashes", "local_state_repair",     "unknown"};
  return QString::fromLatin1(names[static_cast<int>(value)]);
}

// The next action, the hints and the observations are left out when empty. The other keys are
// written in every case.
json DiagnosticsSupportSummary::toJson() const {
  json out = json::object();
  out["format"] = "quellmark.support_summary.v1";
  out["category"] = wireName(category).toStdString();
  out["severity"] = wireName(severity).toStdString();
  out["primary_signal"] = primarySignal.toStdString();
  out["needs_support"] = needsSupport;
  out["support_topic"] = wireName(supportTopic).toStdString();
  // Unset for an idle tunnel with no problem found, where classify passes no action.
  if (nextUserAction) out["next_user_action"] = nextUserAction->toStdString();
  if (!triageHints.isEmpty()) {
    json hints = json::array();
    for (const QString& hint : triageHints) hints.push_back(hint.toStdString());
    out["triage_hints"] = std::move(hints);
  }
  if (!observations.empty()) out["observations"] = observations;
  return out;
}

namespace {

// The snapshot's error as the category rules read it: its known code and
// its raw code, normalised.
struct ErrorSignals {
  std::optional<TunnelErrorCode> code;
  QString raw;

  // Without a known code this is false for every list, so the rules then rest on the raw code and
  // the status fields.
  bool codeIs(std::initializer_list<TunnelErrorCode> codes) const {
    if (!code) return false;
    for (const TunnelErrorCode c : codes) {
      if (*code == c) return true;
    }
    return false;
  }
  bool rawHas(std::initializer_list<const char*> words) const { return rawContainsAny(raw, words); }
};

// The first signal there is: the error code, the raw error code, the
// subscription's, the runtime's, the probe's and the connect attempt's
// failure, else the tunnel's phase.
QString primarySignalOf(const ErrorSignals& error, const tunnel::TunnelSnapshot& snapshot,
                        const subscription::SubscriptionRefreshStatus& subscription,
                        const vpn::RuntimeRefreshStatus& runtime,
                        const vpn::ConnectivityProbeStatus& probe,
                        const vpn::ConnectTelemetryStatus& telemetry) {
  // A known error code beats everything else, even when the raw code is more specific.
  if (error.code) return tunnel::toWire(*error.code);
  // Returned trimmed but not normalised, unlike the form the rules match against. If it is blank
  // the search goes on: a raw code of spaces and a subscription failure "device_limit" give
  // "device_limit".
  if (auto t = trimmedNonEmpty(snapshot.rawLastErrorCode())) return *t;
  if (auto t = trimmedNonEmpty(subscription.failureCode)) return *t;
  if (auto t = trimmedNonEmpty(runtime.lastFailureType)) return *t;
  if (auto t = trimmedNonEmpty(probe.reasonCode)) return *t;
  if (auto t = trimmedNonEmpty(telemetry.outcome)) return *t;
  // Reached when nothing reported a failure, so a quiet tunnel is described by its phase.
  return tunnel::toString(snapshot.phase());
}

bool isSubscriptionProblem(const ErrorSignals& error,
                           const subscription::SubscriptionRefreshStatus& subscription) {
  // canConnect is optional, and comparing an unset optional with false gives false. Only an
  // explicit refusal counts here, not a subscription that has yet to be checked.
  return error.codeIs({TunnelErrorCode::subscriptionBlocked}) ||
         error.rawHas({"subscription", "entitlement", "device_limit", "account_blocked"}) ||
         subscription.canConnect == false ||
         (subscription.failureCode &&
          subscription.failureCode->contains(QLatin1String("subscription"), Qt::CaseInsensitive));
}

bool isUpdateProblem(const ErrorSignals& error) {
  return error.codeIs({TunnelErrorCode::updateRequired}) ||
         error.rawHas({"update_required", "client_outdated", "min_client_version",
                       "unsupported_client_version"});
}

// One bad sign is enough, while unset fields are not signs. A failure code counts by being
// present, even if it is blank.
bool isNotificationProblem(const vpn::ForegroundNotificationPermissionStatus& notification) {
  return notification.failureCode.has_value() || notification.granted == false ||
         notification.appNotificationsEnabled == false || notification.channelBlocked == true;
}

bool isPermissionProblem(const ErrorSignals& error, tunnel::TunnelPhase phase,
                         const vpn::ForegroundNotificationPermissionStatus& notification) {
  return error.codeIs({TunnelErrorCode::permissionDenied, TunnelErrorCode::otherAlwaysOnVpn,
                       TunnelErrorCode::vpnPreempted, TunnelErrorCode::osProfileRejected}) ||
         error.rawHas({"permission", "vpn_prepare", "vpn_consent", "vpn_profile", "profile_install",
                       "profile_lookup", "profile_not_installed", "profile_rejected",
                       "invalid_profile", "system_extension", "network_extension_repair",
                       "notification_permission", "post_notifications"}) ||
         phase == tunnel::TunnelPhase::permissionRequired || isNotificationProblem(notification);
}

// The notification permission's own signal, when it has one.
std::optional<QString> notificationSignal(
    const vpn::ForegroundNotificationPermissionStatus& notification) {
  // Goes from the specific to the general: the reported failure, then the permission, the app's
  // setting and the channel. A blank failure code is passed over, so the flags behind it can still
  // supply a signal.
  if (auto t = trimmedNonEmpty(notification.failureCode)) return t;
  if (notification.granted == false) return QStringLiteral("post_notifications_denied");
  if (notification.appNotificationsEnabled == false) {
    return QStringLiteral("app_notifications_disabled");
  }
  if (notification.channelBlocked == true) {
    return QStringLiteral("foreground_notification_channel_blocked");
  }
  // Reached when the problem lies on the VPN side, for instance a denied VPN permission; classify
  // then keeps the signal it already has.
  return std::nullopt;
}

bool isRuntimeProfileProblem(const ErrorSignals& error, const vpn::RuntimeRefreshStatus& runtime) {
  // The raw word "runtime_handoff" also contains "handoff" from the network rule. It lands here
  // because classify asks this rule first.
  return error.codeIs({TunnelErrorCode::runtimeBundleInvalid}) ||
         error.rawHas({"runtime_bundle", "runtime_profile", "runtime_handoff", "lease_expired",
                       "catalog_refresh", "bundle_validation"}) ||
         runtime.lastFailureType.has_value() ||
         (runtime.supported && runtime.due && !runtime.hasLease);
}

// The raw words are short and match widely, "route" and "dns" above all. This rule therefore
// relies on the subscription, update, permission and runtime rules having been tried first.
bool isNetworkPathProblem(const ErrorSignals& error, const vpn::ConnectivityProbeStatus& probe) {
  return error.codeIs({TunnelErrorCode::bootstrapDnsFailed, TunnelErrorCode::handshakeTimeout,
                       TunnelErrorCode::networkUnavailable, TunnelErrorCode::networkValidationLost,
                       TunnelErrorCode::networkSuspended, TunnelErrorCode::networkRestricted,
                       TunnelErrorCode::networkBlocked, TunnelErrorCode::networkChanged,
                       TunnelErrorCode::networkDnsRouteChanged,
                       TunnelErrorCode::networkCaptivePortal, TunnelErrorCode::dnsMismatch,
                       TunnelErrorCode::routeMismatch}) ||
         error.rawHas({"bootstrap_dns", "dns", "route", "leak", "probe", "exit_ip",
                       "network_unavailable", "network_validation", "network_suspended",
                       "network_restricted", "network_blocked", "network_changed", "handoff",
                       "captive_portal", "include_all_networks", "wfp_policy_drift"}) ||
         probe.success == false;
}

// The word "wfp" would also match "wfp_policy_drift", but the network rule claims that code first.
// Swapping the two rules in classify would change its category.
bool isEngineProblem(const ErrorSignals& error) {
  return error.codeIs({TunnelErrorCode::protocolUnsupported, TunnelErrorCode::hostStartFailed,
                       TunnelErrorCode::engineCrashed, TunnelErrorCode::killSwitchArmFailed}) ||
         error.rawHas({"protocol_unsupported",
                       "host_start",
                       "engine_crashed",
                       "process_exit",
                       "packet_tunnel_start",
                       "packet_tunnel_cancel",
                       "provider_start",
                       "tunnel_provider",
                       "storekit_startup",
                       "libbox",
                       "xray",
                       "amneziawg",
                       "wintun",
                       "wfp",
                       "firewall",
                       "kill_switch",
                       "service_start",
                       "service_unavailable",
                       "driver_start",
                       "protected_socket"});
}

// The last of the problem rules, so it gets what no earlier one claimed.
bool isLocalStateProblem(const ErrorSignals& error) {
  return error.codeIs({TunnelErrorCode::disconnectFailed, TunnelErrorCode::noActiveSession}) ||
         error.rawHas({"disconnect_failed", "disconnect", "no_active_session", "stale_snapshot",
                       "stale_runtime", "ipc_auth", "ipc_pipe", "resume_profile_missing"});
}

// Writes the fields that depend on the category in one step. It leaves primarySignal and
// needsSupport alone; a branch that wants other values sets them itself.
void decide(DiagnosticsSupportSummary& s, DiagnosticsSupportCategory category,
            DiagnosticsSupportSeverity severity, DiagnosticsSupportTopic topic, const char* action,
            QStringList hints) {
  s.category = category;
  s.severity = severity;
  s.supportTopic = topic;
  // A null action leaves nextUserAction unset, and toJson then omits the key.
  if (action) s.nextUserAction = QString::fromUtf8(action);
  s.triageHints = std::move(hints);
}

// The summary's category, severity, topic, action and hints: the first
// category whose rule the signals meet, in the order below.
void classify(DiagnosticsSupportSummary& s, const ErrorSignals& error, tunnel::TunnelPhase phase,
              const vpn::ConnectivityProbeStatus& probe,
              const vpn::ForegroundNotificationPermissionStatus& notification,
              const vpn::RuntimeRefreshStatus& runtime,
              const subscription::SubscriptionRefreshStatus& subscription) {
  // The order settles overlaps. A blocked subscription together with a failed probe is reported as
  // a subscription problem, because the network rule is not reached.
  if (isSubscriptionProblem(error, subscription)) {
    decide(s, DiagnosticsSupportCategory::subscription, DiagnosticsSupportSeverity::blocker,
           DiagnosticsSupportTopic::subscriptionAccess, kSubscriptionAction,
           listOf({"check_subscription_entitlement", "check_device_limit_and_hwid_state",
                   "include_host_diagnostics"}));
  } else if (isUpdateProblem(error)) {
    decide(s, DiagnosticsSupportCategory::update, DiagnosticsSupportSeverity::actionRequired,
           DiagnosticsSupportTopic::updateRecovery, kUpdateAction,
           listOf({"check_client_update_manifest", "confirm_installed_version_and_channel"}));
  } else if (isPermissionProblem(error, phase, notification)) {
    decide(s, DiagnosticsSupportCategory::permission, DiagnosticsSupportSeverity::actionRequired,
           DiagnosticsSupportTopic::permissionRecovery, kPermissionAction,
           listOf({"check_os_vpn_permission", "check_foreground_notification_permission",
                   "check_app_notification_settings", "check_foreground_notification_channel"}));
    // When there is a notification signal it replaces the one chosen earlier, even a known error
    // code: a denied VPN permission with notifications also refused is reported as
    // "post_notifications_denied".
    if (auto signal = notificationSignal(notification)) s.primarySignal = *signal;
  } else if (isRuntimeProfileProblem(error, runtime)) {
    decide(s, DiagnosticsSupportCategory::runtimeProfile, DiagnosticsSupportSeverity::blocker,
           DiagnosticsSupportTopic::runtimeProfileRepair, kRuntimeAction,
           listOf({"check_runtime_bundle_contract", "refresh_catalog_and_subscription_cache",
                   "include_host_diagnostics"}));
  } else if (isNetworkPathProblem(error, probe)) {
    decide(s, DiagnosticsSupportCategory::networkPath, DiagnosticsSupportSeverity::actionRequired,
           DiagnosticsSupportTopic::cannotAccessBlockedSites, kNetworkAction,
           listOf({"check_dns_and_route_path", "check_exit_ip_and_probe_results",
                   "include_host_diagnostics"}));
  } else if (isEngineProblem(error)) {
    decide(s, DiagnosticsSupportCategory::engine, DiagnosticsSupportSeverity::blocker,
           DiagnosticsSupportTopic::applicationCrashes, kEngineAction,
           listOf({"check_native_engine_lifecycle", "check_service_or_extension_logs",
                   "include_host_diagnostics"}));
  } else if (isLocalStateProblem(error)) {
    decide(s, DiagnosticsSupportCategory::localState, DiagnosticsSupportSeverity::actionRequired,
           DiagnosticsSupportTopic::localStateRepair, kLocalStateAction,
           listOf({"repair_local_connection_cache", "check_native_snapshot_state"}));
  } else if (phase == tunnel::TunnelPhase::connected && probe.success == true) {
    decide(s, DiagnosticsSupportCategory::connectionOk, DiagnosticsSupportSeverity::info,
           DiagnosticsSupportTopic::connectionHealthy, kHealthyAction, {});
    // Replaces the signal from primarySignalOf, which here could be no more than the phase or the
    // outcome of the last connect attempt.
    s.primarySignal = QStringLiteral("connected_probe_ok");
    s.needsSupport = false;
  } else {
    // An idle tunnel without a problem is the normal resting state, so it gets no advice and asks
    // for no support. In another phase the cause is unclear, and the user is told to retry with
    // support marked as needed.
    const bool idle = phase == tunnel::TunnelPhase::idle;
    decide(s, DiagnosticsSupportCategory::unknown, DiagnosticsSupportSeverity::info,
           DiagnosticsSupportTopic::unknown, idle ? nullptr : kRetryAction, {});
    s.needsSupport = !idle;
  }
}

// What the summary saw, for support: the tunnel, the settings, the
// subscription, the runtime profile, the notification permission, the last
// connect attempt and the connectivity probe.
void addObservations(json& o, const vpn::ConnectTelemetryStatus& telemetry,
                     const vpn::ConnectivityProbeStatus& probe,
                     const vpn::ForegroundNotificationPermissionStatus& notification,
                     const vpn::RuntimeRefreshStatus& runtime,
                     const settings::SettingsSnapshot& settings,
                     const subscription::SubscriptionRefreshStatus& subscription,
                     const tunnel::TunnelSnapshot& snapshot) {
  const auto code = snapshot.lastErrorCode();
  const auto text = [](const QString& t) { return t.toStdString(); };
  o["phase"] = text(tunnel::toString(snapshot.phase()));
  if (code) o["last_error_code"] = text(tunnel::toWire(*code));
  // Records only that a raw code exists, without copying its text into the observations.
  if (snapshot.rawLastErrorCode()) o["raw_last_error_code_present"] = true;
  if (snapshot.protocol()) o["protocol"] = text(*snapshot.protocol());
  if (snapshot.routingMode()) o["host_routing_mode"] = text(*snapshot.routingMode());
  o["settings_routing_mode"] = text(settings.routingMode.wireName());
  // True for every mode other than off; which mode it is does not show here.
  o["kill_switch_requested"] = settings.killSwitch != settings::KillSwitchMode::off;
  o["diagnostics_consent"] = settings.diagnosticsConsent;
  o["subscription_checked"] = subscription.checked;
  if (subscription.canConnect) o["subscription_can_connect"] = *subscription.canConnect;
  if (subscription.failureCode) o["subscription_failure_code"] = text(*subscription.failureCode);
  o["runtime_supported"] = runtime.supported;
  o["runtime_has_lease"] = runtime.hasLease;
  o["runtime_due"] = runtime.due;
  if (runtime.lastFailureType) o["runtime_last_failure_type"] = text(*runtime.lastFailureType);
  o["notification_permission_checked"] = notification.checked;
  if (notification.granted) o["notification_permission_granted"] = *notification.granted;
  // Written whenever set, even if blank, whereas notificationSignal skips a blank code.
  if (notification.failureCode) {
    o["notification_permission_failure_code"] = text(*notification.failureCode);
  }
  if (notification.appNotificationsEnabled) {
    o["app_notifications_enabled"] = *notification.appNotificationsEnabled;
  }
  if (notification.channelBlocked) o["notification_channel_blocked"] = *notification.channelBlocked;
  o["connect_attempted"] = telemetry.hasAttempt;
  if (telemetry.outcome) o["connect_outcome"] = text(*telemetry.outcome);
  if (telemetry.totalMs) o["connect_total_ms"] = *telemetry.totalMs;
  o["connectivity_probe_present"] = probe.hasProbe;
  if (probe.success) o["connectivity_probe_success"] = *probe.success;
  if (probe.reasonCode) o["connectivity_probe_reason_code"] = text(*probe.reasonCode);
}

}  // namespace

DiagnosticsSupportSummary buildDiagnosticsSupportSummary(
    const vpn::ConnectTelemetryStatus& telemetry, const vpn::ConnectivityProbeStatus& probe,
    const vpn::ForegroundNotificationPermissionStatus& notification,
    const vpn::RuntimeRefreshStatus& runtime, const settings::SettingsSnapshot& settings,
    const subscription::SubscriptionRefreshStatus& subscription,
    const tunnel::TunnelSnapshot& snapshot) {
  // The raw code is normalised once here and then shared by all the rules. primarySignalOf goes
  // back to the snapshot for the original spelling.
  const ErrorSignals error{snapshot.lastErrorCode(), normalizedCode(snapshot.rawLastErrorCode())};
  DiagnosticsSupportSummary s;
  s.primarySignal = primarySignalOf(error, snapshot, subscription, runtime, probe, telemetry);
  // The default for the problem categories, which do not set it. classify clears it for a healthy
  // connection and decides it by phase for the unknown category, so this line must come before
  // that call.
  s.needsSupport = true;
  classify(s, error, snapshot.phase(), probe, notification, runtime, subscription);
  // Takes the inputs rather than the result, so the observations show the reported state whichever
  // category was chosen.
  addObservations(s.observations, telemetry, probe, notification, runtime, settings, subscription,
                  snapshot);
  return s;
}

// Gives a result only for a JSON object whose "platform" is a string naming one of two systems.
// Malformed text, another kind of value or a missing key gives nothing instead of an exception.
std::optional<AppleDiagnosticsTriage> parseAppleDiagnosticsTriage(const QString& diagnosticsJson) {
  // The last argument turns parse exceptions off; a failure comes back as a discarded value, which
  // has to be tested before use.
  const json value = json::parse(diagnosticsJson.toStdString(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto it = value.find("platform");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const QString platform = QString::fromStdString(it->get<std::string>()).trimmed();
  // The comparison is exact after trimming: " iOS " is accepted, "ios" is not.
  if (platform != u"iOS" && platform != u"macOS") return std::nullopt;
  return AppleDiagnosticsTriage{};
}

}  // namespace qm::client::diagnostics
