#pragma once
// The signed-in account as the account page shows it: who the person is,
// the help and management links, the devices holding places (the
// hardware-backed inventory), the devices with sessions, which inventory is
// authoritative, which device is this one, and the backend's commerce
// authority. Built from the account reply, and kept in the secure vault under
// "qm_account_snapshot" in an envelope bound to the session that fetched it:
//
//   {"cache_session_id": <normalised id>, "snapshot": <toJson()>}
//
// (the sign-in path adds "fetched_at", which is not read here).

#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "client/app/core/network/commerce_authority.hpp"
#include "client/app/core/network/device_inventory_source.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::network {
struct ClientAccount;
struct ClientSessionInfo;
struct ClientDeviceInventoryItem;
struct ClientDeviceSnapshot;
struct ClientMeSnapshot;
}  // namespace qm::client::network

namespace qm::client::account {

using Json = nlohmann::ordered_json;

inline constexpr char kAccountCacheKey[] = "qm_account_snapshot";

struct DeviceSnapshot {
  QString clientDeviceId{};
  QString deviceId{};
  std::optional<QString> platform{};
  std::optional<QString> deviceName{};
  std::optional<QString> osVersion{};
  std::optional<QString> appVersion{};
  // The inventory's wire text: "REMNAWAVE_HWID" for hardware-backed entries,
  // "CONTROL_PLANE_HISTORY" for session-history ones.
  std::optional<QString> source{};
  std::optional<UtcMicros> lastSeenAt{};
  std::optional<UtcMicros> revokedAt{};

  static DeviceSnapshot fromInventory(const network::ClientDeviceInventoryItem& item);
  static DeviceSnapshot fromClient(const network::ClientDeviceSnapshot& device);
  // The cache form: `client_device_id` and `device_id` must be non-empty
  // ("<key> is required"); the times are lenient (unreadable gives none).
  static DeviceSnapshot fromJson(const Json& json);
  Json toJson() const;

  bool operator==(const DeviceSnapshot&) const = default;
  std::size_t hash() const noexcept;
};

struct AccountSnapshot {
  QString userId{};
  std::optional<std::int64_t> telegramId{};
  std::optional<QString> email{};
  std::optional<QString> helpUrl{};
  std::optional<QString> manageUrl{};
  QList<DeviceSnapshot> devices{};
  QList<DeviceSnapshot> sessionDevices{};
  std::optional<DeviceInventorySource> deviceInventorySource{};
  std::optional<QString> currentDeviceId{};
  std::optional<network::ClientCommerceAuthority> commerceAuthority{};

  // From the account reply's parts; only hardware-backed inventory items
  // are kept as `devices`.
  static AccountSnapshot fromClient(
      const network::ClientAccount& account,
      const std::optional<network::ClientSessionInfo>& session,
      const QList<network::ClientDeviceInventoryItem>& inventory,
      std::optional<DeviceInventorySource> inventorySource,
      const QList<network::ClientDeviceSnapshot>& sessionDevices,
      std::optional<network::ClientCommerceAuthority> commerceAuthority = std::nullopt);
  // fromClient over the whole reply, with its commerce authority when asked.
  static AccountSnapshot fromReply(const network::ClientMeSnapshot& reply,
                                   bool withCommerceAuthority);
  // The cache form; a FormatException fails the whole read.
  static AccountSnapshot fromJson(const Json& json);
  Json toJson() const;

  QList<DeviceSnapshot> activeDevices() const;
  QList<DeviceSnapshot> activeSessionDevices() const;
  AccountSnapshot withoutCommerceAuthority() const;

  bool operator==(const AccountSnapshot&) const = default;
  std::size_t hash() const noexcept;
};

// The envelope text for `sessionId`; ArgumentError("sessionId", "must be
// non-empty") when the id normalises to none.
QString encodeAccountCache(const QString& sessionId, const AccountSnapshot& snapshot);

// The stored text read back for `sessionId` (already normalised). Every
// fault gives none with its "[ACCOUNT] " line on `log`; nothing is thrown.
std::optional<AccountSnapshot> decodeAccountCacheText(
    const QString& text, const QString& sessionId, const std::function<void(const QString&)>& log);

}  // namespace qm::client::account
