/*
 * Turns activation text into a form the setup gates can match: escapes become bytes and then UTF-8
 * text, broken UTF-16 is repaired, and the build's domain is normalised. The functions share no
 * state and need no order of calls.
 */
#include "client/app/features/onboarding/domain/setup_text_rules.hpp"

#include <QByteArray>
#include <QStringDecoder>

#include "client/core/ecma_pattern.hpp"
#include "client/core/unicode_text.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::onboarding {

QRegularExpression compileSetupPattern(QStringView pattern, bool ignoreCase) {
  return compileEcmaPattern(pattern, ignoreCase ? EcmaCase::asciiFolded : EcmaCase::exact);
}

std::optional<QString> decodeSetupComponent(QStringView text, bool plusAsSpace) {
  QByteArray bytes;
  bytes.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c > 0x7F) return std::nullopt;
    if (c == u'%') {
      // Both digits must lie inside the text: for "%4", i + 2 is 2, equal to the size, so nothing
      // is read past the end.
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
  // Stateless makes a sequence cut off at the end an error instead of held-over state;
  // ConvertInitialBom keeps a leading U+FEFF in the result.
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
    // A valid pair is stepped over as one; otherwise its low half would reach the next branch and
    // be replaced.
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
