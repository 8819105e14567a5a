/*
 * Tests how a commerce record and the compiled contract combine into permissions for purchase,
 * restore and external management, and what those permissions then let through. A record counts
 * only when it is consistent and names the build's own market and channel; otherwise nothing is
 * allowed. The later tests take resolved permissions as given and check support links, hand-off
 * paths and public text.
 */
#include "client/app/core/product/commerce_authority.hpp"

#include <gtest/gtest.h>

#include "client/app/core/network/commerce_authority.hpp"

namespace qm::client::product_truth {
namespace {

using network::ClientCommerceActionAuthority;
using network::ClientCommerceAuthority;
using Code = network::ClientCommerceReasonCode;

// No market is passed, so the default RU applies and records for territory RU fit. It is built
// during static initialisation, where a throw from fromBuild would end the program before a test
// runs.
const CompiledClientProductContract kWindows =
    CompiledClientProductContract::fromBuild(QStringLiteral("direct"), QStringLiteral("windows"));

// A consistent record of a direct channel that allows every action.
ClientCommerceAuthority openRecord(const char* territory, const char* channel) {
  // Purchase and external management share this value. Its reason code must also stand in the list
  // at the end, or the record is no longer consistent.
  const ClientCommerceActionAuthority open(true, Code::externalAccountAvailable);
  return ClientCommerceAuthority(QLatin1String(territory), QLatin1String(channel),
                                 network::ClientCommerceProviderAvailability::available,
                                 network::ClientCommerceReceiptReadiness::notRequired, open,
                                 ClientCommerceActionAuthority(true, Code::restoreAvailable), open,
                                 {Code::externalAccountAvailable, Code::restoreAvailable});
}

// The flags are purchase, restore and external management, in that order; the positional
// initialisers below rely on it.
ResolvedClientCommerceAuthority all() {
  return {true, true, true};
}

TEST(CommerceAuthorityTest, TheRecordMustSpeakOfThisBuildAndBeConsistent) {
  const auto record = openRecord("RU", "windows_direct");
  // Settles first that the record is consistent, so a refusal further down can be put down to what
  // was changed there.
  ASSERT_TRUE(network::isValidClientCommerceAuthority(record));
  EXPECT_EQ(resolveClientCommerceAuthority(kWindows, &record), all());

  // A consistent record naming the build's market and channel, but allowing
  // only restore (the Belarus shape) passes its flags through.
  const ClientCommerceAuthority belarusShape(
      QStringLiteral("BY"), QStringLiteral("windows_direct"),
      network::ClientCommerceProviderAvailability::available,
      network::ClientCommerceReceiptReadiness::notRequired,
      ClientCommerceActionAuthority(false, Code::territoryBlocked),
      ClientCommerceActionAuthority(true, Code::restoreAvailable),
      ClientCommerceActionAuthority(false, Code::territoryBlocked),
      {Code::territoryBlocked, Code::restoreAvailable});
  // The market has to be given here, because with the default RU the record's BY would not match.
  const auto belarus = CompiledClientProductContract::fromBuild(
      QStringLiteral("direct"), QStringLiteral("windows"), QStringLiteral("BY"));
  EXPECT_EQ(resolveClientCommerceAuthority(belarus, &belarusShape),
            (ResolvedClientCommerceAuthority{false, true, false}));

  // These two differ from the accepted record in one value each: the case of the territory, and
  // the channel.
  const auto lowerTerritory = openRecord("ru", "windows_direct");
  const auto otherChannel = openRecord("RU", "macos_direct");
  // Purchase allowed without its reason list: inconsistent.
  const ClientCommerceAuthority inconsistent(
      QStringLiteral("RU"), QStringLiteral("windows_direct"),
      network::ClientCommerceProviderAvailability::available,
      network::ClientCommerceReceiptReadiness::notRequired,
      ClientCommerceActionAuthority(true, Code::externalAccountAvailable),
      ClientCommerceActionAuthority(true, Code::restoreAvailable),
      ClientCommerceActionAuthority(true, Code::externalAccountAvailable), {});
  const auto nothing = ResolvedClientCommerceAuthority::allowNothing();
  EXPECT_EQ(resolveClientCommerceAuthority(kWindows, &lowerTerritory), nothing);
  EXPECT_EQ(resolveClientCommerceAuthority(kWindows, &otherChannel), nothing);
  EXPECT_EQ(resolveClientCommerceAuthority(kWindows, &inconsistent), nothing);
  // With either side absent nothing is allowed, although this same record passes with kWindows
  // above.
  EXPECT_EQ(resolveClientCommerceAuthority(std::nullopt, &record), nothing);
  EXPECT_EQ(resolveClientCommerceAuthority(kWindows, nullptr), nothing);

  // A store build never purchases nor manages externally, whatever the record says.
  const auto play = CompiledClientProductContract::resolve(ClientDistributionChannel::googlePlay,
                                                           ClientProductMarket::ru,
                                                           ClientProductPlatform::android);
  const ClientCommerceAuthority storeRecord(
      QStringLiteral("RU"), QStringLiteral("google_play"),
      network::ClientCommerceProviderAvailability::available,
      network::ClientCommerceReceiptReadiness::ready,
      ClientCommerceActionAuthority(false, Code::channelRestoreOnly),
      ClientCommerceActionAuthority(true, Code::restoreAvailable),
      ClientCommerceActionAuthority(false, Code::channelRestoreOnly),
      {Code::channelRestoreOnly, Code::restoreAvailable});
  EXPECT_EQ(resolveClientCommerceAuthority(play, &storeRecord),
            (ResolvedClientCommerceAuthority{false, true, false}));

  // Wire names use underscores, as in the records above, while toString gives the enumerator's own
  // name.
  EXPECT_EQ(territoryLabel(ClientProductMarket::global), "GLOBAL");
  EXPECT_EQ(channelWireName(ClientDistributionChannel::googlePlay), "google_play");
  EXPECT_EQ(channelWireName(ClientDistributionChannel::linuxDirect), "linux_direct");
  EXPECT_EQ(toString(ClientCommerceIntent::restore), "ClientCommerceIntent.restore");
}

TEST(CommerceAuthorityTest, SupportLinksWithBillingWordsAreRefused) {
  // The false third flag is what turns the link filter on; purchase and restore being true does
  // not lift it.
  const ResolvedClientCommerceAuthority restricted{true, true, false};
  struct Case {
    std::optional<QString> url;
    bool allowed;
  };
  // Words are matched whole, in any case and after decoding: payday passes because pay is only a
  // part of it, pay-later fails because the hyphen ends the word, and %70ricing fails since %70 is
  // p. Host, path and query are searched, and blank, absent or malformed links are refused.
  const Case cases[] = {
      {QStringLiteral("https://quellmark.net/support"), true},
      {QStringLiteral("https://quellmark.net/account/manage"), false},
      {QStringLiteral("https://quellmark.net/help?topic=Renew"), false},
      {QStringLiteral("https://quellmark.net/help/payday"), true},
      {QStringLiteral("https://quellmark.net/help/pay-later"), false},
      {QStringLiteral("https://billing.quellmark.net/help"), false},
      {QStringLiteral("https://quellmark.net/help?Checkout=1"), false},
      {QStringLiteral("https://quellmark.net/help/%70ricing"), false},
      {QStringLiteral("https://quellmark.net/help?q=how+to+upgrade"), false},
      {QStringLiteral("  https://quellmark.net/help  "), true},
      {QStringLiteral(""), false},
      {QStringLiteral("   "), false},
      {std::nullopt, false},
      {QStringLiteral("https://quellmark.net:port/help"), false},
      // A browser reads a back slash after the host as the path's start and
      // decodes escapes in the host, so the word must not hide there.
      {QStringLiteral("https://quellmark.net\\pay/help"), false},
      {QStringLiteral("https://help%21pay.quellmark.net/help"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restricted.allowsSupportUrl(c.url), c.allowed)
        << c.url.value_or(QStringLiteral("<none>")).toStdString();
    // With external management permitted the filter is off, so even the absent and the malformed
    // link pass.
    EXPECT_TRUE(all().allowsSupportUrl(c.url));
  }

  const QString fallback = QStringLiteral("https://quellmark.net/support");
  EXPECT_EQ(resolveClientSupportDestination(all(), QStringLiteral(" https://x.example/manage "),
                                            fallback),
            "https://x.example/manage");
  EXPECT_EQ(resolveClientSupportDestination(restricted, QStringLiteral("https://x.example/manage"),
                                            fallback),
            fallback);
  // allowsSupportUrl accepts a blank link for all(), so the fallback here has to come from a
  // separate test for emptiness.
  EXPECT_EQ(resolveClientSupportDestination(all(), QStringLiteral("  "), fallback), fallback);
  EXPECT_EQ(resolveClientSupportDestination(all(), std::nullopt, fallback), fallback);
}

TEST(CommerceAuthorityTest, HandOffDestinationsMustEndWithTheIntentsPath) {
  // One permission each, to show which one an intent needs: activate goes by restore, purchase by
  // purchase.
  const ResolvedClientCommerceAuthority restoreOnly{false, true, false};
  const ResolvedClientCommerceAuthority purchaseOnly{true, false, false};
  struct Case {
    ResolvedClientCommerceAuthority authority;
    const char* intent;
    QStringList path;
    bool allowed;
  };
  // The last two segments decide, trimmed and in any case, so a leading empty segment or ru does
  // no harm. With extra at the end the last two are activation and extra, which fails, and
  // activation alone is too short. An intent such as renew is refused even with all three
  // permissions.
  const Case cases[] = {
      {restoreOnly, " ACTIVATE ", {"", "Account", "ACTIVATION"}, true},
      {purchaseOnly, " ACTIVATE ", {"", "Account", "ACTIVATION"}, false},
      {all(), "purchase", {"account", "activation"}, false},
      {purchaseOnly, "Purchase", {"ru", " account ", "subscription"}, true},
      {restoreOnly, "purchase", {"account", "subscription"}, false},
      {all(), "activate", {"activation"}, false},
      {all(), "activate", {"account", "activation", "extra"}, false},
      {all(), "renew", {"account", "subscription"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.authority.allowsNoSubscriptionHandoffDestination(QLatin1String(c.intent), c.path),
              c.allowed)
        << c.intent << " " << c.path.join(QLatin1Char('/')).toStdString();
  }
}

TEST(CommerceAuthorityTest, PublicClaimHoldsItsTextOnEveryPlatform) {
  EXPECT_EQ(resolveClientPublicClaim(QStringLiteral("App version"), QStringLiteral("windows")).text,
            "App version");
  // Non-Latin text is included so that a conversion losing characters would show.
  EXPECT_EQ(resolveClientPublicClaim(QStringLiteral("Версия приложения"), QStringLiteral("ios")),
            ClientPublicClaim{QStringLiteral("Версия приложения")});
}

}  // namespace
}  // namespace qm::client::product_truth
