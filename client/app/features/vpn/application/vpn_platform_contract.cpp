/*
 * Holds the fixed per-platform table of permission texts, update checks, runtime flags and system
 * mechanisms, and picks a row from a platform label. A lookup normalises the label, maps its
 * aliases to one row and returns a copy, so a caller may change its result without touching the
 * table. Labels that match nothing end at the fallback row, which is the one that reports the
 * managed runtime as unavailable. Nothing here checks the running system: the label alone decides.
 */
#include "client/app/features/vpn/application/vpn_platform_contract.hpp"

namespace qm::client::vpn {

namespace {

// Shared by the android, macos and windows rows, which are also the rows that list verification
// steps. The ios, linux and unknown rows leave both the text and the steps empty, so keep the two
// together when adding a row.
const QString kSharedUpdateText = QStringLiteral(
    "Обновления скачиваются только после вашего действия и проходят проверку подписи перед "
    "установкой.");

const VpnPlatformContract& androidContract() {
  // Built on the first call and kept for the life of the process. The initialisers go by position,
  // so they must follow the field order of `VpnPlatformContract`. The two neighbouring booleans
  // are app split tunnel first, then managed runtime: swapping them would still compile.
  static const VpnPlatformContract c{
      VpnPlatformKind::android,
      QStringLiteral("android"),
      QStringLiteral("Системный VPN-диалог"),
      QStringLiteral("Android покажет профиль Quellmark при первом подключении; Always-on и "
                     "«Блокировать без VPN» включаются только в системных VPN-настройках."),
      kSharedUpdateText,
      true,
      true,
      std::nullopt,
      {QStringLiteral("https-manifest"), QStringLiteral("sha256"),
       QStringLiteral("package-signature"), QStringLiteral("user-visible-prompt")},
      {QStringLiteral("android.net.VpnService.prepare"),
       QStringLiteral("android.net.VpnService.Builder.addDnsServer"),
       QStringLiteral("android.net.VpnService.Builder.addRoute"),
       QStringLiteral("android.net.VpnService.Builder.addAllowedApplication"),
       QStringLiteral("android.net.VpnService.Builder.addDisallowedApplication"),
       QStringLiteral("Google Play VPN policy: no traffic monetization")}};
  return c;
}

// Built anew on each call, unlike the other rows.
VpnPlatformContract iosContract() {
  // App split tunnel is false here although the mechanisms below mention per-app VPN: that entry
  // limits it to managed apps under MDM, and the flag describes what this client offers.
  return VpnPlatformContract{
      VpnPlatformKind::ios,
      QStringLiteral("ios"),
      QStringLiteral("Системный VPN-запрос"),
      QStringLiteral("iOS покажет профиль Quellmark; разрешение подтверждается только в "
                     "системном окне, без скрытого старта туннеля."),
      std::nullopt,
      false,
      true,
      std::nullopt,
      {},
      {QStringLiteral("NEPacketTunnelProvider.startTunnel"),
       QStringLiteral("NETunnelProvider.setTunnelNetworkSettings"),
       QStringLiteral("NEDNSSettings.matchDomains"),
       QStringLiteral("NEIPv4Settings.includedRoutes"),
       QStringLiteral("NEIPv4Settings.excludedRoutes"),
       QStringLiteral("MDM Per-App VPN managed apps only")}};
}

const VpnPlatformContract& macosContract() {
  static const VpnPlatformContract c{
      VpnPlatformKind::macos,
      QStringLiteral("macos"),
      QStringLiteral("Разрешение macOS"),
      QStringLiteral("При первом подключении macOS может попросить разрешить Quellmark. Это "
                     "стандартный системный запрос."),
      kSharedUpdateText,
      false,
      true,
      std::nullopt,
      {QStringLiteral("https-manifest"), QStringLiteral("sha256"), QStringLiteral("Developer ID"),
       QStringLiteral("pkgutil --check-signature"), QStringLiteral("spctl Gatekeeper"),
       QStringLiteral("notarization"), QStringLiteral("quarantine provenance preserved")},
      {QStringLiteral("NEPacketTunnelProvider"),
       QStringLiteral("NETunnelProvider.setTunnelNetworkSettings"),
       QStringLiteral("NEDNSSettings.matchDomains"),
       QStringLiteral("Sparkle EdDSA appcast pattern"),
       QStringLiteral("Apple Developer ID notarization")}};
  return c;
}

const VpnPlatformContract& windowsContract() {
  static const VpnPlatformContract c{
      VpnPlatformKind::windows,
      QStringLiteral("windows"),
      QStringLiteral("Системный туннель"),
      QStringLiteral("Quellmark держит статус в окне и трее; пользователь видит активный туннель, "
                     "retry, update и recovery-состояния."),
      kSharedUpdateText,
      false,
      true,
      std::nullopt,
      {QStringLiteral("https-manifest"), QStringLiteral("sha256"),
       QStringLiteral("publisher-signature"), QStringLiteral("--source-type appinstaller"),
       QStringLiteral("MSIX AppInstaller auto-update settings")},
      {QStringLiteral("Windows Filtering Platform classify/callout model"),
       QStringLiteral("MSIX App Installer auto-update settings"),
       QStringLiteral("winget/AppInstaller source-type validation")}};
  return c;
}

const VpnPlatformContract& linuxContract() {
  // The managed runtime is available here even though there is no update text and no verification
  // step, so an empty step list must not be read as an unsupported platform.
  static const VpnPlatformContract c{
      VpnPlatformKind::linux,
      QStringLiteral("linux"),
      QStringLiteral("Системное разрешение VPN"),
      QStringLiteral("Linux-клиент должен запускать туннель только через явное действие "
                     "пользователя и доступный системный helper."),
      std::nullopt,
      false,
      true,
      std::nullopt,
      {},
      {QStringLiteral("iproute2 route/domain split"), QStringLiteral("systemd helper gate")}};
  return c;
}

const VpnPlatformContract& unknownContract() {
  // The only row with the managed runtime switched off, and therefore the only one that carries a
  // reason code. Keep that pair in step: a row that turns the flag off needs a code, and one that
  // turns it on leaves the code empty.
  static const VpnPlatformContract c{
      VpnPlatformKind::unknown,
      QStringLiteral("unknown"),
      QStringLiteral("Системное разрешение VPN"),
      QStringLiteral("ОС покажет профиль Quellmark перед созданием защищённого подключения."),
      std::nullopt,
      false,
      false,
      QStringLiteral("managed_runtime_platform_unsupported"),
      {},
      {QStringLiteral("fallback contract")}};
  return c;
}

}  // namespace

QString toString(VpnPlatformKind kind) {
  // Indexed by the enum's numeric value, so the names must stay in the declaration order of
  // `VpnPlatformKind`. A new enumerator needs its name at the same position, or later kinds get
  // the wrong name and the last one reads past the array.
  static const char* const names[] = {"android", "ios", "macos", "windows", "linux", "unknown"};
  return QStringLiteral("VpnPlatformKind.") + QString::fromLatin1(names[static_cast<int>(kind)]);
}

VpnPlatformContract vpnPlatformContractForLabel(const QString& label) {
  // Trimming and lower-casing first lets the comparisons below be exact: " iPad " becomes "ipad"
  // and finds the ios row. The row returned carries its own label, so "darwin" comes back as
  // "macos".
  const QString l = label.trimmed().toLower();
  if (l == QLatin1String("android")) return androidContract();
  if (l == QLatin1String("ios") || l == QLatin1String("iphone") || l == QLatin1String("ipad") ||
      l == QLatin1String("ipados")) {
    return iosContract();
  }
  if (l == QLatin1String("macos") || l == QLatin1String("darwin") || l == QLatin1String("mac")) {
    return macosContract();
  }
  if (l == QLatin1String("windows") || l == QLatin1String("win32")) return windowsContract();
  if (l == QLatin1String("linux")) return linuxContract();
  // Reached by the empty label as well as by near misses such as "win64", since aliases are
  // matched whole and never by prefix.
  return unknownContract();
}

}  // namespace qm::client::vpn
