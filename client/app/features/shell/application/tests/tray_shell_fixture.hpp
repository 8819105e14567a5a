#pragma once
// The desktop shell over scripted facilities on virtual time: every fake call
// lands in one log, so that tests see the order across the facilities.

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QStringList>

#include <deque>

#include "client/app/features/shell/application/tests/recording_router.hpp"
#include "client/app/features/shell/application/tray_shell_integration.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/completed_result.hpp"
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
  // The first word of the call that is to fail, such as "window.hide", without its arguments.
  QString failNext;
  // The call is logged before the wait and fails after it, so a refused call still shows in
  // `calls`, at the place where it began. With failNext "tray.setImage", the call "tray.setImage
  // /icons/a.ico" is logged, waits, and then throws "refused tray.setImage".
  QCoro::Task<void> step(QString call) {
    // Taken before the next line moves `call` away.
    const QString name = call.section(QLatin1Char(' '), 0, 0);
    calls.append(std::move(call));
    co_await sleepFor(scheduler, milliseconds(10));
    if (failNext == name) {
      // Cleared before the throw, so one setting fails one call and a retry goes through.
      failNext.clear();
      throw StateError(QStringLiteral("refused ") + name);
    }
  }
};

class FakeTray final : public platform::TrayFacility {
 public:
  explicit FakeTray(CallLog& log) : log_(log) {}
  // Icon paths for which initialize throws; those in `declined` make it return false instead. A
  // path in both throws, since `failing` is looked at first.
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
  // Handlers are stored without a log entry or a wait. Tests play the person by calling `onEvent`
  // or `onMenu`, which are empty until the shell has set them.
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
  // The third argument is left out of the log; the other two appear after the call name, parted by
  // a space.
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
  // Whether the window shows; a stubborn window ignores every hide, a
  // refusing one every show.
  bool visible = true;
  bool stubborn = false;
  bool refusesShow = false;
  std::int64_t handle = 0;
  QCoro::Task<void> initialize() override {
    co_await log_.step(QStringLiteral("window.initialize"));
  }
  QCoro::Task<void> setPreventClose(bool on) override {
    const QString step = QStringLiteral("window.setPreventClose ") +
                         (on ? QStringLiteral("true") : QStringLiteral("false"));
    co_await log_.step(step);
    // Set after the step, so the old value holds during the 10 ms wait, and it stays if the step
    // throws.
    prevent = on;
  }
  bool isPreventClose() const override { return prevent; }
  // Neither logged nor timed, so a test's expected call list does not depend on how often
  // visibility is asked.
  QCoro::Task<bool> isVisible() override {
    auto copy = visible;
    co_return copy;
  }
  QCoro::Task<void> show() override {
    co_await log_.step(QStringLiteral("window.show"));
    if (!refusesShow) visible = true;
  }
  QCoro::Task<void> hide() override {
    co_await log_.step(QStringLiteral("window.hide"));
    // A hide refused through failNext never gets here, while a stubborn window lets the call
    // succeed and stays visible. The two cases test different things: an error, and a success
    // without effect.
    if (!stubborn) visible = false;
  }
  QCoro::Task<std::int64_t> nativeHandle() override {
    co_await log_.step(QStringLiteral("window.nativeHandle"));
    auto copy = handle;
    co_return copy;
  }
  QCoro::Task<void> focus() override { co_await log_.step(QStringLiteral("window.focus")); }
  QCoro::Task<void> closePastInterception() override {
    co_await log_.step(QStringLiteral("window.closePastInterception"));
  }
  // The person presses the close button.
  void pressClose() {
    // Without prevention a press does nothing here: no listener is told, and `visible` keeps its
    // value.
    if (prevent) notifyClose();
  }

 private:
  CallLog& log_;
};

