#pragma once
// The client's one answer on client updates: whether one is required before
// connecting or offered, with its call to action. The records live here; the
// controller that evaluates manifests is ClientUpdateRequirementController
// (features/vpn/application), which the provider below builds.

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/core/async.hpp"
#include "client/core/client_error.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/provider.hpp"
#include "client/core/uri.hpp"

namespace qm::client::settings {

enum class UpdateCtaKind {
  windowsInstaller,
  macosInstaller,
  linuxInstaller,
  androidDirectApk,
  directDownload,
  store,
};

enum class UpdateInstallMode { downloadAndInstall, sparkleAppcast, storeManaged, openExternal };

// Which localized texts a call to action shows.
enum class UpdateCtaPresentationId {
  googlePlay,
  ruStore,
  androidApk,
  androidDownload,
  windowsAppInstaller,
  windowsInstaller,
  windowsDownload,
  windowsUnavailable,
  macosSparkle,
  macosDownload,
  macosUnavailable,
};

enum class AndroidDistributionChannel { direct, rustore, play };

// What the person can do about an update.
struct UpdateCta {
  UpdateCtaKind kind = UpdateCtaKind::directDownload;
  Uri uri{};
  // Stored texts (Russian), shown only without a presentation id.
  QString label{};
  QString description{};
  std::optional<UpdateCtaPresentationId> presentationId{};
  UpdateInstallMode installMode = UpdateInstallMode::openExternal;
  std::optional<QString> sha256{};
  std::optional<QString> expectedPublisher{};
  // The manifest's artifact kind ("windows_msi", ...) and install mode
  // ("system_appinstaller", "verified_helper") tokens, trimmed.
  std::optional<QString> artifactKind{};
  std::optional<QString> artifactInstallMode{};

  // The updater program (or another platform's own updater) installs it.
  bool usesManagedInstaller() const;
  // The person installs it by hand from a page or file (an "about:" page
  // offers nothing to install).
  bool isManualInstall() const;
  // The URI's host, trimmed and lower-cased; none when empty.
  std::optional<QString> sourceHost() const;
  bool operator==(const UpdateCta& other) const;
};

// How insistently an optional update is presented.
enum class UpdateEscalationStage { none, passive, banner, modal, required };

struct UpdateRequirementState {
  bool required = false;
  bool available = false;
  // A sentence for people (Russian).
  std::optional<QString> message{};
  std::optional<UpdateCta> cta{};
  std::optional<QString> latestVersion{};
  // When the manifest behind the state was fetched; none when none was.
  std::optional<UtcMicros> fetchedAt{};
  // When the offered version was first seen.
  std::optional<UtcMicros> firstDetectedAt{};
  UpdateEscalationStage escalationStage = UpdateEscalationStage::none;
  // The manifest was read back from storage.
  bool fromCache = false;
  // The manifest was older than the evaluation's age limit, or only a
  // fallback copy was available.
  bool stale = false;
  // A fetch failed and the state comes from the stored manifest.
  bool forceStale = false;
  // No usable manifest (the backend could not be read): a placeholder that
  // requires nothing, on which a connect must not rely.
  bool metadataUnavailable = false;
  // An available update hidden because the person skipped it.
  bool ignored = false;
  // Why the evaluation ran.
  std::optional<QString> reason{};
  // Milliseconds the request took, queueing included.
  std::optional<std::int64_t> elapsedMs{};

  UpdateRequirementState withEvaluationMetadata(std::int64_t elapsedMilliseconds,
                                                QString evaluationReason) const;
  bool operator==(const UpdateRequirementState&) const = default;
};

// An evaluation of a controller that was rebuilt or disposed meanwhile.
class UpdateEvaluationCancelled : public ClientException {
 public:
  UpdateEvaluationCancelled() : ClientException(QStringLiteral("Update evaluation superseded")) {}
  QString typeName() const override { return QStringLiteral("UpdateEvaluationCancelled"); }
};

// "android", "macos", "windows" and "linux" (trimmed, lower-cased).
bool isClientUpdateEnforcedPlatform(const QString& platform);

class UpdateRequirementController {
 public:
  virtual ~UpdateRequirementController() = default;
  // Re-evaluates with a manifest age limit of 6 hours (a forced refresh
  // fetches anew), publishes the new state and gives it.
  virtual QCoro::Task<UpdateRequirementState> evaluateForeground(QString reason,
                                                                 bool forceRefresh = false) = 0;
  // Re-evaluates with a manifest age limit of 15 minutes; with
  // `requireFreshPositive` (the connect pre-flight) a stale answer that no
  // update is required reads as unavailable metadata.
  virtual QCoro::Task<UpdateRequirementState> evaluateNow(QString reason,
                                                          bool requireFreshPositive) = 0;
  // Hides the available (not required) version and publishes a state that
  // offers none, with the reason "dismiss_update".
  virtual QCoro::Task<void> ignoreAvailableUpdate() = 0;
  virtual void requireRuntimeUpdate() = 0;
  virtual UpdateRequirementState state() const = 0;
  // The provider's first value: the controller's initial evaluation (by
  // default, the present state).
  virtual QCoro::Task<UpdateRequirementState> initialState() { co_return state(); }

  // Every state the controller publishes, in order.
  BroadcastStream<UpdateRequirementState>& published() { return published_; }

 protected:
  void publish(const UpdateRequirementState& state) { published_.add(state); }

 private:
  BroadcastStream<UpdateRequirementState> published_;
};

extern const Provider<std::shared_ptr<UpdateRequirementController>>
    updateRequirementControllerProvider;
// The controller's current state, following every state it publishes.
extern const AsyncProvider<UpdateRequirementState> updateRequirementStateProvider;

}  // namespace qm::client::settings
