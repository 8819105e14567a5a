#include "client/app/features/onboarding/domain/setup_text_rules.hpp"

#include <QByteArray>
#include <QStringDecoder>

#include "client/core/unicode_text.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::onboarding {
namespace {

// White space of the script language's `\s`, as the contents of a class.
constexpr QStringView kScriptSpaceClass =
    u"\\t-\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
    u"\\x{FEFF}";

QChar otherAsciiCase(QChar c) {
  const char16_t u = c.unicode();
  if (isAsciiLower(u)) return QChar(static_cast<char16_t>(u - u'a' + u'A'));
  if (isAsciiUpper(u)) return QChar(static_cast<char16_t>(u - u'A' + u'a'));
  return c;
}

}  // namespace

QRegularExpression compileSetupPattern(QStringView pattern, bool ignoreCase) {
  QString out;
  out.reserve(pattern.size() * 2);
  bool inClass = false;
  qsizetype i = 0;
  while (i < pattern.size()) {
    const QChar c = pattern[i];
    if (c == u'\\' && i + 1 < pattern.size()) {
      const QChar next = pattern[i + 1];
      if (next == u's') {
        if (!inClass) out += u'[';
        out += kScriptSpaceClass;
        if (!inClass) out += u']';
      } else if (next == u'S' && !inClass) {
        out += QStringLiteral("[^");
        out += kScriptSpaceClass;
        out += u']';
      } else if (next == u'x') {
        // A hexadecimal escape is copied whole so its digits are not folded.
        qsizetype end = i + 2;
        if (end < pattern.size() && pattern[end] == u'{') {
          while (end < pattern.size() && pattern[end] != u'}') ++end;
          ++end;
        } else {
          end += 2;
        }
        end = std::min(end, pattern.size());
        out += pattern.mid(i, end - i);
        i = end;
        continue;
      } else {
        out += c;
        out += next;
      }
      i += 2;
      continue;
    }
    if (c == u'[' && !inClass) {
      inClass = true;
      out += c;
      if (i + 1 < pattern.size() && pattern[i + 1] == u'^') {
        out += u'^';
        ++i;
      }
      ++i;
      continue;
    }
    if (c == u']' && inClass) {
      inClass = false;
      out += c;
      ++i;
      continue;
    }
    if (ignoreCase && isAsciiAlpha(c.unicode())) {
      if (inClass) {
        if (i + 2 < pattern.size() && pattern[i + 1] == u'-' &&
            isAsciiAlpha(pattern[i + 2].unicode())) {
          out += c;
          out += u'-';
          out += pattern[i + 2];
          out += otherAsciiCase(c);
          out += u'-';
          out += otherAsciiCase(pattern[i + 2]);
          i += 3;
          continue;
        }
        out += c;
        out += otherAsciiCase(c);
      } else {
        out += u'[';
        out += c;
        out += otherAsciiCase(c);
        out += u']';
      }
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  QRegularExpression re(out);
  re.optimize();
  return re;
}

std::optional<QString> decodeSetupComponent(QStringView text, bool plusAsSpace) {
  QByteArray bytes;
  bytes.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c > 0x7F) return std::nullopt;
    if (c == u'%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexDigitValue(text[i + 1].unicode());
      const int lo = hexDigitValue(text[i + 2].unicode());
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == u'+' && plusAsSpace) {
      bytes += ' ';
    } else {
      bytes += static_cast<char>(c);
    }
  }
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  QString decoded = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return decoded;
}

QString withWellFormedSurrogates(QStringView text) {
  QString out = text.toString();
  for (qsizetype i = 0; i < out.size(); ++i) {
    const QChar c = out[i];
    if (c.isHighSurrogate() && i + 1 < out.size() && out[i + 1].isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      out[i] = QChar::ReplacementCharacter;
    }
  }
  return out;
}

QString buildWebHost() {
  const std::string_view domain = qm::build::kClientWebDomain;
  return toLowerAscii(
      trimUnicode(QString::fromUtf8(domain.data(), static_cast<qsizetype>(domain.size()))));
}

}  // namespace qm::client::onboarding
