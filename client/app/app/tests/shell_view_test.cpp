// The client's views offscreen over the real root state and router with fake
// session data: the start-up frame, the tabs by click and by Ctrl+1..3, the
// settings and diagnostics rules, the compact layout below 640 pixels, and
// screenshots of the pages in both languages.

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <nlohmann/json.hpp>

#include "client/app/app/app_router.hpp"
#include "client/app/app/quellmark_app.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/app/tests/router_test_support.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/product/commerce_authority.hpp"
#include "client/app/core/product/product_contract.hpp"
#include "client/app/features/account/data/account_repository.hpp"
#include "client/app/features/account/data/client_referral_provider.hpp"
#include "client/app/features/private_servers/presentation/native_configs_sheet_models.hpp"
#include "client/app/features/private_servers/presentation/private_servers_page_model.hpp"
#include "client/app/features/private_servers/testing/native_config_fixtures.hpp"
#include "client/app/features/shell/presentation/desktop_shell_scaffold.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/features/subscription/testing/fake_subscription_refresh_scheduler.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/scheduler.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/testing/qml_harness.hpp"

namespace qm::client::app {
namespace {

using client::testing::findItem;
using client::testing::gatedValue;
using client::testing::keepScreenshot;
using testing::GateFixture;
using testing::signedIn;

const QUrl kRootView(QStringLiteral("qrc:/qt/qml/Quellmark/Client/RootView.qml"));

QStringList textsUnder(QObject* object) {
  QStringList texts;
  for (QObject* child : object->findChildren<QObject*>()) {
    const QVariant text = child->property("text");
    if (text.isValid() && child->property("visible").toBool()) texts << text.toString();
  }
  return texts;
}

// The visible texts drawn inside `item`, following the items' own tree
// (a page placed into the shell is its item child, not its object child).
QStringList textsDrawnIn(QQuickItem* item) {
  QStringList texts;
  if (item == nullptr || !item->isVisible()) return texts;
  const QVariant text = item->property("text");
  if (text.isValid()) texts << text.toString();
  for (QQuickItem* child : item->childItems()) texts << textsDrawnIn(child);
  return texts;
}

std::shared_ptr<network::ControlPlaneClient> offlineBackend() {
  auto backend = std::make_shared<network::testing::FakeControlPlaneClient>(nullptr);
  backend->meAnswers.setDefault(network::testing::FakeAnswer<network::ClientMeSnapshot>::fail(
      StateError(QStringLiteral("offline"))));
  return backend;
}

class ShellView {
 public:
  explicit ShellView(const QString& language, QSize size = QSize(1040, 720))
      : harness_(size),
        gates_(
            {l10n::preferredLanguagesSourceProvider.overrideWithValue(
                 std::make_shared<l10n::FixedPreferredLanguages>(QStringList{language})),
             // Signed in, the root state asks for a subscription refresh;
             // these views never reach the backend.
             subscription::subscriptionRefreshSchedulerProvider.overrideWithValue(
                 std::static_pointer_cast<subscription::SubscriptionRefreshScheduler>(
                     std::make_shared<subscription::testing::FakeSubscriptionRefreshScheduler>())),
             // The account page's records ask the backend; this one refuses.
             network::controlPlaneClientProvider.overrideWithValue(offlineBackend()),
             // Offline, the update check fails closed and home would offer a
             // required update over every page; the notice has tests of its own.
             settings::updateRequirementStateProvider.overrideWithValue({}),
             vpn::tunnelControllerProvider.overrideWith([never = never_](Ref) {
               return gatedValue(never, tunnel::TunnelSnapshot::idle());
             })}) {
    QuellmarkAppPlatform platform;
    platform.scheduler = &scheduler_;
    platform.environment = [](const QString&) { return std::nullopt; };
    platform.print = [](const QString&) {};
    app_ = std::make_unique<QuellmarkApp>(*gates_.container, platform);
    app_->attachTo(*harness_.engine().rootContext());
    loaded_ = harness_.load(kRootView);
  }
  ~ShellView() {
    app_.reset();
    gates_.container->dispose();
    never_.setValue();
  }

  bool loaded() const { return loaded_; }
  QString errors() const { return harness_.errors(); }
  AppRouter& router() { return app_->router(); }
  GateFixture& gates() { return gates_; }
  QQuickWindow& window() { return harness_.window(); }
  QQuickItem* root() { return harness_.root(); }

  void ready() {
    gates_.setSession(signedIn());
    gates_.setFirstRun(true);
  }
  QQuickItem* item(const char* name) { return findItem(root(), QLatin1String(name)); }
  bool activate() {
    window().show();
    window().requestActivate();
    return QTest::qWaitForWindowActive(&window());
  }
  void click(const char* name) {
    settle();
    QQuickItem* target = item(name);
    ASSERT_NE(target, nullptr) << name;
    const QPointF center = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier, center.toPoint());
  }
  void ctrl(Qt::Key key) {
    settle();
    QTest::keyClick(&window(), key, Qt::ControlModifier);
  }
  void key(Qt::Key key) {
    settle();
    QTest::keyClick(&window(), key);
  }
  void resize(int width) {
    window().resize(width, 720);
    root()->setWidth(width);
  }
  QImage shot() {
    harness_.awaitFrame();
    return harness_.grab();
  }

