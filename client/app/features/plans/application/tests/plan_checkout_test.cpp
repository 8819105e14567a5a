// The checkout flow and the free trial over a scripted screen, control plane,
// browser, clipboard and subscription refresh, on virtual time.

#include "client/app/features/plans/application/plan_checkout.hpp"

#include <QUrlQuery>

#include <gtest/gtest.h>

#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/application/client_trial_offer_provider.hpp"
#include "client/app/features/subscription/testing/fake_subscription_refresh_scheduler.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::plans {
namespace {

using client::testing::drainEvents;
using client::testing::runTask;
using network::testing::FakeAnswer;
using network::testing::FakeControlPlaneClient;
using product_truth::CompiledClientProductContract;
using product_truth::ResolvedClientCommerceAuthority;
using subscription::ClientTrialOffer;

// The web base is built on the build's own domain, because the tests below expect the flow to
// approve and open the addresses made from it.
const QString kDomain = QString::fromUtf8(build::kClientWebDomain.data(),
                                          static_cast<qsizetype>(build::kClientWebDomain.size()));
const ResolvedClientCommerceAuthority kPurchase{.purchaseAllowed = true, .restoreAllowed = true};

// Records what the flow asks of its screen and answers as scripted.
class FakeScreen final : public PlanCheckoutScreen {
 public:
  bool isShown() const override { return shown; }
  // The language flag is read on each call, here and in locale(), so a test can switch language
  // between two runs without a new container. TrialActivation does.
  const l10n::AppLocalizations& localization() const override {
    return l10n::lookupAppLocalizations(russian ? QStringLiteral("ru") : QStringLiteral("en"));
  }
  QLocale locale() const override {
    return russian ? QLocale(QLocale::Russian, QLocale::Russia)
                   : QLocale(QLocale::English, QLocale::UnitedStates);
  }
  QCoro::Task<std::optional<PlanChoice>> pickPlan(QString currency, std::optional<QString> current,
                                                  std::optional<ClientTrialOffer> trial) override {
    // One entry for each opening, with "-" for no current plan: "RUB|-|trial" means roubles, no
    // plan, and an offer that arrived in time.
    pickerCalls << QStringLiteral("%1|%2|%3")
                       .arg(currency, current.value_or("-"),
                            trial ? QStringLiteral("trial") : QStringLiteral("no trial"));
    // Taken from the virtual clock, so a test can measure exactly how long the flow waited before
    // it opened the picker. start() must have set the clock by then.
    pickerOpenedAt = clock->now();
    co_return std::optional<PlanChoice>(choice);  // a copy: co_return moves what it names
  }
  QCoro::Task<std::optional<PlanChangeOutcome>> changePlan(QString planId, QString label,
                                                           QString currency) override {
    // Recorded as plan, label, currency, for example "family|5 devices|RUB".
    changeCalls << QStringLiteral("%1|%2|%3").arg(planId, label, currency);
    co_return std::optional<PlanChangeOutcome>(outcome);
  }
  void notify(const QString& text) override { notices << text; }

