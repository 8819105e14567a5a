#pragma once
// The client update requirement as the root state and the connect road ask
// it, until the update integration fills it: this stand-in evaluates nothing
// and never requires an update; only a refused runtime marks one as required.

#include <QString>

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/core/provider.hpp"

namespace qm::client::settings {

struct UpdateRequirementState {
  bool required = false;
  std::optional<QString> message{};
  bool metadataUnavailable = false;
};

// "android", "macos", "windows" and "linux" (trimmed, lower-cased).
bool isClientUpdateEnforcedPlatform(const QString& platform);

class UpdateRequirementController {
 public:
  virtual ~UpdateRequirementController() = default;
  // Re-evaluates whether a client update is required or offered; the
  // periodic foreground checks ask for it.
  virtual QCoro::Task<void> evaluateForeground(QString reason) = 0;
  virtual QCoro::Task<UpdateRequirementState> evaluateNow(QString reason,
                                                          bool requireFreshPositive) = 0;
  virtual void requireRuntimeUpdate() = 0;
  virtual UpdateRequirementState state() const = 0;
};

class StandInUpdateRequirementController final : public UpdateRequirementController {
 public:
  QCoro::Task<void> evaluateForeground(QString reason) override;
  QCoro::Task<UpdateRequirementState> evaluateNow(QString reason,
                                                  bool requireFreshPositive) override;
  void requireRuntimeUpdate() override { state_.required = true; }
  UpdateRequirementState state() const override { return state_; }

 private:
  UpdateRequirementState state_;
};

extern const Provider<std::shared_ptr<UpdateRequirementController>>
    updateRequirementControllerProvider;

}  // namespace qm::client::settings
