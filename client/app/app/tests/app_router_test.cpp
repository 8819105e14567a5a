// The router: the gate's destinations and redirects, the product contract,
// the branch stacks, the redirect limit, the development sign-in shortcuts
// and the account screen's container.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "client/app/app/app_router.hpp"
#include "client/app/app/route_guards.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/app/tests/router_test_support.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/account/application/account_view_model_object.hpp"
#include "client/app/features/account/data/account_repository.hpp"
#include "client/app/features/account/data/client_referral_provider.hpp"
#include "client/app/features/account/presentation/account_route_object.hpp"
#include "client/app/features/diagnostics/presentation/diagnostics_screen_model.hpp"
#include "client/app/features/onboarding/application/onboarding_route_flow.hpp"
#include "client/app/features/onboarding/domain/client_vpn_disclosure.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/shell/presentation/desktop_shell_scaffold.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"
#include "client/app/features/vpn/presentation/home_route_page_object.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/uncaught_capture.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::app {
namespace {

using product_truth::CompiledClientProductContract;
using testing::GateFixture;
using testing::signedIn;
using tunnel::testing::FakeAnswer;
using namespace std::chrono_literals;

// Optional to match the parameter of productContractRedirect, where nullopt stands for a build
// without a contract.
std::optional<CompiledClientProductContract> windowsContract() {
  return CompiledClientProductContract::fromBuild(QStringLiteral("direct"),
                                                  QStringLiteral("windows"));
}

// The address asked for and the location the router should end on once the redirects are done.
struct RouteCase {
  const char* from;
  const char* to;
};

// Walks the cases on one router, so a case starts from wherever the previous one ended. The
// message names the starting address, since the failing line is the same for the whole table.
void expectRoutes(AppRouter& router, std::initializer_list<RouteCase> cases) {
  for (const RouteCase& c : cases) {
    router.go(QLatin1String(c.from));
    EXPECT_EQ(router.location(), QLatin1String(c.to)) << "from " << c.from;
  }
}

// The fixture's session has no value until setSession is called, which is the restoring state.
// "/onboarding" is the one other path that is left alone in this state, and an unknown path is
// held like a known one.
TEST(AppRouterTest, WhileTheSessionLoadsEverythingWaitsOnAuthLoading) {
  GateFixture fixture;
  auto router = fixture.container->read(appRouterProvider);
  // The router already stands on a location when it is first read; no go() is needed to apply the
  // gate.
  EXPECT_EQ(router->location(), QStringLiteral("/auth-loading"));
  EXPECT_EQ(router->routeName(), QStringLiteral("auth-loading"));
  expectRoutes(*router, {{"/", "/auth-loading"},
                         {"/home", "/auth-loading"},
                         {"/account", "/auth-loading"},
                         {"/settings/diagnostics", "/auth-loading"},
                         {"/purchase", "/auth-loading"},
                         {"/nowhere", "/auth-loading"},
                         {"/onboarding", "/onboarding"},
                         {"/auth-loading", "/auth-loading"}});
}

TEST(AppRouterTest, SignedInWithAnUnfinishedFirstRunStaysOnOnboarding) {
  GateFixture fixture;
  auto router = fixture.container->read(appRouterProvider);
  // Signed in, but with no first-run value yet, the gate is firstRunRestoring rather than ready.
  fixture.setSession(signedIn());
  // The first run still loads: held on auth-loading.
  EXPECT_EQ(router->location(), QStringLiteral("/auth-loading"));
  // False means loaded but not accepted, which is different from not loaded. The location changes
  // without a go(), because the router follows the gate's status itself.
  fixture.setFirstRun(false);
  EXPECT_EQ(router->location(), QStringLiteral("/onboarding"));
  expectRoutes(*router, {{"/home", "/onboarding"}, {"/", "/onboarding"}});
}

TEST(AppRouterTest, TheOnboardingsWayHomeKeepsTheHomePageTheGateOpened) {
  GateFixture fixture;
  auto router = fixture.container->read(appRouterProvider);
  fixture.setSession(signedIn());
  fixture.setFirstRun(false);
  ASSERT_EQ(router->location(), QStringLiteral("/onboarding"));
  QPointer<QObject> onboarding = router->page();
  // The first run completes: the gate opens "/home" at once, and the
  // onboarding flow, on its next turn, asks for "/home" too.
  fixture.setFirstRun(true);
  ASSERT_EQ(router->location(), QStringLiteral("/home"));
  // The object's identity is what counts here. The location would read "/home" even after a
  // needless rebuild, while a replaced page would no longer match this pointer.
  QPointer<QObject> home = router->page();
  // Gives the onboarding flow its turn, so that its own request for "/home" arrives while that
  // page is already open.
  client::testing::drainEvents();
  EXPECT_EQ(router->location(), QStringLiteral("/home"));
  EXPECT_EQ(router->page(), home.data()) << "the home page was built again";
}

TEST(AppRouterTest, GateFollowsTheStoredDisclosureAcceptance) {
  using secure_storage::testing::VaultOp;
  const QString acceptanceKey = QString::fromLatin1(session::kVpnDisclosureAcceptanceKey);
  // `stored` puts an acceptance in the vault, and `failRead` makes the first read of it fail.
  struct Case {
    bool stored;
    bool failRead;
    const char* location;
    ClientFirstRunRouteStatus status;
  };
  // Nothing stored leads to the onboarding and a readable acceptance leads home. A stored
  // acceptance that cannot be read counts as required, so the gate does not stay on the loading
  // page.
  for (const auto& c : {Case{false, false, "/onboarding", ClientFirstRunRouteStatus::required},
                        Case{true, false, "/home", ClientFirstRunRouteStatus::complete},
                        Case{true, true, "/onboarding", ClientFirstRunRouteStatus::required}}) {
    auto vault = std::make_shared<secure_storage::testing::MemoryVault>();
    if (c.stored) {
      // The acceptance is encoded for the current disclosure inventory, in the form the app itself
      // would read back.
      vault->values[acceptanceKey] = onboarding::ClientVpnDisclosureAcceptance::forInventory(
                                         onboarding::currentClientVpnDisclosureInventory())
                                         .encode();
    }
    // Armed before the fixture exists, so that the first read of the key, whenever it comes, is
    // the one that fails.
    if (c.failRead) vault->failOnce(VaultOp::read, acceptanceKey);
    GateFixture fixture({}, false, vault);
    auto router = fixture.container->read(appRouterProvider);
    // There is no setFirstRun in this test: the first-run status has to come out of the vault.
    fixture.setSession(signedIn());
    EXPECT_EQ(router->location(), QString::fromLatin1(c.location));
    EXPECT_EQ(fixture.container->read(clientFirstRunRouteStatusProvider), c.status);
  }
}

TEST(AppRouterTest, ReadyPathsAndDeepLinks) {
  GateFixture fixture;
  auto router = fixture.container->read(appRouterProvider);
  fixture.setSession(signedIn());
  fixture.setFirstRun(true);
  EXPECT_EQ(router->location(), QStringLiteral("/home"));
  // Covers normalization ("/account/" and "account" both become "/account"), aliases such as
  // "/diagnostics", and paths that lead to another screen, such as "/service-status" to the
  // settings. The gate's own pages send a ready person home.
  expectRoutes(*router, {{"/", "/home"},
                         {"/onboarding", "/home"},
                         {"/auth-loading", "/home"},
                         {"/account/", "/account"},
                         {"account", "/account"},
                         {"/diagnostics", "/settings/diagnostics"},
                         {"/settings/diagnostics/", "/settings/diagnostics"},
                         {"/purchase", "/home"},
                         {"/renew", "/home"},
                         {"/buy", "/home"},
                         {"/service-status", "/settings"},
                         {"/account/deletion", "/account"},
                         {"/browser-sign-in", "/home"},
                         {"/nowhere", "/home"}});
  // The last case was "/nowhere", so this shows that an unknown path opens the real home route and
  // not an error page.
  EXPECT_EQ(router->routeName(), QStringLiteral("home"));
}

TEST(AppRouterTest, SignedOutEverythingLeadsToOnboarding) {
  GateFixture fixture;
  auto router = fixture.container->read(appRouterProvider);
  // A default session state is a loaded value that is not authenticated. The first run has no
  // value yet, and signed out takes precedence over that.
  fixture.setSession(session::SessionState{});
  EXPECT_EQ(router->location(), QStringLiteral("/onboarding"));
  expectRoutes(
      *router,
      {{"/home", "/onboarding"}, {"/purchase", "/onboarding"}, {"/activate", "/onboarding"}});
  // Signing out later moves the person off a signed-in page.
  fixture.setSession(signedIn());
  // With both set the gate is ready, so "/settings" can open before the second sign-out.
  fixture.setFirstRun(true);
  router->go(QStringLiteral("/settings"));
  // No go() follows: the change of status alone has to move the person.
  fixture.setSession(session::SessionState{});
  EXPECT_EQ(router->location(), QStringLiteral("/onboarding"));
}

TEST(AppRouterTest, ProductContractRedirects) {
  const auto contract = windowsContract();
  // `expected` is nullopt where the address may stay as it is.
  struct Case {
    std::optional<CompiledClientProductContract> contract;
    bool signedIn;
    const char* address;
    std::optional<QString> expected;
  };
  // Without a contract the fallback depends on the session: "/home" when signed in, "/onboarding"
  // when not. "/home" stays because it is the fallback itself. With a contract, "/account/" is
  // redirected to its normalized form, while the query in "/home?tab=1" does not stop the path
  // from matching.
  const Case cases[] = {
      // Without a contract all but the three gate paths fall back.
      {std::nullopt, true, "/settings", QStringLiteral("/home")},
      {std::nullopt, true, "/home", std::nullopt},
      {std::nullopt, false, "/settings/diagnostics", QStringLiteral("/onboarding")},
      {std::nullopt, true, "/", std::nullopt},
      {std::nullopt, true, "/onboarding", std::nullopt},
      {std::nullopt, true, "/auth-loading", std::nullopt},
      {contract, true, "/account", std::nullopt},
      {contract, true, "/account/", QStringLiteral("/account")},
      {contract, true, "/home?tab=1", std::nullopt},
      {contract, false, "/browser-sign-in", QStringLiteral("/onboarding")},
      {contract, true, "/buy", QStringLiteral("/home")},
      {contract, true, "/purchase", QStringLiteral("/home")},
      {contract, true, "/account/deletion", QStringLiteral("/account")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(productContractRedirect(c.contract, c.signedIn, QLatin1String(c.address)), c.expected)
        << c.address;
  }
}

TEST(AppRouterTest, ARouterWithoutAContractKeepsOnlyTheFallback) {
  // Overrides the provider with no contract, so the rule of the table above is checked through a
  // whole router. Paths that open normally with a contract all end on "/home" here.
  GateFixture fixture(
      {product_truth::compiledClientProductContractProvider.overrideWithValue(std::nullopt)});
  auto router = fixture.container->read(appRouterProvider);
  fixture.setSession(signedIn());
  fixture.setFirstRun(true);
  expectRoutes(*router, {{"/settings", "/home"}, {"/account", "/home"}, {"/diagnostics", "/home"}});
}

TEST(AppRouterTest, GateRulesAndPaths) {
  using S = ClientRouteGateStatus;
  // Loading the first run holds a person on the loading page even when "/home" was asked for.
  EXPECT_EQ(clientRouteGateDestination(QStringLiteral("/home"), S::firstRunRestoring),
            QStringLiteral("/auth-loading"));
  // The loading page is no resting place once the status is known; it sends the person on.
  EXPECT_EQ(clientRouteGateDestination(QStringLiteral("/auth-loading"), S::firstRunRequired),
            QStringLiteral("/onboarding"));
  EXPECT_EQ(clientRouteGateDestination(QStringLiteral("/settings"), S::ready), std::nullopt);
  // With all four flags false the rebuilt status is signed out: nothing is loading and nobody is
  // signed in.
  EXPECT_EQ(sessionRedirect(RouteGateFlags{false, false, false, false}, QStringLiteral("/home")),
            QStringLiteral("/onboarding"));
  EXPECT_EQ(normalizedPath(QString()), QStringLiteral("/"));
  EXPECT_EQ(normalizedPath(QStringLiteral("/")), QStringLiteral("/"));
  // One trailing slash is removed, not all: "settings//" first becomes "/settings//" and then
  // "/settings/".
  EXPECT_EQ(normalizedPath(QStringLiteral("settings//")), QStringLiteral("/settings/"));
  // The length is taken after trimming, so "  abc " counts as 3, and a value of blanks alone
  // counts as empty.
  EXPECT_EQ(redactedDevLoginValue(QStringLiteral("  abc ")), QStringLiteral("<present:3>"));
  EXPECT_EQ(redactedDevLoginValue(QStringLiteral("  ")), QStringLiteral("<empty>"));
  // A failed session counts as signed out.
  EXPECT_EQ(sessionRouteAuthStatusOf(AsyncValue<session::SessionState>::error(
                std::make_exception_ptr(StateError(QStringLiteral("x"))))),
            SessionRouteAuthStatus::signedOut);
}

TEST(AppRouterTest, BranchesKeepTheirStacks) {
  GateFixture fixture;
  auto router = fixture.container->read(appRouterProvider);
  fixture.setSession(signedIn());
  fixture.setFirstRun(true);
  // Going straight to the nested page also puts its parent below it, so the branch has two entries
  // and can be popped.
  router->go(QStringLiteral("/settings/diagnostics"));
  EXPECT_EQ(router->branchStack(2),
            (QStringList{QStringLiteral("/settings"), QStringLiteral("/settings/diagnostics")}));
  // Moves to branch 1 and leaves the stack of branch 2 as it was.
  router->go(QStringLiteral("/account"));
  EXPECT_EQ(router->branchIndex(), 1);
  // Switching by index returns to the top of the kept stack, the diagnostics page, and not to the
  // root of the branch.
  router->goBranch(2);
  EXPECT_EQ(router->location(), QStringLiteral("/settings/diagnostics"));
  EXPECT_TRUE(router->canPop());
  router->pop();
  EXPECT_EQ(router->location(), QStringLiteral("/settings"));
  // One entry remains, and the root of a branch cannot be popped.
  EXPECT_FALSE(router->canPop());
  // Branch 0 still holds the "/home" that the gate opened at the start.
  router->goBranch(0);
  EXPECT_EQ(router->location(), QStringLiteral("/home"));
}

TEST(AppRouterTest, MoreThanFiveRedirectsInARowIsAnError) {
  // A chain /r0 -> /r1 -> ... that ends at a route after `length` redirects.
  for (int length : {5, 6}) {
    // A router built by hand, with just a redirect function, so the chain length is under the
    // test's control.
    AppRouter router(
        [length](const QString& location) -> std::optional<QString> {
          if (!location.startsWith(QStringLiteral("/r"))) return std::nullopt;
          const int n = location.mid(2).toInt();
          // With length 5 the chain is r0, r1, r2, r3, r4, "/home", which is five redirects and
          // still allowed. Length 6 adds r5 and so a sixth redirect, one too many.
          if (n + 1 >= length) return QStringLiteral("/home");
          return QStringLiteral("/r") + QString::number(n + 1);
        },
        {});
    router.go(QStringLiteral("/r0"));
    // Compares with the router's own constant, so the two lengths fall on either side of the
    // limit.
    if (length <= AppRouter::kRedirectLimit) {
      EXPECT_EQ(router.location(), QStringLiteral("/home"));
      EXPECT_TRUE(router.errorText().isEmpty());
    } else {
      // Going over the limit ends on a route named "error" with a text, not in an exception.
      EXPECT_EQ(router.routeName(), QStringLiteral("error"));
      EXPECT_TRUE(router.errorText().startsWith(QStringLiteral("Too many redirects")));
    }
  }
  // Without any redirect an unknown path reaches the router's own error. In the gated router it is
  // sent home before that can happen.
  AppRouter plain([](const QString&) { return std::nullopt; }, {});
  plain.go(QStringLiteral("/nowhere"));
  EXPECT_EQ(plain.errorText(), QStringLiteral("Page not found: /nowhere"));
}

// A session controller whose activation waits until the test finishes it.
class GatedSessionController final : public session::SessionController {
 public:
  QCoro::Task<session::SessionState> refreshIfNotRecentlyRefreshed() override {
    co_return session::SessionState{};
  }
  QCoro::Task<std::optional<session::SessionState>> currentOrRefreshingSession() override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<session::SessionState>> resumePendingBrowserSignIn() override {
    co_return std::nullopt;
  }
  // The counter goes up before the throw, so failed attempts are counted as well.
  QCoro::Task<session::SessionState> refresh() override {
    ++refreshes;
    if (refreshFailure) std::rethrow_exception(refreshFailure);
    co_return session::SessionState{};
  }
  // The code is recorded first, then a set failure is thrown, and the gate comes last. A test can
  // thus see the attempt while it is still running, and a failing test need not open the gate.
  QCoro::Task<session::SessionState> activate(QString code, std::optional<QString>) override {
    codes << code;
    if (failure) std::rethrow_exception(failure);
    co_await gate.get();
    co_return session::SessionState{};
  }
  QCoro::Task<session::SessionState> testLogin(QString, QString, QString) override {
    co_return session::SessionState{};
  }
  QCoro::Task<void> logout() override {
    ++logouts;
    co_return;
  }
  // Records the argument instead of a count, so a test can tell this device (false) from all
  // devices (true).
  QCoro::Task<void> revoke(bool allDevices) override {
    revokes << allDevices;
    co_return;
  }

  // Holds activate() back until a test calls setValue, which is how a sign-in is kept running.
  SharedResult<void> gate;
  // When set, activate() throws this instead of waiting on the gate.
  std::exception_ptr failure;
  // One entry for each activation that reached the controller; attempts the page turned down leave
  // no trace here.
  QStringList codes;
  // Counts plain logout() calls, which the account page's sign-outs are expected not to make.
  int logouts = 0;
  QList<bool> revokes;
  int refreshes = 0;
  std::exception_ptr refreshFailure;
};

TEST(AppRouterTest, DevelopmentSignInRunsOnceAtATimeAndAutomaticallyOnce) {
  auto controller = std::make_shared<GatedSessionController>();
  GateFixture fixture({session::sessionControllerNotifierProvider.overrideWithValue(controller)},
                      /*devLogin=*/true);
  auto router = fixture.container->read(appRouterProvider);
  // Signed out, the router opens the onboarding page, which carries the development actions.
  fixture.setSession(session::SessionState{});
  auto* page = qobject_cast<RoutePage*>(router->page());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->screen(), QStringLiteral("OnboardingRoutePage"));
  // The list is compared in order, because actionNames returns the actions in the order they were
  // added.
  EXPECT_EQ(page->actionNames(),
            (QStringList{QStringLiteral("browserSignIn"), QStringLiteral("devSignIn"),
                         QStringLiteral("devAutoSignIn")}));
  EXPECT_TRUE(page->details().value(QStringLiteral("runAutomaticDevSignIn")).toBool());

  // The automatic run, then two quick taps while it runs: one sign-in.
  EXPECT_TRUE(page->runAction(QStringLiteral("devAutoSignIn")));
  // The automatic run is still waiting on the gate, so both taps find a sign-in in progress and
  // are dropped.
  page->runAction(QStringLiteral("devSignIn"));
  page->runAction(QStringLiteral("devSignIn"));
  EXPECT_EQ(controller->codes, QStringList{QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD")});
  // The whole log is compared: the dropped taps write nothing, and the line names the mode and a
  // placeholder for the device, not the code.
  EXPECT_EQ(*fixture.log,
            QStringList{QStringLiteral("DevLogin: mode=activation auto=true deviceId=<vault>")});
  // Opening the gate finishes the waiting activation at once, so the OK line is there without
  // draining events.
  controller->gate.setValue();
  EXPECT_EQ(fixture.log->constLast(), QStringLiteral("DevLogin: mode=activation OK"));

  // The automatic one never runs again in this process; a revisit does not ask for it.
  router->go(QStringLiteral("/auth-loading"));
  // Leaving and returning builds a new page, so the pointer has to be fetched again below.
  router->go(QStringLiteral("/onboarding"));
  page = qobject_cast<RoutePage*>(router->page());
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->details().value(QStringLiteral("runAutomaticDevSignIn")).toBool());
  // Runs the action although the details no longer ask for it: the action itself has to refuse a
  // second automatic run.
  page->runAction(QStringLiteral("devAutoSignIn"));
  EXPECT_EQ(controller->codes.size(), 1);
  // A manual one may run again once the first ended.
  page->runAction(QStringLiteral("devSignIn"));
  EXPECT_EQ(controller->codes.size(), 2);
  // The gate is already open, so this run has also finished and its OK line is last. The start
  // line is the one before it, hence size minus 2.
  EXPECT_EQ(fixture.log->at(fixture.log->size() - 2),
            QStringLiteral("DevLogin: mode=activation auto=false deviceId=<vault>"));
}

TEST(AppRouterTest, TheOnboardingScreenRunsTheAutomaticSignInOnceAfterHalfASecond) {
  auto controller = std::make_shared<GatedSessionController>();
  // Time on this scheduler moves only when the test advances it, which makes the exact half second
  // testable.
  VirtualScheduler clock;
  GateFixture fixture({session::sessionControllerNotifierProvider.overrideWithValue(controller),
                       clockProvider.overrideWithValue(static_cast<Scheduler*>(&clock))},
                      /*devLogin=*/true);
  auto router = fixture.container->read(appRouterProvider);
  fixture.setSession(session::SessionState{});
  // The first run is loaded but not accepted, so the flow starts at the disclosure step.
  fixture.setFirstRun(false);
  auto* page = qobject_cast<RoutePage*>(router->page());
  ASSERT_NE(page, nullptr);
  auto* flow = qobject_cast<onboarding::OnboardingRouteFlow*>(page->model());
  ASSERT_NE(flow, nullptr);
  ASSERT_NE(flow->screen(), nullptr);
  EXPECT_EQ(flow->screen()->stepName(), QStringLiteral("vpnDisclosure"));
  // 499 ms must start nothing and one more millisecond, 500 in total, must start the sign-in.
  // Nobody runs an action here: the screen's own timer does it.
  clock.advance(std::chrono::milliseconds{499});
  EXPECT_TRUE(controller->codes.isEmpty());
  clock.advance(std::chrono::milliseconds{1});
  EXPECT_EQ(controller->codes, QStringList{QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD")});
  EXPECT_EQ(*fixture.log,
            QStringList{QStringLiteral("DevLogin: mode=activation auto=true deviceId=<vault>")});
  controller->gate.setValue();
  client::testing::drainEvents();
  // Well past the delay and with the first sign-in finished, the timer must not have started
  // another.
  clock.advance(std::chrono::seconds{5});
  EXPECT_EQ(controller->codes.size(), 1);
}

TEST(AppRouterTest, AFailedDevelopmentSignInIsLoggedAndShown) {
  auto controller = std::make_shared<GatedSessionController>();
  // Set before the action runs, so activate() throws on its first call.
  controller->failure = std::make_exception_ptr(StateError(QStringLiteral("activation refused")));
  GateFixture fixture({session::sessionControllerNotifierProvider.overrideWithValue(controller)},
                      /*devLogin=*/true);
  auto router = fixture.container->read(appRouterProvider);
  fixture.setSession(session::SessionState{});
  auto* page = qobject_cast<RoutePage*>(router->page());
  ASSERT_NE(page, nullptr);
  page->runAction(QStringLiteral("devSignIn"));
  // The log carries the error's type and message, while the page's details below carry the type
  // alone.
  EXPECT_EQ(fixture.log->constLast(),
            QStringLiteral("DevLogin: mode=activation FAILED StateError: activation refused"));
  EXPECT_EQ(page->details().value(QStringLiteral("devSignInError")).toString(),
            QStringLiteral("StateError"));
}

TEST(AppRouterTest, TheAccountContainerFollowsTheSessionsEntries) {
  auto controller = std::make_shared<GatedSessionController>();
  VirtualScheduler clock;
  // The account side has a backend of its own that answers, and a cached
  // account of the session.
  auto launcher = std::make_shared<platform::testing::FakeUrlLauncher>();
  auto accountBackend = std::make_shared<network::testing::FakeControlPlaneClient>(&clock);
  // Exactly one answer is queued for the account request; the check on pending() further down
  // relies on that.
  accountBackend->meAnswers.push(FakeAnswer<network::ClientMeSnapshot>::value(
      network::ClientMeSnapshot::fromJson(nlohmann::ordered_json::parse(
          R"({"account":{"user_id":"u-1"},"subscription":{"status":"active"}})"))));
  auto accounts = testing::accountsWithCachedAccount(accountBackend, QStringLiteral("u-0"));
  auto subscriptions = testing::offlineSubscriptions(clock);
  // Shared so that the logging closure in the override and the test write to and read from the
  // same list.
  auto accountLog = std::make_shared<QStringList>();
  GateFixture fixture(
      {session::sessionControllerNotifierProvider.overrideWithValue(controller),
       account::accountRepositoryProvider.overrideWithValue(accounts),
       network::controlPlaneClientProvider.overrideWithValue(accountBackend),
       account::accountDiagLogProvider.overrideWithValue(
           [accountLog](const QString& line) { accountLog->append(line); }),
       clockProvider.overrideWithValue(&clock),
       subscription::subscriptionRepositoryProvider.overrideWithValue(subscriptions),
       platform::urlLauncherProvider.overrideWithValue(
           std::static_pointer_cast<platform::UrlLauncher>(launcher))});
  auto router = fixture.container->read(appRouterProvider);
  // The account page needs the ready gate, so both values are set before going there.
  fixture.setSession(signedIn());
  fixture.setFirstRun(true);
  router->go(QStringLiteral("/account"));
  auto* page = qobject_cast<RoutePage*>(router->page());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->details().value(QStringLiteral("authMethod")).toString(),
            QStringLiteral("activationCode"));
  // No entry has reached the page yet, so there is neither an account nor anything stale to mark,
  // but a refresh is already possible.
  EXPECT_FALSE(page->details().value(QStringLiteral("cached")).toBool());
  EXPECT_FALSE(page->details().value(QStringLiteral("hasAccount")).toBool());
  EXPECT_TRUE(page->details().value(QStringLiteral("canRefresh")).toBool());

  // The session's entries reach the page: the account's cached one, then its
  // fresh one, which decides the staleness shown.
  clock.advance(0ms);
  // Both the due timers and the posted events have to run before the account entries reach the
  // page.
  client::testing::drainEvents();
  EXPECT_TRUE(page->details().value(QStringLiteral("hasAccount")).toBool());
  // The fresh account has replaced the cached one by now, so the page no longer marks it as
  // cached.
  EXPECT_FALSE(page->details().value(QStringLiteral("cached")).toBool());
  // Published under the session id that the page's entries are keyed by. The page's details show
  // it without draining events.
  subscriptions->publishUnverified({}, std::nullopt, QStringLiteral("session-1"));
  EXPECT_TRUE(page->details().value(QStringLiteral("hasSubscription")).toBool());
  // The queued answer has been used, so the account shown did not come from the cache alone.
  EXPECT_EQ(accountBackend->meAnswers.pending(), 0u);

  // The account names no commerce authority: this web-account build keeps
  // the renew button in view, without an action of its own; the page's
  // notices reach the messenger through the route's screen object.
  EXPECT_TRUE(page->details().value(QStringLiteral("showRenew")).toBool());
  EXPECT_FALSE(page->details().value(QStringLiteral("canRenew")).toBool());
  EXPECT_FALSE(page->details().value(QStringLiteral("allowsSubscriptionManagement")).toBool());
  // The details hold the screen object as a plain QObject pointer, as QML receives it, hence the
  // cast back to its type.
  auto* route = qobject_cast<account::AccountRouteObject*>(
      page->details().value(QStringLiteral("route")).value<QObject*>());
  ASSERT_NE(route, nullptr);
  route->showNotice(QStringLiteral("Code copied"));
  EXPECT_EQ(fixture.container->read(platform::transientMessengerProvider)->text(),
            QStringLiteral("Code copied"));

  page->runAction(QStringLiteral("refresh"));
  // The fake's refresh does not wait on the gate, so it has ended by the time runAction returns
  // and the busy flag is down again.
  EXPECT_EQ(controller->refreshes, 1);
  EXPECT_FALSE(page->details().value(QStringLiteral("isRefreshing")).toBool());
  // A refresh that cannot reach the backend says so, and can be tried again;
  // the log has it once, as handled, and nothing escapes unhandled.
  client::testing::UncaughtCapture uncaught;
  // Emptied so that the comparison below covers the failing refresh alone.
  accountLog->clear();
  controller->refreshFailure =
      std::make_exception_ptr(StateError(QStringLiteral("connection refused")));
  page->runAction(QStringLiteral("refresh"));
  client::testing::drainEvents();
  EXPECT_TRUE(uncaught.escaped.empty());
  EXPECT_EQ(*accountLog, QStringList{QStringLiteral("[ACCOUNT] Refresh failed: StateError")});
  // 2 because the fake counts an attempt before it throws. The second call also shows that the
  // first refresh left the page able to refresh again.
  EXPECT_EQ(controller->refreshes, 2);
  EXPECT_FALSE(page->details().value(QStringLiteral("isRefreshing")).toBool());
  EXPECT_EQ(fixture.container->read(platform::transientMessengerProvider)->text(),
            QStringLiteral("Couldn’t refresh. Check your internet and try again."));
  // Cleared so that refreshes later in this test succeed.
  controller->refreshFailure = nullptr;

  // The web pages go through the launcher: support (the default page, the
  // account naming none); the deletion page never from this environment's
  // plain-http development base.
  page->runAction(QStringLiteral("deleteAccount"));
  // Nothing may be launched here, and the single launch counted below is therefore the support
  // page.
  EXPECT_TRUE(launcher->launched.isEmpty());
  page->runAction(QStringLiteral("support"));
  clock.advance(0ms);
  client::testing::drainEvents();
  ASSERT_EQ(launcher->launched.size(), 1);
  EXPECT_EQ(launcher->launched[0].path(), QStringLiteral("/support"));
  EXPECT_EQ(launcher->launched[0].scheme(), QStringLiteral("https"));
  page->runAction(QStringLiteral("signOutEverywhere"));
  EXPECT_EQ(controller->revokes, QList<bool>{true});

  // The page's view model holds the same entries. Its two sign-outs end the
  // session at the backend too (this device, then all of them), never by the
  // local sign-out alone, and each leaves the page for the onboarding (which
  // the still signed-in fake session turns into home).
  for (const bool allDevices : {false, true}) {
    // The previous round ended on "/home", so the account page is opened anew and its model
    // fetched again.
    router->go(QStringLiteral("/account"));
    page = qobject_cast<RoutePage*>(router->page());
    ASSERT_NE(page, nullptr);
    auto* model = qobject_cast<account::AccountViewModelObject*>(page->model());
    ASSERT_NE(model, nullptr);
    // The new page's entries arrive through events; without this the two checks below would look
    // at an empty model.
    client::testing::drainEvents();
    EXPECT_TRUE(model->hasSubscription());
    EXPECT_TRUE(model->model()->account().has_value());
    if (allDevices) {
      model->logoutAllDevices();
    } else {
      model->logout();
    }
    client::testing::drainEvents();
    // The page asks for the onboarding, but the container's session is still signed in, so the
    // gate turns that into "/home".
    EXPECT_EQ(router->location(), QStringLiteral("/home")) << allDevices;
  }
  EXPECT_EQ(controller->logouts, 0);
  // The first true is the earlier signOutEverywhere action; false and true are the two rounds of
  // the loop.
  EXPECT_EQ(controller->revokes, (QList<bool>{true, false, true}));

  // A refresh that rotates the session's access token keys new entries,
  // which start out loading: the page keeps showing what it had meanwhile
  // (emptying it would throw the page back to its top).
  router->go(QStringLiteral("/account"));
  page = qobject_cast<RoutePage*>(router->page());
  ASSERT_NE(page, nullptr);
  client::testing::drainEvents();
  ASSERT_TRUE(page->details().value(QStringLiteral("hasAccount")).toBool());
  ASSERT_TRUE(page->details().value(QStringLiteral("hasSubscription")).toBool());
  // The same session with a different access token, which is enough to key new entries.
  session::SessionState rotated = signedIn();
  rotated.accessToken = QStringLiteral("token-2");
  fixture.setSession(rotated);
  // Checked right after the change and without draining events, while the new entries have not yet
  // been delivered.
  EXPECT_TRUE(page->details().value(QStringLiteral("hasAccount")).toBool());
  EXPECT_TRUE(page->details().value(QStringLiteral("hasSubscription")).toBool());
}

TEST(AppRouterTest, ScaffoldTabsFollowTheNavigationRule) {
  GateFixture fixture;
  auto router = fixture.container->read(appRouterProvider);
  fixture.setSession(signedIn());
  fixture.setFirstRun(true);
  router->go(QStringLiteral("/settings"));
  auto* settings = qobject_cast<shell::DesktopShellScaffoldModel*>(
      qobject_cast<RoutePage*>(router->page())->scaffold());
  ASSERT_NE(settings, nullptr);
  // The subtitle and width are the ones buildSettingsPage gives the scaffold.
  EXPECT_EQ(settings->subtitle(), QStringLiteral("Connection and support"));
  EXPECT_EQ(settings->maxContentWidth(), 680);
  EXPECT_FALSE(settings->hasBack());
  // On the root page of the tab its own button is disabled, and activating it reports false and
  // leaves the location alone.
  EXPECT_FALSE(settings->tabEnabled(2));
  EXPECT_FALSE(settings->activateTab(2));
  EXPECT_EQ(router->location(), QStringLiteral("/settings"));

  router->go(QStringLiteral("/settings/diagnostics"));
  auto* diagnostics = qobject_cast<shell::DesktopShellScaffoldModel*>(
      qobject_cast<RoutePage*>(router->page())->scaffold());
  ASSERT_NE(diagnostics, nullptr);
  // The page's frame and its screen object with the support and status links.
  EXPECT_EQ(diagnostics->subtitle(), QStringLiteral("Help and problem report"));
  EXPECT_EQ(diagnostics->maxContentWidth(), 680);
  EXPECT_EQ(diagnostics->backLabel(), QStringLiteral("Settings"));
  auto* screen = qobject_cast<diagnostics::DiagnosticsScreenModel*>(
      qobject_cast<RoutePage*>(router->page())->model());
  ASSERT_NE(screen, nullptr);
  // The screen model and the page's details have to offer the same links, so they are compared
  // with each other and not with fixed text.
  EXPECT_EQ(screen->supportUrl(),
            qobject_cast<RoutePage*>(router->page())->details().value("supportUrl").toString());
  EXPECT_EQ(screen->statusUrl(),
            qobject_cast<RoutePage*>(router->page())->details().value("statusUrl").toString());
  // On a nested page the same tab is enabled, since it leads back to the root of its branch.
  EXPECT_TRUE(diagnostics->tabEnabled(2));
  EXPECT_FALSE(diagnostics->selectTabBarTab(2));  // the tab bar ignores the current tab
  EXPECT_TRUE(diagnostics->activateTab(2));
  EXPECT_EQ(router->location(), QStringLiteral("/settings"));
  // Pages that were left are deleted through deferred deletion. No event loop runs here, so those
  // events are sent by hand while the fixture still exists.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(AppRouterTest, ScaffoldLayoutRules) {
  // The border is 640: below it the shell is compact, at it no longer. Infinity and NaN both count
  // as not compact.
  EXPECT_TRUE(shell::isCompactShellWidth(639));
  EXPECT_FALSE(shell::isCompactShellWidth(640));
  EXPECT_FALSE(shell::isCompactShellWidth(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(shell::isCompactShellWidth(std::numeric_limits<double>::quiet_NaN()));
  // The argument is whether the shell is compact, which gets the narrower margin.
  EXPECT_EQ(shell::shellSideMargin(true), 20);
  EXPECT_EQ(shell::shellSideMargin(false), 32);
  // The header starts to scroll between a scale of 1.38 and 1.39.
  EXPECT_FALSE(shell::shellHeaderScrolls(1.38));
  EXPECT_TRUE(shell::shellHeaderScrolls(1.39));
}

}  // namespace
}  // namespace qm::client::app

namespace qm::client::app {
namespace {

TEST(AppRouterTest, TheHomePageFollowsTheLifeCycleUntilTheContainerGoes) {
  // Starts paused, so that the move to resumed below is a real change of state.
  auto lifecycle = std::make_shared<platform::AppLifecycle>(platform::AppLifecycleState::paused);
  testing::GateFixture fixture({settings::appLifecycleProvider.overrideWithValue(lifecycle)});
  auto router = fixture.container->read(appRouterProvider);
  fixture.setSession(signedIn());
  fixture.setFirstRun(true);
  ASSERT_EQ(router->location(), QStringLiteral("/home"));
  auto vault = fixture.container->read(secure_storage::secureVaultProvider);
  const QString key = QLatin1String(session::kVpnPermissionStatusKey);

  // A return to the foreground refreshes the stored VPN permission from the tunnel.
  lifecycle->setState(platform::AppLifecycleState::resumed);
  client::testing::drainEvents();
  // The key was written by the page's reaction to the return, which is what the last check of this
  // test expects not to happen again.
  EXPECT_EQ(client::testing::runTask(vault->read(key)), QStringLiteral("not_determined"));

  auto* page = qobject_cast<RoutePage*>(router->page());
  ASSERT_NE(page, nullptr);
  // A QPointer, to tell a deleted page object from one that is still there but detached.
  QPointer<vpn::HomeRoutePageObject> home = qobject_cast<vpn::HomeRoutePageObject*>(page->model());
  ASSERT_NE(home, nullptr);

  // Once the container is gone, the page no longer reacts.
  client::testing::runTask(vault->deleteKey(key));
  fixture.container->dispose();
  // The object survives the container; it is its controller that has to be detached.
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->controller().attached());
  // Repeats the very change that wrote the key above. This time the deleted key must stay absent.
  lifecycle->setState(platform::AppLifecycleState::paused);
  lifecycle->setState(platform::AppLifecycleState::resumed);
  client::testing::drainEvents();
  EXPECT_EQ(client::testing::runTask(vault->read(key)), std::nullopt);
}

}  // namespace
}  // namespace qm::client::app

namespace qm::client::app {
namespace {

TEST(AppRouterTest, MyServersOpensOverHomeFollowsTheTunnelAndLeadsBack) {
  // One stored server of the person's own; its id reappears below in the tunnel's server id.
  private_servers::PrivateServerProfile own;
  own.id = QStringLiteral("own-1");
  own.name = QStringLiteral("Office");
  own.protocolWireName = QStringLiteral("wireguard");
  own.endpoint = {QStringLiteral("203.0.113.5"), 51820};
  // The repository is filled in advance, so the list has an entry without going through the add
  // flow.
  testing::GateFixture fixture({private_servers::privateServerRepositoryProvider.overrideWithValue(
      std::make_shared<private_servers::PrivateServerRepository>(
          QList<private_servers::PrivateServerProfile>{own}))});
  auto router = fixture.container->read(appRouterProvider);
  fixture.setSession(signedIn());
  fixture.setFirstRun(true);
  ASSERT_EQ(router->location(), QStringLiteral("/home"));

  auto* home = qobject_cast<RoutePage*>(router->page());
  ASSERT_NE(home, nullptr);
  QPointer<vpn::HomeRoutePageObject> homeLogic =
      qobject_cast<vpn::HomeRoutePageObject*>(home->model());
  ASSERT_NE(homeLogic, nullptr);
  // The model is reached by property and its method called by name, the way QML does it.
  // invokeMethod returns false if the method cannot be called.
  QObject* homeModel = homeLogic->property("home").value<QObject*>();
  ASSERT_NE(homeModel, nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(homeModel, "openPrivateServers"));
  EXPECT_EQ(router->location(), QStringLiteral("/private-servers"));
  // The home page left is deleted later; its logic stops at once.
  ASSERT_TRUE(homeLogic);
  EXPECT_FALSE(homeLogic->controller().attached());
  // The servers page sits on the home branch above "/home", which is why its back action can
  // return there.
  EXPECT_EQ(router->branchStack(0),
            (QStringList{QStringLiteral("/home"), QStringLiteral("/private-servers")}));
  auto* page = qobject_cast<RoutePage*>(router->page());
  ASSERT_NE(page, nullptr);
  QObject* model = page->model();
  ASSERT_NE(model, nullptr);
  client::testing::drainEvents();
  // Reads the property again on each call, so later checks see the current list and not an old
  // copy.
  auto servers = [&] { return model->property("servers").toList(); };
  ASSERT_EQ(servers().size(), 1);
  EXPECT_FALSE(servers()[0].toMap().value(QStringLiteral("connected")).toBool());

  tunnel::TunnelSnapshot::Fields fields{.phase = tunnel::TunnelPhase::connected};
  // The part after "private:" is the profile's id, and this is how the list finds the connected
  // server.
  fields.serverId = QStringLiteral("private:own-1");
  fixture.container->setState(
      vpn::tunnelControllerProvider,
      AsyncValue<tunnel::TunnelSnapshot>::data(tunnel::TunnelSnapshot(std::move(fields))));
  // The flag is checked straight after the state change, without draining events.
  EXPECT_TRUE(servers()[0].toMap().value(QStringLiteral("connected")).toBool());

  // runAction returns true when the page has an action of that name; the location below shows that
  // it worked.
  ASSERT_TRUE(page->runAction(QStringLiteral("back")));
  EXPECT_EQ(router->location(), QStringLiteral("/home"));
}

}  // namespace
}  // namespace qm::client::app

namespace qm::client::app {
namespace {

// Connected to an own server the host reports a routing mode that is no
// setting of this device: the home page notes that once, in the client's log.
TEST(AppRouterTest, AnOwnServersRoutingModeIsNotedOnceInTheClientsLog) {
  testing::GateFixture fixture;
  auto router = fixture.container->read(appRouterProvider);
  fixture.setSession(signedIn());
  fixture.setFirstRun(true);
  ASSERT_EQ(router->location(), QStringLiteral("/home"));
  // Four snapshots with the same foreign mode, including a drop to degraded and a second connected
  // phase, so a note per snapshot or per connection would be counted more than once.
  for (const auto phase : {tunnel::TunnelPhase::handshaking, tunnel::TunnelPhase::connected,
                           tunnel::TunnelPhase::degraded, tunnel::TunnelPhase::connected}) {
    tunnel::TunnelSnapshot::Fields fields{.phase = phase};
    fields.serverId = QStringLiteral("private:own-1");
    // A mode name that the home page cannot read as one of the device's own settings.
    fields.routingMode = QStringLiteral("private_profile");
    fixture.container->setState(
        vpn::tunnelControllerProvider,
        AsyncValue<tunnel::TunnelSnapshot>::data(tunnel::TunnelSnapshot(std::move(fields))));
  }
  client::testing::drainEvents();
  // Counts exact copies of the line, and prints the whole log when the count is off.
  EXPECT_EQ(
      fixture.log->count(QStringLiteral("[HOME] Ignoring host routing mode: FormatException")), 1)
      << fixture.log->join('\n').toStdString();
}

TEST(AppRouterTest, TheHomePagesSupportActionOpensTheBrowserOrCopiesTheLink) {
  for (const bool browserOpens : {true, false}) {
    SCOPED_TRACE(browserOpens ? "opens" : "refuses");
    auto launcher = std::make_shared<platform::testing::FakeUrlLauncher>();
    // The fake's answer decides whether opening the browser succeeds.
    launcher->answer = browserOpens;
    // Kept under its own type so that the test can look at the copied value; the override needs it
    // as the Clipboard interface.
    auto clipboard = std::make_shared<platform::testing::FakeClipboard>();
    testing::GateFixture fixture({platform::urlLauncherProvider.overrideWithValue(launcher),
                                  platform::clipboardProvider.overrideWithValue(
                                      std::static_pointer_cast<platform::Clipboard>(clipboard))});
    auto router = fixture.container->read(appRouterProvider);
    fixture.setSession(signedIn());
    fixture.setFirstRun(true);
    auto* page = qobject_cast<RoutePage*>(router->page());
    ASSERT_NE(page, nullptr);
    QObject* home = page->model() ? page->model()->property("home").value<QObject*>() : nullptr;
    ASSERT_NE(home, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(home, "openSupport"));
    client::testing::drainEvents();
    // The browser is tried exactly once in both rounds, also when it refuses.
    ASSERT_EQ(launcher->launched.size(), 1);
    const QUrl support = launcher->launched.constFirst();
    EXPECT_EQ(support.scheme(), QStringLiteral("https"));
    EXPECT_EQ(support.path(), QStringLiteral("/support"));
    auto messenger = fixture.container->read(platform::transientMessengerProvider);
    // The clipboard is touched just in the round where the browser refuses; a successful opening
    // leaves it alone and shows no notice.
    EXPECT_EQ(clipboard->value.has_value(), !browserOpens);
    EXPECT_EQ(messenger->text(),
              browserOpens ? QString() : QStringLiteral("Couldn’t open the browser. Link copied."));
  }
}

}  // namespace
}  // namespace qm::client::app
