/*
 * Turns one configuration record, already decoded as JSON, into a typed value or raises a format
 * error, so a caller never holds a half-filled one. The checks run in a fixed order and the first
 * failure decides the message; the text fields are copied last, because the opening check has
 * already proved them to be strings.
 */
#include "client/app/core/network/native_config.hpp"

#include "client/app/core/network/json_reading.hpp"
#include "client/core/errors.hpp"

#include <string_view>
#include <utility>

namespace qm::client::private_servers {

namespace {

using network::Json;
using network::member;
using network::qs;

// A null pointer or a value of another kind gives false, which lets callers pass the result of a
// member lookup straight in.
bool isString(const Json* v, bool nonEmpty) {
  return v != nullptr && v->is_string() && (!nonEmpty || !v->get_ref<const std::string&>().empty());
}

}  // namespace

const char* name(NativeConfigProtocol p) {
  return p == NativeConfigProtocol::awg ? "awg" : "vless";
}

NativeConfig NativeConfig::fromJson(const Json& item) {
  const Json* retry = member(item, "retry_required");
  // Label and creation time may be empty here, the two identifiers may not. An empty created_at
  // therefore passes this test and is reported further down as an invalid timestamp.
  if (!isString(member(item, "slot_ref"), true) ||
      !isString(member(item, "subscription_id"), true) || !isString(member(item, "label"), false) ||
      !isString(member(item, "created_at"), false) || retry == nullptr || !retry->is_boolean()) {
    network::raiseFormat(QStringLiteral("native config metadata is invalid"));
  }
  NativeConfig c;
  c.json = item;
  const Json* protocol = member(item, "protocol");
  if (isString(protocol, true) && protocol->get_ref<const std::string&>() == "awg") {
    c.protocol = NativeConfigProtocol::awg;
  } else if (isString(protocol, true) && protocol->get_ref<const std::string&>() == "vless") {
    c.protocol = NativeConfigProtocol::vless;
  } else {
    network::raiseFormat(QStringLiteral("native config protocol is invalid"));
  }
  const Json* status = member(item, "status");
  static constexpr std::pair<std::string_view, NativeConfigStatus> kStatuses[] = {
      {"RESERVING", NativeConfigStatus::reserving},
      {"ACTIVE", NativeConfigStatus::active},
      {"REVOKING", NativeConfigStatus::revoking},
      {"REVOKED", NativeConfigStatus::revoked},
      {"EXPIRED", NativeConfigStatus::expired}};
  bool known = false;
  if (isString(status, true)) {
    // Matching is exact and case-sensitive: "ACTIVE" is accepted, "active" leaves known false and
    // is refused.
    for (const auto& [wire, value] : kStatuses) {
      if (status->get_ref<const std::string&>() == wire) {
        c.status = value;
        known = true;
      }
    }
  }
  if (!known) network::raiseFormat(QStringLiteral("native config status is invalid"));
  bool dated = false;
  // The date reader's own message is dropped, so a bad date fails with this record's wording; the
  // parsed instant is not kept.
  try {
    dated = network::parseDateTime(member(item, "created_at")).has_value();
  } catch (const FormatException&) {
  }
  if (!dated) network::raiseFormat(QStringLiteral("native config timestamp is invalid"));
  c.slotRef = qs(member(item, "slot_ref")->get_ref<const std::string&>());
  c.label = qs(member(item, "label")->get_ref<const std::string&>());
  return c;
}

}  // namespace qm::client::private_servers
