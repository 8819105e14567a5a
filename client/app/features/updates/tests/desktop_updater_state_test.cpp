/*
 * Pins how the desktop updater's preferences and state are read from JSON, written back and
 * copied. Reading works field by field: a value of the wrong type or range falls back to its
 * default and leaves the others intact. Error details belong to the error phase, and both reading
 * and copyWith drop them in another phase. Release notes are likewise read only in a phase that
 * shows them. What has been read must survive a write and a second read unchanged.
 */
#include "client/app/features/updates/domain/desktop_updater_state.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qm::client::settings {
namespace {

using Json = nlohmann::ordered_json;

TEST(DesktopUpdaterStateTest, PreferencesReadLeniently) {
  // Leniency covers the fields, not the syntax: Json::parse throws on malformed text before
  // fromJson is reached.
  const auto read = [](const char* text) {
    return DesktopUpdaterPreferences::fromJson(Json::parse(text));
  };
  EXPECT_EQ(read(R"({"auto_check":"no"})"), DesktopUpdaterPreferences{});
  // The 0 for auto_install is a number and not a boolean, so the default true stays. The interval
  // of 1 is not kept either; it is written back as 6 below. The skipped version loses its outer
  // spaces.
  const auto p = read(R"({"auto_check":false,"auto_install":0,"remind_on_update":false,
                          "check_interval_hours":1,"skipped_version":" 2.0 "})");
  EXPECT_FALSE(p.autoCheck);
  EXPECT_TRUE(p.autoInstall);
  EXPECT_FALSE(p.remindOnUpdate);
  EXPECT_EQ(p.skippedVersion, QStringLiteral("2.0"));
  // Blank text means no skipped version, so callers need not tell an empty string from an absent
  // one.
  EXPECT_EQ(read(R"({"skipped_version":"  "})").skippedVersion, std::nullopt);
  // Comparing the dumped text pins the key order as well as the values, since ordered_json keeps
  // the order of insertion.
  EXPECT_EQ(p.toJson().dump(),
            R"({"auto_check":false,"check_interval_hours":6,"auto_install":true,)"
            R"("remind_on_update":false,"skipped_version":"2.0"})");
  // A blank skipped version keeps the old one.
  EXPECT_EQ(p.copyWith({}, {}, {}, QStringLiteral(" ")).skippedVersion, QStringLiteral("2.0"));
  EXPECT_EQ(p.copyWith(true).autoCheck, true);
}

