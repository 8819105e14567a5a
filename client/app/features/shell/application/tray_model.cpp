/*
 * Builds what the tray shows from plain inputs: the icon, the tooltip, the menu and the signatures
 * of icon and menu. The snapshot first goes through windowsShellPhase, which shows a stopped
 * tunnel service as a missing permission, and the resulting phase drives labels, icon state and
 * which entries are enabled. buildWindowsShellLiveStatus is the common source of label and icon
 * state, so tooltip, menu and icon agree when they are given the same snapshot and update state.
 * The functions keep no state between calls; the system locale is read only by
 * windowsShellLanguage.
 */
#include "client/app/features/shell/application/tray_model.hpp"

#include <QLocale>
#include <QStringList>

#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/product_truth/domain/client_status_taxonomy.hpp"
#include "client/app/features/subscription/domain/subscription_refresh_status.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::shell {

namespace {

using product_truth::ClientStatusActionId;
using product_truth::ClientSupportEscalation;
using product_truth::ClientTunnelCondition;
using product_truth::ClientUpdateCondition;
using subscription::SubscriptionStatus;
using tunnel::TunnelPhase;
using Icon = WindowsShellTrayIconState;

// Both texts are already built when this is called; it only picks one. Languages other than
// Russian get the English text.
QString text(ShellLanguage language, const QString& english, const QString& russian) {
  return language == ShellLanguage::russian ? russian : english;
}

// Expands to a use of a variable called language, so it works only where one is in scope. Both
// arguments must be string literals, because QStringLiteral builds its data at compile time; texts
// with a version or a number call text() directly.
#define QM_TEXT(en, ru) text(language, QStringLiteral(en), QStringLiteral(ru))

// Covers the steps of a first connection only. Reconnecting is left out because it has its own
// label and a warning icon, and disconnecting because its label differs although it shares the
// connecting icon.
bool isConnectingPhase(TunnelPhase phase) {
  switch (phase) {
    case TunnelPhase::resolvingRuntimeBundle:
    case TunnelPhase::installingProfile:
    case TunnelPhase::startingHost:
    case TunnelPhase::armingKillSwitch:
    case TunnelPhase::handshaking:
      return true;
    default:
      return false;
  }
}

// A pause has no phase of its own: it is an idle tunnel with a pause end set. The same end time in
// another phase does not count as a pause.
bool pausedIdle(const tunnel::TunnelSnapshot& snapshot) {
  return snapshot.phase() == TunnelPhase::idle && snapshot.pauseUntilEpochMs().has_value();
}

// The order of the checks is the priority of the messages. A required update hides everything
// else, even a live connection; an available one is shown only while idle, where it also comes
// before a pause.
QString liveLabel(const tunnel::TunnelSnapshot& snapshot, ShellLanguage language,
                  const settings::UpdateRequirementState& update) {
  const TunnelPhase phase = windowsShellPhase(snapshot);
  if (update.required) return QM_TEXT("Update required", "Нужно обновление");
  if (update.available && phase == TunnelPhase::idle) {
    return QM_TEXT("Update available", "Доступно обновление");
  }
  if (pausedIdle(snapshot)) return QM_TEXT("Paused", "На паузе");
  // Must come before the switch: windowsShellPhase reports a stopped service as
  // permissionRequired, so without this check the label would be "VPN permission required".
  if (product_truth::showsStoppedTunnelService(snapshot)) {
    return QM_TEXT("The VPN service isn’t running", "Служба VPN не запущена");
  }
  if (isConnectingPhase(phase)) return QM_TEXT("Connecting…", "Подключение…");
  switch (phase) {
    case TunnelPhase::idle:
      return QM_TEXT("Not connected", "Не подключено");
    case TunnelPhase::reconnecting:
      return QM_TEXT("Reconnecting…", "Переподключение…");
    case TunnelPhase::disconnecting:
      return QM_TEXT("Disconnecting", "Отключение…");
    case TunnelPhase::connected:
      return QM_TEXT("Connected", "Подключено");
    case TunnelPhase::degraded:
      return QM_TEXT("Connected, unstable", "Подключено, нестабильно");
    case TunnelPhase::permissionRequired:
      return QM_TEXT("VPN permission required", "Нужно разрешение");
    case TunnelPhase::blocked:
      return QM_TEXT("Action required", "Требуется действие");
    // The error phase ends here, as does any phase that is not named above, so a new phase reads
    // as a failed connection until it gets its own case.
    default:
      return QM_TEXT("Couldn’t connect", "Не удалось подключиться");
  }
}

// A probe in flight hides the result of the one before it. Success is then tested against true and
// false separately, which leaves "checked" for a probe that has no verdict. A success with 42 ms
// measured gives "OK 42 ms", and one without a time gives plain "OK".
std::optional<QString> probeLabel(const vpn::ConnectivityProbeStatus& probe,
                                  ShellLanguage language) {
  if (!probe.hasProbe) return std::nullopt;
  if (probe.inFlight) return QM_TEXT("checking", "проверяется");
  if (probe.success == true) {
    if (probe.elapsedMs) return QStringLiteral("OK %1 ms").arg(*probe.elapsedMs);
    return QStringLiteral("OK");
  }
  if (probe.success == false) return QM_TEXT("error", "ошибка");
  return QM_TEXT("checked", "проверена");
}

// A missing version and a blank one both come back empty, so callers need a single test to choose
// the wording without a number.
QString trimmedVersion(const settings::UpdateRequirementState& update) {
  return update.latestVersion ? update.latestVersion->trimmed() : QString();
}

// Required wins over available. For version 2.4.0, available and stale, the result is "Update:
// 2.4.0 available · not checked recently".
std::optional<QString> updateRequirementLabel(const settings::UpdateRequirementState& update,
                                              ShellLanguage language) {
  const QString v = trimmedVersion(update);
  QString label;
  if (update.required) {
    label = v.isEmpty() ? QM_TEXT("Update: required", "Обновление: требуется")
                        : text(language, QStringLiteral("Update: %1 required").arg(v),
                               QStringLiteral("Обновление: требуется %1").arg(v));
  } else if (update.available) {
    label = v.isEmpty() ? QM_TEXT("Update: available", "Обновление: доступно")
                        : text(language, QStringLiteral("Update: %1 available").arg(v),
                               QStringLiteral("Обновление: доступно %1").arg(v));
  } else if (update.stale) {
    // Returns at once, since the suffix added below would say the same thing a second time.
    return QM_TEXT("Updates: check again", "Обновления: проверьте снова");
  } else {
    return std::nullopt;
  }
  if (update.stale) label += QM_TEXT(" · not checked recently", " · давно не проверялось");
  return label;
}

// Depends only on the call to action being present, not on the required or available flags, so the
// menu's update entry can be absent while the requirement line is shown.
std::optional<QString> updateActionLabel(const settings::UpdateRequirementState& update,
                                         ShellLanguage language) {
  if (!update.cta) return std::nullopt;
  const QString v = trimmedVersion(update);
  if (v.isEmpty()) return QM_TEXT("Update Quellmark", "Обновить Quellmark");
  return text(language, QStringLiteral("Update Quellmark %1").arg(v),
              QStringLiteral("Обновить Quellmark %1").arg(v));
}

// Folds the phases into the coarser conditions of the status taxonomy: blocked and error become
// one, and the default takes in reconnecting and disconnecting along with the steps of a first
// connection.
ClientTunnelCondition tunnelCondition(TunnelPhase phase) {
  switch (phase) {
    case TunnelPhase::permissionRequired:
      return ClientTunnelCondition::permissionRequired;
    case TunnelPhase::connected:
      return ClientTunnelCondition::connected;
    case TunnelPhase::degraded:
      return ClientTunnelCondition::degraded;
    case TunnelPhase::blocked:
    case TunnelPhase::error:
      return ClientTunnelCondition::error;
    case TunnelPhase::idle:
      return ClientTunnelCondition::disconnected;
    default:
      return ClientTunnelCondition::connecting;
  }
}

// Fills in only the update and tunnel parts of the tuple. The tunnel part uses the shell's phase,
// so a stopped service is looked up as a missing permission here too.
const product_truth::ClientStatusPresentation& clientStatusPresentation(
    const tunnel::TunnelSnapshot& snapshot, const settings::UpdateRequirementState& update) {
  product_truth::ClientStatusTuple tuple;
  tuple.update = update.required    ? ClientUpdateCondition::required
                 : update.available ? ClientUpdateCondition::available
                                    : ClientUpdateCondition::none;
  tuple.tunnel = tunnelCondition(windowsShellPhase(snapshot));
  return product_truth::resolveClientStatusPresentation(tuple);
}

QString actionLabel(ClientStatusActionId action, ShellLanguage language) {
  switch (action) {
    case ClientStatusActionId::connect:
      return QM_TEXT("Connect", "Подключиться");
    case ClientStatusActionId::disconnect:
      return QM_TEXT("Disconnect", "Отключить");
    case ClientStatusActionId::wait:
      return QM_TEXT("Wait", "Подождать");
    case ClientStatusActionId::openUpdate:
      return QM_TEXT("Update", "Обновить");
    case ClientStatusActionId::retryConnection:
      return QM_TEXT("Try again", "Повторить");
    case ClientStatusActionId::openSystemSettings:
      return QM_TEXT("Open settings", "Открыть настройки");
    default:
      // The support actions lead to the diagnostics page as well.
      return QM_TEXT("Open diagnostics", "Открыть диагностику");
  }
}

// The comparison is exact and case-sensitive. An unknown code is shown in capitals rather than
// dropped, so "x9" becomes "X9".
QString planCodeText(const QString& code, ShellLanguage language) {
  if (code == u"m1") return QM_TEXT("1 month", "1 месяц");
  if (code == u"m3") return QM_TEXT("3 months", "3 месяца");
  if (code == u"m6") return QM_TEXT("6 months", "6 месяцев");
  if (code == u"y1") return QM_TEXT("1 year", "1 год");
  if (code == u"t24") return QM_TEXT("24 hours", "24 часа");
  return code.toUpper();
}

QString planName(const subscription::SubscriptionSnapshot& cached, ShellLanguage language) {
  const QString code = cached.planCode ? cached.planCode->trimmed() : QString();
  if (code.isEmpty()) return QStringLiteral("Quellmark");
  return QStringLiteral("Quellmark ") + planCodeText(code, language);
}

// A revoked subscription reads the same as an expired one, and any status without a case here
// reads as unknown.
QString subscriptionStatusLabel(SubscriptionStatus status, ShellLanguage language) {
  switch (status) {
    case SubscriptionStatus::active:
      return QM_TEXT("Active", "Активна");
    case SubscriptionStatus::grace:
      return QM_TEXT("Grace period", "Льготный период");
    case SubscriptionStatus::expired:
    case SubscriptionStatus::revoked:
      return QM_TEXT("Expired", "Истекла");
    default:
      return QM_TEXT("Unknown", "Неизвестно");
  }
}

// Speaks up only when there is something to notice. With a limit of 5, five active devices give
// "Devices: limit reached, 5 / 5" and four give nothing. Without degraded usage, a missing count,
// a missing limit or a limit of zero also gives nothing.
std::optional<QString> deviceLimitLabel(const subscription::SubscriptionSnapshot& cached,
                                        ShellLanguage language) {
  // Tested first, because degraded usage data must not lead to a claim that the limit is reached;
  // only the limit itself is quoted, when it is known.
  if (cached.usageDegraded == true) {
    if (!cached.deviceLimit) return QM_TEXT("Devices: checking…", "Устройства: уточняем…");
    return QM_TEXT("Devices: checking…, up to ", "Устройства: уточняем, до ") +
           QString::number(*cached.deviceLimit);
  }
  if (cached.deviceLimit && *cached.deviceLimit > 0 && cached.activeDeviceCount &&
      *cached.activeDeviceCount >= *cached.deviceLimit) {
    const QString count = QString::number(*cached.activeDeviceCount);
    const QString limit = QString::number(*cached.deviceLimit);
    return text(language, QStringLiteral("Devices: limit reached, %1 / %2").arg(count, limit),
                QStringLiteral("Устройства: лимит, %1 из %2").arg(count, limit));
  }
  return std::nullopt;
}

// The state of the refresh outranks the age of the cache: a running refresh, then no check yet,
// then a failure, then staleness. Only when none of these applies is the age put into words.
QString syncFreshnessLabel(const subscription::SubscriptionRefreshStatus& status,
                           ShellLanguage language) {
  if (status.inFlight) return QM_TEXT("Sync: refreshing", "Синхронизация: обновляется");
  if (!status.checked) return QM_TEXT("Sync: pending", "Синхронизация: ожидается");
  if (status.failureCode) return QM_TEXT("Sync: check again", "Синхронизация: нужна проверка");
  if (status.isStale == true) return QM_TEXT("Sync: delayed", "Синхронизация: есть задержка");
  const auto age = status.cacheAgeSeconds();
  // Whole units, rounded down: 60 seconds is "1 min ago", 3599 is "59 min ago", 3600 is "1 h ago"
  // and 86399 is "23 h ago". From 86400, which gives 24 hours, the label stops counting. An age
  // under a minute falls through to "just now".
  if (age && *age >= 60) {
    const std::int64_t minutes = *age / 60;
    if (minutes < 60) {
      return text(language, QStringLiteral("Sync: %1 min ago").arg(minutes),
                  QStringLiteral("Синхронизация: %1 мин назад").arg(minutes));
    }
    const std::int64_t hours = *age / 3600;
    if (hours > 23) return QM_TEXT("Sync: a long time ago", "Синхронизация: давно");
    return text(language, QStringLiteral("Sync: %1 h ago").arg(hours),
                QStringLiteral("Синхронизация: %1 ч назад").arg(hours));
  }
  return QM_TEXT("Sync: just now", "Синхронизация: только что");
}

// Leaves the enabled flag at the entry type's own default, while item() below sets it explicitly.
// Keys are read as Latin-1, so they have to stay plain ASCII names.
WindowsShellMenuEntry info(const char* key, QString label) {
  return WindowsShellMenuEntry{.key = QString::fromLatin1(key), .label = std::move(label)};
}

WindowsShellMenuEntry item(const char* key, QString label, bool enabled) {
  return WindowsShellMenuEntry{
      .key = QString::fromLatin1(key), .label = std::move(label), .enabled = enabled};
}

}  // namespace

