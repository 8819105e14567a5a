/*
 * Turns backend JSON about changing a plan into typed records, and turns a chosen quote back into
 * the request that accepts it. The helpers in the unnamed namespace look up one value, check it
 * and raise on a violation; the fromJson readers call them in a fixed order, so the first bad
 * field decides which message the caller sees. One quote reader serves both the list of options
 * and the reply to executing. What outlives a call is constant: lookup tables and one compiled
 * pattern. Refusal codes are mapped through a table, and the exception builds its message from a
 * refusal's name.
 */
#include "client/app/core/network/plan_change_records.hpp"

#include <QRegularExpression>

#include <algorithm>

#include <string_view>

#include "client/app/core/network/json_reading.hpp"
#include "client/core/errors.hpp"
#include "client/core/json_number.hpp"

namespace qm::client::plans {

namespace {

using network::isAbsent;
using network::keyText;
using network::member;
using network::qs;
using network::raiseFormat;

// Being noreturn lets the readers below dereference a pointer or an optional right after the check
// that calls this.
[[noreturn]] void invalidKey(std::string_view key) {
  raiseFormat(QStringLiteral("plan change ") + keyText(key) + QStringLiteral(" is invalid"));
}

// A reply that is no object at all is a type mismatch, as for every other
// reply record; nested values that are no object are format errors.
const Json& replyObject(const Json& reply, const char* record) {
  if (!reply.is_object()) {
    throw TypeMismatchError(QStringLiteral("%1 must be a JSON object").arg(QLatin1String(record)));
  }
  return reply;
}

// Takes a pointer so that the result of member() can be passed straight in: a key that is not
// there and a value of another type end in the same error.
const Json& nestedObject(const Json* value) {
  if (value == nullptr || !value->is_object()) {
    raiseFormat(QStringLiteral("plan change object is invalid"));
  }
  return *value;
}

QString requiredText(const Json& json, std::string_view key) {
  // Empty text fails like an absent key, so a caller that gets a result need not test it for
  // emptiness.
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) invalidKey(key);
  return qs(v->get_ref<const std::string&>());
}

std::optional<QString> optionalText(const Json& json, std::string_view key) {
  // Absent or null gives none, but an empty string is an error and not a second way of saying
  // none.
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_string() || v->get_ref<const std::string&>().empty()) invalidKey(key);
  return qs(v->get_ref<const std::string&>());
}

std::int64_t requiredAmount(const Json& json, std::string_view key) {
  // The null test has to come first because jsonInteger takes a reference. Zero is accepted and -1
  // is refused, so callers that need a positive amount must test for 0 themselves.
  const Json* v = member(json, key);
  const auto n = v == nullptr ? std::nullopt : jsonInteger(*v);
  if (!n || *n < 0) invalidKey(key);
  return *n;
}

std::optional<std::int64_t> optionalAmount(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  // Tested before jsonInteger so that a null value counts as not given instead of as a bad number.
  if (isAbsent(v)) return std::nullopt;
  const auto n = jsonInteger(*v);
  if (!n || *n < 0) invalidKey(key);
  return n;
}

// Only "Z" (either case) or a zero offset says UTC; a time without a
// designator, or in another zone, is refused even when it parses.
bool hasUtcDesignator(QStringView text) {
  if (text.endsWith(u'Z') || text.endsWith(u'z')) return true;
  // The last five characters must be "00:00" and the one before them a sign.
  // "2030-01-01T10:00:00+00:00" passes; "+03:00" fails on the digits; a bare "2030-01-01T10:00:00"
  // also ends in "00:00", but has ':' where the sign should be.
  return hasExplicitUtcOffset(text) && text.right(5) == u"00:00" &&
         (text.at(text.size() - 6) == u'+' || text.at(text.size() - 6) == u'-');
}

