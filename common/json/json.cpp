// The reader: one pass over the text with an explicit stack of open
// containers, so the nesting cap, not the thread's stack, bounds how deep a
// document may go.
#include "common/json/json.hpp"

#include <charconv>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "common/text/text.hpp"

namespace qm::json {

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

// ---- Value -------------------------------------------------------------------

const std::string& Value::emptyString() noexcept {
  static const std::string empty;
  return empty;
}

const std::vector<Value>& Value::emptyItems() noexcept {
  static const std::vector<Value> empty;
  return empty;
}

const std::vector<Member>& Value::emptyMembers() noexcept {
  static const std::vector<Member> empty;
  return empty;
}

const Value* Value::find(std::string_view name) const noexcept {
  const auto& ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

const Value* Value::findFolded(std::string_view name) const noexcept {
  const auto& ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (qm::text::equalFold(it->name, name)) return &it->value;
  }
  return nullptr;
}

bool Value::hasDuplicate(std::string_view name) const noexcept {
  int seen = 0;
  for (const Member& m : members()) {
    if (m.name == name && ++seen > 1) return true;
  }
  return false;
}

std::optional<std::string> Value::firstDuplicateName() const {
  std::unordered_set<std::string_view> seen;
  for (const Member& m : members()) {
    if (!seen.insert(m.name).second) return m.name;
  }
  return std::nullopt;
}

namespace {

bool isIntegerLexeme(std::string_view s) noexcept {
  return s.find_first_of(".eE") == std::string_view::npos;
}

// Decimal exponent of the lexeme's leading significant digit, so that an
// out-of-range conversion can be told apart as overflow or underflow.
long magnitudeOf(std::string_view s) noexcept {
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  long intDigits = 0;
  long leadingFractionZeros = 0;
  bool seenNonZero = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0' || seenNonZero) {
      seenNonZero = true;
      ++intDigits;
    }
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (seenNonZero) continue;
      if (s[i] == '0') {
        ++leadingFractionZeros;
      } else {
        seenNonZero = true;
      }
    }
  }
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (exponent < 1'000'000'000L) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (!seenNonZero) return 0;
  return intDigits > 0 ? intDigits - 1 + exponent : -(leadingFractionZeros + 1) + exponent;
}

}  // namespace

