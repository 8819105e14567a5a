#include "client/app/features/diagnostics/redaction.hpp"

#include <QRegularExpression>
#include <QSet>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm/build_settings.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;
using Options = QRegularExpression::PatternOptions;
constexpr Options kPlain = QRegularExpression::NoPatternOption;
constexpr Options kCaseless = QRegularExpression::CaseInsensitiveOption;
// Every entry point refuses text with an unpaired surrogate first, so the
// matcher's own check of the whole text, which it would repeat on every call
// with an offset, is left out.
constexpr QRegularExpression::MatchOptions kSubjectAlreadyChecked =
    QRegularExpression::DontCheckSubjectStringMatchOption;

// ECMAScript's white space and line terminators, for use inside a class.
constexpr char kWhiteSpaceClass[] =
    R"(\t\n\x{0B}\f\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF})";

// Writes "{S}" as the white-space class and "{s}" as its members (for use
// inside another class), so that the patterns below read as written.
QRegularExpression compile(const char* pattern, Options options) {
  QString text = QString::fromUtf8(pattern);
  const QString members = QString::fromLatin1(kWhiteSpaceClass);
  text.replace(QStringLiteral("{S}"), QLatin1Char('[') + members + QLatin1Char(']'));
  text.replace(QStringLiteral("{s}"), members);
  QRegularExpression re(text, options);
  re.optimize();
  Q_ASSERT(re.isValid());
  return re;
}

struct Patterns {
  QRegularExpression continuityObject =
      compile(R"([\x22\x27]?continuity[\x22\x27]?{S}*[:=]{S}*\{[^{}\r\n]*\})", kCaseless);
  QRegularExpression signedPayload = compile(
      R"(((?:\x22|\b)signed[_-]?payload[\x22\x27]?{S}*[:=]{S}*[\x22\x27]?)[A-Za-z0-9_+/=-]+)",
      kCaseless);
  QRegularExpression bearer = compile(R"(Bearer{S}+[A-Za-z0-9\-_.+/=]+)", kCaseless);
  // A value already masked (the field pass masks the scheme word after
  // "Bearer [REDACTED]") is left as it is, so a second pass changes nothing.
  QRegularExpression authorizationHeader = compile(
      R"((\b(?:authorization|proxy-authorization){S}*[:=]{S}*)(?!{S}*(?:Bearer\b|\[REDACTED))[^\r\n,;}]+)",
      kCaseless);
  QRegularExpression externalReference = compile(
      R"((\b(?:external[_-]?ref|remnawave[_-]?user[_-]?(?:uuid|id)){S}*[:=]{S}*)[^{s},\x22\x27}\]\[]+)",
      kCaseless);
  // A Cookie or Set-Cookie header at the start of a line; the line start
  // itself is checked by hand (see redactCookieHeaders).
  QRegularExpression cookieHeader =
      compile(R"(((?:cookie|set-cookie)(?>{S}*):{S}*)[^\r\n]+)", kCaseless);
  // Base64url of an opening brace and a double quote is "eyJ".
  QRegularExpression jwt =
      compile(R"(eyJ[A-Za-z0-9_-]*\.eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+)", kPlain);
  QRegularExpression wireGuardSecretKey = compile(
      R"(((?:\x22|\b)(?:private[_-]?key|preshared[_-]?key|header[_-]?protection[_-]?key)[\x22\x27]?{S}*[:=]{S}*[\x22\x27]?)[A-Za-z0-9+/=]{20,})",
      kCaseless);
  QRegularExpression vpnUri = compile(
      R"(\b(?:vless|vmess|trojan|ss|ssr|socks|hysteria2?|hy2|tuic|wireguard|wg|amneziawg)://[^{s}\x22\x27<>()]+)",
      kCaseless);
  QRegularExpression homeDirectory =
      compile(R"((/Users/|/home/|[A-Za-z]:\\Users\\)[^/\\{s}\x22]+)", kPlain);
  QRegularExpression httpUrl = compile(R"(\bhttps?://[^{s}\x22\x27<>()]+)", kCaseless);
  // The labels are taken possessively: giving one back can never let the
  // top-level label and port match (a label is followed by "." and holds
  // no ":"), and kept backtrack points would exhaust the matcher's stack
  // on a long run of labels, which it reports as no match.
  QRegularExpression hostPort = compile(
      R"((^|[^A-Za-z0-9./@_-])((?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)++[A-Za-z]{2,63}:\d{1,5})(?![A-Za-z0-9]))",
      kCaseless);
  QRegularExpression activationCode = compile(R"(QM-[A-Z0-9]{4}(?:-[A-Z0-9]{4}){1,3})", kPlain);
  QRegularExpression uuid = compile(
      R"(\b[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\b)", kCaseless);
  QRegularExpression email = compile(R"(\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)", kCaseless);
  QRegularExpression cardNumber =
      compile(R"((?<!\d)\d{4}[ -]?\d{4}[ -]?\d{4}[ -]?\d{4}(?!\d))", kPlain);
  QRegularExpression macAddress = compile(
      R"((?<![0-9A-Fa-f:-])(?:[0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}(?![0-9A-Fa-f:-]))", kPlain);
  // The digit check before the look-ahead keeps a text full of "+" signs
  // from being rescanned to its end once per sign.
  QRegularExpression phone = compile(
      R"((?<![A-Za-z0-9])\+(?=[0-9])(?=(?:[^\d]*+\d){8,15}(?!\d))[0-9][0-9{s}().-]*[0-9])", kPlain);
  QRegularExpression ipv4 = compile(
      R"((^|[^A-Za-z0-9.])((?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3})(?![A-Za-z0-9.]))",
      kPlain);
  QRegularExpression ipv6 = compile(
      R"((^|[^A-Za-z0-9:])([0-9A-Fa-f:]{3,}(?:%[A-Za-z0-9_.-]+)?)(?![A-Za-z0-9:]))", kPlain);
  QRegularExpression shortIdSegment = compile(R"(^[A-Za-z0-9._~-]+$)", kPlain);
  // The key (bare, or in double or single quotes) and separator of a field
  // whose value is a bracketed list; the list itself is scanned by hand (see
  // ListEnds). A quoted key may close with escaped quotes (\"key\"), as JSON
  // written into a log line as a string reads: the match starts at the
  // opening quote, so the backslashes before it need no matching.
  QRegularExpression arrayFieldHead =
      compile(R"((?:([\x22\x27])([A-Za-z0-9_.-]+)\\*+\1|([A-Za-z0-9_.-]+)){S}*[:=]{S}*\[)", kPlain);
  // The key (bare, or in double or single quotes, escaped or not), the
  // separator and either the quote that opens a quoted value, with the
  // backslashes that escape it (group 4; the value is scanned by hand, see
  // quotedValueEnd) or a bare value (group 5).
  QRegularExpression scalarField = compile(
      R"((?:([\x22\x27])([A-Za-z0-9_.-]+)\\*+\1|([A-Za-z0-9_.-]+)){S}*[:=]{S}*(?:(\\*+[\x22\x27])|([^{s},\x22\x27}\]\[]+)))",
      kPlain);
  QRegularExpression sensitiveFilenameToken = compile(
      R"((?:^|[._\-{s}])(?:access[_-]?token|refresh[_-]?token|auth[_-]?token|api[_-]?(?:key|token)|session[_-]?id|client[_-]?secret|device[_-]?id|subscription[_-]?url|hwid|password|uuid|token)[._=\-][^/\\{s}]+)",
      kCaseless);
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

QString normalizedFieldName(QStringView name) {
  QString out;
  out.reserve(name.size());
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    if (u >= u'A' && u <= u'Z') {
      out.append(QChar(u + (u'a' - u'A')));
    } else if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) {
      out.append(c);
    }
  }
  return out;
}

QSet<QString> setOf(std::initializer_list<const char*> names) {
  QSet<QString> out;
  for (const char* name : names) out.insert(QString::fromLatin1(name));
  return out;
}

