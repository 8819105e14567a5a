// The hand-stepped frame ticker on virtual time and the animation
// controller's rate.

#include <gtest/gtest.h>

#include <QQuickWindow>

#include <memory>
#include <vector>

#include "client/core/scheduler.hpp"
#include "client/ui_kit/motion/animation_controller.hpp"
#include "client/ui_kit/motion/frame_ticker.hpp"
#include "client/ui_kit/motion/haptics.hpp"

namespace qm::client::ui_kit {
namespace {

using namespace std::chrono_literals;

TEST(ManualFrameTickerTest, ReportsVirtualTimeSinceItsOwnStartAndNothingWhenStopped) {
  VirtualScheduler scheduler;
  ManualFrameTicker ticker(scheduler);
  std::vector<std::chrono::microseconds> seen;
  ticker.tick();  // not started
  scheduler.advance(500ms);
  ticker.start([&](std::chrono::microseconds e) { seen.push_back(e); });
  EXPECT_TRUE(ticker.isRunning());
  scheduler.advance(16ms);
  ticker.tick();
  scheduler.advance(17ms);
  ticker.tick();
  ticker.stop();
  scheduler.advance(16ms);
  ticker.tick();
  EXPECT_FALSE(ticker.isRunning());
  EXPECT_EQ(seen, (std::vector<std::chrono::microseconds>{16ms, 33ms}));
  // A restart counts from zero again.
  ticker.start([&](std::chrono::microseconds e) { seen.push_back(e); });
  scheduler.advance(5ms);
  ticker.tick();
  EXPECT_EQ(seen.back(), 5ms);
}

// The product's ticker on virtual time, recording the elapsed time of each
// tick.
struct ScheduledRig {
  ScheduledRig() {
    ticker->start([this](std::chrono::microseconds e) { ticks.push_back(e); });
  }
  VirtualScheduler scheduler;
  std::unique_ptr<FrameTicker> ticker = makeScheduledFrameTicker(scheduler);
  std::vector<std::chrono::microseconds> ticks;
};

TEST(ScheduledFrameTickerTest, TicksWhenARequestFallsDueAndNeverWithinADisplayRefresh) {
  ScheduledRig rig;
  rig.ticker->requestFrame(0us);  // the first: at once, but not inside the call
  EXPECT_TRUE(rig.ticks.empty());
  rig.scheduler.flush();
  ASSERT_EQ(rig.ticks, (std::vector<std::chrono::microseconds>{0us}));

  struct Case {
    std::chrono::microseconds after;
    std::chrono::milliseconds stillWaiting, due;  // since the previous tick
  };
  const Case cases[] = {
      {0us, 16ms, 17ms},       // as soon as possible: one refresh later
      {5ms, 16ms, 17ms},       // sooner than a refresh: one refresh later
      {33'334us, 33ms, 34ms},  // a thirtieth of a second, rounded up
      {std::chrono::seconds{1}, 999ms, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    const std::size_t before = rig.ticks.size();
    const std::chrono::microseconds previous = rig.ticks.back();
    rig.ticker->requestFrame(c.after);
    rig.scheduler.advance(c.stillWaiting);
    EXPECT_EQ(rig.ticks.size(), before);
    rig.scheduler.advance(c.due - c.stillWaiting);
    ASSERT_EQ(rig.ticks.size(), before + 1);
    EXPECT_EQ(rig.ticks.back() - previous, c.due);
  }

  // Nothing is asked: nothing ticks. A later request replaces an earlier
  // one; stopping cancels the one waiting, and a stopped ticker takes none.
  rig.scheduler.advance(std::chrono::seconds{5});
  std::size_t before = rig.ticks.size();
  rig.ticker->requestFrame(std::chrono::seconds{1});
  rig.ticker->requestFrame(20ms);
  rig.scheduler.advance(std::chrono::seconds{2});
  EXPECT_EQ(rig.ticks.size(), before + 1);
  before = rig.ticks.size();
  rig.ticker->requestFrame(0us);
  rig.ticker->stop();
  rig.ticker->requestFrame(0us);
  rig.scheduler.advance(std::chrono::seconds{1});
  EXPECT_EQ(rig.ticks.size(), before);
  EXPECT_EQ(rig.scheduler.pendingTimers(), 0u);
}

TEST(ScheduledFrameTickerTest, ADueTickWaitsWhileTheWindowIsHiddenOrGone) {
  ScheduledRig rig;
  QQuickWindow window;
  window.resize(100, 100);
  rig.ticker->setWindow(&window);
  rig.ticker->requestFrame(0us);
  rig.scheduler.advance(std::chrono::seconds{1});
  EXPECT_TRUE(rig.ticks.empty());
  window.show();
  ASSERT_EQ(rig.ticks.size(), 1u);
  EXPECT_EQ(rig.ticks.back(), std::chrono::seconds{1});
  // Shown, it ticks on its own time again.
  rig.ticker->requestFrame(40ms);
  rig.scheduler.advance(40ms);
  EXPECT_EQ(rig.ticks.size(), 2u);
  // Out of its window: nothing to draw into, so nothing ticks.
  rig.ticker->setWindow(nullptr);
  rig.ticker->requestFrame(0us);
  rig.scheduler.advance(std::chrono::seconds{1});
  EXPECT_EQ(rig.ticks.size(), 2u);
  // Back in a shown window, the waiting tick comes on the next turn.
  rig.ticker->setWindow(&window);
  EXPECT_EQ(rig.ticks.size(), 2u);
  rig.scheduler.flush();
  EXPECT_EQ(rig.ticks.size(), 3u);
}

TEST(AnimationControllerTest, RunsTheFullRangeInItsDurationAndPartOfItInProportion) {
  AnimationController c(1000ms);
  c.animateTo(1);
  EXPECT_TRUE(c.advance(0.25));
  EXPECT_DOUBLE_EQ(c.value(), 0.25);
  c.advance(10);
  EXPECT_EQ(c.value(), 1);
  EXPECT_FALSE(c.isAnimating());
  // From 1 down to 0.5 takes half the duration.
  c.animateTo(0.5);
  c.advance(0.5);
  EXPECT_EQ(c.value(), 0.5);
  EXPECT_FALSE(c.advance(0.1));
}

TEST(HapticsTest, TheRecordingFakeKeepsImpulsesInOrder) {
  RecordingHaptics haptics;
  Haptics& h = haptics;
  h.light();
  h.medium();
  Haptics::none().medium();
  EXPECT_EQ(haptics.impulses,
            (std::vector<HapticImpulse>{HapticImpulse::light, HapticImpulse::medium}));
}

}  // namespace
}  // namespace qm::client::ui_kit
