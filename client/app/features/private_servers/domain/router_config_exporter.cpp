/*
 * Turns WireGuard text with one peer into a Keenetic, OpenWrt or MikroTik script, or hands the
 * text back unchanged as ".conf". The text first passes checkCompatible, which refuses unknown
 * keys and values outside their plain form, then ParsedWireGuardConfig::parse, which collects the
 * fields, and then one writer per router family. The writers put values into commands without
 * escaping them, so they rely on that check having run first. supportedTargets and exportConfig
 * run the same check and parse: the first turns a FormatException into ".conf" alone, the second
 * lets it reach the caller. No state is kept between calls.
 */
#include "client/app/features/private_servers/domain/router_config_exporter.hpp"

#include <QByteArray>

#include <utility>

#include "client/app/features/private_servers/domain/private_server_parser.hpp"
#include "client/core/errors.hpp"
#include "client/core/ip_literal.hpp"
#include "client/core/value_hash.hpp"

namespace qm::client::private_servers {

namespace {

// Shared by the refusals of keys and of values; it names neither, so no part of the configuration
// ends up in the message.
const QString kUnsupported =
    QStringLiteral("Router script export is unsupported for this profile. Use .conf.");

// Every refusal raised here leaves as a FormatException, the one type supportedTargets catches.
// Being noreturn, it lets integerOf read its optional right after the test.
[[noreturn]] void fail(const QString& message) {
  throw FormatException(message);
}

// The lines that carry something, read as the importer reads them (so
// "[Peer] # 2" is the peer header it is).
QStringList meaningfulLines(const QString& text) {
  // checkCompatible and parse both read the text through this function. If one of them split or
  // stripped lines differently, a line could be parsed without having been checked.
  QStringList lines;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    QString line = wireGuardLineContent(raw);
    if (!line.isEmpty()) lines.append(std::move(line));
  }
  return lines;
}

QStringList listParts(const QString& value) {
  QStringList parts;
  for (const QString& part : value.split(QLatin1Char(','))) {
    const QString trimmed = part.trimmed();
    if (!trimmed.isEmpty()) parts.append(trimmed);
  }
  return parts;
}

// Compares code units because QChar's own letter and digit tests also accept characters outside
// ASCII.
bool isAsciiAlnum(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

// Refuses signs, blanks and empty text, which toInt or a looser reader might let through. Callers
// also limit the length before they convert.
bool isDecimal(QStringView s) {
  if (s.isEmpty()) return false;
  for (QChar c : s) {
    if (c.unicode() < u'0' || c.unicode() > u'9') return false;
  }
  return true;
}

// 44 characters of standard Base64 that decode to exactly 32 bytes and
// encode back to the same text.
bool isKey(const QString& value) {
  if (value.size() != 44) return false;
  for (QChar c : value) {
    if (!isAsciiAlnum(c) && c != QLatin1Char('+') && c != QLatin1Char('/') && c != QLatin1Char('='))
      return false;
  }
  // Nothing is lost in this conversion, since the loop above let through ASCII characters only.
  const QByteArray ascii = value.toLatin1();
  const auto decoded =
      QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
  // 32 bytes are ten groups of three plus two left over, so 40 characters plus three and one "=",
  // 44 in all. The last character before "=" has two spare bits; encoding again and comparing
  // refuses a text where they are not zero.
  return decoded && decoded.decoded.size() == 32 && decoded.decoded.toBase64() == ascii;
}

// An IP literal with an optional decimal prefix length in its family's range.
bool isAddress(const QString& value) {
  const qsizetype slash = value.indexOf(QLatin1Char('/'));
  const QStringView ip = slash < 0 ? QStringView(value) : QStringView(value).left(slash);
  const bool v4 = parseIpv4(ip).has_value();
  if (!v4 && !parseIpv6(ip).has_value()) return false;
  if (slash < 0) return true;
  const QStringView prefix = QStringView(value).mid(slash + 1);
  // Three digits at most keep toInt from overflowing, and a leading zero is refused: "/0" passes,
  // "/024" does not.
  if (!isDecimal(prefix) || prefix.size() > 3 || (prefix.size() > 1 && prefix[0] == u'0'))
    return false;
  // The family found above sets the limit, so "/64" passes after an IPv6 address and fails after
  // an IPv4 one.
  return prefix.toInt() <= (v4 ? 32 : 128);
}

// Letters, digits, "-" and "." only.
bool isHostName(QStringView value) {
  if (value.isEmpty()) return false;
  for (QChar c : value) {
    if (!isAsciiAlnum(c) && c != QLatin1Char('-') && c != QLatin1Char('.')) return false;
  }
  return true;
}

// The five-digit limit is tested before toInt, so the number fits an int; "99999" gets that far
// and is then refused by the range.
bool isPort(QStringView value) {
  return isDecimal(value) && value.size() <= 5 && value.toInt() >= 1 && value.toInt() <= 65535;
}

// "[v6]:port" or "host:port" with host an IPv4 literal or a host name.
bool isEndpoint(const QString& value) {
  if (value.startsWith(QLatin1Char('['))) {
    const qsizetype close = value.indexOf(QLatin1Char(']'));
    // A close below 2 means empty brackets, as in "[]:51820". The size test comes before the index
    // so that "[fd00::1]" with nothing after it is refused without reading past the end.
    if (close < 2 || close + 1 >= value.size() || value[close + 1] != QLatin1Char(':'))
      return false;
    // For "[fd00::1]:51820" close is 8, so the seven characters from index 1 are the address and
    // the port starts at index 10.
    return parseIpv6(QStringView(value).mid(1, close - 1)).has_value() &&
           isPort(QStringView(value).mid(close + 2));
  }
  const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
  if (colon < 1) return false;
  const QStringView host = QStringView(value).left(colon);
  // A colon left in the host means an IPv6 address without brackets, where the last group and a
  // port cannot be told apart.
  if (host.contains(QLatin1Char(':'))) return false;
  return (parseIpv4(host).has_value() || isHostName(host)) &&
         isPort(QStringView(value).mid(colon + 1));
}

// Expects the key already in lower case. A list passes when each of its parts does, so one with no
// parts passes too and is left to parse.
bool valueInForm(const QString& key, const QString& value) {
  if (key == QLatin1String("privatekey") || key == QLatin1String("publickey") ||
      key == QLatin1String("presharedkey"))
    return isKey(value);
  if (key == QLatin1String("address") || key == QLatin1String("allowedips")) {
    for (const QString& part : listParts(value)) {
      if (!isAddress(part)) return false;
    }
    return true;
  }
  if (key == QLatin1String("dns")) {
    for (const QString& part : listParts(value)) {
      if (!isIpLiteral(part) && !isHostName(part)) return false;
    }
    return true;
  }
  if (key == QLatin1String("endpoint")) return isEndpoint(value);
  // MTU and keepalive are read as integers and written in decimal.
  return true;
}

// Plain WireGuard with one peer and every value in its plain form.
void checkCompatible(const QString& text) {
  // Lower case, because keys are lowered before the lookup. A key outside this list, such as
  // PostUp or AmneziaWG's Jc, refuses the whole text instead of being left out of the script
  // unnoticed.
  static const QStringList kKeys{QStringLiteral("privatekey"),
                                 QStringLiteral("address"),
                                 QStringLiteral("dns"),
                                 QStringLiteral("mtu"),
                                 QStringLiteral("publickey"),
                                 QStringLiteral("presharedkey"),
                                 QStringLiteral("endpoint"),
                                 QStringLiteral("allowedips"),
                                 QStringLiteral("persistentkeepalive")};
  // Every header that names a peer counts, with blanks inside its brackets
  // or text after them: the scripts take one peer, and a second one hidden
  // that way would be mixed into it. Only the plain form makes a text one
  // the scripts accept.
  int peers = 0;
  // Counts the looser headers as well. "[Peer]" followed by "[ Peer ]" gives peers 1 and
  // peerSections 2, and a lone "[ Peer ]" gives 0 and 1; both are refused below.
  int peerSections = 0;
  for (const QString& line : meaningfulLines(text)) {
    if (line.toLower() == QLatin1String("[peer]")) ++peers;
    const qsizetype close = line.indexOf(QLatin1Char(']'));
    if (line.startsWith(QLatin1Char('[')) && close > 0 &&
        line.mid(1, close - 1).trimmed().toLower() == QLatin1String("peer")) {
      ++peerSections;
    }
    // The first "=" splits the line, so the "=" that ends a Base64 key stays in the value. Headers
    // and other lines without a key are skipped.
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 1) continue;
    const QString key = line.left(eq).trimmed().toLower();
    if (!kKeys.contains(key)) fail(kUnsupported);
    const QString value = line.mid(eq + 1).trimmed();
    // Empty values are let through because parse skips them as well, so they never reach a script.
    if (!value.isEmpty() && !valueInForm(key, value)) fail(kUnsupported);
  }
  if (peers != 1 || peerSections != 1) {
    fail(QStringLiteral("Router scripts require one WireGuard peer."));
  }
}

std::int64_t integerOf(const QString& value, const char* field) {
  const std::optional<std::int64_t> n = parseLooseInteger(value);
  if (!n) fail(QStringLiteral("Invalid integer value for %1").arg(QLatin1String(field)));
  return *n;
}

// Other characters are dropped, not replaced: "wg 0;x" becomes "wg0x". The writers put the name
// into commands without quotes, so it must stay a single word.
QString interfaceNameOf(const QString& requested) {
  QString name;
  for (QChar c : requested.trimmed()) {
    if (isAsciiAlnum(c) || c == QLatin1Char('_') || c == QLatin1Char('-')) name.append(c);
  }
  return name.isEmpty() ? QStringLiteral("wg0") : name;
}

// Collects a script line by line. Each << ends its line, and finish trims trailing white space so
// the result has no final line break.
class Script {
 public:
  Script& operator<<(const QString& line) {
    text_ += line;
    text_ += QLatin1Char('\n');
    return *this;
  }
  QString finish() const {
    QString t = text_;
    qsizetype end = t.size();
    while (end > 0 && t[end - 1].isSpace()) --end;
    t.truncate(end);
    return t;
  }