const QSet<QString>& normalizedRedactedFieldNames() {
  static const QSet<QString> names = setOf({
      "accesstoken",
      "signedpayload",
      "refreshtoken",
      "sessionid",
      "clientdeviceid",
      "deviceid",
      "continuity",
      "continuityrawid",
      "rawstableid",
      "androidid",
      "machineguid",
      "machineid",
      "platformuuid",
      "usersid",
      "privatekey",
      "presharedkey",
      "headerprotectionkey",
      "deviceprivatekey",
      "publickey",
      "clientpublickey",
      "devicepublickey",
      "codeverifier",
      "authorizationcode",
      "shortid",
      "shortuuid",
      "remnawaveshortuuid",
      "secretkey",
      "servername",
      "serverhost",
      "bootstrapip",
      "bootstrapips",
      "serverbootstrapips",
      "bootstrapendpointip",
      "activationcode",
      "subscriptionurl",
      "subscriptionlink",
      "subscriptionlinks",
      "rawsubscriptionlink",
      "rawsubscriptionlinks",
      "xraysubscriptionurl",
      "xraysubscriptionlink",
      "vpnprofileuri",
      "vpnprofileuris",
      "connecturl",
      "profileurl",
      "happprofiles",
      "uuid",
      "password",
      "bearer",
      "authorization",
      "hwid",
      "rawhwid",
      "remotehwid",
      "clientip",
      "remoteip",
      "useragent",
      "xinternalserviceauth",
      "remnawavesignature",
      "xremnawavesignature",
      "setcookie",
      "proxyauthorization",
      "xforwardedfor",
      "forwarded",
      "realip",
      "cfconnectingip",
      "ipaddress",
      "endpoint",
      "remoteendpoint",
      "peerendpoint",
      "serverendpoint",
      "serverendpointipv4exclusions",
      "serverendpointipv6exclusions",
      "dnsserver",
      "dnsservers",
      "dnsbypasssource",
      "dnsbypassexternalip",
      "sni",
      "realitypublickey",
      "fingerprint",
      "flow",
      "cookie",
      "email",
      "emailaddress",
      "phone",
      "phonenumber",
      "telegramid",
      "telegramusername",
      "chatid",
      "userid",
      "externalref",
      "remnawaveuseruuid",
      "remnawaveuserid",
      "accountid",
      "customerid",
      "stripecustomerid",
      "cardnumber",
      "cardpan",
      "cvc",
      "cvv",
      "paymentmethod",
      "paymentcredential",
      "sharedpaymenttoken",
      "receipt",
      "transactionid",
      "orderid",
      "aggregatedid",
      "eventuniqueid",
      "eventtoken",
      "token",
      "projecttoken",
      "kpiauthtoken",
      "authtoken",
      "idtoken",
      "paymenttoken",
      "checkouttoken",
      "apikey",
      "apitoken",
      "clientsecret",
      "accesskey",
      "signature",
      "sig",
      "csrf",
      "csrftoken",
      // Names a log line uses for passwords, sessions and service keys.
      "secret",
      "pass",
      "passwd",
      "pwd",
      "session",
      "credentials",
      "xapikey",
      "xauthtoken",
      "xamzsignature",
  });
  return names;
}

const QSet<QString>& deviceContinuityNames() {
  static const QSet<QString> names =
      setOf({"continuity", "continuityrawid", "rawstableid", "androidid", "machineguid",
             "machineid", "platformuuid", "usersid"});
  return names;
}

const QSet<QString>& credentialQueryKeys() {
  static const QSet<QString> names = setOf({"accesstoken",
                                            "refreshtoken",
                                            "authtoken",
                                            "apitoken",
                                            "apikey",
                                            "clientsecret",
                                            "session",
                                            "sessionid",
                                            "secret",
                                            "password",
                                            "pass",
                                            "hwid",
                                            "uuid",
                                            "externalref",
                                            "remnawaveuseruuid",
                                            "remnawaveuserid",
                                            "deviceid",
                                            "clientdeviceid",
                                            "clientid",
                                            "subscriptionurl",
                                            "shortuuid",
                                            "code",
                                            "token",
                                            "key",
                                            "cardnumber",
                                            "cardpan",
                                            "cvc",
                                            "cvv",
                                            "paymentcredential",
                                            "sharedpaymenttoken"});
  return names;
}

// The sensitive names read backwards, one node per character (a-z, 0-9):
// whether a run of key characters ends with a sensitive name after
// normalising is a walk from the run's last character that stops as soon as
// no name continues, a few steps for an ordinary word.
class NameSuffixTrie {
 public:
  explicit NameSuffixTrie(const QSet<QString>& names) {
    nodes_.emplace_back();
    for (const QString& name : names) {
      std::size_t node = 0;
      for (qsizetype i = name.size() - 1; i >= 0; --i) {
        const int slot = slotOf(name[i].unicode());
        Q_ASSERT(slot >= 0);
        if (nodes_[node].next[static_cast<std::size_t>(slot)] == 0) {
          nodes_[node].next[static_cast<std::size_t>(slot)] =
              static_cast<std::uint16_t>(nodes_.size());
          nodes_.emplace_back();
        }
        node = nodes_[node].next[static_cast<std::size_t>(slot)];
      }
      nodes_[node].endsName = true;
    }
    Q_ASSERT(nodes_.size() <= 0xFFFF);
  }

  // Whether some run of key characters (letters, digits, "_", "." and "-")
  // in `text`, cut anywhere before its end, normalises to a name: every key
  // the field pass reads is such a cut, since a key is always followed by
  // something other than a key character (a separator, white space, a
  // backslash or a quote).
  bool anyRunEndsWithName(QStringView text) const {
    const char16_t* chars = text.utf16();
    bool afterRun = true;  // the character after the current one is no key character
    for (qsizetype end = text.size(); end > 0; --end) {
      const int kind = kindOf(chars[end - 1]);
      const bool endsRun = afterRun && kind != kNotKey;
      afterRun = kind == kNotKey;
      if (!endsRun) continue;
      std::size_t node = 0;
      for (qsizetype i = end - 1; i >= 0; --i) {
        const int slot = kindOf(chars[i]);
        if (slot == kNotKey) break;
        if (slot == kNoSlot) continue;  // "_", "." and "-" normalise away
        node = nodes_[node].next[static_cast<std::size_t>(slot)];
        if (node == 0) break;
        if (nodes_[node].endsName) return true;
      }
    }
    return false;
  }

 private:
  struct Node {
    std::array<std::uint16_t, 36> next{};
    bool endsName = false;
  };

  static constexpr int kNotKey = -1;
  static constexpr int kNoSlot = -2;

  static constexpr int slotOf(char16_t u) {
    if (u >= u'a' && u <= u'z') return u - u'a';
    if (u >= u'A' && u <= u'Z') return u - u'A';
    if (u >= u'0' && u <= u'9') return 26 + (u - u'0');
    return kNotKey;
  }
  // A slot, kNoSlot for the key characters that normalise away, or kNotKey.
  static int kindOf(char16_t u) {
    static constexpr auto kinds = [] {
      std::array<std::int8_t, 128> out{};
      for (char16_t c = 0; c < 128; ++c) {
        const int slot = slotOf(c);
        out[c] = static_cast<std::int8_t>(slot >= 0                               ? slot
                                          : (c == u'_' || c == u'.' || c == u'-') ? kNoSlot
                                                                                  : kNotKey);
      }
      return out;
    }();
    return u < 128 ? kinds[u] : kNotKey;
  }

  std::vector<Node> nodes_;
};

const NameSuffixTrie& namesTrie(const QSet<QString>* onlyFields) {
  static const NameSuffixTrie all(normalizedRedactedFieldNames());
  static const NameSuffixTrie continuity(deviceContinuityNames());
  Q_ASSERT(!onlyFields || onlyFields == &deviceContinuityNames());
  return onlyFields ? continuity : all;
}

