#pragma once
// The two small records the client keeps about its own updates: the person's
// update preferences, and the progress of the update under way (or the one
// just installed), which survives a restart so that the relaunched client can
// say the update landed. Both are values with a stored JSON form whose reader
// forgives bad input field by field.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "client/core/iso8601.hpp"

namespace qm::client::settings {

struct DesktopUpdaterPreferences {
  // The background check runs every 6 hours, whatever is stored.
  static constexpr int checkIntervalHours = 6;

  bool autoCheck = true;
  bool autoInstall = true;
  bool remindOnUpdate = true;
  // Trimmed, never blank.
  std::optional<QString> skippedVersion{};

  // A flag that is not a JSON boolean reads as true; a skipped version
  // counts only as non-blank text.
  static DesktopUpdaterPreferences fromJson(const nlohmann::ordered_json& object);
  nlohmann::ordered_json toJson() const;
  // A blank or absent skipped version keeps the previous one.
  DesktopUpdaterPreferences copyWith(std::optional<bool> autoCheck = {},
                                     std::optional<bool> autoInstall = {},
                                     std::optional<bool> remindOnUpdate = {},
                                     std::optional<QString> skippedVersion = {}) const;
  std::size_t hash() const noexcept;
  bool operator==(const DesktopUpdaterPreferences&) const = default;
};

enum class DesktopUpdaterPhase {
  idle,
  checking,
  updateAvailable,
  downloading,
  verifying,
  installing,
  pendingReleaseNotes,
  restartReady,
  installed,
  error,
};

enum class DesktopUpdaterErrorKind {
  unknown,
  transientNetwork,
  integrity,
  trust,
  permission,
  disk,
  localEnvironment,
};

// "update_available", "transient_network", ...
QString wireName(DesktopUpdaterPhase phase);
QString wireName(DesktopUpdaterErrorKind kind);
// Trimmed and lower-cased, then compared exactly; unknown text gives idle /
// unknown.
DesktopUpdaterPhase desktopUpdaterPhaseFromWire(const QString& text);
DesktopUpdaterErrorKind desktopUpdaterErrorKindFromWire(const QString& text);

struct DesktopUpdaterPendingReleaseNotes {
  QString version;
  QString releaseNotes;
  std::optional<QString> localizedReleaseNotes{};

  // Absent without a non-blank version.
  static std::optional<DesktopUpdaterPendingReleaseNotes> fromJson(
      const nlohmann::ordered_json& object);
  nlohmann::ordered_json toJson() const;
  std::size_t hash() const noexcept;
  bool operator==(const DesktopUpdaterPendingReleaseNotes&) const = default;
};

// What copyWith of the updater state changes; every field is optional and
// the clear switches win over given values.
struct DesktopUpdaterUxStateChanges {
  std::optional<DesktopUpdaterPhase> phase{};
  std::optional<QString> lastRunVersion{};
  std::optional<QString> targetVersion{};
  std::optional<QString> restartReadyVersion{};
  std::optional<QString> installedVersion{};
  std::optional<std::int64_t> retryAttempt{};
  std::optional<std::int64_t> downloadedBytes{};
  std::optional<std::int64_t> totalBytes{};
  std::optional<std::int64_t> progressPercent{};
  std::optional<bool> isDeltaUpdate{};
  std::optional<bool> reconnectAfterUpdate{};
  bool clearTargetVersion = false;
  bool clearPendingReleaseNotes = false;
  bool clearRestartReadyVersion = false;
  bool clearInstalledVersion = false;
  bool clearErrorMessage = false;
  bool clearRetryDelayMs = false;
  bool clearNextRetryAt = false;
  bool clearDownloadedBytes = false;
  bool clearTotalBytes = false;
  bool clearProgressPercent = false;
};

struct DesktopUpdaterUxState {
  DesktopUpdaterPhase phase = DesktopUpdaterPhase::idle;
  // The client version that ran when the state was last reconciled.
  std::optional<QString> lastRunVersion{};
  std::optional<QString> targetVersion{};
  std::optional<DesktopUpdaterPendingReleaseNotes> pendingReleaseNotes{};
  std::optional<QString> restartReadyVersion{};
  std::optional<QString> installedVersion{};
  std::optional<QString> errorMessage{};
  DesktopUpdaterErrorKind errorKind = DesktopUpdaterErrorKind::unknown;
  std::int64_t retryAttempt = 0;
  std::optional<std::int64_t> retryDelayMs{};
  std::optional<UtcMicros> nextRetryAt{};
  std::optional<std::int64_t> downloadedBytes{};
  std::optional<std::int64_t> totalBytes{};
  std::optional<std::int64_t> progressPercent{};
  bool isDeltaUpdate = false;
  // Reconnect the tunnel once the update is done.
  bool reconnectAfterUpdate = false;

  // Never fails: each field that does not read takes its default. The
  // error fields count only in the error phase, the release notes only in
  // the phases that show them.
  static DesktopUpdaterUxState fromJson(const nlohmann::ordered_json& object);
  nlohmann::ordered_json toJson() const;
  DesktopUpdaterUxState copyWith(const DesktopUpdaterUxStateChanges& changes) const;
  // The installed, target or restart-ready version (the first non-blank),
  // else the pending release notes' version.
  std::optional<QString> effectiveTargetVersion() const;
  std::size_t hash() const noexcept;
  bool operator==(const DesktopUpdaterUxState&) const = default;
};

}  // namespace qm::client::settings
