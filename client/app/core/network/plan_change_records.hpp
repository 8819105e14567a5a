#pragma once
// The records of an in-client plan change: the backend's signed quotes, the
// request that sends one back with an idempotency key, the replies to
// scheduling and executing, the top-up continuation of a switch refused for
// lack of funds, and the refusals. Wire keys are camelCase; amounts are
// integers of at least 0 in minor units; currencies are "RUB", "USD" or
// "BYN"; times must carry a UTC designator. Every reader fails with a
// FormatException at the first violation; a reply that is no object fails
// with a TypeMismatchError.

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "client/core/client_error.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::plans {

using Json = nlohmann::ordered_json;

enum class ClientPlanChangeKind { immediate, scheduled, unsupported };

struct ClientPlanChangeQuote {
  ClientPlanChangeKind changeKind = ClientPlanChangeKind::unsupported;
  bool retainedDeviceSlotRequired = false;
  QString subscriptionId;
  QString targetPlanId;
  std::optional<QString> canonicalOfferId;
  QString currencyCode;
  std::int64_t amountToday = 0;
  std::int64_t nextRenewalCharge = 0;
  UtcMicros effectiveAt{};
  UtcMicros billingAnchor{};
  UtcMicros quoteExpiresAt{};
  QString quoteSignature;
  std::optional<QString> retainedDeviceSlotId;
  std::optional<std::int64_t> canonicalDurationDays;

  static ClientPlanChangeQuote fromJson(const Json& json);
  // `canonicalOfferId` when present, else `targetPlanId`.
  QString target() const { return canonicalOfferId.value_or(targetPlanId); }
  // Expired at `now` when `quoteExpiresAt` is not after it.
  bool isExpired(UtcMicros now) const { return quoteExpiresAt <= now; }
};

// Quotes are shared, never copied: a submit must present the very quote
// object the backend's reply produced.
using ClientPlanChangeQuoteRef = std::shared_ptr<const ClientPlanChangeQuote>;

struct ClientPlanChangeOptions {
  QString subscriptionId;
  QList<ClientPlanChangeQuoteRef> options;

  // Every quote must name the reply's `subscriptionId`.
  static ClientPlanChangeOptions fromJson(const Json& reply);
};

struct ClientPlanChangeAction {
  ClientPlanChangeQuoteRef quote;
  QString idempotencyKey;

  // `targetPlanId` (the quote's target), `currencyCode`, `quoteSignature`,
  // `idempotencyKey`, then `retainedDeviceSlotId` when the quote has one. A
  // key outside ^[A-Za-z0-9:_-]{8,128}$ fails "plan change idempotency key
  // is invalid".
  Json toJson() const;
};

enum class ClientPendingPlanChangeStatus {
  pending,
  canceled,
  superseded,
  applying,
  applied,
  failed,
  reversalPending,
  reversalApplying,
};

struct ClientPendingPlanChange {
  QString id;
  ClientPendingPlanChangeStatus status = ClientPendingPlanChangeStatus::pending;
  QString subscriptionId;
  QString targetPlanId;
  std::optional<UtcMicros> effectiveAt;
  std::optional<QString> retainedDeviceSlotId;

  static ClientPendingPlanChange fromJson(const Json& reply);
};

// The reply to executing: `replayed` (a repeated key answered again) and a
// complete quote.
struct ClientPlanChangeExecution {
  bool replayed = false;
  ClientPlanChangeQuote quote;

  static ClientPlanChangeExecution fromJson(const Json& reply);
};

// The top-up that an insufficient-funds refusal offers to continue with.
struct ClientPlanChangeTopup {
  QString currencyCode;
  QString subscriptionId;
  QString targetPlanId;
  QString quoteSignature;

  static ClientPlanChangeTopup fromJson(const Json& continuation);
};

enum class ClientPlanChangeRefusal {
  commerceForbidden,
  subscriptionUnavailable,
  quoteExpired,
  quoteChanged,
  idempotencyConflict,
  insufficientFunds,
  retainedDeviceRequired,
  retainedDeviceInvalid,
  unsupported,
  unavailable,
};

// The enumerator's name ("quoteChanged").
QString toString(ClientPlanChangeRefusal refusal);

// The refusal of a backend code, matched exactly (lower case); any other
// code, or none, is `unavailable`.
ClientPlanChangeRefusal planChangeRefusalForCode(const std::optional<QString>& code);

class ClientPlanChangeException : public ClientException {
 public:
  explicit ClientPlanChangeException(ClientPlanChangeRefusal refusal,
                                     std::optional<ClientPlanChangeTopup> continuation = {});
  // The message is "ClientPlanChangeException(<refusal>)".
  QString typeName() const override;
  ClientPlanChangeRefusal refusal() const { return refusal_; }
  const std::optional<ClientPlanChangeTopup>& continuation() const { return continuation_; }

 private:
  ClientPlanChangeRefusal refusal_;
  std::optional<ClientPlanChangeTopup> continuation_;
};

}  // namespace qm::client::plans
