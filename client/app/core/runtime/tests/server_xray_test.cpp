/*
 * Pins the reading, normalising and writing of the server and xray blocks of a runtime bundle,
 * along with the protocol names used on the wire. Two constant, valid documents serve as bases.
 * Tests read them directly or through edited(), then compare the resulting values, the written
 * JSON or the error text. Reading does the normalising, so a written document must read back to an
 * equal value. The refusal tables fix exact messages and therefore also which fault is reported
 * first.
 */
#include <gtest/gtest.h>

#include "client/app/core/runtime/server_config.hpp"
#include "client/app/core/runtime/tests/test_support.hpp"
#include "client/app/core/runtime/tunnel_protocol.hpp"
#include "client/app/core/runtime/xray_config.hpp"

namespace qm::client::runtime {
namespace {

using testing::Change;
using testing::edited;
using testing::errorText;
using testing::kRemove;

// The host is a DNS name, which makes bootstrap_ips compulsory. Its mixed case shows whether
// reading lowercases it.
const Json kServer = Json::parse(R"({
  "server_id": "srv-1", "display_name": "Frankfurt 1", "host": "Edge.Example.NET",
  "port": 443, "bootstrap_ips": ["192.0.2.10"]
})");

// Four fields are in mixed case on purpose: reading lowercases server_name, short_id and
// fingerprint but leaves the uuid alone. The public key has the required 43 characters and
// includes both _ and -, the two symbols that set base64url apart from plain base64.
const Json kXray = Json::parse(R"({
  "uuid": "0F8E3A4B-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "flow": "xtls-rprx-vision",
  "security": "reality", "server_name": "www.Example.com",
  "public_key": "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-Z", "short_id": "0A1b",
  "fingerprint": "Chrome"
})");

// Wire names are matched as they are, with no trimming or change of case.
TEST(TunnelProtocolTest, WireNamesAreExact) {
  EXPECT_EQ(TunnelProtocol::fromWire(u"xray.reality").value(), TunnelProtocol::xrayReality);
  EXPECT_EQ(TunnelProtocol::fromWire(u"amneziawg").value(), TunnelProtocol::amneziawg);
  // "awg" is the key of the config block in a bundle, not a protocol name, so it is refused like
  // the misspelt forms.
  for (auto wire : {u"Xray.Reality", u" xray.reality", u"awg", u""}) {
    EXPECT_EQ(errorText(TunnelProtocol::fromWire(wire)), "Unknown tunnel protocol");
  }
  // The text form gives the type and enumerator, not the wire name, so it cannot be written into a
  // bundle and read back.
  EXPECT_EQ(TunnelProtocol(TunnelProtocol::amneziawg).toString(),
            QStringLiteral("TunnelProtocol.amneziawg"));
}

// Covers the forms that reading must bring to one value: letter case, surrounding white space and
// repeated addresses.
TEST(ServerConfigTest, ReadsNormalisesAndWritesBack) {
  const auto c = ServerConfig::fromJson(kServer);
  ASSERT_TRUE(c) << errorText(c);
  EXPECT_EQ(c->host(), QStringLiteral("edge.example.net"));
  EXPECT_EQ(c->toString(), QStringLiteral("ServerConfig(srv-1, edge.example.net:443)"));
  // Placeholders inside the values are printed as they are.
  const auto marked = ServerConfig::fromJson(edited(kServer, {"/server_id", R"("srv%1x")"}));
  ASSERT_TRUE(marked) << errorText(marked);
  // Chained QString::arg calls would take the %1 inside the id for a placeholder and replace it
  // with a later value. This check keeps toString from being built that way.
  EXPECT_EQ(marked->toString(), QStringLiteral("ServerConfig(srv%1x, edge.example.net:443)"));
  EXPECT_EQ(c->toJson().dump(),
            R"({"server_id":"srv-1","display_name":"Frankfurt 1","host":"edge.example.net",)"
            R"("port":443,"bootstrap_ips":["192.0.2.10"]})");
  // Reading normalised text again must change nothing, or configs would drift with each save.
  EXPECT_EQ(ServerConfig::fromJson(c->toJson()).value(), *c);

  // The byte order mark is trimmed like any white space.
  const auto bom = ServerConfig::fromJson(
      edited(kServer, {"/server_id", "\"\\ufeffsrv-1\\u3000\\ufeff\""}));
  ASSERT_TRUE(bom) << errorText(bom);
  // The doubled backslashes in the C++ literal reach the JSON parser as escapes, so the id has a
  // byte order mark in front and an ideographic space plus another mark behind. All three are
  // removed.
  EXPECT_EQ(bom->serverId(), QStringLiteral("srv-1"));
  // Equality holds although the inputs differed, so the model stores the trimmed id and not the
  // received text.
  EXPECT_EQ(*bom, *c);

  // An IP literal host needs no bootstrap list, and none is written.
  const auto ip = ServerConfig::fromJson(
      edited(kServer, {{"/host", R"("2001:DB8::1")"}, {"/bootstrap_ips", kRemove}}));
  ASSERT_TRUE(ip) << errorText(ip);
  // IPv6 literals are lowercased just like host names.
  EXPECT_EQ(ip->host(), QStringLiteral("2001:db8::1"));
  EXPECT_FALSE(ip->toJson().contains("bootstrap_ips"));

  // Twenty copies of one address, one in upper case, give one entry.
  Json many = Json::array();
  // Twenty entries are more than the 16 allowed, yet the list is accepted, so the limit applies
  // after duplicates are dropped. The entry at index 7 differs only in case and must be lowercased
  // before it is compared.
  for (int i = 0; i < 20; ++i) many.push_back(i == 7 ? "FD00::A" : "fd00::a");
  auto withMany = kServer;
  withMany["bootstrap_ips"] = many;
  EXPECT_EQ(ServerConfig::fromJson(withMany)->bootstrapIps(), QList<QString>{"fd00::a"});
}

