/*
 * Sends typed calls to the host and turns the replies into records, enums, strings and flags. An
 * API method names its channel from group, method and suffix, passes it with the group's codec to
 * callHost, and checks the value that comes back. Records and enums travel as custom values: the
 * group's serializer puts a type byte before the item list or index and reverses this on reading.
 * Type bytes have a meaning only within one codec, 129 being a different type in each serializer
 * here, so codecs must not be mixed. Quick connect also registers a handler for calls coming from
 * the host.
 */
#include "client/tunnel_api/other_apis.hpp"

#include "client/tunnel_api/channels.hpp"
#include "client/tunnel_api/host_call.hpp"
#include "client/tunnel_api/record_items.hpp"

namespace qm::tunnel_api {
namespace {

// Fails alike for a value that is not custom and for a custom value of another type. The reference
// points into `value` and is good only while that lives; the API methods copy the record out as
// they return it.
template <typename Record>
const Record& customOf(const EncodableValue& value, const char* what) {
  const auto* custom = value.custom();
  const Record* record = custom ? custom->get<Record>() : nullptr;
  if (!record) {
    throw MessageDecodeException(QStringLiteral("Host reply is not a %1").arg(QLatin1String(what)));
  }
  return *record;
}

// Reads one complete value, with its own type byte, and insists on a list. The serializer is
// passed in so that custom values go through the group's own rules and not just the standard ones.
EncodableList readList(const StandardCodecSerializer& serializer, ByteReader& reader) {
  EncodableValue value = serializer.readValue(reader);
  auto* list = std::get_if<EncodableList>(&value);
  if (!list) throw MessageDecodeException(QStringLiteral("A record is not a list"));
  return std::move(*list);
}

class DeviceMetadataSerializer final : public StandardCodecSerializer {
 public:
  void writeValue(const EncodableValue& value, ByteWriter& writer) const override {
    if (const auto* custom = value.custom()) {
      if (const auto* r = custom->get<DeviceMetadata>()) {
        writer.writeByte(129);
        // The second call gets a plain list, which is not custom and so falls through to the base
        // class; the recursion ends there.
        return writeValue(EncodableValue(r->encode()), writer);
      }
    }
    StandardCodecSerializer::writeValue(value, writer);
  }
  EncodableValue readValueOfType(std::uint8_t type, ByteReader& reader) const override {
    // The type byte is already consumed here, so the reader stands at the list that follows it.
    if (type == 129)
      return EncodableValue(CustomValue(DeviceMetadata::decode(readList(*this, reader))));
    return StandardCodecSerializer::readValueOfType(type, reader);
  }
};

// Handles two custom types, one inside the other: a status (130) holds a state (129) as item 2 of
// its list, so the two numbers must stay distinct and agree in both directions.
class StartupTaskSerializer final : public StandardCodecSerializer {
 public:
  void writeValue(const EncodableValue& value, ByteWriter& writer) const override {
    if (const auto* custom = value.custom()) {
      if (const auto* s = custom->get<WindowsStartupTaskState>()) {
        writer.writeByte(129);
        // The enum's position is what travels: disabledByPolicy goes out as byte 129 followed by
        // the integer 3. Reordering the enumerators would change the meaning of the messages.
        return writeValue(EncodableValue(static_cast<std::int64_t>(*s)), writer);
      }
      if (const auto* r = custom->get<WindowsStartupTaskStatus>()) {
        writer.writeByte(130);
        return writeValue(EncodableValue(r->encode()), writer);
      }
    }
    StandardCodecSerializer::writeValue(value, writer);
  }
  EncodableValue readValueOfType(std::uint8_t type, ByteReader& reader) const override {
    if (type == 129) {
      const EncodableValue index = readValue(reader);
      // A null index gives a plain null, not a custom value. Inside a status, where the state is
      // required, decoding then fails with "is required".
      if (index.isNull()) return EncodableValue();
      // The range is checked before the cast, so no value outside the enum comes out: 0 to 5 pass,
      // 6 throws.
      return EncodableValue(CustomValue(static_cast<WindowsStartupTaskState>(
          enumIndex(index, kWindowsStartupTaskStateCount, "WindowsStartupTaskState"))));
    }
    if (type == 130) {
      return EncodableValue(CustomValue(WindowsStartupTaskStatus::decode(readList(*this, reader))));
    }
    return StandardCodecSerializer::readValueOfType(type, reader);
  }
};

class WifiIdentitySerializer final : public StandardCodecSerializer {
 public:
  void writeValue(const EncodableValue& value, ByteWriter& writer) const override {
    if (const auto* custom = value.custom()) {
      if (const auto* r = custom->get<WifiIdentityPermissionResult>()) {
        writer.writeByte(129);
        return writeValue(EncodableValue(static_cast<std::int64_t>(*r)), writer);
      }
    }
    StandardCodecSerializer::writeValue(value, writer);
  }
  EncodableValue readValueOfType(std::uint8_t type, ByteReader& reader) const override {
    if (type == 129) {
      const EncodableValue index = readValue(reader);
      if (index.isNull()) return EncodableValue();
      // Accepts 0 to 2, in the order of the enumerators: 2 is permanentlyDenied and 3 throws.
      return EncodableValue(CustomValue(static_cast<WifiIdentityPermissionResult>(
          enumIndex(index, kWifiIdentityPermissionResultCount, "WifiIdentityPermissionResult"))));
    }
    return StandardCodecSerializer::readValueOfType(type, reader);
  }
};

}  // namespace

// --- device metadata ---

EncodableList DeviceMetadata::encode() const {
  // The order here is the wire order, and decode() reads by the same positions. An unset field is
  // written as null, not skipped, so that later items keep their places.
  return {itemOf(deviceName), itemOf(manufacturer), itemOf(model), itemOf(osVersion),
          itemOf(hardwareIdentity)};
}

DeviceMetadata DeviceMetadata::decode(const EncodableList& list) {
  // Four items are enough although five are written: a list of four leaves hardwareIdentity unset,
  // a list of three throws.
  RecordItems items(list, "DeviceMetadata", 4);
  return {items.optString(0), items.optString(1), items.optString(2), items.optString(3),
          items.optString(4)};
}

const StandardMessageCodec& deviceMetadataCodec() {
  // The serializer is declared first because the codec is built on it; statics are destroyed in
  // reverse order, so it also outlasts the codec.
  static const DeviceMetadataSerializer serializer;
  static const StandardMessageCodec codec(serializer);
  return codec;
}

DeviceMetadataApi::DeviceMetadataApi(BinaryMessenger& messenger, QString suffix)
    : messenger_(&messenger), suffix_(std::move(suffix)) {}

QCoro::Task<DeviceMetadata> DeviceMetadataApi::read() {
  const auto result = co_await callHost(*messenger_, deviceMetadataCodec(),
                                        hostApiChannel(u"DeviceMetadataApi", u"read", suffix_));
  // A reply without a value is an error here, unlike in getStartupTaskStatus(), where null is an
  // answer.
  co_return customOf<DeviceMetadata>(requireNonNull(result), "DeviceMetadata");
}

// --- startup task ---

EncodableList WindowsStartupTaskStatus::encode() const {
  // The state is wrapped as a custom value so that it goes out with its type byte; decode() would
  // reject a bare integer in that place.
  return {itemOf(packaged), itemOf(available), EncodableValue(CustomValue(state)), itemOf(message)};
}

WindowsStartupTaskStatus WindowsStartupTaskStatus::decode(const EncodableList& list) {
  // All four items must be present. A status without a message still needs a null as its last
  // item.
  RecordItems items(list, "WindowsStartupTaskStatus", 4);
  return {items.boolean(0), items.boolean(1), items.custom<WindowsStartupTaskState>(2),
          items.optString(3)};
}

const StandardMessageCodec& startupTaskCodec() {
  static const StartupTaskSerializer serializer;
  static const StandardMessageCodec codec(serializer);
  return codec;
}

WindowsStartupTaskApi::WindowsStartupTaskApi(BinaryMessenger& messenger, QString suffix)
    : messenger_(&messenger), suffix_(std::move(suffix)) {}

QCoro::Task<std::optional<WindowsStartupTaskStatus>> WindowsStartupTaskApi::getStartupTaskStatus() {
  const auto result =
      co_await callHost(*messenger_, startupTaskCodec(),
                        hostApiChannel(u"WindowsStartupTaskApi", u"getStartupTaskStatus", suffix_));
  // Must come before customOf(), which would throw on null instead of reporting that there is no
  // status.
  if (result.isNull()) co_return std::nullopt;
  co_return customOf<WindowsStartupTaskStatus>(result, "WindowsStartupTaskStatus");
}

QCoro::Task<WindowsStartupTaskStatus> WindowsStartupTaskApi::setStartupTaskEnabled(bool enabled) {
  const auto result =
      co_await callHost(*messenger_, startupTaskCodec(),
                        hostApiChannel(u"WindowsStartupTaskApi", u"setStartupTaskEnabled", suffix_),
                        listOf(itemOf(enabled)));
  co_return customOf<WindowsStartupTaskStatus>(requireNonNull(result), "WindowsStartupTaskStatus");
}

// --- Wi-Fi identity ---

const StandardMessageCodec& wifiIdentityCodec() {
  static const WifiIdentitySerializer serializer;
  static const StandardMessageCodec codec(serializer);
  return codec;
}

WifiIdentityPermissionApi::WifiIdentityPermissionApi(BinaryMessenger& messenger, QString suffix)
    : messenger_(&messenger), suffix_(std::move(suffix)) {}

QCoro::Task<WifiIdentityPermissionResult>
WifiIdentityPermissionApi::requestWifiIdentityPermission() {
  const auto result = co_await callHost(
      *messenger_, wifiIdentityCodec(),
      hostApiChannel(u"WifiIdentityPermissionApi", u"requestWifiIdentityPermission", suffix_));
  co_return customOf<WifiIdentityPermissionResult>(requireNonNull(result),
                                                   "WifiIdentityPermissionResult");
}

QCoro::Task<bool> WifiIdentityPermissionApi::openAppPermissionSettings() {
  const auto result = co_await callHost(
      *messenger_, wifiIdentityCodec(),
      hostApiChannel(u"WifiIdentityPermissionApi", u"openAppPermissionSettings", suffix_));
  co_return resultBool(requireNonNull(result));
}

// --- quick connect ---

const StandardMessageCodec& quickConnectCodec() {
  // No serializer of its own: this group exchanges only standard values such as booleans and
  // strings.
  static const StandardMessageCodec codec;
  return codec;
}

QuickConnectHostApi::QuickConnectHostApi(BinaryMessenger& messenger, QString suffix)
    : messenger_(&messenger), suffix_(std::move(suffix)) {}

QCoro::Task<bool> QuickConnectHostApi::consumeOpenConnectIntent() {
  const auto result = co_await callHost(
      *messenger_, quickConnectCodec(),
      hostApiChannel(u"QuickConnectHostApi", u"consumeOpenConnectIntent", suffix_));
  co_return resultBool(requireNonNull(result));
}

QCoro::Task<std::optional<QString>> QuickConnectHostApi::peekPendingRoutingModeIntent() {
  const auto result = co_await callHost(
      *messenger_, quickConnectCodec(),
      hostApiChannel(u"QuickConnectHostApi", u"peekPendingRoutingModeIntent", suffix_));
  // Null is a regular answer, passed on as nullopt, so resultString() only sees an actual value.
  if (result.isNull()) co_return std::nullopt;
  co_return resultString(result);
}

QCoro::Task<void> QuickConnectHostApi::clearPendingRoutingModeIntent() {
  // The result is dropped but the call is still awaited, so the caller resumes only after it has
  // finished and sees any exception it raises.
  co_await callHost(
      *messenger_, quickConnectCodec(),
      hostApiChannel(u"QuickConnectHostApi", u"clearPendingRoutingModeIntent", suffix_));
}

// The handler is not owned. The registered lambda keeps the raw pointer, so the object must stay
// alive until a call with a null handler, and with the same suffix, removes the registration;
// another suffix names another channel.
void setUpQuickConnectClientApi(BinaryMessenger& messenger, QuickConnectClientApiHandler* handler,
                                const QString& suffix) {
  const QString channel =
      hostApiChannel(u"QuickConnectClientApi", u"onQuickConnectIntentAvailable", suffix);
  if (!handler) {
    setClientCallHandler(messenger, quickConnectCodec(), channel, {});
    return;
  }
  setClientCallHandler(messenger, quickConnectCodec(), channel, [handler](const EncodableList&) {
    handler->onQuickConnectIntentAvailable();
  });
}

// --- initial attempt ---

const StandardMessageCodec& initialAttemptCodec() {
  static const StandardMessageCodec codec;
  return codec;
}

AndroidInitialAttemptApi::AndroidInitialAttemptApi(BinaryMessenger& messenger, QString suffix)
    : messenger_(&messenger), suffix_(std::move(suffix)) {}

// The id is taken by value so that the coroutine holds its own copy, whatever the caller does with
// the original while waiting.
QCoro::Task<bool> AndroidInitialAttemptApi::releaseFailedInitialAttempt(QString initialAttemptId) {
  const auto result = co_await callHost(
      *messenger_, initialAttemptCodec(),
      hostApiChannel(u"AndroidInitialAttemptApi", u"releaseFailedInitialAttempt", suffix_),
      listOf(itemOf(initialAttemptId)));
  co_return resultBool(requireNonNull(result));
}

}  // namespace qm::tunnel_api