// This process's own windows: the one window of the controller under
// `handle`; each call is logged without taking time.
class FakeNativeWindows final : public platform::NativeWindowOps {
 public:
  FakeNativeWindows(CallLog& log, FakeWindow& window) : log_(log), window_(window) {}
  // Makes ownWindows throw; the other calls still work.
  bool failListing = false;
  QList<Handle> ownWindows() override {
    if (failListing) throw StateError(QStringLiteral("windows cannot be listed"));
    // Read at the time of the call, so a test may change the window's handle later on.
    return {window_.handle};
  }
  bool isVisible(Handle) override { return window_.visible; }
  void hide(Handle h) override {
    log_.calls.append(QStringLiteral("native.hide ") + QString::number(h));
    // Changes the flag of the shared FakeWindow, so a hide made this way also shows in the
    // controller's isVisible, and the same `stubborn` switch governs both routes.
    if (!window_.stubborn) window_.visible = false;
  }
  void restoreAndShow(Handle h) override {
    log_.calls.append(QStringLiteral("native.show ") + QString::number(h));
    if (!window_.refusesShow) window_.visible = true;
  }
  void bringToForeground(Handle) override {}
  bool postClose(Handle h) override {
    log_.calls.append(QStringLiteral("native.postClose ") + QString::number(h));
    // True for the window's own handle and false for another one. The post is logged but does not
    // raise the close notification.
    return h == window_.handle;
  }

 private:
  CallLog& log_;
  FakeWindow& window_;
};

class FakeProcessExit final : public platform::ProcessExit {
 public:
  explicit FakeProcessExit(CallLog& log) : log_(log) {}
  std::optional<int> code;
  // Unlike a real process exit this returns, so the caller's code after it still runs. `code`
  // stays empty until the first call and then holds the latest one.
  void exit(int c) override {
    log_.calls.append(QStringLiteral("process.exit ") + QString::number(c));
    code = c;
  }

 private:
  CallLog& log_;
};