 private:
  QString text_;
};

QString decimal(std::int64_t n) {
  return QString::number(n);
}

QString keenetic(const ParsedWireGuardConfig& c, const QString& name) {
  // The default name becomes "WireGuard0" for Keenetic; a name the caller chose is used as it
  // stands.
  const QString iface = name == QLatin1String("wg0") ? QStringLiteral("WireGuard0") : name;
  QString address = c.addresses.first();
  for (const QString& a : c.addresses) {
    if (!a.contains(QLatin1Char(':'))) {
      address = a;
      break;
    }
  }
  Script s;
  s << QStringLiteral("interface ") + iface;
  s << QStringLiteral("ip address ") + address;
  if (c.mtu) s << QStringLiteral("ip mtu ") + decimal(*c.mtu);
  s << QStringLiteral("wireguard private-key ") + c.privateKey;
  s << QStringLiteral("wireguard peer ") + c.publicKey;
  s << QStringLiteral("endpoint ") + c.endpoint;
  if (c.presharedKey && !c.presharedKey->isEmpty())
    s << QStringLiteral("preshared-key ") + *c.presharedKey;
  // 25 stands in only for an absent value; a configured 0 is written as 0. The other two writers
  // do the same.
  s << QStringLiteral("keepalive-interval ") + decimal(c.persistentKeepalive.value_or(25));
  for (const QString& ip : c.allowedIps) s << QStringLiteral("allow-ips ") + ip;
  // The first exit leaves the peer and the second the interface, so "up" applies to the interface.
  // Keep this order.
  s << QStringLiteral("exit");
  s << QStringLiteral("up");
  s << QStringLiteral("exit");
  s << QStringLiteral("ip route default ") + iface;
  s << QStringLiteral("system configuration save");
  return s.finish();
}

QString openWrt(const ParsedWireGuardConfig& c, const QString& name) {
  const QString net = QStringLiteral("network.") + name;
  const QString peer = QStringLiteral("network.") + name + QStringLiteral("_peer");
  // Adds the quotes but escapes nothing, so a value holding a single quote would end its argument
  // early.
  const auto quoted = [](const QString& v) { return QStringLiteral("='") + v + QLatin1Char('\''); };
  Script s;
  s << QStringLiteral("uci set ") + net + QStringLiteral("=interface");
  s << QStringLiteral("uci set ") + net + QStringLiteral(".proto") +
           quoted(QStringLiteral("wireguard"));
  s << QStringLiteral("uci set ") + net + QStringLiteral(".private_key") + quoted(c.privateKey);
  for (const QString& a : c.addresses)
    s << QStringLiteral("uci add_list ") + net + QStringLiteral(".addresses") + quoted(a);
  for (const QString& d : c.dns)
    s << QStringLiteral("uci add_list ") + net + QStringLiteral(".dns") + quoted(d);
  if (c.mtu)
    s << QStringLiteral("uci set ") + net + QStringLiteral(".mtu") + quoted(decimal(*c.mtu));
  // OpenWrt finds an interface's peers by section type, so the type must end with the interface's
  // name: "wireguard_wg0" for "wg0". The section's own name is "wg0_peer".
  s << QStringLiteral("uci set ") + peer + QStringLiteral("=wireguard_") + name;
  s << QStringLiteral("uci set ") + peer + QStringLiteral(".public_key") + quoted(c.publicKey);
  if (c.presharedKey && !c.presharedKey->isEmpty())
    s << QStringLiteral("uci set ") + peer + QStringLiteral(".preshared_key") +
             quoted(*c.presharedKey);
  s << QStringLiteral("uci set ") + peer + QStringLiteral(".endpoint_host") +
           quoted(c.endpointHost());
  if (const auto port = c.endpointPort())
    s << QStringLiteral("uci set ") + peer + QStringLiteral(".endpoint_port") +
             quoted(decimal(*port));
  s << QStringLiteral("uci set ") + peer + QStringLiteral(".route_allowed_ips='1'");
  s << QStringLiteral("uci set ") + peer + QStringLiteral(".persistent_keepalive") +
           quoted(decimal(c.persistentKeepalive.value_or(25)));
  for (const QString& ip : c.allowedIps)
    s << QStringLiteral("uci add_list ") + peer + QStringLiteral(".allowed_ips") + quoted(ip);
  // The uci changes above are only staged until this commit, so the reload has to come after it.
  s << QStringLiteral("uci commit network");
  s << QStringLiteral("/etc/init.d/network reload");
  return s.finish();
}

QString mikroTik(const ParsedWireGuardConfig& c, const QString& name) {
  // An absent or empty key gives an empty fragment, which leaves the peer command without the
  // option instead of with an empty one.
  const QString psk = c.presharedKey && !c.presharedKey->isEmpty()
                          ? QStringLiteral(" preshared-key=\"") + *c.presharedKey + QLatin1Char('"')
                          : QString();
  const auto port = c.endpointPort();
  const QString portText = port ? QStringLiteral(" endpoint-port=") + decimal(*port) : QString();
  Script s;
  // The interface is added first because the peer and address commands below refer to it by name.
  s << QStringLiteral("/interface/wireguard/add name=") + name + QStringLiteral(" mtu=") +
           decimal(c.mtu.value_or(1420)) + QStringLiteral(" private-key=\"") + c.privateKey +
           QLatin1Char('"');
  s << QStringLiteral("/interface/wireguard/peers/add interface=") + name +
           QStringLiteral(" public-key=\"") + c.publicKey + QLatin1Char('"') + psk +
           QStringLiteral(" endpoint-address=") + c.endpointHost() + portText +
           QStringLiteral(" allowed-address=\"") + c.allowedIps.join(QLatin1Char(',')) +
           QStringLiteral("\" persistent-keepalive=") +
           decimal(c.persistentKeepalive.value_or(25)) + QLatin1Char('s');
  // RouterOS keeps IPv4 and IPv6 addresses under separate menus; a colon in the address picks the
  // IPv6 one.
  for (const QString& a : c.addresses) {
    s << (a.contains(QLatin1Char(':')) ? QStringLiteral("/ipv6/address/add")
                                       : QStringLiteral("/ip/address/add")) +
             QStringLiteral(" address=") + a + QStringLiteral(" interface=") + name;
  }
  if (!c.dns.isEmpty())
    s << QStringLiteral("/ip/dns/set servers=") + c.dns.join(QLatin1Char(',')) +
             QStringLiteral(" allow-remote-requests=yes");
  return s.finish();
}

}  // namespace

