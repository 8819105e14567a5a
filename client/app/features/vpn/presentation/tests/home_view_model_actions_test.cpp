// The home view model's actions over scripted operations: gates, busy flag,
// action errors, the generation rule, location changes, update actions and
// silence after disposal.

#include "client/app/features/vpn/presentation/tests/home_fixture.hpp"

#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/testing/log_capture.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::vpn {
namespace {

using namespace testing;
namespace pt = product_truth;

// Scripts the operations behind a home view model and checks what the model shows before, during
// and after each action. A test feeds snapshots or update requirements into f.vm, sets an outcome
// on f.ops, starts the action's task and reads the getters back. The outcome has to be set before
// the action starts: failNext makes the next call fail, while hangNext returns a handle that holds
// the call open, so that snapshots or a second action can come in between. The plain error built
// here has no type the model knows, which leads to the general failure texts.
std::exception_ptr plainFailure() {
  return std::make_exception_ptr(StateError(QStringLiteral("boom")));
}

// The model checks the length itself: 30 minutes never reaches the operation, while 15 does. A
// failure has to leave the model free to try again, so both failure rows run on the same fixture.
TEST(HomeViewModelPauseTest, OnlyFiveFifteenOrSixtyMinutesAndFailureTexts) {
  HomeFixture f;
  useEnglish(f);
  f.vm->updateSnapshot(snap(TunnelPhase::connected));
  // With the gate proven open, the zero calls below can come only from the length of 30 and not
  // from the tunnel's state.
  ASSERT_TRUE(f.vm->canPause());
  start(f.vm->pause(30));
  EXPECT_EQ(f.ops.pause.calls, 0);

  struct Row {
    std::exception_ptr error;
    const char* message;
  };
  const std::vector<Row> rows = {
      {plainFailure(), "Couldn't pause."},
      {std::make_exception_ptr(
           tunnel_api::HostApiError(QStringLiteral("pause_lockdown_active"), QStringLiteral("x"))),
       "Pause is unavailable: Android blocks connections without VPN."},
  };
  // The second row also shows that the first error neither blocks another pause nor stays on
  // display: the lockdown text replaces the general one.
  for (const Row& row : rows) {
    f.ops.pause.failNext(row.error);
    start(f.vm->pause(15));
    EXPECT_EQ(f.vm->errorMessage(), QString::fromUtf8(row.message));
    EXPECT_FALSE(f.vm->errorRecoveryAction());
    EXPECT_FALSE(f.vm->isBusy());
  }
  // Two entries of 15 show that failed calls did reach the operation and that the refused 30 left
  // no trace.
  EXPECT_EQ(f.ops.pause.minutes, (std::vector<int>{15, 15}));

  // This fixture keeps the Russian texts that a model starts with, so the message below is in
  // Russian.
  HomeFixture paused;
  // A pause deadline of 1 ms after the epoch is long past, yet resume still runs: what counts is
  // that the snapshot carries a deadline, not that it lies ahead.
  paused.vm->updateSnapshot(snap(TunnelPhase::idle, [](auto& s) { s.pauseUntilEpochMs = 1; }));
  paused.ops.resume.failNext(plainFailure());
  start(paused.vm->resume());
  EXPECT_EQ(paused.vm->errorMessage(), QStringLiteral("Не удалось включить защиту."));
  // A failed resume leaves the person unprotected, so it offers connecting, whereas a failed pause
  // above offers no recovery action.
  EXPECT_EQ(paused.vm->errorRecoveryAction(), pt::CustomerRecoveryAction::connect);
}

TEST(HomeViewModelConnectTest, FailureTextsByReason) {
  HomeFixture f;
  useEnglish(f);
  // An error of no special type gives the fixed text and a retry, and leaves connectFailureReason
  // empty.
  f.ops.connect.failNext(plainFailure());
  start(f.vm->connect());
  EXPECT_EQ(f.vm->errorMessage(), QStringLiteral("Couldn’t connect. Try again."));
  EXPECT_EQ(f.vm->errorRecoveryAction(), pt::CustomerRecoveryAction::retryConnection);
  EXPECT_FALSE(f.vm->connectFailureReason());
  EXPECT_FALSE(f.vm->isBusy());
  // The failure also ends the pending connect. Otherwise the page would stay on connecting, as it
  // does after a successful call.
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::disconnected);

