/*
 * Keeps onboarding progress as separate vault entries and turns them into one state for the app.
 * The repository reads and writes the entries; the preflight controller stores a freshly asked
 * permission status and reloads; the first-run controller waits for the first build, runs a write,
 * reloads and sets the result as the provider's value. What is published therefore comes from the
 * vault, not from what a write meant to store. Work can still be waiting when its caller has gone,
 * so shared pointers hold the vault, the acceptance slot and the controller across those waits.
 */
#include "client/app/features/onboarding/data/client_onboarding_state.hpp"

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/onboarding/domain/client_vpn_disclosure.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::session {
namespace {

using onboarding::ClientVpnDisclosureAcceptance;
using onboarding::currentClientVpnDisclosureInventory;

QString onboardingKey(const char* key) {
  return QString::fromLatin1(key);
}

// An acceptance counts for the inventory it was given for: missing or unparsable text, or an
// acceptance that does not cover the current inventory, reads as not accepted, so the disclosure
// is due again.
bool acceptsCurrentInventory(const std::optional<QString>& stored) {
  const auto acceptance = ClientVpnDisclosureAcceptance::tryParse(stored);
  return acceptance && acceptance->accepts(currentClientVpnDisclosureInventory());
}

// Takes the vault by value so the coroutine frame keeps it alive through every wait, even when the
// repository is gone.
QCoro::Task<void> storeCurrentAcceptance(std::shared_ptr<secure_storage::SecureVault> vault) {
  const auto key = onboardingKey(kVpnDisclosureAcceptanceKey);
  const std::optional<QString> stored = co_await vault->read(key);
  if (!acceptsCurrentInventory(stored)) {
    co_await vault->write(
        key, ClientVpnDisclosureAcceptance::forInventory(currentClientVpnDisclosureInventory())
                 .encode());
  }
  // Reached once an acceptance is stored. If the write above throws, the legacy entry stays and
  // the caller sees the failure.
  try {
    co_await vault->deleteKey(onboardingKey(kLegacyVpnDisclosureAcceptedKey));
  } catch (...) {
    // The legacy flag is never read: leaving it behind harms nothing.
  }
}

}  // namespace

QString toWire(ClientVpnPermissionStatus status) {
  switch (status) {
    case ClientVpnPermissionStatus::granted:
      return QStringLiteral("granted");
    case ClientVpnPermissionStatus::denied:
      return QStringLiteral("denied");
    case ClientVpnPermissionStatus::notDetermined:
      break;
  }
  // Shared by notDetermined and by a value outside the enumerators, so the function returns a
  // valid text in each case.
  return QStringLiteral("not_determined");
}

ClientVpnPermissionStatus clientVpnPermissionStatusFromWire(const std::optional<QString>& wire) {
  // Trimming is the one leniency: " granted " gives granted, while "Granted" differs in case and
  // falls through to notDetermined.
  const QString text = wire.value_or(QString()).trimmed();
  if (text == QLatin1String("denied")) return ClientVpnPermissionStatus::denied;
  if (text == QLatin1String("granted")) return ClientVpnPermissionStatus::granted;
  return ClientVpnPermissionStatus::notDetermined;
}

ClientVpnPermissionStatus permissionStatusFromTunnelSnapshot(
    const tunnel::TunnelSnapshot& snapshot) {
  // A running or recovering tunnel implies that the permission was given. The remaining phases
  // prove nothing either way, so they must not be read as a denial.
  switch (snapshot.phase()) {
    case tunnel::TunnelPhase::permissionRequired:
      return ClientVpnPermissionStatus::denied;
    case tunnel::TunnelPhase::connected:
    case tunnel::TunnelPhase::degraded:
    case tunnel::TunnelPhase::reconnecting:
    case tunnel::TunnelPhase::handshaking:
      return ClientVpnPermissionStatus::granted;
    default:
      return ClientVpnPermissionStatus::notDetermined;
  }
}

ClientOnboardingStateRepository::ClientOnboardingStateRepository(
    std::shared_ptr<secure_storage::SecureVault> vault)
    : vault_(std::move(vault)) {}

// Reads the six entries one after another. A failing read propagates and no partly filled state is
// returned; a write landing between two reads can show up in the later one.
QCoro::Task<ClientOnboardingState> ClientOnboardingStateRepository::load() {
  ClientOnboardingState state;
  state.vpnDisclosureAccepted =
      acceptsCurrentInventory(co_await vault_->read(onboardingKey(kVpnDisclosureAcceptanceKey)));
  state.introSeen = co_await readBool(onboardingKey(kOnboardingIntroSeenKey));
  state.activationEducationSeen = co_await readBool(onboardingKey(kActivationEducationSeenKey));
  state.vpnPermissionPrimerAcknowledged =
      co_await readBool(onboardingKey(kVpnPermissionPrimerAcknowledgedKey));
  state.firstRealConnectCompleted = co_await readBool(onboardingKey(kFirstRealConnectCompletedKey));
  state.vpnPermissionStatus = clientVpnPermissionStatusFromWire(
      co_await vault_->read(onboardingKey(kVpnPermissionStatusKey)));
  co_return state;
}

QCoro::Task<void> ClientOnboardingStateRepository::markIntroSeen() {
  return writeBool(onboardingKey(kOnboardingIntroSeenKey));
}

QCoro::Task<void> ClientOnboardingStateRepository::markActivationEducationSeen() {
  return writeBool(onboardingKey(kActivationEducationSeenKey));
}

QCoro::Task<void> ClientOnboardingStateRepository::markVpnPermissionPrimerAcknowledged() {
  return writeBool(onboardingKey(kVpnPermissionPrimerAcknowledgedKey));
}

QCoro::Task<void> ClientOnboardingStateRepository::markVpnDisclosureAccepted() {
  // The local copy keeps the slot alive while this coroutine waits, because the repository that
  // owns acceptance_ may be destroyed meanwhile.
  auto slot = acceptance_;
  if (slot->current) {
    // Copied out of the slot, since the running flight resets slot->current before it completes
    // the result awaited here. A joined caller gets the same outcome, including the exception.
    const auto flight = slot->current->second;
    co_await flight.get();
    co_return;
  }
  const std::uint64_t id = ++slot->nextId;
  SharedResult<void> flight;
  // The slot must be filled before the task starts. A QCoro task runs at once up to its first real
  // wait, so it may finish inside the call below; filling the slot afterwards would leave a
  // finished flight there for later callers to join.
  slot->current.emplace(id, flight);
  // Runs on its own; the slot is cleared before the outcome is told, so a
  // caller that reacts to it starts a new flight.
  SharedResult<void>::fromTask([](std::shared_ptr<secure_storage::SecureVault> vault,
                                  std::shared_ptr<Flight> slot, std::uint64_t id,
                                  SharedResult<void> flight) -> QCoro::Task<void> {
    // Carried out of the catch block so that success and failure both pass through the clearing of
    // the slot first.
    std::exception_ptr error;
    try {
      co_await storeCurrentAcceptance(vault);
    } catch (...) {
      error = std::current_exception();
    }
    // The id makes a flight clear its own entry and not that of a later one.
    if (slot->current && slot->current->first == id) slot->current.reset();
    if (error) {
      flight.setException(error);
    } else {
      // The lambda captures nothing and gets all it needs as parameters: these are copied into the
      // coroutine frame, whereas captures would die with the temporary lambda at the first wait.
      flight.setValue();
    }
  }(vault_, slot, id, flight));
  co_await flight.get();
}

QCoro::Task<void> ClientOnboardingStateRepository::markVpnPermissionStatus(
    ClientVpnPermissionStatus status) {
  return vault_->write(onboardingKey(kVpnPermissionStatusKey), toWire(status));
}

// Uses the repository again after each wait, so the caller must keep it alive until the task ends.
// Repeating the call after a failure is fine, as each write stores the same value again.
QCoro::Task<void> ClientOnboardingStateRepository::markFirstRealConnectCompleted() {
  co_await markVpnPermissionPrimerAcknowledged();
  co_await writeBool(onboardingKey(kFirstRealConnectCompletedKey));
  co_await markVpnPermissionStatus(ClientVpnPermissionStatus::granted);
}

QCoro::Task<bool> ClientOnboardingStateRepository::readBool(QString key) {
  // Exactly "true": no trimming or case folding.
  const auto value = co_await vault_->read(std::move(key));
  // A missing entry is an empty optional, which compares unequal to the text and so reads as
  // false.
  co_return value == QStringLiteral("true");
}

// There is no way to write false, which is what keeps the flags moving forward.
QCoro::Task<void> ClientOnboardingStateRepository::writeBool(QString key) {
  return vault_->write(std::move(key), QStringLiteral("true"));
}

ClientOnboardingPreflightController::ClientOnboardingPreflightController(
    std::shared_ptr<ClientOnboardingStateRepository> repository)
    : repository_(std::move(repository)) {}

QCoro::Task<ClientOnboardingState> ClientOnboardingPreflightController::refreshAfterAppActive(
    std::function<QCoro::Task<ClientVpnPermissionStatus>()> currentStatus) {
  // Asked before anything is written, so a failure here leaves the stored status alone. The answer
  // replaces the stored one even when it is notDetermined, so an earlier granted can be lost.
  const auto status = co_await currentStatus();
  co_await repository_->markVpnPermissionStatus(status);
  co_return co_await repository_->load();
}

ClientFirstRunController::ClientFirstRunController(
    std::shared_ptr<ClientOnboardingStateRepository> repository, ProviderContainer* container)
    : repository_(std::move(repository)), container_(container) {}

QCoro::Task<ClientFirstRunState> ClientFirstRunController::build(Ref ref) {
  // Kept before the load so that persist can tell whether the latest build is still mounted when
  // it wants to publish.
  ref_ = ref;
  auto loaded = co_await repository_->load();
  co_return ClientFirstRunState{loaded};
}

namespace {

// Both writes of an accepted disclosure; the repository is a parameter so the
// coroutine holds it for its whole run.
QCoro::Task<void> acceptDisclosureSteps(
    std::shared_ptr<ClientOnboardingStateRepository> repository) {
  // The acceptance goes first: if storing it fails, the intro is not marked as seen.
  co_await repository->markVpnDisclosureAccepted();
  co_await repository->markIntroSeen();
}

}  // namespace

QCoro::Task<void> ClientFirstRunController::acceptVpnDisclosure() {
  // shared_from_this needs a controller owned by a shared_ptr; the copy keeps it alive when the
  // container lets go of it during a wait.
  const auto self = shared_from_this();
  auto repository = repository_;
  // A plain lambda, not a coroutine: it hands its repository on as a parameter, so the steps do
  // not depend on the lambda's captures.
  std::function<QCoro::Task<void>()> action = [repository] {
    return acceptDisclosureSteps(repository);
  };
  co_await self->persist(std::move(action));
}

QCoro::Task<void> ClientFirstRunController::markAccessEducationSeen() {
  const auto self = shared_from_this();
  auto repository = repository_;
  // The repository captured here lives as long as the action, which persist holds as a parameter
  // until it ends.
  std::function<QCoro::Task<void>()> action = [repository] {
    return repository->markActivationEducationSeen();
  };
  co_await self->persist(std::move(action));
}

QCoro::Task<void> ClientFirstRunController::persist(std::function<QCoro::Task<void>()> action) {
  const auto self = shared_from_this();
  // Reading starts the build when nobody read the value yet.
  if (!container_->read(clientFirstRunControllerProvider).hasValue()) {
    // Throws when the build failed, so the action does not run and nothing is written.
    co_await container_->future(clientFirstRunControllerProvider);
  }
  co_await action();
  auto state = co_await repository_->load();
  // A build started meanwhile (an invalidation) holds the newest ref.
  if (ref_ && ref_->mounted()) {
    // Skipped once the ref is unmounted, for example after the container was disposed during the
    // action; the write itself has been stored by then.
    container_->setState(clientFirstRunControllerProvider,
                         AsyncValue<ClientFirstRunState>::data(ClientFirstRunState{state}));
  }
}

const Provider<std::shared_ptr<ClientOnboardingStateRepository>>
    clientOnboardingStateRepositoryProvider{
        "clientOnboardingStateRepositoryProvider", [](Ref ref) {
          return std::make_shared<ClientOnboardingStateRepository>(
              ref.watch(secure_storage::secureVaultProvider));
        }};

const Provider<std::shared_ptr<ClientOnboardingPreflightController>>
    clientOnboardingPreflightControllerProvider{
        "clientOnboardingPreflightControllerProvider", [](Ref ref) {
          return std::make_shared<ClientOnboardingPreflightController>(
              ref.watch(clientOnboardingStateRepositoryProvider));
        }};

const Provider<std::shared_ptr<ClientFirstRunController>> clientFirstRunControllerNotifierProvider{
    "clientFirstRunControllerNotifierProvider", [](Ref ref) {
      // The controller gets a plain pointer to the container and does not own it, hence the
      // mounted check before persist publishes.
      return std::make_shared<ClientFirstRunController>(
          ref.read(clientOnboardingStateRepositoryProvider), &ref.container());
    }};

const AsyncProvider<ClientFirstRunState> clientFirstRunControllerProvider{
    "clientFirstRunControllerProvider", [](Ref ref) -> QCoro::Task<ClientFirstRunState> {
      // The local shared pointer holds the controller while build waits on the vault.
      auto controller = ref.read(clientFirstRunControllerNotifierProvider);
      co_return co_await controller->build(ref);
    }};

}  // namespace qm::client::session
