// The plan sheets through the product's modal presenter, offscreen, as the
// checkout flow's screen opens them: a picked row completes with its choice,
// Escape with none, and the change sheet shows the quote it loaded. The
// pictures of docs/screenshots/plans/ are written when QM_SCREENSHOT_DIR
// names that folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/plans/application/client_plan_change_controller.hpp"
#include "client/app/features/plans/presentation/plan_checkout_screen.hpp"
#include "client/app/features/plans/presentation/plan_sheet_models.hpp"
#include "client/app/features/plans/testing/plan_change_fixtures.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/app/l10n/localization_object.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::plans {
namespace {

using network::testing::FakeAnswer;
using qm::client::testing::click;
using qm::client::testing::findShownItem;
using qm::client::testing::keepScreenshot;
using qm::client::testing::QmlHarness;

// The build supplies QM_PLANS_VIEW_DIR as a string literal, which the compiler joins to the file
// name. The page holds the item named "context" that screenOn() looks up.
const QUrl kHost = QUrl::fromLocalFile(QStringLiteral(QM_PLANS_VIEW_DIR "/ModalContextHost.qml"));

// Three offers priced in RUB only. The 90-day one costs 80,700, or 26,900 per 30 days against
// 29,900 for the monthly plan with the same five devices, so it earns a savings badge of about
// 10%. The titles are Russian, which shows whether English rows use device counts instead.
PlanCatalog catalog() {
  const auto price = [](std::int64_t amount) {
    return Json::array(
        {Json{{"currencyCode", "RUB"}, {"available", true}, {"amountMinor", amount}}});
  };
  return PlanCatalog::fromJson(Json{{"tariffs",
                                     {{{"id", "standard-90"},
                                       {"title", "Стандарт · 3 месяца"},
                                       {"durationDays", 90},
                                       {"deviceLimit", 5},
                                       {"currencies", price(80700)}},
                                      {{"id", "standard-30"},
                                       {"title", "Стандарт"},
                                       {"durationDays", 30},
                                       {"deviceLimit", 5},
                                       {"currencies", price(29900)}},
                                      {{"id", "family-30"},
                                       {"title", "Семья"},
                                       {"durationDays", 30},
                                       {"deviceLimit", 10},
                                       {"currencies", price(49900)}}}}});
}

// Wires the real screen, presenter and sheet models to a scripted backend and a virtual clock.
// Each test creates its own harness, passes it to screenOn(), starts a sheet as a task, drives the
// window, and collects the result with settle().
class PlanSheetsView : public ::testing::Test {
 public:
  void SetUp() override {
    // The theme is a shared instance, so its brightness is fixed here to keep the pictures
    // independent of the system and of other tests.
    ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::dark, false);
    // A default answer serves the picker tests without each of them scripting a catalogue.
    backend->planCatalogAnswers.setDefault(FakeAnswer<PlanCatalog>::value(catalog()));
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        clockProvider.overrideWithValue(static_cast<Scheduler*>(&clock)),
        network::controlPlaneClientProvider.overrideWithValue(
            std::static_pointer_cast<network::ControlPlaneClient>(backend)),
        session::sessionControllerProvider.overrideWithValue(
            session::SessionState{.status = session::SessionStatus::authenticated,
                                  .accessToken = QStringLiteral("access-1"),
                                  .sessionId = QStringLiteral("session-1")}),
        product_truth::compiledClientProductContractProvider.overrideWithValue(
            product_truth::CompiledClientProductContract::fromBuild(QStringLiteral("direct"),
                                                                    QStringLiteral("windows"))),
        clientPlanChangeControllerProvider.overrideWithValue(notifier()),
    });
  }

  // A plan change notifier over the scripted backend with an open commerce
  // authority.
  std::shared_ptr<ClientPlanChangeNotifier> notifier() {
    return std::make_shared<ClientPlanChangeNotifier>(std::make_shared<ClientPlanChangeController>(
        std::static_pointer_cast<network::ControlPlaneClient>(backend),
        plans::testing::signedInPlanChangeFunctions(), &clock));
  }

  // Loads the page and makes the screen over its context item.
  std::shared_ptr<QuickPlanCheckoutScreen> screenOn(QmlHarness& h, const QString& language) {
    // Kept in the fixture because a context property does not own its object. The harness is local
    // to the test body and goes first, so the QML never outlives its texts.
    l10n_ = std::make_unique<l10n::LocalizationObject>(language);
    // Set before the page loads, since its bindings may read the texts as soon as they are
    // created.
    h.engine().rootContext()->setContextProperty(QStringLiteral("appLocalizations"), l10n_.get());
    // Returns null if the page fails to load or draw; the tests assert on that and print the QML
    // errors.
    if (!h.load(kHost) || !h.awaitFrame()) return nullptr;
    return std::make_shared<QuickPlanCheckoutScreen>(
        findShownItem(h.root(), QStringLiteral("context")), *container,
        l10n::lookupAppLocalizations(language),
        language == u"ru" ? QLocale(QLocale::Russian, QLocale::Russia)
                          : QLocale(QLocale::English, QLocale::UnitedStates),
        presenter);
  }
  // Waits until `name` shows, then lets the sheet's transitions settle.
  bool awaitShown(QmlHarness& h, const QString& name) {
    // Polls up to 100 times at 10 ms, about a second, while qWait() keeps events running. After
    // the 400 ms pause the item is looked up again, so one that vanished meanwhile counts as not
    // shown.
    for (int i = 0; i < 100 && !findShownItem(h.scene(), name); ++i) QTest::qWait(10);
    QTest::qWait(400);
    return findShownItem(h.scene(), name) != nullptr && h.awaitFrame();
  }
  void keep(QmlHarness& h, const char* name) {
    keepScreenshot(h.grab(), QString::fromLatin1(name));
  }
  void clickItem(QmlHarness& h, const QString& name) { click(h, findShownItem(h.scene(), name)); }
  // Waits about a second for a sheet's task. The outer optional tells whether it finished at all,
  // so a timeout is not mistaken for a sheet that closed without a choice, which is an empty inner
  // optional.
  template <typename T>
  std::optional<T> settle(SharedResult<T>& running) {
    for (int i = 0; i < 100 && !running.isCompleted(); ++i) QTest::qWait(10);
    if (!running.isCompleted()) return std::nullopt;
    return client::testing::runTask(running.get());
  }

  // Declared before the backend and the container because both are given its address; members are
  // destroyed in reverse order, so the clock outlasts them.
  VirtualScheduler clock;
  std::shared_ptr<network::testing::FakeControlPlaneClient> backend =
      std::make_shared<network::testing::FakeControlPlaneClient>(&clock);
  std::shared_ptr<platform::QmlModalPresenter> presenter =
      std::make_shared<platform::QmlModalPresenter>();
  std::unique_ptr<ProviderContainer> container;
  std::unique_ptr<l10n::LocalizationObject> l10n_;
};

