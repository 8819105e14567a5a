/*
 * Reads one pasted text and builds a PrivateServerProfile from it, or throws
 * PrivateServerImportException with the kind of refusal. parse settles size, byte order mark and
 * control characters, then picks a reader by how the text begins. The WireGuard reader goes from
 * lines to sections, to a check of the directive names, to a JSON config; the VLESS reader takes a
 * URL apart into a config of its own keys. Both end in PrivateServerProfile::create, which judges
 * the values, so the code here deals mainly with syntax.
 */
#include "client/app/features/private_servers/domain/private_server_parser.hpp"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <QUuid>

#include <array>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace qm::client::private_servers {
namespace {

using Json = nlohmann::ordered_json;
using Error = PrivateServerImportError;

// The noreturn mark lets readOnOff and parse end in a call to this without a value to return.
[[noreturn]] void refuse(Error error) {
  throw PrivateServerImportException(error);
}

// A percent-encoded link part whose escapes do not spell UTF-8 is a
// malformed escape, not a name with replacement characters in it.
QString decodeComponent(const QString& encoded) {
  const QByteArray bytes = QByteArray::fromPercentEncoding(encoded.toUtf8());
  // Stateless makes a sequence cut off at the end, such as a lone "%C3", count as an error instead
  // of being held for a next call.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // decode() only prepares the work; the conversion to QString runs it, so hasError() has an
  // answer only after this line.
  QString text = utf8.decode(bytes);
  if (utf8.hasError()) refuse(Error::invalidFormat);
  return text;
}

// "^[0-9]{1,10}$" and its value.
std::int64_t readInt(const QString& text) {
  // No sign is matched, so "-5" and "+5" are refused, and ten digits (at most 9999999999) cannot
  // overflow the 64-bit result.
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,10}$"));
  if (!digits.match(text).hasMatch()) refuse(Error::invalidFormat);
  return text.toLongLong();
}

// "n" is [n, n]; "a-b" is [a, b].
Json readRange(const QString& text) {
  // "10-20" gives two parts, while "-5" gives an empty first part that readInt refuses. The order
  // of the bounds is not looked at here: "9-5" becomes [9, 5] and falls in the profile's pairOf.
  const QStringList parts = text.split(QLatin1Char('-'));
  if (parts.size() == 1) {
    const auto n = readInt(parts[0].trimmed());
    return Json::array({n, n});
  }
  if (parts.size() != 2) refuse(Error::invalidFormat);
  return Json::array({readInt(parts[0].trimmed()), readInt(parts[1].trimmed())});
}

// Items are kept even when empty: the profile's checks refuse them.
Json readList(const QString& text) {
  Json list = Json::array();
  for (const QString& item : text.split(QLatin1Char(','))) {
    list.push_back(item.trimmed().toStdString());
  }
  return list;
}

// The match is exact, so "On" or "true" is refused.
bool readOnOff(const QString& text) {
  if (text == QStringLiteral("on")) return true;
  if (text == QStringLiteral("off")) return false;
  refuse(Error::invalidFormat);
}

using Section = std::map<QString, QString>;

// An empty value counts as missing. The reference points into the section, so it lasts only as
// long as the section does.
const QString& required(const Section& section, const char* key) {
  const auto it = section.find(QString::fromLatin1(key));
  if (it == section.end() || it->second.isEmpty()) refuse(Error::missingField);
  return it->second;
}

// Unlike required, this keeps "absent" (nullopt) apart from "present but empty".
std::optional<QString> optional(const Section& section, const char* key) {
  const auto it = section.find(QString::fromLatin1(key));
  if (it == section.end()) return std::nullopt;
  return it->second;
}

// How convert turns a directive's text into JSON: a string, a number, a two-number array or a
// boolean.
enum class Form { text, integer, range, onOff };

struct AmneziaKey {
  const char* directive;
  const char* key;
  Form form;
};

