/*
 * Decides whether a private server profile is acceptable and turns accepted ones to and from JSON.
 * The parser's import, fromJson and renamed all go through PrivateServerProfile::create, which
 * bounds the config's shape and size, checks id, name, host and port, and then applies the rules
 * of the protocol. Any refusal is thrown as a PrivateServerImportException, so a caller gets a
 * complete profile or none. The profile keeps its protocol as a wire name, which protocol() maps
 * back to the enum. The small rule functions answer yes or no, and the validators above them
 * choose the error kind.
 */
#include "client/app/features/private_servers/domain/private_server_profile.hpp"

#include <QByteArray>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "client/app/core/runtime/awg_config.hpp"
#include "client/core/ip_literal.hpp"
#include "common/awg/instruction.hpp"

namespace qm::client::private_servers {
namespace {

using Json = nlohmann::ordered_json;
using Error = PrivateServerImportError;

[[noreturn]] void fail(Error error) {
  throw PrivateServerImportException(error);
}

constexpr std::int64_t kMaxConfigEntries = 48;
// Equal to the largest list the WireGuard rules accept, the 128 entries of "allowed_ips"; raising
// that limit means raising this one.
constexpr std::size_t kMaxConfigListItems = 128;
constexpr std::size_t kMaxConfigJsonBytes = 65536;
constexpr qsizetype kMaxNameCodePoints = 80;

// Hex digits of either case, no braces and no check of the UUID version. It serves both the
// profile id and the VLESS user id.
const QRegularExpression& profileIdPattern() {
  static const QRegularExpression re(QStringLiteral(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
  return re;
}

// Besides the C0 and C1 controls and DEL, this takes in the Unicode marks that change text
// direction (U+202A to U+202E, U+2066 to U+2069), which can make a text display in another order
// than it is stored. Tab and line feed count as controls too.
bool isControlCharacter(QChar c) {
  const char16_t u = c.unicode();
  return u <= 0x1f || (u >= 0x7f && u <= 0x9f) || (u >= 0x202a && u <= 0x202e) ||
         (u >= 0x2066 && u <= 0x2069);
}

bool hasControlCharacter(const QString& text) {
  for (const QChar c : text) {
    if (isControlCharacter(c)) return true;
  }
  return false;
}

// get throws on anything but a string, so callers test is_string() first.
QString textOf(const Json& value) {
  return QString::fromStdString(value.get<std::string>());
}

// The unsigned case comes first because is_number_integer() is also true for unsigned values, and
// reading 18446744073709551615 as signed would turn it into -1. Fractions, even 5.0, give nullopt.
std::optional<std::int64_t> integerOf(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

bool integerRule(const Json& value, std::int64_t min, std::int64_t max) {
  const auto v = integerOf(value);
  return v && *v >= min && *v <= max;
}

// A range [a, b] with both ends inside min..max and a not above b: [5, 5] passes, [9, 5] does not.
std::optional<std::pair<std::int64_t, std::int64_t>> pairOf(const Json& value, std::int64_t min,
                                                            std::int64_t max) {
  if (!value.is_array() || value.size() != 2) return std::nullopt;
  const auto a = integerOf(value[0]);
  const auto b = integerOf(value[1]);
  if (!a || !b || *a < min || *a > max || *b < min || *b > max || *a > *b) return std::nullopt;
  return std::pair{*a, *b};
}

// A 32-byte key in Base64: the standard form "<43>=", or with `urlSafe` the
// URL-safe alphabet with its padding optional.
bool keyRule(const Json& value, bool allowZero = false, bool urlSafe = false) {
  if (!value.is_string()) return false;
  const QString text = textOf(value);
  if (text.size() > 44) return false;
  static const QRegularExpression standard(QStringLiteral("^[A-Za-z0-9+/]{43}=$"));
  static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9_-]{43}=?$"));
  const bool standardForm = standard.match(text).hasMatch();
  if (!standardForm && !(urlSafe && safe.match(text).hasMatch())) return false;
  QByteArray encoded = text.toLatin1();
  QByteArray::Base64Options options = QByteArray::AbortOnBase64DecodingErrors;
  if (urlSafe) {
    // Decoded as URL-safe: a standard key with "+" or "/" is refused here.
    options |= QByteArray::Base64UrlEncoding;
    // Both spellings reach the decoder in the same 44-character form.
    if (!encoded.endsWith('=')) encoded.append('=');
  }
  const auto decoded = QByteArray::fromBase64Encoding(encoded, options);
  if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return false;
  if (decoded.decoded.size() != 32) return false;
  if (allowZero) return true;
  for (const char byte : decoded.decoded) {
    if (byte != 0) return true;
  }
  return false;
}

// The address bytes of an IP literal (IPv6 when it holds ":").
std::optional<std::vector<std::uint8_t>> addressBytes(QStringView text) {
  if (text.contains(QLatin1Char(':'))) {
    const auto v6 = parseIpv6(text);
    if (!v6) return std::nullopt;
    return std::vector<std::uint8_t>(v6->begin(), v6->end());
  }
  const auto v4 = parseIpv4(text);
  if (!v4) return std::nullopt;
  return std::vector<std::uint8_t>(v4->begin(), v4->end());
}

bool privateDns(const QString& text) {
  const auto bytes = addressBytes(text);
  if (!bytes) return false;
  bool allZero = true;
  for (const auto b : *bytes) allZero = allZero && b == 0;
  if (allZero) return false;
  if (bytes->size() == 4) return (*bytes)[0] < 224;
  return (*bytes)[0] != 0xff;
}

// Whether `route` (a CIDR that passed the CIDR rule) covers `address`.
bool routeContains(const QString& route, const QString& address) {
  const qsizetype slash = route.indexOf(QLatin1Char('/'));
  if (slash < 0) return false;
  const auto network = addressBytes(QStringView(route).left(slash));
  const auto host = addressBytes(address);
  if (!network || !host || network->size() != host->size()) return false;
  bool ok = false;
  const int prefix = route.mid(slash + 1).toInt(&ok);
  // This bound keeps the byte indexes below in range. A full prefix such as /32 gives whole = 4
  // and no remainder, so the byte after the last is not read.
  if (!ok || prefix < 0 || static_cast<std::size_t>(prefix) > host->size() * 8) return false;
  const int whole = prefix / 8;
  for (int i = 0; i < whole; ++i) {
    if ((*network)[i] != (*host)[i]) return false;
  }
  if (prefix % 8 != 0) {
    const auto mask = static_cast<std::uint8_t>((0xff << (8 - prefix % 8)) & 0xff);
    if (((*network)[whole] & mask) != ((*host)[whole] & mask)) return false;
  }
  return true;
}

// A list of `min`..`max` texts, each passing `rule`.
bool textList(const Json& value, std::size_t min, std::size_t max, bool (*rule)(const QString&)) {
  if (!value.is_array() || value.size() < min || value.size() > max) return false;
  for (const Json& item : value) {
    if (!item.is_string() || !rule(textOf(item))) return false;
  }
  return true;
}

// The read-only copy of the configuration: at most 48 entries of the
// accepted forms and at most 64 KiB as compact JSON.
Json freezeConfig(Json config) {
  if (!config.is_object()) fail(Error::invalidField);
  if (config.size() > static_cast<std::size_t>(kMaxConfigEntries)) fail(Error::tooLarge);
  for (const auto& [key, value] : config.items()) {
    if (value.is_array()) {
      if (value.size() > kMaxConfigListItems) fail(Error::invalidField);
      for (const Json& item : value) {
        // Lists may hold only texts and integers, so null, fractions, booleans and nested
        // containers are refused at this depth.
        if (!item.is_string() && !integerOf(item)) fail(Error::invalidField);
      }
    } else if (!value.is_string() && !value.is_boolean() && !integerOf(value)) {
      fail(Error::invalidField);
    }
  }
  std::string compact;
  // dump() throws when a string is not valid UTF-8; that becomes an ordinary refusal here.
  try {
    compact = config.dump();
  } catch (const Json::exception&) {
    fail(Error::invalidField);
  }
  // Measured on the serialized text, so keys, quotes and escapes count towards the limit.
  if (compact.size() > kMaxConfigJsonBytes) fail(Error::tooLarge);
  return config;
}

// The only keys a plain WireGuard config may hold. An AmneziaWG config may add those of
// kAmneziaWgKeys.
const std::array<const char*, 8> kBaseKeys = {"private_key", "public_key",          "preshared_key",
                                              "addresses",   "allowed_ips",         "dns",
                                              "mtu",         "persistent_keepalive"};

using runtime::kAmneziaWgKeys;

// An AmneziaWG profile may leave out the junk packet bounds and the
// signature packets; it needs every other AmneziaWG key and the keepalive.
bool amneziaKeyOptional(const char* key) {
  // "jc" must stay out of this set: validateWireGuardFamily reads its integer without asking
  // whether it is there.
  static const std::set<std::string> optional = {"jmin", "jmax", "i1", "i2", "i3", "i4", "i5"};
  return optional.count(key) > 0;
}

// Checks one value by its key alone; rules that tie several keys together are in
// validateWireGuardFamily.
bool amneziaValueValid(const std::string& key, const Json& value) {
  // The largest unsigned 32-bit number.
  constexpr std::int64_t kMaxHeader = 4294967295LL;
  if (key == "header_protection_key") return keyRule(value);
  if (key == "s1" || key == "s2" || key == "s3") return integerRule(value, 12, 64);
  if (key == "s4") return integerRule(value, 12, 32);
  if (key == "h1" || key == "h2" || key == "h3" || key == "h4") {
    return pairOf(value, 0, kMaxHeader).has_value();
  }
  if (key == "random_trailers" || key == "disable_cookies") return value.is_boolean();
  if (key == "jc") return integerRule(value, 0, 10);
  if (key == "jmin" || key == "jmax") return integerRule(value, 1, 1280);
  // Two characters starting with "i" stands for i1 to i5 among the known keys.
  if (key.size() == 2 && key[0] == 'i') {
    // The service's own rule: a text it would refuse at every connect is
    // refused here, when the person can still hear why.
    if (!value.is_string() || hasControlCharacter(textOf(value))) return false;
    return qm::awg::validateInstruction(key, value.get_ref<const std::string&>()).has_value();
  }
  // Zero is allowed here but not in the ranges of the last line.
  if (key == "content_padding_addition") return pairOf(value, 0, 65535).has_value();
  // The rule for every key not named above, such as the time ranges and the handshake attempts. A
  // new key in kAmneziaWgKeys lands here unless it gets a line of its own.
  return pairOf(value, 1, 65535).has_value();
}

void validateVless(const Json& config) {
  static const std::array<const char*, 6> keys = {"uuid",     "server_name", "public_key",
                                                  "short_id", "fingerprint", "flow"};
  // An equal count together with the presence of each key means there are no others. The
  // contains() test must come first, since operator[] on a const Json requires the key to exist.
  if (config.size() != keys.size()) fail(Error::invalidField);
  for (const char* key : keys) {
    if (!config.contains(key) || !config[key].is_string()) fail(Error::invalidField);
  }
  // Up to eight pairs of hex digits: empty and "6ba8" pass, "6ba" has an odd digit and fails.
  static const QRegularExpression shortId(QStringLiteral("^(?:[0-9a-fA-F]{2}){0,8}$"));
  static const QStringList fingerprints = {QStringLiteral("chrome"),  QStringLiteral("firefox"),
                                           QStringLiteral("safari"),  QStringLiteral("ios"),
                                           QStringLiteral("android"), QStringLiteral("edge"),
                                           QStringLiteral("360"),     QStringLiteral("qq"),
                                           QStringLiteral("random"),  QStringLiteral("randomized")};
  const QString flow = textOf(config["flow"]);
  // The public key may be written in the URL-safe alphabet, unlike WireGuard keys, and the server
  // name follows the endpoint's host rule, so an IP literal is accepted.
  if (!profileIdPattern().match(textOf(config["uuid"])).hasMatch() ||
      !isPrivateServerHost(textOf(config["server_name"])) ||
      !keyRule(config["public_key"], false, true) ||
      !shortId.match(textOf(config["short_id"])).hasMatch() ||
      !fingerprints.contains(textOf(config["fingerprint"])) ||
      !(flow.isEmpty() || flow == QStringLiteral("xtls-rprx-vision"))) {
    fail(Error::invalidField);
  }
}

// The order matters: later steps read values without testing them because earlier ones proved that
// they exist and have the right type. Rules shared by both protocols come first, and plain
// WireGuard returns before the AmneziaWG part.
void validateWireGuardFamily(PrivateServerProtocol protocol, const Json& config) {
  const bool amnezia = protocol == PrivateServerProtocol::amneziaWg;
  for (const auto& [key, value] : config.items()) {
    (void)value;
    bool known = std::find(kBaseKeys.begin(), kBaseKeys.end(), key) != kBaseKeys.end();
    if (!known && amnezia) {
      known = std::find(kAmneziaWgKeys.begin(), kAmneziaWgKeys.end(), key) != kAmneziaWgKeys.end();
    }
    if (!known) fail(Error::invalidField);
  }
  if (!config.contains("private_key") || !keyRule(config["private_key"]) ||
      !config.contains("public_key") || !keyRule(config["public_key"])) {
    fail(Error::invalidField);
  }
  // The only key here that may be all zero.
  if (config.contains("preshared_key") && !keyRule(config["preshared_key"], true)) {
    fail(Error::invalidField);
  }
  if (!config.contains("addresses") ||
      !textList(config["addresses"], 1, 16, &isPrivateServerCidr) ||
      !config.contains("allowed_ips") ||
      !textList(config["allowed_ips"], 1, 128, &isPrivateServerCidr) || !config.contains("dns") ||
      !textList(config["dns"], 0, 16, &privateDns)) {
    fail(Error::invalidField);
  }
  if (config.contains("mtu") && !integerRule(config["mtu"], 576, 9000)) fail(Error::invalidField);
  for (const Json& dns : config["dns"]) {
    bool covered = false;
    for (const Json& route : config["allowed_ips"]) {
      covered = covered || routeContains(textOf(route), textOf(dns));
    }
    if (!covered) fail(Error::unprotectedDns);
  }
  // A first, wider test for both protocols: a number from 0, or for AmneziaWG also a pair. The
  // AmneziaWG part then accepts only a pair from 1 up, so a plain 25 is refused there.
  if (config.contains("persistent_keepalive") &&
      !integerRule(config["persistent_keepalive"], 0, 65535)) {
    if (!amnezia || !pairOf(config["persistent_keepalive"], 0, 65535)) fail(Error::invalidField);
  }
  if (!amnezia) return;
  // Presence is checked for the whole set before any value, so an incomplete set is reported as an
  // unsupported AmneziaWG version even when one of its values is also wrong.
  for (const char* key : kAmneziaWgKeys) {
    if (!amneziaKeyOptional(key) && !config.contains(key)) {
      fail(Error::unsupportedAmneziaVersion);
    }
  }
  if (!config.contains("persistent_keepalive")) fail(Error::unsupportedAmneziaVersion);
  if (!pairOf(config["persistent_keepalive"], 1, 65535)) fail(Error::invalidField);
  for (const char* key : kAmneziaWgKeys) {
    if (config.contains(key) && !amneziaValueValid(key, config[key])) fail(Error::invalidField);
  }
  // Equal bounds are accepted. When only one of the two is present there is nothing to compare,
  // and the next test decides.
  if (config.contains("jmin") && config.contains("jmax")) {
    const auto jmin = integerOf(config["jmin"]);
    const auto jmax = integerOf(config["jmax"]);
    if (jmin && jmax && *jmax < *jmin) fail(Error::invalidField);
  }
  // "jc" can be read directly since the loops above proved it present and an integer. At 0 the
  // bounds may be left out; from 1 up both are needed.
  if (*integerOf(config["jc"]) > 0 && (!config.contains("jmin") || !config.contains("jmax"))) {
    fail(Error::invalidField);
  }
  const std::array<const char*, 4> headers = {"h1", "h2", "h3", "h4"};
  // No two header ranges may share a value. With h1 = [5, 10], h2 = [10, 20] is refused because
  // both hold 10, while [11, 20] passes. All four were proved valid pairs above, which the
  // dereferences rely on.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    for (std::size_t j = i + 1; j < headers.size(); ++j) {
      const auto [a1, b1] = *pairOf(config[headers[i]], 0, 4294967295LL);
      const auto [a2, b2] = *pairOf(config[headers[j]], 0, 4294967295LL);
      if (b2 >= a1 && b1 >= a2) fail(Error::invalidField);
    }
  }
  const auto rekey = *pairOf(config["rekey_after_time"], 1, 65535);
  const auto reject = *pairOf(config["reject_after_time"], 1, 65535);
  // The highest rekey time must be below the lowest reject time, so any choice within the two
  // ranges keeps rekeying first: [100, 120] goes with [180, 200] but not with [120, 150].
  if (rekey.second >= reject.first) fail(Error::invalidField);
}

}  // namespace

// These texts are what toJson writes and fromJson looks up, so changing one makes profiles saved
// under the old text unreadable.
QString privateServerProtocolWireValue(PrivateServerProtocol protocol) {
  switch (protocol) {
    case PrivateServerProtocol::wireGuard:
      return QStringLiteral("wireguard");
    case PrivateServerProtocol::amneziaWg:
      return QStringLiteral("amneziawg");
    case PrivateServerProtocol::vlessReality:
      return QStringLiteral("xray.reality");
  }
  return {};
}

QString privateServerProtocolLabel(PrivateServerProtocol protocol) {
  switch (protocol) {
    case PrivateServerProtocol::wireGuard:
      return QStringLiteral("WireGuard");
    case PrivateServerProtocol::amneziaWg:
      return QStringLiteral("AmneziaWG");
    case PrivateServerProtocol::vlessReality:
      return QStringLiteral("VLESS + Reality");
  }
  return {};
}

std::optional<PrivateServerProtocol> privateServerProtocolFromWire(QStringView wire) {
  // The lookup goes through privateServerProtocolWireValue, so both directions share one set of
  // texts. A new protocol must also be added to this list, or its own profiles will not read back.
  for (const auto p : {PrivateServerProtocol::wireGuard, PrivateServerProtocol::amneziaWg,
                       PrivateServerProtocol::vlessReality}) {
    if (wire == privateServerProtocolWireValue(p)) return p;
  }
  return std::nullopt;
}

QString privateServerImportErrorName(PrivateServerImportError error) {
  switch (error) {
    case Error::tooLarge:
      return QStringLiteral("tooLarge");
    case Error::invalidFormat:
      return QStringLiteral("invalidFormat");
    case Error::unsupportedDirective:
      return QStringLiteral("unsupportedDirective");
    case Error::multiplePeers:
      return QStringLiteral("multiplePeers");
    case Error::missingField:
      return QStringLiteral("missingField");
    case Error::invalidField:
      return QStringLiteral("invalidField");
    case Error::unsupportedTransport:
      return QStringLiteral("unsupportedTransport");
    case Error::unsupportedProtocol:
      return QStringLiteral("unsupportedProtocol");
    case Error::unsupportedAmneziaVersion:
      return QStringLiteral("unsupportedAmneziaVersion");
    case Error::unprotectedDns:
      return QStringLiteral("unprotectedDns");
  }
  return {};
}

// The kind is kept in error_ as well as spelled out in the message, so code can use it without
// parsing text.
PrivateServerImportException::PrivateServerImportException(PrivateServerImportError error)
    : ClientException(QStringLiteral("PrivateServerImportException(") +
                      privateServerImportErrorName(error) + QLatin1Char(')')),
      error_(error) {}

QString PrivateServerImportException::typeName() const {
  return QStringLiteral("PrivateServerImportException");
}

// Blank names are refused, but surrounding blanks are not removed here; create passes a trimmed
// name.
bool isValidPrivateServerName(const QString& name) {
  if (name.trimmed().isEmpty()) return false;
  qsizetype codePoints = 0;
  for (qsizetype i = 0; i < name.size(); ++i) {
    // A surrogate pair counts as one character, so 80 emoji of two UTF-16 units each still fit. An
    // unpaired half counts as one by itself.
    if (name[i].isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) ++i;
    ++codePoints;
  }
  return codePoints <= kMaxNameCodePoints && !hasControlCharacter(name);
}

bool isPrivateServerIp(const QString& text) {
  return addressBytes(text).has_value();
}

bool isPrivateServerCidr(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('/'));
  if (parts.size() != 2 || !isPrivateServerIp(parts[0])) return false;
  // Digits only, so "+24" is refused, and at most three of them, so toInt cannot overflow.
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,3}$"));
  if (!digits.match(parts[1]).hasMatch()) return false;
  const int prefix = parts[1].toInt();
  return prefix <= (parts[0].contains(QLatin1Char(':')) ? 128 : 32);
}

