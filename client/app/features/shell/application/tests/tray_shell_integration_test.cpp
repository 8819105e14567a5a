#include <gtest/gtest.h>

#include <QStringList>

#include <deque>

#include "client/app/app/app_router.hpp"
#include "client/app/features/shell/application/tray_shell_integration.hpp"
#include "client/core/errors.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::shell {
namespace {

using std::chrono::milliseconds;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// Every fake call takes 10 ms of virtual time and lands in one shared log,
// so that the order across the facilities shows.
struct CallLog {
  VirtualScheduler& scheduler;
  QStringList calls;
  QString failNext;
  QCoro::Task<void> step(QString call) {
    const QString name = call.section(QLatin1Char(' '), 0, 0);
    calls.append(std::move(call));
    co_await sleepFor(scheduler, milliseconds(10));
    if (failNext == name) {
      failNext.clear();
      throw StateError(QStringLiteral("refused ") + name);
    }
  }
};

class FakeTray final : public platform::TrayFacility {
 public:
  explicit FakeTray(CallLog& log) : log_(log) {}
  QStringList failing;
  QStringList declined;
  std::function<void(const QString&)> onEvent;
  std::function<void(const QString&)> onMenu;

  QCoro::Task<bool> initialize(const QString& path, bool, const QString&) override {
    co_await log_.step(QStringLiteral("tray.initialize ") + path);
    if (failing.contains(path)) throw StateError(QStringLiteral("broken icon ") + path);
    co_return !declined.contains(path);
  }
  QCoro::Task<void> setImage(const QString& path, bool) override {
    co_await log_.step(QStringLiteral("tray.setImage ") + path);
  }
  QCoro::Task<void> setToolTip(const QString& tip) override {
    co_await log_.step(QStringLiteral("tray.setToolTip ") + tip);
  }
  QCoro::Task<void> setContextMenu(const QList<platform::TrayMenuItem>&) override {
    co_await log_.step(QStringLiteral("tray.setContextMenu"));
  }
  QCoro::Task<void> destroy() override { co_await log_.step(QStringLiteral("tray.destroy")); }
  void setEventHandler(std::function<void(const QString&)> h) override { onEvent = std::move(h); }
  void setMenuClickHandler(std::function<void(const QString&)> h) override {
    onMenu = std::move(h);
  }

 private:
  CallLog& log_;
};

class FakeToasts final : public platform::ToastFacility {
 public:
  explicit FakeToasts(CallLog& log) : log_(log) {}
  QCoro::Task<void> initialize(const QString& name, const QString& aumid, const QString&) override {
    co_await log_.step(QStringLiteral("toast.initialize ") + name + QLatin1Char(' ') + aumid);
  }
  QCoro::Task<void> show(int id, const QString& title, const QString&) override {
    co_await log_.step(QStringLiteral("toast.show ") + QString::number(id) + QLatin1Char(' ') +
                       title);
  }

 private:
  CallLog& log_;
};

class FakeWindow final : public platform::WindowController {
 public:
  explicit FakeWindow(CallLog& log) : log_(log) {}
  bool prevent = false;
  QCoro::Task<void> initialize() override {
    co_await log_.step(QStringLiteral("window.initialize"));
  }
  QCoro::Task<void> setPreventClose(bool on) override {
    co_await log_.step(QStringLiteral("window.setPreventClose ") +
                       (on ? QStringLiteral("true") : QStringLiteral("false")));
    prevent = on;
  }
  bool isPreventClose() const override { return prevent; }
  QCoro::Task<bool> isVisible() override { co_return true; }
  QCoro::Task<void> show() override { co_await log_.step(QStringLiteral("window.show")); }
  QCoro::Task<void> hide() override { co_await log_.step(QStringLiteral("window.hide")); }
  QCoro::Task<void> focus() override { co_await log_.step(QStringLiteral("window.focus")); }
  QCoro::Task<void> closePastInterception() override {
    co_await log_.step(QStringLiteral("window.closePastInterception"));
  }
  // The person presses the close button.
  void pressClose() {
    if (prevent) notifyClose();
  }