// Used twice: checkWireGuardDirectives takes any name in it as the sign of AmneziaWG, and
// wireGuardConfig writes the values in this row order. A key added here must also be known to the
// profile's validation, which refuses a config with an unknown key.
const std::array<AmneziaKey, 25> kAmneziaDirectives = {{
    {"HeaderProtectionKey", "header_protection_key", Form::text},
    {"S1", "s1", Form::integer},
    {"S2", "s2", Form::integer},
    {"S3", "s3", Form::integer},
    {"S4", "s4", Form::integer},
    {"H1", "h1", Form::range},
    {"H2", "h2", Form::range},
    {"H3", "h3", Form::range},
    {"H4", "h4", Form::range},
    {"RandomTrailers", "random_trailers", Form::onOff},
    {"DisableCookies", "disable_cookies", Form::onOff},
    {"Jc", "jc", Form::integer},
    {"Jmin", "jmin", Form::integer},
    {"Jmax", "jmax", Form::integer},
    {"I1", "i1", Form::text},
    {"I2", "i2", Form::text},
    {"I3", "i3", Form::text},
    {"I4", "i4", Form::text},
    {"I5", "i5", Form::text},
    {"ContentPaddingAddition", "content_padding_addition", Form::range},
    {"RekeyAfterTime", "rekey_after_time", Form::range},
    {"RekeyTimeout", "rekey_timeout", Form::range},
    {"RejectAfterTime", "reject_after_time", Form::range},
    {"KeepaliveTimeout", "keepalive_timeout", Form::range},
    {"MaxHandshakeAttempts", "max_handshake_attempts", Form::range},
}};

Json convert(const QString& value, Form form) {
  switch (form) {
    case Form::text:
      return value.toStdString();
    case Form::integer:
      return readInt(value);
    case Form::range:
      return readRange(value);
    case Form::onOff:
      return readOnOff(value);
  }
  return {};
}

// The braces are left off because the profile's id pattern does not accept them.
QString randomUuid() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

UtcMicros systemNow() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The [Interface] and [Peer] directives of a WireGuard text.
struct WireGuardSections {
  Section interface;
  Section peer;
};

// Exactly one [Interface] and one [Peer], each directive once, comments and
// blank lines dropped.
WireGuardSections readWireGuardSections(const QString& text) {
  static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|\\r|\\n"));
  static const QRegularExpression keyPattern(QStringLiteral("^[A-Za-z][A-Za-z0-9]{0,63}$"));
  WireGuardSections sections;
  int interfaces = 0;
  int peers = 0;
  // Null until the first header, which is how a directive above any section is caught.
  Section* current = nullptr;
  for (const QString& raw : text.split(lineBreak)) {
    const QString line = wireGuardLineContent(raw);
    if (line.isEmpty()) continue;
    if (line.startsWith(QLatin1Char('['))) {
      if (line == QStringLiteral("[Interface]")) {
        // A repeated [Interface] is a plain format error; a repeated [Peer] has its own kind
        // below.
        if (++interfaces > 1) refuse(Error::invalidFormat);
        current = &sections.interface;
      } else if (line == QStringLiteral("[Peer]")) {
        if (++peers > 1) refuse(Error::multiplePeers);
        current = &sections.peer;
      } else {
        refuse(Error::unsupportedDirective);
      }
      continue;
    }
    // Only the first "=" splits the line, so the "=" that pads a Base64 key stays in the value.
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    // Below 1 covers both a line without "=" (-1) and one with nothing before it (0).
    if (equals < 1 || current == nullptr) refuse(Error::invalidFormat);
    const QString key = line.left(equals).trimmed();
    const QString value = line.mid(equals + 1).trimmed();
    // A repeated directive is refused, not merged: two AllowedIPs lines fail, and one line with
    // commas is the accepted spelling.
    if (!keyPattern.match(key).hasMatch() || value.isEmpty() || current->count(key) > 0) {
      refuse(Error::invalidFormat);
    }
    current->emplace(key, value);
  }
  if (interfaces != 1 || peers != 1) refuse(Error::missingField);
  return sections;
}

// Whether the text is AmneziaWG (an obfuscation directive in [Interface]);
// a directive neither variant knows is refused.
bool checkWireGuardDirectives(const WireGuardSections& sections) {
  static const std::set<QString> peerKeys = {
      QStringLiteral("PublicKey"), QStringLiteral("PresharedKey"), QStringLiteral("AllowedIPs"),
      QStringLiteral("Endpoint"), QStringLiteral("PersistentKeepalive")};
  bool amnezia = false;
  for (const auto& [key, value] : sections.interface) {
    (void)value;
    bool known = key == QStringLiteral("PrivateKey") || key == QStringLiteral("Address") ||
                 key == QStringLiteral("DNS") || key == QStringLiteral("MTU");
    // One match is enough to make the whole text AmneziaWG. A text with just "S1 = 20" is then
    // held to the full AmneziaWG key set by the profile's validation.
    for (const AmneziaKey& a : kAmneziaDirectives) {
      if (key == QLatin1String(a.directive)) {
        known = true;
        amnezia = true;
      }
    }
    if (!known) refuse(Error::unsupportedDirective);
  }
  for (const auto& [key, value] : sections.peer) {
    (void)value;
    if (peerKeys.count(key) == 0) refuse(Error::unsupportedDirective);
  }
  return amnezia;
}

