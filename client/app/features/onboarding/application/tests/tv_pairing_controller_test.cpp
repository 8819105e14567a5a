/*
 * Drives the pairing controller on virtual time through expiry, back-off, refusals, session
 * changes and activation. Each controller test queues the create, poll and sign-in answers, starts
 * the pairing, and advances the clock to the moment under test. Results are read from the
 * controller's state and from the recorded polls, creations and activation codes. The last test
 * checks the countdown and link helpers on their own, without a fixture.
 */
#include "client/app/features/onboarding/application/tv_pairing_controller.hpp"

#include <gtest/gtest.h>

#include "client/app/features/onboarding/application/tests/trial_pairing_fixture.hpp"
#include "client/core/errors.hpp"

namespace qm::client::onboarding {
namespace {

using namespace std::chrono_literals;

using session::DeviceAuthorization;
using session::DeviceAuthorizationPoll;
using testing::authorizedPoll;
using testing::backendError;
using testing::FakeAnswer;
using testing::pendingPoll;
using testing::TrialPairingFixture;
using Status = TvPairingStatus;

using Create = FakeAnswer<DeviceAuthorization>;
using Poll = FakeAnswer<DeviceAuthorizationPoll>;

// Turns absolute poll times into the wait before each one, the first measured from the given
// start. Polls at 5, 15 and 30 s after the start give 5, 10 and 15.
std::vector<long long> gapsInSeconds(const std::vector<UtcInstant>& times, UtcInstant from) {
  std::vector<long long> gaps;
  for (const UtcInstant t : times) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - from).count());
    from = t;
  }
  return gaps;
}

// start sees the past expiry itself and goes straight to expired. The long advance shows that no
// poll timer was set on the way.
TEST(TvPairingControllerTest, AnAuthorizationAlreadyPastExpiresWithoutAPoll) {
  TrialPairingFixture f;
  auto controller = f.tvPairing();
  f.pairing->createAnswers.push(Create::value(f.authorization(-1s)));
  f.run(controller->start());
  EXPECT_EQ(controller->state().status, Status::expired);
  f.advance(60s);
  EXPECT_TRUE(f.pairing->pollTimes.empty());
}

// Each 429 adds 5 s to the delay just used, so the polls fall at 5, 15, 30 and 50 s. The fourth
// gets a pending reply with interval 7, which replaces the 20 s delay, and the fifth at 57 s is
// authorized.
TEST(TvPairingControllerTest, RateLimitedPollsBackOffUntilAPendingReplySetsTheInterval) {
  TrialPairingFixture f;
  auto controller = f.tvPairing();
  const UtcInstant started = f.clock.nowUtc();
  f.pairing->createAnswers.push(Create::value(f.authorization(600s, 5)));
  for (int i = 0; i < 3; ++i)
    f.pairing->pollAnswers.push(Poll::fail(backendError(429, "RATE_LIMIT_EXCEEDED")));
  f.pairing->pollAnswers.push(Poll::value(pendingPoll(7)));
  f.pairing->pollAnswers.push(Poll::value(authorizedPoll()));
  f.run(controller->start());
  const TvPairingState& pending = controller->state();
  ASSERT_EQ(pending.status, Status::pending);
  EXPECT_EQ(pending.userCode, QStringLiteral("ABCD-2345"));
  EXPECT_EQ(pending.verificationUriComplete, QStringLiteral("/tv?code=ABCD2345"));

  f.advance(100s);
  EXPECT_EQ(gapsInSeconds(f.pairing->pollTimes, started),
            (std::vector<long long>{5, 10, 15, 20, 7}));
  EXPECT_EQ(controller->state().status, Status::authenticated);
  EXPECT_EQ(f.sessions->activationCodes,
            std::vector<QString>{QStringLiteral("QM-AB12-CD34-EF56-GH78")});
  // The code was valid for 600 s, so this also proves that its expiry timer was cancelled when the
  // poll was authorized.
  EXPECT_EQ(f.clock.pendingTimers(), 0u);
}

