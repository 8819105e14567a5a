// The plan change controller on virtual time, against a scripted control
// plane, session and commerce authority.

#include "client/app/features/plans/application/client_plan_change_controller.hpp"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "client/app/core/network/commerce_authority.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/features/plans/testing/plan_change_fixtures.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::plans {
namespace {

using client::testing::drainEvents;
using client::testing::runTask;
using network::ClientCommerceAuthority;
using network::testing::FakeAnswer;
using network::testing::FakeControlPlaneClient;
using P = ClientPlanChangePhase;
using R = ClientPlanChangeRefusal;

// A session with a fixed token and id, which is what the controller needs before it will quote or
// submit.
session::SessionState signedIn(const QString& sessionId = QStringLiteral("session-1")) {
  return session::SessionState{.status = session::SessionStatus::authenticated,
                               .accessToken = QStringLiteral("access-1"),
                               .sessionId = sessionId};
}

// Joins a real controller to a fake client and a virtual clock. The hooks read the fixture's
// fields at the time of each call, so a test changes the session, contract or authority by
// assigning the field, with no need to rebuild the controller.
class PlanChangeControllerTest : public ::testing::Test {
 protected:
  PlanChangeControllerTest() {
    ClientPlanChangeController::Functions f;
    f.session = [this] { return session; };
    f.contract = [this] { return contract; };
    // The coroutine is a static function taking the fixture as a parameter because a capturing
    // lambda coroutine reads its captures through the closure, which may be gone when it resumes.
    f.commerceAuthority = [this](QString) { return answerAuthority(this); };
    f.topupUri = [](const ClientPlanChangeTopup& t,
                    const product_truth::ResolvedClientCommerceAuthority&) -> std::optional<Uri> {
      // Only the target plan goes into the address, which lets the top-up case check that the
      // right plan reached this hook.
      return Uri::parse(QStringLiteral("https://quellmark.example/topup?plan=") + t.targetPlanId);
    };
    // Keeps the published phases in order. Tests read the last one, or compare the size to show
    // that nothing more was published.
    f.publish = [this](const ClientPlanChangeState& s) { published << toString(s.phase); };
    controller = std::make_shared<ClientPlanChangeController>(client, std::move(f), &clock);
  }

  // The scripted authority, counted; the fixture outlives every fetch.
  static QCoro::Task<std::optional<ClientCommerceAuthority>> answerAuthority(
      PlanChangeControllerTest* test) {
    // Counted on every call, so tests can tell a refusal made before the authority was asked from
    // one made after.
    ++test->authorityFetches;
    co_return std::optional<ClientCommerceAuthority>(test->authority);
  }

  // A quote reply of the subscription "sub-1", expiring 15 minutes from now.
  Json quoteJson(const char* signature, const char* kind = "immediate",
                 const char* target = "family") const {
    // Times come from the virtual clock, so a quote expires only when a test advances it.
    const auto at = [this](std::chrono::minutes m) {
      return formatIso8601Utc(clock.nowUtc() + m).toStdString();
    };
    // The amounts agree with each other: a prorated charge of 49900 less a credit of 0 leaves
    // 49900 for today, with no shortfall. The billing anchor lies 30 days ahead.
    return Json{{"changeKind", kind},
                {"subscriptionId", "sub-1"},
                {"currentPlanId", "standard"},
                {"targetPlanId", target},
                {"currencyCode", "RUB"},
                {"amountToday", 49900},
                {"currentUnusedCredit", 0},
                {"targetProratedCharge", 49900},
                {"shortfall", 0},
                {"nextRenewalCharge", 99900},
                {"effectiveAt", at(std::chrono::minutes(0))},
                {"billingAnchor", at(std::chrono::minutes(60 * 24 * 30))},
                {"quotedAt", at(std::chrono::minutes(0))},
                {"quoteExpiresAt", at(std::chrono::minutes(15))},
                {"quoteSignature", signature}};
  }
  // Goes through the real parser, so a malformed quote throws here, before any controller is
  // involved.
  ClientPlanChangeOptions options(std::initializer_list<Json> quotes) const {
    return ClientPlanChangeOptions::fromJson(
        Json{{"subscriptionId", "sub-1"}, {"options", Json(quotes)}});
  }
  // An execution reply repeats the fields of its quote and adds the replayed flag, so it is built
  // from the same JSON and matches the quote by signature.
  ClientPlanChangeExecution execution(const char* signature) const {
    Json j = quoteJson(signature);
    j["replayed"] = false;
    return ClientPlanChangeExecution::fromJson(j);
  }
  // Loads the given quotes and gives the first.
  ClientPlanChangeQuoteRef load(std::initializer_list<Json> quotes) {
    // The answer must be queued before loadOptions runs, as the fake client takes its replies from
    // this queue.
    client->planChangeOptionsAnswers.push(
        FakeAnswer<ClientPlanChangeOptions>::value(options(quotes)));
    const auto state = runTask(controller->loadOptions(QStringLiteral("RUB")));
    EXPECT_EQ(state.phase, P::options);
    // Hands back the controller's own quote object. Tests must submit this one, since an equal
    // quote parsed separately is refused.
    return state.options->options.front();
  }
  // The first entry of each recorded call is the method's name; this gives the names in the order
  // of sending.
  QStringList calls() const {
    QStringList out;
    for (const QStringList& c : client->planChangeCalls) out << c.front();
    return out;
  }
  // The second entry is the request body as JSON. The index counts calls of every kind, so after
  // one load the first execute is call 1, not 0.
  QString sentKey(qsizetype call) const {
    return QString::fromStdString(
        Json::parse(client->planChangeCalls.at(call).at(1).toStdString())["idempotencyKey"]
            .get<std::string>());
  }