// The peer's endpoint: its host (brackets dropped) and port.
std::pair<QString, std::int64_t> readWireGuardEndpoint(const Section& peer) {
  // Group 1 is a bracketed host, as in "[2001:db8::1]:51820", and group 2 a host without colons,
  // as in "vpn.example.com:51820". An IPv6 address without brackets matches neither. Five digits
  // let 70000 through; create refuses it as out of range.
  static const QRegularExpression endpointPattern(
      QStringLiteral("^(?:\\[([^\\]]+)\\]|([^:]+)):([0-9]{1,5})$"));
  const auto endpoint = endpointPattern.match(required(peer, "Endpoint"));
  if (!endpoint.hasMatch()) refuse(Error::invalidFormat);
  const QString host = endpoint.capturedLength(1) > 0 ? endpoint.captured(1) : endpoint.captured(2);
  const std::int64_t port = readInt(endpoint.captured(3));
  return {host, port};
}

// The profile's config document of the directives; the keepalive is a range
// in the AmneziaWG form.
Json wireGuardConfig(const WireGuardSections& sections, bool amnezia) {
  const Section& interface = sections.interface;
  const Section& peer = sections.peer;
  Json config = Json::object();
  config["private_key"] = required(interface, "PrivateKey").toStdString();
  config["public_key"] = required(peer, "PublicKey").toStdString();
  if (const auto psk = optional(peer, "PresharedKey")) config["preshared_key"] = psk->toStdString();
  config["addresses"] = readList(required(interface, "Address"));
  config["allowed_ips"] = readList(required(peer, "AllowedIPs"));
  const auto dns = optional(interface, "DNS");
  // The key is written even without a DNS directive, because the validation demands a "dns" list
  // and accepts an empty one.
  config["dns"] = dns ? readList(*dns) : Json::array();
  if (const auto mtu = optional(interface, "MTU")) config["mtu"] = readInt(*mtu);
  if (const auto keepalive = optional(peer, "PersistentKeepalive")) {
    // "25" becomes [25, 25] for AmneziaWG and the number 25 for WireGuard. The Json(...) wrapper
    // gives both branches one type.
    config["persistent_keepalive"] = amnezia ? readRange(*keepalive) : Json(readInt(*keepalive));
  }
  if (amnezia) {
    for (const AmneziaKey& a : kAmneziaDirectives) {
      if (const auto value = optional(interface, a.directive)) {
        config[a.key] = convert(*value, a.form);
      }
    }
  }
  return config;
}

}  // namespace

QString wireGuardLineContent(QString line) {
  // The blank before the mark is required, so "ab#c" stays whole while "ab #c" is cut to "ab".
  static const QRegularExpression comment(QStringLiteral("[ \\t]+[#;].*$"));
  const auto match = comment.match(line);
  if (match.hasMatch()) line.truncate(match.capturedStart());
  line = line.trimmed();
  // Catches a mark in the first column, which has no blank before it and so escapes the pattern
  // above.
  if (line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';'))) return QString();
  return line;
}

// An empty function selects the default, so now_ and newId_ can be called without a check.
PrivateServerParser::PrivateServerParser(std::function<UtcMicros()> now,
                                         std::function<QString()> newId)
    : now_(now ? std::move(now) : std::function<UtcMicros()>(&systemNow)),
      newId_(newId ? std::move(newId) : std::function<QString()>(&randomUuid)) {}

PrivateServerProfile PrivateServerParser::parse(const QString& input,
                                                const std::optional<QString>& suggestedName) const {
  // UTF-16 units first, so a huge text is refused before it is encoded.
  if (input.size() > kPrivateServerImportMaxBytes ||
      input.toUtf8().size() > kPrivateServerImportMaxBytes) {
    refuse(Error::tooLarge);
  }
  QString text = input;
  // The byte order mark goes first: trimmed() does not count it as white space, and it would hide
  // the prefixes tested below.
  if (text.startsWith(QChar(0xfeff))) text.remove(0, 1);
  text = text.trimmed();
  // Tab, line feed and carriage return are left out of the set because a WireGuard text needs
  // them.
  static const QRegularExpression control(
      QStringLiteral("[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f\\x7f]"));
  if (text.isEmpty() || control.match(text).hasMatch()) refuse(Error::invalidFormat);
  if (text.startsWith(QStringLiteral("vless://"))) return vless(text, suggestedName);
  // A comment may come before the first section, so "#" and ";" lead here too. A text that opens
  // with a bare directive does not, and ends as unsupportedProtocol.
  if (text.startsWith(QLatin1Char('[')) || text.startsWith(QLatin1Char('#')) ||
      text.startsWith(QLatin1Char(';'))) {
    return wireGuard(text, suggestedName);
  }
  refuse(Error::unsupportedProtocol);
}