QString routerExportTargetLabel(RouterExportTarget target) {
  switch (target) {
    case RouterExportTarget::standardConf:
      return QStringLiteral(".conf");
    case RouterExportTarget::keeneticCli:
      return QStringLiteral("Keenetic CLI");
    case RouterExportTarget::openWrtUci:
      return QStringLiteral("OpenWrt UCI");
    case RouterExportTarget::mikroTikRouterOs:
      return QStringLiteral("MikroTik");
  }
  return {};
}

QString routerExportTargetName(RouterExportTarget target) {
  switch (target) {
    case RouterExportTarget::standardConf:
      return QStringLiteral("standardConf");
    case RouterExportTarget::keeneticCli:
      return QStringLiteral("keeneticCli");
    case RouterExportTarget::openWrtUci:
      return QStringLiteral("openWrtUci");
    case RouterExportTarget::mikroTikRouterOs:
      return QStringLiteral("mikroTikRouterOs");
  }
  return {};
}

ParsedWireGuardConfig ParsedWireGuardConfig::parse(const QString& text) {
  ParsedWireGuardConfig c;
  // Stays unset until the first header, so settings above it are ignored.
  std::optional<QString> section;
  for (const QString& line : meaningfulLines(text)) {
    if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
      section = line.mid(1, line.size() - 2).trimmed().toLower();
      continue;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 1) continue;
    const QString key = line.left(eq).trimmed().toLower();
    const QString value = line.mid(eq + 1).trimmed();
    // An empty value counts as absent: "PresharedKey =" leaves the key unset, and an empty
    // PrivateKey is reported as missing below.
    if (value.isEmpty() || !section) continue;
    // When a key is repeated, the last single value wins, while Address, DNS and AllowedIPs add to
    // their lists. Keys under the wrong section are ignored.
    if (*section == QLatin1String("interface")) {
      if (key == QLatin1String("privatekey"))
        c.privateKey = value;
      else if (key == QLatin1String("address"))
        c.addresses.append(listParts(value));
      else if (key == QLatin1String("dns"))
        c.dns.append(listParts(value));
      else if (key == QLatin1String("mtu"))
        c.mtu = integerOf(value, "MTU");
    } else if (*section == QLatin1String("peer")) {
      if (key == QLatin1String("publickey"))
        c.publicKey = value;
      else if (key == QLatin1String("presharedkey"))
        c.presharedKey = value;
      else if (key == QLatin1String("endpoint"))
        c.endpoint = value;
      else if (key == QLatin1String("allowedips"))
        c.allowedIps.append(listParts(value));
      else if (key == QLatin1String("persistentkeepalive"))
        c.persistentKeepalive = integerOf(value, "PersistentKeepalive");
    }
  }
  // The first missing field decides the message. An Address of only commas ends up here too, as
  // its list has no parts.
  if (c.privateKey.isEmpty()) fail(QStringLiteral("Missing [Interface] PrivateKey"));
  if (c.addresses.isEmpty()) fail(QStringLiteral("Missing [Interface] Address"));
  if (c.publicKey.isEmpty()) fail(QStringLiteral("Missing [Peer] PublicKey"));
  if (c.endpoint.isEmpty()) fail(QStringLiteral("Missing [Peer] Endpoint"));
  // No AllowedIPs means all traffic of both families, so the writers do not have to handle an
  // empty list.
  if (c.allowedIps.isEmpty()) c.allowedIps = {QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0")};
  return c;
}

