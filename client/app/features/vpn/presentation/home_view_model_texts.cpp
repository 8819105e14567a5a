// The home view model's texts and location values, computed afresh on every
// read from its fields.

#include "client/app/features/catalog/domain/vpn_location_names.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/vpn/presentation/home_view_model.hpp"
#include "client/app/features/vpn/presentation/home_view_model_rules.hpp"
#include "client/app/l10n/app_localizations.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace qm::client::vpn {

namespace pt = product_truth;
using home_rules::isBlank;
using home_rules::nonBlank;
using home_rules::normalizedPlatform;
using home_rules::trimmedOf;
using tunnel::TunnelErrorCode;
using tunnel::TunnelPhase;

namespace {

// The transport a snapshot's protocol names, when it names one.
std::optional<VpnTransportMode> homeTransportOfProtocol(const std::optional<QString>& protocol) {
  // Surrounding blanks are forgiven but letter case is not: " amneziawg " is fast, while
  // "AmneziaWG" falls through to none.
  const QString p = trimmedOf(protocol);
  if (p == QLatin1String("amneziawg")) return VpnTransportMode::fast;
  if (p == QLatin1String("xray.reality") || p == QLatin1String("xray.vless.reality")) {
    return VpnTransportMode::stable;
  }
  // Absent, blank and unlisted protocols end here. None never equals fast, so connectedDetail adds
  // no waiting hint for them.
  return std::nullopt;
}

// Blanks and letter case in the platform label do not matter: " Windows " matches.
bool homeTextsIsWindows(const QString& platform) {
  return normalizedPlatform(platform) == QLatin1String("windows");
}

}  // namespace

// Presence decides, not content: a selected protocol that is present but blank still wins over
// protocol(). Callers therefore trim the result or test it for blank themselves.
std::optional<QString> HomeViewModel::snapshotProtocol() const {
  if (snapshot_.selectedProtocol()) return snapshot_.selectedProtocol();
  return snapshot_.protocol();
}

// The rescue text gives way to every state that needs its own message: a required update, a
// missing permission, an account problem, a running disconnect and a held pending connect.
// statusDetail and connectingDetail share this test so that they agree.
bool HomeViewModel::shouldShowRescueConnectingDetail() const {
  return rescueAttemptActive_ && displayPhase() == HomeDisplayPhase::connecting &&
         !updateRequirement_.required &&
         snapshot_.lastErrorCode() != TunnelErrorCode::updateRequired && !requiresVpnPermission() &&
         !requiresAccountAttention() && snapshot_.phase() != TunnelPhase::disconnecting &&
         !isHoldingPendingConnectPhase();
}

// A ladder where the first match wins: the private server, a missing managed runtime, the
// canonical presentation, the transitional phases, then the customer presentation. statusDetail
// starts with the same rungs, so keep the two in step or the title and the detail will describe
// different states.
std::optional<QString> HomeViewModel::statusLabel() const {
  const HomeDisplayPhase dp = displayPhase();
  if (usesPrivateServer() && dp == HomeDisplayPhase::connected) {
    return text("Connected", "Подключено");
  }
  // Applies just at rest or in error. While the display phase is connecting, for instance, the
  // label still follows the connection.
  if (!managedRuntimeAvailable() &&
      (dp == HomeDisplayPhase::disconnected || dp == HomeDisplayPhase::error)) {
    return text("Unavailable", "Недоступно");
  }
  // A recorded connect failure skips this whole block, the canonical presentation included, and
  // goes straight to the customer presentation.
  if (!connectFailureReason_) {
    // During a held pending connect or the grace period after connecting, the canonical
    // presentation is passed over and the checks below choose the label.
    if (!isHoldingPendingConnectPhase() && !isInPostConnectProofGrace() && canonicalPresentation_) {
      return canonicalPresentation_->localizedTitle(*l10n_);
    }
    // The pending label counts even if the snapshot's phase has not yet turned to reconnecting.
    if (pendingReconnectLabel_ || snapshot_.phase() == TunnelPhase::reconnecting) {
      return text("Reconnecting…", "Переподключение…");
    }
    if (snapshot_.phase() == TunnelPhase::disconnecting) {
      return text("Disconnecting…", "Отключение…");
    }
    if (isAndroidProtectionUpWhileIdle()) {
      return text("Checking protection…", "Проверяем защиту…");
    }
    // Needs the canonical presentation to be absent, not merely passed over. If one exists but the
    // grace period is running, a connected display phase falls through to the customer
    // presentation instead of claiming "Connected" here.
    if (!canonicalPresentation_ && dp == HomeDisplayPhase::connected) {
      return text("Connected", "Подключено");
    }
  }
  return customerPresentation().localizedTitle(*l10n_);
}

