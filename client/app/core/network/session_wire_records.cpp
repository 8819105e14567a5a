/*
 * Turns the backend's pairing replies into typed records and writes the device continuity proof as
 * JSON. Each reader checks a reply member by member and ends any rejected one in a single fixed
 * message, so a caller learns that the reply was bad but not which member. Both readers take the
 * polling interval through the same bounded helper.
 */
#include "client/app/core/network/session_wire_records.hpp"

#include <nlohmann/json.hpp>

#include "client/app/core/network/json_reading.hpp"
#include "client/core/errors.hpp"

namespace qm::client::session {

namespace {

using network::Json;
using network::matchesWhole;
using network::member;
using network::readStringMember;

// Accepts whole numbers from 5 to 60 inclusive: 5 and 60 pass, while 4, 61 and 10.0 give none. An
// unsigned value too big for the signed type turns negative and fails the lower bound.
std::optional<int> intervalOf(const Json& json) {
  const Json* v = member(json, "interval");
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  const auto n = v->get<std::int64_t>();
  if (n < 5 || n > 60) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace

Json DeviceContinuity::toJson() const {
  Json j = Json::object();
  j["version"] = 1;
  j["source"] = network::utf8(source);
  j["digest"] = network::utf8(digest);
  return j;
}

DeviceAuthorization DeviceAuthorization::fromJson(const Json& reply) {
  const auto invalid = [] {
    network::raiseFormat(QStringLiteral("device_authorization_response_invalid"));
  };
  DeviceAuthorization a;
  const auto selector = readStringMember(reply, "selector");
  if (!selector || !matchesWhole(*selector, "[A-Za-z0-9_-]{43}")) invalid();
  const auto userCode = readStringMember(reply, "user_code");
  if (!userCode || !matchesWhole(*userCode, "[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}"))
    invalid();
  const auto uri = readStringMember(reply, "verification_uri_complete");
  // The link must carry the same code without its dash: "ABCD-2345" requires exactly
  // "/tv?code=ABCD2345".
  if (!uri || *uri != QStringLiteral("/tv?code=") + QString(*userCode).remove(QLatin1Char('-'))) {
    invalid();
  }
  // A date that fails to parse is caught here so that it ends in the reply's own fixed message
  // instead of the date parser's.
  std::optional<UtcMicros> expiresAt;
  try {
    if (readStringMember(reply, "expires_at"))
      expiresAt = network::parseDateTime(member(reply, "expires_at"));
  } catch (const FormatException&) {
  }
  if (!expiresAt) invalid();
  const auto interval = intervalOf(reply);
  if (!interval) invalid();
  a.selector = *selector;
  a.userCode = *userCode;
  a.verificationUriComplete = *uri;
  a.expiresAt = *expiresAt;
  a.intervalSeconds = *interval;
  return a;
}

DeviceAuthorizationPoll DeviceAuthorizationPoll::fromJson(const Json& reply) {
  const auto status = readStringMember(reply, "status");
  DeviceAuthorizationPoll p;
  if (status == QStringLiteral("pending")) {
    p.intervalSeconds = intervalOf(reply);
    // A pending reply without a usable interval falls through to the failure at the end, as does a
    // missing or unknown status.
    if (p.intervalSeconds) return p;
  } else if (status == QStringLiteral("authorized")) {
    p.activationCode = readStringMember(reply, "activation_code");
    // The code is "QM-" and four dash-joined groups of four, such as QM-AB12-CD34-EF56-GH78.
    if (p.activationCode && matchesWhole(*p.activationCode, "QM-[A-Z0-9]{4}(?:-[A-Z0-9]{4}){3}")) {
      p.authorized = true;
      return p;
    }
  }
  network::raiseFormat(QStringLiteral("device_authorization_poll_invalid"));
}

}  // namespace qm::client::session