ShellLanguage windowsShellLanguage() {
  return QLocale::system().language() == QLocale::Russian ? ShellLanguage::russian
                                                          : ShellLanguage::english;
}

// The key becomes part of the icon's file name in the descriptor, so changing one means renaming
// the bundled file as well. The switch has no default, which lets a compiler warn about a state
// without a case; the return after it covers values outside the enumeration.
QString assetKey(WindowsShellTrayIconState state) {
  switch (state) {
    case Icon::disconnected:
      return QStringLiteral("disconnected");
    case Icon::connecting:
      return QStringLiteral("connecting");
    case Icon::connected:
      return QStringLiteral("connected");
    case Icon::warning:
      return QStringLiteral("warning");
    case Icon::actionRequired:
      return QStringLiteral("action_required");
    case Icon::error:
      return QStringLiteral("error");
  }
  return QStringLiteral("error");
}

// Differs from the asset key for one state only: the signature spells it "actionRequired" where
// the file name has "action_required".
QString stateName(WindowsShellTrayIconState state) {
  return state == Icon::actionRequired ? QStringLiteral("actionRequired") : assetKey(state);
}

// The phase the shell should go by. Code here that reads the snapshot's own phase instead would
// treat a stopped service as whatever the tunnel last reported.
TunnelPhase windowsShellPhase(const tunnel::TunnelSnapshot& snapshot) {
  if (product_truth::showsStoppedTunnelService(snapshot)) return TunnelPhase::permissionRequired;
  return snapshot.phase();
}

