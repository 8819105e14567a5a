#include "client/core/unicode_text.hpp"

#include "common/text/text.hpp"

namespace qm::client {

int hexDigitValue(char16_t c) noexcept {
  // Narrowing a non-ASCII unit would alias it onto an ASCII digit.
  return c < 0x80 ? text::hexDigitValue(static_cast<char>(c)) : -1;
}

bool isTrimSpace(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

QString trimUnicode(QStringView s) {
  // Every trim character is in the Basic Multilingual Plane, so a surrogate
  // is never trimmed and the text can be walked in code units.
  qsizetype begin = 0;
  qsizetype end = s.size();
  while (begin < end && isTrimSpace(s[begin].unicode())) ++begin;
  while (end > begin && isTrimSpace(s[end - 1].unicode())) --end;
  return s.mid(begin, end - begin).toString();
}

bool isBlankUnicode(QStringView s) noexcept {
  for (QChar c : s) {
    if (!isTrimSpace(c.unicode())) return false;
  }
  return true;
}

bool hasControlCharacter(QStringView s) noexcept {
  for (QChar c : s) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
  }
  return false;
}

bool hasSpaceOrControl(QStringView s) noexcept {
  for (QChar c : s) {
    char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7F || isTrimSpace(u)) return true;
  }
  return false;
}

QString toLowerAscii(QStringView s) {
  QString out = s.toString();
  for (QChar& c : out) {
    if (isAsciiUpper(c.unicode())) c = QChar(c.unicode() + 0x20);
  }
  return out;
}

}  // namespace qm::client
