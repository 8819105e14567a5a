/*
 * Checks how a person without a subscription is sent on to the website. The resolver returns a
 * title, body, action label and optional address, and the approving function returns just the
 * address or nothing. The first test compares whole addresses and requires both functions to
 * agree; the second covers the wording and the cases that leave nothing to open. The two functions
 * take the contract and the localizations in opposite order, so an argument list can't be copied
 * from one call to the other.
 */
#include "client/app/features/plans/application/no_subscription_handoff.hpp"

#include <gtest/gtest.h>

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::account {
namespace {

using product_truth::ClientDistributionChannel;
using product_truth::ClientProductPlatform;
using product_truth::CompiledClientProductContract;
using product_truth::ResolvedClientCommerceAuthority;

// The length goes along with the pointer, so the conversion doesn't depend on a terminating zero.
const QString kDomain = QString::fromUtf8(build::kClientWebDomain.data(),
                                          static_cast<qsizetype>(build::kClientWebDomain.size()));

// Varies the web base alone; the API base stays on the build's own domain, so a changed result
// comes from the web address.
bootstrap::AppEnvironment environmentWithWeb(const QString& web) {
  bootstrap::AppEnvironmentValues values;
  values.apiBaseUrl = QStringLiteral("https://api.") + kDomain;
  values.webBaseUrl = web;
  return bootstrap::AppEnvironment::fromValues(values);
}

const std::optional<CompiledClientProductContract> kWindows =
    CompiledClientProductContract::resolve(ClientDistributionChannel::windowsDirect,
                                           product_truth::ClientProductMarket::global,
                                           ClientProductPlatform::windows);
// Purchase wins when both rights are set: the cases with this authority expect intent=purchase,
// not intent=activate.
const ResolvedClientCommerceAuthority kPurchase{.purchaseAllowed = true, .restoreAllowed = true};
// purchaseAllowed keeps its default here, which has to be false for the restore cases to reach the
// activation address.
const ResolvedClientCommerceAuthority kRestore{.restoreAllowed = true};

TEST(NoSubscriptionHandoffTest, AddressesCarryTheQueryKeysInOrder) {
  // The base carries a language path and a trailing slash. The expected addresses keep /ru and
  // continue with a single slash: /ru/account/subscription.
  const auto web =
      environmentWithWeb(QStringLiteral("https://") + kDomain + QStringLiteral("/ru/"));
  struct Case {
    const char* name;
    ResolvedClientCommerceAuthority authority;
    std::optional<QString> plan;
    std::optional<QString> currency;
    QString pathAndQuery;
  };
  // The whole address is compared as text, so the order of the keys and the unescaped commas in
  // the fallback list are part of what is checked.
  const QString common = QStringLiteral(
      "clientPlatform=windows&channel=direct&source=quellmark_client&fallback="
      "clipboard,qr,subscription_refresh");
  // A plan or currency in the wrong case is left out, not corrected: "M3" and "eur" give an
  // address without either key. The line-break case guards against a pattern whose end anchor also
  // matches just before a final newline, which would let "m3\n" through.
  const Case cases[] = {
      {"purchase with a plan", kPurchase, QStringLiteral("m3"), QStringLiteral("EUR"),
       QStringLiteral("/ru/account/subscription?intent=purchase&") + common +
           QStringLiteral("&plan=m3&currencyCode=EUR")},
      {"upper-case plan and currency", kPurchase, QStringLiteral("M3"), QStringLiteral("eur"),
       QStringLiteral("/ru/account/subscription?intent=purchase&") + common},
      {"plan and currency ending in a line break", kPurchase, QStringLiteral("m3\n"),
       QStringLiteral("EUR\n"),
       QStringLiteral("/ru/account/subscription?intent=purchase&") + common},
      {"restore drops plan and currency", kRestore, QStringLiteral("m3"), QStringLiteral("EUR"),
       QStringLiteral("/ru/account/activation?intent=activate&") + common},
  };
  const auto* en = &l10n::lookupAppLocalizations(QStringLiteral("en"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto handoff = resolveNoSubscriptionHandoff(QStringLiteral("windows"), c.authority, web,
                                                      en, kWindows, c.plan, c.currency);
    // Must stop the test before the address is dereferenced. It leaves the whole test, so the
    // cases after a failing one don't run.
    ASSERT_TRUE(handoff.uri);
    EXPECT_EQ(handoff.uri->toString(), QStringLiteral("https://") + kDomain + c.pathAndQuery);
    const auto approved = approvedNoSubscriptionHandoffUri(QStringLiteral("windows"), c.authority,
                                                           web, kWindows, en, c.plan, c.currency);
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->toString(), handoff.uri->toString());
  }
}

TEST(NoSubscriptionHandoffTest, TextsAndRefusals) {
  const auto web = environmentWithWeb(QStringLiteral("https://") + kDomain);
  const auto* en = &l10n::lookupAppLocalizations(QStringLiteral("en"));

  // With neither right granted there is no address, yet the texts are still filled in. Null
  // localizations give the Russian wording.
  const auto none =
      resolveNoSubscriptionHandoff(QStringLiteral("windows"), {}, web, nullptr, kWindows);
  EXPECT_FALSE(none.uri);
  EXPECT_EQ(none.title, QStringLiteral("Подписка не оформлена"));
  EXPECT_EQ(none.body, QStringLiteral("Оформить подписку в этой версии приложения нельзя. "
                                      "Напишите в поддержку."));
  EXPECT_EQ(none.actionLabel, QStringLiteral("Действие недоступно"));
  EXPECT_FALSE(approvedNoSubscriptionHandoffUri(QStringLiteral("windows"), {}, web, kWindows));

  // The spaces and the capital in the platform name must not change the outcome: the activation
  // texts still come back.
  const auto restore =
      resolveNoSubscriptionHandoff(QStringLiteral(" Windows "), kRestore, web, en, kWindows);
  EXPECT_EQ(restore.title, QStringLiteral("No plan yet"));
  EXPECT_EQ(restore.body, QStringLiteral("Already have access? Activate it in your browser. New "
                                         "purchases aren’t available there for this version."));
  EXPECT_EQ(restore.actionLabel, QStringLiteral("Activate access"));

  // A store build restores in its store and says so; the address names its channel.
  const std::optional<CompiledClientProductContract> play = CompiledClientProductContract::resolve(
      ClientDistributionChannel::googlePlay, product_truth::ClientProductMarket::global,
      ClientProductPlatform::android);
  // Same restore right as above, but with the store contract the body also points to the store for
  // its own purchases.
  const auto store =
      resolveNoSubscriptionHandoff(QStringLiteral("android"), kRestore, web, nullptr, play);
  EXPECT_EQ(store.body, QStringLiteral("Купили на сайте или в боте? Активируйте доступ в браузере. "
                                       "Покупки Google Play восстанавливаются в магазине."));
  ASSERT_TRUE(store.uri);
  EXPECT_TRUE(
      store.uri->query->contains(QStringLiteral("clientPlatform=android&channel=google_play")));

  // No contract, or a base outside the allow-list: no address to open.
  const auto noContract =
      resolveNoSubscriptionHandoff(QStringLiteral("windows"), kPurchase, web, en, std::nullopt);
  // The right to purchase isn't enough by itself: without a contract the label falls back to the
  // same "unavailable" wording as with no rights.
  EXPECT_FALSE(noContract.uri);
  EXPECT_EQ(noContract.actionLabel, QStringLiteral("Action unavailable"));
  const auto outside = environmentWithWeb(QStringLiteral("https://elsewhere.example/"));
  // The resolver still builds an address on a foreign host; it is the approving call below that
  // turns it down. Code that opens an address therefore has to take it from the approving call.
  EXPECT_TRUE(
      resolveNoSubscriptionHandoff(QStringLiteral("windows"), kPurchase, outside, en, kWindows)
          .uri);
  EXPECT_FALSE(approvedNoSubscriptionHandoffUri(QStringLiteral("windows"), kPurchase, outside,
                                                kWindows, en));
}

}  // namespace
}  // namespace qm::client::account