// The directive names are checked before any value is read, so an unknown directive is reported
// ahead of a missing field or a bad endpoint. Without a suggested name the endpoint host becomes
// the name.
PrivateServerProfile PrivateServerParser::wireGuard(
    const QString& text, const std::optional<QString>& suggestedName) const {
  const WireGuardSections sections = readWireGuardSections(text);
  const bool amnezia = checkWireGuardDirectives(sections);
  const auto [host, port] = readWireGuardEndpoint(sections.peer);
  Json config = wireGuardConfig(sections, amnezia);
  return PrivateServerProfile::create(
      newId_(), suggestedName.value_or(host),
      amnezia ? PrivateServerProtocol::amneziaWg : PrivateServerProtocol::wireGuard, host, port,
      std::move(config), now_());
}

PrivateServerProfile PrivateServerParser::vless(const QString& text,
                                                const std::optional<QString>& suggestedName) const {
  const QUrl url(text, QUrl::StrictMode);
  const QString path = url.path(QUrl::FullyEncoded);
  const int port = url.port(-1);
  // port is -1 when the link has none, so a missing port fails the range test along with 0.
  if (!url.isValid() || url.scheme() != QStringLiteral("vless") || url.authority().isEmpty() ||
      !(path.isEmpty() || path == QStringLiteral("/")) || port < 1 || port > 65535) {
    refuse(Error::invalidFormat);
  }
  static const std::set<QString> names = {
      QStringLiteral("security"), QStringLiteral("type"), QStringLiteral("encryption"),
      QStringLiteral("pbk"),      QStringLiteral("sid"),  QStringLiteral("sni"),
      QStringLiteral("fp"),       QStringLiteral("flow"), QStringLiteral("headerType")};
  std::map<QString, QString> params;
  if (url.hasQuery()) {
    // The query is split while still encoded, so an escaped "&" or "=" inside a value ("%26",
    // "%3D") does not break it apart.
    for (const QString& item : url.query(QUrl::FullyEncoded).split(QLatin1Char('&'))) {
      const qsizetype equals = item.indexOf(QLatin1Char('='));
      // Without "=" the index is -1 and left() returns the whole item, which makes it a name with
      // an empty value. An empty item, as in "a=1&&b=2", has an empty name and is refused below.
      const QString name = decodeComponent(item.left(equals));
      const QString value = equals < 0 ? QString() : decodeComponent(item.mid(equals + 1));
      if (names.count(name) == 0 || params.count(name) > 0) refuse(Error::unsupportedDirective);
      params.emplace(name, value);
    }
  }
  const auto param = [&params](const char* name) -> std::optional<QString> {
    const auto it = params.find(QString::fromLatin1(name));
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
  // An empty value is not the same as an absent one: "type=" is refused, a link without "type"
  // passes.
  const auto absentOr = [&param](const char* name, const char* accepted) {
    const auto value = param(name);
    return !value || *value == QLatin1String(accepted);
  };
  // A missing "security" compares unequal to the text, so it is refused like a wrong one.
  if (param("security") != QStringLiteral("reality") || !absentOr("type", "tcp") ||
      !absentOr("encryption", "none") || !absentOr("headerType", "none")) {
    refuse(Error::unsupportedTransport);
  }
  const QString host = url.host(QUrl::FullyDecoded);
  const QString fragment = decodeComponent(url.fragment(QUrl::FullyEncoded));
  // The order is the caller's name, then the decoded fragment ("#Home%20box" gives "Home box"),
  // then the host.
  const QString name = suggestedName ? *suggestedName : (fragment.isEmpty() ? host : fragment);
  const auto requiredParam = [&param](const char* key) {
    const auto value = param(key);
    if (!value || value->isEmpty()) refuse(Error::missingField);
    return *value;
  };
  Json config = Json::object();
  // The whole user part, so a password after ":" is refused with the id.
  config["uuid"] = decodeComponent(url.userInfo(QUrl::FullyEncoded)).toStdString();
  config["server_name"] = requiredParam("sni").toStdString();
  config["public_key"] = requiredParam("pbk").toStdString();
  // Absent parameters are still written, since the validation wants all six keys as strings. The
  // default applies only to an absent "fp"; an empty one is passed on and refused there.
  config["short_id"] = param("sid").value_or(QString()).toStdString();
  config["fingerprint"] = param("fp").value_or(QStringLiteral("chrome")).toStdString();
  config["flow"] = param("flow").value_or(QString()).toStdString();
  return PrivateServerProfile::create(newId_(), name, PrivateServerProtocol::vlessReality, host,
                                      port, std::move(config), now_());
}

}  // namespace qm::client::private_servers
