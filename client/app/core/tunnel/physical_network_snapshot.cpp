/*
 * Reads JSON reports about the physical network into values and works out whether automatic
 * connection may start. Parsing goes through small tolerant helpers, so a missing or mistyped
 * field turns into a default or an empty optional. The validity check of a network identity is the
 * common gate: parsing, comparing, trusting and writing out the policy's trusted list all depend
 * on it. The policy's evaluation runs ordered checks on a snapshot and asks about trust last. It
 * does not look at the suppression record, which gives its own answer for the same snapshot.
 */
#include "client/app/core/tunnel/physical_network_snapshot.hpp"

#include <QByteArray>
#include <QStringDecoder>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "client/core/unicode_text.hpp"
#include "client/core/value_hash.hpp"

namespace qm::client::tunnel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The type is tested before get, which would throw on a non-boolean. The number 1 and the string
// "true" therefore count as false.
bool isTrue(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A missing key and a value of the wrong type give the same empty result; an empty string is
// passed on as a value.
std::optional<QString> stringAt(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Upper-case digits are refused because sameNetwork compares ids character by character, so one
// GUID must have one spelling. The form in braces has 38 characters and fails the length test.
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

// Accepts an SSID of 1 to 32 raw bytes: "aG9tZQ==" decodes to the four bytes of "home" and passes,
// while "aG9tZQ" is refused because encoding those bytes again restores the padding.
bool isValidSsid(const QString& id) {
  const QByteArray text = id.toLatin1();
  // toLatin1 replaces characters it cannot represent, so the round trip catches ids that were
  // altered on the way to bytes.
  if (QString::fromLatin1(text) != id) return false;
  auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  const QByteArray bytes = *decoded;
  // Only the canonical padded form names a network: any other spelling of
  // the same bytes would make two identities for one network.
  if (bytes.isEmpty() || bytes.size() > 32 || bytes.toBase64() != text) return false;
  // Stateless makes a sequence cut off at the end count as an error instead of being held for a
  // next call. Decoding happens on conversion to QString, so the result must be a QString before
  // hasError is asked.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString ssid = utf8.decode(bytes);
  if (utf8.hasError()) return false;
  // Android reports this placeholder when it withholds the SSID. Accepting it would make all such
  // networks look like one.
  return ssid != u"<unknown ssid>";
}

// Exact, case-sensitive inverse of name(). Callers treat an unknown text differently: a snapshot
// falls back to other, a policy drops the entry. A new enumerator has to be added to this list as
// well as to name().
std::optional<PhysicalNetworkType> typeNamed(const QString& text) {
  for (auto t :
       {PhysicalNetworkType::wifi, PhysicalNetworkType::mobile, PhysicalNetworkType::ethernet,
        PhysicalNetworkType::other, PhysicalNetworkType::none}) {
    if (name(t) == text) return t;
  }
  return std::nullopt;
}

QString flagText(bool flag) {
  return flag ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

// These spellings are also read back by typeNamed and built into attachmentKey, so changing one
// stops earlier policies and suppression records from matching.
QString name(PhysicalNetworkType type) {
  switch (type) {
    case PhysicalNetworkType::wifi:
      return QStringLiteral("wifi");
    case PhysicalNetworkType::mobile:
      return QStringLiteral("mobile");
    case PhysicalNetworkType::ethernet:
      return QStringLiteral("ethernet");
    case PhysicalNetworkType::other:
      return QStringLiteral("other");
    case PhysicalNetworkType::none:
      break;
  }
  return QStringLiteral("none");
}

// Any kind other than wifiSsid is written as windowsProfile, so a third kind needs its own branch
// here and in NetworkIdentity::fromJson.
QString name(NetworkIdentityKind kind) {
  return kind == NetworkIdentityKind::wifiSsid ? QStringLiteral("wifiSsid")
                                               : QStringLiteral("windowsProfile");
}

QString name(NetworkTrustDecision decision) {
  switch (decision) {
    case NetworkTrustDecision::disabled:
      return QStringLiteral("disabled");
    case NetworkTrustDecision::unavailable:
      return QStringLiteral("unavailable");
    case NetworkTrustDecision::captivePortal:
      return QStringLiteral("captivePortal");
    case NetworkTrustDecision::awaitingValidation:
      return QStringLiteral("awaitingValidation");
    case NetworkTrustDecision::trusted:
      return QStringLiteral("trusted");
    case NetworkTrustDecision::connect:
      break;
  }
  return QStringLiteral("connect");
}

// The kind decides which platforms and which id format are allowed. An identity from any platform
// other than the four named here is never valid, so networks there cannot be trusted.
bool NetworkIdentity::isValid() const {
  if (id.isEmpty() || trimUnicode(id) != id || id.size() > 1024) return false;
  if (kind == NetworkIdentityKind::windowsProfile) {
    return platform == u"windows" && isLowerHexGuid(id) &&
           id != u"00000000-0000-0000-0000-000000000000";
  }
  if (platform != u"android" && platform != u"ios" && platform != u"macos") return false;
  return isValidSsid(id);
}

// Requiring validity means two identical but invalid identities, such as two default ones, do not
// count as the same network, although operator== calls them equal.
bool NetworkIdentity::sameNetwork(const NetworkIdentity& other) const {
  return isValid() && other.isValid() && platform == other.platform && kind == other.kind &&
         id == other.id;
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
  // Checked once every field is set, because validity depends on platform, kind and id together.
  if (!identity.isValid()) return std::nullopt;
  return identity;
}

ordered_json NetworkIdentity::toJson() const {
  ordered_json out = ordered_json::object();
  out["platform"] = platform.toStdString();
  out["kind"] = name(kind).toStdString();
  out["id"] = id.toStdString();
  if (label) out["label"] = label->toStdString();
  return out;
}

QString NetworkIdentity::toString() const {
  return QStringLiteral("NetworkIdentity(%1, %2)").arg(platform, name(kind));
}

// Includes the label, in step with operator==. Two identities that satisfy sameNetwork but differ
// in label may hash differently, so this hash cannot stand in for sameNetwork.
std::size_t NetworkIdentity::hash() const {
  return hashAll(platform, kind, id, label);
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
  // A report with a missing or unknown type becomes other, not the struct's default none. Policies
  // read from JSON never contain other, so they evaluate such a snapshot as disabled.
  s.type = PhysicalNetworkType::other;
  if (const auto type = stringAt(object, "type")) {
    s.type = typeNamed(*type).value_or(PhysicalNetworkType::other);
  }
  s.attachmentId = stringAt(object, "attachment_id");
  if (const auto it = object.find("identity"); it != object.end()) {
    // An invalid identity leaves the field empty and keeps the rest of the snapshot, which then
    // cannot be trusted but can still lead to connect.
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

// For example, platform "windows", type ethernet and attachment id "7" give "windows:ethernet:7".
// An empty result makes NetworkAutoConnectSuppression::blocks hold connection back.
std::optional<QString> PhysicalNetworkSnapshot::attachmentKey() const {
  if (!available || !attachmentId || attachmentId->isEmpty()) return std::nullopt;
  return platform + u':' + name(type) + u':' + *attachmentId;
}

bool PhysicalNetworkSnapshot::canTrust() const {
  if (!available) return false;
  // A host that can validate must have validated the network; one that can
  // only monitor is taken at its word.
  if (!validated &&
      !(capabilities.monitoringSupported && !capabilities.internetValidationSupported)) {
    return false;
  }
  if (captivePortal) return false;
  // The identity must come from the same platform as the snapshot, so a mixed report is not
  // matched against the trusted list.
  if (!identity || !identity->isValid() || identity->platform != platform) return false;
  if (type == PhysicalNetworkType::wifi) return true;
  // Outside Windows only Wi-Fi can be trusted, since the identities valid there are SSIDs; a
  // Windows profile can also name a mobile or wired network.
  return platform == u"windows" &&
         (type == PhysicalNetworkType::mobile || type == PhysicalNetworkType::ethernet);
}

bool PhysicalNetworkSnapshot::androidNeedsLocationForSsid() const {
  return platform == u"android" && capabilities.needsLocationForWifiIdentity &&
         !capabilities.locationPermissionGranted;
}

QString PhysicalNetworkSnapshot::toString() const {
  return QStringLiteral("PhysicalNetworkSnapshot(%1, %2, available=%3)")
      .arg(platform, name(type), flagText(available));
}

NetworkTrustPolicy NetworkTrustPolicy::fromJson(const json& object) {
  if (!object.is_object()) return {};
  const auto version = object.find("version");
  // Numbers compare by value, so 1.0 is accepted as well as 1, while the string "1" is not. The
  // empty policy returned otherwise evaluates every snapshot as disabled.
  if (version == object.end() || !version->is_number() || *version != 1) return {};
  std::set<PhysicalNetworkType> types;
  if (const auto it = object.find("auto_connect_on"); it != object.end() && it->is_array()) {
    for (const json& element : *it) {
      if (!element.is_string()) continue;
      const auto type = typeNamed(QString::fromStdString(element.get<std::string>()));
      // An empty optional equals none of these values, so the dereference below is reached only
      // with a known type. The names "other" and "none" are dropped here too.
      if (type == PhysicalNetworkType::wifi || type == PhysicalNetworkType::mobile ||
          type == PhysicalNetworkType::ethernet) {
        types.insert(*type);
      }
    }
  }
  QList<NetworkIdentity> trusted;
  if (const auto it = object.find("trusted"); it != object.end() && it->is_array()) {
    for (const json& element : *it) {
      if (auto identity = NetworkIdentity::fromJson(element)) trusted.append(*identity);
    }
  }
  return NetworkTrustPolicy(std::move(types), std::move(trusted));
}

ordered_json NetworkTrustPolicy::toJson() const {
  std::vector<std::string> names;
  for (const PhysicalNetworkType t : autoConnectOn_) names.push_back(name(t).toStdString());
  // The set iterates in enumeration order; sorting writes wifi, mobile and ethernet as "ethernet",
  // "mobile", "wifi", independent of how the enumeration is ordered.
  std::sort(names.begin(), names.end());
  ordered_json trusted = ordered_json::array();
  for (const NetworkIdentity& identity : trusted_) {
    if (identity.isValid()) trusted.push_back(identity.toJson());
  }
  ordered_json out = ordered_json::object();
  out["version"] = 1;
  out["auto_connect_on"] = names;
  out["trusted"] = std::move(trusted);
  return out;
}

// An absent argument keeps the current value, whereas an empty set or list replaces it and so
// clears it.
NetworkTrustPolicy NetworkTrustPolicy::copyWith(
    std::optional<std::set<PhysicalNetworkType>> autoConnectOn,
    std::optional<QList<NetworkIdentity>> trusted) const {
  return NetworkTrustPolicy(autoConnectOn ? std::move(*autoConnectOn) : autoConnectOn_,
                            trusted ? std::move(*trusted) : trusted_);
}

bool NetworkTrustPolicy::isTrusted(const PhysicalNetworkSnapshot& snapshot) const {
  // Must come first: canTrust guarantees that the identity is present, which the dereference in
  // the lambda relies on.
  if (!snapshot.canTrust()) return false;
  return std::any_of(trusted_.begin(), trusted_.end(), [&](const NetworkIdentity& identity) {
    return identity.sameNetwork(*snapshot.identity);
  });
}

// The first matching check wins, so the order is part of the result: a type not selected answers
// disabled even when no network is available. With Wi-Fi selected, monitoring supported, no
// validation support, no portal and no trusted match, an unvalidated available network reaches
// connect.
NetworkTrustDecision NetworkTrustPolicy::evaluate(const PhysicalNetworkSnapshot& snapshot,
                                                  bool autoConnectEnabled) const {
  if (!autoConnectEnabled || !autoConnectOn_.contains(snapshot.type)) {
    return NetworkTrustDecision::disabled;
  }
  if (!snapshot.available || !snapshot.capabilities.monitoringSupported) {
    return NetworkTrustDecision::unavailable;
  }
  // Tested before validation, so an unvalidated network behind a portal is reported as
  // captivePortal and not as awaitingValidation.
  if (snapshot.captivePortal) return NetworkTrustDecision::captivePortal;
  if (!snapshot.validated && snapshot.capabilities.internetValidationSupported) {
    return NetworkTrustDecision::awaitingValidation;
  }
  if (isTrusted(snapshot)) return NetworkTrustDecision::trusted;
  return NetworkTrustDecision::connect;
}

std::size_t NetworkTrustPolicy::hash() const {
  // The set iterates in ascending enumeration order, so equal sets built in
  // any order hash alike.
  std::size_t members = autoConnectOn_.size();
  for (const PhysicalNetworkType t : autoConnectOn_) members = hashMix(members, hashOf(t));
  return hashMix(members, hashOf(trusted_));
}

// With another version the key stays empty, and a record without a key blocks every network; an
// identity read along with it then has no effect.
NetworkAutoConnectSuppression NetworkAutoConnectSuppression::fromJson(const json& object) {
  NetworkAutoConnectSuppression record;
  if (!object.is_object()) return record;
  const auto version = object.find("version");
  if (version != object.end() && version->is_number() && *version == 1) {
    record.attachmentKey = stringAt(object, "attachment_key");
  }
  if (const auto it = object.find("identity"); it != object.end()) {
    record.identity = NetworkIdentity::fromJson(*it);
  }
  return record;
}

// The label is left out, so a record read back can differ under operator== yet block the same
// networks. A missing key is written as null, which reads back as missing.
ordered_json NetworkAutoConnectSuppression::toJson() const {
  ordered_json out = ordered_json::object();
  out["version"] = 1;
  out["attachment_key"] = attachmentKey ? ordered_json(attachmentKey->toStdString()) : nullptr;
  if (identity) {
    ordered_json id = ordered_json::object();
    id["platform"] = identity->platform.toStdString();
    id["kind"] = name(identity->kind).toStdString();
    id["id"] = identity->id.toStdString();
    out["identity"] = std::move(id);
  }
  return out;
}

// Doubt counts as blocked: without a key on either side the answer is true.
bool NetworkAutoConnectSuppression::blocks(const PhysicalNetworkSnapshot& snapshot) const {
  if (!attachmentKey) return true;
  const auto key = snapshot.attachmentKey();
  if (!key) return true;
  // A different key releases the block even if both identities name the same network, for example
  // after a new attachment id.
  if (*key != *attachmentKey) return false;
  // With equal keys, the identities decide when both are present, so another SSID under the same
  // attachment id is released. If either is absent, the matching key alone blocks.
  if (identity && snapshot.identity) return identity->sameNetwork(*snapshot.identity);
  return true;
}

}  // namespace qm::client::tunnel
