/*
 * Answers the small questions asked of update records: how a call to action is installed, where it
 * comes from, whether two are equal, and which platforms are enforced. The managed and manual
 * predicates are never both true, but both can be false, as for a store link or the "about:"
 * placeholder.
 */
#include "client/app/features/updates/application/update_requirement_controller.hpp"

#include "client/core/unicode_text.hpp"

namespace qm::client::settings {

bool UpdateCta::usesManagedInstaller() const {
  const bool managedMode = installMode == UpdateInstallMode::downloadAndInstall ||
                           installMode == UpdateInstallMode::sparkleAppcast;
  // The mode alone is not enough: a direct download marked downloadAndInstall is still not
  // managed.
  const bool installer = kind == UpdateCtaKind::windowsInstaller ||
                         kind == UpdateCtaKind::macosInstaller ||
                         kind == UpdateCtaKind::linuxInstaller;
  return managedMode && installer;
}

bool UpdateCta::isManualInstall() const {
  if (kind == UpdateCtaKind::androidDirectApk) return true;
  if (kind == UpdateCtaKind::directDownload) return uri.scheme != QLatin1String("about");
  return false;
}

std::optional<QString> UpdateCta::sourceHost() const {
  const QString host = trimUnicode(uri.host).toLower();
  if (host.isEmpty()) return std::nullopt;
  return host;
}

bool UpdateCta::operator==(const UpdateCta& other) const {
  // Written out by hand, with URIs compared by their text. A new field must be added here, or
  // states that differ only in it compare equal, since UpdateRequirementState's defaulted
  // comparison uses this one.
  return kind == other.kind && uri.toString() == other.uri.toString() && label == other.label &&
         description == other.description && presentationId == other.presentationId &&
         installMode == other.installMode && sha256 == other.sha256 &&
         expectedPublisher == other.expectedPublisher && artifactKind == other.artifactKind &&
         artifactInstallMode == other.artifactInstallMode;
}

UpdateRequirementState UpdateRequirementState::withEvaluationMetadata(
    std::int64_t elapsedMilliseconds, QString evaluationReason) const {
  UpdateRequirementState copy = *this;
  copy.elapsedMs = elapsedMilliseconds;
  copy.reason = std::move(evaluationReason);
  return copy;
}

bool isClientUpdateEnforcedPlatform(const QString& platform) {
  const QString p = platform.trimmed().toLower();
  return p == QLatin1String("android") || p == QLatin1String("macos") ||
         p == QLatin1String("windows") || p == QLatin1String("linux");
}

}  // namespace qm::client::settings
