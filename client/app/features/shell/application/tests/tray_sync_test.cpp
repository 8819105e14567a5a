/*
 * Runs the tray sync against a tray that records its calls and takes virtual time for each, so a
 * test can look at a sync while it is still running. The fixture supplies the shell state, the
 * icon files and the inputs, and collects proofs and printed lines; outcome() moves the clock and
 * turns the result into text. The sync remembers what it last wrote, so tests of skipping and
 * retrying run several syncs on one fixture and clear the calls in between. The remaining tests
 * cover the choice of the first icon and the conversion of menu entries.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "client/app/features/shell/application/tray_sync.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::shell {
namespace {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// Records the tray calls; each takes 10 ms of virtual time so that a sync
// is seen running. Paths in `failing` fail to load, `declined` ones
// initialise to false; `failNext` fails the next call of that name once.
class RecordingTray final : public platform::TrayFacility {
 public:
  explicit RecordingTray(VirtualScheduler& scheduler) : scheduler_(scheduler) {}

  // Each line is the call's name followed by its arguments, such as "setImage /icons/a.ico".
  QStringList calls;
  QStringList failing;
  QStringList declined;
  // Holds the bare name of a call, such as "setToolTip", without its arguments.
  QString failNext;

  QCoro::Task<bool> initialize(const QString& iconPath, bool, const QString& toolTip) override {
    co_await step(QStringLiteral("initialize ") + iconPath + QStringLiteral(" ") + toolTip);
    // Raising and returning false are kept apart because the sync treats them differently: a raise
    // can end in an error, a decline only in having no tray.
    if (failing.contains(iconPath)) throw StateError(QStringLiteral("bad icon file ") + iconPath);
    co_return !declined.contains(iconPath);
  }
  QCoro::Task<void> setImage(const QString& iconPath, bool) override {
    co_await step(QStringLiteral("setImage ") + iconPath);
    // Loading an image shares the failing list with initialize, but declined has no effect here.
    if (failing.contains(iconPath)) throw StateError(QStringLiteral("bad icon file ") + iconPath);
  }
  QCoro::Task<void> setToolTip(const QString& toolTip) override {
    co_await step(QStringLiteral("setToolTip ") + toolTip);
  }
  QCoro::Task<void> setContextMenu(const QList<platform::TrayMenuItem>& items) override {
    // Just the number of top-level items is recorded, so these tests notice that a menu was
    // written but not what its labels say.
    co_await step(QStringLiteral("setContextMenu ") + QString::number(items.size()));
  }
  QCoro::Task<void> destroy() override { co_await step(QStringLiteral("destroy")); }
  // Both handlers are dropped, as these tests raise no tray events.
  void setEventHandler(std::function<void(const QString&)>) override {}
  void setMenuClickHandler(std::function<void(const QString&)>) override {}

 private:
  QCoro::Task<void> step(QString call) {
    // Takes the part before the first space, so "setImage /icons/a.ico" gives "setImage". It must
    // be read before the next line moves the text away.
    const QString name = call.section(QLatin1Char(' '), 0, 0);
    // Recorded before the wait and before a possible failure, so a refused call still appears in
    // the list.
    calls.append(std::move(call));
    co_await sleepFor(scheduler_, std::chrono::milliseconds(10));
    if (failNext == name) {
      // Cleared before the throw so that the same call succeeds the next time, which the retry
      // test needs.
      failNext.clear();
      throw StateError(QStringLiteral("tray refused ") + name);
    }
  }
  // Held by reference, so the scheduler has to outlive the tray.
  VirtualScheduler& scheduler_;
};

struct TraySyncFixture {
  // Declared before the tray, which is built from it and refers to it. Members are destroyed in
  // reverse order, so the scheduler goes last.
  VirtualScheduler scheduler;
  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>(scheduler);
  std::shared_ptr<TrayShellState> shell = std::make_shared<TrayShellState>();
  QStringList candidates{QStringLiteral("/icons/a.ico"), QStringLiteral("/icons/b.ico")};
  QStringList proofs;
  QStringList prints;
  // Counts the syncs that really ran, as opposed to the calls to syncTray.
  int inputReads = 0;
  std::shared_ptr<WindowsShellTraySync> sync;

  TraySyncFixture() {
    // Starts from a running shell with a tray. With trayReady false a sync writes nothing, and the
    // write tests would see an empty list.
    shell->started = true;
    shell->trayReady = true;
    WindowsShellTraySync::Dependencies d;
    d.tray = tray;
    d.shell = shell;
    d.scheduler = &scheduler;
    d.inputs = [this] {
      ++inputReads;
      // The inputs are the same each time, so any difference between two syncs comes from the
      // snapshot.
      return TraySyncInputs{};
    };
    d.iconCandidates = [this](WindowsShellTrayIconDescriptor) {
      // Read when the sync asks, not when the fixture is built, so a test may still replace the
      // candidates afterwards.
      return client::testing::readyTask(candidates);
    };
    d.proof = [this](const QString& event, const ShellProofFields& fields) {
      QString line = event;
      for (const auto& [key, value] : fields) {
        // Fields that are not strings are left out of the line. A string field gives, for example,
        // "tray_sync_skipped reason=tray_unavailable".
        if (value.isString()) line += QLatin1Char(' ') + key + QLatin1Char('=') + value.toString();
      }
      proofs.append(line);
    };
    d.startup = [](const QString&, const std::optional<QString>&, const std::optional<QString>&) {};
    d.print = [this](const QString& line) { prints.append(line); };
    sync = std::make_shared<WindowsShellTraySync>(std::move(d));
  }

  // Runs the outcome to its end on virtual time: "" for success, else the error's message.
  QString outcome(SharedResult<void> result) {
    // Stays empty until the result ends, which keeps a sync that never finished ("<unfinished>")
    // apart from one that succeeded ("").
    std::optional<QString> got;
    auto watch = [](SharedResult<void> r, std::optional<QString>* out) -> QCoro::Task<void> {
      try {
        co_await r.get();
        *out = QString();
      } catch (...) {
        *out = errorMessage(std::current_exception());
      }
    };
    detach(watch(std::move(result), &got));
    // Nothing sleeping on the scheduler moves on before this. Five seconds leave ample room for
    // tray calls of 10 ms each.
    scheduler.advance(std::chrono::seconds(5));
    return got.value_or(QStringLiteral("<unfinished>"));
  }

  QString iconOutcome(bool* answer) {
    // outcome() takes a result without a value, so the answer is handed out through the pointer.
    // If setTrayIcon raises, the assignment is not reached and the caller's value stays as it was.
    return outcome(SharedResult<void>::fromTask(
        [](std::shared_ptr<WindowsShellTraySync> s, bool* out) -> QCoro::Task<void> {
          *out = co_await s->setTrayIcon();
        }(sync, answer)));
  }
};

TunnelSnapshot inPhase(TunnelPhase phase, std::int64_t bytesUp = 0) {
  return TunnelSnapshot(TunnelSnapshot::Fields{.phase = phase, .bytesUp = bytesUp});
}

TEST(TraySyncTest, ABurstDuringOneSyncGivesOneMoreForTheLast) {
  TraySyncFixture f;
  auto first = f.sync->syncTray(inPhase(TunnelPhase::idle));
  // True without moving the clock: syncTray begins its work at once and is now waiting in a tray
  // call.
  EXPECT_TRUE(f.sync->syncRunning());
  const TunnelPhase burst[] = {TunnelPhase::startingHost,  TunnelPhase::handshaking,
                               TunnelPhase::connected,     TunnelPhase::degraded,
                               TunnelPhase::reconnecting,  TunnelPhase::connected,
                               TunnelPhase::disconnecting, TunnelPhase::idle,
                               TunnelPhase::blocked,       TunnelPhase::error};
  // All ten arrive during the first sync. Each replaces the one before it as the snapshot to sync
  // next, so just the last, error, is written.
  for (TunnelPhase phase : burst) f.sync->syncTray(inPhase(phase));
  EXPECT_EQ(f.outcome(first), QString());
  // One read for the idle sync and one for the error sync; the nine phases in between are never
  // synced.
  EXPECT_EQ(f.inputReads, 2);
  EXPECT_FALSE(f.sync->syncRunning());
  EXPECT_EQ(f.tray->calls.filter(QStringLiteral("setToolTip")),
            (QStringList{QStringLiteral("setToolTip Quellmark VPN - Not connected"),
                         QStringLiteral("setToolTip Quellmark VPN - Couldn’t connect")}));
}

TEST(TraySyncTest, AStatisticsOnlySnapshotWritesNothing) {
  TraySyncFixture f;
  ASSERT_EQ(f.outcome(f.sync->syncTray(inPhase(TunnelPhase::connected, 1))), QString());
  // The first sync has nothing to compare with and writes all three parts, in the order icon,
  // tooltip, menu.
  EXPECT_EQ(f.tray->calls, (QStringList{QStringLiteral("setImage /icons/a.ico"),
                                        QStringLiteral("setToolTip Quellmark VPN - Connected"),
                                        QStringLiteral("setContextMenu 13")}));
  f.tray->calls.clear();
  f.proofs.clear();
  // The byte count goes from 1 to 2048 with the phase unchanged. None of the three parts depends
  // on it, so none is written.
  ASSERT_EQ(f.outcome(f.sync->syncTray(inPhase(TunnelPhase::connected, 2048))), QString());
  EXPECT_TRUE(f.tray->calls.isEmpty());
  EXPECT_EQ(f.proofs, QStringList{QStringLiteral("tray_menu_sync_skipped reason=unchanged")});
}

TEST(TraySyncTest, AFailedPublishIsTriedAgainOnTheNextSync) {
  TraySyncFixture f;
  f.tray->failNext = QStringLiteral("setToolTip");
  // A refused tooltip ends the sync and its error reaches the caller, so the menu is not
  // attempted.
  EXPECT_EQ(f.outcome(f.sync->syncTray(inPhase(TunnelPhase::idle))),
            QStringLiteral("tray refused setToolTip"));
  // The icon went through and is not written again; the tooltip and the
  // menu that never came are.
  f.tray->calls.clear();
  EXPECT_EQ(f.outcome(f.sync->syncTray(inPhase(TunnelPhase::idle))), QString());
  // What was written is remembered part by part, and only after it succeeded. That is why the icon
  // is missing here while the tooltip and the menu are both present.
  EXPECT_EQ(f.tray->calls, (QStringList{QStringLiteral("setToolTip Quellmark VPN - Not connected"),
                                        QStringLiteral("setContextMenu 12")}));

  // An icon whose every file fails keeps its old signature and is retried.
  f.tray->failing = f.candidates;
  f.tray->calls.clear();
  // Unlike a refused tooltip, a failing icon does not fail the sync: the result is a success and
  // the failure is only printed.
  EXPECT_EQ(f.outcome(f.sync->syncTray(inPhase(TunnelPhase::connected))), QString());
  EXPECT_EQ(f.prints,
            QStringList{QStringLiteral("[WINDOWS-SHELL] tray icon sync failed: StateError")});
  f.tray->failing.clear();
  f.tray->calls.clear();
  EXPECT_EQ(f.outcome(f.sync->syncTray(inPhase(TunnelPhase::connected))), QString());
  // The phase is the same as in the sync before, so the icon is written because its last attempt
  // failed, starting again from the first candidate.
  EXPECT_EQ(f.tray->calls.filter(QStringLiteral("setImage")),
            QStringList{QStringLiteral("setImage /icons/a.ico")});
}

TEST(TraySyncTest, NothingIsWrittenUnlessTheShellRunsWithATray) {
  TraySyncFixture f;
  f.shell->trayReady = false;
  EXPECT_EQ(f.outcome(f.sync->syncTray(inPhase(TunnelPhase::idle))), QString());
  EXPECT_EQ(f.proofs, QStringList{QStringLiteral("tray_sync_skipped reason=tray_unavailable")});
  f.shell->trayReady = true;
  // With the tray ready again, a quit in progress is enough to hold back the writes.
  f.shell->explicitExitInProgress = true;
  EXPECT_EQ(f.outcome(f.sync->syncTray(inPhase(TunnelPhase::idle))), QString());
  // The calls were not cleared in between, so this covers both syncs.
  EXPECT_TRUE(f.tray->calls.isEmpty());
}

TEST(TraySyncTest, TheTrayIconStartsFromTheFirstCandidateThatInitialises) {
  // The candidates are tried in order until one initialises. If none does, a single raise among
  // them makes the whole call fail, with the error of the last one that raised: two raising files
  // name b.ico, while a.ico raising and b.ico declining names a.ico. Without any raise the answer
  // is false and no error.
  struct Case {
    const char* name;
    QStringList candidates;
    QStringList failing;
    QStringList declined;
    QString error;  // empty: no failure
    bool tray;
  };
  const QString a = QStringLiteral("/icons/a.ico");
  const QString b = QStringLiteral("/icons/b.ico");
  const Case cases[] = {
      {"the first raising, the second working", {a, b}, {a}, {}, {}, true},
      {"every candidate raising",
       {a, b},
       {a, b},
       {},
       QStringLiteral("Windows tray icon could not be loaded: bad icon file /icons/b.ico"),
       false},
      {"none initialising", {a, b}, {}, {a, b}, {}, false},
      {"one raising, one declining",
       {a, b},
       {a},
       {b},
       QStringLiteral("Windows tray icon could not be loaded: bad icon file /icons/a.ico"),
       false},
      {"no candidate", {}, {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraySyncFixture f;
    f.candidates = c.candidates;
    f.tray->failing = c.failing;
    f.tray->declined = c.declined;
    // Set to false beforehand because a failing call leaves it untouched, which is what the
    // raising cases expect.
    bool tray = false;
    EXPECT_EQ(f.iconOutcome(&tray), c.error);
    EXPECT_EQ(tray, c.tray);
    if (c.tray) {
      EXPECT_EQ(f.tray->calls.last(),
                QStringLiteral("initialize /icons/b.ico Quellmark - starting"));
      // A file that failed is reported as a proof and as a printed line even though the next one
      // worked and the call succeeded.
      EXPECT_TRUE(f.proofs.contains(
          QStringLiteral("tray_icon_load_failed path=/icons/a.ico error=StateError: bad icon file "
                         "/icons/a.ico")));
      EXPECT_EQ(f.prints, QStringList{QStringLiteral("[WINDOWS-SHELL] tray icon load failed for "
                                                     "/icons/a.ico: StateError: bad icon file "
                                                     "/icons/a.ico")});
      // The icon the tray started with is not written again by the first sync.
      f.tray->calls.clear();
      // Choosing the icon also records it as written, so a sync that wants the same icon finds
      // nothing to change.
      EXPECT_EQ(f.outcome(f.sync->syncTray(inPhase(TunnelPhase::idle))), QString());
      EXPECT_TRUE(f.tray->calls.filter(QStringLiteral("setImage")).isEmpty());
    }
    if (c.candidates.isEmpty()) {
      // An empty list is not an error: the answer is false, and this proof is what tells it apart
      // from icons that declined.
      EXPECT_TRUE(f.proofs.contains(QStringLiteral("tray_icon_missing")));
    }
  }
}

TEST(TraySyncTest, MenuItemsKeepSubmenusEnabledAndNamed) {
  // The entry is disabled but has an enabled child. Converted as it stands, its submenu could not
  // be opened and the child would be out of reach.
  WindowsShellMenuEntry support{.key = QStringLiteral("support_controls"),
                                .label = QStringLiteral("Account and support"),
                                .enabled = false};
  support.children = {WindowsShellMenuEntry{
      .key = QStringLiteral("account"), .label = QStringLiteral("Account"), .enabled = true}};
  const QList<platform::TrayMenuItem> items = trayMenuItems(
      {WindowsShellMenuEntry{.key = QStringLiteral("status"), .label = QStringLiteral("Status")},
       WindowsShellMenuEntry::separator(), support});
  // Asserted because the lines below index the list. It also shows that a separator takes up an
  // item of its own.
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0], (platform::TrayMenuItem{.key = QStringLiteral("status"),
                                              .label = QStringLiteral("Status")}));
  EXPECT_TRUE(items[1].isSeparator);
  EXPECT_TRUE(items[2].enabled);
  EXPECT_EQ(items[2].key, QStringLiteral("support_controls"));
  // value(0) gives a default item when there are no children, so a lost submenu shows as a wrong
  // key and not as an access past the end.
  EXPECT_EQ(items[2].children.value(0).key, QStringLiteral("account"));
}

}  // namespace
}  // namespace qm::client::shell