 private:
  // A person's click or key press arrives through the event loop, which has
  // by then deleted the page the router replaced: the page loader only
  // detaches that page and deletes it later. Tests call `router().go()`
  // outside any event, where Qt runs no deferred deletion by itself, so the
  // detached pages would linger, and with the controls module loaded their
  // window shortcuts still count: Ctrl+1..3 would then match several pages
  // at once and fire none. Input here first finishes those deletions, as the
  // event loop would.
  static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  SharedResult<void> never_;
  VirtualScheduler scheduler_;
  client::testing::QmlHarness harness_;
  GateFixture gates_;
  std::unique_ptr<QuellmarkApp> app_;
  bool loaded_ = false;
};

TEST(ShellViewTest, TheStartupFrameInBothLanguages) {
  struct Case {
    const char* language;
    const char* title;
    const char* subtitle;
  };
  const Case cases[] = {{"en-US", "Loading…", "Restoring your session"},
                        {"ru-RU", "Загрузка…", "Восстанавливаем сессию"}};
  for (const Case& c : cases) {
    ShellView view(QLatin1String(c.language));
    ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
    QQuickItem* frame = view.item("startup.branded_frame");
    ASSERT_NE(frame, nullptr);
    const QStringList texts = textsUnder(frame);
    EXPECT_TRUE(texts.contains(QString::fromUtf8(c.title))) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QString::fromUtf8(c.subtitle)));
  }
}

TEST(ShellViewTest, TabsByClickAndByShortcut) {
  ShellView view(QStringLiteral("en"));
  ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
  view.ready();
  ASSERT_TRUE(view.activate());
  EXPECT_EQ(view.router().location(), QStringLiteral("/home"));
  ASSERT_NE(view.item("desktop.nav.home"), nullptr);
  EXPECT_FALSE(view.item("desktop.nav.home")->isEnabled());  // current, without back

  view.click("desktop.nav.account");
  EXPECT_EQ(view.router().location(), QStringLiteral("/account"));
  view.click("desktop.nav.settings");
  EXPECT_EQ(view.router().location(), QStringLiteral("/settings"));
  view.click("desktop.nav.home");
  EXPECT_EQ(view.router().location(), QStringLiteral("/home"));

  view.ctrl(Qt::Key_2);
  EXPECT_EQ(view.router().location(), QStringLiteral("/account"));
  view.ctrl(Qt::Key_3);
  EXPECT_EQ(view.router().location(), QStringLiteral("/settings"));
  view.ctrl(Qt::Key_1);
  EXPECT_EQ(view.router().location(), QStringLiteral("/home"));
}

// Through the real router: Tab reaches "My servers" and a tab, Enter opens
// the page, Escape leaves it for home.
TEST(ShellViewTest, MyServersAndTheTabsByKeyboardAlone) {
  ShellView view(QStringLiteral("en"));
  ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
  view.ready();
  ASSERT_TRUE(view.activate());
  ASSERT_EQ(view.router().location(), QStringLiteral("/home"));
  const auto tabTo = [&view](const QString& name) {
    for (int i = 0; i < 40; ++i) {
      view.key(Qt::Key_Tab);
      const QQuickItem* focused = view.window().activeFocusItem();
      if (focused && focused->objectName() == name) return true;
    }
    return false;
  };
  ASSERT_TRUE(tabTo(QStringLiteral("home.privateServers")));
  view.key(Qt::Key_Return);
  client::testing::drainEvents();
  ASSERT_NE(view.item("privateServers.page"), nullptr) << view.errors().toStdString();
  view.key(Qt::Key_Escape);
  client::testing::drainEvents();
  EXPECT_EQ(view.router().location(), QStringLiteral("/home"));
  // Escape on home goes nowhere; Tab reaches the account tab and Space opens it.
  view.key(Qt::Key_Escape);
  EXPECT_EQ(view.router().location(), QStringLiteral("/home"));
  ASSERT_TRUE(tabTo(QStringLiteral("desktop.nav.account")));
  view.key(Qt::Key_Space);
  EXPECT_EQ(view.router().location(), QStringLiteral("/account"));
}

