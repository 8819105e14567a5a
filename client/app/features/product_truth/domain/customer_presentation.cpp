/*
 * Turns the customer's state into the one presentation a screen shows: a key, a protection state,
 * a title, a body and up to two actions. resolveCanonicalCustomerPresentation derives Facts from
 * the state and walks kRules from the top; the first matching row decides which builder runs, and
 * each builder ends in plain. The stored title and body are Russian, while localizedTitle and
 * localizedBody look the texts up again by key and platform. A key therefore has to agree with the
 * text tables, and moving a row changes which problem wins. The tables are constant, and nothing
 * is kept between calls.
 */
#include "client/app/features/product_truth/domain/customer_presentation.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "client/app/core/product/enum_text.hpp"
#include "client/app/features/catalog/domain/vpn_location_names.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::product_truth {
namespace {

using A = CustomerRecoveryAction;
using Access = CustomerAccessState;
using RecoveryClass = ManagedRecoveryDiagnosisClass;
using P = CustomerProtectionState;
using R = CustomerConnectFailureReason;
using Tunnel = CustomerTunnelState;

// These names become part of stateRecoverySignature through valueName, so renaming one changes the
// signature of presentations that carry it.
constexpr std::array<const char*, 3> kProtectionNames = {"protected", "notProtected",
                                                         "actionRequired"};

// One row serves two uses. The Russian columns are also the stored title and body that storedTitle
// and storedBody return, so editing them changes both the stored and the localized text.
struct Texts {
  const char* key;
  const char* titleEn;
  const char* titleRu;
  const char* bodyEn;
  const char* bodyRu;
};

// The texts of every key a screen shows. "tunnel.connected" has its body
// composed with the connected location (connectedBody).
constexpr std::array<Texts, 35> kTexts = {{
    {"access.unverified", "Couldn't check your subscription", "Не удалось проверить подписку",
     "No connection to Quellmark. Try again in a moment.",
     "Нет связи с Quellmark. Повторите чуть позже."},
    {"access.unavailable", "No VPN access right now", "Сейчас нет доступа к VPN",
     "Details are in your account.", "Подробности — в аккаунте."},
    {"access.device_pending", "Setting up this device", "Готовим доступ для устройства",
     "It takes up to a minute. Try again shortly.", "Это займёт до минуты. Попробуйте ещё раз."},
    {"access.device_unavailable", "Couldn't connect this device",
     "Не удалось подключить устройство", "Try again later or contact support.",
     "Попробуйте позже или напишите в поддержку."},
    {"network.api_unreachable", "No connection to Quellmark", "Нет связи с Quellmark",
     "Check your internet or try again a little later.",
     "Проверьте интернет или попробуйте чуть позже."},
    {"network.restricted", "The system restricted this network", "Система ограничила сеть",
     "Check data saver and network limits for Quellmark.",
     "Проверьте экономию трафика и ограничения сети для Quellmark."},
    {"update.unsupported", "This version is out of date", "Эта версия устарела",
     "Update Quellmark to connect.", "Обновите Quellmark, чтобы подключиться."},
    {"update.required", "Update required", "Нужно обновление",
     "Install the new version to connect.", "Установите новую версию, чтобы подключиться."},
    {"access.suspended", "Access suspended", "Доступ приостановлен",
     "See the details in your account.", "Подробности — в аккаунте."},
    {"access.device_limit", "All device slots are in use", "Все места для устройств заняты",
     "Free up a place for this device.", "Освободите место для этого устройства."},
    {"permission.required", "VPN permission required", "Нужно разрешение",
     "Allow Quellmark to use VPN.", "Разрешите Quellmark использовать VPN."},
    {"permission.other_vpn", "Another VPN is in the way", "Мешает другой VPN",
     "Turn off the other VPN in Settings.", "Отключите другой VPN в настройках."},
    {"permission.damaged", "The VPN profile is damaged", "VPN-профиль повреждён",
     "Repair it to connect.", "Восстановите его, чтобы подключиться."},
    {"permission.requesting", "Waiting for permission", "Ждём разрешения",
     "Confirm the request in the system dialog.", "Подтвердите запрос в системном окне."},
    {"access.signed_out", "Sign-in required", "Нужно войти", "Sign in to turn on protection.",
     "Войдите, чтобы включить защиту."},
    {"access.checking", "Checking your plan", "Проверяем подписку", "This takes a moment.",
     "Это займёт пару секунд."},
    {"access.expired", "Your plan has ended", "Подписка закончилась",
     "Renew it to turn protection back on.", "Продлите её — и защита снова включится."},
    {"service.incident", "Service issue", "Неполадки в сервисе",
     "Try connecting again a little later.", "Попробуйте подключиться чуть позже."},
    {"service.no_servers", "Service issue", "Неполадки в сервисе",
     "No locations available. Contact support and we’ll help.",
     "Нет доступных локаций. Напишите в поддержку — поможем."},
    {"service.maintenance", "Maintenance in progress", "Идут технические работы",
     "Try connecting again a little later.", "Попробуйте подключиться чуть позже."},
    {"network.offline", "No internet connection", "Нет интернета",
     "Connect to a network and try again.", "Подключитесь к сети и попробуйте снова."},
    {"network.captive", "This network needs sign-in", "Сеть просит вход",
     "Sign in to the Wi-Fi, then connect again.", "Войдите в Wi-Fi и подключитесь снова."},
    {"tunnel.proof_incomplete", "Checking protection", "Проверяем защиту", "One moment.",
     "Ещё секунду."},
    {"tunnel.connected", "Connected", "Подключено", "Your traffic is protected.",
     "Трафик защищён."},
    {"tunnel.connecting", "Connecting…", "Подключение…", "Setting up a protected connection.",
     "Устанавливаем защищённое соединение."},
    {"tunnel.reconnecting", "Reconnecting…", "Переподключение…", "Restoring the connection.",
     "Восстанавливаем соединение."},
    {"tunnel.disconnecting", "Disconnecting…", "Отключение…", "Turning the VPN off.",
     "Отключаем VPN."},
    {"tunnel.degraded", "Protection limited", "Защита ограничена", "The connection is unstable.",
     "Соединение работает с перебоями."},
    {"tunnel.blocked", "Action required", "Требуется действие", "The connection is blocked",
     "Соединение заблокировано"},
    {"tunnel.handshake_timeout", "Try connecting again", "Повторите подключение",
     "The server didn’t respond. Try again.", "Сервер не ответил. Попробуйте снова."},
    // A connection the person's own settings rule out here (for one, Smart
    // AmneziaWG without blocking traffic without VPN): the way out is
    // another location or the setting.
    {"tunnel.protocol_unsupported", "Not available with your settings",
     "Недоступно с вашими настройками",
     "This location can’t connect with your current settings, such as Block traffic without "
     "VPN. Choose another location or change the setting.",
     "Эта локация не подключается с текущими настройками, например с выключенной блокировкой "
     "без VPN. Выберите другую локацию или измените настройку."},
    {"tunnel.vpn_preempted", "Interrupted by another VPN", "Подключение прервано другим VPN",
     "Another VPN app took over the connection. Reconnect or check your system VPN settings.",
     "Другой VPN перехватил соединение. Подключитесь снова или проверьте настройки VPN."},
    {"tunnel.android_xray_socket_protect_failed", "Socket protection restart required",
     "Требуется перезапуск защиты сокета",
     "Android did not confirm outbound VPN socket protection. Reconnect or check your system VPN "
     "settings.",
     "Система Android не подтвердила защиту исходящего сокета VPN. Повторите подключение или "
     "проверьте настройки VPN."},
    {"tunnel.disconnected", "Not connected", "Не подключено", "Ready to connect.",
     "Готов к подключению."},
    {"tunnel.paused", "Paused", "На паузе", "Protection turns back on by itself.",
     "Защита включится сама."},
}};

// Where a platform's own words replace the table's. On Windows the client's
// permission is the running tunnel service: a missing one is named as the
// stopped service, which "Fix it" starts (the home notice's texts).
struct PlatformTexts {
  // The row applies only when both this platform and the key match. It then replaces title and
  // body in both languages, so all four texts must be filled in.
  ManagedRecoveryPlatform platform;
  Texts texts;
};
// On Windows "permission.required" gets these words; on other platforms the same key falls through
// to the row in kTexts.
constexpr std::array<PlatformTexts, 1> kPlatformTexts = {{
    {ManagedRecoveryPlatform::windows,
     {"permission.required", "The VPN service isn’t running", "Служба VPN не запущена",
      "The connection service isn’t running. Tap Fix it.",
      "Служба подключения не запущена. Нажмите «Исправить»."}},
}};

// Labels are picked by the action's numeric value, so a row out of place would put the wrong words
// on a button without any error.
struct ActionLabel {
  const char* en;
  const char* ru;
};
// In the actions' declaration order.
constexpr std::array<ActionLabel, 17> kActionLabels = {{
    {"Connect", "Подключиться"},
    {"Disconnect", "Отключить"},
    {"Resume", "Возобновить"},
    {"Wait", "Подождать"},
    {"Sign in", "Войти"},
    {"Open account", "Открыть аккаунт"},
    {"Renew plan", "Продлить подписку"},
    {"Manage devices", "Управлять устройствами"},
    {"Update", "Обновить"},
    {"Open settings", "Открыть настройки"},
    {"Repair profile", "Восстановить профиль"},
    {"Check status", "Проверить статус"},
    {"Open network sign-in", "Открыть вход в сеть"},
    {"Change location", "Сменить локацию"},
    {"Try again", "Повторить"},
    {"Open diagnostics", "Открыть диагностику"},
    {"Contact support", "Написать в поддержку"},
}};

// Codes the safe vocabulary translates (after trimming and lower-casing).
constexpr std::array<std::pair<const char*, const char*>, 29> kSafeCodeTranslations = {{
    {"permission_denied", "permission.required"},
    {"other_always_on_vpn", "permission.other_vpn"},
    {"vpn_preempted", "tunnel.vpn_preempted"},
    {"subscription_blocked", "access.unavailable"},
    {"authentication_failed", "access.signed_out"},
    {"update_required", "update.required"},
    {"host_start_failed", "tunnel.start_failed"},
    {"handshake_timeout", "tunnel.handshake_timeout"},
    {"engine_crashed", "tunnel.engine_crashed"},
    {"kill_switch_arm_failed", "tunnel.kill_switch_failed"},
    {"bootstrap_dns_failed", "tunnel.bootstrap_dns_failed"},
    {"runtime_bundle_invalid", "tunnel.runtime_invalid"},
    {"protocol_unsupported", "tunnel.protocol_unsupported"},
    {"disconnect_failed", "tunnel.disconnect_failed"},
    {"no_active_session", "tunnel.no_active_session"},
    {"network_unavailable", "network.offline"},
    {"network_captive_portal", "network.captive"},
    {"network_validation_lost", "network.constrained"},
    {"network_suspended", "network.constrained"},
    {"network_restricted", "network.constrained"},
    {"network_blocked", "network.constrained"},
    {"network_changed", "network.constrained"},
    {"network_dns_route_changed", "network.constrained"},
    {"network_monitor_unavailable", "network.constrained"},
    {"dns_mismatch", "tunnel.dns_mismatch"},
    {"route_mismatch", "tunnel.route_mismatch"},
    {"os_profile_rejected", "permission.damaged"},
    {"android_xray_socket_protect_failed", "tunnel.android_xray_socket_protect_failed"},
    {"tunnel.android_xray_socket_protect_failed", "tunnel.android_xray_socket_protect_failed"},
}};
// Safe codes that are kept as they are.
constexpr std::array<const char*, 21> kSafeCodes = {"tunnel.start_failed",
                                                    "tunnel.handshake_timeout",
                                                    "tunnel.engine_crashed",
                                                    "tunnel.kill_switch_failed",
                                                    "tunnel.bootstrap_dns_failed",
                                                    "tunnel.runtime_invalid",
                                                    "tunnel.protocol_unsupported",
                                                    "tunnel.disconnect_failed",
                                                    "tunnel.no_active_session",
                                                    "tunnel.dns_mismatch",
                                                    "tunnel.route_mismatch",
                                                    "tunnel.vpn_preempted",
                                                    "network.offline",
                                                    "network.captive",
                                                    "network.constrained",
                                                    "permission.required",
                                                    "permission.other_vpn",
                                                    "permission.damaged",
                                                    "access.expired",
                                                    "access.signed_out",
                                                    "update.required"};

// The primary step of a failure presentation by reason; every other reason
// retries.
constexpr std::array<std::pair<R, A>, 17> kFailurePrimary = {{
    {R::subscriptionExpired, A::renewAccess},
    {R::subscriptionSuspended, A::openAccount},
    {R::subscriptionUnavailable, A::openAccount},
    {R::deviceLimit, A::manageDevices},
    {R::authenticationRequired, A::signIn},
    {R::noServers, A::contactSupport},
    {R::updateRequired, A::openUpdate},
    {R::permissionMissing, A::openSystemSettings},
    {R::otherVpn, A::openSystemSettings},
    {R::profileDamaged, A::repairProfile},
    {R::captivePortal, A::openCaptivePortal},
    {R::deviceAccessUnavailable, A::openDiagnostics},
    {R::protocolUnsupported, A::changeLocation},
    {R::runtimeInvalid, A::openDiagnostics},
    {R::hostFailure, A::openDiagnostics},
    {R::protectionFailure, A::openDiagnostics},
    {R::unknown, A::openDiagnostics},
}};

// Stored texts of failure presentations that differ from the text table.
struct StoredFailureTexts {
  // The reason is matched against the one being presented. A reason without a row keeps the
  // table's title and body.
  R reason;
  const char* title;  // null: the table's title
  // Must not be null: customerConnectFailurePresentation replaces the body without testing it,
  // unlike the title.
  const char* body;
};
// These rows change only the stored texts. The localized methods go by key and reach a stored text
// only when neither a table row nor the general "tunnel." text answers.
constexpr std::array<StoredFailureTexts, 7> kFailureStoredTexts = {{
    {R::noServers, "Нет доступных локаций", "Напишите в поддержку — поможем."},
    {R::transportFailure, nullptr, "Попробуйте ещё раз."},
    {R::protocolUnsupported, "Не удалось подключиться", "Обновляем сведения о состоянии."},
    {R::runtimeInvalid, "Не удалось подключиться", "Обновляем сведения о состоянии."},
    {R::hostFailure, "Не удалось подключиться", "Обновляем сведения о состоянии."},
    {R::protectionFailure, "Не удалось подключиться", "Обновляем сведения о состоянии."},
    {R::unknown, "Не удалось подключиться", "Обновляем сведения о состоянии."},
}};

// Reasons that a failed or blocked tunnel leaves to the tunnel's own rules.
// A protocol the person's settings rule out is not among them: its way out
// (another location) is the failure presentation's.
constexpr std::array<R, 5> kTunnelOwnReasons = {R::unknown, R::transportFailure, R::hostFailure,
                                                R::protectionFailure, R::runtimeInvalid};
// Reasons of the snapshot that outrank an unverified or unavailable access.
constexpr std::array<R, 5> kOutrankingReasons = {R::subscriptionExpired, R::subscriptionSuspended,
                                                 R::deviceLimit, R::authenticationRequired,
                                                 R::updateRequired};

// Finds the texts for a key, or null when no table has it. The result points into a constant
// table, so it stays valid for the life of the program.
const Texts* textsOf(const QString& key, ManagedRecoveryPlatform platform) {
  // Platform rows are searched first. After kTexts they would never be found, because the key they
  // override is there as well.
  for (const auto& own : kPlatformTexts) {
    if (own.platform == platform && key == QLatin1String(own.texts.key)) return &own.texts;
  }
  for (const auto& t : kTexts) {
    if (key == QLatin1String(t.key)) return &t;
  }
  return nullptr;
}

// The tables hold Cyrillic text as UTF-8 bytes. QLatin1String is fine for the ASCII keys but would
// garble these.
QString fromUtf8(const char* text) {
  return QString::fromUtf8(text);
}

// Returns the Russian title whatever language the app uses. A key without a row gives an empty
// string, not a failure.
QString storedTitle(const QString& key, ManagedRecoveryPlatform platform) {
  const Texts* t = textsOf(key, platform);
  return t ? fromUtf8(t->titleRu) : QString();
}
QString storedBody(const QString& key, ManagedRecoveryPlatform platform) {
  const Texts* t = textsOf(key, platform);
  return t ? fromUtf8(t->bodyRu) : QString();
}

// What the rules read of the state, computed once.
struct Facts {
  // A reference, not a copy: the Facts must not outlive the state given to
  // resolveCanonicalCustomerPresentation.
  const CanonicalCustomerState& state;
  R reason;  // the failure reason the access and tunnel-failure rules present
  // Comes from the runtime access code and is left as it is, even when the access state replaces
  // the reason above.
  R runtimeReason;
  // The reason behind the stable error code before the access state may replace it. The rule for
  // an unavailable device needs this original value.
  R stableReason;
  // Kept as text beside the reason because the rule for another VPN looks for one exact code.
  QString stableCode;  // trimmed, lower-cased
};

// Chooses the builder: plain takes everything from the row, managed takes the steps from a
// recovery plan, failure goes by the connect failure reason, and tunnelError goes by the tunnel's
// error code.
enum class Kind { plain, managed, failure, tunnelError };

struct Rule {
  // A plain function pointer, so a lambda used here cannot capture anything. Whatever a rule needs
  // to know has to come through Facts.
  bool (*applies)(const Facts&);
  Kind kind;
  const char* key;  // null for failure and tunnel error rules
  // Takes effect only in plain rows, as do the secondary action and the protection below. The
  // other kinds work out their own steps and set actionRequired themselves.
  A primary;
  std::optional<A> secondary;
  P protection;
  // Read only for managed rows, where it selects the recovery plan. Tunnel error rows derive their
  // class from the state instead.
  RecoveryClass diagnosisClass;
  const char* title;  // stored title when it differs from the table, else null
  const char* body;   // stored body when it differs from the table, else null
};

// Denied and required lead to the same advice. Damaged and requesting are left out because they
// have rows of their own further down.
bool permissionAsked(const Facts& f) {
  return f.state.permission == CustomerPermissionState::denied ||
         f.state.permission == CustomerPermissionState::required;
}

// The presentation rules in order; the first that applies wins. Managed
// rows take their steps from the class's recovery plan, so their own
// primary and secondary are placeholders.
const std::array<Rule, 29> kRules = {{
    {[](const Facts& f) { return f.state.update == CustomerUpdateState::unsupported; },
     Kind::managed, "update.unsupported", A::openUpdate, A::contactSupport, P::actionRequired,
     RecoveryClass::update, nullptr, nullptr},
    {[](const Facts& f) { return f.state.update == CustomerUpdateState::required; }, Kind::managed,
     "update.required", A::openUpdate, A::contactSupport, P::actionRequired, RecoveryClass::update,
     nullptr, nullptr},
    {[](const Facts& f) { return f.state.access == Access::suspended; }, Kind::plain,
     "access.suspended", A::openAccount, A::contactSupport, P::actionRequired,
     RecoveryClass::unknown, nullptr, nullptr},
    {[](const Facts& f) { return f.state.access == Access::deviceLimit; }, Kind::managed,
     "access.device_limit", A::manageDevices, A::contactSupport, P::actionRequired,
     RecoveryClass::deviceLimit, nullptr, nullptr},
    {[](const Facts& f) {
       // Has to stand above the general row for unavailable access, which would otherwise take
       // this case and present it as a subscription problem.
       return f.state.access == Access::unavailable &&
              f.runtimeReason == R::deviceAllocationPending;
     },
     Kind::plain, "access.device_pending", A::retryConnection, A::openDiagnostics,
     P::actionRequired, RecoveryClass::unknown, "Устройство пока не подключено",
     "Регистрация устройства не завершилась. Повторите попытку или откройте диагностику."},
    {[](const Facts& f) {
       // Either code may name the device problem, the runtime access code or the stable error
       // code. The stable reason is used because the presented reason has by now been replaced by
       // subscriptionUnavailable.
       return f.state.access == Access::unavailable &&
              (f.runtimeReason == R::deviceAccessUnavailable ||
               f.stableReason == R::deviceAccessUnavailable);
     },
     Kind::plain, "access.device_unavailable", A::openDiagnostics, A::contactSupport,
     P::actionRequired, RecoveryClass::unknown, "Не удалось подтвердить доступ",
     "Сервер не подтвердил право подключения. Откройте диагностику или обратитесь в поддержку."},
    {[](const Facts& f) {
       // A special case of the next row, so it must come before it. The code is compared after
       // trimming and lower-casing, so " OTHER_ALWAYS_ON_VPN " matches too.
       return permissionAsked(f) && f.stableCode == QLatin1String("other_always_on_vpn");
     },
     Kind::managed, "permission.other_vpn", A::openSystemSettings, A::openDiagnostics,
     P::actionRequired, RecoveryClass::permission, nullptr,
     "Отключите «Постоянный VPN» у другого приложения."},
    {permissionAsked, Kind::managed, "permission.required", A::openSystemSettings,
     A::openDiagnostics, P::actionRequired, RecoveryClass::permission, nullptr, nullptr},
    {[](const Facts& f) { return f.state.permission == CustomerPermissionState::damaged; },
     Kind::managed, "permission.damaged", A::openSystemSettings, A::openDiagnostics,
     P::actionRequired, RecoveryClass::profile, nullptr, nullptr},
    {[](const Facts& f) { return f.state.permission == CustomerPermissionState::requesting; },
     Kind::plain, "permission.requesting", A::wait, A::openDiagnostics, P::notProtected,
     RecoveryClass::unknown, nullptr,
     "Завершите системный запрос VPN; повторное нажатие не требуется."},
    {[](const Facts& f) {
       // Takes the unverified and unavailable states that the device rows above left over. It
       // outranks the service, network and tunnel rows below, so unverified access is presented
       // even when the network is offline as well.
       return f.state.access == Access::unverified || f.state.access == Access::unavailable;
     },
     Kind::failure, nullptr, A::retryConnection, std::nullopt, P::actionRequired,
     RecoveryClass::unknown, nullptr, nullptr},
    {[](const Facts& f) {
       // The previous row has taken unverified and unavailable access, so the reason here is the
       // one from the stable error code. With protocolUnsupported this row applies and offers
       // another location. With hostFailure it does not, and the search goes on towards the
       // tunnel's own rows.
       return (f.state.tunnel == Tunnel::error || f.state.tunnel == Tunnel::blocked) &&
              std::find(kTunnelOwnReasons.begin(), kTunnelOwnReasons.end(), f.reason) ==
                  kTunnelOwnReasons.end();
     },
     Kind::failure, nullptr, A::retryConnection, std::nullopt, P::actionRequired,
     RecoveryClass::unknown, nullptr, nullptr},
    {[](const Facts& f) { return f.state.access == Access::signedOut; }, Kind::plain,
     "access.signed_out", A::signIn, A::contactSupport, P::actionRequired, RecoveryClass::unknown,
     nullptr, nullptr},
    {[](const Facts& f) {
       // An access state not yet known is shown as a check in progress. The customer is asked to
       // wait rather than to act.
       return f.state.access == Access::authenticating || f.state.access == Access::unknown;
     },
     Kind::plain, "access.checking", A::wait, A::contactSupport, P::notProtected,
     RecoveryClass::unknown, nullptr, nullptr},
    {[](const Facts& f) { return f.state.access == Access::expired; }, Kind::plain,
     "access.expired", A::renewAccess, A::contactSupport, P::actionRequired, RecoveryClass::unknown,
     nullptr, nullptr},
    {[](const Facts& f) { return f.state.service == CustomerServiceState::incident; },
     Kind::managed, "service.incident", A::openStatus, A::contactSupport, P::actionRequired,
     RecoveryClass::service, "Сбой на стороне Quellmark", nullptr},
    {[](const Facts& f) { return f.state.service == CustomerServiceState::maintenance; },
     Kind::managed, "service.maintenance", A::openStatus, A::contactSupport, P::actionRequired,
     RecoveryClass::service, nullptr, nullptr},
    {[](const Facts& f) { return f.state.network == CustomerNetworkState::offline; }, Kind::plain,
     "network.offline", A::retryConnection, A::openDiagnostics, P::actionRequired,
     RecoveryClass::unknown, nullptr, nullptr},
    {[](const Facts& f) { return f.state.network == CustomerNetworkState::captive; }, Kind::managed,
     "network.captive", A::openCaptivePortal, A::retryConnection, P::actionRequired,
     RecoveryClass::captivePortal, nullptr, nullptr},
    {[](const Facts& f) {
       // Must stay above the next row, the only one that gives protected_. This test keeps a
       // tunnel that is connected but not yet proven from being shown as protected.
       return f.state.tunnel == Tunnel::connected && !f.state.connectionProof.isSufficient();
     },
     Kind::plain, "tunnel.proof_incomplete", A::openDiagnostics, A::retryConnection,
     P::actionRequired, RecoveryClass::unknown, nullptr,
     "Туннель запущен, но обязательные доказательства маршрута, DNS или системной защиты ещё не "
     "получены."},
    {[](const Facts& f) { return f.state.tunnel == Tunnel::connected; }, Kind::plain,
     "tunnel.connected", A::disconnect, A::openDiagnostics, P::protected_, RecoveryClass::unknown,
     nullptr, nullptr},
    {[](const Facts& f) {
       // Preparing and connecting look the same to the customer. Like the other transitional
       // tunnel rows, this one offers waiting as the main step.
       return f.state.tunnel == Tunnel::preparing || f.state.tunnel == Tunnel::connecting;
     },
     Kind::plain, "tunnel.connecting", A::wait, A::openDiagnostics, P::notProtected,
     RecoveryClass::unknown, nullptr, nullptr},
    {[](const Facts& f) { return f.state.tunnel == Tunnel::reconnecting; }, Kind::plain,
     "tunnel.reconnecting", A::wait, A::openDiagnostics, P::notProtected, RecoveryClass::unknown,
     nullptr, nullptr},
    {[](const Facts& f) { return f.state.tunnel == Tunnel::disconnecting; }, Kind::plain,
     "tunnel.disconnecting", A::wait, A::openDiagnostics, P::notProtected, RecoveryClass::unknown,
     nullptr, nullptr},
    {[](const Facts& f) { return f.state.tunnel == Tunnel::degraded; }, Kind::plain,
     "tunnel.degraded", A::openDiagnostics, A::retryConnection, P::actionRequired,
     RecoveryClass::unknown, nullptr, nullptr},
    {[](const Facts& f) { return f.state.tunnel == Tunnel::blocked; }, Kind::plain,
     "tunnel.blocked", A::openDiagnostics, A::retryConnection, P::actionRequired,
     RecoveryClass::unknown, nullptr, nullptr},
    {[](const Facts& f) { return f.state.tunnel == Tunnel::error; }, Kind::tunnelError, nullptr,
     A::retryConnection, std::nullopt, P::actionRequired, RecoveryClass::unknown, nullptr, nullptr},
    {[](const Facts& f) { return f.state.tunnel == Tunnel::paused; }, Kind::plain, "tunnel.paused",
     A::resume, std::nullopt, P::notProtected, RecoveryClass::unknown, nullptr, nullptr},
    {[](const Facts&) { return true; }, Kind::plain, "tunnel.disconnected", A::connect,
     A::openDiagnostics, P::notProtected, RecoveryClass::unknown, nullptr, nullptr},
}};

// The common end of the builders. It also takes the connected location and the platform from the
// state, because the localized methods need both later and have only the presentation to work
// from.
CanonicalCustomerPresentation plain(const CanonicalCustomerState& state, QString key, A primary,
                                    std::optional<A> secondary, P protection, QString title,
                                    QString body) {
  // The values are matched by position. Title and body are both strings, so swapping them would
  // still compile and show them in each other's place.
  return {std::move(key), protection, std::move(title),           std::move(body),
          primary,        secondary,  state.connectedTargetLabel, state.platform};
}

// Takes the steps from the recovery plan for this class and platform, so one problem can lead to
// different actions on different platforms. The protection state is always actionRequired,
// whatever the row says.
CanonicalCustomerPresentation managed(const CanonicalCustomerState& state, QString key,
                                      RecoveryClass diagnosisClass, QString title, QString body) {
  const auto plan = resolveManagedRecoveryPlan(diagnosisClass, state.platform);
  return plain(state, std::move(key), customerRecoveryActionFor(plan.primary),
               customerRecoveryActionFor(plan.secondary), P::actionRequired, std::move(title),
               std::move(body));
}

// Used when the tunnel is in error and no earlier row applied. The key comes from the cleaned
// error code, so raw error text does not end up in it.
CanonicalCustomerPresentation tunnelErrorPresentation(const CanonicalCustomerState& state) {
  // The class is derived from the whole state because the row that leads here carries only a
  // placeholder.
  const RecoveryClass diagnosisClass = managedRecoveryDiagnosisClassForState(state);
  QString key = customerSafeTunnelErrorCode(state.stableErrorCode);
  // Puts each key from here under "tunnel.", which the localized methods rely on for their general
  // text. A safe code "network.constrained" becomes "tunnel.network.constrained"; it has no row in
  // the tables, so the title is the general "Couldn’t connect".
  if (!key.startsWith(QLatin1String("tunnel."))) key.prepend(QStringLiteral("tunnel."));
  // This code and the socket code below have table texts that name their own next step, so they
  // get fixed actions and bypass the recovery plan.
  if (key == QLatin1String("tunnel.vpn_preempted")) {
    return plain(state, key, A::retryConnection, A::openSystemSettings, P::actionRequired,
                 storedTitle(key, state.platform), storedBody(key, state.platform));
  }
  // Differs from the case above only in the second action, which opens diagnostics instead of the
  // system settings.
  if (key == QLatin1String("tunnel.android_xray_socket_protect_failed")) {
    return plain(state, key, A::retryConnection, A::openDiagnostics, P::actionRequired,
                 storedTitle(key, state.platform), storedBody(key, state.platform));
  }
  // Only the stored title depends on the class. The localized title goes by key, so
  // "tunnel.handshake_timeout" still shows the text of its table row.
  return managed(state, key, diagnosisClass,
                 diagnosisClass == RecoveryClass::transport
                     ? QStringLiteral("Повторите подключение")
                     : QStringLiteral("Не удалось подключиться"),
                 QStringLiteral("Выберите доступное действие или откройте диагностику."));
}

}  // namespace

