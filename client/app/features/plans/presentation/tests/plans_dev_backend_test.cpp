// The checkout flow against the real development backend program, started
// from an empty temporary folder. The `active` account switches plans
// through the plan change sheet's model: a queued 503 fails the first
// confirmation, which stays retryable, and the retry sends the same key; the
// applied change is followed by a forced account check, and a quote the
// plan moved past is priced anew. A second backend
// with `never_subscribed` accounts activates the trial once and refuses a
// second activation.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/plans/application/client_plan_change_controller.hpp"
#include "client/app/features/plans/application/plan_checkout.hpp"
#include "client/app/features/plans/presentation/plan_sheet_models.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/testing/dev_backend_client.hpp"
#include "client/testing/dev_backend_program.hpp"

namespace qm::client::plans {
namespace {

using namespace std::chrono_literals;
using client::testing::DevBackendProgram;
using client::testing::runTask;
using secure_storage::testing::MemoryVault;

constexpr int kProgramGuardMs = 20000;

// A signed-in client of `api`: the HTTP client and the session repository.
struct SignedIn {
  SignedIn(const QString& api, const QString& code) {
    backend = std::make_shared<network::HttpControlPlaneClient>(
        client::testing::devBackendClientConfig(api));
    sessions = std::make_shared<session::SessionRepository>(
        backend, vault, &Scheduler::system(), &tunnel::NativeReconnectAuthority::instance());
    client::testing::signInWithCode(*backend, *sessions, code, QStringLiteral("pc-plans"));
  }
  session::SessionState state() const {
    return session::SessionState::authenticated(*sessions->currentSession());
  }
  // A container as the running client has it, over this client.
  std::unique_ptr<ProviderContainer> container() {
    auto refresh = std::make_shared<subscription::ControlPlaneSubscriptionRefreshScheduler>(
        std::make_shared<subscription::SubscriptionRepository>(backend, vault, Scheduler::system(),
                                                               sessions),
        Scheduler::system());
    return std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        network::controlPlaneClientProvider.overrideWithValue(
            std::static_pointer_cast<network::ControlPlaneClient>(backend)),
        session::sessionControllerProvider.overrideWithValue(state()),
        product_truth::compiledClientProductContractProvider.overrideWithValue(
            product_truth::CompiledClientProductContract::fromBuild(QStringLiteral("direct"),
                                                                    QStringLiteral("windows"))),
        subscription::subscriptionRefreshSchedulerProvider.overrideWithValue(
            std::static_pointer_cast<subscription::SubscriptionRefreshScheduler>(refresh)),
    });
  }

  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<network::HttpControlPlaneClient> backend;
  std::shared_ptr<session::SessionRepository> sessions;
};

// A screen whose picker chooses `family-30` and whose change sheet is the
// real sheet model over the container's plan change notifier, pressed as a
// person would: once (the queued 503 fails it), then again.
class ProgramScreen final : public PlanCheckoutScreen {
 public:
  explicit ProgramScreen(ProviderContainer& container) : container_(&container) {}
  bool isShown() const override { return true; }
  const l10n::AppLocalizations& localization() const override {
    return l10n::lookupAppLocalizations(QStringLiteral("en"));
  }
  QLocale locale() const override { return QLocale(QLocale::English, QLocale::UnitedStates); }
  QCoro::Task<std::optional<PlanChoice>> pickPlan(
      QString currency, std::optional<QString>,
      std::optional<subscription::ClientTrialOffer>) override {
    co_return std::optional<PlanChoice>(
        PaidPlanChoice{QStringLiteral("family-30"), currency, QStringLiteral("5 devices")});
  }
  QCoro::Task<std::optional<PlanChangeOutcome>> changePlan(QString planId, QString label,
                                                           QString currency) override {
    PlanChangeSheetModel model(container_->read(clientPlanChangeControllerProvider), planId, label,
                               currency, localization(), locale());
    QSignalSpy closed(&model, &PlanChangeSheetModel::closeRequested);
    model.start();
    if (!QTest::qWaitFor([&] { return model.hasQuote() && !model.busy(); }, kProgramGuardMs)) {
      co_return std::nullopt;
    }
    firstKey = model.idempotencyKey();
    model.press();
    static_cast<void>(QTest::qWaitFor([&] { return model.failed(); }, kProgramGuardMs));
    failedOnce = model.failed() && model.idempotencyKey() == firstKey;
    model.press();
    if (!QTest::qWaitFor([&] { return closed.count() > 0; }, kProgramGuardMs)) {
      co_return std::nullopt;
    }
    co_return planChangeOutcomeFromVariant(closed.first().first());
  }
  void notify(const QString& text) override { notices << text; }

  QString firstKey;
  bool failedOnce = false;
  QStringList notices;

 private:
  ProviderContainer* container_;
};