QString ParsedWireGuardConfig::endpointHost() const {
  const QString e = endpoint.trimmed();
  if (e.startsWith(QLatin1Char('['))) {
    const qsizetype close = e.indexOf(QLatin1Char(']'));
    // An opening bracket without a usable closing one falls through to the colon rules below.
    if (close >= 2) return e.mid(1, close - 1);
  }
  const qsizetype i = e.lastIndexOf(QLatin1Char(':'));
  if (i <= 0) return e;
  const QString before = e.left(i);
  // "vpn.example.net:51820" gives the name. For "fd00::1" the text before the last colon still
  // holds a colon, so the whole address is returned.
  return before.contains(QLatin1Char(':')) ? e : before;
}

// Splits as endpointHost does, and gives nothing where no single port colon exists, as in
// "fd00::1". The range is not checked here; isPort does that for text that went through
// checkCompatible.
std::optional<std::int64_t> ParsedWireGuardConfig::endpointPort() const {
  const QString e = endpoint.trimmed();
  qsizetype colon = -1;
  if (e.startsWith(QLatin1Char('['))) {
    const qsizetype close = e.indexOf(QLatin1Char(']'));
    if (close < 2 || close + 1 >= e.size() || e[close + 1] != QLatin1Char(':')) return std::nullopt;
    colon = close + 1;
  } else {
    colon = e.lastIndexOf(QLatin1Char(':'));
    if (colon < 1 || e.left(colon).contains(QLatin1Char(':'))) return std::nullopt;
  }
  return parseLooseInteger(QStringView(e).mid(colon + 1));
}