TEST_F(PlanSheetsView, PickerCompletesWithTheTappedPlan) {
  // The harness is created before the screen, so the screen is released first, while the window it
  // refers to still exists.
  QmlHarness h(QSize(520, 760));
  auto screen = screenOn(h, QStringLiteral("en"));
  ASSERT_NE(screen, nullptr) << h.errors().toStdString();
  const subscription::ClientTrialOffer trial = subscription::ClientTrialOffer::fromJson(
      Json{{"available", true}, {"duration_days", 1}, {"device_limit", 1}});
  // The task is started and held, not awaited, because it can finish only after the click that
  // this same test sends further down.
  auto running = SharedResult<std::optional<PlanChoice>>::fromTask(
      screen->pickPlan(QStringLiteral("RUB"), QStringLiteral("standard-30"), trial));
  ASSERT_TRUE(awaitShown(h, QStringLiteral("plans.offer.standard-90")));
  EXPECT_NE(findShownItem(h.scene(), QStringLiteral("plans.trial")), nullptr);
  // The badge comes from the 90-day offer, the one that is cheaper per month than its 30-day
  // counterpart.
  EXPECT_NE(findShownItem(h.scene(), QStringLiteral("plans.savings")), nullptr);
  keep(h, "plan_picker_en");
  clickItem(h, QStringLiteral("plans.offer.family-30"));
  const auto choice = settle(running);
  // Both levels must hold a value: the task finished, and it finished with a choice.
  ASSERT_TRUE(choice.has_value() && choice->has_value());
  const auto* paid = std::get_if<PaidPlanChoice>(&**choice);
  ASSERT_NE(paid, nullptr);
  EXPECT_EQ(paid->planId, QStringLiteral("family-30"));
  // The label is the English row title made from the device count, not the catalogue's Russian
  // title.
  EXPECT_EQ(paid->label, QStringLiteral("10 devices"));
}