TEST(DesktopUpdaterStateTest, StateReadsFieldByField) {
  // The expect function edits a default state, so a row names just the fields that should differ
  // from the defaults. An empty function therefore claims that the input changed nothing.
  struct Case {
    const char* name;
    const char* json;
    std::function<void(DesktopUpdaterUxState&)> expect;
  };
  // Numbers may come as text: "1024" is read as 1024. A retry attempt of "-2" becomes 0, while a
  // delay of 0 or "-5", a total of "-5" and a percentage of 12.5 leave their fields unset. Twenty
  // nines exceed the 64-bit maximum of 9223372036854775807 and are dropped rather than wrapped.
  // Phase and error kind are matched without regard to case.
  const std::vector<Case> cases = {
      {"empty object", "{}", [](DesktopUpdaterUxState&) {}},
      {"error fields outside the error phase",
       R"({"phase":"downloading","error_message":"boom","error_kind":"disk","retry_attempt":2})",
       [](DesktopUpdaterUxState& s) { s.phase = DesktopUpdaterPhase::downloading; }},
      {"error fields in the error phase",
       R"({"phase":" ERROR ","error_message":" boom ","error_kind":"TRANSIENT_NETWORK",
           "retry_attempt":2,"retry_delay_ms":"2000","next_retry_at":"2026-01-02T03:04:05+01:00"})",
       [](DesktopUpdaterUxState& s) {
         s.phase = DesktopUpdaterPhase::error;
         s.errorMessage = QStringLiteral("boom");
         s.errorKind = DesktopUpdaterErrorKind::transientNetwork;
         s.retryAttempt = 2;
         s.retryDelayMs = 2000;
         // 03:04:05 at offset +01:00 is 02:04:05 in UTC, so the offset must be applied and not
         // just cut off.
         s.nextRetryAt = parseIso8601(u"2026-01-02T02:04:05Z");
       }},
      {"unknown phase", R"({"phase":"rebooting","target_version":"2.0"})",
       [](DesktopUpdaterUxState& s) { s.targetVersion = QStringLiteral("2.0"); }},
      {"numbers from text and bounds",
       R"({"phase":"error","retry_delay_ms":0,"retry_attempt":"-2","downloaded_bytes":"1024",
           "total_bytes":"-5","progress_percent":12.5})",
       [](DesktopUpdaterUxState& s) {
         s.phase = DesktopUpdaterPhase::error;
         s.downloadedBytes = 1024;
       }},
      {"delay as negative text", R"({"phase":"error","retry_delay_ms":"-5"})",
       [](DesktopUpdaterUxState& s) { s.phase = DesktopUpdaterPhase::error; }},
      {"a number beyond 64 bits", R"({"downloaded_bytes":"99999999999999999999"})",
       [](DesktopUpdaterUxState&) {}},
      {"notes in a phase that shows them",
       R"({"phase":"installed","pending_release_notes":{"version":" 2.0 ","release_notes":7}})",
       [](DesktopUpdaterUxState& s) {
         s.phase = DesktopUpdaterPhase::installed;
         // The notes of 7 are no text and are dropped, but the version alone is enough to keep the
         // entry; without a version the entry goes.
         s.pendingReleaseNotes = DesktopUpdaterPendingReleaseNotes{QStringLiteral("2.0"), {}};
       }},
      {"notes in another phase",
       R"({"phase":"checking","pending_release_notes":{"version":"2.0"}})",
       [](DesktopUpdaterUxState& s) { s.phase = DesktopUpdaterPhase::checking; }},
      {"notes without a version",
       R"({"phase":"installed","pending_release_notes":{"release_notes":"x"}})",
       [](DesktopUpdaterUxState& s) { s.phase = DesktopUpdaterPhase::installed; }},
      {"flags only as booleans", R"({"is_delta_update":"true","reconnect_after_update":true})",
       [](DesktopUpdaterUxState& s) { s.reconnectAfterUpdate = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts afresh for each row, so one row's expectations do not leak into the next.
    DesktopUpdaterUxState expected;
    c.expect(expected);
    const auto read = DesktopUpdaterUxState::fromJson(Json::parse(c.json));
    EXPECT_EQ(read, expected);
    // What is read writes back to itself.
    EXPECT_EQ(DesktopUpdaterUxState::fromJson(read.toJson()), read);
  }
}

TEST(DesktopUpdaterStateTest, StateWritesInItsKeyOrder) {
  // Unset fields and false flags are left out, but phase and retry_attempt are written even at
  // their defaults.
  EXPECT_EQ(DesktopUpdaterUxState{}.toJson().dump(), R"({"phase":"idle","retry_attempt":0})");
  DesktopUpdaterUxState s;
  s.phase = DesktopUpdaterPhase::error;
  s.lastRunVersion = QStringLiteral("1.0");
  s.errorMessage = QStringLiteral("boom");
  s.errorKind = DesktopUpdaterErrorKind::localEnvironment;
  s.retryDelayMs = 2000;
  s.nextRetryAt = parseIso8601(u"2026-01-02T03:04:05Z");
  s.isDeltaUpdate = true;
  // The time is written in UTC with three digits of milliseconds, whatever precision it was read
  // with, and the flag appears because it is true.
  EXPECT_EQ(s.toJson().dump(),
            R"({"phase":"error","last_run_version":"1.0","error_message":"boom",)"
            R"("error_kind":"local_environment","retry_attempt":0,"retry_delay_ms":2000,)"
            R"("next_retry_at":"2026-01-02T03:04:05.000Z","is_delta_update":true})");
}

