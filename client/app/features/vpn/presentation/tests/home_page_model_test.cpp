// The home page's adapter over a real view model on virtual time and a
// dispatcher of counting handlers: what it shows follows the view model's
// notifications, and each control runs the step the rules give it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/product_truth/domain/managed_recovery.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/presentation/home_page_model.hpp"
#include "client/app/features/vpn/presentation/tests/home_fixture.hpp"

namespace qm::client::vpn {
namespace {

using product_truth::CustomerProtectionState;
using product_truth::CustomerRecoveryAction;
using product_truth::CustomerRecoveryDispatcher;
using A = CustomerRecoveryAction;
using testing::connectedToOwnServer;
using testing::HomeFixture;
using testing::ownServerProfile;
using testing::snap;
using tunnel::TunnelPhase;

// Joins the view model of `HomeFixture` to a `HomePageModel`. `home` is declared before `page`
// because the page holds on to `*home.vm` and must be destroyed first. The handlers capture
// `this`, so the fixture must not move.
struct PageFixture {
  HomeFixture home;
  // How often each step ran. Reading a step that never ran adds it with a count of 0, so tests can
  // compare with 0 directly.
  std::map<A, int> dispatched;
  // What the pause sheet answers; unset: no sheet was given to the page.
  std::optional<std::optional<int>> sheetAnswer;
  int sheetsShown = 0;
  std::unique_ptr<HomePageModel> page;

  // English is set before the page is built, so the literal texts in the tests hold from its first
  // state on.
  explicit PageFixture(bool withResume = true) {
    testing::useEnglish(home);
    HomePageHandlers handlers;
    handlers.showPauseSheet = [this]() -> QCoro::Task<std::optional<int>> {
      ++sheetsShown;
      // Flattens the two levels of the answer: an unset answer and a sheet closed without a choice
      // both come back as none.
      co_return sheetAnswer.value_or(std::nullopt);
    };
    page = std::make_unique<HomePageModel>(*home.vm, std::move(handlers));
    page->setDispatcher(dispatcher(withResume));
  }

  std::shared_ptr<const CustomerRecoveryDispatcher> dispatcher(bool withResume) {
    // Makes one handler per action. The inner lambda keeps its own copy of `action`, so each
    // handler raises its own counter even though all share this code.
    auto count = [this](A action) {
      return [this, action]() -> QCoro::Task<void> {
        ++dispatched[action];
        co_return;
      };
    };
    CustomerRecoveryDispatcher::Handlers h;
    h.changeLocation = count(A::changeLocation);
    h.connect = count(A::connect);
    h.contactSupport = count(A::contactSupport);
    h.disconnect = count(A::disconnect);
    h.manageDevices = count(A::manageDevices);
    h.openAccount = count(A::openAccount);
    h.openCaptivePortal = count(A::openCaptivePortal);
    h.openDiagnostics = count(A::openDiagnostics);
    h.openStatus = count(A::openStatus);
    h.openSystemSettings = count(A::openSystemSettings);
    h.openUpdate = count(A::openUpdate);
    h.renewAccess = count(A::renewAccess);
    h.repairProfile = count(A::repairProfile);
    h.retryConnection = count(A::retryConnection);
    h.signIn = count(A::signIn);
    // Left empty when `withResume` is false, which is how a test gets a dispatcher that cannot
    // carry out a resume.
    if (withResume) h.resume = count(A::resume);
    return std::make_shared<const CustomerRecoveryDispatcher>(std::move(h));
  }

  // Sets the presentation directly next to a default customer state. A test can so pick a key and
  // its actions freely, without finding inputs that would lead to them.
  void present(const char* key, A primary, std::optional<A> secondary = std::nullopt,
               CustomerProtectionState protection = CustomerProtectionState::actionRequired) {
    auto p = std::make_shared<product_truth::CanonicalCustomerPresentation>();
    p->key = QString::fromLatin1(key);
    p->primaryAction = primary;
    p->secondaryAction = secondary;
    p->protection = protection;
    home.vm->updateCanonicalCustomerState(
        std::make_shared<const product_truth::CanonicalCustomerState>(), std::move(p));
  }

