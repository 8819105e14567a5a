/*
 * Encodes and decodes startup-task records for a message channel and routes two incoming calls to
 * an implementation of the API. A result runs from the implementation through WrapResult to the
 * codec, whose serializer tags a state with 129 and a status with 130 and leaves other values to
 * the standard serializer. SetUp binds both handlers, or clears them when the api is null.
 */
#include "client/host/host_api/startup_task_host_api.hpp"

#include "client/tunnel_api/channels.hpp"

namespace qm::host_api::quellmark_startup_task {

EncodableList WindowsStartupTaskStatus::ToList() const {
  // The message is always written at position 3, as null when absent, because FromList reads that
  // position either way.
  return {EncodableValue(packaged_), EncodableValue(available_),
          EncodableValue(CustomValue(state_)),
          message() ? EncodableValue(*message()) : EncodableValue()};
}

WindowsStartupTaskStatus WindowsStartupTaskStatus::FromList(const EncodableList& list) {
  WindowsStartupTaskStatus status(BoolOf(ArgumentAt(list, 0)), BoolOf(ArgumentAt(list, 1)),
                                  CustomOf<WindowsStartupTaskState>(ArgumentAt(list, 2)));
  const EncodableValue& message = ArgumentAt(list, 3);
  if (!message.isNull()) status.set_message(std::string_view(TextOf(message)));
  return status;
}

HostApiCodecSerializer::~HostApiCodecSerializer() = default;

const HostApiCodecSerializer& HostApiCodecSerializer::GetInstance() {
  static const HostApiCodecSerializer instance;
  return instance;
}

const StandardMessageCodec& StartupTaskHostApiCodec() {
  static const StandardMessageCodec codec(HostApiCodecSerializer::GetInstance());
  return codec;
}

void HostApiCodecSerializer::writeValue(const EncodableValue& value,
                                        tunnel_api::ByteWriter& writer) const {
  if (const CustomValue* custom = value.custom()) {
    if (const auto* state = custom->get<WindowsStartupTaskState>()) {
      writer.writeByte(129);
      // kEnabled goes out as byte 129 followed by the 32-bit integer 4; readValueOfType has to
      // match on the same type bytes.
      return writeValue(EncodableValue(static_cast<std::int32_t>(*state)), writer);
    }
    if (const auto* status = custom->get<WindowsStartupTaskStatus>()) {
      writer.writeByte(130);
      // The state inside the list is itself a custom value, so writing the list comes back here
      // and nests a 129 inside the 130.
      return writeValue(EncodableValue(status->ToList()), writer);
    }
  }
  StandardCodecSerializer::writeValue(value, writer);
}

EncodableValue HostApiCodecSerializer::readValueOfType(std::uint8_t type,
                                                       tunnel_api::ByteReader& reader) const {
  if (type == 129) {
    const EncodableValue index = readValue(reader);
    // Null after the type byte stays null instead of turning into state 0.
    if (index.isNull()) return EncodableValue();
    return EncodableValue(CustomValue(static_cast<WindowsStartupTaskState>(IntegerOf(index))));
  }
  if (type == 130) {
    return EncodableValue(
        CustomValue(WindowsStartupTaskStatus::FromList(ListOf(readValue(reader)))));
  }
  return StandardCodecSerializer::readValueOfType(type, reader);
}

void WindowsStartupTaskApi::SetUp(BinaryMessenger* messenger, WindowsStartupTaskApi* api,
                                  const std::string& suffix) {
  const std::string get =
      tunnel_api::hostApiChannelUtf8("WindowsStartupTaskApi", "getStartupTaskStatus", suffix);
  const std::string set =
      tunnel_api::hostApiChannelUtf8("WindowsStartupTaskApi", "setStartupTaskEnabled", suffix);
  if (!api) {
    BindChannel(*messenger, get, {});
    BindChannel(*messenger, set, {});
    return;
  }
  const StandardMessageCodec& codec = StartupTaskHostApiCodec();
  // The handlers keep the bare api pointer, so the object must outlive the binding; SetUp with a
  // null api ends it.
  BindChannel(*messenger, get, SyncHandler(codec, [api](const EncodableValue&) {
    return WrapResult(api->GetStartupTaskStatus());
  }));
  BindChannel(*messenger, set, SyncHandler(codec, [api](const EncodableValue& message) {
    const EncodableList& args = ArgumentList(message);
    const EncodableValue& enabled = ArgumentAt(args, 0);
    // Null gets its own error text before BoolOf runs, and the implementation is not called.
    if (enabled.isNull()) return MakeErrorReply("enabled_arg unexpectedly null.");
    return WrapResult(api->SetStartupTaskEnabled(BoolOf(enabled)));
  }));
}

}  // namespace qm::host_api::quellmark_startup_task
