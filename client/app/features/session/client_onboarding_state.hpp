#pragma once
// The onboarding state that connecting touches, until the onboarding code
// fills it: the first real connect is stored in the secure vault under
// "qm_first_real_connect_completed"; the VPN permission primer and status it
// also marks are kept for the process.

#include <memory>

#include <QCoro/QCoroTask>

#include "client/core/provider.hpp"

namespace qm::client::secure_storage {
class SecureVault;
}

namespace qm::client::session {

inline constexpr char kFirstRealConnectCompletedKey[] = "qm_first_real_connect_completed";

class ClientOnboardingStateRepository {
 public:
  explicit ClientOnboardingStateRepository(std::shared_ptr<secure_storage::SecureVault> vault);

  // Marks the permission primer acknowledged, stores the first real connect
  // and marks the VPN permission granted; a failed write propagates.
  QCoro::Task<void> markFirstRealConnectCompleted();
  QCoro::Task<bool> isFirstRealConnectCompleted();
  bool vpnPermissionPrimerAcknowledged() const { return primerAcknowledged_; }
  bool vpnPermissionGranted() const { return permissionGranted_; }

 private:
  std::shared_ptr<secure_storage::SecureVault> vault_;
  bool primerAcknowledged_ = false;
  bool permissionGranted_ = false;
};

extern const Provider<std::shared_ptr<ClientOnboardingStateRepository>>
    clientOnboardingStateRepositoryProvider;

}  // namespace qm::client::session