TEST(DesktopUpdaterStateTest, CopyWithRules) {
  DesktopUpdaterUxState failed;
  failed.phase = DesktopUpdaterPhase::error;
  failed.targetVersion = QStringLiteral("2.0");
  failed.errorMessage = QStringLiteral("boom");
  failed.errorKind = DesktopUpdaterErrorKind::transientNetwork;
  failed.retryAttempt = 2;
  failed.retryDelayMs = 2000;
  failed.nextRetryAt = parseIso8601(u"2026-01-02T03:04:05Z");
  // Progress and target version are not error details, so they should outlive the change of phase
  // below.
  failed.downloadedBytes = 10;

  DesktopUpdaterUxState resumed = failed;
  resumed.phase = DesktopUpdaterPhase::downloading;
  resumed.errorMessage.reset();
  resumed.errorKind = DesktopUpdaterErrorKind::unknown;
  resumed.retryAttempt = 0;
  resumed.retryDelayMs.reset();
  resumed.nextRetryAt.reset();
  // Leaving the error phase resets message, kind, attempt, delay and next time without being
  // asked, while target 2.0 and the 10 bytes stay. A caller that starts a new attempt need not
  // clear the old failure itself.
  EXPECT_EQ(failed.copyWith({.phase = DesktopUpdaterPhase::downloading}), resumed);

  // Staying in the error phase keeps the error; switches and counts apply.
  const auto retried = failed.copyWith({.retryAttempt = -1, .clearRetryDelayMs = true});
  EXPECT_EQ(retried.errorMessage, QStringLiteral("boom"));
  // A negative count is raised to 0 instead of being stored.
  EXPECT_EQ(retried.retryAttempt, 0);
  EXPECT_EQ(retried.retryDelayMs, std::nullopt);
  // Clearing the delay leaves the next time alone; each has to be cleared on its own.
  EXPECT_TRUE(retried.nextRetryAt.has_value());

  // Blank text counts as no value given, so it cannot erase the version; that takes the clear
  // switch.
  EXPECT_EQ(failed.copyWith({.targetVersion = QStringLiteral("  ")}).targetVersion,
            QStringLiteral("2.0"));
  EXPECT_EQ(failed.copyWith({.targetVersion = QStringLiteral(" 3.0 ")}).targetVersion,
            QStringLiteral("3.0"));
  // The clear switch beats a new value given in the same call, for versions and for byte counts
  // alike.
  EXPECT_EQ(failed.copyWith({.targetVersion = QStringLiteral("3.0"), .clearTargetVersion = true})
                .targetVersion,
            std::nullopt);
  EXPECT_EQ(failed.copyWith({.downloadedBytes = 20, .clearDownloadedBytes = true}).downloadedBytes,
            std::nullopt);
  EXPECT_EQ(failed.copyWith({.downloadedBytes = 20}).downloadedBytes, 20);
}

TEST(DesktopUpdaterStateTest, EffectiveTargetVersion) {
  // Each step adds one source and keeps the earlier ones, so a changed answer shows that the new
  // source ranks higher: 2.1 from the notes gives way to 2.2 from the restart version, then to 2.3
  // from the installed one. The blank target in between is passed over and does not hide 2.2.
  DesktopUpdaterUxState s;
  EXPECT_EQ(s.effectiveTargetVersion(), std::nullopt);
  s.pendingReleaseNotes = DesktopUpdaterPendingReleaseNotes{QStringLiteral("2.1"), {}};
  EXPECT_EQ(s.effectiveTargetVersion(), QStringLiteral("2.1"));
  s.restartReadyVersion = QStringLiteral("2.2");
  EXPECT_EQ(s.effectiveTargetVersion(), QStringLiteral("2.2"));
  s.targetVersion = QStringLiteral(" ");
  EXPECT_EQ(s.effectiveTargetVersion(), QStringLiteral("2.2"));
  s.installedVersion = QStringLiteral("2.3");
  EXPECT_EQ(s.effectiveTargetVersion(), QStringLiteral("2.3"));
}

}  // namespace
}  // namespace qm::client::settings
