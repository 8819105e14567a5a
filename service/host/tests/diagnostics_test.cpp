/*
 * Pins down the text that diagnostics let out, from single strings through the ring buffer to the
 * user's export. Redaction and line cleaning are tested on their own; the ring then shows the same
 * line limit at work on what it stores. The export is built from a tunnel snapshot and encoded as
 * JSON.
 */
#include "service/host/diagnostics.hpp"

#include <gtest/gtest.h>

namespace qm::host {
namespace {

TEST(RedactSensitiveText, MasksCredentialsLinksAndKeyValues) {
  struct Case {
    std::string_view in, out;
  };
  // Keys, separators and quotes survive, and a bracketed list is masked as one value. Two near
  // misses stay untouched: an https page outside a subscription path, and "tokenized", where no
  // separator follows the key word.
  const Case cases[] = {
      {"token=abc123 ok", "token=<redacted> ok"},
      {R"({"private_key":"AAAA=","name":"x"})", R"({"private_key":"<redacted>","name":"x"})"},
      {"PrivateKey: aGVsbG8=, next", "PrivateKey: <redacted>, next"},
      {"bootstrap-ips=[1.2.3.4, 5.6.7.8] end", "bootstrap-ips=<redacted> end"},
      {"see vless://uuid@host:443?x=1 now", "see <redacted-vpn-uri> now"},
      {"(ssr://abc)", "(<redacted-vpn-uri>)"},
      {"get https://h.example/api/sub/abc?x=1 failed", "get <redacted-subscription-url> failed"},
      {"get https://h.example/plain/page ok", "get https://h.example/plain/page ok"},
      {"x-remnawave-signature: s1", "x-remnawave-signature: <redacted>"},
      {"reason: tokenized", "reason: tokenized"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSensitiveText(c.in), c.out) << c.in;
}

// The credential goes in the first pass; the later key-value pass then also
// masks the scheme word, since "authorization" is one of the sensitive keys.
TEST(RedactSensitiveText, AuthorizationHeaderLosesItsCredential) {
  EXPECT_EQ(redactSensitiveText("Authorization: Bearer abc.def"),
            "Authorization: <redacted> <redacted>");
  // Within quotes the value runs to the closing quote, so scheme and credential share one marker.
  EXPECT_EQ(redactSensitiveText(R"("authorization": "Basic dXNlcg==")"),
            R"("authorization": "<redacted>")");
}

TEST(Sanitize, DropsNulsTrimsAndCutsAtACharacterBoundary) {
  // The explicit length carries the text past its NUL, where a plain literal would end.
  EXPECT_EQ(sanitizeLogLineWithMetadata(std::string("  a\0b \n", 7)).line, "ab");
  std::string line(1023, 'x');
  line += "\u00e9";  // bytes 1024-1025: the character straddles the limit
  line += std::string(975, 'y');
  auto s = sanitizeLogLineWithMetadata(line);
  EXPECT_TRUE(s.shortened);
  // A cut at 1024 would split the two-byte character, so the line ends at 1023 bytes; the marker
  // comes on top of the limit.
  EXPECT_EQ(s.line, std::string(1023, 'x') + "...<truncated>");
  EXPECT_FALSE(sanitizeLogLineWithMetadata(std::string(1024, 'z')).shortened);
}

TEST(DiagnosticsRing, KeepsTheNewestWithinLinesAndBytes) {
  diagnosticsRingBuffer ring;
  ring.Add(std::string(" \t", 2));
  ring.Add(std::string("\0\0", 2));
  EXPECT_TRUE(ring.lines().empty()) << "blank lines add nothing";
  for (int i = 0; i < 201; ++i) ring.Add("line " + std::to_string(i));
  EXPECT_EQ(ring.lines().size(), 200u);
  EXPECT_EQ(ring.lines().front(), "line 1");
  EXPECT_EQ(ring.omittedLineCount(), 1u);

  diagnosticsRingBuffer big;
  // Each line shrinks to 1024 bytes plus a 14-byte marker, 1038 in all. 63 of them take 65394
  // bytes and a 64th would pass 65536, so the byte limit acts long before the line limit. The
  // truncation count still covers all 70 added.
  for (int i = 0; i < 70; ++i) big.Add(std::string(2000, 'a' + i % 26));
  EXPECT_LE(big.size(), diagnosticsRingBuffer::kMaxBytes);
  EXPECT_EQ(big.truncatedLineCount(), 70u);
  EXPECT_EQ(big.lines().size(), 65536u / 1038u);
}

TEST(UserDiagnostics, ExportsOnlyFixedVocabularies) {
  tunnel::Snapshot s;
  s.Phase = tunnel::TunnelPhase::connected;
  s.Protocol = "xray.reality";
  s.RoutingMode = "smart_tunnel";
  // The server ID and the error message must not show up in the export; the exact comparison below
  // would catch either.
  s.ServerID = "srv-secret";
  s.LastErrorCode = "engine_crashed";
  s.LastErrorMessage = "token=abc";
  s.ConnectedSinceMs = 1700000000000;
  s.BytesUp = 5;
  s.KillSwitchEnabled = true;
  s.StrictDNSApplied = false;
  auto text = encodeUserDiagnostics(buildUserDiagnosticsPayload(s));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "format": "quellmark.diagnostics.v1",
  "scope": "active_console_summary",
  "service": "QuellmarkTunnelService",
  "contract_id": "quellmark.tunnel.v1",
  "service_version": 1,
  "host_version": "1",
  "platform": "windows",
  "host_capabilities": [],
  "current_phase": "connected",
  "protocol": "xray.reality",
  "kill_switch_armed": false,
  "kill_switch_enabled": true,
  "snapshot": {
    "phase": "connected",
    "protocol": "xray.reality",
    "routing_mode": "smart_tunnel",
    "connected_since_ms": 1700000000000,
    "bytes_up": 5,
    "bytes_down": 0,
    "kill_switch_armed": false,
    "kill_switch_enabled": true,
    "strict_dns_applied": false,
    "last_error_code": "engine_crashed"
  }
})");

  // Matching is case-sensitive: a value outside its vocabulary becomes empty, and an unknown phase
  // becomes "unknown".
  s.RoutingMode = "Smart_Tunnel";
  s.LastErrorCode = "made_up";
  s.Protocol = "XRAY.reality";
  s.Readiness.Capabilities = {"other", "awg_smart_core_v1"};
  // The snapshot's own phase is still connected, so "unknown" in both places shows that the phase
  // passed here wins.
  auto p = buildUserDiagnosticsPayload(s, "warming_up");
  EXPECT_EQ(p.CurrentPhase, "unknown");
  EXPECT_EQ(p.Snapshot.Phase, "unknown");
  EXPECT_EQ(p.Protocol, "");
  EXPECT_EQ(p.Snapshot.RoutingMode, "");
  EXPECT_EQ(p.Snapshot.LastErrorCode, "");
  EXPECT_EQ(p.HostCapabilities, std::vector<std::string>{"awg_smart_core_v1"});
}

}  // namespace
}  // namespace qm::host