  // This exception carries a typed reason, which the model keeps and uses to choose the text, the
  // recovery action and the customer presentation.
  f.ops.connect.failNext(std::make_exception_ptr(pt::SubscriptionBlockedException(
      pt::CustomerConnectFailureReason::subscriptionExpired, QStringLiteral("expired"))));
  start(f.vm->connect());
  EXPECT_EQ(f.vm->connectFailureReason(), pt::CustomerConnectFailureReason::subscriptionExpired);
  // The expected values are worked out after the failure because they depend on the customer state
  // the model composes at that point. Going through the shared function keeps the test independent
  // of the exact wording.
  const auto expected = pt::customerConnectFailurePresentation(
      f.vm->canonicalCustomerState(), pt::CustomerConnectFailureReason::subscriptionExpired);
  EXPECT_EQ(f.vm->errorMessage(), expected.localizedBody(l10n::AppLocalizationsEn()));
  EXPECT_EQ(f.vm->errorRecoveryAction(), expected.primaryAction);
  EXPECT_EQ(f.vm->customerPresentation().key, expected.key);
}

// A finished connect operation does not mean that the tunnel is up. The model goes on showing
// connecting on its own account until snapshots report movement.
TEST(HomeViewModelConnectTest, SuccessfulConnectHoldsConnectingUntilTheTunnelMoves) {
  HomeFixture f;
  start(f.vm->connect());
  EXPECT_EQ(f.ops.connect.calls, 1);
  EXPECT_FALSE(f.vm->isBusy());
  // No snapshot has been fed yet, so this phase comes from the pending connect alone, although the
  // busy flag is already down.
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::connecting);
  // Handshaking is the first sign of movement and ends the hold. The idle snapshot after it is
  // then taken at its word and reads as disconnected.
  f.vm->updateSnapshot(snap(TunnelPhase::handshaking));
  f.vm->updateSnapshot(snap(TunnelPhase::idle));
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::disconnected);
}

TEST(HomeViewModelConnectTest, ARetrySafeErrorDuringAConnectKeepsItPending) {
  HomeFixture f;
  // Holding the operation open keeps the connect in flight while both error snapshots arrive.
  auto connect = f.ops.connect.hangNext();
  start(f.vm->connect());
  // An error saying that there is no active session can be a leftover from before this connect, so
  // it must not replace the connecting display or ask for the VPN permission.
  f.vm->updateSnapshot(snap(TunnelPhase::error,
                            [](auto& s) { s.lastErrorCode = TunnelErrorCode::noActiveSession; }));
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::connecting);
  EXPECT_FALSE(f.vm->requiresVpnPermission());
  // Not retry-safe: the connect no longer holds the display.
  f.vm->updateSnapshot(
      snap(TunnelPhase::error, [](auto& s) { s.lastErrorCode = TunnelErrorCode::engineCrashed; }));
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::error);
  // The display has already moved on to the error, but the operation's end still has to clear the
  // busy flag.
  connect.setValue();
  EXPECT_FALSE(f.vm->isBusy());
}

