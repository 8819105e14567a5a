/*
 * Runs Context against a FakeClock, so deadlines pass when a test advances the clock and hours of
 * waiting cost no real time. The tests build small trees of contexts from a root, end one member
 * by cancel or by advancing the clock, then check which others ended and with what error and
 * cause. Where a helper thread must already be waiting on the fake clock, blockUntilWaiters comes
 * before the step that ends the wait. Results written by helper threads are plain variables, so
 * the thread is joined before they are read.
 */
#include "common/context/context.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so time advanced in one test does not
// carry into the next. clock must stay declared before root, because root's initialiser uses it.
class ContextTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context root = Context::background(clock);
};

TEST_F(ContextTest, CancelEndsATenMinuteWaitAtOnce) {
  Context ctx = Context::withCancel(root);
  Status slept;
  bool sawDone = false;
  std::jthread sleeper([&] { slept = sleep(ctx, 10min); });
  std::jthread waiter([&] { sawDone = ctx.waitFor(10min); });
  // A context from withCancel arms no timer, so the two waiters are the two threads. Without this
  // line the cancel could come before either had begun to wait, and no wait would be interrupted.
  ASSERT_TRUE(clock->blockUntilWaiters(2));  // both are waiting on the clock
  ctx.cancel();
  sleeper.join();
  waiter.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(is(slept.error(), contextCanceled()));
  EXPECT_TRUE(sawDone);
  EXPECT_EQ(clock->waiters(), 0u);  // their timers were stopped, not left armed

  // The same on the real clock: a ten-minute sleep returns once cancelled.
  Context real = Context::withCancel(Context::background());
  std::jthread realSleeper([&] { slept = sleep(real, 10min); });
  // There is no handshake here: the cancel may land before the sleep starts or during it, and the
  // expected error is the same. Reusing slept is free of races because the first sleeper has been
  // joined.
  real.cancel();
  realSleeper.join();
  EXPECT_TRUE(is(slept.error(), contextCanceled()));
}

TEST_F(ContextTest, CausesTravelToChildrenWhileErrStaysTheSentinel) {
  const Error timeout("runtime timeout after 1m0s");
  Context limited = Context::withTimeoutCause(root, 60s, timeout);
  Context run = Context::withCancel(limited);
  Context child = Context::withCancel(run);
  EXPECT_FALSE(run.cause());
  // Only limited holds a timer. Its expiry ends run through the parent link, and run ends child
  // the same way, each copying both err and cause from the context above.
  clock->advance(60s);
  ASSERT_TRUE(child.done());
  EXPECT_TRUE(is(child.err(), contextDeadlineExceeded()));
  EXPECT_TRUE(child.cause().sameAs(timeout));

  // A cancel with a cause beats the later deadline; a plain cancel's cause
  // is the plain error; the first ending wins.
  Context a = Context::withTimeoutCause(root, 60s, timeout);
  Context b = Context::withCancel(a);
  const Error gone("caller gone");
  // This ends b alone. The plain cancel after it, and a's expiry 60s later, both reach State::end
  // for b, find done already set and return, so the cause stays gone.
  b.cancelWithCause(gone);
  b.cancel();
  clock->advance(60s);
  EXPECT_TRUE(is(b.err(), contextCanceled()));
  EXPECT_TRUE(b.cause().sameAs(gone));
  EXPECT_TRUE(a.cause().sameAs(timeout));
  Context c = Context::withCancel(root);
  c.cancel();
  // cancel() passes no reason, and State::end then stores the error itself as the cause.
  EXPECT_TRUE(c.cause().sameAs(contextCanceled()));
  // A deadline without a cause reads as the plain expiry.
  Context d = Context::withTimeout(root, 1s);
  clock->advance(1s);
  EXPECT_TRUE(d.cause().sameAs(contextDeadlineExceeded()));
}

