/*
 * Checks how a settings repository turns stored strings into a SettingsSnapshot, what its setters
 * write, and which failures reach the caller. Most tests build a fresh Fixture, seed its in-memory
 * vault or make it fail, run the repository's coroutines to their end with runTask, and compare
 * whole snapshots. Expected snapshots start from the defaults, so a test names only what differs
 * from them. Many stored keys are spelled out as literals, so changing a key's text fails here.
 * Reconciliation, copyWith and the enum wire forms are called directly, without a vault.
 */
#include "client/app/features/preferences/data/settings_repository.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::settings {
namespace {

using client::testing::runTask;
using runtime::RoutingMode;
using secure_storage::SecureStorageException;
using secure_storage::testing::MemoryVault;
using secure_storage::testing::VaultOp;
using Stored = std::map<QString, QString>;

// The length is passed along with data(), so the conversion does not rely on a terminating zero.
// Trimming matches the reconciled state, which holds the version without blanks.
QString running() {
  return QString::fromUtf8(qm::build::kVersion.data(),
                           static_cast<qsizetype>(qm::build::kVersion.size()))
      .trimmed();
}

// The result of fromText is dereferenced unchecked, so the literal must stay one that it accepts.
runtime::LocalSiteRules siteRules() {
  return *runtime::LocalSiteRules::fromText(QStringLiteral("site.example"),
                                            runtime::LocalSiteRulesMode::exceptions);
}

// Ordered JSON keeps schema_version ahead of local_site_rules. That order matters:
// WrittenSettingsReadBack compares the stored text with this function's output character for
// character.
QString siteRulesWrapper(int schemaVersion, bool extraKey) {
  nlohmann::ordered_json j{{"schema_version", schemaVersion},
                           {"local_site_rules", siteRules().toJson()}};
  // With this key the wrapper has three keys, and the loader is expected to refuse it although the
  // other two are valid.
  if (extraKey) j["note"] = "x";
  return QString::fromStdString(j.dump());
}

// The vault is declared first because members are initialised in declaration order and the
// repository is built from it. The test keeps its own pointer to seed values and inject failures
// behind the repository's back.
struct Fixture {
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  SettingsRepository repository{vault};
};

// Loads each set of stored strings from its own vault and compares the result with the defaults as
// edited by the case. Where a case has an empty edit, the stored value must have no effect on the
// snapshot.
TEST(SettingsRepositoryTest, StoredValuesReadByTheirRules) {
  struct Case {
    const char* name;
    Stored stored;
    // Edits a default snapshot into the expected one.
    std::function<void(SettingsSnapshot&)> expect;
  };
  const auto runningVersion = running();
  // Blanks are treated differently by key: " full_tunnel " and " quit_app " are trimmed and
  // accepted, while " off " as a kill-switch mode is not. That last case also stores the legacy
  // flag as "false" and still expects the default, so a mode that is present but unreadable does
  // not hand over to the legacy key. The legacy flag itself turns the switch off only for "false",
  // not for "0".
  const std::vector<Case> cases = {
      {"nothing stored", {}, [](SettingsSnapshot&) {}},
      {"legacy kill switch false",
       {{"qm_kill_switch_enabled", "false"}},
       [](SettingsSnapshot& s) { s.killSwitch = KillSwitchMode::off; }},
      {"legacy kill switch zero", {{"qm_kill_switch_enabled", "0"}}, [](SettingsSnapshot&) {}},
      {"mode wins over legacy",
       {{"qm_kill_switch_mode", "strict"}, {"qm_kill_switch_enabled", "false"}},
       [](SettingsSnapshot& s) { s.killSwitch = KillSwitchMode::strict; }},
      {"mode in capitals", {{"qm_kill_switch_mode", "Strict"}}, [](SettingsSnapshot&) {}},
      {"mode with blanks",
       {{"qm_kill_switch_mode", " off "}, {"qm_kill_switch_enabled", "false"}},
       [](SettingsSnapshot&) {}},
      {"routing with blanks",
       {{"qm_routing_mode", " full_tunnel "}},
       [](SettingsSnapshot& s) { s.routingMode = RoutingMode::fullTunnel; }},
      {"routing in capitals", {{"qm_routing_mode", "FULL_TUNNEL"}}, [](SettingsSnapshot&) {}},
      {"flags only exactly true",
       {{"qm_auto_connect", "True"},
        {"qm_push_notifications", "yes"},
        {"qm_allow_lan_access", "true"},
        {"qm_reduced_motion", "true"},
        {"qm_allow_lan", "true"}},
       [](SettingsSnapshot& s) {
         // A stored flag that is not exactly "true" reads as false: "True" here and "yes" below.
         // It does not fall back to the default, as an unknown routing mode does.
         s.autoConnect = false;
         s.pushNotifications = false;
         s.allowLanAccess = true;
         s.reducedMotion = true;
       }},
      {"site rules in their wrapper",
       {{"qm_local_site_rules", siteRulesWrapper(1, false)}},
       [](SettingsSnapshot& s) { s.localSiteRules = siteRules(); }},
      {"site rules of schema 2",
       {{"qm_local_site_rules", siteRulesWrapper(2, false)}},
       [](SettingsSnapshot&) {}},
      {"site rules with a third key",
       {{"qm_local_site_rules", siteRulesWrapper(1, true)}},
       [](SettingsSnapshot&) {}},
      {"site rules not JSON", {{"qm_local_site_rules", "{"}}, [](SettingsSnapshot&) {}},
      {"split tunnel not an object", {{"qm_app_split_tunnel", "[]"}}, [](SettingsSnapshot&) {}},
      {"close action with blanks",
       {{"qm_desktop_close_action", " quit_app "}},
       [](SettingsSnapshot& s) { s.desktopCloseAction = DesktopCloseAction::quitApp; }},
      {"close action unknown", {{"qm_desktop_close_action", "minimize"}}, [](SettingsSnapshot&) {}},
      {"trust policy not an object",
       {{"qm_network_trust_policy_v1", "[1]"}},
       [](SettingsSnapshot&) {}},
      {"ignored version fills the preferences",
       {{"qm_desktop_updater_preferences", R"({"auto_check":false})"},
        {"qm_client_update_ignored_version", " 9.9.9 "}},
       [](SettingsSnapshot& s) {
         s.desktopUpdaterPreferences.autoCheck = false;
         // The standalone key is trimmed from " 9.9.9 " to "9.9.9" and used because the
         // preferences JSON names no skipped version of its own.
         s.desktopUpdaterPreferences.skippedVersion = QStringLiteral("9.9.9");
       }},
      {"preferences' own skipped version wins",
       {{"qm_desktop_updater_preferences", R"({"skipped_version":"2.0.0"})"},
        {"qm_client_update_ignored_version", "9.9.9"}},
       [](SettingsSnapshot& s) {
         s.desktopUpdaterPreferences.skippedVersion = QStringLiteral("2.0.0");
       }},
      {"updater state not JSON",
       {{"qm_desktop_updater_ux_state", "nope"}},
       [](SettingsSnapshot&) {}},
      {"keys of earlier development builds are not read",
       {{"qm_allow_lan", "true"},
        {"qm_local_site_rules_v1", siteRulesWrapper(1, false)},
        {"qm_app_split_tunnel_v1", R"({"mode":"exclude_only","packages":["org.example.app"]})"}},
       [](SettingsSnapshot&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vault for each case, so no value stored by one case can reach the next.
    Fixture f;
    f.vault->values = c.stored;
    SettingsSnapshot expected;
    c.expect(expected);
    const SettingsSnapshot loaded = runTask(f.repository.load());
    EXPECT_EQ(loaded, expected);
    // Snapshots that compare equal must also hash alike, whichever stored text they came from.
    EXPECT_EQ(loaded.hash(), expected.hash());
    // Reading never writes, and the legacy key is left as it was.
    EXPECT_EQ(f.vault->values, c.stored);
  }
}

// Seeds the state through the setter, so the stored text is the repository's own form. The first
// load reconciles and rewrites it; the second runs with writes of that key made to fail.
TEST(SettingsRepositoryTest, TheUpdaterStateIsReconciledAndWrittenBackOnlyWhenItChanged) {
  const QString current = running();
  Fixture f;
  // The state just after a relaunch into an update: the version that was waiting for a restart is
  // the one now running, while the last run is still recorded as 0.0.1.
  DesktopUpdaterUxState waiting;
  waiting.phase = DesktopUpdaterPhase::restartReady;
  waiting.restartReadyVersion = current;
  waiting.lastRunVersion = QStringLiteral("0.0.1");
  waiting.reconnectAfterUpdate = true;
  runTask(f.repository.setDesktopUpdaterState(waiting));

  const SettingsSnapshot loaded = runTask(f.repository.load());
  // Built from the defaults, so restartReadyVersion must be gone after reconciliation, while
  // reconnectAfterUpdate must be carried over.
  DesktopUpdaterUxState installed;
  installed.phase = DesktopUpdaterPhase::installed;
  installed.lastRunVersion = current;
  installed.installedVersion = current;
  installed.reconnectAfterUpdate = true;
  EXPECT_EQ(loaded.desktopUpdaterState, installed);
  // The stored text is compared exactly, so the load must save the same reconciled state that it
  // returned.
  const QString rewritten = f.vault->values.at(QString::fromLatin1(kDesktopUpdaterUxStateKey));
  EXPECT_EQ(rewritten, QString::fromStdString(installed.toJson().dump()));

  // Already reconciled: the next load writes nothing.
  f.vault->failAlways(VaultOp::write, QString::fromLatin1(kDesktopUpdaterUxStateKey));
  // Reconciling its own output changes nothing, so the result stays the same from one load to the
  // next.
  EXPECT_EQ(runTask(f.repository.load()).desktopUpdaterState, installed);
}

// Calls the reconciliation directly with a chosen running version, so the comparisons use fixed
// numbers instead of the build's own version.
TEST(SettingsRepositoryTest, ReconciliationAfterARelaunch) {
  struct Case {
    const char* name;
    DesktopUpdaterUxState state;
    QString current;
    std::function<void(DesktopUpdaterUxState&)> expect;  // on the given state
  };
  // No restart-ready version is set here. The only mention of 1.1.0 is in the pending notes, and
  // running " 1.1.0 ", blanks and all, must still end as installed.
  DesktopUpdaterUxState notes;
  notes.phase = DesktopUpdaterPhase::restartReady;
  notes.lastRunVersion = QStringLiteral("1.0.0");
  notes.pendingReleaseNotes =
      DesktopUpdaterPendingReleaseNotes{QStringLiteral("1.1.0"), QStringLiteral("Fixes")};
  // An update from 1.0.0 to 1.1.0 that stopped with an error after retries.
  DesktopUpdaterUxState failed;
  failed.phase = DesktopUpdaterPhase::error;
  failed.lastRunVersion = QStringLiteral("1.0.0");
  failed.targetVersion = QStringLiteral("1.1.0");
  failed.errorMessage = QStringLiteral("broken");
  failed.errorKind = DesktopUpdaterErrorKind::disk;
  failed.retryAttempt = 3;
  // The copy keeps lastRunVersion 1.0.0 and targetVersion 1.1.0; the lines below undo only the
  // error, which leaves an update that waits for its restart.
  DesktopUpdaterUxState staged = failed;
  staged.phase = DesktopUpdaterPhase::restartReady;
  staged.errorMessage.reset();
  staged.errorKind = DesktopUpdaterErrorKind::unknown;
  staged.retryAttempt = 0;
  // The last three cases expect the state untouched: the old version still runs, with or without a
  // staged update, or the running version is blank and there is nothing to compare with.
  const std::vector<Case> cases = {
      {"notes of the version now running are kept", notes, QStringLiteral(" 1.1.0 "),
       [](DesktopUpdaterUxState& s) {
         // Only these three fields change. The edit starts from the given state, so the pending
         // release notes must survive for the version they describe.
         s.phase = DesktopUpdaterPhase::installed;
         s.lastRunVersion = QStringLiteral("1.1.0");
         s.installedVersion = QStringLiteral("1.1.0");
       }},
      {"another version now runs", failed, QStringLiteral("1.0.5"),
       [](DesktopUpdaterUxState& s) {
         // 1.0.5 is neither the last run 1.0.0 nor the target 1.1.0, so the old attempt no longer
         // applies: target, error and retry count are dropped and only the new last run is
         // recorded.
         s = DesktopUpdaterUxState{};
         s.lastRunVersion = QStringLiteral("1.0.5");
       }},
      {"same version, nothing staged", failed, QStringLiteral("1.0.0"),
       [](DesktopUpdaterUxState&) {}},
      {"staged, still the old version", staged, QStringLiteral("1.0.0"),
       [](DesktopUpdaterUxState&) {}},
      {"no running version", staged, QStringLiteral("  "), [](DesktopUpdaterUxState&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopUpdaterUxState expected = c.state;
    c.expect(expected);
    EXPECT_EQ(reconcileDesktopUpdaterPostRelaunchState(c.state, c.current), expected);
  }
}

// Writes through the setters, reads everything back with one load, then checks some raw strings in
// the vault. The raw checks catch a change of format that the setters and load would share and so
// hide from each other.
TEST(SettingsRepositoryTest, WrittenSettingsReadBack) {
  Fixture f;
  auto& r = f.repository;
  runTask(r.setKillSwitchEnabled(false));
  runTask(r.setAllowLanAccess(true));
  runTask(r.setRoutingMode(RoutingMode::fullTunnel));
  const auto apps = runtime::AppSplitTunnelConfig::make(
      runtime::AppSplitTunnelMode::excludeOnly, {QStringLiteral("org.example.app")}, {}, {},
      QStringLiteral("full"), QStringLiteral("user"));
  runTask(r.setAppSplitTunnel(apps));
  runTask(r.setLocalSiteRules(siteRules()));
  runTask(r.setLaunchOnStartup(true));
  runTask(r.setStartMinimized(true));
  runTask(r.setDesktopCloseAction(DesktopCloseAction::keepWindowVisible));
  runTask(r.setPushNotifications(false));
  runTask(r.setReminder(false));
  DesktopUpdaterPreferences preferences;
  preferences.remindOnUpdate = false;
  // The blanks are deliberate: both stored copies and the loaded value must be "3.0.0".
  preferences.skippedVersion = QStringLiteral(" 3.0.0 ");
  runTask(r.setDesktopUpdaterPreferences(preferences));
  const tunnel::NetworkTrustPolicy policy({tunnel::PhysicalNetworkType::ethernet}, {});
  runTask(r.setNetworkTrustPolicy(policy));

  // Both killSwitch and killSwitchEnabled are given: the flag wins over the mode, so strict with
  // false gives off, which is what the setter stored. The designated initialisers must follow the
  // declaration order of the fields.
  SettingsSnapshot expected = SettingsSnapshot{}.copyWith({
      .allowLanAccess = true,
      // The support level and, with a mode other than none, the rule source
      // are not stored.
      .appSplitTunnel = apps.normalizedForAndroid().copyWith({}, {}, {}, true, true),
      .desktopCloseAction = DesktopCloseAction::keepWindowVisible,
      .desktopUpdaterPreferences = preferences.copyWith({}, {}, {}, QStringLiteral("3.0.0")),
      .killSwitch = KillSwitchMode::strict,
      .killSwitchEnabled = false,
      .launchOnStartup = true,
      .localSiteRules = siteRules(),
      .pushNotifications = false,
      .reminder = false,
      .routingMode = RoutingMode::fullTunnel,
      .startMinimized = true,
  });
  expected.networkTrustPolicy = policy;
  expected.desktopUpdaterPreferences.skippedVersion = QStringLiteral("3.0.0");
  EXPECT_EQ(runTask(r.load()), expected);
  const auto& v = f.vault->values;
  // The boolean setter stores a mode: false becomes "off" under the mode key.
  EXPECT_EQ(v.at(QStringLiteral("qm_kill_switch_mode")), QStringLiteral("off"));
  EXPECT_EQ(v.at(QStringLiteral("qm_allow_lan_access")), QStringLiteral("true"));
  // The skipped version is stored twice, here and inside the preferences JSON below, so the two
  // have to be kept in step.
  EXPECT_EQ(v.at(QStringLiteral("qm_client_update_ignored_version")), QStringLiteral("3.0.0"));
  // An exact text, so it fixes the key order too. Fields the test never set, such as the interval
  // of 6 hours, are written out with their defaults.
  EXPECT_EQ(v.at(QStringLiteral("qm_desktop_updater_preferences")),
            QStringLiteral(R"({"auto_check":true,"check_interval_hours":6,"auto_install":true,)"
                           R"("remind_on_update":false,"skipped_version":"3.0.0"})"));
  EXPECT_EQ(v.at(QStringLiteral("qm_local_site_rules")), siteRulesWrapper(1, false));

  // Preferences without a skipped version drop the standalone key.
  runTask(r.setDesktopUpdaterPreferences(DesktopUpdaterPreferences{}));
  // If the key stayed, the next load would fill the empty skipped version with 3.0.0 again, as the
  // case "ignored version fills the preferences" shows.
  EXPECT_EQ(v.count(QStringLiteral("qm_client_update_ignored_version")), 0u);
  EXPECT_EQ(runTask(r.load()).desktopUpdaterPreferences, DesktopUpdaterPreferences{});
}

// Covers small records that have their own readers beside load. Their answers for an absent key
// differ: auto-connect counts as enabled, but as not armed.
TEST(SettingsRepositoryTest, AutoConnectFlagsAndSuppression) {
  Fixture f;
  auto& r = f.repository;
  const QString flag = QString::fromLatin1(kAutoConnectKey);
  const QString armed = QString::fromLatin1(kAutoConnectArmedKey);
  const QString suppression = QString::fromLatin1(kNetworkAutoConnectSuppressionKey);
  EXPECT_TRUE(runTask(r.readAutoConnectEnabled()));
  EXPECT_FALSE(runTask(r.isAutoConnectArmed()));
  runTask(r.markAutoConnectArmed());
  EXPECT_TRUE(runTask(r.isAutoConnectArmed()));

  // A failed first write does not reach the armed flag.
  f.vault->failOnce(VaultOp::write, flag);
  // The flag is written before the armed key, so when its write fails the armed key still holds
  // "true".
  EXPECT_THROW(runTask(r.setAutoConnect(false)), SecureStorageException);
  EXPECT_EQ(f.vault->values.at(armed), QStringLiteral("true"));
  // The injected failure was used up by the first attempt, so the same call now succeeds, and
  // turning auto-connect off also disarms it.
  runTask(r.setAutoConnect(false));
  EXPECT_EQ(f.vault->values.at(flag), QStringLiteral("false"));
  EXPECT_EQ(f.vault->values.at(armed), QStringLiteral("false"));

  // An absent key gives no record at all, which must stay distinct from the unreadable texts
  // below.
  EXPECT_FALSE(runTask(r.loadNetworkAutoConnectSuppression()).has_value());
  // "[]" is valid JSON but not an object, and "{broken" does not parse; both take the same path.
  for (const char* unreadable : {"[]", "{broken"}) {
    SCOPED_TRACE(unreadable);
    f.vault->values[suppression] = QString::fromLatin1(unreadable);
    // An empty record, which blocks every network, not the absence of one.
    EXPECT_EQ(runTask(r.loadNetworkAutoConnectSuppression()),
              tunnel::NetworkAutoConnectSuppression{});
  }
  const tunnel::NetworkAutoConnectSuppression record{QStringLiteral("windows:ethernet:a:b"),
                                                     std::nullopt};
  runTask(r.setNetworkAutoConnectSuppression(record));
  EXPECT_EQ(runTask(r.loadNetworkAutoConnectSuppression()), record);
  runTask(r.clearNetworkAutoConnectSuppression());
  // Clearing must delete the key. An empty record left behind would read as one that blocks every
  // network.
  EXPECT_EQ(f.vault->values.count(suppression), 0u);

  EXPECT_FALSE(runTask(r.isDiagnosticsCleanupPending()));
  runTask(r.setDiagnosticsCleanupPending(true));
  EXPECT_TRUE(runTask(r.isDiagnosticsCleanupPending()));
}

// Records the keys read, in order, over a memory vault.
class ReadOrderVault final : public secure_storage::SecureVault {
 public:
  // Public, so a test can seed values directly without adding to the list of reads.
  MemoryVault inner;
  QStringList reads;
  QCoro::Task<std::optional<QString>> read(QString key) override {
    // Logged before the inner read is awaited, so a read that fails is still in the list.
    reads << key;
    co_return co_await inner.read(key);
  }
  QCoro::Task<void> write(QString key, QString value) override {
    co_await inner.write(std::move(key), std::move(value));
  }
  QCoro::Task<void> deleteKey(QString key) override { co_await inner.deleteKey(std::move(key)); }
  // The session and device calls below give fixed answers and leave the inner vault alone.
  QCoro::Task<std::optional<secure_storage::SessionData>> readSession() override {
    co_return std::nullopt;
  }
  QCoro::Task<void> storeSession(secure_storage::SessionToStore) override { co_return; }
  QCoro::Task<void> clearSession() override { co_return; }
  QCoro::Task<QString> getOrCreateDeviceId() override { co_return QStringLiteral("device-1"); }
};

// Fixes the exact sequence of keys for an empty vault. A setting added to load must be added to
// this list at the place where it is read.
TEST(SettingsRepositoryTest, LoadReadsTheUpdaterStateFirstThenEverySettingInTurn) {
  const auto vault = std::make_shared<ReadOrderVault>();
  SettingsRepository repository{vault};
  runTask(repository.load());
  EXPECT_EQ(vault->reads,
            QStringList({"qm_desktop_updater_ux_state", "qm_kill_switch_mode",
                         "qm_kill_switch_enabled", "qm_allow_lan_access", "qm_routing_mode",
                         "qm_app_split_tunnel", "qm_local_site_rules", "qm_launch_on_startup",
                         "qm_start_minimized", "qm_desktop_close_action", "qm_reduced_motion",
                         "qm_diagnostics_consent", "qm_auto_connect", "qm_network_trust_policy_v1",
                         "qm_push_notifications", "qm_reminder", "qm_desktop_updater_preferences",
                         "qm_client_update_ignored_version"}));
  // With a stored mode, the legacy flag is not read at all.
  vault->inner.values[QStringLiteral("qm_kill_switch_mode")] = QStringLiteral("strict");
  // Drops the first load's log, which contains the legacy key and would make the check below fail.
  vault->reads.clear();
  runTask(repository.load());
  EXPECT_FALSE(vault->reads.contains(QStringLiteral("qm_kill_switch_enabled")));
}

// Makes one read and one delete fail, and expects the vault's own exception type to come through
// unchanged.
TEST(SettingsRepositoryTest, AVaultFailurePassesThroughAndLoadWritesNothing) {
  Fixture f;
  // Updater state, kill-switch mode, then (the mode being absent) the legacy flag.
  f.vault->failOnce(VaultOp::read, QString::fromLatin1(kLegacyKillSwitchEnabledKey));
  EXPECT_THROW(runTask(f.repository.load()), SecureStorageException);
  // The vault began empty, so an entry here would mean that load saved something before it failed,
  // for instance the updater state it reads first.
  EXPECT_TRUE(f.vault->values.empty());

  // Default preferences have no skipped version, so the setter deletes the standalone key, and
  // that delete is what fails.
  f.vault->failOnce(VaultOp::deleteKey, QString::fromLatin1(kClientUpdateIgnoredVersionKey));
  EXPECT_THROW(runTask(f.repository.setDesktopUpdaterPreferences({})), SecureStorageException);
}

TEST(SettingsRepositoryTest, SnapshotCopyWith) {
  const SettingsSnapshot base;
  EXPECT_EQ(base.copyWith({.killSwitch = KillSwitchMode::strict}).killSwitch,
            KillSwitchMode::strict);
  // The flag wins over the mode.
  EXPECT_EQ(
      base.copyWith({.killSwitch = KillSwitchMode::strict, .killSwitchEnabled = true}).killSwitch,
      KillSwitchMode::soft);
  const SettingsSnapshot changed = base.copyWith({.reminder = false});
  EXPECT_NE(changed, base);
  // Equality goes by value: putting the one changed field back makes the copy equal to the
  // original again.
  EXPECT_EQ(changed.copyWith({.reminder = true}), base);
  EXPECT_EQ(base.copyWith({}).hash(), base.hash());
}

TEST(SettingsRepositoryTest, EnumWireForms) {
  EXPECT_EQ(tryKillSwitchModeFromWire(QStringLiteral("strict")), KillSwitchMode::strict);
  // No trimming here, in line with the load case in which " off " is not taken as a mode.
  EXPECT_EQ(tryKillSwitchModeFromWire(QStringLiteral(" soft")), std::nullopt);
  EXPECT_EQ(desktopCloseActionFromWire(QStringLiteral("keep_visible")),
            DesktopCloseAction::keepWindowVisible);
  // The enumerator's C++ name is not its wire form. This reader answers unknown text with
  // hideToTray, whereas the kill-switch reader above returns no value.
  EXPECT_EQ(desktopCloseActionFromWire(QStringLiteral("keepWindowVisible")),
            DesktopCloseAction::hideToTray);
}

}  // namespace
}  // namespace qm::client::settings
