/*
 * Stands in for the settings repository and the update controller without storage or network.
 * Repository setters write into the same public snapshot that load copies out, so a test can seed
 * it, run code and inspect the result. The update controller answers from one scripted state.
 */
#pragma once
// Settings and update requirement as tests script them.

#include "client/app/features/settings/settings_repository.hpp"
#include "client/app/features/settings/update_requirement_controller.hpp"

namespace qm::client::settings::testing {

class FakeSettingsRepository final : public SettingsRepository {
 public:
  SettingsSnapshot snapshot;
  QCoro::Task<SettingsSnapshot> load() override { co_return snapshot; }
  QCoro::Task<void> setRoutingMode(runtime::RoutingMode mode) override {
    snapshot.routingMode = mode;
    co_return;
  }
  QCoro::Task<void> setKillSwitch(KillSwitchMode mode) override {
    snapshot.killSwitch = mode;
    co_return;
  }
};

class FakeUpdateRequirementController final : public UpdateRequirementController {
 public:
  UpdateRequirementState evaluated;
  int runtimeUpdatesRequired = 0;
  QCoro::Task<void> evaluateForeground(QString) override { co_return; }
  // Ignores both arguments, and state() gives the same value, so the two can't disagree.
  QCoro::Task<UpdateRequirementState> evaluateNow(QString, bool) override { co_return evaluated; }
  void requireRuntimeUpdate() override { ++runtimeUpdatesRequired; }
  UpdateRequirementState state() const override { return evaluated; }
};

}  // namespace qm::client::settings::testing
