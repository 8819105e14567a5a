#pragma once
// What the update notice shows, from the call to action, whether the update
// is required and the updater's progress: titles, bodies, step chips,
// buttons, release notes and progress. Pure; the notice starts nothing, the
// screen that shows it supplies the button actions.

#include <QList>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>

#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/updates/domain/desktop_updater_state.hpp"

namespace qm::client::l10n {
class AppLocalizations;
}

namespace qm::client::vpn {

struct DesktopUpdaterProgressRow {
  QString label;
  bool active = false;
  bool done = false;
  bool operator==(const DesktopUpdaterProgressRow&) const = default;
};

struct DesktopUpdaterNoticeModel {
  settings::DesktopUpdaterPhase phase = settings::DesktopUpdaterPhase::updateAvailable;
  QString title;
  QString body;
  QString primaryActionLabel;
  bool primaryActionEnabled = true;
  QList<DesktopUpdaterProgressRow> progressRows;
  std::optional<QString> targetVersion{};
  std::optional<QString> errorDetail{};
  std::optional<QString> releaseNotes{};
  std::optional<QString> restartReadyToast{};
  std::optional<QString> requiredNote{};
  bool isError = false;
  bool showRemindLater = false;
  bool showManualDownload = false;
  bool showClose = false;
  std::optional<std::int64_t> downloadedBytes{};
  std::optional<std::int64_t> totalBytes{};
  std::optional<std::int64_t> progressPercent{};
  bool isDeltaUpdate = false;
  // The person's language, for the dialog's own headings.
  bool russian = false;

  static DesktopUpdaterNoticeModel fromUpdateRequirement(
      const settings::UpdateCta& cta, const l10n::AppLocalizations& l10n,
      const std::optional<QString>& latestVersion, bool required,
      const settings::DesktopUpdaterUxState& state);

  // "12.5 MB / 100.0 MB (12%)", or "40%" without byte counts; none without
  // progress.
  std::optional<QString> progressBytesLabel() const;
  // 0..1, none when unknown.
  std::optional<double> progressFraction() const;
  // The dialog's model: every field above, the derived values and the
  // dialog's fixed texts in the person's language.
  QVariantMap toVariantMap() const;
  bool operator==(const DesktopUpdaterNoticeModel&) const = default;
};

}  // namespace qm::client::vpn