UtcMicros requiredTime(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_string()) invalidKey(key);
  const QString text = qs(v->get_ref<const std::string&>());
  const auto parsed = parseIso8601(text);
  // Both tests are needed: "soonZ" ends in the right letter but is no time, and a time ending in
  // "+03:00" is refused for its zone even though it can parse.
  if (!parsed || !hasUtcDesignator(text)) invalidKey(key);
  return *parsed;
}

QString requiredCurrency(const Json& json) {
  const Json* v = member(json, "currencyCode");
  // The match is case-sensitive, so "rub" is refused. An absent code, another type and an unknown
  // currency share the one error below.
  if (v != nullptr && v->is_string()) {
    const std::string& code = v->get_ref<const std::string&>();
    if (code == "RUB" || code == "USD" || code == "BYN") return qs(code);
  }
  raiseFormat(QStringLiteral("plan change currency is invalid"));
}

}  // namespace

// Reads the fields in a fixed order and stops at the first violation. Some required values, such
// as `currentPlanId`, `shortfall` and `quotedAt`, are checked and then dropped: a quote lacking
// them is refused although the record has no place for them. Dropping one of these bare calls
// would loosen what counts as a complete quote.
ClientPlanChangeQuote ClientPlanChangeQuote::fromJson(const Json& json) {
  const Json& q = nestedObject(&json);
  ClientPlanChangeQuote quote;
  const Json* kind = member(q, "changeKind");
  // A kind that is absent or no string is not reported here; it matches none of the three names
  // and ends in the shared error of the last branch.
  const std::string kindText = kind != nullptr && kind->is_string() ? kind->get<std::string>() : "";
  if (kindText == "immediate") {
    quote.changeKind = ClientPlanChangeKind::immediate;
  } else if (kindText == "scheduled") {
    quote.changeKind = ClientPlanChangeKind::scheduled;
  } else if (kindText == "unsupported") {
    quote.changeKind = ClientPlanChangeKind::unsupported;
  } else {
    raiseFormat(QStringLiteral("plan change kind is invalid"));
  }
  const Json* slotRequired = member(q, "retainedDeviceSlotRequired");
  if (!isAbsent(slotRequired) && !slotRequired->is_boolean()) {
    raiseFormat(QStringLiteral("plan change device requirement is invalid"));
  }
  // Absent or null means that no device slot has to be chosen. The value is read after the type
  // check above, because get<bool>() on another type would throw the JSON library's own exception
  // instead of a format error.
  quote.retainedDeviceSlotRequired = !isAbsent(slotRequired) && slotRequired->get<bool>();
  quote.subscriptionId = requiredText(q, "subscriptionId");
  requiredText(q, "currentPlanId");
  quote.targetPlanId = requiredText(q, "targetPlanId");
  quote.canonicalOfferId = optionalText(q, "canonicalOfferId");
  quote.currencyCode = requiredCurrency(q);
  quote.amountToday = requiredAmount(q, "amountToday");
  requiredAmount(q, "currentUnusedCredit");
  requiredAmount(q, "targetProratedCharge");
  requiredAmount(q, "shortfall");
  quote.nextRenewalCharge = requiredAmount(q, "nextRenewalCharge");
  quote.effectiveAt = requiredTime(q, "effectiveAt");
  quote.billingAnchor = requiredTime(q, "billingAnchor");
  requiredTime(q, "quotedAt");
  quote.quoteExpiresAt = requiredTime(q, "quoteExpiresAt");
  quote.quoteSignature = requiredText(q, "quoteSignature");
  quote.retainedDeviceSlotId = optionalText(q, "retainedDeviceSlotId");
  // Checks one of two keys and drops the number. With `deviceLimit` set to 5,
  // `canonicalDeviceLimit` is not looked at; with `deviceLimit` absent or null, the canonical one
  // is checked, and it may be absent too.
  optionalAmount(q, isAbsent(member(q, "deviceLimit")) ? "canonicalDeviceLimit" : "deviceLimit");
  quote.canonicalDurationDays = optionalAmount(q, "canonicalDurationDays");
  // An empty or non-string reason fails the quote. An unknown code does not, since the table
  // answers `unavailable` for it.
  if (const auto reason = optionalText(q, "unsupportedReason")) {
    planChangeRefusalForCode(reason);  // read through the table, never shown
  }
  return quote;
}

