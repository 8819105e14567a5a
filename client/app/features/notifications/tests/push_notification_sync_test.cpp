/*
 * Checks when the push sync controller runs a pass and what each pass sees. A pass reads the
 * session and, when signed in, the settings; a gate in the fake settings can hold it there while a
 * test makes more calls or disposes the controller. The recorded passes are then counted and
 * compared with the expected token and session id. The client's call log shows that the passes
 * themselves send no news or inbox request.
 */
#include "client/app/features/notifications/application/push_notification_sync.hpp"

#include <gtest/gtest.h>

#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/features/notifications/application/news_feeds.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::notifications {
namespace {

using client::testing::drainEvents;
using client::testing::runTask;
using session::SessionState;

SessionState signedIn(QString sessionId, QString token) {
  SessionState s;
  s.status = session::SessionStatus::authenticated;
  s.accessToken = std::move(token);
  s.sessionId = std::move(sessionId);
  return s;
}

// Settings whose loads wait while `gate` is closed, so a pass can be held
// in flight.
class GatedSettings final : public settings::SettingsRepository {
 public:
  // The base class needs a vault; an in-memory one satisfies it, and load() below never looks into
  // it.
  GatedSettings() : SettingsRepository(std::make_shared<secure_storage::testing::MemoryVault>()) {}
  QCoro::Task<settings::SettingsSnapshot> load() override {
    // Counted before the gate, so a load that is being held is included.
    ++loads;
    if (gate) {
      // A copy of the shared handle, since the test may clear gate while this load is still
      // waiting on it.
      SharedResult<void> wait = *gate;
      co_await wait.get();
    }
    // Taken after the wait, so a held load returns the settings as they are when the gate opens.
    auto copy = snapshot;
    co_return copy;
  }
  settings::SettingsSnapshot snapshot;
  // Empty means open. Closing it takes a fresh result; opening it means clearing the field and
  // completing that result.
  std::optional<SharedResult<void>> gate;
  int loads = 0;
};

struct PushSyncTest : ::testing::Test {
  void start(SessionState session) {
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        session::sessionControllerProvider.overrideWithValue(std::move(session)),
        network::controlPlaneClientProvider.overrideWithValue(client),
        settings::settingsRepositoryProvider.overrideWithValue(
            std::static_pointer_cast<settings::SettingsRepository>(settingsStore)),
        clockProvider.overrideWithValue(&scheduler),
        settings::appLifecycleProvider.overrideWithValue(
            std::make_shared<platform::AppLifecycle>()),
        l10n::appLocaleProvider.overrideWithValue(QStringLiteral("en")),
        notificationOverrides().front(),
    });
    runTask(container->future(session::sessionControllerProvider));
  }
  // Opens a gate that a failed test left closed, so that no load is still waiting when the
  // container is disposed. Tests that open the gate clear it first, so it is not completed twice.
  void TearDown() override {
    if (settingsStore->gate) settingsStore->gate->setValue();
    drainEvents();
    if (container) container->dispose();
  }
  // The provider hands out the shell's interface; the cast to the concrete type, needed for
  // passes(), relies on the override installed in start().
  std::shared_ptr<PushNotificationSync> sync() {
    return std::static_pointer_cast<PushNotificationSync>(
        container->read(shell::pushNotificationSyncControllerProvider));
  }

  VirtualScheduler scheduler;
  std::shared_ptr<GatedSettings> settingsStore = std::make_shared<GatedSettings>();
  std::shared_ptr<network::testing::FakeControlPlaneClient> client =
      std::make_shared<network::testing::FakeControlPlaneClient>(nullptr);
  std::unique_ptr<ProviderContainer> container;
};

TEST_F(PushSyncTest, StartingSignedOutRunsOnePassThatReadsOnlyTheSession) {
  start(SessionState::signedOut());
  auto controller = sync();
  drainEvents();
  // One pass with nothing in it: no token, no session id and no settings.
  EXPECT_EQ(controller->passes(), std::vector<PushSyncPass>{PushSyncPass{}});
  EXPECT_EQ(settingsStore->loads, 0);
  EXPECT_TRUE(client->newsCalls.isEmpty());
}

TEST_F(PushSyncTest, CallsDuringAPassFoldIntoOneRerunAndKeepTheRefreshController) {
  settingsStore->gate = SharedResult<void>();
  start(signedIn(QStringLiteral("s1"), QStringLiteral("t1")));
  // Creating the controller starts its first pass, which stops at the closed gate.
  auto controller = sync();
  EXPECT_TRUE(container->read(newsInboxRefreshControllerProvider));
  auto a = SharedResult<void>::fromTask(controller->syncNow());
  auto b = SharedResult<void>::fromTask(controller->syncNow());
  // Three calls land during the held pass and share one rerun, so the total is 2 passes and not 4.
  auto c = SharedResult<void>::fromTask(controller->syncNow());
  // The handle is copied and the gate cleared before it is completed, so that the rerun finds no
  // gate and goes straight through.
  SharedResult<void> open = *settingsStore->gate;
  settingsStore->gate.reset();
  open.setValue();
  runTask(a.get());
  runTask(b.get());
  runTask(c.get());
  const PushSyncPass signedInPass{QStringLiteral("t1"), QStringLiteral("s1"), std::nullopt};
  EXPECT_EQ(controller->passes(), (std::vector<PushSyncPass>{signedInPass, signedInPass}));
  // Toggling the notification setting waits for a pass and sends nothing.
  settingsStore->snapshot.pushNotifications = false;
  runTask(controller->syncNow());
  EXPECT_EQ(controller->passes().size(), 3u);
  EXPECT_TRUE(client->newsCalls.isEmpty());
}

TEST_F(PushSyncTest, TokenRefreshSyncsAndDisposeDropsAPendingRerun) {
  start(signedIn(QStringLiteral("s1"), QStringLiteral("t1")));
  auto controller = sync();
  drainEvents();
  ASSERT_EQ(controller->passes().size(), 1u);
  // Same session id with a new token: this alone must trigger a pass, without syncNow().
  container->setState(
      session::sessionControllerProvider,
      AsyncValue<SessionState>::data(signedIn(QStringLiteral("s1"), QStringLiteral("t2"))));
  drainEvents();
  ASSERT_EQ(controller->passes().size(), 2u);
  EXPECT_EQ(controller->passes().back().accessToken, QStringLiteral("t2"));

  settingsStore->gate = SharedResult<void>();
  auto running = SharedResult<void>::fromTask(controller->syncNow());
  auto folded = SharedResult<void>::fromTask(controller->syncNow());
  // Disposed with one pass running and one rerun waiting. The running pass finishes, the rerun is
  // dropped, and both callers still get their result: 2 + 1 = 3 passes.
  controller->dispose();
  SharedResult<void> open = *settingsStore->gate;
  settingsStore->gate.reset();
  open.setValue();
  runTask(running.get());
  runTask(folded.get());
  EXPECT_EQ(controller->passes().size(), 3u);
}

TEST(PushPayloadTest, SubscriptionReminders) {
  // Either key alone makes a payload a reminder; other keys, or an empty payload, do not.
  const struct {
    QVariantMap data;
    bool reminder;
  } cases[] = {
      {{{QStringLiteral("expires_at"), QStringLiteral("2026-05-01")}}, true},
      {{{QStringLiteral("subscription_id"), QStringLiteral("sub")}}, true},
      {{{QStringLiteral("kind"), QStringLiteral("news")}}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::isSubscriptionReminder(c.data), c.reminder);
}

}  // namespace
}  // namespace qm::client::notifications