// Same ladder as statusLabel, with the rescue text and per-phase details added. The display phase
// is read once, so all the checks below work from one value.
std::optional<QString> HomeViewModel::statusDetail() const {
  const HomeDisplayPhase dp = displayPhase();
  if (usesPrivateServer() && dp == HomeDisplayPhase::connected) {
    // Among private servers, a REALITY profile is described as carrying the internet traffic; for
    // the others the routes depend on their configuration.
    if (trimmedOf(snapshotProtocol()) == QLatin1String("xray.reality")) {
      return text("Internet traffic through this server", "Интернет-трафик через этот сервер");
    }
    return text("Routes from configuration", "Маршруты из конфигурации");
  }
  if (!managedRuntimeAvailable() &&
      (dp == HomeDisplayPhase::disconnected || dp == HomeDisplayPhase::error)) {
    return text("Not available on this device yet", "На этом устройстве пока недоступно");
  }
  // Stands ahead of the connect failure and the canonical presentation, so neither of them can
  // replace the rescue text.
  if (shouldShowRescueConnectingDetail()) {
    return text("Your network is getting in the way — trying another route…",
                "Сеть мешает подключению — пробуем другой путь…");
  }
  if (!connectFailureReason_) {
    if (!isHoldingPendingConnectPhase() && !isInPostConnectProofGrace() && canonicalPresentation_) {
      return canonicalPresentation_->localizedBody(*l10n_);
    }
    // A required update silences the phase details. Its reason is shown if there is one; otherwise
    // control reaches the customer presentation at the end.
    if (!updateRequiredNow()) {
      const TunnelPhase phase = snapshot_.phase();
      // Tests the tunnel's own phase, not the display phase, and comes before the pending
      // reconnect label, so a handshake timeout is reported even while that label is set.
      if ((phase == TunnelPhase::error || phase == TunnelPhase::blocked) &&
          snapshot_.lastErrorCode() == TunnelErrorCode::handshakeTimeout) {
        return text("The server didn’t respond. Try again.",
                    "Сервер не ответил. Попробуйте снова.");
      }
      if (pendingReconnectLabel_) return pendingReconnectLabel_;
      // There is no default case: a display phase without a case of its own would leave the switch
      // and take the customer presentation's body.
      switch (dp) {
        case HomeDisplayPhase::disconnected:
          return disconnectedDetail();
        case HomeDisplayPhase::connecting:
          return connectingDetail();
        case HomeDisplayPhase::degraded:
          return degradedMessage();
        case HomeDisplayPhase::connected:
          return connectedDetail();
        case HomeDisplayPhase::error:
          return errorDetail();
      }
    } else if (updateRequirement_.reason) {
      return updateRequirement_.reason;
    }
  }
  return customerPresentation().localizedBody(*l10n_);
}

QString HomeViewModel::disconnectedDetail() const {
  // A private server needs no subscription, so its checks are skipped. If the VPN permission is
  // missing, control goes on to the checks below.
  if (usesPrivateServer() && !requiresVpnPermission()) {
    return text("Tap to connect", "Нажмите, чтобы подключиться");
  }
  // Unknown counts as allowed, and a known subscription must earn it. With no subscription loaded
  // this is true; with verified false and canConnect absent, value_or gives false and the customer
  // presentation explains the state.
  const bool subscriptionAllows =
      !subscription_ || subscription_->verified || subscription_->canConnect.value_or(false);
  if (subscriptionAllows && !isDeviceAllocationPending()) {
    if (!managedRuntimeAvailable()) {
      return text("Not available on this device yet", "На этом устройстве пока недоступно");
    }
    if (snapshot_.phase() == TunnelPhase::permissionRequired) {
      return text("Allow VPN in the system window to connect.",
                  "Разрешите VPN в системном окне, чтобы подключиться.");
    }
    // Asked before the account check: where both hold, the person is told to choose a plan, not to
    // renew one.
    if (isMissingSubscription()) {
      return text("Choose a plan or activate a purchase in Account",
                  "Выберите тариф или активируйте покупку в аккаунте");
    }
    if (requiresAccountAttention()) return text("Renew in Account", "Продлите подписку в аккаунте");
    return text("Tap to connect", "Нажмите, чтобы подключиться");
  }
  return customerPresentation().localizedBody(*l10n_);
}