// The request lines the program printed ("POST /v1/... -> 200"), once the
// last replies' lines have had a moment to arrive.
QStringList requestsOf(DevBackendProgram& program) {
  static_cast<void>(QTest::qWait(50));
  QStringList out;
  for (const QByteArray& line : program.lines("request: ", 0)) out << QString::fromUtf8(line);
  return out;
}

TEST(PlansDevBackend, PlanChangeRetriesWithItsKeyAndRefreshesTheAccount) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString queue =
      client::testing::writeBackendFile(root, "queue.json", R"({"replies": [{"method": "POST",
      "path": "/v1/client/subscription/plan-change/execute", "status": 503,
      "json": {"code": "UNAVAILABLE", "message": "try again"}}]})");
  DevBackendProgram program(root, {QStringLiteral("--queue"), queue});
  const auto base = program.line("base_url: ");
  ASSERT_TRUE(base.has_value());
  SignedIn client(QString::fromUtf8(*base), QStringLiteral("QM-DEV0-0000-0000-0001"));
  auto container = client.container();
  auto screen = std::make_shared<ProgramScreen>(*container);

  EXPECT_TRUE(runTask(openPlanCheckout(QStringLiteral("RUB"), {.purchaseAllowed = true}, screen,
                                       *container, QStringLiteral("standard-30")),
                      60s));
  EXPECT_TRUE(screen->failedOnce);
  EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern("[0-9a-f]{48}"))
                  .match(screen->firstKey)
                  .hasMatch());
  EXPECT_EQ(screen->notices, QStringList{"Plan changed"});

  // The two executes (the 503, then the change) and the forced account
  // check after the change, in this order.
  QStringList relevant;
  for (const QString& r : requestsOf(program)) {
    if (r.contains(u"/plan-change/") || r.startsWith(u"GET /v1/client/me")) relevant << r;
  }
  const qsizetype firstExecute =
      relevant.indexOf(QStringLiteral("POST /v1/client/subscription/plan-change/execute -> 503"));
  ASSERT_GE(firstExecute, 0) << relevant.join(u'\n').toStdString();
  EXPECT_EQ(relevant.mid(firstExecute),
            (QStringList{"POST /v1/client/subscription/plan-change/execute -> 503",
                         // each confirmation asks the account's commerce authority first
                         "GET /v1/client/me -> 200",
                         "POST /v1/client/subscription/plan-change/execute -> 200",
                         "GET /v1/client/me -> 200"}))
      << relevant.join(u'\n').toStdString();
  // The backend ran the change: a new quote is for the way back.
  const auto options =
      runTask(client.backend->fetchPlanChangeOptions(*client.state().accessToken,
                                                     QStringLiteral("RUB"), std::nullopt),
              30s);
  ASSERT_FALSE(options.options.isEmpty());
  EXPECT_EQ(options.options.front()->targetPlanId, QStringLiteral("standard-30"));

  // A quote that the plan moved past is refused as stale and priced anew.
  auto notifier = container->read(clientPlanChangeControllerProvider);
  const auto loaded = runTask(notifier->loadOptions(QStringLiteral("RUB")), 30s);
  ASSERT_EQ(loaded.phase, ClientPlanChangePhase::options);
  const auto quote = loaded.options->options.front();
  runTask(
      client.backend->executePlanChange(*client.state().accessToken, notifier->createAction(quote)),
      30s);
  const auto stale = runTask(notifier->submit(notifier->createAction(quote)), 30s);
  EXPECT_EQ(stale.phase, ClientPlanChangePhase::requote);
  EXPECT_EQ(stale.refusal, ClientPlanChangeRefusal::quoteChanged);
  ASSERT_TRUE(stale.options.has_value());
  EXPECT_EQ(stale.options->options.front()->targetPlanId, QStringLiteral("family-30"));
}

TEST(PlansDevBackend, TrialActivatesOnce) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  DevBackendProgram program(root,
                            {QStringLiteral("--account"), QStringLiteral("never_subscribed")});
  const auto base = program.line("base_url: ");
  ASSERT_TRUE(base.has_value());
  SignedIn client(QString::fromUtf8(*base), QStringLiteral("QM-DEV0-0000-0000-0002"));
  auto container = client.container();
  auto screen = std::make_shared<ProgramScreen>(*container);
  EXPECT_TRUE(runTask(startFreeTrial(screen, *container), 60s));
  EXPECT_FALSE(runTask(startFreeTrial(screen, *container), 60s));
  EXPECT_EQ(screen->notices, (QStringList{"Your trial is on \u2014 you can connect now",
                                          "The trial is no longer available for this account"}));
  QStringList activations;
  for (const QString& r : requestsOf(program)) {
    if (r.contains(u"/client/trial/activate")) activations << r;
  }
  EXPECT_EQ(activations, (QStringList{"POST /v1/client/trial/activate -> 200",
                                      "POST /v1/client/trial/activate -> 409"}));
}

}  // namespace
}  // namespace qm::client::plans
