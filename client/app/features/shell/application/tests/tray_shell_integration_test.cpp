/*
 * Starts the shell on the fixture's recording window, tray, activation and toast facilities and
 * checks what reaches them, mostly as ordered text lines in log.calls, and which proof events are
 * written. A test builds its own fixture, calls start(), lets the queued work finish with
 * settle(), and then feeds in snapshots, reopen calls, tray events or a close. Most clear
 * log.calls between those steps, and the exact list comparisons depend on it: a line left from
 * start would make them fail. The tests cover start and its rollback, reopening, dispose, toasts,
 * tray refreshes, menu actions, closing and the exit request.
 */
#include "client/app/features/shell/application/tests/tray_shell_fixture.hpp"

namespace qm::client::shell {
namespace {

TEST(TrayShellIntegrationTest, StartInterceptsTheCloseCreatesTheTrayAndSyncs) {
  ShellFixture f;
  ASSERT_EQ(f.start(), QString());
  f.settle();
  EXPECT_TRUE(f.shell->state().started);
  EXPECT_TRUE(f.shell->state().trayReady);
  EXPECT_TRUE(f.shell->preventCloseEnabled());
  EXPECT_TRUE(f.shell->notificationsInitialized());
  // Order matters here: the close is intercepted before the tray is created, and the tooltip and
  // menu are written after the reopen question. The toast set-up is checked for presence alone, so
  // its place after these six calls is left open.
  EXPECT_EQ(f.log.calls.mid(0, 6),
            (QStringList{QStringLiteral("window.initialize"),
                         QStringLiteral("window.setPreventClose true"),
                         QStringLiteral("tray.initialize /icons/a.ico"),
                         QStringLiteral("activation.consumeReopen"),
                         QStringLiteral("tray.setToolTip Quellmark VPN - Not connected"),
                         QStringLiteral("tray.setContextMenu")}));
  EXPECT_TRUE(f.log.calls.contains(QStringLiteral("toast.initialize Quellmark Quellmark.VPN")));
  for (const char* event : {"start_entered", "prevent_close_enabled", "shell_started"}) {
    EXPECT_TRUE(f.proofs.contains(QLatin1String(event))) << event;
  }
  // filter() keeps the lines containing the prefix, and the whole list is compared, so an extra,
  // missing or reordered integration line fails. The tray sync comes last, after the shell counts
  // as started.
  EXPECT_EQ(f.startupLines.filter(QStringLiteral("integration_")),
            (QStringList{QStringLiteral("integration_start_entered"),
                         QStringLiteral("integration_window_manager_initialized"),
                         QStringLiteral("integration_prevent_close_enabled"),
                         QStringLiteral("integration_shell_started"),
                         QStringLiteral("integration_tray_synced")}));

  // A second start only syncs the tray again.
  f.log.calls.clear();
  ASSERT_EQ(f.start(), QString());
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("start_already_started")));
  EXPECT_FALSE(f.log.calls.contains(QStringLiteral("window.initialize")));
}

// Raising and declining are different outcomes. When the icons raise, start fails and undoes its
// steps; when they merely decline, as in the next test, start succeeds without a tray.
TEST(TrayShellIntegrationTest, EveryIconRaisingFailsStartAndUndoesIt) {
  ShellFixture f;
  f.tray->failing = f.candidates;
  // The fixed prefix is enough here, as the rest of the message comes from the icon that raised.
  EXPECT_TRUE(f.start().startsWith(QStringLiteral("Windows tray icon could not be loaded: ")));
  EXPECT_FALSE(f.shell->state().started);
  EXPECT_FALSE(f.shell->state().trayReady);
  EXPECT_FALSE(f.shell->preventCloseEnabled());
  // This is the window's own flag, checked apart from the shell's. If just the shell's were reset,
  // the window would go on intercepting closes for a shell that is not started.
  EXPECT_FALSE(f.window->prevent);
  EXPECT_TRUE(f.log.calls.contains(QStringLiteral("tray.destroy")));
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("start_failed_cleanup_done")));
  EXPECT_FALSE(f.proofs.contains(QStringLiteral("shell_started")));
  // Nothing listens any more: no toast facility, no tray sync on snapshots.
  f.log.calls.clear();
  // In a started shell a change to connected writes a tooltip and raises a toast, so an empty log
  // shows that the snapshot subscription went with the rollback.
  f.publish(shellPhase(TunnelPhase::connected));
  f.settle();
  EXPECT_TRUE(f.log.calls.isEmpty());

  // A later start may succeed.
  f.tray->failing.clear();
  // The rollback has to clear the started state as well: otherwise this call would take the
  // already-started path, which only syncs and would leave the shell without a tray.
  EXPECT_EQ(f.start(), QString());
  EXPECT_TRUE(f.shell->state().trayReady);
}