  // Declared first because the client and the controller are given its address: it is built before
  // them and destroyed after them.
  VirtualScheduler clock;
  std::shared_ptr<FakeControlPlaneClient> client = std::make_shared<FakeControlPlaneClient>(&clock);
  std::optional<session::SessionState> session = signedIn();
  std::optional<product_truth::CompiledClientProductContract> contract =
      product_truth::CompiledClientProductContract::fromBuild(QStringLiteral("direct"),
                                                              QStringLiteral("windows"));
  // Optional so that a test can reset it and play an account for which no authority is returned.
  std::optional<ClientCommerceAuthority> authority = plans::testing::openCommerceAuthority();
  int authorityFetches = 0;
  QStringList published;
  std::shared_ptr<ClientPlanChangeController> controller;
};

// Two hex digits for each byte make 48 characters. The anchored pattern must match the whole key,
// so a longer key or an upper-case digit fails too.
TEST_F(PlanChangeControllerTest, KeysAreFreshLowerCaseHexFromTwentyFourBytes) {
  const QRegularExpression hex(QRegularExpression::anchoredPattern("[0-9a-f]{48}"));
  const auto quote = load({quoteJson("sig-1")});
  const auto a = controller->createAction(quote);
  const auto b = controller->createAction(quote);
  EXPECT_TRUE(hex.match(a.idempotencyKey).hasMatch()) << a.idempotencyKey.toStdString();
  EXPECT_NE(a.idempotencyKey, b.idempotencyKey);
  EXPECT_EQ(a.quote, quote);
}

TEST_F(PlanChangeControllerTest, OnlyQuotesReceivedInThisSessionAreSent) {
  // A quote of the same signature that the backend never gave us.
  const auto stranger =
      std::make_shared<ClientPlanChangeQuote>(ClientPlanChangeQuote::fromJson(quoteJson("sig-1")));
  // Submitting an action is refused by the controller itself; the empty call list below shows that
  // the client was not reached.
  const auto refused = runTask(controller->submit(controller->createAction(stranger)));
  EXPECT_EQ(refused.phase, P::refused);
  EXPECT_EQ(refused.refusal, R::quoteChanged);
  EXPECT_TRUE(client->planChangeCalls.isEmpty());

  // Received, then forgotten with the session: refused again, before sending.
  const auto quote = load({quoteJson("sig-1")});
  // Forgets the received quotes and publishes idle, so even the controller's own quote object no
  // longer counts as received.
  controller->sessionChanged();
  EXPECT_EQ(published.back(), QStringLiteral("idle"));
  const auto forgotten = runTask(controller->submit(controller->createAction(quote)));
  EXPECT_EQ(forgotten.refusal, R::quoteChanged);
  // The one call is the load's; neither submit added another.
  EXPECT_EQ(calls(), QStringList{"fetchPlanChangeOptions"});
}

TEST_F(PlanChangeControllerTest, ExpiredQuoteRequotesUnlessItsKeyWasSent) {
  const auto quote = load({quoteJson("sig-1")});
  const auto first = controller->createAction(quote);
  // Sent once, its reply lost.
  client->executePlanChangeAnswers.push(
      FakeAnswer<ClientPlanChangeExecution>::fail(network::ControlPlaneException(503, QString())));
  // The 503 leaves open whether the change was made. The person sees only unavailable, but the key
  // now counts as sent, which the end of this test relies on.
  EXPECT_EQ(runTask(controller->submit(first)).refusal, R::unavailable);

  // One minute past the quote's 15-minute life.
  clock.advance(std::chrono::minutes(16));
  // A fresh key for the expired quote asks for a new price instead.
  client->planChangeOptionsAnswers.push(
      FakeAnswer<ClientPlanChangeOptions>::value(options({quoteJson("sig-2")})));
  // createAction makes a new key, and with nothing sent under it, expiry is checked and leads to a
  // fetch of new quotes.
  const auto requoted = runTask(controller->submit(controller->createAction(quote)));
  EXPECT_EQ(requoted.phase, P::requote);
  EXPECT_EQ(requoted.refusal, R::quoteExpired);
  EXPECT_EQ(requoted.options->options.front()->quoteSignature, QStringLiteral("sig-2"));
  // The key already used is sent again, expiry or not, and repeats verbatim.
  client->executePlanChangeAnswers.push(
      FakeAnswer<ClientPlanChangeExecution>::value(execution("sig-1")));
  // The earlier attempt may have reached the backend, so the same key has to go out again: a new
  // key could make the change a second time.
  EXPECT_EQ(runTask(controller->submit(first)).phase, P::executed);
  EXPECT_EQ(calls(), (QStringList{"fetchPlanChangeOptions", "executePlanChange",
                                  "fetchPlanChangeOptions", "executePlanChange"}));
  // Calls 0 and 2 are the quote fetches, so the two executes are calls 1 and 3, and both must
  // carry the first key.
  EXPECT_EQ(sentKey(1), first.idempotencyKey);
  EXPECT_EQ(sentKey(3), first.idempotencyKey);
}

TEST_F(PlanChangeControllerTest, AKeyKeepsItsFirstTarget) {
  const auto family = load({quoteJson("sig-1"), quoteJson("sig-2", "immediate", "solo")});
  // load returns only the first quote, so the second is looked up by its signature.
  const auto solo = controller->quotesBySignature().value(QStringLiteral("sig-2"));
  const auto action = controller->createAction(family);
  client->executePlanChangeAnswers.push(
      FakeAnswer<ClientPlanChangeExecution>::value(execution("sig-1")));
  EXPECT_EQ(runTask(controller->submit(action)).phase, P::executed);
  // Pairs the other quote with a key already bound to "family". The controller reports the
  // conflict itself, without sending.
  const auto conflict = runTask(controller->submit({solo, action.idempotencyKey}));
  EXPECT_EQ(conflict.refusal, R::idempotencyConflict);
  EXPECT_EQ(client->planChangeCalls.size(), 2);  // the quote and the first execute
  // The refused attempt must not rebind the key to the new target.
  EXPECT_EQ(controller->actionsByKey().value(action.idempotencyKey).quote, family);
}

// Each row gives what the backend throws on execute, and the phase and refusal the controller must
// make of it. The refusal is not always passed through unchanged, as the row with a foreign top-up
// shows.
TEST_F(PlanChangeControllerTest, BackendRefusals) {
  struct Case {
    const char* name;
    ClientPlanChangeException refusal;
    P phase;
    R expected;
  };
  // Builds the top-up that comes with a shortfall. The signature sits inside the return intent and
  // is the only part the cases vary.
  const auto topup = [](const char* signature) {
    return ClientPlanChangeTopup::fromJson(Json{{"kind", "deposit_topup"},
                                                {"returnTo", "/account/subscription"},
                                                {"topup",
                                                 {{"currencyCode", "RUB"},
                                                  {"clientRequestId", "req-12345678"},
                                                  {"amountMinor", 500},
                                                  {"returnIntent",
                                                   {{"kind", "plan_change"},
                                                    {"action", "execute"},
                                                    {"currencyCode", "RUB"},
                                                    {"idempotencyKey", "req-12345678"},
                                                    {"subscriptionId", "sub-1"},
                                                    {"targetPlanId", "family"},
                                                    {"quoteSignature", signature}}}}}});
  };
  // The submitted quote is "sig-1". A top-up naming it leads to the topup phase, while one naming
  // "sig-other" belongs to a different quote and is turned into a plain unavailable.
  const Case cases[] = {
      {"stale quote", ClientPlanChangeException(R::quoteChanged), P::requote, R::quoteChanged},
      {"expired on the backend", ClientPlanChangeException(R::quoteExpired), P::requote,
       R::quoteExpired},
      {"top-up for this quote", ClientPlanChangeException(R::insufficientFunds, topup("sig-1")),
       P::topup, R::insufficientFunds},
      {"top-up for another quote",
       ClientPlanChangeException(R::insufficientFunds, topup("sig-other")), P::refused,
       R::unavailable},
      {"no funds, no top-up", ClientPlanChangeException(R::insufficientFunds), P::refused,
       R::insufficientFunds},
      {"territory", ClientPlanChangeException(R::commerceForbidden), P::refused,
       R::commerceForbidden},
  };
  for (const Case& c : cases) {
    // Clears the quotes and keys of the previous case, so that each row starts from the same
    // state.
    controller->sessionChanged();
    const auto quote = load({quoteJson("sig-1")});
    client->executePlanChangeAnswers.push(FakeAnswer<ClientPlanChangeExecution>::fail(c.refusal));
    // Queued for every row, though only the requote rows fetch again; the leftover is removed at
    // the end of the loop.
    client->planChangeOptionsAnswers.push(
        FakeAnswer<ClientPlanChangeOptions>::value(options({quoteJson("sig-new")})));
    const auto state = runTask(controller->submit(controller->createAction(quote)));
    EXPECT_EQ(state.phase, c.phase) << c.name;
    EXPECT_EQ(state.refusal, c.expected) << c.name;
    if (c.phase == P::requote) {
      EXPECT_EQ(state.options->options.front()->quoteSignature, QStringLiteral("sig-new"))
          << c.name;
      // The new quote may be sent; the old one was replaced under its signature.
      EXPECT_TRUE(controller->quotesBySignature().contains(QStringLiteral("sig-new")));
    }
    if (c.phase == P::topup) {
      EXPECT_EQ(state.topupUri->toString(),
                QStringLiteral("https://quellmark.example/topup?plan=family"));
    }
    // What the last publish announced must agree with the state that submit returned.
    EXPECT_EQ(published.back(), toString(c.phase)) << c.name;
    // Drop what the case did not consume.
    client->planChangeOptionsAnswers = {};
    // Assigning an empty queue above also replaced its default answer, so the failing default is
    // put back and an unscripted fetch still shows up as an error.
    client->planChangeOptionsAnswers.setDefault(FakeAnswer<ClientPlanChangeOptions>::fail(
        UnsupportedOperationError(QStringLiteral("fetchPlanChangeOptions"))));
  }
}

TEST_F(PlanChangeControllerTest, MalformedRepliesAndMissingRightsEndInARefusal) {
  // A reply that is no object at all reads as a type mismatch; still only unavailable.
  client->planChangeOptionsAnswers.push(FakeAnswer<ClientPlanChangeOptions>::fail(
      TypeMismatchError(QStringLiteral("ClientPlanChangeOptions must be a JSON object"))));
  const auto typeMismatch = runTask(controller->loadOptions(QStringLiteral("RUB")));
  EXPECT_EQ(typeMismatch.phase, P::refused);
  EXPECT_EQ(typeMismatch.refusal, R::unavailable);
  // A quote whose effectiveAt lacks its "Z" fails the whole reply.
  Json local = quoteJson("sig-1");
  local["effectiveAt"] = "2026-12-16T10:00:00";
  try {
    // The parser throws inside the fixture's helper. Reaching the next line means that a time
    // without a zone was accepted.
    options({local});
    ADD_FAILURE() << "a local time was read";
  } catch (const FormatException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("plan change effectiveAt is invalid"));
  }

