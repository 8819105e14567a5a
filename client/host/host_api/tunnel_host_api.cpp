/*
 * Turns the tunnel records into positional lists and back, adds their type bytes to the standard
 * codec, and ties named message channels to a TunnelControlApi implementation. An outgoing record
 * passes through writeValue, which puts an id byte before the list from ToList; an incoming id
 * byte reaches readValueOfType, which reads the nested list and hands it to FromList. SetUp
 * decodes calls and encodes replies with that codec, and OnSnapshot sends a snapshot with it and
 * sorts the answer into success or error. Position is an item's only identity, so a record's
 * ToList and FromList have to change together.
 */
#include "client/host/host_api/tunnel_host_api.hpp"

#include "client/tunnel_api/channels.hpp"

namespace qm::host_api {
namespace {

using tunnel_api::ByteReader;
using tunnel_api::ByteWriter;

// A null pointer becomes a null value that still takes its place in the list, so the items after
// it keep their positions.
EncodableValue Item(const std::string* v) {
  return v ? EncodableValue(*v) : EncodableValue();
}
EncodableValue Item(const std::string& v) {
  return EncodableValue(v);
}
EncodableValue Item(const std::int64_t* v) {
  return v ? EncodableValue(*v) : EncodableValue();
}
EncodableValue Item(std::int64_t v) {
  return EncodableValue(v);
}
EncodableValue Item(const bool* v) {
  return v ? EncodableValue(*v) : EncodableValue();
}
// A bare string literal passed to Item would land here, because pointer to bool is a standard
// conversion and wins over building a std::string. Pass text as std::string.
EncodableValue Item(bool v) {
  return EncodableValue(v);
}

// Record items by position: a required item must hold exactly its kind
// (integers in the 64-bit form); a nullable item that is null stays absent.
class Items {
 public:
  // Only a reference is kept, so the list has to outlive this object. The FromList functions meet
  // this by using Items as a local while their argument is alive.
  explicit Items(const EncodableList& list) : list_(list) {}
  const EncodableValue& at(std::size_t i) const { return ArgumentAt(list_, i); }
  bool boolean(std::size_t i) const { return BoolOf(at(i)); }
  std::int64_t integer(std::size_t i) const { return Int64Of(at(i)); }
  const std::string& text(std::size_t i) const { return TextOf(at(i)); }
  // The setter does not run for a null item, which leaves the field as the constructor left it. A
  // non-null item goes through the same BoolOf as a required one, so null is the one way to say
  // absent.
  template <typename Setter>
  void optBool(std::size_t i, Setter set) const {
    if (!at(i).isNull()) set(BoolOf(at(i)));
  }
  template <typename Setter>
  void optInt(std::size_t i, Setter set) const {
    if (!at(i).isNull()) set(Int64Of(at(i)));
  }
  // The setter gets a view of the text inside the list, not a string of its own.
  template <typename Setter>
  void optText(std::size_t i, Setter set) const {
    if (!at(i).isNull()) set(std::string_view(TextOf(at(i))));
  }