// A page opened by keyboard takes the focus on its first control, where the
// ring shows and from which Tab goes on: the control pressed went with the
// page it was on, or is the current tab now and out of the Tab order. (The
// diagnostics page's own test shows it opened by a key; its view model
// cannot be built over this harness's tunnel controller, which never
// starts.)
TEST(ShellViewTest, APageOpenedByKeyboardHasTheFocusOnItsFirstControl) {
  struct Case {
    const char* from;
    const char* press;
    Qt::Key key;
    const char* location;
  };
  const Case cases[] = {
      {"/home", "desktop.nav.settings", Qt::Key_Return, "/settings"},
      {"/home", "desktop.nav.settings", Qt::Key_Space, "/settings"},
      {"/account", "desktop.nav.settings", Qt::Key_Return, "/settings"},
      {"/settings", "desktop.nav.account", Qt::Key_Return, "/account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.press);
    ShellView view(QStringLiteral("en"));
    ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
    view.ready();
    ASSERT_TRUE(view.activate());
    view.router().go(QLatin1String(c.from));
    client::testing::drainEvents();
    QQuickItem* pressed = view.item(c.press);
    ASSERT_NE(pressed, nullptr);
    pressed->forceActiveFocus(Qt::TabFocusReason);
    view.key(c.key);
    client::testing::drainEvents();
    ASSERT_EQ(view.router().location(), QLatin1String(c.location));
    QQuickItem* focused = nullptr;
    for (int i = 0; i < 50 && !focused; ++i) {
      client::testing::drainEvents();
      QQuickItem* now = view.window().activeFocusItem();
      if (now && now->activeFocusOnTab() && now->isVisible() && now->isEnabled()) focused = now;
    }
    ASSERT_NE(focused, nullptr)
        << "the focus is on "
        << (view.window().activeFocusItem()
                ? view.window().activeFocusItem()->objectName().toStdString()
                : std::string("nothing"));
    // On the page now shown, below its tabs.
    EXPECT_FALSE(focused->objectName().startsWith(QStringLiteral("desktop.nav.")))
        << focused->objectName().toStdString();
    // Shift+Tab from there reaches the tabs, and Tab comes back to it.
    view.key(Qt::Key_Backtab);
    view.key(Qt::Key_Tab);
    EXPECT_EQ(view.window().activeFocusItem(), focused);
  }
}

TEST(ShellViewTest, HomePageDrawsItsRoutePageObjectAndHandsItTheHostItem) {
  ShellView view(QStringLiteral("en"));
  ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
  view.ready();
  ASSERT_TRUE(view.activate());
  ASSERT_EQ(view.router().location(), QStringLiteral("/home"));
  auto* page = qobject_cast<RoutePage*>(view.router().page());
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->model(), nullptr);
  auto* viewModel = page->model()->property("viewModel").value<QObject*>();
  ASSERT_NE(viewModel, nullptr);

  EXPECT_EQ(page->model()->property("hostItem").value<QObject*>(), view.item("home.page"));
  ASSERT_NE(view.item("home.primaryActionButton"), nullptr);
  QQuickItem* hero = view.item("home.connectionHero");
  ASSERT_NE(hero, nullptr);
  const QString status = viewModel->property("statusLabel").toString();
  EXPECT_FALSE(status.isEmpty());
  EXPECT_EQ(hero->property("title").toString(), status);
  EXPECT_EQ(hero->property("phase").toString(), viewModel->property("displayPhase").toString());

  // The page speaks the application's language.
  ShellView russian(QStringLiteral("ru"));
  ASSERT_TRUE(russian.loaded());
  russian.ready();
  QQuickItem* russianHero = russian.item("home.connectionHero");
  ASSERT_NE(russianHero, nullptr);
  EXPECT_NE(russianHero->property("title").toString(), status);
}

TEST(ShellViewTest, SettingsTabIsSelectedAndDisabledOnSettingsAndRunsBackOnDiagnostics) {
  ShellView view(QStringLiteral("en"));
  ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
  view.ready();
  ASSERT_TRUE(view.activate());
  view.router().go(QStringLiteral("/settings"));
  QObject* page = view.router().page();
  QQuickItem* settingsTab = view.item("desktop.nav.settings");
  ASSERT_NE(settingsTab, nullptr);
  EXPECT_FALSE(settingsTab->isEnabled());
  EXPECT_TRUE(settingsTab->property("selected").toBool());
  EXPECT_FALSE(settingsTab->activeFocusOnTab());
  view.ctrl(Qt::Key_3);
  view.click("desktop.nav.settings");
  EXPECT_EQ(view.router().location(), QStringLiteral("/settings"));
  EXPECT_EQ(view.router().page(), page);

  // On diagnostics, selecting the current Settings tab runs back.
  view.router().go(QStringLiteral("/diagnostics"));
  EXPECT_EQ(view.router().location(), QStringLiteral("/settings/diagnostics"));
  ASSERT_NE(view.item("desktop.header.back"), nullptr);
  EXPECT_TRUE(view.item("desktop.header.back")->isVisible());
  view.click("desktop.nav.settings");
  EXPECT_EQ(view.router().location(), QStringLiteral("/settings"));
  view.router().go(QStringLiteral("/settings/diagnostics"));
  view.ctrl(Qt::Key_3);
  EXPECT_EQ(view.router().location(), QStringLiteral("/settings"));
}