// Lists the inactive phases, so everything else counts as active: the connecting steps, connected,
// degraded, reconnecting and also error. A phase added later is active until it is named here,
// which affects the Disconnect entry, the Hide and Exit wording and the tray hints.
bool isWindowsShellActivePhase(TunnelPhase phase) {
  switch (phase) {
    case TunnelPhase::idle:
    case TunnelPhase::permissionRequired:
    case TunnelPhase::disconnecting:
    case TunnelPhase::blocked:
      return false;
    default:
      return true;
  }
}

WindowsShellLiveStatus buildWindowsShellLiveStatus(const tunnel::TunnelSnapshot& snapshot,
                                                   ShellLanguage language,
                                                   const settings::UpdateRequirementState& update) {
  // Takes the wording first and then chooses the icon by the same priorities. The two orders have
  // to be changed together, or the text and the icon would describe different situations.
  const QString label = liveLabel(snapshot, language, update);
  const TunnelPhase phase = windowsShellPhase(snapshot);
  if (update.required) return {label, Icon::actionRequired};
  if (update.available && phase == TunnelPhase::idle) return {label, Icon::warning};
  // Reached only when no update is required and, while idle, none is available. It replaces the
  // label as well as the icon, so an idle tunnel reads as not recently checked instead of "Not
  // connected".
  if (update.stale && phase == TunnelPhase::idle) {
    return {QM_TEXT("Updates not checked recently", "Обновления давно не проверялись"),
            Icon::warning};
  }
  // A paused tunnel is idle too, so it gets the disconnected icon under its "Paused" label.
  if (phase == TunnelPhase::idle) return {label, Icon::disconnected};
  if (isConnectingPhase(phase) || phase == TunnelPhase::disconnecting) {
    return {label, Icon::connecting};
  }
  switch (phase) {
    case TunnelPhase::connected:
      return {label, Icon::connected};
    case TunnelPhase::degraded:
    case TunnelPhase::reconnecting:
      return {label, Icon::warning};
    // A stopped service arrives here as permissionRequired, so its own label is paired with the
    // action-required icon.
    case TunnelPhase::permissionRequired:
    case TunnelPhase::blocked:
      return {label, Icon::actionRequired};
    default:
      return {label, Icon::error};
  }
}