ClientPlanChangeOptions ClientPlanChangeOptions::fromJson(const Json& reply) {
  replyObject(reply, "ClientPlanChangeOptions");
  // The array is checked before `subscriptionId`, so a reply lacking both reports the options. An
  // empty array is valid and gives an empty list.
  const Json* options = member(reply, "options");
  if (options == nullptr || !options->is_array()) {
    raiseFormat(QStringLiteral("plan change options are invalid"));
  }
  ClientPlanChangeOptions out;
  out.subscriptionId = requiredText(reply, "subscriptionId");
  for (const Json& element : *options) {
    // One bad quote fails the whole reply; no shortened list is returned. From here on each quote
    // lives behind a shared pointer, and the list holds it as const, so later holders see the same
    // unchanged object.
    auto quote = std::make_shared<ClientPlanChangeQuote>(ClientPlanChangeQuote::fromJson(element));
    // Compared with the reply's own id, which is why that id is read before the loop.
    if (quote->subscriptionId != out.subscriptionId) {
      raiseFormat(QStringLiteral("plan change subscription does not match"));
    }
    out.options.append(std::move(quote));
  }
  return out;
}

Json ClientPlanChangeAction::toJson() const {
  // Compiled once, at the first call. The anchored form makes the whole key match: "order-01" has
  // 8 characters and passes, "order-1" has 7 and fails, and a trailing line break is refused too.
  static const QRegularExpression keyPattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9:_-]{8,128}")));
  if (!keyPattern.match(idempotencyKey).hasMatch()) {
    raiseFormat(QStringLiteral("plan change idempotency key is invalid"));
  }
  // Must stay ahead of the first use of the quote below, as an action can be built without one.
  if (!quote) raiseFormat(QStringLiteral("plan change object is invalid"));
  Json j = Json::object();
  // Sends target(), so a quote with a canonical offer puts that offer's id under `targetPlanId`,
  // and not the plan id it was read with.
  j["targetPlanId"] = network::utf8(quote->target());
  j["currencyCode"] = network::utf8(quote->currencyCode);
  j["quoteSignature"] = network::utf8(quote->quoteSignature);
  j["idempotencyKey"] = network::utf8(idempotencyKey);
  // Left out when the quote has none, instead of being written as null.
  if (quote->retainedDeviceSlotId) {
    j["retainedDeviceSlotId"] = network::utf8(*quote->retainedDeviceSlotId);
  }
  return j;
}

ClientPendingPlanChange ClientPendingPlanChange::fromJson(const Json& reply) {
  replyObject(reply, "ClientPendingPlanChange");
  ClientPendingPlanChange out;
  out.id = requiredText(reply, "id");
  static const std::pair<std::string_view, ClientPendingPlanChangeStatus> statuses[] = {
      {"PENDING", ClientPendingPlanChangeStatus::pending},
      {"CANCELED", ClientPendingPlanChangeStatus::canceled},
      {"SUPERSEDED", ClientPendingPlanChangeStatus::superseded},
      {"APPLYING", ClientPendingPlanChangeStatus::applying},
      {"APPLIED", ClientPendingPlanChangeStatus::applied},
      {"FAILED", ClientPendingPlanChangeStatus::failed},
      {"REVERSAL_PENDING", ClientPendingPlanChangeStatus::reversalPending},
      {"REVERSAL_APPLYING", ClientPendingPlanChangeStatus::reversalApplying},
  };
  const Json* status = member(reply, "status");
  // An absent status, one of another type and an unknown name all give the end of the table, so a
  // single test covers them before `found` is dereferenced. Names match in upper case as listed;
  // "pending" is refused.
  const auto found =
      status == nullptr || !status->is_string()
          ? std::end(statuses)
          : std::find_if(std::begin(statuses), std::end(statuses), [&](const auto& entry) {
              return entry.first == status->get_ref<const std::string&>();
            });
  if (found == std::end(statuses))
    raiseFormat(QStringLiteral("pending plan change state is invalid"));
  out.status = found->second;
  out.subscriptionId = requiredText(reply, "subscriptionId");
  out.targetPlanId = requiredText(reply, "targetPlanId");
  // The record's field is optional, yet this reader demands a time: a change read from a reply has
  // it set.
  out.effectiveAt = requiredTime(reply, "effectiveAt");
  out.retainedDeviceSlotId = optionalText(reply, "retainedDeviceSlotId");
  return out;
}