 private:
  CallLog& log_;
};

class FakeActivation final : public platform::ActivationChannel {
 public:
  explicit FakeActivation(CallLog& log) : log_(log) {}
  std::deque<bool> answers;
  // Runs while the host answers (e.g. a close press meanwhile).
  std::function<void()> meanwhile;
  std::function<void(const QString&)> handler;
  QCoro::Task<bool> consumeReopen() override {
    co_await log_.step(QStringLiteral("activation.consumeReopen"));
    if (meanwhile) std::exchange(meanwhile, {})();
    bool answer = false;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    co_return answer;
  }
  void setCallHandler(std::function<void(const QString&)> h) override { handler = std::move(h); }

 private:
  CallLog& log_;
};

QCoro::Task<QStringList> paths(QStringList list) {
  co_return list;
}

struct ShellFixture {
  VirtualScheduler scheduler;
  CallLog log{scheduler, {}, {}};
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>(log);
  std::shared_ptr<FakeToasts> toasts = std::make_shared<FakeToasts>(log);
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(log);
  std::shared_ptr<FakeActivation> activation = std::make_shared<FakeActivation>(log);
  std::shared_ptr<platform::AppLifecycle> lifecycle = std::make_shared<platform::AppLifecycle>();
  QStringList candidates{QStringLiteral("/icons/a.ico"), QStringLiteral("/icons/b.ico")};
  std::function<void(TunnelSnapshot)> publish;
  std::function<void()> signInChanged;
  std::optional<subscription::SubscriptionSnapshot> cached;
  int cacheReads = 0;
  TraySyncInputs inputs;
  QStringList proofs;
  QStringList startupLines;
  QStringList prints;
  QStringList actions;
  app::AppRouter router{
      [](const QString&) { return std::optional<QString>(); },
      [](const app::RouteDefinition&, const QString&) -> app::RoutePage* { return nullptr; }};
  std::shared_ptr<TrayDesktopShellIntegration> shell;

  ShellFixture() {
    TrayShellPorts ports;
    ports.tray = tray;
    ports.toasts = toasts;
    ports.window = window;
    ports.activation = activation;
    ports.lifecycle = lifecycle;
    ports.scheduler = &scheduler;
    ports.watchTunnel = [this](std::function<void(TunnelSnapshot)> onSnapshot) {
      publish = onSnapshot;
      onSnapshot(TunnelSnapshot::idle());
      return std::make_shared<int>(0);
    };
    ports.watchSignIn = [this](std::function<void()> onChange) {
      signInChanged = onChange;
      return std::make_shared<int>(0);
    };
    ports.readCachedSubscription =
        [this]() -> QCoro::Task<std::optional<subscription::SubscriptionSnapshot>> {
      ++cacheReads;
      co_return cached;
    };
    ports.inputs = [this] { return inputs; };
    ports.iconCandidates = [this](WindowsShellTrayIconDescriptor) { return paths(candidates); };
    ports.notificationsEnabled = []() -> QCoro::Task<bool> { co_return true; };
    ports.connect = [this] { return record(QStringLiteral("connect")); };
    ports.disconnect = [this] { return record(QStringLiteral("disconnect")); };
    ports.pause = [this](std::int64_t minutes) {
      return record(QStringLiteral("pause ") + QString::number(minutes));
    };
    ports.resume = [this] { return record(QStringLiteral("resume")); };
    ports.proof = [this](const QString& event, const ShellProofFields& fields) {
      QString line = event;
      for (const auto& [key, value] : fields) {
        if (value.isString()) line += QLatin1Char(' ') + key + QLatin1Char('=') + value.toString();
      }
      proofs.append(line);
    };
    ports.startup = [this](const QString& step, const std::optional<QString>& error,
                           const std::optional<QString>&) {
      startupLines.append(error ? step + QStringLiteral(" error=") + *error : step);
    };
    ports.print = [this](const QString& line) { prints.append(line); };
    ports.proofRequested = [] { return false; };
    shell = TrayDesktopShellIntegration::create(std::move(ports));
  }