// Accepts an IP literal or a DNS name, without port or brackets. Letters outside ASCII fail the
// label pattern, so such a name must come in its encoded "xn--" form.
bool isPrivateServerHost(const QString& host) {
  if (host.isEmpty() || host.size() > 253 || hasControlCharacter(host)) return false;
  if (isPrivateServerIp(host)) return true;
  if (host.contains(QLatin1Char(':'))) return false;
  static const QRegularExpression dotted(QStringLiteral("^[0-9.]+$"));
  if (dotted.match(host).hasMatch()) return false;
  QString name = host;
  // One closing dot is allowed, as in "vpn.example.com."; a second leaves an empty label, which
  // the loop refuses.
  if (name.endsWith(QLatin1Char('.'))) name.chop(1);
  static const QRegularExpression label(
      QStringLiteral("^[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?$"));
  for (const QString& part : name.split(QLatin1Char('.'))) {
    if (part.isEmpty() || part.size() > 63 || !label.match(part).hasMatch()) return false;
  }
  return true;
}

// Checks the protocol's own rules only; the limits on entries and total size are in freezeConfig,
// which create runs first.
void validatePrivateServerConfig(PrivateServerProtocol protocol, const Json& config) {
  if (!config.is_object()) fail(Error::invalidField);
  if (protocol == PrivateServerProtocol::vlessReality) {
    validateVless(config);
  } else {
    validateWireGuardFamily(protocol, config);
  }
}

