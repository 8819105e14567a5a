/*
 * Text helpers over UTF-8 strings: quoting for messages, durations, decoding, case mapping,
 * normalization, splitting and host names. Code that walks characters relies on decodeRune, which
 * reports an invalid byte as U+FFFD with length 1; a U+FFFD really present in the text has length
 * 3, so callers test both fields to tell them apart. Full case mapping and NFC go to ICU as UTF-16
 * and come back through toUtf16 and fromUtf16, which turns invalid bytes into U+FFFD for good. The
 * ASCII variants work on single bytes and leave all others as they are.
 */
#include "common/text/text.hpp"

#include <idn2.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <memory>

namespace qm::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kReplacement = 0xFFFD;

void appendHexByte(std::string& out, unsigned char b) {
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// UTF-16 text for ICU, each invalid byte becoming U+FFFD.
std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  // One unit per byte is an upper bound: even a four-byte character needs only two units.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    i += d.length;
    if (d.rune >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its top ten bits are 0x3D and its low ten 0x200, giving the
      // pair D83D DE00.
      const char32_t v = d.rune - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(d.rune);
    }
  }
  return out;
}

std::string fromUtf16(const char16_t* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    // The bound on i + 1 comes before the reads of the next unit, so a high surrogate at the very
    // end counts as a lone one.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // a lone surrogate cannot be written as UTF-8
    }
    appendUtf8(out, c);
  }
  return out;
}

// Runs an ICU case mapping function (which reports the needed size when the
// buffer is too small) over UTF-16 text.
template <class Fn>
std::string mapCase(std::string_view s, Fn fn) {
  const std::u16string in = toUtf16(s);
  // The spare units cover a mapping that lengthens short text a little, such as ß to SS; greater
  // growth takes the second attempt.
  std::u16string out(in.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt, because ICU functions do nothing when handed a status that already
    // holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = fn(out.data(), static_cast<int32_t>(out.size()), in.data(),
                         static_cast<int32_t>(in.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // n is the full size needed. The retry fits exactly, without room for a terminator, which
      // ICU reports as a warning and not as a failure.
      out.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    // On failure the text comes back with its case unchanged, only its invalid bytes replaced.
    if (U_FAILURE(status)) return replaceInvalidUtf8(s);
    return fromUtf16(out.data(), static_cast<std::size_t>(n));
  }
  return replaceInvalidUtf8(s);
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// ---- Message formatting -----------------------------------------------------

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    const char32_t r = d.rune;
    if (r == kReplacement && d.length == 1) {
      out += "\\x";
      // The byte is taken from the input, since r holds only the replacement character by now.
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.substr(i, d.length));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHexByte(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
          }
      }
    }
    i += d.length;
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros (and a bare point)
// dropped, in front of the text built so far.
std::string withFraction(std::uint64_t v, int prec) {
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    // Digits arrive lowest first, so zeros met before any other digit are the trailing ones. With
    // prec 3, 1500 yields 0, 0, 5 and ends as "1.5", while 1001 keeps its inner zeros as "1.001".
    printed = printed || digit != '0';
    if (printed) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (printed) out += '.' + frac;
  return out;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Negating through the unsigned type keeps the most negative value exact.
  const std::uint64_t u =
      negative ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = withFraction(u, 3) + "µs";
    } else {
      out = withFraction(u, 6) + "ms";
    }
  } else {
    std::uint64_t secs = u / 1'000'000'000;
    // Puts the seconds within the minute back in front of the nanoseconds, so that one call prints
    // both. For 90.5 s that is 500,000,000 + 30 * 1,000,000,000, printed as "30.5" after "1m".
    const std::string seconds = withFraction(u % 1'000'000'000 + (secs % 60) * 1'000'000'000, 9);
    const std::uint64_t mins = secs / 60;
    if (mins > 0) {
      const std::uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h";
      // Minutes are written whenever hours are, even when zero: one hour is "1h0m0s".
      out += std::to_string(mins % 60) + "m";
    }
    out += seconds + "s";
  }
  return negative ? "-" + out : out;
}

// ---- UTF-8 ------------------------------------------------------------------

DecodedRune decodeRune(std::string_view s, std::size_t i) {
  // The caller must pass i < s.size(); the index is not checked here.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Every failure consumes a single byte, so callers always advance and a cut sequence gives one
  // replacement for each of its bytes.
  const DecodedRune bad{kReplacement, 1};
  std::size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only start overlong forms, so they fall through to bad, as continuation bytes
  // without a lead do.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return bad;
  }
  // The last byte needed sits at i + need. For "a\xe2\x82" at i = 1, need is 2 and 3 >= 3, so the
  // sequence is cut.
  if (i + need >= s.size()) return bad;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return bad;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    if (d.rune == kReplacement && d.length == 1) return false;
    i += d.length;
  }
  return true;
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    if (d.rune == kReplacement && d.length == 1) {
      // One bad byte grows to three here, so the result can be longer than the input.
      appendUtf8(out, kReplacement);
    } else {
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

void appendUtf8(std::string& out, char32_t r) {
  // Surrogates and values past the Unicode range have no UTF-8 form; replacing them first keeps
  // the output valid for any r.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).length;
  return n;
}

std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    // An invalid byte counts as one unit, so the result matches the length of what toUtf16 builds.
    n += d.rune >= 0x10000 ? 2 : 1;
    i += d.length;
  }
  return n;
}

