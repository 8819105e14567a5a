/*
 * Checks the delivery rules of the in-process messenger. Sending only queues work, and the handler
 * and the reply callback run when drainEvents turns the event loop. The tests therefore alternate
 * between sending, draining and comparing what the callbacks recorded. A reply of nullopt stands
 * for no data, be it for want of a handler or because the messenger was destroyed first.
 */
#include "client/tunnel_api/messenger.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/tunnel_api/host_call.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::tunnel_api {
namespace {

using qm::client::testing::drainEvents;

// "sent" has to come first in the log: neither the handler nor the reply may run before send has
// returned to its caller.
TEST(LocalBinaryMessengerTest, DeliversAndRepliesOnTheEventLoopNeverInsideSend) {
  LocalBinaryMessenger messenger;
  std::vector<std::string> log;
  messenger.setMessageHandler(QStringLiteral("c"), [&](const QByteArray& m, auto respond) {
    log.push_back("handled " + m.toStdString());
    respond(m + "!");
  });
  messenger.send(QStringLiteral("c"), "ping", [&](std::optional<QByteArray> reply) {
    log.push_back("reply " + (reply ? reply->toStdString() : std::string("none")));
  });
  log.push_back("sent");
  drainEvents();
  EXPECT_EQ(log, (std::vector<std::string>{"sent", "handled ping", "reply ping!"}));
}

TEST(LocalBinaryMessengerTest, OneHandlerPerChannelLaterReplacesEmptyRemoves) {
  LocalBinaryMessenger messenger;
  std::vector<std::optional<QByteArray>> replies;
  auto record = [&](std::optional<QByteArray> r) { replies.push_back(r); };
  messenger.setMessageHandler(QStringLiteral("c"),
                              [](const QByteArray&, auto respond) { respond("first"); });
  messenger.setMessageHandler(QStringLiteral("c"),
                              [](const QByteArray&, auto respond) { respond("second"); });
  messenger.send(QStringLiteral("c"), {}, record);
  drainEvents();
  // An empty function removes the handler, after which this channel behaves like "other", which
  // never had one.
  messenger.setMessageHandler(QStringLiteral("c"), {});
  messenger.send(QStringLiteral("c"), {}, record);
  messenger.send(QStringLiteral("other"), {}, record);
  drainEvents();
  EXPECT_EQ(replies, (std::vector<std::optional<QByteArray>>{QByteArray("second"), std::nullopt,
                                                             std::nullopt}));
}

// The responder is copied out of the handler and used after the handler has returned. The first
// call delivers "late", and the second has no effect.
TEST(LocalBinaryMessengerTest, OnlyTheFirstAnswerCountsAndLateAnswersAreDelivered) {
  LocalBinaryMessenger messenger;
  BinaryMessenger::Responder kept;
  messenger.setMessageHandler(QStringLiteral("c"),
                              [&](const QByteArray&, auto respond) { kept = respond; });
  std::vector<QByteArray> replies;
  messenger.send(QStringLiteral("c"), {},
                 [&](std::optional<QByteArray> r) { replies.push_back(*r); });
  drainEvents();
  EXPECT_TRUE(replies.empty());
  kept("late");
  kept("again");
  drainEvents();
  EXPECT_EQ(replies, std::vector<QByteArray>{"late"});
}

// Queued deliveries die with the messenger, but nobody is left waiting for
// a reply: a caller suspended on one would never end.
TEST(LocalBinaryMessengerTest, ASendUnansweredAtDestructionGetsAReplyWithoutDataOnce) {
  // Declared outside the block because the messenger's destruction still calls the reply
  // callbacks, which write to this vector.
  std::vector<std::optional<QByteArray>> replies;
  bool handled = false;
  BinaryMessenger::Responder kept;
  {
    LocalBinaryMessenger messenger;
    messenger.setMessageHandler(QStringLiteral("kept"), [&](const QByteArray&, auto respond) {
      handled = true;
      kept = respond;
    });
    messenger.send(QStringLiteral("kept"), {},
                   [&](std::optional<QByteArray> r) { replies.push_back(r); });
    drainEvents();
    ASSERT_TRUE(handled);
    // Reset so that a later true could only come from the second send, which is still queued when
    // the messenger goes away.
    handled = false;
    messenger.send(QStringLiteral("kept"), {},
                   [&](std::optional<QByteArray> r) { replies.push_back(r); });
    EXPECT_TRUE(replies.empty());
  }
  EXPECT_EQ(replies, (std::vector<std::optional<QByteArray>>{std::nullopt, std::nullopt}));
  // The responder outlives its messenger. Calling it now must neither reach the callback a second
  // time nor fail.
  kept("late");
  drainEvents();
  EXPECT_FALSE(handled);
  EXPECT_EQ(replies.size(), 2u);
}

}  // namespace
}  // namespace qm::tunnel_api