// The account page is named once, by the shell's header, as Settings is.
TEST(ShellViewTest, TheAccountPageIsNamedOnceByTheShellsHeader) {
  struct Case {
    const char* language;
    const char* title;
    const char* subtitle;
  };
  const Case cases[] = {{"en", "Account", "Plan, devices and support"},
                        {"ru", "Аккаунт", "Подписка, устройства и поддержка"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ShellView view(QLatin1String(c.language));
    ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
    view.ready();
    view.router().go(QStringLiteral("/account"));
    auto* scaffold = qobject_cast<shell::DesktopShellScaffoldModel*>(
        qobject_cast<RoutePage*>(view.router().page())->scaffold());
    ASSERT_NE(scaffold, nullptr);
    EXPECT_EQ(scaffold->maxContentWidth(), 1000);
    const QString title = QString::fromUtf8(c.title);
    const QString subtitle = QString::fromUtf8(c.subtitle);
    const QStringList header = textsDrawnIn(view.item("desktop.header"));
    EXPECT_TRUE(header.contains(title)) << header.join('|').toStdString();
    EXPECT_TRUE(header.contains(subtitle)) << header.join('|').toStdString();
    view.shot();
    const QStringList body = textsDrawnIn(view.item("desktop.body"));
    ASSERT_FALSE(body.isEmpty());
    EXPECT_FALSE(body.contains(title)) << body.join('|').toStdString();
    EXPECT_FALSE(body.contains(subtitle)) << body.join('|').toStdString();
  }
}

TEST(ShellViewTest, BelowSixHundredFortyPixelsTheToolbarIsCompact) {
  ShellView view(QStringLiteral("en"));
  ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
  view.ready();
  struct Case {
    int width;
    bool productName;
    double margin;
  };
  for (const Case& c : {Case{639, false, 20}, Case{640, true, 32}, Case{1040, true, 32}}) {
    view.resize(c.width);
    ASSERT_NE(view.item("desktop.productName"), nullptr);
    EXPECT_EQ(view.item("desktop.productName")->isVisible(), c.productName) << c.width;
    EXPECT_EQ(view.item("desktop.body")->x(), c.margin) << c.width;
    QQuickItem* tabs = view.item("desktop.tabs");
    if (!c.productName) {
      // Compact: the tab group ends at the side margin.
      EXPECT_EQ(tabs->x() + tabs->width(), c.width - c.margin);
    } else if (c.width >= 1000) {
      // Wide: centred on the window.
      EXPECT_NEAR(tabs->x() + tabs->width() / 2, c.width / 2.0, 0.5);
    } else {
      // Never over the brand.
      QQuickItem* brand = view.item("desktop.brand");
      EXPECT_GE(tabs->x(), brand->x() + brand->width());
    }
  }
}

TEST(ShellViewTest, Screenshots) {
  struct Case {
    const char* language;
    int width;
    const char* name;
  };
  const Case cases[] = {{"en", 1040, "shell_home_en_wide"},
                        {"ru", 1040, "shell_home_ru_wide"},
                        {"en", 639, "shell_home_en_compact"},
                        {"ru", 639, "shell_home_ru_compact"}};
  for (const Case& c : cases) {
    ShellView view(QLatin1String(c.language), QSize(c.width, 720));
    ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
    const QImage startup = view.shot();
    EXPECT_FALSE(client::testing::isUniform(startup));
    QString startupName = QLatin1String(c.name);
    startupName.replace(QStringLiteral("home"), QStringLiteral("startup"));
    EXPECT_FALSE(client::testing::keepPng(startup, startupName).isEmpty());
    view.ready();
    const QImage home = view.shot();
    EXPECT_EQ(home.size(), QSize(c.width, 720) * view.window().effectiveDevicePixelRatio());
    EXPECT_FALSE(client::testing::isUniform(home));
    EXPECT_FALSE(client::testing::keepPng(home, QLatin1String(c.name)).isEmpty());
  }
}

TEST(ShellViewTest, TheTabBarIgnoresItsCurrentTab) {
  ShellView view(QStringLiteral("ru"));
  ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
  view.ready();
  view.router().go(QStringLiteral("/account"));
  auto* page = qobject_cast<RoutePage*>(view.router().page());
  ASSERT_NE(page, nullptr);
  QQmlComponent bar(qmlEngine(view.root()),
                    QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/QuellmarkTabBar.qml")));
  std::unique_ptr<QObject> object(bar.createWithInitialProperties(
      {{QStringLiteral("model"), QVariant::fromValue<QObject*>(page->scaffold())}}));
  auto* item = qobject_cast<QQuickItem*>(object.get());
  ASSERT_NE(item, nullptr) << bar.errorString().toStdString();
  item->setParentItem(view.root());
  auto* account = findItem(item, QStringLiteral("nav.account"));
  ASSERT_NE(account, nullptr);
  view.shot();
  const QPointF center = account->mapToScene(QPointF(account->width() / 2, account->height() / 2));
  QTest::mouseClick(&view.window(), Qt::LeftButton, Qt::NoModifier, center.toPoint());
  EXPECT_EQ(view.router().location(), QStringLiteral("/account"));
  auto* home = findItem(item, QStringLiteral("nav.home"));
  ASSERT_NE(home, nullptr);
  const QPointF homeCenter = home->mapToScene(QPointF(home->width() / 2, home->height() / 2));
  QTest::mouseClick(&view.window(), Qt::LeftButton, Qt::NoModifier, homeCenter.toPoint());
  EXPECT_EQ(view.router().location(), QStringLiteral("/home"));
  object.reset();
}

}  // namespace
}  // namespace qm::client::app

