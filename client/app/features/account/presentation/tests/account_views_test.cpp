// The account page over real view models and the devices sheet over its
// real object, offscreen: each state draws its own content, and the pictures
// of docs/screenshots/account/ are written when QM_SCREENSHOT_DIR names that
// folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/features/account/application/account_view_model.hpp"
#include "client/app/features/account/application/account_view_model_object.hpp"
#include "client/app/features/account/presentation/tests/devices_qml_fixture.hpp"
#include "client/app/features/plans/application/no_subscription_handoff.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/app/l10n/localization_object.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/qml_harness.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::account {
namespace {

using qm::client::testing::findShownItem;
using qm::client::testing::keepScreenshot;
using qm::client::testing::QmlHarness;
using std::chrono::days;
using std::chrono::hours;
using subscription::SubscriptionSnapshot;
using subscription::SubscriptionStatus;

// The directory comes from the build as a string literal and is joined to the file name at compile
// time. It has to be a plain local path, as fromLocalFile adds the scheme itself.
const QUrl kHost = QUrl::fromLocalFile(QStringLiteral(QM_ACCOUNT_VIEW_DIR "/AccountViewsHost.qml"));
// 16 January 2027, 11:00 UTC. The scheduler starts here and the subscription dates are counted
// from it, so the drawn dates and remaining days are the same on each run.
const Scheduler::TimePoint kNow =
    std::chrono::sys_days{std::chrono::year{2027} / 1 / 16} + hours{11};

// The desktop frame's header over the account tab: its title and subtitle.
QVariantMap accountFrame(bool russian) {
  QVariantMap frame;
  frame[QStringLiteral("title")] = russian ? QStringLiteral("Аккаунт") : QStringLiteral("Account");
  frame[QStringLiteral("subtitle")] = russian ? QStringLiteral("Подписка, устройства и поддержка")
                                              : QStringLiteral("Plan, devices and support");
  return frame;
}

// Rounds down to whole microseconds, the precision the snapshots use, whatever the scheduler's
// clock resolution is.
UtcMicros at(Scheduler::TimePoint t) {
  return std::chrono::floor<std::chrono::microseconds>(t);
}

// A plan 60 days into its 90: from 17 November 2026 to 15 February 2027 with the fixed time above.
// Two of five places are taken, which agrees with the two devices the active state puts in its
// account.
SubscriptionSnapshot active() {
  SubscriptionSnapshot s;
  s.verified = true;
  s.status = SubscriptionStatus::active;
  s.planCode = QStringLiteral("m3");
  s.canConnect = true;
  s.startedAt = at(kNow - days{60});
  s.expiresAt = at(kNow + days{30});
  s.deviceLimit = 5;
  s.activeDeviceCount = 2;
  return s;
}

// Puts each device in both lists under the same ids, c0 with d0, c1 with d1 and so on, so the
// inventory and the sessions agree. No current device is named; the device limit state adds that,
// and the mismatch it needs, itself.
AccountSnapshot accountWith(int devices) {
  AccountSnapshot a;
  a.userId = QStringLiteral("u1");
  a.email = QStringLiteral("alex@example.com");
  for (int i = 0; i < devices; ++i) {
    DeviceSnapshot d;
    d.clientDeviceId = QStringLiteral("c%1").arg(i);
    d.deviceId = QStringLiteral("d%1").arg(i);
    a.devices.append(d);
    a.sessionDevices.append(d);
  }
  return a;
}

enum class State { active, noPlan, deviceLimit };

// One picture and its two checks. `name` is both the label in failure messages and the name of the
// screenshot; `shows` and `hides` are the names that findShownItem looks up.
struct Shot {
  const char* name;
  State state;
  const char* language;
  bool withSheet;
  // Shown in this state; hidden in it.
  const char* shows;
  const char* hides;
};

class AccountViews : public ::testing::Test {
 public:
  // Nothing here advances the virtual clock, so the models stay at kNow however long the real
  // waits in the test take.
  AccountViews() : scheduler_(kNow) {}

  // Builds a real view model from inputs that differ only by state, then gives it the texts of the
  // language. The referral code is set for all the states.
  std::shared_ptr<AccountViewModel> modelFor(State state, bool russian) {
    AccountViewModelInputs inputs;
    inputs.referralCode = QStringLiteral("QMDEV1");
    switch (state) {
      case State::active:
        inputs.subscription = active();
        inputs.account = accountWith(2);
        break;
      // The subscription is verified and expired, with no plan code or dates, and the account
      // still has one device. So the page has to choose its content by the subscription, not by an
      // empty account.
      case State::noPlan: {
        SubscriptionSnapshot s;
        s.verified = true;
        s.status = SubscriptionStatus::expired;
        inputs.subscription = s;
        inputs.account = accountWith(1);
        break;
      }
      case State::deviceLimit: {
        // Three places on the hardware inventory, none of them this device.
        auto s = active();
        // All three places are taken: 3 of 3, by c0, c1 and c2. canConnect stays true from
        // active(), so these inputs express the limit through the counts and the device lists
        // alone.
        s.deviceLimit = 3;
        s.activeDeviceCount = 3;
        auto a = accountWith(3);
        a.deviceInventorySource = DeviceInventorySource::panelHardwareId;
        DeviceSnapshot self;
        self.clientDeviceId = QStringLiteral("this");
        self.deviceId = QStringLiteral("hw-this");
        // Added to the sessions only. currentDeviceId below refers to this entry by its
        // clientDeviceId, "this", so a search finds the device among the sessions but not in the
        // inventory; adding it to `devices` too would undo the state.
        a.sessionDevices.append(self);
        a.currentDeviceId = QStringLiteral("this");
        inputs.subscription = s;
        inputs.account = a;
        break;
      }
    }
    auto vm = std::make_shared<AccountViewModel>(std::move(inputs), scheduler_);
    vm->updateLocalizations(
        l10n::lookupAppLocalizations(russian ? QStringLiteral("ru") : QStringLiteral("en")));
    return vm;
  }