  // The authority is asked before anything is quoted.
  authority.reset();
  EXPECT_EQ(runTask(controller->loadOptions(QStringLiteral("RUB"))).refusal, R::commerceForbidden);
  contract.reset();
  EXPECT_EQ(runTask(controller->loadOptions(QStringLiteral("RUB"))).refusal, R::commerceForbidden);
  // The count is made up of the malformed reply's load and the load with no authority. The load
  // without a contract was refused before asking.
  EXPECT_EQ(authorityFetches, 2);  // none without a contract
  // The contract and authority are still missing here, yet the refusal is about the subscription,
  // which shows that the session is checked first.
  session = session::SessionState::signedOut();
  EXPECT_EQ(runTask(controller->loadOptions(QStringLiteral("RUB"))).refusal,
            R::subscriptionUnavailable);
  // Only the first load, the one with the malformed reply, got as far as the client.
  EXPECT_EQ(client->planChangeCalls.size(), 1);
}

TEST_F(PlanChangeControllerTest, BadKeysNeverLeaveTheClient) {
  const auto quote = load({quoteJson("sig-1")});
  // load has already asked for the authority, so the test compares with this count instead of
  // zero.
  const int fetchesBefore = authorityFetches;
  // The first key has only seven characters; the second is longer but contains blanks. The action
  // is built by hand, because createAction wouldn't make such keys.
  for (const char* key : {"1234567", "key with blank"}) {
    const auto state = runTask(controller->submit({quote, QString::fromLatin1(key)}));
    EXPECT_EQ(state.phase, P::refused) << key;
    EXPECT_EQ(state.refusal, R::unavailable) << key;
  }
  // The key is checked before the authority is asked, so a bad one causes no traffic at all.
  EXPECT_EQ(authorityFetches, fetchesBefore);
  EXPECT_EQ(client->planChangeCalls.size(), 1);  // only the quote
  // A rejected key isn't remembered either, so it can't later cause a conflict or pass as already
  // sent.
  EXPECT_TRUE(controller->actionsByKey().isEmpty());
}