  QCoro::Task<void> record(QString action) {
    actions.append(action);
    co_return;
  }

  // Runs a task to its end on virtual time: "" for success, else the error.
  QString run(QCoro::Task<void> task) {
    std::optional<QString> got;
    auto watch = [](QCoro::Task<void> t, std::optional<QString>* out) -> QCoro::Task<void> {
      try {
        co_await std::move(t);
        *out = QString();
      } catch (...) {
        *out = errorMessage(std::current_exception());
      }
    };
    detach(watch(std::move(task), &got));
    scheduler.advance(std::chrono::seconds(5));
    return got.value_or(QStringLiteral("<unfinished>"));
  }
  QString start() { return run(shell->start(router)); }
  void settle() { scheduler.advance(std::chrono::seconds(5)); }
};

TunnelSnapshot shellPhase(TunnelPhase phase, std::int64_t bytesUp = 0) {
  return TunnelSnapshot(TunnelSnapshot::Fields{.phase = phase, .bytesUp = bytesUp});
}

TEST(TrayShellIntegrationTest, StartInterceptsTheCloseCreatesTheTrayAndSyncs) {
  ShellFixture f;
  ASSERT_EQ(f.start(), QString());
  f.settle();
  EXPECT_TRUE(f.shell->state().started);
  EXPECT_TRUE(f.shell->state().trayReady);
  EXPECT_TRUE(f.shell->preventCloseEnabled());
  EXPECT_TRUE(f.shell->notificationsInitialized());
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

TEST(TrayShellIntegrationTest, EveryIconRaisingFailsStartAndUndoesIt) {
  ShellFixture f;
  f.tray->failing = f.candidates;
  EXPECT_TRUE(f.start().startsWith(QStringLiteral("Windows tray icon could not be loaded: ")));
  EXPECT_FALSE(f.shell->state().started);
  EXPECT_FALSE(f.shell->state().trayReady);
  EXPECT_FALSE(f.shell->preventCloseEnabled());
  EXPECT_FALSE(f.window->prevent);
  EXPECT_TRUE(f.log.calls.contains(QStringLiteral("tray.destroy")));
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("start_failed_cleanup_done")));
  EXPECT_FALSE(f.proofs.contains(QStringLiteral("shell_started")));
  // Nothing listens any more: no toast facility, no tray sync on snapshots.
  f.log.calls.clear();
  f.publish(shellPhase(TunnelPhase::connected));
  f.settle();
  EXPECT_TRUE(f.log.calls.isEmpty());

  // A later start may succeed.
  f.tray->failing.clear();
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
  f.proofs.clear();
  f.publish(shellPhase(TunnelPhase::connected));
  f.settle();
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("tray_sync_skipped reason=tray_unavailable")));
  EXPECT_TRUE(f.log.calls.filter(QStringLiteral("tray.set")).isEmpty());
}

TEST(TrayShellIntegrationTest, AFailureInALaterStepRollsBackEveryStep) {
  struct Case {
    const char* failing;
  };
  for (const Case c : {Case{"window.initialize"}, Case{"window.setPreventClose"},
                       Case{"activation.consumeReopen"}, Case{"tray.setToolTip"}}) {
    ShellFixture f;
    f.log.failNext = QLatin1String(c.failing);
    EXPECT_EQ(f.start(), QStringLiteral("refused ") + QLatin1String(c.failing)) << c.failing;
    EXPECT_FALSE(f.shell->state().started) << c.failing;
    EXPECT_FALSE(f.window->prevent) << c.failing;
    const QStringList begun = f.proofs.filter(QStringLiteral("start_failed_cleanup_begin"));
    ASSERT_EQ(begun.size(), 1) << c.failing;
    EXPECT_TRUE(begun.front().endsWith(QStringLiteral("refused ") + QLatin1String(c.failing)))
        << begun.front().toStdString();
    EXPECT_TRUE(f.log.calls.contains(QStringLiteral("tray.destroy"))) << c.failing;
    // The activation handler and the window listener are gone.
    EXPECT_FALSE(f.activation->handler) << c.failing;
    f.log.calls.clear();
    f.window->prevent = true;
    f.window->pressClose();
    f.settle();
    EXPECT_TRUE(f.log.calls.isEmpty()) << c.failing;
  }
}

