/*
 * Drives the email trial controller with fake answers and a clock moved by hand, so expiry needs
 * no real waiting. A request leaves a pending marker with an end time; after that a link or a
 * pasted code redeems it, or the clock runs it out. Results are read from the controller's state,
 * and trialTokens shows what reached the session layer. Answers have to be pushed before the call
 * that uses them, and a delayed answer keeps that call running until advance() reaches it.
 */
#include "client/app/features/onboarding/application/email_trial_controller.hpp"

#include <gtest/gtest.h>

#include "client/app/core/network/subscription_wire_records.hpp"
#include "client/app/features/onboarding/application/tests/trial_pairing_fixture.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/core/testing/message_capture.hpp"

namespace qm::client::onboarding {
namespace {

using namespace std::chrono_literals;

using testing::FakeAnswer;
using testing::kTrialToken;
using testing::TrialPairingFixture;

QUrl trialLink(const QString& token = kTrialToken) {
  // The token is appended as it is, without escaping, so a token passed here must already be fit
  // for a query.
  return QUrl(QStringLiteral("quellmark://email-trial?token=") + token);
}

TEST(EmailTrialControllerTest, LinksAndPastesCountOnlyWhileATrialIsPending) {
  TrialPairingFixture f;
  auto controller = f.emailTrial();
  // Lets the controller's start-up work finish first, so the idle state below is a settled one and
  // not just the initial value.
  f.clock.flush();

  // No request is pending: a valid link and junk alike change nothing.
  f.run(controller->handleLink(trialLink()));
  f.run(controller->submitToken(QStringLiteral("not a code")));
  EXPECT_EQ(controller->state(), EmailTrialState::idle());
  EXPECT_TRUE(f.sessions->trialTokens.empty());

  f.run(controller->request(QStringLiteral("a@b.co")));
  ASSERT_EQ(controller->state(), EmailTrialState::pending());
  // Junk fails with invalidLink but does not use up the trial: the whole link pasted next is still
  // redeemed from this failed state.
  f.run(controller->submitToken(QStringLiteral("not a code")));
  EXPECT_EQ(controller->state(), EmailTrialState::failed(EmailTrialFailure::invalidLink));
  EXPECT_TRUE(f.sessions->trialTokens.empty());
  EXPECT_FALSE(controller->isRedeeming());

  // A pasted whole link, with spaces around it, is redeemed.
  f.run(
      controller->submitToken(QStringLiteral("  ") + trialLink().toString() + QStringLiteral(" ")));
  EXPECT_EQ(controller->state(), EmailTrialState::success());
  // Exactly one entry, and it is the bare token: neither the junk paste nor the link around the
  // token reached the session layer.
  EXPECT_EQ(f.sessions->trialTokens, std::vector<QString>{kTrialToken});
}

// Any web page can open a trial link; a signed-in client keeps its session.
TEST(EmailTrialControllerTest, ALinkArrivingWhileSignedInIsIgnoredWithALogLine) {
  // Created before the work it listens to. The log line matters because the state alone would look
  // the same had no link arrived.
  client::testing::MessageCapture messages;
  TrialPairingFixture f;
  auto controller = f.emailTrial();
  f.run(controller->request(QStringLiteral("a@b.co")));
  ASSERT_EQ(controller->state(), EmailTrialState::pending());
  f.container->read(session::sessionControllerProvider);
  // The session changes after the request, so a trial is pending and being signed in is what makes
  // the controller ignore the link.
  f.container->setState(session::sessionControllerProvider,
                        AsyncValue<session::SessionState>::data(testing::signedInState()));
  f.run(controller->handleLink(trialLink()));
  EXPECT_TRUE(f.sessions->trialTokens.empty());
  EXPECT_EQ(controller->state(), EmailTrialState::pending());
  EXPECT_FALSE(controller->isRedeeming());
  EXPECT_TRUE(
      messages.lines().contains(QStringLiteral("emailTrial.link: ignored while signed in")));
}

TEST(EmailTrialControllerTest, TwoLinksTogetherRedeemOnce) {
  TrialPairingFixture f;
  auto controller = f.emailTrial();
  f.run(controller->request(QStringLiteral("a@b.co")));
  // The delay of one second keeps the first redemption running when the second link arrives. With
  // an immediate answer the two would not overlap.
  f.sessions->trialAnswers.push(
      FakeAnswer<session::SessionState>::value(testing::signedInState(), 1s));
  f.run(controller->handleLink(trialLink()));
  f.run(controller->handleLink(trialLink()));
  // run() has returned although the answer is not yet due, so the redemption is seen half-way.
  EXPECT_TRUE(controller->isRedeeming());
  f.advance(1s);
  // Counts the calls that went out: the second link was dropped, not queued until the first had
  // finished.
  EXPECT_EQ(f.sessions->trialTokens.size(), 1u);
  EXPECT_EQ(controller->state(), EmailTrialState::success());
  EXPECT_FALSE(controller->isRedeeming());
}

TEST(EmailTrialControllerTest, ANewRequestMovesTheExpiryAndRetiresTheOldTimer) {
  TrialPairingFixture f;
  auto controller = f.emailTrial();
  f.run(controller->request(QStringLiteral("a@b.co")));
  f.advance(100s);
  // A marker lasts 900 s from its request. The first would end at 900 s, while this one, made at
  // 100 s, ends at 1000 s. The 800 s below reach the first instant and the last 100 s reach the
  // second.
  f.run(controller->request(QStringLiteral("a@b.co")));
  EXPECT_EQ(controller->generation(), 2u);
  // The first marker's instant passes: its timer is gone and the new marker holds.
  f.advance(800s);
  EXPECT_EQ(controller->state(), EmailTrialState::pending());
  f.advance(100s);
  EXPECT_EQ(controller->state(), EmailTrialState::failed(EmailTrialFailure::expired));
}

TEST(EmailTrialControllerTest, AnOldExpiryTimerStaysQuietWhileANewRequestRuns) {
  TrialPairingFixture f;
  auto controller = f.emailTrial();
  f.run(controller->request(QStringLiteral("a@b.co")));
  f.advance(850s);
  // The second request is still on its way when the first marker runs out.
  f.trial->requestAnswers.push(FakeAnswer<void>::value({}, 100s));
  f.run(controller->request(QStringLiteral("a@b.co")));
  f.advance(70s);
  EXPECT_EQ(controller->state(), EmailTrialState::pending());
  f.advance(30s);
  EXPECT_EQ(controller->state(), EmailTrialState::pending());
  f.advance(900s);
  EXPECT_EQ(controller->state(), EmailTrialState::failed(EmailTrialFailure::expired));
}

TEST(EmailTrialControllerTest, TheExpiryTimerFollowsTheMarker) {
  TrialPairingFixture f;
  auto controller = f.emailTrial();
  f.run(controller->request(QStringLiteral("a@b.co")));
  // The marker was pushed on behind the controller's back (another sheet, the
  // same address asked again): the timer re-arms instead of failing.
  f.trial->marker = f.clock.nowUtc() + 1200s;
  f.advance(900s);
  EXPECT_EQ(controller->state(), EmailTrialState::pending());
  f.advance(300s);
  EXPECT_EQ(controller->state(), EmailTrialState::failed(EmailTrialFailure::expired));

  // A marker that cannot be read at expiry is a transport failure.
  f.run(controller->request(QStringLiteral("a@b.co")));
  // Set after the request has finished, so the one failing read is the one made when the timer
  // fires.
  f.trial->failingReads = 1;
  f.advance(900s);
  EXPECT_EQ(controller->state(), EmailTrialState::failed(EmailTrialFailure::transport));
}

TEST(EmailTrialControllerTest, ARestartPicksUpAPendingTrialUntilItExpires) {
  {
    TrialPairingFixture f;
    // Stored before the controller exists, as a restart would find it. The timer is then armed for
    // the 600 s that are left, not for a full new term.
    f.trial->marker = f.clock.nowUtc() + 600s;
    auto controller = f.emailTrial();
    f.clock.flush();
    EXPECT_EQ(controller->state(), EmailTrialState::pending());
    f.advance(600s);
    EXPECT_EQ(controller->state(), EmailTrialState::failed(EmailTrialFailure::expired));
  }
  {
    TrialPairingFixture f;
    // A marker that is already over at start gives idle, not the expired failure, so a long-past
    // trial is not reported.
    f.trial->marker = f.clock.nowUtc() - 1s;
    auto controller = f.emailTrial();
    f.clock.flush();
    EXPECT_EQ(controller->state(), EmailTrialState::idle());
  }
}

TEST(EmailTrialControllerTest, FailuresBecomeStatesAndNeverThrow) {
  TrialPairingFixture f;
  auto controller = f.emailTrial();
  f.trial->requestAnswers.push(FakeAnswer<void>::fail(
      subscription::ClientTrialUnavailableException(QStringLiteral("trial_already_used"))));
  // run() would let an exception out into the test; the refusal has to arrive as a state instead.
  f.run(controller->request(QStringLiteral("a@b.co")));
  EXPECT_EQ(controller->state(), EmailTrialState::failed(EmailTrialFailure::trialAlreadyUsed));

  // The repository found no marker after all: the state is left as it is.
  f.run(controller->request(QStringLiteral("a@b.co")));
  f.sessions->trialAnswers.push(
      FakeAnswer<session::SessionState>::fail(session::EmailTrialPendingMissingException()));
  f.run(controller->handleLink(trialLink()));
  EXPECT_EQ(controller->state(), EmailTrialState::pending());

  // The trial is still pending after the missing marker, so the same link can be tried again and
  // this time meets a cancellation.
  f.sessions->trialAnswers.push(
      FakeAnswer<session::SessionState>::fail(session::SessionOperationCancelled()));
  f.run(controller->handleLink(trialLink()));
  EXPECT_EQ(controller->state(), EmailTrialState::failed(EmailTrialFailure::cancelled));
}

TEST(EmailTrialControllerTest, ReasonsAndTheirTexts) {
  struct Case {
    std::exception_ptr error;
    EmailTrialFailure reason;
    const char* english;
    const char* russian;
  };
  const auto refusal = [](const char* reason) {
    return std::make_exception_ptr(
        subscription::ClientTrialUnavailableException(QString::fromLatin1(reason)));
  };
  // Reasons are finer than texts: paid_activation_required, channel_restore_only,
  // trial_unavailable and the 502 reply stay distinct reasons but show the same sentence. A change
  // of wording for one of them needs its own case in the text function.
  const Case cases[] = {
      {std::make_exception_ptr(session::BrowserAuthInvalidCallbackException()),
       EmailTrialFailure::invalidLink, "That doesn't look like the code from the email",
       "Не похоже на код из письма"},
      {refusal("invalid_or_expired_token"), EmailTrialFailure::invalidOrExpiredToken,
       "The link expired. Request a new one", "Ссылка устарела. Запросите новую"},
      {refusal("trial_already_used"), EmailTrialFailure::trialAlreadyUsed,
       "The trial was already used", "Пробный период уже использован"},
      {refusal("active_subscription_exists"), EmailTrialFailure::activeSubscriptionExists,
       "You already have a subscription — sign in", "У вас уже есть подписка — войдите"},
      {refusal("paid_activation_required"), EmailTrialFailure::paidActivationRequired,
       "Not available right now. Try later", "Сейчас недоступно. Попробуйте позже"},
      {refusal("channel_restore_only"), EmailTrialFailure::channelRestoreOnly,
       "Not available right now. Try later", "Сейчас недоступно. Попробуйте позже"},
      {refusal("trial_unavailable"), EmailTrialFailure::unavailable,
       "Not available right now. Try later", "Сейчас недоступно. Попробуйте позже"},
      {std::make_exception_ptr(network::ControlPlaneException(502, QString())),
       EmailTrialFailure::transport, "Not available right now. Try later",
       "Сейчас недоступно. Попробуйте позже"},
  };
  for (const Case& c : cases) {
    const EmailTrialFailure reason = emailTrialFailureReason(c.error);
    EXPECT_EQ(reason, c.reason) << c.english;
    EXPECT_EQ(emailTrialFailureText(reason, false), QString::fromUtf8(c.english));
    EXPECT_EQ(emailTrialFailureText(reason, true), QString::fromUtf8(c.russian));
  }
  // Checked by its text alone, since in the tests above this reason comes from the timer and not
  // from an exception.
  EXPECT_EQ(emailTrialFailureText(EmailTrialFailure::expired, false),
            QStringLiteral("The link expired. Request a new one"));
  EXPECT_EQ(emailTrialFailureReason(std::make_exception_ptr(session::SessionOperationCancelled())),
            EmailTrialFailure::cancelled);
  // A cancelled attempt has no text in either language, so a caller must be ready for an empty
  // result.
  EXPECT_FALSE(emailTrialFailureText(EmailTrialFailure::cancelled, false));
  EXPECT_FALSE(emailTrialFailureText(EmailTrialFailure::cancelled, true));
}

TEST(EmailTrialControllerTest, DisposalDropsRunningWork) {
  TrialPairingFixture f;
  auto controller = f.emailTrial();
  // The answer is due after the invalidation below, so the request is still under way when the
  // controller goes.
  f.trial->requestAnswers.push(FakeAnswer<void>::value({}, 5s));
  f.run(controller->request(QStringLiteral("a@b.co")));
  f.container->invalidate(emailTrialControllerProvider);
  f.advance(5s);
  // The late answer must neither move the state to pending nor arm an expiry timer, which the
  // timer count below would show.
  EXPECT_EQ(controller->state(), EmailTrialState::idle());
  EXPECT_EQ(f.clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace qm::client::onboarding
