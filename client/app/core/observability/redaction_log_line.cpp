// The scrubber's log-line pass: private key blocks, cookie headers, IP
// addresses and the other free-text secrets a log line may carry.

#include "client/app/core/observability/redaction.hpp"
#include "client/app/core/observability/redaction_rules.hpp"

#include <QVarLengthArray>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::client::diagnostics::redaction {
namespace {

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

bool isHexDigit(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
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

}  // namespace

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
}  // namespace qm::client::diagnostics::redaction
