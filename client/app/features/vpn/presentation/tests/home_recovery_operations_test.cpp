/*
 * Runs the home page's recovery steps against a fake browser, clipboard and clock, and checks what
 * was opened, copied, shown and logged. Page holds the fakes and the switches that a case sets
 * before it asks for a runner. A link that the browser does not open is copied and a short message
 * says so, provided the page is still there. The captive portal step falls back to diagnostics
 * instead, and the system settings step repairs the service on Windows and then retries the
 * connection. Failures end in a log line and not in an exception for the caller.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/features/vpn/presentation/home_recovery_operations.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::vpn {
namespace {

using platform::testing::FakeClipboard;
using platform::testing::FakeUrlLauncher;
using qm::client::testing::runTask;
using std::chrono::milliseconds;

const QString kCopiedEnglish = QStringLiteral("Couldn’t open the browser. Link copied.");
const QString kCopiedRussian = QStringLiteral("Не удалось открыть браузер. Ссылка скопирована.");

// Stands in for a clipboard that cannot be written. The StateError it throws must end up as a log
// line, with the type's name, and must not reach the caller.
class ThrowingClipboard final : public platform::Clipboard {
 public:
  std::optional<QString> text() override { return std::nullopt; }
  void setText(const QString&) override { throw StateError(QStringLiteral("no clipboard")); }
};

// The callbacks capture this object and read its fields when they are called, so a test can change
// a field after the runner exists. For the same reason a Page must not be copied or moved, and it
// has to outlive the work started through it.
struct Page {
  Page() {
    inputs.webBase = [this] { return webBase; };
    inputs.languageCode = [this] { return language; };
    inputs.russian = [this] { return language == u"ru"; };
    inputs.platform = [this] { return platformName; };
    // The launcher and clipboard are shared pointers, so the test looks at the very objects the
    // runner uses. A case that replaces inputs.clipboard leaves the Page's own clipboard
    // untouched.
    inputs.launcher = launcher;
    inputs.clipboard = clipboard;
    inputs.attached = [this] { return attached; };
    inputs.showTransientMessage = [this](const QString& text, milliseconds duration) {
      messenger.show(text, duration);
    };
    inputs.log = [this](const QString& line) { logs << line; };
    inputs.openDiagnostics = [this] { ++diagnosticsOpened; };
    inputs.repairService = [this]() -> QCoro::Task<bool> {
      // Counted before the throw, so a repair that fails still shows as one attempt.
      ++repairs;
      if (repairThrows) throw StateError(QStringLiteral("sc failed"));
      co_return serviceRuns;
    };
    inputs.retryConnection = [this]() -> QCoro::Task<void> {
      ++retries;
      co_return;
    };
  }
  // Builds the runner from the inputs as they are now, so replace members of `inputs` before
  // calling this.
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
  // The spaces and the capital letter are deliberate: the repair case that uses this spelling must
  // behave like plain "windows".
  QString platformName = QStringLiteral(" Windows ");
  bool attached = true;
  bool serviceRuns = true;
  bool repairThrows = false;
  int repairs = 0;
  int retries = 0;
  int diagnosticsOpened = 0;
  QStringList logs;
  VirtualScheduler clock;
  // Takes the virtual clock, which must be declared before it. Messages then expire only when a
  // test advances that clock, with no real waiting.
  platform::TransientMessenger messenger{clock};
  std::shared_ptr<FakeUrlLauncher> launcher = std::make_shared<FakeUrlLauncher>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  HomeRecoveryRunnerInputs inputs;
};

TEST(HomeRecoveryOperationsTest, SupportAndStatusOpenTheWebSitesPagesInTheLanguage) {
  struct Case {
    const char* language;
    const char* webBase;
    bool status;
    const char* opened;
  };
  // Russian support links carry no locale, while other languages add their code. The base ends in
  // a slash and the expected address still has just one before the page name.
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
    // The runner returned here is a temporary and its last outside reference goes at the end of
    // this line. The handlers must keep it alive themselves for the calls below to work.
    const auto handlers = page.runner()->handlers();
    runTask(c.status ? handlers.openServiceStatus() : handlers.openSupport());
    EXPECT_EQ(page.launched(), QStringList{QLatin1String(c.opened)});
    EXPECT_FALSE(page.clipboard->value.has_value());
    EXPECT_FALSE(page.messenger.shown());
  }
}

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
      // A browser that merely refuses is an ordinary outcome and is not logged. Only an exception
      // leaves a line, and the person sees the same message either way.
      EXPECT_EQ(page.logs,
                throws
                    ? QStringList{QStringLiteral("[HOME] Recovery URL launch failed: StateError")}
                    : QStringList{});
      // The two steps add up to 3000 ms: the message is still there at 2999 and gone one
      // millisecond later.
      page.clock.advance(milliseconds{2999});
      EXPECT_TRUE(page.messenger.shown());
      page.clock.advance(milliseconds{1});
      EXPECT_FALSE(page.messenger.shown());
    }
  }
}

TEST(HomeRecoveryOperationsTest, OnlyApprovedHttpsAddressesAreOpenedOrCopied) {
  // The allow-list here approves everything; the https check still holds.
  struct Case {
    const char* url;
    bool approvedByList;
    bool opened;
  };
  // The scheme is compared without regard to case, so HTTPS passes. Both the scheme and the list
  // must agree: http fails although the list approves it, and the last address fails although it
  // is https.
  const Case cases[] = {
      {"https://quellmark.net/help", true, true},   {"HTTPS://quellmark.net/help", true, true},
      {"http://quellmark.net/help", true, false},   {"quellmark://support", true, false},
      {"https://quellmark.net/help", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Page page;
    page.inputs.isUrlApproved = [&](const QString&) { return c.approvedByList; };
    // A refusing browser makes one run check both effects: an accepted address is launched once
    // and then copied, a rejected one does neither.
    page.launcher->answer = false;
    runTask(page.runner()->openFirstPartyRecoveryUrl(QLatin1String(c.url)));
    EXPECT_EQ(page.launcher->launched.size(), c.opened ? 1 : 0);
    EXPECT_EQ(page.clipboard->value.has_value(), c.opened);
  }
  // The build's own allow-list refuses another domain outright.
  Page page;
  // This Page leaves isUrlApproved as the inputs have it by default, so the built-in list decides.
  runTask(page.runner()->openFirstPartyRecoveryUrl(QStringLiteral("https://elsewhere.example/")));
  EXPECT_TRUE(page.launcher->launched.isEmpty());
}

TEST(HomeRecoveryOperationsTest, ACopyThatFailsOrAPageThatIsGoneEndsQuietly) {
  struct Case {
    const char* name;
    std::function<void(Page&)> prepare;
    bool copied;
    QStringList logs;
  };
  // Each case breaks a different step after the browser refuses. A page that is gone stops the
  // copy too, while a missing message callback is tolerated and the link is still copied.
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
    // Must run before runner() is called, because two of the cases replace members of the inputs.
    c.prepare(page);
    runTask(page.runner()->openServiceStatus());
    EXPECT_EQ(page.clipboard->value.has_value(), c.copied);
    EXPECT_FALSE(page.messenger.shown());
    EXPECT_EQ(page.logs, c.logs);
  }
}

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
    // The address is plain http because a network's sign-in page can step in only on an
    // unencrypted request. It is tried in each case, even with the page gone; only the fallback to
    // diagnostics needs the page to be attached.
    EXPECT_EQ(page.launched(), QStringList{QStringLiteral("http://captive.quellmark.net/")});
    EXPECT_EQ(page.diagnosticsOpened, c.diagnostics);
    EXPECT_EQ(page.logs, c.logs);
  }
}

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
  // A retry needs a repair that reports the service running and a page that is still attached. So
  // "page gone" expects one repair and no retry, and a platform other than Windows expects
  // neither.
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
    SharedResult<bool> serviceStart;
    // The callback holds a copy that shares its result with the test's own, so the repair stays
    // suspended until setValue is called below.
    page.inputs.repairService = [serviceStart] { return serviceStart.get(); };
    auto handlers = std::make_unique<HomeRecoveryRunnerHandlers>(page.runner()->handlers());
    auto repair = SharedResult<void>::fromTask(handlers->openSystemVpnSettings());
    // Drops the handlers while the repair is waiting, and the temporary runner went earlier. What
    // the repair still needs must therefore be kept alive by the running task.
    handlers.reset();
    // Changed after the repair began and before its result arrives, so the retry count shows that
    // the runner looks at the page after the wait and not only at the start.
    page.attached = attached;
    serviceStart.setValue(true);
    runTask(repair.get());
    EXPECT_EQ(page.retries, attached ? 1 : 0);
    EXPECT_TRUE(page.logs.isEmpty());
  }
}

}  // namespace
}  // namespace qm::client::vpn
