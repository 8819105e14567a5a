// The device repositories against the real development backend program,
// started from an empty temporary folder: the device-limit account's places,
// a release that fails once (a queued 503) and is retried with the same key,
// and a purchase the low-balance account cannot pay for.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/account/data/device_capacity.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/testing/dev_backend_client.hpp"
#include "client/testing/dev_backend_program.hpp"

namespace qm::client::account {
namespace {

using namespace std::chrono_literals;
using client::testing::DevBackendProgram;
using client::testing::runTask;
using secure_storage::testing::MemoryVault;

// The session after the repository's refresh. What it waits with are its
// parameters: a coroutine closure's captures would die with the closure.
QCoro::Task<session::SessionState> sessionAfterRefresh(
    std::shared_ptr<session::SessionRepository> repo,
    std::function<std::optional<session::SessionState>()> current) {
  auto refresh = repo->refresh();
  co_await std::move(refresh);
  co_return current().value_or(session::SessionState::signedOut());
}

// One signed-in client: its own vault, session repository and repositories.
struct SignedInClient {
  SignedInClient(const QString& api, const QString& code, const QString& deviceId) {
    backend = std::make_shared<network::HttpControlPlaneClient>(
        client::testing::devBackendClientConfig(api));
    sessions = std::make_shared<session::SessionRepository>(
        backend, std::make_shared<MemoryVault>(), &Scheduler::system(),
        &tunnel::NativeReconnectAuthority::instance());
    client::testing::signInWithCode(*backend, *sessions, code, deviceId);

    // The capacity session over the stored session, refreshed through the
    // session repository as the session controller does.
    DeviceCapacitySession::Functions f;
    auto repo = sessions;
    f.current = [repo]() -> std::optional<session::SessionState> {
      const auto record = repo->currentSession();
      if (!record) return std::nullopt;
      return session::SessionState::authenticated(*record);
    };
    f.resolve = [current = f.current]() -> QCoro::Task<std::optional<session::SessionState>> {
      co_return current();
    };
    f.generation = [repo] { return repo->principalGeneration(); };
    // The repository's refresh stores the rotated session itself.
    f.refreshAccess = [repo, current = f.current, this] {
      ++refreshes;
      return sessionAfterRefresh(repo, current);
    };
    auto capacity = std::make_shared<const DeviceCapacitySession>(std::move(f));
    devices = std::make_shared<DevicesRepository>(backend, capacity);
    addons = std::make_shared<DeviceAddonRepository>(backend, capacity, [](const QString&) {});
  }

  std::shared_ptr<network::HttpControlPlaneClient> backend;
  std::shared_ptr<session::SessionRepository> sessions;
  std::shared_ptr<DevicesRepository> devices;
  std::shared_ptr<DeviceAddonRepository> addons;
  int refreshes = 0;
};

TEST(DeviceCapacityDevBackend, ReleasesAPlaceWithOneKeyAcrossRetriesAndRefusesAShortBalance) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString queue = client::testing::writeBackendFile(
      root, "queue.json",
      R"({"replies": [{"method": "POST", "path": "/v1/client/devices/release", "status": 503,
          "json": {"code": "UNAVAILABLE", "error": "UNAVAILABLE", "message": "try again"}}]})");
  DevBackendProgram program(root, {QStringLiteral("--queue"), queue});
  const auto base = program.line("base_url: ");
  ASSERT_TRUE(base.has_value());
  const QString api = QString::fromUtf8(*base);

  SignedInClient limited(api, QStringLiteral("QM-DEV0-0000-0000-0004"), QStringLiteral("pc-1"));
  const DevicesSnapshot before = runTask(limited.devices->load(), 30s);
  EXPECT_EQ(before.occupied, 3);
  EXPECT_EQ(before.deviceLimit, 3);
  EXPECT_EQ(before.available, 0);
  ASSERT_EQ(before.devices.size(), 3);
  const subscription::Device& other = before.devices.front();
  EXPECT_FALSE(other.isCurrent);
  EXPECT_TRUE(other.canRelease);
  EXPECT_TRUE(before.devices.back().isCurrent);

  // The release's key is a version 4 UUID; the queued 503 fails the first
  // attempt, the retry with the same action frees the place and promotes.
  const DeviceReleaseAction action = limited.devices->beginRelease(other.deviceRef);
  EXPECT_EQ(QUuid::fromString(action.capacityAction.id).version(), QUuid::Random);
  try {
    runTask(limited.devices->release(action), 30s);
    ADD_FAILURE() << "the queued 503 did not fail the release";
  } catch (const network::ControlPlaneException& e) {
    EXPECT_EQ(e.statusCode(), 503);
  }
  EXPECT_EQ(limited.refreshes, 0);
  EXPECT_TRUE(runTask(limited.devices->release(action), 30s).released);
  EXPECT_EQ(limited.refreshes, 1);
  const DevicesSnapshot after = runTask(limited.devices->load(), 30s);
  EXPECT_EQ(after.occupied, 2);
  EXPECT_EQ(after.available, 1);
  // The backend runs a key once: the same action answers as before, a new
  // one for the same device finds nothing to release.
  EXPECT_TRUE(runTask(limited.devices->release(action), 30s).released);
  EXPECT_FALSE(
      runTask(limited.devices->release(limited.devices->beginRelease(other.deviceRef)), 30s)
          .released);

  // The low-balance account cannot pay for a place.
  SignedInClient poor(api, QStringLiteral("QM-DEV0-0000-0000-0005"), QStringLiteral("pc-2"));
  const auto packages = runTask(poor.addons->packages(), 30s);
  ASSERT_FALSE(packages.isEmpty());
  const auto& package = packages.front();
  const auto quote = runTask(poor.addons->quote(QStringLiteral("RUB"), package.packageCode), 30s);
  EXPECT_GT(quote.amountMinor, 0);
  try {
    runTask(poor.addons->purchase(
                poor.addons->beginPurchase(QStringLiteral("RUB"), package.packageCode)),
            30s);
    ADD_FAILURE() << "a purchase beyond the balance went through";
  } catch (const network::ControlPlaneException& e) {
    EXPECT_EQ(e.statusCode(), 409);
    EXPECT_TRUE(e.body().contains(QStringLiteral("insufficient_funds"))) << e.body().toStdString();
  }
  EXPECT_EQ(poor.refreshes, 0);
}

}  // namespace
}  // namespace qm::client::account
