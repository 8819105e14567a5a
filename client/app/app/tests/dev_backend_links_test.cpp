// The web pages of the main job: this build's own environment (its web
// base and link allow-list) against the development backend's own replies,
// signed in with the development code. The account page's "Manage
// subscription" and the devices sheet's "Change plan" open the management
// page the backend names, and the settings page's "Privacy" and "Terms,
// renewals, and refunds" open the build's web pages; each reaches the
// launcher. Where no browser can be started, the account's pages are copied
// with the notice, and the settings' legal pages end there.

#include <gtest/gtest.h>

#include <QPointer>
#include <QQuickItem>
#include <QTest>

#include <functional>
#include <memory>

#include "client/app/app/app_router.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/app/tests/router_test_support.hpp"
#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/platform/url_safety.hpp"
#include "client/app/features/account/presentation/account_route_object.hpp"
#include "client/app/features/account/presentation/devices_sheet.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/dev_backend_client.hpp"
#include "client/testing/dev_backend_defaults_server.hpp"
#include "tools/dev_backend/dev_backend_server.hpp"

namespace qm::client::app {
namespace {

// Guards against a hung call only; nothing is timed.
constexpr int kGuardMs = 60000;

// Keeps the devices sheet the account page opens, so the test can press its
// "Change plan" as the sheet's button does.
class SheetKeeper final : public platform::ModalPresenter {
 public:
  QCoro::Task<std::optional<QVariant>> present(QQuickItem*, QUrl, QVariantMap properties) override {
    sheet = qobject_cast<account::DevicesSheetObject*>(
        properties.value(QStringLiteral("model")).value<QObject*>());
    SharedResult<std::optional<QVariant>> outcome;
    if (sheet) {
      QObject::connect(
          sheet, &account::DevicesSheetObject::closeRequested,
          [outcome](const QVariant& result) mutable {
            outcome.setValue(result.isNull() ? std::nullopt : std::optional<QVariant>(result));
          });
    }
    co_return co_await outcome.get();
  }
  QPointer<account::DevicesSheetObject> sheet;
};

// This build's environment, with the API on the test's own backend.
bootstrap::AppEnvironment buildEnvironmentOn(const QString& api) {
  const bootstrap::AppEnvironment built = bootstrap::AppEnvironment::load();
  bootstrap::AppEnvironmentValues values;
  values.apiBaseUrl = api;
  values.webBaseUrl = built.webBaseUrl();
  values.flavor = built.flavor();
  values.channel = built.channel();
  return bootstrap::AppEnvironment::fromValues(values);
}

struct Control {
  const char* name;
  // Presses the control on a world signed in and shown the account page.
  std::function<void(RoutePage* account, account::AccountRouteObject* route, SheetKeeper& sheets,
                     AppRouter& router)>
      press;
  // "manage": the account's management page; else the web base's path.
  const char* page;
  // Copied with the notice when the browser cannot be started.
  bool copiedWithoutBrowser;
};

void pressSettings(AppRouter& router, const char* method) {
  router.go(QStringLiteral("/settings"));
  auto* settings = qobject_cast<RoutePage*>(router.page());
  ASSERT_NE(settings, nullptr);
  ASSERT_NE(settings->model(), nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(settings->model(), method));
}

TEST(DevBackendLinksTest, TheAccountAndSettingsPagesOpenTheDevelopmentBackendsPages) {
  const Control controls[] = {
      {"Manage subscription",
       [](RoutePage* page, account::AccountRouteObject*, SheetKeeper&, AppRouter&) {
         ASSERT_TRUE(page->runAction(QStringLiteral("manage")));
       },
       "manage", true},
      {"Change plan",
       [](RoutePage*, account::AccountRouteObject* route, SheetKeeper& sheets, AppRouter&) {
         route->openDevices(false);
         ASSERT_TRUE(QTest::qWaitFor([&] { return !sheets.sheet.isNull(); }, kGuardMs));
         ASSERT_TRUE(sheets.sheet->canChangePlan());
         sheets.sheet->changePlan();
       },
       "manage", true},
      {"Privacy",
       [](RoutePage*, account::AccountRouteObject*, SheetKeeper&, AppRouter& router) {
         pressSettings(router, "openPrivacy");
       },
       "/privacy", false},
      {"Terms, renewals, and refunds",
       [](RoutePage*, account::AccountRouteObject*, SheetKeeper&, AppRouter& router) {
         pressSettings(router, "openTerms");
       },
       "/terms", false},
  };
  for (const Control& control : controls) {
    for (const bool browserOpens : {true, false}) {
      SCOPED_TRACE(std::string(control.name) + (browserOpens ? ", browser opens" : ", no browser"));
      dev_backend::DevBackendServer server;
      ASSERT_TRUE(server.listen());
      const auto defaults =
          client::testing::serveDevBackendDefaults(server, Scheduler::system(), '\x07');
      ASSERT_TRUE(defaults);
      const QString api = server.baseUrl().toString() + QStringLiteral("/v1");
      auto backend = std::make_shared<network::HttpControlPlaneClient>(
          client::testing::devBackendClientConfig(api));
      auto launcher = std::make_shared<platform::testing::FakeUrlLauncher>();
      launcher->answer = browserOpens;
      auto clipboard = std::make_shared<platform::testing::FakeClipboard>();
      auto sheets = std::make_shared<SheetKeeper>();
      testing::GateFixture fixture({
          bootstrap::appEnvironmentProvider.overrideWithValue(buildEnvironmentOn(api)),
          network::controlPlaneClientProvider.overrideWithValue(
              std::static_pointer_cast<network::ControlPlaneClient>(backend)),
          platform::urlLauncherProvider.overrideWithValue(
              std::static_pointer_cast<platform::UrlLauncher>(launcher)),
          platform::clipboardProvider.overrideWithValue(
              std::static_pointer_cast<platform::Clipboard>(clipboard)),
          platform::modalPresenterProvider.overrideWithValue(
              std::static_pointer_cast<platform::ModalPresenter>(sheets)),
      });
      // Signed in as the development sign-in does, stored where the
      // account's records look for the session.
      const auto auth = client::testing::signInWithCode(
          *backend, *fixture.container->read(session::sessionRepositoryProvider),
          QStringLiteral("QM-DEV0-0000-0000-0001"), QStringLiteral("pc-links"));
      // The management page as the backend names it.
      const std::optional<QString> manageUrl =
          client::testing::runTask(backend->fetchMe(auth.accessToken)).account.manageUrl;
      ASSERT_TRUE(manageUrl.has_value());
      auto router = fixture.container->read(appRouterProvider);
      session::SessionState signedIn = testing::signedIn();
      signedIn.accessToken = auth.accessToken;
      signedIn.sessionId = auth.sessionId;
      fixture.setSession(signedIn);
      fixture.setFirstRun(true);

      // The account page, once it holds the backend's account and offers
      // its management.
      router->go(QStringLiteral("/account"));
      auto* page = qobject_cast<RoutePage*>(router->page());
      ASSERT_NE(page, nullptr);
      ASSERT_TRUE(QTest::qWaitFor(
          [page] {
            return page->details().value(QStringLiteral("allowsSubscriptionManagement")).toBool();
          },
          kGuardMs))
          << "the account page never offered its management";
      auto* route = qobject_cast<account::AccountRouteObject*>(
          page->details().value(QStringLiteral("route")).value<QObject*>());
      ASSERT_NE(route, nullptr);
      QQuickItem host;
      route->setHostItem(&host);

      control.press(page, route, *sheets, *router);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher->launched.isEmpty(); }, kGuardMs))
          << "nothing reached the launcher";
      client::testing::drainEvents();
      ASSERT_EQ(launcher->launched.size(), 1);
      const QString opened = launcher->launched.constFirst().toString();
      // The build's web pages: its web base with the page's path.
      QUrl webPage(bootstrap::AppEnvironment::load().effectiveWebBaseUrl());
      webPage.setPath(QLatin1String(control.page));
      const QString expected =
          QLatin1String(control.page) == u"manage" ? *manageUrl : webPage.toString();
      EXPECT_EQ(opened, expected);
      EXPECT_TRUE(platform::isUrlApproved(opened)) << opened.toStdString();

      const bool copied = !browserOpens && control.copiedWithoutBrowser;
      EXPECT_EQ(clipboard->value, copied ? std::optional<QString>(opened) : std::nullopt);
      EXPECT_EQ(fixture.container->read(platform::transientMessengerProvider)->text(),
                copied ? QStringLiteral("Couldn’t open the browser. Link copied.") : QString());
      route->setHostItem(nullptr);

      // The pages fetch the catalogue on their own (the home page at sign-in,
      // the settings page afresh). One still on its way when this world is
      // torn down has its request cut off with the backend, retries after a
      // pause, and is left suspended when the test ends. A fetch of our own
      // is joined by any fetch running or about to start; once it ends, the
      // storage turns after it are run out while the backend still answers.
      const auto repository = fixture.container->read(catalog::vpnCatalogRepositoryProvider);
      auto fetching = repository->fetch(auth.accessToken);
      const auto settled = SharedResult<catalog::VpnCatalogSnapshot>::fromTask(std::move(fetching));
      ASSERT_TRUE(QTest::qWaitFor([&] { return settled.isCompleted(); }, kGuardMs))
          << "the catalogue fetch never settled";
      client::testing::drainEvents();
    }
  }
}

}  // namespace
}  // namespace qm::client::app