// ---- Unicode classification and transforms ------------------------------------

bool isSpace(char32_t r) {
  if (r < 0x80) return isAsciiSpace(static_cast<char>(r));
  return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE);
}

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Letters, marks, numbers, punctuation and symbols print. Separators, controls, format,
  // private-use and unassigned code points reach the default. U+FFFD is a symbol, so quote leaves
  // a real one alone.
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::string trimSpace(std::string_view s) {
  // One forward pass: the text runs from the first rune that is not white
  // space to the end of the last such rune (an invalid byte is not space).
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    const bool space = !(d.length == 1 && d.rune == kReplacement) && isSpace(d.rune);
    if (!space) {
      // s.size() means that no text has been seen yet, as no rune can start there.
      if (begin == s.size()) begin = i;
      end = i + d.length;
    }
    i += d.length;
  }
  if (begin == s.size()) return {};
  return std::string(s.substr(begin, end - begin));
}

std::string trimAsciiSpace(std::string_view s) {
  // Trimming by bytes cannot cut a character, since ASCII values never occur inside a multi-byte
  // UTF-8 sequence.
  std::size_t begin = 0, end = s.size();
  while (begin < end && isAsciiSpace(s[begin])) ++begin;
  while (end > begin && isAsciiSpace(s[end - 1])) --end;
  return std::string(s.substr(begin, end - begin));
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  // ASCII mapping never changes the length, so differing sizes settle the answer before any copy
  // is made.
  return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

std::string toLower(std::string_view s) {
  return mapCase(s, [](UChar* dest, int32_t cap, const UChar* src, int32_t len, UErrorCode* st) {
    // The empty locale is ICU's root locale, which keeps the result independent of the machine's
    // settings: "I" gives "i" under a Turkish locale too.
    return u_strToLower(dest, cap, src, len, "", st);
  });
}

std::string toUpper(std::string_view s) {
  return mapCase(s, [](UChar* dest, int32_t cap, const UChar* src, int32_t len, UErrorCode* st) {
    return u_strToUpper(dest, cap, src, len, "", st);
  });
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune x = decodeRune(a, i);
    const DecodedRune y = decodeRune(b, j);
    // Each side advances by its own length, because equal letters may differ in size: the Kelvin
    // sign takes three bytes and matches the one-byte "k".
    i += x.length;
    j += y.length;
    if (x.rune == y.rune) continue;
    if (u_foldCase(static_cast<UChar32>(x.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(y.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Both sides must be used up, or a prefix such as "abc" would equal "abcd".
  return i == a.size() && j == b.size();
}

std::string toNFC(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return replaceInvalidUtf8(s);
  const std::u16string in = toUtf16(s);
  // This constructor refers to the buffer of in without copying it, so in has to outlive src. The
  // false says that the text need not be NUL-terminated.
  const icu::UnicodeString src(false, in.data(), static_cast<int32_t>(in.size()));
  const icu::UnicodeString out = nfc->normalize(src, status);
  if (U_FAILURE(status)) return replaceInvalidUtf8(s);
  return fromUtf16(out.getBuffer(), static_cast<std::size_t>(out.length()));
}

bool isBlank(std::string_view s) {
  return trimSpace(s).empty();
}

// ---- Small conveniences ----------------------------------------------------------

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator would match at start again and again, and the loop below would never move
  // on.
  if (sep.empty()) {
    // No separator: one part per character (an invalid byte is a part).
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = decodeRune(s, i).length;
      parts.emplace_back(s.substr(i, n));
      i += n;
    }
    return parts;
  }
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(sep, start)) != std::string_view::npos;
       start = at + sep.size()) {
    parts.emplace_back(s.substr(start, at - start));
  }
  // The rest after the last separator is added even when empty, so "" gives one empty part and
  // "a," gives "a" and "".
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

int hexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- IDNA ---------------------------------------------------------------------

Result<std::string> idnaToAscii(std::string_view host) {
  const auto refuse = [&](std::string_view why) {
    return fail(errorf("invalid host name {}: {}", quote(host), why));
  };
  // The library gets a C string and would read the name only up to the first NUL.
  if (host.find('\0') != std::string_view::npos) return refuse("contains a NUL byte");
  if (!isValidUtf8(host)) return refuse("not valid UTF-8");
  // The library's STD3 mode silently drops the characters the rules forbid
  // ("a_b" would become "ab"), so the mapping runs without it and the rules
  // are applied to the mapped result instead, where they refuse.
  const std::string input(host);
  char* mapped = nullptr;
  // The non-transitional mapping lowers case and keeps ß: "BÜCHER.Example" gives
  // "xn--bcher-kva.example" and "faß.de" gives "xn--fa-hia.de".
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                                reinterpret_cast<uint8_t**>(&mapped), IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return refuse(idn2_strerror(rc));
  // The library allocated the result; owning it here frees it on the refusal below as well.
  const std::unique_ptr<char, decltype(&idn2_free)> owned(mapped, &idn2_free);
  std::string out(mapped);
  for (const char c : out) {
    // Capitals need no place in this set, as the mapping has already lowered them. Dots pass
    // without a look at the labels between them, so "a..b" is accepted.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return refuse("contains a character outside letters, digits, '-' and '.'");
  }
  return out;
}

}  // namespace qm::text
