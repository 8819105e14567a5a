/*
 * Tests the onboarding repository and its controllers against an in-memory vault that records
 * operations and can be told to fail. Repository tests seed entries, run one task to its end and
 * compare the stored values or the loaded state. Tests about overlapping work put a gate in front
 * of the reads: they shut it, start an operation, check what has not happened yet, then open it
 * and await the result. The controller tests go through a provider container whose vault is
 * replaced by the gated one, so build, write and publish run together.
 */
#include "client/app/features/onboarding/data/client_onboarding_state.hpp"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/onboarding/domain/client_vpn_disclosure.hpp"
#include "client/core/async.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::session {
namespace {

using client::testing::runTask;
using onboarding::ClientVpnDisclosureAcceptance;
using onboarding::currentClientVpnDisclosureInventory;
using secure_storage::testing::MemoryVault;
using secure_storage::testing::VaultOp;
using Status = ClientVpnPermissionStatus;

QString key(const char* name) {
  return QString::fromLatin1(name);
}

// Computed from the current inventory instead of written out, so a changed disclosure text does
// not break the tests that compare with it.
QString currentAcceptance() {
  return ClientVpnDisclosureAcceptance::forInventory(currentClientVpnDisclosureInventory())
      .encode();
}

// A memory vault whose reads wait at a gate while it is shut, so a test can
// hold an operation in the middle.
class GatedVault final : public secure_storage::SecureVault {
 public:
  explicit GatedVault(std::shared_ptr<MemoryVault> inner) : inner_(std::move(inner)) {}
  // Installs a fresh, uncompleted result. Reads that start from now on wait for it, while reads
  // that took the earlier gate are not affected.
  void shut() { gate_ = SharedResult<void>(); }
  void open() { gate_.setValue(); }

  QCoro::Task<std::optional<QString>> read(QString key) override {
    // Copied before the wait, so a later shut(), which replaces gate_, cannot swap the result this
    // read is waiting on.
    const auto gate = gate_;
    co_await gate.get();
    co_return co_await inner_->read(std::move(key));
  }
  // Writes and the remaining operations pass straight through. An operation is held at its first
  // read, which is enough here because both loading and accepting begin with one.
  QCoro::Task<void> write(QString key, QString value) override {
    return inner_->write(std::move(key), std::move(value));
  }
  QCoro::Task<void> deleteKey(QString key) override { return inner_->deleteKey(std::move(key)); }
  QCoro::Task<std::optional<secure_storage::SessionData>> readSession() override {
    return inner_->readSession();
  }
  QCoro::Task<void> storeSession(secure_storage::SessionToStore session) override {
    return inner_->storeSession(std::move(session));
  }
  QCoro::Task<void> clearSession() override { return inner_->clearSession(); }
  QCoro::Task<QString> getOrCreateDeviceId() override { return inner_->getOrCreateDeviceId(); }

 private:
  std::shared_ptr<MemoryVault> inner_;
  // Starts completed, so the vault behaves like the plain memory vault until a test shuts it.
  SharedResult<void> gate_ = [] {
    SharedResult<void> open;
    open.setValue();
    return open;
  }();
};

struct Fixture {
  // Must be declared before the repository, whose initializer uses it; members are initialized in
  // order of declaration.
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  ClientOnboardingStateRepository repository{vault};
};

TEST(ClientOnboardingStateTest, FlagsAndStatusReadExactly) {
  struct Case {
    const char* stored;
    bool flag;
    Status status;
  };
  // Each text is stored under the four flag keys and the status key at once, which shows the two
  // parsers side by side: " granted " is trimmed into a status, while " true" is not trimmed into
  // a flag.
  const Case cases[] = {
      {"true", true, Status::notDetermined},  {" true", false, Status::notDetermined},
      {"TRUE", false, Status::notDetermined}, {" granted ", false, Status::granted},
      {"denied", false, Status::denied},      {"Granted", false, Status::notDetermined},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const char* flag : {kOnboardingIntroSeenKey, kActivationEducationSeenKey,
                             kVpnPermissionPrimerAcknowledgedKey, kFirstRealConnectCompletedKey}) {
      f.vault->values[key(flag)] = QString::fromLatin1(c.stored);
    }
    f.vault->values[key(kVpnPermissionStatusKey)] = QString::fromLatin1(c.stored);
    const auto state = runTask(f.repository.load());
    // The fixed false is vpnDisclosureAccepted: no acceptance is stored here, and the plain flags
    // must not stand in for one.
    EXPECT_EQ(state, (ClientOnboardingState{c.flag, false, c.flag, c.flag, c.flag, c.status}))
        << c.stored;
  }
  // With an empty vault the load must equal the default state. The temporary fixture lives until
  // the end of the full expression, so it outlasts the task.
  EXPECT_EQ(runTask(Fixture{}.repository.load()), ClientOnboardingState{});
  EXPECT_EQ(toWire(Status::notDetermined), QStringLiteral("not_determined"));
  EXPECT_EQ(clientVpnPermissionStatusFromWire(std::nullopt), Status::notDetermined);
}

