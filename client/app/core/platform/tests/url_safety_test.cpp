/*
 * Tables that fix which links the client may open and which support and status addresses it
 * builds. validateUrl sorts a text into approved, malformed, wrong scheme or wrong destination,
 * and isUrlApproved has to agree with it. ClientRecoveryLinks makes its links from a web base and
 * a language, then weighs a support link offered by the server against its own. Links that do not
 * pass fall back to a known address instead of raising an error, so callers have a link to show in
 * those cases.
 */
#include "client/app/core/platform/url_safety.hpp"

#include <gtest/gtest.h>

#include "client/app/core/platform/client_recovery_links.hpp"

namespace qm::client::platform {
namespace {

// The text is optional because validateUrl accepts a missing link, which is a case of its own
// beside the empty string.
struct UrlCase {
  const char* name;
  std::optional<QString> text;
  UrlSafetyResult expected;
};

// The build's own values: web domain "quellmark.net", bot "quellmark_vpn_bot".
TEST(UrlSafetyTest, ClassifiesLinksAgainstTheBuildsDomainAndBot) {
  // The scheme is judged before the destination: http on the right domain is still a wrong scheme,
  // and a relative link has none. For https the host must be the domain or end in a dot and the
  // domain, with no user name, no port but 443 and no fragment text; a bare "#" passes. A tg link
  // needs the host resolve, no path and exactly one domain parameter naming the bot, compared
  // without case after decoding. So "+" around the name becomes spaces that are trimmed, while
  // "%64omain" counts as a second domain key and is refused.
  const UrlCase cases[] = {
      {"null", std::nullopt, UrlSafetyResult::malformed},
      {"empty", QString(), UrlSafetyResult::malformed},
      {"bad scheme", QStringLiteral("1http://quellmark.net"), UrlSafetyResult::malformed},
      {"bad port", QStringLiteral("https://quellmark.net:44x/"), UrlSafetyResult::malformed},
      {"domain itself", QStringLiteral("https://quellmark.net/support"),
       UrlSafetyResult::approved},
      {"subdomain", QStringLiteral("https://help.quellmark.net/a?b=c"),
       UrlSafetyResult::approved},
      {"upper-case scheme and host", QStringLiteral("HTTPS://Help.QuellMark.NET"),
       UrlSafetyResult::approved},
      {"explicit 443", QStringLiteral("https://quellmark.net:443/x"), UrlSafetyResult::approved},
      {"empty fragment", QStringLiteral("https://quellmark.net/x#"), UrlSafetyResult::approved},
      {"port 8443", QStringLiteral("https://help.quellmark.net:8443/"),
       UrlSafetyResult::disallowedDestination},
      {"user name", QStringLiteral("https://me@help.quellmark.net/"),
       UrlSafetyResult::disallowedDestination},
      {"fragment", QStringLiteral("https://help.quellmark.net/#top"),
       UrlSafetyResult::disallowedDestination},
      {"letters without the dot", QStringLiteral("https://evilquellmark.net/"),
       UrlSafetyResult::disallowedDestination},
      {"domain as a label inside", QStringLiteral("https://quellmark.net.evil.example/"),
       UrlSafetyResult::disallowedDestination},
      {"back slash in the host", QStringLiteral("https://evil.example\\x.quellmark.net/support"),
       UrlSafetyResult::disallowedDestination},
      {"escaped back slash in the host",
       QStringLiteral("https://evil.example%5Cx.quellmark.net/support"),
       UrlSafetyResult::disallowedDestination},
      {"escaped slash in the host", QStringLiteral("https://evil.example%2Fx.quellmark.net/"),
       UrlSafetyResult::disallowedDestination},
      {"http", QStringLiteral("http://quellmark.net/"), UrlSafetyResult::disallowedScheme},
      {"mail", QStringLiteral("mailto:support@quellmark.net"),
       UrlSafetyResult::disallowedScheme},
      {"relative", QStringLiteral("/support"), UrlSafetyResult::disallowedScheme},
      {"bot", QStringLiteral("tg://resolve?domain=quellmark_vpn_bot"), UrlSafetyResult::approved},
      {"bot in capitals", QStringLiteral("tg://resolve?domain=QUELLMARK_VPN_BOT"),
       UrlSafetyResult::approved},
      {"bot percent-encoded",
       QStringLiteral("tg://resolve?domain=%71uellmark%5Fvpn%5Fbot"), UrlSafetyResult::approved},
      {"bot with other parameter", QStringLiteral("tg://RESOLVE?start=x&domain=quellmark_vpn_bot"),
       UrlSafetyResult::approved},
      {"bot with spaces around", QStringLiteral("tg://resolve?domain=+quellmark_vpn_bot+"),
       UrlSafetyResult::approved},
      {"two domain parameters",
       QStringLiteral("tg://resolve?domain=quellmark_vpn_bot&domain=other_bot"),
       UrlSafetyResult::disallowedDestination},
      {"disguised second domain key",
       QStringLiteral("tg://resolve?domain=quellmark_vpn_bot&%64omain=other_bot"),
       UrlSafetyResult::disallowedDestination},
      {"bare domain item", QStringLiteral("tg://resolve?domain"),
       UrlSafetyResult::disallowedDestination},
      {"other bot", QStringLiteral("tg://resolve?domain=other_bot"),
       UrlSafetyResult::disallowedDestination},
      {"other host", QStringLiteral("tg://join?domain=quellmark_vpn_bot"),
       UrlSafetyResult::disallowedDestination},
      {"path", QStringLiteral("tg://resolve/x?domain=quellmark_vpn_bot"),
       UrlSafetyResult::disallowedDestination},
      {"tg fragment", QStringLiteral("tg://resolve?domain=quellmark_vpn_bot#x"),
       UrlSafetyResult::disallowedDestination},
      {"tg user", QStringLiteral("tg://u@resolve?domain=quellmark_vpn_bot"),
       UrlSafetyResult::disallowedDestination},
      {"no query", QStringLiteral("tg://resolve"), UrlSafetyResult::disallowedDestination},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toString(validateUrl(c.text)), toString(c.expected)) << c.name;
    // This function takes a plain string, so a missing link goes in as an empty one. Both are
    // malformed, and the expected answer stays the same.
    EXPECT_EQ(isUrlApproved(c.text.value_or(QString())), c.expected == UrlSafetyResult::approved)
        << c.name;
  }
}

TEST(UrlSafetyTest, LinkParameterDecodingKeepsWhatDoesNotDecode) {
  // Escapes that follow one another are joined before being read as UTF-8, so "%D1%8F" gives one
  // character from two bytes. A percent sign without two hex digits is copied and decoding goes on
  // after it: "%zz%41" becomes "%zzA". In the last row the expected literal is split because "A"
  // is a hex digit, and C++ would otherwise read it as part of the escape before it.
  const std::pair<const char*, const char*> cases[] = {
      {"a+b", "a b"},
      {"%41%42", "AB"},
      {"%D1%8F", "\xD1\x8F"},
      {"%D1", "%D1"},          // half a character: copied literally
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"100%", "100%"},
      {"%E2%82%AC%41", "\xE2\x82\xAC" "A"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decodeLinkParameter(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
  }
}

TEST(ClientRecoveryLinksTest, BuildsLinksFromTheWebBase) {
  // The support link depends on base and language, the status link on the base alone.
  struct Case {
    const char* base;
    std::optional<QString> language;
    const char* support;
    const char* status;
  };
  const Case cases[] = {
      {"https://www.quellmark.net/app", QStringLiteral("en"),
       "https://www.quellmark.net/support?locale=en", "https://www.quellmark.net/status"},
      {"  HTTPS://QUELLMARK.NET:443  ", QStringLiteral("fr"),
       "https://quellmark.net/support?locale=fr", "https://quellmark.net/status"},
      {"https://quellmark.net", QStringLiteral("ru"), "https://quellmark.net/support",
       "https://quellmark.net/status"},
      {"https://quellmark.net", std::nullopt, "https://quellmark.net/support",
       "https://quellmark.net/status"},
      // Not on the maker's domain, or not plain https: the maker's address.
      {"http://www.quellmark.net", QStringLiteral("en"), "https://quellmark.net/support?locale=en",
       "https://quellmark.net/status"},
      {"https://www.quellmark.net:8443", std::nullopt, "https://quellmark.net/support",
       "https://quellmark.net/status"},
      {"https://u@www.quellmark.net", std::nullopt, "https://quellmark.net/support",
       "https://quellmark.net/status"},
      {"https://example.org", std::nullopt, "https://quellmark.net/support",
       "https://quellmark.net/status"},
      {"", std::nullopt, "https://quellmark.net/support", "https://quellmark.net/status"},
  };
  for (const auto& c : cases) {
    const auto links = ClientRecoveryLinks::fromWebBase(QString::fromUtf8(c.base), c.language);
    EXPECT_EQ(links.supportUrl, QString::fromUtf8(c.support)) << c.base;
    EXPECT_EQ(links.statusUrl, QString::fromUtf8(c.status)) << c.base;
  }
}

TEST(ClientRecoveryLinksTest, FixedPagesAreOnTheBuildsDomainWhateverTheWebBase) {
  // The probe must stay plain http for a portal to intercept it; the status
  // page is the maker's own and never a build's other web base.
  EXPECT_EQ(captivePortalProbeUrl(), QStringLiteral("http://captive.quellmark.net/"));
  // Neither function takes a base, so a build configured with another web address gets the same
  // two pages.
  EXPECT_EQ(fixedServiceStatusUrl(), QStringLiteral("https://quellmark.net/status"));
  // Being plain http, the probe address fails the scheme rule, so code that fetches it cannot put
  // it through the approval check first.
  EXPECT_FALSE(isUrlApproved(captivePortalProbeUrl()));
}

TEST(ClientRecoveryLinksTest, ResolvesAServerOfferedSupportLink) {
  // The two objects differ just in language: this one's support link carries "locale=en", the
  // other's has no query. That decides whether a locale offered by the server is replaced.
  const auto en = ClientRecoveryLinks::fromWebBase(QStringLiteral("https://quellmark.net"),
                                                   QStringLiteral("en"));
  const auto plain = ClientRecoveryLinks::fromWebBase(QStringLiteral("https://quellmark.net"),
                                                      std::nullopt);
  struct Case {
    // Points at one of the two objects above, which must outlive the table.
    const ClientRecoveryLinks* links;
    std::optional<QString> candidate;
    const char* expected;
  };
  // A missing, blank or unapproved candidate gives the object's own support link. The bot link
  // does too, although validateUrl approves it: being approved is not enough for a support page.
  // In the ticket row the spaces are trimmed, "de" turns into "en" and "ticket=42" stays. The help
  // host serves the same path but is another host, so its "de" is left alone.
  const Case cases[] = {
      {&en, std::nullopt, "https://quellmark.net/support?locale=en"},
      {&en, QStringLiteral("   "), "https://quellmark.net/support?locale=en"},
      {&en, QStringLiteral("http://quellmark.net/support"),
       "https://quellmark.net/support?locale=en"},
      {&en, QStringLiteral("https://evil.example/support"),
       "https://quellmark.net/support?locale=en"},
      {&en, QStringLiteral("tg://resolve?domain=quellmark_vpn_bot"),
       "https://quellmark.net/support?locale=en"},
      // Same page: the build's locale replaces the server's, other parameters stay.
      {&en, QStringLiteral(" https://quellmark.net/support?locale=de&ticket=42 "),
       "https://quellmark.net/support?locale=en&ticket=42"},
      {&en, QStringLiteral("https://quellmark.net/support"),
       "https://quellmark.net/support?locale=en"},
      // Another page or host, or a build link without query: as given.
      {&en, QStringLiteral("https://quellmark.net/help?locale=de"),
       "https://quellmark.net/help?locale=de"},
      {&en, QStringLiteral("https://help.quellmark.net/support?locale=de"),
       "https://help.quellmark.net/support?locale=de"},
      {&plain, QStringLiteral("https://quellmark.net/support?locale=de"),
       "https://quellmark.net/support?locale=de"},
  };
  // Resolving is repeated on the same two objects, so one candidate must not affect the answer for
  // the next.
  for (const auto& c : cases) {
    EXPECT_EQ(c.links->resolveSupportUrl(c.candidate), QString::fromUtf8(c.expected))
        << c.candidate.value_or(QStringLiteral("<null>")).toStdString();
  }
}

}  // namespace
}  // namespace qm::client::platform