// What the fixed parts of the log-line rules need from a text, gathered in
// one read: a rule whose needs are missing cannot match, and is not run.
// A need is a fixed word (found whatever its case), a character, or a run of characters every match
// lies in (a card number is sixteen digits with at most one space or dash between two of them, a
// MAC address seventeen hexadecimal digits, colons and dashes). Only text of plain ASCII is judged:
// outside it case folding reaches further (a Kelvin sign matches "k"), and every rule runs.
class TextNeeds {
 public:
  explicit TextNeeds(QStringView text) {
    const qsizetype n = text.size();
    lower_.resize(n);
    const char16_t* from = text.utf16();
    char16_t all = 0;
    for (qsizetype i = 0; i < n; ++i) {
      const char16_t u = from[i];
      all |= u;
      lower_[i] = static_cast<char>(static_cast<char16_t>(u - u'A') < 26 ? u + 32 : u);
    }
    ascii_ = all <= 0x7F;
    if (ascii_) findRuns();
  }

  // `word`, in lower case, anywhere in the text whatever its case: for a
  // rule that keeps case this asks for less than the rule needs, never more.
  bool has(std::string_view word) const {
    return !ascii_ || view(lower_).find(word) != std::string_view::npos;
  }
  bool has(char c) const { return !ascii_ || view(lower_).find(c) != std::string_view::npos; }
  // Two letters, a colon and a digit: the end of a host name and its port.
  bool hostPortTail() const { return !ascii_ || hostPortTail_; }
  // 36 hexadecimal digits and dashes in a row.
  bool uuidRun() const { return !ascii_ || uuidRun_; }
  bool cardRun() const { return !ascii_ || cardRun_; }
  bool macRun() const { return !ascii_ || macRun_; }
  // Digits and dots in a row, three dots among them.
  bool ipv4Run() const { return !ascii_ || ipv4Run_; }
  // Hexadecimal digits and colons in a row, with three colons or a "::".
  bool ipv6Run() const { return !ascii_ || ipv6Run_; }

 private:
  // Most lines fit on the stack.
  using Chars = QVarLengthArray<char, 256>;
  static std::string_view view(const Chars& chars) {
    return {chars.constData(), static_cast<std::size_t>(chars.size())};
  }

  enum Class : std::uint8_t {
    kDigit = 1,
    kHexLetter = 2,
    kLetter = 4,
    kColon = 8,
    kDash = 16,
    kDot = 32,
    kSpace = 64,
  };

  // Of a lower-cased ASCII character.
  static std::uint8_t classOf(char c) {
    static constexpr auto classes = [] {
      std::array<std::uint8_t, 128> out{};
      for (int c = '0'; c <= '9'; ++c) out[c] = kDigit;
      for (int c = 'a'; c <= 'z'; ++c) out[c] = c <= 'f' ? kHexLetter | kLetter : kLetter;
      out[':'] = kColon;
      out['-'] = kDash;
      out['.'] = kDot;
      out[' '] = kSpace;
      return out;
    }();
    return classes[static_cast<unsigned char>(c) & 0x7F];
  }

  void findRuns() {
    int hexDash = 0;
    int hexColonDash = 0;
    int hexColonColons = 0;
    bool hexColonDouble = false;
    int digitDotDots = 0;
    int cardDigits = 0;
    bool cardSeparator = false;
    std::uint8_t before = 0;
    std::uint8_t twoBefore = 0;
    std::uint8_t threeBefore = 0;
    for (const char c : lower_) {
      const std::uint8_t k = classOf(c);
      const bool hex = (k & (kDigit | kHexLetter)) != 0;
      const bool digit = (k & kDigit) != 0;
      hexDash = (k & (kDigit | kHexLetter | kDash)) ? hexDash + 1 : 0;
      uuidRun_ |= hexDash >= 36;
      hexColonDash = (k & (kDigit | kHexLetter | kColon | kDash)) ? hexColonDash + 1 : 0;
      macRun_ |= hexColonDash >= 17;
      if (k == kColon) {
        ++hexColonColons;
        hexColonDouble |= before == kColon;
        ipv6Run_ |= hexColonColons >= 3 || hexColonDouble;
      } else if (!hex) {
        hexColonColons = 0;
        hexColonDouble = false;
      }
      if (k == kDot) {
        ipv4Run_ |= ++digitDotDots >= 3;
      } else if (!digit) {
        digitDotDots = 0;
      }
      if (digit) {
        ++cardDigits;
        cardSeparator = false;
        cardRun_ |= cardDigits >= 16;
        hostPortTail_ |= before == kColon && (twoBefore & kLetter) && (threeBefore & kLetter);
      } else if ((k & (kSpace | kDash)) && cardDigits > 0 && !cardSeparator) {
        cardSeparator = true;
      } else {
        cardDigits = 0;
        cardSeparator = false;
      }
      threeBefore = twoBefore;
      twoBefore = before;
      before = k;
    }
  }

  bool ascii_ = true;
  Chars lower_;
  bool hostPortTail_ = false;
  bool uuidRun_ = false;
  bool cardRun_ = false;
  bool macRun_ = false;
  bool ipv4Run_ = false;
  bool ipv6Run_ = false;
};

bool isPrivacyFlagKey(QStringView key) {
  static const std::array<QStringView, 5> keys{
      u"archive_metadata_contains_raw_values", u"raw_hwid_included",
      u"raw_subscription_links_included", u"raw_vpn_profile_uris_included", u"support_packet_mode"};
  for (const QStringView k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Text the matcher cannot read whole: an unpaired UTF-16 surrogate.
bool hasUnpairedSurrogate(QStringView text) {
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text[i];
    if (c.isHighSurrogate()) {
      if (i + 1 < n && text[i + 1].isLowSurrogate()) {
        ++i;
        continue;
      }
      return true;
    }
    if (c.isLowSurrogate()) return true;
  }
  return false;
}

// Every match, left to right and not overlapping, replaced by what `f` gives.
template <typename F>
QString replaceEachGlobally(const QString& text, const QRegularExpression& re, F&& f) {
  QRegularExpressionMatchIterator it = re.globalMatch(text);
  if (!it.hasNext()) return text;
  QString out;
  out.reserve(text.size());
  qsizetype copied = 0;
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out += QStringView(text).mid(copied, m.capturedStart(0) - copied);
    out += f(m);
    copied = m.capturedEnd(0);
  }
  out += QStringView(text).mid(copied);
  return out;
}

// Every match, left to right and not overlapping, replaced by what `f` gives.
// Each search goes on where the last match ended, as a global match does;
// the text was checked for unpaired surrogates on the way in, so no search
// checks it again. A rule that matched empty text would need a global
// match's care for empty matches: such a text takes the global match.
template <typename F>
QString replaceEach(const QString& text, const QRegularExpression& re, F&& f) {
  const auto search = [&](qsizetype from) {
    return re.match(text, from, QRegularExpression::NormalMatch, kSubjectAlreadyChecked);
  };
  QRegularExpressionMatch m = search(0);
  if (!m.hasMatch()) return text;
  QString out;
  out.reserve(text.size());
  qsizetype copied = 0;
  while (m.hasMatch()) {
    if (m.capturedLength(0) == 0) return replaceEachGlobally(text, re, f);
    out += QStringView(text).mid(copied, m.capturedStart(0) - copied);
    out += f(m);
    copied = m.capturedEnd(0);
    m = search(copied);
  }
  out += QStringView(text).mid(copied);
  return out;
}

QString replaceAllWith(const QString& text, const QRegularExpression& re, const QString& with) {
  return replaceEach(text, re, [&](const QRegularExpressionMatch&) { return with; });
}

// Group 1 stays, the rest of the match becomes `with`.
QString keepPrefix(const QString& text, const QRegularExpression& re, const QString& with) {
  return replaceEach(text, re,
                     [&](const QRegularExpressionMatch& m) { return m.captured(1) + with; });
}