QString toString(CustomerProtectionState value) {
  return detail::dottedName("CustomerProtectionState", kProtectionNames, value);
}
QString valueName(CustomerProtectionState value) {
  return detail::valueName(kProtectionNames, value);
}

// Joins key, protection and primary action, as in "tunnel.disconnected|notProtected|" followed by
// the action's name. Texts, secondary action and location are left out, so a change of location
// alone gives the same signature.
QString CanonicalCustomerPresentation::stateRecoverySignature() const {
  return key + QLatin1Char('|') + valueName(protection) + QLatin1Char('|') +
         valueName(primaryAction);
}

// Looks the title up afresh, so a change of language takes effect without resolving the state
// again.
QString CanonicalCustomerPresentation::localizedTitle(const l10n::AppLocalizations& l10n) const {
  if (const Texts* t = textsOf(key, platform)) {
    return fromUtf8(l10n.isRussian() ? t->titleRu : t->titleEn);
  }
  // Covers tunnel keys that have no row, such as "tunnel.engine_crashed". It must follow the table
  // lookup, or it would replace the specific tunnel titles.
  if (key.startsWith(QLatin1String("tunnel."))) {
    return l10n.isRussian() ? QStringLiteral("Не удалось подключиться")
                            : QStringLiteral("Couldn’t connect");
  }
  // Any other key without a row keeps the title that was stored when the presentation was built.
  return title;
}

