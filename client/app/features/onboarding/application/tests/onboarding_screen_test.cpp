// The onboarding screen's state and handlers on scripted actions and
// virtual time: busy flags, the automatic development sign-in, the browser
// device-limit card against transient messages, the cards' texts and the
// Russian plural table.

#include "client/app/features/onboarding/application/onboarding_screen.hpp"

#include <gtest/gtest.h>

#include <QVariantList>

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::onboarding {
namespace {

using namespace std::chrono_literals;
using qm::client::testing::drainEvents;
using qm::client::testing::runTask;

// An action that counts its runs and ends when the test says so.
struct ScriptedAction {
  // Goes up when the action is called, not when its task is awaited, so the busy-flag checks count
  // a start even if the run never ends.
  int runs = 0;
  // Null until the first run and replaced by each later one. succeed() and fail() therefore settle
  // only the latest run and need at least one run before them.
  std::shared_ptr<SharedResult<void>> pending;

  // The callback keeps a pointer to this struct, so the struct has to stay in place and outlive
  // any model that holds the action.
  OnboardingAction action() {
    // Plain: get()'s task holds the result's state itself.
    return [this] {
      ++runs;
      pending = std::make_shared<SharedResult<void>>();
      return pending->get();
    };
  }
  // Both endings drain the event loop after settling the result, so whatever the waiting handler
  // has queued is done before the test's next expectation.
  void succeed() {
    pending->setValue();
    drainEvents();
  }
  void fail(std::exception_ptr error) {
    pending->setException(std::move(error));
    drainEvents();
  }
};

// A device-limit reply that agrees with itself: the limit is 2 and two devices are listed. %3
// stands outside quotes because it becomes a JSON boolean, while %2 is filled inside a string.
const char kLimitBody[] =
    R"({"code":"DEVICE_LIMIT_EXCEEDED","device_limit":2,"over_limit_by":%1,"active_devices":[)"
    R"({"device_id":"a","platform":"windows","device_name":"Desk","last_seen_at":"2026-01-02T03:04:05Z"},)"
    R"({"device_id":"b","platform":"android","device_name":"Phone","last_seen_at":"2026-01-02T03:04:05Z"}],)"
    R"("recovery":{"action":"%2","account_path":"/account/devices","retry_supported":%3}})";

// The defaults describe an account exactly at its limit, with device management and retry both
// offered. Tests change one argument to switch off a button or to go over the limit.
std::exception_ptr limitError(int overLimitBy = 0, bool manage = true, bool retry = true) {
  // Each arg() call fills the lowest-numbered marker still left, so the calls must stay in the
  // order %1, %2, %3.
  const QString body = QString::fromLatin1(kLimitBody)
                           .arg(overLimitBy)
                           .arg(manage ? QStringLiteral("MANAGE_DEVICES") : QStringLiteral("NONE"))
                           .arg(retry ? QStringLiteral("true") : QStringLiteral("false"));
  return std::make_exception_ptr(network::ControlPlaneException(409, body));
}

// Holds everything the model's callbacks write to. The callbacks and the signal connection capture
// its address, so a test declares the fixture before the model and the model is destroyed first.
struct ScreenFixture {
  // Time moves only when a test calls advance(), which lets the 500 ms delay be checked to the
  // millisecond without real waiting.
  VirtualScheduler scheduler;
  ScriptedAction browser;
  ScriptedAction dev;
  ScriptedAction shortcut;
  ScriptedAction manage;
  int accepted = 0;
  // Keeps the messages in order of emission, so a test can check that a message came once, or that
  // none came, as well as its text.
  std::vector<QString> transients;

  // Wires the browser, device-management and activation callbacks. The dev and shortcut actions
  // are left unset, and a test that needs one assigns it before calling make().
  OnboardingScreenInputs inputs(
      session::ClientFirstRunStep step = session::ClientFirstRunStep::access) {
    OnboardingScreenInputs in;
    in.step = step;
    in.onAcceptVpnDisclosure = [this]() -> QCoro::Task<void> {
      ++accepted;
      co_return;
    };
    in.onBrowserSignIn = browser.action();
    in.onOpenDeviceManagement = manage.action();
    // Succeeds at once, for tests that don't look at activation. The device-limit rows test
    // replaces it with a result it can hold open.
    in.onActivate = [](ActivationSubmissionRequest) -> QCoro::Task<ActivationSubmissionResult> {
      co_return ActivationSubmissionResult{ActivationSubmissionStatus::success, std::nullopt,
                                           std::nullopt};
    };
    in.onActivateId = 1;
    in.devSignInLabel = QStringLiteral("Dev sign-in");
    return in;
  }

  // The last constructor argument is the contact name that turns up in texts such as "write to
  // @bot". The connection is made before the model is returned, so no message sent by a later
  // handler is missed.
  std::unique_ptr<OnboardingScreenModel> make(OnboardingScreenInputs in, bool russian = false) {
    auto model = std::make_unique<OnboardingScreenModel>(std::move(in), scheduler, russian,
                                                         QStringLiteral("@bot"));
    QObject::connect(model.get(), &OnboardingScreenModel::transientMessage,
                     [this](const QString& text) { transients.push_back(text); });
    return model;
  }
};

// An error ends either as a card, as a transient message or, for a cancellation, as nothing at
// all. A device-limit code alone is not enough for the card: without device_limit in the body the
// model falls back to a message that names the error code.
TEST(OnboardingScreenTest, BrowserSignInOutcomes) {
  struct Case {
    const char* name;
    // Null stands for success, and the loop below chooses between succeed() and fail() by it.
    std::exception_ptr error;
    bool card;
    const char* transient;  // null: none
  };
  const Case cases[] = {
      {"success", nullptr, false, nullptr},
      {"coherent device limit", limitError(), true, nullptr},
      {"device limit without device_limit",
       std::make_exception_ptr(network::ControlPlaneException(
           409, QStringLiteral(R"({"code":"DEVICE_LIMIT_EXCEEDED"})"))),
       false,
       "Device limit reached. Free a slot in Account or write to @bot. Error code: "
       "DEVICE_LIMIT_EXCEEDED."},
      {"cancelled", std::make_exception_ptr(session::BrowserAuthCancelledException()), false,
       nullptr},
      {"time-out", std::make_exception_ptr(session::BrowserAuthTimeoutException()), false,
       "No connection to the server. Check your internet."},
      {"other", std::make_exception_ptr(StateError(QStringLiteral("x"))), false,
       "Something went wrong. Try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps the run count and the messages of one outcome out of the
    // next.
    ScreenFixture f;
    auto model = f.make(f.inputs());
    model->browserSignIn();
    model->browserSignIn();  // a second press while the first runs starts nothing
    EXPECT_EQ(f.browser.runs, 1);
    EXPECT_TRUE(model->browserSignInInProgress());
    if (c.error) {
      f.browser.fail(c.error);
    } else {
      f.browser.succeed();
    }
    EXPECT_FALSE(model->browserSignInInProgress());
    // The typed state and the map made for the view must agree: both present or both empty.
    EXPECT_EQ(model->browserDeviceLimitState().has_value(), c.card);
    EXPECT_EQ(!model->browserDeviceLimit().isEmpty(), c.card);
    if (c.transient) {
      // Asserts rather than expects, because the next line indexes the vector.
      ASSERT_EQ(f.transients.size(), 1u);
      EXPECT_EQ(f.transients[0], QString::fromUtf8(c.transient));
    } else {
      EXPECT_TRUE(f.transients.empty());
    }
  }
}

// The error arrives through the inputs rather than from a press, so the label and the text change
// only with update().
TEST(OnboardingScreenTest, ASignInErrorRenamesTheButtonAndShowsItsText) {
  ScreenFixture f;
  auto in = f.inputs();
  // Passed by copy, so the same inputs can be altered below and handed to update().
  auto model = f.make(in);
  EXPECT_EQ(model->browserButtonLabel(), QStringLiteral("Sign in or create account"));
  EXPECT_EQ(model->signInErrorText(), QString());
  in.signInError = std::make_exception_ptr(session::BrowserAuthTimeoutException());
  model->update(in);
  EXPECT_EQ(model->browserButtonLabel(), QStringLiteral("Try signing in again"));
  EXPECT_EQ(model->signInErrorText(),
            QStringLiteral("No connection to the server. Check your internet."));
  // The browser card comes with the error text (the view puts the text above it).
  model->browserSignIn();
  // The limit error from the press does not clear the error given by the inputs. Both are shown
  // together.
  f.browser.fail(limitError());
  EXPECT_FALSE(model->browserDeviceLimit().isEmpty());
  EXPECT_FALSE(model->signInErrorText().isEmpty());
}

// Three runs of the timer: it fires once and never again after a failure, a browser press stops
// it, and inputs that withdraw the request stop it.
TEST(OnboardingScreenTest, AutomaticDevSignInRunsOnceAfter500msAndABrowserPressCancelsIt) {
  {
    ScreenFixture f;
    auto in = f.inputs();
    in.onQuickDevSignIn = f.dev.action();
    in.onShortcutSignIn = f.shortcut.action();
    in.autoDevSignIn = true;
    auto model = f.make(in);
    EXPECT_EQ(model->devButtonLabel(), QStringLiteral("Automatic developer sign-in"));
    // One millisecond short of the delay. The update() below comes at 499 ms, so if it armed the
    // timer afresh, the sign-in would move to 999 ms and the check after the next 1 ms would find
    // no run.
    f.scheduler.advance(499ms);
    EXPECT_EQ(f.shortcut.runs, 0);
    model->update(in);  // a rebuild arms nothing again
    f.scheduler.advance(1ms);
    drainEvents();
    EXPECT_EQ(f.shortcut.runs, 1);
    // With both callbacks set, the automatic sign-in takes the shortcut and leaves the quick one
    // alone.
    EXPECT_EQ(f.dev.runs, 0);
    EXPECT_EQ(model->devButtonLabel(), QStringLiteral("Signing in…"));
    f.shortcut.fail(std::make_exception_ptr(StateError(QStringLiteral("no"))));
    EXPECT_EQ(model->devButtonLabel(), QStringLiteral("Developer sign-in failed"));
    EXPECT_EQ(f.transients,
              std::vector<QString>{QStringLiteral("Something went wrong. Try again.")});
    // autoDevSignIn is still true here, so only the model's own memory of the first attempt
    // prevents another one, both as time passes and after a rebuild.
    f.scheduler.advance(10s);
    model->update(in);
    f.scheduler.advance(10s);
    drainEvents();
    EXPECT_EQ(f.shortcut.runs, 1);
  }
  {
    ScreenFixture f;
    auto in = f.inputs();
    in.onQuickDevSignIn = f.dev.action();
    in.autoDevSignIn = true;
    auto model = f.make(in);
    // The press comes at 200 ms and the clock then runs to 1200 ms, well past 500, so a timer that
    // was still armed would have fired.
    f.scheduler.advance(200ms);
    model->browserSignIn();
    f.scheduler.advance(1s);
    drainEvents();
    EXPECT_EQ(f.browser.runs, 1);
    EXPECT_EQ(f.dev.runs, 0);
    // While the browser sign-in runs, the development button does nothing.
    model->quickDevSignIn();
    EXPECT_EQ(f.dev.runs, 0);
    f.browser.succeed();
    // The same call now starts a run, which shows that the running browser sign-in had blocked it
    // and that cancelling the timer does not disable the button.
    model->quickDevSignIn();
    EXPECT_EQ(f.dev.runs, 1);
    f.dev.succeed();
  }
  {
    // A session restored while the timer runs (the page stops asking for
    // the automatic sign-in) is not signed in again.
    ScreenFixture f;
    auto in = f.inputs(session::ClientFirstRunStep::vpnDisclosure);
    in.onShortcutSignIn = f.shortcut.action();
    in.autoDevSignIn = true;
    auto model = f.make(in);
    f.scheduler.advance(200ms);
    in.autoDevSignIn = false;
    model->update(in);
    // Brings the clock to 1200 ms, again past the point where the timer was due.
    f.scheduler.advance(1s);
    drainEvents();
    EXPECT_EQ(f.shortcut.runs, 0);
  }
}

// The flags of the card come from the recovery part of the error body: the action decides
// canManageDevices, and retry_supported decides retrySupported.
TEST(OnboardingScreenTest, BrowserDeviceLimitCardButtons) {
  struct Case {
    bool manage;
    bool retry;
  };
  for (const Case c : {Case{true, true}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.manage << c.retry);
    ScreenFixture f;
    auto model = f.make(f.inputs());
    model->browserSignIn();
    f.browser.fail(limitError(0, c.manage, c.retry));
    const QVariantMap card = model->browserDeviceLimit();
    EXPECT_EQ(card.value(QStringLiteral("canManageDevices")).toBool(), c.manage);
    EXPECT_EQ(card.value(QStringLiteral("retrySupported")).toBool(), c.retry);
    // Both numbers come from the body: two active devices against a device_limit of 2.
    EXPECT_EQ(card.value(QStringLiteral("count")).toString(),
              QStringLiteral("2 of 2 devices in use."));
  }
  // Opening the device page shows "Opening…"; a failure a transient message.
  ScreenFixture f;
  auto model = f.make(f.inputs());
  model->browserSignIn();
  f.browser.fail(limitError());
  model->manageDevices();
  // The second press finds the first still pending and starts nothing, as with the browser button.
  model->manageDevices();
  EXPECT_EQ(f.manage.runs, 1);
  EXPECT_EQ(model->browserDeviceLimit().value(QStringLiteral("manageLabel")).toString(),
            QStringLiteral("Opening…"));
  f.manage.fail(
      std::make_exception_ptr(StateError(QStringLiteral("device_management_url_unavailable"))));
  EXPECT_FALSE(model->manageDevicesInProgress());
  // The list holds this one message only, so the device-limit error before it was shown by the
  // card and sent no transient message.
  EXPECT_EQ(f.transients, std::vector<QString>{QStringLiteral(
                              "Couldn’t open device management. Try again or contact support.")});
  // A later successful sign-in removes the card.
  model->browserSignIn();
  f.browser.succeed();
  EXPECT_TRUE(model->browserDeviceLimit().isEmpty());
}

// Follows one code through two device-limit replies: the first lists the devices with a replace
// button each, and the second, over the limit, takes the rows away.
TEST(OnboardingScreenTest, ActivationDeviceLimitRowsAndReplace) {
  ScreenFixture f;
  auto in = f.inputs();
  auto pending = std::make_shared<SharedResult<ActivationSubmissionResult>>();
  // Captures the pointer by reference and renews it on each call, so the test always settles the
  // latest submission. The model is declared after pending and is gone before it.
  in.onActivate = [&pending](ActivationSubmissionRequest) {
    pending = std::make_shared<SharedResult<ActivationSubmissionResult>>();
    return pending->get();
  };
  auto model = f.make(in);
  model->showCodeCard();
  model->codeEdited(QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD"));
  model->submitCode();
  EXPECT_EQ(model->activateButtonLabel(), QStringLiteral("Checking code…"));
  // The limit travels as an ordinary result, not as an exception. mapActivationError() makes that
  // result from the same error the browser tests throw.
  pending->setValue(mapActivationError(limitError(0)));
  drainEvents();
  QVariantMap list = model->activationDeviceLimit();
  QVariantList rows = list.value(QStringLiteral("devices")).toList();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].toMap().value(QStringLiteral("label")).toString(),
            QStringLiteral("Desk · windows"));
  // A device limit is no fault of the code, so the code field shows no error beside the list.
  EXPECT_EQ(model->codeErrorText(), QString());
  // "b" is the id of the second device in the body. The replacement calls onActivate again and so
  // puts a new unsettled result in pending.
  model->replaceDevice(QStringLiteral("b"));
  list = model->activationDeviceLimit();
  EXPECT_TRUE(list.value(QStringLiteral("busy")).toBool());
  // The rows share one busy state: "Desk" reads "Replacing…" too, although only "b" was chosen.
  for (const QVariant& row : list.value(QStringLiteral("devices")).toList()) {
    EXPECT_EQ(row.toMap().value(QStringLiteral("buttonLabel")).toString(),
              QStringLiteral("Replacing…"));
  }
  // With over-limit 2 the rows are hidden and the over-limit line shows.
  pending->setValue(mapActivationError(limitError(2)));
  drainEvents();
  list = model->activationDeviceLimit();
  EXPECT_TRUE(list.value(QStringLiteral("devices")).toList().isEmpty());
  EXPECT_EQ(list.value(QStringLiteral("hint")).toString(),
            QStringLiteral("Device limit exceeded by 2. Replace a device below or free a slot in "
                           "Account."));
}

// An empty confirmation is treated as a submission and gets the usual validation error. It is not
// ignored as if the dialog had been closed.
TEST(OnboardingScreenTest, TheTvDialogConfirmedEmptySubmitsTheEmptyCode) {
  ScreenFixture f;
  auto in = f.inputs();
  in.tvMode = true;
  auto model = f.make(in);
  // In TV mode the code entry is there from the start, with no showCodeCard() call.
  EXPECT_TRUE(model->showCodeEntry());
  EXPECT_EQ(model->tvCodeButtonLabel(), QStringLiteral("Enter code with TV remote"));
  model->submitFromTvDialog(QString());
  drainEvents();
  EXPECT_EQ(model->codeErrorText(), QStringLiteral("Enter an activation code"));
  // The label repeats the confirmed text as it was typed, even one as short as this.
  model->submitFromTvDialog(QStringLiteral("QM-AAAA"));
  EXPECT_EQ(model->tvCodeButtonLabel(), QStringLiteral("Code: QM-AAAA"));
}

// The acceptance callback runs without raising either sign-in flag. The step stays the same
// because it comes from the inputs and no update() follows.
TEST(OnboardingScreenTest, GotItRunsTheAcceptanceWithoutBusyState) {
  ScreenFixture f;
  auto model = f.make(f.inputs(session::ClientFirstRunStep::vpnDisclosure));
  model->acceptVpnDisclosure();
  drainEvents();
  EXPECT_EQ(f.accepted, 1);
  EXPECT_FALSE(model->browserSignInInProgress());
  EXPECT_FALSE(model->quickDevSignInInProgress());
  EXPECT_EQ(model->stepName(), QStringLiteral("vpnDisclosure"));
}

// The last digit picks the class unless the last two digits are 11 to 14, which are always many.
// So 22 is few but 12 is many, and 111 is many although it ends in 1. English has its singular for
// 1 alone, hence "21 slots are" beside the Russian singular.
TEST(OnboardingScreenTest, RussianPluralTable) {
  struct Row {
    std::int64_t count;
    RussianPluralClass pluralClass;
    const char* english;
    const char* russian;
  };
  const Row rows[] = {
      {1, RussianPluralClass::one, "1 slot is used", "1 место занято"},
      {3, RussianPluralClass::few, "3 slots are used", "3 места заняты"},
      {5, RussianPluralClass::many, "5 slots are used", "5 мест занято"},
      {12, RussianPluralClass::many, "12 slots are used", "12 мест занято"},
      {14, RussianPluralClass::many, "14 slots are used", "14 мест занято"},
      {21, RussianPluralClass::one, "21 slots are used", "21 место занято"},
      {22, RussianPluralClass::few, "22 slots are used", "22 места заняты"},
      {24, RussianPluralClass::few, "24 slots are used", "24 места заняты"},
      {111, RussianPluralClass::many, "111 slots are used", "111 мест занято"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.count);
    EXPECT_EQ(russianPluralClass(r.count), r.pluralClass);
    EXPECT_EQ(formatExternalOccupancy(false, r.count), QString::fromUtf8(r.english));
    EXPECT_EQ(formatExternalOccupancy(true, r.count), QString::fromUtf8(r.russian));
  }
  // The sign does not count, so -21 is classed like 21. The smallest value has no positive
  // counterpart in 64 bits, so it checks that the class is found without an overflowing negation.
  EXPECT_EQ(russianPluralClass(-21), RussianPluralClass::one);
  EXPECT_EQ(russianPluralClass(std::numeric_limits<std::int64_t>::min()),
            RussianPluralClass::many);  // ...808
}

TEST(OnboardingScreenTest, RussianTexts) {
  ScreenFixture f;
  auto model = f.make(f.inputs(), true);
  EXPECT_EQ(model->browserButtonLabel(), QStringLiteral("Войти или создать аккаунт"));
  // Unlike the body without device_limit, this one carries the numbers, so the message gains a
  // sentence saying that 2 of 2 devices are in use.
  EXPECT_EQ(browserSignInErrorMessage(limitError(), true, QStringLiteral("@bot")),
            QStringLiteral("Лимит устройств исчерпан. Занято 2 из 2 устройств. Освободите место "
                           "в аккаунте или напишите @bot. Код ошибки: DEVICE_LIMIT_EXCEEDED."));
}

}  // namespace
}  // namespace qm::client::onboarding