// Each row makes a single change to kServer. A value of the wrong type, such as 42, is reported as
// required, just like a missing one, whereas a text of spaces is trimmed to nothing and fails the
// length rule. Port 443.0 is refused because a JSON number with a fraction part is not an integer,
// even when the fraction is zero.
TEST(ServerConfigTest, RefusesWithExactMessages) {
  struct Case {
    Change change;
    const char* message;
  } cases[] = {
      {{"/server_id", R"("   ")"}, "server.server_id must be 1-128 characters"},
      {{"/server_id", "42"}, "server.server_id is required"},
      {{"/server_id", kRemove}, "server.server_id is required"},
      {{"/server_id", R"("srv\n")"}, "server.server_id must be a single-line string"},
      {{"/display_name", "null"}, "server.display_name is required"},
      {{"/host", R"("[::1]")"}, "server.host must be a hostname or IP literal"},
      {{"/host", R"("user@edge.example")"}, "server.host must be a hostname or IP literal"},
      {{"/host", R"("edge example")"}, "server.host must be a hostname or IP literal"},
      {{"/host", R"("edge.example.")"}, "server.host must be a valid DNS hostname"},
      {{"/host", R"("edge_1.example")"}, "server.host must be a valid DNS hostname"},
      {{"/port", "0"}, "server.port must be an integer between 1 and 65535"},
      {{"/port", "443.0"}, "server.port must be an integer between 1 and 65535"},
      {{"/port", "65536"}, "server.port must be an integer between 1 and 65535"},
      {{"/bootstrap_ips", R"("192.0.2.1")"}, "server.bootstrap_ips must be a list"},
      {{"/bootstrap_ips", R"(["edge.example"])"},
       "server.bootstrap_ips entries must be IPv4 or IPv6 literals"},
      {{"/bootstrap_ips", R"([5])"}, "server.bootstrap_ips entry is required"},
      {{"/bootstrap_ips", "[]"},
       "server.bootstrap_ips is required when server.host is a DNS hostname"},
  };
  for (const auto& c : cases) {
    // A removed field has a null value pointer, which must not be streamed as text, so a fixed
    // word is printed instead.
    EXPECT_EQ(errorText(ServerConfig::fromJson(edited(kServer, c.change))), c.message)
        << c.change.path << " = " << (c.change.value ? c.change.value : "<removed>");
  }

  Json seventeen = Json::array();
  for (int i = 1; i <= 17; ++i) seventeen.push_back("192.0.2." + std::to_string(i));
  auto withSeventeen = kServer;
  withSeventeen["bootstrap_ips"] = seventeen;
  EXPECT_EQ(errorText(ServerConfig::fromJson(withSeventeen)),
            "server.bootstrap_ips exceeds 16 entries");
}

