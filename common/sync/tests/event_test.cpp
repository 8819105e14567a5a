/*
 * Covers the one-shot event: waking by set(), by a context ending and by a time limit, and the
 * choice among several events. Waits run on their own threads and are joined before their results
 * are read; time moves only when a test advances the fake clock.
 */
#include "common/sync/event.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "common/context/context.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// root is built from clock, so clock must stay declared first.
class EventTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context root = Context::background(clock);
};

TEST_F(EventTest, SetWakesEveryWaiterOnce) {
  Event ev;
  EXPECT_FALSE(ev.isSet());
  Status a = fail("not run");
  Status b = fail("not run");
  {
    // Either thread may reach its wait before or after set(); both orders must succeed. Leaving
    // the block joins them, so a and b can be read afterwards.
    std::jthread first([&] { a = ev.wait(root); });
    std::jthread second([&] { b = Event(ev).wait(root); });  // a copy is the same event
    ev.set();
  }
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  ev.set();  // a second set changes nothing
  EXPECT_TRUE(ev.isSet());
  EXPECT_TRUE(ev.wait(root));  // set already: at once
  // A limit of zero still gives true, because a set event is looked for before the limit.
  auto r = ev.waitFor(root, 0s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(EventTest, WaitsEndWithTheContextOrTheLimit) {
  Event ev;
  // The limit runs on the context's clock.
  Result<bool> limited = fail("not run");
  std::jthread waiter([&] { limited = ev.waitFor(root, 3s); });
  // root has no deadline, so the one waiter is the 3s limit; the clock may move only once it is
  // armed.
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  clock->advance(2s);
  clock->advance(1s);
  waiter.join();
  ASSERT_TRUE(limited);
  EXPECT_FALSE(*limited);

  struct Case {
    const char* name;
    std::function<Context()> make;
    const Error& want;
  };
  const Case cases[] = {
      {"canceled",
       [&] {
         auto c = Context::withCancel(root);
         c.cancel();
         return c;
       },
       contextCanceled()},
      {"deadline", [&] { return Context::withTimeout(root, -1s); }, contextDeadlineExceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = c.make();
    EXPECT_TRUE(is(ev.wait(ctx).error(), c.want));
    // The context has already ended, so this returns at once and the 1h never counts.
    EXPECT_TRUE(is(ev.waitFor(ctx, 1h).error(), c.want));
    EXPECT_TRUE(is(firstOf(ctx, {ev}).error(), c.want));
  }

  // A context that ends while the wait is blocked.
  Context ctx = Context::withTimeout(root, 10s);
  Status ended;
  std::jthread blocked([&] { ended = ev.wait(ctx); });
  ASSERT_TRUE(clock->blockUntilWaiters(1));  // the context's deadline
  clock->advance(10s);
  blocked.join();
  EXPECT_TRUE(is(ended.error(), contextDeadlineExceeded()));
  EXPECT_EQ(clock->waiters(), 0u);  // nothing left armed
}

TEST_F(EventTest, FirstOfReportsWhichEventWasSet) {
  Event a;
  Event b;
  Event c;
  Result<std::size_t> got = fail("not run");
  {
    // Whether c is set before or during the wait, the answer is its position, 2.
    std::jthread waiter([&] { got = firstOf(root, {a, b, c}); });
    c.set();
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2u);

  b.set();  // both b and c set: the earlier in the list
  // Here a is at 0, c at 1 and b at 2; a is not set, so the answer is 1.
  got = firstOf(root, {a, c, b});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);

  got = firstOf(root, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no events to wait for");
}

}  // namespace
}  // namespace qm
