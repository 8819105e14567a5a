/*
 * Rewrites an ECMAScript pattern as text and hands the result to QRegularExpression. The
 * translation is a single left-to-right pass: `run()` looks at the character at `i_`, and each
 * branch writes its output and moves `i_` past what it consumed. `inClass_` records whether the
 * position is inside `[...]`, because white space and letters are spelled differently there.
 */
#include "client/core/ecma_pattern.hpp"

#include <QString>

#include <algorithm>

#include "client/core/unicode_text.hpp"

namespace qm::client {
namespace {

// White space of ECMAScript's `\s`, as the contents of a class.
constexpr QStringView kEcmaSpaceClass =
    u"\\t-\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
    u"\\x{FEFF}";

// Returns anything but an ASCII letter unchanged.
QChar otherAsciiCase(QChar c) {
  const char16_t u = c.unicode();
  if (isAsciiLower(u)) return QChar(static_cast<char16_t>(u - u'a' + u'A'));
  if (isAsciiUpper(u)) return QChar(static_cast<char16_t>(u - u'A' + u'a'));
  return c;
}

// The pattern rewritten for the engine: escapes kept, `\s` and `\S` spelled
// out and, with `foldAscii`, each ASCII letter written as both its cases.
class EcmaTranslation {
 public:
  EcmaTranslation(QStringView pattern, bool foldAscii) : pattern_(pattern), foldAscii_(foldAscii) {
    out_.reserve(pattern.size() * 2);
  }

  QString run() && {
    while (i_ < pattern_.size()) {
      const QChar c = pattern_[i_];
      // A backslash that ends the pattern has no partner to read, so it falls through and is
      // copied as it stands.
      if (c == u'\\' && i_ + 1 < pattern_.size()) {
        escape(pattern_[i_ + 1]);
      } else if (c == u'[' && !inClass_) {
        openClass();
      } else if (c == u']' && inClass_) {
        inClass_ = false;
        out_ += c;
        ++i_;
      } else if (foldAscii_ && isAsciiAlpha(c.unicode())) {
        letter(c);
      } else {
        out_ += c;
        ++i_;
      }
    }
    return std::move(out_);
  }

 private:
  // Consumes the backslash and its partner together, so an escaped `\]` or `\[` does not change
  // `inClass_` and the letter of `\b` or `\d` is not folded. Inside a class `\s` adds only its
  // ranges, since the brackets are already open.
  void escape(QChar next) {
    if (next == u's') {
      if (!inClass_) out_ += u'[';
      out_ += kEcmaSpaceClass;
      if (!inClass_) out_ += u']';
    } else if (next == u'S' && !inClass_) {
      out_ += QStringLiteral("[^");
      out_ += kEcmaSpaceClass;
      out_ += u']';
    } else if (next == u'x') {
      hexEscape();
      return;
    } else {
      out_ += pattern_[i_];
      out_ += next;
    }
    i_ += 2;
  }

  // A hexadecimal escape is copied whole so its digits are not folded.
  void hexEscape() {
    // Covers both forms: `\x41` is four characters, while `\x{2028}` runs to its closing brace. A
    // truncated escape can put `end` past the pattern, hence the clamp below.
    qsizetype end = i_ + 2;
    if (end < pattern_.size() && pattern_[end] == u'{') {
      while (end < pattern_.size() && pattern_[end] != u'}') ++end;
      ++end;
    } else {
      end += 2;
    }
    end = std::min(end, pattern_.size());
    out_ += pattern_.mid(i_, end - i_);
    i_ = end;
  }

  void openClass() {
    inClass_ = true;
    out_ += u'[';
    if (i_ + 1 < pattern_.size() && pattern_[i_ + 1] == u'^') {
      out_ += u'^';
      ++i_;
    }
    ++i_;
  }

  // Outside a class `k` becomes `[kK]`; inside one the brackets are already there, so only `kK` is
  // added.
  void letter(QChar c) {
    if (!inClass_) {
      out_ += u'[';
      out_ += c;
      out_ += otherAsciiCase(c);
      out_ += u']';
      ++i_;
      return;
    }
    // A range between two letters is doubled as a whole, so `a-f` becomes `a-fA-F`. Doubling each
    // end separately would give `aA-fF`, a different range.
    if (i_ + 2 < pattern_.size() && pattern_[i_ + 1] == u'-' &&
        isAsciiAlpha(pattern_[i_ + 2].unicode())) {
      const QChar last = pattern_[i_ + 2];
      out_ += c;
      out_ += u'-';
      out_ += last;
      out_ += otherAsciiCase(c);
      out_ += u'-';
      out_ += otherAsciiCase(last);
      i_ += 3;
      return;
    }
    out_ += c;
    out_ += otherAsciiCase(c);
    ++i_;
  }

  QStringView pattern_;
  bool foldAscii_;
  QString out_;
  qsizetype i_ = 0;
  bool inClass_ = false;
};

}  // namespace

// Only `asciiFolded` changes letters in the text; the other two modes differ just in the engine
// option. A malformed pattern is not reported here: the returned expression's `isValid()` tells.
QRegularExpression compileEcmaPattern(QStringView pattern, EcmaCase letterCase) {
  const QRegularExpression::PatternOptions options = letterCase == EcmaCase::engineFolded
                                                         ? QRegularExpression::CaseInsensitiveOption
                                                         : QRegularExpression::NoPatternOption;
  QRegularExpression re(EcmaTranslation(pattern, letterCase == EcmaCase::asciiFolded).run(),
                        options);
  // Compiles now, so the cost does not fall on the first match.
  re.optimize();
  return re;
}

}  // namespace qm::client