// Only the state from the live status matters here; its label is dropped. A degraded tunnel with
// no update pending gives the warning state and the asset "assets/icons/tray_icon_warning.ico".
WindowsShellTrayIconDescriptor buildWindowsShellTrayIconDescriptor(
    const tunnel::TunnelSnapshot& snapshot, ShellLanguage language,
    const settings::UpdateRequirementState& update) {
  const Icon state = buildWindowsShellLiveStatus(snapshot, language, update).state;
  const QString fileName = QStringLiteral("tray_icon_") + assetKey(state) + QStringLiteral(".ico");
  return {state, QStringLiteral("assets/icons/") + fileName, fileName, false};
}

// Joins its parts with " - " after a fixed prefix. A connected tunnel with the window hidden and a
// 42 ms probe ends in "Connected - in tray - 42 ms".
QString buildWindowsShellTooltip(const tunnel::TunnelSnapshot& snapshot,
                                 const vpn::ConnectivityProbeStatus& probe, ShellLanguage language,
                                 const settings::UpdateRequirementState& update,
                                 bool hiddenInTray) {
  QString tooltip = QStringLiteral("Quellmark VPN - ") +
                    buildWindowsShellLiveStatus(snapshot, language, update).label;
  if (hiddenInTray && isWindowsShellActivePhase(windowsShellPhase(snapshot))) {
    tooltip += QStringLiteral(" - ") + QM_TEXT("in tray", "в трее");
  }
  if (const auto label = probeLabel(probe, language)) {
    // A finished, timed success is shortened to the bare time. Other results keep the "network: "
    // prefix, for example "network: checking" or, for a success without a time, "network: OK".
    if (probe.success == true && !probe.inFlight && probe.elapsedMs) {
      tooltip += QStringLiteral(" - %1 ms").arg(*probe.elapsedMs);
    } else {
      tooltip += QStringLiteral(" - ") + QM_TEXT("network: ", "сеть: ") + *label;
    }
  }
  return tooltip;
}

