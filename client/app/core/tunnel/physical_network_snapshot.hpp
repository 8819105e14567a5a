#pragma once
// The host's view of the physical network as the client module models it:
// what the tunnel host bridge reads from the host's JSON object.

#include <optional>

#include <QString>
#include <nlohmann/json_fwd.hpp>

namespace qm::client::tunnel {

enum class PhysicalNetworkType { wifi, mobile, ethernet, other, none };
enum class NetworkIdentityKind { wifiSsid, windowsProfile };

// One network, named by its Wi-Fi SSID or its Windows network profile.
struct NetworkIdentity {
  QString platform;
  NetworkIdentityKind kind = NetworkIdentityKind::windowsProfile;
  QString id;
  std::optional<QString> label;

  bool isValid() const;
  // None for anything but an object with string platform and id, a known
  // kind and a valid identity; a label that is not a string is dropped.
  static std::optional<NetworkIdentity> fromJson(const nlohmann::json& value);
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

  // From the host's JSON object; never fails on missing keys.
  static PhysicalNetworkSnapshot fromJson(const nlohmann::json& object);
  // Platform "unknown", type none, nothing available, every capability false.
  static PhysicalNetworkSnapshot unknown();
  bool operator==(const PhysicalNetworkSnapshot&) const = default;
};

}  // namespace qm::client::tunnel
