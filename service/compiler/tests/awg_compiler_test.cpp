/*
 * Checks the texts made from an AmneziaWG runtime configuration: the quick-config form, the UAPI
 * form, the outbound settings JSON and the tunnel name. Tests that need a whole configuration
 * start from inProcessAWG(), which builds on the shared fixtures, and change one thing at a time
 * on their own copy. They then compare the full text where order matters, a fragment where only
 * one line matters, or the error text. errorText() gives an empty string for a success, so an
 * expected "" means that the call must succeed.
 */
#include "service/compiler/awg_compiler.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/crypto.hpp"
#include "compiler_fixtures.hpp"
#include "service/runtime/runtime_mapping.hpp"

namespace qm::compiler {
namespace {

using namespace qm::compiler::test;
using desktopruntime::ValidatedRuntimeConfig;

// The UAPI form writes keys in hex, so a 32-byte key whose bytes are all 01 is expected as
// repeat("01", 32), which is 64 digits. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The in-process lane: a full tunnel on the AmneziaWG device.
RuntimeConfig inProcessAWG() {
  // baseConfig() supplies port 443 and MTU 1400. Both are replaced here, and the expected texts
  // below rely on 51820 and 1280.
  RuntimeConfig cfg = baseConfig("amneziawg");
  cfg.Server.Port = 51820;
  cfg.Policy.MTU = 1280;
  cfg.AWG = validAWG();
  // validAWG() sets no instruction string. This one gives both text forms a line to show, and the
  // "no instruction strings" case clears it again.
  cfg.AWG->I1 = "<t>";
  return cfg;
}

TEST(AWGQuickConfig, WritesEveryDeviceFieldInOrderAndThePeer) {
  // The text is compared as a whole, so a moved, missing or extra line fails. A pair with equal
  // ends shrinks to one number: RekeyTimeout {5, 5} is written as 5, while RekeyAfterTime {100,
  // 120} stays 100-120. No PresharedKey line is expected because the fixture sets no such key.
  const std::string want =
      "[Interface]\n"
      "PrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n"
      "Jc = 3\n"
      "HeaderProtectionKey = AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=\n"
      "RandomTrailers = on\n"
      "DisableCookies = off\n"
      "Jmin = 40\n"
      "Jmax = 70\n"
      "ContentPaddingAddition = 0-16\n"
      "RekeyAfterTime = 100-120\n"
      "RekeyTimeout = 5\n"
      "RejectAfterTime = 180\n"
      "KeepaliveTimeout = 10\n"
      "MaxHandshakeAttempts = 1-20\n"
      "H1 = 100-199\n"
      "H2 = 200-299\n"
      "H3 = 300-399\n"
      "H4 = 400-499\n"
      "S1 = 20\n"
      "S2 = 30\n"
      "S3 = 40\n"
      "S4 = 16\n"
      "I1 = <t>\n"
      "Address = 10.8.0.2/32\n"
      "DNS = 10.8.0.1\n"
      "MTU = 1280\n"
      "\n"
      "[Peer]\n"
      "PublicKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\n"
      "AllowedIPs = 0.0.0.0/0\n"
      "Endpoint = 198.51.100.7:51820\n"
      "PersistentKeepalive = 25\n";
  EXPECT_EQ(RenderAWGQuick(inProcessAWG()), want);
}

TEST(AWGUAPI, WritesHexKeysCanonicalEndpointAndAllowedIPs) {
  const RuntimeConfig cfg = inProcessAWG();
  const std::string want = "private_key=" + repeat("01", 32) +
                           "\n"
                           "jc=3\n"
                           "header_protection_key=" +
                           repeat("03", 32) +
                           "\n"
                           "random_trailers=true\n"
                           "disable_cookies=false\n"
                           "jmin=40\n"
                           "jmax=70\n"
                           "content_padding_addition=0-16\n"
                           "rekey_after_time=100-120\n"
                           "rekey_timeout=5\n"
                           "reject_after_time=180\n"
                           "keepalive_timeout=10\n"
                           "max_handshake_attempts=1-20\n"
                           "h1=100-199\n"
                           "h2=200-299\n"
                           "h3=300-399\n"
                           "h4=400-499\n"
                           "s1=20\n"
                           "s2=30\n"
                           "s3=40\n"
                           "s4=16\n"
                           "i1=<t>\n"
                           "replace_peers=true\n"
                           "public_key=" +
                           repeat("02", 32) +
                           "\n"
                           "endpoint=[2001:db8::1]:51820\n"
                           "persistent_keepalive_interval=25\n"
                           "replace_allowed_ips=true\n"
                           "allowed_ip=0.0.0.0/0\n"
                           "allowed_ip=10.0.0.0/8\n";
  // The endpoint is written canonically: the IPv6 literal compressed and in
  // lower case, in brackets.
  auto uapi = AWGUAPI(cfg.AWG, "[2001:DB8:0::1]:51820", {"0.0.0.0/0", "10.0.0.0/8"});
  // A failed result holds no value, so the test has to stop here and not go on to the dereference
  // below.
  ASSERT_TRUE(uapi) << errorText(uapi);
  EXPECT_EQ(*uapi, want);
}

// Anything but exactly two numbers gives an empty string instead of a guess from the numbers
// present. The field writers depend on this: a RekeyTimeout of {5} ends up as an empty value, and
// its quick-config line disappears.
TEST(AWGRange, PairsOnlyAndEqualEndsAsOneNumber) {
  EXPECT_EQ(awgRange({25, 25}), "25");
  EXPECT_EQ(awgRange({10, 20}), "10-20");
  EXPECT_EQ(awgRange({10}), "");
  EXPECT_EQ(awgRange({1, 2, 3}), "");
  EXPECT_EQ(awgRange({}), "");
}

// Optional device settings show up in both forms or in neither.
TEST(AWGDeviceFields, OptionalSettingsAgreeInBothForms) {
  // The "Has" lists hold texts that must occur and the "Lacks" lists texts that must not. A null
  // change keeps the base configuration, as the last case does.
  struct Case {
    const char* name;
    Mutation change;
    std::vector<std::string> quickHas, quickLacks, uapiHas, uapiLacks;
  };
  const std::vector<Case> cases = {
      {"jmin and jmax both zero",
       [](RuntimeConfig& c) {
         // Jmin and Jmax are left out only when both are zero, whereas Jc is written even as 0.
         // The test after this one covers a pair with a single zero.
         c.AWG->Jc = 0;
         c.AWG->Jmin = 0;
         c.AWG->Jmax = 0;
       },
       {"Jc = 0\n"},
       {"Jmin", "Jmax"},
       {"jc=0\n"},
       {"jmin", "jmax"}},
      {"flags off",
       [](RuntimeConfig& c) {
         // Both flags are the reverse of the fixture's. A flag that is off is still written out,
         // as "off" in the quick form and "false" in the UAPI form, so a default on the reading
         // side never decides.
         c.AWG->RandomTrailers = false;
         c.AWG->DisableCookies = true;
       },
       {"RandomTrailers = off\n", "DisableCookies = on\n"},
       {},
       {"random_trailers=false\n", "disable_cookies=true\n"},
       {}},
      {"no instruction strings",
       [](RuntimeConfig& c) { c.AWG->I1.clear(); },
       {},
       {"I1", "I2", "I3", "I4", "I5"},
       {},
       {"i1=", "i2=", "i3=", "i4=", "i5="}},
      {"preshared key",
       [](RuntimeConfig& c) { c.AWG->PresharedKey = kKey3; },
       {"PresharedKey = AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=\n"},
       {},
       {"preshared_key=" + repeat("03", 32) + "\n"},
       {}},
      {"no preshared key", nullptr, {}, {"PresharedKey"}, {}, {"preshared_key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RuntimeConfig cfg = mutated(inProcessAWG(), c.change);
    const std::string quick = RenderAWGQuick(cfg);
    // The endpoint and the allowed list are fixed valid values, because these cases look only at
    // device fields and the preshared key.
    auto uapi = AWGUAPI(cfg.AWG, "198.51.100.7:51820", {"0.0.0.0/0"});
    ASSERT_TRUE(uapi) << errorText(uapi);
    for (const auto& s : c.quickHas) EXPECT_NE(quick.find(s), std::string::npos) << s;
    // This is a plain substring search over the whole text, so a listed name must not turn up
    // inside a key or another value either. Keep that in mind when changing fixture keys.
    for (const auto& s : c.quickLacks) EXPECT_EQ(quick.find(s), std::string::npos) << s;
    for (const auto& s : c.uapiHas) EXPECT_NE(uapi->find(s), std::string::npos) << s;
    for (const auto& s : c.uapiLacks) EXPECT_EQ(uapi->find(s), std::string::npos) << s;
  }
}

// The device block refuses these values, so only the field list and the
// quick-config text can show them.
TEST(AWGDeviceFields, ValuesTheBlockRefusesAreWrittenByTheRule) {
  RuntimeConfig cfg = inProcessAWG();
  // One zero does not drop the pair. With 0 and 50 both lines must appear, next to each other and
  // in this order.
  cfg.AWG->Jmin = 0;
  cfg.AWG->Jmax = 50;
  // A single number is not a pair, so its rendered value is empty. The field list still carries
  // the key, while the quick-config text has no line for it.
  cfg.AWG->RekeyTimeout = {5};
  const std::string quick = RenderAWGQuick(cfg);
  EXPECT_NE(quick.find("Jmin = 0\nJmax = 50\n"), std::string::npos);
  EXPECT_EQ(quick.find("RekeyTimeout"), std::string::npos);
  const auto fields = awgDeviceFields(*cfg.AWG);
  // Returns a marker for an absent key, so that a field present with an empty value can be told
  // from a field that is not in the list at all.
  const auto value = [&](std::string_view key) {
    for (const auto& f : fields) {
      if (f.UAPIKey == key) return f.Value;
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(value("jmin"), "0");
  EXPECT_EQ(value("rekey_timeout"), "");
}

TEST(AWGQuickConfig, NoDNSLineWithoutDNSServers) {
  RuntimeConfig cfg = inProcessAWG();
  cfg.AWG->DNS.clear();
  EXPECT_EQ(RenderAWGQuick(cfg).find("DNS ="), std::string::npos);
}

TEST(AWGCompile, NamesTheTunnelAndPicksTheEndpoint) {
  auto compiled = AWGCompiler{}.Compile(inProcessAWG());
  ASSERT_TRUE(compiled) << errorText(compiled);
  // The server ID already is a valid tunnel name, so it is used unchanged; the service name is a
  // fixed prefix, "$" and that same name.
  EXPECT_EQ(compiled->TunnelName, "de-fra-01");
  EXPECT_EQ(compiled->ServiceName, "AmneziaWGTunnel$de-fra-01");
  EXPECT_EQ(compiled->BootstrapIP, "198.51.100.7");
  EXPECT_EQ(compiled->WGQuick, RenderAWGQuick(inProcessAWG()));

  RuntimeConfig v6 = inProcessAWG();
  // An IPv6 address has colons of its own, so it needs brackets before the port is added:
  // 2001:db8::1 with port 51820 becomes [2001:db8::1]:51820.
  v6.Server.BootstrapIPs = {"2001:db8::1"};
  EXPECT_EQ(awgEndpoint(v6), "[2001:db8::1]:51820");

  RuntimeConfig byName = inProcessAWG();
  // Without bootstrap addresses the host name takes their place, both in BootstrapIP and in the
  // Endpoint line. The quick-config form can carry a name, whereas AWGUAPI refuses one, as the
  // "host name endpoint" case shows.
  byName.Server.BootstrapIPs.clear();
  compiled = AWGCompiler{}.Compile(byName);
  ASSERT_TRUE(compiled) << errorText(compiled);
  EXPECT_EQ(compiled->BootstrapIP, "vpn.example.net");
  EXPECT_NE(compiled->WGQuick.find("Endpoint = vpn.example.net:51820\n"), std::string::npos);
}

TEST(AWGCompile, ReturnsTheValidationErrorUnchanged) {
  RuntimeConfig cfg = inProcessAWG();
  // 100 is below the lower limit of 576. The full validation sentence must come through, not the
  // short "awg_config_invalid" that AWGUAPI gives for a bad block.
  cfg.Policy.MTU = 100;
  EXPECT_EQ(errorText(AWGCompiler{}.Compile(cfg)), "policy mtu must be between 576 and 9000");
}

TEST(AWGCompile, AValidatedConfigurationSkipsOnlyTheRepeatedValidation) {
  auto validated = ValidatedRuntimeConfig::validate(inProcessAWG());
  ASSERT_TRUE(validated) << errorText(validated);
  auto fast = AWGCompiler{}.Compile(*validated);
  auto plain = AWGCompiler{}.Compile(inProcessAWG());
  ASSERT_TRUE(fast && plain) << errorText(fast) << errorText(plain);
  // Skipping the repeated check must not change the outcome, so all compiled fields are compared
  // with those from the plain configuration.
  EXPECT_EQ(*fast, *plain);

  // Validated for another engine: that proof says nothing about this one.
  auto xray = ValidatedRuntimeConfig::validate(legacyXray());
  ASSERT_TRUE(xray) << errorText(xray);
  // The expected error is taken from the plain configuration, so this test does not fix its
  // wording. The check for a non-empty text matters, since two successes would also compare equal.
  const auto want = errorText(AWGCompiler{}.Compile(legacyXray()));
  EXPECT_NE(want, "");
  EXPECT_EQ(errorText(AWGCompiler{}.Compile(*xray)), want);

  // The source of a move is validated again.
  const ValidatedRuntimeConfig taken = std::move(*validated);
  // config() now returns whatever the move left behind. A mark that stayed set on the source would
  // let those leftovers skip validation, so compiling the source must fail with the same error as
  // compiling its values as a plain configuration.
  const RuntimeConfig& rest = validated->config();  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(errorText(AWGCompiler{}.Compile(*validated)), errorText(AWGCompiler{}.Compile(rest)));
  EXPECT_NE(errorText(AWGCompiler{}.Compile(rest)), "");
  // The target of the move received the values, so it must still compile without an error.
  EXPECT_EQ(errorText(AWGCompiler{}.Compile(taken)), "");
}

TEST(AWGCompile, ASelfMovedValidatedConfigurationKeepsItsValues) {
  auto validated = ValidatedRuntimeConfig::validate(inProcessAWG());
  ASSERT_TRUE(validated) << errorText(validated);
  // The reference makes source and target one object. A move assignment that resets its source
  // without noticing this would wipe the values it has just stored.
  ValidatedRuntimeConfig& self = *validated;
  self = std::move(*validated);  // NOLINT(clang-diagnostic-self-move)
  // Whatever the mark says, it must still describe the values held.
  EXPECT_TRUE(self.validated());
  EXPECT_EQ(self.config(), inProcessAWG());
  EXPECT_EQ(errorText(AWGCompiler{}.Compile(self)),
            errorText(AWGCompiler{}.Compile(self.config())));
}

TEST(AWGUAPI, Refusals) {
  struct Case {
    const char* name;
    // Optional because the block in a runtime configuration can be absent. The first case passes
    // no block and expects an ordinary error.
    std::optional<AWGConfig> awg;
    std::string endpoint;
    std::vector<std::string> allowed;
  };
  AWGConfig invalid = validAWG();
  invalid.PrivateKey = "not a key";
  const std::vector<std::string> all = {"0.0.0.0/0"};
  // Each row has one fault and is otherwise valid, because all of them give the same error and the
  // text cannot tell which rule refused. For example, 65536 is one more than 16 bits can hold, and
  // without brackets the last colon of 2001:db8::1:51820 does not clearly start a port.
  const std::vector<Case> cases = {
      {"no block", std::nullopt, "198.51.100.7:51820", all},
      {"block that fails validation", invalid, "198.51.100.7:51820", all},
      {"host name endpoint", validAWG(), "vpn.example.net:51820", all},
      {"port 0", validAWG(), "198.51.100.7:0", all},
      {"port beyond 16 bits", validAWG(), "198.51.100.7:65536", all},
      {"no port", validAWG(), "198.51.100.7", all},
      {"unspecified IPv4", validAWG(), "0.0.0.0:51820", all},
      {"unspecified IPv6", validAWG(), "[::]:51820", all},
      {"IPv4 in brackets", validAWG(), "[198.51.100.7]:51820", all},
      {"IPv6 without brackets", validAWG(), "2001:db8::1:51820", all},
      {"empty allowed list", validAWG(), "198.51.100.7:51820", {}},
      {"allowed entry without length", validAWG(), "198.51.100.7:51820", {"10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(AWGUAPI(c.awg, c.endpoint, c.allowed)), "awg_config_invalid");
  }
}

TEST(AWGOutboundSettingsUAPI, BindAddressAndMTUChecks) {
  struct Case {
    const char* name;
    std::string bind;
    std::string endpoint;
    std::int64_t mtu;
    const char* want;
  };
  // An empty want means success. A bind address has to be a usable IPv4 unicast address, and with
  // one set the endpoint may not be IPv6, though the same endpoint passes without a bind. The MTU
  // limits are inclusive: 576 and 9000 pass, 575 and 9001 fail.
  const std::vector<Case> cases = {
      {"private bind address", "192.168.1.20", "198.51.100.7:51820", 1280, ""},
      {"no bind address, IPv6 endpoint", "", "[2001:db8::1]:51820", 1280, ""},
      {"loopback bind", "127.0.0.1", "198.51.100.7:51820", 1280, "awg_bind_invalid"},
      {"unspecified bind", "0.0.0.0", "198.51.100.7:51820", 1280, "awg_bind_invalid"},
      {"link-local bind", "169.254.10.1", "198.51.100.7:51820", 1280, "awg_bind_invalid"},
      {"multicast bind", "224.0.0.1", "198.51.100.7:51820", 1280, "awg_bind_invalid"},
      {"broadcast bind", "255.255.255.255", "198.51.100.7:51820", 1280, "awg_bind_invalid"},
      {"IPv6 bind", "2001:db8::2", "198.51.100.7:51820", 1280, "awg_bind_invalid"},
      {"IPv6 endpoint beside a bind", "192.168.1.20", "[2001:db8::1]:51820", 1280,
       "awg_bind_invalid"},
      {"MTU 575", "", "198.51.100.7:51820", 575, "awg_config_invalid"},
      {"MTU 576", "", "198.51.100.7:51820", 576, ""},
      {"MTU 9000", "", "198.51.100.7:51820", 9000, ""},
      {"MTU 9001", "", "198.51.100.7:51820", 9001, "awg_config_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AWGOutboundSettings s{.BindIP = c.bind,
                          .AWG = validAWG(),
                          .Endpoint = c.endpoint,
                          .MTU = c.mtu,
                          .AllowedIPs = {"0.0.0.0/0"}};
    EXPECT_EQ(errorText(s.UAPI()), c.want);
  }
}

// A key whose last character carries bits beyond the 32 bytes is accepted
// by validation, so the compiler must decode it the same way.
TEST(AWGOutboundSettingsUAPI, AKeyWithStrayLastBitsValidatesAndCompiles) {
  AWGConfig awg = validAWG();
  awg.PrivateKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF=";
  awg.PublicKey = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgJ=";
  awg.HeaderProtectionKey = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwN=";
  ASSERT_TRUE(awg.Validate()) << awg.Validate().error().text();
  AWGOutboundSettings s{.BindIP = "",
                        .AWG = awg,
                        .Endpoint = "198.51.100.7:51820",
                        .MTU = 1280,
                        .AllowedIPs = {"0.0.0.0/0"}};
  auto uapi = s.UAPI();
  ASSERT_TRUE(uapi) << errorText(uapi);
  // The expected hex is the same as for the unaltered fixture keys, so the spare bits must be
  // dropped and not spill into the key.
  EXPECT_NE(uapi->find("private_key=" + repeat("01", 32) + "\n"), std::string::npos);
  EXPECT_NE(uapi->find("public_key=" + repeat("02", 32) + "\n"), std::string::npos);
  EXPECT_NE(uapi->find("header_protection_key=" + repeat("03", 32) + "\n"), std::string::npos);
}

TEST(AWGOutboundSettings, KeepsItsFieldOrderAndLeavesOutAnEmptyBind) {
  AWGOutboundSettings s = awgOutboundSettings(inProcessAWG());
  EXPECT_EQ(s.Endpoint, "198.51.100.7:51820");
  EXPECT_EQ(s.MTU, 1280);
  EXPECT_EQ(s.AllowedIPs, std::vector<std::string>{"0.0.0.0/0"});
  const std::string awg = inProcessAWG().AWG->MarshalJSON();
  // Compared as text because member order is part of what is checked. The inner block comes from
  // its own MarshalJSON(), so this test covers only the outer members.
  EXPECT_EQ(s.MarshalJSON(), "{\"awg\":" + awg +
                                 ",\"endpoint\":\"198.51.100.7:51820\",\"mtu\":1280," +
                                 "\"allowed_ips\":[\"0.0.0.0/0\"]}");
  // With a bind address set, bind_ip comes first; while it was empty, the member was missing
  // altogether and not written as "".
  s.BindIP = "192.168.1.20";
  EXPECT_TRUE(s.MarshalJSON().starts_with("{\"bind_ip\":\"192.168.1.20\",\"awg\":{"));
}

TEST(OfficialAWGTunnelName, ValidIDsStayAndOthersGetAReadablePartAndADigest) {
  struct Case {
    std::string id;
    std::string want;
  };
  // Surrounding white space is trimmed before the ID is judged. "CON" has only allowed characters
  // but is a reserved device name, so it gets a digest too. When no readable part is left, as for
  // "" or "***", the word "server" stands in. The two-byte letter after "Z" gives one "-", while
  // the two spaces give two.
  const std::vector<Case> cases = {
      {"de-fra-01", "de-fra-01"},
      {" de-fra-01\t", "de-fra-01"},
      {" de fra 01 ", "qm-de-fra-01-afbf18b3a1"},
      {"", "qm-server-e3b0c44298"},
      {"CON", "qm-CON-a3dbc4b644"},
      {std::string(40, 'a'), "qm-" + std::string(18, 'a') + "-" +
                                 qm::crypto::sha256Hex(std::string(40, 'a')).substr(0, 10)},
      // Leading disallowed characters vanish, each later one becomes "-",
      // and "." and "-" are trimmed after the cut to 18 bytes.
      {"\xff\xffZ\xc3\xbcrich  1",
       "qm-Z-rich--1-" + qm::crypto::sha256Hex("\xff\xffZ\xc3\xbcrich  1").substr(0, 10)},
      {"abcdefghijklmnopq.rst uvw",
       "qm-abcdefghijklmnopq-" + qm::crypto::sha256Hex("abcdefghijklmnopq.rst uvw").substr(0, 10)},
      {"***", "qm-server-" + qm::crypto::sha256Hex("***").substr(0, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string name = OfficialAWGTunnelName(c.id);
    EXPECT_EQ(name, c.want);
    // The parts just fit the limit: "qm-" is 3 bytes, the readable part at most 18, the second "-"
    // 1 and the digest 10, which makes 32. A longer prefix or digest would need a shorter cut.
    EXPECT_LE(name.size(), 32u);
    EXPECT_TRUE(isValidTunnelName(name));
  }
}

TEST(TunnelNames, ReservedDeviceNamesAndCharacters) {
  // Reserved names are refused in any letter case, but only as the whole name: "Lpt9" is refused
  // and "COM10" is accepted.
  EXPECT_FALSE(isValidTunnelName("con"));
  EXPECT_FALSE(isValidTunnelName("Lpt9"));
  EXPECT_TRUE(isValidTunnelName("COM10"));
  EXPECT_TRUE(isValidTunnelName("a_b=c+d.e-f"));
  EXPECT_FALSE(isValidTunnelName("a b"));
  // The length limit is inclusive, so 32 characters pass and 33 do not.
  EXPECT_FALSE(isValidTunnelName(std::string(33, 'a')));
  EXPECT_TRUE(isValidTunnelName(std::string(32, 'a')));
}

}  // namespace
}  // namespace qm::compiler
