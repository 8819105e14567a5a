/*
 * Drives a real forwarder over scripted resolvers, either by calling exchange() directly or
 * through its UDP port on loopback. make() builds the forwarder and keeps the resolvers at hand,
 * so a test can switch their health, hold their calls or replace their replies while the forwarder
 * uses them. Health checks are timed by a fake clock that the test advances, but they run on a
 * real thread, so the tests poll in real time for their end. Each test or table case builds its
 * own forwarder.
 */
#include "service/engine/dnsforwarder/forwarder.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "common/sync/event.hpp"
#include "service/engine/dnsforwarder/dns_wire.hpp"
#include "service/engine/dnsforwarder/tests/dns_messages.hpp"

namespace qm::engine::dnsforwarder {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A resolver whose health the test sets; it answers any query it can read.
class Scripted final : public ResolverExchange {
 public:
  explicit Scripted(bool ok = true) : ok(ok) {}
  Result<std::string> exchange(const Context& ctx, std::string_view q) override {
    const int now = ++running;
    // Raises peak to now unless another thread has already stored as much. A failed exchange
    // reloads seen, so the loop ends once peak is at least now.
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    // Counted before any failure below, so calls shows that a resolver was asked, not that it
    // answered.
    ++calls;
    if (hold) (void)gate.wait(ctx);
    --running;
    // Looked at after the wait, so a call whose context ended while it was held fails instead of
    // answering.
    if (ctx.done()) return fail("dns_filtering_transport_failed");
    if (!ok) return fail("dns_filtering_transport_failed");
    if (!parseHeaderAndQuestion(q)) return fail("dns_filtering_invalid_query");
    return reply ? reply(std::string(q)) : answer(std::string(q), 0, {});
  }
  std::atomic<bool> ok;
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<bool> hold{false};
  Event gate;
  // Not atomic, unlike the switches above: set it before the first query or check can reach this
  // resolver.
  std::function<std::string(const std::string&)> reply;
};

// r[i] is the same object as entry i of the forwarder's list, so a change made through r takes
// effect on the next call.
struct Setup {
  std::vector<std::shared_ptr<Scripted>> r;
  std::shared_ptr<Forwarder> f;
};

// groups: the group of each resolver in list order.
Setup make(std::vector<int> groups, ForwarderOptions o = {.maxInFlight = 4}) {
  Setup s;
  std::vector<FilteringResolver> list;
  for (int g : groups) {
    s.r.push_back(std::make_shared<Scripted>());
    list.push_back({g, "https://r.test/dns-query", s.r.back()});
  }
  auto f = Forwarder::create(std::move(list), o);
  EXPECT_TRUE(f);
  s.f = *f;
  return s;
}

// Tries up to 20000 times with 1 ms of real sleep between tries, so giving up takes 20 s or more.
// f may have side effects, since it runs once per try.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 20000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Forwarder, QueriesFailOverForwardAndWrapAroundSkipsThePrimaryGroup) {
  const struct {
    const char* label;
    std::vector<bool> ok;
    std::size_t selected;
    bool degraded;
    bool answered;
  } cases[] = {
      {"first answers", {true, true, true}, 0, false, true},
      {"second primary answers", {false, true, true}, 1, false, true},
      {"only the fallback answers", {false, false, true}, 2, true, true},
      {"nothing answers", {false, false, false}, 0, false, false},
  };
  // When every resolver fails, the selection stays at 0 and the forwarder is not degraded: only an
  // answer moves it.
  for (const auto& c : cases) {
    auto s = make({0, 0, 1});
    for (std::size_t i = 0; i < c.ok.size(); ++i) s.r[i]->ok = c.ok[i];
    EXPECT_EQ(s.f->exchange(query(1, {"a", "test"})).has_value(), c.answered) << c.label;
    EXPECT_EQ(s.f->selected(), c.selected) << c.label;
    EXPECT_EQ(s.f->Degraded(), c.degraded) << c.label;
  }
  // From a fallback, the wrap-around pass tries later groups' earlier
  // entries but never the primary group.
  auto s = make({0, 1, 1});
  s.r[0]->ok = false;
  s.r[1]->ok = false;
  ASSERT_TRUE(s.f->exchange(query(1, {"a", "test"})));
  ASSERT_EQ(s.f->selected(), 2u);
  s.r[0]->ok = true;
  s.r[1]->ok = true;
  // The selected resolver 2 is the last in the list, so the search has to wrap around to find
  // resolver 1.
  s.r[2]->ok = false;
  const int primaryCalls = s.r[0]->calls;
  ASSERT_TRUE(s.f->exchange(query(2, {"a", "test"})));
  EXPECT_EQ(s.f->selected(), 1u);
  // Resolver 0 is healthy again by now, so an unchanged call count shows it was passed over, not
  // that it failed.
  EXPECT_EQ(s.r[0]->calls, primaryCalls);
  EXPECT_TRUE(s.f->Degraded());
}

