/*
 * Drives the transition toasts on a virtual clock and checks which phase changes reach the toast
 * facility, with what text, and why others are held back. The fixture wires the object under test
 * to a recording facility, a shared shell state and a slow settings read. Tests queue or evaluate
 * a phase, advance the scheduler, then read the recorded calls and the suppression reason. That
 * reason comes from a free function rather than from the fixture, so it has to be read before
 * another evaluation runs.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "client/app/features/shell/application/transition_toasts.hpp"
#include "client/core/errors.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::shell {
namespace {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// Calls are logged before the failure flags are looked at, so a refused toast still shows up as an
// attempt. The exceptions are thrown inside a coroutine and therefore surface where the task is
// awaited.
class RecordingToastFacility final : public platform::ToastFacility {
 public:
  QStringList calls;
  bool failInit = false;
  bool failShow = false;

  QCoro::Task<void> initialize(const QString& name, const QString& aumid,
                               const QString& activator) override {
    calls.append(QStringLiteral("initialize %1 %2 %3").arg(name, aumid, activator));
    if (failInit) throw StateError(QStringLiteral("no toast service"));
    co_return;
  }
  QCoro::Task<void> show(int id, const QString& title, const QString& body) override {
    // The id fills %1 first; title and body then go in together, so a percent sign in the title is
    // not taken for a placeholder.
    calls.append(QStringLiteral("show %1 %2 / %3").arg(id).arg(title, body));
    if (failShow) throw StateError(QStringLiteral("toast refused"));
    co_return;
  }
};

QCoro::Task<bool> settingAfter(VirtualScheduler* scheduler, bool value) {
  // The settings read takes a while, so later evaluations queue behind it.
  co_await sleepFor(*scheduler, std::chrono::milliseconds(50));
  co_return value;
}

// The callbacks capture this, so a fixture must stay where it was built. The scheduler is declared
// first and thus destroyed last, after the fixture has let go of the toasts that were given a
// pointer to it.
struct ToastFixture {
  VirtualScheduler scheduler;
  std::shared_ptr<RecordingToastFacility> facility = std::make_shared<RecordingToastFacility>();
  std::shared_ptr<TrayShellState> shell = std::make_shared<TrayShellState>();
  bool enabled = true;
  QStringList prints;
  std::shared_ptr<WindowsShellTransitionToasts> toasts;

  ToastFixture() {
    WindowsShellTransitionToasts::Dependencies d;
    d.toasts = facility;
    d.shell = shell;
    d.scheduler = &scheduler;
    // Takes the value of enabled when the callback is called, not when the 50 ms wait ends,
    // because it is passed as an argument.
    d.notificationsEnabled = [this] { return settingAfter(&scheduler, enabled); };
    d.language = [] { return ShellLanguage::english; };
    d.print = [this](const QString& line) { prints.append(line); };
    toasts = std::make_shared<WindowsShellTransitionToasts>(std::move(d));
    toasts->resetForStart();
  }

  // Starts an evaluation; its outcome ("" or the error's message) lands in `out`.
  void queue(TunnelPhase phase, std::optional<QString>* out) {
    // The lambda captures nothing: its arguments live in the coroutine frame, while captures would
    // die with the lambda object when queue returns. The target of out must outlive the run.
    auto run = [](std::shared_ptr<WindowsShellTransitionToasts> t, TunnelSnapshot s,
                  std::optional<QString>* o) -> QCoro::Task<void> {
      try {
        co_await t->showTransition(std::move(s));
        *o = QString();
      } catch (...) {
        *o = errorMessage(std::current_exception());
      }
    };
    detach(run(toasts, TunnelSnapshot(TunnelSnapshot::Fields{.phase = phase}), out));
  }
  QString evaluate(TunnelPhase phase) {
    std::optional<QString> out;
    queue(phase, &out);
    // One virtual second is far more than the 50 ms settings read; an evaluation still waiting
    // after that yields "<unfinished>".
    scheduler.advance(std::chrono::seconds(1));
    return out.value_or(QStringLiteral("<unfinished>"));
  }
  void initialize() {
    detach(toasts->initialize());
    scheduler.flush();
  }
};

TEST(TransitionToastsTest, EvaluationsRunInOrderAndShowThroughTheFacility) {
  ToastFixture f;
  EXPECT_EQ(f.evaluate(TunnelPhase::connected), QString());
  EXPECT_EQ(readDesktopTransitionNotificationsProof().suppressedReason,
            QStringLiteral("notifications_not_initialized"));
  EXPECT_TRUE(f.facility->calls.isEmpty());

  f.initialize();
  f.initialize();  // once only
  EXPECT_EQ(f.facility->calls,
            QStringList{QStringLiteral(
                "initialize Quellmark Quellmark.VPN 97718624-2748-452e-a5ea-bf01b137d6e9")});
  f.facility->calls.clear();

  // Three phase changes queued at once: each evaluation sees the state the
  // one before it stored. The connection seen before initialisation counts,
  // so the first idle tells of its end.
  std::optional<QString> a, b, c;
  f.queue(TunnelPhase::idle, &a);
  f.queue(TunnelPhase::connected, &b);
  f.queue(TunnelPhase::idle, &c);
  // Run one after another, the three settings reads take 3 × 50 = 150 ms.
  f.scheduler.advance(std::chrono::seconds(1));
  EXPECT_EQ(a, QString());
  EXPECT_EQ(b, QString());
  EXPECT_EQ(c, QString());
  // Had the second evaluation compared with the connected phase stored before the queue, its toast
  // would be missing here. The extra parentheses keep the commas in the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(
      f.facility->calls,
      (QStringList{QStringLiteral("show 2401 Quellmark disconnected / VPN is off. Your traffic "
                                  "isn’t protected."),
                   QStringLiteral("show 2401 Quellmark connected / Your traffic is protected."),
                   QStringLiteral("show 2401 Quellmark disconnected / VPN is off. Your traffic "
                                  "isn’t protected.")}));
  EXPECT_EQ(readDesktopTransitionNotificationsProof().lastEmittedPhase, QStringLiteral("idle"));
}

TEST(TransitionToastsTest, SwitchedOffQuittingAndFailingToasts) {
  ToastFixture f;
  f.initialize();
  f.enabled = false;
  EXPECT_EQ(f.evaluate(TunnelPhase::connected), QString());
  EXPECT_EQ(readDesktopTransitionNotificationsProof().suppressedReason,
            QStringLiteral("disabled_by_settings"));
  // The setting silences the toast but not the bookkeeping: the phase is still stored as observed.
  EXPECT_EQ(f.toasts->policyState().lastObservedPhase(), TunnelPhase::connected);

  f.enabled = true;
  f.shell->explicitExitInProgress = true;
  EXPECT_EQ(f.evaluate(TunnelPhase::error), QString());
  EXPECT_EQ(readDesktopTransitionNotificationsProof().suppressedReason,
            QStringLiteral("explicit_exit_in_progress"));
  f.shell->explicitExitInProgress = false;

  f.facility->failShow = true;
  // The facility's error leaves showTransition, and the suppression reason is recorded as well.
  EXPECT_EQ(f.evaluate(TunnelPhase::degraded), QStringLiteral("toast refused"));
  EXPECT_EQ(readDesktopTransitionNotificationsProof().suppressedReason,
            QStringLiteral("notification_delivery_failed"));
  EXPECT_TRUE(f.facility->calls.last().startsWith(QStringLiteral("show 2401")));
  // The failed toast was not remembered as shown: it comes again.
  f.facility->failShow = false;
  // Cleared so that the size below counts the retry alone.
  f.facility->calls.clear();
  EXPECT_EQ(f.evaluate(TunnelPhase::degraded), QString());
  EXPECT_EQ(f.facility->calls.size(), 1);
}

TEST(TransitionToastsTest, AFailedInitialisationLeavesToastsUnavailable) {
  ToastFixture f;
  f.facility->failInit = true;
  f.initialize();
  EXPECT_FALSE(f.toasts->initialized());
  // The printed line carries the error's type, not its message.
  EXPECT_EQ(f.prints,
            QStringList{QStringLiteral("[WINDOWS-SHELL] notifications init failed: StateError")});
  EXPECT_EQ(f.evaluate(TunnelPhase::connected), QString());
  // The failed initialize call was itself recorded, so the list is not empty and only the show
  // calls are counted.
  EXPECT_EQ(f.facility->calls.filter(QStringLiteral("show")).size(), 0);
}

}  // namespace
}  // namespace qm::client::shell
