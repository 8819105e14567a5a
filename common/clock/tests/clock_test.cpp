#include "common/clock/clock.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "common/clock/timer_queue.hpp"
#include "common/context/context.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Waits on the real clock for a condition another thread makes true; the
// limit only keeps a broken build from hanging.
class Latch {
 public:
  // Notifies under the lock: a waiter may destroy the latch as soon as it
  // sees the count.
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(FakeClockTest, TickerFiresExactlyAsTheClockIsAdvanced) {
  FakeClock clock;
  std::vector<TimePoint> ticks;
  Ticker ticker = clock.newTicker(2s, [&] { ticks.push_back(clock.now()); });

  clock.advance(5s);  // two and a half periods
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0], FakeClock::defaultStart() + 2s);
  EXPECT_EQ(ticks[1], FakeClock::defaultStart() + 4s);
  EXPECT_EQ(clock.now(), FakeClock::defaultStart() + 5s);

  clock.advance(1s);
  EXPECT_EQ(ticks.size(), 3u);
  ticker.stop();
  clock.advance(10s);
  EXPECT_EQ(ticks.size(), 3u);

  {
    Ticker scoped = clock.newTicker(1s, [&] { ticks.push_back(clock.now()); });
  }  // destroyed: stopped
  clock.advance(10s);
  EXPECT_EQ(ticks.size(), 3u);
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(FakeClockTest, TimersFireInDueOrderWithinOneAdvance) {
  FakeClock clock;
  std::string order;
  const auto start = clock.steadyNow();
  std::vector<Duration> seen;
  auto mark = [&](char c) {
    return [&, c] {
      order += c;
      seen.push_back(clock.steadyNow() - start);
    };
  };
  clock.afterFunc(3s, mark('c'));
  clock.afterFunc(1s, mark('a'));
  clock.afterFunc(3s, mark('d'));  // same due time: in arming order
  clock.afterFunc(2s, [&] {
    order += 'b';
    clock.afterFunc(500ms, mark('x'));  // armed by a callback, due within the advance
  });
  clock.afterFunc(10s, mark('z'));

  clock.advance(4s);
  EXPECT_EQ(order, "abxcd");
  EXPECT_EQ(seen, (std::vector<Duration>{1s, 2500ms, 3s, 3s}));
  EXPECT_EQ(clock.waiters(), 1u);
}

TEST(FakeClockTest, StopReportsWhetherItPreventedTheCall) {
  FakeClock clock;
  int fired = 0;
  Timer victim = clock.afterFunc(2s, [&] { ++fired; });
  bool stoppedFromCallback = false;
  clock.afterFunc(2s - 1ns, [&] { stoppedFromCallback = victim.stop(); });
  Timer later = clock.afterFunc(5s, [&] { ++fired; });

  clock.advance(2s);
  EXPECT_TRUE(stoppedFromCallback);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(victim.stop());  // already stopped

  clock.advance(3s);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(later.stop());  // already fired
  EXPECT_FALSE(Timer().stop());
}

TEST(FakeClockTest, SleepEndsOnlyWhenItsTimeHasPassed) {
  auto clock = std::make_shared<FakeClock>();
  Context ctx = Context::background(clock);
  std::atomic<bool> returned{false};
  Status result = fail("not run");
  std::jthread sleeper([&] {
    result = clock->sleep(ctx, 10s);
    returned = true;
  });
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  clock->advance(9s);
  EXPECT_FALSE(returned);  // it cannot return before its timer fires
  clock->advance(1s);
  sleeper.join();
  EXPECT_TRUE(result);

  EXPECT_TRUE(clock->sleep(ctx, 0s));  // nothing to wait for
}

TEST(FakeClockTest, SetMovesForwardLikeAdvanceButBackwardOnlyMovesTheWallClock) {
  FakeClock clock;
  int fired = 0;
  clock.afterFunc(1h, [&] { ++fired; });
  const auto steady = clock.steadyNow();

  clock.set(clock.now() - 24h);
  EXPECT_EQ(clock.now(), FakeClock::defaultStart() - 24h);
  EXPECT_EQ(clock.steadyNow(), steady);
  EXPECT_EQ(fired, 0);

  clock.set(clock.now() + 1h);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.steadyNow(), steady + 1h);
}

