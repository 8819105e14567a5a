/*
 * Checks how settingsUpdaterSection turns an updater state, the user's preferences and a language
 * flag into the status, subtitles and switches of the settings section. Small builders make states
 * and preferences that differ from the defaults in one respect, and tables pair them with the
 * expected English and Russian texts. The tests call the function directly and compare whole
 * strings, so they need no fixture, clock or running updater. Between them they cover which state
 * wins when several apply, the wording of errors, and the switches tied to automatic checks.
 */
#include "client/app/features/settings/presentation/settings_updater_section.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace qm::client::settings {
namespace {

using Display = DesktopUpdaterDisplayState;
using Phase = DesktopUpdaterPhase;
using Kind = DesktopUpdaterErrorKind;

// Leaves everything but the phase at its default, so a case shows only what it sets on purpose: no
// versions, no release notes, no error details.
DesktopUpdaterUxState inPhase(Phase phase) {
  DesktopUpdaterUxState state;
  state.phase = phase;
  return state;
}

// Only the version matters to the expected texts; the body "Fixes." must not turn up in any
// subtitle.
DesktopUpdaterPendingReleaseNotes notes(const char* version) {
  return DesktopUpdaterPendingReleaseNotes{QString::fromUtf8(version), QStringLiteral("Fixes."),
                                           std::nullopt};
}

// The other preferences keep their defaults, so a difference from the plain case comes from the
// skipped version alone.
DesktopUpdaterPreferences skipping(const char* version) {
  DesktopUpdaterPreferences preferences;
  preferences.skippedVersion = QString::fromUtf8(version);
  return preferences;
}

// One row of the precedence table. The display state has a single column because it does not
// depend on the language and is checked once, on the English result; the texts have a column per
// language.
struct Case {
  const char* name;
  DesktopUpdaterUxState state;
  DesktopUpdaterPreferences preferences;
  Display display;
  const char* valueEn;
  const char* subtitleEn;
  const char* valueRu;
  const char* subtitleRu;
};

// The order these rows pin: restart ready, installed and error win over pending release notes; the
// notes win over checking, installing and a skipped version; a skipped version wins over idle and
// available, but gives way to downloading, checking and error. A change to the order of the checks
// in the function shows up here as a wrong display state.
TEST(SettingsUpdaterSectionTest, StatusAndSubtitleFollowThePrecedenceOfTheStates) {
  // Edits a fresh state in place and returns it, so that rows needing extra fields can still be
  // written inside the table. The edit runs before the call returns, so nothing keeps a reference
  // to the local state.
  auto with = [](Phase phase, const std::function<void(DesktopUpdaterUxState&)>& edit) {
    auto state = inPhase(phase);
    edit(state);
    return state;
  };
  // Several phases appear both with and without a version, because the sentence changes rather
  // than leaving a gap: restart ready reads "Version 2.2 is ready." with one and "Update
  // installed." without. The skip rows also show that a download names its own target, 2.0.2, and
  // not the skipped 2.0.1.
  const std::vector<Case> cases = {
      {"idle",
       inPhase(Phase::idle),
       {},
       Display::idle,
       "No updates",
       "New versions will appear here",
       "Нет обновлений",
       "Новая версия появится здесь"},
      {"available without a skip",
       inPhase(Phase::updateAvailable),
       {},
       Display::updateAvailable,
       "Available",
       "New versions will appear here",
       "Доступно",
       "Новая версия появится здесь"},
      {"skipped and idle", inPhase(Phase::idle), skipping("2.0.1"), Display::skipped, "Skipped",
       "Version 2.0.1 is hidden until the next one. Required updates can’t be hidden.", "Пропущено",
       "Версия 2.0.1 скрыта до следующей. Обязательные обновления скрыть нельзя."},
      {"skipped and available", inPhase(Phase::updateAvailable), skipping("2.0.1"),
       Display::skipped, "Skipped",
       "Version 2.0.1 is hidden until the next one. Required updates can’t be hidden.", "Пропущено",
       "Версия 2.0.1 скрыта до следующей. Обязательные обновления скрыть нельзя."},
      {"skipped and downloading",
       with(Phase::downloading, [](auto& s) { s.targetVersion = QStringLiteral("2.0.2"); }),
       skipping("2.0.1"), Display::downloading, "Downloading", "Version 2.0.2 is downloading…",
       "Загрузка", "Версия 2.0.2 скачивается…"},
      {"downloading without any version",
       inPhase(Phase::downloading),
       {},
       Display::downloading,
       "Downloading",
       "is downloading…",
       "Загрузка",
       "скачивается…"},
      {"verifying, the installed version leads",
       with(Phase::verifying,
            [](auto& s) {
              // Both versions are set and differ, so the expected 2.1 proves that the installed
              // version is preferred to the target 2.0.
              s.targetVersion = QStringLiteral("2.0");
              s.installedVersion = QStringLiteral("2.1");
            }),
       {},
       Display::verifying,
       "Verifying",
       "Version 2.1 is being verified…",
       "Проверка",
       "Версия 2.1 проверяется…"},
      {"installing with only release notes",
       with(Phase::installing, [](auto& s) { s.pendingReleaseNotes = notes("3.0"); }),
       {},
       Display::pendingReleaseNotes,
       "What’s new",
       "We’ll show what’s new in 3.0 after restart.",
       "Что нового",
       "Что нового в 3.0 — покажем после перезапуска."},
      {"release notes while checking",
       with(Phase::checking, [](auto& s) { s.pendingReleaseNotes = notes("3.0"); }),
       {},
       Display::pendingReleaseNotes,
       "What’s new",
       "We’ll show what’s new in 3.0 after restart.",
       "Что нового",
       "Что нового в 3.0 — покажем после перезапуска."},
      {"release notes beat a skipped version",
       with(Phase::idle, [](auto& s) { s.pendingReleaseNotes = notes("3.0"); }), skipping("2.0.1"),
       Display::pendingReleaseNotes, "What’s new", "We’ll show what’s new in 3.0 after restart.",
       "Что нового", "Что нового в 3.0 — покажем после перезапуска."},
      {"pending release notes phase without notes",
       inPhase(Phase::pendingReleaseNotes),
       {},
       Display::pendingReleaseNotes,
       "What’s new",
       "We’ll show what’s new after restart.",
       "Что нового",
       "Что нового — покажем после перезапуска."},
      {"checking", inPhase(Phase::checking), skipping("2.0.1"), Display::checking, "Checking",
       "Checking for updates…", "Проверка", "Проверяем обновления…"},
      {"restart ready without a version",
       inPhase(Phase::restartReady),
       {},
       Display::restartReady,
       "Restart",
       "Update installed. Restart to finish.",
       "Перезапустить",
       "Обновление установлено. Перезапустите приложение."},
      {"restart ready beats release notes",
       with(Phase::restartReady,
            [](auto& s) {
              // The version shown must come from this field: the notes carry 3.0, and seeing that
              // in the subtitle would mean the wrong source was used.
              s.restartReadyVersion = QStringLiteral("2.2");
              s.pendingReleaseNotes = notes("3.0");
            }),
       {},
       Display::restartReady,
       "Restart",
       "Version 2.2 is ready. Restart to finish.",
       "Перезапустить",
       "Версия 2.2 готова. Перезапустите приложение."},
      {"installed without a version",
       inPhase(Phase::installed),
       {},
       Display::installed,
       "Updated",
       "Update installed. See what’s new.",
       "Обновлено",
       "Обновление установлено. Посмотрите, что нового."},
      {"installed with the release notes' version",
       with(Phase::installed, [](auto& s) { s.pendingReleaseNotes = notes("3.0"); }),
       {},
       Display::installed,
       "Updated",
       "Version 3.0 installed. See what’s new after restart.",
       "Обновлено",
       "Версия 3.0 установлена. Что нового — после перезапуска."},
      {"unknown error keeps its stored message verbatim",
       with(Phase::error, [](auto& s) { s.errorMessage = QStringLiteral("Feed said: no (E42)"); }),
       {},
       Display::error,
       "Error",
       "Feed said: no (E42)",
       "Ошибка",
       "Feed said: no (E42)"},
      {"unknown error without a message", inPhase(Phase::error), skipping("2.0.1"), Display::error,
       "Error", "Couldn’t check for updates.", "Ошибка", "Не удалось проверить обновления."},
      {"network error with a retry of 1999 ms",
       with(Phase::error,
            [](auto& s) {
              // Milliseconds are cut down to whole seconds, not rounded: 1999 / 1000 gives 1,
              // where rounding would announce 2.
              s.errorKind = Kind::transientNetwork;
              s.retryDelayMs = 1999;
            }),
       {},
       Display::error,
       "Error",
       "No connection to the update server. Try again in 1 sec.",
       "Ошибка",
       "Нет связи с сервером обновлений. Повтор через 1 сек."},
      {"error beats release notes",
       with(Phase::error,
            [](auto& s) {
              // The exact boundary next to the 1999 ms row: 2000 ms gives 2 seconds. The notes are
              // present as well, to show that the error hides them and that the retry hint is
              // added to a different kind of error too.
              s.errorKind = Kind::disk;
              s.pendingReleaseNotes = notes("3.0");
              s.retryDelayMs = 2000;
            }),
       {},
       Display::error,
       "Error",
       "Not enough space for the update. Try again in 2 sec.",
       "Ошибка",
       "Недостаточно места для обновления. Повтор через 2 сек."},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message, since the checks below share the same lines for the
    // whole table.
    SCOPED_TRACE(c.name);
    // The same state is rendered in both languages, so a branch handled in only one of them fails
    // on its own row.
    const auto en = settingsUpdaterSection(c.state, c.preferences, false);
    const auto ru = settingsUpdaterSection(c.state, c.preferences, true);
    EXPECT_EQ(en.displayState, c.display);
    EXPECT_EQ(en.statusValue, QString::fromUtf8(c.valueEn));
    EXPECT_EQ(en.statusSubtitle, QString::fromUtf8(c.subtitleEn));
    EXPECT_EQ(ru.statusValue, QString::fromUtf8(c.valueRu));
    EXPECT_EQ(ru.statusSubtitle, QString::fromUtf8(c.subtitleRu));
  }
}

TEST(SettingsUpdaterSectionTest, EachErrorKindHasItsOwnSubtitle) {
  // The kinds with a fixed sentence of their own. The unknown kind is left out because it shows
  // the stored message, which the table above covers.
  const std::vector<std::tuple<Kind, const char*, const char*>> kinds = {
      {Kind::transientNetwork, "No connection to the update server.",
       "Нет связи с сервером обновлений."},
      {Kind::integrity, "The update file is damaged.", "Файл обновления повреждён."},
      {Kind::trust, "Couldn’t verify the update is genuine.",
       "Не удалось подтвердить подлинность обновления."},
      {Kind::permission, "The system didn’t allow installation.",
       "Система не разрешила установку."},
      {Kind::disk, "Not enough space for the update.", "Недостаточно места для обновления."},
      {Kind::localEnvironment, "Couldn’t save the update on this device.",
       "Не удалось сохранить обновление на устройстве."},
  };
  for (const auto& [kind, english, russian] : kinds) {
    auto state = inPhase(Phase::error);
    state.errorKind = kind;
    // A message only counts for the unknown kind.
    state.errorMessage = QStringLiteral("socket closed");
    // No retry delay is set, so the exact match also shows that the "Try again" part is left out
    // when there is none.
    EXPECT_EQ(settingsUpdaterSection(state, {}, false).statusSubtitle, QString::fromUtf8(english));
    EXPECT_EQ(settingsUpdaterSection(state, {}, true).statusSubtitle, QString::fromUtf8(russian));
  }
}

TEST(SettingsUpdaterSectionTest, AutomaticChecksOffHideTheFurtherSwitchesAndKeepTheirValues) {
  DesktopUpdaterPreferences preferences;
  // The two values are opposite on purpose: resetting both to the same value, or swapping them,
  // would fail one of the checks below.
  preferences.autoInstall = false;
  preferences.remindOnUpdate = true;
  preferences.autoCheck = false;
  // The further switches are hidden, yet their stored values are still passed through, so turning
  // checks back on brings back what the user had chosen.
  const auto off = settingsUpdaterSection({}, preferences, false);
  EXPECT_FALSE(off.autoCheck);
  EXPECT_FALSE(off.showsFurtherSwitches);
  EXPECT_FALSE(off.autoInstall);
  EXPECT_TRUE(off.remindOnUpdate);

  // Only this preference changes between the two calls, so the switches appearing again can be due
  // to nothing else.
  preferences.autoCheck = true;
  const auto on = settingsUpdaterSection({}, preferences, false);
  EXPECT_TRUE(on.showsFurtherSwitches);
  EXPECT_FALSE(on.autoInstall);
  EXPECT_TRUE(on.remindOnUpdate);
  EXPECT_EQ(on.autoInstallSubtitle, QStringLiteral("Only verified updates"));
  EXPECT_EQ(on.reminderSubtitle, QStringLiteral("About new versions"));
  // With a version skipped, the reminder's subtitle names it instead of the general "About new
  // versions", even though the updater state is the default one.
  EXPECT_EQ(settingsUpdaterSection({}, skipping("2.0.1"), true).reminderSubtitle,
            QStringLiteral("Версия 2.0.1 пропущена."));
  EXPECT_EQ(settingsUpdaterSection({}, skipping("2.0.1"), false).reminderSubtitle,
            QStringLiteral("Version 2.0.1 skipped."));
}

}  // namespace
}  // namespace qm::client::settings