// Gives a text on every path. The held pending connect comes first because the snapshot may not
// yet describe the attempt the person has just started.
QString HomeViewModel::connectingDetail() const {
  if (isHoldingPendingConnectPhase()) return text("Preparing…", "Подготовка…");
  if (shouldShowRescueConnectingDetail()) {
    return text("Your network is getting in the way — trying another route…",
                "Сеть мешает подключению — пробуем другой путь…");
  }
  // Works on the tunnel's phase, which is finer than the display phase. The default covers the
  // phases not listed, where the display already says connecting.
  switch (snapshot_.phase()) {
    case TunnelPhase::resolvingRuntimeBundle:
      return text("Preparing…", "Подготовка…");
    case TunnelPhase::installingProfile:
      return text("Setting up VPN…", "Настраиваем VPN…");
    case TunnelPhase::startingHost:
      return text("Starting VPN…", "Запускаем VPN…");
    case TunnelPhase::armingKillSwitch:
      return text("Securing connection…", "Защищаем соединение…");
    case TunnelPhase::handshaking:
      return text("Connecting…", "Подключаемся…");
    case TunnelPhase::reconnecting:
      return text("Reconnecting…", "Восстанавливаем соединение…");
    case TunnelPhase::disconnecting:
      return text("Disconnecting…", "Отключаемся…");
    default:
      return text("Connecting…", "Подключение…");
  }
}

// Goes from the specific to the general: a missing connection proof, then a known error code, then
// a plain unstable connection.
std::optional<QString> HomeViewModel::degradedMessage() const {
  const auto& code = snapshot_.lastErrorCode();
  // Connected without an error code but without enough proof is not yet called a fault, so the
  // customer presentation speaks instead of the "unstable" text below.
  if (snapshot_.phase() == TunnelPhase::connected && !code &&
      !canonicalCustomerState().connectionProof.isSufficient()) {
    return customerPresentation().localizedBody(*l10n_);
  }
  if (code) {
    switch (*code) {
      case TunnelErrorCode::networkUnavailable:
        return text("VPN is on, but there’s no internet.", "VPN включён, но интернета нет.");
      case TunnelErrorCode::networkValidationLost:
        return text("The network has no internet yet. Waiting…",
                    "В сети пока нет интернета. Ждём…");
      case TunnelErrorCode::networkSuspended:
        return text("The network paused. Waiting…", "Сеть временно не передаёт данные. Ждём…");
      case TunnelErrorCode::networkRestricted:
        return text("Android restricted this network. Waiting…",
                    "Android ограничил эту сеть. Ждём…");
      case TunnelErrorCode::networkBlocked:
        return text("Android blocked the app’s network access. Waiting…",
                    "Android закрыл приложению доступ к сети. Ждём…");
      case TunnelErrorCode::networkChanged:
        return text("Network changed. Reconnecting…", "Сеть сменилась. Переподключаемся…");
      case TunnelErrorCode::networkDnsRouteChanged:
        return text("Network settings changed. Updating…", "Настройки сети изменились. Обновляем…");
      case TunnelErrorCode::networkCaptivePortal:
        return text("This network needs sign-in. Sign in to the Wi-Fi.",
                    "Сеть просит вход. Войдите в Wi-Fi.");
      // Both codes mean a failed check to the person using the app, so they share one text.
      case TunnelErrorCode::dnsMismatch:
      case TunnelErrorCode::routeMismatch:
        return text("VPN is on, but the connection check failed.",
                    "VPN включён, но проверка соединения не прошла.");
      case TunnelErrorCode::handshakeTimeout:
        return text("The server didn’t respond.", "Сервер не ответил.");
      // Codes without a text of their own leave the switch and get the general line, so a newly
      // added code still shows something.
      default:
        break;
    }
  }
  return text("VPN is on, but the connection is unstable.",
              "VPN включён, но соединение нестабильно.");
}