namespace qm::client::app {
namespace {

// The colour drawn at the notice's left edge, inside it.
QColor drawnAtNotice(const QImage& shot, QQuickItem* snack) {
  const QPointF inside = snack->mapToScene(QPointF(4, snack->height() / 2));
  return shot.pixelColor(QPoint(static_cast<int>(inside.x() * shot.devicePixelRatio()),
                                static_cast<int>(inside.y() * shot.devicePixelRatio())));
}

// What a person meets on the account page: the router configuration sheet
// open through the window's presenter, "Copy" pressed, and the "Copied"
// notice standing above the sheet and its barrier. The pair of pictures
// goes to docs/screenshots/account/ when QM_SCREENSHOT_DIR names it.
TEST(ShellViewTest, TheCopiedNoticeStandsAboveTheRouterConfigurationSheet) {
  ShellView view(QStringLiteral("en"));
  ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
  view.ready();
  view.router().go(QStringLiteral("/account"));
  auto messenger = view.gates().container->read(platform::transientMessengerProvider);
  auto backend = std::make_shared<private_servers::testing::Backend>();
  backend->payload = QStringLiteral(
      "[Interface]\nPrivateKey = aI4fKGe1mIe+0+grXorwN1jk293EyPOvWB+q4g5wK3A=\n"
      "Address = 10.8.0.2/32\nDNS = 1.1.1.1\n[Peer]\n"
      "PublicKey = 9FoDCqa4eM+j7pGG88QhQ0Ow6UIHZseOVEW7YPGsiSI=\n"
      "Endpoint = vpn.example.net:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n");
  auto repository = std::make_shared<private_servers::testing::ScriptedRepository>(backend);
  QString copied;
  private_servers::NativeConfigsSheetInputs inputs;
  inputs.accessToken = [] { return std::optional<QString>(QStringLiteral("tok")); };
  inputs.repository = [repository] {
    return std::static_pointer_cast<private_servers::NativeConfigRepository>(repository);
  };
  inputs.copyText = [&copied](const QString& text) { copied = text; };
  inputs.showMessage = [messenger](const QString& text) {
    messenger->show(text, std::chrono::hours{1});
  };
  private_servers::NativeConfigQrModel model(
      inputs, private_servers::testing::config("r1", "Home router",
                                               private_servers::NativeConfigProtocol::awg,
                                               private_servers::NativeConfigStatus::active));
  client::testing::runTask(model.fetch());
  model.choose(QStringLiteral("openWrtUci"));

  QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}};
  auto presenter = view.gates().container->read(platform::modalPresenterProvider);
  SharedResult<std::optional<QVariant>> shown =
      SharedResult<std::optional<QVariant>>::fromTask(presenter->present(
          view.item("rootView.page"),
          QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/NativeConfigQrSheet.qml")),
          std::move(properties)));
  QQuickItem* scene = view.window().contentItem();
  QQuickItem* copy = client::testing::findShownItem(scene, QStringLiteral("routers.copy"));
  ASSERT_NE(copy, nullptr);
  QTest::qWait(200);
  keepScreenshot(view.shot(), QStringLiteral("router_config_before_copy_en"));