TEST(ClientOnboardingStateTest, AcceptanceReplacesAnEarlierOneAndAlwaysDropsTheLegacyFlag) {
  Fixture f;
  // An acceptance put together by hand instead of from the current inventory; the load below must
  // report it as not accepted.
  const QString earlier =
      ClientVpnDisclosureAcceptance{QString::fromLatin1(onboarding::kClientVpnDisclosureSchema), 1,
                                    QString(64, QLatin1Char('0'))}
          .encode();
  f.vault->values[key(kVpnDisclosureAcceptanceKey)] = earlier;
  f.vault->values[key(kLegacyVpnDisclosureAcceptedKey)] = QStringLiteral("true");
  EXPECT_FALSE(runTask(f.repository.load()).vpnDisclosureAccepted);
  runTask(f.repository.markVpnDisclosureAccepted());
  EXPECT_EQ(f.vault->values[key(kVpnDisclosureAcceptanceKey)], currentAcceptance());
  EXPECT_FALSE(f.vault->values.contains(key(kLegacyVpnDisclosureAcceptedKey)));
  EXPECT_TRUE(runTask(f.repository.load()).vpnDisclosureAccepted);

  // Already accepted: no write, and still the legacy flag goes; a failure
  // deleting it is not the caller's.
  f.vault->values[key(kLegacyVpnDisclosureAcceptedKey)] = QStringLiteral("true");
  // Forgets the operations of the first acceptance, so the check for no writes covers the second
  // call alone.
  f.vault->operations.clear();
  runTask(f.repository.markVpnDisclosureAccepted());
  EXPECT_TRUE(f.vault->keysOf(VaultOp::write).empty());
  EXPECT_FALSE(f.vault->values.contains(key(kLegacyVpnDisclosureAcceptedKey)));
  // Stays in force for the rest of the test, so the retry at the end also has to succeed with a
  // failing delete.
  f.vault->failAlways(VaultOp::deleteKey, key(kLegacyVpnDisclosureAcceptedKey));
  EXPECT_NO_THROW(runTask(f.repository.markVpnDisclosureAccepted()));

  // A failed write reaches the caller, and the next call starts afresh.
  f.vault->values.erase(key(kVpnDisclosureAcceptanceKey));
  // The entry was erased first because a stored current acceptance would skip the write, and the
  // failure set up here would not be met.
  f.vault->failOnce(VaultOp::write, key(kVpnDisclosureAcceptanceKey));
  EXPECT_ANY_THROW(runTask(f.repository.markVpnDisclosureAccepted()));
  // Succeeds because the failed flight cleared its slot before reporting. Had it stayed, this call
  // would join it and throw the same error.
  runTask(f.repository.markVpnDisclosureAccepted());
  EXPECT_EQ(f.vault->values[key(kVpnDisclosureAcceptanceKey)], currentAcceptance());
}

TEST(ClientOnboardingStateTest, ConcurrentAcceptancesShareOneFlight) {
  auto memory = std::make_shared<MemoryVault>();
  auto gated = std::make_shared<GatedVault>(memory);
  ClientOnboardingStateRepository repository(gated);
  gated->shut();
  // fromTask starts the work without waiting for it, so the first call is held at the gate with
  // its flight in the slot when the second arrives and joins.
  auto first = SharedResult<void>::fromTask(repository.markVpnDisclosureAccepted());
  auto second = SharedResult<void>::fromTask(repository.markVpnDisclosureAccepted());
  EXPECT_FALSE(first.isCompleted());
  gated->open();
  runTask(first.get());
  runTask(second.get());
  // Two separate flights would show two reads here. The memory vault records a read once it has
  // passed the gate, so both calls must have ended before the count.
  EXPECT_EQ(memory->keysOf(VaultOp::read).size(), 1u);
  EXPECT_EQ(memory->keysOf(VaultOp::write).size(), 1u);
}