  // The no-subscription texts are set only for the state without a plan. In the other states the
  // keys are absent, which QML reads as undefined, so bindings to them have to cope with that.
  QVariantMap flagsFor(State state, bool russian) {
    QVariantMap flags;
    flags[QStringLiteral("showRenew")] = state != State::noPlan;
    if (state == State::noPlan) {
      const QString domain = QString::fromUtf8(
          build::kClientWebDomain.data(), static_cast<qsizetype>(build::kClientWebDomain.size()));
      bootstrap::AppEnvironmentValues values;
      values.apiBaseUrl = QStringLiteral("https://api.") + domain;
      values.webBaseUrl = QStringLiteral("https://") + domain;
      const auto contract = product_truth::CompiledClientProductContract::resolve(
          product_truth::ClientDistributionChannel::windowsDirect,
          product_truth::ClientProductMarket::global,
          product_truth::ClientProductPlatform::windows);
      // The texts come from the real hand-off resolver, with all three rights granted and the
      // Windows contract, so the picture shows the wording the app itself would choose.
      const auto handoff = resolveNoSubscriptionHandoff(
          QStringLiteral("windows"), {true, true, true},
          bootstrap::AppEnvironment::fromValues(values),
          &l10n::lookupAppLocalizations(russian ? QStringLiteral("ru") : QStringLiteral("en")),
          contract);
      flags[QStringLiteral("noSubscriptionTitle")] = handoff.title;
      flags[QStringLiteral("noSubscriptionBody")] = handoff.body;
      flags[QStringLiteral("noSubscriptionActionLabel")] = handoff.actionLabel;
    }
    return flags;
  }

  void keep(QmlHarness& h, const char* name) {
    keepScreenshot(h.grab(), QString::fromLatin1(name));
  }

  VirtualScheduler scheduler_;
};

TEST_F(AccountViews, EachStateDrawsItsOwnContent) {
  // The rows also check each other: the status banner is required at the device limit and
  // forbidden for an active plan. The sheet row uses the "full" scenario, where no place is free,
  // so the button that connects this device has to stay hidden.
  const Shot shots[] = {
      {"active_en", State::active, "en", false, "account.subscription", "account.noSubscription"},
      {"no_plan_en", State::noPlan, "en", false, "account.noSubscription.primary",
       "account.subscription"},
      {"device_limit_en", State::deviceLimit, "en", false, "account.statusBanner",
       "account.noSubscription"},
      {"devices_sheet_en", State::deviceLimit, "en", true, "devices.hint", "devices.connectHere"},
      {"active_ru", State::active, "ru", false, "account.referral", "account.statusBanner"},
  };
  for (const Shot& shot : shots) {
    SCOPED_TRACE(shot.name);
    const QString language = QString::fromLatin1(shot.language);
    const bool russian = language == u"ru";
    l10n::LocalizationObject l10n(language);
    AccountViewModelObject model(modelFor(shot.state, russian), nullptr);
    // The model lives on the stack, so the QML engine must not take it over and delete it.
    QQmlEngine::setObjectOwnership(&model, QQmlEngine::CppOwnership);
    testing::DevicesQmlFixture devices;
    // Without a sheet the pointer is null, and the host gets a null devicesSheet. Otherwise the
    // fixture above owns the object, and the pointer is good until that fixture goes at the end of
    // this round.
    QObject* sheet = shot.withSheet ? devices.makeSheet(QStringLiteral("full"), true, language,
                                                        /*withChangePlan=*/true)
                                    : nullptr;
    // Made last, so that the page goes before the objects it reads.
    QmlHarness h(QSize(1040, 720));
    QQmlContext* context = h.engine().rootContext();
    // The context properties are set before the load, since the bindings read these names as soon
    // as the page is created.
    context->setContextProperty(QStringLiteral("appLocalizations"), &l10n);
    context->setContextProperty(QStringLiteral("accountFrame"), accountFrame(russian));
    context->setContextProperty(QStringLiteral("accountModel"), &model);
    context->setContextProperty(QStringLiteral("accountPageFlags"), flagsFor(shot.state, russian));
    context->setContextProperty(QStringLiteral("devicesSheet"), sheet);
    // The lines below need the root item, so a failed load ends the whole test here, along with
    // the rows still to come.
    ASSERT_TRUE(h.load(kHost)) << h.errors().toStdString();
    h.root()->setSize(QSizeF(1040, 720));
    QTest::qWait(600);  // the progress bar's animation
    // Waits for one more frame after the animation, so the checks and the picture see the settled
    // page.
    ASSERT_TRUE(h.awaitFrame());
    EXPECT_NE(findShownItem(h.root(), QString::fromLatin1(shot.shows)), nullptr) << shot.shows;
    EXPECT_EQ(findShownItem(h.root(), QString::fromLatin1(shot.hides)), nullptr) << shot.hides;
    // Reached even when a check above has failed, as those are EXPECTs, so the picture of a wrong
    // state is still there to look at.
    keep(h, shot.name);
  }
}

}  // namespace
}  // namespace qm::client::account