TEST(TrayShellIntegrationTest, NoIconInitialisingStartsWithoutATray) {
  ShellFixture f;
  f.tray->declined = f.candidates;
  ASSERT_EQ(f.start(), QString());
  EXPECT_TRUE(f.shell->state().started);
  EXPECT_FALSE(f.shell->state().trayReady);
  EXPECT_TRUE(f.shell->preventCloseEnabled());
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("tray_unavailable_hide_to_tray_disabled")));
  // Cleared so that the skip reason found below must come from the published snapshot and not from
  // start.
  f.proofs.clear();
  f.publish(shellPhase(TunnelPhase::connected));
  f.settle();
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("tray_sync_skipped reason=tray_unavailable")));
  // The prefix matches setToolTip and setContextMenu alike, so neither may be written without a
  // tray.
  EXPECT_TRUE(f.log.calls.filter(QStringLiteral("tray.set")).isEmpty());
}

TEST(TrayShellIntegrationTest, AFailureInALaterStepRollsBackEveryStep) {
  struct Case {
    const char* failing;
  };
  // The cases follow the order of start: two window steps before the tray exists, the reopen
  // question after it, and the first tray write. The last one shows that a failing first sync also
  // fails start.
  for (const Case c : {Case{"window.initialize"}, Case{"window.setPreventClose"},
                       Case{"activation.consumeReopen"}, Case{"tray.setToolTip"}}) {
    ShellFixture f;
    f.log.failNext = QLatin1String(c.failing);
    EXPECT_EQ(f.start(), QStringLiteral("refused ") + QLatin1String(c.failing)) << c.failing;
    EXPECT_FALSE(f.shell->state().started) << c.failing;
    EXPECT_FALSE(f.window->prevent) << c.failing;
    const QStringList begun = f.proofs.filter(QStringLiteral("start_failed_cleanup_begin"));
    // Asserted because front() below needs an element. One entry also means that the rollback ran
    // once.
    ASSERT_EQ(begun.size(), 1) << c.failing;
    EXPECT_TRUE(begun.front().endsWith(QStringLiteral("refused ") + QLatin1String(c.failing)))
        << begun.front().toStdString();
    // This holds for the window cases too, where the failure comes before tray.initialize: the
    // rollback destroys the tray without asking how far start got.
    EXPECT_TRUE(f.log.calls.contains(QStringLiteral("tray.destroy"))) << c.failing;
    // The activation handler and the window listener are gone.
    EXPECT_FALSE(f.activation->handler) << c.failing;
    f.log.calls.clear();
    // The rollback switched interception off. It is forced on again so that silence after the
    // press comes from the missing listener and not from the flag.
    f.window->prevent = true;
    f.window->pressClose();
    f.settle();
    EXPECT_TRUE(f.log.calls.isEmpty()) << c.failing;
  }
}

