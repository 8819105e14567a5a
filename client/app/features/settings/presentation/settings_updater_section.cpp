/*
 * Turns the updater's state and the stored preferences into the texts and switch values of one
 * settings section. settingsUpdaterSection first reduces phase, waiting release notes and skipped
 * version to a single display state, and then picks both the short status and the longer subtitle
 * from that state, so the two cannot disagree. The functions keep nothing between calls and change
 * neither argument, so they can be called in any order and as often as needed.
 */
#include "client/app/features/settings/presentation/settings_updater_section.hpp"

#include <optional>

namespace qm::client::settings {

namespace {

using Display = DesktopUpdaterDisplayState;

// Both literals are decoded as UTF-8, which the Cyrillic text and the curly quotes and ellipses
// need; a Latin-1 conversion would garble them.
QString pick(bool russian, const char* english, const char* russianText) {
  return russian ? QString::fromUtf8(russianText) : QString::fromUtf8(english);
}

// Folds absent, empty and whitespace-only into nullopt, so callers need one test. " 2.0 " comes
// back as "2.0", and "  " as no value.
std::optional<QString> nonBlank(const std::optional<QString>& value) {
  if (!value || value->trimmed().isEmpty()) return std::nullopt;
  return value->trimmed();
}

// The switch has no default, so a compiler can warn when a new display state lacks a word here.
// The return after it covers values outside the enumerators with an empty string.
QString statusValue(Display display, bool ru) {
  switch (display) {
    case Display::idle:
      return pick(ru, "No updates", "Нет обновлений");
    case Display::checking:
      return pick(ru, "Checking", "Проверка");
    case Display::updateAvailable:
      return pick(ru, "Available", "Доступно");
    case Display::skipped:
      return pick(ru, "Skipped", "Пропущено");
    case Display::downloading:
      return pick(ru, "Downloading", "Загрузка");
    case Display::verifying:
      return pick(ru, "Verifying", "Проверка");
    case Display::installing:
      return pick(ru, "Installing", "Установка");
    case Display::pendingReleaseNotes:
      return pick(ru, "What’s new", "Что нового");
    case Display::restartReady:
      return pick(ru, "Restart", "Перезапустить");
    case Display::installed:
      return pick(ru, "Updated", "Обновлено");
    case Display::error:
      return pick(ru, "Error", "Ошибка");
  }
  return {};
}

// "Version 2.0 is downloading…", or the phrase alone without a version.
QString versionLead(const DesktopUpdaterUxState& state, bool ru, const char* english,
                    const char* russianText) {
  const QString phrase = pick(ru, english, russianText);
  const auto version = state.effectiveTargetVersion();
  if (!version || version->trimmed().isEmpty()) return phrase;
  return pick(ru, "Version ", "Версия ") + *version + QLatin1Char(' ') + phrase;
}

QString errorSubtitle(const DesktopUpdaterUxState& state, bool ru) {
  QString text;
  switch (state.errorKind) {
    case DesktopUpdaterErrorKind::unknown:
      // Only the unknown kind uses the stored message, and shows it as it is, in whatever language
      // it was written. The other kinds have fixed texts in both languages and ignore it.
      if (state.errorMessage && !state.errorMessage->isEmpty()) {
        text = *state.errorMessage;
      } else {
        text = pick(ru, "Couldn’t check for updates.", "Не удалось проверить обновления.");
      }
      break;
    case DesktopUpdaterErrorKind::transientNetwork:
      text = pick(ru, "No connection to the update server.", "Нет связи с сервером обновлений.");
      break;
    case DesktopUpdaterErrorKind::integrity:
      text = pick(ru, "The update file is damaged.", "Файл обновления повреждён.");
      break;
    case DesktopUpdaterErrorKind::trust:
      text = pick(ru, "Couldn’t verify the update is genuine.",
                  "Не удалось подтвердить подлинность обновления.");
      break;
    case DesktopUpdaterErrorKind::permission:
      text = pick(ru, "The system didn’t allow installation.", "Система не разрешила установку.");
      break;
    case DesktopUpdaterErrorKind::disk:
      text = pick(ru, "Not enough space for the update.", "Недостаточно места для обновления.");
      break;
    case DesktopUpdaterErrorKind::localEnvironment:
      text = pick(ru, "Couldn’t save the update on this device.",
                  "Не удалось сохранить обновление на устройстве.");
      break;
  }
  // The retry hint is added after the switch, so it can follow any kind of error. With a network
  // error and 30000 ms the English text is "No connection to the update server. Try again in 30
  // sec."
  if (state.retryDelayMs) {
    // Whole seconds, rounded toward zero (1999 ms is 1 s).
    const auto seconds = *state.retryDelayMs / 1000;
    text += QLatin1Char(' ') + pick(ru, "Try again in ", "Повтор через ") +
            QString::number(seconds) + pick(ru, " sec.", " сек.");
  }
  return text;
}

QString stateSubtitle(Display display, const DesktopUpdaterUxState& state,
                      const DesktopUpdaterPreferences& preferences, bool ru) {
  switch (display) {
    case Display::idle:
    case Display::updateAvailable:
      return pick(ru, "New versions will appear here", "Новая версия появится здесь");
    case Display::checking:
      return pick(ru, "Checking for updates…", "Проверяем обновления…");
    case Display::skipped: {
      // The fallback guards direct use of this function: desktopUpdaterDisplayState yields skipped
      // only when a non-empty version is stored.
      const QString version = preferences.skippedVersion.value_or(QString());
      return ru ? QStringLiteral("Версия ") + version +
                      QStringLiteral(" скрыта до следующей. Обязательные обновления скрыть нельзя.")
                : QStringLiteral("Version ") + version +
                      QString::fromUtf8(
                          " is hidden until the next one. Required updates can’t be hidden.");
    }
    case Display::downloading:
      return versionLead(state, ru, "is downloading…", "скачивается…");
    case Display::verifying:
      return versionLead(state, ru, "is being verified…", "проверяется…");
    case Display::installing:
      return versionLead(state, ru, "is installing. Follow the system prompts.",
                         "устанавливается. Следуйте подсказкам системы.");
    case Display::pendingReleaseNotes: {
      // The phase alone can lead to this state, so the notes may be missing; they are tested
      // before their version is read.
      const auto notes =
          state.pendingReleaseNotes ? nonBlank(state.pendingReleaseNotes->version) : std::nullopt;
      if (!notes) {
        return pick(ru, "We’ll show what’s new after restart.",
                    "Что нового — покажем после перезапуска.");
      }
      return ru ? QStringLiteral("Что нового в ") + *notes +
                      QStringLiteral(" — покажем после перезапуска.")
                : QString::fromUtf8("We’ll show what’s new in ") + *notes +
                      QStringLiteral(" after restart.");
    }
    case Display::restartReady: {
      const auto version = nonBlank(state.restartReadyVersion);
      if (!version) {
        return pick(ru, "Update installed. Restart to finish.",
                    "Обновление установлено. Перезапустите приложение.");
      }
      return ru ? QStringLiteral("Версия ") + *version +
                      QStringLiteral(" готова. Перезапустите приложение.")
                : QStringLiteral("Version ") + *version +
                      QStringLiteral(" is ready. Restart to finish.");
    }
    case Display::installed: {
      auto version = nonBlank(state.installedVersion);
      // The notes are a second source for the number. With a blank installedVersion and notes for
      // "2.1", the subtitle reads "Version 2.1 installed. See what’s new after restart."
      if (!version && state.pendingReleaseNotes) {
        version = nonBlank(state.pendingReleaseNotes->version);
      }
      if (!version) {
        return pick(ru, "Update installed. See what’s new.",
                    "Обновление установлено. Посмотрите, что нового.");
      }
      return ru ? QStringLiteral("Версия ") + *version +
                      QStringLiteral(" установлена. Что нового — после перезапуска.")
                : QStringLiteral("Version ") + *version +
                      QString::fromUtf8(" installed. See what’s new after restart.");
    }
    case Display::error:
      return errorSubtitle(state, ru);
  }
  return {};
}

}  // namespace

// The order of the tests is the priority: error, restartReady and installed first, then release
// notes, then a skipped version, then the remaining phases. Moving a test changes what users see
// when several conditions hold at once.
DesktopUpdaterDisplayState desktopUpdaterDisplayState(
    const DesktopUpdaterUxState& state, const DesktopUpdaterPreferences& preferences) {
  using Phase = DesktopUpdaterPhase;
  // These three phases return before the notes are looked at, since notes can be set at the same
  // time. An installed phase with notes therefore shows installed, not pendingReleaseNotes.
  switch (state.phase) {
    case Phase::error:
      return Display::error;
    case Phase::restartReady:
      return Display::restartReady;
    case Phase::installed:
      return Display::installed;
    default:
      break;
  }
  // Notes on their own are enough, whatever phase is left: downloading with notes set shows
  // pendingReleaseNotes.
  if (state.phase == Phase::pendingReleaseNotes || state.pendingReleaseNotes) {
    return Display::pendingReleaseNotes;
  }
  // An empty string counts as nothing skipped; otherwise the subtitle would name a version that
  // has no number.
  const bool skipped = preferences.skippedVersion && !preferences.skippedVersion->isEmpty();
  // A skip covers the two resting phases and does not mask work under way. With "2.0" skipped,
  // updateAvailable shows skipped, while downloading still shows downloading.
  if (skipped && (state.phase == Phase::idle || state.phase == Phase::updateAvailable)) {
    return Display::skipped;
  }
  switch (state.phase) {
    case Phase::checking:
      return Display::checking;
    case Phase::updateAvailable:
      return Display::updateAvailable;
    case Phase::downloading:
      return Display::downloading;
    case Phase::verifying:
      return Display::verifying;
    case Phase::installing:
      return Display::installing;
    // Takes idle and also any phase added later without a case of its own; because of this default
    // the compiler would not point out the omission.
    default:
      return Display::idle;
  }
}

SettingsUpdaterSection settingsUpdaterSection(const DesktopUpdaterUxState& state,
                                              const DesktopUpdaterPreferences& preferences,
                                              bool russian) {
  SettingsUpdaterSection section;
  // Must be set before the two texts below, which are both chosen from it.
  section.displayState = desktopUpdaterDisplayState(state, preferences);
  section.statusValue = statusValue(section.displayState, russian);
  section.statusSubtitle = stateSubtitle(section.displayState, state, preferences, russian);
  section.autoCheck = preferences.autoCheck;
  section.autoInstall = preferences.autoInstall;
  section.remindOnUpdate = preferences.remindOnUpdate;
  // Hiding the switches does not reset them: with autoCheck false and autoInstall true, the
  // section still carries autoInstall as true.
  section.showsFurtherSwitches = preferences.autoCheck;
  section.autoInstallSubtitle =
      pick(russian, "Only verified updates", "Только проверенные обновления");
  // Depends on the stored version, not on the display state, so "Version 2.0 skipped." stays here
  // even while the status row shows a download or an error.
  if (preferences.skippedVersion && !preferences.skippedVersion->isEmpty()) {
    section.reminderSubtitle = pick(russian, "Version ", "Версия ") + *preferences.skippedVersion +
                               pick(russian, " skipped.", " пропущена.");
  } else {
    section.reminderSubtitle = pick(russian, "About new versions", "О новых версиях");
  }
  return section;
}

}  // namespace qm::client::settings
