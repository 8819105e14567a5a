/*
 * Checks how the sign-in code reads, builds and logs its links: callback links, email trial
 * tokens, web base addresses, the start address and the PKCE values that go with them. Three tests
 * walk a table that pairs an input with the exact text of its outcome, so a row fixes which check
 * refused it and not just that it was refused. For the callback and trial tables messageOf turns
 * an exception into that text; for the web bases the text comes from the log line. The tests share
 * a constant token and no changing state, so their order is free.
 */
#include "client/app/features/session/browser_auth/browser_auth_links.hpp"

#include <gtest/gtest.h>

#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/browser_auth/pkce.hpp"

namespace qm::client::session {
namespace {

// Gives the message of a refused link, or the marker <accepted> when the call returns normally. An
// exception of another type passes through and fails the test, so a refusal of the wrong kind
// cannot match a row.
template <typename F>
std::string messageOf(F&& call) {
  try {
    call();
  } catch (const BrowserAuthInvalidCallbackException& e) {
    return e.message().toStdString();
  }
  return "<accepted>";
}

// Has 43 characters, a length the trial parser accepts; the five letters of "short" in the table
// below are refused.
const QString kToken = QString(43, QLatin1Char('t'));

TEST(BrowserAuthLinksTest, CallbackChecksRunInOrderWithTheirMessages) {
  // Both texts are plain letters, so their length has to be what gets them refused.
  const QString longCode = QString(513, QLatin1Char('c'));
  const QString longState = QString(257, QLatin1Char('s'));
  struct Case {
    QString link;
    const char* message;
  };
  // Rows that break two rules show the order of the checks: user@auth is reported as a foreign
  // link, not as userinfo, because the authority is compared first. Scheme and host match in
  // either letter case, the path does not. A link without a code has zero code parameters and
  // fails the count, while "code=" passes the count with one and then fails as missing.
  const Case cases[] = {
      {"quellmark://auth/callback?code=X&state=S", "<accepted>"},
      {"QUELLMARK://Auth/callback?code=X&state=S", "<accepted>"},
      {"quellmark://auth/Callback?code=X&state=S", "URI is not a Quellmark auth callback"},
      {"quellmark://user@auth/callback?code=X&state=S", "URI is not a Quellmark auth callback"},
      {"quellmark://auth:1/callback?code=X&state=S", "URI is not a Quellmark auth callback"},
      {"https://auth/callback?code=X&state=S", "URI is not a Quellmark auth callback"},
      {"quellmark://auth/callback?code=X&state=S#f",
       "Callback URI must not contain userinfo or fragment"},
      {"quellmark://auth/callback?code=X&state=S&x=1",
       "Callback URI contains unexpected query parameters"},
      {"quellmark://auth/callback?code=X&code=Y&state=S",
       "Callback URI must contain exactly one code query parameter"},
      {"quellmark://auth/callback?state=S",
       "Callback URI must contain exactly one code query parameter"},
      {"quellmark://auth/callback?code=X&state=S&state=T",
       "Callback URI must contain exactly one state query parameter"},
      {"quellmark://auth/callback?code=&state=S", "Missing code query parameter"},
      {"quellmark://auth/callback?code=" + longCode + "&state=S", "Invalid code query parameter"},
      {"quellmark://auth/callback?code=a%20b&state=S", "Invalid code query parameter"},
      // A line break at the very end is no printable character either.
      {"quellmark://auth/callback?code=ab%0A&state=S", "Invalid code query parameter"},
      {"quellmark://auth/callback?code=X&state=S%0A", "Invalid state query parameter"},
      {"quellmark://auth/callback?code=X&state=", "Missing state query parameter"},
      {"quellmark://auth/callback?code=X&state=" + longState, "Invalid state query parameter"},
      {"quellmark://auth/callback?code=X&state=a.b", "Invalid state query parameter"},
  };
  // The rows have no names, so a failure prints the link. One side of the comparison is a
  // std::string, which makes it compare text and not pointers.
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf([&] { parseBrowserAuthCallback(c.link); }), c.message)
        << c.link.toStdString();
  }
  // Values come back percent-decoded: %2B becomes a plus sign, which is kept and not turned into a
  // space.
  EXPECT_EQ(
      parseBrowserAuthCallback(QStringLiteral("quellmark://auth/callback?code=a%2Bb&state=S")),
      (BrowserAuthCallback{QStringLiteral("a+b"), QStringLiteral("S")}));
}

