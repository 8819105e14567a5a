#pragma once
// Every user setting of the client, kept in the secure vault as one string
// per key ("true"/"false" for flags, JSON objects for records), and the
// snapshot of all of them at once. Whoever needs a setting loads the whole
// snapshot afresh; the repository keeps no copy of its own. A repeated load
// costs no keyring round trip all the same: the process's vault remembers
// what went through it (client/secure_storage/caching_secure_vault.hpp),
// and every writer of these keys writes through that one vault. Beside the
// snapshot the repository keeps the auto-connect armed flag, the network
// auto-connect suppression record, the diagnostics-cleanup-pending flag and
// the standalone ignored update version that it mirrors into the updater
// preferences.
//
// Unreadable stored values read as their defaults; a failure of the vault
// itself reaches the caller unchanged.

#include <QString>

#include <cstddef>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/runtime/app_split_tunnel_config.hpp"
#include "client/app/core/runtime/local_site_rules.hpp"
#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/physical_network_snapshot.hpp"
#include "client/app/features/preferences/data/pending_settings_writes.hpp"
#include "client/app/features/updates/domain/desktop_updater_state.hpp"
#include "client/core/provider.hpp"

namespace qm::client::secure_storage {
class SecureVault;
}

namespace qm::client::settings {

enum class KillSwitchMode { off, soft, strict };

// "off", "soft" or "strict": the stored and wire form.
QString toName(KillSwitchMode mode);
// The mode whose name equals the text exactly (no trimming, case-sensitive).
std::optional<KillSwitchMode> tryKillSwitchModeFromWire(const QString& text);

// What the window's close button does.
enum class DesktopCloseAction { hideToTray, keepWindowVisible, quitApp };

// "hide_to_tray", "keep_visible", "quit_app".
QString wireName(DesktopCloseAction action);
// Trimmed, then compared exactly; any other text gives hideToTray.
DesktopCloseAction desktopCloseActionFromWire(const QString& text);

inline constexpr char kKillSwitchModeKey[] = "qm_kill_switch_mode";
// Read only while the mode key is absent; never written.
inline constexpr char kLegacyKillSwitchEnabledKey[] = "qm_kill_switch_enabled";
inline constexpr char kAllowLanAccessKey[] = "qm_allow_lan_access";
inline constexpr char kRoutingModeKey[] = "qm_routing_mode";
inline constexpr char kAppSplitTunnelKey[] = "qm_app_split_tunnel";
inline constexpr char kLocalSiteRulesKey[] = "qm_local_site_rules";
inline constexpr char kLaunchOnStartupKey[] = "qm_launch_on_startup";
inline constexpr char kStartMinimizedKey[] = "qm_start_minimized";
inline constexpr char kDesktopCloseActionKey[] = "qm_desktop_close_action";
inline constexpr char kReducedMotionKey[] = "qm_reduced_motion";
inline constexpr char kDiagnosticsConsentKey[] = "qm_diagnostics_consent";
inline constexpr char kDiagnosticsCleanupPendingKey[] = "qm_diagnostics_cleanup_pending";
inline constexpr char kAutoConnectKey[] = "qm_auto_connect";
inline constexpr char kAutoConnectArmedKey[] = "qm_auto_connect_armed";
inline constexpr char kNetworkTrustPolicyKey[] = "qm_network_trust_policy_v1";
inline constexpr char kNetworkAutoConnectSuppressionKey[] =
    "qm_network_auto_connect_suppression_v1";
inline constexpr char kPushNotificationsKey[] = "qm_push_notifications";
inline constexpr char kReminderKey[] = "qm_reminder";
inline constexpr char kDesktopUpdaterPreferencesKey[] = "qm_desktop_updater_preferences";
inline constexpr char kClientUpdateIgnoredVersionKey[] = "qm_client_update_ignored_version";
inline constexpr char kDesktopUpdaterUxStateKey[] = "qm_desktop_updater_ux_state";

// What SettingsSnapshot::copyWith changes; an absent value keeps the field.
// killSwitchEnabled, when given, wins over killSwitch (true: soft, false: off).
struct SettingsSnapshotChanges {
  std::optional<bool> allowLanAccess{};
  std::optional<runtime::AppSplitTunnelConfig> appSplitTunnel{};
  std::optional<bool> autoConnect{};
  std::optional<DesktopCloseAction> desktopCloseAction{};
  std::optional<DesktopUpdaterPreferences> desktopUpdaterPreferences{};
  std::optional<DesktopUpdaterUxState> desktopUpdaterState{};
  std::optional<bool> diagnosticsConsent{};
  std::optional<KillSwitchMode> killSwitch{};
  std::optional<bool> killSwitchEnabled{};
  std::optional<bool> launchOnStartup{};
  std::optional<runtime::LocalSiteRules> localSiteRules{};
  std::optional<bool> pushNotifications{};
  std::optional<bool> reminder{};
  std::optional<runtime::RoutingMode> routingMode{};
  std::optional<bool> startMinimized{};
};

// All user settings at once. The default value is what an empty vault reads as.
struct SettingsSnapshot {
  KillSwitchMode killSwitch = KillSwitchMode::soft;
  bool allowLanAccess = false;
  runtime::RoutingMode routingMode = runtime::RoutingMode::smartTunnel;
  runtime::AppSplitTunnelConfig appSplitTunnel = runtime::AppSplitTunnelConfig::empty();
  runtime::LocalSiteRules localSiteRules = runtime::LocalSiteRules::empty();
  bool launchOnStartup = false;
  bool startMinimized = false;
  DesktopCloseAction desktopCloseAction = DesktopCloseAction::hideToTray;
  bool reducedMotion = false;
  bool diagnosticsConsent = false;
  bool autoConnect = true;
  tunnel::NetworkTrustPolicy networkTrustPolicy{};
  bool pushNotifications = true;
  bool reminder = true;
  DesktopUpdaterPreferences desktopUpdaterPreferences{};
  DesktopUpdaterUxState desktopUpdaterState{};