// Two operations overlap here, and the older one ends first. What it reports must not disturb the
// newer one.
TEST(HomeViewModelConnectTest, DisconnectOvertakesAConnectInFlight) {
  HomeFixture f;
  auto connect = f.ops.connect.hangNext();
  start(f.vm->connect());
  f.vm->updateSnapshot(snap(TunnelPhase::handshaking));
  // While the model's own connect is in flight, handshaking does not open disconnect. The same
  // phase without a pending action does, as the gate table in the state tests shows.
  EXPECT_FALSE(f.vm->canDisconnect());
  f.vm->updateSnapshot(snap(TunnelPhase::connected));
  ASSERT_TRUE(f.vm->canDisconnect());

  // Disconnect may start although the connect has not returned, because the snapshot already
  // reports a connected tunnel.
  auto disconnect = f.ops.disconnect.hangNext();
  start(f.vm->disconnect());
  // The overtaken connect fails late. Its error is dropped, and the busy flag stays up because it
  // now belongs to the disconnect.
  connect.setException(plainFailure());
  EXPECT_FALSE(f.vm->errorMessage());
  EXPECT_TRUE(f.vm->isBusy());
  disconnect.setValue();
  // The flag falls with the operation that owns it, and the dropped connect error does not surface
  // afterwards either.
  EXPECT_FALSE(f.vm->isBusy());
  EXPECT_FALSE(f.vm->errorMessage());
}

// Retry repeats what the person was trying to do. After a failed disconnect that means
// disconnecting, even though the tunnel is still connected and could be reconnected.
TEST(HomeViewModelConnectTest, RetryAfterAFailedDisconnectDisconnectsAgain) {
  HomeFixture f;
  useEnglish(f);
  f.vm->updateSnapshot(snap(TunnelPhase::connected));
  f.ops.disconnect.failNext(plainFailure());
  start(f.vm->disconnect());
  EXPECT_EQ(f.vm->errorMessage(), QStringLiteral("Couldn’t disconnect. Try again."));
  start(f.vm->retryConnection());
  // Two calls are the failed disconnect and the retried one.
  EXPECT_EQ(f.ops.disconnect.calls, 2);
  EXPECT_EQ(f.ops.reconnect.calls, 0);

  // Here no action has failed, so the snapshot decides: without an active session there is nothing
  // to take down, and retry goes to connect.
  HomeFixture session;
  session.vm->updateSnapshot(snap(
      TunnelPhase::error, [](auto& s) { s.lastErrorCode = TunnelErrorCode::noActiveSession; }));
  start(session.vm->retryConnection());
  EXPECT_EQ(session.ops.connect.calls, 1);
  EXPECT_EQ(session.ops.disconnect.calls + session.ops.reconnect.calls, 0);
}

// The network went away under a connected tunnel and the service gave up
// reconnecting: it ran its recovery, holds no tunnel, and keeps blocking
// traffic. "Try again" once the network is back connects, with the
// blocking kept, instead of disconnecting (which dropped the blocking and
// left the person on "Not connected").
TEST(HomeViewModelConnectTest, RetryAfterANetworkLossConnects) {
  HomeFixture f;
  // No action of the model's own precedes this error, so the retry has to be chosen from the
  // snapshot alone.
  f.vm->updateSnapshot(snap(TunnelPhase::error, [](auto& s) {
    s.lastErrorCode = TunnelErrorCode::networkUnavailable;
    s.lastErrorMessage = QStringLiteral("No non-Xray IPv4 default route");
    s.killSwitchArmed = true;
  }));
  EXPECT_TRUE(f.vm->canConnect());
  start(f.vm->retryConnection());
  EXPECT_EQ(f.ops.connect.calls, 1);
  EXPECT_EQ(f.ops.disconnect.calls + f.ops.reconnect.calls, 0);
}