std::optional<std::int64_t> Value::asInt64() const noexcept {
  if (kind_ != Kind::Number || !isIntegerLexeme(raw_)) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  if (ec != std::errc() || end != raw_.data() + raw_.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Value::asUint64() const noexcept {
  if (kind_ != Kind::Number || !isIntegerLexeme(raw_) || raw_.starts_with('-')) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  if (ec != std::errc() || end != raw_.data() + raw_.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::asDouble() const noexcept {
  if (kind_ != Kind::Number) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large is no number; too small rounds to zero.
    if (magnitudeOf(raw_) > 0) return std::nullopt;
    return raw_.starts_with('-') ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != raw_.data() + raw_.size()) return std::nullopt;
  return v;
}

// ---- Document ----------------------------------------------------------------

std::string_view Document::trailing() const noexcept {
  const std::string_view s = source();
  return end_ < s.size() ? s.substr(end_) : std::string_view();
}

// ---- Parser ------------------------------------------------------------------

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& opts) : s_(text), opts_(opts) {}

  // Reads the first value; on success end_ is just past it.
  bool run(Value& root) {
    skipSpace();
    if (!parseValue(root)) return false;
    end_ = pos_;
    if (!opts_.allowTrailing) {
      skipSpace();
      if (pos_ < s_.size()) {
        err_ = errorf("invalid JSON: trailing data after the value at byte {}", pos_);
        return false;
      }
    }
    return true;
  }

  std::size_t end() const noexcept { return end_; }
  Error error() const { return err_; }

  static void setDocument(Document& d, std::unique_ptr<std::string> src, Value root,
                          std::size_t end) {
    d.source_ = std::move(src);
    d.root_ = std::move(root);
    d.end_ = end;
  }

 private:
  struct Frame {
    Value value;
    std::size_t base = 0;  // where this container's children start in the scratch lists
    std::string name;      // the member whose value is being read (objects)
    std::string_view rawName;
  };

  // Children are gathered on shared scratch lists and moved into their
  // container in one exact-size step when it closes, instead of growing each
  // container's own list element by element.
  void close(Frame& f) {
    f.value.raw_ = s_.substr(f.value.offset_, pos_ - f.value.offset_);
    if (f.value.kind_ == Kind::Object) {
      const auto first = members_.begin() + static_cast<std::ptrdiff_t>(f.base);
      f.value.data_.emplace<std::vector<Member>>(std::make_move_iterator(first),
                                                 std::make_move_iterator(members_.end()));
      members_.erase(first, members_.end());
    } else {
      const auto first = items_.begin() + static_cast<std::ptrdiff_t>(f.base);
      f.value.data_.emplace<std::vector<Value>>(std::make_move_iterator(first),
                                                std::make_move_iterator(items_.end()));
      items_.erase(first, items_.end());
    }
  }

  static bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

  void skipSpace() noexcept {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  bool failEnd() {
    err_ = Error("unexpected end of JSON input");
    return false;
  }
  bool failAt(std::size_t at, std::string_view what) {
    err_ = errorf("invalid JSON at byte {}: {}", at, what);
    return false;
  }
  bool unexpected(std::size_t at) {
    if (at >= s_.size()) return failEnd();
    const auto c = static_cast<unsigned char>(s_[at]);
    if (c >= 0x20 && c < 0x7F) return failAt(at, fmt::format("unexpected character '{}'", s_[at]));
    return failAt(at, fmt::format("unexpected byte 0x{:02x}", c));
  }

  // The value starting at pos_ (white space already skipped).
  bool parseValue(Value& out) {
    std::vector<Frame> stack;
    Value done;
    for (;;) {
      // Expecting the start of a value.
      if (pos_ >= s_.size()) return failEnd();
      if (values_ >= opts_.maxValues) {
        err_ = errorf("invalid JSON: more than {} values", opts_.maxValues);
        return false;
      }
      ++values_;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= opts_.maxDepth) {
          err_ = errorf("invalid JSON: nesting deeper than {}", opts_.maxDepth);
          return false;
        }
        Frame& f = stack.emplace_back();
        f.value.kind_ = c == '{' ? Kind::Object : Kind::Array;
        f.value.offset_ = pos_;
        f.base = c == '{' ? members_.size() : items_.size();
        ++pos_;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          f.value.raw_ = s_.substr(f.value.offset_, pos_ - f.value.offset_);
          done = std::move(f.value);
          stack.pop_back();
        } else if (c == '{') {
          if (!parseMemberName(f)) return false;
          continue;
        } else {
          continue;
        }
      } else {
        done = Value();
        if (!parseScalar(done)) return false;
      }

      // A value is complete: hand it to the enclosing container, closing as
      // many containers as end here.
      for (;;) {
        if (stack.empty()) {
          out = std::move(done);
          return true;
        }
        Frame& top = stack.back();
        const bool isObject = top.value.kind_ == Kind::Object;
        if (isObject) {
          members_.push_back(Member{std::move(top.name), top.rawName, std::move(done)});
        } else {
          items_.push_back(std::move(done));
        }
        skipSpace();
        if (pos_ >= s_.size()) return failEnd();
        const char next = s_[pos_];
        if (next == ',') {
          ++pos_;
          skipSpace();
          if (isObject && !parseMemberName(top)) return false;
          break;
        }
        if (next != (isObject ? '}' : ']')) return unexpected(pos_);
        ++pos_;
        close(top);
        done = std::move(top.value);
        stack.pop_back();
      }
      skipSpace();
    }
  }

  // A member name, the colon after it and the white space before its value.
  bool parseMemberName(Frame& f) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return unexpected(pos_);
    const std::size_t start = pos_;
    f.name.clear();
    if (!parseString(f.name)) return false;
    f.rawName = s_.substr(start, pos_ - start);
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ':') return unexpected(pos_);
    ++pos_;
    skipSpace();
    return true;
  }

  bool parseScalar(Value& v) {
    const std::size_t start = pos_;
    v.offset_ = start;
    const char c = s_[pos_];
    bool ok = false;
    switch (c) {
      case '"':
        v.kind_ = Kind::String;
        ok = parseString(v.data_.emplace<std::string>());
        break;
      case 't':
        v.kind_ = Kind::Bool;
        v.bool_ = true;
        ok = parseLiteral("true");
        break;
      case 'f':
        v.kind_ = Kind::Bool;
        ok = parseLiteral("false");
        break;
      case 'n':
        v.kind_ = Kind::Null;
        ok = parseLiteral("null");
        break;
      default:
        if (c == '-' || isDigit(c)) {
          v.kind_ = Kind::Number;
          ok = parseNumber();
        } else {
          return unexpected(pos_);
        }
    }
    if (!ok) return false;
    v.raw_ = s_.substr(start, pos_ - start);
    return true;
  }

  bool parseLiteral(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return failEnd();
      if (s_[pos_ + i] != word[i]) return unexpected(pos_ + i);
    }
    pos_ += word.size();
    return true;
  }

  bool parseDigits() {
    if (pos_ >= s_.size()) return failEnd();
    if (!isDigit(s_[pos_])) return failAt(pos_, "invalid number");
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    return true;
  }

  bool parseNumber() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return failEnd();
    }
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && isDigit(s_[pos_])) return failAt(pos_, "leading zero in number");
    } else if (!parseDigits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!parseDigits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!parseDigits()) return false;
    }
    return true;
  }

  // Four hexadecimal digits at `at`; -1 when they are not there.
  long hex4(std::size_t at) const noexcept {
    if (at + 4 > s_.size()) return -1;
    long v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int h = text::hexDigitValue(s_[at + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // The \u escape whose 'u' is at pos_.
  bool parseUnicodeEscape(std::string& out) {
    for (std::size_t i = 1; i <= 4; ++i) {
      if (pos_ + i >= s_.size()) return failEnd();
      if (text::hexDigitValue(s_[pos_ + i]) < 0)
        return failAt(pos_ + i, "invalid \\u escape in string");
    }
    auto unit = static_cast<char32_t>(hex4(pos_ + 1));
    pos_ += 5;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A high surrogate joins a low one written right after it; any other
      // surrogate stands alone and reads as U+FFFD.
      if (unit < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
        const long low = hex4(pos_ + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          qm::text::appendUtf8(
              out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
          pos_ += 6;
          return true;
        }
      }
      unit = 0xFFFD;
    }
    qm::text::appendUtf8(out, unit);
    return true;
  }

  // The string starting at pos_ (the opening quote), decoded into out.
  bool parseString(std::string& out) {
    ++pos_;
    std::size_t run = pos_;  // start of bytes not yet copied
    const auto flush = [&] { out.append(s_.data() + run, pos_ - run); };
    for (;;) {
      if (pos_ >= s_.size()) return failEnd();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      if (c == '\\') {
        flush();
        ++pos_;
        if (pos_ >= s_.size()) return failEnd();
        switch (s_[pos_]) {
          case '"':
          case '\\':
          case '/':
            out.push_back(s_[pos_]);
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u':
            if (!parseUnicodeEscape(out)) return false;
            run = pos_;
            continue;
          default:
            return failAt(pos_, "invalid escape in string");
        }
        ++pos_;
        run = pos_;
        continue;
      }
      if (c < 0x20) return failAt(pos_, fmt::format("control character 0x{:02x} in string", c));
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const qm::text::DecodedRune r = qm::text::decodeRune(s_, pos_);
      if (r.length == 1) {
        flush();
        qm::text::appendUtf8(out, 0xFFFD);
        ++pos_;
        run = pos_;
        continue;
      }
      pos_ += r.length;
    }
  }

  std::string_view s_;
  ParseOptions opts_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;  // values begun so far
  std::size_t end_ = 0;
  Error err_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

Result<Document> parse(std::string text, const ParseOptions& opts) {
  auto src = std::make_unique<std::string>(std::move(text));
  Parser p(*src, opts);
  Value root;
  if (!p.run(root)) return fail(p.error());
  Document doc;
  Parser::setDocument(doc, std::move(src), std::move(root), p.end());
  return doc;
}

bool valid(std::string_view text) {
  Parser p(text, ParseOptions{});
  Value root;
  return p.run(root);
}

}  // namespace qm::json
