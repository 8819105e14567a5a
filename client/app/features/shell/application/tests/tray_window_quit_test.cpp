// The shell's window policy (show, hide to tray and keeping it hidden, the
// close button, the start-up decision) and its quit (disconnect first, wait
// for a safe phase, end the process), on scripted facilities, a scripted
// tunnel snapshot stream and virtual time.

#include "client/app/features/shell/application/tests/tray_shell_fixture.hpp"

namespace qm::client::shell {
namespace {

using settings::DesktopCloseAction;
using std::chrono::seconds;

// A started shell that also reaches its own windows and ends the process.
struct WindowFixture : ShellFixture {
  explicit WindowFixture(bool trayReady = true, bool wakeableClock = false)
      : ShellFixture(true, wakeableClock) {
    if (!trayReady) tray->declined = candidates;
  }
  void startAndSettle() {
    ASSERT_EQ(start(), QString());
    settle();
    log.calls.clear();
    proofs.clear();
    proofObjects.clear();
  }
  void closeWith(DesktopCloseAction action) {
    settingsValue->desktopCloseAction = action;
    window->pressClose();
    settle();
  }
  void publishAt(milliseconds after, TunnelSnapshot snapshot) {
    scheduler.singleShot(after, [this, snapshot] { publish(snapshot); });
  }
  // Starts a task on virtual time and hands back where its answer goes.
  std::shared_ptr<std::optional<platform::AppExitResponse>> askExit() {
    auto answer = std::make_shared<std::optional<platform::AppExitResponse>>();
    detach(ask(lifecycle, answer));
    return answer;
  }
  static QCoro::Task<void> ask(std::shared_ptr<platform::AppLifecycle> l,
                               std::shared_ptr<std::optional<platform::AppExitResponse>> out) {
    const platform::AppExitResponse response = co_await l->requestExit();
    *out = response;
  }
  int count(const QString& call) const { return static_cast<int>(log.calls.count(call)); }
  // Starts a task on virtual time and hands back whether it has ended.
  std::shared_ptr<bool> track(QCoro::Task<void> task) {
    auto ended = std::make_shared<bool>(false);
    detach(watchEnd(std::move(task), ended));
    return ended;
  }
  static QCoro::Task<void> watchEnd(QCoro::Task<void> task, std::shared_ptr<bool> ended) {
    try {
      co_await std::move(task);
    } catch (...) {
    }
    *ended = true;
  }
};

TEST(TrayWindowPolicyTest, TheCloseButtonFollowsTheSetting) {
  {
    WindowFixture f;
    f.startAndSettle();
    f.closeWith(DesktopCloseAction::hideToTray);
    EXPECT_FALSE(f.window->visible);
    EXPECT_TRUE(f.shell->state().hiddenToTray);
    EXPECT_TRUE(f.log.calls.contains(QStringLiteral("native.hide 7")));
    const auto done = f.proofsNamed(QStringLiteral("window_hide_done"));
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done.front().value(QStringLiteral("reason")).toString(),
              QStringLiteral("close_button"));
    EXPECT_FALSE(f.exit->code);
  }
  struct KeepCase {
    bool trayReady;
    DesktopCloseAction action;
    const char* reason;
  };
  for (const KeepCase c :
       {KeepCase{false, DesktopCloseAction::hideToTray, "tray_unavailable"},
        KeepCase{true, DesktopCloseAction::keepWindowVisible, "user_policy"},
        KeepCase{false, DesktopCloseAction::keepWindowVisible, "tray_unavailable"}}) {
    WindowFixture f(c.trayReady);
    f.startAndSettle();
    f.closeWith(c.action);
    EXPECT_TRUE(f.window->visible) << c.reason;
    EXPECT_FALSE(f.shell->state().hiddenToTray) << c.reason;
    EXPECT_EQ(f.count(QStringLiteral("window.hide")), 0) << c.reason;
    const auto kept = f.proofsNamed(QStringLiteral("window_close_keep_visible"));
    ASSERT_EQ(kept.size(), 1) << c.reason;
    EXPECT_EQ(kept.front().value(QStringLiteral("reason")).toString(), QLatin1String(c.reason));
    EXPECT_EQ(kept.front().value(QStringLiteral("phase")).toString(), QStringLiteral("idle"));
    EXPECT_FALSE(f.exit->code) << c.reason;
  }
  {
    WindowFixture f;
    f.startAndSettle();
    f.closeWith(DesktopCloseAction::quitApp);
    EXPECT_EQ(f.proofsNamed(QStringLiteral("window_close_exit_requested")).size(), 1);
    EXPECT_EQ(f.exit->code, 0);
    EXPECT_TRUE(f.actions.isEmpty());  // idle: nothing to disconnect
  }
  {
    // A show requested while the settings load wins over the close.
    WindowFixture f;
    f.startAndSettle();
    f.window->pressClose();
    detach(f.shell->showWindow());
    f.settle();
    EXPECT_EQ(f.proofsNamed(QStringLiteral("window_close_superseded_by_reopen")).size(), 1);
    EXPECT_TRUE(f.window->visible);
    EXPECT_FALSE(f.shell->state().hiddenToTray);
  }
}

TEST(TrayWindowPolicyTest, ASecondHideDuringOneIsCoalesced) {
  WindowFixture f;
  f.startAndSettle();
  f.window->stubborn = true;  // the hide takes its full waits
  detach(f.shell->hideWindowToTray(QStringLiteral("tray_menu_hide")));
  f.scheduler.advance(milliseconds(500));
  ASSERT_TRUE(f.shell->hideInProgress());
  f.window->pressClose();
  f.settle();
  f.settle();
  EXPECT_EQ(f.proofsNamed(QStringLiteral("window_hide_begin")).size(), 1);
  const auto coalesced = f.proofsNamed(QStringLiteral("window_hide_coalesced"));
  ASSERT_EQ(coalesced.size(), 1);
  EXPECT_EQ(coalesced.front().value(QStringLiteral("reason")).toString(),
            QStringLiteral("close_button"));
  // It never hid: the intent stays and the periodic enforcement keeps trying.
  EXPECT_EQ(f.proofsNamed(QStringLiteral("window_hide_failed")).size(), 1);
  EXPECT_TRUE(f.shell->state().hiddenToTray);
  EXPECT_TRUE(f.shell->hideEnforcementRunning());
  EXPECT_FALSE(f.proofsNamed(QStringLiteral("window_hide_enforced")).isEmpty());
  // Until a show.
  f.window->stubborn = false;
  EXPECT_EQ(f.run(f.shell->showWindow()), QString());
  EXPECT_FALSE(f.shell->hideEnforcementRunning());
  EXPECT_TRUE(f.window->visible);
}

TEST(TrayWindowPolicyTest, AHideAskedForAfterAQueuedShowRunsAfterTheShow) {
  WindowFixture f;
  f.startAndSettle();
  f.window->stubborn = true;  // the first hide takes its full waits
  detach(f.shell->hideWindowToTray(QStringLiteral("tray_menu_hide")));
  f.scheduler.advance(milliseconds(500));
  ASSERT_TRUE(f.shell->hideInProgress());
  detach(f.shell->showWindow());  // queued behind the hide
  f.scheduler.advance(milliseconds(100));
  f.settingsValue->desktopCloseAction = DesktopCloseAction::hideToTray;
  f.window->pressClose();
  f.scheduler.advance(milliseconds(100));
  // A second close before the show ran adds nothing to the hide queued after it.
  f.window->pressClose();
  f.window->stubborn = false;
  f.settle();
  f.settle();

  const auto coalesced = f.proofsNamed(QStringLiteral("window_hide_coalesced"));
  ASSERT_EQ(coalesced.size(), 1);
  EXPECT_EQ(coalesced.front().value(QStringLiteral("reason")).toString(),
            QStringLiteral("close_button"));
  QStringList order;
  for (const auto& object : f.proofObjects) {
    const QString event = object.value(QStringLiteral("event")).toString();
    if (event == QLatin1String("window_hide_begin") ||
        event == QLatin1String("tray_show_window_done")) {
      order << event + QLatin1Char(' ') + object.value(QStringLiteral("reason")).toString();
    }
  }
  EXPECT_EQ(order, (QStringList{QStringLiteral("window_hide_begin tray_menu_hide"),
                                QStringLiteral("tray_show_window_done "),
                                QStringLiteral("window_hide_begin close_button")}));
  EXPECT_FALSE(f.window->visible);
  EXPECT_TRUE(f.shell->state().hiddenToTray);
  EXPECT_FALSE(f.shell->hideInProgress());
}

TEST(TrayWindowPolicyTest, AHiddenWindowIsKeptHiddenUntilAShowRetiresTheFollowUps) {
  WindowFixture f;
  f.startAndSettle();
  detach(f.shell->hideWindowToTray(QStringLiteral("tray_menu_hide")));
  f.scheduler.advance(milliseconds(150));
  ASSERT_FALSE(f.window->visible);
  const std::int64_t generation = f.shell->hideGeneration();
  // Something shows the window behind the shell's back: enforcement hides it.
  f.window->visible = true;
  f.scheduler.advance(milliseconds(300));
  EXPECT_FALSE(f.window->visible);
  const auto enforced = f.proofsNamed(QStringLiteral("window_hide_enforced"));
  ASSERT_FALSE(enforced.isEmpty());
  EXPECT_EQ(enforced.front().value(QStringLiteral("generation")).toInteger(), generation);

  // A show one second after the hide: the follow-ups still due at 1.5, 3 and
  // 6 s find a newer generation and do nothing.
  f.scheduler.advance(milliseconds(550));
  EXPECT_EQ(f.run(f.shell->showWindow()), QString());
  ASSERT_TRUE(f.window->visible);
  f.log.calls.clear();
  f.proofObjects.clear();
  f.scheduler.advance(seconds(8));
  EXPECT_TRUE(f.window->visible);
  EXPECT_EQ(f.count(QStringLiteral("window.hide")), 0);
  EXPECT_TRUE(f.proofsNamed(QStringLiteral("window_hide_enforced")).isEmpty());
  EXPECT_FALSE(f.shell->hideEnforcementRunning());
}

TEST(TrayWindowPolicyTest, ALoginLaunchStartsMinimisedUnlessAReopenCameFirst) {
  struct Case {
    const char* name;
    bool atLogin;
    bool startMinimized;
    bool reopen;
    bool migrationFails;
    bool hidden;
  };
  for (const Case c : {Case{"login, minimised", true, true, false, false, true},
                       Case{"login, minimised, reopened", true, true, true, false, false},
                       Case{"login, not minimised", true, false, false, false, false},
                       Case{"manual start, minimised", false, true, false, false, false},
                       Case{"migration fails", true, true, false, true, true}}) {
    WindowFixture f;
    f.atLogin = c.atLogin;
    f.settingsValue->startMinimized = c.startMinimized;
    f.migrationFails = c.migrationFails;
    if (c.reopen) f.activation->answers = {true};
    ASSERT_EQ(f.start(), QString()) << c.name;
    f.settle();
    EXPECT_EQ(f.migrations, 1) << c.name;
    EXPECT_EQ(!f.window->visible, c.hidden) << c.name;
    EXPECT_EQ(f.shell->state().hiddenToTray, c.hidden) << c.name;
    EXPECT_EQ(f.proofsNamed(QStringLiteral("startup_window_policy_hide_to_tray")).size(),
              c.hidden ? 1 : 0)
        << c.name;
    EXPECT_EQ(f.proofsNamed(QStringLiteral("startup_window_policy_keep_visible")).size(),
              c.hidden ? 0 : 1)
        << c.name;
    const auto migration =
        f.proofsNamed(QStringLiteral("startup_login_registration_migration_failed"));
    ASSERT_EQ(migration.size(), c.migrationFails ? 1 : 0) << c.name;
    if (c.migrationFails) {
      EXPECT_EQ(migration.front().value(QStringLiteral("error")).toString(),
                QStringLiteral("StateError"));
    }
  }
  {
    // Settings that cannot be read keep the window and say so.
    WindowFixture f;
    f.atLogin = true;
    f.settingsValue.reset();
    ASSERT_EQ(f.start(), QString());
    f.settle();
    EXPECT_TRUE(f.window->visible);
    EXPECT_EQ(f.proofsNamed(QStringLiteral("startup_window_policy_load_failed")).size(), 1);
  }
}

TEST(TrayWindowPolicyTest, NativeWindowsThatCannotBeListedCountAsVisible) {
  WindowFixture f;
  f.startAndSettle();
  f.native->failListing = true;
  detach(f.shell->hideWindowToTray(QStringLiteral("tray_menu_hide")));
  f.settle();
  f.settle();
  EXPECT_FALSE(f.proofsNamed(QStringLiteral("window_hide_win32_failed")).isEmpty());
  // The controller hid it, but the wait could not see that: the hide failed
  // and enforcement keeps going.
  EXPECT_FALSE(f.window->visible);
  EXPECT_EQ(f.proofsNamed(QStringLiteral("window_hide_failed")).size(), 1);
  EXPECT_TRUE(f.shell->hideEnforcementRunning());
}

// The client module's stop disposes the shell and then wakes every wait on
// the process's clock: each wait must end there, not wait on again for a
// timer the ending process never fires.
TEST(TrayWindowPolicyTest, DisposeEndsTheWaitsOfAShowAndAHide) {
  {
    WindowFixture f(true, true);
    f.startAndSettle();
    f.window->stubborn = true;
    const auto ended = f.track(f.shell->hideWindowToTray(QStringLiteral("tray_menu_hide")));
    f.scheduler.advance(milliseconds(500));
    ASSERT_TRUE(f.shell->hideInProgress());
    f.shell->dispose();
    f.wakeable.wake();
    EXPECT_TRUE(*ended);
    EXPECT_FALSE(f.shell->hideInProgress());
    EXPECT_TRUE(f.proofsNamed(QStringLiteral("window_hide_fallback_begin")).isEmpty());
    EXPECT_TRUE(f.proofsNamed(QStringLiteral("window_hide_failed")).isEmpty());
  }
  {
    // A window that does not come back keeps the show polling.
    WindowFixture f(true, true);
    f.startAndSettle();
    f.window->visible = false;
    f.window->refusesShow = true;
    const auto ended = f.track(f.shell->showWindow());
    f.scheduler.advance(milliseconds(500));
    ASSERT_FALSE(*ended);
    f.shell->dispose();
    f.wakeable.wake();
    EXPECT_TRUE(*ended);
    for (const auto& probe : f.proofsNamed(QStringLiteral("window_show_win32_probe"))) {
      EXPECT_NE(probe.value(QStringLiteral("reason")).toString(),
                QStringLiteral("show_visibility_retry"));
    }
  }
}

// --- quitting ---

TEST(TrayQuitTest, ExitDisconnectsOnlyWhatIsActiveAndEndsWithZero) {
  struct Case {
    TunnelPhase phase;
    int disconnects;
    bool waits;
  };
  for (const Case c :
       {Case{TunnelPhase::idle, 0, false}, Case{TunnelPhase::blocked, 0, false},
        Case{TunnelPhase::permissionRequired, 0, false}, Case{TunnelPhase::error, 1, true},
        Case{TunnelPhase::connected, 1, true}, Case{TunnelPhase::disconnecting, 0, true}}) {
    const QString name = tunnel::toString(c.phase);
    WindowFixture f;
    f.startAndSettle();
    f.publish(shellPhase(c.phase));
    f.settle();
    f.log.calls.clear();
    if (c.waits) f.publishAt(seconds(3), shellPhase(TunnelPhase::idle));
    detach(f.shell->handleMenuAction(QStringLiteral("exit")));
    f.scheduler.advance(milliseconds(500));
    if (c.waits) {
      EXPECT_FALSE(f.exit->code) << name.toStdString();
      EXPECT_TRUE(f.shell->state().explicitExitInProgress) << name.toStdString();
    }
    f.settle();
    EXPECT_EQ(f.actions.count(QStringLiteral("disconnect")), c.disconnects) << name.toStdString();
    EXPECT_EQ(f.exit->code, 0) << name.toStdString();
    EXPECT_EQ(f.count(QStringLiteral("tray.destroy")), 1) << name.toStdString();
    EXPECT_FALSE(f.window->prevent) << name.toStdString();
    EXPECT_TRUE(f.log.calls.contains(QStringLiteral("native.postClose 7"))) << name.toStdString();
    EXPECT_EQ(f.log.calls.back(), QStringLiteral("process.exit 0")) << name.toStdString();
    EXPECT_EQ(f.proofsNamed(QStringLiteral("tray_exit_idle_wait_done")).size(), c.waits ? 1 : 0)
        << name.toStdString();
  }
}

TEST(TrayQuitTest, ATunnelThatStaysUpCancelsTheQuitAndTheExitRequest) {
  WindowFixture f;
  f.startAndSettle();
  f.publish(shellPhase(TunnelPhase::connected));
  f.settle();
  detach(f.shell->handleMenuAction(QStringLiteral("exit")));
  f.scheduler.advance(seconds(59));
  EXPECT_TRUE(f.shell->state().explicitExitInProgress);
  f.scheduler.advance(seconds(2));
  EXPECT_FALSE(f.shell->state().explicitExitInProgress);
  EXPECT_FALSE(f.exit->code);
  EXPECT_EQ(f.actions.count(QStringLiteral("disconnect")), 1);
  EXPECT_TRUE(f.prints.contains(
      QStringLiteral("[WINDOWS-SHELL] exit cancelled: tunnel did not reach an exit-ready state")));
  EXPECT_EQ(f.proofsNamed(QStringLiteral("tray_exit_cancelled_not_ready")).size(), 1);
  EXPECT_EQ(f.count(QStringLiteral("tray.destroy")), 0);
  EXPECT_TRUE(f.shell->state().started);

  // The request to end the application: the same wait, then cancel and the
  // window shows again.
  f.window->visible = false;
  f.log.calls.clear();
  f.publish(shellPhase(TunnelPhase::connected, 4096));  // the tunnel is still up
  const auto answer = f.askExit();
  f.scheduler.advance(seconds(30));
  EXPECT_FALSE(answer->has_value());
  f.scheduler.advance(seconds(35));
  EXPECT_EQ(*answer, platform::AppExitResponse::cancel);
  const auto cancelled = f.proofsNamed(QStringLiteral("app_exit_request_cancelled"));
  ASSERT_EQ(cancelled.size(), 1);
  EXPECT_EQ(cancelled.front().value(QStringLiteral("reason")).toString(),
            QStringLiteral("disconnect_timeout"));
  EXPECT_TRUE(f.log.calls.contains(QStringLiteral("window.show")));
  EXPECT_TRUE(f.window->visible);
  EXPECT_EQ(f.actions.count(QStringLiteral("disconnect")), 2);
  EXPECT_FALSE(f.shell->state().explicitExitInProgress);
}

// The tunnel service stopped under a connected client: its engines went
// with it, so nothing is left to disconnect and no disconnect would reach
// it. That is this platform's permission-required state, in which leaving
// is safe: the tray's Exit, the close button set to quit and the request to
// end the application all end the client at once. A service that runs but
// refuses the client's pipe, and any other error, may still hold a tunnel:
// those are asked to disconnect and waited for.
TEST(TrayQuitTest, WithTheServiceStoppedEveryQuitEndsAtOnce) {
  const auto stopped = [](const char* code) {
    return TunnelSnapshot(
        TunnelSnapshot::Fields{.phase = TunnelPhase::error,
                               .lastErrorCode = tunnel::TunnelErrorCode::engineCrashed,
                               .rawLastErrorCode = QString::fromLatin1(code),
                               .lastErrorMessage = QStringLiteral("Tunnel host is unavailable")});
  };
  for (const char* code : {"service_unavailable", "service_not_running", "service_not_installed"}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(windowsShellExitIsReady(stopped(code)));
    EXPECT_FALSE(windowsShellExitNeedsDisconnect(stopped(code)));
    for (const char* road : {"tray", "close button", "exit request"}) {
      SCOPED_TRACE(road);
      WindowFixture f;
      f.startAndSettle();
      f.publish(shellPhase(TunnelPhase::connected));
      f.publish(stopped(code));
      f.settle();
      f.log.calls.clear();
      std::shared_ptr<std::optional<platform::AppExitResponse>> answer;
      if (QLatin1String(road) == QLatin1String("tray")) {
        detach(f.shell->handleMenuAction(QStringLiteral("exit")));
      } else if (QLatin1String(road) == QLatin1String("close button")) {
        f.settingsValue->desktopCloseAction = DesktopCloseAction::quitApp;
        f.window->pressClose();
      } else {
        answer = f.askExit();
      }
      f.scheduler.advance(milliseconds(500));
      EXPECT_TRUE(f.actions.isEmpty());
      EXPECT_TRUE(f.proofsNamed(QStringLiteral("tray_exit_wait_begin")).isEmpty());
      if (answer) {
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ(**answer, platform::AppExitResponse::exit);
      } else {
        EXPECT_EQ(f.exit->code, 0);
        EXPECT_TRUE(f.log.calls.contains(QStringLiteral("process.exit 0")));
      }
    }
  }
  for (const char* code : {"pipe_access_denied", "handshake_timeout"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(windowsShellExitIsReady(stopped(code)));
    WindowFixture f;
    f.startAndSettle();
    f.publish(stopped(code));
    f.settle();
    detach(f.shell->handleMenuAction(QStringLiteral("exit")));
    f.scheduler.advance(milliseconds(500));
    EXPECT_EQ(f.actions.count(QStringLiteral("disconnect")), 1);
    EXPECT_FALSE(f.exit->code);
    EXPECT_TRUE(f.shell->state().explicitExitInProgress);
  }
}

// A quit cancelled because the tunnel stayed up does not leave the person
// guessing: the window shows again (also from the tray) with a word saying
// why the client is still there, whether the tray's Exit, the close button
// or the request to end the application asked for it.
TEST(TrayQuitTest, ACancelledQuitShowsTheWindowWithAWord) {
  const QString word = QStringLiteral(
      "Couldn’t exit: the VPN didn’t turn off. Disconnect it, "
      "then try again.");
  for (const char* road : {"tray", "close button", "exit request"}) {
    SCOPED_TRACE(road);
    WindowFixture f;
    f.startAndSettle();
    f.publish(shellPhase(TunnelPhase::connected));
    f.settle();
    detach(f.shell->hideWindowToTray(QStringLiteral("test")));
    f.settle();
    ASSERT_FALSE(f.window->visible);
    f.log.calls.clear();
    if (QLatin1String(road) == QLatin1String("tray")) {
      detach(f.shell->handleMenuAction(QStringLiteral("exit")));
    } else if (QLatin1String(road) == QLatin1String("close button")) {
      f.settingsValue->desktopCloseAction = DesktopCloseAction::quitApp;
      f.window->pressClose();
    } else {
      f.askExit();
    }
    f.scheduler.advance(seconds(30));
    EXPECT_TRUE(f.messages.isEmpty());
    f.scheduler.advance(seconds(35));
    EXPECT_FALSE(f.shell->state().explicitExitInProgress);
    EXPECT_FALSE(f.exit->code);
    EXPECT_TRUE(f.window->visible);
    EXPECT_EQ(f.messages, QStringList{word});
  }
}

TEST(TrayQuitTest, TheExitRequestIsAnsweredByThePhase) {
  {
    // Idle: exit at once, nothing disconnected.
    WindowFixture f;
    f.startAndSettle();
    const auto answer = f.askExit();
    f.scheduler.flush();
    EXPECT_EQ(*answer, platform::AppExitResponse::exit);
    EXPECT_TRUE(f.actions.isEmpty());
  }
  {
    // Connected: a disconnect, and the exit once the controller reads idle.
    WindowFixture f;
    f.startAndSettle();
    f.publish(shellPhase(TunnelPhase::connected));
    f.settle();
    f.onDisconnect = [&f] {
      f.scheduler.singleShot(seconds(2), [&f] { f.controllerSnapshot = TunnelSnapshot::idle(); });
    };
    const auto answer = f.askExit();
    f.settle();
    EXPECT_EQ(*answer, platform::AppExitResponse::exit);
    EXPECT_EQ(f.actions.count(QStringLiteral("disconnect")), 1);
    const auto done = f.proofsNamed(QStringLiteral("tray_exit_wait_done"));
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done.front().value(QStringLiteral("source")).toString(),
              QStringLiteral("controller"));
    EXPECT_EQ(f.proofsNamed(QStringLiteral("app_exit_request_allowed_after_disconnect")).size(), 1);
    // The application ends on that answer; the shell does not end it itself.
    EXPECT_FALSE(f.exit->code);
  }
  {
    // During a tray quit: cancel.
    WindowFixture f;
    f.startAndSettle();
    f.publish(shellPhase(TunnelPhase::connected));
    f.settle();
    detach(f.shell->handleMenuAction(QStringLiteral("exit")));
    f.scheduler.advance(seconds(1));
    const auto answer = f.askExit();
    f.scheduler.flush();
    EXPECT_EQ(*answer, platform::AppExitResponse::cancel);
    const auto cancelled = f.proofsNamed(QStringLiteral("app_exit_request_cancelled"));
    ASSERT_EQ(cancelled.size(), 1);
    EXPECT_EQ(cancelled.front().value(QStringLiteral("reason")).toString(),
              QStringLiteral("exit_already_in_progress"));
    EXPECT_EQ(f.actions.count(QStringLiteral("disconnect")), 1);
  }
}

TEST(TrayQuitTest, DisposeEndsTheWaitOfAQuitWithoutEndingTheProcess) {
  {
    // The tray's Exit with the tunnel in error: it waits for the phase.
    WindowFixture f(true, true);
    f.startAndSettle();
    f.publish(shellPhase(TunnelPhase::error));
    f.settle();
    const auto ended = f.track(f.shell->handleMenuAction(QStringLiteral("exit")));
    f.scheduler.advance(seconds(1));
    ASSERT_EQ(f.proofsNamed(QStringLiteral("tray_exit_wait_begin")).size(), 1);
    ASSERT_FALSE(*ended);
    f.shell->dispose();
    f.wakeable.wake();
    EXPECT_TRUE(*ended);
    EXPECT_FALSE(f.exit->code);
    EXPECT_EQ(f.count(QStringLiteral("process.exit 0")), 0);
    EXPECT_TRUE(f.proofsNamed(QStringLiteral("tray_exit_wait_timeout")).isEmpty());
    EXPECT_FALSE(f.prints.contains(QStringLiteral(
        "[WINDOWS-SHELL] exit cancelled: tunnel did not reach an exit-ready state")));
  }
  {
    // The request to end the application: the client is going away anyway.
    WindowFixture f(true, true);
    f.startAndSettle();
    f.publish(shellPhase(TunnelPhase::connected));
    f.settle();
    const auto answer = f.askExit();
    f.scheduler.advance(seconds(1));
    ASSERT_FALSE(answer->has_value());
    f.shell->dispose();
    f.wakeable.wake();
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, platform::AppExitResponse::exit);
    const auto allowed = f.proofsNamed(QStringLiteral("app_exit_request_allowed"));
    ASSERT_EQ(allowed.size(), 1);
    EXPECT_EQ(allowed.front().value(QStringLiteral("reason")).toString(),
              QStringLiteral("disposed"));
    EXPECT_FALSE(f.exit->code);
  }
}

