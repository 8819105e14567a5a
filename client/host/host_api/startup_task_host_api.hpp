#pragma once
// The executable's side of the startup-task host API (namespace
// quellmark_startup_task): WindowsStartupTaskState (custom id 129, written as
// a 32-bit index), WindowsStartupTaskStatus (130, four items), the
// serializer, and the abstract WindowsStartupTaskApi.

#include "client/host/host_api/host_api_common.hpp"
#include "client/host/host_api/record_fields.hpp"

namespace qm::host_api::quellmark_startup_task {

enum class WindowsStartupTaskState : std::int32_t {
  kUnavailable = 0,
  kDisabled = 1,
  kDisabledByUser = 2,
  kDisabledByPolicy = 3,
  kEnabled = 4,
  kUnknown = 5,
};

class WindowsStartupTaskStatus {
 public:
  WindowsStartupTaskStatus(bool packaged, bool available, WindowsStartupTaskState state)
      : packaged_(packaged), available_(available), state_(state) {}
  QM_HOST_API_FIELD(bool, packaged)
  QM_HOST_API_FIELD(bool, available)
  QM_HOST_API_FIELD(WindowsStartupTaskState, state)
  QM_HOST_API_NULLABLE_TEXT_FIELD(message)
 public:
  EncodableList ToList() const;
  static WindowsStartupTaskStatus FromList(const EncodableList& list);
  bool operator==(const WindowsStartupTaskStatus&) const = default;
};

class HostApiCodecSerializer : public tunnel_api::StandardCodecSerializer {
 public:
  ~HostApiCodecSerializer() override;
  void writeValue(const EncodableValue& value, tunnel_api::ByteWriter& writer) const override;
  EncodableValue readValueOfType(std::uint8_t type, tunnel_api::ByteReader& reader) const override;
  static const HostApiCodecSerializer& GetInstance();
};

const StandardMessageCodec& StartupTaskHostApiCodec();

class WindowsStartupTaskApi {
 public:
  virtual ~WindowsStartupTaskApi() = default;
  virtual ErrorOr<WindowsStartupTaskStatus> GetStartupTaskStatus() = 0;
  virtual ErrorOr<WindowsStartupTaskStatus> SetStartupTaskEnabled(bool enabled) = 0;

  // Binds both channels to `api`, or removes them when `api` is null.
  static void SetUp(BinaryMessenger* messenger, WindowsStartupTaskApi* api,
                    const std::string& message_channel_suffix = "");
};

}  // namespace qm::host_api::quellmark_startup_task