// After "Fix it" started the service, the retry may still read the
// stopped service's snapshot (a service is slow to start): nothing runs to
// take down, so the retry connects to the chosen location, never
// disconnects.
TEST(HomeViewModelConnectTest, RetryOnAStoppedServiceConnects) {
  // Both cases share the raw code and differ in the parsed one, which is engineCrashed or empty.
  // Retry has to connect in both, so the parsed code must not lead it to a disconnect.
  const auto stopped = [](std::optional<TunnelErrorCode> code) {
    return snap(TunnelPhase::error, [code](auto& s) {
      s.lastErrorCode = code;
      s.rawLastErrorCode = QStringLiteral("service_unavailable");
    });
  };
  // Each case gets its own fixture, so the call counts start at zero.
  for (const auto& [name, snapshot] :
       {std::pair{"lost under a connected tunnel", stopped(TunnelErrorCode::engineCrashed)},
        std::pair{"refused a connect", stopped(std::nullopt)}}) {
    SCOPED_TRACE(name);
    HomeFixture f;
    f.vm->updateSnapshot(snapshot);
    start(f.vm->retryConnection());
    EXPECT_EQ(f.ops.connect.calls, 1);
    EXPECT_EQ(f.ops.disconnect.calls + f.ops.reconnect.calls, 0);
  }
}

// A retry none of whose actions can run now says so in the log and, when no
// other action is shown running, on the page.
TEST(HomeViewModelConnectTest, ARetryThatCannotRunSaysWhy) {
  // The list lives outside the inner block because the messages are copied out before the capture
  // ends and are checked after it.
  QStringList logged;
  HomeFixture f;
  useEnglish(f);
  // In the disconnecting phase the retry finds nothing it may run, which the zero sum of the three
  // counters confirms.
  f.vm->updateSnapshot(snap(TunnelPhase::disconnecting));
  {
    // The capture spans just the retry, so log lines from setting up the fixture cannot be
    // counted.
    const client::testing::LogCapture log;
    start(f.vm->retryConnection());
    logged = log.messages();
  }
  EXPECT_EQ(f.ops.connect.calls + f.ops.disconnect.calls + f.ops.reconnect.calls, 0);
  // Exactly one matching line is expected. On a mismatch the whole captured log is printed to help
  // find the cause.
  EXPECT_TRUE(logged.filter(QStringLiteral("[HOME] Retry could not run")).size() == 1)
      << logged.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(f.vm->errorMessage().has_value());
}

// Like a connect, a reconnect outlives its operation: the call returns at once, but the action
// ends when a later snapshot shows how the tunnel fared.
TEST(HomeViewModelConnectTest, ReconnectEndsWithTheTunnelAndMayFailAsAModeSwitch) {
  HomeFixture f;
  useEnglish(f);
  f.vm->updateSnapshot(snap(TunnelPhase::connected));
  start(f.vm->reconnect());
  // The last snapshot still says connected, so both the label and the connecting phase come from
  // the pending reconnect.
  EXPECT_EQ(f.vm->statusLabel(), QStringLiteral("Reconnecting…"));
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::connecting);
  // This error carries no code of its own. Coming while the reconnect is pending, it is read as a
  // failed mode switch and sends the person to diagnostics instead of offering a plain retry.
  f.vm->updateSnapshot(snap(TunnelPhase::error));
  EXPECT_EQ(f.vm->errorMessage(), QStringLiteral("Couldn’t switch mode. Open Diagnostics."));
  EXPECT_EQ(f.vm->errorRecoveryAction(), pt::CustomerRecoveryAction::openDiagnostics);
  // Back up: the action error goes.
  f.vm->updateSnapshot(snap(TunnelPhase::connected));
  EXPECT_FALSE(f.vm->errorMessage());
}

