/*
 * Reads the bundle's Xray settings into read-only values and writes them back as JSON. The helper
 * readers raise on the first broken rule, and catchFormat at each public reader turns that into a
 * failed Result, so a half-filled value is not handed out. XrayConfig::fromJson settles the
 * transport first, because the flow and fragment rules depend on it, and nested failures travel up
 * through valueOrRaise. The toJson methods write normalized values and leave out what a missing
 * key already means, so reading their output gives an equal value.
 */
#include "client/app/core/runtime/xray_config.hpp"

#include "client/app/core/runtime/host_names.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::runtime {
namespace {

// Shared by the flow rule and the fragment rule in XrayConfig::fromJson, so the two compare
// against the same text.
const QString kVision = QStringLiteral("xtls-rprx-vision");

// Not a text or blank: " is required"; not single-line: " must be a
// single-line string". The trimmed text.
QString readRequiredSingleLine(const Json* v, const QString& label) {
  const auto raw = textValue(v);
  if (!raw || isBlankUnicode(*raw)) raiseFormat(label + QStringLiteral(" is required"));
  // Checked on the raw text, as in the other readers here: a line break at either end is refused,
  // although trimming would have removed it.
  if (!isSingleLine(*raw)) raiseFormat(label + QStringLiteral(" must be a single-line string"));
  return trimUnicode(*raw);
}

bool isTokenChar(char16_t c) {
  return isAsciiLower(c) || isAsciiDigit(c) || c == u'_' || c == u'.' || c == u':' || c == u'-';
}

// The trimmed, lower-cased text of ^[a-z0-9_.:-]+$.
QString safeToken(const Json* v, const QString& label) {
  const auto raw = textValue(v);
  if (!raw || isBlankUnicode(*raw)) raiseFormat(label + QStringLiteral(" is required"));
  // Lower-casing comes before the character check, so "TCP" is accepted as "tcp", while a space
  // inside the text still fails.
  const QString token = trimUnicode(*raw).toLower();
  if (!isSingleLine(*raw) || !allOf(token, isTokenChar)) {
    raiseFormat(label + QStringLiteral(" must be a safe token"));
  }
  return token;
}

// Neither "?" nor "#" is in the set, so a path cannot carry a query or a fragment.
bool isPathChar(char16_t c) {
  return isAsciiAlnum(c) || QStringView(u"._~!$&'()*+,;=:@%/-").contains(QChar(c));
}

QString safePath(const Json* v) {
  const auto raw = textValue(v);
  if (!raw || isBlankUnicode(*raw)) raiseFormat(QStringLiteral("xray.transport.path is required"));
  const QString path = trimUnicode(*raw);
  // The length and character rules apply to the trimmed path, and its case is kept. A lone "/"
  // passes; "/a//b" and "a/b" do not.
  if (!isSingleLine(*raw) || !path.startsWith(QLatin1Char('/')) ||
      path.contains(QStringLiteral("//")) || !allOf(path, isPathChar) || path.size() > 256) {
    raiseFormat(QStringLiteral("xray.transport.path must be a safe absolute path"));
  }
  return path;
}

// Stricter than the other readers: surrounding blanks are an error instead of being trimmed, so "
// 1-3" is refused. The caller therefore gets the text exactly as the bundle holds it.
QString readRequiredField(const Json& obj, const char* key) {
  const QString label = QStringLiteral("xray.fragment.") + QLatin1String(key);
  const auto raw = textValue(member(obj, key));
  if (!raw || isBlankUnicode(*raw)) raiseFormat(label + QStringLiteral(" is required"));
  if (!isSingleLine(*raw) || trimUnicode(*raw) != *raw) {
    raiseFormat(label + QStringLiteral(" is invalid"));
  }
  return *raw;
}

// "N" or "N-M", decimal without leading zeros, within [min, max], N <= M.
void readBoundedRange(const QString& text, const QString& label, int maxLength, int min, int max) {
  // Checked before the conversion below: the callers allow at most 9 characters, so the numbers
  // cannot overflow a qint64.
  if (text.size() > maxLength) raiseFormat(label + QStringLiteral(" exceeds maximum length"));
  const auto isCanonical = [](QStringView n) {
    // A single "0" is canonical, "007" is not.
    return allOf(n, isAsciiDigit) && (n.size() == 1 || n[0] != u'0');
  };
  const qsizetype dash = text.indexOf(QLatin1Char('-'));
  const QStringView low = dash < 0 ? QStringView(text) : QStringView(text).left(dash);
  // A single number is treated as a range of equal ends, so one set of checks covers both forms.
  // "100-200" splits at index 3 into 100 and 200; "1-2-3" leaves "2-3" as the upper end, which
  // fails the digit check.
  const QStringView high = dash < 0 ? low : QStringView(text).mid(dash + 1);
  if (!isCanonical(low) || !isCanonical(high)) {
    raiseFormat(label + QStringLiteral(" must be a canonical integer or range"));
  }
  const qint64 lo = low.toLongLong();
  const qint64 hi = high.toLongLong();
  // Both ends are inclusive. Testing lo against min and hi against max is enough, because hi < lo
  // is refused as well.
  if (lo < min || hi > max || hi < lo) raiseFormat(label + QStringLiteral(" is out of bounds"));
}

QList<QString> readAlpn(const Json* v) {
  QList<QString> out;
  if (isAbsent(v)) return out;
  if (!v->is_array()) raiseFormat(QStringLiteral("xray.alpn must be a list of strings"));
  // The limit counts raw entries, before duplicates are dropped: nine times "h2" is refused
  // although it would collapse to one value.
  if (v->size() > 8) raiseFormat(QStringLiteral("xray.alpn must not exceed 8 entries"));
  for (const Json& item : *v) {
    const auto raw = textValue(&item);
    if (!raw) raiseFormat(QStringLiteral("xray.alpn entries must be strings"));
    if (!isSingleLine(*raw) || isBlankUnicode(*raw)) {
      raiseFormat(QStringLiteral("xray.alpn entries must be non-empty single-line strings"));
    }
    const QString value = trimUnicode(*raw).toLower();
    if (value != QLatin1String("h2") && value != QLatin1String("http/1.1")) {
      raiseFormat(QStringLiteral("xray.alpn contains an unsupported value"));
    }
    // Keeps the first occurrence and its place, so ["H2", "http/1.1", "h2"] becomes ["h2",
    // "http/1.1"].
    if (!out.contains(value)) out.append(value);
  }
  return out;
}

std::optional<QString> readOptionalSpiderX(const Json* v) {
  if (isAbsent(v)) return std::nullopt;
  const auto raw = textValue(v);
  if (!raw) raiseFormat(QStringLiteral("xray.spider_x must be a string"));
  const QString path = trimUnicode(*raw);
  // A text that is present but blank is an error; it does not count as an absent key.
  if (path.isEmpty() || path.size() > 256) {
    raiseFormat(QStringLiteral("xray.spider_x must be 1-256 characters"));
  }
  // Only the leading slash is required here; the character set of safePath is not applied.
  if (!isSingleLine(*raw) || !path.startsWith(QLatin1Char('/'))) {
    raiseFormat(QStringLiteral("xray.spider_x must be a single-line absolute path"));
  }
  return path;
}

// Checks the 8-4-4-4-12 shape with hyphens at indexes 8, 13, 18 and 23. Hex digits of either case
// pass, and the version and variant digits are not examined.
bool isUuid(QStringView s) {
  if (s.size() != 36) return false;
  for (qsizetype i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != u'-' : !isHexDigit(s[i].unicode())) return false;
  }
  return true;
}

