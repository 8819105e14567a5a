/*
 * Drives timers, posted work, sleeping coroutines and a stopwatch by moving a virtual clock by
 * hand, so hours of waiting cost no real time. Callbacks write into locals captured by reference,
 * and each test compares those after an advance, flush or wake. Several tests stop just short of a
 * due time first, so that a callback running early would show.
 */
#include "client/core/scheduler.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::client {
namespace {

using namespace std::chrono_literals;

TEST(SchedulerTest, APeriodicTimerTicksAsVirtualTimeAdvancesUntilCancelled) {
  VirtualScheduler scheduler;
  const auto start = scheduler.now();
  std::vector<std::chrono::seconds> ticks;
  auto timer = scheduler.periodic(1800s, [&] {
    ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(scheduler.now() - start));
  });
  // One second short of the interval: the first tick comes a full interval after the start, not at
  // once.
  scheduler.advance(1799s);
  EXPECT_TRUE(ticks.empty());
  scheduler.advance(1s);
  // One advance across two intervals runs the callback twice, and now() reads each due time inside
  // it, giving 3600 and 5400 rather than 5400 twice.
  scheduler.advance(3600s);
  EXPECT_EQ(ticks, (std::vector<std::chrono::seconds>{1800s, 3600s, 5400s}));
  timer.cancel();
  scheduler.advance(7200s);
  EXPECT_EQ(ticks.size(), 3u);
}

TEST(SchedulerTest, ACallbackMayCancelItsOwnPeriodicTimer) {
  VirtualScheduler scheduler;
  int runs = 0;
  // Declared before the timer is made so that the callback can capture it by reference; it is
  // assigned before the clock first moves.
  TimerHandle timer;
  timer = scheduler.periodic(0ms, [&] {  // a zero interval counts as 1 ms
    if (++runs == 3) timer.cancel();
  });
  // A second has room for 1000 ticks of 1 ms, so stopping at 3 is due to the cancel.
  scheduler.advance(1s);
  EXPECT_EQ(runs, 3);
}

TEST(SchedulerTest, WakeEndsEveryPendingWaitAtOnceAndLeavesNothingBehind) {
  VirtualScheduler inner;
  WakeableScheduler scheduler(inner);
  std::vector<std::string> runs;
  scheduler.singleShot(5s, [&] { runs.push_back("5s"); });
  auto cancelled = scheduler.singleShot(1s, [&] { runs.push_back("cancelled"); });
  scheduler.singleShot(1h, [&] {
    runs.push_back("1h");
    // A woken wait that waits once more before it ends.
    scheduler.singleShot(1s, [&] { runs.push_back("again"); });
  });
  bool slept = false;
  // The scheduler and flag are parameters, not captures: captures would live in the temporary
  // closure, which is gone when the coroutine resumes.
  [](Scheduler& s, bool& done) -> QCoro::Task<void> {
    co_await sleepFor(s, 10min);
    done = true;
  }(scheduler, slept);
  cancelled.cancel();
  // Past the cancelled timer's 1 s but short of the 5 s one, so nothing may run yet.
  inner.advance(2s);
  EXPECT_TRUE(runs.empty());

  scheduler.wake();
  EXPECT_EQ(runs, (std::vector<std::string>{"5s", "1h", "again"}));
  EXPECT_TRUE(slept);
  EXPECT_EQ(inner.pendingTimers(), 0u);
  inner.advance(24h);
  EXPECT_EQ(runs.size(), 3u);
}

TEST(SchedulerTest, PostsRunAfterWhatIsDueInCallOrderAndNeverInline) {
  VirtualScheduler scheduler;
  std::vector<std::string> order;
  scheduler.post([&] { order.push_back("first post"); });
  scheduler.singleShot(0ms, [&] { order.push_back("zero timer"); });
  scheduler.post([&] {
    order.push_back("second post");
    scheduler.post([&] { order.push_back("posted by a post"); });
  });
  EXPECT_TRUE(order.empty());
  // Also runs the post added while flushing, after the work already queued.
  scheduler.flush();
  EXPECT_EQ(order, (std::vector<std::string>{"first post", "zero timer", "second post",
                                             "posted by a post"}));
}

TEST(SchedulerTest, UtcNowHasMicrosecondsAndTheStopwatchFollowsVirtualTime) {
  VirtualScheduler scheduler(
      Scheduler::TimePoint{std::chrono::microseconds{1'700'000'000'123'456}});
  EXPECT_EQ(scheduler.nowUtc().time_since_epoch(),
            std::chrono::microseconds{1'700'000'000'123'456});
  Stopwatch watch(scheduler);
  EXPECT_EQ(watch.elapsed(), 0us);
  watch.start();
  scheduler.advance(1500ms);
  EXPECT_EQ(watch.elapsedMilliseconds(), 1500ms);
  watch.stop();
  // Time that passes while stopped is not counted, and starting again adds to the old total:
  // 1'500'000 + 1'000 = 1'501'000 us.
  scheduler.advance(1h);
  EXPECT_EQ(watch.elapsed(), 1'500'000us);
  watch.start();
  scheduler.advance(1ms);
  EXPECT_EQ(watch.elapsed(), 1'501'000us);
}

TEST(SchedulerTest, WithTimeoutOnANeverCompletingTaskFailsAfterTheVirtualDelay) {
  VirtualScheduler scheduler;
  SharedResult<int> never;
  std::optional<QString> failure;
  [](Scheduler& s, SharedResult<int> r, std::optional<QString>& out) -> QCoro::Task<void> {
    try {
      co_await withTimeout(s, r.get(), 60s, QStringLiteral("host connect timed out"));
    } catch (const TimeoutException& e) {
      out = e.message();
    }
  }(scheduler, never, failure);
  scheduler.advance(59'999ms);
  EXPECT_FALSE(failure.has_value());
  scheduler.advance(1ms);
  EXPECT_EQ(failure, QStringLiteral("host connect timed out"));
  // A task that truly never ends keeps its frame for good; end it here so the
  // abandoned wait is released and its late result dropped.
  never.setValue(0);
  scheduler.advance(1ms);
}

TEST(SchedulerTest, TheClockProviderGivesTheSystemSchedulerUnlessOverridden) {
  VirtualScheduler scheduler;
  // The override belongs to one container; the other still reads the system scheduler.
  ProviderContainer plain;
  ProviderContainer faked({clockProvider.overrideWithValue(&scheduler)});
  EXPECT_EQ(plain.read(clockProvider), &Scheduler::system());
  EXPECT_EQ(faked.read(clockProvider), &scheduler);
}

}  // namespace
}  // namespace qm::client