TEST(TrayShellIntegrationTest, AReopenShowsTheWindowUnlessACloseCameMeanwhile) {
  {
    ShellFixture f;
    // The scripted reply to consumeReopen: a reopen is already waiting when start asks. The window
    // is shown within start itself, as the checks follow without a settle.
    f.activation->answers = {true};
    ASSERT_EQ(f.start(), QString());
    EXPECT_TRUE(f.proofs.contains(QStringLiteral("windows_manual_reopen_received")));
    EXPECT_TRUE(f.log.calls.contains(QStringLiteral("window.show")));
  }
  {
    ShellFixture f;
    f.activation->answers = {true};
    // Presses the close while start is asking about the reopen. The close is the later wish, so
    // the reopen is dropped although the answer was true; the request count of 1 shows that the
    // press was noticed.
    f.activation->meanwhile = [&f] { f.window->pressClose(); };
    ASSERT_EQ(f.start(), QString());
    EXPECT_FALSE(f.proofs.contains(QStringLiteral("windows_manual_reopen_received")));
    EXPECT_FALSE(f.log.calls.contains(QStringLiteral("window.show")));
    EXPECT_EQ(f.shell->closeRequestCount(), 1);
  }
  {
    // The host's "reopen" call asks again; other calls are ignored.
    ShellFixture f;
    ASSERT_EQ(f.start(), QString());
    f.log.calls.clear();
    f.activation->answers = {true};
    f.activation->handler(QStringLiteral("somethingElse"));
    f.settle();
    EXPECT_TRUE(f.log.calls.isEmpty());
    f.activation->handler(QStringLiteral("reopen"));
    f.settle();
    // The host's call does not show the window by itself. It makes the shell ask consumeReopen
    // again, and the true answer then leads to show and focus, in that order.
    EXPECT_EQ(f.log.calls,
              (QStringList{QStringLiteral("activation.consumeReopen"),
                           QStringLiteral("window.show"), QStringLiteral("window.focus")}));
  }
}

TEST(TrayShellIntegrationTest, RefreshBeforeStartOrAfterDisposeDoesNothing) {
  ShellFixture f;
  EXPECT_EQ(f.run(f.shell->refreshSnapshot()), QString());
  EXPECT_TRUE(f.log.calls.isEmpty());
  ASSERT_EQ(f.start(), QString());
  f.settle();
  f.log.calls.clear();
  f.shell->dispose();
  f.settle();
  // Interception is lifted before the tray is destroyed, so at no point is a close still held back
  // with the tray already gone.
  EXPECT_EQ(f.log.calls, (QStringList{QStringLiteral("window.setPreventClose false"),
                                      QStringLiteral("tray.destroy")}));
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("tray_destroy_done source=dispose")));
  f.log.calls.clear();
  // Both ways into a sync are tried after dispose, the direct refresh and a published snapshot,
  // and neither may touch a facility.
  EXPECT_EQ(f.run(f.shell->refreshSnapshot()), QString());
  f.publish(shellPhase(TunnelPhase::connected));
  f.settle();
  EXPECT_TRUE(f.log.calls.isEmpty());
}

TEST(TrayShellIntegrationTest, OnlyAPhaseChangeRaisesAToast) {
  ShellFixture f;
  ASSERT_EQ(f.start(), QString());
  f.settle();
  f.log.calls.clear();
  // The second argument is a traffic counter. The steps below raise it from 1 to 4096 to 8192
  // while the phase stays connected, so the phase cannot be what changes the tray.
  f.publish(shellPhase(TunnelPhase::connected, 1));
  f.settle();
  EXPECT_EQ(f.log.calls.filter(QStringLiteral("toast.")),
            QStringList{QStringLiteral("toast.show 2401 Quellmark connected")});
  EXPECT_TRUE(f.log.calls.contains(QStringLiteral("tray.setToolTip Quellmark VPN - Connected")));
  f.log.calls.clear();
  // Same phase, only counters: no toast, and nothing visible changed.
  f.publish(shellPhase(TunnelPhase::connected, 4096));
  f.settle();
  EXPECT_TRUE(f.log.calls.isEmpty());
  // Same phase while a connectivity probe runs: the tray changes, no toast.
  f.inputs.probe.hasProbe = true;
  f.inputs.probe.inFlight = true;
  // The probe belongs to the tray's inputs, not to the snapshot, so a publish is used to have them
  // read again.
  f.publish(shellPhase(TunnelPhase::connected, 8192));
  f.settle();
  EXPECT_EQ(f.log.calls.filter(QStringLiteral("tray.setToolTip")).size(), 1)
      << f.log.calls.join(u'\n').toStdString();
  EXPECT_TRUE(f.log.calls.filter(QStringLiteral("toast.")).isEmpty());
}

