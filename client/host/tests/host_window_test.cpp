// The main window on a recording desktop with the real engine and root view:
// set-up and tear-down order, the reopen flag, the UI task queue, the title
// bar theme and DPI scaling.

#include "client/host/host_window.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <thread>

#include "client/core/testing/client_test.hpp"
#include "client/host/platform/machine_info.hpp"
#include "client/host/platform/startup_task_host.hpp"
#include "client/host/platform/testing/fake_desktop_windows.hpp"
#include "client/host/plugins.hpp"
#include "client/tunnel_api/channels.hpp"
#include "client/tunnel_api/messenger.hpp"
#include "client/tunnel_api/method_channel.hpp"

namespace qm::host {
namespace {

using client::testing::drainEvents;
using client::testing::runTask;
using platform::testing::FakeDesktopWindows;

// Writes its two steps into the same list as the host's trace, so a test can see where the
// tunnel's set-up and tear-down fall among the host's own steps. The list must outlive this
// object.
class RecordingTunnelControl final : public HostTunnelControl {
 public:
  explicit RecordingTunnelControl(QStringList& steps) : steps_(&steps) {}
  void setUp(tunnel_api::BinaryMessenger&) override { *steps_ << QStringLiteral("tunnel set up"); }
  void tearDown(tunnel_api::BinaryMessenger&) override {
    *steps_ << QStringLiteral("tunnel torn down");
  }

 private:
  QStringList* steps_;
};

// A host window with everything it depends on, over a fake desktop. The window is declared after
// the desktop, machine, tasks and steps and so is destroyed before them; its tear-down still uses
// them, for instance to record steps.
struct Fixture {
  FakeDesktopWindows desktop;
  std::unique_ptr<platform::MachineInfo> machine = platform::makeLinuxMachineInfo();
  std::unique_ptr<platform::StartupTaskHost> tasks = platform::makeUnpackagedStartupTaskHost();
  QStringList steps;
  // Empty until the host asks for the tunnel control and passes its poster in; tests use it only
  // after create().
  UiTaskPoster poster;
  std::unique_ptr<HostWindow> window;

  // The client module's answer to an end-session request, once asked.
  std::function<void(bool)> pendingExitAnswer;
  int exitRequests = 0;

  // With answersExit false no exit callback is set at all, which is a case of its own: the host
  // then ends at once on an end-session request.
  explicit Fixture(QUrl root = clientRootView(), bool answersExit = false) {
    EngineProject project;
    if (answersExit) {
      // Keeps the answer instead of giving it, so a test can send further messages while the host
      // is waiting and then decide.
      project.requestAppExit = [this](std::function<void(bool)> answer) {
        ++exitRequests;
        pendingExitAnswer = std::move(answer);
      };
    }
    project.entryArguments = {"--quellmark-login"};
    project.rootView = std::move(root);
    project.startClientModule = [this](ViewController&) { steps << QStringLiteral("module"); };
    HostServices services;
    // The services take plain pointers; the fixture keeps ownership of the machine and the task
    // host.
    services.machine = machine.get();
    services.startupTasks = tasks.get();
    services.makeTunnelControl = [this](UiTaskPoster p) {
      poster = std::move(p);
      return std::make_unique<RecordingTunnelControl>(steps);
    };
    // The host's step names go into the same list as "module" and the tunnel steps, giving one
    // sequence to compare.
    services.trace = [this](const char* step) { steps << QString::fromLatin1(step); };
    // This does not create the native window yet. Tests can still set the DPI, the theme or a
    // creation failure on the desktop before they call create().
    window = std::make_unique<HostWindow>(desktop, std::move(project), std::move(services));
  }

  // Position and size are given for 96 DPI; the window scales them for its monitor.
  bool create() {
    return window->CreateWindowAt(QStringLiteral("Quellmark VPN"), 10, 10, 1040, 720);
  }

  tunnel_api::LocalBinaryMessenger& messenger() { return window->viewController()->messenger(); }

  // Only queues the message, so a test has to drain events before it looks at the effect. A failed
  // ASSERT ends this helper, not the test that called it.
  void post(std::uint32_t message, std::uint64_t w = 0, std::int64_t l = 0) {
    ASSERT_TRUE(desktop.postMessage(window->GetWindowHandle(), message, w, l));
  }