// The "=" sign is left out, so a padded key is refused.
bool isBase64UrlChar(char16_t c) {
  return isAsciiAlnum(c) || c == u'_' || c == u'-';
}

}  // namespace

// ---- Transport -----------------------------------------------------------------

const XrayTransportConfig& XrayTransportConfig::tcp() {
  // Built once, on first use. An absent transport, "tcp" and "raw" all end up as this value, so
  // they compare equal and hash alike.
  static const XrayTransportConfig value = [] {
    XrayTransportConfig t;
    t.network_ = QStringLiteral("tcp");
    return t;
  }();
  return value;
}

qm::Result<XrayTransportConfig> XrayTransportConfig::fromJson(const Json& v) {
  return catchFormat([&]() -> XrayTransportConfig {
    if (v.is_null()) return tcp();
    if (v.is_string()) {
      const QString token = safeToken(&v, QStringLiteral("xray.transport"));
      // The short string form works only for tcp, the one transport without settings of its own;
      // "grpc" as a plain string is refused because its service name would be missing.
      if (token == QLatin1String("tcp") || token == QLatin1String("raw")) return tcp();
      raiseFormat(QStringLiteral("xray.transport is unsupported"));
    }
    if (!v.is_object()) raiseFormat(QStringLiteral("xray.transport must be a string or object"));
    const QString network =
        safeToken(member(v, "network"), QStringLiteral("xray.transport.network"));
    // Other members of a tcp object are neither checked nor kept: a "path" given here is gone
    // after toJson.
    if (network == QLatin1String("tcp") || network == QLatin1String("raw")) return tcp();
    XrayTransportConfig t;
    t.network_ = network;
    if (network == QLatin1String("xhttp")) {
      const Json* mode = member(v, "mode");
      // A missing mode means "packet-up"; a mode that is present must be one of the three below.
      t.mode_ = QStringLiteral("packet-up");
      if (!isAbsent(mode)) {
        t.mode_ = safeToken(mode, QStringLiteral("xray.transport.mode"));
        if (t.mode_ != QLatin1String("packet-up") && t.mode_ != QLatin1String("stream-up") &&
            t.mode_ != QLatin1String("stream-one")) {
          raiseFormat(QStringLiteral("xray.transport.mode is unsupported"));
        }
      }
      t.path_ = safePath(member(v, "path"));
      return t;
    }
    if (network == QLatin1String("grpc")) {
      t.serviceName_ =
          safeToken(member(v, "service_name"), QStringLiteral("xray.transport.service_name"));
      if (t.serviceName_.size() > 128) {
        raiseFormat(QStringLiteral("xray.transport.service_name must be 1-128 safe characters"));
      }
      // Optional and lenient: what boolValue does not read as a boolean counts as false instead of
      // failing the bundle.
      t.multiMode_ = boolValue(member(v, "multi_mode")).value_or(false);
      return t;
    }
    raiseFormat(QStringLiteral("xray.transport.network is unsupported"));
  });
}