  const QPointF centre = copy->mapToScene(QPointF(copy->width() / 2, copy->height() / 2));
  QTest::mouseClick(&view.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  EXPECT_TRUE(copied.startsWith(QLatin1String("uci set network."))) << copied.toStdString();
  QQuickItem* snack = findItem(scene, QStringLiteral("rootView.snackBar"));
  ASSERT_NE(snack, nullptr);
  ASSERT_TRUE(snack->isVisible());
  EXPECT_EQ(snack->property("text").toString(), QStringLiteral("Copied"));
  QTest::qWait(200);
  const QImage after = view.shot();
  const QColor own = snack->property("color").value<QColor>();
  EXPECT_EQ(drawnAtNotice(after, snack).rgb(), own.rgb())
      << drawnAtNotice(after, snack).name().toStdString() << " drawn, " << own.name().toStdString()
      << " is the notice's own";
  EXPECT_FALSE(shown.isCompleted()) << "the sheet stays open under the notice";
  keepScreenshot(after, QStringLiteral("router_config_copied_en"));
  messenger->hide();
  // The sheet closes before its model goes.
  QQuickItem* sheet = findItem(scene, QStringLiteral("routers.qr-sheet"));
  ASSERT_NE(sheet, nullptr);
  QMetaObject::invokeMethod(sheet, "closeRequested", Q_ARG(QVariant, QVariant()));
  client::testing::drainEvents();
  EXPECT_TRUE(shown.isCompleted());
  model.close();
}

TEST(ShellViewTest, TheRootViewShowsTheMessengersTextOverThePageAndOverAnOpenSheet) {
  ShellView view(QStringLiteral("en"));
  ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
  view.ready();
  QQuickItem* scene = view.window().contentItem();
  // The notices' layer is closed while there is nothing to say.
  QObject* notices = view.root()->findChild<QObject*>(QStringLiteral("rootView.notices"));
  ASSERT_NE(notices, nullptr);
  EXPECT_FALSE(notices->property("visible").toBool());
  auto messenger = view.gates().container->read(platform::transientMessengerProvider);
  messenger->show(QStringLiteral("Couldn’t open the browser. Link copied."), std::chrono::hours{1});
  EXPECT_TRUE(notices->property("visible").toBool());
  QQuickItem* snack = findItem(scene, QStringLiteral("rootView.snackBar"));
  ASSERT_NE(snack, nullptr);
  EXPECT_TRUE(snack->isVisible());
  EXPECT_EQ(snack->property("text").toString(),
            QStringLiteral("Couldn’t open the browser. Link copied."));
  // At the window's foot.
  EXPECT_NEAR(snack->mapToScene(QPointF(0, snack->height())).y(), 720 - 16, 1);
  messenger->hide();
  EXPECT_FALSE(snack->isVisible());
  EXPECT_FALSE(notices->property("visible").toBool());

  // A modal sheet at the window's foot, as the sheets open, dims the rest of
  // the window; a notice raised while it is open stands on top of both, in
  // its own colour, and the sheet stays open.
  QQmlComponent sheetComponent(qmlEngine(view.root()));
  sheetComponent.setData(R"(
import QtQuick
import QtQuick.Controls
Popup {
    modal: true
    closePolicy: Popup.NoAutoClose
    width: parent.width
    height: parent.height / 2
    y: parent.height - height
    Overlay.modal: Rectangle { color: "#99000000" }
    background: Rectangle { color: "#ff00ff" }
}
)",
                         QUrl(QStringLiteral("qrc:/test/Sheet.qml")));
  ASSERT_TRUE(sheetComponent.isReady()) << sheetComponent.errorString().toStdString();
  QObject* sheet = sheetComponent.beginCreate(qmlContext(view.root()));
  ASSERT_NE(sheet, nullptr);
  sheet->setParent(scene);
  sheet->setProperty("parent", QVariant::fromValue<QObject*>(scene));
  sheetComponent.completeCreate();
  QMetaObject::invokeMethod(sheet, "open");
  ASSERT_TRUE(sheet->property("opened").toBool() || sheet->property("visible").toBool());

  messenger->show(QStringLiteral("Copied"), std::chrono::hours{1});
  ASSERT_TRUE(snack->isVisible());
  const QColor drawn = drawnAtNotice(view.shot(), snack);
  const QColor own = snack->property("color").value<QColor>();
  EXPECT_EQ(drawn.rgb(), own.rgb()) << drawn.name().toStdString() << " drawn, "
                                    << own.name().toStdString() << " is the notice's own";
  EXPECT_TRUE(sheet->property("visible").toBool());
  messenger->hide();
  delete sheet;
}

}  // namespace
}  // namespace qm::client::app

namespace qm::client::app {
namespace {

TEST(ShellViewTest, MyServersShowsItsPageWithABackLinkToHome) {
  ShellView view(QStringLiteral("en"));
  ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
  view.ready();
  auto* home = qobject_cast<RoutePage*>(view.router().page());
  ASSERT_NE(home, nullptr);
  view.click("home.privateServers");
  client::testing::drainEvents();
  ASSERT_NE(view.item("privateServers.page"), nullptr) << view.errors().toStdString();
  QQuickItem* empty = view.item("private-servers.empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->property("text").toString(),
            QStringLiteral("Add a server to connect to your own VPN."));
  EXPECT_FALSE(view.item("private-servers.delete-dialog")->isVisible());
  EXPECT_FALSE(
      client::testing::keepPng(view.shot(), QStringLiteral("private_servers_en_empty")).isEmpty());
  auto* scaffold = qobject_cast<RoutePage*>(view.router().page())->scaffold();
  ASSERT_NE(scaffold, nullptr);
  ASSERT_TRUE(scaffold->property("hasBack").toBool());
  QMetaObject::invokeMethod(scaffold, "back");
  EXPECT_EQ(view.router().location(), QStringLiteral("/home"));
}

}  // namespace
}  // namespace qm::client::app