TEST(BrowserAuthLinksTest, EmailTrialTokensAndLinks) {
  struct Case {
    QString text;
    const char* message;
  };
  // Two messages divide the refusals. A path, a fragment, another host or an additional parameter
  // spoils the link; a short, repeated or absent token spoils the token. Spaces around a bare
  // token are trimmed, but %0A inside a link decodes to a line break that counts as part of the
  // token and is refused.
  const Case cases[] = {
      {kToken, "<accepted>"},
      {"  " + kToken + " ", "<accepted>"},
      {"quellmark://email-trial?token=" + kToken, "<accepted>"},
      {"QUELLMARK://Email-Trial?token=" + kToken, "<accepted>"},
      {"quellmark://email-trial?token=" + kToken + "&x=1", "Invalid email trial link"},
      {"quellmark://email-trial/path?token=" + kToken, "Invalid email trial link"},
      {"quellmark://email-trial?token=" + kToken + "#f", "Invalid email trial link"},
      {"quellmark://other?token=" + kToken, "Invalid email trial link"},
      {"quellmark://email-trial?token=short", "Invalid email trial token"},
      {"quellmark://email-trial?token=" + kToken + "%0A", "Invalid email trial token"},
      {"quellmark://email-trial?token=" + kToken + "&token=" + kToken, "Invalid email trial token"},
      {"quellmark://email-trial?code=" + kToken, "Invalid email trial token"},
      {"not a token", "Invalid email trial token"},
  };
  for (const Case& c : cases) {
    // The inner comparison runs when parsing succeeds, so an accepted text must also yield the
    // bare token, whatever spaces or link surrounded it.
    EXPECT_EQ(messageOf([&] { EXPECT_EQ(parseEmailTrialTokenOrLink(c.text), kToken); }), c.message)
        << c.text.toStdString();
    // The variant that does not throw must agree with the throwing one on each row. The
    // std::string makes == compare the characters.
    EXPECT_EQ(tryParseEmailTrialTokenOrLink(c.text).has_value(),
              std::string(c.message) == "<accepted>");
  }
}

TEST(BrowserAuthLinksTest, WebBasesAreHttpsOrLoopbackHttpOutsideProduction) {
  struct Case {
    const char* base;
    bool prod;
    const char* result;  // the accepted base, or the log line of the refusal
  };
  const Case cases[] = {
      {"https://quellmark.example", true, "https://quellmark.example"},
      {"  HTTPS://Quellmark.Example/app  ", true, "https://quellmark.example/app"},
      {"http://quellmark.example", false, "browserAuth.start: rejected web base URL scheme/host"},
      {"http://127.0.0.1:8080", false, "http://127.0.0.1:8080"},
      {"http://localhost", true, "browserAuth.start: rejected web base URL scheme/host"},
      {"https://localhost", true, "browserAuth.start: rejected web base URL scheme/host"},
      {"https://localhost", false, "https://localhost"},
      {"http://[::1]", false, "http://[::1]"},
      {"https://u@quellmark.example", true,
       "browserAuth.start: rejected web base URL authority/query"},
      {"https://quellmark.example/?a=1", true,
       "browserAuth.start: rejected web base URL authority/query"},
      {"https://quellmark.example/a/../b", true,
       "browserAuth.start: rejected web base URL path traversal"},
      {"https://quellmark.example/%2E%2E/b", true,
       "browserAuth.start: rejected web base URL path traversal"},
      {"https://quellmark.example/a%2fb", true,
       "browserAuth.start: rejected web base URL path traversal"},
      {"ftp://", true, "browserAuth.start: rejected web base URL scheme/host"},
  };
  for (const Case& c : cases) {
    // A new list for each row, so that its first entry belongs to this row's refusal.
    QStringList logs;
    std::string result;
    try {
      result = validatedWebBaseUri(QString::fromUtf8(c.base), c.prod,
                                   [&](const QString& l) { logs.append(l); })
                   .toString()
                   .toStdString();
    } catch (const BrowserAuthLaunchException&) {
      // value(0) gives an empty string if nothing was logged, so a refusal without a log line
      // fails the comparison instead of reading past the end.
      result = logs.value(0).toStdString();
    }
    EXPECT_EQ(result, c.result) << c.base << (c.prod ? " prod" : " dev");
  }
}

TEST(BrowserAuthLinksTest, TheStartAddressKeepsThePathPrefixAndCarriesNoMethod) {
  // The base ends in a slash, and the result must have a single slash before mobile-auth.
  // Comparing the whole text also fixes the order of the parameters and shows that no
  // code_challenge_method is sent.
  const QUrl start = buildBrowserAuthStartUri(QUrl(QStringLiteral("https://q.example/web/")),
                                              QStringLiteral("CH"), QStringLiteral("ST"));
  EXPECT_EQ(start.toString(),
            QStringLiteral(
                "https://q.example/web/mobile-auth?code_challenge=CH&state=ST&platform=WINDOWS"));
}

TEST(BrowserAuthLinksTest, PkceValuesHaveTheirLengthsAndTheChallengeIsTheVerifiersDigest) {
  const QString verifier = generatePkceVerifier();
  EXPECT_TRUE(isPkceVerifier(verifier));
  // A pattern that ends in $ may still match before a final line break, so the check has to cover
  // the very last character.
  EXPECT_FALSE(isPkceVerifier(verifier + QLatin1Char('\n')));
  EXPECT_EQ(verifier.size(), 43);
  // Two calls must differ, since a repeated verifier would no longer tie a callback to one
  // sign-in.
  EXPECT_NE(verifier, generatePkceVerifier());
  EXPECT_EQ(generatePkceState().size(), 22);
  // RFC 7636 appendix B.
  EXPECT_EQ(computeCodeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST(BrowserAuthLinksTest, LoggedLinksShowSchemeHostAndPathOnly) {
  // The query holds the code and the state, which must stay out of the log.
  EXPECT_EQ(loggedLinkForm(QStringLiteral("quellmark://auth/callback?code=C&state=S#x")),
            QStringLiteral("quellmark://auth/callback"));
}

}  // namespace
}  // namespace qm::client::session