  // A verified record of a person whose access ended without ever having a plan.
  void neverSubscribed() {
    subscription::SubscriptionSnapshot s;
    // The record must be verified for the expired status to count as knowledge about the person,
    // not as a state still being looked up.
    s.verified = true;
    s.status = subscription::SubscriptionStatus::expired;
    s.canConnect = false;
    home.vm->updateSubscriptionSnapshot(s);
  }
};

// When the primary step is to connect, the orb carries it and no separate button repeats it, hence
// the empty label beside an enabled orb.
TEST(HomePageModelTest, AConnectStepBelongsToTheOrbAndTheShownStateFollowsTheModel) {
  PageFixture f;
  f.present("tunnel.disconnected", A::connect, A::openDiagnostics,
            CustomerProtectionState::notProtected);
  int changed = 0;
  // Connected after the setup, so the count starts at 0 for the steps below.
  QObject::connect(f.page.get(), &HomePageModel::changed, [&changed] { ++changed; });
  EXPECT_EQ(f.page->phase(), QStringLiteral("disconnected"));
  EXPECT_TRUE(f.page->primaryCtaLabel().isEmpty());
  EXPECT_TRUE(f.page->heroDetailOverride().isEmpty());
  EXPECT_TRUE(f.page->hasBottomGroup());
  EXPECT_TRUE(f.page->orbActionEnabled());
  EXPECT_EQ(f.page->pageTitle(), QStringLiteral("Home"));
  f.page->orbAction();
  // The step runs as a task, so the scheduler is flushed before the counter is read.
  f.home.scheduler.flush();
  EXPECT_EQ(f.dispatched[A::connect], 1);

  // While connecting the location controls hold still.
  f.home.vm->updateSnapshot(snap(TunnelPhase::handshaking));
  // At least one, since a single snapshot may lead to more than one signal; how many is left open.
  EXPECT_GE(changed, 1);
  EXPECT_TRUE(f.page->connecting());
  EXPECT_FALSE(f.page->serverCardTappable());
  // The card stays focusable while it cannot be tapped, so keyboard focus is not lost in the
  // middle of a connect.
  EXPECT_TRUE(f.page->serverCardFocusable());
  EXPECT_FALSE(f.page->quickLocationsEnabled());
  // Called although the controls are disabled: the model itself has to refuse, not just the view.
  // The operation's count of 0 proves that nothing got through.
  f.page->selectQuickLocation(QStringLiteral("DE"));
  f.home.scheduler.flush();
  EXPECT_EQ(f.home.ops.quick.calls, 0);

  // A notification that changes nothing shown stays silent.
  const int before = changed;
  // The page compares what it would show with what it showed last and signals a difference only,
  // so a plain refresh leaves the count alone.
  f.page->refresh();
  EXPECT_EQ(changed, before);
}

// Connected through the person's own server, the band line names that
// server (never "Automatic") and follows a rename.
TEST(HomePageModelTest, TheBandLineNamesTheOwnServerAndFollowsARename) {
  PageFixture f;
  // With no own server and no connection the band starts out as automatic, the state the end of
  // this test returns to.
  EXPECT_TRUE(f.page->bandAutomatic());
  EXPECT_FALSE(f.page->bandPrivateServer());
  f.home.vm->updatePrivateServer(ownServerProfile("Lab server"));
  // The tunnel reports a bare address as the server's name. The saved profile has the same id,
  // "abc", so its name is the one to show.
  f.home.vm->updateSnapshot(connectedToOwnServer(QStringLiteral("203.0.113.10")));
  EXPECT_FALSE(f.page->bandAutomatic());
  EXPECT_TRUE(f.page->bandPrivateServer());
  EXPECT_EQ(f.page->bandPrimaryText(), QStringLiteral("Lab server"));
  // The country line and code are empty because an own server has no catalogue location to take
  // them from.
  EXPECT_EQ(f.page->bandSecondaryText(), QString());
  EXPECT_EQ(f.page->bandCountryCode(), QString());
  // The server card keeps the location block's texts.
  EXPECT_EQ(f.page->serverSubtitle(), QStringLiteral("Routes from configuration"));
  int changed = 0;
  QObject::connect(f.page.get(), &HomePageModel::changed, [&changed] { ++changed; });
  f.home.vm->updatePrivateServer(ownServerProfile("Office VPN"));
  // No new snapshot was sent, so the rename alone has to make the page signal.
  EXPECT_GE(changed, 1);
  EXPECT_EQ(f.page->bandPrimaryText(), QStringLiteral("Office VPN"));
  // Back to automatic choice once the own server is let go.
  f.home.vm->updatePrivateServer(nullptr);
  // Both sources have to let go: the profile was cleared above, and this snapshot no longer names
  // the own server.
  f.home.vm->updateSnapshot(snap(TunnelPhase::idle));
  EXPECT_TRUE(f.page->bandAutomatic());
  EXPECT_FALSE(f.page->bandPrivateServer());
}

// One presentation stays in place while the trial length changes from 1 to 0 to 21, so every
// change of wording here comes from the trial days or the language.
TEST(HomePageModelTest, ANeverSubscribedPersonIsOfferedTheTrialOrAPlan) {
  PageFixture f;
  f.neverSubscribed();
  f.present("access.expired", A::renewAccess, A::contactSupport);
  // A single day is worded as "24 hours"; longer trials are counted in days, as the 21 below
  // shows.
  f.home.vm->updateFreeTrialDays(1);
  EXPECT_EQ(f.page->heroTitle(), QStringLiteral("Try Quellmark"));
  EXPECT_EQ(f.page->heroActionHint(), QStringLiteral("24 hours free, no payment."));
  EXPECT_EQ(f.page->heroDetailOverride(), QStringLiteral("24 hours free, no payment."));
  EXPECT_EQ(f.page->primaryCtaLabel(), QStringLiteral("Try it free"));
  // Account attention hides the location controls, but the button keeps the
  // bottom group.
  EXPECT_TRUE(f.page->requiresAccountAttention());
  EXPECT_FALSE(f.page->locationControlsShown());
  EXPECT_TRUE(f.page->hasBottomGroup());
  EXPECT_FALSE(f.page->bandAllowed());
  // The button says "Try it free" but still runs the presentation's own step, `renewAccess`. Only
  // the words depend on the trial.
  f.page->primaryAction();
  f.home.scheduler.flush();
  EXPECT_EQ(f.dispatched[A::renewAccess], 1);

  // Zero days means no trial to offer, so the title, the hint and the button all turn to choosing
  // a plan.
  f.home.vm->updateFreeTrialDays(0);
  EXPECT_EQ(f.page->heroTitle(), QStringLiteral("Get a plan"));
  EXPECT_EQ(f.page->heroActionHint(),
            QStringLiteral("Choose a plan and protection turns on right away."));
  EXPECT_EQ(f.page->primaryCtaLabel(), QStringLiteral("Choose a plan"));

  // The language changes without a new presentation, so the page has to build its texts again from
  // what it already holds.
  f.home.vm->updateLocalizations(l10n::AppLocalizationsRu());
  // Russian uses the singular form for 21, as for 1, so this number catches a rule that treats
  // everything above 1 as plural.
  f.home.vm->updateFreeTrialDays(21);
  EXPECT_EQ(f.page->heroActionHint(), QStringLiteral("21 день бесплатно, без оплаты."));
  EXPECT_EQ(f.page->pageTitle(), QStringLiteral("Главная"));
  EXPECT_EQ(f.page->pauseLabel(), QStringLiteral("Пауза"));
}

TEST(HomePageModelTest, AccountAttentionWithoutACallToActionLeavesNoBottomGroup) {
  PageFixture f;
  f.neverSubscribed();
  // `wait` is a step the person cannot press, so it yields no button, and account attention
  // already hides the location controls. Nothing is left to fill the bottom group.
  f.present("access.checking", A::wait, A::contactSupport, CustomerProtectionState::notProtected);
  // Even an available inline list must not bring the location controls back while the account
  // needs attention.
  f.page->setInlineListAvailable(true);
  EXPECT_TRUE(f.page->primaryCtaLabel().isEmpty());
  EXPECT_FALSE(f.page->hasBottomGroup());
  EXPECT_FALSE(f.page->locationControlsShown());
  EXPECT_FALSE(f.page->bandAllowed());
}

// Runs the same pause twice, with and without a resume handler, so the handler is the only thing
// that can change the orb.
TEST(HomePageModelTest, APauseWithoutAResumeStepLeavesTheOrbIdle) {
  for (const bool withResume : {false, true}) {
    PageFixture f(withResume);
    // A pause reaches the page as an idle tunnel that carries the time protection comes back, not
    // as a phase of its own.
    f.home.vm->updateSnapshot(snap(TunnelPhase::idle, [](tunnel::TunnelSnapshot::Fields& s) {
      s.pauseUntilEpochMs = QDateTime(QDate(2026, 3, 1), QTime(14, 5)).toMSecsSinceEpoch();
    }));
    f.present("tunnel.paused", A::resume, std::nullopt, CustomerProtectionState::notProtected);
    EXPECT_EQ(f.page->orbActionEnabled(), withResume);
    EXPECT_TRUE(f.page->primaryCtaLabel().isEmpty());
    // Just the start of the hint is compared, which leaves the format of the clock time open.
    EXPECT_TRUE(f.page->heroActionHint().startsWith(QStringLiteral("Protection resumes at ")));
    // Pressed in both rounds: without a handler the press must do nothing, not merely look
    // disabled.
    f.page->orbAction();
    f.home.scheduler.flush();
    EXPECT_EQ(f.dispatched[A::resume], withResume ? 1 : 0);
  }
}

TEST(HomePageModelTest, PausingRunsOnlyWithMinutesChosenInTheSheet) {
  // What the sheet answers, how many sheets should have opened, and the minutes that should have
  // reached the pause operation.
  struct Row {
    std::optional<std::optional<int>> answer;
    int sheets;
    std::vector<int> paused;
  };
  // The first row sets the outer optional and leaves the inner one empty, meaning a sheet that was
  // shown and dismissed. A bare `std::nullopt` would leave the outer one unset instead.
  const Row rows[] = {
      {std::optional<int>(std::nullopt), 1, {}},
      {std::optional<int>(15), 1, {15}},
  };
  for (const Row& row : rows) {
    PageFixture f;
    f.sheetAnswer = row.answer;
    f.home.vm->updateSnapshot(snap(TunnelPhase::connected));
    // Checked first, because a page that cannot pause would open no sheet and the counts below
    // would fail without showing why.
    ASSERT_TRUE(f.page->canPause());
    f.page->requestPause();
    f.home.scheduler.flush();
    EXPECT_EQ(f.sheetsShown, row.sheets);
    EXPECT_EQ(f.home.ops.pause.minutes, row.paused);
  }
  // Not connected: no sheet at all.
  PageFixture idle;
  // An answer of 5 is ready, so a sheet opened by mistake would go on to pause. The count of 0
  // shows that the request is turned down before any sheet is asked for.
  idle.sheetAnswer = std::optional<int>(5);
  idle.page->requestPause();
  idle.home.scheduler.flush();
  EXPECT_EQ(idle.sheetsShown, 0);
}

// Buttons are activated by key, and the page looks the key up in what it shows at that moment. The
// view may therefore send a key it read earlier.
TEST(HomePageModelTest, ControlsRunTheStepsOfWhatIsShownNow) {
  PageFixture f;
  f.home.vm->updateSnapshot(snap(TunnelPhase::error));
  f.present("tunnel.error", A::retryConnection, A::openDiagnostics);
  QStringList keys;
  for (const QVariant& b : f.page->recoveryButtons())
    keys << b.toMap()[QStringLiteral("key")].toString();
  // The order counts as well as the set, since the view draws the buttons in this order.
  EXPECT_EQ(keys, (QStringList{"home.stopAfterFailure", "home.privateServers",
                               "home.secondaryRecoveryAction", "home.recovery.status",
                               "home.recovery.support"}));
  // The key names a place, not a step: the presentation's secondary action, here
  // `openDiagnostics`, decides what runs.
  f.page->activateRecoveryButton(QStringLiteral("home.secondaryRecoveryAction"));
  f.page->activateRecoveryButton(QStringLiteral("home.stopAfterFailure"));
  f.home.scheduler.flush();
  EXPECT_EQ(f.dispatched[A::openDiagnostics], 1);
  EXPECT_EQ(f.dispatched[A::disconnect], 1);
  // Once the tunnel left the error, its stop button is gone and does nothing.
  f.home.vm->updateSnapshot(snap(TunnelPhase::idle));
  f.page->activateRecoveryButton(QStringLiteral("home.stopAfterFailure"));
  f.home.scheduler.flush();
  // Still 1 from the earlier press, so the stale key ran nothing.
  EXPECT_EQ(f.dispatched[A::disconnect], 1);
  // The presentation was not replaced when the tunnel went idle, so retrying is still the primary
  // step. The expected text comes from the same function that names the actions, which ties this
  // line to the action and not to its wording.
  EXPECT_EQ(f.page->primaryCtaLabel(), product_truth::localizedCustomerRecoveryAction(
                                           f.home.vm->localizations(), A::retryConnection));
  // Without a dispatcher nothing runs and nothing is offered.
  f.page->setDispatcher(nullptr);
  EXPECT_FALSE(f.page->orbActionEnabled());
  EXPECT_TRUE(f.page->primaryCtaLabel().isEmpty());
  f.page->primaryAction();
  f.home.scheduler.flush();
  // The primary step was never pressed while a dispatcher was set, so any count here would come
  // from the press just made.
  EXPECT_EQ(f.dispatched[A::retryConnection], 0);
}

// The tunnel service stops under a connect: the tunnel's snapshot and the
// customer state built from it reach the page one after the other, in
// either order. The service notice and the hero's title speak of the same
// state in every update the page shows; the notice never sits under a
// title still saying "Connecting…".
TEST(HomePageModelTest, TheServiceNoticeAndTheHeroTitleChangeInTheSameUpdate) {
  namespace pt = product_truth;
  // A signed-in person with a verified, active plan, so no account matter can take the title or
  // the button away from the tunnel error.
  session::SessionState session;
  session.status = session::SessionStatus::authenticated;
  subscription::SubscriptionSnapshot plan;
  plan.verified = true;
  plan.status = subscription::SubscriptionStatus::active;
  plan.canConnect = true;
  const auto starting = snap(TunnelPhase::startingHost);
  // The general error code says the engine crashed; the raw code is what points to the service,
  // and both are set as the tunnel would report them.
  const auto stopped = snap(TunnelPhase::error, [](auto& s) {
    s.lastErrorCode = tunnel::TunnelErrorCode::engineCrashed;
    s.rawLastErrorCode = QStringLiteral("service_unavailable");
  });
  const QString notice = QStringLiteral("The VPN service isn’t running");
  const QString noticeTitle = QStringLiteral("The VPN service isn’t running");
  // Both orders run in full with a fresh fixture, because either update may reach the page first.
  for (const bool snapshotFirst : {true, false}) {
    SCOPED_TRACE(snapshotFirst ? "the snapshot first" : "the customer state first");
    PageFixture f;
    HomeViewModel& vm = *f.home.vm;
    vm.updateSubscriptionSnapshot(plan);
    // As the route delivers the customer state: built from the same inputs.
    const auto deliverState = [&](const tunnel::TunnelSnapshot& tunnel) {
      // The inputs hold pointers, so the session, the plan and the tunnel snapshot must live until
      // the state has been worked out from them below.
      pt::CanonicalCustomerInputs in;
      in.platformLabel = QStringLiteral("windows");
      in.session = &session;
      in.subscription = &plan;
      in.tunnelSnapshot = &tunnel;
      auto state = std::make_shared<const pt::CanonicalCustomerState>(
          pt::canonicalCustomerStateFromAuthoritativeInputs(in));
      vm.updateCanonicalCustomerState(state,
                                      std::make_shared<const pt::CanonicalCustomerPresentation>(
                                          pt::resolveCanonicalCustomerPresentation(*state)));
    };
    // One change of the tunnel becomes two updates to the view model. Between them the two halves
    // disagree, and that moment is what this test is about.
    const auto deliver = [&](const tunnel::TunnelSnapshot& tunnel) {
      if (snapshotFirst) vm.updateSnapshot(tunnel);
      deliverState(tunnel);
      if (!snapshotFirst) vm.updateSnapshot(tunnel);
    };
    deliver(snap(TunnelPhase::idle));
    // Holding the connect open keeps the attempt in flight, so the title really is "Connecting…"
    // when the service stops.
    auto connect = f.home.ops.connect.hangNext();
    testing::start(vm.connect());
    deliver(starting);
    EXPECT_EQ(f.page->heroTitle().toStdString(), "Connecting…");
    EXPECT_FALSE(f.page->bannerText().contains(notice));

    QStringList shown;
    // Looks at the page on every signal, not just at the end, so a mismatch that lasts for a
    // single update is caught. The texts seen so far are kept and printed with a failure to show
    // the order they came in.
    QObject::connect(f.page.get(), &HomePageModel::changed, [&] {
      shown << f.page->heroTitle() + QStringLiteral(" / ") + f.page->bannerText();
      if (f.page->bannerText().contains(notice)) {
        EXPECT_EQ(f.page->heroTitle().toStdString(), noticeTitle.toStdString())
            << shown.join(u'\n').toStdString();
      }
    });
    deliver(stopped);
    // Released after the stopped state has been delivered, so the waiting connect can finish
    // before the fixture goes away.
    connect.setValue();
    EXPECT_TRUE(f.page->bannerText().startsWith(notice)) << shown.join(u'\n').toStdString();
    // The notice offers no action of its own here, so the same fix is not shown twice.
    EXPECT_EQ(f.page->bannerActionLabel(), QString()) << "the call to action owns the fix";
    EXPECT_EQ(f.page->primaryCtaLabel().toStdString(), "Fix it");
    EXPECT_EQ(f.page->heroTitle().toStdString(), noticeTitle.toStdString());
  }
}

// The tunnel service stopped under a connected client on Windows: the
// hero's title, its detail and the service notice all name the stopped
// service, and "Fix it" is the way on, in English and in Russian. The
// notice's words agree with its action and say no connect failed; it ends
// with the detail, which the hero then leaves to it.
TEST(HomePageModelTest, TheStoppedServiceIsNamedByTheTitleTheDetailAndTheNotice) {
  namespace pt = product_truth;
  session::SessionState session;
  session.status = session::SessionStatus::authenticated;
  subscription::SubscriptionSnapshot plan;
  plan.verified = true;
  plan.status = subscription::SubscriptionStatus::active;
  plan.canConnect = true;
  // The raw code differs from the one in the test before, yet the English title is the same: both
  // mean a service that is not running.
  const auto stopped = snap(TunnelPhase::error, [](auto& s) {
    s.lastErrorCode = tunnel::TunnelErrorCode::engineCrashed;
    s.rawLastErrorCode = QStringLiteral("service_not_running");
  });
  struct Case {
    bool russian;
    const char* title;
    const char* detail;
    const char* notice;
    const char* fix;
  };
  // The notice is the title, a full stop and the detail joined together. "The VPN service isn’t
  // running" and "The connection service isn’t running. Tap Fix it." give the full English text,
  // and the Russian row is built the same way.
  const Case cases[] = {
      {false, "The VPN service isn’t running", "The connection service isn’t running. Tap Fix it.",
       "The VPN service isn’t running. The connection service isn’t running. Tap Fix it.",
       "Fix it"},
      {true, "Служба VPN не запущена", "Служба подключения не запущена. Нажмите «Исправить».",
       "Служба VPN не запущена. Служба подключения не запущена. Нажмите «Исправить».", "Исправить"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.russian ? "ru" : "en");
    PageFixture f;
    HomeViewModel& vm = *f.home.vm;
    // Set before any state arrives, so all the texts compared below are built in the language of
    // the case.
    if (c.russian) vm.updateLocalizations(l10n::AppLocalizationsRu());
    vm.updateSubscriptionSnapshot(plan);
    // No connect is started in this test, so the error stands for a service lost under a running
    // connection and the notice must not speak of a failed attempt.
    vm.updateSnapshot(stopped);
    pt::CanonicalCustomerInputs in;
    in.platformLabel = QStringLiteral("windows");
    in.session = &session;
    in.subscription = &plan;
    in.tunnelSnapshot = &stopped;
    auto state = std::make_shared<const pt::CanonicalCustomerState>(
        pt::canonicalCustomerStateFromAuthoritativeInputs(in));
    vm.updateCanonicalCustomerState(state,
                                    std::make_shared<const pt::CanonicalCustomerPresentation>(
                                        pt::resolveCanonicalCustomerPresentation(*state)));
    EXPECT_EQ(f.page->heroTitle(), QString::fromUtf8(c.title));
    EXPECT_EQ(f.page->heroDetail(), QString::fromUtf8(c.detail));
    EXPECT_EQ(f.page->bannerText(), QString::fromUtf8(c.notice));
    // The view leaves out a detail that the notice already ends with. That relies on the two texts
    // matching exactly, so a change to one of them has to be made in both.
    EXPECT_TRUE(f.page->bannerText().endsWith(QStringLiteral(". ") + f.page->heroDetailOverride()));
    EXPECT_EQ(f.page->primaryCtaLabel(), QString::fromUtf8(c.fix));
  }
}

}  // namespace
}  // namespace qm::client::vpn