// Must cover the same fields as the defaulted ==. A new member joins the comparison by itself but
// has to be added here by hand.
std::size_t ParsedWireGuardConfig::hash() const noexcept {
  return hashAll(privateKey, addresses, dns, mtu, publicKey, presharedKey, endpoint, allowedIps,
                 persistentKeepalive);
}

QList<RouterExportTarget> RouterConfigExporter::supportedTargets(const QString& text) {
  try {
    checkCompatible(text);
    const ParsedWireGuardConfig c = ParsedWireGuardConfig::parse(text);
    if (c.addresses.size() > 1) {
      return {RouterExportTarget::standardConf, RouterExportTarget::openWrtUci,
              RouterExportTarget::mikroTikRouterOs};
    }
    return {RouterExportTarget::standardConf, RouterExportTarget::keeneticCli,
            RouterExportTarget::openWrtUci, RouterExportTarget::mikroTikRouterOs};
  } catch (const FormatException&) {
    return {RouterExportTarget::standardConf};
  }
}

QString RouterConfigExporter::exportConfig(const QString& text, RouterExportTarget target,
                                           const QString& interfaceName) {
  // Returns before any check, so even text that cannot be parsed can be exported as ".conf".
  if (target == RouterExportTarget::standardConf) return text;
  // Repeated here because a caller may not have asked supportedTargets first; it must come before
  // the writers.
  checkCompatible(text);
  const ParsedWireGuardConfig c = ParsedWireGuardConfig::parse(text);
  if (target == RouterExportTarget::keeneticCli && c.addresses.size() > 1)
    fail(QStringLiteral("Keenetic scripts do not support multiple interface addresses."));
  const QString name = interfaceNameOf(interfaceName);
  switch (target) {
    case RouterExportTarget::keeneticCli:
      return keenetic(c, name);
    case RouterExportTarget::openWrtUci:
      return openWrt(c, name);
    case RouterExportTarget::mikroTikRouterOs:
      return mikroTik(c, name);
    case RouterExportTarget::standardConf:
      break;
  }
  return text;
}

}  // namespace qm::client::private_servers
