// showDevicesSheet over a scripted modal presenter and fixed providers: the
// sheet gets its object with the loaded devices, closes itself in
// device-limit mode once the subscription can connect, and "Change plan"
// closes it before the callback runs.

#include "client/app/features/account/presentation/devices_sheet.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>

#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/application/canonical_subscription_snapshot.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/ui_kit/widgets/calyra_painted.hpp"

namespace qm::client::account {
namespace {

using subscription::SubscriptionSnapshot;

// Shows nothing: hands the test the sheet's object and completes with what
// the object closes with.
class ScriptedPresenter final : public platform::ModalPresenter {
 public:
  // Records the source, takes the sheet object out of the "model" property and then suspends until
  // that object asks to close. A test therefore finds `sheet` set while showDevicesSheet is still
  // waiting, and decides itself when the sheet ends.
  QCoro::Task<std::optional<QVariant>> present(QQuickItem*, QUrl source,
                                               QVariantMap properties) override {
    sources << source.toString();
    sheet = qobject_cast<DevicesSheetObject*>(
        properties.value(QStringLiteral("model")).value<QObject*>());
    // Copies of a SharedResult share one state: the slot completes its own copy and the co_await
    // below resumes. If the model is not a DevicesSheetObject nothing is connected, so the task
    // stays pending and the tests' check of `sheet` fails.
    SharedResult<std::optional<QVariant>> outcome;
    if (sheet) {
      QObject::connect(
          sheet, &DevicesSheetObject::closeRequested, [outcome](const QVariant& result) mutable {
            // A null QVariant means closed without a result and becomes nullopt; any other value
            // is passed on as it is.
            outcome.setValue(result.isNull() ? std::nullopt : std::optional<QVariant>(result));
          });
    }
    co_return co_await outcome.get();
  }
  QStringList sources;
  // Turns null when the sheet object is destroyed, so a test or callback may look at it after
  // closing without holding a dangling pointer.
  QPointer<DevicesSheetObject> sheet;
};

// Three places, all taken: the sheet's "3 of 3" comes from these numbers. The devices get the refs
// r0, r1 and r2, and each may be released.
DevicesSnapshot fullSnapshot() {
  DevicesSnapshot s;
  s.deviceLimit = 3;
  s.occupied = 3;
  s.available = 0;
  for (int i = 0; i < 3; ++i) {
    Device d;
    d.deviceRef = QStringLiteral("r%1").arg(i);
    d.deviceClass = QStringLiteral("WINDOWS");
    d.canRelease = true;
    s.devices.append(d);
  }
  return s;
}

// Shared setup with the providers overridden by fixed values, so no repository is needed. The
// member order matters: the container's overrides use the presenter and the clock's address, so
// both are built before it and destroyed after it.
struct Fixture : ::testing::Test {
  Fixture()
      : presenter(std::make_shared<ScriptedPresenter>()),
        clock(std::chrono::sys_days{std::chrono::year{2027} / 1 / 16}),
        container(
            {platform::modalPresenterProvider.overrideWithValue(
                 std::static_pointer_cast<platform::ModalPresenter>(presenter)),
             devicesRepositoryProvider.overrideWithValue(nullptr),
             deviceAddonRepositoryProvider.overrideWithValue(nullptr),
             devicesProvider.overrideWithValue(fullSnapshot()),
             deviceAddonPackagesProvider.overrideWithValue({}),
             session::sessionControllerProvider.overrideWithValue(session::SessionState{}),
             subscription::canonicalSubscriptionSnapshotProvider.overrideWithValue(std::nullopt),
             l10n::appLocaleProvider.overrideWithValue(QStringLiteral("en")),
             clockProvider.overrideWithValue(&clock)}) {}

