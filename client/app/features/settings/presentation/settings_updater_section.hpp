#pragma once
// The Updates section of the settings screen as plain values: where the
// desktop updater stands (one display state, a short status and a subtitle)
// and which of the three preference switches show. Computed afresh from the
// settings snapshot on every build; nothing here is stored.

#include <QString>

#include "client/app/features/updates/domain/desktop_updater_state.hpp"

namespace qm::client::settings {

// What the status row shows. A hidden (skipped) version and release notes
// waiting for a restart take precedence over the phase that names them.
enum class DesktopUpdaterDisplayState {
  idle,
  checking,
  updateAvailable,
  skipped,
  downloading,
  verifying,
  installing,
  pendingReleaseNotes,
  restartReady,
  installed,
  error,
};

DesktopUpdaterDisplayState desktopUpdaterDisplayState(const DesktopUpdaterUxState& state,
                                                      const DesktopUpdaterPreferences& preferences);

struct SettingsUpdaterSection {
  DesktopUpdaterDisplayState displayState = DesktopUpdaterDisplayState::idle;
  QString statusValue;
  QString statusSubtitle;
  // The switches' values are shown as stored; the two further switches
  // only while automatic checks are on.
  bool autoCheck = true;
  bool autoInstall = true;
  bool remindOnUpdate = true;
  bool showsFurtherSwitches = true;
  QString autoInstallSubtitle;
  QString reminderSubtitle;

  bool operator==(const SettingsUpdaterSection&) const = default;
};

// The section's texts in Russian when `russian`, else in English.
SettingsUpdaterSection settingsUpdaterSection(const DesktopUpdaterUxState& state,
                                              const DesktopUpdaterPreferences& preferences,
                                              bool russian);

}  // namespace qm::client::settings