// Poll and sign-in share one try block in the controller, so these cases check that a failed
// sign-in ends the pairing and keeps its own code.
TEST(TvPairingControllerTest, TheFinalSignInFailsWithTheBackendsCode) {
  struct Case {
    FakeAnswer<session::SessionState> signIn;
    std::optional<QString> code;
  };
  // An expired session comes back as a value, not an exception, and gets the general unavailable
  // code. The refusal with an empty body has no code to pass on, so the state holds none.
  const Case cases[] = {
      // A 429 to the sign-in itself is no poll to retry.
      {FakeAnswer<session::SessionState>::fail(backendError(429, "RATE_LIMIT_EXCEEDED")),
       QStringLiteral("RATE_LIMIT_EXCEEDED")},
      {FakeAnswer<session::SessionState>::fail(backendError(403, "DEVICE_LIMIT_EXCEEDED")),
       QStringLiteral("DEVICE_LIMIT_EXCEEDED")},
      {FakeAnswer<session::SessionState>::value(session::SessionState::expired()),
       QStringLiteral("DEVICE_AUTHORIZATION_UNAVAILABLE")},
      {FakeAnswer<session::SessionState>::fail(network::ControlPlaneException(500, QString())),
       std::nullopt},
  };
  for (const Case& c : cases) {
    TrialPairingFixture f;
    auto controller = f.tvPairing();
    f.pairing->createAnswers.push(Create::value(f.authorization(600s)));
    f.pairing->pollAnswers.push(Poll::value(authorizedPoll()));
    f.sessions->activateAnswers.push(c.signIn);
    f.run(controller->start());
    f.advance(5s);
    EXPECT_EQ(controller->state().status, Status::failed);
    EXPECT_EQ(controller->state().errorCode, c.code);
    EXPECT_EQ(f.pairing->pollTimes.size(), 1u);
  }
}

// The code runs out at 12 s. The first poll at 5 s is pending, the second goes out at 10 s, and
// its authorized reply lands at 15 s, when the attempt it belongs to is already over.
TEST(TvPairingControllerTest, ExpiryDuringPollingWinsOverALateReply) {
  TrialPairingFixture f;
  auto controller = f.tvPairing();
  f.pairing->createAnswers.push(Create::value(f.authorization(12s)));
  f.pairing->pollAnswers.push(Poll::value(pendingPoll(5)));
  // The second poll's reply comes after the code ran out.
  f.pairing->pollAnswers.push(Poll::value(authorizedPoll(), 5s));
  f.run(controller->start());
  f.advance(12s);
  EXPECT_EQ(controller->state().status, Status::expired);
  // Goes past the late reply at 15 s: it must neither change the state nor spend its activation
  // code.
  f.advance(30s);
  EXPECT_EQ(controller->state().status, Status::expired);
  EXPECT_TRUE(f.sessions->activationCodes.empty());

  // "Get a new code" starts afresh.
  f.pairing->createAnswers.push(Create::value(f.authorization(600s)));
  f.run(controller->start());
  EXPECT_EQ(controller->state().status, Status::pending);
  EXPECT_EQ(f.pairing->creates, 2);
}

TEST(TvPairingControllerTest, MalformedRepliesAndRefusalsFail) {
  TrialPairingFixture f;
  auto controller = f.tvPairing();
  // An error other than a control plane refusal carries no code of its own, so the controller
  // falls back to the unavailable code, which has no text of its own and reads as a connection
  // problem.
  f.pairing->createAnswers.push(
      Create::fail(FormatException(QStringLiteral("device_authorization_response_invalid"))));
  f.run(controller->start());
  EXPECT_EQ(controller->state().status, Status::failed);
  EXPECT_EQ(controller->state().errorCode, QStringLiteral("DEVICE_AUTHORIZATION_UNAVAILABLE"));
  EXPECT_EQ(tvPairingFailureText(controller->state().errorCode, false),
            QStringLiteral("Couldn't reach Quellmark."));

  // Reuses the controller in its failed state: a new start is accepted from there.
  f.pairing->createAnswers.push(Create::value(f.authorization(600s)));
  // Only a 429 is retried; a 400 to a poll ends the pairing with the backend's code.
  f.pairing->pollAnswers.push(Poll::fail(backendError(400, "DEVICE_AUTHORIZATION_INVALID")));
  f.run(controller->start());
  f.advance(5s);
  EXPECT_EQ(controller->state().errorCode, QStringLiteral("DEVICE_AUTHORIZATION_INVALID"));

  struct Text {
    std::optional<QString> code;
    const char* english;
    const char* russian;
  };
  const Text texts[] = {
      {QStringLiteral("DEVICE_LIMIT_EXCEEDED"),
       "All device slots are in use. Free one in your account and get a new code.",
       "Все места для устройств заняты. Освободите место в кабинете и получите новый код."},
      {QStringLiteral("RATE_LIMIT_EXCEEDED"), "Too many attempts. Wait a minute.",
       "Слишком много попыток. Подождите минуту."},
      {QStringLiteral("ACTIVATION_DEVICE_MISMATCH"), "This code no longer works.",
       "Код больше не действует."},
      {QStringLiteral("ACCOUNT_DELETION_IN_PROGRESS"),
       "The account is being deleted, so sign-in is unavailable.",
       "Аккаунт удаляется — вход недоступен."},
      {std::nullopt, "Couldn't reach Quellmark.", "Не удалось связаться с Quellmark."},
  };
  for (const Text& t : texts) {
    EXPECT_EQ(tvPairingFailureText(t.code, false), QString::fromUtf8(t.english));
    EXPECT_EQ(tvPairingFailureText(t.code, true), QString::fromUtf8(t.russian));
  }
}