namespace {

// The read-only lines under the window entries: the live status, the update
// requirement, the client status presentation, the routing mode, the
// network probe and, hidden in the tray while active, that the VPN still runs.
void appendStatusEntries(QList<WindowsShellMenuEntry>& menu,
                         const vpn::ConnectivityProbeStatus& probe, ShellLanguage language,
                         const tunnel::TunnelSnapshot& snapshot,
                         const settings::UpdateRequirementState& update, bool hiddenInTray,
                         const std::optional<TrayPrimaryAction>& primary) {
  const bool active = isWindowsShellActivePhase(windowsShellPhase(snapshot));
  const QString live = buildWindowsShellLiveStatus(snapshot, language, update).label;
  // Supplies the fallback action, the diagnostics line and the support line. The visible state
  // text does not come from it but from the live label, which is why the status and state entries
  // carry the same words.
  const auto& presentation = clientStatusPresentation(snapshot, update);
  menu.append(info("status", QM_TEXT("Status: ", "Статус: ") + live));
  if (const auto label = updateRequirementLabel(update, language)) {
    menu.append(info("update_requirement", *label));
  }
  menu.append(info("client_status_taxonomy", QM_TEXT("State: ", "Состояние: ") + live));
  // An action passed in by the caller wins; the taxonomy's own action is used only when there is
  // none.
  menu.append(info("client_primary_action",
                   QM_TEXT("Primary action: ", "Основное действие: ") +
                       (primary ? trayPrimaryActionLabel(*primary, language)
                                : actionLabel(presentation.primaryAction.id, language))));
  if (!presentation.diagnosticsTags.isEmpty()) {
    menu.append(info("client_diagnostics_tags",
                     QM_TEXT("Diagnostics: available", "Диагностика: доступна")));
  }
  if (presentation.supportEscalation != ClientSupportEscalation::none) {
    menu.append(info("client_support_escalation",
                     QM_TEXT("Support: recommended", "Поддержка: рекомендуется")));
  }
  menu.append(info("routing", QM_TEXT("Mode: automatic", "Режим: автоматический")));
  if (const auto label = probeLabel(probe, language)) {
    menu.append(info("network_probe", QM_TEXT("Network: ", "Сеть: ") + *label));
  }
  if (hiddenInTray && active) {
    menu.append(info("hidden_active_status", QM_TEXT("Window hidden; VPN is running in the tray",
                                                     "Окно скрыто, VPN работает в трее")));
  }
}

// Connect, resume, disconnect and pause, each enabled by the phase; connect
// also waits for a required update.
void appendConnectionEntries(QList<WindowsShellMenuEntry>& menu, ShellLanguage language,
                             bool pauseSupported, const tunnel::TunnelSnapshot& snapshot,
                             const settings::UpdateRequirementState& update) {
  const TunnelPhase phase = windowsShellPhase(snapshot);
  const bool active = isWindowsShellActivePhase(phase);
  // The error phase is both connectable and active, so Connect and Disconnect are enabled together
  // there. A stopped service counts as permissionRequired, which keeps Connect available.
  const bool connectable = phase == TunnelPhase::idle || phase == TunnelPhase::permissionRequired ||
                           phase == TunnelPhase::blocked || phase == TunnelPhase::error;
  menu.append(item("connect", QM_TEXT("Connect", "Подключить"), !update.required && connectable));
  if (pausedIdle(snapshot)) {
    menu.append(item("resume", QM_TEXT("Resume protection", "Возобновить защиту"), true));
  }
  menu.append(item("disconnect", QM_TEXT("Disconnect", "Отключить"), active));
  // Offered only in the connected phase, so a degraded or reconnecting tunnel has no Pause entry.
  // The entry is a submenu, and each length has its own key: pause5, pause15 and pause60.
  if (pauseSupported && phase == TunnelPhase::connected) {
    WindowsShellMenuEntry pause = item("pause", QM_TEXT("Pause", "Пауза"), true);
    pause.children = {item("pause5", QM_TEXT("5 minutes", "5 минут"), true),
                      item("pause15", QM_TEXT("15 minutes", "15 минут"), true),
                      item("pause60", QM_TEXT("1 hour", "1 час"), true)};
    menu.append(pause);
  }
}

// The "Account and support" submenu: the cached subscription and device
// limit, the sync freshness, then the account, settings, diagnostics and
// update entries.
WindowsShellMenuEntry supportMenu(
    ShellLanguage language, const subscription::SubscriptionRefreshStatus& refreshStatus,
    const std::optional<subscription::SubscriptionSnapshot>& cachedSubscription,
    const settings::UpdateRequirementState& update) {
  WindowsShellMenuEntry support =
      item("support_controls", QM_TEXT("Account and support", "Аккаунт и поддержка"), true);
  // Without a cached subscription both the plan line and the device line are left out; the sync
  // line below is still added, so the submenu does not begin with the separator.
  if (cachedSubscription) {
    support.children.append(info(
        "subscription_status", QM_TEXT("Subscription: ", "Подписка: ") +
                                   planName(*cachedSubscription, language) + QStringLiteral(" · ") +
                                   subscriptionStatusLabel(cachedSubscription->status, language)));
    if (const auto label = deviceLimitLabel(*cachedSubscription, language)) {
      support.children.append(info("device_limit_attention", *label));
    }
  }
  support.children.append(info("subscription_sync", syncFreshnessLabel(refreshStatus, language)));
  support.children.append(WindowsShellMenuEntry::separator());
  support.children.append(item("account", QM_TEXT("Account", "Аккаунт"), true));
  support.children.append(item("settings", QM_TEXT("Settings", "Настройки"), true));
  support.children.append(
      item("diagnostics", QM_TEXT("Diagnostics and support", "Диагностика и поддержка"), true));
  if (const auto label = updateActionLabel(update, language)) {
    support.children.append(item("update", *label, true));
  }
  return support;
}

}  // namespace