bool isEcmaWhiteSpace(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0 || u == 0x1680 ||
         (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F ||
         u == 0x3000 || u == 0xFEFF;
}

bool isLineTerminator(QChar c) {
  const char16_t u = c.unicode();
  return u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029;
}

// Where the line holding `from` ends: its line terminator, or the text's end.
qsizetype lineEnd(QStringView text, qsizetype from) {
  while (from < text.size() && !isLineTerminator(text[from])) ++from;
  return from;
}

bool isHexDigit(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

bool isWordCharacter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
         u == u'_';
}

// A SHA-1 or SHA-256 digest that happens to hold sixteen decimal digits in a
// row is no card number: the match lies inside a run of exactly 40 or 64
// hexadecimal characters, with no word character on either side. Anything
// longer, shorter or glued to other text may be a card number followed by
// other text, and is masked.
bool insideDigest(QStringView text, qsizetype start, qsizetype end) {
  for (qsizetype i = start; i < end; ++i) {
    if (!isHexDigit(text[i])) return false;
  }
  // No further than a digest's length: a longer run is no digest, and a
  // long hexadecimal run with many card-like stretches is read once, not
  // once per stretch.
  qsizetype from = start;
  while (from > 0 && start - from <= 64 && isHexDigit(text[from - 1])) --from;
  qsizetype to = end;
  while (to < text.size() && to - end <= 64 && isHexDigit(text[to])) ++to;
  if (to - from != 40 && to - from != 64) return false;
  if (from > 0 && isWordCharacter(text[from - 1])) return false;
  return to == text.size() || !isWordCharacter(text[to]);
}

bool looksLikeIpv6Address(QStringView candidate) {
  const qsizetype percent = candidate.indexOf(u'%');
  const QStringView address = percent >= 0 ? candidate.left(percent) : candidate;
  const bool doubleColon = address.contains(u"::");
  if (address.count(u':') < 3 && !doubleColon) return false;
  const auto parts = address.split(u':');
  if (parts.size() > 8) return false;
  bool anyEmpty = false;
  for (const QStringView part : parts) {
    if (part.isEmpty()) {
      anyEmpty = true;
      continue;
    }
    if (part.size() > 4) return false;
    for (const QChar c : part) {
      if (!isHexDigit(c)) return false;
    }
  }
  return !anyEmpty || doubleColon;
}

// --- web addresses -------------------------------------------------------

struct ParsedUrl {
  QString host;
  bool hasUserInfo = false;
  QStringList pathSegments;
  std::optional<QString> query;
};

int hexValue(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  return -1;
}

bool hasBadPercentEscape(QStringView text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') continue;
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
      return true;
    }
  }
  return false;
}

// Percent-decoded as UTF-8; nothing when the bytes are not UTF-8.
std::optional<QString> percentDecoded(QStringView text, bool plusIsSpace) {
  // Plain ASCII with nothing to decode comes back as it is.
  const bool plain = std::all_of(text.begin(), text.end(), [&](QChar c) {
    const char16_t u = c.unicode();
    return u < 0x80 && u != u'%' && !(plusIsSpace && u == u'+');
  });
  if (plain) return text.toString();
  QByteArray bytes;
  const QByteArray raw = text.toUtf8();
  for (qsizetype i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%' && i + 2 < raw.size()) {
      const int hi = hexValue(QLatin1Char(raw[i + 1]));
      const int lo = hexValue(QLatin1Char(raw[i + 2]));
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.append(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '%') {
      return std::nullopt;
    } else if (c == '+' && plusIsSpace) {
      bytes.append(' ');
    } else {
      bytes.append(c);
    }
  }
  QString out = QString::fromUtf8(bytes);
  if (out.toUtf8() != bytes) return std::nullopt;
  return out;
}

bool isHostCharacter(QChar c) {
  const char16_t u = c.unicode();
  if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')) {
    return true;
  }
  return QStringView(u"-._~!$&'()*+,;=%").contains(c) || u > 0x7F;
}

// The parts of an absolute http(s) address that the rules read; nothing
// when it is not a well-formed address.
std::optional<ParsedUrl> parseHttpUrl(QStringView url) {
  const qsizetype schemeEnd = url.indexOf(u"://");
  if (schemeEnd <= 0) return std::nullopt;
  QStringView rest = url.mid(schemeEnd + 3);
  qsizetype authorityEnd = rest.size();
  for (const char16_t stop : {u'/', u'?', u'#'}) {
    const qsizetype at = rest.indexOf(QChar(stop));
    if (at >= 0 && at < authorityEnd) authorityEnd = at;
  }
  QStringView authority = rest.left(authorityEnd);
  QStringView tail = rest.mid(authorityEnd);
  ParsedUrl out;
  const qsizetype at = authority.lastIndexOf(u'@');
  if (at >= 0) {
    out.hasUserInfo = true;
    authority = authority.mid(at + 1);
  }
  QStringView host = authority;
  if (authority.startsWith(u'[')) {
    const qsizetype close = authority.indexOf(u']');
    if (close < 0) return std::nullopt;
    host = authority.left(close + 1);
    const QStringView after = authority.mid(close + 1);
    if (!after.isEmpty() && !after.startsWith(u':')) return std::nullopt;
    for (const QChar c : after.mid(1)) {
      if (!c.isDigit() || c.unicode() > u'9') return std::nullopt;
    }
  } else {
    const qsizetype colon = authority.lastIndexOf(u':');
    if (colon >= 0) {
      host = authority.left(colon);
      for (const QChar c : authority.mid(colon + 1)) {
        if (c.unicode() < u'0' || c.unicode() > u'9') return std::nullopt;
      }
    }
    for (const QChar c : host) {
      if (!isHostCharacter(c)) return std::nullopt;
    }
  }
  if (host.isEmpty()) return std::nullopt;
  out.host = host.toString();
  const qsizetype hash = tail.indexOf(u'#');
  if (hash >= 0) tail = tail.left(hash);
  const qsizetype question = tail.indexOf(u'?');
  QStringView path = tail;
  if (question >= 0) {
    out.query = tail.mid(question + 1).toString();
    path = tail.left(question);
  }
  if (path.startsWith(u'/')) path = path.mid(1);
  if (!path.isEmpty()) {
    for (const QStringView segment : path.split(u'/')) {
      const auto decoded = percentDecoded(segment, false);
      if (!decoded) return std::nullopt;
      out.pathSegments.append(*decoded);
    }
  }
  return out;
}

bool isSubscriptionAccessUrl(const ParsedUrl& url) {
  const Patterns& p = patterns();
  const QStringList& segments = url.pathSegments;
  for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
    const QString lower = segments[i].toLower();
    if ((lower == u"sub" || lower == u"subscription") &&
        p.shortIdSegment.match(segments[i + 1]).hasMatch()) {
      return true;
    }
  }
  if (segments.size() != 1 || !p.shortIdSegment.match(segments[0]).hasMatch()) return false;
  for (const QStringView label : QStringView(url.host).split(u'.')) {
    const QString lower = label.toString().toLower();
    if (lower == u"sub" || lower == u"subscribe" || lower == u"subscription") return true;
  }
  return false;
}

bool hasCredentialLikeQuery(const ParsedUrl& url) {
  if (!url.query || url.query->isEmpty()) return false;
  for (const QStringView pair : QStringView(*url.query).split(u'&')) {
    if (pair.isEmpty()) continue;
    const qsizetype eq = pair.indexOf(u'=');
    const QStringView key = eq >= 0 ? pair.left(eq) : pair;
    const auto decoded = percentDecoded(key, true);
    if (!decoded) return true;
    if (eq >= 0 && !percentDecoded(pair.mid(eq + 1), true)) return true;
    if (credentialQueryKeys().contains(normalizedFieldName(*decoded))) return true;
  }
  return false;
}

bool isPublicPage(const ParsedUrl& url) {
  static const QString domain =
      QString::fromUtf8(build::kClientWebDomain.data(),
                        static_cast<qsizetype>(build::kClientWebDomain.size()))
          .toLower();
  if (url.host.toLower() != domain) return false;
  static const QSet<QString> pages = setOf({"help", "docs", "status", "privacy", "terms"});
  return pages.contains(url.pathSegments[0]);
}

// How long the marker that starts at `at` is ("[REDACTED", capitals and
// underscores, "]", or the activation code's "QM-[REDACTED]"); 0 when none.
qsizetype markerLengthAt(QStringView text, qsizetype at) {
  QStringView rest = text.mid(at);
  qsizetype prefix = 0;
  if (rest.startsWith(QLatin1String("QM-"))) prefix = 3;
  if (!rest.mid(prefix).startsWith(QLatin1String("[REDACTED"))) return 0;
  qsizetype p = prefix + 9;
  while (p < rest.size()) {
    const char16_t u = rest[p].unicode();
    if (!((u >= u'A' && u <= u'Z') || u == u'_')) break;
    ++p;
  }
  if (p == rest.size() || rest[p] != u']') return 0;
  return p + 1;
}