TEST(TrayShellIntegrationTest, AReopenShowsTheWindowUnlessACloseCameMeanwhile) {
  {
    ShellFixture f;
    f.activation->answers = {true};
    ASSERT_EQ(f.start(), QString());
    EXPECT_TRUE(f.proofs.contains(QStringLiteral("windows_manual_reopen_received")));
    EXPECT_TRUE(f.log.calls.contains(QStringLiteral("window.show")));
  }
  {
    ShellFixture f;
    f.activation->answers = {true};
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
  EXPECT_EQ(f.log.calls, (QStringList{QStringLiteral("window.setPreventClose false"),
                                      QStringLiteral("tray.destroy")}));
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("tray_destroy_done source=dispose")));
  f.log.calls.clear();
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
  f.publish(shellPhase(TunnelPhase::connected, 8192));
  f.settle();
  EXPECT_EQ(f.log.calls.filter(QStringLiteral("tray.setToolTip")).size(), 1)
      << f.log.calls.join(u'\n').toStdString();
  EXPECT_TRUE(f.log.calls.filter(QStringLiteral("toast.")).isEmpty());
}

TEST(TrayShellIntegrationTest, TheCachedSubscriptionIsReadAgainOnSignInAndRefresh) {
  ShellFixture f;
  ASSERT_EQ(f.start(), QString());
  f.settle();
  f.log.calls.clear();
  // Nothing cached: a refresh reads the cache and writes nothing new.
  EXPECT_EQ(f.run(f.shell->refreshSnapshot()), QString());
  EXPECT_EQ(f.cacheReads, 1);
  EXPECT_TRUE(f.log.calls.isEmpty());

  subscription::SubscriptionSnapshot plan;
  plan.status = subscription::SubscriptionStatus::active;
  plan.planCode = QStringLiteral(" m3 ");
  f.cached = plan;
  f.proofs.clear();
  f.signInChanged();
  f.settle();
  EXPECT_EQ(f.cacheReads, 2);
  EXPECT_EQ(f.log.calls, QStringList{QStringLiteral("tray.setContextMenu")});
  ASSERT_EQ(f.proofs.filter(QStringLiteral("tray_menu_synced")).size(), 1);

  // Signed out again: the rows go with the next refresh.
  f.cached.reset();
  f.log.calls.clear();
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

  f.tray->onEvent(QStringLiteral("click"));
  f.tray->onEvent(QStringLiteral("right-click"));
  f.tray->onEvent(QStringLiteral("double-click"));
  f.settle();
  EXPECT_EQ(f.log.calls,
            (QStringList{QStringLiteral("window.show"), QStringLiteral("window.focus")}));
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("tray_context_menu_popup_native_owned")));
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("tray_event_unhandled event_name=double-click")));
}

TEST(TrayShellIntegrationTest, TheInterceptedCloseGoesOnAndTheExitRequestIsAnswered) {
  ShellFixture f;
  ASSERT_EQ(f.start(), QString());
  f.settle();
  f.log.calls.clear();
  f.window->pressClose();
  f.settle();
  EXPECT_EQ(f.log.calls, QStringList{QStringLiteral("window.closePastInterception")});

  std::optional<platform::AppExitResponse> answer;
  auto ask = [](std::shared_ptr<platform::AppLifecycle> l,
                std::optional<platform::AppExitResponse>* out) -> QCoro::Task<void> {
    *out = co_await l->requestExit();
  };
  EXPECT_EQ(f.run(ask(f.lifecycle, &answer)), QString());
  EXPECT_EQ(answer, platform::AppExitResponse::exit);
  EXPECT_TRUE(f.proofs.contains(QStringLiteral("app_exit_request_received phase=idle")));
}

}  // namespace
}  // namespace qm::client::shell