  // Not owned; it points at the fixture's clock and is null until start() has run.
  VirtualScheduler* clock = nullptr;
  bool shown = true;
  bool russian = false;
  // Empty stands for a picker closed without a choice. The value stays until a test replaces it,
  // so later runs pick the same again.
  std::optional<PlanChoice> choice;
  // Empty stands for a change sheet that was dismissed.
  std::optional<PlanChangeOutcome> outcome;
  QStringList pickerCalls;
  QStringList changeCalls;
  QStringList notices;
  Scheduler::TimePoint pickerOpenedAt{};
};

// Keeps one set of fakes on one virtual clock. start() wires them into a container, and checkout()
// runs the flow while it moves the clock.
class PlanCheckoutTest : public ::testing::Test {
 protected:
  // Can be called again within a test. That replaces the container but keeps the fakes with what
  // they have recorded, so counts of launches, refreshes and keys run on. The contract is read
  // here, so a test that changes it must do so before the call.
  void start(std::optional<session::SessionState> session = signedIn()) {
    bootstrap::AppEnvironmentValues values;
    values.apiBaseUrl = QStringLiteral("https://api.") + kDomain;
    values.webBaseUrl = QStringLiteral("https://") + kDomain;
    // The casts hand over shared pointers to the interfaces, not to the fake classes, while the
    // fixture keeps its own typed pointers for scripting and inspection.
    std::vector<ProviderOverride> overrides{
        clockProvider.overrideWithValue(&clock),
        platform::clientPlatformProvider.overrideWithValue(QStringLiteral("windows")),
        bootstrap::appEnvironmentProvider.overrideWithValue(
            bootstrap::AppEnvironment::fromValues(values)),
        product_truth::compiledClientProductContractProvider.overrideWithValue(contract),
        network::controlPlaneClientProvider.overrideWithValue(
            std::static_pointer_cast<network::ControlPlaneClient>(backend)),
        platform::urlLauncherProvider.overrideWithValue(
            std::static_pointer_cast<platform::UrlLauncher>(launcher)),
        platform::clipboardProvider.overrideWithValue(
            std::static_pointer_cast<platform::Clipboard>(clipboard)),
        subscription::subscriptionRefreshSchedulerProvider.overrideWithValue(
            std::static_pointer_cast<subscription::SubscriptionRefreshScheduler>(refresh)),
    };
    // Passing std::nullopt leaves the session provider without an override.
    if (session) {
      overrides.push_back(session::sessionControllerProvider.overrideWithValue(*session));
    }
    container = std::make_unique<ProviderContainer>(std::move(overrides));
    screen->clock = &clock;
  }
  static session::SessionState signedIn() {
    return session::SessionState{.status = session::SessionStatus::authenticated,
                                 .accessToken = QStringLiteral("access-1"),
                                 .sessionId = QStringLiteral("session-1")};
  }
  // Goes through the JSON parser, so the tests work with an offer in the form the parser produces.
  static ClientTrialOffer trial(bool available = true) {
    return ClientTrialOffer::fromJson(
        Json{{"available", available}, {"duration_days", 3}, {"device_limit", 1}});
  }
  // Runs the flow and plays the passing of time for it. Each round handles pending events and then
  // moves the clock one second, for at most ten rounds, which is enough for the four seconds the
  // flow waits for a trial offer. A flow that finishes earlier ends the loop, and runTask then
  // fetches its result.
  bool checkout(std::optional<QString> currency, ResolvedClientCommerceAuthority authority,
                std::optional<QString> current = std::nullopt) {
    auto running = SharedResult<bool>::fromTask(
        openPlanCheckout(currency, authority, screen, *container, current));
    // Time passes only as the test says; the flow's own wait is on it.
    for (int i = 0; i < 10 && !running.isCompleted(); ++i) {
      // Events go first so that a wait the flow is about to begin counts from the current second.
      // With the clock moved first, such a wait could start a second late and upset the exact
      // timing check on the picker.
      drainEvents();
      clock.advance(std::chrono::seconds(1));
    }
    return runTask(running.get());
  }
  // Looks at the latest launch. With none it gives an empty query, so the expectation fails
  // cleanly instead of back() being called on an empty list.
  QUrlQuery launchedQuery() const {
    return launcher->launched.isEmpty() ? QUrlQuery() : QUrlQuery(launcher->launched.back());
  }