// Whether `text` ends with a whole marker.
bool endsWithMarker(QStringView text) {
  const qsizetype at = text.lastIndexOf(QLatin1String("[REDACTED"));
  return at >= 0 && markerLengthAt(text, at) == text.size() - at;
}

QString redactFieldValues(const QString& text, const QSet<QString>* onlyFields);

// Whether the field pass, which runs after this step, would mask part of
// the address's host and port (http://session:8080/..., where "session"
// reads as a sensitive name and the port as its value). The address it
// leaves no longer parses, so a second pass would mask it whole and the
// clean proof would refuse the scrubber's own output: it is masked whole at
// once instead.
bool authorityHoldsSensitivePair(QStringView url) {
  const qsizetype start = url.indexOf(u"://") + 3;
  qsizetype end = start;
  while (end < url.size() && !QStringView(u"/?#").contains(url[end])) ++end;
  const QString authority = url.mid(start, end - start).toString();
  return redactFieldValues(authority, nullptr) != authority;
}

QString redactUrl(const QString& match) {
  qsizetype end = match.size();
  // The closing bracket of a marker an earlier step wrote into the address
  // stays with it: trimmed off, it would leave an address that a second
  // pass reads differently from the first, and the clean proof would refuse
  // the scrubber's own output.
  while (end > 0 && QStringView(u".,;:!?]}").contains(match[end - 1]) &&
         !(match[end - 1] == u']' && endsWithMarker(QStringView(match).left(end)))) {
    --end;
  }
  const QStringView url = QStringView(match).left(end);
  const QStringView suffix = QStringView(match).mid(end);
  const auto replaced = [&](const char16_t* with) {
    return QString::fromUtf16(with) + suffix.toString();
  };
  if (hasBadPercentEscape(url)) return replaced(u"[REDACTED_URL]");
  const auto parsed = parseHttpUrl(url);
  if (!parsed || parsed->hasUserInfo) return replaced(u"[REDACTED_URL]");
  if (isSubscriptionAccessUrl(*parsed)) return replaced(u"[REDACTED_SUBSCRIPTION_URL]");
  if (hasCredentialLikeQuery(*parsed)) return replaced(u"[REDACTED_URL]");
  // The trailing punctuation too: the field pass reads it as a value.
  if (authorityHoldsSensitivePair(match)) return replaced(u"[REDACTED_URL]");
  if (parsed->pathSegments.size() != 1) return match;
  if (isPublicPage(*parsed)) return match;
  return replaced(u"[REDACTED_URL]");
}

QString redactCredentialBearingHttpUrls(const QString& text) {
  if (!text.contains(u"http://", Qt::CaseInsensitive) &&
      !text.contains(u"https://", Qt::CaseInsensitive)) {
    return text;
  }
  return replaceEach(text, patterns().httpUrl,
                     [](const QRegularExpressionMatch& m) { return redactUrl(m.captured(0)); });
}

// --- field-value pass ----------------------------------------------------

bool qualifies(QStringView key, const QSet<QString>* onlyFields) {
  const QString normalized = normalizedFieldName(key);
  if (!normalizedRedactedFieldNames().contains(normalized)) return false;
  return !onlyFields || onlyFields->contains(normalized);
}

// How many backslashes stand right before `at`.
qsizetype backslashesBefore(QStringView text, qsizetype at) {
  qsizetype run = 0;
  while (at - run > 0 && text[at - run - 1] == u'\\') ++run;
  return run;
}

// Where a bracketed list that opens before `from` ends (the index of its
// closing bracket), scanning as a backtracking matcher of
// (?:"[^"]*"|[^\]])*\] would: a closed quoted item is preferred over its
// characters and the first closing bracket outside an item ends the list.
// Unlike that matcher, a closed item is never read again character by
// character when no bracket follows it: the list counts as cut off. Only a
// quote that no closing quote follows is read as a character. Items in
// single quotes count as well, and an item ends only at its real closing
// quote: after an even number of backslashes when it opened unescaped, or
// after as many backslashes as opened it (a list of JSON written escaped,
// [\"a]\", \"b\"]). A bracket inside an item thus never ends the list
// early; reading further only masks more. The answer depends on the position
// alone, so it is computed once for the whole text, from the end, in linear
// time.
class ListEnds {
 public:
  explicit ListEnds(QStringView text) : text_(text) {}

  qsizetype endFrom(qsizetype from) {
    if (ends_.empty()) build();
    return ends_[static_cast<std::size_t>(from)];
  }

 private:
  // The closing quotes after the current position, for each quote kind
  // (0 double, 1 single): the nearest one after an even number of
  // backslashes, and the nearest one after each odd or even count of one or
  // more.
  struct Closers {
    qsizetype evenRun = -1;
    std::unordered_map<qsizetype, qsizetype> byRun;
  };

  void build() {
    const qsizetype n = text_.size();
    ends_.assign(static_cast<std::size_t>(n) + 1, -1);
    std::array<Closers, 2> closers;
    for (qsizetype i = n - 1; i >= 0; --i) {
      const QChar c = text_[i];
      const auto idx = static_cast<std::size_t>(i);
      if (c == u']') {
        ends_[idx] = i;
      } else if (c == u'"' || c == u'\'') {
        Closers& kind = closers[c == u'"' ? 0 : 1];
        const qsizetype run = backslashesBefore(text_, i);
        qsizetype close = kind.evenRun;
        if (run > 0) {
          const auto found = kind.byRun.find(run);
          close = found == kind.byRun.end() ? -1 : found->second;
        }
        // A closed item is never read again character by character: with
        // no bracket after it the list is cut off, and is masked to its line
        // end, not ended at a bracket inside the item.
        ends_[idx] = close >= 0 ? ends_[static_cast<std::size_t>(close) + 1] : ends_[idx + 1];
        if (run % 2 == 0) kind.evenRun = i;
        if (run > 0) kind.byRun[run] = i;
      } else {
        ends_[idx] = ends_[idx + 1];
      }
    }
  }

  QStringView text_;
  std::vector<qsizetype> ends_;
};

QString redactArrayFields(const QString& text, const QSet<QString>* onlyFields) {
  const QRegularExpression& head = patterns().arrayFieldHead;
  if (!text.contains(u'[')) return text;
  ListEnds ends(text);
  QString out;
  qsizetype copied = 0;
  qsizetype from = 0;
  bool changed = false;
  while (from < text.size()) {
    const QRegularExpressionMatch m =
        head.match(text, from, QRegularExpression::NormalMatch, kSubjectAlreadyChecked);
    if (!m.hasMatch()) break;
    const qsizetype open = m.capturedEnd(0) - 1;
    const qsizetype close = ends.endFrom(open + 1);
    const QString key = m.captured(2).isEmpty() ? m.captured(3) : m.captured(2);
    const bool masks = qualifies(key, onlyFields) &&
                       !QStringView(text).mid(open).startsWith(QLatin1String("[REDACTED"));
    if (close < 0 && !masks) {
      from = m.capturedStart(0) + 1;
      continue;
    }
    if (masks) {
      // A list cut off before its closing bracket (a truncated line) is
      // masked to the end of its line.
      const qsizetype end = close >= 0 ? close + 1 : lineEnd(text, open);
      out += QStringView(text).mid(copied, open - copied);
      out += QStringLiteral("\"[REDACTED]\"");
      copied = end;
      changed = true;
      from = end;
      continue;
    }
    // The list of a key that does not qualify may itself hold a key with a
    // list ({"items":[{"hwid":["..."]}]}), and the outer list ends at the
    // inner one's bracket: scanning goes on inside it.
    from = open + 1;
  }
  if (!changed) return text;
  out += QStringView(text).mid(copied);
  return out;
}