// A reconnect waits for the tunnel to return in the managed mode it started from. Where no such
// mode was reported, waiting for it would leave the page on connecting for good.
TEST(HomeViewModelConnectTest, AReconnectEndsOnAHostThatReportsNoManagedRoutingMode) {
  // A private profile, or a host that leaves the mode out, can never report
  // the managed mode the reconnect started from.
  for (const char* mode : {"", "private_profile"}) {
    HomeFixture f;
    // An empty name leaves routingMode unset, which stands for the host that omits the mode.
    const auto withMode = [mode](TunnelSnapshot::Fields& s) {
      if (*mode != '\0') s.routingMode = QString::fromUtf8(mode);
    };
    f.vm->updateSnapshot(snap(TunnelPhase::connected, withMode));
    start(f.vm->reconnect());
    // The tunnel is seen to leave the connected phase and come back. The byte count of 1 makes the
    // last snapshot differ from the first.
    f.vm->updateSnapshot(snap(TunnelPhase::reconnecting, withMode));
    f.vm->updateSnapshot(snap(TunnelPhase::connected, [&](auto& s) {
      withMode(s);
      s.bytesDown = 1;
    }));
    EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::connected) << mode;
  }

  // A host that reports another managed mode has not come back yet.
  HomeFixture f;
  // The reconnect starts from smart_tunnel. A connected snapshot in full_tunnel keeps the page on
  // connecting, and the next one in smart_tunnel ends the wait.
  f.vm->updateSnapshot(snap(TunnelPhase::connected,
                            [](auto& s) { s.routingMode = QStringLiteral("smart_tunnel"); }));
  start(f.vm->reconnect());
  f.vm->updateSnapshot(
      snap(TunnelPhase::connected, [](auto& s) { s.routingMode = QStringLiteral("full_tunnel"); }));
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::connecting);
  f.vm->updateSnapshot(snap(TunnelPhase::connected,
                            [](auto& s) { s.routingMode = QStringLiteral("smart_tunnel"); }));
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::connected);
}

// Choosing a location is applied first and undone if the reconnect it needs fails. The task's
// result tells the caller whether the choice stood.
TEST(HomeViewModelLocationTest, PreferredLocationReconnectsAndRestoresOnFailure) {
  HomeFixture f;
  f.vm->updatePreferredLocation(QStringLiteral("Finland"), std::nullopt, QStringLiteral("FI"));
  // The code is trimmed and put in upper case, so " de " is kept as DE. No tunnel is up, so the
  // choice succeeds without a reconnect.
  auto result = start(f.vm->selectPreferredLocation(QStringLiteral(" de "),
                                                    QStringLiteral("Germany"), std::nullopt));
  EXPECT_EQ(*result, true);
  EXPECT_EQ(f.ops.reconnect.calls, 0);
  EXPECT_EQ(f.vm->preferredCountryCode(), QStringLiteral("DE"));

  // The catalog and the server id put the model on a connected tunnel in Finland, so the next
  // choice has to reconnect.
  f.vm->updateCatalog(homeCatalog({pickerServer("fi-1", "FI"), pickerServer("de-1", "DE")}));
  f.vm->updateSnapshot(
      snap(TunnelPhase::connected, [](auto& s) { s.serverId = QStringLiteral("fi-1"); }));
  ASSERT_EQ(f.vm->displayPhase(), HomeDisplayPhase::connected);
  // The failure must be scripted before the choice, because the reconnect starts within it.
  f.ops.reconnect.failNext(plainFailure());
  result = start(f.vm->selectPreferredLocation(QStringLiteral("PL"), QStringLiteral("Poland"),
                                               QStringLiteral("Warsaw")));
  EXPECT_EQ(*result, false);
  EXPECT_EQ(f.ops.reconnect.calls, 1);
  // Code, label and subtitle go back together: DE and Germany return, and Warsaw does not linger,
  // since the choice of Germany had no subtitle.
  EXPECT_EQ(f.vm->preferredCountryCode(), QStringLiteral("DE"));
  EXPECT_EQ(f.vm->preferredCountryLabel(), QStringLiteral("Germany"));
  EXPECT_FALSE(f.vm->preferredLocationSubtitle());
}

// " fi " is trimmed and upper-cased to FI and reaches the operation. FIN has three letters and is
// dropped, so the recorded list holds one code.
TEST(HomeViewModelLocationTest, QuickLocationNormalisesTheCode) {
  HomeFixture f;
  start(f.vm->selectQuickLocation(QStringLiteral(" fi ")));
  start(f.vm->selectQuickLocation(QStringLiteral("FIN")));
  EXPECT_EQ(f.ops.quick.codes, QStringList{QStringLiteral("FI")});
}

