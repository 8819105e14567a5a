/*
 * Follows a message from show to its end on a VirtualScheduler, whose time moves just when a test
 * advances it, so the exact millisecond can be checked. Timed messages leave through a timer,
 * persistent ones through their action or a replacement. The tests also look at the number of
 * pending timers, since one left behind could end a later message too early.
 */
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "client/app/core/platform/transient_messenger.hpp"

namespace qm::client::platform {
namespace {

using std::chrono::milliseconds;

TEST(TransientMessengerTest, AMessageStaysForItsDurationAndANewOneStartsItsOwn) {
  VirtualScheduler clock;
  TransientMessenger messenger(clock);
  QSignalSpy changes(&messenger, &TransientMessenger::changed);

  messenger.show(QStringLiteral("Link copied."), milliseconds{3000});
  clock.advance(milliseconds{2999});
  EXPECT_TRUE(messenger.shown());
  EXPECT_EQ(messenger.text(), QStringLiteral("Link copied."));

  // A new message replaces the old one, and the old one's end no longer applies.
  messenger.show(QStringLiteral("Try again."));
  // Reaches 3000 ms, the moment the replaced message would have ended.
  clock.advance(milliseconds{1});
  EXPECT_EQ(messenger.text(), QStringLiteral("Try again."));
  // One millisecond has already passed since the replacement, so taking off two stops 1 ms short
  // of its end, and the next step lands exactly on it.
  clock.advance(TransientMessenger::kDefaultDuration - milliseconds{2});
  EXPECT_TRUE(messenger.shown());
  clock.advance(milliseconds{1});
  EXPECT_FALSE(messenger.shown());
  EXPECT_EQ(messenger.text(), QString());
  // One signal for the first message, one for the replacement and one for the end.
  EXPECT_EQ(changes.count(), 3);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(TransientMessengerTest, AnEmptyTextOrHideEndsTheMessageAtOnce) {
  VirtualScheduler clock;
  TransientMessenger messenger(clock);
  // Both ways of ending run on the same messenger, so the second round also shows that it can be
  // used again after the first.
  for (const bool viaHide : {false, true}) {
    messenger.show(QStringLiteral("Shown"), milliseconds{-5});
    EXPECT_TRUE(messenger.shown());
    if (viaHide) {
      messenger.hide();
    } else {
      messenger.show(QString());
    }
    EXPECT_FALSE(messenger.shown());
    EXPECT_EQ(clock.pendingTimers(), 0u);
  }
  // A negative duration still shows the message until the next turn.
  messenger.show(QStringLiteral("Shown"), milliseconds{-5});
  clock.advance(milliseconds{1});
  EXPECT_FALSE(messenger.shown());
}

TEST(TransientMessengerTest, APersistentMessageStaysUntilItsActionRunsOrItIsReplaced) {
  VirtualScheduler clock;
  TransientMessenger messenger(clock);
  int restarts = 0;
  messenger.showPersistent(QStringLiteral("Version 1.2.0 is ready."), QStringLiteral("Restart"),
                           [&restarts] { ++restarts; });
  clock.advance(std::chrono::hours{1});
  EXPECT_TRUE(messenger.shown());
  EXPECT_TRUE(messenger.persistent());
  EXPECT_EQ(messenger.actionLabel(), QStringLiteral("Restart"));
  // A persistent message sets no timer at all, rather than a very long one.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  // Runs the action once and ends the message; the action is dropped with it.
  messenger.triggerAction();
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(messenger.shown());
  // A second tap has nothing left to run.
  messenger.triggerAction();
  EXPECT_EQ(restarts, 1);

  // A brief message in its place takes the action away, and ends as usual.
  messenger.showPersistent(QStringLiteral("Ready."), QStringLiteral("Restart"),
                           [&restarts] { ++restarts; });
  messenger.show(QStringLiteral("Link copied."), milliseconds{3000});
  EXPECT_FALSE(messenger.persistent());
  EXPECT_EQ(messenger.actionLabel(), QString());
  // The brief message has no action, so nothing is counted, yet the call still ends it: the clock
  // has not moved since it was shown, so its timer cannot have done so.
  messenger.triggerAction();
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(messenger.shown());
}

}  // namespace
}  // namespace qm::client::platform
