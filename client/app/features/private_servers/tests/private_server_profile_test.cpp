/*
 * Checks what makes a private server profile acceptable, and the two JSON forms it is written in:
 * the stored one and the host envelope. The config builders each return a configuration that
 * create() accepts for one protocol; a table case edits a fresh one and names the result it
 * expects, so the result can be traced to that edit. Refusals arrive as
 * PrivateServerImportException, which outcome() turns into the name of its error kind.
 * envelopeProfile() goes round create() and fills the fields by hand, because its tests look only
 * at writing and at the session id.
 */
#include "client/app/features/private_servers/domain/private_server_profile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/app/features/private_servers/testing/private_server_fixtures.hpp"

namespace qm::client::private_servers {
namespace {

using Json = nlohmann::ordered_json;
using Error = PrivateServerImportError;
using namespace testing;

const QString kId = QStringLiteral("6a1f3c2e-8b7d-4e4f-9a0b-1c2d3e4f5a6b");
// 1767225600 seconds after the epoch is 2026-01-01T00:00:00Z, which the round trip test expects to
// read back with 1500 microseconds added.
const UtcMicros kCreated{std::chrono::seconds{1767225600}};

// Extends the plain WireGuard configuration to the full AmneziaWG key set. Two-number lists are
// ranges with both ends included, and a pair such as 25, 25 is a range of one value. ordered_json
// keeps keys in the order they are first assigned, and the round trip test compares that order.
Json amneziaConfig() {
  Json c = wireGuardConfig();
  c["dns"] = {"10.8.0.1"};
  c["persistent_keepalive"] = {25, 25};
  c["header_protection_key"] = kKeyB;
  c["s1"] = 20;
  c["s2"] = 30;
  c["s3"] = 40;
  c["s4"] = 16;
  c["h1"] = {100, 200};
  c["h2"] = {300, 400};
  c["h3"] = {500, 600};
  c["h4"] = {700, 800};
  c["random_trailers"] = true;
  c["disable_cookies"] = false;
  c["jc"] = 3;
  c["jmin"] = 40;
  c["jmax"] = 70;
  c["content_padding_addition"] = {0, 16};
  c["rekey_after_time"] = {100, 120};
  c["rekey_timeout"] = {5, 5};
  // The lowest reject time, 121, is one above the highest rekey time, 120. Lowering it to 120 is
  // refused in the table, so keep this gap when changing either pair.
  c["reject_after_time"] = {121, 180};
  c["keepalive_timeout"] = {10, 10};
  c["max_handshake_attempts"] = {18, 20};
  return c;
}

Json vlessConfig() {
  // Each inner pair starts with a string, so nlohmann builds an object and not a list. These six
  // keys are the whole set: a seventh is refused. The public key is 43 characters of URL-safe
  // base64 without padding, which holds 32 bytes.
  return Json{{"uuid", kId.toStdString()},
              {"server_name", "www.example.com"},
              {"public_key", "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"},
              {"short_id", "ab12"},
              {"fingerprint", "chrome"},
              {"flow", ""}};
}

// "ok" or the refusal's kind name.
std::string outcome(const std::function<void()>& build) {
  // Only the import exception is turned into a name. Another exception type passes through and
  // fails the calling test, instead of being taken for a refusal.
  try {
    build();
  } catch (const PrivateServerImportException& e) {
    return privateServerImportErrorName(e.error()).toStdString();
  }
  return "ok";
}

std::string withConfig(PrivateServerProtocol protocol, const Json& config) {
  return outcome([&] {
    PrivateServerProfile::create(kId, QStringLiteral("Home"), protocol,
                                 QStringLiteral("vpn.example.net"), 51820, config, kCreated);
  });
}

TEST(PrivateServerProfileRules, ConfigurationTable) {
  using P = PrivateServerProtocol;
  struct Case {
    const char* name;
    P protocol;
    std::function<void(Json&)> change;
    const char* expected;
  };
  // Cases sit on both sides of a limit where they can: MTU 575 is refused and 576 accepted, and
  // jmax 39 falls one short of the base's jmin of 40. The tooLarge cases also add unknown keys, so
  // size is judged before key names. A note of 65536 letters goes over 64 KiB once its key and the
  // other fields are counted.
  const Case cases[] = {
      {"wireguard base", P::wireGuard, [](Json&) {}, "ok"},
      {"amneziawg base", P::amneziaWg, [](Json&) {}, "ok"},
      {"vless base", P::vlessReality, [](Json&) {}, "ok"},
      {"old amnezia set", P::amneziaWg,
       [](Json& c) {
         // Without these keys only the older set remains, such as jc, s1, s2 and h1 to h4. That
         // gets an error kind of its own, not the invalidField of a single missing value.
         for (const char* k :
              {"header_protection_key", "s3", "s4", "random_trailers", "disable_cookies",
               "content_padding_addition", "rekey_after_time", "rekey_timeout", "reject_after_time",
               "keepalive_timeout", "max_handshake_attempts"}) {
           c.erase(k);
         }
       },
       "unsupportedAmneziaVersion"},
      {"dns inside /24", P::wireGuard,
       [](Json& c) {
         c["allowed_ips"] = {"10.0.0.0/24"};
         c["dns"] = {"10.0.0.1"};
       },
       "ok"},
      {"dns inside default route", P::wireGuard,
       [](Json& c) {
         c["allowed_ips"] = {"0.0.0.0/0"};
         c["dns"] = {"10.0.0.1"};
       },
       "ok"},
      {"dns outside routes", P::wireGuard,
       [](Json& c) {
         c["allowed_ips"] = {"192.168.0.0/16"};
         c["dns"] = {"10.0.0.1"};
       },
       "unprotectedDns"},
      {"ipv6 dns over ipv4 routes", P::wireGuard,
       [](Json& c) {
         // An IPv4 default route covers no IPv6 address, however wide it is.
         c["allowed_ips"] = {"0.0.0.0/0"};
         c["dns"] = {"2001:db8::1"};
       },
       "unprotectedDns"},
      {"dns 0.0.0.0", P::wireGuard,
       [](Json& c) {
         // The default route covers this address, so the refusal must come from the address itself
         // and not from the route check. The multicast and IPv6 cases below widen their routes for
         // the same reason.
         c["allowed_ips"] = {"0.0.0.0/0"};
         c["dns"] = {"0.0.0.0"};
       },
       "invalidField"},
      {"dns multicast", P::wireGuard,
       [](Json& c) {
         c["allowed_ips"] = {"0.0.0.0/0"};
         c["dns"] = {"224.0.0.1"};
       },
       "invalidField"},
      {"dns ::", P::wireGuard,
       [](Json& c) {
         c["allowed_ips"] = {"::/0"};
         c["dns"] = {"::"};
       },
       "invalidField"},
      {"dns ff02::1", P::wireGuard,
       [](Json& c) {
         c["allowed_ips"] = {"::/0"};
         c["dns"] = {"ff02::1"};
       },
       "invalidField"},
      {"loopback dns", P::wireGuard,
       [](Json& c) {
         c["allowed_ips"] = {"127.0.0.0/8"};
         c["dns"] = {"127.0.0.53"};
       },
       "ok"},
      {"dns absent", P::wireGuard, [](Json& c) { c.erase("dns"); }, "invalidField"},
      {"mtu 575", P::wireGuard, [](Json& c) { c["mtu"] = 575; }, "invalidField"},
      {"mtu 576", P::wireGuard, [](Json& c) { c["mtu"] = 576; }, "ok"},
      {"mtu 9000", P::wireGuard, [](Json& c) { c["mtu"] = 9000; }, "ok"},
      {"mtu as text", P::wireGuard, [](Json& c) { c["mtu"] = "1400"; }, "invalidField"},
      {"wireguard keepalive 0", P::wireGuard, [](Json& c) { c["persistent_keepalive"] = 0; }, "ok"},
      {"amnezia keepalive from 0", P::amneziaWg,
       [](Json& c) {
         c["persistent_keepalive"] = {0, 25};
       },
       "invalidField"},
      {"h1 touches h2", P::amneziaWg,
       [](Json& c) {
         // Both ends count: 1 to 5 and 5 to 9 share the value 5. The next case starts h2 at 6 and
         // passes.
         c["h1"] = {1, 5};
         c["h2"] = {5, 9};
       },
       "invalidField"},
      {"h1 beside h2", P::amneziaWg,
       [](Json& c) {
         c["h1"] = {1, 5};
         c["h2"] = {6, 9};
       },
       "ok"},
      {"h4 beyond 32 bits", P::amneziaWg,
       [](Json& c) {
         c["h4"] = {700, 4294967296LL};
       },
       "invalidField"},
      {"rekey meets reject", P::amneziaWg,
       [](Json& c) {
         c["reject_after_time"] = {120, 180};
       },
       "invalidField"},
      {"jc 0 without jmin", P::amneziaWg,
       [](Json& c) {
         // With jc at 0 the two bounds are not needed; the next case keeps jc at 3, drops jmin and
         // is refused.
         c["jc"] = 0;
         c.erase("jmin");
         c.erase("jmax");
       },
       "ok"},
      {"jc 3 without jmin", P::amneziaWg, [](Json& c) { c.erase("jmin"); }, "invalidField"},
      {"jmax below jmin", P::amneziaWg, [](Json& c) { c["jmax"] = 39; }, "invalidField"},
      {"i1 with a control character", P::amneziaWg, [](Json& c) { c["i1"] = "<b 0x01>\x1b"; },
       "invalidField"},
      {"amnezia key on wireguard", P::wireGuard, [](Json& c) { c["jc"] = 1; }, "invalidField"},
      {"43 standard characters", P::wireGuard,
       [](Json& c) { c["public_key"] = std::string(kKeyB).substr(0, 43); }, "invalidField"},
      {"all-zero private key", P::wireGuard, [](Json& c) { c["private_key"] = kZeroKey; },
       "invalidField"},
      {"all-zero preshared key", P::wireGuard, [](Json& c) { c["preshared_key"] = kZeroKey; },
       "ok"},
      {"vless url-safe key without padding", P::vlessReality,
       [](Json& c) { c["public_key"] = "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"; }, "ok"},
      {"vless standard key with slash", P::vlessReality,
       [](Json& c) { c["public_key"] = "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s="; },
       "invalidField"},
      {"vless empty short id", P::vlessReality, [](Json& c) { c["short_id"] = ""; }, "ok"},
      {"vless odd short id", P::vlessReality, [](Json& c) { c["short_id"] = "abc"; },
       "invalidField"},
      {"vless 18-digit short id", P::vlessReality,
       [](Json& c) { c["short_id"] = "0123456789abcdef01"; }, "invalidField"},
      {"vless seventh key", P::vlessReality, [](Json& c) { c["extra"] = ""; }, "invalidField"},
      {"vless unknown fingerprint", P::vlessReality, [](Json& c) { c["fingerprint"] = "opera"; },
       "invalidField"},
      {"49 entries", P::wireGuard,
       [](Json& c) {
         // The base has 5 entries, so 44 more make 49 and go over the limit.
         for (int i = 0; i < 44; ++i) c["x" + std::to_string(i)] = i;
       },
       "tooLarge"},
      {"over 64 KiB", P::wireGuard, [](Json& c) { c["note"] = std::string(65536, 'a'); },
       "tooLarge"},
      {"list of 129", P::wireGuard,
       [](Json& c) { c["allowed_ips"] = Json(std::vector<std::string>(129, "10.0.0.0/8")); },
       "invalidField"},
      {"real number", P::wireGuard, [](Json& c) { c["mtu"] = 1400.5; }, "invalidField"},
  };
  for (const Case& c : cases) {
    Json config = c.protocol == P::vlessReality ? vlessConfig()
                  : c.protocol == P::amneziaWg  ? amneziaConfig()
                                                : wireGuardConfig();
    c.change(config);
    EXPECT_EQ(withConfig(c.protocol, config), c.expected) << c.name;
  }
}

TEST(PrivateServerProfileRules, NamesHostsAndAddresses) {
  // U+1F600 takes two UTF-16 units in a QString. A limit of 80 counted in units would stop at 40
  // copies, so accepting 80 copies rules that out.
  const QString astral = QString::fromUcs4(U"\U0001F600");
  EXPECT_TRUE(isValidPrivateServerName(astral.repeated(80)));  // 160 UTF-16 units
  EXPECT_FALSE(isValidPrivateServerName(astral.repeated(81)));
  EXPECT_FALSE(isValidPrivateServerName(QStringLiteral("   ")));
  EXPECT_FALSE(isValidPrivateServerName(QStringLiteral("Home\u202e")));
  EXPECT_TRUE(isValidPrivateServerName(QStringLiteral("Роутер дома")));

  for (const char* host : {"vpn.example.net", "vpn.example.net.", "203.0.113.9", "2001:db8::7"}) {
    EXPECT_TRUE(isPrivateServerHost(QString::fromLatin1(host))) << host;
  }
  // Brackets and a port belong to a written endpoint, not to the host, and 1.2.3 is neither a full
  // IPv4 address nor an accepted name.
  for (const char* host : {"vpn..example.net", "1.2.3", "-vpn.example.net", "[2001:db8::7]",
                           "vpn.example.net:443", "", "a b"}) {
    EXPECT_FALSE(isPrivateServerHost(QString::fromLatin1(host))) << host;
  }
  for (const char* cidr : {"10.0.0.1/24", "0.0.0.0/0", "::/0", "2001:db8::/128"}) {
    EXPECT_TRUE(isPrivateServerCidr(QString::fromLatin1(cidr))) << cidr;
  }
  // The prefix is required and must be plain digits within the family's range, up to 32 or 128.
  // Leading zeros and a plus sign are refused although a lenient number parser would take them.
  for (const char* cidr : {"10.0.0.0/33", "::/129", "10.0.0.0", "10.0.0.0/24/1", "010.0.0.0/8",
                           "10.0.0.0/+8", "2001:db8::/0064"}) {
    EXPECT_FALSE(isPrivateServerCidr(QString::fromLatin1(cidr))) << cidr;
  }
}

TEST(PrivateServerProfileRules, IdentityEndpointAndSessionChecks) {
  // The port is 64 bits wide, so 65536 reaches the range check as it is. A 16-bit type would have
  // turned it into 0.
  const auto build = [](QString id, QString host, std::int64_t port) {
    return outcome([&] {
      PrivateServerProfile::create(id, QStringLiteral("Home"), PrivateServerProtocol::wireGuard,
                                   host, port, wireGuardConfig(), kCreated);
    });
  };
  EXPECT_EQ(build(kId, QStringLiteral("vpn.example.net"), 65535), "ok");
  EXPECT_EQ(build(QStringLiteral("home-1"), QStringLiteral("vpn.example.net"), 1), "invalidField");
  EXPECT_EQ(build(kId, QStringLiteral("vpn.example.net"), 0), "invalidField");
  EXPECT_EQ(build(kId, QStringLiteral("vpn.example.net"), 65536), "invalidField");

  const auto profile = wireGuardProfile(kId, QStringLiteral("  Home  "));
  EXPECT_EQ(profile.name, QStringLiteral("Home"));
  for (const QString& session :
       {QString(129, QLatin1Char('a')), QStringLiteral("a/b"), QString(), QStringLiteral("a b")}) {
    EXPECT_EQ(outcome([&] { profile.toHostEnvelopeJson(session); }), "invalidField");
  }
  // Compared as text, so key order and number types count as well as the values. The creation time
  // is not part of the envelope.
  EXPECT_EQ(
      profile.toHostEnvelopeJson(QStringLiteral("private-1")).toStdString(),
      R"({"schema":"quellmark.private-profile.v1","profile_id":")" + kId.toStdString() +
          R"(","name":"Home","session_id":"private-1","protocol":"wireguard","endpoint":)"
          R"({"host":"vpn.example.net","port":51820},"config":{"private_key":")" +
          std::string(kKeyA) + R"(","public_key":")" + kKeyB +
          R"(","addresses":["10.8.0.2/32"],"allowed_ips":["10.8.0.0/24"],"dns":["10.8.0.1"]}})");
  EXPECT_EQ(profile.describe().toStdString(),
            "PrivateServerProfile(" + kId.toStdString() + ", wireguard)");
  EXPECT_EQ(std::string(PrivateServerImportException(Error::unprotectedDns).what()),
            "PrivateServerImportException(unprotectedDns)");
}

