/*
 * Checks how an external address is read from a probe reply and how rounds of parallel requests
 * are run until one gives an address. Requests go to a real loopback server, while the pauses
 * between rounds pass on virtual time. runRounds() joins the two: it starts the probe, waits until
 * a pause has been armed, and moves the clock over it. The scheduler has to outlive requests that
 * are still running after a round is won, so the helper waits for them before it returns.
 */
#include "client/app/core/network/ip_probe.hpp"

#include <gtest/gtest.h>

#include "client/app/core/network/tests/loopback_server.hpp"

namespace qm::client::network {
namespace {

using client::testing::runTask;
using testing::LoopbackServer;
using testing::Reply;

TEST(IpProbeTest, ParsesTheFourResponseForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"fl=1\nh=x\nip=198.51.100.7\nts=1", "198.51.100.7"},
      {R"({"ip":"not an address","addr":"198.51.100.7"})", ""},
      {R"({"ip":" 198.51.100.8 "})", "198.51.100.8"},
      {R"("2001:db8::1")", "2001:db8::1"},
      {"  \n", ""},
      {"hello\n203.0.113.1\n203.0.113.2", "203.0.113.1"},
      {"ip=unknown\n203.0.113.3", ""},
      {R"(<div data-title="IPv4"><b>x</b><div class="general-info__parameter-value">192.0.2.9</div>)",
       "192.0.2.9"},
      {"  192.0.2.10  ", "192.0.2.10"},
      {"[1]", ""},
      {"010.0.0.1", ""},
  };
  for (const auto& [body, expected] : cases) {
    // No address becomes an empty string here, so the table can write it as "".
    EXPECT_EQ(parseExternalIpProbeResponse(QString::fromUtf8(body)).value_or(QString()),
              QString::fromLatin1(expected))
        << body;
  }
  EXPECT_FALSE(normalizeExternalIpProof(std::nullopt));
}

// Virtual time that counts the pauses between rounds: the only timers of
// their length (the request waits are 6 s).
class PauseCountingScheduler final : public Scheduler {
 public:
  TimePoint now() const override { return inner.now(); }
  std::chrono::microseconds monotonic() const override { return inner.monotonic(); }
  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override {
    // Compares with the default pause, so settings with another pause would go uncounted and
    // runRounds() would wait for a count that never comes.
    if (delay == IpProbeSettings{}.pauseBetweenRounds) ++pauses;
    return inner.singleShot(delay, std::move(callback));
  }
  VirtualScheduler inner;
  int pauses = 0;
};

// Runs the probe, moving virtual time over each pause once it has begun.
IpProbeOutcome runRounds(QList<IpProbeRequest> requests, IpProbeSettings settings = {}) {
  PauseCountingScheduler scheduler;
  auto outcome =
      SharedResult<IpProbeOutcome>::fromTask(runParallelIpProbe(scheduler, requests, settings));
  // There is a pause between rounds but none after the last, so five rounds need four steps.
  // Waiting for the count to reach the round number keeps the clock still until that pause is
  // armed.
  for (int round = 1; round < settings.rounds; ++round) {
    EXPECT_TRUE(
        testing::spinUntil([&] { return outcome.isCompleted() || scheduler.pauses == round; }));
    if (outcome.isCompleted()) break;
    scheduler.inner.advance(settings.pauseBetweenRounds);
  }
  const IpProbeOutcome result = runTask(outcome.get());
  // Requests still running after a round was won go on until they end; they
  // use this scheduler, so it outlives them.
  EXPECT_TRUE(testing::spinUntil([&] { return scheduler.inner.pendingTimers() == 0; }));
  return result;
}

// Keeps the order of the paths, so a test can find a target again by its index.
QList<IpProbeRequest> targets(const LoopbackServer& server,
                              std::initializer_list<const char*> paths) {
  QList<IpProbeRequest> out;
  for (const char* path : paths) {
    out.append(
        {QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(QLatin1String(path))),
         false});
  }
  return out;
}

