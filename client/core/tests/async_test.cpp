/*
 * Exercises the asynchronous helpers: timeouts, sliced waits, the serial queue, shared results,
 * broadcast streams and the virtual clock. Most tests start a task through collect(), which runs
 * it up to its first wait and leaves the outcome in a local Outcome. They then move a
 * VirtualScheduler or complete a SharedResult by hand, and the waiting code resumes inside that
 * very call, so results can be checked on the next line. Only the last test spins a real event
 * loop.
 */
#include "client/core/async.hpp"
#include "client/core/testing/client_test.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qm::client {
namespace {

using namespace std::chrono_literals;

QCoro::Task<int> valueAfter(Scheduler& scheduler, std::chrono::milliseconds delay, int value) {
  co_await sleepFor(scheduler, delay);
  co_return value;
}

// `text` is taken by value so that it lives in the coroutine's frame through the sleep; a
// reference to the caller's temporary would dangle by the time of the throw.
QCoro::Task<int> failAfter(Scheduler& scheduler, std::chrono::milliseconds delay,
                           std::string text) {
  co_await sleepFor(scheduler, delay);
  throw std::runtime_error(text);
}

// A job that logs its start and its end `delay` apart, then fails or yields
// its name's length. What it waits with are its parameters: a coroutine
// closure's captures would die with the closure.
QCoro::Task<int> loggedJob(std::vector<std::string>* log, Scheduler* scheduler, std::string name,
                           std::chrono::milliseconds delay, bool fail) {
  // Written before the first wait, so two jobs running at once would show as two starts in a row
  // in the log.
  log->push_back(name + " start");
  co_await sleepFor(*scheduler, delay);
  log->push_back(name + " end");
  if (fail) throw std::runtime_error(name + " failed");
  co_return static_cast<int>(name.size());
}

// 0 once `gate` completes.
QCoro::Task<int> zeroAfter(SharedResult<void> gate) {
  co_await gate.get();
  co_return 0;
}

// Collects a task's outcome without an event loop, for virtual-time tests.
template <typename T>
struct Outcome {
  // Both stay empty while the task is still waiting; collect() fills exactly one of them when it
  // ends with a value or a standard exception.
  std::optional<T> value;
  std::optional<std::string> error;
  bool done() const { return value || error; }
};

// Callers drop the returned task and the coroutine runs on by itself. It writes through `out`, so
// the Outcome must still exist whenever the awaited task can end.
template <typename T>
QCoro::Task<void> collect(QCoro::Task<T> task, Outcome<T>& out) {
  try {
    out.value = co_await task;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
}

TEST(VirtualSchedulerTest, FiresTimersInDueOrderAtTheirOwnInstants) {
  VirtualScheduler scheduler;
  const auto start = scheduler.now();
  std::vector<std::pair<int, std::chrono::milliseconds>> fired;
  auto record = [&](int id) {
    // `id` is copied because it is a parameter that is gone once record() returns; the references
    // reach only the test's own locals, which outlast the timers.
    return [&, id] {
      fired.emplace_back(
          id, std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.now() - start));
    };
  };
  scheduler.singleShot(30ms, record(3));
  scheduler.singleShot(10ms, record(1));
  scheduler.singleShot(10ms, record(2));  // same instant: call order
  auto cancelled = scheduler.singleShot(20ms, record(99));
  cancelled.cancel();
  // The negative delay counts as zero, so this runs first, at 0 ms, although it was scheduled
  // last. The timer it adds is therefore due at 15 ms, inside the same advance().
  scheduler.singleShot(-5ms, [&] {
    record(0)();
    scheduler.singleShot(15ms, record(4));  // scheduled by a firing timer
  });

  scheduler.advance(25ms);
  EXPECT_EQ(fired, (std::vector<std::pair<int, std::chrono::milliseconds>>{
                       {0, 0ms}, {1, 10ms}, {2, 10ms}, {4, 15ms}}));
  EXPECT_EQ(scheduler.now() - start, 25ms);
  // The clock goes from 25 to exactly 30 ms: a timer due at the target instant itself fires.
  scheduler.advance(5ms);
  EXPECT_EQ(fired.back(), std::make_pair(3, 30ms));
  EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST(WithTimeoutTest, ExpiresOnVirtualTimeAndDropsTheLateOutcome) {
  VirtualScheduler scheduler;
  Outcome<int> out;
  collect(withTimeout(scheduler, valueAfter(scheduler, 100ms, 7), 50ms,
                      QStringLiteral("Tunnel read timed out")),
          out);
  // One millisecond short of the 50 ms limit, so that the next step pins the expiry to the exact
  // instant.
  scheduler.advance(49ms);
  EXPECT_FALSE(out.done());
  scheduler.advance(1ms);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(*out.error, "Tunnel read timed out");
  // Moves from 50 to 150 ms, past the 100 ms at which the abandoned task yields its 7.
  scheduler.advance(100ms);  // the task's late value changes nothing
  EXPECT_FALSE(out.value.has_value());
}

TEST(WithTimeoutTest, PassesTheTaskOutcomeBeforeTheDeadline) {
  VirtualScheduler scheduler;
  Outcome<int> ok;
  Outcome<int> failed;
  collect(withTimeout(scheduler, valueAfter(scheduler, 10ms, 7), 50ms), ok);
  collect(withTimeout(scheduler, failAfter(scheduler, 10ms, "boom"), 50ms), failed);
  // The clock stops at 10 ms, well before the 50 ms limits, so a deadline timer left behind would
  // still be counted as pending below.
  scheduler.advance(10ms);
  EXPECT_EQ(ok.value, 7);
  EXPECT_EQ(failed.error, "boom");
  EXPECT_EQ(scheduler.pendingTimers(), 0u);  // the deadline timers were cancelled
}

TEST(WithTimeoutTest, TimeoutCarriesAFixedTypeName) {
  TimeoutException e(QStringLiteral("x"));
  EXPECT_EQ(e.typeName(), "TimeoutException");
}

// Waits for a result that does not come in 160 slices of 500 ms, 80 virtual seconds in all. If
// each slice left a waiter of its own on the result, the count would grow with the slices; it has
// to stay at one.
TEST(SlicedWaitTest, AHungOutcomeAwaitedInManySlicesHasOneWatcher) {
  VirtualScheduler scheduler;
  SharedResult<int> work;
  SlicedWait<int> wait(work);
  int slicesPassed = 0;
  for (int i = 0; i < 160; ++i) {
    Outcome<bool> slice;
    collect(wait.within(scheduler, 500ms), slice);
    scheduler.advance(500ms);
    // An empty optional does not equal false, so a slice that failed to end within its 500 ms adds
    // nothing and the total falls short of 160.
    slicesPassed += slice.value == false;
  }
  EXPECT_EQ(slicesPassed, 160);
  EXPECT_EQ(work.waiterCount(), 1u);

  Outcome<bool> last;
  collect(wait.within(scheduler, 500ms), last);
  // Completed without moving the clock: the open slice has to end with true at once, and its 500
  // ms timer must be gone by the final check.
  work.setValue(7);
  EXPECT_EQ(last.value, true);
  Outcome<int> value;
  collect(wait.get(), value);
  EXPECT_EQ(value.value, 7);
  EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST(SerialQueueTest, RunsOneJobAtATimeInCallOrderAndContinuesAfterAFailure) {
  VirtualScheduler scheduler;
  SerialQueue queue;
  std::vector<std::string> log;
  // Gives the queue a callable rather than a started task, so that a job's first line runs only
  // when its turn comes. The name, delay and flag are copied, because job()'s own parameters are
  // gone by then.
  auto job = [&](std::string name, std::chrono::milliseconds delay, bool fail) {
    return [&, name, delay, fail] { return loggedJob(&log, &scheduler, name, delay, fail); };
  };
  Outcome<int> a, b, c;
  collect(queue.run(job("a", 30ms, false)), a);
  collect(queue.run(job("bb", 10ms, true)), b);
  collect(queue.run(job("ccc", 5ms, false)), c);
  EXPECT_TRUE(queue.busy());

  // The jobs take 30, 10 and 5 ms, 45 ms one after another, so a single step covers them all.
  scheduler.advance(100ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end", "bb start", "bb end", "ccc start",
                                           "ccc end"}));
  // A job yields the length of its name, hence 1 for "a" and 3 for "ccc"; the failure between them
  // reaches only its own caller.
  EXPECT_EQ(a.value, 1);
  EXPECT_EQ(b.error, "bb failed");
  EXPECT_EQ(c.value, 3);
  EXPECT_FALSE(queue.busy());
}

TEST(SerialQueueTest, AJobThatFailsBeforeItsFirstWaitReleasesTheNext) {
  SerialQueue queue;
  Outcome<int> first, second;
  collect(queue.run([]() -> QCoro::Task<int> {
    throw std::runtime_error("at once");
    // Never reached, but the keyword makes the lambda a coroutine, so the exception is carried by
    // the task. Without it the throw would leave the plain call instead.
    co_return 0;
  }),
          first);
  collect(queue.run([]() -> QCoro::Task<int> { co_return 2; }), second);
  EXPECT_EQ(first.error, "at once");
  EXPECT_EQ(second.value, 2);
}

TEST(SerialQueueTest, ManyJobsThatEndAtOnceRunWithoutDeepeningTheStack) {
  SerialQueue queue;
  SharedResult<void> gate;
  Outcome<int> first;
  // This job holds the queue until the gate completes, so all the later ones pile up behind it.
  collect(queue.run([gate] { return zeroAfter(gate); }), first);
  constexpr int kJobs = 200'000;
  int ran = 0;
  for (int i = 0; i < kJobs; ++i) {
    // The queue and the counter are passed as parameters, not captured: this closure is a
    // temporary that is gone while its coroutine still waits in the queue.
    [](SerialQueue& q, int& ran) -> QCoro::Task<void> {
      co_await q.run([&ran]() -> QCoro::Task<void> {
        ++ran;
        co_return;
      });
    }(queue, ran);
  }
  // Releases the whole backlog within this one call. If each finished job resumed the next from
  // inside its own frames, 200,000 levels of nesting could exhaust the stack.
  gate.setValue();
  EXPECT_EQ(first.value, 0);
  EXPECT_EQ(ran, kJobs);
  EXPECT_FALSE(queue.busy());
}

TEST(SharedResultTest, EveryAwaiterGetsTheValueOrTheFailure) {
  VirtualScheduler scheduler;
  auto ok = SharedResult<int>::fromTask(valueAfter(scheduler, 10ms, 5));
  auto failed = SharedResult<int>::fromTask(failAfter(scheduler, 10ms, "device id failed"));
  Outcome<int> ok1, ok2, bad1, bad2, late;
  // Two awaiters on each result show that neither a value nor a failure is used up by the first
  // one to receive it.
  collect(ok.get(), ok1);
  collect(ok.get(), ok2);
  collect(failed.get(), bad1);
  collect(failed.get(), bad2);
  EXPECT_FALSE(ok1.done());

  scheduler.advance(10ms);
  EXPECT_EQ(ok1.value, 5);
  EXPECT_EQ(ok2.value, 5);
  EXPECT_EQ(bad1.error, "device id failed");
  EXPECT_EQ(bad2.error, "device id failed");
  collect(failed.get(), late);  // awaiting after completion does not suspend
  EXPECT_EQ(late.error, "device id failed");
}

// Values that own memory must reach every awaiter whole, also those that
// await after completion: the stored value is copied out, never moved.
TEST(SharedResultTest, EveryAwaiterGetsTheWholeValueOfATypeThatOwnsMemory) {
  SharedResult<std::string> text;
  SharedResult<QString> qtext;
  Outcome<std::string> t1, t2, t3;
  Outcome<QString> q1, q2, q3;
  collect(text.get(), t1);
  collect(qtext.get(), q1);
  collect(text.get(), t2);
  collect(qtext.get(), q2);
  // Sixty-four characters exceed the inline buffer of the common std::string implementations, so
  // the text is on the heap and a moved-out value would show up as an empty string.
  text.setValue(std::string(64, 'x'));
  qtext.setValue(QStringLiteral("2f7c3e8a-90ab-4cde-8f01-23456789abcd"));
  // These await after completion and after two earlier awaiters were served, so they would be the
  // first to find a stored value emptied.
  collect(text.get(), t3);
  collect(qtext.get(), q3);
  for (const auto* o : {&t1, &t2, &t3}) EXPECT_EQ(o->value, std::string(64, 'x'));
  for (const auto* o : {&q1, &q2, &q3}) {
    EXPECT_EQ(o->value, QStringLiteral("2f7c3e8a-90ab-4cde-8f01-23456789abcd"));
  }
}

TEST(SharedResultTest, CompletedByHandTheFirstCompletionWins) {
  SharedResult<std::string> result;
  Outcome<std::string> out;
  collect(result.get(), out);
  result.setValue(std::string("first"));
  // A late completion has to be ignored quietly: it must neither throw nor replace the first
  // outcome.
  result.setException(std::make_exception_ptr(std::runtime_error("second")));
  EXPECT_EQ(out.value, "first");

  SharedResult<void> signal;
  bool resumed = false;
  [](SharedResult<void> s, bool& flag) -> QCoro::Task<void> {
    co_await s.get();
    flag = true;
  }(signal, resumed);
  EXPECT_FALSE(resumed);
  // The waiter resumes inside setValue(), which is why the flag can be checked without an event
  // loop.
  signal.setValue();
  EXPECT_TRUE(resumed);
}

TEST(BroadcastStreamTest, ListenersSeeOnlyLaterValuesThenTheClose) {
  BroadcastStream<int> stream;
  std::vector<std::string> seen;
  stream.add(1);  // nobody listens yet
  auto first = stream.listen([&](int v) { seen.push_back("a" + std::to_string(v)); },
                             [&] { seen.push_back("a closed"); });
  stream.add(2);
  auto second = stream.listen([&](int v) { seen.push_back("b" + std::to_string(v)); },
                              [&] { seen.push_back("b closed"); });
  stream.add(3);
  // From here on the first listener gets nothing, not even the close: "a closed" is missing from
  // the expected list.
  first.cancel();
  stream.add(4);
  stream.close();
  stream.add(5);
  // Listening to a closed stream reports the close at once and never delivers the 5 added after
  // it.
  stream.listen([&](int) { seen.push_back("late value"); }, [&] { seen.push_back("late closed"); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a2", "a3", "b3", "b4", "b closed", "late closed"}));
  EXPECT_TRUE(stream.isClosed());
}

TEST(RunTaskTest, SpinsTheEventLoopOnTheRealSchedulerAndRethrows) {
  // Even at 0 ms the sleep goes through a Qt timer, so the task is unfinished when runTask() first
  // looks and its event loop really has to run.
  EXPECT_EQ(testing::runTask(valueAfter(Scheduler::system(), 0ms, 9)), 9);
  EXPECT_THROW(testing::runTask(failAfter(Scheduler::system(), 0ms, "x")), std::runtime_error);
}

}  // namespace
}  // namespace qm::client