QString CanonicalCustomerPresentation::localizedBody(const l10n::AppLocalizations& l10n) const {
  const bool ru = l10n.isRussian();
  // Tested before the table because this key has a row too, and that row would hide the location.
  // Without a location the table's plain sentence is used.
  if (key == QLatin1String("tunnel.connected") && connectedTargetLabel) {
    return (ru ? QStringLiteral("Трафик защищён · ")
               : QStringLiteral("Your traffic is protected · ")) +
           catalog::localizedVpnRuntimeCountryName(l10n, *connectedTargetLabel);
  }
  // As with the title, the table comes first, then the general text for tunnel keys, then the
  // stored body.
  if (const Texts* t = textsOf(key, platform)) return fromUtf8(ru ? t->bodyRu : t->bodyEn);
  if (key.startsWith(QLatin1String("tunnel."))) {
    return ru ? QStringLiteral("Попробуйте ещё раз.") : QStringLiteral("Try again.");
  }
  return body;
}

// Reads the state without changing it, so equal states give equal presentations. The reasons are
// worked out once before the rules run, so that each rule sees the same values.
CanonicalCustomerPresentation resolveCanonicalCustomerPresentation(
    const CanonicalCustomerState& state) {
  const R stableReason = customerConnectFailureReasonFromCode(state.stableErrorCode);
  R reason = stableReason;
  // Access that is unverified or unavailable normally replaces the reason, unless the error code
  // already names a more exact cause. With unavailable access, deviceLimit stays deviceLimit,
  // while transportFailure becomes subscriptionUnavailable.
  if (std::find(kOutrankingReasons.begin(), kOutrankingReasons.end(), reason) ==
      kOutrankingReasons.end()) {
    if (state.access == Access::unverified) {
      reason = R::subscriptionUnverified;
    } else if (state.access == Access::unavailable) {
      reason = R::subscriptionUnavailable;
    }
  }
  // Filled by position, and three of the members share one type. The order must stay reason,
  // runtime reason, stable reason, as in Facts.
  const Facts facts{state, reason,
                    customerConnectFailureReasonFromCode(state.runtimeAccessReasonCode),
                    stableReason, state.stableErrorCode.value_or(QString()).trimmed().toLower()};

  // The search ends at the first row that applies, so a narrow rule has to stand above the wider
  // one that includes it.
  for (const Rule& rule : kRules) {
    if (!rule.applies(facts)) continue;
    switch (rule.kind) {
      case Kind::failure:
        // Passes on the reason after the access state has had its say, the same one that the rules
        // tested.
        return customerConnectFailurePresentation(state, reason);
      case Kind::tunnelError:
        return tunnelErrorPresentation(state);
      case Kind::plain:
      case Kind::managed: {
        // Only plain and managed rows reach this point, and each of them has a key. The rows whose
        // key is null have returned above.
        const QString key = QLatin1String(rule.key);
        // A text in the row wins over the table's. The incident row, for one, stores its own title
        // but takes its body from the table.
        QString title = rule.title ? fromUtf8(rule.title) : storedTitle(key, state.platform);
        QString body = rule.body ? fromUtf8(rule.body) : storedBody(key, state.platform);
        // The stored body names the location by its label as given, while localizedBody turns the
        // same label into a localized country name.
        if (key == QLatin1String("tunnel.connected") && state.connectedTargetLabel) {
          body = QStringLiteral("Защищённое соединение подтверждено: ") +
                 *state.connectedTargetLabel + QLatin1Char('.');
        }
        if (rule.kind == Kind::managed) {
          // The row's own steps and protection are dropped here; only its key, class and texts go
          // on.
          return managed(state, key, rule.diagnosisClass, std::move(title), std::move(body));
        }
        return plain(state, key, rule.primary, rule.secondary, rule.protection, std::move(title),
                     std::move(body));
      }
    }
  }
  // The last rule always applies.
  return plain(state, QStringLiteral("tunnel.disconnected"), A::connect, A::openDiagnostics,
               P::notProtected, storedTitle(QStringLiteral("tunnel.disconnected"), state.platform),
               storedBody(QStringLiteral("tunnel.disconnected"), state.platform));
}

