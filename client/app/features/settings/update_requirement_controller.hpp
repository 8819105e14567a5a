#pragma once
// The client's one answer on client updates: whether one is required before
// connecting or offered, with its call to action. Until the update
// integration evaluates manifests, the stand-in controller evaluates nothing
// and never offers an update; only a refused runtime marks one as required.

#include <QString>

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/core/async.hpp"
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

// What the person can do about an update.
struct UpdateCta {
  UpdateCtaKind kind = UpdateCtaKind::directDownload;
  Uri uri{};
  QString label{};
  QString description{};
  UpdateInstallMode installMode = UpdateInstallMode::openExternal;
  std::optional<QString> sha256{};
  std::optional<QString> expectedPublisher{};

  // The updater program (or another platform's own updater) installs it.
  bool usesManagedInstaller() const;
  // The URI's host, trimmed and lower-cased; none when empty.
  std::optional<QString> sourceHost() const;
  bool operator==(const UpdateCta& other) const;
};

struct UpdateRequirementState {
  bool required = false;
  bool available = false;
  std::optional<QString> message{};
  std::optional<UpdateCta> cta{};
  std::optional<QString> latestVersion{};
  // When the manifest behind the state was checked; none when none was.
  std::optional<UtcMicros> fetchedAt{};
  // A forced check failed and the state comes from the stored manifest.
  bool forceStale = false;
  bool metadataUnavailable = false;
  // Why the evaluation ran.
  std::optional<QString> reason{};
  bool operator==(const UpdateRequirementState&) const = default;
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
  virtual QCoro::Task<UpdateRequirementState> evaluateNow(QString reason,
                                                          bool requireFreshPositive) = 0;
  // Hides the available (not required) version and publishes a state that
  // offers none, with the reason "dismiss_update".
  virtual QCoro::Task<void> ignoreAvailableUpdate() = 0;
  virtual void requireRuntimeUpdate() = 0;
  virtual UpdateRequirementState state() const = 0;

  // Every state the controller publishes, in order.
  BroadcastStream<UpdateRequirementState>& published() { return published_; }

 protected:
  void publish(const UpdateRequirementState& state) { published_.add(state); }

 private:
  BroadcastStream<UpdateRequirementState> published_;
};

class StandInUpdateRequirementController final : public UpdateRequirementController {
 public:
  QCoro::Task<UpdateRequirementState> evaluateForeground(QString reason,
                                                         bool forceRefresh = false) override;
  QCoro::Task<UpdateRequirementState> evaluateNow(QString reason,
                                                  bool requireFreshPositive) override;
  QCoro::Task<void> ignoreAvailableUpdate() override;
  void requireRuntimeUpdate() override;
  UpdateRequirementState state() const override { return state_; }

 private:
  UpdateRequirementState state_;
};

extern const Provider<std::shared_ptr<UpdateRequirementController>>
    updateRequirementControllerProvider;
// The controller's current state, following every state it publishes.
extern const AsyncProvider<UpdateRequirementState> updateRequirementStateProvider;

}  // namespace qm::client::settings
