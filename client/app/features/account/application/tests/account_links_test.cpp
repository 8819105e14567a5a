// The account page's web links over a fake launcher and clipboard.

#include "client/app/features/account/application/account_links.hpp"

#include <gtest/gtest.h>

#include <QUrlQuery>

#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::account {
namespace {

using client::testing::runTask;
using platform::testing::FakeClipboard;
using platform::testing::FakeUrlLauncher;
using product_truth::ResolvedClientCommerceAuthority;

// The cache and refresh ports' tasks, as free coroutines: what they need is
// handed over when they start, so nothing rides on a lambda's captures.
QCoro::Task<std::optional<AccountSnapshot>> readCachedAccount(
    bool fails, std::optional<AccountSnapshot> cached) {
  // Thrown inside a coroutine, so the failure is held in the returned task and reaches the caller
  // at its co_await, not at the call of the port.
  if (fails) throw StateError(QStringLiteral("vault locked"));
  co_return cached;
}

QCoro::Task<AccountSnapshot> offlineRefresh() {
  throw StateError(QStringLiteral("offline"));
  // Unreachable, but the co_return is what makes this function a coroutine. Without it the throw
  // would leave the call itself instead of ending the returned task with an error.
  co_return AccountSnapshot{};
}

// Holds what the ports read and record. The port lambdas capture the fixture itself, so an
// AccountLinks made here must not be used after the test ends.
struct LinksFixture : ::testing::Test {
  std::shared_ptr<FakeUrlLauncher> launcher = std::make_shared<FakeUrlLauncher>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  QStringList notices;
  QStringList lines;
  std::optional<AccountSnapshot> cached;
  bool cacheFails = false;
  int refreshes = 0;
  QString webBase = QStringLiteral("https://quellmark.net");

  std::shared_ptr<AccountLinks> make(bool withRefresh = true) {
    AccountLinksPorts ports;
    ports.launcher = launcher;
    ports.clipboard = clipboard;
    // The display time is dropped; the tests compare the notice texts and their number only.
    ports.notify = [this](const QString& text, std::chrono::milliseconds) { notices << text; };
    ports.log = [this](const QString& line) { lines << line; };
    // The cache fields are read at each call, so a test may change them after make() as well as
    // before it.
    ports.readCache = [this] { return readCachedAccount(cacheFails, cached); };
    if (withRefresh) {
      ports.refresh = [this] {
        // Counted before the task is made, so a refresh that fails still counts as one attempt.
        ++refreshes;
        return offlineRefresh();
      };
    }
    // Copied here, unlike the cache fields: a test that wants another base has to set webBase
    // before it calls make().
    ports.webBase = webBase;
    return std::make_shared<AccountLinks>(std::move(ports));
  }

