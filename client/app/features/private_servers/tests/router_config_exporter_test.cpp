/*
 * Pins, character for character, the router scripts that RouterConfigExporter makes from the text
 * of a WireGuard configuration, and the conditions under which it makes none. When a script cannot
 * be made, supportedTargets() leaves its target out and exportConfig() throws a FormatException
 * for it, and the tests hold the two to the same answer. The standard .conf target hands the text
 * back unchanged. Many cases start from fixture() and alter its text in one place. The last test
 * turns to ParsedWireGuardConfig, the parsed form, by itself.
 */
#include "client/app/features/private_servers/domain/router_config_exporter.hpp"

#include <gtest/gtest.h>

#include "client/core/errors.hpp"

namespace qm::client::private_servers {
namespace {

using T = RouterExportTarget;

// Three different keys, so that a value written in another's place shows up. kPsk holds a slash,
// which the URL-safe case below needs in order to change anything, and it doubles as the key of a
// second peer.
const QString kPrivate = QStringLiteral("aI4fKGe1mIe+0+grXorwN1jk293EyPOvWB+q4g5wK3A=");
const QString kPublic = QStringLiteral("9FoDCqa4eM+j7pGG88QhQ0Ow6UIHZseOVEW7YPGsiSI=");
const QString kPsk = QStringLiteral("vsZgB1U16HuspiHklnDp/R3TOcaxzS11nOg7589BCx8=");

// A full router configuration with CRLF ends, comments and a blank value.
QString fixture() {
  // MTU 1380 and keepalive 21 differ from the defaults of 1420 and 25, so the scripts show whether
  // they took the values from the text.
  return QStringLiteral(
             "# issued for the home router\r\n"
             "[Interface]\r\n"
             "PrivateKey = %1\r\n"
             "Address = 10.8.0.2/32\r\n"
             "DNS = 1.1.1.1, 9.9.9.9\r\n"
             "; tuned for the uplink\r\n"
             "MTU = 1380\r\n"
             "\r\n"
             "[Peer]\r\n"
             "PublicKey = %2\r\n"
             "PresharedKey = %3\r\n"
             "Endpoint = vpn.example.net:51820\r\n"
             "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
             "PersistentKeepalive = 21\r\n")
      .arg(kPrivate, kPublic, kPsk);
}

// Just enough for the scripts: no MTU, keepalive, DNS, PSK or AllowedIPs.
QString minimal(const QString& address, const QString& endpoint) {
  return QStringLiteral(
             "[Interface]\nPrivateKey = %1\nAddress = %2\nDNS =\n[Peer]\nPublicKey = %3\n"
             "Endpoint = %4\n")
      .arg(kPrivate, address, kPublic, endpoint);
}

// Returns the message of the refusal, or a marker in angle brackets that equals none of the
// expected messages, so an unexpected export fails the comparison.
QString failureOf(const QString& text, T target) {
  try {
    RouterConfigExporter::exportConfig(text, target);
  } catch (const FormatException& e) {
    return e.message();
  }
  return QStringLiteral("<exported>");
}

TEST(RouterConfigExporter, ScriptsForOneConfigurationByteForByte) {
  const QString text = fixture();
  EXPECT_EQ(RouterConfigExporter::supportedTargets(text),
            (QList<T>{T::standardConf, T::keeneticCli, T::openWrtUci, T::mikroTikRouterOs}));
  EXPECT_EQ(RouterConfigExporter::exportConfig(text, T::standardConf), text);

  // Order matters to the command line: the first exit leaves the peer, up then acts on the
  // interface, and the second exit leaves that too. Each allowed range has a line of its own, and
  // the configuration is saved last so that it outlasts a restart.
  EXPECT_EQ(RouterConfigExporter::exportConfig(text, T::keeneticCli),
            QStringLiteral("interface WireGuard0\n"
                           "ip address 10.8.0.2/32\n"
                           "ip mtu 1380\n"
                           "wireguard private-key %1\n"
                           "wireguard peer %2\n"
                           "endpoint vpn.example.net:51820\n"
                           "preshared-key %3\n"
                           "keepalive-interval 21\n"
                           "allow-ips 0.0.0.0/0\n"
                           "allow-ips ::/0\n"
                           "exit\n"
                           "up\n"
                           "exit\n"
                           "ip route default WireGuard0\n"
                           "system configuration save")
                .arg(kPrivate, kPublic, kPsk));

  // uci set and add_list only stage changes, so commit must come before the reload that puts them
  // into use. List values are added one by one, and the endpoint is split into host and port.
  // Single quotes hold the values, which is why a value containing one is refused in a later test.
  EXPECT_EQ(RouterConfigExporter::exportConfig(text, T::openWrtUci),
            QStringLiteral("uci set network.wg0=interface\n"
                           "uci set network.wg0.proto='wireguard'\n"
                           "uci set network.wg0.private_key='%1'\n"
                           "uci add_list network.wg0.addresses='10.8.0.2/32'\n"
                           "uci add_list network.wg0.dns='1.1.1.1'\n"
                           "uci add_list network.wg0.dns='9.9.9.9'\n"
                           "uci set network.wg0.mtu='1380'\n"
                           "uci set network.wg0_peer=wireguard_wg0\n"
                           "uci set network.wg0_peer.public_key='%2'\n"
                           "uci set network.wg0_peer.preshared_key='%3'\n"
                           "uci set network.wg0_peer.endpoint_host='vpn.example.net'\n"
                           "uci set network.wg0_peer.endpoint_port='51820'\n"
                           "uci set network.wg0_peer.route_allowed_ips='1'\n"
                           "uci set network.wg0_peer.persistent_keepalive='21'\n"
                           "uci add_list network.wg0_peer.allowed_ips='0.0.0.0/0'\n"
                           "uci add_list network.wg0_peer.allowed_ips='::/0'\n"
                           "uci commit network\n"
                           "/etc/init.d/network reload")
                .arg(kPrivate, kPublic, kPsk));

  // Here the allowed ranges share one quoted argument, the keepalive carries its unit as 21s, and
  // the resolvers are joined by a comma with no blank, since a blank would end the unquoted
  // argument.
  EXPECT_EQ(RouterConfigExporter::exportConfig(text, T::mikroTikRouterOs),
            QStringLiteral("/interface/wireguard/add name=wg0 mtu=1380 private-key=\"%1\"\n"
                           "/interface/wireguard/peers/add interface=wg0 public-key=\"%2\" "
                           "preshared-key=\"%3\" endpoint-address=vpn.example.net "
                           "endpoint-port=51820 allowed-address=\"0.0.0.0/0,::/0\" "
                           "persistent-keepalive=21s\n"
                           "/ip/address/add address=10.8.0.2/32 interface=wg0\n"
                           "/ip/dns/set servers=1.1.1.1,9.9.9.9 allow-remote-requests=yes")
                .arg(kPrivate, kPublic, kPsk));

  // A chosen interface name keeps only its safe characters.
  EXPECT_TRUE(RouterConfigExporter::exportConfig(text, T::keeneticCli, QStringLiteral(" Wg 1;'"))
                  .startsWith(QStringLiteral("interface Wg1\n")));
  // Nothing is left of this name once its other characters are gone, so the default wg0 is used;
  // an empty name would give a broken section.
  EXPECT_TRUE(RouterConfigExporter::exportConfig(text, T::openWrtUci, QStringLiteral("$;"))
                  .startsWith(QStringLiteral("uci set network.wg0=interface\n")));
}

TEST(RouterConfigExporter, DefaultsWhenTheTextLeavesValuesOut) {
  const QString text = minimal(QStringLiteral("10.0.0.2/32"), QStringLiteral("203.0.113.5:51820"));
  const QString keenetic = RouterConfigExporter::exportConfig(text, T::keeneticCli);
  const QString openWrt = RouterConfigExporter::exportConfig(text, T::openWrtUci);
  const QString mikroTik = RouterConfigExporter::exportConfig(text, T::mikroTikRouterOs);
  // A missing MTU is left to the router by two of the scripts; only the MikroTik one writes a
  // value, 1420.
  EXPECT_FALSE(keenetic.contains(QStringLiteral("ip mtu")));
  EXPECT_FALSE(openWrt.contains(QStringLiteral(".mtu=")));
  EXPECT_TRUE(mikroTik.contains(QStringLiteral(" mtu=1420 ")));
  EXPECT_TRUE(keenetic.contains(QStringLiteral("\nkeepalive-interval 25\n")));
  EXPECT_TRUE(openWrt.contains(QStringLiteral(".persistent_keepalive='25'")));
  EXPECT_TRUE(mikroTik.contains(QStringLiteral(" persistent-keepalive=25s")));
  EXPECT_TRUE(keenetic.contains(QStringLiteral("allow-ips 0.0.0.0/0\nallow-ips ::/0\n")));
  EXPECT_TRUE(
      openWrt.contains(QStringLiteral("allowed_ips='0.0.0.0/0'\nuci add_list "
                                      "network.wg0_peer.allowed_ips='::/0'")));
  EXPECT_TRUE(mikroTik.contains(QStringLiteral("allowed-address=\"0.0.0.0/0,::/0\"")));
  EXPECT_FALSE(keenetic.contains(QStringLiteral("preshared")));
  EXPECT_FALSE(mikroTik.contains(QStringLiteral("preshared")));
  EXPECT_FALSE(mikroTik.contains(QStringLiteral("/ip/dns")));
  for (const QString& script : {keenetic, openWrt, mikroTik}) {
    EXPECT_FALSE(script.endsWith(QLatin1Char('\n')));
    EXPECT_FALSE(script.contains(QLatin1Char('\r')));
  }
}

TEST(RouterConfigExporter, TwoAddressesLeaveKeeneticOut) {
  const QString text =
      minimal(QStringLiteral("10.0.0.2/32, fd00::2/128"), QStringLiteral("[2001:db8::1]:51820"));
  // The Keenetic script has a single ip address line, so two addresses rule it out, while the
  // other two scripts write both.
  EXPECT_EQ(RouterConfigExporter::supportedTargets(text),
            (QList<T>{T::standardConf, T::openWrtUci, T::mikroTikRouterOs}));
  EXPECT_EQ(failureOf(text, T::keeneticCli),
            QStringLiteral("Keenetic scripts do not support multiple interface addresses."));
  const QString mikroTik = RouterConfigExporter::exportConfig(text, T::mikroTikRouterOs);
  // RouterOS keeps the address families under separate menus, so each address must appear once and
  // under its own.
  EXPECT_EQ(mikroTik.count(QStringLiteral("/ip/address/add address=10.0.0.2/32 interface=wg0")), 1);
  EXPECT_EQ(mikroTik.count(QStringLiteral("/ipv6/address/add address=fd00::2/128 interface=wg0")),
            1);
  // The brackets only part the address from the port in the text. With host and port as separate
  // arguments they must go.
  EXPECT_TRUE(
      mikroTik.contains(QStringLiteral(" endpoint-address=2001:db8::1 endpoint-port=51820 ")));
  const QString openWrt = RouterConfigExporter::exportConfig(text, T::openWrtUci);
  EXPECT_TRUE(openWrt.contains(QStringLiteral(".endpoint_host='2001:db8::1'\n")));
}

TEST(RouterConfigExporter, EndpointHostAndPort) {
  struct Case {
    const char* endpoint;
    const char* host;
    std::optional<std::int64_t> port;
  };
  const Case cases[] = {
      {"[2001:db8::1]:51820", "2001:db8::1", 51820},
      {"2001:db8::1", "2001:db8::1", std::nullopt},
      {"203.0.113.5:x1", "203.0.113.5", std::nullopt},
      {"vpn.example.net:443", "vpn.example.net", 443},
      {"[2001:db8::1]", "2001:db8::1", std::nullopt},
      {":51820", ":51820", std::nullopt},
      {"[]:1", "[]", std::nullopt},
      {"host", "host", std::nullopt},
  };
  for (const Case& c : cases) {
    ParsedWireGuardConfig config;
    config.endpoint = QString::fromUtf8(c.endpoint);
    EXPECT_EQ(config.endpointHost(), QString::fromUtf8(c.host)) << c.endpoint;
    EXPECT_EQ(config.endpointPort(), c.port) << c.endpoint;
  }
}

TEST(RouterConfigExporter, OffersConfOnlyAndSaysWhy) {
  const QString unsupported =
      QStringLiteral("Router script export is unsupported for this profile. Use .conf.");
  const QString onePeer = QStringLiteral("Router scripts require one WireGuard peer.");
  const QString base = fixture();
  QString withJunk = base;
  withJunk.replace(QStringLiteral("MTU = 1380"), QStringLiteral("MTU = 1380\r\nJc = 4"));
  const QString twoPeers = base + QStringLiteral("[Peer]\nPublicKey = %1\n").arg(kPsk);
  QString twoPeersThenJunk = twoPeers + QStringLiteral("Table = off\n");
  QString spacedPeer = base;
  // With its only peer header unrecognised the text has no peer at all, which gives the same
  // message as two.
  spacedPeer.replace(QStringLiteral("[Peer]"), QStringLiteral("[ Peer ]"));
  // A second peer behind a header with blanks inside its brackets.
  const QString hiddenSecondPeer =
      base + QStringLiteral(
                 "[ Peer ]\nPublicKey = %1\nEndpoint = elsewhere.example:1\n"
                 "AllowedIPs = 0.0.0.0/0\n")
                 .arg(kPsk);
  // A second peer behind a header with a comment after it, with a blank
  // before the comment or not.
  const QString commentedSecondPeer =
      base +
      QStringLiteral("[Peer] #2\nPublicKey = %1\nEndpoint = elsewhere.example:1\n").arg(kPsk);
  const QString taggedSecondPeer =
      base + QStringLiteral("[Peer]#2\nPublicKey = %1\nEndpoint = elsewhere.example:1\n").arg(kPsk);
  QString badMtu = base;
  badMtu.replace(QStringLiteral("MTU = 1380"), QStringLiteral("MTU = big"));
  // 0x564 is 5 * 256 + 6 * 16 + 4 = 1380, so hexadecimal is read as an integer and written out in
  // decimal.
  QString hexMtu = base;
  hexMtu.replace(QStringLiteral("MTU = 1380"), QStringLiteral("MTU = 0x564"));
  QString noPrivate = base;
  noPrivate.replace(QStringLiteral("PrivateKey = "), QStringLiteral("# PrivateKey = "));

  struct Case {
    const char* name;
    QString text;
    QString failure;
  };
  // The odd headers must not be passed over as unknown lines. The key and endpoint after them
  // would then be taken as more values of the first peer, and the script could point the router to
  // elsewhere.example.
  const Case cases[] = {
      {"junk-packet key", withJunk, unsupported},
      {"two peers", twoPeers, onePeer},
      {"unlisted key wins over the peer count", twoPeersThenJunk, unsupported},
      {"spaced peer header is no peer", spacedPeer, onePeer},
      {"second peer behind a spaced header", hiddenSecondPeer, onePeer},
      {"second peer behind a commented header", commentedSecondPeer, onePeer},
      {"second peer behind a header with text after it", taggedSecondPeer, onePeer},
      {"MTU no integer", badMtu, QStringLiteral("Invalid integer value for MTU")},
      {"no private key", noPrivate, QStringLiteral("Missing [Interface] PrivateKey")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RouterConfigExporter::supportedTargets(c.text), QList<T>{T::standardConf}) << c.name;
    for (T target : {T::keeneticCli, T::openWrtUci, T::mikroTikRouterOs})
      EXPECT_EQ(failureOf(c.text, target), c.failure) << c.name;
    EXPECT_EQ(RouterConfigExporter::exportConfig(c.text, T::standardConf), c.text) << c.name;
  }
  EXPECT_TRUE(RouterConfigExporter::exportConfig(hexMtu, T::keeneticCli)
                  .contains(QStringLiteral("\nip mtu 1380\n")));
  // The .conf target asks nothing of the text, not even that it parses.
  EXPECT_EQ(RouterConfigExporter::exportConfig(QStringLiteral("not a config"), T::standardConf),
            QStringLiteral("not a config"));
}

// A script is run in a router's shell: a value that could leave its quoting
// or add arguments keeps the configuration to ".conf".
TEST(RouterConfigExporter, ValuesOutOfTheirFormGiveConfOnly) {
  const QString unsupported =
      QStringLiteral("Router script export is unsupported for this profile. Use .conf.");
  const QString base = fixture();
  struct Case {
    const char* name;
    QString from;
    QString to;
    bool exports;
  };
  QString quotedKey = kPrivate;
  // Swapping one character keeps the length at 44, so the alphabet and not the length must catch
  // it. In the uci script this quote would close the value early.
  quotedKey[10] = QLatin1Char('\'');
  // The 31-byte key also has 44 characters, with two padding signs, so length alone does not prove
  // a key. $(reboot) would run as a command if a shell met it outside single quotes. The last
  // three cases guard against too strict a check: host names and IPv6 addresses as resolvers, and
  // bracketed endpoints, still export.
  const Case cases[] = {
      {"key with a quote", kPrivate, quotedKey, false},
      {"key of 31 bytes", kPrivate, QStringLiteral("aI4fKGe1mIe+0+grXorwN1jk293EyPOvWB+q4g5wKw=="),
       false},
      {"key without padding", kPrivate, kPrivate.left(43), false},
      {"url-safe key", kPsk, QString(kPsk).replace(QLatin1Char('/'), QLatin1Char('_')), false},
      {"address with a blank", QStringLiteral("10.8.0.2/32"), QStringLiteral("10.8.0.2 /32 up"),
       false},
      {"address prefix out of range", QStringLiteral("10.8.0.2/32"), QStringLiteral("10.8.0.2/33"),
       false},
      {"endpoint host with a double quote", QStringLiteral("vpn.example.net:51820"),
       QStringLiteral("vpn\".example.net:51820"), false},
      {"endpoint without port", QStringLiteral("vpn.example.net:51820"),
       QStringLiteral("vpn.example.net"), false},
      {"dns with a dollar", QStringLiteral("9.9.9.9"), QStringLiteral("$(reboot)"), false},
      {"dns with a backslash", QStringLiteral("9.9.9.9"), QStringLiteral("a\\b"), false},
      {"allowed ip with a quote", QStringLiteral("::/0"), QStringLiteral("::/0'"), false},
      {"dns host name", QStringLiteral("9.9.9.9"), QStringLiteral("dns.example-resolver.net"),
       true},
      {"ipv6 dns", QStringLiteral("9.9.9.9"), QStringLiteral("2001:db8::53"), true},
      {"bracketed ipv6 endpoint", QStringLiteral("vpn.example.net:51820"),
       QStringLiteral("[2001:db8::1]:51820"), true},
  };
  for (const Case& c : cases) {
    QString text = base;
    // replace() does nothing when the piece is not found, and an accepted case would then pass
    // without testing its value.
    ASSERT_TRUE(text.contains(c.from)) << c.name;
    text.replace(c.from, c.to);
    if (c.exports) {
      EXPECT_EQ(RouterConfigExporter::supportedTargets(text).size(), 4) << c.name;
      continue;
    }
    EXPECT_EQ(RouterConfigExporter::supportedTargets(text), QList<T>{T::standardConf}) << c.name;
    for (T target : {T::keeneticCli, T::openWrtUci, T::mikroTikRouterOs})
      EXPECT_EQ(failureOf(text, target), unsupported) << c.name;
    EXPECT_EQ(RouterConfigExporter::exportConfig(text, T::standardConf), text) << c.name;
  }
}

TEST(ParsedWireGuardConfig, ParsesSectionsAndComparesByValue) {
  // PrivateKey keeps its last value, while Address lines add up and the empty pieces from the
  // double comma are skipped. A key counts only under its own section, so PublicKey under
  // [Interface] and DNS under [Peer] have no effect.
  const ParsedWireGuardConfig c = ParsedWireGuardConfig::parse(
      QStringLiteral("Address = 192.0.2.9/32\n"  // before any section: ignored
                     "[Interface]\nPrivateKey = old\nPrivateKey = %1\nAddress = 10.0.0.2/32,,\n"
                     "Address = fd00::2/128\nPublicKey = ignored-here\n[Peer]\nPublicKey = %2\n"
                     "Endpoint = 198.51.100.1:1\nDNS = 1.1.1.1\n")
          .arg(kPrivate, kPublic));
  EXPECT_EQ(c.privateKey, kPrivate);
  EXPECT_EQ(c.addresses,
            (QStringList{QStringLiteral("10.0.0.2/32"), QStringLiteral("fd00::2/128")}));
  EXPECT_TRUE(c.dns.isEmpty());
  EXPECT_EQ(c.publicKey, kPublic);
  // The text has no AllowedIPs, so parse() fills in both default routes.
  EXPECT_EQ(c.allowedIps, (QStringList{QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0")}));
  ParsedWireGuardConfig other = c;
  EXPECT_EQ(other, c);
  // Equal values must have equal hashes, or a hashed container would miss them.
  EXPECT_EQ(other.hash(), c.hash());
  // Same ranges in another order: the comparison treats lists as ordered.
  other.allowedIps = {QStringLiteral("::/0"), QStringLiteral("0.0.0.0/0")};
  EXPECT_NE(other, c);

  struct Missing {
    QString text;
    const char* failure;
  };
  // Values like k and a get past parse(), which asks here only that they are present; their form
  // is judged on export. A blank Endpoint counts as missing. The last text also lacks a PublicKey
  // and an Endpoint, yet the integer is reported, so numbers are read before missing fields are
  // looked for.
  const Missing missing[] = {
      {QStringLiteral(
           "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = k\nEndpoint = h:1\n"),
       "Missing [Interface] PrivateKey"},
      {QStringLiteral("[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = k\nEndpoint = h:1\n"),
       "Missing [Interface] Address"},
      {QStringLiteral("[Interface]\nPrivateKey = k\nAddress = a\n[Peer]\nEndpoint = h:1\n"),
       "Missing [Peer] PublicKey"},
      {QStringLiteral(
           "[Interface]\nPrivateKey = k\nAddress = a\n[Peer]\nPublicKey = k\nEndpoint =\n"),
       "Missing [Peer] Endpoint"},
      {QStringLiteral(
           "[Interface]\nPrivateKey = k\nAddress = a\n[Peer]\nPersistentKeepalive = 2s\n"),
       "Invalid integer value for PersistentKeepalive"},
  };
  for (const Missing& m : missing) {
    try {
      ParsedWireGuardConfig::parse(m.text);
      ADD_FAILURE() << m.failure;
    } catch (const FormatException& e) {
      EXPECT_EQ(e.message(), QString::fromUtf8(m.failure));
    }
  }
}

}  // namespace
}  // namespace qm::client::private_servers