PrivateServerProfile PrivateServerProfile::create(const QString& id, const QString& name,
                                                  PrivateServerProtocol protocol,
                                                  const QString& endpointHost,
                                                  std::int64_t endpointPort, Json config,
                                                  UtcMicros createdAt) {
  PrivateServerProfile profile;
  // Trimmed before the check, so the length limit applies to the name as it is stored.
  profile.name = name.trimmed();
  profile.createdAt = createdAt;
  profile.config = freezeConfig(std::move(config));
  // The port range must be settled before the cast to 16 bits further down, where 65536 would turn
  // into 0.
  if (!profileIdPattern().match(id).hasMatch() || !isValidPrivateServerName(profile.name) ||
      !isPrivateServerHost(endpointHost) || endpointPort < 1 || endpointPort > 65535) {
    fail(Error::invalidField);
  }
  // Reads the profile's copy, because `config` was moved from above.
  validatePrivateServerConfig(protocol, profile.config);
  profile.id = id;
  profile.protocolWireName = privateServerProtocolWireValue(protocol);
  profile.endpoint = {endpointHost, static_cast<std::uint16_t>(endpointPort)};
  return profile;
}

// Wrong structure (a missing, extra or mistyped member) gives invalidFormat; a well-formed member
// with an unacceptable value gives invalidField. The config is validated again on each load.
PrivateServerProfile PrivateServerProfile::fromJson(const Json& json) {
  static const std::set<std::string> members = {
      "id", "name", "protocol", "endpoint_host", "endpoint_port", "config", "created_at"};
  // Seven members, each with a known name, means that all seven are present, so the const lookups
  // below find their keys.
  if (!json.is_object() || json.size() != members.size()) fail(Error::invalidFormat);
  for (const auto& [key, value] : json.items()) {
    (void)value;
    if (members.count(key) == 0) fail(Error::invalidFormat);
  }
  for (const char* key : {"id", "name", "protocol", "endpoint_host", "created_at"}) {
    if (!json[key].is_string()) fail(Error::invalidFormat);
  }
  const auto port = integerOf(json["endpoint_port"]);
  // Lets through an unsigned number that integerOf could not hold. It reaches create as port 0 and
  // is refused there as a bad value, not a bad format.
  if (!port && !json["endpoint_port"].is_number_unsigned()) fail(Error::invalidFormat);
  if (!json["config"].is_object()) fail(Error::invalidFormat);
  const auto protocol = privateServerProtocolFromWire(textOf(json["protocol"]));
  const auto createdAt = parseIso8601(textOf(json["created_at"]));
  if (!protocol || !createdAt) fail(Error::invalidField);
  // A port too large for a 64-bit integer is still an integer: out of range.
  return create(textOf(json["id"]), textOf(json["name"]), *protocol, textOf(json["endpoint_host"]),
                port.value_or(0), json["config"], *createdAt);
}

