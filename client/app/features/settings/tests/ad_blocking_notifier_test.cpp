/*
 * Checks how an ad blocking toggle moves between the value shown at once, the backend's answer and
 * the last confirmed state. Each test queues answers on a fake client, starts a container with a
 * fixed session and drives the notifier; answers held open in a SharedResult let it look at the
 * state in mid-request. Fetch and set answers have separate queues, and an answer must be queued
 * before the step that consumes it.
 */
#include "client/app/features/settings/application/ad_blocking_notifier.hpp"

#include <gtest/gtest.h>

#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::settings {
namespace {

using client::testing::drainEvents;
using client::testing::runTask;
using network::testing::FakeAnswer;
using session::SessionState;

// Filtering is available in every state built here, so comparisons between these states turn on
// the enabled flag and the mask alone.
AdBlockingState state(bool enabled, int mask) {
  AdBlockingState s;
  s.dnsFilteringAvailable = true;
  s.enabled = enabled;
  s.categoryMask = mask;
  return s;
}

SessionState signedIn(QString sessionId) {
  SessionState s;
  s.status = session::SessionStatus::authenticated;
  // Must come before the move on the next line, which may leave sessionId empty. For "s1" the
  // token is "access-s1".
  s.accessToken = QStringLiteral("access-") + sessionId;
  s.sessionId = std::move(sessionId);
  return s;
}

struct AdBlockingNotifierTest : ::testing::Test {
  void start(SessionState session = signedIn(QStringLiteral("s1"))) {
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        session::sessionControllerProvider.overrideWithValue(std::move(session)),
        network::controlPlaneClientProvider.overrideWithValue(client),
    });
    // Settles the session before anything listens to ad blocking, so that its first build already
    // sees who is signed in.
    runTask(container->future(session::sessionControllerProvider));
    subscription = container->listen(
        adBlockingProvider,
        [this](const AsyncValue<std::optional<AdBlockingState>>*,
               const AsyncValue<std::optional<AdBlockingState>>& next) { shown.push_back(next); });
  }
  void TearDown() override {
    if (container) container->dispose();
  }
  // What the screen shows now; none while loading, signed out or failed.
  std::optional<AdBlockingState> current() {
    const auto value = container->read(adBlockingProvider);
    // The provider's value is itself optional: hasValue covers loading and failure, and the single
    // dereference then yields the inner optional, which is empty when signed out.
    return value.hasValue() ? *value.valueOrNull() : std::nullopt;
  }
  std::shared_ptr<AdBlockingNotifier> notifier() {
    return container->read(adBlockingNotifierProvider);
  }

  // Lives in the fixture rather than in start, so tests can queue answers before the container
  // exists, and a second start keeps the same queues and the same record of sent toggles.
  std::shared_ptr<network::testing::FakeControlPlaneClient> client =
      std::make_shared<network::testing::FakeControlPlaneClient>(nullptr);
  std::unique_ptr<ProviderContainer> container;
  ProviderSubscription subscription;
  std::vector<AsyncValue<std::optional<AdBlockingState>>> shown;
};

TEST_F(AdBlockingNotifierTest, EnablingShowsAdsUntilTheBackendAnswers) {
  client->adBlockingFetchAnswers.push(FakeAnswer<AdBlockingState>::value(state(false, 0)));
  start();
  EXPECT_EQ(runTask(container->future(adBlockingProvider)), state(false, 0));
  SharedResult<AdBlockingState> answer;
  client->adBlockingSetAnswers.push(FakeAnswer<AdBlockingState>::manual(answer));
  // Held as a shared result because the backend's answer is still open: waiting for the toggle
  // here would block the test before it could look at the optimistic state.
  auto toggle = SharedResult<void>::fromTask(notifier()->setEnabled(true));
  drainEvents();
  EXPECT_EQ(current(), state(true, 1));
  EXPECT_EQ(client->adBlockingSets, std::vector<bool>{true});
  answer.setValue(state(true, 5));
  runTask(toggle.get());
  // Mask 5 differs from the optimistic mask 1 on purpose, which proves that the backend's answer
  // replaces the guess instead of merely confirming it.
  EXPECT_EQ(current(), state(true, 5));
  // Disabling shows mask 0 at once.
  client->adBlockingSetAnswers.push(FakeAnswer<AdBlockingState>::value(state(false, 0)));
  runTask(notifier()->setEnabled(false));
  EXPECT_EQ(current(), state(false, 0));
}