TEST(ClientOnboardingStateTest, FirstRealConnectMarksPrimerAndPermissionInOrder) {
  Fixture f;
  // Breaks the second of the three writes, which splits the sequence: the primer before it is
  // stored, the permission status after it is not.
  f.vault->failOnce(VaultOp::write, key(kFirstRealConnectCompletedKey));
  EXPECT_ANY_THROW(runTask(f.repository.markFirstRealConnectCompleted()));
  auto state = runTask(f.repository.load());
  EXPECT_TRUE(state.vpnPermissionPrimerAcknowledged);
  EXPECT_FALSE(state.firstRealConnectCompleted);
  EXPECT_EQ(state.vpnPermissionStatus, Status::notDetermined);

  // The failure was for one write, so the retry runs the whole sequence again, primer included,
  // and completes it.
  runTask(f.repository.markFirstRealConnectCompleted());
  state = runTask(f.repository.load());
  EXPECT_TRUE(state.vpnPermissionPrimerAcknowledged);
  EXPECT_TRUE(state.firstRealConnectCompleted);
  EXPECT_EQ(state.vpnPermissionStatus, Status::granted);
  EXPECT_EQ(f.vault->values[key(kVpnPermissionStatusKey)], QStringLiteral("granted"));
}

TEST(ClientOnboardingStateTest, SnapshotPhasesAndTheRefreshAfterResume) {
  using tunnel::TunnelPhase;
  // Covers the five phases the mapping names and four that reach its default, where a blocked or
  // failed tunnel must not count as a denied permission.
  const std::pair<TunnelPhase, Status> phases[] = {
      {TunnelPhase::permissionRequired, Status::denied},
      {TunnelPhase::connected, Status::granted},
      {TunnelPhase::degraded, Status::granted},
      {TunnelPhase::reconnecting, Status::granted},
      {TunnelPhase::handshaking, Status::granted},
      {TunnelPhase::idle, Status::notDetermined},
      {TunnelPhase::startingHost, Status::notDetermined},
      {TunnelPhase::blocked, Status::notDetermined},
      {TunnelPhase::error, Status::notDetermined},
  };
  for (const auto& [phase, status] : phases) {
    EXPECT_EQ(permissionStatusFromTunnelSnapshot(tunnel::TunnelSnapshot({.phase = phase})), status)
        << static_cast<int>(phase);
  }

  auto vault = std::make_shared<MemoryVault>();
  // Seeded with granted to show that the refresh overwrites it: the idle phase maps to
  // notDetermined, and that is what must be stored and returned.
  vault->values[key(kVpnPermissionStatusKey)] = QStringLiteral("granted");
  ClientOnboardingPreflightController preflight(
      std::make_shared<ClientOnboardingStateRepository>(vault));
  const auto state = runTask(preflight.refreshAfterAppActive([]() -> QCoro::Task<Status> {
    co_return permissionStatusFromTunnelSnapshot(
        tunnel::TunnelSnapshot({.phase = TunnelPhase::idle}));
  }));
  EXPECT_EQ(state.vpnPermissionStatus, Status::notDetermined);
  EXPECT_EQ(vault->values[key(kVpnPermissionStatusKey)], QStringLiteral("not_determined"));
}

struct ControllerFixture {
  std::shared_ptr<MemoryVault> memory = std::make_shared<MemoryVault>();
  std::shared_ptr<GatedVault> gated = std::make_shared<GatedVault>(memory);
  // Declared after the vaults because its override uses the gated one. The cast gives the override
  // the base pointer type.
  std::unique_ptr<ProviderContainer> container = std::make_unique<ProviderContainer>(
      std::vector<ProviderOverride>{secure_storage::secureVaultProvider.overrideWithValue(
          std::static_pointer_cast<secure_storage::SecureVault>(gated))});
  // The order matters: opening the gate lets held reads finish, disposing ends the providers, and
  // draining runs what is still queued while the vaults exist. Tests may already have opened the
  // gate or disposed the container, so both calls have to bear repeating.
  ~ControllerFixture() {
    gated->open();
    container->dispose();
    client::testing::drainEvents();
  }
  AsyncValue<ClientFirstRunState> value() {
    return container->read(clientFirstRunControllerProvider);
  }
};