// Collects the parts that exist and joins them, so an absent part leaves no stray separator. A
// managed tunnel might read "Berlin, Germany · Automatic · Fast".
QString HomeViewModel::connectedDetail() const {
  QStringList parts;
  if (auto label = connectedLocationLabel()) parts << *label;
  if (auto routing = activeRoutingModeLabel()) parts << *routing;
  if (auto transport = activeTransportLabel()) parts << *transport;
  // All the conditions must hold together: one recorded handshake, or a single byte in either
  // direction, ends the hint. It tells the person that the tunnel is up on the fast transport
  // while nothing shows an answer yet.
  const bool fastAwaitingProof =
      snapshot_.phase() == TunnelPhase::connected &&
      homeTransportOfProtocol(snapshotProtocol()) == VpnTransportMode::fast &&
      !snapshot_.lastHandshakeAt() && snapshot_.bytesUp() == 0 && snapshot_.bytesDown() == 0;
  if (fastAwaitingProof) parts << text("waiting for the server", "ждём ответа сервера");
  return parts.join(QStringLiteral(" · "));
}

std::optional<QString> HomeViewModel::errorDetail() const {
  // Needs both the code and a reason. Without a reason the later steps choose the text.
  if (snapshot_.lastErrorCode() == TunnelErrorCode::updateRequired && updateRequirement_.reason) {
    return updateRequirement_.reason;
  }
  if (auto detail = systemRecoveryDetailForSnapshot()) return detail;
  return customerPresentation().localizedBody(*l10n_);
}

// None means there is no special recovery text, and errorDetail then goes on to the customer
// presentation. The rule is handed the literal "windows" because platform_ may differ from it in
// case or blanks.
std::optional<QString> HomeViewModel::systemRecoveryDetailForSnapshot() const {
  // The macOS and iOS texts of this rule cannot be reached from this
  // product's platform label and are not carried.
  if (homeTextsIsWindows(platform_) &&
      pt::customerSystemSettingsRecoveryRequired(snapshot_, QStringLiteral("windows"))) {
    return text("Couldn’t connect. Try again.", "Не удалось подключиться. Попробуйте ещё раз.");
  }
  return std::nullopt;
}

std::optional<QString> HomeViewModel::disconnectedHintLabel() const {
  if (!managedRuntimeAvailable()) {
    return text("Not available on this device yet", "На этом устройстве пока недоступно");
  }
  if (snapshot_.phase() == TunnelPhase::permissionRequired) {
    // The label is none off Windows or where the permission settings cannot be opened. The general
    // name of the open-settings action then stands in, so this phase still gets a hint.
    if (auto label = permissionRecoveryActionLabel()) return label;
    return pt::localizedCustomerRecoveryAction(*l10n_,
                                               pt::CustomerRecoveryAction::openSystemSettings);
  }
  // Copies the action out of the temporary presentation, so it stays valid after this statement.
  // Connect and wait have wording of their own here; the other actions use the shared names.
  const auto action = customerPresentation().primaryAction;
  if (action == pt::CustomerRecoveryAction::connect) {
    return text("Tap to connect", "Нажмите, чтобы подключиться");
  }
  if (action == pt::CustomerRecoveryAction::wait) {
    return text("No action required", "Действие не требуется");
  }
  return pt::localizedCustomerRecoveryAction(*l10n_, action);
}

// Silent wherever another state already has its own message, so the same problem is not explained
// twice.
std::optional<QString> HomeViewModel::productTruthSupportHint() const {
  if (requiresAccountAttention() || updateRequirement_.required || requiresVpnPermission() ||
      displayPhase() == HomeDisplayPhase::error) {
    return std::nullopt;
  }
  const auto presentation = customerPresentation();
  // Of the protection states, just the one that asks the person to act yields a hint.
  if (presentation.protection != pt::CustomerProtectionState::actionRequired) return std::nullopt;
  return presentation.localizedBody(*l10n_);
}