// Runs one health check through ScheduleHealthCheck on the fake clock and
// waits for it.
void checkNow(Forwarder& f, const Context& ctx, FakeClock& clock) {
  f.ScheduleHealthCheck(ctx);
  ASSERT_TRUE(eventually([&] { return !f.healthCheckRunning(); }));
  // Advanced only after the check has ended, so the next call is exactly 30 s after this check
  // began and is not refused.
  clock.advance(30s);
}

// Starts each case on fallback 2 with both primaries down, then brings one or both back and counts
// the checks needed to return.
TEST(Forwarder, HealthChecksReturnAfterAStreakOfThreeOrAtOnceWhenTheSelectedFails) {
  auto clock = std::make_shared<FakeClock>();
  const Context ctx = Context::background(clock);
  enum class Then { Streak, SelectedFailsProbe, SelectedUnhealthy };
  const struct {
    const char* label;
    bool primary0;  // resolver 0 answers (else only resolver 1 of group 0)
    Then then;
    // The move must come on this check and not before: 3 means two checks that stay on resolver 2,
    // then one that leaves it.
    int checksToMove;
    std::size_t back;
  } cases[] = {
      {"resolver 0 answers: streak of 3", true, Then::Streak, 3, 0},
      {"resolver 1 answers, selected fails its probe", false, Then::SelectedFailsProbe, 1, 1},
      {"every resolver failed a query", true, Then::SelectedUnhealthy, 1, 0},
  };
  for (const auto& c : cases) {
    auto s = make({0, 0, 1});
    s.r[0]->ok = false;
    s.r[1]->ok = false;
    ASSERT_TRUE(s.f->exchange(query(1, {"a", "test"})));
    ASSERT_EQ(s.f->selected(), 2u);
    ASSERT_TRUE(s.f->Degraded());
    s.r[0]->ok = c.primary0;
    s.r[1]->ok = true;
    if (c.then == Then::SelectedFailsProbe) s.r[2]->ok = false;
    // One query fails everywhere, then all resolvers recover before the check. The forwarder can
    // therefore move after a single check only by remembering that failure, not by probing.
    if (c.then == Then::SelectedUnhealthy) {
      s.r[0]->ok = false;
      s.r[1]->ok = false;
      s.r[2]->ok = false;
      ASSERT_FALSE(s.f->exchange(query(2, {"a", "test"})));
      s.r[0]->ok = true;
      s.r[1]->ok = true;
      s.r[2]->ok = true;
    }
    // Taken after the setup queries, so any later difference comes from the health checks.
    const int selectedProbes = s.r[2]->calls;
    for (int i = 1; i < c.checksToMove; ++i) {
      checkNow(*s.f, ctx, *clock);
      EXPECT_EQ(s.f->selected(), 2u) << c.label << " check " << i;
    }
    checkNow(*s.f, ctx, *clock);
    EXPECT_EQ(s.f->selected(), c.back) << c.label;
    EXPECT_FALSE(s.f->Degraded()) << c.label;
    // When resolver 0 itself answers, the selected one is not probed.
    if (c.primary0) {
      EXPECT_EQ(s.r[2]->calls, selectedProbes) << c.label;
    }
  }
}