  // reducedMotion and networkTrustPolicy are always carried over.
  SettingsSnapshot copyWith(const SettingsSnapshotChanges& changes) const;
  std::size_t hash() const noexcept;
  bool operator==(const SettingsSnapshot&) const = default;
};

// The updater state as the running version sees it after a relaunch: the
// update it waited for landed (installed), or another version runs (idle).
DesktopUpdaterUxState reconcileDesktopUpdaterPostRelaunchState(const DesktopUpdaterUxState& state,
                                                               const QString& currentVersion);

class SettingsRepository {
 public:
  // With `pending`, every write and deletion counts there as under way until
  // it ends (a quit waits for them).
  explicit SettingsRepository(std::shared_ptr<secure_storage::SecureVault> vault,
                              std::shared_ptr<PendingSettingsWrites> pending = {});
  virtual ~SettingsRepository() = default;
  SettingsRepository(const SettingsRepository&) = delete;
  SettingsRepository& operator=(const SettingsRepository&) = delete;

  // Reads one key at a time: first the updater state, reconciled with the
  // build's version and written back when that changed it, then the rest.
  virtual QCoro::Task<SettingsSnapshot> load();
  virtual QCoro::Task<void> setKillSwitch(KillSwitchMode mode);
  QCoro::Task<void> setKillSwitchEnabled(bool enabled);
  QCoro::Task<void> setAllowLanAccess(bool enabled);
  virtual QCoro::Task<void> setRoutingMode(runtime::RoutingMode mode);
  // Normalised; the platform support level is dropped, and the rule source
  // too unless the mode is none.
  QCoro::Task<void> setAppSplitTunnel(runtime::AppSplitTunnelConfig config);
  QCoro::Task<void> setLocalSiteRules(runtime::LocalSiteRules rules);
  QCoro::Task<void> setLaunchOnStartup(bool enabled);
  QCoro::Task<void> setStartMinimized(bool enabled);
  QCoro::Task<void> setPushNotifications(bool enabled);
  QCoro::Task<void> setReminder(bool enabled);
  QCoro::Task<void> setDesktopCloseAction(DesktopCloseAction action);
  QCoro::Task<bool> readDiagnosticsConsent();
  QCoro::Task<void> setDiagnosticsConsent(bool consent);
  QCoro::Task<bool> isDiagnosticsCleanupPending();
  QCoro::Task<void> setDiagnosticsCleanupPending(bool pending);
  QCoro::Task<bool> readAutoConnectEnabled();
  // Switching off also clears the armed flag (not reached when the first
  // write fails).
  QCoro::Task<void> setAutoConnect(bool enabled);
  QCoro::Task<bool> isAutoConnectArmed();
  QCoro::Task<void> markAutoConnectArmed();
  QCoro::Task<void> clearAutoConnectArmed();
  // Absent, not a JSON object or undecodable: the empty policy.
  QCoro::Task<tunnel::NetworkTrustPolicy> loadNetworkTrustPolicy();
  QCoro::Task<void> setNetworkTrustPolicy(tunnel::NetworkTrustPolicy policy);
  // Absent: none. Any other JSON value, or text that is not JSON: the empty
  // record, which blocks every network until it is replaced or cleared.
  QCoro::Task<std::optional<tunnel::NetworkAutoConnectSuppression>>
  loadNetworkAutoConnectSuppression();
  QCoro::Task<void> setNetworkAutoConnectSuppression(tunnel::NetworkAutoConnectSuppression record);
  QCoro::Task<void> clearNetworkAutoConnectSuppression();
  // Also writes the skipped version under its own key, or deletes that key
  // when there is none.
  QCoro::Task<void> setDesktopUpdaterPreferences(DesktopUpdaterPreferences preferences);
  QCoro::Task<void> setDesktopUpdaterState(DesktopUpdaterUxState state);

 private:
  QCoro::Task<bool> readBool(const char* key, bool defaultValue = false);
  QCoro::Task<void> writeBool(const char* key, bool value);
  QCoro::Task<KillSwitchMode> readKillSwitch();
  QCoro::Task<runtime::RoutingMode> readRoutingMode();
  QCoro::Task<runtime::AppSplitTunnelConfig> readAppSplitTunnel();
  QCoro::Task<runtime::LocalSiteRules> readLocalSiteRules();
  QCoro::Task<DesktopCloseAction> readDesktopCloseAction();
  QCoro::Task<DesktopUpdaterPreferences> readDesktopUpdaterPreferences();
  QCoro::Task<DesktopUpdaterUxState> readDesktopUpdaterState();

  QCoro::Task<void> store(QString key, QString value);
  QCoro::Task<void> erase(QString key);

  std::shared_ptr<secure_storage::SecureVault> vault_;
  std::shared_ptr<PendingSettingsWrites> pending_;
};

// One repository over the secure vault, made again when the vault changes.
extern const Provider<std::shared_ptr<SettingsRepository>> settingsRepositoryProvider;

}  // namespace qm::client::settings