  static AccountSnapshot account(std::optional<QString> help, std::optional<QString> manage) {
    AccountSnapshot a;
    a.userId = QStringLiteral("u");
    a.helpUrl = std::move(help);
    a.manageUrl = std::move(manage);
    return a;
  }
};

const QString kUnavailable = QStringLiteral("Not available here. Contact support.");

// Runs the support link through two gates. An address with a checkout path opens only when
// external management is allowed, and otherwise gives the notice and a log line. An address on a
// foreign host is not refused but replaced by the support page, so the user still gets somewhere.
TEST_F(LinksFixture, SupportLinksPassTheAuthorityAndTheAllowList) {
  struct Case {
    const char* name;
    std::optional<QString> help;
    bool externalManagement;
    std::optional<QString> opened;  // none: the unavailable notice
  };
  const Case cases[] = {
      {"checkout path refused", QStringLiteral("https://quellmark.net/checkout/help"), false,
       std::nullopt},
      {"checkout path with external management",
       QStringLiteral("https://quellmark.net/checkout/help"), true,
       QStringLiteral("https://quellmark.net/checkout/help")},
      {"account's help page", QStringLiteral("https://quellmark.net/help"), false,
       QStringLiteral("https://quellmark.net/help")},
      {"foreign host falls back to the support page", QStringLiteral("https://evil.example/help"),
       false, QStringLiteral("https://quellmark.net/support")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The launcher and the notices belong to the fixture and outlive each make(), so they are
    // emptied or the size check of a later case would count earlier launches.
    launcher->launched.clear();
    notices.clear();
    cached = account(c.help, std::nullopt);
    ResolvedClientCommerceAuthority authority;
    authority.externalManagementAllowed = c.externalManagement;
    runTask(make()->openAccountUrl(AccountUrlKind::support, authority));
    if (c.opened) {
      ASSERT_EQ(launcher->launched.size(), 1);
      // The query is removed before comparing, so the case pins the page that opens and not the
      // parameters that may come with it.
      EXPECT_EQ(launcher->launched[0].toString(QUrl::RemoveQuery), *c.opened);
      EXPECT_TRUE(notices.isEmpty());
    } else {
      EXPECT_TRUE(launcher->launched.isEmpty());
      EXPECT_EQ(notices, QStringList{kUnavailable});
      // The log is not cleared between cases and may hold other lines, hence a search instead of
      // an exact comparison.
      EXPECT_TRUE(
          lines.contains(QStringLiteral("[ACCOUNT-URL] Blocked payment-adjacent support URL")));
    }
  }
}

// Covers both ways a launch can fail: the launcher answers false, or it throws. Either way the
// user gets the address on the clipboard and the same notice; only the log line differs.
TEST_F(LinksFixture, AFailedBrowserCopiesTheWholeAddressAndLogsItWithoutTheQuery) {
  const QString address = QStringLiteral("https://quellmark.net/account/manage?token=secret&x=1");
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    lines.clear();
    notices.clear();
    clipboard->value.reset();
    launcher->answer = false;
    launcher->throws = throws;
    // The checks follow directly with no task run in between, so the copy, the notice and the log
    // line must be in place once openUri returns.
    make()->openUri(QUrl(address));
    // The copied address keeps its query, since a link without its token would not lead to the
    // same page.
    EXPECT_EQ(clipboard->value, address);
    EXPECT_EQ(notices, QStringList{QStringLiteral("Couldn’t open the browser. Link copied.")});
    ASSERT_EQ(lines.size(), 1);
    // The log names the error's type, not its message, and the address ends at the path.
    EXPECT_EQ(lines[0], throws ? QStringLiteral("[ACCOUNT-URL] Failed to launch "
                                                "https://quellmark.net/account/manage: StateError")
                               : QStringLiteral("[ACCOUNT-URL] launchUrl returned false for "
                                                "https://quellmark.net/account/manage"));
    EXPECT_FALSE(lines[0].contains(QStringLiteral("secret")));
  }
}

// Walks one fixture through the gates in order: authority, cache, refresh, address. Notices are
// never cleared, so their count rises by one for each refusal, from 1 to 4, and stays at 4 when
// the last address opens.
TEST_F(LinksFixture, ManagementNeedsTheAuthorityAReadableCacheAndAnApprovedAddress) {
  ResolvedClientCommerceAuthority allowed;
  allowed.externalManagementAllowed = true;

  // A default authority does not allow external management, so the call stops before the cache is
  // read.
  runTask(make()->openManageUrl(ResolvedClientCommerceAuthority{}));
  EXPECT_EQ(lines.last(), QStringLiteral("[ACCOUNT-URL] Blocked external subscription management"));
  EXPECT_EQ(notices, QStringList{kUnavailable});

  // An unreadable cache: the notice, and no fetch.
  cacheFails = true;
  runTask(make()->openManageUrl(allowed));
  EXPECT_EQ(lines.last(), QStringLiteral("[ACCOUNT-URL] Cache unavailable: StateError"));
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(notices.size(), 2);

  // Nothing cached: fetched, and a failed fetch stops.
  cacheFails = false;
  // The cached account is still empty here, which differs from a failed read: it leads to one
  // refresh, and that one fails.
  runTask(make()->openManageUrl(allowed));
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(lines.last(), QStringLiteral("[ACCOUNT-URL] Snapshot refresh failed: StateError"));
  EXPECT_EQ(notices.size(), 3);

  cached = account(std::nullopt, QStringLiteral("http://quellmark.net/manage"));
  runTask(make()->openManageUrl(allowed));
  // The launcher has not been cleared since the start, so this also shows that none of the earlier
  // steps opened anything.
  EXPECT_TRUE(launcher->launched.isEmpty()) << "only https on the maker's domain";
  EXPECT_EQ(notices.size(), 4);

  cached = account(std::nullopt, QStringLiteral("https://quellmark.net/manage?s=1"));
  runTask(make()->openManageUrl(allowed));
  ASSERT_EQ(launcher->launched.size(), 1);
  // Compared whole: the management address opens with its query unchanged.
  EXPECT_EQ(launcher->launched[0], QUrl(QStringLiteral("https://quellmark.net/manage?s=1")));
  EXPECT_EQ(notices.size(), 4);
}

TEST_F(LinksFixture, DeletionOpensOnlyFromAnHttpsBase) {
  struct Case {
    const char* base;
    const char* opened;
    const char* log;
  };
  // In the first case the base's path is replaced and its query kept: /app?x=1 becomes
  // /delete-account?x=1. A base without https is refused as invalid, while an https base on a
  // foreign host gets past that check and is stopped at the finished address, hence the other log
  // line.
  const Case cases[] = {
      {"https://quellmark.net/app?x=1", "https://quellmark.net/delete-account?x=1", nullptr},
      {"http://quellmark.net", nullptr, "[ACCOUNT-URL] Blocked invalid account deletion base URL"},
      {"not a url", nullptr, "[ACCOUNT-URL] Blocked invalid account deletion base URL"},
      {"https://evil.example", nullptr, "[ACCOUNT-URL] Blocked unsafe account deletion URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    launcher->launched.clear();
    lines.clear();
    // Set before make(), which copies the base into the ports.
    webBase = QString::fromLatin1(c.base);
    make()->openDeletionContinuation();
    if (c.opened) {
      ASSERT_EQ(launcher->launched.size(), 1);
      EXPECT_EQ(launcher->launched[0].toString(), QString::fromLatin1(c.opened));
    } else {
      EXPECT_TRUE(launcher->launched.isEmpty());
      // An exact comparison: a refusal writes one line and no more.
      EXPECT_EQ(lines, QStringList{QString::fromLatin1(c.log)});
    }
    EXPECT_TRUE(notices.isEmpty()) << "deletion never shows a notice";
  }
}

}  // namespace
}  // namespace qm::client::account