  // Asks over the activation channel, as the client module does. Asking clears the flag, so a
  // second call gives false unless another reopen came in between. A reply that is not a bool is
  // recorded as a failure and counts as false.
  bool consumeReopen() {
    tunnel_api::MethodChannel channel(messenger(), QString::fromLatin1(kActivationChannel));
    const tunnel_api::EncodableValue reply = runTask(channel.invokeMethod("consumeReopen"));
    const bool* value = reply.as<bool>();
    EXPECT_NE(value, nullptr);
    return value && *value;
  }
};

// The id belongs to the registered name, so it is looked up by name instead of being written down
// as a number.
std::uint32_t reopenId() {
  return platform::registeredMessageId(QString::fromLatin1(kReopenMessageName));
}

TEST(HostWindowTest, SetsUpAndTearsDownInItsFixedOrder) {
  Fixture f;
  ASSERT_TRUE(f.create());
  EXPECT_FALSE(f.window->NativeWindow()->isVisible());  // hidden until the first frame
  drainEvents();
  EXPECT_TRUE(f.window->NativeWindow()->isVisible());
  // The module starts after the plugin, activation, device metadata, tunnel and startup task
  // steps, so its first calls find their handlers. The window is shown last, once its first frame
  // has been requested.
  EXPECT_EQ(f.steps, (QStringList{"engine", "plugins", "activation", "device_metadata",
                                  "task_state", "tunnel set up", "tunnel_control", "startup_task",
                                  "content", "module", "frame_requested", "shown"}));
  EXPECT_EQ(f.window->viewController()->plugins().registeredNames(),
            (QStringList{"deep_links", "file_selector", "push_core", "secure_storage",
                         "screen_retriever", "system_tray", "url_launcher", "window_manager"}));
  const QString metadataChannel = tunnel_api::hostApiChannel(u"DeviceMetadataApi", u"read");
  const QString startupChannel =
      tunnel_api::hostApiChannel(u"WindowsStartupTaskApi", u"setStartupTaskEnabled");
  // The host APIs answer on channels named after API and method, so a handler there shows that the
  // API was registered on this messenger.
  EXPECT_TRUE(f.messenger().hasHandler(metadataChannel));
  EXPECT_TRUE(f.messenger().hasHandler(startupChannel));

  // Cleared so that the next comparison sees the tear-down alone.
  f.steps.clear();
  f.window->NativeWindow()->close();  // a close request destroys the window
  // The task queue closes before the tunnel control is torn down, so no posted task runs into a
  // control that is gone. The engine stops last, after the handlers registered on it have been
  // removed.
  EXPECT_EQ(f.steps,
            (QStringList{"activation_removed", "device_metadata_removed", "tasks_closed",
                         "tunnel torn down", "tunnel_control_removed", "startup_task_removed",
                         "task_state_released", "engine_stopped"}));
  EXPECT_TRUE(f.window->GetWindowHandle().isEmpty());
  // An empty handle alone could mean that the host merely forgot its window; the desktop confirms
  // that none is left.
  EXPECT_TRUE(f.desktop.ownWindows().empty());
}

// The reopen is a flag and not a count: two messages set it once, the first ask returns true and
// clears it, and the second returns false.
TEST(HostWindowTest, ConsumeReopenAnswersTrueOnceAfterAnyNumberOfReopens) {
  Fixture f;
  ASSERT_TRUE(f.create());
  EXPECT_FALSE(f.consumeReopen());
  f.post(reopenId());
  f.post(reopenId());
  drainEvents();
  EXPECT_TRUE(f.consumeReopen());
  EXPECT_FALSE(f.consumeReopen());
}

TEST(HostWindowTest, AReopenIsCalledOnTheClientModulesListener) {
  Fixture f;
  ASSERT_TRUE(f.create());
  QStringList calls;
  // The listener is told at once, in addition to the flag that the module asks for.
  f.window->SetActivationCallListener([&calls](const QString& method) { calls << method; });
  f.post(reopenId());
  drainEvents();
  EXPECT_EQ(calls, QStringList{QStringLiteral("reopen")});
  // The flag waits for the module's ask all the same.
  EXPECT_TRUE(f.consumeReopen());
  // An empty listener removes the previous one, so the next reopen adds no call and the count
  // stays at 1.
  f.window->SetActivationCallListener({});
  f.post(reopenId());
  drainEvents();
  EXPECT_EQ(calls.size(), 1);
}

// Swallows every close event, as the client module's close interception does.
class CloseInterception final : public QObject {
 public:
  // Counts the close events that reached the window's filter. Comparing it before and after an
  // action tells whether that close could be intercepted.
  int swallowed = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Close) return false;
    ++swallowed;
    // Returning true only stops the delivery. Events start out accepted, so without ignore() the
    // close would still count as agreed to and the window would go.
    event->ignore();
    return true;
  }
};

