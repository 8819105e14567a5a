// The guarded device-metadata read: the host's answer, or five empty items
// when the host cannot answer.

#include "client/tunnel_api/device_metadata.hpp"

#include <gtest/gtest.h>

#include "client/core/testing/client_test.hpp"
#include "client/tunnel_api/channels.hpp"

namespace qm::tunnel_api {
namespace {

using qm::client::testing::runTask;

// Sets the test-mode variable for one test and restores it afterwards.
class TestModeGuard {
 public:
  // Presence and value are saved apart because an unset variable and an empty one both read as an
  // empty array. A null value here means that the variable is unset for the test.
  explicit TestModeGuard(const char* value) : had_(qEnvironmentVariableIsSet(kClientTestModeVariable)),
        old_(qgetenv(kClientTestModeVariable)) {
    if (value) {
      qputenv(kClientTestModeVariable, value);
    } else {
      qunsetenv(kClientTestModeVariable);
    }
  }
  ~TestModeGuard() {
    if (had_) {
      qputenv(kClientTestModeVariable, old_);
    } else {
      qunsetenv(kClientTestModeVariable);
    }
  }

 private:
  bool had_;
  QByteArray old_;
};

// Leaves the other fields unset, so the comparison also shows that missing items stay missing on
// the way through the codec.
DeviceMetadata hostRecord() {
  DeviceMetadata m;
  m.deviceName = QStringLiteral("desk-7");
  m.manufacturer = QStringLiteral("Maker");
  m.osVersion = QStringLiteral("10.0.22631");
  return m;
}

TEST(ReadDeviceMetadataTest, AnswersTheHostOrEmptyItems) {
  enum class Host { record, error, none };
  struct Case {
    const char* name;
    const char* testMode;
    Host host;
    DeviceMetadata expected;
  };
  // Just the exact text "true" turns the host off; "TRUE" still asks it. The test-mode case has a
  // handler that would answer with a record, so its empty result shows that the answer was not
  // used.
  const Case cases[] = {
      {"host answers", nullptr, Host::record, hostRecord()},
      {"test mode other than true", "TRUE", Host::record, hostRecord()},
      {"test mode skips the host", "true", Host::record, DeviceMetadata{}},
      {"host error", nullptr, Host::error, DeviceMetadata{}},
      {"no handler", nullptr, Host::none, DeviceMetadata{}},
  };
  const QString channel = hostApiChannel(u"DeviceMetadataApi", u"read");
  for (const auto& c : cases) {
    // Made anew for each case, so the variable is restored before the next one starts.
    TestModeGuard guard(c.testMode);
    LocalBinaryMessenger messenger;
    if (c.host != Host::none) {
      // A one-item list wraps a result, and a three-item list is an error with code, message and
      // details.
      const EncodableValue reply =
          c.host == Host::record
              ? EncodableValue(EncodableList{EncodableValue(CustomValue(hostRecord()))})
              : EncodableValue(EncodableList{"failure", "boom", EncodableValue()});
      messenger.setMessageHandler(channel, [reply](const QByteArray&, auto respond) {
        respond(deviceMetadataCodec().encode(reply));
      });
    }
    EXPECT_EQ(runTask(readDeviceMetadata(messenger)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qm::tunnel_api