TEST_F(ContextTest, DeadlineFiresWhenTheFakeClockPassesIt) {
  Context ctx = Context::withTimeout(root, 5s);
  Context child = Context::withCancel(ctx);
  EXPECT_EQ(ctx.deadline(), FakeClock::defaultStart() + 5s);
  EXPECT_EQ(child.deadline(), ctx.deadline());

  bool sawDone = false;
  std::jthread waiter([&] { sawDone = ctx.waitFor(1h); });
  ASSERT_TRUE(clock->blockUntilWaiters(2));  // the deadline and the wait

  // The two steps pin the boundary: at 4.999999999s the context is still live, and the last
  // nanosecond brings the clock exactly to the deadline, which already counts as expired.
  clock->advance(5s - 1ns);
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.err());
  clock->advance(1ns);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().sameAs(contextDeadlineExceeded()));
  EXPECT_TRUE(child.err().sameAs(contextDeadlineExceeded()));
  waiter.join();
  EXPECT_TRUE(sawDone);
}

TEST_F(ContextTest, ChildrenEndWithTheirParentButNeverTheOtherWay) {
  Context parent = Context::withCancel(root);
  Context child = Context::withCancel(parent);
  Context sibling = Context::withTimeout(parent, 1h);
  Context grandchild = Context::withCancel(child);

  // Links are registered on the parent's stop source, so an ending travels down to grandchild but
  // has no path up to parent or across to sibling.
  child.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  parent.cancel();
  EXPECT_TRUE(sibling.err().sameAs(contextCanceled()));
  // Derived from a context that has already ended: done from the start.
  Context late = Context::withTimeout(parent, 1h);
  // derive() links to the parent before it looks at the deadline. The link callback runs at once,
  // so late is already done with the parent's error and its one-hour timer is never armed.
  EXPECT_TRUE(late.err().sameAs(contextCanceled()));
  // A deadline already past.
  Context past = Context::withDeadline(root, clock->now() - 1s);
  // The time left is -1s, so derive() ends the context directly instead of arming a timer.
  EXPECT_TRUE(past.err().sameAs(contextDeadlineExceeded()));
}

TEST_F(ContextTest, TheEarlierDeadlineApplies) {
  Context outer = Context::withTimeout(root, 10s);
  // 20s is not earlier than the inherited 10s, so later keeps outer's deadline, arms no timer of
  // its own and ends through its parent link. earlier has 3s, which is sooner, and gets its own
  // timer.
  Context later = Context::withTimeout(outer, 20s);
  Context earlier = Context::withTimeout(outer, 3s);
  EXPECT_EQ(later.deadline(), outer.deadline());
  EXPECT_EQ(earlier.deadline(), clock->now() + 3s);
  EXPECT_FALSE(root.deadline());
  // "No real limit" written as the largest duration neither overflows nor fires.
  Context forever = Context::withTimeout(root, Duration::max());
  EXPECT_EQ(forever.deadline(), TimePoint::max());

  clock->advance(3s);
  EXPECT_TRUE(earlier.done());
  EXPECT_FALSE(later.done());
  // 3s and 7s add up to outer's 10s.
  clock->advance(7s);
  EXPECT_TRUE(later.err().sameAs(contextDeadlineExceeded()));
  clock->advance(24h * 365 * 100);
  EXPECT_FALSE(forever.done());
}

TEST_F(ContextTest, DetachedAndRootContextsIgnoreTheirOrigin) {
  Context caller = Context::withTimeout(root, 1s);
  // detached() keeps only the clock and starts a new root, so neither the caller's 1s deadline nor
  // its cancel reaches cleanup.
  Context cleanup = Context::withTimeout(Context::detached(caller), 15s);
  EXPECT_EQ(&cleanup.clock(), clock.get());
  caller.cancel();
  EXPECT_FALSE(cleanup.done());
  EXPECT_EQ(cleanup.deadline(), clock->now() + 15s);

  root.cancel();  // roots cannot be cancelled
  EXPECT_FALSE(root.done());
  bool called = false;
  DoneRegistration never = root.onDone([&] { called = true; });
  // A root hands out a default stop_token, which has no stop state behind it.
  EXPECT_FALSE(root.stopToken().stop_possible());
  EXPECT_FALSE(called);
  EXPECT_FALSE(Context().done());
}