namespace qm::client::app {
namespace {

TEST(ShellViewTest, MyServersCardsConnectAndAskBeforeDeleting) {
  private_servers::PrivateServerProfile own;
  own.id = QStringLiteral("own-1");
  own.name = QStringLiteral("Office");
  own.protocolWireName = QStringLiteral("amneziawg");
  own.endpoint = {QStringLiteral("203.0.113.5"), 51820};
  QStringList calls;
  private_servers::PrivateServersPageInputs inputs;
  inputs.listProfiles = [own]() -> QCoro::Task<QList<private_servers::PrivateServerProfile>> {
    co_return QList<private_servers::PrivateServerProfile>{own};
  };
  inputs.connectProfile = [&calls](private_servers::PrivateServerProfile p) -> QCoro::Task<void> {
    calls << QStringLiteral("connect ") + p.id;
    co_return;
  };
  inputs.deleteProfile = [&calls](private_servers::PrivateServerProfile p) -> QCoro::Task<void> {
    calls << QStringLiteral("delete ") + p.id;
    co_return;
  };
  RoutePage page(QStringLiteral("private-servers"), QStringLiteral("PrivateServersPage"),
                 QStringLiteral("/private-servers"));
  auto* model = new private_servers::PrivateServersPageModel(std::move(inputs));
  page.setModel(model);
  client::testing::runTask(model->load());

  client::testing::QmlHarness harness(QSize(1040, 720));
  ASSERT_TRUE(
      harness.load(QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/PrivateServersPage.qml"))))
      << harness.errors().toStdString();
  harness.root()->setProperty("page", QVariant::fromValue<QObject*>(&page));
  harness.awaitFrame();
  QQuickItem* card = findItem(harness.root(), QStringLiteral("private-server.own-1"));
  ASSERT_NE(card, nullptr) << harness.errors().toStdString();
  EXPECT_TRUE(textsUnder(card).contains(QStringLiteral("AmneziaWG · 203.0.113.5:51820")));
  QQuickItem* connect = findItem(harness.root(), QStringLiteral("private-server.connect.own-1"));
  ASSERT_NE(connect, nullptr);
  QMetaObject::invokeMethod(connect, "press");
  client::testing::drainEvents();

  QQuickItem* dialog = findItem(harness.root(), QStringLiteral("private-servers.delete-dialog"));
  ASSERT_NE(dialog, nullptr);
  QMetaObject::invokeMethod(findItem(harness.root(), QStringLiteral("private-server.delete.own-1")),
                            "press");
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(client::testing::keepPng(harness.grab(), QStringLiteral("private_servers_en_delete"))
                   .isEmpty());
  QMetaObject::invokeMethod(
      findItem(harness.root(), QStringLiteral("private-servers.delete-cancel")), "press");
  EXPECT_FALSE(dialog->isVisible());
  QMetaObject::invokeMethod(findItem(harness.root(), QStringLiteral("private-server.delete.own-1")),
                            "press");
  QMetaObject::invokeMethod(
      findItem(harness.root(), QStringLiteral("private-servers.delete-confirm")), "press");
  client::testing::drainEvents();
  EXPECT_EQ(calls, (QStringList{QStringLiteral("connect own-1"), QStringLiteral("delete own-1")}));
}

}  // namespace
}  // namespace qm::client::app

namespace qm::client::app {
namespace {

using network::testing::FakeControlPlaneClient;
using tunnel::testing::FakeAnswer;
using namespace std::chrono_literals;

// A refresh rotates the session's access token: the route keys new entries
// and asks for the referral again, and the new account stream shows the
// cached account first, without the commerce authority that lets the page
// offer "Manage subscription", so the page is shorter for a moment.
// Scrolled down to the page's bottom, the person must find the page where
// they left it once the fresh answers arrive, or their next click lands on
// another row.
// The application's input mode outlives a test: a key pressed in an earlier
// one would leave this one in keyboard mode, where a page keeps its focused
// control in view. A press of a mouse button anywhere in the application
// puts it back in pointer mode, as for a person who scrolled with the mouse.
void startWithThePointer() {
  QObject anywhere;
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(), QPointF(), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(&anywhere, &press);
}

TEST(ShellViewTest, TheAccountPageKeepsItsScrollPositionAcrossATokenRefresh) {
  startWithThePointer();
  VirtualScheduler clock;
  auto backend = std::make_shared<FakeControlPlaneClient>(&clock);
  // An authority for this very build, so that the fresh account offers
  // management.
  const auto contract = product_truth::compiledClientProductContractForRuntime(
      testing::devEnvironment().channel(), QStringLiteral("windows"));
  ASSERT_TRUE(contract);
  auto meJson = nlohmann::ordered_json::parse(
      R"({"account":{"user_id":"u-1"},"subscription":{"status":"active"},
          "support":{"help_url":"https://h.example","manage_url":"https://m.example"},
          "commerce_authority":{"schema":"quellmark.client-commerce-authority.v1",
            "provider_availability":"available","receipt_readiness":"not_required",
            "purchase":{"allowed":true,"reason_code":"external_account_available"},
            "restore":{"allowed":true,"reason_code":"restore_available"},
            "external_management":{"allowed":true,"reason_code":"external_account_available"},
            "reason_codes":["external_account_available","restore_available"]}})");
  meJson["commerce_authority"]["territory"] =
      product_truth::territoryLabel(contract->market()).toStdString();
  meJson["commerce_authority"]["compiled_channel"] =
      product_truth::channelWireName(contract->channel()).toStdString();
  const auto me = network::ClientMeSnapshot::fromJson(meJson);
  backend->meAnswers.setDefault(FakeAnswer<network::ClientMeSnapshot>::value(me));
  backend->meAnswers.push(FakeAnswer<network::ClientMeSnapshot>::value(me));
  // The rotated token's account answers when the test says so.
  SharedResult<network::ClientMeSnapshot> rotatedMe;
  backend->meAnswers.push(FakeAnswer<network::ClientMeSnapshot>::manual(rotatedMe));
  const subscription::ClientReferral referral{QStringLiteral("FRIEND-7"),
                                              QStringLiteral("https://example.net/r/FRIEND-7")};
  backend->referralAnswers.push(FakeAnswer<subscription::ClientReferral>::value(referral));
  // The rotated token's referral answers when the test says so.
  SharedResult<subscription::ClientReferral> rotatedReferral;
  backend->referralAnswers.push(FakeAnswer<subscription::ClientReferral>::manual(rotatedReferral));
  auto accounts = testing::accountsWithCachedAccount(backend, QStringLiteral("u-1"));
  auto subscriptions = testing::offlineSubscriptions(clock);
  GateFixture fixture(
      {account::accountRepositoryProvider.overrideWithValue(accounts),
       network::controlPlaneClientProvider.overrideWithValue(backend),
       account::accountDiagLogProvider.overrideWithValue([](const QString&) {}),
       clockProvider.overrideWithValue(&clock),
       subscription::subscriptionRepositoryProvider.overrideWithValue(subscriptions)});
  auto router = fixture.container->read(appRouterProvider);
  fixture.setSession(signedIn());
  fixture.setFirstRun(true);
  router->go(QStringLiteral("/account"));
  auto* page = qobject_cast<RoutePage*>(router->page());
  ASSERT_NE(page, nullptr);
  clock.advance(0ms);
  client::testing::drainEvents();
  subscriptions->publishUnverified({}, std::nullopt, QStringLiteral("session-1"));
  ASSERT_EQ(page->details().value(QStringLiteral("referralCode")).toString(),
            QStringLiteral("FRIEND-7"));

