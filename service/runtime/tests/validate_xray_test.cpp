/*
 * Checks which runtime configurations the Xray validator accepts and which exact message it gives
 * for the others. Builder functions return complete, valid configurations; the main table alters
 * one of them per row and compares the resulting error text, so a builder that stops being valid
 * would make unrelated rows fail. Smaller tests cover the host name rules, the base64 key rule,
 * the order of the fragment checks and the replaceable private profile validator. That validator
 * is process-wide state, so the test that swaps it has to put it back.
 */
#include "service/runtime/validate_xray.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/runtime/private_profile.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/runtime/tests/contract_support.hpp"

namespace desktopruntime {
namespace {

using contract_test::SlotStandIn;

using contract_test::errorText;

// The valid baseline from which the other builders derive. Each call returns a fresh object, so a
// row can change it without touching another row. It has to pass ValidateForXray as it stands,
// because a row proves its point only when the value it changes is what causes the message.
RuntimeConfig legacyXray() {
  RuntimeConfig cfg;
  cfg.Schema = "quellmark.runtime.v1";
  cfg.SessionID = "session-1";
  cfg.Protocol = "xray.reality";
  // Carries both a host name and an IPv4 bootstrap address, so the native lane rows can replace or
  // clear either one and see which of them decides the endpoint check.
  cfg.Server = {.ServerID = "srv-1",
                .DisplayName = "One",
                .Host = "vpn.example.net",
                .BootstrapIPs = {"198.51.100.7"},
                .Port = 443};
  // A plain IPv4 resolver suits both lanes. The entry "local" would not do here: the legacy lane
  // accepts it, but the native lane refuses it.
  cfg.DNS.Servers = {"10.8.0.1"};
  cfg.DNS.SecureServers = {"https://dns.example.net/dns-query"};
  cfg.DNS.LeakGuard = true;
  cfg.DNS.AllowPlaintextFallback = false;
  cfg.Routing.Mode = "full_tunnel";
  // The native lane refuses a configuration without the kill switch, so nativeXray relies on this
  // value.
  cfg.Policy.KillSwitch = true;
  cfg.Policy.MTU = 1400;
  XrayConfig x;
  // Mixes upper and lower case hex digits on purpose of coverage: isUuid accepts both, and only
  // the dash positions and the length of 36 are fixed.
  x.UUID = "0b7d8f5e-1c2d-4e3f-8A9B-0c1d2e3f4a5b";
  // Required for tcp, and also by the fragment set below; grpcXray has to clear it again.
  x.Flow = "xtls-rprx-vision";
  x.Security = "reality";
  x.ServerName = "www.example.com";
  // 43 characters that include both "-" and "_", the two characters in which base64url differs
  // from standard base64. Dropping the last one gives the 42-character row.
  x.PublicKey = "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUF-_U";
  x.ShortID = "0123abcd";
  x.Fingerprint = "chrome";
  x.ALPN = {"h2", "http/1.1"};
  x.SpiderX = "/";
  x.Transport.Network = "tcp";
  // Both ranges lie inside their bounds, 1 to 1460 for the length and 0 to 100 for the interval.
  // Rows that change one member leave the others valid.
  x.Fragment = XrayFragmentConfig{.Packets = "tlshello", .Length = "100-200", .Interval = "10-20"};
  cfg.Xray = x;
  return cfg;
}

// The native lane adds checks in front of the shared ones and removes none of those, so the
// baseline needs only the flag: its kill switch, IPv4 bootstrap address and IPv4 DNS server
// already meet them.
RuntimeConfig nativeXray() {
  RuntimeConfig cfg = legacyXray();
  cfg.WindowsNativeTUN = true;
  return cfg;
}

// Moves the baseline to gRPC. Changing the network alone would not give a valid configuration,
// since the flow and the fragment of the baseline belong to tcp/raw.
RuntimeConfig grpcXray() {
  RuntimeConfig cfg = legacyXray();
  // With gRPC or xhttp the flow must be empty; a leftover value yields "xray flow must be empty
  // for xhttp and grpc".
  cfg.Xray->Flow.clear();
  // validateXrayFragment refuses a present fragment on a network other than tcp/raw, whatever its
  // values are.
  cfg.Xray->Fragment.reset();
  cfg.Xray->Transport = {
      .Network = "grpc", .Mode = "", .Path = "", .ServiceName = "tunnel.v1", .MultiMode = true};
  return cfg;
}

// Starts from grpcXray rather than legacyXray because the flow and the fragment are already gone
// there.
RuntimeConfig xhttpXray() {
  RuntimeConfig cfg = grpcXray();
  // Replaces the whole transport, so that no service name or multi mode is left over from gRPC;
  // either would be rejected here. The empty mode is valid and is checked as "packet-up".
  cfg.Xray->Transport = {
      .Network = "xhttp", .Mode = "", .Path = "/tunnel/x1", .ServiceName = "", .MultiMode = false};
  return cfg;
}

// One row of the mutation table: a starting configuration, a change made to it in place, and the
// complete error text expected afterwards.
struct Case {
  const char* name;
  // A function instead of a stored configuration, so the object is built anew when the row runs.
  RuntimeConfig (*base)();
  std::function<void(RuntimeConfig&)> mutate;
  std::string want;  // empty: accepted
};

// Stands in for "no change". An empty std::function would throw std::bad_function_call when the
// loop calls it.
void none(RuntimeConfig&) {}

// The rows depend on the order of checks in ValidateForXray, which returns at the first failure.
// An empty DNSFiltering block shows this: on the native lane it gives the native TUN message, on
// the legacy lane it gets as far as "invalid dns.filtering". Moving a check can change the message
// a row sees.
TEST(ValidateForXray, MutationTable) {
  using C = RuntimeConfig&;
  // Limits are probed on both sides: an MTU of 576 or 9000 passes while 575 and 9001 fail, and a
  // short id of 16 digits passes while 17 fail. Messages that quote a value show it as it was
  // given, blanks included, as in the padded bootstrap IP row.
  const std::vector<Case> cases = {
      {"legacy lane", legacyXray, none, ""},
      {"native lane", nativeXray, none, ""},
      {"grpc", grpcXray, none, ""},
      {"xhttp", xhttpXray, none, ""},
      // Source.
      {"private profile without an installed validator", legacyXray,
       [](C c) { c.Source = "private_profile"; }, "private_profile_invalid"},
      {"unknown source", legacyXray, [](C c) { c.Source = "profile"; }, "runtime_source_invalid"},
      {"private profile id", legacyXray, [](C c) { c.PrivateProfileID = "p1"; },
       "runtime_source_invalid"},
      {"WireGuard block", legacyXray, [](C c) { c.WireGuard = WireGuardConfig{}; },
       "runtime_source_invalid"},
      // Native lane.
      {"native without kill switch", nativeXray, [](C c) { c.Policy.KillSwitch = false; },
       "Windows native TUN requires kill switch enabled"},
      {"native IPv6 endpoint", nativeXray,
       [](C c) {
         // The IPv6 host alone is not enough to fail: the next row keeps the IPv4 bootstrap
         // address and is accepted. Both changes are needed to make the selected endpoint IPv6.
         c.Server.Host = "2001:db8::1";
         c.Server.BootstrapIPs.clear();
       },
       "Windows native TUN requires an IPv4 selected endpoint"},
      {"native IPv6 host behind an IPv4 bootstrap IP", nativeXray,
       [](C c) { c.Server.Host = "2001:db8::1"; }, ""},
      {"native IPv4-mapped bootstrap IP", nativeXray,
       [](C c) { c.Server.BootstrapIPs = {"::ffff:198.51.100.7"}; }, ""},
      {"native host name only", nativeXray, [](C c) { c.Server.BootstrapIPs.clear(); }, ""},
      {"native with DNS filtering", nativeXray, [](C c) { c.DNS.Filtering = DNSFiltering{}; },
       "Windows native TUN does not yet support DNS filtering without SOCKS"},
      {"native with local DNS", nativeXray, [](C c) { c.DNS.Servers = {"local"}; },
       "Windows native TUN requires unicast IPv4 tunnel DNS"},
      {"native without tunnel DNS", nativeXray, [](C c) { c.DNS.Servers.clear(); },
       "Windows native TUN requires tunnel DNS"},
      // Filtering, schema, protocol, engine blocks.
      {"broken filtering block", legacyXray, [](C c) { c.DNS.Filtering = DNSFiltering{}; },
       "invalid dns.filtering"},
      {"schema", legacyXray, [](C c) { c.Schema = "quellmark.runtime.v2"; },
       "unsupported runtime schema: quellmark.runtime.v2"},
      {"protocol", legacyXray, [](C c) { c.Protocol = "amneziawg"; },
       "runtime protocol \"amneziawg\" is not supported by xray supervisor"},
      {"no Xray block", legacyXray, [](C c) { c.Xray.reset(); }, "xray configuration is required"},
      {"AWG block", legacyXray, [](C c) { c.AWG = AWGConfig{}; },
       "awg configuration must not be present for xray runtime"},
      // Server.
      {"no server id", legacyXray, [](C c) { c.Server.ServerID.clear(); },
       "server configuration is incomplete"},
      {"port above 65535", legacyXray, [](C c) { c.Server.Port = 65536; },
       "server port must be between 1 and 65535"},
      {"padded bootstrap IP", legacyXray, [](C c) { c.Server.BootstrapIPs = {" 198.51.100.7"}; },
       "invalid bootstrap ip \" 198.51.100.7\""},
      // Routing, app rules, policy, leak defence.
      {"no routing mode", legacyXray, [](C c) { c.Routing.Mode = " "; },
       "routing mode is required"},
      {"include_only on the legacy lane", legacyXray,
       [](C c) { c.Routing.AppRules = {.Mode = "include_only", .PackageIDs = {"C:\\a.exe"}}; },
       "routing app_rules include_only is not supported by the Windows runtime yet; stage "
       "default-deny process allowlisting before enabling include-only app split tunneling"},
      {"include_only on the native lane", nativeXray,
       [](C c) { c.Routing.AppRules = {.Mode = "include_only", .PackageIDs = {"C:\\a.exe"}}; }, ""},
      {"MTU 576", legacyXray, [](C c) { c.Policy.MTU = 576; }, ""},
      {"MTU 9000", legacyXray, [](C c) { c.Policy.MTU = 9000; }, ""},
      {"MTU 575", legacyXray, [](C c) { c.Policy.MTU = 575; },
       "policy mtu must be between 576 and 9000"},
      {"MTU 9001", legacyXray, [](C c) { c.Policy.MTU = 9001; },
       "policy mtu must be between 576 and 9000"},
      {"negative MTU", legacyXray, [](C c) { c.Policy.MTU = -1400; },
       "policy mtu must be between 576 and 9000"},
      {"leak defence", legacyXray, [](C c) { c.Policy.LeakDefense.RouteAssetFreshnessGate = true; },
       "policy.leak_defense.route_asset_freshness_gate requires strict_dns"},
      // DNS servers.
      {"no resolvers at all", legacyXray,
       [](C c) {
         // The leak defence check runs before the check for missing resolvers, so the guard is
         // dropped together with both lists and the row expects the later message.
         c.DNS.LeakGuard.reset();
         c.DNS.Servers.clear();
         c.DNS.SecureServers.clear();
       },
       "dns servers are required for xray runtime"},
      {"empty entry before a valid one", legacyXray,
       [](C c) {
         // The blank entry comes first and a usable one follows, which shows that a good entry
         // does not make up for a blank one.
         c.DNS.Servers = {" ", "10.0.0.1"};
       },
       "dns.servers must not contain empty entries"},
      {"LOCAL and a padded IP", legacyXray,
       [](C c) {
         // "LOCAL" matches "local" without regard to case, and the address is trimmed before it is
         // parsed. Bootstrap IPs are treated differently: there a leading blank is an error.
         c.DNS.Servers = {"LOCAL", " 10.0.0.1 "};
       },
       ""},
      {"host name as DNS server", legacyXray, [](C c) { c.DNS.Servers = {"dns.example"}; },
       "invalid dns ip \"dns.example\""},
      // REALITY.
      {"tcp without flow", legacyXray, [](C c) { c.Xray->Flow.clear(); },
       "xray configuration is incomplete"},
      {"no fingerprint", legacyXray, [](C c) { c.Xray->Fingerprint.clear(); },
       "xray configuration is incomplete"},
      {"uuid with a misplaced dash", legacyXray,
       [](C c) { c.Xray->UUID = "0b7d8f5e1-c2d-4e3f-8a9b-0c1d2e3f4a5b"; },
       "xray uuid \"0b7d8f5e1-c2d-4e3f-8a9b-0c1d2e3f4a5b\" is not a valid UUID"},
      {"grpc with vision flow", grpcXray, [](C c) { c.Xray->Flow = "xtls-rprx-vision"; },
       "xray flow must be empty for xhttp and grpc"},
      {"other flow", legacyXray, [](C c) { c.Xray->Flow = "xtls-rprx-direct"; },
       "xray flow \"xtls-rprx-direct\" is unsupported; expected xtls-rprx-vision"},
      {"security in capitals", legacyXray, [](C c) { c.Xray->Security = "REALITY"; }, ""},
      {"tls security", legacyXray, [](C c) { c.Xray->Security = "tls"; },
       "xray security \"tls\" is unsupported; expected reality"},
      {"one-label server name", legacyXray, [](C c) { c.Xray->ServerName = "localhost"; },
       "xray server_name \"localhost\" is not a valid single hostname"},
      {"public key of 42 characters", legacyXray, [](C c) { c.Xray->PublicKey.pop_back(); },
       "xray public_key must be a 43-character base64url X25519 public key"},
      {"short id of 16 digits", legacyXray, [](C c) { c.Xray->ShortID = "0123456789abcdef"; }, ""},
      {"empty short id", legacyXray, [](C c) { c.Xray->ShortID.clear(); }, ""},
      {"short id of 17 digits", legacyXray, [](C c) { c.Xray->ShortID = "0123456789abcdef0"; },
       "xray short_id must be even-length hex between 0 and 16 characters"},
      {"short id of 3 digits", legacyXray, [](C c) { c.Xray->ShortID = "abc"; },
       "xray short_id must be even-length hex between 0 and 16 characters"},
      {"fingerprint", legacyXray, [](C c) { c.Xray->Fingerprint = "opera"; },
       "xray fingerprint \"opera\" is unsupported"},
      {"alpn", legacyXray,
       [](C c) {
         // " h2 " passes after trimming, so the loop goes on and the message names the second
         // entry, "h3".
         c.Xray->ALPN = {" h2 ", "h3"};
       },
       "xray alpn \"h3\" is unsupported"},
      {"relative spider path", legacyXray, [](C c) { c.Xray->SpiderX = "path"; },
       "xray spider_x must be an absolute single-line path <= 128 characters"},
      {"spider path of 129 characters", legacyXray,
       [](C c) { c.Xray->SpiderX = "/" + std::string(128, 'a'); },
       "xray spider_x must be an absolute single-line path <= 128 characters"},
      // Transport.
      {"tcp with a path", legacyXray, [](C c) { c.Xray->Transport.Path = "/x"; },
       "xray transport tcp/raw must not carry fallback transport settings"},
      {"raw with multi mode", legacyXray,
       [](C c) {
         // The network name is lowered before it is compared, so "RAW" reaches the tcp/raw branch,
         // where multi mode alone is enough to fail.
         c.Xray->Transport.Network = "RAW";
         c.Xray->Transport.MultiMode = true;
       },
       "xray transport tcp/raw must not carry fallback transport settings"},
      {"grpc with an xhttp mode", grpcXray, [](C c) { c.Xray->Transport.Mode = "stream-up"; },
       "xray transport grpc must not carry xhttp settings"},
      {"grpc service name with a blank", grpcXray,
       [](C c) { c.Xray->Transport.ServiceName = "tunnel v1"; },
       "xray transport service_name must be a safe token"},
      {"xhttp mode Stream-One", xhttpXray, [](C c) { c.Xray->Transport.Mode = "Stream-One"; }, ""},
      {"xhttp mode stream", xhttpXray, [](C c) { c.Xray->Transport.Mode = "stream"; },
       "xray transport mode \"stream\" is unsupported for xhttp"},
      {"xhttp without path", xhttpXray, [](C c) { c.Xray->Transport.Path.clear(); },
       "xray transport path must be a safe absolute path"},
      {"xhttp path with a doubled slash", xhttpXray, [](C c) { c.Xray->Transport.Path = "/a//b"; },
       "xray transport path must be a safe absolute path"},
      {"xhttp path with a quote", xhttpXray, [](C c) { c.Xray->Transport.Path = "/a\"b"; },
       "xray transport path must be a safe absolute path"},
      {"xhttp with grpc settings", xhttpXray, [](C c) { c.Xray->Transport.ServiceName = "svc"; },
       "xray transport xhttp must not carry grpc settings"},
      {"unknown network", legacyXray, [](C c) { c.Xray->Transport.Network = " WS"; },
       "xray transport network \" WS\" is unsupported"},
      // Fragment.
      {"fragment on xhttp", xhttpXray,
       [](C c) {
         // The values themselves are in range, leaving the transport as the reason for the
         // failure. The flow is empty here too, but the network is checked before the flow, so the
         // message is about the transport.
         c.Xray->Fragment = XrayFragmentConfig{"tlshello", "1-2", "1"};
       },
       "xray fragment is supported only on tcp/raw reality transport"},
      {"fragment packets", legacyXray, [](C c) { c.Xray->Fragment->Packets = "2-3"; },
       "xray fragment packets \"2-3\" is unsupported"},
      {"fragment length 1-1460", legacyXray, [](C c) { c.Xray->Fragment->Length = "1-1460"; }, ""},
      {"fragment length 0-10", legacyXray, [](C c) { c.Xray->Fragment->Length = "0-10"; },
       "xray.fragment.length value \"0-10\" is out of bounds [1, 1460]"},
      {"fragment length 01", legacyXray, [](C c) { c.Xray->Fragment->Length = "01"; },
       "xray.fragment.length value \"01\" is out of bounds [1, 1460]"},
      {"fragment length with an open end", legacyXray, [](C c) { c.Xray->Fragment->Length = "5-"; },
       "xray.fragment.length value \"5-\" is out of bounds [1, 1460]"},
      {"fragment length 10-5", legacyXray, [](C c) { c.Xray->Fragment->Length = "10-5"; },
       "xray.fragment.length range \"10-5\" start must be <= end"},
      {"fragment length 1-2-3", legacyXray, [](C c) { c.Xray->Fragment->Length = "1-2-3"; },
       "xray.fragment.length must be a canonical integer or range"},
      {"fragment interval 100-100", legacyXray, [](C c) { c.Xray->Fragment->Interval = "100-100"; },
       ""},
      {"fragment interval 0", legacyXray, [](C c) { c.Xray->Fragment->Interval = "0"; }, ""},
      {"empty fragment interval", legacyXray, [](C c) { c.Xray->Fragment->Interval = ""; },
       "xray.fragment.interval must be between 1 and 7 characters"},
  };
  for (const auto& c : cases) {
    RuntimeConfig cfg = c.base();
    c.mutate(cfg);
    // Taken after the mutation, so the comparison below shows that validating trims and lowers
    // only its own copies and leaves the caller's configuration as it was.
    const RuntimeConfig before = cfg;
    // The row's name is added to the output because the loop goes on after a failed EXPECT, and
    // several rows may fail in one run.
    EXPECT_EQ(errorText(ValidateForXray(cfg)), c.want) << c.name;
    EXPECT_EQ(cfg, before) << c.name;
  }
}

// Pins the order inside validateCanonicalNumericOrRange: the length limit comes before the count
// of parts.
TEST(ValidateForXray, FragmentLengthIsMeasuredBeforeItsForm) {
  RuntimeConfig cfg = legacyXray();
  // Ten characters, one over the limit of nine, and five parts where two are allowed. Both rules
  // are broken, and the length message is the one expected. The table's "1-2-3" is short enough to
  // get the other message.
  cfg.Xray->Fragment->Length = "1-2-3-4-56";
  EXPECT_EQ(errorText(ValidateForXray(cfg)),
            "xray.fragment.length must be between 1 and 9 characters");
}

TEST(ValidateForXray, InstalledPrivateProfileValidatorDecides) {
  // The library installs its own validator while it loads; put it back
  // however this test ends, so tests after it see the process as it was.
  struct Restore {
    ~Restore() { setPrivateProfileValidator(&validatePrivateProfile); }
  } restore;
  // Static, so that the lambda can use it without a capture; a lambda with captures does not
  // convert to the plain function pointer that the validator slot holds.
  static std::string seenProtocol;
  // Declared after restore, and so destroyed before it: locals go in reverse order, which makes
  // the library's own validator the last one stored.
  SlotStandIn<PrivateProfileValidator> standIn(
      &setPrivateProfileValidator,
      [](const RuntimeConfig&, std::string_view protocol) -> qm::Status {
        // Copied into a string, since a string_view does not keep its characters alive after the
        // call.
        seenProtocol = std::string(protocol);
        return qm::fail("private_profile_dns_outside_routes");
      });
  RuntimeConfig cfg = legacyXray();
  cfg.Source = "private_profile";
  EXPECT_EQ(errorText(ValidateForXray(cfg)), "private_profile_dns_outside_routes");
  EXPECT_EQ(seenProtocol, "xray.reality");
}

// Runs each host through two related rules. They agree on names, where both trim and ask for at
// least two labels, and differ on IP literals, which are fine as an endpoint but not as a REALITY
// server name.
TEST(ValidateForXray, HostRules) {
  struct HostCase {
    std::string host;
    bool serverName;
    bool endpoint;
  };
  // "example.com." fails because the text after its last dot is an empty label, and the 64-letter
  // label is one over the limit of 63. "a-b.example" passes while "-a.example" does not, as a
  // hyphen may stand only inside a label.
  const std::vector<HostCase> cases = {
      {"www.example.com", true, true},
      {" www.example.com ", true, true},
      {"a-b.example", true, true},
      {"localhost", false, false},
      {"example.com.", false, false},
      {"example..com", false, false},
      {"-a.example", false, false},
      {"a_b.example", false, false},
      {std::string(64, 'a') + ".example", false, false},
      {"198.51.100.7", false, true},
      {"2001:db8::1", false, true},
      {"example.com:443", false, false},
      {"https://example.com", false, false},
      {"user@example.com", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSafeRealityServerName(c.host), c.serverName) << c.host;
    EXPECT_EQ(isValidEndpointHost(c.host), c.endpoint) << c.host;
  }
}

// The key has to be padded standard base64 of exactly 32 bytes, which takes 44 characters with one
// "=" at the end.
TEST(ValidateForXray, Base64KeyRule) {
  struct KeyCase {
    std::string key;
    std::string want;
  };
  // The byte numbers count from zero: without its padding the text has 43 characters, so the error
  // is at 43, just past the end, while the "-" replaces the character at 42. The last row is
  // well-formed, but its 24 characters with two "=" give only 16 bytes.
  const std::vector<KeyCase> cases = {
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", ""},
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n", "k must be base64 without whitespace"},
      {"AQEBAQEBAQEB AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", "k must be base64 without whitespace"},
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE",
       "k must be valid base64: illegal base64 data at input byte 43"},
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ-=",
       "k must be valid base64: illegal base64 data at input byte 42"},
      {"AQEBAQEBAQEBAQEBAQEBAQ==", "k must decode to 32 bytes"},
  };
  for (const auto& c : cases) {
    // "k" is the name passed in, and each message has to start with it.
    EXPECT_EQ(errorText(validateBase64Key(c.key, "k")), c.want) << c.key;
  }
}

}  // namespace
}  // namespace desktopruntime