  std::shared_ptr<ScriptedPresenter> presenter;
  VirtualScheduler clock;
  ProviderContainer container;
  // Stands in for the item the sheet is opened from; the scripted presenter ignores it.
  QQuickItem context;
};

TEST_F(Fixture, DeviceLimitModeClosesOnceTheSubscriptionCanConnect) {
  int plans = 0;
  // The task is held as a SharedResult instead of being run to its end, because it finishes only
  // when the sheet closes and the test has to act in between.
  SharedResult<void> shown = SharedResult<void>::fromTask(
      showDevicesSheet(&context, container, true, [&plans] { ++plans; }));
  client::testing::drainEvents();
  ASSERT_NE(presenter->sheet, nullptr);
  EXPECT_EQ(presenter->sources,
            QStringList{QStringLiteral("qrc:/qt/qml/Quellmark/Client/DevicesSheet.qml")});
  EXPECT_EQ(presenter->sheet->countLabel(), QStringLiteral("3 of 3"));
  EXPECT_TRUE(presenter->sheet->showHint());
  EXPECT_FALSE(presenter->sheet->showConnectHere());
  EXPECT_TRUE(presenter->sheet->canChangePlan());

  // A subscription that still cannot connect leaves it open.
  SubscriptionSnapshot blocked;
  blocked.canConnect = false;
  // Changes the provider's value while the sheet is open, so the sheet has to follow the
  // subscription and not just read it once on opening. A snapshot with canConnect false must not
  // count as a reason to close, although it replaces the earlier nullopt.
  container.setState(subscription::canonicalSubscriptionSnapshotProvider,
                     AsyncValue<std::optional<SubscriptionSnapshot>>::data(blocked));
  client::testing::drainEvents();
  EXPECT_FALSE(shown.isCompleted());

  SubscriptionSnapshot admitted;
  admitted.canConnect = true;
  container.setState(subscription::canonicalSubscriptionSnapshotProvider,
                     AsyncValue<std::optional<SubscriptionSnapshot>>::data(admitted));
  client::testing::drainEvents();
  // Nothing here emitted closeRequested by hand, so the completion comes from the sheet's own
  // reaction to canConnect turning true.
  EXPECT_TRUE(shown.isCompleted());
  EXPECT_EQ(plans, 0) << "closing by itself is not a plan change";
}

TEST_F(Fixture, ChangePlanClosesTheSheetThenCalls) {
  int plans = 0;
  // Taken inside the callback, because after both steps are done their order can no longer be
  // seen. It turns true only if the sheet object still exists and its model is already hidden; a
  // sheet destroyed before the callback would leave it false.
  bool closedFirst = false;
  SharedResult<void> shown;
  shown = SharedResult<void>::fromTask(
      showDevicesSheet(&context, container, false, [&plans, &closedFirst, this] {
        ++plans;
        closedFirst = presenter->sheet && !presenter->sheet->model()->isShown();
      }));
  client::testing::drainEvents();
  ASSERT_NE(presenter->sheet, nullptr);
  EXPECT_FALSE(presenter->sheet->showHint()) << "not in device-limit mode";
  presenter->sheet->changePlan();
  client::testing::drainEvents();
  EXPECT_TRUE(shown.isCompleted());
  EXPECT_EQ(plans, 1);
  EXPECT_TRUE(closedFirst);

  // Without a callback the sheet offers no plan change.
  SharedResult<void> plain =
      SharedResult<void>::fromTask(showDevicesSheet(&context, container, false));
  client::testing::drainEvents();
  ASSERT_NE(presenter->sheet, nullptr);
  EXPECT_FALSE(presenter->sheet->canChangePlan());
  // With no callback the call must do nothing at all: the sheet stays open and its task pending,
  // instead of closing with nowhere to go.
  presenter->sheet->changePlan();
  client::testing::drainEvents();
  EXPECT_FALSE(plain.isCompleted());
  // Closes the way a dismissal does, with no result, which also ends the task before the test's
  // locals go away.
  emit presenter->sheet->closeRequested(QVariant());
  client::testing::drainEvents();
  EXPECT_TRUE(plain.isCompleted());
}

// The class is matched without regard to case or surrounding blanks, but as a whole: " iphone "
// gives "phone", while "WINDOWS PHONE" matches neither word in it and falls back to
// "devicesOther", as an empty or unknown class does.
TEST(DeviceIconTest, EachClassGetsItsOwnDrawnGlyph) {
  struct Case {
    const char* deviceClass;
    const char* icon;
  };
  const Case cases[] = {
      {"ANDROID", "phone"},
      {" iphone ", "phone"},
      {"IOS", "phone"},
      {"IPADOS", "phone"},
      {"ipad", "phone"},
      {"WINDOWS", "desktop"},
      {"MacOS", "laptop"},
      {"MAC", "laptop"},
      {"LINUX", "computer"},
      {"ROUTER", "router"},
      {"tv", "router"},
      {"", "devicesOther"},
      {"TOASTER", "devicesOther"},
      {"WINDOWS PHONE", "devicesOther"},
  };
  for (const Case& c : cases) {
    Device device;
    device.deviceClass = QString::fromUtf8(c.deviceClass);
    const QString icon = deviceIconName(device);
    EXPECT_EQ(icon, QString::fromUtf8(c.icon)) << c.deviceClass;
    // The name must also be one the icon widget can draw; comparing strings alone would accept a
    // name that is wrong in both the table and the code.
    EXPECT_TRUE(ui_kit::CalyraIcon::knows(icon)) << icon.toStdString();
  }
}

// What the backend's device list holds, and how often the client asked;
// a load waits for `answer` while one is set.
struct DeviceServer {
  DevicesSnapshot snapshot = fullSnapshot();
  int loads = 0;
  // While unset, a load answers at once. A test sets it to hold the reply back and look at the
  // sheet in the meantime.
  std::optional<SharedResult<void>> answer;
};

// The server is taken by value so that the coroutine's frame keeps it alive while suspended. The
// load is counted before the wait, which lets a test see that the request was made although no
// answer has come.
QCoro::Task<std::optional<DevicesSnapshot>> loadFrom(std::shared_ptr<DeviceServer> server) {
  ++server->loads;
  if (server->answer) {
    // Awaits its own copy, since the test completes the answer and then empties the optional
    // before the coroutine gets to resume.
    SharedResult<void> answer = *server->answer;
    co_await answer.get();
  }
  // Read after the wait, so a held load returns what the server holds when it answers, not when it
  // was asked.
  std::optional<DevicesSnapshot> copy = server->snapshot;
  co_return copy;
}

TEST(DevicesSheetFreshness, OpeningTheSheetLoadsTheListAgainAndShowsTheCachedOneMeanwhile) {
  auto presenter = std::make_shared<ScriptedPresenter>();
  auto server = std::make_shared<DeviceServer>();
  VirtualScheduler clock(std::chrono::sys_days{std::chrono::year{2027} / 1 / 16});
  ProviderContainer container(
      {platform::modalPresenterProvider.overrideWithValue(
           std::static_pointer_cast<platform::ModalPresenter>(presenter)),
       devicesRepositoryProvider.overrideWithValue(nullptr),
       deviceAddonRepositoryProvider.overrideWithValue(nullptr),
       devicesProvider.overrideWith([server](Ref) { return loadFrom(server); }),
       deviceAddonPackagesProvider.overrideWithValue({}),
       session::sessionControllerProvider.overrideWithValue(session::SessionState{}),
       subscription::canonicalSubscriptionSnapshotProvider.overrideWithValue(std::nullopt),
       l10n::appLocaleProvider.overrideWithValue(QStringLiteral("en")),
       clockProvider.overrideWithValue(&clock)});
  QQuickItem context;

  // The first opening loads the list once.
  SharedResult<void> first =
      SharedResult<void>::fromTask(showDevicesSheet(&context, container, false));
  client::testing::drainEvents();
  ASSERT_NE(presenter->sheet, nullptr);
  EXPECT_EQ(server->loads, 1);
  EXPECT_EQ(presenter->sheet->countLabel(), QStringLiteral("3 of 3"));
  emit presenter->sheet->closeRequested(QVariant());
  client::testing::drainEvents();
  ASSERT_TRUE(first.isCompleted());

  // The plan now has ten places and a fourth device signed in. Each later
  // opening asks again; until the answer comes the cached list shows.
  server->snapshot.deviceLimit = 10;
  // From here the server and the cached list differ: 4 of 10 with 6 free against the cached 3 of
  // 3.
  server->snapshot.occupied = 4;
  server->snapshot.available = 6;
  // The opening's number is also the expected load count, since each opening adds one to the
  // first. At opening 2 the cached label is still "3 of 3"; its answer refills the cache, so
  // opening 3 starts with "4 of 10".
  for (int opening = 2; opening <= 3; ++opening) {
    // A new result for each round, because the previous one is already completed and would not
    // hold the load back.
    server->answer = SharedResult<void>();
    SharedResult<void> shown =
        SharedResult<void>::fromTask(showDevicesSheet(&context, container, false));
    client::testing::drainEvents();
    ASSERT_NE(presenter->sheet, nullptr);
    EXPECT_EQ(server->loads, opening);
    EXPECT_EQ(presenter->sheet->countLabel(),
              opening == 2 ? QStringLiteral("3 of 3") : QStringLiteral("4 of 10"));
    EXPECT_TRUE(presenter->sheet->hasSnapshot());
    server->answer->setValue();
    server->answer.reset();
    client::testing::drainEvents();
    EXPECT_EQ(presenter->sheet->countLabel(), QStringLiteral("4 of 10"));
    emit presenter->sheet->closeRequested(QVariant());
    client::testing::drainEvents();
    EXPECT_TRUE(shown.isCompleted());
  }
}

}  // namespace
}  // namespace qm::client::account
