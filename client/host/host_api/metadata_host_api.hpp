#pragma once
// The executable's side of the device-metadata host API (namespace
// quellmark_metadata): the DeviceMetadata record (custom id 129, five
// nullable texts), its serializer, and the abstract DeviceMetadataApi.

#include "client/host/host_api/host_api_common.hpp"
#include "client/host/host_api/record_fields.hpp"

namespace qm::host_api::quellmark_metadata {

class DeviceMetadata {
 public:
  DeviceMetadata() = default;
  QM_HOST_API_NULLABLE_TEXT_FIELD(device_name)
  QM_HOST_API_NULLABLE_TEXT_FIELD(manufacturer)
  QM_HOST_API_NULLABLE_TEXT_FIELD(model)
  QM_HOST_API_NULLABLE_TEXT_FIELD(os_version)
  QM_HOST_API_NULLABLE_TEXT_FIELD(hardware_identity)
 public:
  EncodableList ToList() const;
  // Item 4 may be missing (older senders wrote four items).
  static DeviceMetadata FromList(const EncodableList& list);
  bool operator==(const DeviceMetadata&) const = default;
};

class HostApiCodecSerializer : public tunnel_api::StandardCodecSerializer {
 public:
  ~HostApiCodecSerializer() override;
  void writeValue(const EncodableValue& value, tunnel_api::ByteWriter& writer) const override;
  EncodableValue readValueOfType(std::uint8_t type, tunnel_api::ByteReader& reader) const override;
  static const HostApiCodecSerializer& GetInstance();
};

const StandardMessageCodec& MetadataHostApiCodec();

class DeviceMetadataApi {
 public:
  virtual ~DeviceMetadataApi() = default;
  virtual ErrorOr<DeviceMetadata> Read() = 0;

  // Binds the "read" channel to `api`, or removes it when `api` is null.
  static void SetUp(BinaryMessenger* messenger, DeviceMetadataApi* api,
                    const std::string& message_channel_suffix = "");
};

}  // namespace qm::host_api::quellmark_metadata