// Writes exactly the seven members that fromJson demands; adding one here means adding it to that
// set. The config goes out whole, private key included.
Json PrivateServerProfile::toJson() const {
  Json json = Json::object();
  json["id"] = id.toStdString();
  json["name"] = name.toStdString();
  json["protocol"] = protocolWireName.toStdString();
  json["endpoint_host"] = endpoint.host.toStdString();
  json["endpoint_port"] = endpoint.port;
  json["config"] = config;
  // An unset creation time is written as the clock's epoch, since fromJson needs a readable date.
  json["created_at"] = formatIso8601Utc(createdAt.value_or(UtcMicros{})).toStdString();
  return json;
}

// Builds a new profile through create and leaves this one as it is. Id and creation time carry
// over, and the config has to pass the current rules again, so a rename can fail for reasons other
// than the name.
PrivateServerProfile PrivateServerProfile::renamed(const QString& newName) const {
  const auto p = protocol();
  if (!p) fail(Error::invalidField);
  return create(id, newName, *p, endpoint.host, endpoint.port, config,
                createdAt.value_or(UtcMicros{}));
}

// Empty when the stored wire name is not one of the known texts.
std::optional<PrivateServerProtocol> PrivateServerProfile::protocol() const {
  return privateServerProtocolFromWire(protocolWireName);
}