// Builds the presentation for one failure reason, whatever the rules would choose for the state.
// From the state it takes only the platform and the connected location.
CanonicalCustomerPresentation customerConnectFailurePresentation(
    const CanonicalCustomerState& state, CustomerConnectFailureReason reason) {
  // The reason's stable code doubles as the text key, so a reason whose code has no table row
  // starts with an empty title and body.
  const QString key = stableCode(reason);
  A primary = A::retryConnection;
  // A reason without an entry keeps the retry set above. A new reason that a retry cannot solve
  // therefore needs its own entry in kFailurePrimary.
  for (const auto& [r, action] : kFailurePrimary) {
    if (r == reason) primary = action;
  }
  QString title = storedTitle(key, state.platform);
  QString body = storedBody(key, state.platform);
  // Runs after the table lookup so that these texts replace the table's. For transportFailure only
  // the body changes, as its title is null.
  for (const auto& stored : kFailureStoredTexts) {
    if (stored.reason != reason) continue;
    if (stored.title) title = fromUtf8(stored.title);
    body = fromUtf8(stored.body);
  }
  // The second action is diagnostics, or support when diagnostics is already the first, so the two
  // never coincide. For deviceLimit that gives device management and diagnostics; for hostFailure,
  // diagnostics and support.
  return plain(state, key, primary,
               primary == A::openDiagnostics ? A::contactSupport : A::openDiagnostics,
               P::actionRequired, std::move(title), std::move(body));
}

