/*
 * Turns user settings into text under fixed vault keys and back, with a default for what is absent
 * or unreadable. Setters build the text and pass it through store or erase, which also report the
 * write to the pending list when there is one. Loading first reconciles the stored updater state
 * with the running version, then reads the other keys one after another into a snapshot. Each
 * reader has to accept exactly what its setter writes, so the two change together.
 */
#include "client/app/features/preferences/data/settings_repository.hpp"

#include <nlohmann/json.hpp>

#include "client/app/features/preferences/data/pending_settings_writes.hpp"
#include "client/core/json_member.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/value_hash.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::settings {
namespace {

using tunnel::NetworkAutoConnectSuppression;
using tunnel::NetworkTrustPolicy;

QString key(const char* name) {
  return QString::fromLatin1(name);
}

// readBool compares with exactly this "true", so a different spelling here would make every stored
// flag read as false.
QString flagText(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString jsonText(const nlohmann::ordered_json& j) {
  // ordered_json writes members in the order they were added. dump throws on a string that is not
  // valid UTF-8, and in a setter that error reaches the awaiting caller before anything is stored.
  return QString::fromStdString(j.dump());
}

// Parsed JSON, or a discarded value for text that is not JSON.
nlohmann::json parsed(const QString& text) {
  // The last argument turns parse exceptions off. A discarded value is not an object, so the
  // callers' single is_object check covers both broken text and JSON of another kind.
  return nlohmann::json::parse(text.toStdString(), nullptr, false);
}

// The stored record's object, or none when the text is blank, not JSON or
// not an object.
std::optional<nlohmann::ordered_json> storedObject(const std::optional<QString>& text) {
  if (!text || isBlankUnicode(*text)) return std::nullopt;
  return decodeJsonObject(*text);
}

// The wrapper of the stored site rules: exactly `schema_version` 1 and the
// rules themselves.
bool isSiteRulesWrapper(const nlohmann::ordered_json& object) {
  const auto* version = member(object, "schema_version");
  // Compared as a number, so 1 and 1.0 both pass while the string "1" does not.
  if (!version || !version->is_number() || version->get<double>() != 1.0) return false;
  // One unknown member rejects the whole wrapper, and the rules then read as empty; a member added
  // in setLocalSiteRules must be added here as well. A missing local_site_rules passes this loop
  // and is caught by readLocalSiteRules.
  for (const auto& [name, value] : object.items()) {
    if (name != "schema_version" && name != "local_site_rules") return false;
  }
  return true;
}

}  // namespace

QString toName(KillSwitchMode mode) {
  switch (mode) {
    case KillSwitchMode::off:
      return QStringLiteral("off");
    case KillSwitchMode::soft:
      return QStringLiteral("soft");
    case KillSwitchMode::strict:
      return QStringLiteral("strict");
  }
  return QStringLiteral("soft");
}

std::optional<KillSwitchMode> tryKillSwitchModeFromWire(const QString& text) {
  // Matching through toName keeps both directions in step. A new mode must join this list too:
  // otherwise its stored name finds no match and readKillSwitch turns it into soft.
  for (auto m : {KillSwitchMode::off, KillSwitchMode::soft, KillSwitchMode::strict}) {
    if (toName(m) == text) return m;
  }
  return std::nullopt;
}

QString wireName(DesktopCloseAction action) {
  switch (action) {
    case DesktopCloseAction::hideToTray:
      return QStringLiteral("hide_to_tray");
    case DesktopCloseAction::keepWindowVisible:
      return QStringLiteral("keep_visible");
    case DesktopCloseAction::quitApp:
      return QStringLiteral("quit_app");
  }
  return QStringLiteral("hide_to_tray");
}

DesktopCloseAction desktopCloseActionFromWire(const QString& text) {
  const QString wire = trimUnicode(text);
  // As with the kill switch modes, an action left out of this list would be stored under its name
  // but read back as hideToTray.
  for (auto a : {DesktopCloseAction::hideToTray, DesktopCloseAction::keepWindowVisible,
                 DesktopCloseAction::quitApp}) {
    if (wireName(a) == wire) return a;
  }
  return DesktopCloseAction::hideToTray;
}

SettingsSnapshot SettingsSnapshot::copyWith(const SettingsSnapshotChanges& c) const {
  SettingsSnapshot s = *this;
  // These tests ask whether a value was given, not whether it is true, so a given false is
  // applied. Giving killSwitchEnabled as true to a snapshot in strict mode lowers it to soft.
  if (c.killSwitchEnabled) {
    s.killSwitch = *c.killSwitchEnabled ? KillSwitchMode::soft : KillSwitchMode::off;
  } else if (c.killSwitch) {
    s.killSwitch = *c.killSwitch;
  }
  if (c.allowLanAccess) s.allowLanAccess = *c.allowLanAccess;
  if (c.routingMode) s.routingMode = *c.routingMode;
  if (c.appSplitTunnel) s.appSplitTunnel = *c.appSplitTunnel;
  if (c.localSiteRules) s.localSiteRules = *c.localSiteRules;
  if (c.launchOnStartup) s.launchOnStartup = *c.launchOnStartup;
  if (c.startMinimized) s.startMinimized = *c.startMinimized;
  if (c.desktopCloseAction) s.desktopCloseAction = *c.desktopCloseAction;
  if (c.diagnosticsConsent) s.diagnosticsConsent = *c.diagnosticsConsent;
  if (c.autoConnect) s.autoConnect = *c.autoConnect;
  if (c.pushNotifications) s.pushNotifications = *c.pushNotifications;
  if (c.reminder) s.reminder = *c.reminder;
  if (c.desktopUpdaterPreferences) s.desktopUpdaterPreferences = *c.desktopUpdaterPreferences;
  if (c.desktopUpdaterState) s.desktopUpdaterState = *c.desktopUpdaterState;
  return s;
}

std::size_t SettingsSnapshot::hash() const noexcept {
  // Takes the same fields as the defaulted equality. A field that equality ignored must not be
  // added here, or equal snapshots could hash differently.
  return hashAll(killSwitch, allowLanAccess, routingMode, appSplitTunnel, localSiteRules,
                 launchOnStartup, startMinimized, desktopCloseAction, reducedMotion,
                 diagnosticsConsent, autoConnect, networkTrustPolicy, pushNotifications, reminder,
                 desktopUpdaterPreferences, desktopUpdaterState);
}

// Compares three things: the version now running, the one that ran last and the one the update was
// meant to bring. The result is installed, idle or the state unchanged; nothing is stored here,
// load does that.
DesktopUpdaterUxState reconcileDesktopUpdaterPostRelaunchState(const DesktopUpdaterUxState& state,
                                                               const QString& currentVersion) {
  const QString current = trimUnicode(currentVersion);
  if (current.isEmpty()) return state;
  // The first version present wins: the one ready for restart, then the target, then the one the
  // pending release notes belong to.
  std::optional<QString> expected = state.restartReadyVersion;
  if (!expected) expected = state.targetVersion;
  if (!expected && state.pendingReleaseNotes) expected = state.pendingReleaseNotes->version;
  // No restart was awaited and no version change is recorded, so there is nothing to settle. A
  // state without a last run version also leaves here unless its phase is restartReady, and so
  // does not gain one.
  if (state.phase != DesktopUpdaterPhase::restartReady &&
      (!state.lastRunVersion || *state.lastRunVersion == current)) {
    return state;
  }
  // The awaited version is running: with 1.1 ready for restart, 1.0 run last and 1.1 running now,
  // the phase becomes installed. Release notes stay only when they are for 1.1. An absent expected
  // version never equals the current one.
  if (expected == current) {
    const bool notesForCurrent =
        state.pendingReleaseNotes && state.pendingReleaseNotes->version == current;
    return state.copyWith({.phase = DesktopUpdaterPhase::installed,
                           .lastRunVersion = current,
                           .installedVersion = current,
                           .retryAttempt = 0,
                           .clearTargetVersion = true,
                           .clearPendingReleaseNotes = !notesForCurrent,
                           .clearRestartReadyVersion = true,
                           .clearErrorMessage = true,
                           .clearRetryDelayMs = true,
                           .clearNextRetryAt = true});
  }
  // Some other version runs, or no version was awaited at all. With 1.0 run last, 1.2 expected and
  // 1.1 running, the pending update is forgotten and 1.1 becomes the last run version.
  if (state.lastRunVersion != current || !expected) {
    return state.copyWith({.phase = DesktopUpdaterPhase::idle,
                           .lastRunVersion = current,
                           .retryAttempt = 0,
                           .clearTargetVersion = true,
                           .clearPendingReleaseNotes = true,
                           .clearRestartReadyVersion = true,
                           .clearInstalledVersion = true,
                           .clearErrorMessage = true,
                           .clearRetryDelayMs = true,
                           .clearNextRetryAt = true});
  }
  // Only restartReady gets this far, with the same version running as last time and another one
  // expected: 1.0 ran, 1.0 runs again and 1.1 still waits. The state is kept so that the update
  // stays ready for restart.
  return state;
}

SettingsRepository::SettingsRepository(std::shared_ptr<secure_storage::SecureVault> vault,
                                       std::shared_ptr<PendingSettingsWrites> pending)
    : vault_(std::move(vault)), pending_(std::move(pending)) {}

// Setters reach the vault through here or erase, never directly; a direct write would be invisible
// to a quit that waits for pending ones. Without a pending list the caller gets the vault's own
// task.
QCoro::Task<void> SettingsRepository::store(QString key, QString value) {
  auto write = vault_->write(std::move(key), std::move(value));
  return pending_ ? pending_->track(std::move(write)) : std::move(write);
}

QCoro::Task<void> SettingsRepository::erase(QString key) {
  auto write = vault_->deleteKey(std::move(key));
  return pending_ ? pending_->track(std::move(write)) : std::move(write);
}

QCoro::Task<SettingsSnapshot> SettingsRepository::load() {
  const DesktopUpdaterUxState stored = co_await readDesktopUpdaterState();
  const DesktopUpdaterUxState updaterState = reconcileDesktopUpdaterPostRelaunchState(
      stored, QString::fromUtf8(qm::build::kVersion.data(),
                                static_cast<qsizetype>(qm::build::kVersion.size())));
  // Written only when reconciling changed something, so an ordinary load writes nothing. A failure
  // of this write ends the load before any other setting is read.
  if (!(updaterState == stored)) co_await setDesktopUpdaterState(updaterState);

  SettingsSnapshot s;
  // Each read ends before the next begins, and an error from the vault in any of them ends the
  // load without a snapshot.
  s.killSwitch = co_await readKillSwitch();
  s.allowLanAccess = co_await readBool(kAllowLanAccessKey);
  s.routingMode = co_await readRoutingMode();
  s.appSplitTunnel = co_await readAppSplitTunnel();
  s.localSiteRules = co_await readLocalSiteRules();
  s.launchOnStartup = co_await readBool(kLaunchOnStartupKey);
  s.startMinimized = co_await readBool(kStartMinimizedKey);
  s.desktopCloseAction = co_await readDesktopCloseAction();
  s.reducedMotion = co_await readBool(kReducedMotionKey);
  s.diagnosticsConsent = co_await readBool(kDiagnosticsConsentKey);
  // The defaults passed here match the member initialisers of SettingsSnapshot, which promises to
  // equal an empty vault. For this key readAutoConnectEnabled repeats the default, so all three
  // places change together.
  s.autoConnect = co_await readBool(kAutoConnectKey, true);
  s.networkTrustPolicy = co_await loadNetworkTrustPolicy();
  s.pushNotifications = co_await readBool(kPushNotificationsKey, true);
  s.reminder = co_await readBool(kReminderKey, true);
  s.desktopUpdaterPreferences = co_await readDesktopUpdaterPreferences();
  // The reconciled value from above, not a second read.
  s.desktopUpdaterState = updaterState;
  co_return s;
}

QCoro::Task<void> SettingsRepository::setKillSwitch(KillSwitchMode mode) {
  // From the first such write on, readKillSwitch no longer looks at the older on/off key.
  co_await store(key(kKillSwitchModeKey), toName(mode));
}

QCoro::Task<void> SettingsRepository::setKillSwitchEnabled(bool enabled) {
  // Goes through the virtual setter, so an override of setKillSwitch sees this change too.
  // Switching on stores soft even when strict was stored before.
  co_await setKillSwitch(enabled ? KillSwitchMode::soft : KillSwitchMode::off);
}

QCoro::Task<void> SettingsRepository::setAllowLanAccess(bool enabled) {
  co_await writeBool(kAllowLanAccessKey, enabled);
}

QCoro::Task<void> SettingsRepository::setRoutingMode(runtime::RoutingMode mode) {
  co_await store(key(kRoutingModeKey), mode.wireName());
}

QCoro::Task<void> SettingsRepository::setAppSplitTunnel(runtime::AppSplitTunnelConfig config) {
  const runtime::AppSplitTunnelConfig normalized = config.normalizedForAndroid();
  // Taken from the normalised config, since that is the one being stored.
  const bool none = normalized.mode() == runtime::AppSplitTunnelMode::none;
  const runtime::AppSplitTunnelConfig stored =
      normalized.copyWith({}, {}, {}, /*clearPlatformSupportLevel=*/true,
                          /*clearRuleSource=*/!none);
  co_await store(key(kAppSplitTunnelKey), jsonText(stored.toJson()));
}

QCoro::Task<void> SettingsRepository::setLocalSiteRules(runtime::LocalSiteRules rules) {
  nlohmann::ordered_json wrapper = nlohmann::ordered_json::object();
  // isSiteRulesWrapper accepts only version 1; raising the number here alone would make every
  // saved rule set read back as empty.
  wrapper["schema_version"] = 1;
  wrapper["local_site_rules"] = rules.toJson();
  co_await store(key(kLocalSiteRulesKey), jsonText(wrapper));
}

QCoro::Task<void> SettingsRepository::setLaunchOnStartup(bool enabled) {
  co_await writeBool(kLaunchOnStartupKey, enabled);
}

QCoro::Task<void> SettingsRepository::setStartMinimized(bool enabled) {
  co_await writeBool(kStartMinimizedKey, enabled);
}

QCoro::Task<void> SettingsRepository::setPushNotifications(bool enabled) {
  co_await writeBool(kPushNotificationsKey, enabled);
}

QCoro::Task<void> SettingsRepository::setReminder(bool enabled) {
  co_await writeBool(kReminderKey, enabled);
}

QCoro::Task<void> SettingsRepository::setDesktopCloseAction(DesktopCloseAction action) {
  co_await store(key(kDesktopCloseActionKey), wireName(action));
}

QCoro::Task<bool> SettingsRepository::readDiagnosticsConsent() {
  co_return co_await readBool(kDiagnosticsConsentKey);
}

QCoro::Task<void> SettingsRepository::setDiagnosticsConsent(bool consent) {
  co_await writeBool(kDiagnosticsConsentKey, consent);
}

QCoro::Task<bool> SettingsRepository::isDiagnosticsCleanupPending() {
  co_return co_await readBool(kDiagnosticsCleanupPendingKey);
}

QCoro::Task<void> SettingsRepository::setDiagnosticsCleanupPending(bool pending) {
  co_await writeBool(kDiagnosticsCleanupPendingKey, pending);
}

QCoro::Task<bool> SettingsRepository::readAutoConnectEnabled() {
  co_return co_await readBool(kAutoConnectKey, true);
}

QCoro::Task<void> SettingsRepository::setAutoConnect(bool enabled) {
  co_await writeBool(kAutoConnectKey, enabled);
  // Switching on leaves the armed flag as it is; within this class only markAutoConnectArmed sets
  // it.
  if (!enabled) co_await clearAutoConnectArmed();
}

QCoro::Task<bool> SettingsRepository::isAutoConnectArmed() {
  co_return co_await readBool(kAutoConnectArmedKey);
}

QCoro::Task<void> SettingsRepository::markAutoConnectArmed() {
  co_await writeBool(kAutoConnectArmedKey, true);
}

QCoro::Task<void> SettingsRepository::clearAutoConnectArmed() {
  // The key stays with "false" in it, which isAutoConnectArmed reads the same as an absent key.
  co_await writeBool(kAutoConnectArmedKey, false);
}

QCoro::Task<NetworkTrustPolicy> SettingsRepository::loadNetworkTrustPolicy() {
  const auto text = co_await vault_->read(key(kNetworkTrustPolicyKey));
  if (!text) co_return NetworkTrustPolicy{};
  const nlohmann::json document = parsed(*text);
  if (!document.is_object()) co_return NetworkTrustPolicy{};
  co_return NetworkTrustPolicy::fromJson(document);
}

QCoro::Task<void> SettingsRepository::setNetworkTrustPolicy(NetworkTrustPolicy policy) {
  co_await store(key(kNetworkTrustPolicyKey), jsonText(policy.toJson()));
}

QCoro::Task<std::optional<NetworkAutoConnectSuppression>>
SettingsRepository::loadNetworkAutoConnectSuppression() {
  const auto text = co_await vault_->read(key(kNetworkAutoConnectSuppressionKey));
  if (!text) co_return std::nullopt;
  const nlohmann::json document = parsed(*text);
  // Unlike the trust policy, absent and unreadable differ here. Returning none for damaged text
  // would lift the suppression, so a record is given instead.
  if (!document.is_object()) co_return NetworkAutoConnectSuppression{};
  co_return NetworkAutoConnectSuppression::fromJson(document);
}

QCoro::Task<void> SettingsRepository::setNetworkAutoConnectSuppression(
    NetworkAutoConnectSuppression record) {
  co_await store(key(kNetworkAutoConnectSuppressionKey), jsonText(record.toJson()));
}

QCoro::Task<void> SettingsRepository::clearNetworkAutoConnectSuppression() {
  // The key has to go: text left under it that does not parse would read back as a record, not as
  // none.
  co_await erase(key(kNetworkAutoConnectSuppressionKey));
}

QCoro::Task<void> SettingsRepository::setDesktopUpdaterPreferences(
    DesktopUpdaterPreferences preferences) {
  // copyWith with its own skipped version trims it.
  const DesktopUpdaterPreferences stored =
      preferences.copyWith({}, {}, {}, preferences.skippedVersion);
  // The record is written first; if that fails, the separate key is left untouched.
  co_await store(key(kDesktopUpdaterPreferencesKey), jsonText(stored.toJson()));
  if (stored.skippedVersion && !stored.skippedVersion->isEmpty()) {
    co_await store(key(kClientUpdateIgnoredVersionKey), *stored.skippedVersion);
  } else {
    // Needed because readDesktopUpdaterPreferences falls back to this key when the record names no
    // version. If 1.2 was skipped and then cleared, a leftover "1.2" here would bring the skip
    // back on the next read.
    co_await erase(key(kClientUpdateIgnoredVersionKey));
  }
}

QCoro::Task<void> SettingsRepository::setDesktopUpdaterState(DesktopUpdaterUxState state) {
  co_await store(key(kDesktopUpdaterUxStateKey), jsonText(state.toJson()));
}

QCoro::Task<bool> SettingsRepository::readBool(const char* name, bool defaultValue) {
  const auto text = co_await vault_->read(key(name));
  if (!text) co_return defaultValue;
  // Exactly "true"; any other stored text is false, whatever the default.
  co_return *text == QLatin1String("true");
}

QCoro::Task<void> SettingsRepository::writeBool(const char* name, bool value) {
  co_await store(key(name), flagText(value));
}

QCoro::Task<KillSwitchMode> SettingsRepository::readKillSwitch() {
  const auto mode = co_await vault_->read(key(kKillSwitchModeKey));
  // A present key decides alone, even with unknown text: "Strict" does not match exactly, gives
  // soft, and the older key is not consulted.
  if (mode) co_return tryKillSwitchModeFromWire(*mode).value_or(KillSwitchMode::soft);
  // Builds before the three modes stored only whether the kill switch was on.
  const auto legacy = co_await vault_->read(key(kLegacyKillSwitchEnabledKey));
  // An absent value compares unequal to "false", so only that exact text switches the kill switch
  // off; absent or other text gives soft.
  co_return legacy == QStringLiteral("false") ? KillSwitchMode::off : KillSwitchMode::soft;
}

QCoro::Task<runtime::RoutingMode> SettingsRepository::readRoutingMode() {
  const auto text = co_await vault_->read(key(kRoutingModeKey));
  // Must stay equal to the name setRoutingMode stores for this mode, or the choice would come back
  // as smartTunnel. Absent and unknown text give smartTunnel as well.
  if (text && trimUnicode(*text) == QLatin1String("full_tunnel")) {
    co_return runtime::RoutingMode::fullTunnel;
  }
  co_return runtime::RoutingMode::smartTunnel;
}

QCoro::Task<runtime::AppSplitTunnelConfig> SettingsRepository::readAppSplitTunnel() {
  const auto object = storedObject(co_await vault_->read(key(kAppSplitTunnelKey)));
  // Absent, blank or non-object text ends here; an object that fromJson rejects ends in the same
  // empty config below.
  if (!object) co_return runtime::AppSplitTunnelConfig::empty();
  auto config = runtime::AppSplitTunnelConfig::fromJson(*object);
  co_return config ? *config : runtime::AppSplitTunnelConfig::empty();
}

QCoro::Task<runtime::LocalSiteRules> SettingsRepository::readLocalSiteRules() {
  const auto text = co_await vault_->read(key(kLocalSiteRulesKey));
  if (!text) co_return runtime::LocalSiteRules::empty();
  const auto object = decodeJsonObject(*text);
  if (!object || !isSiteRulesWrapper(*object)) co_return runtime::LocalSiteRules::empty();
  const auto* inner = member(*object, "local_site_rules");
  if (!inner) co_return runtime::LocalSiteRules::empty();
  // Only the inner value is decoded, as the version was checked on the wrapper. A failure at any
  // step so far, or in this decoding, gives the empty rules and no error.
  auto rules = runtime::LocalSiteRules::fromJson(*inner);
  co_return rules ? *rules : runtime::LocalSiteRules::empty();
}

QCoro::Task<DesktopCloseAction> SettingsRepository::readDesktopCloseAction() {
  const auto text = co_await vault_->read(key(kDesktopCloseActionKey));
  if (!text || isBlankUnicode(*text)) co_return DesktopCloseAction::hideToTray;
  co_return desktopCloseActionFromWire(*text);
}

QCoro::Task<DesktopUpdaterPreferences> SettingsRepository::readDesktopUpdaterPreferences() {
  const auto stored = co_await vault_->read(key(kDesktopUpdaterPreferencesKey));
  const auto ignored = co_await vault_->read(key(kClientUpdateIgnoredVersionKey));
  const auto object = storedObject(stored);
  DesktopUpdaterPreferences preferences =
      object ? DesktopUpdaterPreferences::fromJson(*object) : DesktopUpdaterPreferences{};
  // The record wins, and the separate key only fills a gap: 1.3 in the record and 1.4 in the key
  // give 1.3, while no version in the record and " 1.4 " in the key give 1.4. A blank key counts
  // as none.
  if (!preferences.skippedVersion && ignored) {
    const QString version = trimUnicode(*ignored);
    if (!version.isEmpty()) preferences.skippedVersion = version;
  }
  co_return preferences;
}

QCoro::Task<DesktopUpdaterUxState> SettingsRepository::readDesktopUpdaterState() {
  // Gives the state as stored; reconciling it with the running version is left to load.
  const auto object = storedObject(co_await vault_->read(key(kDesktopUpdaterUxStateKey)));
  co_return object ? DesktopUpdaterUxState::fromJson(*object) : DesktopUpdaterUxState{};
}

const Provider<std::shared_ptr<SettingsRepository>> settingsRepositoryProvider{
    "settingsRepositoryProvider", [](Ref ref) -> std::shared_ptr<SettingsRepository> {
      // Its writes count as under way until they end, for a quit to wait on.
      return std::make_shared<SettingsRepository>(ref.watch(secure_storage::secureVaultProvider),
                                                  ref.read(pendingSettingsWritesProvider));
    }};

}  // namespace qm::client::settings