QString PrivateServerProfile::endpointLabel() const {
  const QString port = QString::number(endpoint.port);
  // The brackets keep the port apart from the colons of an IPv6 host: "[2001:db8::1]:443".
  if (endpoint.host.contains(QLatin1Char(':'))) {
    return QLatin1Char('[') + endpoint.host + QStringLiteral("]:") + port;
  }
  return endpoint.host + QLatin1Char(':') + port;
}

// A VLESS config has no "dns" key, so a fixed pair of public resolvers is returned for it.
QStringList PrivateServerProfile::dns() const {
  if (protocol() == PrivateServerProtocol::vlessReality) {
    return {QStringLiteral("1.1.1.1"), QStringLiteral("9.9.9.9")};
  }
  QStringList out;
  // The shape is tested rather than assumed, so a config without a "dns" list gives an empty
  // result instead of an exception.
  if (config.is_object() && config.contains("dns") && config["dns"].is_array()) {
    for (const Json& item : config["dns"]) {
      // An item that is not a string appears as its JSON text and is not dropped.
      out.append(item.is_string() ? textOf(item) : QString::fromStdString(item.dump()));
    }
  }
  return out;
}

// Empty for VLESS, whose config has no routes; otherwise read in the same tolerant way as dns().
QStringList PrivateServerProfile::allowedIps() const {
  QStringList out;
  if (protocol() == PrivateServerProtocol::vlessReality) return out;
  if (config.is_object() && config.contains("allowed_ips") && config["allowed_ips"].is_array()) {
    for (const Json& item : config["allowed_ips"]) {
      out.append(item.is_string() ? textOf(item) : QString::fromStdString(item.dump()));
    }
  }
  return out;
}