// This kind and install mode together make a call to action for the managed installer, which the
// first update test asserts before it relies on it.
settings::UpdateCta managedCta() {
  settings::UpdateCta cta;
  cta.kind = settings::UpdateCtaKind::windowsInstaller;
  cta.installMode = settings::UpdateInstallMode::downloadAndInstall;
  return cta;
}

// Three runs of the same action follow each other on one model: cancelled in flight, launched, and
// failed. Each has to start cleanly from what the last one left.
TEST(HomeViewModelUpdateTest, OpenRequiredUpdateMarksProgressLaunchAndCancel) {
  HomeFixture f;
  useEnglish(f);
  ASSERT_TRUE(managedCta().usesManagedInstaller());
  f.vm->updateUpdateRequirement(HomeUpdateRequirementState{
      .required = true, .cta = managedCta(), .targetVersion = QStringLiteral("4.0")});
  // Taken after the requirement came in, so it is the state of a known update that has not been
  // started, and the cancel has to return to it.
  const auto before = f.vm->desktopUpdaterState();

  auto open = f.ops.openUpdate.hangNext();
  start(f.vm->openUpdate());
  EXPECT_EQ(
      f.vm->updateStatusMessage(),
      QStringLiteral("Downloading and checking the update. The installer will open by itself."));
  EXPECT_EQ(f.vm->desktopUpdaterState().phase, settings::DesktopUpdaterPhase::downloading);
  // The cancel comes while the operation hangs. When the operation then succeeds, it must not
  // announce a started installer or overwrite the restored state.
  f.vm->markOpenUpdateCancelled();
  open.setValue();
  EXPECT_FALSE(f.vm->updateStatusMessage());
  EXPECT_EQ(f.vm->desktopUpdaterState(), before);

  // Nothing is scripted for this run, so it completes at once and moves straight on to installing.
  start(f.vm->openUpdate());
  EXPECT_EQ(f.vm->updateStatusMessage(),
            QStringLiteral("Installer started. Finish it and reopen the app."));
  EXPECT_EQ(f.vm->desktopUpdaterState().phase, settings::DesktopUpdaterPhase::installing);

  f.ops.openUpdate.failNext(plainFailure());
  start(f.vm->openUpdate());
  EXPECT_EQ(f.vm->errorMessage(), QStringLiteral("Couldn’t open the update. Try again."));
  EXPECT_EQ(f.vm->desktopUpdaterState().phase, settings::DesktopUpdaterPhase::error);
  // The count is 1 after three runs, so neither the cancelled nor the launched run was counted as
  // a failed attempt.
  EXPECT_EQ(f.vm->desktopUpdaterState().retryAttempt, 1);
  EXPECT_FALSE(f.vm->updateActionInFlight());
}

TEST(HomeViewModelUpdateTest, UpdateActionFailureTexts) {
  struct Row {
    const char* name;
    HomeUpdateRequirementState requirement;
    std::function<QCoro::Task<void>(HomeViewModel&)> action;
    // A pointer to member lets each row name the operation that its action should reach, so one
    // loop can script the failure and check the call count.
    ScriptedOperation HomeOps::*operation;
    const char* message;
  };
  // The update is available but not required. That changes the wording: a failed openUpdate says
  // "start the update" here and "open the update" in the required case above.
  const HomeUpdateRequirementState available{.available = true, .cta = managedCta()};
  const std::vector<Row> rows = {
      {"available", available, [](HomeViewModel& vm) { return vm.openUpdate(); },
       &HomeOps::openUpdate, "Couldn’t start the update. Try again."},
      {"fallback", available, [](HomeViewModel& vm) { return vm.openFallbackUpdate(); },
       &HomeOps::fallback, "Couldn’t open the download page. Try again."},
      {"restart", available, [](HomeViewModel& vm) { return vm.restartToUpdate(); },
       &HomeOps::restart, "Couldn’t start the update. Try again."},
  };
  for (const Row& row : rows) {
    HomeFixture f;
    useEnglish(f);
    f.vm->updateUpdateRequirement(row.requirement);
    (f.ops.*row.operation).failNext(plainFailure());
    // The row's function only hands back the model's own task. Moving it into start passes on
    // ownership of that task.
    auto task = row.action(*f.vm);
    start(std::move(task));
    EXPECT_EQ((f.ops.*row.operation).calls, 1) << row.name;
    EXPECT_EQ(f.vm->errorMessage(), QString::fromUtf8(row.message)) << row.name;
    EXPECT_EQ(f.vm->errorRecoveryAction(), pt::CustomerRecoveryAction::openUpdate) << row.name;
    EXPECT_FALSE(f.vm->updateStatusMessage()) << row.name;
    EXPECT_FALSE(f.vm->updateActionInFlight()) << row.name;
    // A new requirement clears an error that offers the update.
    f.vm->updateUpdateRequirement(HomeUpdateRequirementState{});
    EXPECT_FALSE(f.vm->errorMessage()) << row.name;
  }
}

