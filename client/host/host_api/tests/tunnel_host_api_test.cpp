// Record classes, serializers and the two smaller namespaces of the
// executable's host-API layer.

#include "client/host/host_api/tunnel_host_api.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/host/host_api/metadata_host_api.hpp"
#include "client/host/host_api/startup_task_host_api.hpp"
#include "client/tunnel_api/channels.hpp"
#include "client/tunnel_api/host_api_error.hpp"
#include "client/tunnel_api/host_call.hpp"
#include "client/tunnel_api/other_apis.hpp"

#include <gtest/gtest.h>

namespace qm::host_api {
namespace {

namespace client = qm::tunnel_api;
using qm::client::testing::runTask;

// Runs one nullable text field through each way of setting it: by value, through a pointer, and
// back to unset through a null pointer.
TEST(HostRecordTest, NullableSettersTakeAPointerOrAValue) {
  TunnelSnapshot s(TunnelPhase::kIdle, 0, 0, false, false, false);
  EXPECT_EQ(s.server_id(), nullptr);
  s.set_server_id(std::string_view("nl-1"));
  ASSERT_NE(s.server_id(), nullptr);
  EXPECT_EQ(*s.server_id(), "nl-1");
  const std::string_view other = "de-2";
  s.set_server_id(&other);
  EXPECT_EQ(*s.server_id(), "de-2");
  // The typed null pointer clears the field; the getter then returns nullptr, not a pointer to
  // empty text.
  s.set_server_id(static_cast<const std::string_view*>(nullptr));
  EXPECT_EQ(s.server_id(), nullptr);
  const std::int64_t pause = 42;
  s.set_pause_until_epoch_ms(&pause);
  EXPECT_EQ(*s.pause_until_epoch_ms(), 42);

  const EncodableList items = s.ToList();
  // All positions are written even though most optional fields are unset, so a reader can rely on
  // the index of each item.
  ASSERT_EQ(items.size(), 29u);
  EXPECT_TRUE(items[6].is<std::int64_t>());  // integers travel in the 64-bit form
  // The round trip compares whole records, so a field written and read at different positions
  // would fail here if the values differ.
  EXPECT_EQ(TunnelSnapshot::FromList(items), s);
}

// A record is stricter than a method's arguments: a 32-bit integer is refused here, although the
// pause handler accepts one as its duration.
TEST(HostRecordTest, FromListWantsExactKindsAndEveryPosition) {
  struct Case {
    const char* name;
    EncodableList list;
    const char* text;
  };
  const Case cases[] = {
      {"32-bit integer",
       {"p", true, "a", std::int32_t{1}, std::int64_t{1}, true, true, EncodableValue(),
        EncodableValue(), EncodableValue()},
       "bad variant access"},
      {"missing position",
       {"p", true, "a", std::int64_t{1}, std::int64_t{1}, true, true},
       "invalid vector subscript"},
      {"required null",
       {EncodableValue(), true, "a", std::int64_t{1}, std::int64_t{1}, true, true, EncodableValue(),
        EncodableValue(), EncodableValue()},
       "bad variant access"},
  };
  for (const auto& c : cases) {
    try {
      AppleNetworkExtensionRepairResult::FromList(c.list);
      FAIL() << c.name;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.text) << c.name;
    }
  }
}

// The host keeps an index it does not know: 1e is 30 and comes back as 30. The client's decoder
// rejects such a value.
TEST(HostSerializerTest, PhaseIndicesAreTakenWithoutARangeTest) {
  const auto& codec = TunnelHostApiCodec();
  EXPECT_EQ(
      static_cast<int>(CustomOf<TunnelPhase>(codec.decode(QByteArray::fromHex("81031e000000")))),
      30);
  // Null after the type byte decodes to plain null, not to phase 0.
  EXPECT_TRUE(codec.decode(QByteArray::fromHex("8100")).isNull());
  const TunnelPermissionState state(true, false, true);
  const QByteArray bytes = codec.encode(EncodableValue(CustomValue(state)));
  // 82 is type 130, 0c and 03 open a list of three, and the flags follow as 01 for true and 02 for
  // false.
  EXPECT_EQ(bytes.toHex(), "820c03010201");
  EXPECT_EQ(CustomOf<TunnelPermissionState>(codec.decode(bytes)), state);
}

TEST(HostReplyTest, ErrorRepliesAndTheConnectionError) {
  // A structured error keeps its three parts in order, whereas a bare text takes the code position
  // and gets Error as its message.
  EXPECT_EQ(MakeErrorReply(HostApiError("pipe_busy", "Busy", EncodableValue(std::int64_t{2}))),
            EncodableValue(EncodableList{"pipe_busy", "Busy", std::int64_t{2}}));
  EXPECT_EQ(MakeErrorReply(std::string("boom")),
            EncodableValue(EncodableList{"boom", "Error", EncodableValue()}));
  const HostApiError e = MakeConnectionError("a.b");
  EXPECT_EQ(e.code(), "channel-error");
  EXPECT_EQ(e.message(), "Unable to establish connection on channel: 'a.b'.");
  EXPECT_EQ(e.details(), EncodableValue(std::string()));
}

// Sets three of the fields and leaves two unset, so the client's result also shows how absent
// values arrive.
class FixedMetadata final : public quellmark_metadata::DeviceMetadataApi {
 public:
  ErrorOr<quellmark_metadata::DeviceMetadata> Read() override {
    quellmark_metadata::DeviceMetadata m;
    m.set_device_name(std::string_view("desk"));
    m.set_os_version(std::string_view("10.0.22631"));
    m.set_hardware_identity(std::string_view("guid:sid"));
    return m;
  }
};

class FixedStartupTask final : public quellmark_startup_task::WindowsStartupTaskApi {
 public:
  // Counts the calls that got past the argument check.
  int sets = 0;
  ErrorOr<quellmark_startup_task::WindowsStartupTaskStatus> GetStartupTaskStatus() override {
    quellmark_startup_task::WindowsStartupTaskStatus s(
        false, false, quellmark_startup_task::WindowsStartupTaskState::kUnavailable);
    s.set_message(std::string_view("unpackaged_process"));
    return s;
  }
  ErrorOr<quellmark_startup_task::WindowsStartupTaskStatus> SetStartupTaskEnabled(bool) override {
    ++sets;
    // Ignores the requested flag and gives the same status as the getter, which lets the test
    // compare the two answers.
    return GetStartupTaskStatus();
  }
};

TEST(HostNamespacesTest, MetadataAndStartupTaskAnswerTheClientModule) {
  client::LocalBinaryMessenger messenger;
  FixedMetadata metadata;
  FixedStartupTask startup;
  // Both APIs share one messenger, as each binds its own channel names.
  quellmark_metadata::DeviceMetadataApi::SetUp(&messenger, &metadata);
  quellmark_startup_task::WindowsStartupTaskApi::SetUp(&messenger, &startup);

  const auto read = runTask(client::DeviceMetadataApi(messenger).read());
  EXPECT_EQ(read,
            (client::DeviceMetadata{QStringLiteral("desk"), std::nullopt, std::nullopt,
                                    QStringLiteral("10.0.22631"), QStringLiteral("guid:sid")}));

  client::WindowsStartupTaskApi startupApi(messenger);
  const auto status = runTask(startupApi.setStartupTaskEnabled(true));
  EXPECT_EQ(status.state, client::WindowsStartupTaskState::unavailable);
  EXPECT_EQ(status.message, "unpackaged_process");
  EXPECT_EQ(runTask(startupApi.getStartupTaskStatus()), status);

  // Sent raw because the client's method takes a bool and cannot pass null.
  const auto reply = runTask(client::sendMessage(
      messenger, client::hostApiChannel(u"WindowsStartupTaskApi", u"setStartupTaskEnabled"),
      client::startupTaskCodec().encode(EncodableValue(EncodableList{EncodableValue()}))));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(
      client::startupTaskCodec().decode(*reply),
      EncodableValue(EncodableList{"enabled_arg unexpectedly null.", "Error", EncodableValue()}));
  // Still 1 from the earlier valid call, so the null argument was refused before the
  // implementation ran.
  EXPECT_EQ(startup.sets, 1);

  // Removing the handlers must turn later client calls into errors; the same client object that
  // worked above is used again for the startup task.
  quellmark_metadata::DeviceMetadataApi::SetUp(&messenger, nullptr);
  quellmark_startup_task::WindowsStartupTaskApi::SetUp(&messenger, nullptr);
  EXPECT_THROW(runTask(client::DeviceMetadataApi(messenger).read()), client::HostApiError);
  EXPECT_THROW(runTask(startupApi.getStartupTaskStatus()), client::HostApiError);
}

}  // namespace
}  // namespace qm::host_api