class FakeActivation final : public platform::ActivationChannel {
 public:
  explicit FakeActivation(CallLog& log) : log_(log) {}
  // Used up from the front, one for each consumeReopen; once it is empty the answer is false.
  std::deque<bool> answers;
  // Runs while the host answers (e.g. a close press meanwhile).
  std::function<void()> meanwhile;
  std::function<void(const QString&)> handler;
  QCoro::Task<bool> consumeReopen() override {
    co_await log_.step(QStringLiteral("activation.consumeReopen"));
    // The hook is taken out before it runs, so it runs once and may install a successor. It runs
    // before `answers` is read, so an answer it appends can still serve this same call.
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

// The list is a by-value parameter, so the coroutine keeps its own copy and later edits of
// `candidates` do not reach a task already made.
QCoro::Task<QStringList> paths(QStringList list) {
  co_return list;
}

// The order of the members matters: the log refers to the scheduler, the fakes refer to the log,
// and `native` refers to `*window`. Each must be declared after what it refers to, so that it is
// built later and destroyed earlier. The ports capture `this`, so the fixture has to stay at one
// address.
struct ShellFixture {
  VirtualScheduler scheduler;
  // The shell's clock when asked for: wake() ends its waits as the client
  // module's stop does for the process's own clock.
  WakeableScheduler wakeable{scheduler};
  CallLog log{scheduler, {}, {}};
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>(log);
  std::shared_ptr<FakeToasts> toasts = std::make_shared<FakeToasts>(log);
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(log);
  std::shared_ptr<FakeActivation> activation = std::make_shared<FakeActivation>(log);
  std::shared_ptr<platform::AppLifecycle> lifecycle = std::make_shared<platform::AppLifecycle>();
  std::shared_ptr<FakeNativeWindows> native = std::make_shared<FakeNativeWindows>(log, *window);
  std::shared_ptr<FakeProcessExit> exit = std::make_shared<FakeProcessExit>(log);
  // What the settings load gives; empty: the load fails.
  std::optional<settings::SettingsSnapshot> settingsValue;
  bool migrationFails = false;
  int migrations = 0;
  bool atLogin = false;
  // A reconnect the person set off is running.
  bool reconnectRequested = false;
  std::optional<TunnelSnapshot> controllerSnapshot;
  // Called on a disconnect: the scripted snapshot stream answers through it.
  std::function<void()> onDisconnect;
  QStringList candidates{QStringLiteral("/icons/a.ico"), QStringLiteral("/icons/b.ico")};
  // Empty until the shell subscribes through watchTunnel; the same goes for the two change
  // callbacks below and their own ports.
  std::function<void(TunnelSnapshot)> publish;
  std::function<void()> signInChanged;
  std::function<void()> presentationChanged;
  std::optional<subscription::SubscriptionSnapshot> cached;
  int cacheReads = 0;
  TraySyncInputs inputs;
  QStringList proofs;
  QList<QJsonObject> proofObjects;
  QStringList startupLines;
  QStringList prints;
  // The words shown in the main window.
  QStringList messages;
  QStringList actions;
  RecordingRouter router;
  std::shared_ptr<TrayDesktopShellIntegration> shell;

  // `withNativeWindows`: the shell also reaches this process's windows
  // directly, a quit ends the process and the settings, the login launch
  // and the launch-at-login migration are scripted. `wakeableClock`: the
  // shell waits on `wakeable`.
  explicit ShellFixture(bool withNativeWindows = false, bool wakeableClock = false) {
    TrayShellPorts ports;
    if (withNativeWindows) {
      // Differs from the default 0, and shows up in log lines such as "native.hide 7".
      window->handle = 7;
      ports.nativeWindows = native;
      ports.processExit = exit;
      ports.loadSettings = [this] { return loadSettings(); };
      ports.migrateLoginRegistration = [this] { return migrate(); };
      ports.launchedAtLogin = [this] { return atLogin; };
      ports.currentTunnelSnapshot = [this] { return controllerSnapshot; };
      // Lets the settings load succeed by default; a test resets it to make the load fail.
      settingsValue = settings::SettingsSnapshot{};
    }
    ports.tray = tray;
    ports.toasts = toasts;
    ports.window = window;
    ports.activation = activation;
    ports.lifecycle = lifecycle;
    // The cast gives both branches one common pointer type, without which the conditional would
    // not compile.
    ports.scheduler = wakeableClock ? static_cast<Scheduler*>(&wakeable) : &scheduler;
    ports.watchTunnel = [this](std::function<void(TunnelSnapshot)> onSnapshot) {
      // Stored before the first snapshot is delivered, so `publish` already works if that delivery
      // leads back to the test. The idle snapshot arrives inside the subscribing call, before the
      // shell holds the returned token.
      publish = onSnapshot;
      onSnapshot(TunnelSnapshot::idle());
      // A mere token: letting go of it does not clear `publish`.
      return std::make_shared<int>(0);
    };
    ports.watchSignIn = [this](std::function<void()> onChange) {
      signInChanged = onChange;
      return std::make_shared<int>(0);
    };
    ports.watchPresentation = [this](std::function<void()> onChange) {
      presentationChanged = onChange;
      return std::make_shared<int>(0);
    };
    ports.readCachedSubscription = [this] {
      ++cacheReads;
      return testing::readyTask(cached);
    };
    ports.inputs = [this] { return inputs; };
    ports.iconCandidates = [this](WindowsShellTrayIconDescriptor) { return paths(candidates); };
    ports.notificationsEnabled = []() -> QCoro::Task<bool> { co_return true; };
    ports.reconnectRequested = [this] { return reconnectRequested; };
    ports.connect = [this] { return record(QStringLiteral("connect")); };
    ports.disconnect = [this] { return disconnect(); };
    ports.pause = [this](std::int64_t minutes) {
      return record(QStringLiteral("pause ") + QString::number(minutes));
    };
    ports.resume = [this] { return record(QStringLiteral("resume")); };
    ports.proof = [this](const QString& event, const ShellProofFields& fields) {
      QString line = event;
      for (const auto& [key, value] : fields) {
        // The line keeps string fields alone, so an event "hidden" with reason "close" and a
        // numeric count becomes "hidden reason=close". The object built below keeps the values of
        // other types too.
        if (value.isString()) line += QLatin1Char(' ') + key + QLatin1Char('=') + value.toString();
      }
      proofs.append(line);
      QJsonObject object{{QStringLiteral("event"), event}};
      // A field that is itself named "event" would replace the event name put in above, and
      // proofsNamed would then look at that value.
      for (const auto& [key, value] : fields) object.insert(key, value);
      proofObjects.append(object);
    };
    ports.startup = [this](const QString& step, const std::optional<QString>& error,
                           const std::optional<QString>&) {
      // Step "tray" with error "refused" gives "tray error=refused"; without an error the line is
      // the bare step. The third argument is dropped.
      startupLines.append(error ? step + QStringLiteral(" error=") + *error : step);
    };
    ports.print = [this](const QString& line) { prints.append(line); };
    ports.showMessage = [this](const QString& text) { messages.append(text); };
    ports.proofRequested = [] { return false; };
    shell = TrayDesktopShellIntegration::create(std::move(ports));
  }

  // Nothing stays parked on a timer of the gone scheduler: waits end first.
  ~ShellFixture() {
    // This body runs before any member is destroyed, so tasks that resume during the advance still
    // find the log and the fakes.
    shell->dispose();
    scheduler.advance(std::chrono::seconds(61));
  }

  QCoro::Task<settings::SettingsSnapshot> loadSettings() {
    co_await sleepFor(scheduler, milliseconds(10));
    // Looked at after the wait, so a value set or reset while the load is under way decides its
    // outcome.
    if (!settingsValue) throw StateError(QStringLiteral("settings unreadable"));
    co_return settings::SettingsSnapshot(*settingsValue);
  }
  QCoro::Task<void> migrate() {
    // Counted before the wait and the possible throw, so failed attempts count too.
    ++migrations;
    co_await sleepFor(scheduler, milliseconds(10));
    if (migrationFails) throw StateError(QStringLiteral("reg refused"));
  }
  QCoro::Task<void> disconnect() {
    actions.append(QStringLiteral("disconnect"));
    // Called after the action is recorded, and kept for later disconnects, unlike the one-shot
    // `meanwhile` hook.
    if (onDisconnect) onDisconnect();
    co_return;
  }
  QCoro::Task<void> record(QString action) {
    actions.append(action);
    co_return;
  }

  // Runs a task to its end on virtual time: "" for success, else the error.
  QString run(QCoro::Task<void> task) {
    // Three outcomes must stay apart: no value means not finished, an empty string means success,
    // and other text is the error.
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
    // Five seconds cover up to about 500 logged steps of 10 ms in a row. A task that waits longer
    // comes back as "<unfinished>".
    scheduler.advance(std::chrono::seconds(5));
    return got.value_or(QStringLiteral("<unfinished>"));
  }
  QString start() { return run(shell->start(router)); }
  // The proof events of that name, with their fields.
  QList<QJsonObject> proofsNamed(const QString& event) const {
    QList<QJsonObject> found;
    for (const auto& object : proofObjects) {
      if (object.value(QStringLiteral("event")).toString() == event) found.append(object);
    }
    return found;
  }
  // For work that a callback set off, where there is no task to hand to run(). The clock keeps
  // adding up over calls, so two of them move the shell's timers on by ten seconds.
  void settle() { scheduler.advance(std::chrono::seconds(5)); }
};

// Fields other than the phase and the sent bytes keep their defaults.
TunnelSnapshot shellPhase(TunnelPhase phase, std::int64_t bytesUp = 0) {
  return TunnelSnapshot(TunnelSnapshot::Fields{.phase = phase, .bytesUp = bytesUp});
}

}  // namespace
}  // namespace qm::client::shell
