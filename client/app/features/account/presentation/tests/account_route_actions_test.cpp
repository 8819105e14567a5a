// Which commerce actions the account page offers, by the resolved
// authority, the build's contract and what is known of the account.

#include "client/app/features/account/presentation/account_route_actions.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <nlohmann/json.hpp>

#include "client/app/core/network/commerce_authority.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/account/application/account_links.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::account {
namespace {

using product_truth::ClientDistributionChannel;
using product_truth::ClientProductMarket;
using product_truth::ClientProductPlatform;
using product_truth::CompiledClientProductContract;
using product_truth::ResolvedClientCommerceAuthority;

// The result stays optional and is handed on without being unwrapped, so a channel, market and
// platform that do not resolve reach the code under test as an empty contract.
std::optional<CompiledClientProductContract> contractFor(ClientDistributionChannel channel,
                                                         ClientProductMarket market,
                                                         ClientProductPlatform platform) {
  return CompiledClientProductContract::resolve(channel, market, platform);
}

// Gives the flags two kinds of account: one that carries a commerce authority of its own and one
// where that field is left as the snapshot's default. The third kind, no account at all, is
// std::nullopt in the table below.
AccountSnapshot accountWithAuthority(bool withAuthority) {
  AccountSnapshot a;
  a.userId = QStringLiteral("u1");
  if (withAuthority) {
    // The parser throws on malformed JSON, so a typing error in this text fails the test here and
    // not in a later comparison. The document allows purchase, restore and management alike; the
    // rows below still expect different flags, because the rights they vary are passed in
    // separately as the resolved authority.
    a.commerceAuthority = network::ClientCommerceAuthority::fromJson(nlohmann::ordered_json::parse(
        R"({"schema":"quellmark.client-commerce-authority.v1",
            "territory":"GLOBAL","compiled_channel":"windows_direct",
            "provider_availability":"available","receipt_readiness":"not_required",
            "purchase":{"allowed":true,"reason_code":"external_account_available"},
            "restore":{"allowed":true,"reason_code":"restore_available"},
            "external_management":{"allowed":true,"reason_code":"external_account_available"},
            "reason_codes":["external_account_available","restore_available"]})"));
  }
  return a;
}

// Each row of the table is one call of accountCommerceFlags, and its expected flags are compared
// one by one. Rows that differ in a single input show what that input decides, so a new rule is
// best added as a pair of such rows.
TEST(AccountCommerceFlagsTest, FollowTheAuthorityTheContractAndTheAccount) {
  const auto web = contractFor(ClientDistributionChannel::windowsDirect,
                               ClientProductMarket::global, ClientProductPlatform::windows);
  const auto blocked = contractFor(ClientDistributionChannel::windowsDirect,
                                   ClientProductMarket::by, ClientProductPlatform::windows);
  // The three values are positional: purchase, restore, management. All are plain bools, so a
  // changed field order in the struct would still compile and would quietly give these constants
  // another meaning.
  const ResolvedClientCommerceAuthority all{true, true, true};
  const ResolvedClientCommerceAuthority manageOnly{false, false, true};
  const ResolvedClientCommerceAuthority restoreOnly{false, true, false};
  // Left at its defaults, which the rows below count on to grant nothing.
  const ResolvedClientCommerceAuthority none;
  // `expected` is filled by position too, in the order of the comparisons at the end of the test.
  // The restore-only row shows it: its single true is the fourth value, showRestore.
  struct Case {
    const char* name;
    ResolvedClientCommerceAuthority authority;
    std::optional<CompiledClientProductContract> contract;
    bool isStale;
    std::optional<AccountSnapshot> account;
    bool hasManageUrl;
    AccountCommerceFlags expected;
  };
  // Two groups carry most of the rules. With management only, losing the manage page turns
  // canRenew and canManage false while showRenew stays true. With no rights on the web contract,
  // showRenew is true when the data is stale, the account is missing or the account has no
  // authority, and false once a fresh account brings an authority. The blocked contract overrides
  // even the stale case.
  const Case cases[] = {
      {"everything allowed",
       all,
       web,
       false,
       accountWithAuthority(true),
       true,
       {true, true, true, true, true}},
      {"management without purchase renews through the manage page",
       manageOnly,
       web,
       false,
       accountWithAuthority(true),
       true,
       {true, true, true, false, true}},
      {"management without purchase or a manage page: no renewal action",
       manageOnly,
       web,
       false,
       accountWithAuthority(true),
       false,
       {true, true, false, false, false}},
      {"stale on a web-account build: renew shown but without its action",
       none,
       web,
       true,
       accountWithAuthority(true),
       true,
       {false, true, false, false, false}},
      {"no account yet on a web-account build",
       none,
       web,
       false,
       std::nullopt,
       false,
       {false, true, false, false, false}},
      {"an account without authority on a web-account build",
       none,
       web,
       false,
       accountWithAuthority(false),
       false,
       {false, true, false, false, false}},
      {"an account whose authority allows nothing",
       none,
       web,
       false,
       accountWithAuthority(true),
       true,
       {false, false, false, false, false}},
      {"a blocked build never shows renew",
       none,
       blocked,
       true,
       std::nullopt,
       true,
       {false, false, false, false, false}},
      {"restore only",
       restoreOnly,
       web,
       false,
       accountWithAuthority(true),
       true,
       {false, false, false, true, false}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to each failure message; without it the messages would not tell which
    // row failed, as they all come from the same lines.
    SCOPED_TRACE(c.name);
    const AccountCommerceFlags flags =
        accountCommerceFlags(c.authority, c.contract, c.isStale, c.account, c.hasManageUrl);
    // EXPECT and not ASSERT, so one wrong flag does not hide the others or the rows after it.
    EXPECT_EQ(flags.allowsSubscriptionManagement, c.expected.allowsSubscriptionManagement);
    EXPECT_EQ(flags.showRenew, c.expected.showRenew);
    EXPECT_EQ(flags.canRenew, c.expected.canRenew);
    EXPECT_EQ(flags.showRestore, c.expected.showRestore);
    EXPECT_EQ(flags.canManage, c.expected.canManage);
  }
}

// A restore-only account: the checkout cannot sell, so "Activate access"
// opens the approved activation page, its query keys in order.
TEST(AccountRouteFlowsTest, RestoreOnlyHandOffOpensTheActivationPage) {
  // Built from data and length, which does not depend on a terminating zero. The expected host
  // below uses the same value, so the test follows whatever domain the build is set to.
  const QString domain = QString::fromUtf8(build::kClientWebDomain.data(),
                                           static_cast<qsizetype>(build::kClientWebDomain.size()));
  bootstrap::AppEnvironmentValues values;
  // The two bases differ in host, so the host check below also proves that the page is opened on
  // the web base and not on the API one.
  values.apiBaseUrl = QStringLiteral("https://api.") + domain;
  values.webBaseUrl = QStringLiteral("https://") + domain;
  // Platform, environment, contract and language are all overridden, so the result does not depend
  // on the machine that runs the test. The query checked below carries the platform as
  // clientPlatform=windows.
  ProviderContainer container(
      {platform::clientPlatformProvider.overrideWithValue(QStringLiteral("windows")),
       bootstrap::appEnvironmentProvider.overrideWithValue(
           bootstrap::AppEnvironment::fromValues(values)),
       product_truth::compiledClientProductContractProvider.overrideWithValue(
           contractFor(ClientDistributionChannel::windowsDirect, ClientProductMarket::global,
                       ClientProductPlatform::windows)),
       l10n::appLocaleProvider.overrideWithValue(QStringLiteral("en"))});
  QQuickWindow window;
  window.resize(400, 300);
  window.show();
  // Shared between the links and the test: the links launch through it, and the test then reads
  // the recorded addresses from the same object.
  auto launcher = std::make_shared<platform::testing::FakeUrlLauncher>();
  QStringList lines;
  AccountLinksPorts ports;
  ports.launcher = launcher;
  // Captures `lines` by reference, so the list has to be declared before the links that keep this
  // callback, and so be destroyed after them.
  ports.log = [&lines](const QString& line) { lines << line; };
  ports.webBase = values.webBaseUrl;
  auto links = std::make_shared<AccountLinks>(std::move(ports));
  const ResolvedClientCommerceAuthority restoreOnly{false, true, false};

  client::testing::runTask(openAccountNoSubscriptionHandoff(window.contentItem(), container, links,
                                                            restoreOnly, std::nullopt));
  // ASSERT, because the next line reads the first entry and would run past the end of an empty
  // list. The collected log is printed on failure, since a refused address leaves its reason
  // there.
  ASSERT_EQ(launcher->launched.size(), 1) << lines.join(u'\n').toStdString();
  const QUrl opened = launcher->launched[0];
  EXPECT_EQ(opened.scheme(), QStringLiteral("https"));
  EXPECT_EQ(opened.host(), domain);
  // Only the end of the path is compared, so a prefix before it is accepted.
  EXPECT_TRUE(opened.path().endsWith(QStringLiteral("/account/activation")))
      << opened.path().toStdString();
  // Compared as one string: a missing, additional or reordered key fails, and so does a change in
  // the order of the fallback values.
  EXPECT_EQ(opened.query(),
            QStringLiteral("intent=activate&clientPlatform=windows&channel=direct&source="
                           "quellmark_client&fallback=clipboard,qr,subscription_refresh"));

  // An authority that allows nothing has no approved address: logged, and
  // the management page is refused with the unavailable notice instead.
  launcher->launched.clear();
  client::testing::runTask(openAccountNoSubscriptionHandoff(
      window.contentItem(), container, links, ResolvedClientCommerceAuthority{}, std::nullopt));
  // The address from the first hand-off was cleared above, so an entry here could only come from
  // the second call.
  EXPECT_TRUE(launcher->launched.isEmpty());
  // Matches a whole log line, not a part of one, so a change to the logged wording has to be made
  // here as well.
  EXPECT_TRUE(
      lines.contains(QStringLiteral("[ACCOUNT-URL] Blocked unsafe no-subscription handoff URL")));
}

}  // namespace
}  // namespace qm::client::account
