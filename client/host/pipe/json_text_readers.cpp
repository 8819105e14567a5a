/*
 * Pulls single member values out of JSON text by searching for the quoted name and scanning
 * forward from the match; no state is kept between calls. The string reader decodes escapes, while
 * the raw reader cuts out the value's text and sends a string through the decoder and then the
 * escaper. The bool and integer readers build on the raw reader, trim its result and check all of
 * it, so a partly valid value is absent. Callers that build JSON use the escaper directly.
 */
#include "client/host/pipe/json_text_readers.hpp"

namespace qm::host {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at text[pos]; -1 when they are not all there.
long ReadHex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return -1;
  long v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    int d = HexValue(text[pos + i]);
    if (d < 0) return -1;
    // For "00e9" v runs 0, 0, 14, 233.
    v = v * 16 + d;
  }
  return v;
}

// The lead byte's high bits give the sequence length and each later byte carries six bits: 0x20AC
// becomes E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Wider than JSON's own whitespace: vertical tab and form feed before a value are skipped too.
bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result views the caller's bytes, so the string behind it must outlive it.
std::string_view TrimValue(std::string_view v) {
  auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && trimmed(v.front())) v.remove_prefix(1);
  while (!v.empty() && trimmed(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<std::string> ReadJsonStringField(std::string_view text, std::string_view name) {
  std::string pattern;
  pattern.reserve(name.size() + 4);
  pattern.push_back('"');
  // The name is matched byte for byte, so it must be given as it is spelled in the text, escapes
  // included.
  pattern.append(name);
  // Including the opening quote means only a string value matches, and the scan starts on its
  // first character.
  pattern.append("\":\"");
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  std::string value;
  std::size_t i = at + pattern.size();
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return value;
    if (c != '\\') {
      value.push_back(c);
      ++i;
      continue;
    }
    // A backslash as the last byte leaves the string unterminated.
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case 'b': value.push_back('\b'); break;
      case 'f': value.push_back('\f'); break;
      case 'n': value.push_back('\n'); break;
      case 'r': value.push_back('\r'); break;
      case 't': value.push_back('\t'); break;
      case 'u': {
        const long unit = ReadHex4(text, i);
        if (unit < 0) {
          // Not four hex digits: the 'u' stands for itself.
          value.push_back('u');
          break;
        }
        i += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        // A high surrogate needs a second escape to form one code point: D83D then DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If no low surrogate follows, i stays put and
        // the next pass decodes whatever is there by itself.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i] == '\\' &&
            text[i + 1] == 'u') {
          const long low = ReadHex4(text, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            i += 6;
          }
        }
        AppendUtf8(value, cp);
        break;
      }
      // Covers the escaped quote, backslash and slash; an unknown escape also yields its own
      // character.
      default: value.push_back(e); break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ReadJsonRawField(std::string_view text, std::string_view name) {
  std::string pattern;
  pattern.reserve(name.size() + 3);
  pattern.push_back('"');
  pattern.append(name);
  pattern.append("\":");
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + pattern.size();
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i >= text.size()) return std::nullopt;
  const char first = text[i];
  if (first == '"') {
    auto s = ReadJsonStringField(text, name);
    if (!s) return std::nullopt;
    return "\"" + EscapeJsonString(*s) + "\"";
  }
  if (first == '{' || first == '[') {
    bool inString = false;
    // Braces and brackets share one counter, and their kinds are not matched. The first character
    // raises it to 1, so it cannot drop below zero before the return.
    std::size_t depth = 0;
    for (std::size_t j = i; j < text.size(); ++j) {
      const char c = text[j];
      if (inString) {
        if (c == '\\') {
          // Steps over the escaped character, so an escaped quote does not end the string.
          ++j;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return std::string(text.substr(i, j - i + 1));
      }
    }
    return std::nullopt;
  }
  // A bare value runs to a comma, a closing brace or the end of the text. It may be empty or keep
  // trailing spaces, which is why the typed readers trim it.
  std::size_t end = i;
  while (end < text.size() && text[end] != ',' && text[end] != '}') ++end;
  return std::string(text.substr(i, end - i));
}

std::optional<bool> ReadJsonBoolField(std::string_view text, std::string_view name) {
  auto raw = ReadJsonRawField(text, name);
  if (!raw) return std::nullopt;
  const std::string_view v = TrimValue(*raw);
  // A quoted "true" still has its quotes here and is therefore absent.
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

std::optional<std::int64_t> ReadJsonInt64Field(std::string_view text, std::string_view name) {
  auto raw = ReadJsonRawField(text, name);
  if (!raw) return std::nullopt;
  std::string_view v = TrimValue(*raw);
  if (v.empty()) return std::nullopt;
  // Spaces inside the quotes are not trimmed, so " 5" in quotes is absent.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  bool negative = false;
  std::size_t i = 0;
  if (i < v.size() && v[i] == '-') {
    negative = true;
    ++i;
  }
  // The magnitude is gathered unsigned and checked against the limit of its
  // sign before each digit is added, so no value wraps.
  constexpr std::uint64_t kMaxPositive = 9223372036854775807ULL;
  const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  std::uint64_t magnitude = 0;
  const std::size_t digitsStart = i;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    const std::uint64_t d = static_cast<std::uint64_t>(v[i] - '0');
    // With 922337203685477580 gathered, a final 8 gives (limit - 8) / 10 = 922337203685477579 for
    // a positive number and is refused; the negative limit is one higher and lets it through.
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  // Refuses a lone minus sign and anything left after the digits, such as 12.5 or 1e3.
  if (i == digitsStart || i != v.size()) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // This magnitude does not fit a positive int64, so it cannot be cast and negated like the
  // others.
  if (magnitude == kMaxPositive + 1) return INT64_MIN;
  return -static_cast<std::int64_t>(magnitude);
}

std::string EscapeJsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test;
    // unsigned, they are copied through and UTF-8 stays intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

}  // namespace qm::host