TEST(TrayShellIntegrationTest, AReconnectThePersonSetOffRaisesNoAlarm) {
  ShellFixture f;
  ASSERT_EQ(f.start(), QString());
  f.publish(shellPhase(TunnelPhase::connected, 1));
  f.settle();
  f.log.calls.clear();
  // Read as the phase changes: the mark may be gone by the toast's turn.
  f.reconnectRequested = true;
  // The sequence is published without a settle in between, so the toasts are still to come when
  // the flag is dropped. A shell that read the flag at the toast's turn would find it false and
  // raise an alarm here too.
  f.publish(shellPhase(TunnelPhase::reconnecting, 1));
  f.reconnectRequested = false;
  f.publish(shellPhase(TunnelPhase::connected, 1));
  // The same change as two publishes earlier, but with the flag down. This one accounts for the
  // single "needs attention" line expected below.
  f.publish(shellPhase(TunnelPhase::reconnecting, 1));
  f.settle();
  // The asked reconnect came back to the tunnel already announced: no second
  // "connected"; the reconnect nobody asked for is the one alarm.
  EXPECT_EQ(f.log.calls.filter(QStringLiteral("toast.")),
            (QStringList{QStringLiteral("toast.show 2401 Quellmark needs attention")}));
}

TEST(TrayShellIntegrationTest, HomesNewCallToActionReachesTheTrayWithoutATunnelChange) {
  ShellFixture f;
  ASSERT_EQ(f.start(), QString());
  f.publish(shellPhase(TunnelPhase::error, 1));
  f.settle();
  f.log.calls.clear();
  f.proofs.clear();
  // Home's presentation follows the tunnel's state only after the tunnel's
  // own listeners ran; its change alone must bring the tray along.
  ASSERT_TRUE(f.presentationChanged);
  f.inputs.primary =
      TrayPrimaryAction{.action = product_truth::CustomerRecoveryAction::openSystemSettings,
                        .startsStoppedService = true};
  // No snapshot is published in this step, so the menu write below can only stem from this
  // callback. Exactly one write and one proof mean that the change is synced once.
  f.presentationChanged();
  f.settle();
  EXPECT_EQ(f.log.calls.filter(QStringLiteral("tray.setContextMenu")).size(), 1);
  EXPECT_EQ(f.proofs.filter(QStringLiteral("tray_menu_synced")).size(), 1);
}

TEST(TrayShellIntegrationTest, TheCachedSubscriptionIsReadAgainOnSignInAndRefresh) {
  ShellFixture f;
  ASSERT_EQ(f.start(), QString());
  f.settle();
  f.log.calls.clear();
  // Nothing cached: a refresh reads the cache and writes nothing new.
  EXPECT_EQ(f.run(f.shell->refreshSnapshot()), QString());
  // Each refresh or sign-in change reads the cache once: the count is 1 here and 2 after the
  // sign-in below.
  EXPECT_EQ(f.cacheReads, 1);
  EXPECT_TRUE(f.log.calls.isEmpty());

  subscription::SubscriptionSnapshot plan;
  plan.status = subscription::SubscriptionStatus::active;
  // The code is padded with spaces on purpose, but what is checked is that the menu is written,
  // not how the plan is worded in it.
  plan.planCode = QStringLiteral(" m3 ");
  f.cached = plan;
  f.proofs.clear();
  f.signInChanged();
  f.settle();
  EXPECT_EQ(f.cacheReads, 2);
  // A plan shows in the menu alone, so the icon and the tooltip are left as they are.
  EXPECT_EQ(f.log.calls, QStringList{QStringLiteral("tray.setContextMenu")});
  ASSERT_EQ(f.proofs.filter(QStringLiteral("tray_menu_synced")).size(), 1);

  // Signed out again: the rows go with the next refresh.
  f.cached.reset();
  f.log.calls.clear();
  // Emptying the cache tells the shell nothing. The refresh reads it again, finds the plan gone
  // and rewrites the menu.
  EXPECT_EQ(f.run(f.shell->refreshSnapshot()), QString());
  EXPECT_EQ(f.log.calls, QStringList{QStringLiteral("tray.setContextMenu")});
}

