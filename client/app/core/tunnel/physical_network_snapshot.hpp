#pragma once
// The host's view of the physical network, the user's trusted-network policy
// and the record that holds automatic connection back after a user
// disconnect; one function turns them into the decision whether automatic
// connection may start. All values are immutable and every operation pure:
// readers never fail on values of the wrong type, each field falls back.

#include <cstddef>
#include <optional>
#include <set>
#include <utility>

#include <QList>
#include <QString>
#include <nlohmann/json_fwd.hpp>

namespace qm::client::tunnel {

enum class PhysicalNetworkType { wifi, mobile, ethernet, other, none };
enum class NetworkIdentityKind { wifiSsid, windowsProfile };
enum class NetworkTrustDecision {
  disabled,
  unavailable,
  captivePortal,
  awaitingValidation,
  trusted,
  connect
};

// The enumeration's name as the JSON forms write it ("wifi", "wifiSsid", ...).
QString name(PhysicalNetworkType type);
QString name(NetworkIdentityKind kind);
QString name(NetworkTrustDecision decision);

// One network, named by its Wi-Fi SSID (standard padded Base64 of the raw
// bytes) or its Windows network profile GUID.
struct NetworkIdentity {
  QString platform;
  NetworkIdentityKind kind = NetworkIdentityKind::windowsProfile;
  QString id;
  std::optional<QString> label;

  bool isValid() const;
  // Both valid, same platform, kind and id; the label does not count.
  bool sameNetwork(const NetworkIdentity& other) const;
  // None for anything but an object with string platform and id, a known
  // kind and a valid identity; a label that is not a string is dropped.
  static std::optional<NetworkIdentity> fromJson(const nlohmann::json& value);
  // platform, kind, id and, when present, label.
  nlohmann::ordered_json toJson() const;
  // "NetworkIdentity(<platform>, <kind>)": never the id or the label.
  QString toString() const;
  std::size_t hash() const;
  bool operator==(const NetworkIdentity&) const = default;
};

struct NetworkTrustCapabilities {
  bool monitoringSupported = false;
  bool internetValidationSupported = false;
  bool captivePortalDetectionSupported = false;
  bool wifiIdentitySupported = false;
  bool needsLocationForWifiIdentity = false;
  bool locationPermissionGranted = false;
  bool backgroundAutoConnectSupported = false;
  // Each flag true only when its value is the boolean true.
  static NetworkTrustCapabilities fromJson(const nlohmann::json& value);
  bool operator==(const NetworkTrustCapabilities&) const = default;
};

struct PhysicalNetworkSnapshot {
  QString platform = QStringLiteral("unknown");
  PhysicalNetworkType type = PhysicalNetworkType::none;
  std::optional<QString> attachmentId;
  std::optional<NetworkIdentity> identity;
  bool available = false;
  bool validated = false;
  bool captivePortal = false;
  NetworkTrustCapabilities capabilities;

  // From the host's JSON object; never fails.
  static PhysicalNetworkSnapshot fromJson(const nlohmann::json& object);
  // Platform "unknown", type none, nothing available, every capability false.
  static PhysicalNetworkSnapshot unknown();
  // "<platform>:<type>:<attachment id>" while available with an attachment.
  std::optional<QString> attachmentKey() const;
  bool canTrust() const;
  bool androidNeedsLocationForSsid() const;
  // "PhysicalNetworkSnapshot(<platform>, <type>, available=<flag>)".
  QString toString() const;
  bool operator==(const PhysicalNetworkSnapshot&) const = default;
};

// The user's policy: the network types automatic connection may run on and
// the networks it never runs on. Equal policies hash alike whatever order the
// set was built in.
class NetworkTrustPolicy {
 public:
  NetworkTrustPolicy() = default;
  NetworkTrustPolicy(std::set<PhysicalNetworkType> autoConnectOn, QList<NetworkIdentity> trusted)
      : autoConnectOn_(std::move(autoConnectOn)), trusted_(std::move(trusted)) {}

  const std::set<PhysicalNetworkType>& autoConnectOn() const { return autoConnectOn_; }
  const QList<NetworkIdentity>& trusted() const { return trusted_; }

  // Another version reads as the empty policy; unknown types and invalid
  // identities are dropped.
  static NetworkTrustPolicy fromJson(const nlohmann::json& object);
  nlohmann::ordered_json toJson() const;
  NetworkTrustPolicy copyWith(std::optional<std::set<PhysicalNetworkType>> autoConnectOn = {},
                              std::optional<QList<NetworkIdentity>> trusted = {}) const;
  bool isTrusted(const PhysicalNetworkSnapshot& snapshot) const;
  NetworkTrustDecision evaluate(const PhysicalNetworkSnapshot& snapshot,
                                bool autoConnectEnabled) const;
  std::size_t hash() const;
  bool operator==(const NetworkTrustPolicy&) const = default;

 private:
  std::set<PhysicalNetworkType> autoConnectOn_;
  QList<NetworkIdentity> trusted_;
};

// Written when the user disconnects, so that automatic connection stays off
// on that network. The empty record blocks every network.
struct NetworkAutoConnectSuppression {
  std::optional<QString> attachmentKey;
  std::optional<NetworkIdentity> identity;

  static NetworkAutoConnectSuppression fromJson(const nlohmann::json& object);
  nlohmann::ordered_json toJson() const;
  bool blocks(const PhysicalNetworkSnapshot& snapshot) const;
  bool operator==(const NetworkAutoConnectSuppression&) const = default;
};

}  // namespace qm::client::tunnel
