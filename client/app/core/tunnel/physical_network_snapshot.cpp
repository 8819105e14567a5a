#include "client/app/core/tunnel/physical_network_snapshot.hpp"

#include <QByteArray>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include "client/core/unicode_text.hpp"

namespace qm::client::tunnel {
namespace {

using nlohmann::json;

bool isTrue(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<QString> stringAt(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

bool isLowerHexGuid(const QString& id) {
  if (id.size() != 36) return false;
  for (qsizetype i = 0; i < id.size(); ++i) {
    const char16_t c = id[i].unicode();
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != u'-') return false;
    } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) {
      return false;
    }
  }
  return true;
}

bool isValidSsid(const QString& id) {
  const QByteArray text = id.toLatin1();
  if (QString::fromLatin1(text) != id) return false;
  auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  const QByteArray bytes = *decoded;
  if (bytes.isEmpty() || bytes.size() > 32 || bytes.toBase64() != text) return false;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString ssid = utf8.decode(bytes);
  if (utf8.hasError()) return false;
  return ssid != u"<unknown ssid>";
}

}  // namespace

bool NetworkIdentity::isValid() const {
  if (id.isEmpty() || trimUnicode(id) != id || id.size() > 1024) return false;
  if (kind == NetworkIdentityKind::windowsProfile) {
    return platform == u"windows" && isLowerHexGuid(id) &&
           id != u"00000000-0000-0000-0000-000000000000";
  }
  if (platform != u"android" && platform != u"ios" && platform != u"macos") return false;
  return isValidSsid(id);
}

std::optional<NetworkIdentity> NetworkIdentity::fromJson(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto platform = stringAt(value, "platform");
  const auto id = stringAt(value, "id");
  const auto kind = stringAt(value, "kind");
  if (!platform || !id || !kind) return std::nullopt;
  NetworkIdentity identity;
  if (*kind == u"wifiSsid") {
    identity.kind = NetworkIdentityKind::wifiSsid;
  } else if (*kind == u"windowsProfile") {
    identity.kind = NetworkIdentityKind::windowsProfile;
  } else {
    return std::nullopt;
  }
  identity.platform = *platform;
  identity.id = *id;
  identity.label = stringAt(value, "label");
  if (!identity.isValid()) return std::nullopt;
  return identity;
}

NetworkTrustCapabilities NetworkTrustCapabilities::fromJson(const json& value) {
  NetworkTrustCapabilities c;
  if (!value.is_object()) return c;
  c.monitoringSupported = isTrue(value, "monitoring_supported");
  c.internetValidationSupported = isTrue(value, "internet_validation_supported");
  c.captivePortalDetectionSupported = isTrue(value, "captive_portal_detection_supported");
  c.wifiIdentitySupported = isTrue(value, "wifi_identity_supported");
  c.needsLocationForWifiIdentity = isTrue(value, "needs_location_for_wifi_identity");
  c.locationPermissionGranted = isTrue(value, "location_permission_granted");
  c.backgroundAutoConnectSupported = isTrue(value, "background_auto_connect_supported");
  return c;
}

PhysicalNetworkSnapshot PhysicalNetworkSnapshot::fromJson(const json& object) {
  if (!object.is_object()) return unknown();
  PhysicalNetworkSnapshot s;
  s.platform = stringAt(object, "platform").value_or(QStringLiteral("unknown"));
  s.type = PhysicalNetworkType::other;
  if (const auto type = stringAt(object, "type")) {
    if (*type == u"wifi") s.type = PhysicalNetworkType::wifi;
    if (*type == u"mobile") s.type = PhysicalNetworkType::mobile;
    if (*type == u"ethernet") s.type = PhysicalNetworkType::ethernet;
    if (*type == u"none") s.type = PhysicalNetworkType::none;
  }
  s.attachmentId = stringAt(object, "attachment_id");
  if (const auto it = object.find("identity"); it != object.end()) {
    s.identity = NetworkIdentity::fromJson(*it);
  }
  s.available = isTrue(object, "available");
  s.validated = isTrue(object, "validated");
  s.captivePortal = isTrue(object, "captive_portal");
  if (const auto it = object.find("capabilities"); it != object.end()) {
    s.capabilities = NetworkTrustCapabilities::fromJson(*it);
  }
  return s;
}

PhysicalNetworkSnapshot PhysicalNetworkSnapshot::unknown() {
  return PhysicalNetworkSnapshot{};
}

}  // namespace qm::client::tunnel