// Checks the plain TCP form field by field, then sends other transports and options through the
// round trip.
TEST(XrayConfigTest, ReadsTcpAndWritesItBack) {
  const auto c = XrayConfig::fromJson(kXray);
  ASSERT_TRUE(c) << errorText(c);
  EXPECT_EQ(c->uuid(), QStringLiteral("0F8E3A4B-1c2d-4e5f-8a9b-0c1d2e3f4a5b"));  // case kept
  EXPECT_EQ(c->serverName(), QStringLiteral("www.example.com"));
  EXPECT_EQ(c->shortId(), QStringLiteral("0a1b"));
  EXPECT_EQ(c->fingerprint(), QStringLiteral("chrome"));
  // The exact text fixes the field order and shows that options which were not given are left out
  // rather than written as null.
  EXPECT_EQ(c->toJson().dump(),
            R"({"uuid":"0F8E3A4B-1c2d-4e5f-8a9b-0c1d2e3f4a5b","flow":"xtls-rprx-vision",)"
            R"("security":"reality","server_name":"www.example.com",)"
            R"("public_key":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-Z","short_id":"0a1b",)"
            R"("fingerprint":"chrome"})");

  // Written back forms read to equal values, for every transport and option.
  const Json variants[] = {
      edited(kXray, {{"/transport", R"("RAW")"}, {"/short_id", R"("")"}}),
      edited(kXray, {{"/transport", R"({"network":"xhttp","path":"/x"})"}, {"/flow", R"("")"}}),
      edited(kXray,
             {{"/transport", R"({"network":"grpc","service_name":"Svc.1","multi_mode":true})"},
              {"/flow", R"("")"}}),
      edited(kXray, {{"/alpn", R"(["H2","http/1.1","h2"])"},
                     {"/spider_x", R"(" /a ")"},
                     {"/fragment", R"({"packets":"tlshello","length":"1460-1460","interval":"0"})"},
                     {"/transport", R"({"network":"raw"})"}}),
  };
  // Writing may shorten a document, so the test compares models and hashes, not JSON. Variants 1
  // and 2 set an empty flow because xhttp and grpc are refused without it.
  for (const Json& v : variants) {
    const auto x = XrayConfig::fromJson(v);
    ASSERT_TRUE(x) << errorText(x) << v.dump();
    const auto again = XrayConfig::fromJson(x->toJson());
    ASSERT_TRUE(again) << errorText(again);
    EXPECT_EQ(*again, *x) << x->toJson().dump();
    EXPECT_EQ(again->hash(), x->hash());
  }
  const auto raw = XrayConfig::fromJson(variants[0]);
  // "RAW" is accepted in any case as the plain transport, which is also what a missing field
  // means, so nothing is written for it.
  EXPECT_FALSE(raw->toJson().contains("transport"));
  // An empty short_id is written all the same, because reading demands the field. Leaving it out
  // would make the written form unreadable.
  EXPECT_EQ(raw->toJson()["short_id"], "");
  const auto xhttp = XrayConfig::fromJson(variants[1]);
  // The variant gives no mode, so "packet-up" is the default that reading fills in.
  EXPECT_EQ(xhttp->transport().mode(), QStringLiteral("packet-up"));
  // The input ["H2","http/1.1","h2"] is lowercased first, so the last entry repeats the first and
  // is dropped while the original order is kept.
  EXPECT_EQ(XrayConfig::fromJson(variants[3])->alpn(), (QList<QString>{"h2", "http/1.1"}));
}