Json XrayTransportConfig::toJson() const {
  Json out = Json::object();
  out["network"] = utf8(network_);
  if (network_ == QLatin1String("xhttp")) {
    out["mode"] = utf8(mode_);
    out["path"] = utf8(path_);
  } else if (network_ == QLatin1String("grpc")) {
    out["service_name"] = utf8(serviceName_);
    // Written only when true, since fromJson reads a missing key as false. The xhttp mode above is
    // written even when it is the default.
    if (multiMode_) out["multi_mode"] = true;
  }
  return out;
}

std::size_t XrayTransportConfig::hash() const noexcept {
  return hashAll(network_, mode_, path_, serviceName_, multiMode_);
}

// ---- Fragment ------------------------------------------------------------------

qm::Result<std::optional<XrayFragmentConfig>> XrayFragmentConfig::fromOptionalJson(const Json& v) {
  return catchFormat([&]() -> std::optional<XrayFragmentConfig> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) raiseFormat(QStringLiteral("xray.fragment must be an object"));
    // Unknown keys are refused here, while the transport and the xray block ignore them. A
    // misspelt key is thus reported as unsupported before the missing one is noticed.
    for (const auto& [key, _] : v.items()) {
      if (key != "packets" && key != "length" && key != "interval") {
        raiseFormat(QStringLiteral("xray.fragment contains unsupported fields"));
      }
    }
    XrayFragmentConfig f;
    f.packets_ = readRequiredField(v, "packets");
    f.length_ = readRequiredField(v, "length");
    f.interval_ = readRequiredField(v, "interval");
    // A closed choice of two texts: "1-3" is compared literally, and another range such as "1-2"
    // is refused.
    if (f.packets_ != QLatin1String("tlshello") && f.packets_ != QLatin1String("1-3")) {
      raiseFormat(QStringLiteral("xray.fragment.packets must be \"tlshello\" or \"1-3\""));
    }
    // The length limits fit the longest legal texts: "1460-1460" has 9 characters and "100-100"
    // has 7. The interval may be 0, the length may not.
    readBoundedRange(f.length_, QStringLiteral("xray.fragment.length"), 9, 1, 1460);
    readBoundedRange(f.interval_, QStringLiteral("xray.fragment.interval"), 7, 0, 100);
    return f;
  });
}