// Covers both sides of the rule: a session change returns a pending pairing to idle, but once the
// activation code is being used nothing outside may interrupt it.
TEST(TvPairingControllerTest, ASignInElsewhereEndsAPairingButNeverTheActivation) {
  TrialPairingFixture f;
  auto controller = f.tvPairing();
  // The session starts loading, or a sign-in elsewhere publishes its session.
  for (const auto& elsewhere :
       {AsyncValue<session::SessionState>::loading(),
        AsyncValue<session::SessionState>::data(testing::signedInState())}) {
    // Put back to signed out on each pass, since the pass before leaves the session loading and
    // the next pairing must start from a quiet session.
    f.container->setState(
        session::sessionControllerProvider,
        AsyncValue<session::SessionState>::data(session::SessionState::signedOut()));
    f.pairing->createAnswers.push(Create::value(f.authorization(600s)));
    f.run(controller->start());
    ASSERT_EQ(controller->state().status, Status::pending);
    f.container->setState(session::sessionControllerProvider, elsewhere);
    // Checked without advancing the clock: the listener cancels as the session changes, not at the
    // next poll.
    EXPECT_EQ(controller->state().status, Status::idle);
    // Well past the first poll, due at 5 s, which must have been cancelled with the pairing.
    f.advance(30s);
    EXPECT_TRUE(f.pairing->pollTimes.empty());
  }

  // During the activation neither a session change, cancel, start nor
  // disposal of the panel's interest stops the sign-in.
  f.container->setState(
      session::sessionControllerProvider,
      AsyncValue<session::SessionState>::data(session::SessionState::signedOut()));
  f.pairing->createAnswers.push(Create::value(f.authorization(600s)));
  f.pairing->pollAnswers.push(Poll::value(authorizedPoll()));
  // The 3 s delay holds the controller in activating long enough to try every interruption.
  f.sessions->activateAnswers.push(
      FakeAnswer<session::SessionState>::value(testing::signedInState(), 3s));
  f.run(controller->start());
  f.advance(5s);
  ASSERT_EQ(controller->state().status, Status::activating);
  f.container->setState(session::sessionControllerProvider,
                        AsyncValue<session::SessionState>::loading());
  controller->cancel();
  // start returns early while activating, so it neither creates a new code nor resets the state.
  f.run(controller->start());
  EXPECT_EQ(controller->state().status, Status::activating);
  f.advance(3s);
  EXPECT_EQ(controller->state().status, Status::authenticated);
  // Two creations from the loop and one from the activation part; the start made during activation
  // added none.
  EXPECT_EQ(f.pairing->creates, 3);
}

TEST(TvPairingControllerTest, RemainingTimeAndLink) {
  struct Case {
    std::chrono::microseconds remaining;
    const char* text;
  };
  // Part seconds are dropped, so 999 ms already shows as 0:00, and time past the expiry stays at
  // 0:00 instead of turning negative.
  const Case cases[] = {
      {125s, "2:05"}, {60s, "1:00"}, {999ms, "0:00"}, {-5s, "0:00"}, {600s, "10:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTvPairingRemaining(c.remaining), QLatin1String(c.text)) << c.text;
  }
  EXPECT_EQ(tvPairingLink(QStringLiteral("https://web.quellmark.test"),
                          QStringLiteral("/tv?code=ABCD2345")),
            QStringLiteral("https://web.quellmark.test/tv?code=ABCD2345"));
  // Only the scheme, host and port of the base survive; its own path and query are replaced, not
  // extended.
  EXPECT_EQ(tvPairingLink(QStringLiteral("http://127.0.0.1:8443/base/?x=1"), QStringLiteral("/tv")),
            QStringLiteral("http://127.0.0.1:8443/tv"));
}

}  // namespace
}  // namespace qm::client::onboarding