TEST_F(AdBlockingNotifierTest, OnlyTheNewestToggleIsSentAndItsFailureShowsTheConfirmedState) {
  // Mask 3 marks the first load, so the rollback below can be told apart from it and from the
  // optimistic mask 1.
  client->adBlockingFetchAnswers.push(FakeAnswer<AdBlockingState>::value(state(true, 3)));
  start();
  runTask(container->future(adBlockingProvider));
  SharedResult<AdBlockingState> firstAnswer;
  client->adBlockingSetAnswers.push(FakeAnswer<AdBlockingState>::manual(firstAnswer));
  client->adBlockingSetAnswers.push(
      FakeAnswer<AdBlockingState>::fail(StateError(QStringLiteral("server said no"))));
  // The first toggle is sent; the second and third wait behind it.
  auto first = SharedResult<void>::fromTask(notifier()->setEnabled(false));
  auto second = SharedResult<void>::fromTask(notifier()->setEnabled(true));
  auto third = SharedResult<void>::fromTask(notifier()->setEnabled(true));
  drainEvents();
  // The newest toggle is already visible although only the first request has gone out.
  EXPECT_EQ(current(), state(true, 1));
  firstAnswer.setValue(state(false, 0));
  runTask(first.get());
  runTask(second.get());  // overtaken: never sent
  EXPECT_THROW(runTask(third.get()), StateError);
  // Three toggles give two requests: false from the first, true from the third. The second ends
  // normally without a request, and the queued failure reaches the third.
  EXPECT_EQ(client->adBlockingSets, (std::vector<bool>{false, true}));
  // Neither the optimistic state nor the first load: the first's answer.
  EXPECT_EQ(current(), state(false, 0));

  // A lone failing toggle goes back to what the backend confirmed.
  client->adBlockingSetAnswers.push(
      FakeAnswer<AdBlockingState>::fail(StateError(QStringLiteral("server said no"))));
  // The earlier failure must not have disturbed the confirmed state, so this rollback lands on
  // mask 0 again.
  EXPECT_THROW(runTask(notifier()->setEnabled(true)), StateError);
  EXPECT_EQ(current(), state(false, 0));
}

// Covers three situations without a value, which a toggle treats differently: signed out or after
// a failed load it ends quietly, while during a load it throws a cancellation. None of them sends
// a request.
TEST_F(AdBlockingNotifierTest, SignedOutLoadingAndFailedLoads) {
  start(SessionState::signedOut());
  EXPECT_EQ(runTask(container->future(adBlockingProvider)), std::nullopt);
  runTask(notifier()->setEnabled(true));  // nothing to change
  EXPECT_TRUE(client->adBlockingSets.empty());
  container->dispose();

  SharedResult<AdBlockingState> slow;
  client->adBlockingFetchAnswers.push(FakeAnswer<AdBlockingState>::manual(slow));
  start();
  // The fetch is still open at this point, so the toggle has no confirmed state to start from and
  // is refused rather than left waiting.
  EXPECT_THROW(runTask(notifier()->setEnabled(true)), session::SessionOperationCancelled);
  slow.setException(std::make_exception_ptr(StateError(QStringLiteral("offline"))));
  drainEvents();
  EXPECT_TRUE(container->read(adBlockingProvider).hasError());
  runTask(notifier()->setEnabled(true));  // no value: nothing sent
  EXPECT_TRUE(client->adBlockingSets.empty());
}

TEST_F(AdBlockingNotifierTest, ARebuildMakesARunningToggleStale) {
  // Two fetch answers are needed, one for the first build and one for the rebuild after the
  // invalidation.
  client->adBlockingFetchAnswers.push(FakeAnswer<AdBlockingState>::value(state(false, 0)));
  client->adBlockingFetchAnswers.push(FakeAnswer<AdBlockingState>::value(state(false, 0)));
  start();
  runTask(container->future(adBlockingProvider));
  SharedResult<AdBlockingState> answer;
  client->adBlockingSetAnswers.push(FakeAnswer<AdBlockingState>::manual(answer));
  auto toggle = SharedResult<void>::fromTask(notifier()->setEnabled(true));
  drainEvents();
  // Rebuilds while the set request is unanswered. The new load finishes first, so the late answer
  // belongs to a build that no longer exists.
  container->invalidate(adBlockingProvider);
  runTask(container->future(adBlockingProvider));
  answer.setValue(state(true, 1));
  EXPECT_THROW(runTask(toggle.get()), session::SessionOperationCancelled);
  // The new build's value stands: the stale answer neither shows nor rolls back.
  EXPECT_EQ(current(), state(false, 0));
}

TEST_F(AdBlockingNotifierTest, ATokenRefreshKeepsTheValueAndANewSessionLoadsAgain) {
  client->adBlockingFetchAnswers.push(FakeAnswer<AdBlockingState>::value(state(true, 1)));
  start();
  EXPECT_EQ(runTask(container->future(adBlockingProvider)), state(true, 1));
  // The same session with a fresh access token: nothing is fetched again (the
  // client has no answer left, so a second fetch would fail and hide the row).
  SessionState refreshed = signedIn(QStringLiteral("s1"));
  // Only the token changes and the session id stays "s1", which is what separates a refresh from a
  // new sign-in.
  refreshed.accessToken = QStringLiteral("access-s1-refreshed");
  container->setState(session::sessionControllerProvider,
                      AsyncValue<SessionState>::data(refreshed));
  // Gives a mistaken refetch the chance to run and fail; without this the check below could pass
  // too early.
  drainEvents();
  EXPECT_EQ(current(), state(true, 1));
  // Another session loads its own value.
  client->adBlockingFetchAnswers.push(FakeAnswer<AdBlockingState>::value(state(false, 0)));
  container->setState(session::sessionControllerProvider,
                      AsyncValue<SessionState>::data(signedIn(QStringLiteral("s2"))));
  drainEvents();
  EXPECT_EQ(current(), state(false, 0));
  // Signing out leaves nothing to show.
  container->setState(session::sessionControllerProvider,
                      AsyncValue<SessionState>::data(SessionState::signedOut()));
  drainEvents();
  EXPECT_EQ(current(), std::nullopt);
}

}  // namespace
}  // namespace qm::client::settings
