/*
 * Looks for one activation code in text from outside and gives none as soon as a check fails.
 * parseCode takes the short ways first: a bare code is returned at once, and text that starts with
 * a scheme is decided by the link check alone. Other text is screened for foreign links, session
 * markers and raw configurations, as written and then through its percent-decoded layers, before
 * the codes in it are counted. The same link check serves whole links and links inside messages.
 * The patterns are compiled once and shared, and the web host is the parser's only state.
 */
#include "client/app/features/onboarding/domain/activation_setup_input_parser.hpp"

#include <QRegularExpressionMatchIterator>
#include <QStringList>

#include <array>

#include "client/app/features/onboarding/domain/setup_text_rules.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/uri.hpp"

namespace qm::client::onboarding {
namespace {

// The patterns below are written in the script-language syntax the setup
// links were designed with; compileSetupPattern gives them the same meaning
// here (ASCII-only case folding, the script language's white space).
struct ParserPatterns {
  // The \z end refuses a code followed by a line break, which a plain $ would let through.
  QRegularExpression code = compileSetupPattern(u"^QM-[A-Z0-9]{4}(?:-[A-Z0-9]{4}){3}\\z", true);
  // There is no word boundary on either side, so a code inside a longer run counts too:
  // XQM-AAAA-BBBB-CCCC-DDDDE holds one.
  QRegularExpression embeddedCode = compileSetupPattern(u"QM-[A-Z0-9]{4}(?:-[A-Z0-9]{4}){3}", true);
  QRegularExpression absoluteUriScheme = compileSetupPattern(u"^[a-z][a-z0-9+.-]*:", true);
  QRegularExpression embeddedAbsoluteUrl =
      compileSetupPattern(u"\\b[a-z][a-z0-9+.-]*://\\S+", true);
  // Needs a query after the host and path, so a dotted name without one is not taken for a link.
  QRegularExpression embeddedSchemelessSetupUrl =
      compileSetupPattern(u"\\b([a-z0-9.-]+\\.[a-z]{2,})(/[^\\s?]*)?\\?[^\\s]*", true);
  QRegularExpression embeddedDefangedSchemelessSetupUrl =
      compileSetupPattern(u"\\b([a-z0-9.-]+\\[\\.\\][a-z]{2,})(/[^\\s?]*)?\\?[^\\s]*", true);
  // Matches a listed scheme only when its colon is not followed by two slashes and at least one
  // more character comes after it. Links with slashes are left to embeddedAbsoluteUrl, whose
  // matches can still be accepted as setup links.
  QRegularExpression protocolDeeplinkWithoutSlashes = compileSetupPattern(
      u"\\b(?:https?|quellmark|happ|hiddify|v2ray|v2rayng|v2box|foxray|potatso|surge|stash|"
      u"shadowrocket|streisand|outline|surfboard|quantumult|quantumult-x|loon|nekobox|nekoray|"
      u"sagernet|vless|vmess|trojan|ss|ssr|tuic|hy2|hysteria|hysteria2|wireguard|wg|amneziawg|"
      u"sing-box|singbox|mihomo|clash|clash-meta|javascript|data):(?!//)(?:\\S+|\\s+)",
      true);
  QRegularExpression sessionRestoreMarker = compileSetupPattern(
      u"\\b(?:quellmark[_-]?session[_-]?restore|session[_-]?restore|restore[_-]?session|"
      u"restore[_-]?token|access[_-]?token|refresh[_-]?token)\\b",
      true);
  QRegularExpression rawConfigJsonMarker = compileSetupPattern(
      u"[{,]\\s*\"?(?:outbounds?|inbounds?|proxies|proxy-groups|rules|dns|routing|log|"
      u"experimental)\"?\\s*:",
      true);
  // Line breaks count as white space in the leading group, so a key at the start of a later line
  // is found too.
  QRegularExpression rawConfigYamlMarker = compileSetupPattern(
      u"(?:^|\\s)(?:proxies|proxy-groups|rules|dns|mixed-port|socks-port|redir-port|tun|"
      u"outbounds?|inbounds?|routing|experimental)\\s*:",
      true);
  QRegularExpression rawConfigProtocolType = compileSetupPattern(
      u"[{,]\\s*\"?(?:type|protocol)\"?\\s*:\\s*\"?(?:vless|vmess|trojan|shadowsocks|wireguard|"
      u"hysteria2?|tuic|socks|http|xray|sing-box|mihomo|clash)\\b",
      true);
  // Tab, line feed and carriage return are left out of the class, so a message may span several
  // lines.
  QRegularExpression unsafeControlCharacter =
      compileSetupPattern(u"[\\x00-\\x08\\x0B\\x0C\\x0E-\\x1F\\x7F]", false);
};

// Compiled on the first call; C++ makes the initialisation of a local static run once even when
// threads race for it.
const ParserPatterns& parserPatterns() {
  static const ParserPatterns instance;
  return instance;
}

constexpr std::array<QStringView, 3> kSetupKeys{u"code", u"activation_code", u"setup_code"};

bool found(const QRegularExpression& re, const QString& text) {
  return re.match(text).hasMatch();
}

int matchCount(const QRegularExpression& re, const QString& text) {
  int count = 0;
  auto it = re.globalMatch(text);
  while (it.hasNext()) {
    it.next();
    ++count;
  }
  return count;
}

bool isSetupKey(QStringView key) {
  for (QStringView setupKey : kSetupKeys) {
    if (key == setupKey) return true;
  }
  return false;
}

struct QueryParam {
  QString rawKey;
  QString rawValue;
};

// Splits before anything is decoded, so an encoded "&" or "=" stays inside its key or value. Only
// the first "=" separates: "a=b=c" gives key "a" and value "b=c". An empty query still gives one
// parameter, with both parts empty.
QList<QueryParam> splitQuery(const QString& rawQuery) {
  QList<QueryParam> params;
  for (const QString& part : rawQuery.split(u'&')) {
    const qsizetype eq = part.indexOf(u'=');
    if (eq < 0) {
      params.append({part, QString()});
    } else {
      params.append({part.left(eq), part.mid(eq + 1)});
    }
  }
  return params;
}

// The key as the setup keys are compared: query-decoded and lower-cased;
// none when it cannot be decoded.
std::optional<QString> normalisedKey(const QString& rawKey) {
  const auto decoded = decodeSetupComponent(rawKey, true);
  if (!decoded) return std::nullopt;
  return toLowerAscii(*decoded);
}

// Checks the origin and path only; the query is left to parseTrustedSetupUri. Only the link's side
// is lower-cased here, so webHost must already be in lower case.
bool isTrustedSetupUri(const Uri& uri, const QString& webHost) {
  // User information can put a familiar name in front of the real host, as in "known@other", so a
  // link with any is refused.
  if (uri.userInfo || uri.fragment) return false;
  const QString scheme = toLowerAscii(uri.scheme);
  const QString host = toLowerAscii(uri.host);
  const QString path = toLowerAscii(uri.path);
  if (scheme == u"quellmark") {
    if (uri.port) return false;
    if (host == u"activate") return path.isEmpty() || path == u"/" || path == u"/activate";
    if (host == u"setup") return path.isEmpty() || path == u"/" || path == u"/setup";
    return false;
  }
  if (scheme == u"https") {
    if (uri.port && *uri.port != 443) return false;
    // Without a configured web host no https link is accepted.
    if (webHost.isEmpty() || host != webHost) return false;
    return path == u"/activate" || path == u"/activate/" || path == u"/setup" || path == u"/setup/";
  }
  return false;
}

}  // namespace

const QRegularExpression& activationCodePattern() {
  return parserPatterns().code;
}

bool isActivationCode(QStringView text) {
  return parserPatterns().code.match(text.toString()).hasMatch();
}

ActivationSetupInputParser::ActivationSetupInputParser() : webHost_(buildWebHost()) {}

ActivationSetupInputParser::ActivationSetupInputParser(QString webHost)
    : webHost_(toLowerAscii(trimUnicode(webHost))) {}

// Serves whole inputs, decoded layers and links cut out of messages. A link passes when its origin
// is trusted and its query is a single setup key whose value, once decoded and trimmed, is exactly
// a code.
std::optional<QString> ActivationSetupInputParser::parseTrustedSetupUri(const QString& text) const {
  const auto uri = Uri::parse(text);
  if (!uri || !isTrustedSetupUri(*uri, webHost_)) return std::nullopt;

  const QList<QueryParam> params = splitQuery(rawQueryOf(text));

  // Exactly one setup key, given once.
  std::optional<QString> rawValue;
  int keysPresent = 0;
  for (QStringView setupKey : kSetupKeys) {
    int occurrences = 0;
    for (const QueryParam& param : params) {
      const auto key = normalisedKey(param.rawKey);
      // Keys are compared after decoding and lower-casing, so "CODE" and "c%6Fde" both count as
      // "code".
      if (key && *key == setupKey) {
        ++occurrences;
        rawValue = param.rawValue;
      }
    }
    if (occurrences >= 2) return std::nullopt;
    keysPresent += occurrences;
  }
  // Two different setup keys, as in "code=...&setup_code=...", add up to 2 and fail here. With a
  // sum of 1, rawValue is the value of that one key.
  if (keysPresent != 1 || !rawValue) return std::nullopt;

  // Nothing but setup keys: no other parameter, no empty one.
  for (const QueryParam& param : params) {
    // A trailing or doubled "&" produces such an empty parameter, so "code=...&" gives none.
    if (param.rawKey.isEmpty() && param.rawValue.isEmpty()) return std::nullopt;
    const auto key = normalisedKey(param.rawKey);
    if (!key || !isSetupKey(*key)) return std::nullopt;
  }

  const auto value = decodeSetupComponent(*rawValue, true);
  if (!value) return std::nullopt;

  const QString decodedPath = percentDecode(uri->path);
  if (found(parserPatterns().embeddedCode, withWellFormedSurrogates(decodedPath))) return std::nullopt;

  const QString code = trimUnicode(*value);
  if (!isActivationCode(code)) return std::nullopt;

  // Here params holds exactly one entry, because each is a setup key and those keys added up to
  // one.
  int codes = 0;
  for (const QueryParam& param : params) {
    const auto decoded = decodeSetupComponent(param.rawValue, true);
    if (!decoded) return std::nullopt;
    codes += matchCount(parserPatterns().embeddedCode, *decoded);
  }
  if (codes != 1) return std::nullopt;
  return code;
}

bool ActivationSetupInputParser::containsUntrustedEmbeddedUrl(const QString& text) const {
  const ParserPatterns& p = parserPatterns();
  if (found(p.protocolDeeplinkWithoutSlashes, text)) return true;

  // Every link must be a trusted setup link that carries one code.
  const auto allLinksTrusted = [&](const QRegularExpression& re, auto toLink) {
    // A link runs to the next white space, so punctuation glued to its end belongs to it and is
    // checked with it.
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
      const QString link = toLink(it.next().captured(0));
      if (!parseTrustedSetupUri(link)) return false;
    }
    return true;
  };
  if (!allLinksTrusted(p.embeddedAbsoluteUrl, [](const QString& m) { return m; })) return true;
  // Also matches the host part of a full https link, which is then checked a second time with the
  // same outcome.
  if (!allLinksTrusted(p.embeddedSchemelessSetupUrl,
                       [](const QString& m) { return QStringLiteral("https://") + m; })) {
    return true;
  }
  if (!allLinksTrusted(p.embeddedDefangedSchemelessSetupUrl, [](QString m) {
        return QStringLiteral("https://") + m.replace(QStringLiteral("[.]"), QStringLiteral("."));
      })) {
    return true;
  }
  return false;
}

