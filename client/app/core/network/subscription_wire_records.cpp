/*
 * Turns parsed backend replies into typed records, giving either a complete record or an
 * exception. The trial offer and the referral test their members together and fail with one fixed
 * message, while the device and add-on records go through a shared set of small key readers that
 * name the faulty key. Lists nest through readList, so a devices reply reads its devices and they
 * read their apps, and a fault in the innermost element discards the whole reply. The functions
 * share no state and can be called in any order.
 */
#include "client/app/core/network/subscription_wire_records.hpp"

#include <QUrl>

#include "client/app/core/network/json_reading.hpp"
#include "client/core/errors.hpp"
#include "client/core/json_number.hpp"

namespace qm::client::subscription {

namespace {

using network::isAbsent;
using network::keyText;
using network::member;
using network::qs;
using network::raiseFormat;
using network::readStringMember;

// The member's text when it is a non-empty string.
std::optional<QString> nonEmptyString(const Json& json, std::string_view key) {
  return network::readOptionalStringAny(json, {key});
}

}  // namespace

// The members are looked up first and judged together, so a missing one and one of the wrong kind
// end in the same message. The values are dereferenced only after that test, which relies on
// raiseFormat not returning. With available true, duration_days 3 and device_limit 1 the offer is
// built; with available as the text "true" it fails.
ClientTrialOffer ClientTrialOffer::fromJson(const Json& reply) {
  const auto invalid = [] { raiseFormat(QStringLiteral("client trial offer is invalid")); };
  const Json* available = member(reply, "available");
  const Json* days = member(reply, "duration_days");
  const Json* limit = member(reply, "device_limit");
  const Json* reason = member(reply, "reason_unavailable");
  // Counts beyond the 64-bit range are refused rather than wrapped.
  const auto durationDays = days == nullptr ? std::nullopt : jsonInteger(*days);
  const auto deviceLimit = limit == nullptr ? std::nullopt : jsonInteger(*limit);
  if (available == nullptr || !available->is_boolean() || !durationDays || !deviceLimit) invalid();
  ClientTrialOffer o;
  o.json = reply;
  o.available = available->get<bool>();
  o.durationDays = *durationDays;
  o.deviceLimit = *deviceLimit;
  // A reason is taken only as text; any other value leaves it out.
  if (reason != nullptr && reason->is_string())
    o.reasonUnavailable = qs(reason->get_ref<const std::string&>());
  return o;
}

// The base class is initialised before reason_, so it gets its text while the parameter is still
// whole; only then is the parameter moved into the member.
ClientTrialUnavailableException::ClientTrialUnavailableException(QString reason)
    : ClientException(reason), reason_(std::move(reason)) {}

QString ClientTrialUnavailableException::typeName() const {
  return QStringLiteral("ClientTrialUnavailableException");
}

namespace {

// Used for a missing key and also for a required key of the wrong kind. Being noreturn, it lets
// the readers below dereference their pointer straight after the check.
[[noreturn]] void required(std::string_view key) {
  raiseFormat(keyText(key) + QStringLiteral(" is required"));
}
[[noreturn]] void invalid(std::string_view key) {
  raiseFormat(keyText(key) + QStringLiteral(" is invalid"));
}

// The label is a list key when an element is read and the record's name at the top level, so a
// bare number inside the devices list fails as "devices is invalid".
const Json& replyObject(const Json& reply, std::string_view label) {
  if (!reply.is_object()) invalid(label);
  return reply;
}

// Only the kind is tested, so an empty string passes; nonEmptyString is the stricter choice.
QString requiredText(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_string()) required(key);
  return qs(v->get_ref<const std::string&>());
}

std::optional<QString> optionalReplyText(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_string()) invalid(key);
  return qs(v->get_ref<const std::string&>());
}

// Negative integers pass. A fraction such as 5.0 is not an integer token and fails as "is
// required", while 9223372036854775808, one above the signed maximum, fails as "is invalid".
std::int64_t requiredInteger(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_number_integer()) required(key);
  // An unsigned token beyond the signed range is no count of ours.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) invalid(key);
  return v->get<std::int64_t>();
}

// The kind is tested here first so that a wrong one reads "is invalid"; handing over to
// requiredInteger then adds its range check.
std::optional<std::int64_t> optionalInteger(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_number_integer()) invalid(key);
  return requiredInteger(json, key);
}

bool requiredBool(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_boolean()) required(key);
  return v->get<bool>();
}

std::optional<bool> optionalBool(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_boolean()) invalid(key);
  return v->get<bool>();
}

// The result refers into the caller's JSON, so it must not outlive it. An empty list is accepted.
const Json& requiredList(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_array()) required(key);
  return *v;
}

std::optional<UtcMicros> optionalReplyTime(const Json& json, std::string_view key) {
  return network::parseDateTime(member(json, key));
}

UtcMicros requiredTime(const Json& json, std::string_view key) {
  const auto time = optionalReplyTime(json, key);
  if (!time) required(key);
  return *time;
}