TEST(TrayShellIntegrationTest, TrayEventsAndMenuClicksReachTheirActions) {
  ShellFixture f;
  // Before start the tray has no handlers and actions do nothing.
  EXPECT_EQ(f.run(f.shell->handleMenuAction(QStringLiteral("connect"))), QString());
  EXPECT_TRUE(f.actions.isEmpty());
  ASSERT_EQ(f.start(), QString());
  f.settle();
  f.log.calls.clear();
  ASSERT_TRUE(f.tray->onMenu);
  // The keys are sent in one go and settled together, so the list below also checks that the
  // actions keep the order of the clicks. "pause15" arrives as a pause of 15, and the unknown key
  // leads to no action.
  f.tray->onMenu(QStringLiteral("connect"));
  f.tray->onMenu(QStringLiteral("disconnect"));
  f.tray->onMenu(QStringLiteral("pause15"));
  f.tray->onMenu(QStringLiteral("resume"));
  f.tray->onMenu(QStringLiteral("no-such-key"));
  f.settle();
  EXPECT_EQ(f.actions, (QStringList{QStringLiteral("connect"), QStringLiteral("disconnect"),
                                    QStringLiteral("pause 15"), QStringLiteral("resume")}));
  EXPECT_TRUE(
      f.proofs.contains(QStringLiteral("tray_menu_item_clicked key=connect label=Connect")));

  f.tray->onMenu(QStringLiteral("settings"));
  f.settle();
  EXPECT_EQ(f.router.location(), QStringLiteral("/settings"));
  f.log.calls.clear();

  // Three events, but one show and focus: the click brings the window up, the right click is
  // merely noted because the system opens the menu, and the double click is recorded as unhandled.
  f.tray->onEvent(QStringLiteral("click"));
  f.tray->onEvent(QStringLiteral("right-click"));
  f.tray->onEvent(QStringLiteral("double-click"));
  f.settle();
  EXPECT_EQ(f.log.calls,
            (QStringList{QStringLiteral("window.show"), QStringLiteral("window.focus")}));
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("tray_context_menu_popup_native_owned")));
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("tray_event_unhandled event_name=double-click")));
}

TEST(TrayShellIntegrationTest, TheInterceptedCloseIsDecidedByTheShellAndTheExitRequestIsAnswered) {
  ShellFixture f;
  ASSERT_EQ(f.start(), QString());
  f.settle();
  f.log.calls.clear();
  // Settings that cannot be read count as hide to tray.
  f.window->pressClose();
  f.settle();
  EXPECT_TRUE(f.log.calls.contains(QStringLiteral("window.hide")));
  // This call would really close the window. Its absence shows that the shell hid it instead.
  EXPECT_FALSE(f.log.calls.contains(QStringLiteral("window.closePastInterception")));
  EXPECT_TRUE(f.shell->state().hiddenToTray);
  EXPECT_EQ(f.proofsNamed(QStringLiteral("window_close_policy_load_failed")).size(), 1);

  std::optional<platform::AppExitResponse> answer;
  // The lifecycle and the target are parameters, not captures, because a coroutine keeps its
  // parameters in its own frame while captures live in the lambda object.
  auto ask = [](std::shared_ptr<platform::AppLifecycle> l,
                std::optional<platform::AppExitResponse>* out) -> QCoro::Task<void> {
    *out = co_await l->requestExit();
  };
  EXPECT_EQ(f.run(ask(f.lifecycle, &answer)), QString());
  // An unanswered request leaves the optional empty, which compares unequal to exit and fails.
  // With the tunnel idle the answer is exit, even though the window is hidden to the tray.
  EXPECT_EQ(answer, platform::AppExitResponse::exit);
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("app_exit_request_received phase=idle")));
}

}  // namespace
}  // namespace qm::client::shell