// The flag is set only when three things hold together: the action is openSystemSettings or
// repairProfile, the platform is Windows, and the snapshot calls for system settings recovery. The
// platform is compared trimmed and in lower case, so " Windows " matches too, but it is passed on
// unchanged.
TrayPrimaryAction trayPrimaryActionOf(
    const product_truth::CanonicalCustomerPresentation& presentation,
    const tunnel::TunnelSnapshot& snapshot, const QString& platform) {
  using product_truth::CustomerRecoveryAction;
  const bool settings = presentation.primaryAction == CustomerRecoveryAction::openSystemSettings ||
                        presentation.primaryAction == CustomerRecoveryAction::repairProfile;
  return {presentation.primaryAction,
          settings && platform.trimmed().toLower() == u"windows" &&
              product_truth::customerSystemSettingsRecoveryRequired(snapshot, platform)};
}

QString trayPrimaryActionLabel(const TrayPrimaryAction& primary, ShellLanguage language) {
  // The button home shows for the action, in the shell's language.
  if (primary.startsStoppedService) return QM_TEXT("Fix it", "Исправить");
  // Here the macro picks a locale code rather than a visible text, so the label follows the
  // shell's language and not the one used by the rest of the application.
  return product_truth::localizedCustomerRecoveryAction(
      l10n::lookupAppLocalizations(QM_TEXT("en", "ru")), primary.action);
}

