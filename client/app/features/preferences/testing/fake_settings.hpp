#pragma once
// Settings and update requirement as tests script them.

#include <memory>

#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::settings::testing {

// The snapshot, kill-switch mode and routing mode are the test's own; every
// other setting goes to the vault (by default a private one). With
// `readsVault` the snapshot is loaded from the vault as the client does.
class FakeSettingsRepository final : public SettingsRepository {
 public:
  explicit FakeSettingsRepository(std::shared_ptr<secure_storage::SecureVault> vault =
                                      std::make_shared<secure_storage::testing::MemoryVault>())
      : SettingsRepository(std::move(vault)) {}
  SettingsSnapshot snapshot;
  bool readsVault = false;
  QCoro::Task<SettingsSnapshot> load() override {
    if (readsVault) co_return co_await SettingsRepository::load();
    auto copy = snapshot;
    co_return copy;
  }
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
  QCoro::Task<UpdateRequirementState> evaluateForeground(QString, bool) override {
    auto copy = evaluated;
    co_return copy;
  }
  QCoro::Task<UpdateRequirementState> evaluateNow(QString, bool) override {
    auto copy = evaluated;
    co_return copy;
  }
  QCoro::Task<void> ignoreAvailableUpdate() override { co_return; }
  void requireRuntimeUpdate() override { ++runtimeUpdatesRequired; }
  UpdateRequirementState state() const override { return evaluated; }
};

}  // namespace qm::client::settings::testing