Json XrayFragmentConfig::toJson() const {
  Json out = Json::object();
  out["packets"] = utf8(packets_);
  out["length"] = utf8(length_);
  out["interval"] = utf8(interval_);
  return out;
}

std::size_t XrayFragmentConfig::hash() const noexcept {
  return hashAll(packets_, length_, interval_);
}

// ---- Xray block ----------------------------------------------------------------

qm::Result<XrayConfig> XrayConfig::fromJson(const Json& obj) {
  return catchFormat([&] {
    XrayConfig c;
    const Json* transport = member(obj, "transport");
    // A missing key is passed on as JSON null, which the transport reader takes as tcp.
    c.transport_ = valueOrRaise(XrayTransportConfig::fromJson(transport ? *transport : Json()));
    const bool isTcp = c.transport_.network() == QLatin1String("tcp");

    const Json* flow = member(obj, "flow");
    if (!isTcp) {
      // The key must be there and hold an empty string; a missing key, null or a single blank
      // fails. toJson writes the empty flow for these transports, so its output passes this check.
      if (flow == nullptr || !flow->is_string() || !flow->get_ref<const std::string&>().empty()) {
        raiseFormat(QStringLiteral("xray.flow must be empty for ") + c.transport_.network());
      }
    } else {
      c.flow_ = readRequiredSingleLine(flow, QStringLiteral("xray.flow"));
      if (c.flow_ != kVision) raiseFormat(QStringLiteral("xray.flow must be \"xtls-rprx-vision\""));
    }

    const Json* fragment = member(obj, "fragment");
    c.fragment_ = valueOrRaise(XrayFragmentConfig::fromOptionalJson(fragment ? *fragment : Json()));
    // By now a tcp config has the vision flow and the others have an empty one, so this refuses a
    // fragment combined with xhttp or grpc.
    if (c.fragment_ && (!isTcp || c.flow_ != kVision)) {
      raiseFormat(
          QStringLiteral("xray.fragment requires tcp transport with xtls-rprx-vision flow"));
    }

    // Checked but not stored: one value is legal, so security() and toJson return the constant.
    // The match is case-sensitive.
    if (readRequiredSingleLine(member(obj, "security"), QStringLiteral("xray.security")) !=
        QLatin1String("reality")) {
      raiseFormat(QStringLiteral("xray.security must be \"reality\""));
    }

    c.uuid_ = readRequiredSingleLine(member(obj, "uuid"), QStringLiteral("xray.uuid"));
    if (!isUuid(c.uuid_)) raiseFormat(QStringLiteral("xray.uuid must be a UUID"));

    c.serverName_ =
        readRequiredSingleLine(member(obj, "server_name"), QStringLiteral("xray.server_name"))
            .toLower();
    if (!isDottedDnsHostname(c.serverName_)) {
      raiseFormat(QStringLiteral("xray.server_name must be a valid DNS hostname"));
    }

    c.publicKey_ =
        readRequiredSingleLine(member(obj, "public_key"), QStringLiteral("xray.public_key"));
    // 32 key bytes are 256 bits, which take 43 base64url characters of 6 bits without padding.
    if (c.publicKey_.size() != 43 || !allOf(c.publicKey_, isBase64UrlChar)) {
      raiseFormat(
          QStringLiteral("xray.public_key must be a 43-character base64url X25519 public key"));
    }

    // Read without readRequiredSingleLine because an empty id is legal, though the key itself must
    // be present. "AB12" is stored as "ab12", blanks become the empty id, and "abc" fails for its
    // odd length.
    const auto shortId = textValue(member(obj, "short_id"));
    if (!shortId) raiseFormat(QStringLiteral("xray.short_id is required"));
    if (!isSingleLine(*shortId)) {
      raiseFormat(QStringLiteral("xray.short_id must be a single-line string"));
    }
    c.shortId_ = trimUnicode(*shortId).toLower();
    if (!c.shortId_.isEmpty() && (c.shortId_.size() < 2 || c.shortId_.size() > 16 ||
                                  c.shortId_.size() % 2 != 0 || !allOf(c.shortId_, isHexDigit))) {
      raiseFormat(QStringLiteral("xray.short_id must be an even-length 2-16 character hex string"));
    }

    c.fingerprint_ =
        readRequiredSingleLine(member(obj, "fingerprint"), QStringLiteral("xray.fingerprint"))
            .toLower();
    // Compared after lower-casing, so "Chrome" passes and is stored as "chrome".
    static const QList<QString> kFingerprints = {
        QStringLiteral("chrome"),    QStringLiteral("firefox"), QStringLiteral("safari"),
        QStringLiteral("ios"),       QStringLiteral("android"), QStringLiteral("edge"),
        QStringLiteral("360"),       QStringLiteral("qq"),      QStringLiteral("random"),
        QStringLiteral("randomized")};
    if (!kFingerprints.contains(c.fingerprint_)) {
      raiseFormat(QStringLiteral("xray.fingerprint is not an allowed TLS fingerprint"));
    }

    c.alpn_ = readAlpn(member(obj, "alpn"));
    c.spiderX_ = readOptionalSpiderX(member(obj, "spider_x"));
    return c;
  });
}

Json XrayConfig::toJson() const {
  Json out = Json::object();
  out["uuid"] = utf8(uuid_);
  out["flow"] = utf8(flow_);
  out["security"] = "reality";
  out["server_name"] = utf8(serverName_);
  out["public_key"] = utf8(publicKey_);
  out["short_id"] = utf8(shortId_);
  out["fingerprint"] = utf8(fingerprint_);
  // An empty list is left out, because fromJson reads a missing key as the same empty list.
  if (!alpn_.isEmpty()) out["alpn"] = textList(alpn_);
  if (spiderX_) out["spider_x"] = utf8(*spiderX_);
  // Tcp is left out for the same reason; a bundle that said "raw" therefore comes back without a
  // transport key.
  if (transport_.network() != QLatin1String("tcp")) out["transport"] = transport_.toJson();
  if (fragment_) out["fragment"] = fragment_->toJson();
  return out;
}

std::size_t XrayConfig::hash() const noexcept {
  // Covers the members the defaulted equality compares. A new member joins that equality by itself
  // but has to be added to this list by hand.
  return hashAll(uuid_, flow_, serverName_, publicKey_, shortId_, fingerprint_, alpn_, spiderX_,
                 transport_, fragment_);
}

}  // namespace qm::client::runtime
