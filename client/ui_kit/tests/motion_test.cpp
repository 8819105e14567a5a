// The hand-stepped frame ticker on virtual time and the animation
// controller's rate.

#include <gtest/gtest.h>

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