// Reduces any error code to a fixed vocabulary, so that text from the platform or the engine never
// goes further as a key. Matching ignores case and surrounding spaces.
QString customerSafeTunnelErrorCode(const std::optional<QString>& code) {
  const QString c = code.value_or(QString()).trimmed().toLower();
  // Walks the reasons by number from 0 to unknown. This relies on unknown being the last reason
  // and on the values having no gaps; a reason declared after it would not be recognised here.
  for (int i = 0; i <= static_cast<int>(R::unknown); ++i) {
    // A code that is already a reason's stable code is returned before the translations are tried,
    // so it is not translated even if it has an entry there.
    if (c == stableCode(static_cast<R>(i))) return c;
  }
  // Several codes may share one target: "network_changed" and "network_suspended" both become
  // "network.constrained". The finer distinction is lost from here on.
  for (const auto& [from, to] : kSafeCodeTranslations) {
    if (c == QLatin1String(from)) return QLatin1String(to);
  }
  // Accepts codes already in the safe form, such as "tunnel.dns_mismatch", which makes it harmless
  // to pass a translated code through again.
  for (const char* safe : kSafeCodes) {
    if (c == QLatin1String(safe)) return c;
  }
  // Whatever matched nothing ends here, so the caller always gets a usable code and the original
  // text is dropped.
  return QStringLiteral("tunnel.error");
}

QString localizedCustomerRecoveryAction(const l10n::AppLocalizations& l10n,
                                        CustomerRecoveryAction action) {
  // The bounds-checked at() throws std::out_of_range for an action beyond the last label, where
  // plain indexing would read past the table. A new action needs its label at the same position.
  const auto& label = kActionLabels.at(static_cast<std::size_t>(action));
  return fromUtf8(l10n.isRussian() ? label.ru : label.en);
}

}  // namespace qm::client::product_truth