// Takes the window through a swallowed close, a refused request and an allowed one. The count of
// swallowed closes stays at 1 from the close button on, so the final close did not pass through
// the filter.
TEST(HostWindowTest, AnEndSessionRequestEndsTheWindowOnlyWhenTheClientAllowsIt) {
  Fixture f(clientRootView(), /*answersExit=*/true);
  ASSERT_TRUE(f.create());
  drainEvents();
  CloseInterception interception;
  f.window->NativeWindow()->installEventFilter(&interception);
  // The close button is intercepted: the window stays.
  f.window->NativeWindow()->close();
  EXPECT_EQ(interception.swallowed, 1);
  EXPECT_FALSE(f.window->GetWindowHandle().isEmpty());

  f.post(platform::kWmQueryEndSession);
  f.post(platform::kWmQueryEndSession);  // asked once while the answer is out
  drainEvents();
  ASSERT_EQ(f.exitRequests, 1);
  // The exchange empties the stored answer before calling it, so it is given just once and a new
  // request can store its own.
  std::exchange(f.pendingExitAnswer, {})(false);
  drainEvents();
  EXPECT_FALSE(f.window->GetWindowHandle().isEmpty());

  f.post(platform::kWmQueryEndSession);
  drainEvents();
  // The refusal ended the first request, so the next message asks again and the count goes from 1
  // to 2.
  ASSERT_EQ(f.exitRequests, 2);
  std::exchange(f.pendingExitAnswer, {})(true);
  drainEvents();
  // Ended through the host's own close, past the interception.
  EXPECT_TRUE(f.window->GetWindowHandle().isEmpty());
  EXPECT_EQ(interception.swallowed, 1);
  EXPECT_TRUE(f.desktop.ownWindows().empty());
}

// A posted close goes through the window's close event and can be refused, unlike the close after
// an allowed end-session request.
TEST(HostWindowTest, APostedCloseIsAskedLikeTheCloseButton) {
  Fixture f;
  ASSERT_TRUE(f.create());
  drainEvents();
  CloseInterception interception;
  f.window->NativeWindow()->installEventFilter(&interception);
  f.post(platform::kWmClose);
  drainEvents();
  EXPECT_EQ(interception.swallowed, 1);
  EXPECT_FALSE(f.window->GetWindowHandle().isEmpty());

  // Nobody watching: the close goes on and ends the window.
  f.window->NativeWindow()->removeEventFilter(&interception);
  f.post(platform::kWmClose);
  drainEvents();
  // The count is still 1, so the second close met no filter.
  EXPECT_EQ(interception.swallowed, 1);
  EXPECT_TRUE(f.window->GetWindowHandle().isEmpty());
}

TEST(HostWindowTest, TerminationClosesPastTheInterception) {
  Fixture f;
  ASSERT_TRUE(f.create());
  drainEvents();
  CloseInterception interception;
  f.window->NativeWindow()->installEventFilter(&interception);
  // The host's own way to end the window, which sends nothing through the event filter: the count
  // below stays at 0.
  f.window->CloseForEnd();
  drainEvents();
  EXPECT_TRUE(f.window->GetWindowHandle().isEmpty());
  EXPECT_EQ(interception.swallowed, 0);
  // Without the client module's answer an end-session request ends at once.
  Fixture g;
  ASSERT_TRUE(g.create());
  drainEvents();
  g.post(platform::kWmQueryEndSession);
  drainEvents();
  EXPECT_TRUE(g.window->GetWindowHandle().isEmpty());
}

TEST(HostWindowTest, AReopenWithAParameterGoesToTheEngineInstead) {
  // A message is a reopen only if both parameters are zero. Each pair breaks that rule in one
  // parameter, once with a negative value.
  const std::pair<std::uint64_t, std::int64_t> cases[] = {{1, 0}, {0, 1}, {0, -1}};
  for (const auto& [w, l] : cases) {
    Fixture f;
    ASSERT_TRUE(f.create());
    std::vector<std::uint32_t> seen;
    f.window->viewController()
        ->plugins()
        .registrarForPlugin(QStringLiteral("probe"))
        .addWindowMessageHook([&](std::uint32_t m, std::uint64_t, std::int64_t) {
          // Other messages may pass through the hook during the drain, so only the reopen id is
          // kept. The hook returns no result and merely watches.
          if (m == reopenId()) seen.push_back(m);
          return std::optional<std::int64_t>();
        });
    f.post(reopenId(), w, l);
    drainEvents();
    EXPECT_EQ(seen, std::vector<std::uint32_t>{reopenId()}) << w << "," << l;
    // The message reached the plugins but did not set the flag, so it was not taken for a reopen
    // as well.
    EXPECT_FALSE(f.consumeReopen()) << w << "," << l;
  }
}