// Has a text on every platform, while the body and the action label are none off Windows.
std::optional<QString> HomeViewModel::permissionRecoveryTitle() const {
  if (homeTextsIsWindows(platform_)) {
    return text("The VPN service isn’t running", "Служба VPN не запущена");
  }
  return text("Allow VPN access", "Разрешите VPN");
}

std::optional<QString> HomeViewModel::permissionRecoveryBody() const {
  // Only the Windows notice is carried: the other platforms' texts are
  // unreachable with this product's platform label. Its words agree with
  // its action, "Fix it", which starts the service: the failed-connect
  // detail ("Couldn’t connect. Try again.") named a retry the notice does
  // not offer, and a connect that never was when the service stopped under
  // a running tunnel or while none ran.
  if (!homeTextsIsWindows(platform_)) return std::nullopt;
  return text("The connection service isn’t running. Tap Fix it.",
              "Служба подключения не запущена. Нажмите «Исправить».");
}

// Both conditions are needed: the label names an action, so it is absent where that action cannot
// be opened.
std::optional<QString> HomeViewModel::permissionRecoveryActionLabel() const {
  if (!canOpenSystemVpnPermissionSettings() || !homeTextsIsWindows(platform_)) {
    return std::nullopt;
  }
  return text("Fix it", "Исправить");
}

// Finds where the tunnel runs by way of the snapshot's server id: id to catalog server, server to
// country code, code to catalog location. None if the catalog, the id or a matching server is
// missing; callers read that as an unknown place, not as an error.
std::optional<catalog::VpnCatalogLocation> HomeViewModel::automaticLocation() const {
  if (!catalog_) return std::nullopt;
  const QString id = trimmedOf(snapshot_.serverId());
  if (id.isEmpty()) return std::nullopt;
  for (const auto& server : catalog_->servers) {
    if (server.id() == id) return catalog_->locationForCountryCode(server.countryCode());
  }
  return std::nullopt;
}

// Same lookup as automaticLocation, but for the city. The first server with the id decides: if its
// city is blank the answer is none and no later server is tried.
std::optional<QString> HomeViewModel::automaticCity() const {
  if (!catalog_) return std::nullopt;
  const QString id = trimmedOf(snapshot_.serverId());
  if (id.isEmpty()) return std::nullopt;
  for (const auto& server : catalog_->servers) {
    if (server.id() == id) {
      const QString city = server.city().trimmed();
      if (city.isEmpty()) return std::nullopt;
      return city;
    }
  }
  return std::nullopt;
}

// Joins name, city and country without saying anything twice. With city Berlin and country
// Germany, the name "Node 7" gives "Node 7 · Berlin, Germany", while the name "berlin" gives just
// "Berlin, Germany". With the country alone it gives "Germany · city not specified".
std::optional<QString> HomeViewModel::connectedLocationLabel() const {
  const auto name = nonBlank(snapshot_.serverDisplayName());
  const auto rawCountry = nonBlank(snapshot_.country());
  const auto city = nonBlank(snapshot_.city());
  std::optional<QString> countryLabel;
  // The raw country is kept next to its localized label because the name is compared with both
  // further down.
  if (rawCountry) countryLabel = catalog::localizedVpnRuntimeCountryName(*l10n_, *rawCountry);
  if (!name) {
    if (!countryLabel && !city) return std::nullopt;
    if (!countryLabel) return city;
    if (city) return *city + QStringLiteral(", ") + *countryLabel;
    return *countryLabel + text(" · city not specified", " · город не указан");
  }
  std::optional<QString> place;
  if (city && countryLabel) {
    place = *city + QStringLiteral(", ") + *countryLabel;
  } else if (city) {
    place = city;
  } else {
    place = countryLabel;
  }
  // The name merely repeats the city, so the place alone is enough. The place cannot be none here
  // because the city is set.
  if (city && name->compare(*city, Qt::CaseInsensitive) == 0) return place;
  // With no city, a name that repeats the country is dropped. Comparing with the raw value too
  // catches a name the localized label would miss: the name "de" with the raw country "DE" yields
  // just the country label.
  if (!city && countryLabel &&
      (name->compare(countryLabel->trimmed(), Qt::CaseInsensitive) == 0 ||
       name->compare(*rawCountry, Qt::CaseInsensitive) == 0)) {
    return countryLabel;
  }
  if (place) return *name + QStringLiteral(" · ") + *place;
  return name;
}