// Puts the entries in their display order: window, status lines, connection, support, exit. The
// keys of the Hide and Exit entries stay the same whichever wording is chosen, so code that
// handles a click should go by the key and not by the label.
QList<WindowsShellMenuEntry> buildWindowsShellMenu(
    const vpn::ConnectivityProbeStatus& probe, ShellLanguage language, bool pauseSupported,
    const tunnel::TunnelSnapshot& snapshot,
    const subscription::SubscriptionRefreshStatus& refreshStatus,
    const std::optional<subscription::SubscriptionSnapshot>& cachedSubscription,
    const settings::UpdateRequirementState& update, bool hiddenInTray,
    const std::optional<TrayPrimaryAction>& primary) {
  const bool active = isWindowsShellActivePhase(windowsShellPhase(snapshot));
  QList<WindowsShellMenuEntry> menu;
  menu.append(item("show", QM_TEXT("Show Quellmark", "Показать Quellmark"), true));
  menu.append(item(
      "hide",
      active ? QM_TEXT("Hide window (VPN keeps running)", "Скрыть окно (VPN продолжит работать)")
             : QM_TEXT("Hide window", "Скрыть окно"),
      true));
  menu.append(WindowsShellMenuEntry::separator());
  appendStatusEntries(menu, probe, language, snapshot, update, hiddenInTray, primary);
  menu.append(WindowsShellMenuEntry::separator());
  appendConnectionEntries(menu, language, pauseSupported, snapshot, update);
  menu.append(supportMenu(language, refreshStatus, cachedSubscription, update));
  menu.append(item(
      "exit",
      active ? QM_TEXT("Exit (disconnects VPN)", "Выход (отключит VPN)") : QM_TEXT("Exit", "Выход"),
      true));
  return menu;
}

}  // namespace qm::client::shell

