/*
 * Checks how the home page's recovery actions behave when the browser, clipboard, tunnel service
 * or plan flow answers, refuses, throws or outlives the page. Page holds the fakes, flags and
 * counters and wires them into a HomeRecoveryRunnerInputs. A typical test adjusts the Page or its
 * inputs, builds a runner from them, runs one handler to its end and compares what was launched,
 * copied, shown, logged or counted. Waits pass on a VirtualScheduler through explicit advance
 * calls. For the plans flow, PlansScript and arrange write the steps into one ordered list, so
 * their order is checked too.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/vpn/application/home_recovery_operations.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/core/testing/log_capture.hpp"

namespace qm::client::vpn {
namespace {

using platform::testing::FakeClipboard;
using platform::testing::FakeUrlLauncher;
using qm::client::testing::runTask;
using std::chrono::milliseconds;

// The messages are compared character by character, including the typographic apostrophe. Russian
// is expected for language "ru", English for "en".
const QString kCopiedEnglish = QStringLiteral("Couldn’t open the browser. Link copied.");
const QString kCopiedRussian = QStringLiteral("Не удалось открыть браузер. Ссылка скопирована.");

// Stands in for a clipboard that cannot be written: setText throws, so the runner's copy step has
// to catch a StateError and log its type name.
class ThrowingClipboard final : public platform::Clipboard {
 public:
  std::optional<QString> text() override { return std::nullopt; }
  void setText(const QString&) override { throw StateError(QStringLiteral("no clipboard")); }
};

// The inputs capture this, so a Page must stay where it was built: a copy or a move would leave
// the lambdas reading the old object. They read the fields at each call, so a test may change a
// field such as attached even after the runner has been built.
struct Page {
  Page() {
    inputs.webBase = [this] { return webBase; };
    inputs.languageCode = [this] { return language; };
    inputs.russian = [this] { return language == u"ru"; };
    inputs.platform = [this] { return platformName; };
    // The launcher and clipboard pointers are copied into the inputs here. Changing the fakes they
    // point to reaches the runner, but putting in a different clipboard has to be done on inputs,
    // as ThrowingClipboard is.
    inputs.launcher = launcher;
    inputs.clipboard = clipboard;
    inputs.attached = [this] { return attached; };
    inputs.showTransientMessage = [this](const QString& text, milliseconds duration) {
      messenger.show(text, duration);
    };
    inputs.log = [this](const QString& line) { logs << line; };
    inputs.openDiagnostics = [this] { ++diagnosticsOpened; };
    // The throw sits inside a coroutine, so the StateError travels in the task and surfaces where
    // the runner awaits it. The repair is counted first, so a failed one still shows in repairs.
    inputs.repairService = [this]() -> QCoro::Task<bool> {
      ++repairs;
      if (repairThrows) throw StateError(QStringLiteral("sc failed"));
      auto copy = serviceRuns;
      co_return copy;
    };
    inputs.refreshHostSnapshot = [this](std::function<bool()>) -> QCoro::Task<void> {
      ++refreshes;
      co_return;
    };
    // Records the circumstances at the moment of the retry, because they cannot be seen
    // afterwards: whether a host refresh came first, and whether the reconnect mark was held. The
    // Page itself owns one reference to asked, so a count above 1 means that somebody else holds
    // it too.
    inputs.retryConnection = [this]() -> QCoro::Task<void> {
      ++retries;
      retriedAfterRefresh = refreshes > 0;
      retriedAsAsked = asked.use_count() > 1;
      co_return;
    };
    // Hands out another reference to asked. The use count rises to 2 while the caller keeps it and
    // falls back to 1 on release, which lets a test check both the taking and the letting go.
    inputs.markRequestedReconnect = [this]() -> std::shared_ptr<void> { return asked; };
  }
  // Builds a new runner on each call from the inputs as they are now, so a test replaces inputs
  // before calling it. The Page keeps no reference: the runner lives only as long as the caller,
  // its handlers or a running task holds it.
  std::shared_ptr<HomeRecoveryRunner> runner() {
    return std::make_shared<HomeRecoveryRunner>(inputs);
  }
  QStringList launched() const {
    QStringList urls;
    for (const QUrl& url : launcher->launched) urls << url.toString();
    return urls;
  }

  QString webBase = QStringLiteral("https://app.quellmark.net/");
  QString language = QStringLiteral("en");
  // The capital letter and the spaces are deliberate input: the runner has to treat this value as
  // Windows, as the "running" row of the service repair test shows.
  QString platformName = QStringLiteral(" Windows ");
  bool attached = true;
  bool serviceRuns = true;
  // The requested-reconnect mark: held by the runner while it is taken.
  std::shared_ptr<int> asked = std::make_shared<int>(0);
  bool retriedAsAsked = false;
  bool repairThrows = false;
  int repairs = 0;
  int refreshes = 0;
  int retries = 0;
  bool retriedAfterRefresh = false;
  int diagnosticsOpened = 0;
  QStringList logs;
  VirtualScheduler clock;
  // Built on clock, which therefore has to be declared before it; members are initialised in the
  // order of their declaration.
  platform::TransientMessenger messenger{clock};
  std::shared_ptr<FakeUrlLauncher> launcher = std::make_shared<FakeUrlLauncher>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  HomeRecoveryRunnerInputs inputs;
};

// English and French support links carry the locale as a query, Russian ones carry none, and the
// status page has no query in either language tried. An address that opened must leave the
// clipboard untouched and show no message.
TEST(HomeRecoveryOperationsTest, SupportAndStatusOpenTheWebSitesPagesInTheLanguage) {
  struct Case {
    const char* language;
    const char* webBase;
    bool status;
    const char* opened;
  };
  const Case cases[] = {
      {"en", "https://app.quellmark.net/", false, "https://app.quellmark.net/support?locale=en"},
      {"fr", "https://app.quellmark.net/", false, "https://app.quellmark.net/support?locale=fr"},
      {"ru", "https://app.quellmark.net/", false, "https://app.quellmark.net/support"},
      {"ru", "https://app.quellmark.net/", true, "https://app.quellmark.net/status"},
      // A web base off the maker's domain gives the maker's own pages.
      {"en", "https://elsewhere.example/", true, "https://quellmark.net/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.webBase);
    Page page;
    page.language = QLatin1String(c.language);
    page.webBase = QLatin1String(c.webBase);
    // The runner returned by runner() is a temporary and is released at the end of this statement,
    // so the handlers must by themselves keep alive whatever they need for the call below.
    const auto handlers = page.runner()->handlers();
    runTask(c.status ? handlers.openServiceStatus() : handlers.openSupport());
    EXPECT_EQ(page.launched(), QStringList{QLatin1String(c.opened)});
    EXPECT_FALSE(page.clipboard->value.has_value());
    EXPECT_FALSE(page.messenger.shown());
  }
}

// A launcher that returns false and one that throws must look the same to the person: the link is
// copied and the message shown. Only the throw adds a log line, which names the error's type and
// not its text.
TEST(HomeRecoveryOperationsTest,
     ABrowserThatDoesNotOpenLeavesTheLinkCopiedAndSaysSoForThreeSeconds) {
  for (const bool throws : {false, true}) {
    for (const char* language : {"en", "ru"}) {
      SCOPED_TRACE(std::string(language) + (throws ? " throws" : " refuses"));
      Page page;
      page.language = QLatin1String(language);
      page.launcher->answer = false;
      page.launcher->throws = throws;
      runTask(page.runner()->openSupport());
      const QString support = page.language == u"ru"
                                  ? QStringLiteral("https://app.quellmark.net/support")
                                  : QStringLiteral("https://app.quellmark.net/support?locale=en");
      EXPECT_EQ(page.clipboard->value, support);
      EXPECT_EQ(page.messenger.text(), page.language == u"ru" ? kCopiedRussian : kCopiedEnglish);
      EXPECT_EQ(page.logs,
                throws
                    ? QStringList{QStringLiteral("[HOME] Recovery URL launch failed: StateError")}
                    : QStringList{});
      // Pins the duration from both sides: the message is still up at 2999 ms and gone at 3000 ms.
      page.clock.advance(milliseconds{2999});
      EXPECT_TRUE(page.messenger.shown());
      page.clock.advance(milliseconds{1});
      EXPECT_FALSE(page.messenger.shown());
    }
  }
}

// An address has to pass both checks, the https scheme in any letter case and the allow-list. The
// http and quellmark rows are approved by the list and still refused, while the last row is https
// and fails on the list alone.
TEST(HomeRecoveryOperationsTest, OnlyApprovedHttpsAddressesAreOpenedOrCopied) {
  // The allow-list here approves everything; the https check still holds.
  struct Case {
    const char* url;
    bool approvedByList;
    bool opened;
  };
  const Case cases[] = {
      {"https://quellmark.net/help", true, true},   {"HTTPS://quellmark.net/help", true, true},
      {"http://quellmark.net/help", true, false},   {"quellmark://support", true, false},
      {"https://quellmark.net/help", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Page page;
    page.inputs.isUrlApproved = [&](const QString&) { return c.approvedByList; };
    // The launcher refuses, so an address that passes the checks goes on to the copy step. One run
    // thus shows that a rejected address reaches neither the browser nor the clipboard.
    page.launcher->answer = false;
    runTask(page.runner()->openFirstPartyRecoveryUrl(QLatin1String(c.url)));
    EXPECT_EQ(page.launcher->launched.size(), c.opened ? 1 : 0);
    EXPECT_EQ(page.clipboard->value.has_value(), c.opened);
  }
  // The build's own allow-list refuses another domain outright.
  Page page;
  runTask(page.runner()->openFirstPartyRecoveryUrl(QStringLiteral("https://elsewhere.example/")));
  EXPECT_TRUE(page.launcher->launched.isEmpty());
}

// Each row breaks a different step after the browser has refused. With the page gone nothing is
// copied or shown; without a message callback the copy still happens; a throwing clipboard ends in
// one log line and no message claiming a copy.
TEST(HomeRecoveryOperationsTest, ACopyThatFailsOrAPageThatIsGoneEndsQuietly) {
  struct Case {
    const char* name;
    std::function<void(Page&)> prepare;
    bool copied;
    QStringList logs;
  };
  const Case cases[] = {
      {"clipboard fails",
       [](Page& p) { p.inputs.clipboard = std::make_shared<ThrowingClipboard>(); },
       false,
       {QStringLiteral("[HOME] Recovery URL copy failed: StateError")}},
      {"page gone", [](Page& p) { p.attached = false; }, false, {}},
      {"no place for messages", [](Page& p) { p.inputs.showTransientMessage = nullptr; }, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    page.launcher->answer = false;
    c.prepare(page);
    runTask(page.runner()->openServiceStatus());
    EXPECT_EQ(page.clipboard->value.has_value(), c.copied);
    EXPECT_FALSE(page.messenger.shown());
    EXPECT_EQ(page.logs, c.logs);
  }
}

// The launch is attempted in every row, also with the page gone; attached only decides whether
// diagnostics open after a failure. The probe is plain http, which the https check for recovery
// links would refuse, and a captive portal can answer such a request with its own page.
TEST(HomeRecoveryOperationsTest, TheCaptivePortalProbeOpensOverHttpElseDiagnostics) {
  struct Case {
    const char* name;
    bool answer;
    bool throws;
    bool attached;
    int diagnostics;
    QStringList logs;
  };
  const Case cases[] = {
      {"opened", true, false, true, 0, {}},
      {"refused", false, false, true, 1, {}},
      {"failed",
       false,
       true,
       true,
       1,
       {QStringLiteral("[HOME] Failed to open captive portal: StateError")}},
      {"refused, page gone", false, false, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    page.launcher->answer = c.answer;
    page.launcher->throws = c.throws;
    page.attached = c.attached;
    runTask(page.runner()->handlers().openCaptivePortal());
    EXPECT_EQ(page.launched(), QStringList{QStringLiteral("http://captive.quellmark.net/")});
    EXPECT_EQ(page.diagnosticsOpened, c.diagnostics);
    EXPECT_EQ(page.logs, c.logs);
  }
}

// The repair runs even when the page is already gone, because attached is looked at only after it.
// Refresh and retry then follow only if the service runs and the page is still there; on another
// platform nothing is repaired or retried.
TEST(HomeRecoveryOperationsTest, SystemSettingsOnWindowsRepairTheServiceAndRetryWhenItRuns) {
  struct Case {
    const char* name;
    const char* platform;
    bool runs;
    bool throws;
    bool attached;
    int repairs;
    int retries;
    QStringList logs;
  };
  const Case cases[] = {
      {"running", " Windows ", true, false, true, 1, 1, {}},
      {"console offered", "windows", false, false, true, 1, 0, {}},
      {"page gone", "windows", true, false, false, 1, 0, {}},
      {"repair fails",
       "windows",
       false,
       true,
       true,
       1,
       0,
       {QStringLiteral("[HOME] Failed to open system VPN settings: StateError")}},
      {"another platform", "android", true, false, true, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    page.platformName = QLatin1String(c.platform);
    page.serviceRuns = c.runs;
    page.repairThrows = c.throws;
    page.attached = c.attached;
    runTask(page.runner()->handlers().openSystemVpnSettings());
    EXPECT_EQ(page.repairs, c.repairs);
    EXPECT_EQ(page.retries, c.retries);
    // The retry decides on the running service's state, not the stopped
    // one's error.
    EXPECT_EQ(page.refreshes, c.retries);
    EXPECT_EQ(page.retriedAfterRefresh, c.retries > 0);
    // The retry "Fix it" runs is the person's own: a tunnel the started
    // service already resumed is rebuilt without an alarm.
    EXPECT_EQ(page.retriedAsAsked, c.retries > 0);
    // Only the Page's own reference may be left. A runner that kept the mark after the retry would
    // leave the count at 2 or more, and later reconnects would still pass as asked for.
    EXPECT_EQ(page.asked.use_count(), 1);
    EXPECT_EQ(page.logs, c.logs);
  }
}

// The person clicks "Fix it" and leaves the page while the service start
// still runs: the page lets its handlers go, and the repair must end on a
// runner that still exists.
TEST(HomeRecoveryOperationsTest, ARepairStillRunningWhenThePageLetsItsHandlersGoEndsSafely) {
  for (const bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "page still attached" : "page gone");
    Page page;
    // The copy captured by the lambda shares its state with this one, so the repair stays
    // suspended until setValue below completes it at a moment the test chooses.
    SharedResult<bool> serviceStart;
    page.inputs.repairService = [serviceStart] { return serviceStart.get(); };
    // Held by pointer so that the handlers can be destroyed in the middle of the repair. After the
    // reset below only the suspended task can keep the runner alive; if it did not, the code
    // resumed by setValue would use a destroyed object.
    auto handlers = std::make_unique<HomeRecoveryRunnerHandlers>(page.runner()->handlers());
    auto repair = SharedResult<void>::fromTask(handlers->openSystemVpnSettings());
    handlers.reset();
    // Set after the repair has started, so the runner has to ask again once the service start
    // returns. An answer remembered from the click would retry on a page that is gone.
    page.attached = attached;
    serviceStart.setValue(true);
    runTask(repair.get());
    EXPECT_EQ(page.retries, attached ? 1 : 0);
    EXPECT_TRUE(page.logs.isEmpty());
  }
}

// A service the manager has just started may not answer at once: its host is
// read again until it no longer shows the stopped service, for at most the
// limit, so that the retry decides on the running service's state.
TEST(HomeRecoveryOperationsTest, AfterTheServiceStartTheHostIsReadUntilTheServiceAnswers) {
  using namespace std::chrono_literals;
  // What counts as a stopped service here is the error phase together with the code
  // service_unavailable. An idle snapshot counts as an answer and ends the reads.
  const auto stopped = tunnel::TunnelSnapshot::idle().copyWith(
      {.phase = tunnel::TunnelPhase::error,
       .rawLastErrorCode = QStringLiteral("service_unavailable")});
  struct Case {
    const char* name;
    int stoppedReads;  // before the service answers; -1: never
    int reads;
    bool answered;
  };
  // The first read comes without a wait. With two stopped reads the third, at 500 ms, answers;
  // with none ever answering, 5 s hold 20 waits of 250 ms, which makes 21 reads with the first and
  // a result of false.
  const Case cases[] = {
      {"answers at once", 0, 1, true},
      {"answers on the third read", 2, 3, true},
      {"never answers: 5 s of reads every 250 ms", -1, 21, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualScheduler clock;
    int reads = 0;
    std::function<QCoro::Task<tunnel::TunnelSnapshot>()> read = [&] {
      ++reads;
      const bool stillStopped = c.stoppedReads < 0 || reads <= c.stoppedReads;
      return testing::readyTask(stillStopped ? stopped : tunnel::TunnelSnapshot::idle());
    };
    auto done =
        SharedResult<bool>::fromTask(refreshUntilServiceAnswers(read, clock, 250ms, 5s, nullptr));
    // Advances one interval at a time and stops as soon as the wait is done. Forty steps are 10 s,
    // twice the limit, so a wait that failed to end would trip the assertion below instead of
    // looping on.
    for (int step = 0; step < 40 && !done.isCompleted(); ++step) clock.advance(250ms);
    ASSERT_TRUE(done.isCompleted());
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(runTask(done.get()), c.answered);
  }
}

// "Fix it" (and the tray's Connect on a stopped service) starts the service
// and reads the host until it answers, up to 30 s. What the person does
// meanwhile is theirs: after a disconnect no connect follows, and after a
// connect of their own no second one; the reads end with it, and the log says
// once why the connect was dropped.
TEST(HomeRecoveryOperationsTest, WhatThePersonDidWhileTheServiceStartedEndsTheConnectAfterIt) {
  using namespace std::chrono_literals;
  using qm::client::testing::LogCapture;
  // Both ways into the service start obey the same rule: the home handler makes the retry itself,
  // while startServiceBeforeConnect only tells the tray whether its connect still stands. Lands is
  // the stage at which the person's command arrives.
  enum class By { home, tray };
  enum class Lands { serviceStart, hostReads, nowhere };
  const auto stopped = tunnel::TunnelSnapshot::idle().copyWith(
      {.phase = tunnel::TunnelPhase::error,
       .rawLastErrorCode = QStringLiteral("service_unavailable")});
  const QString droppedForDisconnect = QStringLiteral(
      "[RECOVERY] The connect after the tunnel service start is dropped: the person "
      "disconnected meanwhile");
  const QString droppedForConnect = QStringLiteral(
      "[RECOVERY] The connect after the tunnel service start is dropped: another connect was "
      "asked for meanwhile");
  struct Case {
    const char* name;
    By by;
    Lands lands;
    ConnectOvertakenBy command;
    int connects;
    QStringList said;
  };
  const Case cases[] = {
      {"home, nothing pressed", By::home, Lands::nowhere, ConnectOvertakenBy::nothing, 1, {}},
      {"home, disconnect while the host is read",
       By::home,
       Lands::hostReads,
       ConnectOvertakenBy::disconnect,
       0,
       {droppedForDisconnect}},
      {"home, disconnect while the service starts",
       By::home,
       Lands::serviceStart,
       ConnectOvertakenBy::disconnect,
       0,
       {droppedForDisconnect}},
      {"home, connect while the host is read",
       By::home,
       Lands::hostReads,
       ConnectOvertakenBy::connect,
       0,
       {droppedForConnect}},
      {"tray, nothing pressed", By::tray, Lands::nowhere, ConnectOvertakenBy::nothing, 1, {}},
      {"tray, disconnect while the host is read",
       By::tray,
       Lands::hostReads,
       ConnectOvertakenBy::disconnect,
       0,
       {droppedForDisconnect}},
      {"tray, connect while the service starts",
       By::tray,
       Lands::serviceStart,
       ConnectOvertakenBy::connect,
       0,
       {droppedForConnect}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Page page;
    SharedResult<bool> serviceStart;
    // Left pending so that a command can arrive before the service has started.
    page.inputs.repairService = [serviceStart] { return serviceStart.get(); };
    // The host reads of the real wait, on virtual time: the service answers
    // once `answers` is set.
    bool answers = false;
    int reads = 0;
    std::function<QCoro::Task<tunnel::TunnelSnapshot>()> read = [&] {
      ++reads;
      return testing::readyTask(answers ? tunnel::TunnelSnapshot::idle() : stopped);
    };
    page.inputs.refreshHostSnapshot = [&](std::function<bool()> overtaken) {
      // The inner lambda is the coroutine and captures nothing. Its arguments are kept in the
      // coroutine frame and survive each suspension, whereas captures would live only as long as
      // the lambda object.
      return [](std::function<QCoro::Task<tunnel::TunnelSnapshot>()> r, VirtualScheduler* clock,
                std::function<bool()> stop) -> QCoro::Task<void> {
        co_await refreshUntilServiceAnswers(std::move(r), *clock, 250ms, 30s, std::move(stop));
      }(read, &page.clock, std::move(overtaken));
    };
    // The coordinator's commands: the last one the person made since the
    // note.
    ConnectOvertakenBy pressed = ConnectOvertakenBy::nothing;
    // Taking a note clears pressed, so only commands made after it count. The note has to be taken
    // before the service start is awaited: a later one would wipe the command of the serviceStart
    // rows and let the connect through.
    page.inputs.noteCommands = [&pressed] {
      pressed = ConnectOvertakenBy::nothing;
      return std::function<ConnectOvertakenBy()>([&pressed] { return pressed; });
    };
    int connects = 0;
    SharedResult<void> running;
    if (c.by == By::home) {
      // Not a coroutine: it counts and hands back a task already done.
      page.inputs.retryConnection = [&connects] {
        ++connects;
        return testing::readyTask();
      };
      running = SharedResult<void>::fromTask(page.runner()->handlers().openSystemVpnSettings());
    } else {
      // The tray connects when the service start leaves its connect standing.
      running = SharedResult<void>::fromTask(
          [](HomeRecoveryRunnerInputs in, int* made) -> QCoro::Task<void> {
            const bool stands = co_await startServiceBeforeConnect(std::move(in));
            if (stands) ++*made;
          }(page.inputs, &connects));
    }
    // The order below places the command. Here it comes before the start completes; the hostReads
    // rows set it after 1 s of unanswered reads, with the wait still open. The service answers
    // only after that, so with nothing pressed the next read ends the wait and one connect
    // follows, far below the 30 s limit.
    if (c.lands == Lands::serviceStart) pressed = c.command;
    serviceStart.setValue(true);
    page.clock.advance(1s);
    if (c.lands == Lands::hostReads) {
      ASSERT_FALSE(running.isCompleted());
      pressed = c.command;
    }
    const int readsBefore = reads;
    answers = true;
    page.clock.advance(1s);
    ASSERT_TRUE(running.isCompleted());

    EXPECT_EQ(connects, c.connects);
    // Compared as a whole list, so a dropped connect that is logged twice fails as surely as one
    // not logged. The filter leaves out captured lines that do not mention the service.
    QStringList said;
    for (const QString& line : log.messages()) {
      if (line.contains(QLatin1String("service"))) said << line;
    }
    EXPECT_EQ(said, c.said);
    // A connect that no longer stands ends the reads at once.
    if (c.command != ConnectOvertakenBy::nothing) {
      // No read may follow the command. The floor of 1 allows a single read in the rows where none
      // had been made by then.
      EXPECT_LE(reads, std::max(readsBefore, 1));
    }
  }
}

// With a bridge the repair is asked of the host, without one it cannot be. Both ways end in
// diagnostics opened once and no retry.
TEST(HomeRecoveryOperationsTest, AProfileRepairThisHostCannotProveOpensTheDiagnostics) {
  for (const bool withBridge : {true, false}) {
    Page page;
    // Created in both rows, but wired in only one, so that the check on its calls can also show
    // that an unwired bridge was left alone.
    auto bridge = std::make_shared<tunnel::testing::FakeTunnelHostBridge>();
    if (withBridge) page.inputs.tunnelBridge = bridge;
    runTask(page.runner()->handlers().repairManagedProfile());
    EXPECT_EQ(bridge->calls.contains(QStringLiteral("repairAppleNetworkExtension")), withBridge);
    EXPECT_EQ(page.diagnosticsOpened, 1);
    EXPECT_EQ(page.retries, 0);
  }
  // A page that is gone opens nothing.
  Page gone;
  gone.attached = false;
  gone.inputs.tunnelBridge = std::make_shared<tunnel::testing::FakeTunnelHostBridge>();
  runTask(gone.runner()->handlers().repairManagedProfile());
  EXPECT_EQ(gone.diagnosticsOpened, 0);
}

// The person and the plans world as a script; each step the flow takes is
// written to `calls`.
struct PlansScript {
  bool neverSubscribed = false;
  int trialDays = 0;
  bool trialStarts = true;
  bool canConnectAfterTrial = true;
  bool cachesThrow = false;
  std::optional<subscription::SubscriptionSnapshot> subscription;
  bool checkoutHandles = false;
  std::optional<QString> handoff;
};

// Replaces the plan inputs of the page, so a test that needs its own version of one sets it after
// this call. The script is copied into the lambdas and may be a temporary; calls is held by
// reference and must outlive the run.
void arrange(Page& page, const PlansScript& script, QStringList& calls) {
  auto& in = page.inputs;
  in.isNeverSubscribed = [script] { return script.neverSubscribed; };
  in.freeTrialDays = [script] { return script.trialDays; };
  // Shared by startFreeTrial, which sets it, and canConnect, which reads it. It starts false, so
  // connecting is allowed only once a trial has started and the script permits it.
  auto connectAllowed = std::make_shared<bool>(false);
  in.canConnect = [connectAllowed] { return *connectAllowed; };
  in.startFreeTrial = [&calls, script, connectAllowed]() -> QCoro::Task<bool> {
    calls << QStringLiteral("trial");
    *connectAllowed = script.trialStarts && script.canConnectAfterTrial;
    return [](bool started) -> QCoro::Task<bool> { co_return started; }(script.trialStarts);
  };
  in.reloadSubscription = [&calls]() -> QCoro::Task<void> {
    calls << QStringLiteral("reload");
    return []() -> QCoro::Task<void> { co_return; }();
  };
  in.connect = [&calls]() -> QCoro::Task<void> {
    calls << QStringLiteral("connect");
    return []() -> QCoro::Task<void> { co_return; }();
  };
  // The throw happens inside the inner coroutine, so the failure arrives when the task is awaited,
  // as a failed read would, and not at the call itself.
  in.readAccountCache = [script]() -> QCoro::Task<std::optional<account::AccountSnapshot>> {
    return [](bool fails) -> QCoro::Task<std::optional<account::AccountSnapshot>> {
      if (fails) throw StateError(QStringLiteral("vault locked"));
      co_return std::nullopt;
    }(script.cachesThrow);
  };
  in.readSubscriptionCache =
      [script]() -> QCoro::Task<std::optional<subscription::SubscriptionSnapshot>> {
    return [](bool fails, std::optional<subscription::SubscriptionSnapshot> cached)
               -> QCoro::Task<std::optional<subscription::SubscriptionSnapshot>> {
      if (fails) throw FormatException(QStringLiteral("bad cache"));
      co_return cached;
    }(script.cachesThrow, script.subscription);
  };
  // Makes the source of the authority visible in the recorded step: without one from the account
  // purchaseAllowed is true and the step begins "checkout:1", with one it would begin
  // "checkout:0".
  in.resolveAuthority = [](const std::optional<network::ClientCommerceAuthority>& fromAccount) {
    product_truth::ResolvedClientCommerceAuthority a;
    a.purchaseAllowed = !fromAccount.has_value();
    return a;
  };
  in.openPlanCheckout = [&calls, script](product_truth::ResolvedClientCommerceAuthority authority,
                                         std::optional<QString> currency,
                                         std::optional<QString> plan) -> QCoro::Task<bool> {
    // A missing currency or plan is written as "-". With EUR and pro_month cached the step reads
    // "checkout:1:EUR:pro_month", with an empty or unreadable cache "checkout:1:-:-".
    calls << QStringLiteral("checkout:%1:%2:%3")
                 .arg(authority.purchaseAllowed)
                 .arg(currency.value_or(QStringLiteral("-")), plan.value_or(QStringLiteral("-")));
    return [](bool handled) -> QCoro::Task<bool> { co_return handled; }(script.checkoutHandles);
  };
  in.noSubscriptionHandoff = [script](const product_truth::ResolvedClientCommerceAuthority&) {
    return script.handoff;
  };
  in.openAccount = [&calls] { calls << QStringLiteral("/account"); };
}

// Each stage runs only if the one before did not settle the matter. A trial on offer settles it
// even when declined, so no checkout follows; a checkout that returns false leads to the hand-off
// link, and without one to the account page. Unreadable caches are logged and treated as empty.
TEST(HomeRecoveryOperationsTest, RenewingTriesTheTrialThenTheCheckoutThenTheHandOffThenTheAccount) {
  subscription::SubscriptionSnapshot cached;
  cached.currency = QStringLiteral("EUR");
  cached.planCode = QStringLiteral("pro_month");
  struct Case {
    const char* name;
    PlansScript script;
    QStringList calls;
    QStringList launched;
  };
  const Case cases[] = {
      {"trial, then connect",
       {.neverSubscribed = true, .trialDays = 3},
       {"trial", "reload", "connect"},
       {}},
      {"trial, connecting not yet allowed",
       {.neverSubscribed = true, .trialDays = 3, .canConnectAfterTrial = false},
       {"trial", "reload"},
       {}},
      {"trial declined",
       {.neverSubscribed = true, .trialDays = 3, .trialStarts = false},
       {"trial"},
       {}},
      {"never subscribed without a trial",
       {.neverSubscribed = true, .trialDays = 0},
       {"checkout:1:-:-", "/account"},
       {}},
      {"checkout takes it",
       {.subscription = cached, .checkoutHandles = true},
       {"checkout:1:EUR:pro_month"},
       {}},
      {"hand-off",
       {.handoff = QStringLiteral("https://app.quellmark.net/activate")},
       {"checkout:1:-:-"},
       {"https://app.quellmark.net/activate"}},
      {"unreadable caches", {.cachesThrow = true}, {"checkout:1:-:-", "/account"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    QStringList calls;
    arrange(page, c.script, calls);
    runTask(page.runner()->handlers().openPlans());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(page.launched(), c.launched);
    if (c.script.cachesThrow) {
      EXPECT_EQ(page.logs, (QStringList{"[HOME] Account cache unavailable: StateError",
                                        "[HOME] Subscription cache unavailable: FormatException"}));
    } else {
      EXPECT_TRUE(page.logs.isEmpty());
    }
  }
  // A page that closed during the trial connects nothing.
  Page closing;
  QStringList calls;
  arrange(closing, {.neverSubscribed = true, .trialDays = 1}, calls);
  // Set after arrange, which would overwrite it. The trial succeeds but the page goes away
  // meanwhile, so the flow has to look at attached after the await; the list ending at "trial"
  // shows that not even the reload was made.
  closing.inputs.startFreeTrial = [&closing, &calls]() -> QCoro::Task<bool> {
    calls << QStringLiteral("trial");
    closing.attached = false;
    return []() -> QCoro::Task<bool> { co_return true; }();
  };
  runTask(closing.runner()->handlers().openPlans());
  EXPECT_EQ(calls, QStringList{"trial"});
}

// Without a state there is no limit to show, so null gives false. Expired access counts as stopped
// too, but not by the number of devices, and must not switch the sheet to the limit.
TEST(HomeRecoveryOperationsTest, TheDevicesSheetShowsTheLimitOnlyForAccessStoppedThere) {
  using product_truth::CustomerAccessState;
  EXPECT_FALSE(devicesSheetDeviceLimitMode(nullptr));
  for (const CustomerAccessState access :
       {CustomerAccessState::deviceLimit, CustomerAccessState::active,
        CustomerAccessState::expired}) {
    product_truth::CanonicalCustomerState state;
    state.access = access;
    EXPECT_EQ(devicesSheetDeviceLimitMode(&state), access == CustomerAccessState::deviceLimit);
  }
}

}  // namespace
}  // namespace qm::client::vpn
