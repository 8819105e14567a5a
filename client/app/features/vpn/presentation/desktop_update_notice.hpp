#pragma once
// The home page's update notice: which update it offers (a required one
// before an available one), the key that makes it appear once per version,
// download address, checksum and updater phase, the restart message once
// the update is ready, and the dialog's answers.

#include <QString>

#include <optional>

#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/updates/domain/desktop_updater_state.hpp"
#include "client/app/features/vpn/presentation/desktop_updater_notice_model.hpp"

namespace qm::client::l10n {
class AppLocalizations;
}

namespace qm::client::vpn {

class HomeViewModel;

struct DesktopUpdateNotice {
  bool required = false;
  QString reason;
  settings::UpdateCta cta;
  std::optional<QString> targetVersion{};
  settings::DesktopUpdaterUxState updaterState{};

  // "required"/"available" | version or "latest" | address | checksum |
  // updater phase.
  QString key() const;
  DesktopUpdaterNoticeModel model(const l10n::AppLocalizations& l10n) const;
  bool operator==(const DesktopUpdateNotice&) const = default;
};

// The message with a restart action, once the update is ready.
struct DesktopUpdateToast {
  QString key;
  QString message;
  bool operator==(const DesktopUpdateToast&) const = default;
};

std::optional<DesktopUpdateNotice> currentDesktopUpdateNotice(const HomeViewModel& model);
std::optional<DesktopUpdateToast> restartReadyToast(const DesktopUpdateNotice& notice,
                                                    const l10n::AppLocalizations& l10n);

// What the person chose in the notice.
enum class DesktopUpdateNoticeAction { open, retry, remindLater, fallbackDownload, restart };
// "_DesktopUpdateNoticeAction.open", ...
QString toString(DesktopUpdateNoticeAction action);
// The value's name ("open", "remindLater", ...); none for anything else.
std::optional<DesktopUpdateNoticeAction> desktopUpdateNoticeActionNamed(const QString& name);

}  // namespace qm::client::vpn