namespace qm::client::shell {

namespace {

// Writes an entry as key, label, enabled, two fixed zeros and the separator flag, joined with
// colons. An enabled Connect entry gives "connect:Connect:1:0:0:0", and an entry without a key
// starts with "null". Children follow in square brackets, built by the same function, so a change
// at any depth alters the parent's text.
QString entrySignature(const WindowsShellMenuEntry& entry) {
  QString signature = entry.key.value_or(QStringLiteral("null")) + QLatin1Char(':') + entry.label +
                      QLatin1Char(':') + (entry.enabled ? u'1' : u'0') + QStringLiteral(":0:0:") +
                      (entry.isSeparator ? u'1' : u'0');
  if (entry.hasChildren()) {
    QStringList children;
    for (const auto& child : entry.children) children.append(entrySignature(child));
    signature += QStringLiteral(":[") + children.join(QLatin1Char(',')) + QLatin1Char(']');
  }
  return signature;
}

}  // namespace

// A connected icon gives
// "connected:assets/icons/tray_icon_connected.ico:tray_icon_connected.ico:0". Equal strings mean
// the same state, files and template flag.
QString buildWindowsShellTrayIconSignature(const WindowsShellTrayIconDescriptor& descriptor) {
  return QStringList{stateName(descriptor.state), descriptor.asset, descriptor.fileName,
                     descriptor.isTemplate ? QStringLiteral("1") : QStringLiteral("0")}
      .join(QLatin1Char(':'));
}

// Top-level entries are joined with "|", nested ones with ",". Labels are part of the text, so the
// sync line moving from "1 min ago" to "2 min ago" is enough to change the signature. An empty
// menu gives an empty string.
QString buildWindowsShellMenuSignature(const QList<WindowsShellMenuEntry>& entries) {
  QStringList signatures;
  for (const auto& entry : entries) signatures.append(entrySignature(entry));
  return signatures.join(QLatin1Char('|'));
}

}  // namespace qm::client::shell
