/*
 * Reads, writes and checks the backend's decision on whether this build may purchase, restore or
 * open external account management. Reading goes in two stages: members are first checked one by
 * one against closed sets of wire texts, then the assembled record must equal one of a few
 * permitted combinations for its channel, territory, provider availability and receipt readiness.
 * A record whose parts are valid but disagree is refused as contradictory. One table of reason
 * codes serves parsing, writing and the printable names, so the three stay in step.
 */
#include "client/app/core/network/commerce_authority.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "client/app/core/network/json_reading.hpp"
#include "client/app/core/network/record_hash.hpp"

namespace qm::client::network {

namespace {

using Code = ClientCommerceReasonCode;
using Readiness = ClientCommerceReceiptReadiness;
using Availability = ClientCommerceProviderAvailability;

// `wire` is the spelling in JSON, `name` the one toString prints.
struct CodeName {
  Code code;
  const char* wire;
  const char* name;
};
// A new reason code needs a row here: without it parsing refuses the code and writing gives an
// empty text. The array size must equal the number of rows, because a larger size would leave null
// names that the lookups would then compare against.
constexpr std::array<CodeName, 7> kCodes = {{
    {Code::compiledContextInvalid, "compiled_context_invalid", "compiledContextInvalid"},
    {Code::territoryBlocked, "territory_blocked", "territoryBlocked"},
    {Code::channelRestoreOnly, "channel_restore_only", "channelRestoreOnly"},
    {Code::providerUnavailable, "provider_unavailable", "providerUnavailable"},
    {Code::receiptVerificationNotReady, "receipt_verification_not_ready",
     "receiptVerificationNotReady"},
    {Code::externalAccountAvailable, "external_account_available", "externalAccountAvailable"},
    {Code::restoreAvailable, "restore_available", "restoreAvailable"},
}};

// Matched exactly, case included. In the validity check only "BY" has rules of its own, and only
// on direct channels; "RU" and "GLOBAL" are treated alike.
constexpr std::array<const char*, 3> kTerritories = {"RU", "BY", "GLOBAL"};
// Which of the two channel lists holds the channel picks the rule set: store channels must report
// receipts as ready or not ready, direct channels must report them as not required.
constexpr std::array<const char*, 2> kStoreChannels = {"google_play", "app_store"};
constexpr std::array<const char*, 3> kDirectChannels = {"android_direct", "macos_direct",
                                                        "windows_direct"};

// The length is a template parameter so that lists of different sizes share this one test.
template <std::size_t N>
bool isOneOf(const QString& s, const std::array<const char*, N>& set) {
  for (const char* c : set) {
    if (s == QLatin1String(c)) return true;
  }
  return false;
}

const char* readinessWire(Readiness r) {
  switch (r) {
    case Readiness::ready:
      return "ready";
    case Readiness::notReady:
      return "not_ready";
    case Readiness::notRequired:
      return "not_required";
  }
  // Reached only for a value outside the enumerators.
  return "not_required";
}

const char* availabilityWire(Availability a) {
  return a == Availability::available ? "available" : "unavailable";
}

// The member as an exact string, or none for another kind or absence.
std::optional<QString> exactString(const Json& json, std::string_view key) {
  // The text is neither trimmed nor case-folded, so " RU" or "ru" fails the set test that follows.
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return qs(v->get_ref<const std::string&>());
}

bool actionIs(const ClientCommerceActionAuthority& a, bool allowed, Code code) {
  // The flag and its reason must agree as a pair: an action marked allowed but carrying
  // territoryBlocked matches no permitted shape.
  return a.allowed() == allowed && a.reasonCode() == code;
}

bool shapeIs(const ClientCommerceAuthority& a, bool purchase, Code purchaseCode, bool external,
             Code externalCode, bool restore, Code restoreCode, QList<Code> reasons,
             Readiness readiness) {
  // The order changes here: shapeIs takes purchase before external management, the callee takes
  // external management first. Both pairs have the same types, so a mix-up would compile and
  // quietly compare the wrong actions.
  return matchesClientCommerceAuthority(a, external, externalCode, purchase, purchaseCode, reasons,
                                        readiness, restore, restoreCode);
}

}  // namespace

QString toString(ClientCommerceProviderAvailability v) {
  return QStringLiteral("ClientCommerceProviderAvailability.") +
         QLatin1String(v == Availability::available ? "available" : "unavailable");
}

QString toString(ClientCommerceReceiptReadiness v) {
  const char* name = v == Readiness::ready      ? "ready"
                     : v == Readiness::notReady ? "notReady"
                                                : "notRequired";
  return QStringLiteral("ClientCommerceReceiptReadiness.") + QLatin1String(name);
}

QString toString(ClientCommerceReasonCode v) {
  for (const CodeName& c : kCodes) {
    if (c.code == v) return QStringLiteral("ClientCommerceReasonCode.") + QLatin1String(c.name);
  }
  // A value with no row in the table prints as the bare type name.
  return QStringLiteral("ClientCommerceReasonCode");
}

// Takes a pointer so that a missing member, a non-string and an unknown text end in the same
// error. The comparison is exact.
ClientCommerceReasonCode parseClientCommerceReasonCode(const Json* value) {
  if (value != nullptr && value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    for (const CodeName& c : kCodes) {
      if (s == c.wire) return c.code;
    }
  }
  raiseFormat(QStringLiteral("commerce authority reason is invalid"));
}

// The pointer refers to a string literal, so callers may keep it without copying.
const char* clientCommerceReasonCodeWire(ClientCommerceReasonCode code) {
  for (const CodeName& c : kCodes) {
    if (c.code == code) return c.wire;
  }
  return "";
}

ClientCommerceActionAuthority ClientCommerceActionAuthority::fromJson(const Json& json) {
  const Json* allowed = member(json, "allowed");
  // A real JSON boolean is required: 1 or "true" is refused, not converted.
  if (allowed == nullptr || !allowed->is_boolean()) {
    raiseFormat(QStringLiteral("commerce authority allowed is invalid"));
  }
  return ClientCommerceActionAuthority(allowed->get<bool>(),
                                       parseClientCommerceReasonCode(member(json, "reason_code")));
}

Json ClientCommerceActionAuthority::toJson() const {
  // Uses the same two keys fromJson reads, so a written action reads back equal.
  Json out = Json::object();
  out["allowed"] = allowed_;
  out["reason_code"] = clientCommerceReasonCodeWire(reasonCode_);
  return out;
}

std::size_t ClientCommerceActionAuthority::hash() const noexcept {
  return hashAll(allowed_, reasonCode_);
}

// Stores the parts without checking them. fromJson runs the validity check afterwards; code that
// builds a record directly has to call isValidClientCommerceAuthority itself.
ClientCommerceAuthority::ClientCommerceAuthority(
    QString territory, QString compiledChannel,
    ClientCommerceProviderAvailability providerAvailability,
    ClientCommerceReceiptReadiness receiptReadiness, ClientCommerceActionAuthority purchase,
    ClientCommerceActionAuthority restore, ClientCommerceActionAuthority externalManagement,
    QList<ClientCommerceReasonCode> reasonCodes)
    : territory_(std::move(territory)),
      compiledChannel_(std::move(compiledChannel)),
      providerAvailability_(providerAvailability),
      receiptReadiness_(receiptReadiness),
      purchase_(purchase),
      restore_(restore),
      externalManagement_(externalManagement),
      reasonCodes_(std::move(reasonCodes)) {}

ClientCommerceAuthority ClientCommerceAuthority::fromJson(const Json& json) {
  // The schema is tested first, so a reply in another format is reported as unsupported and not as
  // having some bad member.
  const auto schema = exactString(json, "schema");
  if (!schema || *schema != QLatin1String(kSchema)) {
    raiseFormat(QStringLiteral("commerce authority schema is unsupported"));
  }
  const auto territory = exactString(json, "territory");
  if (!territory || !isOneOf(*territory, kTerritories)) {
    raiseFormat(QStringLiteral("commerce authority territory is invalid"));
  }
  const auto channel = exactString(json, "compiled_channel");
  if (!channel || !(isOneOf(*channel, kStoreChannels) || isOneOf(*channel, kDirectChannels))) {
    raiseFormat(QStringLiteral("commerce authority channel is invalid"));
  }
  const Json* reasons = member(json, "reason_codes");
  // This only bounds the work. An empty list or a repeated code passes here but fails the final
  // check, which compares the list with the exact one its shape requires.
  if (reasons == nullptr || !reasons->is_array() || reasons->size() > 8) {
    raiseFormat(QStringLiteral("commerce authority reasons are invalid"));
  }
  QList<Code> codes;
  for (const Json& r : *reasons) codes.push_back(parseClientCommerceReasonCode(&r));

  const auto availability = exactString(json, "provider_availability");
  // The starting value is a placeholder: each branch below sets it or raises. A missing member
  // compares equal to neither text and so ends in the error.
  Availability providerAvailability = Availability::available;
  if (availability == QLatin1String("available")) {
    providerAvailability = Availability::available;
  } else if (availability == QLatin1String("unavailable")) {
    providerAvailability = Availability::unavailable;
  } else {
    raiseFormat(QStringLiteral("commerce authority provider availability is invalid"));
  }
  const auto readinessText = exactString(json, "receipt_readiness");
  // Also a placeholder, never a default for a missing member, which raises below.
  Readiness readiness = Readiness::notRequired;
  if (readinessText == QLatin1String("ready")) {
    readiness = Readiness::ready;
  } else if (readinessText == QLatin1String("not_ready")) {
    readiness = Readiness::notReady;
  } else if (readinessText == QLatin1String("not_required")) {
    readiness = Readiness::notRequired;
  } else {
    raiseFormat(QStringLiteral("commerce authority receipt readiness is invalid"));
  }
  const auto purchase = ClientCommerceActionAuthority::fromJson(readJsonMap(json, "purchase"));
  const auto restore = ClientCommerceActionAuthority::fromJson(readJsonMap(json, "restore"));
  const auto external =
      ClientCommerceActionAuthority::fromJson(readJsonMap(json, "external_management"));

  ClientCommerceAuthority authority(*territory, *channel, providerAvailability, readiness, purchase,
                                    restore, external, std::move(codes));
  // The members are sound one by one at this point; this tests them together. For example,
  // "windows_direct" with receipt readiness "ready" passes the steps above and is refused here.
  if (!isValidClientCommerceAuthority(authority)) {
    raiseFormat(QStringLiteral("commerce authority is contradictory"));
  }
  return authority;
}

Json ClientCommerceAuthority::toJson() const {
  Json out = Json::object();
  out["schema"] = kSchema;
  out["territory"] = utf8(territory_);
  out["compiled_channel"] = utf8(compiledChannel_);
  out["provider_availability"] = availabilityWire(providerAvailability_);
  out["receipt_readiness"] = readinessWire(receiptReadiness_);
  out["purchase"] = purchase_.toJson();
  out["restore"] = restore_.toJson();
  out["external_management"] = externalManagement_.toJson();
  Json reasons = Json::array();
  // Order is kept because the validity check compares the list position by position; sorting it
  // would make a cached record unreadable.
  for (Code c : reasonCodes_) reasons.push_back(clientCommerceReasonCodeWire(c));
  out["reason_codes"] = std::move(reasons);
  return out;
}

bool matchesClientCommerceAuthority(const ClientCommerceAuthority& authority,
                                    bool externalManagementAllowed,
                                    ClientCommerceReasonCode externalManagementCode,
                                    bool purchaseAllowed, ClientCommerceReasonCode purchaseCode,
                                    const QList<ClientCommerceReasonCode>& reasonCodes,
                                    ClientCommerceReceiptReadiness receiptReadiness,
                                    bool restoreAllowed, ClientCommerceReasonCode restoreCode) {
  // Territory, channel and provider availability are not compared, so the caller must already have
  // chosen the expected values from them. The reason list must match in order as well:
  // restoreAvailable before territoryBlocked does not equal the reverse.
  return authority.receiptReadiness() == receiptReadiness &&
         actionIs(authority.externalManagement(), externalManagementAllowed,
                  externalManagementCode) &&
         actionIs(authority.purchase(), purchaseAllowed, purchaseCode) &&
         actionIs(authority.restore(), restoreAllowed, restoreCode) &&
         authority.reasonCodes() == reasonCodes;
}

bool isValidClientCommerceAuthority(const ClientCommerceAuthority& a) {
  const bool store = isOneOf(a.compiledChannel(), kStoreChannels);
  const bool direct = isOneOf(a.compiledChannel(), kDirectChannels);
  // A record built without fromJson can hold any channel text, so an unknown one is refused before
  // the rules apply.
  if (!store && !direct) return false;

  // The refuse-everything shape is accepted for any known channel, whatever the territory or
  // provider availability, so it is tried before the narrower rules. Readiness still depends on
  // the channel: notReady for a store, notRequired for a direct build. A mismatch is not final and
  // falls through.
  if (shapeIs(a, false, Code::compiledContextInvalid, false, Code::compiledContextInvalid, false,
              Code::compiledContextInvalid, {Code::compiledContextInvalid},
              store ? Readiness::notReady : Readiness::notRequired)) {
    return true;
  }
  if (direct) {
    // Territory is tested before the provider, so a "BY" record with an unavailable provider must
    // still give territoryBlocked as its reason. Restore stays allowed although purchase and
    // external management are refused.
    if (a.territory() == QLatin1String("BY")) {
      return shapeIs(a, false, Code::territoryBlocked, false, Code::territoryBlocked, true,
                     Code::restoreAvailable, {Code::territoryBlocked, Code::restoreAvailable},
                     Readiness::notRequired);
    }
    // Losing the provider closes purchase and external management but leaves restore open, as in
    // the blocked territory.
    if (a.providerAvailability() == Availability::unavailable) {
      return shapeIs(a, false, Code::providerUnavailable, false, Code::providerUnavailable, true,
                     Code::restoreAvailable, {Code::providerUnavailable, Code::restoreAvailable},
                     Readiness::notRequired);
    }
    // The one shape in which purchase is allowed. An "android_direct" record for "GLOBAL" with an
    // available provider needs the three actions allowed, readiness notRequired, and the reasons
    // external_account_available then restore_available.
    return shapeIs(a, true, Code::externalAccountAvailable, true, Code::externalAccountAvailable,
                   true, Code::restoreAvailable,
                   {Code::externalAccountAvailable, Code::restoreAvailable},
                   Readiness::notRequired);
  }
  // From here the channel is a store. Territory and provider availability play no part; receipt
  // readiness alone selects the expected shape.
  switch (a.receiptReadiness()) {
    case Readiness::notReady:
      // Restore is allowed even while receipts cannot be verified; the difference from the ready
      // shape is the extra reason, which must stand between the other two.
      return shapeIs(
          a, false, Code::channelRestoreOnly, false, Code::channelRestoreOnly, true,
          Code::restoreAvailable,
          {Code::channelRestoreOnly, Code::receiptVerificationNotReady, Code::restoreAvailable},
          Readiness::notReady);
    case Readiness::ready:
      return shapeIs(a, false, Code::channelRestoreOnly, false, Code::channelRestoreOnly, true,
                     Code::restoreAvailable, {Code::channelRestoreOnly, Code::restoreAvailable},
                     Readiness::ready);
    case Readiness::notRequired:
      // A store record that says receipts are not required contradicts its channel.
      return false;
  }
  return false;
}

}  // namespace qm::client::network
