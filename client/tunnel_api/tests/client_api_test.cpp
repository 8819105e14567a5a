// The client module's API classes against scripted replies: the reply forms
// of every host call, and the groups the Windows host does not serve.

#include "client/core/testing/client_test.hpp"
#include "client/tunnel_api/channels.hpp"
#include "client/tunnel_api/host_call.hpp"
#include "client/tunnel_api/other_apis.hpp"
#include "client/tunnel_api/tunnel_api.hpp"

#include <gtest/gtest.h>

namespace qm::tunnel_api {
namespace {

using qm::client::testing::drainEvents;
using qm::client::testing::runTask;

// Scripts one channel to give the same reply to each call. The codec is captured by reference and
// must live as long as the handler, while the reply is copied into it.
void answer(LocalBinaryMessenger& messenger, const QString& channel,
            const StandardMessageCodec& codec, EncodableValue reply) {
  messenger.setMessageHandler(
      channel, [&codec, reply](const QByteArray&, auto respond) { respond(codec.encode(reply)); });
}

// The optional suffix follows the method name after a dot, and the UTF-8 variant must build the
// same name as the QString one.
TEST(ClientApiTest, ChannelNamesCarryThePrefixAndAnOptionalSuffix) {
  EXPECT_EQ(hostApiChannel(u"TunnelControlApi", u"connect"),
            hostApiChannelPrefix() + "quellmark_tunnel_api.TunnelControlApi.connect");
  EXPECT_EQ(hostApiChannel(u"TunnelControlApi", u"connect", u"two"),
            hostApiChannelPrefix() + "quellmark_tunnel_api.TunnelControlApi.connect.two");
  EXPECT_EQ(QString::fromStdString(hostApiChannelUtf8("A", "m", "s")),
            hostApiChannel(u"A", u"m", u"s"));
  EXPECT_FALSE(hostApiChannelPrefix().isEmpty());
}

// Covers two reply forms. A list of three items is an error made of code, message and details,
// where a null message becomes nullopt. A list of one item is a result.
TEST(ClientApiTest, ErrorRepliesBecomeHostApiErrors) {
  LocalBinaryMessenger messenger;
  DeviceMetadataApi metadata(messenger);
  const QString channel = hostApiChannel(u"DeviceMetadataApi", u"read");
  answer(messenger, channel, deviceMetadataCodec(),
         EncodableValue(EncodableList{"pipe_busy", EncodableValue(), "x"}));
  try {
    runTask(metadata.read());
    FAIL();
  } catch (const HostApiError& e) {
    EXPECT_EQ(e.code(), "pipe_busy");
    EXPECT_EQ(e.hostMessage(), std::nullopt);
    EXPECT_EQ(e.details(), EncodableValue("x"));
    EXPECT_EQ(e.typeName(), "HostApiError");
  }
  // A four-item DeviceMetadata reads its fifth item as null.
  messenger.setMessageHandler(channel, [](const QByteArray&, auto respond) {
    QByteArray out;
    ByteWriter writer(out);
    // The reply is put together by hand to get a record that is one item short. 0c 01 opens the
    // reply list, 81 announces the record, and the base serializer adds the record's body as an
    // ordinary list of four items.
    writer.writeByte(12);
    writer.writeSize(1);
    writer.writeByte(129);
    StandardCodecSerializer::instance().writeValue(
        EncodableValue(EncodableList{"pc", EncodableValue(), "m", "10.0.1"}), writer);
    respond(out);
  });
  const DeviceMetadata read = runTask(metadata.read());
  EXPECT_EQ(read.deviceName, "pc");
  EXPECT_EQ(read.osVersion, "10.0.1");
  EXPECT_EQ(read.hardwareIdentity, std::nullopt);
}

// No handler is set on the messenger, so these calls get no reply data, which must surface as a
// HostApiError with the code channel-error and a message that ends in the channel name.
TEST(ClientApiTest, GroupsWithoutAWindowsHostFailWithChannelError) {
  LocalBinaryMessenger messenger;
  // Generic because the tasks have different result types. The API objects passed in below are
  // temporaries that live until the whole call ends, and so outlast the task that runs inside it.
  const auto expectChannelError = [](auto task, const char* channel) {
    try {
      runTask(std::move(task));
      FAIL() << channel;
    } catch (const HostApiError& e) {
      EXPECT_EQ(e.code(), "channel-error");
      EXPECT_TRUE(e.message().endsWith(QString::fromLatin1(channel) + "\".")) << channel;
    }
  };
  expectChannelError(AppInventoryApi(messenger).listLaunchableApps(),
                     "AppInventoryApi.listLaunchableApps");
  expectChannelError(WifiIdentityPermissionApi(messenger).requestWifiIdentityPermission(),
                     "WifiIdentityPermissionApi.requestWifiIdentityPermission");
  expectChannelError(QuickConnectHostApi(messenger).peekPendingRoutingModeIntent(),
                     "QuickConnectHostApi.peekPendingRoutingModeIntent");
  expectChannelError(
      AndroidInitialAttemptApi(messenger).releaseFailedInitialAttempt(QStringLiteral("a")),
      "AndroidInitialAttemptApi.releaseFailedInitialAttempt");
}

// Checks both directions of one call: the arguments arrive as a list with a single bool, and the
// reply holds a record with an enum inside.
TEST(ClientApiTest, StartupTaskStatusReadsItsEnumFromEitherWidth) {
  LocalBinaryMessenger messenger;
  WindowsStartupTaskApi api(messenger);
  // What the executable writes: the state as 129 with a 32-bit index.
  messenger.setMessageHandler(hostApiChannel(u"WindowsStartupTaskApi", u"setStartupTaskEnabled"),
                              [](const QByteArray& message, auto respond) {
                                EXPECT_EQ(startupTaskCodec().decode(message),
                                          EncodableValue(EncodableList{EncodableValue(true)}));
                                // Read in order: 0c 01 is the reply list with one item, 82 the
                                // record type, 0c 04 its list of four items, 01 true and 02 false.
                                // Then 81 marks the enum, whose index is the int32 03 02000000,
                                // that is 2, and 00 is the null that becomes nullopt.
                                respond(
                                    QByteArray::fromHex("0c0182"
                                                        "0c04"
                                                        "01"
                                                        "02"
                                                        "810302000000"
                                                        "00"));
                              });
  const auto status = runTask(api.setStartupTaskEnabled(true));
  EXPECT_EQ(status, (WindowsStartupTaskStatus{true, false, WindowsStartupTaskState::disabledByUser,
                                              std::nullopt}));
}

// Counts the calls, so the test can tell one delivery from none or several.
class RecordingQuickConnect final : public QuickConnectClientApiHandler {
 public:
  int calls = 0;
  void onQuickConnectIntentAvailable() override { ++calls; }
};

// Here the messages run the other way, with the client answering. A call without a result is
// acknowledged by an empty list, which differs from the missing reply of a channel that has no
// handler.
TEST(ClientApiTest, QuickConnectClientHandlerIsRegisteredAndRemoved) {
  LocalBinaryMessenger messenger;
  RecordingQuickConnect handler;
  const QString channel =
      hostApiChannel(u"QuickConnectClientApi", u"onQuickConnectIntentAvailable");
  setUpQuickConnectClientApi(messenger, &handler);
  const auto reply = runTask(sendMessage(messenger, channel, QByteArray()));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(quickConnectCodec().decode(*reply), EncodableValue(EncodableList{}));
  EXPECT_EQ(handler.calls, 1);

  // A null handler takes the registration away again, so the channel must be free afterwards.
  setUpQuickConnectClientApi(messenger, nullptr);
  EXPECT_FALSE(messenger.hasHandler(channel));
  drainEvents();
}

}  // namespace
}  // namespace qm::tunnel_api