TEST(PrivateServerProfileJson, RoundTripKeepsOrderAndRefusesOtherShapes) {
  Json config = amneziaConfig();
  const auto profile = PrivateServerProfile::create(
      kId, QStringLiteral("Офис"), PrivateServerProtocol::amneziaWg, QStringLiteral("2001:db8::7"),
      443, config, kCreated + std::chrono::microseconds{1500});
  const Json stored = profile.toJson();
  // 1500 microseconds must show as .001500; keeping only milliseconds would lose the last 500.
  EXPECT_EQ(stored["created_at"], "2026-01-01T00:00:00.001500Z");
  EXPECT_EQ(stored["config"].dump(), config.dump());
  const auto back = PrivateServerProfile::fromJson(stored);
  EXPECT_EQ(back.toJson().dump(), stored.dump());
  // The host is stored bare and gets brackets only in the label, where the port's colon would
  // otherwise run into the address.
  EXPECT_EQ(back.endpointLabel(), QStringLiteral("[2001:db8::7]:443"));
  EXPECT_EQ(back.renamed(QStringLiteral(" Дом ")).name, QStringLiteral("Дом"));
  EXPECT_EQ(outcome([&] { back.renamed(QStringLiteral(" ")); }), "invalidField");

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* expected;
  };
  // A wrong set of members or a wrong JSON type is invalidFormat; a member of the right type with
  // a bad value is invalidField. The huge port is 2 to the power 64 less 1, still an integer, so
  // it counts as a bad value. Forced into a signed 64-bit type it would become -1.
  const Case cases[] = {
      {"extra member", [](Json& j) { j["extra"] = 1; }, "invalidFormat"},
      {"missing member", [](Json& j) { j.erase("created_at"); }, "invalidFormat"},
      {"port as text", [](Json& j) { j["endpoint_port"] = "443"; }, "invalidFormat"},
      {"config as list", [](Json& j) { j["config"] = Json::array(); }, "invalidFormat"},
      {"unknown protocol", [](Json& j) { j["protocol"] = "openvpn"; }, "invalidField"},
      {"bad time", [](Json& j) { j["created_at"] = "yesterday"; }, "invalidField"},
      {"huge port", [](Json& j) { j["endpoint_port"] = 18446744073709551615ULL; }, "invalidField"},
  };
  for (const Case& c : cases) {
    Json j = stored;
    c.change(j);
    EXPECT_EQ(outcome([&] { PrivateServerProfile::fromJson(j); }), c.expected) << c.name;
  }
}