TEST(HostWindowTest, OtherActivationMethodsAreNotImplemented) {
  Fixture f;
  ASSERT_TRUE(f.create());
  tunnel_api::MethodChannel channel(f.messenger(), QString::fromLatin1(kActivationChannel));
  // An unknown method has to fail visibly; the caller could not tell an empty reply from a real
  // answer.
  EXPECT_THROW(runTask(channel.invokeMethod("show")), tunnel_api::MissingMethodHandlerException);
}

// Task 1 is queued here, 2 and 3 by a worker, and 4 here again. Nothing runs before the drain,
// because this thread is the UI thread. Task 1 then posts 99, which lands behind 4.
TEST(HostWindowTest, TasksRunOnTheUiThreadInPostingOrder) {
  Fixture f;
  ASSERT_TRUE(f.create());
  // Neither vector is locked. That works because tasks run on the UI thread only; one run by the
  // worker would race with the others.
  std::vector<int> order;
  std::vector<bool> onUiThread;
  QThread* ui = QThread::currentThread();
  auto task = [&](int n) {
    return [&, n] {
      order.push_back(n);
      onUiThread.push_back(QThread::currentThread() == ui);
      // A task may post further tasks; they run on a later drain.
      if (n == 1) {
        f.poster([&] {
          order.push_back(99);
          onUiThread.push_back(QThread::currentThread() == ui);
        });
      }
    };
  };
  f.poster(task(1));
  std::thread worker([&] {
    f.poster(task(2));
    f.poster(task(3));
  });
  // Joining before task 4 is posted fixes the order; otherwise 4 could overtake 2 and 3.
  worker.join();
  f.poster(task(4));
  drainEvents();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 99}));
  EXPECT_EQ(onUiThread, std::vector<bool>(5, true));
}

// A task needs a posted message to get it run. If that post fails, the task is removed instead of
// waiting for the next drain: after the second post succeeds, only 2 has run.
TEST(HostWindowTest, AFailedPostDropsItsTask) {
  Fixture f;
  ASSERT_TRUE(f.create());
  std::vector<int> ran;
  f.desktop.failPosts = true;
  f.poster([&] { ran.push_back(1); });
  f.desktop.failPosts = false;
  f.poster([&] { ran.push_back(2); });
  drainEvents();
  EXPECT_EQ(ran, std::vector<int>{2});
}

// Covers three moments: a task queued before the close, one posted after it, and the drain after
// the window object itself is gone. The poster is a copy held by the fixture, so it must cope with
// a missing window.
TEST(HostWindowTest, TasksAfterTheWindowIsGoneNeverRun) {
  Fixture f;
  ASSERT_TRUE(f.create());
  drainEvents();
  bool queuedRan = false;
  bool lateRan = false;
  f.poster([&] { queuedRan = true; });  // queued, its drain not yet run
  f.window->NativeWindow()->close();
  f.poster([&] { lateRan = true; });  // the poster outlives the window
  f.window.reset();
  drainEvents();
  EXPECT_FALSE(queuedRan);
  EXPECT_FALSE(lateRan);
}

TEST(HostWindowTest, TitleBarFollowsTheThemeValue) {
  // Zero means dark and any other number light, so 7 gives "dark false". With no value at all the
  // title bar is left alone and no call is made.
  const std::pair<std::optional<std::uint32_t>, const char*> cases[] = {
      {0u, "dark true"}, {1u, "dark false"}, {7u, "dark false"}, {std::nullopt, nullptr}};
  for (const auto& [value, expected] : cases) {
    Fixture f;
    f.desktop.lightTheme = value;
    ASSERT_TRUE(f.create());
    const QStringList calls = f.desktop.calls();
    EXPECT_EQ(calls.filter(QStringLiteral("dark")),
              expected ? QStringList{QString::fromLatin1(expected)} : QStringList{});
    // A colour change reads the value again.
    f.desktop.lightTheme = 0u;
    // Handed straight to the window instead of being posted, so the effect is there without a
    // drain. In the row that starts with 1 the last call changes from "dark false" to "dark true".
    f.window->HandleWindowMessage(f.window->GetWindowHandle(),
                                  platform::kWmDwmColorizationColorChanged, 0, 0);
    EXPECT_EQ(f.desktop.calls().filter(QStringLiteral("dark")).last(), u"dark true");
  }
}