TEST_F(PlanSheetsView, RussianPickerAndEscape) {
  QmlHarness h(QSize(520, 760));
  auto screen = screenOn(h, QStringLiteral("ru"));
  ASSERT_NE(screen, nullptr) << h.errors().toStdString();
  // No current plan and no trial offer are passed, so the absence of the trial row below follows
  // from the input and not from the catalogue.
  auto running = SharedResult<std::optional<PlanChoice>>::fromTask(
      screen->pickPlan(QStringLiteral("RUB"), std::nullopt, std::nullopt));
  ASSERT_TRUE(awaitShown(h, QStringLiteral("plans.offer.standard-90")));
  EXPECT_EQ(findShownItem(h.scene(), QStringLiteral("plans.trial")), nullptr);
  keep(h, "plan_picker_ru");
  QTest::keyClick(&h.window(), Qt::Key_Escape);
  const auto choice = settle(running);
  // The task must have finished, yet with no choice: Escape completes the sheet instead of leaving
  // the flow waiting.
  ASSERT_TRUE(choice.has_value());
  EXPECT_FALSE(choice->has_value());
}

TEST_F(PlanSheetsView, ChangeSheetShowsTheLoadedQuote) {
  QmlHarness h(QSize(520, 760));
  auto screen = screenOn(h, QStringLiteral("en"));
  ASSERT_NE(screen, nullptr) << h.errors().toStdString();
  // Times are counted from the virtual clock, not the real one, so the quote's one-hour validity
  // holds whenever the test runs.
  const auto at = [this](std::chrono::hours offset) {
    return formatIso8601Utc(clock.nowUtc() + offset).toStdString();
  };
  // The amounts agree with each other: 29,900 prorated for the new plan less 16,600 unused credit
  // leaves 13,300 to pay today. The sheet's model words this as "Today ₽133", then a renewal of
  // "₽499 / mo" from the billing anchor 12 days on.
  const Json quote{{"changeKind", "immediate"},
                   {"subscriptionId", "sub-1"},
                   {"currentPlanId", "standard-30"},
                   {"targetPlanId", "family-30"},
                   {"currencyCode", "RUB"},
                   {"amountToday", 13300},
                   {"currentUnusedCredit", 16600},
                   {"targetProratedCharge", 29900},
                   {"shortfall", 0},
                   {"nextRenewalCharge", 49900},
                   {"effectiveAt", at(std::chrono::hours(0))},
                   {"billingAnchor", at(std::chrono::hours(24 * 12))},
                   {"quotedAt", at(std::chrono::hours(0))},
                   {"quoteExpiresAt", at(std::chrono::hours(1))},
                   {"quoteSignature", "sig-1"},
                   {"canonicalDurationDays", 30}};
  // Queued before the sheet opens, because the sheet asks for its quotes as it starts. The quote's
  // target is the family-30 passed to changePlan(), which is how adopt() finds it.
  backend->planChangeOptionsAnswers.push(FakeAnswer<ClientPlanChangeOptions>::value(
      ClientPlanChangeOptions::fromJson(Json{{"subscriptionId", "sub-1"}, {"options", {quote}}})));
  auto running = SharedResult<std::optional<PlanChangeOutcome>>::fromTask(screen->changePlan(
      QStringLiteral("family-30"), QStringLiteral("10 devices"), QStringLiteral("RUB")));
  // The model's headline is empty until a quote has been accepted, so the wait covers the load as
  // well as the opening.
  ASSERT_TRUE(awaitShown(h, QStringLiteral("planChange.headline")));
  keep(h, "plan_change_en");
  // Closing here, without pressing the button, must give a finished task with no outcome.
  QTest::keyClick(&h.window(), Qt::Key_Escape);
  const auto outcome = settle(running);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_TRUE(backend->planChangeCalls.size() == 1);  // only the quote: nothing confirmed
}

}  // namespace
}  // namespace qm::client::plans