TEST(Forwarder, ScheduledEveryTwoSecondsChecksAtOnceThenAtMostEveryThirtySeconds) {
  auto clock = std::make_shared<FakeClock>();
  const Context ctx = Context::background(clock);
  auto s = make({0});
  int checks = 0;
  int lastCalls = 0;
  // t keeps step with the fake clock, which moves 2 s at the end of each round. The call at 28 s
  // must be refused and the one at 30 s accepted.
  for (int t = 0; t <= 90; t += 2) {
    s.f->ScheduleHealthCheck(ctx);
    ASSERT_TRUE(eventually([&] { return !s.f->healthCheckRunning(); }));
    // A changed call count marks one check, however many calls it made. Waiting for the check to
    // end first keeps its calls from being counted in a later round.
    if (s.r[0]->calls != lastCalls) {
      ++checks;
      lastCalls = s.r[0]->calls;
    }
    if (t == 0) {
      EXPECT_EQ(checks, 1);
    }
    clock->advance(2s);
  }
  // At 0, 30, 60 and 90 s.
  EXPECT_EQ(checks, 4);
}

TEST(Forwarder, ServesOverUDPWithServerFailureCopiesAndDropsBadDatagrams) {
  auto s = make({0, 1});
  UDPClient c(s.f->Port());
  const std::string good = query(0x4242, {"ads", "test"});
  // Datagrams that get no reply at all; the good query after them proves
  // it by being the first reply.
  std::string qr = good;
  // The top bit of byte 2 is QR, which makes this otherwise good message a response.
  qr[2] = static_cast<char>(qr[2] | 0x80);
  // In order: two questions, a response, a header one byte short, and no question.
  for (const std::string& bad :
       {query(0x1111, {"two", "test"}, 2), qr, good.substr(0, 11), query(0x2222, {"none"}, 0)})
    c.send(bad);
  c.send(good);
  EXPECT_EQ(c.receive(), answer(good, 0, {}));

  s.r[0]->ok = false;
  s.r[1]->ok = false;
  c.send(good);
  // With both resolvers down the client still gets a reply, its own query with QR set and rcode 2,
  // rather than silence.
  EXPECT_EQ(c.receive(), serverFailureCopy(good));
}

TEST(Forwarder, PrimaryBlockSignalsAreCountedOnce) {
  const struct {
    const char* label;
    bool primaryAnswers;
    unsigned info;
    int counted;
  } cases[] = {
      {"primary, EDE 15", true, 15, 1},
      {"primary, EDE 17", true, 17, 1},
      {"primary, EDE 16", true, 16, 0},
      {"fallback, EDE 15", false, 15, 0},
  };
  for (const auto& c : cases) {
    auto s = make({0, 1});
    s.r[0]->ok = c.primaryAnswers;
    // Both resolvers send the same signal, so the last case differs from the first only in which
    // group answered.
    for (auto& r : s.r)
      r->reply = [info = c.info](const std::string& q) { return answer(q, 3, {ede(info)}); };
    auto got = s.f->exchange(query(9, {"ads", "test"}));
    ASSERT_TRUE(got) << c.label;
    // The name error reaches the caller unchanged; a block is an answer, not a failure that moves
    // on to the next resolver.
    EXPECT_EQ(parseHeader(*got)->rcode(), 3) << c.label;
    EXPECT_EQ(s.f->ShieldBlockedResponses(), c.counted) << c.label;
  }
}