TEST(ClientOnboardingStateTest, AcceptingWhileLoadingWaitsThenWritesAndPublishes) {
  ControllerFixture f;
  f.gated->shut();
  // Nobody read the value yet: accepting starts the build and waits for it.
  auto accepting = SharedResult<void>::fromTask(
      f.container->read(clientFirstRunControllerNotifierProvider)->acceptVpnDisclosure());
  // The build is held at its first read and the acceptance waits for the build, so neither has
  // written anything.
  EXPECT_TRUE(f.value().isLoading());
  EXPECT_TRUE(f.memory->keysOf(VaultOp::write).empty());
  f.gated->open();
  runTask(accepting.get());
  // The build's six reads come before the acceptance's write.
  const auto& ops = f.memory->operations;
  // Six reads belong to the build: the acceptance, four flags and the permission status. The
  // seventh operation is the acceptance's own read, made before it decides to write.
  ASSERT_GE(ops.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(ops[i].first, VaultOp::read);
  // Kept in a variable because valueOrNull returns a pointer, which must not outlive the value it
  // was taken from.
  const auto published = f.value();
  const auto* state = published.valueOrNull();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->onboardingState.vpnDisclosureAccepted);
  EXPECT_TRUE(state->onboardingState.introSeen);
  EXPECT_FALSE(state->onboardingState.activationEducationSeen);

  // The value is present by now, so this operation goes straight to its write and publishes a
  // second time.
  runTask(f.container->read(clientFirstRunControllerNotifierProvider)->markAccessEducationSeen());
  const auto later = f.value();
  ASSERT_TRUE(later.hasValue());
  EXPECT_TRUE(later.valueOrNull()->onboardingState.activationEducationSeen);
}

// The person accepts and quits at once: the container lets the controller go
// while the acceptance waits, and the acceptance ends on its own.
TEST(ClientOnboardingStateTest, AnAcceptanceOutlivingTheContainerStillStoresIt) {
  ControllerFixture f;
  f.gated->shut();
  auto accepting = SharedResult<void>::fromTask(
      f.container->read(clientFirstRunControllerNotifierProvider)->acceptVpnDisclosure());
  // Disposed while the build is held at the gate. From here the running coroutine's own shared
  // pointer keeps the controller alive.
  f.container->dispose();
  f.gated->open();
  // Must end without throwing: the ref is unmounted, so the operation stores its entries and skips
  // publishing.
  runTask(accepting.get());
  EXPECT_EQ(f.memory->values[key(kVpnDisclosureAcceptanceKey)], currentAcceptance());
}

TEST(ClientOnboardingStateTest, FailedLoadIsAnErrorUntilInvalidated) {
  ControllerFixture f;
  // Used up by the first build, so the rebuild after the invalidation can read the valid
  // acceptance stored below.
  f.memory->failOnce(VaultOp::read, key(kVpnDisclosureAcceptanceKey));
  f.memory->values[key(kVpnDisclosureAcceptanceKey)] = currentAcceptance();
  EXPECT_TRUE(f.value().hasError());
  // Accepting does not retry a failed build by itself: it awaits that build's result and passes
  // the error on before writing.
  EXPECT_ANY_THROW(
      runTask(f.container->read(clientFirstRunControllerNotifierProvider)->acceptVpnDisclosure()));
  f.container->invalidate(clientFirstRunControllerProvider);
  // Awaiting the future runs the new build to its end, so the value read next is no longer
  // loading.
  runTask(f.container->future(clientFirstRunControllerProvider));
  const auto rebuilt = f.value();
  ASSERT_TRUE(rebuilt.hasValue());
  EXPECT_TRUE(rebuilt.valueOrNull()->onboardingState.vpnDisclosureAccepted);
}

}  // namespace
}  // namespace qm::client::session