bool isFieldKeyCharacter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
         u == u'_' || u == u'.' || u == u'-';
}

struct NestedPair {
  qsizetype maskFrom = -1;  // where the value to mask starts; it ends with the outer value
  qsizetype resumeAt = 0;   // where the search for pairs goes on
};

// The first pair with a qualifying key inside the bare value [start, end)
// of a key that does not qualify, found as the field pattern would find it
// when run again from the value's start. Inside such a value there is no
// blank, quote, comma, brace or bracket, so a nested pair is a run of key
// characters right before ":" or "=", and its value runs to `end`: the
// value is scanned once instead of once per pair it holds. Only the value's
// last run may belong to a pair that reaches past `end` (blanks before the
// separator, or a value after it); the pattern takes over from that run.
NestedPair nestedPairIn(const QString& text, qsizetype start, qsizetype end,
                        const QSet<QString>* onlyFields) {
  qsizetype p = start;
  while (p < end) {
    if (!isFieldKeyCharacter(text[p])) {
      ++p;
      continue;
    }
    qsizetype keyEnd = p;
    while (keyEnd < end && isFieldKeyCharacter(text[keyEnd])) ++keyEnd;
    if (keyEnd == end) return {-1, p};
    const QChar separator = text[keyEnd];
    if (separator != u':' && separator != u'=') {
      p = keyEnd + 1;
      continue;
    }
    if (keyEnd + 1 == end) return {-1, p};
    if (qualifies(QStringView(text).mid(p, keyEnd - p), onlyFields)) return {keyEnd + 1, end};
    p = keyEnd + 1;
  }
  return {-1, end};
}

// Where the value that starts at `from` after an opening `quote` ends: at
// the first closing quote not escaped by a backslash. A value whose opening
// quote was itself escaped (`escapes` backslashes, as in JSON written into
// a log line as a string) ends at the first quote after as many
// backslashes, where the closing run starts; a quote with more is escaped
// inside it. A value cut off before it (a truncated line) runs to the end of
// its line.
qsizetype quotedValueEnd(QStringView text, qsizetype from, QChar quote, qsizetype escapes) {
  qsizetype i = from;
  while (i < text.size()) {
    const QChar c = text[i];
    if (isLineTerminator(c)) return i;
    if (escapes == 0) {
      if (c == quote) return i;
      if (c == u'\\' && i + 1 < text.size() && !isLineTerminator(text[i + 1])) {
        i += 2;
        continue;
      }
    } else if (c == u'\\') {
      qsizetype run = 0;
      while (i + run < text.size() && text[i + run] == u'\\') ++run;
      if (run == escapes && i + run < text.size() && text[i + run] == quote) return i;
      i += run;
      continue;
    }
    ++i;
  }
  return i;
}

// Masks the values of qualifying keys: a quoted value whole, up to its real
// closing quote; a bare value up to white space, a comma, a quote, a brace
// or a bracket. A match whose key does not qualify is not skipped whole: its
// value may itself hold a pair ("Error: access_token=..."), so scanning
// resumes where the value starts.
QString redactScalarFields(const QString& text, const QSet<QString>* onlyFields) {
  const QRegularExpression& pattern = patterns().scalarField;
  QString out;
  qsizetype copied = 0;
  qsizetype from = 0;
  bool changed = false;
  const auto mask = [&](qsizetype start, qsizetype end) {
    out += QStringView(text).mid(copied, start - copied);
    out += QString::fromUtf16(kRedacted);
    copied = end;
    changed = true;
  };
  while (from < text.size()) {
    const QRegularExpressionMatch m =
        pattern.match(text, from, QRegularExpression::NormalMatch, kSubjectAlreadyChecked);
    if (!m.hasMatch()) break;
    const QString key = m.capturedStart(2) >= 0 ? m.captured(2) : m.captured(3);
    const bool keyQualifies = qualifies(key, onlyFields);
    if (m.capturedStart(5) >= 0) {
      if (!keyQualifies) {
        const NestedPair nested =
            nestedPairIn(text, m.capturedStart(5), m.capturedEnd(5), onlyFields);
        if (nested.maskFrom >= 0) mask(nested.maskFrom, m.capturedEnd(5));
        from = nested.resumeAt;
        continue;
      }
      // A bare value never begins with a bracket, so never with a marker.
      mask(m.capturedStart(5), m.capturedEnd(5));
      from = m.capturedEnd(0);
      continue;
    }
    const qsizetype valueStart = m.capturedEnd(4);
    if (!keyQualifies) {
      from = valueStart;
      continue;
    }
    const qsizetype valueEnd =
        quotedValueEnd(text, valueStart, text[valueStart - 1], m.capturedLength(4) - 1);
    const QStringView value = QStringView(text).mid(valueStart, valueEnd - valueStart);
    if (value.isEmpty() || value.startsWith(QLatin1String("[REDACTED"))) {
      from = valueStart;
      continue;
    }
    // Scanning goes on at the closing quote, not after it: a second pass
    // skips the masked value from its start and reaches the quote as a
    // possible opening quote of a key, so the first pass must as well.
    mask(valueStart, valueEnd);
    from = valueEnd;
  }
  if (!changed) return text;
  out += QStringView(text).mid(copied);
  return out;
}

QString redactFieldValues(const QString& text, const QSet<QString>* onlyFields) {
  // Only a key that qualifies changes anything, and most lines hold none.
  if (!namesTrie(onlyFields).anyRunEndsWithName(text)) return text;
  return redactScalarFields(redactArrayFields(text, onlyFields), onlyFields);
}

QString deviceContinuityPass(const QString& text) {
  const QString out = replaceAllWith(text, patterns().continuityObject,
                                     QStringLiteral("\"continuity\":\"[REDACTED]\""));
  return redactFieldValues(out, &deviceContinuityNames());
}

bool isMarkerWordCharacter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9');
}

// Where a private-key marker that starts at `at` with "-----" and `word`
// (BEGIN or END) ends: the words after it, each after white space, hold
// PRIVATE followed by KEY, and "-----" follows the last one. Any kind of
// key (RSA, EC, DSA, OPENSSH, ENCRYPTED, ...) qualifies. -1 when it is no
// such marker. Reads only the marker's own words.
qsizetype privateKeyMarkerEnd(QStringView text, qsizetype at, QLatin1String word) {
  const QLatin1String dashes("-----");
  qsizetype p = at + dashes.size() + word.size();
  bool afterPrivate = false;
  bool privateKey = false;
  while (true) {
    const qsizetype blank = p;
    while (p < text.size() && isEcmaWhiteSpace(text[p])) ++p;
    if (p == blank) return -1;
    const qsizetype wordStart = p;
    while (p < text.size() && isMarkerWordCharacter(text[p])) ++p;
    if (p == wordStart) return -1;
    const QStringView w = text.mid(wordStart, p - wordStart);
    privateKey = privateKey || (afterPrivate && w == u"KEY");
    afterPrivate = w == u"PRIVATE";
    if (text.mid(p).startsWith(dashes)) return privateKey ? p + dashes.size() : -1;
  }
}

// Each private-key block, from a begin marker to the nearest end marker
// after it. A block with no end marker after it (a cut-off text) runs to the
// end of the text.
QString redactPrivateKeyBlocks(const QString& text) {
  const QLatin1String beginWord("BEGIN");
  const QLatin1String endWord("END");
  qsizetype begin = text.indexOf(QLatin1String("-----BEGIN"));
  if (begin < 0) return text;
  QString out;
  qsizetype copied = 0;
  while (begin >= 0) {
    const qsizetype afterBegin = privateKeyMarkerEnd(text, begin, beginWord);
    if (afterBegin < 0) {
      begin = text.indexOf(QLatin1String("-----BEGIN"), begin + 1);
      continue;
    }
    qsizetype blockEnd = -1;
    for (qsizetype end = text.indexOf(QLatin1String("-----END"), afterBegin); end >= 0;
         end = text.indexOf(QLatin1String("-----END"), end + 1)) {
      blockEnd = privateKeyMarkerEnd(text, end, endWord);
      if (blockEnd >= 0) break;
    }
    out += QStringView(text).mid(copied, begin - copied);
    out += QStringLiteral("[REDACTED_KEY]");
    if (blockEnd < 0) return out;
    copied = blockEnd;
    begin = text.indexOf(QLatin1String("-----BEGIN"), blockEnd);
  }
  if (copied == 0) return text;
  out += QStringView(text).mid(copied);
  return out;
}