TEST(TrayQuitTest, AFailureAfterTheShellIsDismantledStillFinishesTheQuit) {
  for (const char* failing : {"tray.destroy", "window.setPreventClose", "window.nativeHandle"}) {
    WindowFixture f;
    f.startAndSettle();
    f.log.failNext = QLatin1String(failing);
    detach(f.shell->exitApplication());
    f.settle();
    const auto failed = f.proofsNamed(QStringLiteral("tray_exit_failed"));
    ASSERT_EQ(failed.size(), 1) << failing;
    EXPECT_EQ(failed.front().value(QStringLiteral("error")).toString(),
              QStringLiteral("StateError: refused ") + QLatin1String(failing));
    EXPECT_TRUE(f.prints.contains(QStringLiteral("[WINDOWS-SHELL] exit failed: StateError")))
        << failing;
    EXPECT_EQ(f.exit->code, 0) << failing;
    EXPECT_EQ(f.proofsNamed(QStringLiteral("tray_exit_force_process_termination")).size(), 1)
        << failing;
  }
  {
    // Without a native handle the window controller closes the window.
    WindowFixture f;
    f.window->handle = 0;
    f.startAndSettle();
    detach(f.shell->exitApplication());
    f.settle();
    EXPECT_TRUE(f.log.calls.contains(QStringLiteral("window.closePastInterception")));
    EXPECT_EQ(f.exit->code, 0);
  }
}

}  // namespace
}  // namespace qm::client::shell