TEST_F(PlanChangeControllerTest, SignOutMidSubmitDiscardsTheRun) {
  const auto quote = load({quoteJson("sig-1")});
  // The reply stays open until the test sets it, which holds the submit in the middle of its run.
  SharedResult<ClientPlanChangeExecution> reply;
  client->executePlanChangeAnswers.push(FakeAnswer<ClientPlanChangeExecution>::manual(reply));
  auto running = SharedResult<ClientPlanChangeState>::fromTask(
      controller->submit(controller->createAction(quote)));
  // Lets the submit run as far as the open reply. Without this the sign-out would come before the
  // request instead of during it.
  drainEvents();
  ASSERT_FALSE(running.isCompleted());
  EXPECT_EQ(published.back(), QStringLiteral("loading"));

  // The session changes first and the controller is told afterwards, so whatever it reads from
  // then on is the signed-out state.
  session = session::SessionState::signedOut();
  controller->sessionChanged();
  EXPECT_EQ(published.back(), QStringLiteral("idle"));
  const auto publishedBefore = published.size();
  // The reply is a success, yet it belongs to a session that has ended, so its result must not be
  // shown.
  reply.setValue(execution("sig-1"));
  const auto state = runTask(running.get());
  EXPECT_EQ(state.phase, P::discarded);
  EXPECT_EQ(published.size(), publishedBefore);  // the discarded run published nothing
  EXPECT_TRUE(controller->actionsByKey().isEmpty());

  // Disposal ends a run the same way, and later calls do nothing.
  session = signedIn();
  // The same controller works again after a new sign-in: sessionChanged drops the runs in progress
  // but does not shut the controller down.
  const auto again = load({quoteJson("sig-2")});
  SharedResult<ClientPlanChangeExecution> late;
  client->executePlanChangeAnswers.push(FakeAnswer<ClientPlanChangeExecution>::manual(late));
  auto second = SharedResult<ClientPlanChangeState>::fromTask(
      controller->submit(controller->createAction(again)));
  drainEvents();
  // Unlike a session change this is final: the open run is discarded, and so is a load started
  // afterwards.
  controller->dispose();
  late.setValue(execution("sig-2"));
  EXPECT_EQ(runTask(second.get()).phase, P::discarded);
  EXPECT_EQ(runTask(controller->loadOptions(QStringLiteral("RUB"))).phase, P::discarded);
}