// The multi-line rule ^(\s*(?:cookie|set-cookie)\s*:\s*)[^\r\n]+ without
// its cost: a pattern that starts at every line start and skips white space
// would walk a long run of blank lines once per line. A header name
// qualifies when the white space before it reaches the start of the text or
// holds a line terminator, which is exactly when some line start lies
// before it with only white space between; the white space stays as it is.
QString redactCookieHeaders(const QString& text) {
  const QRegularExpression& pattern = patterns().cookieHeader;
  QString out;
  qsizetype copied = 0;
  qsizetype from = 0;
  while (from < text.size()) {
    const QRegularExpressionMatch m =
        pattern.match(text, from, QRegularExpression::NormalMatch, kSubjectAlreadyChecked);
    if (!m.hasMatch()) break;
    const qsizetype start = m.capturedStart(0);
    qsizetype i = start;
    bool atLineStart = false;
    while (i > 0 && isEcmaWhiteSpace(text[i - 1])) {
      atLineStart = atLineStart || isLineTerminator(text[i - 1]);
      --i;
    }
    if (atLineStart || i == 0) {
      out += QStringView(text).mid(copied, start - copied);
      out += m.captured(1) + QString::fromUtf16(kRedacted);
      copied = m.capturedEnd(0);
      from = copied;
      continue;
    }
    // No header can start before the next line.
    qsizetype next = start + 1;
    while (next < text.size() && !isLineTerminator(text[next])) ++next;
    from = next;
  }
  if (copied == 0) return text;
  out += QStringView(text).mid(copied);
  return out;
}

bool endsAddress(QChar c) {
  return isEcmaWhiteSpace(c) || c == u'"' || c == u'\'' || c == u'<' || c == u'>';
}

// `span` with each run of text outside the markers an earlier step wrote
// replaced by "[REDACTED]"; the markers stay as they are.
QString maskOutsideMarkers(QStringView span) {
  QString out;
  bool inRun = false;
  for (qsizetype i = 0; i < span.size();) {
    const qsizetype marker = markerLengthAt(span, i);
    if (marker > 0) {
      out += span.mid(i, marker);
      i += marker;
      inRun = false;
      continue;
    }
    if (!inRun) out += QString::fromUtf16(kRedacted);
    inRun = true;
    ++i;
  }
  return out;
}

// Whether the "://" at `at` follows the scheme http or https as the web
// address step finds it (a word boundary before it).
bool isWebScheme(QStringView text, qsizetype at) {
  for (const qsizetype length : {4, 5}) {
    if (at < length) continue;
    const QStringView scheme = text.mid(at - length, length);
    if (scheme.compare(length == 4 ? u"http" : u"https", Qt::CaseInsensitive) != 0) continue;
    if (at == length || !isWordCharacter(text[at - length - 1])) return true;
  }
  return false;
}

// The password in the user information of an address (scheme://user:
// password@host). The user name runs from "://" to the first colon and
// holds no "/", "?", "#" or "@"; the password runs from there to the last
// "@" before the address ends (white space, a quote, "<" or ">"), so a
// password holding a raw "@" or "/" is masked whole. For web addresses
// (`web`) this runs right before the web address step, which then masks
// each such address whole, as it would on a second pass; for every other
// scheme (not `web`) it runs last in the log-line pass, so that every mask
// of an earlier step keeps its marker.
QString redactAddressPasswords(const QString& text, bool web) {
  const QLatin1String separator("://");
  qsizetype at = text.indexOf(separator);
  if (at < 0) return text;
  QString out;
  qsizetype copied = 0;
  const qsizetype n = text.size();
  while (at >= 0) {
    if (isWebScheme(text, at) != web) {
      at = text.indexOf(separator, at + 1);
      continue;
    }
    qsizetype p = at + separator.size();
    while (p < n && !endsAddress(text[p]) && !QStringView(u"/?#@:").contains(text[p])) ++p;
    if (p == n || text[p] != u':') {
      at = text.indexOf(separator, std::max(p, at + 1));
      continue;
    }
    const qsizetype passwordStart = p + 1;
    qsizetype lastAt = -1;
    qsizetype q = passwordStart;
    for (; q < n && !endsAddress(text[q]); ++q) {
      if (text[q] == u'@') lastAt = q;
    }
    // No later address before `q` can have a password either: its
    // password would have to end at an "@" before `q`.
    if (lastAt < 0) {
      at = text.indexOf(separator, q);
      continue;
    }
    const QStringView password = QStringView(text).mid(passwordStart, lastAt - passwordStart);
    const QString masked = maskOutsideMarkers(password);
    if (masked != password) {
      out += QStringView(text).mid(copied, passwordStart - copied);
      out += masked;
      copied = lastAt;
    }
    at = text.indexOf(separator, lastAt);
  }
  if (copied == 0) return text;
  out += QStringView(text).mid(copied);
  return out;
}

QString logLinePass(const QString& input) {
  const Patterns& p = patterns();
  const QString redacted = QString::fromUtf16(kRedacted);
  QString text = input;
  std::optional<TextNeeds> needs;
  // Runs `step` on the text when `wanted` says its rule can match; what the
  // text offers is read again only after a step changed it.
  const auto run = [&](auto wanted, auto step) {
    if (!needs) needs.emplace(text);
    if (!wanted(*needs)) return;
    QString next = step(text);
    if (next.constData() == text.constData() && next.size() == text.size()) return;
    text = std::move(next);
    needs.reset();
  };
  const auto always = [](const TextNeeds&) { return true; };
  const auto has = [](std::string_view word) {
    return [word](const TextNeeds& n) { return n.has(word); };
  };
  const auto keep = [&](const QRegularExpression& re, const QString& with) {
    return [&re, with](const QString& t) { return keepPrefix(t, re, with); };
  };
  const auto replace = [&](const QRegularExpression& re, const QString& with) {
    return [&re, with](const QString& t) { return replaceAllWith(t, re, with); };
  };
  run(has("continuity"), [&](const QString& t) {
    return replaceAllWith(t, p.continuityObject, QStringLiteral("\"continuity\":\"[REDACTED]\""));
  });
  run(always, [](const QString& t) { return redactFieldValues(t, &deviceContinuityNames()); });
  run(has("signed"), keep(p.signedPayload, redacted));
  run(has("bearer"), replace(p.bearer, QStringLiteral("Bearer [REDACTED]")));
  run(has("authorization"), keep(p.authorizationHeader, redacted));
  run([](const TextNeeds& n) { return n.has("external") || n.has("remnawave"); },
      keep(p.externalReference, redacted));
  run(has("cookie"), redactCookieHeaders);
  run(has("eyj"), replace(p.jwt, QStringLiteral("[REDACTED_JWT]")));
  run(has("-----begin"), redactPrivateKeyBlocks);
  run(has("key"), keep(p.wireGuardSecretKey, redacted));
  run(has("://"), replace(p.vpnUri, QStringLiteral("[REDACTED_VPN_URI]")));
  run([](const TextNeeds& n) { return n.has("/users/") || n.has("/home/") || n.has("\\users\\"); },
      keep(p.homeDirectory, QStringLiteral("[REDACTED_USER]")));
  run(has("://"), [](const QString& t) { return redactAddressPasswords(t, true); });
  run(has("http"), redactCredentialBearingHttpUrls);
  run([](const TextNeeds& n) { return n.hostPortTail(); },
      keep(p.hostPort, QStringLiteral("[REDACTED_HOST]")));
  run(has("qm-"), replace(p.activationCode, QStringLiteral("QM-[REDACTED]")));
  run([](const TextNeeds& n) { return n.uuidRun(); },
      replace(p.uuid, QStringLiteral("[REDACTED_UUID]")));
  run([](const TextNeeds& n) { return n.has('@'); },
      replace(p.email, QStringLiteral("[REDACTED_EMAIL]")));
  run([](const TextNeeds& n) { return n.cardRun(); },
      [&](const QString& t) {
        return replaceEach(t, p.cardNumber, [&](const QRegularExpressionMatch& m) {
          if (insideDigest(t, m.capturedStart(0), m.capturedEnd(0))) return m.captured(0);
          return QStringLiteral("[REDACTED_CARD]");
        });
      });
  run([](const TextNeeds& n) { return n.macRun(); },
      replace(p.macAddress, QStringLiteral("[REDACTED_MAC]")));
  const auto phoneNeeds = [](const TextNeeds& n) { return n.has('+'); };
  run(phoneNeeds, replace(p.phone, QStringLiteral("[REDACTED_PHONE]")));
  run([](const TextNeeds& n) { return n.ipv4Run(); },
      keep(p.ipv4, QStringLiteral("[REDACTED_IP]")));
  // Only a candidate with three colons or a "::" is masked.
  run([](const TextNeeds& n) { return n.ipv6Run(); },
      [&](const QString& t) {
        return replaceEach(t, p.ipv6, [](const QRegularExpressionMatch& m) {
          if (!looksLikeIpv6Address(m.capturedView(2))) return m.captured(0);
          return m.captured(1) + QStringLiteral("[REDACTED_IP]");
        });
      });
  // Masking an address can put a boundary before a number that followed it
  // ("::1+0411…"): the phone rule runs once more, so that a second pass, and
  // the clean proof, find nothing left to mask.
  run(phoneNeeds, replace(p.phone, QStringLiteral("[REDACTED_PHONE]")));
  run(has("://"), [](const QString& t) { return redactAddressPasswords(t, false); });
  return text;
}