// Two targets over five rounds make 10 attempts, and the four pauses of 2 s make the 8 s. The
// replies themselves take no virtual time.
TEST(IpProbeTest, EveryRoundFailingEndsWithTheLastReason) {
  LoopbackServer server([](const QByteArray&) { return Reply{testing::httpReply(503, "busy")}; });
  const IpProbeOutcome outcome = runRounds(targets(server, {"/a", "/b"}));
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.attempts, 10);
  EXPECT_EQ(outcome.failureReason, QStringLiteral("status_503"));
  EXPECT_EQ(outcome.elapsed, std::chrono::seconds{8});
  EXPECT_EQ(server.messages.size(), 10);
}

TEST(IpProbeTest, AnAnswerInTheSecondRoundWins) {
  // Declared before the server, whose handler holds a reference to it.
  int seenC = 0;
  LoopbackServer server([&seenC](const QByteArray& request) {
    // The counter goes up only for /c, so its first request falls through to the 503 and its
    // second gets the address.
    if (request.startsWith("GET /c ") && ++seenC == 2) {
      return Reply{testing::httpReply(200, "ip=203.0.113.5\n")};
    }
    if (request.startsWith("GET /b ")) return Reply{testing::httpReply(200, "no address here")};
    return Reply{testing::httpReply(503, "")};
  });
  const auto requests = targets(server, {"/a", "/b", "/c"});
  const IpProbeOutcome outcome = runRounds(requests);
  EXPECT_TRUE(outcome.success);
  // Three targets in each of two rounds. The 200 from /b holds no address and therefore does not
  // win the first round.
  EXPECT_EQ(outcome.attempts, 6);
  EXPECT_EQ(outcome.ip, QStringLiteral("203.0.113.5"));
  EXPECT_EQ(outcome.source, requests[2].url.toString());
  // A win leaves no reason behind, although the first round failed.
  EXPECT_FALSE(outcome.failureReason);
}

TEST(IpProbeTest, RequestFailuresBecomeReasons) {
  struct Case {
    const char* what;
    Reply reply;
    const char* reason;
  };
  const Case cases[] = {
      {"unparsable body",
       {testing::httpReply(200, R"({"ip":"x","other":"192.0.2.1"})")},
       "ip_parse_failed"},
      {"malformed UTF-8",
       {testing::httpReply(200, "192.0.2.1\xff")},
       "probe_error_FormatException"},
      // The services are third parties: a body past 1 MiB is refused.
      {"body over the cap",
       {testing::httpReply(200, QByteArray(1'048'577, ' '))},
       "probe_error_ControlPlaneResponseTooLargeException"},
  };
  for (const Case& c : cases) {
    // The handler captures this copy by value, so it does not depend on the loop's reference into
    // the table.
    const Reply reply = c.reply;
    LoopbackServer server([reply](const QByteArray&) { return reply; });
    IpProbeSettings settings;
    // One round has no pause after it, so the clock need not move.
    settings.rounds = 1;
    const IpProbeOutcome outcome = runRounds(targets(server, {"/"}), settings);
    EXPECT_FALSE(outcome.success) << c.what;
    EXPECT_EQ(outcome.failureReason, QString::fromLatin1(c.reason)) << c.what;
  }
  // With no targets the probe ends at once without an attempt, so a plain scheduler that is never
  // advanced is enough.
  VirtualScheduler scheduler;
  const IpProbeOutcome none = runTask(runParallelIpProbe(scheduler, {}));
  EXPECT_EQ(none.failureReason, QStringLiteral("no_probe_urls"));
  EXPECT_EQ(none.attempts, 0);
}

TEST(IpProbeTest, ABodyExactlyAtTheCapIsRead) {
  QByteArray body = "192.0.2.44";
  // The address takes 10 bytes and 1'048'566 spaces fill the body up to exactly 1 MiB; the spaces
  // are trimmed before the address is read.
  body.append(QByteArray(1'048'576 - body.size(), ' '));
  LoopbackServer server([body](const QByteArray&) { return Reply{testing::httpReply(200, body)}; });
  const IpProbeOutcome outcome = runRounds(targets(server, {"/"}));
  EXPECT_EQ(outcome.ip, QStringLiteral("192.0.2.44"));
}

}  // namespace
}  // namespace qm::client::network