std::optional<QString> HomeViewModel::locationCountryName() const {
  if (usesPrivateServer()) {
    // If the snapshot is not of a private profile, its server name belongs to another tunnel, so
    // the selected profile's name is used. Otherwise the running tunnel's name comes first.
    // privateServer_ may be empty even here, hence the general text at the end.
    if (!snapshot_.isPrivateProfile() && privateServer_) return privateServer_->name;
    if (auto name = snapshot_.serverDisplayName()) return name;
    if (privateServer_) return privateServer_->name;
    return text("My servers", "Мои серверы");
  }
  const auto automatic = automaticLocation();
  // While connected, the place actually in use beats the preferred one, so a choice that was
  // passed over is not shown as if it were active. When not connected, the preference comes first.
  if (snapshot_.phase() == TunnelPhase::connected && automatic) {
    return catalog::localizedVpnCountryName(*l10n_, *automatic);
  }
  if (auto label = nonBlank(preferredCountryLabel_)) {
    return catalog::localizedVpnRuntimeCountryName(*l10n_, *label).trimmed();
  }
  if (auto country = nonBlank(snapshot_.country())) {
    return catalog::localizedVpnRuntimeCountryName(*l10n_, *country).trimmed();
  }
  if (automatic) return catalog::localizedVpnCountryName(*l10n_, *automatic);
  return text("Automatic selection", "Автовыбор");
}

// Takes the connected place first and then the preference, like locationCountryName, so that the
// code and the name belong together. A private server has no country code.
std::optional<QString> HomeViewModel::locationCountryCode() const {
  if (usesPrivateServer()) return std::nullopt;
  const auto automatic = automaticLocation();
  if (snapshot_.phase() == TunnelPhase::connected && automatic) return automatic->countryCode();
  // The label decides whether there is a preference, not the code. With a label but no code the
  // answer is none, rather than the code of some other country beside the preferred name.
  if (!isBlank(preferredCountryLabel_)) return preferredCountryCode_;
  if (automatic) return automatic->countryCode();
  return std::nullopt;
}

std::optional<QString> HomeViewModel::locationCityName() const {
  if (usesPrivateServer()) return text("Routes from configuration", "Маршруты из конфигурации");
  const auto automatic = automaticLocation();
  const auto autoCity = automaticCity();
  const auto subtitle = nonBlank(preferredLocationSubtitle_);
  const auto snapshotCity = nonBlank(snapshot_.city());
  // Dereferences autoCity, so call it only after checking that the city is present.
  const auto automaticWithCity = [&]() -> QString {
    return text("Automatic · ", "Автовыбор · ") + catalog::localizedVpnCityName(*l10n_, *autoCity);
  };
  if (snapshot_.phase() == TunnelPhase::connected && automatic) {
    // The passed-over notice takes the place of the city, because the person's choice is not the
    // place in use.
    if (auto notice = passedOverNotice()) return notice;
    const QString preferredCode = trimmedOf(preferredCountryCode_).toUpper();
    // The subtitle describes the preferred location, so it is shown while connected only if that
    // country is the one in use. Codes are compared trimmed and in upper case: "de " matches "DE".
    if (subtitle && preferredCode == automatic->countryCode().trimmed().toUpper()) return subtitle;
    if (snapshotCity) return snapshotCity;
    if (autoCity) return automaticWithCity();
  } else {
    if (subtitle) return subtitle;
    if (snapshotCity) return snapshotCity;
    // With no known server, a country in the snapshot means a place was already picked. Without
    // one, the text speaks of a choice still to come.
    if (!automatic) {
      if (!isBlank(snapshot_.country())) {
        return text("Picked automatically", "Выбрано автоматически");
      }
      return text("We pick the location for you", "Подберём локацию сами");
    }
    if (autoCity) return automaticWithCity();
  }
  // Both branches end here when the location is known but no city is.
  return text("Picked automatically", "Выбрано автоматически");
}