 private:
  const EncodableList& list_;
};

// These bytes are the wire format, shared by writeValue and readValueOfType. The client module has
// to use the same numbers, so a new record needs a new number and the existing ones must stay put.
enum : std::uint8_t {
  kPhaseId = 129,
  kPermissionStateId = 130,
  kSnapshotId = 131,
  kInstallStatusId = 132,
  kRepairResultId = 133,
  kLaunchableAppId = 134,
};

}  // namespace

EncodableList TunnelPermissionState::ToList() const {
  return {Item(granted_), Item(requires_user_action_), Item(supported_)};
}

// Three items of the same kind give no type error when swapped, so positions 0, 1 and 2 must
// follow both ToList and the constructor's parameters.
TunnelPermissionState TunnelPermissionState::FromList(const EncodableList& list) {
  Items items(list);
  return TunnelPermissionState(items.boolean(0), items.boolean(1), items.boolean(2));
}

// Builds 29 items, positions 0 to 28, with unset nullable fields sent as null rather than left
// out. Inserting a field in the middle would shift what follows and break the fixed indexes in
// FromList.
EncodableList TunnelSnapshot::ToList() const {
  // The phase is wrapped as a CustomValue so that writeValue recognises it and gives it its own id
  // byte. A plain integer here would not satisfy the CustomOf<TunnelPhase> that reads position 0.
  return {EncodableValue(CustomValue(phase_)),
          Item(protocol()),
          Item(server_id()),
          Item(selected_protocol()),
          Item(routing_mode()),
          Item(connected_since_epoch_ms()),
          Item(bytes_up_),
          Item(bytes_down_),
          Item(last_handshake_at_epoch_ms()),
          Item(kill_switch_armed_),
          Item(always_on_enabled_),
          Item(lockdown_enabled_),
          Item(include_all_networks_enabled()),
          Item(strict_dns_required()),
          Item(strict_dns_applied()),
          Item(strict_dns_proof_id()),
          Item(last_error_code()),
          Item(last_error_message()),
          Item(enforce_routes_enabled()),
          Item(reserved19()),
          Item(filtering_degraded()),
          Item(kill_switch_mode()),
          Item(kill_switch_capability()),
          Item(pause_until_epoch_ms()),
          Item(protection_reason_code()),
          Item(shield_blocked_responses()),
          Item(shield_counter_reason_code()),
          Item(applied_wfp_filter_count()),
          Item(runtime_started_at_epoch_ms())};
}

// Positions 0, 6, 7, 9, 10 and 11 are required and go to the constructor; the other 23 are
// nullable and go through setters.
TunnelSnapshot TunnelSnapshot::FromList(const EncodableList& list) {
  Items items(list);
  TunnelSnapshot s(CustomOf<TunnelPhase>(items.at(0)), items.integer(6), items.integer(7),
                   items.boolean(9), items.boolean(10), items.boolean(11));
  items.optText(1, [&](std::string_view v) { s.set_protocol(v); });
  items.optText(2, [&](std::string_view v) { s.set_server_id(v); });
  items.optText(3, [&](std::string_view v) { s.set_selected_protocol(v); });
  items.optText(4, [&](std::string_view v) { s.set_routing_mode(v); });
  items.optInt(5, [&](std::int64_t v) { s.set_connected_since_epoch_ms(v); });
  items.optInt(8, [&](std::int64_t v) { s.set_last_handshake_at_epoch_ms(v); });
  items.optBool(12, [&](bool v) { s.set_include_all_networks_enabled(v); });
  items.optBool(13, [&](bool v) { s.set_strict_dns_required(v); });
  items.optBool(14, [&](bool v) { s.set_strict_dns_applied(v); });
  items.optText(15, [&](std::string_view v) { s.set_strict_dns_proof_id(v); });
  items.optText(16, [&](std::string_view v) { s.set_last_error_code(v); });
  items.optText(17, [&](std::string_view v) { s.set_last_error_message(v); });
  items.optBool(18, [&](bool v) { s.set_enforce_routes_enabled(v); });
  // Dropping this item would move positions 20 to 28 down by one, so it is carried through like
  // its neighbours.
  items.optInt(19, [&](std::int64_t v) { s.set_reserved19(v); });
  items.optBool(20, [&](bool v) { s.set_filtering_degraded(v); });
  items.optText(21, [&](std::string_view v) { s.set_kill_switch_mode(v); });
  items.optText(22, [&](std::string_view v) { s.set_kill_switch_capability(v); });
  items.optInt(23, [&](std::int64_t v) { s.set_pause_until_epoch_ms(v); });
  items.optText(24, [&](std::string_view v) { s.set_protection_reason_code(v); });
  items.optInt(25, [&](std::int64_t v) { s.set_shield_blocked_responses(v); });
  items.optText(26, [&](std::string_view v) { s.set_shield_counter_reason_code(v); });
  items.optInt(27, [&](std::int64_t v) { s.set_applied_wfp_filter_count(v); });
  items.optInt(28, [&](std::int64_t v) { s.set_runtime_started_at_epoch_ms(v); });
  return s;
}

EncodableList TunnelInstallStatus::ToList() const {
  return {Item(installed_), Item(running_)};
}

TunnelInstallStatus TunnelInstallStatus::FromList(const EncodableList& list) {
  Items items(list);
  return TunnelInstallStatus(items.boolean(0), items.boolean(1));
}

EncodableList AppleNetworkExtensionRepairResult::ToList() const {
  return {Item(platform_),
          Item(supported_),
          Item(action_),
          Item(profile_reset_count_),
          Item(profile_reload_count_),
          Item(third_party_profiles_untouched_),
          Item(on_demand_restored_),
          Item(reason()),
          Item(error_code()),
          Item(error_message())};
}

// Positions 0 to 6 are required and follow the constructor's parameter order; 7 to 9 are nullable
// texts. The two counts at 3 and 4 share a type, so only their order tells resets from reloads.
AppleNetworkExtensionRepairResult AppleNetworkExtensionRepairResult::FromList(
    const EncodableList& list) {
  Items items(list);
  AppleNetworkExtensionRepairResult r(items.text(0), items.boolean(1), items.text(2),
                                      items.integer(3), items.integer(4), items.boolean(5),
                                      items.boolean(6));
  items.optText(7, [&](std::string_view v) { r.set_reason(v); });
  items.optText(8, [&](std::string_view v) { r.set_error_code(v); });
  items.optText(9, [&](std::string_view v) { r.set_error_message(v); });
  return r;
}

EncodableList LaunchableAppInfo::ToList() const {
  return {Item(package_name_), Item(label_)};
}

LaunchableAppInfo LaunchableAppInfo::FromList(const EncodableList& list) {
  Items items(list);
  return LaunchableAppInfo(items.text(0), items.text(1));
}

// --- serializer -----------------------------------------------------------

HostApiCodecSerializer::~HostApiCodecSerializer() = default;

// A function-local static is built on first use, and the language makes that thread-safe.
const HostApiCodecSerializer& HostApiCodecSerializer::GetInstance() {
  static const HostApiCodecSerializer instance;
  return instance;
}

// The serializer is obtained while the codec is being constructed, so it is complete first and
// destroyed after the codec that refers to it.
const StandardMessageCodec& TunnelHostApiCodec() {
  static const StandardMessageCodec codec(HostApiCodecSerializer::GetInstance());
  return codec;
}

// Tries the known record types on a custom value and leaves everything else, including a custom
// value of another type, to the base serializer.
void HostApiCodecSerializer::writeValue(const EncodableValue& value, ByteWriter& writer) const {
  const CustomValue* custom = value.custom();
  if (custom) {
    // Writes the id byte, then the fields as an ordinary list. The recursive call finds no custom
    // value in that list and so falls through to the base, which ends the recursion for the record
    // itself.
    auto record = [&](std::uint8_t id, EncodableList items) {
      writer.writeByte(id);
      writeValue(EncodableValue(std::move(items)), writer);
    };
    // The phase is a single number, not a list: kConnected goes out as byte 129 followed by the
    // 32-bit integer 7.
    if (const auto* phase = custom->get<TunnelPhase>()) {
      writer.writeByte(kPhaseId);
      // The executable writes the phase index in the 32-bit form.
      return writeValue(EncodableValue(static_cast<std::int32_t>(*phase)), writer);
    }
    if (const auto* r = custom->get<TunnelPermissionState>())
      return record(kPermissionStateId, r->ToList());
    if (const auto* r = custom->get<TunnelSnapshot>()) return record(kSnapshotId, r->ToList());
    if (const auto* r = custom->get<TunnelInstallStatus>())
      return record(kInstallStatusId, r->ToList());
    if (const auto* r = custom->get<AppleNetworkExtensionRepairResult>())
      return record(kRepairResultId, r->ToList());
    if (const auto* r = custom->get<LaunchableAppInfo>())
      return record(kLaunchableAppId, r->ToList());
  }
  StandardCodecSerializer::writeValue(value, writer);
}

// Mirrors writeValue: the type byte is already known here, so what remains in the reader is the
// nested index or list, fetched with readValue. The order matters, since the reader moves forward
// as it is read.
EncodableValue HostApiCodecSerializer::readValueOfType(std::uint8_t type,
                                                       ByteReader& reader) const {
  switch (type) {
    case kPhaseId: {
      const EncodableValue index = readValue(reader);
      // A phase id followed by null gives a plain null value, not a TunnelPhase, so IntegerOf is
      // never asked to convert a null.
      if (index.isNull()) return EncodableValue();
      // No range test: the index is taken as it comes.
      return EncodableValue(CustomValue(static_cast<TunnelPhase>(IntegerOf(index))));
    }
    // In this and the following record cases the list from readValue is a temporary that lives
    // until the end of the full expression, long enough for FromList but no longer.
    case kPermissionStateId:
      return EncodableValue(
          CustomValue(TunnelPermissionState::FromList(ListOf(readValue(reader)))));
    case kSnapshotId:
      return EncodableValue(CustomValue(TunnelSnapshot::FromList(ListOf(readValue(reader)))));
    case kInstallStatusId:
      return EncodableValue(CustomValue(TunnelInstallStatus::FromList(ListOf(readValue(reader)))));
    case kRepairResultId:
      return EncodableValue(
          CustomValue(AppleNetworkExtensionRepairResult::FromList(ListOf(readValue(reader)))));
    case kLaunchableAppId:
      return EncodableValue(CustomValue(LaunchableAppInfo::FromList(ListOf(readValue(reader)))));
    // Types other than the six ids above belong to the standard codec.
    default:
      return StandardCodecSerializer::readValueOfType(type, reader);
  }
}

// --- TunnelControlApi::SetUp ------------------------------------------------

void TunnelControlApi::SetUp(BinaryMessenger* messenger, TunnelControlApi* api,
                             const std::string& suffix) {
  // The handlers can hold on to this codec because it is a static that lasts for the process.
  const StandardMessageCodec& codec = TunnelHostApiCodec();
  // The suffix is part of the channel name, so removing handlers takes the same suffix that was
  // used to bind them.
  auto channel = [&](std::string_view method) {
    return tunnel_api::hostApiChannelUtf8("TunnelControlApi", method, suffix);
  };
  // One path serves both binding and removal. With a null api the handler objects below are still
  // built, but an empty Handler is bound in their place, so the captured null pointer is never
  // used.
  auto bind = [&](std::string_view method, BinaryMessenger::Handler handler) {
    BindChannel(*messenger, channel(method), api ? std::move(handler) : BinaryMessenger::Handler{});
  };

  bind("getPermissionState", SyncHandler(codec, [api](const EncodableValue&) {
         return WrapResult(api->GetPermissionState());
       }));
  bind("getSnapshot",
       SyncHandler(codec, [api](const EncodableValue&) { return WrapResult(api->GetSnapshot()); }));
  // The callback holds its own copy of reply, so the implementation may answer after this handler
  // has returned.
  bind("getPhysicalNetwork", AsyncHandler(codec, [api](const EncodableValue&, ReplyFunction reply) {
         api->GetPhysicalNetwork(
             [reply](ErrorOr<std::string> result) { reply(WrapResult(result)); });
       }));
  bind("requestPermission", SyncHandler(codec, [api](const EncodableValue&) {
         return WrapResult(api->RequestPermission());
       }));
  bind("installStatus", SyncHandler(codec, [api](const EncodableValue&) {
         return WrapResult(api->InstallStatus());
       }));
  // The bundle text is checked for null before use, and a null one is answered at once without
  // calling Connect.
  bind("connect", AsyncHandler(codec, [api](const EncodableValue& message, ReplyFunction reply) {
         const EncodableList& args = ArgumentList(message);
         const EncodableValue& json = ArgumentAt(args, 0);
         if (json.isNull()) {
           return reply(MakeErrorReply("runtime_bundle_json_arg unexpectedly null."));
         }
         api->Connect(TextOf(json),
                      [reply](std::optional<HostApiError> error) { reply(WrapResult(error)); });
       }));
  bind("disconnect",
       SyncHandler(codec, [api](const EncodableValue&) { return WrapResult(api->Disconnect()); }));
  bind("prepareForFailover", SyncHandler(codec, [api](const EncodableValue&) {
         return WrapResult(api->PrepareForFailover());
       }));
  bind("forgetResumableRuntimeProfile", SyncHandler(codec, [api](const EncodableValue&) {
         return WrapResult(api->ForgetResumableRuntimeProfile());
       }));
  bind("reconnect",
       SyncHandler(codec, [api](const EncodableValue&) { return WrapResult(api->Reconnect()); }));
  // The arguments are examined from left to right, each required one tested for null before it is
  // read. If duration and reason are both null, only the duration error is replied and Pause is
  // not called.
  bind("pause", AsyncHandler(codec, [api](const EncodableValue& message, ReplyFunction reply) {
         const EncodableList& args = ArgumentList(message);
         const EncodableValue& duration = ArgumentAt(args, 0);
         if (duration.isNull())
           return reply(MakeErrorReply("duration_minutes_arg unexpectedly null."));
         // IntegerOf rather than the Int64Of used for record items: it also takes the 32-bit form,
         // as the phase index shows.
         const std::int64_t minutes = IntegerOf(duration);
         const EncodableValue& reason = ArgumentAt(args, 1);
         if (reason.isNull()) return reply(MakeErrorReply("reason_code_arg unexpectedly null."));
         const std::string& reason_code = TextOf(reason);
         // The third item must be present; anything but a text counts as absent.
         const std::string* host = ArgumentAt(args, 2).as<std::string>();
         // reason_code and host refer to strings inside the decoded message, so they are lent to
         // Pause for the call only.
         api->Pause(minutes, reason_code, host,
                    [reply](std::optional<HostApiError> error) { reply(WrapResult(error)); });
       }));
  bind("resume", AsyncHandler(codec, [api](const EncodableValue&, ReplyFunction reply) {
         api->Resume([reply](std::optional<HostApiError> error) { reply(WrapResult(error)); });
       }));
  bind("getOrCreateAwgClientPublicKey", SyncHandler(codec, [api](const EncodableValue&) {
         return WrapResult(api->GetOrCreateAwgClientPublicKey());
       }));
  bind("setKillSwitchEnabled", SyncHandler(codec, [api](const EncodableValue& message) {
         const EncodableList& args = ArgumentList(message);
         const EncodableValue& enabled = ArgumentAt(args, 0);
         // Null is refused here instead of being read as false, which would switch the kill switch
         // off by accident.
         if (enabled.isNull()) return MakeErrorReply("enabled_arg unexpectedly null.");
         return WrapResult(api->SetKillSwitchEnabled(BoolOf(enabled)));
       }));
  bind("exportDiagnostics", SyncHandler(codec, [api](const EncodableValue&) {
         return WrapResult(api->ExportDiagnostics());
       }));
  bind("repairAppleNetworkExtension", SyncHandler(codec, [api](const EncodableValue&) {
         return WrapResult(api->RepairAppleNetworkExtension());
       }));
}

// --- TunnelEventApi ---------------------------------------------------------

TunnelEventApi::TunnelEventApi(BinaryMessenger* messenger) : messenger_(messenger) {}

TunnelEventApi::TunnelEventApi(BinaryMessenger* messenger, const std::string& suffix)
    : messenger_(messenger), suffix_(suffix) {}

// Sends one snapshot as a one-item argument list and decides from the reply which callback to run.
// Both callbacks must be non-empty, since calling an empty std::function throws.
void TunnelEventApi::OnSnapshot(const TunnelSnapshot& snapshot, std::function<void()> on_success,
                                std::function<void(const HostApiError&)> on_error) {
  const std::string channel =
      tunnel_api::hostApiChannelUtf8("TunnelEventApi", "onSnapshot", suffix_);
  const StandardMessageCodec& codec = TunnelHostApiCodec();
  const QByteArray message =
      codec.encode(EncodableValue(EncodableList{EncodableValue(CustomValue(snapshot))}));
  // The reply lambda captures the channel name and the callbacks but not this object, so a reply
  // may arrive after the TunnelEventApi is gone.
  messenger_->send(
      QString::fromStdString(channel), message,
      [channel, on_success = std::move(on_success),
       on_error = std::move(on_error)](std::optional<QByteArray> reply) {
        EncodableValue decoded;
        bool decodedOk = false;
        if (reply) {
          // Only the decoding is guarded. The callbacks run outside the try, so an exception from
          // one of them is not mistaken for an unreadable reply.
          try {
            decoded = TunnelHostApiCodec().decode(*reply);
            decodedOk = true;
          } catch (const std::exception&) {
            decodedOk = false;
          }
        }
        // No reply, a reply that cannot be decoded and a reply that is not a list all end here as
        // a connection error naming the channel.
        const EncodableList* list = decodedOk ? decoded.as<EncodableList>() : nullptr;
        if (!list) return on_error(MakeConnectionError(channel));
        // Two or more items mean an error of code, message and optional details: a list of two
        // gives null details, a list of three passes the third on. A list of none or one counts as
        // success.
        if (list->size() >= 2) {
          const auto* code = (*list)[0].as<std::string>();
          const auto* text = (*list)[1].as<std::string>();
          // A code or message that is not text becomes an empty string, so a malformed error is
          // still reported as an error.
          return on_error(HostApiError(code ? *code : std::string(), text ? *text : std::string(),
                                       list->size() > 2 ? (*list)[2] : EncodableValue()));
        }
        on_success();
      });
}

}  // namespace qm::host_api