TEST(PrivateServerProfileDerived, DnsAndRoutesByProtocol) {
  const auto vless =
      PrivateServerProfile::create(kId, QStringLiteral("Edge"), PrivateServerProtocol::vlessReality,
                                   QStringLiteral("203.0.113.9"), 443, vlessConfig(), kCreated);
  // The VLESS configuration names no resolver or routes, so dns() supplies these two and
  // allowedIps() is empty. The extra parentheses keep the macro from splitting its arguments at
  // the comma inside the braces.
  EXPECT_EQ(vless.dns(), (QStringList{QStringLiteral("1.1.1.1"), QStringLiteral("9.9.9.9")}));
  EXPECT_TRUE(vless.allowedIps().isEmpty());
  const auto wg = wireGuardProfile(kId);
  EXPECT_EQ(wg.dns(), QStringList{QStringLiteral("10.8.0.1")});
  EXPECT_EQ(wg.allowedIps(), QStringList{QStringLiteral("10.8.0.0/24")});
  EXPECT_EQ(wg.endpointLabel(), QStringLiteral("vpn.example.net:51820"));
}

// The envelope writes the fields as they stand.
PrivateServerProfile envelopeProfile() {
  // Filled field by field, so prof-1 can be used although create() wants a UUID.
  PrivateServerProfile p;
  p.id = QStringLiteral("prof-1");
  p.name = QStringLiteral("Дом \"router\"");
  p.protocolWireName = QStringLiteral("amneziawg");
  p.endpoint = {QStringLiteral("198.51.100.7"), 51820};
  // The double braces make an object with one member; single braces would give a list of two
  // strings.
  p.config = {{"server_name", "home"}};
  return p;
}

