/*
 * Checks a probe that sends one TLS ClientHello with a server name and one without, then judges
 * from the two answers whether the name is being blocked. The hello bytes and the test for a valid
 * ServerHello are checked on their own first. The verdict tests then run the whole probe against a
 * loopback listener, which tells the two hellos apart by size, while a virtual clock stands in for
 * waiting. The last test fixes the JSON form of a result.
 */
#include "client/app/core/network/tls_sni_probe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/app/core/network/tests/loopback_server.hpp"
#include "client/core/errors.hpp"

namespace qm::client::network {
namespace {

using client::testing::runTask;
using testing::LoopbackServer;
using testing::Reply;

// Spaces are dropped, so the byte strings below can be grouped by field.
QByteArray hex(const char* text) {
  return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Everything after the server_name extension, identical in both messages.
const char* kTail =
    "000A 0008 0006 001D 0017 0018"
    "000B 0002 01 00"
    "000D 0008 0006 0403 0804 0401"
    "002B 0005 04 0304 0303"
    "0033 0026 0024 001D 0020 09 00000000000000000000000000000000000000000000000000000000000000";

// Only the lengths and the server_name extension differ between the two hellos. The caller passes
// the lengths as literals, so a wrong length in the builder cannot also slip into the expected
// bytes.
QByteArray expectedHello(const char* lengths, const char* extensionsLength, const char* sni) {
  return hex(lengths) +
         hex("0303 0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20 00"
             "000E 1301 1302 1303 C02F C02B C030 C02C 01 00") +
         hex(extensionsLength) + hex(sni) + hex(kTail);
}

TEST(TlsSniProbeTest, ClientHellosByteForByte) {
  // The lengths nest: 0x51 = 81 bytes of extensions plus 55 bytes before them give 0x88 = 136, the
  // 4-byte handshake header makes 0x8C = 140, and the 5-byte record header makes 145.
  const QByteArray unnamed = expectedHello("16 0301 008C 01 000088", "0051", "");
  // The extension for the name "a" takes 10 bytes, so each of the three lengths grows by 10 and
  // the message comes to 155.
  const QByteArray named =
      expectedHello("16 0301 0096 01 000092", "005B", "0000 0006 0004 00 0001 61");
  ASSERT_EQ(unnamed.size(), 145);
  ASSERT_EQ(named.size(), 155);
  EXPECT_EQ(TlsSniProbe::buildClientHello(std::nullopt).toHex(), unnamed.toHex());
  // A blank name builds the unnamed hello here, whereas probe() refuses one, as a later test
  // shows.
  EXPECT_EQ(TlsSniProbe::buildClientHello(QStringLiteral("  ")).toHex(), unnamed.toHex());
  EXPECT_EQ(TlsSniProbe::buildClientHello(QStringLiteral("a")).toHex(), named.toHex());
  EXPECT_EQ(TlsSniProbe::buildClientHello(QStringLiteral(" a ")).toHex(), named.toHex());
  // The name's UTF-8 bytes count, not its characters.
  EXPECT_EQ(TlsSniProbe::buildClientHello(QStringLiteral("ä")).size(), 156);
  // The extension stores the name's length in two bytes, which can hold at most 65535, so 70000
  // has to be refused rather than cut down.
  EXPECT_THROW(TlsSniProbe::buildClientHello(QString(70000, u'a')), ArgumentError);
}

TEST(TlsSniProbeTest, ServerHelloValidity) {
  // Six bytes decide: record type 16, a version from 0301 to 0303, a length other than zero, and
  // handshake type 02. The declared length is not compared with what arrived, as the first row
  // announces 16 bytes and carries one. Five bytes are too few, because the handshake type is
  // missing.
  const std::pair<const char*, bool> cases[] = {
      {"16 0303 0010 02", true},  {"16 0301 0001 02 ff", true}, {"16 0303 0000 02", false},
      {"16 0304 0010 02", false}, {"16 0300 0010 02", false},   {"15 0303 0002 02", false},
      {"16 0303 0010 01", false}, {"16 0303 0010", false},      {"", false},
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(TlsSniProbe::isValidServerHello(hex(bytes)), valid) << bytes;
  }
}

// How the listener answers a hello with and without a server name.
struct Answer {
  const char* bytes;  // hex; nullptr: stay silent
  bool close;
};
// The listener's answers differ in two ways, the bytes sent and whether the connection is then
// closed. kNothing closes without a byte, while kSilent keeps the connection open and leaves the
// probe to its timeout.
const Answer kHello{"16 0303 0010 02 000000", true};
const Answer kAlert{"15 0303 0002 02 28", true};
const Answer kThree{"16 0303", true};
const Answer kNothing{"", true};
const Answer kSilent{nullptr, false};

Reply replyOf(const Answer& a) {
  if (!a.bytes) return Reply{{}, Reply::Then::stay};
  return Reply{hex(a.bytes), a.close ? Reply::Then::close : Reply::Then::stay};
}

TEST(TlsSniProbeTest, VerdictsAgainstLoopbackListeners) {
  struct Case {
    const char* what;
    Answer named;
    Answer unnamed;
    const char* verdict;
    bool policy;
  };
  // Any bytes count as a sign of life: alerts, or three bytes on one side only, give
  // "inconclusive", while no bytes on either side give "ipUnreachable". Blocking is reported only
  // when the unnamed hello succeeds and the named one does not; the reverse is "inconclusive".
  const Case cases[] = {
      {"both answer", kHello, kHello, "bothReachable", false},
      {"named dropped", kNothing, kHello, "sniBlockedIpReachable", true},
      {"unnamed dropped", kHello, kNothing, "inconclusive", false},
      {"alerts only", kAlert, kAlert, "inconclusive", false},
      {"three bytes then close", kThree, kNothing, "inconclusive", false},
      {"nothing at all", kNothing, kNothing, "ipUnreachable", false},
      {"silence", kSilent, kSilent, "ipUnreachable", false},
  };
  for (const Case& c : cases) {
    VirtualScheduler scheduler;
    LoopbackServer server([&c](const QByteArray& hello) {
      // An unnamed hello is exactly 145 bytes and a name only adds to that, so a larger message
      // must be the named one.
      return replyOf(hello.size() > 145 ? c.named : c.unnamed);
    });
    TlsSniProbe probe(scheduler, {}, TlsSniProbe::kAttemptTimeout, server.port());
    auto result = SharedResult<SniProbeResult>::fromTask(
        probe.probe(QStringLiteral("127.0.0.1"), QStringLiteral(" a ")));
    // Both hellos must arrive before the clock moves. In the silent row neither is answered, so
    // this also shows that the second attempt does not wait for the first to end.
    ASSERT_TRUE(testing::spinUntil([&] { return server.messages.size() == 2; })) << c.what;
    // Only the silent row depends on the timeout: the result must still be open at virtual time
    // zero and is released by moving the clock, with no real waiting.
    if (!c.named.bytes) {
      EXPECT_FALSE(result.isCompleted()) << c.what;
      scheduler.advance(std::chrono::seconds{3});
    }
    const SniProbeResult r = runTask(result.get());
    EXPECT_EQ(name(r.verdict).toStdString(), c.verdict) << c.what;
    EXPECT_EQ(r.recommendedFragmentPolicy().has_value(), c.policy) << c.what;
    // A latency is present exactly when its handshake succeeded, so a failed attempt never reports
    // a time.
    EXPECT_EQ(r.withSniLatencyMs.has_value(), r.withSniSucceeded) << c.what;
    EXPECT_EQ(r.withoutSniLatencyMs.has_value(), r.withoutSniSucceeded) << c.what;
    // The named hello went out trimmed.
    EXPECT_TRUE(server.messages.contains(TlsSniProbe::buildClientHello(QStringLiteral("a"))))
        << c.what;
  }
}

TEST(TlsSniProbeTest, RefusedPortIsUnreachableAndBlankNameSendsNothing) {
  VirtualScheduler scheduler;
  TlsSniProbe refused(scheduler, {}, TlsSniProbe::kAttemptTimeout, testing::closedPort());
  const SniProbeResult r =
      runTask(refused.probe(QStringLiteral("127.0.0.1"), QStringLiteral("example.test")));
  EXPECT_EQ(r.verdict, SniProbeVerdict::ipUnreachable);

  int runs = 0;
  // Replaces the network exchange with a counter, so the test can tell whether an attempt was
  // started at all.
  TlsSniProbe counting(scheduler,
                       [&runs](QString, std::uint16_t, QByteArray,
                               std::chrono::milliseconds) -> QCoro::Task<QByteArray> {
                         ++runs;
                         co_return QByteArray();
                       });
  try {
    runTask(counting.probe(QStringLiteral("127.0.0.1"), QStringLiteral(" \t ")));
    FAIL() << "a blank name was accepted";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.name(), QStringLiteral("serverName"));
    EXPECT_EQ(e.reason(), QStringLiteral("serverName must not be empty"));
  }
  // The name is checked before any attempt begins, so the refusal costs no connection.
  EXPECT_EQ(runs, 0);
}

TEST(TlsSniProbeTest, ResultJsonCarriesThePolicyOnlyWhenNamedHandshakesAreBlocked) {
  SniProbeResult blocked{SniProbeVerdict::sniBlockedIpReachable, false, true, std::nullopt, 42};
  // Comparing the dumped text fixes the order of the keys as well as their values. The missing
  // latency is left out, not written as null.
  EXPECT_EQ(blocked.toJson().dump(),
            R"({"verdict":"sniBlockedIpReachable","with_sni_succeeded":false,)"
            R"("without_sni_succeeded":true,"without_sni_latency_ms":42,)"
            R"("recommends_sni_rotation_or_fragmentation":true,"recommended_fragment_policy":)"
            R"({"packets":"tlshello","length":"80-250","interval":"10-100"}})");
  SniProbeResult both{SniProbeVerdict::bothReachable, true, true, 7, 9};
  EXPECT_EQ(both.toJson().dump(),
            R"({"verdict":"bothReachable","with_sni_succeeded":true,"without_sni_succeeded":true,)"
            R"("with_sni_latency_ms":7,"without_sni_latency_ms":9,)"
            R"("recommends_sni_rotation_or_fragmentation":false})");
}

}  // namespace
}  // namespace qm::client::network