  // Declared before the fakes and the container, which hold plain pointers to it; members are
  // destroyed in reverse order, so the clock goes last.
  VirtualScheduler clock;
  // The ru market is why runs that pass no currency open the picker with RUB.
  std::optional<CompiledClientProductContract> contract = CompiledClientProductContract::resolve(
      product_truth::ClientDistributionChannel::windowsDirect,
      product_truth::ClientProductMarket::ru, product_truth::ClientProductPlatform::windows);
  std::shared_ptr<FakeControlPlaneClient> backend =
      std::make_shared<FakeControlPlaneClient>(&clock);
  std::shared_ptr<platform::testing::FakeUrlLauncher> launcher =
      std::make_shared<platform::testing::FakeUrlLauncher>();
  std::shared_ptr<platform::testing::FakeClipboard> clipboard =
      std::make_shared<platform::testing::FakeClipboard>();
  std::shared_ptr<subscription::testing::FakeSubscriptionRefreshScheduler> refresh =
      std::make_shared<subscription::testing::FakeSubscriptionRefreshScheduler>(&clock);
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  std::unique_ptr<ProviderContainer> container;
};

TEST(PlanCheckoutCurrency, GivenCodeElseTheMarkets) {
  const auto market = [](product_truth::ClientProductMarket m) {
    return CompiledClientProductContract::resolve(
        product_truth::ClientDistributionChannel::windowsDirect, m,
        product_truth::ClientProductPlatform::windows);
  };
  const auto by = market(product_truth::ClientProductMarket::by);
  const auto global = market(product_truth::ClientProductMarket::global);
  // The contract's own currency is USD, so RUB shows that the given code wins once it is trimmed
  // and upper-cased.
  EXPECT_EQ(planCheckoutCurrency(QStringLiteral(" rub"), global), QStringLiteral("RUB"));
  EXPECT_EQ(planCheckoutCurrency(QStringLiteral("usd\n"), by), QStringLiteral("USD"));
  // Two letters don't make a code, so the market decides: BYN here and USD for the same input on
  // the next line. "RUBL" is too long and "R1B" has a digit, and they fall back as well.
  EXPECT_EQ(planCheckoutCurrency(QStringLiteral("RU"), by), QStringLiteral("BYN"));
  EXPECT_EQ(planCheckoutCurrency(QStringLiteral("RU"), global), QStringLiteral("USD"));
  EXPECT_EQ(planCheckoutCurrency(QStringLiteral("RUBL"), std::nullopt), QStringLiteral("RUB"));
  EXPECT_EQ(planCheckoutCurrency(QStringLiteral("R1B"), global), QStringLiteral("USD"));
  // With neither a code nor a contract the answer is RUB.
  EXPECT_EQ(planCheckoutCurrency(std::nullopt, std::nullopt), QStringLiteral("RUB"));
}

TEST(PlanMonthDay, MonthNameAndDayInTheLanguagesOrder) {
  // Noon UTC: the same local date in every zone within eleven hours.
  const auto noon = *parseIso8601(u"2027-01-16T12:00:00Z");
  EXPECT_EQ(formatPlanMonthDay(QLocale(QLocale::English, QLocale::UnitedStates), noon),
            QStringLiteral("January 16"));
  // Russian needs the month in the genitive as part of a date: "января", not the standalone
  // "январь".
  EXPECT_EQ(formatPlanMonthDay(QLocale(QLocale::Russian, QLocale::Russia), noon),
            QStringLiteral("16 января"));
}

TEST_F(PlanCheckoutTest, NoPurchaseRightReturnsFalseBeforeAnySheet) {
  start();
  // An answer is ready although none should be asked for, so a flow that did ask would show up in
  // the request list instead of stalling.
  backend->trialOfferAnswers.push(FakeAnswer<ClientTrialOffer>::value(trial()));
  // False tells the caller that nothing was done and that the fall-back is its own task.
  EXPECT_FALSE(checkout(QStringLiteral("RUB"), {.restoreAllowed = true}));
  EXPECT_TRUE(screen->pickerCalls.isEmpty());
  EXPECT_TRUE(backend->trialOfferRequests.isEmpty());
}

TEST_F(PlanCheckoutTest, ALateTrialOfferIsNotWaitedFor) {
  start();
  // The offer needs five seconds and the flow gives it four, so the picker opens without it.
  backend->trialOfferAnswers.push(
      FakeAnswer<ClientTrialOffer>::value(trial(), std::chrono::seconds(5)));
  const auto started = clock.now();
  // No choice is scripted, so the picker counts as dismissed. That still returns true: the flow
  // has dealt with the request.
  EXPECT_TRUE(checkout(QStringLiteral("RUB"), kPurchase));  // dismissed picker
  EXPECT_EQ(screen->pickerCalls, QStringList{"RUB|-|no trial"});
  EXPECT_EQ(screen->pickerOpenedAt - started, std::chrono::seconds(4));

  // An offer in time is shown; an unavailable one is not.
  container->invalidate(subscription::clientTrialOfferProvider);
  // The provider keeps its earlier result, so it is invalidated before each run to make the flow
  // ask again. Three seconds is inside the four-second limit, so this offer reaches the picker.
  backend->trialOfferAnswers.push(
      FakeAnswer<ClientTrialOffer>::value(trial(), std::chrono::seconds(3)));
  checkout(std::nullopt, kPurchase);
  container->invalidate(subscription::clientTrialOfferProvider);
  // This offer arrives at once but says it isn't available, which must look to the picker the same
  // as no offer.
  backend->trialOfferAnswers.push(FakeAnswer<ClientTrialOffer>::value(trial(false)));
  checkout(std::nullopt, kPurchase);
  // mid(1) skips the opening from the late-offer run. The extra parentheses are needed because
  // braces don't shield a comma from the macro.
  EXPECT_EQ(screen->pickerCalls.mid(1), (QStringList{"RUB|-|trial", "RUB|-|no trial"}));
}

TEST_F(PlanCheckoutTest, PaidChoicesSwitchInsideOrGoToTheWeb) {
  start();
  // No current plan: the web hand-off with the chosen plan and currency.
  screen->choice =
      PaidPlanChoice{QStringLiteral("family"), QStringLiteral("RUB"), QStringLiteral("5 devices")};
  EXPECT_TRUE(checkout(QStringLiteral("rub "), kPurchase));
  EXPECT_EQ(launchedQuery().queryItemValue("plan"), QStringLiteral("family"));
  EXPECT_EQ(launchedQuery().queryItemValue("currencyCode"), QStringLiteral("RUB"));
  // The current plan itself: the web too, never the change sheet.
  EXPECT_TRUE(checkout(QStringLiteral("RUB"), kPurchase, QStringLiteral("family")));
  // The launch list is never cleared in this test: two so far, one from each run above.
  EXPECT_EQ(launcher->launched.size(), 2);
  EXPECT_EQ(launchedQuery().queryItemValue("plan"), QStringLiteral("family"));
  EXPECT_TRUE(screen->changeCalls.isEmpty());

  // Another plan: the change sheet, then what it closed with.
  struct Case {
    const char* name;
    std::optional<PlanChangeOutcome> outcome;
    // Null means that the flow must stay silent.
    const char* notice;
    qsizetype launches;  // after the case
  };
  const auto effective = *parseIso8601(u"2027-01-16T12:00:00Z");
  // The launch counts are running totals that start from the two above, so the order of the cases
  // matters. An applied or scheduled change opens nothing (2), the top-up opens a page (3), going
  // on to the web opens another (4), and a dismissed sheet leaves it at 4.
  const Case cases[] = {
      {"changed", PlanChanged{}, "Plan changed", 2},
      {"scheduled", PlanChangeScheduled{effective}, "Your plan changes on January 16", 2},
      {"top-up",
       PlanChangeNeedsTopup{
           *Uri::parse(QStringLiteral("https://") + kDomain + QStringLiteral("/topup"))},
       nullptr, 3},
      {"on the web", PlanChangeOnWeb{}, nullptr, 4},
      {"dismissed", std::nullopt, nullptr, 4},
  };
  for (const Case& c : cases) {
    screen->notices.clear();
    screen->outcome = c.outcome;
    // The picker still answers "family" from the start of the test. Since the current plan is now
    // "standard", the flow takes the change sheet instead of the web.
    EXPECT_TRUE(checkout(QStringLiteral("RUB"), kPurchase, QStringLiteral("standard"))) << c.name;
    EXPECT_EQ(screen->changeCalls.back(), QStringLiteral("family|5 devices|RUB")) << c.name;
    EXPECT_EQ(screen->notices, c.notice ? QStringList{c.notice} : QStringList{}) << c.name;
    EXPECT_EQ(launcher->launched.size(), c.launches) << c.name;
  }
  EXPECT_EQ(refresh->ttls.size(), 1u);  // only the applied change refreshed
}

TEST_F(PlanCheckoutTest, ABrowserThatFailsGetsTheLinkCopied) {
  start();
  // This choice names no plan, which is why the copied address must not have a plan key.
  screen->choice = WebsitePlanChoice{};
  launcher->throws = true;
  // A copied link counts as handled, so the launcher's exception must not reach the caller or turn
  // the result to false.
  EXPECT_TRUE(checkout(std::nullopt, kPurchase));
  ASSERT_TRUE(clipboard->value.has_value());
  EXPECT_TRUE(clipboard->value->startsWith(QStringLiteral("https://") + kDomain));
  EXPECT_FALSE(QUrlQuery(QUrl(*clipboard->value)).hasQueryItem("plan"));
  EXPECT_EQ(screen->notices, QStringList{"Couldn\u2019t open the browser. Link copied."});

  // An address that the allow-list refuses leaves the fall-back to the caller.
  contract.reset();
  // The new contract value takes effect only through a new container. The website choice is kept
  // from above, so the flow gets past the picker and then has no approved address to open or copy.
  start();
  EXPECT_FALSE(checkout(std::nullopt, kPurchase));
}

TEST_F(PlanCheckoutTest, TrialActivation) {
  start();
  // Refused with 409: the offer is asked again and the person told.
  backend->activateTrialAnswers.push(FakeAnswer<void>::fail(
      subscription::ClientTrialUnavailableException(QStringLiteral("trial_already_used"))));
  // Answers are used in the order they are queued: the refusal goes to the checkout run, this
  // success to the direct startFreeTrial call.
  backend->activateTrialAnswers.push(FakeAnswer<void>::value({}));
  screen->choice = TrialPlanChoice{};
  // True although the trial was refused: the person has been told, so the caller has nothing left
  // to do.
  EXPECT_TRUE(checkout(std::nullopt, kPurchase));
  EXPECT_EQ(screen->notices, QStringList{"The trial is no longer available for this account"});
  // Activated: refreshed, the offer asked again, the person told.
  screen->notices.clear();
  screen->russian = true;
  EXPECT_TRUE(runTask(startFreeTrial(screen, *container)));
  EXPECT_EQ(screen->notices, QStringList{"Пробный период включён — можно подключаться"});
  // One refresh over both attempts, so the refused one must not have asked for any.
  EXPECT_EQ(refresh->ttls.size(), 1u);
  // Every call its own key.
  ASSERT_EQ(backend->trialActivationKeys.size(), 2);
  EXPECT_NE(backend->trialActivationKeys[0], backend->trialActivationKeys[1]);
  EXPECT_EQ(backend->trialActivationKeys[0].size(), 48);

  // Another failure: the retry line; signed out: nothing is sent.
  screen->notices.clear();
  // A failure other than the "unavailable" exception returns false and shows the retry line, still
  // in Russian because the flag stays set.
  backend->activateTrialAnswers.push(FakeAnswer<void>::fail(StateError(QStringLiteral("x"))));
  EXPECT_FALSE(runTask(startFreeTrial(screen, *container)));
  EXPECT_EQ(screen->notices, QStringList{"Не удалось включить пробный период. Попробуйте ещё раз"});
  // The fakes keep their records across this restart, so the key count still covers the attempts
  // made while signed in.
  start(session::SessionState::signedOut());
  EXPECT_FALSE(runTask(startFreeTrial(screen, *container)));
  // Three keys for the refused, the activated and the failed attempt; the signed-out call adds
  // none.
  EXPECT_EQ(backend->trialActivationKeys.size(), 3);
}

}  // namespace
}  // namespace qm::client::plans