// --- documents -----------------------------------------------------------

QString toQString(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

bool containsUnredactedSensitiveText(const QString& text) {
  return !text.isEmpty() && redactUnstructuredDiagnostics(text) != text;
}

bool containsUnredactedSensitiveKey(const QString& key) {
  if (key.isEmpty() || isPrivacyFlagKey(key)) return false;
  if (patterns().sensitiveFilenameToken.match(key).hasMatch()) return true;
  return containsUnredactedSensitiveText(key);
}

// A long list (a host's ring log holds tens of thousands of lines) is
// shared out among a few threads in chunks; each element is worked on alone,
// so the results are those of one thread working in order.
constexpr std::size_t kElementsPerChunk = 256;
constexpr unsigned kMaxThreads = 4;
thread_local bool spreadingWork = false;

// Runs `work(i)` for each i in [0, count) and tells whether any returned
// true; the first true stops the rest early. An exception from `work` is
// thrown again here once every thread has stopped.
template <typename Work>
bool anyOfSpread(std::size_t count, const Work& work) {
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t threads =
      std::min<std::size_t>({cores, kMaxThreads, count / kElementsPerChunk});
  if (spreadingWork || threads < 2) {
    for (std::size_t i = 0; i < count; ++i) {
      if (work(i)) return true;
    }
    return false;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> found{false};
  std::atomic<bool> stop{false};
  std::mutex errorMutex;
  std::exception_ptr error;
  const auto share = [&] {
    spreadingWork = true;
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t from = next.fetch_add(kElementsPerChunk, std::memory_order_relaxed);
        if (from >= count) break;
        const std::size_t to = std::min(count, from + kElementsPerChunk);
        for (std::size_t i = from; i < to; ++i) {
          if (work(i)) {
            found = true;
            stop = true;
            break;
          }
        }
      }
    } catch (...) {
      const std::lock_guard lock(errorMutex);
      if (!error) error = std::current_exception();
      stop = true;
    }
    spreadingWork = false;
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(share);
    } catch (...) {
      // No thread to be had (or no memory for one): fewer hands do the
      // work, and the threads already started are joined below.
      break;
    }
  }
  share();
  for (std::thread& helper : helpers) helper.join();
  if (error) std::rethrow_exception(error);
  return found;
}

// Deeper than any document the clean proof accepts, so nothing lost here
// could have been exported; the bound keeps the walk's stack small.
constexpr int kMaxMaskDepth = 64;

json redactValue(const json& value, int depth) {
  if (depth > kMaxMaskDepth && (value.is_object() || value.is_array())) {
    return json(std::string("[REDACTED]"));
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const QString key = toQString(it.key());
      if (isDiagnosticsRedactedFieldName(key)) {
        out[it.key()] = "[REDACTED]";
      } else if (containsUnredactedSensitiveKey(key)) {
        out["[REDACTED]"] = redactValue(it.value(), depth + 1);
      } else {
        out[it.key()] = redactValue(it.value(), depth + 1);
      }
    }
    return out;
  }
  if (value.is_array()) {
    const json::array_t& in = value.get_ref<const json::array_t&>();
    json::array_t out(in.size());
    anyOfSpread(in.size(), [&](std::size_t i) {
      out[i] = redactValue(in[i], depth + 1);
      return false;
    });
    return json(std::move(out));
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    const QString text = toQString(s);
    const QString redacted = redactUnstructuredDiagnostics(text);
    if (redacted == text) return value;
    return json(redacted.toStdString());
  }
  return value;
}

struct WalkState {
  std::unordered_set<const json*> visited;
  int count = 0;
  bool overflow = false;

  bool visit(const json& container) {
    if (!visited.insert(&container).second) return false;
    ++count;
    if (count > 5000) {
      overflow = true;
      return false;
    }
    return true;
  }
};

bool hasUnredacted(const json& value, int depth, WalkState& state) {
  if (depth >= 33) return true;
  if (value.is_null()) return false;
  if (value.is_object()) {
    if (!state.visit(value)) return state.overflow;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const QString key = toQString(it.key());
      if (isDiagnosticsRedactedFieldName(key)) {
        const json& v = it.value();
        if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>() == "[REDACTED]")) {
          continue;
        }
        return true;
      }
      if (!key.isEmpty() && !isPrivacyFlagKey(key) &&
          (patterns().sensitiveFilenameToken.match(key).hasMatch() ||
           containsUnredactedSensitiveText(key))) {
        return true;
      }
      if (hasUnredacted(it.value(), depth + 1, state)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    if (!state.visit(value)) return state.overflow;
    const json::array_t& elements = value.get_ref<const json::array_t&>();
    // Strings and numbers leave the walk's count alone, so a list of them
    // alone may be read in any order.
    const bool flat =
        depth + 1 < 33 && std::none_of(elements.begin(), elements.end(),
                                       [](const json& element) { return element.is_structured(); });
    if (flat) {
      return anyOfSpread(elements.size(), [&](std::size_t i) {
        return elements[i].is_string() && containsUnredactedSensitiveText(
                                              toQString(elements[i].get_ref<const std::string&>()));
      });
    }
    for (const json& element : elements) {
      if (hasUnredacted(element, depth + 1, state)) return true;
    }
    return false;
  }
  if (value.is_string()) {
    return containsUnredactedSensitiveText(toQString(value.get_ref<const std::string&>()));
  }
  return false;
}

}  // namespace

bool isDiagnosticsRedactedFieldName(QStringView name) {
  return normalizedRedactedFieldNames().contains(normalizedFieldName(name));
}

QString redactDeviceContinuity(const QString& text) {
  if (hasUnpairedSurrogate(text)) return QString::fromUtf16(kRedacted);
  return deviceContinuityPass(text);
}

QString redactLogLine(const QString& text) {
  if (hasUnpairedSurrogate(text)) return QString::fromUtf16(kRedacted);
  return logLinePass(text);
}

QString redactUnstructuredDiagnostics(const QString& text) {
  if (hasUnpairedSurrogate(text)) return QString::fromUtf16(kRedacted);
  return redactFieldValues(logLinePass(text), nullptr);
}

json redactHostDiagnostics(const json& document) {
  return redactValue(document, 0);
}

bool diagnosticsHasUnredactedSensitiveFields(const json& value) {
  WalkState state;
  return hasUnredacted(value, 0, state);
}

}  // namespace qm::client::diagnostics
