/*
 * Checks which texts and links PrivateServerParser accepts, which error it reports for the rest,
 * and what profile it builds. The tables start from a valid fixture, usually change one fragment
 * and reduce the parse to a single word through outcome(), so a wrong result points at that
 * fragment. The other checks parse directly and look at the name, endpoint and configuration. The
 * parser gets a fixed clock and id, which makes its results repeatable.
 */
#include "client/app/features/private_servers/domain/private_server_parser.hpp"

#include <gtest/gtest.h>

#include <string>

#include "client/app/features/private_servers/testing/private_server_fixtures.hpp"

namespace qm::client::private_servers {
namespace {

using Json = nlohmann::ordered_json;
using namespace testing;

const QString kParsedId = QStringLiteral("0f0e0d0c-0b0a-4908-8706-050403020100");

// Builds a new parser for each call, so no case can depend on an earlier one.
PrivateServerParser parser() {
  return PrivateServerParser([] { return UtcMicros{std::chrono::seconds{1767225600}}; },
                             [] { return kParsedId; });
}

// Gives "ok" or the name of the import error. Other exception types are not caught and fail the
// test, so a case cannot pass by failing in an unexpected way.
std::string outcome(const QString& text, std::optional<QString> name = std::nullopt) {
  try {
    parser().parse(text, name);
  } catch (const PrivateServerImportException& e) {
    return privateServerImportErrorName(e.error()).toStdString();
  }
  return "ok";
}

// Works on its own copy, so the fixture text stays intact for the next case. It replaces every
// occurrence and returns the text unchanged when `from` is not found.
QString replaced(QString text, const char* from, const char* to) {
  return text.replace(QString::fromUtf8(from), QString::fromUtf8(to));
}

TEST(PrivateServerParser, WireGuardTextTable) {
  const QString wg = wireGuardText();
  const QString awg = amneziaText();
  struct Case {
    const char* name;
    QString text;
    const char* expected;
  };
  const Case cases[] = {
      {"plain", wg, "ok"},
      {"byte order mark and blank lines", QChar(0xfeff) + QStringLiteral("\n\n") + wg, "ok"},
      {"trailing comments", replaced(wg, "DNS = 10.8.0.1", "DNS = 10.8.0.1 # home\t; x"), "ok"},
      {"lower-case header", replaced(wg, "[Interface]", "[interface]"), "unsupportedDirective"},
      {"lower-case key", replaced(wg, "PrivateKey", "privatekey"), "unsupportedDirective"},
      {"shell hook", replaced(wg, "DNS = 10.8.0.1", "DNS = 10.8.0.1\nPostUp = rm -rf /"),
       "unsupportedDirective"},
      {"listening port", replaced(wg, "DNS = 10.8.0.1", "DNS = 10.8.0.1\nListenPort = 51820"),
       "unsupportedDirective"},
      {"two peers", wg + QStringLiteral("[Peer]\nPublicKey = x\n"), "multiplePeers"},
      {"two interfaces", wg + QStringLiteral("[Interface]\n"), "invalidFormat"},
      {"public key twice", wg + QStringLiteral("PublicKey = x\n"), "invalidFormat"},
      {"key before a section", QStringLiteral("# c\nPrivateKey = x\n") + wg, "invalidFormat"},
      {"empty value", replaced(wg, "DNS = 10.8.0.1", "DNS ="), "invalidFormat"},
      {"no peer", wg.left(wg.indexOf(QStringLiteral("[Peer]"))), "missingField"},
      {"no endpoint", replaced(wg, "Endpoint = vpn.example.net:51820", ""), "missingField"},
      {"unbracketed ipv6 endpoint", replaced(wg, "vpn.example.net:51820", "2001:db8::7:51820"),
       "invalidFormat"},
      {"endpoint without port", replaced(wg, "vpn.example.net:51820", "vpn.example.net"),
       "invalidFormat"},
      {"endpoint port 0", replaced(wg, "vpn.example.net:51820", "vpn.example.net:0"),
       "invalidField"},
      {"keepalive as text", replaced(wg, "PersistentKeepalive = 25", "PersistentKeepalive = x"),
       "invalidFormat"},
      {"empty address item", replaced(wg, "10.8.0.2/32", "10.8.0.2/32,"), "invalidField"},
      {"amnezia", awg, "ok"},
      {"h1 of three parts", replaced(awg, "H1 = 100-200", "H1 = 5-10-15"), "invalidFormat"},
      {"random trailers yes", replaced(awg, "RandomTrailers = on", "RandomTrailers = yes"),
       "invalidFormat"},
      {"i1 of tags", replaced(awg, "Jmax = 70", "Jmax = 70\nI1 = <b 0xf6ab><r 12><t>"), "ok"},
      {"i5 of every tag kind",
       replaced(awg, "Jmax = 70", "Jmax = 70\nI5 = <b 0x00><r 0><rc 1000><rd 5><t>"), "ok"},
      {"i1 as plain text", replaced(awg, "Jmax = 70", "Jmax = 70\nI1 = hello"), "invalidField"},
      {"i2 with text between tags", replaced(awg, "Jmax = 70", "Jmax = 70\nI2 = <t>x<t>"),
       "invalidField"},
      {"i3 with an unknown tag", replaced(awg, "Jmax = 70", "Jmax = 70\nI3 = <c>"), "invalidField"},
      {"i4 with an odd hex tag", replaced(awg, "Jmax = 70", "Jmax = 70\nI4 = <b 0xabc>"),
       "invalidField"},
      {"i1 unclosed", replaced(awg, "Jmax = 70", "Jmax = 70\nI1 = <b 0xab"), "invalidField"},
      {"i1 random size over 1000", replaced(awg, "Jmax = 70", "Jmax = 70\nI1 = <r 1001>"),
       "invalidField"},
      {"i1 packet over 1280 bytes", replaced(awg, "Jmax = 70", "Jmax = 70\nI1 = <r 1000><r 281>"),
       "invalidField"},
      {"old amnezia set",
       replaced(wg, "DNS = 10.8.0.1", "DNS = 10.8.0.1\nJc = 3\nJmin = 40\nJmax = 70"),
       "unsupportedAmneziaVersion"},
      {"control character", replaced(wg, "Address", "Add\x01ress"), "invalidFormat"},
      {"ini without sections", QStringLiteral("; nothing"), "missingField"},
      {"other text", QStringLiteral("ss://abc"), "unsupportedProtocol"},
      {"empty", QStringLiteral(" \n "), "invalidFormat"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the case name tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.name;
}

TEST(PrivateServerParser, WireGuardBuildsTheConfigurationInOrder) {
  const auto wg = parser().parse(wireGuardText());
  EXPECT_EQ(wg.id, kParsedId);
  // No name was passed, so the endpoint host serves as the name.
  EXPECT_EQ(wg.name, QStringLiteral("vpn.example.net"));
  EXPECT_EQ(wg.protocol(), PrivateServerProtocol::wireGuard);
  // Comparing the dumped text checks the order of the keys as well as their values. Keepalive is a
  // single number here.
  EXPECT_EQ(wg.config.dump(),
            R"({"private_key":")" + std::string(kKeyA) + R"(","public_key":")" + kKeyB +
                R"(","addresses":["10.8.0.2/32"],"allowed_ips":["10.8.0.0/24","192.168.50.0/24"],)"
                R"("dns":["10.8.0.1"],"persistent_keepalive":25})");

  const auto awg = parser().parse(amneziaText(), QStringLiteral("Office"));
  EXPECT_EQ(awg.protocol(), PrivateServerProtocol::amneziaWg);
  EXPECT_EQ(awg.name, QStringLiteral("Office"));
  EXPECT_EQ(awg.endpoint.host, QStringLiteral("2001:db8::7"));
  // For AmneziaWG the same setting is a range, so a lone 25 becomes [25, 25].
  EXPECT_EQ(awg.config["persistent_keepalive"], Json::array({25, 25}));
  EXPECT_EQ(awg.config["h1"], Json::array({100, 200}));
  EXPECT_EQ(awg.config["random_trailers"], true);
  EXPECT_EQ(awg.config["rekey_timeout"], Json::array({5, 5}));

  // "#" inside a value without a blank before it stays in the value.
  const auto commented =
      replaced(wireGuardText(), "Address = 10.8.0.2/32", "Address = 10.8.0.2/32#x");
  EXPECT_EQ(outcome(commented), "invalidField");
}

TEST(PrivateServerParser, VlessLinkTable) {
  const QString link = vlessLink();
  struct Case {
    const char* name;
    QString text;
    const char* expected;
  };
  // Unknown and repeated parameters are both refused as directives, unlike a repeated key in the
  // text format, which is a format error. Escapes must decode to valid UTF-8: %FF can never occur
  // in it and %C3 lacks its second byte, while %D0%9E%D1%84 is two complete letters. The 81-letter
  // name is over the length limit. Its temporary string lives until replaced() has copied it.
  const Case cases[] = {
      {"plain", link, "ok"},
      {"no port", replaced(link, "203.0.113.9:443", "203.0.113.9"), "invalidFormat"},
      {"with a path", replaced(link, ":443?", ":443/ws?"), "invalidFormat"},
      {"security tls", replaced(link, "security=reality", "security=tls"), "unsupportedTransport"},
      {"type grpc", replaced(link, "type=tcp", "type=grpc"), "unsupportedTransport"},
      {"extra parameter", replaced(link, "type=tcp", "type=tcp&path=%2F"), "unsupportedDirective"},
      {"repeated parameter", replaced(link, "type=tcp", "type=tcp&type=tcp"),
       "unsupportedDirective"},
      {"no sni", replaced(link, "&sni=www.example.com", ""), "missingField"},
      {"user is no uuid", replaced(link, "6a1f3c2e-8b7d-4e4f-9a0b-1c2d3e4f5a6b", "me"),
       "invalidField"},
      {"password in user part", replaced(link, "5a6b@", "5a6b:pw@"), "invalidField"},
      {"bad escape", replaced(link, "#Office%20edge", "#Office%zz"), "invalidFormat"},
      {"name escapes that are not UTF-8", replaced(link, "#Office%20edge", "#a%FFb"),
       "invalidFormat"},
      {"parameter escapes that are not UTF-8", replaced(link, "sid=ab12", "sid=ab%C3"),
       "invalidFormat"},
      {"a name in escaped UTF-8", replaced(link, "#Office%20edge", "#%D0%9E%D1%84"), "ok"},
      {"long fragment name", replaced(link, "#Office%20edge", ("#" + std::string(81, 'n')).c_str()),
       "invalidField"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.name;

  const auto edge = parser().parse(link);
  EXPECT_EQ(edge.name, QStringLiteral("Office edge"));
  EXPECT_EQ(edge.protocol(), PrivateServerProtocol::vlessReality);
  // The link has no fingerprint parameter; the parser supplies this value itself.
  EXPECT_EQ(edge.config["fingerprint"], "chrome");
  // Without a sid the key is still written, as an empty string, and without a fragment the name
  // falls back to the host.
  const auto bare = parser().parse(replaced(replaced(link, "&sid=ab12", ""), "#Office%20edge", ""));
  EXPECT_EQ(bare.config["short_id"], "");
  EXPECT_EQ(bare.name, QStringLiteral("203.0.113.9"));
  const auto v6 = parser().parse(replaced(link, "203.0.113.9", "[2001:db8::9]"));
  // The brackets belong to the link syntax only; the stored host has none.
  EXPECT_EQ(v6.endpoint.host, QStringLiteral("2001:db8::9"));
}

TEST(PrivateServerParser, SizeIsCheckedInUnitsAndBytes) {
  // One above 64 KiB. For ASCII the counts of units and bytes are equal.
  EXPECT_EQ(outcome(QString(65537, QLatin1Char('a'))), "tooLarge");
  // 30,000 Cyrillic letters are 60,000 UTF-8 bytes: past the size check, then
  // refused as no known format.
  EXPECT_EQ(outcome(QString(30000, QChar(0x0436))), "unsupportedProtocol");
  // Only 40,000 units, which is under the limit, but 80,000 bytes in UTF-8, so it is the byte
  // count that refuses it.
  EXPECT_EQ(outcome(QString(40000, QChar(0x0436))), "tooLarge");
}

}  // namespace
}  // namespace qm::client::private_servers
