/*
 * Carries the tunnel calls between client and host over named message channels. A serializer
 * extends the standard codec with type bytes for the phase enum and the records, and each record
 * travels as a plain list whose items are known by position. The API classes build a channel name,
 * send the arguments through callHost and turn the reply into a record, a string or a bool. Events
 * go the other way: setUpTunnelEventApi registers functions that unpack the arguments and call the
 * handler. The encode and decode methods of a record must change together, as their shared order
 * is all that links an item to its field.
 */
#include "client/tunnel_api/tunnel_api.hpp"

#include "client/tunnel_api/channels.hpp"
#include "client/tunnel_api/host_call.hpp"
#include "client/tunnel_api/record_items.hpp"

namespace qm::tunnel_api {
namespace {

// These bytes have a meaning within this codec alone; other API groups use 129 for types of their
// own. They lie in the range from 129 up that the standard codec leaves to extensions.
enum : std::uint8_t {
  kPhaseType = 129,
  kPermissionStateType = 130,
  kSnapshotType = 131,
  kInstallStatusType = 132,
  kRepairResultType = 133,
  kLaunchableAppType = 134,
};

// Wrapped as a custom value so that the serializer marks it with the phase type byte; a bare
// integer would go out as an ordinary int64.
EncodableValue phaseItem(TunnelPhase phase) {
  return EncodableValue(CustomValue(phase));
}

template <typename Record>
EncodableValue recordItem(const Record& record) {
  return EncodableValue(CustomValue(record));
}

// Handles the custom types and leaves the rest to the base class. The base calls the virtual
// methods again for container items, so a record inside a reply list, or a phase inside a record,
// finds its way back here.
class TunnelCodecSerializer final : public StandardCodecSerializer {
 public:
  void writeValue(const EncodableValue& value, ByteWriter& writer) const override {
    const CustomValue* custom = value.custom();
    if (!custom) return StandardCodecSerializer::writeValue(value, writer);
    // get returns null unless the value holds exactly this type, so at most one of these tests can
    // match and their order does not matter.
    if (const auto* phase = custom->get<TunnelPhase>()) {
      writer.writeByte(kPhaseType);
      // The index goes out as an int64 with its own type byte. A phase with index 2 becomes 81 04
      // 02 followed by seven zero bytes, ten bytes in all.
      return writeValue(EncodableValue(static_cast<std::int64_t>(*phase)), writer);
    }
    if (const auto* r = custom->get<TunnelPermissionState>())
      return writeRecord(kPermissionStateType, r->encode(), writer);
    if (const auto* r = custom->get<TunnelSnapshot>())
      return writeRecord(kSnapshotType, r->encode(), writer);
    if (const auto* r = custom->get<TunnelInstallStatus>())
      return writeRecord(kInstallStatusType, r->encode(), writer);
    if (const auto* r = custom->get<AppleNetworkExtensionRepairResult>())
      return writeRecord(kRepairResultType, r->encode(), writer);
    if (const auto* r = custom->get<LaunchableAppInfo>())
      return writeRecord(kLaunchableAppType, r->encode(), writer);
    // A custom value of a type not listed above ends up in the base class, which throws
    // std::invalid_argument. A new record type needs a branch here and a case in readValueOfType.
    StandardCodecSerializer::writeValue(value, writer);
  }

  EncodableValue readValueOfType(std::uint8_t type, ByteReader& reader) const override {
    switch (type) {
      case kPhaseType: {
        const EncodableValue index = readValue(reader);
        // A null index gives a plain null value and not a phase, so enumIndex is not asked to
        // convert it.
        if (index.isNull()) return EncodableValue();
        return phaseItem(
            static_cast<TunnelPhase>(enumIndex(index, kTunnelPhaseCount, "TunnelPhase")));
      }
      case kPermissionStateType:
        return recordItem(TunnelPermissionState::decode(readList(reader)));
      case kSnapshotType:
        return recordItem(TunnelSnapshot::decode(readList(reader)));
      case kInstallStatusType:
        return recordItem(TunnelInstallStatus::decode(readList(reader)));
      case kRepairResultType:
        return recordItem(AppleNetworkExtensionRepairResult::decode(readList(reader)));
      case kLaunchableAppType:
        return recordItem(LaunchableAppInfo::decode(readList(reader)));
      default:
        return StandardCodecSerializer::readValueOfType(type, reader);
    }
  }