// Names what the automatic choice arrived at, such as "Germany · Berlin". None as soon as there is
// a preferred location, since the place is then not an automatic choice.
std::optional<QString> HomeViewModel::automaticChoiceLabel() const {
  if (!isBlank(preferredCountryLabel_)) return std::nullopt;
  const auto automatic = automaticLocation();
  if (!automatic) return std::nullopt;
  QString label = catalog::localizedVpnCountryName(*l10n_, *automatic);
  if (auto city = automaticCity()) {
    label += QStringLiteral(" · ") + catalog::localizedVpnCityName(*l10n_, *city);
  }
  return label;
}

std::optional<QString> HomeViewModel::privateServerName() const {
  if (!usesPrivateServer()) return std::nullopt;
  // The selected profile holds the name as the person last saved it; the
  // tunnel's own name is the one it started with (or the bare address).
  const auto runningId = snapshot_.serverId();
  // Tells whether the selected profile may name the tunnel. It may if no private profile is
  // running, if the running one gives no id, or if the ids match: selected id "7" matches
  // "private:7". With "private:9" running, the tunnel keeps its own name.
  const bool selectedRuns =
      privateServer_ && (!snapshot_.isPrivateProfile() || !runningId ||
                         runningId->trimmed() == QStringLiteral("private:") + privateServer_->id);
  // A blank saved name is passed over, and the tunnel's name or the general text follows.
  if (selectedRuns && !privateServer_->name.trimmed().isEmpty()) {
    return privateServer_->name.trimmed();
  }
  if (auto name = snapshot_.serverDisplayName()) {
    if (!name->trimmed().isEmpty()) return name->trimmed();
  }
  return text("My servers", "Мои серверы");
}

// Gives the chosen country when a managed tunnel is connected somewhere else: DE chosen and NL in
// use yields "DE". An unknown location gives none, because a mismatch cannot be shown without it.
std::optional<QString> HomeViewModel::passedOverCountryCode() const {
  if (usesPrivateServer() || snapshot_.phase() != TunnelPhase::connected) return std::nullopt;
  if (isBlank(preferredCountryLabel_)) return std::nullopt;
  const QString chosen = trimmedOf(preferredCountryCode_).toUpper();
  if (chosen.isEmpty()) return std::nullopt;
  const auto automatic = automaticLocation();
  if (!automatic || automatic->countryCode().trimmed().toUpper() == chosen) return std::nullopt;
  return chosen;
}

std::optional<QString> HomeViewModel::passedOverNotice() const {
  if (!passedOverCountryCode()) return std::nullopt;
  // The label cannot be blank here, since passedOverCountryCode has already ruled that out.
  const QString name =
      catalog::localizedVpnRuntimeCountryName(*l10n_, trimmedOf(preferredCountryLabel_)).trimmed();
  // Each language builds its own whole sentence because the name stands in a different position.
  return l10n_->isRussian()
             ? QStringLiteral("Локация ") + name +
                   QStringLiteral(" недоступна. Выберите другую или оставьте автовыбор.")
             : name + QStringLiteral(" is unavailable. Choose another or use Automatic.");
}

