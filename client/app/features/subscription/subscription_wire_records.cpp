/*
 * Reads backend replies into records, refusing a malformed one with an exception before any record
 * is returned. The records with named fields are filled only after their members pass the checks,
 * while the thin ones test the reply's shape and keep the JSON for later readers. Most failures go
 * through raiseFormat; a reply that must simply be an object raises TypeMismatchError instead. In
 * the other direction, ClientPlanChangeAction writes a request body and checks its key first.
 */
#include "client/app/features/subscription/subscription_wire_records.hpp"

#include <QRegularExpression>
#include <QUrl>

#include "client/app/core/network/json_reading.hpp"
#include "client/core/errors.hpp"
#include "client/core/json_number.hpp"

namespace qm::client::subscription {

namespace {

using network::member;
using network::qs;
using network::raiseFormat;
using network::readStringMember;

// The member's text when it is a non-empty string.
std::optional<QString> nonEmptyString(const Json& json, std::string_view key) {
  return network::readOptionalStringAny(json, {key});
}

// Returns a copy, so the record owns its JSON and does not depend on the reply's lifetime.
Json requireObject(const Json& reply, const char* record) {
  if (!reply.is_object()) {
    throw TypeMismatchError(QStringLiteral("%1 must be a JSON object").arg(QLatin1String(record)));
  }
  return reply;
}

}  // namespace

ClientTrialOffer ClientTrialOffer::fromJson(const Json& reply) {
  const auto invalid = [] { raiseFormat(QStringLiteral("client trial offer is invalid")); };
  const Json* available = member(reply, "available");
  const Json* days = member(reply, "duration_days");
  const Json* limit = member(reply, "device_limit");
  const Json* reason = member(reply, "reason_unavailable");
  // Counts beyond the 64-bit range are refused rather than wrapped.
  const auto durationDays = days == nullptr ? std::nullopt : jsonInteger(*days);
  const auto deviceLimit = limit == nullptr ? std::nullopt : jsonInteger(*limit);
  // A missing count and one that is not an integer both arrive here as nullopt, so one test covers
  // both: a `duration_days` of "7" is refused, 7 is taken. The dereferences below rely on
  // invalid() throwing.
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

PlanCatalog PlanCatalog::fromJson(const Json& reply) {
  const Json* tariffs = member(reply, "tariffs");
  if (tariffs == nullptr || !tariffs->is_array()) {
    raiseFormat(QStringLiteral("plan catalog has no tariffs"));
  }
  PlanCatalog c;
  c.json = reply;
  for (const Json& t : *tariffs) {
    // The list [{"id":1}, null, "x"] gives one tariff, while `json` still holds all three entries.
    // An empty list is valid and gives no tariffs.
    if (t.is_object()) c.tariffs.append(t);
  }
  return c;
}

ClientPlanChangeOptions ClientPlanChangeOptions::fromJson(const Json& reply) {
  const Json* options = member(reply, "options");
  // Only the list itself is required; its entries are not examined, so a reader of `json` has to
  // check each one.
  if (options == nullptr || !options->is_array()) {
    raiseFormat(QStringLiteral("plan change options are invalid"));
  }
  return ClientPlanChangeOptions{reply};
}

ClientPendingPlanChange ClientPendingPlanChange::fromJson(const Json& reply) {
  return ClientPendingPlanChange{requireObject(reply, "ClientPendingPlanChange")};
}

ClientPlanChangeExecution ClientPlanChangeExecution::fromJson(const Json& reply) {
  const Json* replayed = member(reply, "replayed");
  // The flag has no default on the wire: a reply that leaves it out fails just like one with a
  // wrong type.
  if (replayed == nullptr || !replayed->is_boolean()) {
    raiseFormat(QStringLiteral("plan change replay flag is invalid"));
  }
  return ClientPlanChangeExecution{reply, replayed->get<bool>()};
}

Json ClientPlanChangeAction::toJson() const {
  // Anchored so that the whole key must match; without it, a longer text with eight good
  // characters somewhere inside would pass. "abc-1234" has eight characters and is accepted,
  // "abc-123" has seven and is refused.
  static const QRegularExpression keyPattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9:_-]{8,128}")));
  if (!keyPattern.match(idempotencyKey).hasMatch()) {
    raiseFormat(QStringLiteral("plan change idempotency key is invalid"));
  }
  // Json is the ordered variant, so the order of these assignments is the order of the members in
  // the body.
  Json j = Json::object();
  j["targetPlanId"] = network::utf8(targetPlanId);
  j["currencyCode"] = network::utf8(currencyCode);
  j["quoteSignature"] = network::utf8(quoteSignature);
  j["idempotencyKey"] = network::utf8(idempotencyKey);
  // Left out when unset, rather than sent as null.
  if (retainedDeviceSlotId) j["retainedDeviceSlotId"] = network::utf8(*retainedDeviceSlotId);
  return j;
}

ClientPlanChangeRefusal planChangeRefusalForCode(const std::optional<QString>& code) {
  // An empty optional never equals a text, so a refusal without a code falls through to
  // unavailable.
  if (code == QStringLiteral("insufficient_funds"))
    return ClientPlanChangeRefusal::insufficientFunds;
  return ClientPlanChangeRefusal::unavailable;
}

// Works from the outside in: the continuation, its `topup`, then the `returnIntent` inside that.
// Each step relies on the one before having thrown on bad input, because the pointers and
// optionals are dereferenced without another test.
ClientPlanChangeTopup ClientPlanChangeTopup::fromJson(const Json& continuation) {
  const auto fail = [](const char* message) { raiseFormat(QString::fromLatin1(message)); };
  if (!continuation.is_object()) fail("plan change object is invalid");
  if (readStringMember(continuation, "kind") != QStringLiteral("deposit_topup") ||
      readStringMember(continuation, "returnTo") != QStringLiteral("/account/subscription")) {
    fail("plan change continuation is invalid");
  }
  const Json* topup = member(continuation, "topup");
  if (topup == nullptr || !topup->is_object()) fail("plan change object is invalid");
  const Json* intent = member(*topup, "returnIntent");
  if (intent == nullptr || !intent->is_object()) fail("plan change object is invalid");
  const auto currency = nonEmptyString(*topup, "currencyCode");
  const auto requestId = nonEmptyString(*topup, "clientRequestId");
  if (!currency) fail("plan change currencyCode is invalid");
  if (!requestId) fail("plan change clientRequestId is invalid");
  const Json* amount = member(*topup, "amountMinor");
  // 5 passes; 0, 5.0 and "5" do not. An unsigned value above the signed 64-bit maximum is refused
  // too, as 9223372036854775808 converts to a negative number.
  if (amount == nullptr || !amount->is_number_integer() || amount->get<std::int64_t>() <= 0) {
    fail("plan change amountMinor is invalid");
  }
  ClientPlanChangeTopup t;
  const auto subscriptionId = nonEmptyString(*intent, "subscriptionId");
  const auto targetPlanId = nonEmptyString(*intent, "targetPlanId");
  const auto quoteSignature = nonEmptyString(*intent, "quoteSignature");
  // The intent must agree with the top-up around it: the same currency, and an `idempotencyKey`
  // equal to `clientRequestId`. Both outer values are known to be set here, so a member absent
  // from the intent cannot match by being absent twice.
  if (readStringMember(*intent, "kind") != QStringLiteral("plan_change") ||
      readStringMember(*intent, "action") != QStringLiteral("execute") ||
      readStringMember(*intent, "currencyCode") != currency ||
      readStringMember(*intent, "idempotencyKey") != requestId || !subscriptionId ||
      !targetPlanId || !quoteSignature) {
    fail("plan change return intent is invalid");
  }
  // The amount and the request id are checked above but not carried into the record.
  t.currencyCode = *currency;
  t.subscriptionId = *subscriptionId;
  t.targetPlanId = *targetPlanId;
  t.quoteSignature = *quoteSignature;
  return t;
}

ClientPlanChangeException::ClientPlanChangeException(
    ClientPlanChangeRefusal refusal, std::optional<ClientPlanChangeTopup> continuation)
    : ClientException(refusal == ClientPlanChangeRefusal::insufficientFunds
                          ? QStringLiteral("ClientPlanChangeRefusal.insufficientFunds")
                          : QStringLiteral("ClientPlanChangeRefusal.unavailable")),
      refusal_(refusal),
      continuation_(std::move(continuation)) {}

QString ClientPlanChangeException::typeName() const {
  return QStringLiteral("ClientPlanChangeException");
}

// The base is built before reason_, so it is given the text by name and only the last use moves
// it. Moving it into the base could leave reason_ empty.
ClientTrialUnavailableException::ClientTrialUnavailableException(QString reason)
    : ClientException(reason), reason_(std::move(reason)) {}

QString ClientTrialUnavailableException::typeName() const {
  return QStringLiteral("ClientTrialUnavailableException");
}

DevicesSnapshot DevicesSnapshot::fromJson(const Json& reply) {
  return {requireObject(reply, "DevicesSnapshot")};
}
DeviceReleaseResult DeviceReleaseResult::fromJson(const Json& reply) {
  return {requireObject(reply, "DeviceReleaseResult")};
}
DeviceAddonPackage DeviceAddonPackage::fromJson(const Json& item) {
  return {requireObject(item, "DeviceAddonPackage")};
}
DeviceAddonQuote DeviceAddonQuote::fromJson(const Json& reply) {
  return {requireObject(reply, "DeviceAddonQuote")};
}
DeviceAddonPurchaseResult DeviceAddonPurchaseResult::fromJson(const Json& reply) {
  return {requireObject(reply, "DeviceAddonPurchaseResult")};
}

// `total_referrals` must be an integer for the reply to count as valid, though the record does not
// keep it.
ClientReferral ClientReferral::fromJson(const Json& reply) {
  const auto code = nonEmptyString(reply, "code");
  const auto link = readStringMember(reply, "web_link");
  const Json* total = member(reply, "total_referrals");
  if (!code || !link || total == nullptr || !total->is_number_integer()) {
    raiseFormat(QStringLiteral("client referral is invalid"));
  }
  const QUrl url(*link, QUrl::StrictMode);
  // An empty link passes the text check above and fails here, since an empty QUrl is not valid.
  // The scheme alone is not enough: a link without a host is refused as well.
  if (!url.isValid() || url.scheme().toLower() != QStringLiteral("https") || url.host().isEmpty()) {
    raiseFormat(QStringLiteral("client referral link is not https"));
  }
  return ClientReferral{*code, *link};
}

}  // namespace qm::client::subscription