template <typename T>
QList<T> readList(const Json& json, std::string_view key) {
  QList<T> out;
  for (const Json& item : requiredList(json, key)) out.append(T::fromJson(item));
  return out;
}

}  // namespace

// The app name is compared exactly, case included. The version and the last activity time are read
// only for their checks: a numeric app_version fails the reply although no field keeps it.
DeviceApp DeviceApp::fromJson(const Json& item) {
  replyObject(item, "apps");
  DeviceApp app;
  app.app = requiredText(item, "app") == QStringLiteral("quellmark") ? DeviceAppType::quellmark
                                                                     : DeviceAppType::other;
  app.appLabel = requiredText(item, "app_label");
  optionalReplyText(item, "app_version");
  optionalReplyTime(item, "last_activity_at");
  return app;
}

Device Device::fromJson(const Json& item) {
  replyObject(item, "devices");
  Device d;
  d.deviceRef = requiredText(item, "device_ref");
  d.name = optionalReplyText(item, "name");
  d.deviceClass = requiredText(item, "device_class");
  optionalReplyText(item, "model");
  d.lastActivityAt = optionalReplyTime(item, "last_activity_at");
  d.isCurrent = requiredBool(item, "is_current");
  d.canRelease = requiredBool(item, "can_release");
  d.apps = readList<DeviceApp>(item, "apps");
  return d;
}

// The counts are taken as sent; occupied, available, the limit and the length of the list are not
// compared with one another.
DevicesSnapshot DevicesSnapshot::fromJson(const Json& reply) {
  replyObject(reply, "DevicesSnapshot");
  DevicesSnapshot s;
  s.deviceLimit = optionalInteger(reply, "device_limit");
  s.occupied = requiredInteger(reply, "occupied");
  s.available = optionalInteger(reply, "available");
  requiredText(reply, "allocation_state");
  s.devices = readList<Device>(reply, "devices");
  return s;
}

DeviceReleaseResult DeviceReleaseResult::fromJson(const Json& reply) {
  replyObject(reply, "DeviceReleaseResult");
  DeviceReleaseResult r;
  r.released = requiredBool(reply, "released");
  requiredText(reply, "outcome");
  return r;
}

DeviceAddonPrice DeviceAddonPrice::fromJson(const Json& item) {
  replyObject(item, "currencies");
  DeviceAddonPrice p;
  p.currencyCode = requiredText(item, "currencyCode");
  const auto available = optionalBool(item, "available");
  p.amountMinor = optionalInteger(item, "amountMinor");
  // An explicit flag wins over the price. An amount of 499 without a flag gives true, and with
  // false it stays false; true without an amount stays true, so callers still have to test
  // amountMinor.
  p.available = available.value_or(p.amountMinor.has_value());
  return p;
}

DeviceAddonPackage DeviceAddonPackage::fromJson(const Json& item) {
  replyObject(item, "packages");
  DeviceAddonPackage p;
  p.packageCode = requiredText(item, "packageCode");
  p.deviceSlots = requiredInteger(item, "deviceSlots");
  optionalReplyText(item, "name");
  p.currencies = readList<DeviceAddonPrice>(item, "currencies");
  return p;
}

DeviceAddonQuote DeviceAddonQuote::fromJson(const Json& reply) {
  replyObject(reply, "DeviceAddonQuote");
  DeviceAddonQuote q;
  q.packageCode = requiredText(reply, "packageCode");
  requiredInteger(reply, "deviceSlots");
  q.currencyCode = requiredText(reply, "currencyCode");
  q.amountMinor = requiredInteger(reply, "amountMinor");
  optionalInteger(reply, "baseAmountMinor");
  optionalReplyTime(reply, "quotedAt");
  // The expiry is not kept, yet a quote without a readable one is refused.
  requiredTime(reply, "expiresAt");
  return q;
}

DeviceAddonPurchaseResult DeviceAddonPurchaseResult::fromJson(const Json& reply) {
  replyObject(reply, "DeviceAddonPurchaseResult");
  DeviceAddonPurchaseResult r;
  r.purchased = optionalBool(reply, "purchased").value_or(true);
  requiredText(reply, "packageCode");
  requiredInteger(reply, "deviceSlots");
  requiredText(reply, "currencyCode");
  requiredInteger(reply, "amountMinor");
  requiredTime(reply, "expiresAt");
  return r;
}

ClientReferral ClientReferral::fromJson(const Json& reply) {
  const auto code = nonEmptyString(reply, "code");
  const auto link = readStringMember(reply, "web_link");
  const Json* total = member(reply, "total_referrals");
  if (!code || !link || total == nullptr || !total->is_number_integer()) {
    raiseFormat(QStringLiteral("client referral is invalid"));
  }
  const QUrl url(*link, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().toLower() != QStringLiteral("https") || url.host().isEmpty()) {
    raiseFormat(QStringLiteral("client referral link is not https"));
  }
  return ClientReferral{*code, *link};
}

}  // namespace qm::client::subscription