std::optional<QString> ActivationSetupInputParser::parseCode(QStringView input) const {
  // QRegularExpression reports no match on text with an unpaired surrogate, so without this repair
  // the screening patterns below would find nothing in such text.
  const QString text = withWellFormedSurrogates(trimUnicode(input));
  if (text.isEmpty() || text.size() > kSetupInputMaxLength) return std::nullopt;

  const ParserPatterns& p = parserPatterns();
  if (found(p.unsafeControlCharacter, text)) return std::nullopt;
  if (found(p.code, text)) return text;
  // Text that starts with a scheme is settled here: if the link is refused, no code is searched
  // for elsewhere in it.
  if (found(p.absoluteUriScheme, text)) return parseTrustedSetupUri(text);
  if (containsUntrustedEmbeddedUrl(text)) return std::nullopt;
  if (found(p.sessionRestoreMarker, text)) return std::nullopt;
  const auto containsRawClientConfig = [&p](const QString& layer) {
    return found(p.rawConfigJsonMarker, layer) || found(p.rawConfigYamlMarker, layer) ||
           found(p.rawConfigProtocolType, layer);
  };
  if (containsRawClientConfig(text)) return std::nullopt;

  // Percent-encoded layers: at most eight are examined; a ninth that still
  // changes the text is refused rather than followed.
  constexpr int kMaxDecodedLayers = 8;
  QString layer = text;
  for (int index = 0; index < kMaxDecodedLayers; ++index) {
    const auto decodedOrNone = decodeSetupComponent(layer, false);
    // Text that cannot be decoded, or that decoding leaves unchanged, ends the search for layers
    // without refusing the input.
    if (!decodedOrNone || *decodedOrNone == layer) break;
    const QString decoded = withWellFormedSurrogates(*decodedOrNone);
    if (containsUntrustedEmbeddedUrl(decoded) || found(p.sessionRestoreMarker, decoded) ||
        containsRawClientConfig(decoded) || found(p.unsafeControlCharacter, decoded)) {
      return std::nullopt;
    }
    // A wholly encoded link shows its scheme only now: "quellmark%3A%2F%2Fsetup%3Fcode%3D..."
    // becomes a link on the first pass and is judged like a plain one.
    if (found(p.absoluteUriScheme, decoded)) return parseTrustedSetupUri(decoded);
    if (index == kMaxDecodedLayers - 1) {
      const auto further = decodeSetupComponent(decoded, false);
      if (further && *further != decoded) return std::nullopt;
    }
    layer = decoded;
  }

  // The plain text of the input itself, never of a decoded layer.
  std::optional<QString> code;
  int codes = 0;
  auto it = p.embeddedCode.globalMatch(text);
  while (it.hasNext()) {
    code = trimUnicode(it.next().captured(0));
    ++codes;
  }
  // Repeats count too: a message with a setup link and the same code written beside it has 2 and
  // gives none. A lone "QM%2DAAAA..." has 0, because its decoded layer is not counted.
  if (codes != 1) return std::nullopt;
  return code;
}

}  // namespace qm::client::onboarding