// Fixes which rule speaks first as well as the wording. Here kXray is the base, so a row that
// switches to xhttp or grpc must also clear the flow unless the flow is the fault under test.
TEST(XrayConfigTest, RefusesWithExactMessages) {
  struct Case {
    std::initializer_list<Change> changes;
    const char* message;
  };
  // Fragment ranges meet several rules in turn. "1000-14600" is ten characters and too long, while
  // "1460-1460" with nine passes. "0100-200" has a leading zero and is not canonical. "0-10"
  // starts too low for a length, though an interval of "0" is allowed, and "20-10" runs backwards.
  // Nine copies of "h2" exceed the alpn limit of 8 because entries are counted before duplicates
  // are dropped, the opposite of bootstrap_ips.
  const Case cases[] = {
      {{{"/transport", R"("quic")"}}, "xray.transport is unsupported"},
      {{{"/transport", "5"}}, "xray.transport must be a string or object"},
      {{{"/transport", R"("a b")"}}, "xray.transport must be a safe token"},
      {{{"/transport", R"({"network":"ws"})"}}, "xray.transport.network is unsupported"},
      {{{"/transport", R"({})"}}, "xray.transport.network is required"},
      {{{"/transport", R"({"network":"xhttp","mode":"auto","path":"/x"})"}},
       "xray.transport.mode is unsupported"},
      {{{"/transport", R"({"network":"xhttp"})"}}, "xray.transport.path is required"},
      {{{"/transport", R"({"network":"xhttp","path":"//x"})"}},
       "xray.transport.path must be a safe absolute path"},
      {{{"/transport", R"({"network":"xhttp","path":"/a b"})"}},
       "xray.transport.path must be a safe absolute path"},
      {{{"/transport", R"({"network":"grpc","service_name":"a/b"})"}},
       "xray.transport.service_name must be a safe token"},
      // xhttp and grpc need a flow key holding exactly the empty text.
      {{{"/transport", R"({"network":"xhttp","path":"/x"})"}, {"/flow", kRemove}},
       "xray.flow must be empty for xhttp"},
      {{{"/transport", R"({"network":"grpc","service_name":"s"})"}, {"/flow", R"(" ")"}},
       "xray.flow must be empty for grpc"},
      {{{"/flow", R"("   ")"}}, "xray.flow is required"},
      {{{"/flow", R"("xtls-rprx-direct")"}}, "xray.flow must be \"xtls-rprx-vision\""},
      {{{"/fragment", R"([])"}}, "xray.fragment must be an object"},
      {{{"/fragment", R"({"packets":"1-3","length":"1","interval":"1","x":null})"}},
       "xray.fragment contains unsupported fields"},
      {{{"/fragment", R"({"packets":"1-3","length":" 1","interval":"1"})"}},
       "xray.fragment.length is invalid"},
      {{{"/fragment", R"({"packets":"1-3","interval":"1"})"}}, "xray.fragment.length is required"},
      {{{"/fragment", R"({"packets":"2","length":"1","interval":"1"})"}},
       "xray.fragment.packets must be \"tlshello\" or \"1-3\""},
      {{{"/fragment", R"({"packets":"1-3","length":"0100-200","interval":"1"})"}},
       "xray.fragment.length must be a canonical integer or range"},
      {{{"/fragment", R"({"packets":"1-3","length":"1000-14600","interval":"1"})"}},
       "xray.fragment.length exceeds maximum length"},
      {{{"/fragment", R"({"packets":"1-3","length":"0-10","interval":"1"})"}},
       "xray.fragment.length is out of bounds"},
      {{{"/fragment", R"({"packets":"1-3","length":"10","interval":"20-10"})"}},
       "xray.fragment.interval is out of bounds"},
      {{{"/transport", R"({"network":"xhttp","path":"/x"})"},
        {"/flow", R"("")"},
        {"/fragment", R"({"packets":"1-3","length":"10","interval":"1"})"}},
       "xray.fragment requires tcp transport with xtls-rprx-vision flow"},
      {{{"/security", R"("Reality")"}}, "xray.security must be \"reality\""},
      {{{"/security", kRemove}}, "xray.security is required"},
      {{{"/uuid", R"("0f8e3a4b1c2d4e5f8a9b0c1d2e3f4a5b")"}}, "xray.uuid must be a UUID"},
      {{{"/uuid", R"("0f8e3a4b-1c2d-4e5f-8a9b-0c1d2e3f4a5b\t")"}},
       "xray.uuid must be a single-line string"},
      {{{"/server_name", R"("localhost")"}}, "xray.server_name must be a valid DNS hostname"},
      {{{"/server_name", R"("192.0.2.1")"}}, "xray.server_name must be a valid DNS hostname"},
      {{{"/server_name", R"(".example.com")"}}, "xray.server_name must be a valid DNS hostname"},
      {{{"/public_key", R"("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123+/Z")"}},
       "xray.public_key must be a 43-character base64url X25519 public key"},
      {{{"/short_id", "null"}}, "xray.short_id is required"},
      {{{"/short_id", R"("abc")"}},
       "xray.short_id must be an even-length 2-16 character hex string"},
      {{{"/short_id", R"("zz")"}},
       "xray.short_id must be an even-length 2-16 character hex string"},
      {{{"/fingerprint", R"("opera")"}}, "xray.fingerprint is not an allowed TLS fingerprint"},
      {{{"/alpn", R"("h2")"}}, "xray.alpn must be a list of strings"},
      {{{"/alpn", R"(["h2","h2","h2","h2","h2","h2","h2","h2","h2"])"}},
       "xray.alpn must not exceed 8 entries"},
      {{{"/alpn", R"([2])"}}, "xray.alpn entries must be strings"},
      {{{"/alpn", R"([" "])"}}, "xray.alpn entries must be non-empty single-line strings"},
      {{{"/alpn", R"(["h3"])"}}, "xray.alpn contains an unsupported value"},
      {{{"/spider_x", "7"}}, "xray.spider_x must be a string"},
      {{{"/spider_x", R"(" ")"}}, "xray.spider_x must be 1-256 characters"},
      {{{"/spider_x", R"("path")"}}, "xray.spider_x must be a single-line absolute path"},
  };
  for (const auto& c : cases) {
    // The base stays unchanged between rows, so a row's result does not depend on those before it.
    // Several rows share a path, and the expected message tells them apart in a failure.
    EXPECT_EQ(errorText(XrayConfig::fromJson(edited(kXray, c.changes))), c.message)
        << c.changes.begin()->path;
  }
}

}  // namespace
}  // namespace qm::client::runtime