TEST(Forwarder, AFloodKeepsWorkBoundedAndLaterQueriesAreAnswered) {
  auto s = make({0}, ForwarderOptions{.maxInFlight = 4});
  s.r[0]->hold = true;
  UDPClient c(s.f->Port());
  // Fill every slot (a worker that is not yet idle drops a datagram too).
  int sent = 0;
  // Sends one query per try until four calls are held in the resolver. The held calls cannot
  // finish, so the slots stay full from here on.
  ASSERT_TRUE(eventually([&] {
    if (s.r[0]->running < 4) c.send(query(static_cast<unsigned>(sent++), {"flood", "test"}));
    return s.r[0]->running == 4;
  }));
  // Filling the slots may already have dropped some queries, so the 50 below are counted from
  // here.
  const auto before = s.f->droppedQueries();
  for (int i = 0; i < 50; ++i) c.send(query(static_cast<unsigned>(1000 + i), {"flood", "test"}));
  ASSERT_TRUE(eventually([&] { return s.f->droppedQueries() >= before + 50; }));
  EXPECT_EQ(s.r[0]->peak, 4);
  // Cleared before the gate opens, so queries that arrive later do not stop at it.
  s.r[0]->hold = false;
  s.r[0]->gate.set();
  // A later query is answered. It is asked again until then, as the core
  // does: until the released workers are idle again it may be dropped too.
  const std::string later = query(0x7777, {"later", "test"});
  bool answered = false;
  for (int attempt = 0; attempt < 200 && !answered; ++attempt) {
    c.send(later);
    // Replies to the released flood queries may come first. Comparing the whole message, id
    // included, skips them, and 100 ms of silence ends the attempt.
    for (std::string got = c.receive(100); !got.empty() && !answered; got = c.receive(100))
      answered = got == answer(later, 0, {});
  }
  EXPECT_TRUE(answered);
  EXPECT_LE(s.r[0]->peak, 4);
}

TEST(Forwarder, AQueryAskedAsSoonAsTheLastAnswerCameFindsItsSlotFree) {
  // One slot: a client that asks again the moment it has its answer must
  // not be dropped as if the slot were still taken.
  auto s = make({0}, ForwarderOptions{.maxInFlight = 1});
  UDPClient c(s.f->Port());
  for (unsigned i = 0; i < 300; ++i) {
    // The round number is the id, so a late reply to an earlier round cannot pass for this one.
    const std::string q = query(i, {"next", "test"});
    c.send(q);
    ASSERT_EQ(c.receive(5000), answer(q, 0, {})) << "query " << i;
  }
  EXPECT_EQ(s.f->droppedQueries(), 0u);
}

TEST(Forwarder, AfterCloseNothingIsServedAndAnInFlightCheckChangesNothing) {
  auto clock = std::make_shared<FakeClock>();
  auto s = make({0, 1});
  for (auto& r : s.r) r->reply = [](const std::string& q) { return answer(q, 3, {ede(15)}); };
  s.r[0]->ok = false;
  ASSERT_TRUE(s.f->exchange(query(1, {"a", "test"})));
  s.r[0]->ok = true;
  // Resolver 0 is healthy again, yet the query stays with the selected resolver 1: queries alone
  // do not lead back to a better one.
  ASSERT_TRUE(s.f->exchange(query(2, {"a", "test"})));
  ASSERT_EQ(s.f->selected(), 1u);
  // A health check that holds in resolver 0 until the forwarder closes.
  s.r[0]->hold = true;
  s.r[0]->ok = true;
  s.f->ScheduleHealthCheck(Context::background(clock));
  // Once running is above 0 the check is inside resolver 0, so Close() meets it midway and not
  // before its start.
  ASSERT_TRUE(eventually([&] { return s.r[0]->running > 0; }));
  s.f->Close();
  // No wait is needed here: the check has ended by the time Close() returns.
  EXPECT_FALSE(s.f->healthCheckRunning());
  EXPECT_EQ(s.f->selected(), 1u);
  EXPECT_TRUE(s.f->Degraded());
  // Resolver 0's reply carries a block signal as well, so a count of 0 also shows that the
  // interrupted check added nothing.
  EXPECT_EQ(s.f->ShieldBlockedResponses(), 0);
  auto after = s.f->exchange(query(3, {"a", "test"}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "dns_filtering_stopped");
  s.f->Close();  // final and repeatable
}

}  // namespace
}  // namespace qm::engine::dnsforwarder
