// Which commerce actions the account page offers, by the resolved
// authority, the build's contract and what is known of the account.

#include "client/app/features/account/presentation/account_route_actions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/app/core/network/commerce_authority.hpp"

namespace qm::client::account {
namespace {

using product_truth::ClientDistributionChannel;
using product_truth::ClientProductMarket;
using product_truth::ClientProductPlatform;
using product_truth::CompiledClientProductContract;
using product_truth::ResolvedClientCommerceAuthority;

std::optional<CompiledClientProductContract> contractFor(ClientDistributionChannel channel,
                                                         ClientProductMarket market,
                                                         ClientProductPlatform platform) {
  return CompiledClientProductContract::resolve(channel, market, platform);
}

AccountSnapshot accountWithAuthority(bool withAuthority) {
  AccountSnapshot a;
  a.userId = QStringLiteral("u1");
  if (withAuthority) {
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

TEST(AccountCommerceFlagsTest, FollowTheAuthorityTheContractAndTheAccount) {
  const auto web = contractFor(ClientDistributionChannel::windowsDirect,
                               ClientProductMarket::global, ClientProductPlatform::windows);
  const auto blocked = contractFor(ClientDistributionChannel::windowsDirect,
                                   ClientProductMarket::by, ClientProductPlatform::windows);
  const ResolvedClientCommerceAuthority all{true, true, true};
  const ResolvedClientCommerceAuthority manageOnly{false, false, true};
  const ResolvedClientCommerceAuthority restoreOnly{false, true, false};
  const ResolvedClientCommerceAuthority none;
  struct Case {
    const char* name;
    ResolvedClientCommerceAuthority authority;
    std::optional<CompiledClientProductContract> contract;
    bool isStale;
    std::optional<AccountSnapshot> account;
    bool hasManageUrl;
    AccountCommerceFlags expected;
  };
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
    SCOPED_TRACE(c.name);
    const AccountCommerceFlags flags =
        accountCommerceFlags(c.authority, c.contract, c.isStale, c.account, c.hasManageUrl);
    EXPECT_EQ(flags.allowsSubscriptionManagement, c.expected.allowsSubscriptionManagement);
    EXPECT_EQ(flags.showRenew, c.expected.showRenew);
    EXPECT_EQ(flags.canRenew, c.expected.canRenew);
    EXPECT_EQ(flags.showRestore, c.expected.showRestore);
    EXPECT_EQ(flags.canManage, c.expected.canManage);
  }
}

}  // namespace
}  // namespace qm::client::account
