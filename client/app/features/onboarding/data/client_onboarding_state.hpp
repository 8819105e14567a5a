#pragma once
// How far the person has come through onboarding, kept per user in the
// secure vault: the disclosure acceptance, the intro, access education and
// permission primer flags, the first real connect and the last known VPN
// permission status. Flags only move forward, and signing out leaves them,
// so signing in again on the same account does not show the disclosure again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::secure_storage {
class SecureVault;
}
namespace qm::client::tunnel {
class TunnelSnapshot;
}

namespace qm::client::session {

inline constexpr char kVpnDisclosureAcceptanceKey[] = "qm_vpn_disclosure_acceptance";
inline constexpr char kOnboardingIntroSeenKey[] = "qm_onboarding_intro_seen";
inline constexpr char kActivationEducationSeenKey[] = "qm_activation_education_seen";
inline constexpr char kVpnPermissionPrimerAcknowledgedKey[] =
    "qm_vpn_permission_primer_acknowledged";
inline constexpr char kFirstRealConnectCompletedKey[] = "qm_first_real_connect_completed";
inline constexpr char kVpnPermissionStatusKey[] = "qm_vpn_permission_status";
// An earlier form of the acceptance flag: deleted on acceptance, never read.
inline constexpr char kLegacyVpnDisclosureAcceptedKey[] = "qm_vpn_disclosure_accepted";

enum class ClientVpnPermissionStatus { granted, denied, notDetermined };

// "granted", "denied" or "not_determined".
QString toWire(ClientVpnPermissionStatus status);
// Trims, then maps "granted" and "denied"; anything else, or nothing, is
// not determined.
ClientVpnPermissionStatus clientVpnPermissionStatusFromWire(const std::optional<QString>& wire);

// What the host's tunnel phase says about the VPN permission.
ClientVpnPermissionStatus permissionStatusFromTunnelSnapshot(
    const tunnel::TunnelSnapshot& snapshot);

struct ClientOnboardingState {
  bool introSeen = false;
  bool vpnDisclosureAccepted = false;
  bool activationEducationSeen = false;
  bool vpnPermissionPrimerAcknowledged = false;
  bool firstRealConnectCompleted = false;
  ClientVpnPermissionStatus vpnPermissionStatus = ClientVpnPermissionStatus::notDetermined;

  bool operator==(const ClientOnboardingState&) const = default;
};

struct ClientFirstRunState {
  ClientOnboardingState onboardingState;
};

enum class ClientFirstRunStep { vpnDisclosure, access, complete };

enum class OnboardingFlowMode { activation };

class ClientOnboardingStateRepository {
 public:
  explicit ClientOnboardingStateRepository(std::shared_ptr<secure_storage::SecureVault> vault);

  QCoro::Task<ClientOnboardingState> load();
  QCoro::Task<void> markIntroSeen();
  QCoro::Task<void> markActivationEducationSeen();
  QCoro::Task<void> markVpnPermissionPrimerAcknowledged();
  // Stores the acceptance of the current inventory unless one is stored
  // already, then deletes the legacy flag (ignoring a failure there).
  // Concurrent calls share one flight.
  QCoro::Task<void> markVpnDisclosureAccepted();
  QCoro::Task<void> markVpnPermissionStatus(ClientVpnPermissionStatus status);
  // The primer, the first connect, then the permission granted; the first
  // failing write stops the sequence and propagates.
  QCoro::Task<void> markFirstRealConnectCompleted();

 private:
  struct Flight {
    std::uint64_t nextId = 0;
    std::optional<std::pair<std::uint64_t, SharedResult<void>>> current;
  };

  QCoro::Task<bool> readBool(QString key);
  QCoro::Task<void> writeBool(QString key);

  std::shared_ptr<secure_storage::SecureVault> vault_;
  std::shared_ptr<Flight> acceptance_ = std::make_shared<Flight>();
};

class ClientOnboardingPreflightController {
 public:
  explicit ClientOnboardingPreflightController(
      std::shared_ptr<ClientOnboardingStateRepository> repository);

  // Stores the status `currentStatus` yields and returns a fresh load; any
  // failure propagates.
  QCoro::Task<ClientOnboardingState> refreshAfterAppActive(
      std::function<QCoro::Task<ClientVpnPermissionStatus>()> currentStatus);

 private:
  std::shared_ptr<ClientOnboardingStateRepository> repository_;
};

// Publishes the stored onboarding state as clientFirstRunControllerProvider's
// value; each operation writes, reloads and publishes, holding the controller
// (made by make_shared) for its whole run.
class ClientFirstRunController : public std::enable_shared_from_this<ClientFirstRunController> {
 public:
  // `container` holds clientFirstRunControllerProvider (and this controller).
  ClientFirstRunController(std::shared_ptr<ClientOnboardingStateRepository> repository,
                           ProviderContainer* container);

  QCoro::Task<ClientFirstRunState> build(Ref ref);
  QCoro::Task<void> acceptVpnDisclosure();
  QCoro::Task<void> markAccessEducationSeen();

 private:
  // Waits for a pending build, runs `action`, reloads and publishes; a
  // failure propagates and leaves the published value as it was.
  QCoro::Task<void> persist(std::function<QCoro::Task<void>()> action);

  std::shared_ptr<ClientOnboardingStateRepository> repository_;
  ProviderContainer* container_;
  std::optional<Ref> ref_;
};

extern const Provider<std::shared_ptr<ClientOnboardingStateRepository>>
    clientOnboardingStateRepositoryProvider;
extern const Provider<std::shared_ptr<ClientOnboardingPreflightController>>
    clientOnboardingPreflightControllerProvider;
// The controller behind clientFirstRunControllerProvider, for its operations.
extern const Provider<std::shared_ptr<ClientFirstRunController>>
    clientFirstRunControllerNotifierProvider;
// Loading until the stored onboarding state was read; kept while unwatched,
// built again from the vault when invalidated (the onboarding page's retry).
extern const AsyncProvider<ClientFirstRunState> clientFirstRunControllerProvider;

}  // namespace qm::client::session