 private:
  // The items follow the type byte as a complete list value with its own type byte and size. An
  // install status with the items true and false becomes 84 0c 02 01 02.
  void writeRecord(std::uint8_t type, EncodableList items, ByteWriter& writer) const {
    writer.writeByte(type);
    writeValue(EncodableValue(std::move(items)), writer);
  }
  // Goes through readValue, so a record takes up two levels of the nesting limit, one for itself
  // and one for its list. Any value other than a list, null included, is refused.
  EncodableList readList(ByteReader& reader) const {
    EncodableValue value = readValue(reader);
    auto* list = std::get_if<EncodableList>(&value);
    if (!list) throw MessageDecodeException(QStringLiteral("A tunnel record is not a list"));
    // The pointer refers to the local value, which is about to go away, so the list is moved out
    // instead of copied.
    return std::move(*list);
  }
};

}  // namespace

// The codec keeps a pointer to the serializer, so the serializer is declared first: it is built
// before the codec and destroyed after it. Callers may hold on to the returned reference.
const StandardMessageCodec& tunnelCodec() {
  static const TunnelCodecSerializer serializer;
  static const StandardMessageCodec codec(serializer);
  return codec;
}

// Writes 29 items, at positions 0 to 28. The position is the field's identity on the wire, so a
// new field belongs at the end, and an unset one still has to fill its place.
EncodableList TunnelSnapshot::encode() const {
  return {phaseItem(phase),
          itemOf(protocol),
          itemOf(serverId),
          itemOf(selectedProtocol),
          itemOf(routingMode),
          itemOf(connectedSinceEpochMs),
          itemOf(bytesUp),
          itemOf(bytesDown),
          itemOf(lastHandshakeAtEpochMs),
          itemOf(killSwitchArmed),
          itemOf(alwaysOnEnabled),
          itemOf(lockdownEnabled),
          itemOf(includeAllNetworksEnabled),
          itemOf(strictDnsRequired),
          itemOf(strictDnsApplied),
          itemOf(strictDnsProofId),
          itemOf(lastErrorCode),
          itemOf(lastErrorMessage),
          itemOf(enforceRoutesEnabled),
          itemOf(reserved19),
          itemOf(filteringDegraded),
          itemOf(killSwitchMode),
          itemOf(killSwitchCapability),
          itemOf(pauseUntilEpochMs),
          itemOf(protectionReasonCode),
          itemOf(shieldBlockedResponses),
          itemOf(shieldCounterReasonCode),
          itemOf(appliedWfpFilterCount),
          itemOf(runtimeStartedAtEpochMs)};
}

// The indexes repeat the order of encode. The phase, the two byte counters and the flags at 9 to
// 11 are read as plain values, and the others through the optional readers. kRequiredItems is
// handed to RecordItems as the item count for this record, where the smaller records below pass
// their full number of items.
TunnelSnapshot TunnelSnapshot::decode(const EncodableList& list) {
  RecordItems items(list, "TunnelSnapshot", kRequiredItems);
  TunnelSnapshot s;
  s.phase = items.custom<TunnelPhase>(0);
  s.protocol = items.optString(1);
  s.serverId = items.optString(2);
  s.selectedProtocol = items.optString(3);
  s.routingMode = items.optString(4);
  s.connectedSinceEpochMs = items.optInt(5);
  s.bytesUp = items.integer(6);
  s.bytesDown = items.integer(7);
  s.lastHandshakeAtEpochMs = items.optInt(8);
  s.killSwitchArmed = items.boolean(9);
  s.alwaysOnEnabled = items.boolean(10);
  s.lockdownEnabled = items.boolean(11);
  s.includeAllNetworksEnabled = items.optBool(12);
  s.strictDnsRequired = items.optBool(13);
  s.strictDnsApplied = items.optBool(14);
  s.strictDnsProofId = items.optString(15);
  s.lastErrorCode = items.optString(16);
  s.lastErrorMessage = items.optString(17);
  s.enforceRoutesEnabled = items.optBool(18);
  // Read and written like the other items to hold position 19. Dropping it would move the nine
  // items after it, 20 to 28, down by one.
  s.reserved19 = items.optInt(19);
  s.filteringDegraded = items.optBool(20);
  s.killSwitchMode = items.optString(21);
  s.killSwitchCapability = items.optString(22);
  s.pauseUntilEpochMs = items.optInt(23);
  s.protectionReasonCode = items.optString(24);
  s.shieldBlockedResponses = items.optInt(25);
  s.shieldCounterReasonCode = items.optString(26);
  s.appliedWfpFilterCount = items.optInt(27);
  s.runtimeStartedAtEpochMs = items.optInt(28);
  return s;
}

EncodableList TunnelPermissionState::encode() const {
  return {itemOf(granted), itemOf(requiresUserAction), itemOf(supported)};
}

// The three items are all bools, so swapping two of them would still compile and decode without an
// error. The order here has to be compared with encode by eye.
TunnelPermissionState TunnelPermissionState::decode(const EncodableList& list) {
  RecordItems items(list, "TunnelPermissionState", 3);
  return {items.boolean(0), items.boolean(1), items.boolean(2)};
}

EncodableList TunnelInstallStatus::encode() const {
  return {itemOf(installed), itemOf(running)};
}

// The same holds for these two flags: position alone tells installed from running.
TunnelInstallStatus TunnelInstallStatus::decode(const EncodableList& list) {
  RecordItems items(list, "TunnelInstallStatus", 2);
  return {items.boolean(0), items.boolean(1)};
}

EncodableList AppleNetworkExtensionRepairResult::encode() const {
  return {itemOf(platform),
          itemOf(supported),
          itemOf(action),
          itemOf(profileResetCount),
          itemOf(profileReloadCount),
          itemOf(thirdPartyProfilesUntouched),
          itemOf(onDemandRestored),
          itemOf(reason),
          itemOf(errorCode),
          itemOf(errorMessage)};
}

// Items 0 to 6 are read as plain values, while the reason and the two error texts at 7 to 9 may be
// absent.
AppleNetworkExtensionRepairResult AppleNetworkExtensionRepairResult::decode(
    const EncodableList& list) {
  RecordItems items(list, "AppleNetworkExtensionRepairResult", 10);
  AppleNetworkExtensionRepairResult r;
  r.platform = items.string(0);
  r.supported = items.boolean(1);
  r.action = items.string(2);
  r.profileResetCount = items.integer(3);
  r.profileReloadCount = items.integer(4);
  r.thirdPartyProfilesUntouched = items.boolean(5);
  r.onDemandRestored = items.boolean(6);
  r.reason = items.optString(7);
  r.errorCode = items.optString(8);
  r.errorMessage = items.optString(9);
  return r;
}

EncodableList LaunchableAppInfo::encode() const {
  return {itemOf(packageName), itemOf(label)};
}

// Both items are strings, the package name first, so an exchange of the two would go unnoticed by
// the decoder.
LaunchableAppInfo LaunchableAppInfo::decode(const EncodableList& list) {
  RecordItems items(list, "LaunchableAppInfo", 2);
  return {items.string(0), items.string(1)};
}

// --- TunnelControlApi ---------------------------------------------------

namespace {

// Separates three outcomes: null becomes nullopt, a custom value of the wanted type is copied out,
// and anything else throws. A record of another type also counts as wrong, since get then returns
// null. The copy lets the result outlive the reply it came from.
template <typename Record>
std::optional<Record> optionalRecord(const EncodableValue& value) {
  if (value.isNull()) return std::nullopt;
  const auto* custom = value.custom();
  const Record* record = custom ? custom->get<Record>() : nullptr;
  if (!record) throw MessageDecodeException(QStringLiteral("Host reply has the wrong record type"));
  return *record;
}

}  // namespace

// Keeps the address of the messenger without owning it, so the messenger must outlive this object
// and the calls made through it.
TunnelControlApi::TunnelControlApi(BinaryMessenger& messenger, QString suffix)
    : messenger_(&messenger), suffix_(std::move(suffix)) {}

// Calls and host must agree on this name letter for letter. With the suffix "two", the method
// connect ends in TunnelControlApi.connect.two, which lets several instances share one messenger.
QString TunnelControlApi::channel(QStringView method) const {
  return hostApiChannel(u"TunnelControlApi", method, suffix_);
}

// Used for methods without parameters; it passes no argument list to callHost, which is not the
// same as passing an empty one.
QCoro::Task<EncodableValue> TunnelControlApi::call(QString method) {
  return callHost(*messenger_, tunnelCodec(), channel(method));
}

QCoro::Task<EncodableValue> TunnelControlApi::call(QString method,
                                                   std::optional<EncodableList> arguments) {
  return callHost(*messenger_, tunnelCodec(), channel(method), std::move(arguments));
}

// A null reply is a valid answer here and reaches the caller as nullopt, unlike in getSnapshot.
QCoro::Task<std::optional<TunnelPermissionState>> TunnelControlApi::getPermissionState() {
  co_return optionalRecord<TunnelPermissionState>(
      co_await call(QStringLiteral("getPermissionState")));
}

QCoro::Task<TunnelSnapshot> TunnelControlApi::getSnapshot() {
  const auto result = co_await call(QStringLiteral("getSnapshot"));
  // optionalRecord would turn a null reply into nullopt, and the next line dereferences the result
  // without a test. requireNonNull therefore has to come first.
  auto snapshot = optionalRecord<TunnelSnapshot>(requireNonNull(result));
  co_return std::move(*snapshot);
}

QCoro::Task<QString> TunnelControlApi::getPhysicalNetwork() {
  co_return resultString(requireNonNull(co_await call(QStringLiteral("getPhysicalNetwork"))));
}

// The reply's value is dropped, yet it must be awaited: an error from the host, or a missing
// handler, arrives as an exception from this co_await. The other methods without a result work the
// same way.
QCoro::Task<void> TunnelControlApi::requestPermission() {
  co_await call(QStringLiteral("requestPermission"));
}

QCoro::Task<std::optional<TunnelInstallStatus>> TunnelControlApi::installStatus() {
  co_return optionalRecord<TunnelInstallStatus>(co_await call(QStringLiteral("installStatus")));
}

// The bundle travels as one UTF-8 string in a one-item argument list. It is not parsed here, so a
// mistake in the JSON does not show up on this side before the call.
QCoro::Task<void> TunnelControlApi::connect(QString runtimeBundleJson) {
  co_await call(QStringLiteral("connect"), listOf(runtimeBundleJson.toStdString()));
}

QCoro::Task<void> TunnelControlApi::disconnect() {
  co_await call(QStringLiteral("disconnect"));
}

QCoro::Task<bool> TunnelControlApi::prepareForFailover() {
  co_return resultBool(requireNonNull(co_await call(QStringLiteral("prepareForFailover"))));
}

QCoro::Task<void> TunnelControlApi::forgetResumableRuntimeProfile() {
  co_await call(QStringLiteral("forgetResumableRuntimeProfile"));
}

QCoro::Task<void> TunnelControlApi::reconnect() {
  co_await call(QStringLiteral("reconnect"));
}

// The arguments are matched by position, so host keeps the third place even when it is not given.
QCoro::Task<void> TunnelControlApi::pause(std::int64_t durationMinutes, QString reasonCode,
                                          std::optional<QString> host) {
  co_await call(QStringLiteral("pause"),
                listOf(itemOf(durationMinutes), itemOf(reasonCode), itemOf(host)));
}

QCoro::Task<void> TunnelControlApi::resume() {
  co_await call(QStringLiteral("resume"));
}

QCoro::Task<QString> TunnelControlApi::getOrCreateAwgClientPublicKey() {
  co_return resultString(
      requireNonNull(co_await call(QStringLiteral("getOrCreateAwgClientPublicKey"))));
}

QCoro::Task<void> TunnelControlApi::setKillSwitchEnabled(bool enabled) {
  co_await call(QStringLiteral("setKillSwitchEnabled"), listOf(itemOf(enabled)));
}

QCoro::Task<QString> TunnelControlApi::exportDiagnostics() {
  co_return resultString(requireNonNull(co_await call(QStringLiteral("exportDiagnostics"))));
}

// The result may be null, as with the permission state, and callers have to handle nullopt.
QCoro::Task<std::optional<AppleNetworkExtensionRepairResult>>
TunnelControlApi::repairAppleNetworkExtension() {
  co_return optionalRecord<AppleNetworkExtensionRepairResult>(
      co_await call(QStringLiteral("repairAppleNetworkExtension")));
}

// --- TunnelEventApi -----------------------------------------------------

void setUpTunnelEventApi(BinaryMessenger& messenger, TunnelEventApiHandler* handler,
                         const QString& suffix) {
  const auto& codec = tunnelCodec();
  auto channel = [&](QStringView method) {
    return hostApiChannel(u"TunnelEventApi", method, suffix);
  };
  // A null handler clears the registrations. The three names must stay the same as those
  // registered below: an event added there but not here would keep calling a handler that its
  // owner has already taken back.
  if (!handler) {
    for (const char* method : {"onSnapshot", "onLogLine", "onUserDisconnectRequested"}) {
      setClientCallHandler(messenger, codec, channel(QString::fromLatin1(method)), {});
    }
    return;
  }
  // The functions hold the bare handler pointer, so the handler must stay alive until this
  // function is called again with null or with another handler for the same messenger and suffix.
  setClientCallHandler(messenger, codec, channel(u"onSnapshot"),
                       [handler](const EncodableList& arguments) {
                         // The arguments of a call form a positional list like a record, so the
                         // same reader is used for them, with one item expected.
                         RecordItems items(arguments, "TunnelEventApi.onSnapshot arguments", 1);
                         handler->onSnapshot(items.custom<TunnelSnapshot>(0));
                       });
  setClientCallHandler(messenger, codec, channel(u"onLogLine"),
                       [handler](const EncodableList& arguments) {
                         RecordItems items(arguments, "TunnelEventApi.onLogLine arguments", 1);
                         handler->onLogLine(items.string(0));
                       });
  setClientCallHandler(messenger, codec, channel(u"onUserDisconnectRequested"),
                       [handler](const EncodableList& arguments) {
                         RecordItems items(arguments,
                                           "TunnelEventApi.onUserDisconnectRequested arguments", 1);
                         handler->onUserDisconnectRequested(items.integer(0));
                       });
}

// --- AppInventoryApi ----------------------------------------------------

AppInventoryApi::AppInventoryApi(BinaryMessenger& messenger, QString suffix)
    : messenger_(&messenger), suffix_(std::move(suffix)) {}

// Unlike the single-record calls, the reply is a plain list whose items are records. A null item
// becomes an empty entry instead of being skipped, so the result has as many entries as the reply,
// in the same order. One item of a wrong type makes the whole call fail.
QCoro::Task<std::vector<std::optional<LaunchableAppInfo>>> AppInventoryApi::listLaunchableApps() {
  const auto result =
      co_await callHost(*messenger_, tunnelCodec(),
                        hostApiChannel(u"AppInventoryApi", u"listLaunchableApps", suffix_));
  const auto* list = requireNonNull(result).as<EncodableList>();
  if (!list) throw MessageDecodeException(QStringLiteral("listLaunchableApps reply is not a list"));
  std::vector<std::optional<LaunchableAppInfo>> apps;
  for (const auto& item : *list) apps.push_back(optionalRecord<LaunchableAppInfo>(item));
  co_return apps;
}

}  // namespace qm::tunnel_api