// Stopping a timer while its callback runs must return at once: the callback
// may be waiting for a lock the stopper holds.
TEST(ClockTest, StopNeverWaitsForARunningCallback) {
  auto fake = std::make_shared<FakeClock>();
  struct Case {
    const char* name;
    std::shared_ptr<Clock> clock;
    std::function<void()> drive;
  };
  std::jthread driver;
  const Case cases[] = {
      {"system clock", systemClock(), [] {}},
      {"fake clock", fake, [&] { driver = std::jthread([&] { fake->advance(1ms); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex held;
    Latch started;
    Latch finished;
    std::unique_lock stopperLock(held);
    Timer timer = c.clock->afterFunc(1ms, [&] {
      started.add();
      { std::lock_guard wait(held); }
      finished.add();
    });
    c.drive();
    ASSERT_TRUE(started.waitFor(1));
    EXPECT_FALSE(timer.stop());  // too late to prevent it, and does not block
    stopperLock.unlock();
    ASSERT_TRUE(finished.waitFor(1));
    if (driver.joinable()) driver.join();
  }
}

TEST(SystemClockTest, TimersAndTickersFire) {
  auto clock = systemClock();
  Latch fired;
  clock->afterFunc(1ms, [&] { fired.add(); });
  ASSERT_TRUE(fired.waitFor(1));

  Latch ticks;
  Ticker ticker = clock->newTicker(1ms, [&] { ticks.add(); });
  ASSERT_TRUE(ticks.waitFor(3));
  EXPECT_TRUE(ticker.stopAndWait());

  // Far enough ahead that no loaded machine reaches it before the stop.
  Latch stopped;
  Timer victim = clock->afterFunc(1h, [&] { stopped.add(); });
  EXPECT_TRUE(victim.stop());
  EXPECT_FALSE(victim.stop());
  EXPECT_TRUE(victim.stopAndWait());  // nothing running: returns at once
  EXPECT_EQ(stopped.count(), 0);
}

// Runs fn on its own thread; false when it has not returned within a
// generous real limit (a hang, such as a deadlock inside the clock). A hung
// thread is left behind: it can never be joined.
bool returnsInTime(std::function<void()> fn) {
  auto done = std::make_shared<Latch>();
  std::thread t([fn = std::move(fn), done] {
    fn();
    done->add();
  });
  if (!done->waitFor(1)) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

// A callback that holds the last copy of a context with a deadline: when the
// clock destroys the callback, the context's deadline timer is stopped,
// which takes the clock's lock. The clock must not hold it at that moment.
TEST(ClockTest, ACallbackOwningTheLastContextWithADeadlineIsDestroyedSafely) {
  auto fake = std::make_shared<FakeClock>();
  struct Case {
    const char* name;
    std::shared_ptr<Clock> clock;
    bool ticker;
  };
  const Case cases[] = {
      {"system clock timer", systemClock(), false},
      {"system clock ticker", systemClock(), true},
      {"fake clock timer", fake, false},
      {"fake clock ticker", fake, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = std::make_shared<Latch>();
    auto owned = std::make_shared<Context>(
        Context::withTimeout(Context::background(c.clock), std::chrono::hours(1)));
    std::shared_ptr<Ticker> ticker;
    auto callback = [owned, ran] { ran->add(); };
    if (c.ticker) {
      ticker = std::make_shared<Ticker>(c.clock->newTicker(1ms, callback));
    } else {
      c.clock->afterFunc(1ms, callback);
    }
    owned.reset();
    const bool isFake = c.clock == fake;
    ASSERT_TRUE(returnsInTime([&] {
      if (isFake) fake->advance(1ms);
      ran->waitFor(1);
      // Dropping the ticker (after stopping it) leaves the running clock
      // thread with the last reference to its callback.
      if (ticker) {
        ticker->stop();
        ticker.reset();
      }
      if (isFake) fake->advance(1h);
    }));
    EXPECT_GE(ran->count(), 1);
    // The clock still fires timers afterwards.
    auto after = std::make_shared<Latch>();
    c.clock->afterFunc(1ms, [after] { after->add(); });
    ASSERT_TRUE(returnsInTime([&] {
      if (isFake) fake->advance(1ms);
      after->waitFor(1);
    }));
    EXPECT_EQ(after->count(), 1);
  }
}

// The real clock's scheduler waits for the earliest armed timer. When that
// timer is stopped and its last handle dropped meanwhile, the scheduler is
// left holding the last reference: releasing it destroys a callback that may
// own a context with a deadline, whose timer takes the clock's lock.
TEST(SystemClockTest, AStoppedTimerDroppedWhileTheSchedulerWaitsForItIsReleasedSafely) {
  auto clock = systemClock();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    {
      auto owned = std::make_shared<Context>(
          Context::withTimeout(Context::background(clock), std::chrono::hours(2)));
      Timer timer = clock->afterFunc(1h, [owned] {});
      Ticker ticker = clock->newTicker(1h, [owned] {});
      owned.reset();
      // Lets the scheduler take one of them as the timer it waits for; the
      // real clock cannot be driven, so this is a real pause.
      std::this_thread::sleep_for(2ms);
      EXPECT_TRUE(timer.stop());
      ticker.stop();
    }
    auto after = std::make_shared<Latch>();
    clock->afterFunc(0ms, [after] { after->add(); });
    ASSERT_TRUE(returnsInTime([&] { after->waitFor(1); }));
    ASSERT_EQ(after->count(), 1);
  }
}

// The scheduler sleeps until the earliest timer it has seen. A timer armed
// for sooner must wake it; one armed for later is found when it wakes, also
// when the timer it slept for has been stopped meanwhile.
TEST(SystemClockTest, TimersFireWhateverTheSchedulerIsSleepingFor) {
  auto clock = systemClock();
  struct Case {
    const char* name;
    Duration first;  // armed first, then stopped when stopFirst
    bool stopFirst;
    Duration second;  // must fire
  };
  const Case cases[] = {
      {"a sooner timer after a later one", 1h, false, 1ms},
      {"a later timer after a stopped sooner one", 5ms, true, 20ms},
      {"a later timer behind a sooner one that fires", 1ms, false, 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto firstFired = std::make_shared<Latch>();
    auto secondFired = std::make_shared<Latch>();
    Timer first = clock->afterFunc(c.first, [firstFired] { firstFired->add(); });
    // Lets the scheduler take the first timer as the one it sleeps for; the
    // real clock cannot be driven, so this is a real pause.
    std::this_thread::sleep_for(2ms);
    Timer second = clock->afterFunc(c.second, [secondFired] { secondFired->add(); });
    if (c.stopFirst) first.stop();
    ASSERT_TRUE(secondFired->waitFor(1));
    first.stop();
  }
}

// stopAndWait returns only once a running callback has returned, so its
// owner may then free what the callback uses; from inside the callback it
// refuses instead of waiting for itself.
TEST(ClockTest, StopAndWaitWaitsForARunningCallbackAndRefusesFromInsideIt) {
  auto fake = std::make_shared<FakeClock>();
  struct Case {
    const char* name;
    std::shared_ptr<Clock> clock;
    bool ticker;
  };
  const Case cases[] = {
      {"system clock timer", systemClock(), false},
      {"system clock ticker", systemClock(), true},
      {"fake clock timer", fake, false},
      {"fake clock ticker", fake, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex gate;
    std::unique_lock hold(gate);
    Latch started;
    std::atomic<bool> finished{false};
    Status fromInside = fail("not run");
    Timer timer;
    Ticker ticker;
    std::atomic<bool> once{false};
    Latch assigned;  // the handle below is written before the callback reads it
    auto callback = [&] {
      if (once.exchange(true)) return;
      assigned.waitFor(1);
      fromInside = c.ticker ? ticker.stopAndWait() : timer.stopAndWait();
      started.add();
      { std::lock_guard wait(gate); }
      finished = true;
    };
    if (c.ticker) {
      ticker = c.clock->newTicker(1ms, callback);
    } else {
      timer = c.clock->afterFunc(1ms, callback);
    }
    assigned.add();
    std::jthread driver;
    if (c.clock == fake) driver = std::jthread([&] { fake->advance(1ms); });
    ASSERT_TRUE(started.waitFor(1));
    ASSERT_FALSE(fromInside);
    EXPECT_TRUE(is(fromInside.error(), stopFromOwnCallback()));

    std::atomic<bool> waited{false};
    std::jthread stopper([&] {
      EXPECT_TRUE(c.ticker ? ticker.stopAndWait() : timer.stopAndWait());
      EXPECT_TRUE(finished);
      waited = true;
    });
    // The stopper cannot get past the running callback, which waits for
    // the gate; opening it lets both finish.
    hold.unlock();
    stopper.join();
    EXPECT_TRUE(waited);
    if (driver.joinable()) driver.join();
  }
}

TEST(SystemClockTest, IdleCallbackWorkersEnd) {
  auto clock = systemClock();
  detail::setSystemClockIdleLimit(10ms);
  // A burst of callbacks that all block at once needs one worker each.
  constexpr int kBurst = 40;
  std::mutex gate;
  std::unique_lock hold(gate);
  Latch started;
  Latch finished;
  for (int i = 0; i < kBurst; ++i) {
    clock->afterFunc(0ms, [&] {
      started.add();
      { std::lock_guard wait(gate); }
      finished.add();
    });
  }
  ASSERT_TRUE(started.waitFor(kBurst));
  EXPECT_GE(detail::systemClockWorkers(), std::size_t{kBurst});
  hold.unlock();
  ASSERT_TRUE(finished.waitFor(kBurst));
  // Once idle, the workers go (a real-time wait for real threads; the limit
  // only guards against a hang).
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (detail::systemClockWorkers() > 2 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(detail::systemClockWorkers(), 2u);
  detail::setSystemClockIdleLimit(30s);
  // The pool still serves callbacks after shrinking.
  Latch after;
  clock->afterFunc(0ms, [&] { after.add(); });
  EXPECT_TRUE(after.waitFor(1));
}

TEST(SystemClockTest, ABlockedCallbackDoesNotHoldUpOtherTimers) {
  auto clock = systemClock();
  Latch second;
  Latch firstDone;
  // The first callback can only finish once the second has run.
  clock->afterFunc(1ms, [&] {
    if (second.waitFor(1)) firstDone.add();
  });
  clock->afterFunc(2ms, [&] { second.add(); });
  EXPECT_TRUE(firstDone.waitFor(1));
}

}  // namespace
}  // namespace qm
