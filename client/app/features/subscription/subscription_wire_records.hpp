// The account, trial, plan, device and referral replies the control-plane
// client hands to the account and subscription code, and the two refusals it
// raises for it. Each record holds the reply object it was read from and
// makes the checks the control-plane client relies on; the account code reads
// the rest of each reply.
#pragma once

#include <optional>

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

#include "client/core/client_error.hpp"

namespace qm::client::subscription {

using Json = nlohmann::ordered_json;

// The free trial offer; anything but an object with a bool `available` and
// the integers `duration_days` and `device_limit` (each within 64 bits) fails
// "client trial offer is invalid". `reason_unavailable` is kept only as text.
struct ClientTrialOffer {
  Json json;
  bool available = false;
  std::int64_t durationDays = 0;
  std::int64_t deviceLimit = 0;
  std::optional<QString> reasonUnavailable;

  static ClientTrialOffer fromJson(const Json& reply);
};

// The plan catalogue: the objects of its `tariffs` list (other entries are
// dropped); a missing or non-list `tariffs` fails "plan catalog has no tariffs".
struct PlanCatalog {
  Json json;
  QList<Json> tariffs;

  static PlanCatalog fromJson(const Json& reply);
};

// The quoted plan change options; a reply without an `options` list fails
// "plan change options are invalid".
struct ClientPlanChangeOptions {
  Json json;
  static ClientPlanChangeOptions fromJson(const Json& reply);
};

// A scheduled plan change.
struct ClientPendingPlanChange {
  Json json;
  static ClientPendingPlanChange fromJson(const Json& reply);
};

// An executed plan change; a `replayed` member that is not a bool fails "plan
// change replay flag is invalid".
struct ClientPlanChangeExecution {
  Json json;
  bool replayed = false;
  static ClientPlanChangeExecution fromJson(const Json& reply);
};

// The body of a plan change schedule or execute.
struct ClientPlanChangeAction {
  QString targetPlanId;
  QString currencyCode;
  QString quoteSignature;
  QString idempotencyKey;
  std::optional<QString> retainedDeviceSlotId;

  // `targetPlanId`, `currencyCode`, `quoteSignature`, `idempotencyKey`, then
  // `retainedDeviceSlotId` when set. A key outside ^[A-Za-z0-9:_-]{8,128}$
  // fails "plan change idempotency key is invalid".
  Json toJson() const;
};

enum class ClientPlanChangeRefusal { unavailable, insufficientFunds };

// "insufficient_funds" gives insufficientFunds; any other code, or none, unavailable.
ClientPlanChangeRefusal planChangeRefusalForCode(const std::optional<QString>& code);

// The top-up that an insufficient-funds refusal offers to continue with.
struct ClientPlanChangeTopup {
  QString currencyCode;
  QString subscriptionId;
  QString targetPlanId;
  QString quoteSignature;

  // Fails "plan change continuation is invalid", "plan change object is
  // invalid" or "plan change return intent is invalid".
  static ClientPlanChangeTopup fromJson(const Json& continuation);
};

class ClientPlanChangeException : public ClientException {
 public:
  ClientPlanChangeException(ClientPlanChangeRefusal refusal,
                            std::optional<ClientPlanChangeTopup> continuation);
  QString typeName() const override;
  ClientPlanChangeRefusal refusal() const { return refusal_; }
  const std::optional<ClientPlanChangeTopup>& continuation() const { return continuation_; }

 private:
  ClientPlanChangeRefusal refusal_;
  std::optional<ClientPlanChangeTopup> continuation_;
};

class ClientTrialUnavailableException : public ClientException {
 public:
  explicit ClientTrialUnavailableException(QString reason);
  QString typeName() const override;
  const QString& reason() const { return reason_; }

 private:
  QString reason_;
};

// Device and add-on replies: an object, else a type error.
struct DevicesSnapshot {
  Json json;
  static DevicesSnapshot fromJson(const Json& reply);
};
struct DeviceReleaseResult {
  Json json;
  static DeviceReleaseResult fromJson(const Json& reply);
};
struct DeviceAddonPackage {
  Json json;
  static DeviceAddonPackage fromJson(const Json& item);
};
struct DeviceAddonQuote {
  Json json;
  static DeviceAddonQuote fromJson(const Json& reply);
};
struct DeviceAddonPurchaseResult {
  Json json;
  static DeviceAddonPurchaseResult fromJson(const Json& reply);
};

// The person's referral code and https web link; fails "client referral is
// invalid" or "client referral link is not https".
struct ClientReferral {
  QString code;
  QString webLink;
  static ClientReferral fromJson(const Json& reply);
};

}  // namespace qm::client::subscription
