#pragma once
// The home screen's update flows, as pure pieces the route page uses: the
// home screen's reading of the update requirement, the confirmation before
// the updater installs a file, the updater report's stage as a phase, and
// the progress texts.

#include <QString>

#include <cstdint>
#include <optional>

#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/updates/application/windows_updater_launcher.hpp"
#include "client/app/features/updates/domain/desktop_updater_state.hpp"
#include "client/app/features/vpn/presentation/home_view_model.hpp"

namespace qm::client::l10n {
class AppLocalizations;
}

namespace qm::client::vpn {

// A required update without a call to action is not shown as an update: the
// connect gate explains it instead.
HomeUpdateRequirementState mapHomeUpdateRequirement(const settings::UpdateRequirementState& state,
                                                    const l10n::AppLocalizations& l10n);

// The dialog that asks before the updater downloads and installs a file.
struct TrustedUpdateConfirmation {
  QString title;
  QString body;
  QString cancelLabel;
  QString confirmLabel;
  bool operator==(const TrustedUpdateConfirmation&) const = default;
};
// The description of the call to action, then the publisher, the start of
// the checksum and the source host (each only when known). Only the macOS
// installer asks for a password, so only its text says so.
TrustedUpdateConfirmation trustedDesktopUpdateConfirmation(const settings::UpdateCta& cta,
                                                           const l10n::AppLocalizations& l10n);

// The phase an updater report stands for.
settings::DesktopUpdaterPhase desktopUpdaterPhaseOf(const WindowsUpdaterReportSnapshot& report);

// What the page says of a phase for `version` (may be empty) at `percent`;
// none for phases without a progress text.
std::optional<QString> desktopUpdateProgressText(settings::DesktopUpdaterPhase phase,
                                                 const QString& version, std::int64_t percent,
                                                 bool russian);

}  // namespace qm::client::vpn