// A dismissal hides the requirement at once and puts it back if the operation fails, unless a
// newer one has taken its place.
TEST(HomeViewModelUpdateTest, FailedDismissKeepsARequirementThatArrivedMeanwhile) {
  HomeFixture f;
  const HomeUpdateRequirementState first{.available = true, .targetVersion = QStringLiteral("2")};
  const HomeUpdateRequirementState second{.available = true, .targetVersion = QStringLiteral("3")};
  f.vm->updateUpdateRequirement(first);
  auto dismiss = f.ops.dismiss.hangNext();
  start(f.vm->dismissAvailableUpdate());
  // The operation still hangs, so the empty requirement shows that hiding does not wait for it.
  EXPECT_EQ(f.vm->updateRequirement(), HomeUpdateRequirementState{});
  f.vm->updateUpdateRequirement(second);
  // Restoring version 2 now would overwrite version 3, so the failure leaves the requirement alone
  // and just reports the error.
  dismiss.setException(plainFailure());
  EXPECT_EQ(f.vm->updateRequirement(), second);
  EXPECT_EQ(f.vm->errorRecoveryAction(), pt::CustomerRecoveryAction::openUpdate);

  // Without a newcomer the dismissed requirement comes back.
  f.ops.dismiss.failNext(plainFailure());
  start(f.vm->dismissAvailableUpdate());
  EXPECT_EQ(f.vm->updateRequirement(), second);
}

// The prompt counter is something the page reacts to, so it notifies. The dialog confirmation is a
// silent flag that is picked up later.
TEST(HomeViewModelUpdateTest, PromptCounterAndDialogConfirmation) {
  HomeFixture f;
  EXPECT_EQ(f.notified([&] { f.vm->requestDesktopUpdatePrompt(); }), 1);
  EXPECT_EQ(f.vm->desktopUpdatePromptRequests(), 1);
  EXPECT_EQ(f.notified([&] { f.vm->markDesktopUpdateConfirmedInDialog(); }), 0);
  // Reading the confirmation also clears it, so one confirmation cannot be used twice.
  EXPECT_TRUE(f.vm->consumeDesktopUpdateDialogConfirmation());
  EXPECT_FALSE(f.vm->consumeDesktopUpdateDialogConfirmation());

  f.vm->applyNativeUpdateProgress(settings::DesktopUpdaterPhase::restartReady, 10, 20, 50,
                                  QStringLiteral("Ready"), QStringLiteral("5.0"), true);
  EXPECT_EQ(f.vm->desktopUpdaterState().restartReadyVersion, QStringLiteral("5.0"));
  EXPECT_EQ(f.vm->desktopUpdaterState().progressPercent, 50);
  EXPECT_EQ(f.vm->updateStatusMessage(), QStringLiteral("Ready"));
  // Details left out of a progress report are cleared, not carried over: the 50 percent from the
  // previous call is gone.
  f.vm->applyNativeUpdateProgress(settings::DesktopUpdaterPhase::installing);
  EXPECT_FALSE(f.vm->desktopUpdaterState().progressPercent);
  EXPECT_FALSE(f.vm->desktopUpdaterState().targetVersion);
}

