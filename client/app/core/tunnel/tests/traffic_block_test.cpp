/*
 * Checks how the traffic blocking status is derived from a tunnel snapshot and the requested
 * setting, and how it is then written as diagnostics JSON and as English and Russian texts. The
 * derivation tests build their snapshots through one helper and examine the status that comes out.
 * The localization test fills a status by hand, so its texts do not depend on the derivation. No
 * state passes from one test to another.
 */
#include "client/app/core/tunnel/traffic_block_status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/app/core/tunnel/traffic_block_localization.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::tunnel {
namespace {

// The phase is the same in each snapshot, so differences in the derived status come from the armed
// flag, the reason code and the requested setting.
TunnelSnapshot snapshotWith(bool armed, std::optional<QString> reason) {
  TunnelSnapshot::Fields f{.phase = TunnelPhase::connected};
  f.killSwitchArmed = armed;
  f.protectionReasonCode = std::move(reason);
  return TunnelSnapshot(f);
}

// An armed kill switch makes the status effective even when blocking was not requested. Otherwise
// the request decides between requested and disabled. Availability is a separate matter: it needs
// a snapshot with a known reason, so "armed, no reason" is effective yet not available.
TEST(TrafficBlockStatusTest, DerivesStatusFromSnapshotAndSettings) {
  const auto activeArmed = snapshotWith(true, QStringLiteral("wfp_active"));
  const auto unknownArmed = snapshotWith(true, QStringLiteral("wfp_state_unknown"));
  const auto noReasonArmed = snapshotWith(true, std::nullopt);
  // Keeps the wfp_active reason while disarmed: the reason makes the status available, but it does
  // not make blocking effective.
  const auto disarmed = snapshotWith(false, QStringLiteral("wfp_active"));
  struct Case {
    const char* name;
    // Null stands for no snapshot at all. The pointers refer to the locals above, which outlive
    // the table.
    const TunnelSnapshot* snapshot;
    bool requested;
    TrafficBlockStatusValue status;
    bool available;
    bool armed;
  };
  const Case cases[] = {
      {"no snapshot, requested", nullptr, true, TrafficBlockStatusValue::requested, false, false},
      {"no snapshot, not requested", nullptr, false, TrafficBlockStatusValue::disabled, false,
       false},
      {"armed, wfp_active", &activeArmed, false, TrafficBlockStatusValue::effective, true, true},
      {"armed, state unknown", &unknownArmed, true, TrafficBlockStatusValue::effective, false,
       true},
      {"armed, no reason", &noReasonArmed, true, TrafficBlockStatusValue::effective, false, true},
      {"disarmed, requested", &disarmed, true, TrafficBlockStatusValue::requested, true, false},
      {"disarmed, not requested", &disarmed, false, TrafficBlockStatusValue::disabled, true,
       false},
  };
  for (const auto& c : cases) {
    // The first argument is the LAN bypass, which the next test passes as true and finds again as
    // lan_bypass_allowed.
    const auto s = deriveTrafficBlockStatus(false, c.snapshot, c.requested);
    // Compared as texts so that a failure prints the names of the values.
    EXPECT_EQ(toString(s.status), toString(c.status)) << c.name;
    EXPECT_EQ(s.statusAvailable, c.available) << c.name;
    EXPECT_EQ(s.killSwitchArmed, c.armed) << c.name;
    EXPECT_EQ(s.requested, c.requested) << c.name;
    // The mechanism is the same in all rows, even without a snapshot.
    EXPECT_EQ(s.mechanism, TrafficBlockMechanism::windowsNativeEnforcement) << c.name;
    EXPECT_FALSE(s.alwaysOnEnabled || s.lockdownEnabled) << c.name;
    // No value means unknown, which is not the same as off; the JSON writes null for the one and
    // false for the other.
    EXPECT_FALSE(s.includeAllNetworksEnabled.has_value()) << c.name;
  }
}

TEST(TrafficBlockStatusTest, DiagnosticsObjectHasItsKeysInOrder) {
  const auto armed = snapshotWith(true, QStringLiteral("wfp_active"));
  // The whole text is compared, so a changed key order fails as well. "effective" repeats the
  // status as a bool, and the protected scope follows from the LAN bypass.
  EXPECT_EQ(deriveTrafficBlockStatus(true, &armed, true).toJson().dump(),
            R"({"requested":true,"status":"effective","status_available":true,"effective":true,)"
            R"("mechanism":"windows_native_enforcement","kill_switch_armed":true,)"
            R"("always_on_enabled":false,"lockdown_enabled":false,)"
            R"("include_all_networks_enabled":null,"lan_bypass_allowed":true,)"
            R"("protected_traffic_scope":"internet_except_lan"})");
  // A default status is disabled and has the LAN bypass off, which is why its scope is
  // "all_unprotected_traffic".
  TrafficBlockStatus other;
  other.includeAllNetworksEnabled = false;
  const auto json = other.toJson();
  EXPECT_EQ(json["status"], "disabled");
  EXPECT_EQ(json["effective"], false);
  EXPECT_EQ(json["include_all_networks_enabled"], false);
  EXPECT_EQ(json["protected_traffic_scope"], "all_unprotected_traffic");
}

// Each enum has two texts: the snake_case one goes into JSON, and the one prefixed with the type
// name is for logs. Changing a JSON text changes the diagnostics format.
TEST(TrafficBlockStatusTest, EnumsHaveTheirJsonAndLogTexts) {
  const std::pair<TrafficBlockMechanism, const char*> mechanisms[] = {
      {TrafficBlockMechanism::androidLockdown, "android_lockdown"},
      {TrafficBlockMechanism::appleIncludeAllNetworks, "apple_include_all_networks"},
      {TrafficBlockMechanism::macosPfFirewall, "macos_pf_firewall"},
      {TrafficBlockMechanism::windowsNativeEnforcement, "windows_native_enforcement"},
      {TrafficBlockMechanism::linuxNftables, "linux_nftables"},
      {TrafficBlockMechanism::unsupported, "unsupported"},
  };
  for (const auto& [m, text] : mechanisms) EXPECT_EQ(jsonText(m), QString::fromUtf8(text));
  EXPECT_EQ(toString(TrafficBlockMechanism::windowsNativeEnforcement),
            QStringLiteral("TrafficBlockMechanism.windowsNativeEnforcement"));
  EXPECT_EQ(toString(TrafficBlockStatusValue::unavailable),
            QStringLiteral("TrafficBlockStatusValue.unavailable"));
  EXPECT_EQ(jsonText(TrafficBlockStatusValue::unavailable), QStringLiteral("unavailable"));
}

// For an effective status the LAN flag picks the subtitle: with the bypass on it says that the
// local network still works, with it off that there is no internet. The short value stays "Active"
// in both rows.
TEST(TrafficBlockLocalizationTest, TextsFollowTheLocalizationObject) {
  const l10n::AppLocalizationsEn en;
  const l10n::AppLocalizationsRu ru;
  struct Case {
    TrafficBlockStatusValue status;
    bool lan;
    const char* enValue;
    const char* enSubtitle;
    const char* ruValue;
    const char* ruSubtitle;
  };
  const Case cases[] = {
      {TrafficBlockStatusValue::effective, true, "Active",
       "On. Without the VPN only the local network works.", "Активно",
       "Включена. Без VPN работает только локальная сеть."},
      {TrafficBlockStatusValue::effective, false, "Active", "On. No internet without the VPN.",
       "Активно", "Включена. Без VPN интернет не работает."},
      {TrafficBlockStatusValue::requested, false, "Requested",
       "Turns on with the next connection. No internet without the VPN.", "Запрошено",
       "Включится при следующем подключении. Без VPN интернет не работает."},
      {TrafficBlockStatusValue::disabled, true, "Off",
       "If the VPN drops, traffic goes out directly.", "Выкл",
       "Если VPN отключится, интернет пойдёт напрямую."},
      {TrafficBlockStatusValue::unavailable, false, "Unavailable",
       "Protection status unavailable.", "Недоступно", "Статус защиты недоступен."},
  };
  for (const auto& c : cases) {
    // Just the status and the LAN flag are set, as the value and subtitle texts need nothing else.
    TrafficBlockStatus s;
    s.status = c.status;
    s.lanBypassAllowed = c.lan;
    EXPECT_EQ(localizedTrafficBlockValue(en, s), QString::fromUtf8(c.enValue));
    EXPECT_EQ(localizedTrafficBlockSubtitle(en, s), QString::fromUtf8(c.enSubtitle));
    EXPECT_EQ(localizedTrafficBlockValue(ru, s), QString::fromUtf8(c.ruValue));
    EXPECT_EQ(localizedTrafficBlockSubtitle(ru, s), QString::fromUtf8(c.ruSubtitle));
  }
  // The status stays at its default, disabled, and the scope text still describes what works
  // without the VPN.
  TrafficBlockStatus lan;
  lan.lanBypassAllowed = true;
  EXPECT_EQ(localizedTrafficBlockScope(ru, lan),
            QString::fromUtf8("Без VPN работает только локальная сеть"));
  EXPECT_EQ(localizedDiagnosticsCapabilityLine(en),
            QStringLiteral("Windows VPN state: service, session and traffic blocking"));
  EXPECT_EQ(localizedDiagnosticsCapabilityLine(ru),
            QString::fromUtf8("состояние VPN в Windows: служба, сессия и блокировка трафика"));
  // The language code is matched regardless of case.
  EXPECT_TRUE(l10n::lookupAppLocalizations(QStringLiteral("RU")).isRussian());
  EXPECT_FALSE(l10n::lookupAppLocalizations(QStringLiteral("en")).isRussian());
  // Another language written in Cyrillic must not fall back to Russian.
  EXPECT_FALSE(l10n::lookupAppLocalizations(QStringLiteral("uk")).isRussian());
}

}  // namespace
}  // namespace qm::client::tunnel