TEST(HostWindowTest, TheWindowIsScaledForTheMonitorDpi) {
  // The factor is DPI / 96 and applies to position and size alike. At 144 it is 1.5: 10 becomes 15
  // and 1040 becomes 1560. At 120 it is 1.25: 1040 becomes 1300, while 10 gives 12.5 and ends up
  // as 12.
  const std::pair<int, QRect> cases[] = {{96, QRect(10, 10, 1040, 720)},
                                         {144, QRect(15, 15, 1560, 1080)},
                                         {120, QRect(12, 12, 1300, 900)}};
  for (const auto& [dpi, frame] : cases) {
    Fixture f;
    f.desktop.dpi = dpi;
    ASSERT_TRUE(f.create());
    EXPECT_EQ(f.window->NativeWindow()->geometry(), frame) << dpi;
    // The root view fills the whole scaled window.
    EXPECT_EQ(f.window->viewController()->view()->size(), QSizeF(frame.size())) << dpi;
  }
}

// Coming back from another window, the control the person was on keeps the
// keyboard focus, on the page or in a sheet over it; the content takes it
// only when nothing holds it.
TEST(HostWindowTest, ActivationLeavesTheFocusOnTheControlThatHasIt) {
  Fixture f;
  ASSERT_TRUE(f.create());
  QQuickItem* content = f.window->viewController()->view();
  ASSERT_NE(content, nullptr);
  QQuickWindow* window = content->window();
  ASSERT_NE(window, nullptr);
  // An item holds the active focus only in the active window, and a window
  // made after another test's is not active by itself.
  window->show();
  window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));

  // Nothing but the window's root has the focus: activation gives it to
  // the content.
  while (QQuickItem* held = window->activeFocusItem()) {
    if (held == window->contentItem()) break;
    held->setFocus(false);
  }
  f.window->HandleWindowMessage(f.window->GetWindowHandle(), platform::kWmActivate, 1, 0);
  // The content may pass the focus on to an item inside it, so an item below the content is
  // accepted too.
  EXPECT_TRUE(window->activeFocusItem() == content ||
              content->isAncestorOf(window->activeFocusItem()));

  // A sheet open over the page lives beside the content, in the window's
  // overlay: the control in it keeps the focus, or the keyboard would walk
  // the page behind the sheet.
  QQuickItem sheet(window->contentItem());
  // The sheet is a child of the window's root, not of the content, so a check for items inside the
  // content alone would miss it. It is declared after the fixture and so destroyed first;
  // otherwise its parent would try to delete an object on the stack.
  sheet.setActiveFocusOnTab(true);
  sheet.forceActiveFocus();
  ASSERT_EQ(window->activeFocusItem(), &sheet);
  f.window->HandleWindowMessage(f.window->GetWindowHandle(), platform::kWmActivate, 1, 0);
  EXPECT_EQ(window->activeFocusItem(), &sheet);

  QQuickItem control(content);
  control.setActiveFocusOnTab(true);
  control.forceActiveFocus();
  // Makes sure that the control really has the focus before the activation; otherwise the check
  // after it would prove nothing about keeping it.
  ASSERT_EQ(window->activeFocusItem(), &control);
  f.window->HandleWindowMessage(f.window->GetWindowHandle(), platform::kWmActivate, 1, 0);
  EXPECT_EQ(window->activeFocusItem(), &control);
}

TEST(HostWindowTest, CreationFailsWhenTheRootOrTheWindowCannotBeMade) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString broken = dir.filePath(QStringLiteral("Broken.qml"));
  {
    // The inner block closes the file, so its text is on disk before the engine loads it.
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("import QtQuick\nItem { this is not QML }\n");
  }
  {
    // A root view that exists but does not parse must fail creation in the same way as the missing
    // file in the next case.
    Fixture f(QUrl::fromLocalFile(broken));
    EXPECT_FALSE(f.create());
  }
  {
    Fixture f(QUrl::fromLocalFile(dir.filePath(QStringLiteral("Missing.qml"))));
    EXPECT_FALSE(f.create());
  }
  {
    Fixture f;
    f.desktop.failCreate = true;
    EXPECT_FALSE(f.create());
    // No step was recorded, so the native window comes first and the engine is not started when it
    // cannot be made.
    EXPECT_TRUE(f.steps.isEmpty());
  }
}

}  // namespace
}  // namespace qm::host