ClientPlanChangeExecution ClientPlanChangeExecution::fromJson(const Json& reply) {
  replyObject(reply, "ClientPlanChangeExecution");
  // Has no default, unlike the device flag of a quote: an absent or null `replayed` is an error.
  const Json* replayed = member(reply, "replayed");
  if (replayed == nullptr || !replayed->is_boolean()) {
    raiseFormat(QStringLiteral("plan change replay flag is invalid"));
  }
  // The quote's fields sit beside `replayed` in the same object, so the whole reply goes to the
  // quote reader, which ignores the extra key.
  return ClientPlanChangeExecution{replayed->get<bool>(), ClientPlanChangeQuote::fromJson(reply)};
}

// Accepts a continuation if its two halves agree: the top-up itself, and the intent that says what
// to resume after paying. Four texts are handed on; the amount and the request id serve the checks
// alone.
ClientPlanChangeTopup ClientPlanChangeTopup::fromJson(const Json& continuation) {
  const auto fail = [](const char* message) { raiseFormat(QString::fromLatin1(message)); };
  const Json& c = nestedObject(&continuation);
  // Gives none instead of raising, so the comparisons below can treat an absent or non-string
  // value as a mismatch: none differs from every text. An empty string does come through, hence
  // the separate isEmpty() tests.
  const auto textOf = [](const Json& json, std::string_view key) -> std::optional<QString> {
    const Json* v = member(json, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return qs(v->get_ref<const std::string&>());
  };
  if (textOf(c, "kind") != QStringLiteral("deposit_topup") ||
      textOf(c, "returnTo") != QStringLiteral("/account/subscription")) {
    fail("plan change continuation is invalid");
  }
  const Json& topup = nestedObject(member(c, "topup"));
  const Json& intent = nestedObject(member(topup, "returnIntent"));
  const QString currency = requiredCurrency(topup);
  const QString requestId = requiredText(topup, "clientRequestId");
  const std::int64_t amount = requiredAmount(topup, "amountMinor");
  const auto subscriptionId = textOf(intent, "subscriptionId");
  const auto targetPlanId = textOf(intent, "targetPlanId");
  const auto quoteSignature = textOf(intent, "quoteSignature");
  // The intent must repeat the top-up's currency and carry its `clientRequestId` as
  // `idempotencyKey`; "RUB" in one and "USD" in the other is refused. Zero is tested here because
  // requiredAmount lets it pass. The three optionals are dereferenced below on the strength of
  // this test.
  if (amount == 0 || textOf(intent, "kind") != QStringLiteral("plan_change") ||
      textOf(intent, "action") != QStringLiteral("execute") ||
      textOf(intent, "currencyCode") != currency || textOf(intent, "idempotencyKey") != requestId ||
      !subscriptionId || subscriptionId->isEmpty() || !targetPlanId || targetPlanId->isEmpty() ||
      !quoteSignature || quoteSignature->isEmpty()) {
    fail("plan change return intent is invalid");
  }
  return ClientPlanChangeTopup{currency, *subscriptionId, *targetPlanId, *quoteSignature};
}

QString toString(ClientPlanChangeRefusal refusal) {
  switch (refusal) {
    case ClientPlanChangeRefusal::commerceForbidden:
      return QStringLiteral("commerceForbidden");
    case ClientPlanChangeRefusal::subscriptionUnavailable:
      return QStringLiteral("subscriptionUnavailable");
    case ClientPlanChangeRefusal::quoteExpired:
      return QStringLiteral("quoteExpired");
    case ClientPlanChangeRefusal::quoteChanged:
      return QStringLiteral("quoteChanged");
    case ClientPlanChangeRefusal::idempotencyConflict:
      return QStringLiteral("idempotencyConflict");
    case ClientPlanChangeRefusal::insufficientFunds:
      return QStringLiteral("insufficientFunds");
    case ClientPlanChangeRefusal::retainedDeviceRequired:
      return QStringLiteral("retainedDeviceRequired");
    case ClientPlanChangeRefusal::retainedDeviceInvalid:
      return QStringLiteral("retainedDeviceInvalid");
    case ClientPlanChangeRefusal::unsupported:
      return QStringLiteral("unsupported");
    case ClientPlanChangeRefusal::unavailable:
      return QStringLiteral("unavailable");
  }
  // Reached by a value outside the enumerators. Keeping it after the switch, without a default
  // label, lets compilers warn when a new enumerator has no case.
  return QStringLiteral("unavailable");
}

ClientPlanChangeRefusal planChangeRefusalForCode(const std::optional<QString>& code) {
  using R = ClientPlanChangeRefusal;
  // Several codes share one refusal, so the original code cannot be recovered from the result.
  // Each code is listed once, which makes the order of the rows irrelevant.
  static const std::pair<const char*, R> table[] = {
      {"channel_restore_only", R::commerceForbidden},
      {"territory_blocked", R::commerceForbidden},
      {"provider_unavailable", R::commerceForbidden},
      {"compiled_context_invalid", R::commerceForbidden},
      {"receipt_verification_not_ready", R::commerceForbidden},
      {"active_subscription_required", R::subscriptionUnavailable},
      {"subscription_not_found", R::subscriptionUnavailable},
      {"pending_plan_change_not_found", R::subscriptionUnavailable},
      {"plan_change_quote_expired", R::quoteExpired},
      {"plan_change_quote_stale", R::quoteChanged},
      {"subscription_changed", R::quoteChanged},
      {"canonical_target_stale", R::quoteChanged},
      {"plan_change_idempotency_key_conflict", R::idempotencyConflict},
      {"insufficient_funds", R::insufficientFunds},
      {"retained_device_slot_required", R::retainedDeviceRequired},
      {"retained_device_slot_invalid", R::retainedDeviceInvalid},
      {"plan_change_not_immediate", R::unsupported},
      {"plan_change_is_immediate", R::unsupported},
      {"plan_change_unsupported", R::unsupported},
      {"longer_to_shorter_immediate_switch_unsupported", R::unsupported},
      {"trial_activation_required", R::unsupported},
  };
  if (!code) return R::unavailable;
  for (const auto& [text, refusal] : table) {
    if (*code == QLatin1String(text)) return refusal;
  }
  return R::unavailable;
}

// The message is built from the parameter and not from refusal_, because the base class is
// constructed before the members.
ClientPlanChangeException::ClientPlanChangeException(
    ClientPlanChangeRefusal refusal, std::optional<ClientPlanChangeTopup> continuation)
    : ClientException(QStringLiteral("ClientPlanChangeException(") + toString(refusal) +
                      QStringLiteral(")")),
      refusal_(refusal),
      continuation_(std::move(continuation)) {}

QString ClientPlanChangeException::typeName() const {
  return QStringLiteral("ClientPlanChangeException");
}

}  // namespace qm::client::plans
