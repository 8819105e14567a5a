/*
 * Pins down which activation texts yield a code and which yield none. A table drives the parser
 * with a fixed host, so its results do not depend on the build's domain; a separate test covers
 * the host taken from the build. The last two tests exercise the decoding and pattern helpers
 * directly, which helps tell a fault in a helper from one in the parser.
 */
#include "client/app/features/onboarding/domain/activation_setup_input_parser.hpp"

#include <gtest/gtest.h>

#include <QUrl>

#include "client/app/features/onboarding/domain/setup_text_rules.hpp"

namespace qm::client::onboarding {
namespace {

constexpr char16_t kParserCode[] = u"QM-AB12-CD34-EF56-GH78";

QString sampleCode() {
  return QString::fromUtf16(kParserCode);
}

// Each pass also encodes the percent signs of the pass before, so ":" becomes "%3A" and then
// "%253A". The encoded result is pure ASCII, so reading it as Latin-1 loses nothing.
QString encodedTimes(QString text, int times) {
  for (int i = 0; i < times; ++i) text = QString::fromLatin1(QUrl::toPercentEncoding(text));
  return text;
}

struct ParseCase {
  const char* name;
  QString input;
  std::optional<QString> expected;
};

TEST(ActivationSetupInputParserTest, FindsTheOneCodeOrNone) {
  const ActivationSetupInputParser parser(QStringLiteral("quellmark.net"));
  const QString c = sampleCode();
  const QString lower = c.toLower();
  const std::optional<QString> none;
  // The code has 22 characters, so the longest accepted row is 22 + 2025 spaces + "x" = 2048, and
  // one more space gives none. Repeats are refused even when both codes are identical. The Kelvin
  // sign row overwrites the "A" at index 3 with U+212A, which full Unicode case folding would
  // equate with "k". Rows that put a valid code beside foreign content expect none, so finding a
  // code is not enough by itself.
  const ParseCase cases[] = {
      {"bare code trimmed", QStringLiteral("  \t") + c + QStringLiteral(" \n"), c},
      {"lower case stays lower", lower, lower},
      {"empty", QString(), none},
      {"2048 characters", c + QString(2048 - c.size() - 1, u' ') + QStringLiteral("x"), c},
      {"2049 characters", c + QString(2049 - c.size() - 1, u' ') + QStringLiteral("x"), none},
      {"form feed", c + QStringLiteral("\f."), none},
      {"form feed inside", QStringLiteral("code\f") + c, none},
      {"nul", QStringLiteral("your code ") + c + QChar(u'\0') + QStringLiteral(" x"), none},
      {"message with one code",
       QStringLiteral("Hello!\n\tYour code is ") + c + QStringLiteral(" , enjoy."), c},
      {"message with two codes", QStringLiteral("your code ") + c + QStringLiteral(" or ") + c,
       none},
      {"label and colon reads as a scheme", QStringLiteral("Code: ") + c, none},
      {"trusted activate link", QStringLiteral("quellmark://activate?code=") + c, c},
      {"setup host with setup_code", QStringLiteral("quellmark://setup?setup_code=") + c, c},
      {"activate path", QStringLiteral("quellmark://activate/activate?activation_code=") + c, c},
      {"key in capitals", QStringLiteral("quellmark://activate?CODE=") + c, c},
      {"plus and encoded spaces around the value",
       QStringLiteral("quellmark://activate?code=+%20") + c + QStringLiteral("%20+"), c},
      {"web host activate path", QStringLiteral("https://quellmark.net/activate/?code=") + c, c},
      {"web host on 443", QStringLiteral("https://quellmark.net:443/setup?code=") + c, c},
      {"message with a trusted link",
       QStringLiteral("Open https://quellmark.net/activate?code=") + c + QStringLiteral(" now"), c},
      {"repeated key",
       QStringLiteral("quellmark://activate?code=") + c + QStringLiteral("&code=") + c, none},
      {"second setup key, empty",
       QStringLiteral("quellmark://activate?code=") + c + QStringLiteral("&setup_code="), none},
      {"another parameter",
       QStringLiteral("quellmark://activate?code=") + c + QStringLiteral("&ref=x"), none},
      {"trailing ampersand", QStringLiteral("quellmark://activate?code=") + c + QStringLiteral("&"),
       none},
      {"fragment", QStringLiteral("quellmark://activate?code=") + c + QStringLiteral("#x"), none},
      {"user info", QStringLiteral("quellmark://me@activate?code=") + c, none},
      {"port on the app scheme", QStringLiteral("quellmark://activate:80?code=") + c, none},
      {"port 8443", QStringLiteral("https://quellmark.net:8443/activate?code=") + c, none},
      {"subdomain", QStringLiteral("https://www.quellmark.net/activate?code=") + c, none},
      {"no slashes", QStringLiteral("quellmark:activate?code=") + c, none},
      {"other path", QStringLiteral("https://quellmark.net/account?code=") + c, none},
      {"code in the path too",
       QStringLiteral("quellmark://activate/") + c + QStringLiteral("?code=") + c, none},
      {"trailing full stop", QStringLiteral("quellmark://activate?code=") + c + QStringLiteral("."),
       none},
      {"full stop in a message",
       QStringLiteral("Open quellmark://activate?code=") + c + QStringLiteral("."), none},
      {"another site", QStringLiteral("see https://example.org/x and ") + c, none},
      {"schemeless other site", QStringLiteral("example.org/a?b=1 ") + c, none},
      {"defanged other site", QStringLiteral("example[.]org/a?b=1 ") + c, none},
      {"another VPN app's scheme", QStringLiteral("try v2rayng:import ") + c, none},
      {"access token", QStringLiteral("access_token ") + c, none},
      {"outbounds JSON", QStringLiteral("{\"outbounds\": []} ") + c, none},
      {"yaml", QStringLiteral("x\nproxies: []\n") + c, none},
      {"protocol type", QStringLiteral("{\"type\": \"vless\"} ") + c, none},
      {"Russian message", QStringLiteral("Ваш код активации: ") + c + QStringLiteral(". Удачи!"),
       c},
      {"Kelvin sign", QString(c).replace(3, 1, QChar(0x212A)), none},
      {"percent-encoded letters", QStringLiteral("code %51M-AB12-CD34-EF56-GH78"), none},
      {"encoded control character", QStringLiteral("x%0C ") + c, none},
      {"encoded other link", QStringLiteral("x%20https%3A%2F%2Fexample.org%2F ") + c, none},
      {"lone surrogate", QStringLiteral("code ") + c + QChar(0xD800), c},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const auto& tc : cases) {
    EXPECT_EQ(parser.parseCode(tc.input), tc.expected) << tc.name;
  }
}

TEST(ActivationSetupInputParserTest, DecodesUpToEightLayers) {
  const ActivationSetupInputParser parser(QStringLiteral("quellmark.net"));
  const QString link = QStringLiteral("quellmark://activate?code=") + sampleCode();
  for (int layers = 1; layers <= 8; ++layers) {
    EXPECT_EQ(parser.parseCode(encodedTimes(link, layers)), sampleCode()) << layers;
  }
  // The ninth layer fails on depth, not length: five characters of the 48-character link are
  // escaped and each grows by two per layer, giving 48 + 9 * 5 * 2 = 138, far below the 2048
  // limit.
  EXPECT_EQ(parser.parseCode(encodedTimes(link, 9)), std::nullopt);
}

TEST(ActivationSetupInputParserTest, TheBuildsWebHostIsTheBareDomain) {
  EXPECT_EQ(ActivationSetupInputParser().webHost(), buildWebHost());
  // Without this check the comparison above would also pass if both hosts were empty.
  EXPECT_FALSE(buildWebHost().isEmpty());
}

TEST(SetupTextRulesTest, DecodersRefuseWhatCannotBeDecoded) {
  EXPECT_EQ(decodeSetupComponent(u"a+b%20c", false), QStringLiteral("a+b c"));
  EXPECT_EQ(decodeSetupComponent(u"a+b%20c", true), QStringLiteral("a b c"));
  EXPECT_EQ(decodeSetupComponent(u"%D0%96", false), QStringLiteral("Ж"));
  // In order: two escapes cut short, non-hexadecimal digits, a raw non-ASCII letter, a lead byte
  // without its continuation, an overlong form of "/", and the surrogate U+D800 written as UTF-8.
  for (QStringView bad : {u"%", u"%4", u"%zz", u"Ж", u"%C3", u"%C0%AF", u"%ED%A0%80"}) {
    EXPECT_EQ(decodeSetupComponent(bad, true), std::nullopt) << bad.toString().toStdString();
  }
}

TEST(SetupTextRulesTest, PatternsFoldOnlyAsciiCase) {
  // The pattern takes "ks" or one letter from a to c, then a space character, a non-space, and a
  // last character that is neither space nor "?".
  const auto re = compileSetupPattern(u"^(?:ks|[a-c])\\s\\S[^\\s?]\\z", true);
  EXPECT_TRUE(re.match(QStringLiteral("KS\u3000x!")).hasMatch());
  EXPECT_TRUE(re.match(QStringLiteral("B\u00A0xy")).hasMatch());
  // U+212A and, in the next check, U+017F fold to "k" and "s" under Unicode rules; both must fail
  // although ignoreCase is on.
  EXPECT_FALSE(re.match(QStringLiteral("\u212As x!")).hasMatch());
  EXPECT_FALSE(re.match(QStringLiteral("k\u017F x!")).hasMatch());
  EXPECT_FALSE(re.match(QStringLiteral("ks x?")).hasMatch());
  // The end anchor \z admits no trailing newline, whereas "$" in Perl-style engines would by
  // default match before it.
  EXPECT_FALSE(re.match(QStringLiteral("ks x!\n")).hasMatch());
  EXPECT_TRUE(compileSetupPattern(u"[\\x0B\\x1F]", false).match(QStringLiteral("\x1f")).hasMatch());
}

}  // namespace
}  // namespace qm::client::onboarding
