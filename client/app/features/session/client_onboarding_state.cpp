/*
 * Keeps one onboarding fact in the vault and two flags in memory, and offers the repository
 * through a provider.
 */
#include "client/app/features/session/client_onboarding_state.hpp"

#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::session {

ClientOnboardingStateRepository::ClientOnboardingStateRepository(
    std::shared_ptr<secure_storage::SecureVault> vault)
    : vault_(std::move(vault)) {}

QCoro::Task<void> ClientOnboardingStateRepository::markFirstRealConnectCompleted() {
  primerAcknowledged_ = true;
  co_await vault_->write(QString::fromLatin1(kFirstRealConnectCompletedKey),
                         QStringLiteral("true"));
  // Set only after the write has succeeded. If it throws, this flag stays false while the primer,
  // marked before the write, stays acknowledged.
  permissionGranted_ = true;
}

QCoro::Task<bool> ClientOnboardingStateRepository::isFirstRealConnectCompleted() {
  const auto text = co_await vault_->read(QString::fromLatin1(kFirstRealConnectCompletedKey));
  // A missing entry, or any text other than "true", reads as not completed.
  co_return text == QStringLiteral("true");
}

const Provider<std::shared_ptr<ClientOnboardingStateRepository>>
    clientOnboardingStateRepositoryProvider{
        "clientOnboardingStateRepositoryProvider", [](Ref ref) {
          return std::make_shared<ClientOnboardingStateRepository>(
              ref.read(secure_storage::secureVaultProvider));
        }};

}  // namespace qm::client::session
