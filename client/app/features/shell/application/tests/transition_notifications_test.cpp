/*
 * Plays sequences of tunnel phases through the shell's notification policy and checks which toast
 * each one raises, or why it raises none. The evaluation function takes the earlier state and
 * returns a decision holding the next state, an optional toast and a proof record; a small wrapper
 * carries that state from call to call. Time is passed in as seconds after a fixed start, so the
 * rate limit is tested without waiting. The last test covers the stored proof record, which
 * outlives a single evaluation and has to be reset.
 */
#include <gtest/gtest.h>

#include "client/app/features/shell/application/transition_notifications.hpp"

namespace qm::client::shell {
namespace {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// An arbitrary fixed moment; only the distances between steps matter.
const UtcMicros kStart{std::chrono::seconds(1'800'000'000)};

// Feeds phase changes through the policy the way the shell does, keeping
// the state between them.
struct Policy {
  WindowsShellNotificationPolicyState state;
  ShellLanguage language = ShellLanguage::english;
  // A reconnect the person set off is running.
  bool reconnectRequested = false;

  // One evaluation at the given second. The reason stands for why toasts are unavailable and
  // matters only when available is false; its default would show up as a wrong reason in play() if
  // it were used otherwise.
  WindowsShellNotificationDecision at(int seconds, TunnelPhase phase, bool enabled = true,
                                      bool available = true,
                                      const QString& reason = QStringLiteral("unused")) {
    auto decision = evaluateWindowsShellNotification(
        available, language, enabled, kStart + std::chrono::seconds(seconds),
        TunnelSnapshot(TunnelSnapshot::Fields{.phase = phase}), state, reason, reconnectRequested);
    // Storing the state is what links one call to the next. Without it each phase would be judged
    // as the first, and duplicates, transitions and the rate limit could not be seen.
    state = decision.state;
    return decision;
  }
};

// Each step names either the toast or the reason for its absence, and leaves the other null.
struct Step {
  int at;
  TunnelPhase phase;
  const char* shown;   // the toast's title, or none
  const char* reason;  // the record's suppressed reason, or none
};

// Takes the policy by reference, so a later call carries on from the state the earlier one left.
// Step times count from the fixed start, not from the beginning of the call.
void play(Policy& policy, std::initializer_list<Step> steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message()
                 << "at " << step.at << " " << tunnel::toString(step.phase).toStdString());
    const auto decision = policy.at(step.at, step.phase);
    // A missing toast and a null title both become an empty string, so a toast nobody expected
    // fails with its title in the message.
    EXPECT_EQ(decision.notification ? decision.notification->title.toStdString() : "",
              step.shown ? step.shown : "");
    EXPECT_EQ(decision.proof.suppressedReason.value_or(QString()).toStdString(),
              step.reason ? step.reason : "");
  }
}

TEST(TransitionNotificationsTest, ToastsFollowTheTransitionsBetweenObservedPhases) {
  {
    SCOPED_TRACE("connecting then connected, then disconnected");
    Policy policy;
    // The first idle has no connection before it and stays quiet. The one at 6 is announced
    // although a disconnecting phase lies between it and the connection.
    play(policy, {{0, TunnelPhase::idle, nullptr, "idle_suppressed"},
                  {1, TunnelPhase::resolvingRuntimeBundle, nullptr, "transient_phase_suppressed"},
                  {2, TunnelPhase::handshaking, nullptr, "transient_phase_suppressed"},
                  {3, TunnelPhase::connected, "Quellmark connected", nullptr},
                  {4, TunnelPhase::connected, nullptr, "duplicate_payload"},
                  {5, TunnelPhase::disconnecting, nullptr, "transient_phase_suppressed"},
                  {6, TunnelPhase::idle, "Quellmark disconnected", nullptr}});
  }
  {
    SCOPED_TRACE("a transient phase in between lets the same toast show again");
    Policy policy;
    // Compare the step at 4 s in the block above: connected directly after connected is a
    // duplicate, but one handshaking phase between them makes it news again.
    play(policy, {{0, TunnelPhase::connected, "Quellmark connected", nullptr},
                  {1, TunnelPhase::handshaking, nullptr, "transient_phase_suppressed"},
                  {2, TunnelPhase::connected, "Quellmark connected", nullptr}});
  }
  {
    SCOPED_TRACE("reconnecting needs an earlier connection");
    Policy policy;
    // Reconnecting is silent at 1 s but shown at 4 s, once degraded has been seen. The last three
    // toasts share a title and are still not duplicates of each other, since each comes from a
    // different phase.
    play(policy, {{0, TunnelPhase::idle, nullptr, "idle_suppressed"},
                  {1, TunnelPhase::reconnecting, nullptr, "reconnecting_without_active_transition"},
                  {2, TunnelPhase::permissionRequired, nullptr, "permission_required_suppressed"},
                  {3, TunnelPhase::degraded, "Quellmark needs attention", nullptr},
                  {4, TunnelPhase::reconnecting, "Quellmark needs attention", nullptr},
                  {5, TunnelPhase::error, "Quellmark needs attention", nullptr}});
  }
}

// The reconnectRequested flag is set by hand around each asked rebuild, and it changes how the
// same phases are judged while it is up.
TEST(TransitionNotificationsTest, OnlyAReconnectNobodyAskedForRaisesTheAlarm) {
  {
    // The person is on the page where they asked: the rebuild is no news,
    // and the tunnel it comes back to is the one already announced.
    SCOPED_TRACE("three settings changes while connected, each reconnecting once");
    Policy policy;
    play(policy, {{0, TunnelPhase::connected, "Quellmark connected", nullptr}});
    for (int change = 1; change <= 3; ++change) {
      SCOPED_TRACE(change);
      // The three changes start at 10, 20 and 30 s, and each takes four seconds, so the times keep
      // rising through the whole block.
      const int at = change * 10;
      policy.reconnectRequested = true;
      // A transient phase would normally let the connected toast show again. While the flag is up
      // it does not, so the return to connected counts as a duplicate.
      play(policy, {{at, TunnelPhase::resolvingRuntimeBundle, nullptr,
                     "requested_reconnect_suppressed"},
                    {at + 1, TunnelPhase::reconnecting, nullptr, "requested_reconnect_suppressed"},
                    {at + 2, TunnelPhase::handshaking, nullptr, "requested_reconnect_suppressed"},
                    {at + 3, TunnelPhase::connected, nullptr, "duplicate_payload"}});
      policy.reconnectRequested = false;
    }
    // The suppressed phases have not replaced the last announced one.
    EXPECT_EQ(policy.state.lastEmittedPhase(), TunnelPhase::connected);
    // What follows the asked reconnects is judged as before.
    play(policy, {{50, TunnelPhase::handshaking, nullptr, "transient_phase_suppressed"},
                  {51, TunnelPhase::connected, "Quellmark connected", nullptr}});
  }
  {
    // The host answers a switch it refuses by keeping the running tunnel:
    // the person hears the refusal on the page where they made it, and the
    // tunnel they already had is no news.
    SCOPED_TRACE("an asked reconnect the host refuses, keeping the tunnel");
    Policy policy;
    play(policy, {{0, TunnelPhase::connected, "Quellmark connected", nullptr}});
    policy.reconnectRequested = true;
    play(policy, {{1, TunnelPhase::resolvingRuntimeBundle, nullptr,
                   "requested_reconnect_suppressed"},
                  {2, TunnelPhase::reconnecting, nullptr, "requested_reconnect_suppressed"},
                  {3, TunnelPhase::startingHost, nullptr, "requested_reconnect_suppressed"},
                  {4, TunnelPhase::connected, nullptr, "duplicate_payload"}});
    policy.reconnectRequested = false;
    // The connection still counts as announced after the refused switch, so a real disconnect is
    // reported.
    play(policy, {{5, TunnelPhase::idle, "Quellmark disconnected", nullptr}});
  }
  {
    SCOPED_TRACE("a reconnect nobody asked for, then a failure during an asked one");
    Policy policy;
    // With the flag down, the same reconnecting phase raises the alarm, and the recovery after it
    // is shown too.
    play(policy, {{0, TunnelPhase::connected, "Quellmark connected", nullptr},
                  {1, TunnelPhase::reconnecting, "Quellmark needs attention", nullptr},
                  {2, TunnelPhase::connected, "Quellmark connected", nullptr}});
    policy.reconnectRequested = true;
    // The flag hides the reconnect but not its failure. The idle after the error is quiet, as the
    // error toast has already told the news.
    play(policy, {{3, TunnelPhase::reconnecting, nullptr, "requested_reconnect_suppressed"},
                  {4, TunnelPhase::error, "Quellmark needs attention", nullptr},
                  {5, TunnelPhase::idle, nullptr, "idle_suppressed"}});
  }
}

TEST(TransitionNotificationsTest, ConnectedToastsAreLimitedToThreeInFiveMinutes) {
  Policy policy;
  // Connected toasts go out at 0, 20 and 40 s, so the one at 60 s would be the fourth within 300 s
  // and is held back. The disconnected toasts in between do not use up the allowance.
  play(policy, {{0, TunnelPhase::connected, "Quellmark connected", nullptr},
                {10, TunnelPhase::idle, "Quellmark disconnected", nullptr},
                {20, TunnelPhase::connected, "Quellmark connected", nullptr},
                {30, TunnelPhase::idle, "Quellmark disconnected", nullptr},
                {40, TunnelPhase::connected, "Quellmark connected", nullptr},
                {50, TunnelPhase::idle, "Quellmark disconnected", nullptr},
                {60, TunnelPhase::connected, nullptr, "rate_limited"}});
  // Further snapshots of that connection stay suppressed.
  play(policy, {{61, TunnelPhase::connected, nullptr, "rate_limited"}});
  // Disconnected toasts are not limited; the first connected one ages out
  // at 300 s, so the next connection is shown.
  play(policy, {{70, TunnelPhase::idle, "Quellmark disconnected", nullptr},
                {301, TunnelPhase::connected, "Quellmark connected", nullptr}});
  // At 301 s the entry from 0 s has dropped out, which leaves 20 and 40 plus the new one.
  EXPECT_EQ(policy.state.emissionTimestampsOrEmpty().size(), 3);
}

TEST(TransitionNotificationsTest, SwitchedOffOrUnavailableToastsStillAdvanceTheObservedPhase) {
  Policy policy;
  play(policy, {{0, TunnelPhase::connected, "Quellmark connected", nullptr}});
  // The fourth argument position is not given, so toasts are available here and only the user's
  // setting holds them back.
  const auto off = policy.at(1, TunnelPhase::idle, false);
  EXPECT_FALSE(off.notification);
  // The whole record is compared. The last emitted phase is still connected, because the idle
  // phase was observed but never shown.
  EXPECT_EQ(off.proof, (DesktopTransitionNotificationsProof{
                           .supported = true,
                           .enabled = false,
                           .lastEmittedPhase = QStringLiteral("connected"),
                           .suppressedReason = QStringLiteral("disabled_by_settings")}));
  // Switched on again: no stale disconnected toast for the old connection.
  play(policy, {{2, TunnelPhase::idle, nullptr, "idle_suppressed"}});

  // Not yet initialised: a connected toast still counts as observed; a
  // disconnected one leaves the state as it was.
  Policy early;
  // Unlike the setting above, available is false here, and the reason passed in must appear
  // unchanged in the record.
  const auto connected = early.at(0, TunnelPhase::connected, true, false,
                                  QStringLiteral("notifications_not_initialized"));
  EXPECT_FALSE(connected.notification);
  EXPECT_EQ(connected.proof.suppressedReason, QStringLiteral("notifications_not_initialized"));
  EXPECT_EQ(early.state.lastObservedPhase(), TunnelPhase::connected);
  // Copied before the next call, because at() overwrites the stored state even when the decision
  // changes nothing.
  const auto before = early.state;
  EXPECT_FALSE(
      early.at(1, TunnelPhase::idle, true, false, QStringLiteral("shell_disposed")).notification);
  // Leaving the state alone keeps the connection on record, whereas the switched-off case above
  // moved on to idle.
  EXPECT_EQ(early.state, before);
}

// Every case must produce a toast, so the phases used here are ones that speak up when they follow
// a connection. Each case starts a new policy, which keeps one toast from affecting the next.
TEST(TransitionNotificationsTest, TextsInBothLanguages) {
  struct Case {
    TunnelPhase phase;
    ShellLanguage language;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {TunnelPhase::connected, ShellLanguage::english, "Quellmark connected",
       "Your traffic is protected."},
      {TunnelPhase::connected, ShellLanguage::russian, "Quellmark подключён", "Трафик защищён."},
      {TunnelPhase::degraded, ShellLanguage::english, "Quellmark needs attention",
       "The connection is unstable."},
      {TunnelPhase::degraded, ShellLanguage::russian, "Quellmark требует внимания",
       "Соединение нестабильно."},
      {TunnelPhase::blocked, ShellLanguage::english, "Quellmark needs attention",
       "Open the app for details."},
      {TunnelPhase::error, ShellLanguage::russian, "Quellmark требует внимания",
       "Подробности — в приложении."},
      {TunnelPhase::idle, ShellLanguage::english, "Quellmark disconnected",
       "VPN is off. Your traffic isn’t protected."},
      {TunnelPhase::idle, ShellLanguage::russian, "Quellmark отключён",
       "VPN отключён, трафик не защищён."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // From a connection, so that idle has a transition to tell.
    Policy policy{.state = WindowsShellNotificationPolicyState(std::nullopt, TunnelPhase::connected,
                                                               TunnelPhase::degraded, {}),
                  .language = c.language};
    const auto decision = policy.at(0, c.phase);
    ASSERT_TRUE(decision.notification);
    EXPECT_EQ(decision.notification->title, QString::fromUtf8(c.title));
    EXPECT_EQ(decision.notification->body, QString::fromUtf8(c.body));
    // The key joins phase, title and body with bars. Including the phase keeps apart toasts that
    // share a title, such as those for degraded and blocked.
    EXPECT_EQ(decision.notification->payloadKey(), tunnel::toString(c.phase) + '|' +
                                                       QString::fromUtf8(c.title) + '|' +
                                                       QString::fromUtf8(c.body));
  }
}

// Comparing the dumped text pins the key order and the omissions: an unset phase or reason is left
// out, while rate_limited is written even when false.
TEST(TransitionNotificationsTest, TheProcessRecordStartsUnsupportedAndResets) {
  EXPECT_EQ(initialDesktopTransitionNotificationsProof().toJson().dump(),
            R"({"supported":false,"enabled":false,"rate_limited":false,)"
            R"("suppressed_reason":"unsupported_platform"})");
  // Sets each field to something other than its starting value, so the read below shows that the
  // whole record is stored.
  storeDesktopTransitionNotificationsProof({.supported = true,
                                            .enabled = true,
                                            .rateLimited = true,
                                            .lastEmittedPhase = QStringLiteral("connected"),
                                            .suppressedReason = QStringLiteral("rate_limited")});
  EXPECT_EQ(readDesktopTransitionNotificationsProof().toJson().dump(),
            R"({"supported":true,"enabled":true,"rate_limited":true,)"
            R"("last_emitted_phase":"connected","suppressed_reason":"rate_limited"})");
  // A reset does not go back to the initial record: supported and enabled are true afterwards, and
  // both the phase and the reason are cleared.
  resetDesktopTransitionNotificationsProof();
  EXPECT_EQ(readDesktopTransitionNotificationsProof().toJson().dump(),
            R"({"supported":true,"enabled":true,"rate_limited":false})");
}

}  // namespace
}  // namespace qm::client::shell
