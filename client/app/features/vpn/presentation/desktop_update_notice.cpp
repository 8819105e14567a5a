/*
 * Condenses the home view model's update state into one notice value and derives everything else
 * from that value. The selection copies the call to action, reason, version and updater state. The
 * key, the dialog model and the restart toast are then built from this copy rather than from the
 * live view model, so they agree with each other. One table of action names serves both directions
 * of the text conversion.
 */
#include "client/app/features/vpn/presentation/desktop_update_notice.hpp"

#include <array>
#include <utility>

#include "client/app/features/vpn/presentation/home_view_model.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::vpn {

namespace {

// An action without a row here converts to an empty string and can't be found by name, so a new
// enumerator needs a row and a larger array size.
constexpr std::array<std::pair<DesktopUpdateNoticeAction, const char*>, 5> kActionNames{{
    {DesktopUpdateNoticeAction::open, "open"},
    {DesktopUpdateNoticeAction::retry, "retry"},
    {DesktopUpdateNoticeAction::remindLater, "remindLater"},
    {DesktopUpdateNoticeAction::fallbackDownload, "fallbackDownload"},
    {DesktopUpdateNoticeAction::restart, "restart"},
}};

}  // namespace

// Progress counters and the reason text are left out, so a running download keeps its key until
// the phase changes. A missing checksum leaves an empty slot between two bars, which keeps the
// other parts in place.
QString DesktopUpdateNotice::key() const {
  return QStringList{required ? QStringLiteral("required") : QStringLiteral("available"),
                     targetVersion.value_or(QStringLiteral("latest")), cta.uri.toString(),
                     cta.sha256.value_or(QString()), settings::wireName(updaterState.phase)}
      .join(u'|');
}

DesktopUpdaterNoticeModel DesktopUpdateNotice::model(const l10n::AppLocalizations& l10n) const {
  return DesktopUpdaterNoticeModel::fromUpdateRequirement(cta, l10n, targetVersion, required,
                                                          updaterState);
}

std::optional<DesktopUpdateNotice> currentDesktopUpdateNotice(const HomeViewModel& model) {
  const HomeUpdateRequirementState& requirement = model.updateRequirement();
  const bool russian = model.localizations().isRussian();
  DesktopUpdateNotice notice;
  if (requirement.required && requirement.cta) {
    notice.required = true;
    notice.cta = *requirement.cta;
    notice.reason = model.requiredUpdateReason().value_or(
        russian ? QStringLiteral("Нужно обновление") : QStringLiteral("Update required"));
  } else if (requirement.available && !requirement.required && requirement.cta) {
    // Only an update that isn't required gets here. A required one without a call to action ends
    // in the last branch and yields no notice, even if an update is also available.
    const std::optional<settings::UpdateCta> cta = model.availableUpdateCta();
    if (!cta) return std::nullopt;
    notice.cta = *cta;
    notice.reason = model.availableUpdateReason().value_or(
        russian ? QStringLiteral("Доступно обновление") : QStringLiteral("Update available"));
  } else {
    return std::nullopt;
  }
  notice.targetVersion = requirement.targetVersion;
  notice.updaterState = model.desktopUpdaterState();
  return notice;
}

std::optional<DesktopUpdateToast> restartReadyToast(const DesktopUpdateNotice& notice,
                                                    const l10n::AppLocalizations& l10n) {
  const DesktopUpdaterNoticeModel model = notice.model(l10n);
  if (!model.restartReadyToast) return std::nullopt;
  // The suffix keeps the toast's key different from the key of the notice it came from.
  return DesktopUpdateToast{notice.key() + QStringLiteral("|toast"), *model.restartReadyToast};
}

QString toString(DesktopUpdateNoticeAction action) {
  for (const auto& [value, name] : kActionNames) {
    if (value == action) return QStringLiteral("_DesktopUpdateNoticeAction.") + QLatin1String(name);
  }
  return {};
}

// Expects the bare name, so the prefixed text from toString does not convert back.
std::optional<DesktopUpdateNoticeAction> desktopUpdateNoticeActionNamed(const QString& name) {
  for (const auto& [value, text] : kActionNames) {
    if (name == QLatin1String(text)) return value;
  }
  return std::nullopt;
}

}  // namespace qm::client::vpn