// Leaves out the name, the endpoint and the config, so the keys do not end up wherever this text
// is printed.
QString PrivateServerProfile::describe() const {
  return QStringLiteral("PrivateServerProfile(") + id + QStringLiteral(", ") + protocolWireName +
         QLatin1Char(')');
}

// Serializes the profile for one session. The result holds the complete config with its private
// key or user id, so it needs the same care as the profile itself.
QString PrivateServerProfile::toHostEnvelopeJson(const QString& sessionId) const {
  static const QRegularExpression allowed(QStringLiteral("^[a-zA-Z0-9_.-]{1,128}$"));
  if (!allowed.match(sessionId).hasMatch()) fail(Error::invalidField);
  // Starts as null and becomes an object at the first assignment; ordered_json then keeps the
  // members in the order written here.
  Json envelope;
  envelope["schema"] = "quellmark.private-profile.v1";
  envelope["profile_id"] = id.toStdString();
  envelope["name"] = name.toStdString();
  envelope["session_id"] = sessionId.toStdString();
  envelope["protocol"] = protocolWireName.toStdString();
  envelope["endpoint"] = {{"host", endpoint.host.toStdString()}, {"port", endpoint.port}};
  envelope["config"] = config;
  return QString::fromStdString(envelope.dump());
}

}  // namespace qm::client::private_servers