TEST(PrivateServerProfileTest, EnvelopeKeysInOrder) {
  const auto text = envelopeProfile().toHostEnvelopeJson(QStringLiteral("sess_1.a-b"));
  EXPECT_EQ(
      text.toStdString(),
      R"({"schema":"quellmark.private-profile.v1","profile_id":"prof-1","name":"Дом \"router\"",)"
      R"("session_id":"sess_1.a-b","protocol":"amneziawg","endpoint":{"host":"198.51.100.7",)"
      R"("port":51820},"config":{"server_name":"home"}})");
}

TEST(PrivateServerProfileTest, SessionIdsOutsideTheAllowedSetAreRefused) {
  for (const auto& id : {QString(), QStringLiteral("a b"), QStringLiteral("a\"b"),
                         QString(129, QLatin1Char('a')), QStringLiteral("сессия")}) {
    try {
      envelopeProfile().toHostEnvelopeJson(id);
      ADD_FAILURE() << "accepted " << id.toStdString();
    } catch (const PrivateServerImportException& e) {
      EXPECT_EQ(e.error(), PrivateServerImportError::invalidField);
    }
  }
  // 128 characters is the longest id allowed, one less than the refused one above.
  EXPECT_NO_THROW(envelopeProfile().toHostEnvelopeJson(QString(128, QLatin1Char('a'))));
}

}  // namespace
}  // namespace qm::client::private_servers