// Runs once with the model disposed but alive and once with it destroyed, since the pending task
// resumes in both cases.
TEST(HomeViewModelDisposeTest, NothingIsNotifiedWhenAHangingOperationEndsAfterDispose) {
  for (bool destroy : {false, true}) {
    HomeFixture f;
    auto connect = f.ops.connect.hangNext();
    start(f.vm->connect());
    // Counted after the start, because starting the connect may itself notify. The counter belongs
    // to the fixture and can still be read once the model is gone.
    const int before = f.notifications;
    f.vm->dispose();
    if (destroy) f.vm.reset();
    // The connect task resumes here. With the model destroyed it must end without touching any
    // member, and with the model disposed it must record no error.
    connect.setException(plainFailure());
    EXPECT_EQ(f.notifications, before) << destroy;
    if (!destroy) {
      EXPECT_FALSE(f.vm->errorMessage());
    }
  }
}

// Actions notify as they start, and a listener may drop the model right then. Each action must
// therefore check that the model still exists before it goes on after notifying.
TEST(HomeViewModelDisposeTest, AListenerMayDestroyTheModelWhenAnActionStarts) {
  struct Row {
    const char* name;
    std::function<void(HomeViewModel&)> prepare;
    std::function<void(HomeViewModel&)> act;
  };
  // These helpers open the gate that an action needs. If the gate stayed shut, the action might
  // return before it notified and the row would prove nothing.
  const auto connected = [](HomeViewModel& vm) { vm.updateSnapshot(snap(TunnelPhase::connected)); };
  const auto available = [](HomeViewModel& vm) {
    vm.updateUpdateRequirement(HomeUpdateRequirementState{
        .available = true, .cta = settings::UpdateCta{}, .targetVersion = QStringLiteral("2")});
  };
  const std::vector<Row> rows = {
      {"connect", [](HomeViewModel&) {}, [](HomeViewModel& vm) { start(vm.connect()); }},
      {"disconnect", connected, [](HomeViewModel& vm) { start(vm.disconnect()); }},
      {"reconnect", connected, [](HomeViewModel& vm) { start(vm.reconnect()); }},
      {"pause", connected, [](HomeViewModel& vm) { start(vm.pause(5)); }},
      {"resume",
       [](HomeViewModel& vm) {
         vm.updateSnapshot(snap(TunnelPhase::idle, [](auto& s) { s.pauseUntilEpochMs = 1; }));
       },
       [](HomeViewModel& vm) { start(vm.resume()); }},
      {"preferred location", [](HomeViewModel&) {},
       [](HomeViewModel& vm) {
         start(vm.selectPreferredLocation(QStringLiteral("DE"), QStringLiteral("Germany"),
                                          std::nullopt));
       }},
      {"open update", available, [](HomeViewModel& vm) { start(vm.openUpdate()); }},
      {"fallback update", available, [](HomeViewModel& vm) { start(vm.openFallbackUpdate()); }},
      {"dismiss update", available, [](HomeViewModel& vm) { start(vm.dismissAvailableUpdate()); }},
      {"restart to update", available, [](HomeViewModel& vm) { start(vm.restartToUpdate()); }},
  };
  for (const Row& row : rows) {
    HomeFixture f;
    row.prepare(*f.vm);
    // Added after the preparation, whose own notifications would otherwise destroy the model
    // before the action is tried.
    f.vm->addListener([&f] { f.vm.reset(); });
    row.act(*f.vm);
    // An empty pointer proves that the action did notify. Reaching this line shows that it also
    // returned after its model was gone.
    EXPECT_FALSE(f.vm) << row.name;
  }
}

}  // namespace
}  // namespace qm::client::vpn
