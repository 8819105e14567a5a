// The account, trial, device and referral replies the control-plane client
// hands to the account and subscription code, and the trial refusal it
// raises for it (the plan replies are the plans feature's). Each record
// holds the reply object it was read from and makes the checks the
// control-plane client relies on; the account code reads the rest of each
// reply.
#pragma once

#include <cstdint>
#include <optional>

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

#include "client/core/client_error.hpp"
#include "client/core/iso8601.hpp"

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

class ClientTrialUnavailableException : public ClientException {
 public:
  explicit ClientTrialUnavailableException(QString reason);
  QString typeName() const override;
  const QString& reason() const { return reason_; }

 private:
  QString reason_;
};

// Device and add-on replies. Every reader is strict: a required key that is
// missing or of another kind, an optional one of another kind, or a time
// that does not parse fails the whole reply with a FormatException naming
// the key ("<key> is required", "<key> is invalid", "Invalid date-time
// value"). Device replies use snake_case keys, add-on replies camelCase.

// Which app a device runs: this product's client, or anything else.
enum class DeviceAppType { quellmark, other };

struct DeviceApp {
  DeviceAppType app = DeviceAppType::other;  // unknown names are `other`
  QString appLabel;

  static DeviceApp fromJson(const Json& item);
  bool operator==(const DeviceApp&) const = default;
};

// One device holding a place on the subscription.
struct Device {
  QString deviceRef;
  std::optional<QString> name;
  QString deviceClass;  // ANDROID, IOS, WINDOWS, MACOS, LINUX, ROUTER, TV, ...
  std::optional<UtcMicros> lastActivityAt;
  bool isCurrent = false;
  bool canRelease = false;
  QList<DeviceApp> apps;

  static Device fromJson(const Json& item);
  bool operator==(const Device&) const = default;
};

// GET /client/devices.
struct DevicesSnapshot {
  std::optional<std::int64_t> deviceLimit;
  std::int64_t occupied = 0;
  std::optional<std::int64_t> available;
  QList<Device> devices;

  static DevicesSnapshot fromJson(const Json& reply);
  bool operator==(const DevicesSnapshot&) const = default;
};

// POST /client/devices/release.
struct DeviceReleaseResult {
  bool released = false;
  static DeviceReleaseResult fromJson(const Json& reply);
};

// One currency's price of an add-on package.
struct DeviceAddonPrice {
  QString currencyCode;
  // When the reply leaves it out (or null): true exactly when a price is given.
  bool available = false;
  std::optional<std::int64_t> amountMinor;

  static DeviceAddonPrice fromJson(const Json& item);
  bool operator==(const DeviceAddonPrice&) const = default;
};

// An element of the `packages` list of the add-on packages reply.
struct DeviceAddonPackage {
  QString packageCode;
  std::int64_t deviceSlots = 0;
  QList<DeviceAddonPrice> currencies;

  static DeviceAddonPackage fromJson(const Json& item);
  bool operator==(const DeviceAddonPackage&) const = default;
};

// POST /client/subscription/device-addon/quote.
struct DeviceAddonQuote {
  QString packageCode;
  QString currencyCode;
  std::int64_t amountMinor = 0;
  static DeviceAddonQuote fromJson(const Json& reply);
};

// POST /client/subscription/device-addon.
struct DeviceAddonPurchaseResult {
  bool purchased = true;  // absent or null counts as purchased
  static DeviceAddonPurchaseResult fromJson(const Json& reply);
};

// The person's referral code and https web link; fails "client referral is
// invalid" or "client referral link is not https".
struct ClientReferral {
  QString code;
  QString webLink;
  static ClientReferral fromJson(const Json& reply);
  bool operator==(const ClientReferral&) const = default;
};

}  // namespace qm::client::subscription