// The quote's change kind decides the request: "scheduled" goes to schedulePlanChange, where the
// other tests' "immediate" goes to executePlanChange.
TEST_F(PlanChangeControllerTest, ScheduledQuoteIsScheduled) {
  const auto quote = load({quoteJson("sig-1", "scheduled")});
  client->schedulePlanChangeAnswers.push(FakeAnswer<ClientPendingPlanChange>::value(
      ClientPendingPlanChange::fromJson(Json{{"id", "pc-1"},
                                             {"status", "PENDING"},
                                             {"subscriptionId", "sub-1"},
                                             {"targetPlanId", "family"},
                                             {"effectiveAt", "2027-01-16T10:00:00Z"}})));
  const auto state = runTask(controller->submit(controller->createAction(quote)));
  EXPECT_EQ(state.phase, P::scheduled);
  // The date is the one in the backend's reply, not the quote's effectiveAt. Formatting adds the
  // milliseconds that the reply left out.
  EXPECT_EQ(formatIso8601Utc(*state.pendingChange->effectiveAt),
            QStringLiteral("2027-01-16T10:00:00.000Z"));
  EXPECT_EQ(calls(), (QStringList{"fetchPlanChangeOptions", "schedulePlanChange"}));
}

}  // namespace
}  // namespace qm::client::plans