// Builds the chips in order of interest: favorites, then recents, then the best catalog locations.
// Saved codes may fill four places, but the catalog only tops the list up to three. One favorite
// and no recents gets up to two catalog chips; two favorites and one recent get none.
QList<HomeQuickLocation> HomeViewModel::quickLocations() const {
  QList<HomeQuickLocation> chips;
  if (!supportsLocationChoice() || !catalog_) return chips;
  // Uses the same code that the screen shows, so while connected the selected chip marks the place
  // in use, not a preference that was passed over.
  const QString current = trimmedOf(locationCountryCode()).toUpper();
  std::set<QString> seen;
  // Adds the code's chip unless it is malformed, repeated or unavailable.
  const auto offer = [&](const QString& rawCode) {
    const QString code = rawCode.trimmed().toUpper();
    if (code.size() != 2 || seen.count(code) != 0) return;
    // Recorded before the availability check, so a refused code that turns up again in a later
    // list is not looked up twice.
    seen.insert(code);
    const auto location = catalog_->locationForCountryCode(code);
    if (!location || location->status() == catalog::VpnLocationStatus::unavailable) return;
    chips.append(HomeQuickLocation{code, catalog::localizedVpnCountryName(*l10n_, *location),
                                   code == current, savedLocations_.favorites().contains(code)});
  };
  for (const QString& code : savedLocations_.favorites()) {
    // Counts chips that were really added: malformed, repeated or unavailable codes use up no
    // place.
    if (chips.size() >= 4) break;
    offer(code);
  }
  for (const QString& code : savedLocations_.recents()) {
    if (chips.size() >= 4) break;
    offer(code);
  }
  if (chips.size() < 3) {
    // A local list, so removing and sorting leave the catalog as it is.
    QList<catalog::VpnCatalogLocation> locations = catalog_->locations();
    locations.removeIf([](const catalog::VpnCatalogLocation& l) {
      return l.status() == catalog::VpnLocationStatus::unavailable;
    });
    const auto key = [](const catalog::VpnCatalogLocation& l) {
      const bool ready =
          l.status() == catalog::VpnLocationStatus::available && l.selectableServerCount() > 0;
      return std::make_tuple(ready ? 0 : 1, l.bestLoadPercent().value_or(100),
                             l.bestLatencyMs().value_or(999999), l.displayName());
    };
    // Being stable, the sort keeps the catalog's order for equal keys, so chips do not swap places
    // between reads.
    std::stable_sort(locations.begin(), locations.end(),
                     [&](const auto& a, const auto& b) { return key(a) < key(b); });
    for (const auto& location : locations) {
      if (chips.size() >= 3) break;
      offer(location.countryCode());
    }
  }
  return chips;
}

// A managed tunnel shows just two words, and whatever is not fast reads as stable. A private
// server shows the protocol's name instead.
std::optional<QString> HomeViewModel::activeTransportLabel() const {
  if (!usesPrivateServer()) {
    return vpnTransportModeFromLegacyProtocol(snapshotProtocol()) == VpnTransportMode::fast
               ? text("Fast", "Быстрый")
               : text("Stable", "Стабильный");
  }
  std::optional<QString> protocol = snapshotProtocol();
  // Lets a selected profile show its protocol before the snapshot has named one. A protocol
  // present in the snapshot is kept even if it is blank.
  if (!protocol && privateServer_) protocol = privateServer_->protocolWireName;
  const QString p = trimmedOf(protocol);
  if (p == QLatin1String("wireguard")) return QStringLiteral("WireGuard");
  if (p == QLatin1String("amneziawg")) return QStringLiteral("AmneziaWG");
  if (p == QLatin1String("xray.reality")) return QStringLiteral("VLESS · REALITY");
  // An unlisted protocol gets no label, and connectedDetail then leaves that part out.
  return std::nullopt;
}

// Asks for a protocol in the snapshot itself. activeTransportLabel can also answer from the saved
// profile, which does not show what is running.
bool HomeViewModel::showActiveTransportBadge() const {
  return displayPhase() == HomeDisplayPhase::connected && !isBlank(snapshotProtocol());
}

// Has a text on both paths; for a private server the routes come from its configuration.
std::optional<QString> HomeViewModel::activeRoutingModeLabel() const {
  if (usesPrivateServer()) return text("Routes from configuration", "Маршруты из конфигурации");
  return text("Automatic", "Автоматически");
}

// Shown just while the display phase is connected, so an exit address left in the snapshot does
// not appear after the tunnel has gone.
std::optional<QString> HomeViewModel::maskedIp() const {
  if (displayPhase() != HomeDisplayPhase::connected) return std::nullopt;
  const auto& ip = snapshot_.exitIp();
  if (!ip || ip->isEmpty()) return std::nullopt;
  // The host's text may carry blanks or trailing dots: masking after a
  // trailing dot would show the whole address.
  QString address = ip->trimmed();
  while (address.endsWith(QLatin1Char('.'))) address.chop(1);
  // Text made up of nothing but dots is used up by the loop above and ends as none.
  if (address.isEmpty()) return std::nullopt;
  // Cuts at the last dot, so that one final part is hidden: "a.b.c.d" becomes "a.b.c.xxx".
  const qsizetype dot = address.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return address;
  return address.left(dot) + QStringLiteral(".xxx");
}

}  // namespace qm::client::vpn
