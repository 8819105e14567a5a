/*
 * Carries the DeviceMetadata record over a message channel. A request reaches api->Read() through
 * SyncHandler, WrapResult wraps the record as a custom value, and the codec writes it as type byte
 * 129 followed by the list from ToList. Reading reverses this through FromList, so the item order
 * in the two list methods must match.
 */
#include "client/host/host_api/metadata_host_api.hpp"

#include "client/tunnel_api/channels.hpp"

namespace qm::host_api::quellmark_metadata {
namespace {

EncodableValue Item(const std::string* v) {
  return v ? EncodableValue(*v) : EncodableValue();
}

}  // namespace

EncodableList DeviceMetadata::ToList() const {
  return {Item(device_name()), Item(manufacturer()), Item(model()), Item(os_version()),
          Item(hardware_identity())};
}

DeviceMetadata DeviceMetadata::FromList(const EncodableList& list) {
  DeviceMetadata m;
  auto text = [&](std::size_t i, auto set) {
    // Only a list of exactly four items may lack item 4. A shorter one makes ArgumentAt throw
    // InvalidVectorSubscript, and items after the fifth are ignored.
    if (i == 4 && list.size() == 4) return;
    const EncodableValue& v = ArgumentAt(list, i);
    // A null item leaves its field absent; any other item that is not text throws
    // BadVariantAccess.
    if (!v.isNull()) set(std::string_view(TextOf(v)));
  };
  text(0, [&](std::string_view v) { m.set_device_name(v); });
  text(1, [&](std::string_view v) { m.set_manufacturer(v); });
  text(2, [&](std::string_view v) { m.set_model(v); });
  text(3, [&](std::string_view v) { m.set_os_version(v); });
  text(4, [&](std::string_view v) { m.set_hardware_identity(v); });
  return m;
}

HostApiCodecSerializer::~HostApiCodecSerializer() = default;

const HostApiCodecSerializer& HostApiCodecSerializer::GetInstance() {
  static const HostApiCodecSerializer instance;
  return instance;
}

const StandardMessageCodec& MetadataHostApiCodec() {
  static const StandardMessageCodec codec(HostApiCodecSerializer::GetInstance());
  return codec;
}

void HostApiCodecSerializer::writeValue(const EncodableValue& value,
                                        tunnel_api::ByteWriter& writer) const {
  if (const CustomValue* custom = value.custom()) {
    if (const auto* m = custom->get<DeviceMetadata>()) {
      writer.writeByte(129);
      // The list is not a custom value, so this nested call goes on to the base serializer.
      return writeValue(EncodableValue(m->ToList()), writer);
    }
  }
  StandardCodecSerializer::writeValue(value, writer);
}

EncodableValue HostApiCodecSerializer::readValueOfType(std::uint8_t type,
                                                       tunnel_api::ByteReader& reader) const {
  if (type == 129)
    return EncodableValue(CustomValue(DeviceMetadata::FromList(ListOf(readValue(reader)))));
  return StandardCodecSerializer::readValueOfType(type, reader);
}

void DeviceMetadataApi::SetUp(BinaryMessenger* messenger, DeviceMetadataApi* api,
                              const std::string& suffix) {
  const std::string channel = tunnel_api::hostApiChannelUtf8("DeviceMetadataApi", "read", suffix);
  if (!api) return BindChannel(*messenger, channel, {});
  // The handler keeps the raw api pointer, so api must stay alive until the channel is rebound or
  // removed by a SetUp call with a null api.
  BindChannel(*messenger, channel,
              SyncHandler(MetadataHostApiCodec(),
                          [api](const EncodableValue&) { return WrapResult(api->Read()); }));
}

}  // namespace qm::host_api::quellmark_metadata