TEST_F(ContextTest, ErrorsHaveFixedTextsAndAreFoundThroughWrapping) {
  EXPECT_EQ(contextCanceled().text(), "context canceled");
  EXPECT_EQ(contextDeadlineExceeded().text(), "context deadline exceeded");
  Context ctx = Context::withCancel(root);
  ctx.cancel();
  // The first argument becomes the wrapped error and the last one only fills in the text, which is
  // why the message appears once in the expected string.
  Error wrapped = wrapf(ctx.err(), "stop engine: {}", ctx.err());
  EXPECT_EQ(wrapped.text(), "stop engine: context canceled");
  EXPECT_TRUE(is(wrapped, contextCanceled()));
  EXPECT_FALSE(is(wrapped, contextDeadlineExceeded()));
  EXPECT_TRUE(isContextError(wrapped));
  EXPECT_FALSE(isContextError(Error("context canceled")));  // identity, not text
}

TEST_F(ContextTest, DoneCallbacksRunOnceAndCanBeRemoved) {
  Context ctx = Context::withCancel(root);
  int kept = 0;
  int removed = 0;
  // The registration has to be held in a variable, since destroying it removes the callback.
  DoneRegistration a = ctx.onDone([&] { ++kept; });
  DoneRegistration b = ctx.onDone([&] { ++removed; });
  b.unregister();
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);

  int late = 0;
  DoneRegistration c = ctx.onDone([&] { ++late; });  // already done: runs here
  EXPECT_EQ(late, 1);
}

TEST_F(ContextTest, StopTokenInterruptsAConditionWait) {
  Context ctx = Context::withTimeout(root, 30s);
  std::mutex mu;
  std::condition_variable_any cv;
  bool woken = false;
  std::jthread waiter([&] {
    std::unique_lock lock(mu);
    // The predicate never holds, so only the stop request can end this wait, and wait() then
    // returns the predicate's value, false. A stop requested before the wait begins ends it too,
    // so the clock can be advanced without first checking on the thread.
    woken = cv.wait(lock, ctx.stopToken(), [] { return false; });
  });
  clock->advance(30s);
  waiter.join();
  EXPECT_FALSE(woken);
  EXPECT_TRUE(ctx.done());
}

TEST_F(ContextTest, ALinkedContextEndsWithEitherOfItsTwo) {
  struct Case {
    const char* name;
    std::function<void(Context& parent, Context& other)> end;
    const Error& want;
  };
  const Case cases[] = {
      {"parent canceled", [](Context& p, Context&) { p.cancel(); }, contextCanceled()},
      {"other canceled", [](Context&, Context& o) { o.cancel(); }, contextCanceled()},
      {"other's deadline", [&](Context&, Context&) { clock->advance(5s); },
       contextDeadlineExceeded()},
      {"parent's deadline", [&](Context&, Context&) { clock->advance(3s); },
       contextDeadlineExceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this case gives the parent a deadline. In the others a 3s parent deadline would hide
    // the 5s one taken from other.
    const bool parentDeadline = std::string(c.name) == "parent's deadline";
    Context parent = parentDeadline ? Context::withTimeout(root, 3s) : Context::withCancel(root);
    Context other = Context::withTimeout(root, 5s);
    Context linked = Context::linked(parent, other);
    EXPECT_FALSE(linked.done());
    ASSERT_TRUE(linked.deadline());
    EXPECT_EQ(*linked.deadline(), clock->now() + (parentDeadline ? 3s : 5s));
    c.end(parent, other);
    EXPECT_TRUE(linked.done());
    EXPECT_TRUE(is(linked.err(), c.want));
    other.cancel();
    parent.cancel();
  }

  // Ending the linked context touches neither of the two.
  Context parent = Context::withCancel(root);
  Context other = Context::withCancel(root);
  Context linked = Context::linked(parent, other);
  linked.cancel();
  EXPECT_FALSE(parent.done() || other.done());

  // Linked to a context that has already ended: ended at once.
  other.cancel();
  // The link to other fires while it is being registered, so the context is already done when
  // linked() returns.
  EXPECT_TRUE(is(Context::linked(parent, other).err(), contextCanceled()));
  // Linked to a root: only the parent counts.
  EXPECT_FALSE(Context::linked(parent, root).done());
}

}  // namespace
}  // namespace qm