  // The account tab's page over the route's page, one column wide, so that
  // every part of it adds to its height.
  client::testing::QmlHarness harness(QSize(700, 480));
  QQmlComponent component(&harness.engine());
  component.setData("import Quellmark.Client\nAccountRoutePage {}\n",
                    QUrl(QStringLiteral("qrc:/test/AccountTab.qml")));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  std::unique_ptr<QObject> object(component.beginCreate(harness.engine().rootContext()));
  auto* tab = qobject_cast<QQuickItem*>(object.get());
  ASSERT_NE(tab, nullptr);
  tab->setProperty("page", QVariant::fromValue<QObject*>(page));
  component.completeCreate();
  tab->setParentItem(harness.window().contentItem());
  tab->setSize(QSizeF(700, 480));
  ASSERT_TRUE(harness.awaitFrame());
  QQuickItem* scroller = findItem(tab, QStringLiteral("account.scroller"));
  ASSERT_NE(scroller, nullptr);
  QQuickItem* referralCard = findItem(tab, QStringLiteral("account.referral"));
  ASSERT_NE(referralCard, nullptr);
  ASSERT_TRUE(referralCard->isVisible());
  QQuickItem* manageRow = findItem(tab, QStringLiteral("account.manageSubscription"));
  ASSERT_NE(manageRow, nullptr);
  ASSERT_TRUE(manageRow->isVisible());
  const qreal bottom =
      scroller->property("contentHeight").toReal() - scroller->property("height").toReal();
  ASSERT_GT(bottom, 0);
  scroller->setProperty("contentY", bottom);
  ASSERT_TRUE(harness.awaitFrame());
  ASSERT_EQ(scroller->property("contentY").toReal(), bottom);

  // The refresh's new token, with its entries and referral loading: the
  // page keeps them, and shows the cached account meanwhile.
  session::SessionState rotated = signedIn();
  rotated.accessToken = QStringLiteral("token-2");
  fixture.setSession(rotated);
  clock.advance(0ms);
  client::testing::drainEvents();
  ASSERT_TRUE(harness.awaitFrame());
  EXPECT_TRUE(referralCard->isVisible());
  EXPECT_FALSE(manageRow->isVisible()) << "the cached account shows no management";
  EXPECT_LT(scroller->property("contentY").toReal(), bottom);

  // Everything arrived for the new token.
  rotatedMe.setValue(me);
  rotatedReferral.setValue(referral);
  clock.advance(0ms);
  client::testing::drainEvents();
  ASSERT_TRUE(harness.awaitFrame());
  EXPECT_TRUE(referralCard->isVisible());
  EXPECT_TRUE(manageRow->isVisible());
  EXPECT_EQ(scroller->property("contentY").toReal(), bottom);
  EXPECT_EQ(page->details().value(QStringLiteral("referralCode")).toString(),
            QStringLiteral("FRIEND-7"));
  object.reset();
  client::testing::drainEvents();
}

}  // namespace
}  // namespace qm::client::app
