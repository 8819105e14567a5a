#include "client/app/core/network/json_reading.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "client/core/errors.hpp"
#include "client/core/json_number.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/uri.hpp"

namespace qm::client::network {

QString keyText(std::string_view key) {
  return qs(key);
}

namespace {

// The name of a value's JSON kind as the integer message prints it.
QString kindName(const Json& v) {
  if (v.is_number_integer()) return QStringLiteral("integer");
  if (v.is_number_float()) return QStringLiteral("real");
  if (v.is_string()) return QStringLiteral("string");
  if (v.is_boolean()) return QStringLiteral("boolean");
  if (v.is_array()) return QStringLiteral("array");
  if (v.is_object()) return QStringLiteral("object");
  return QStringLiteral("null");
}

// The value's text in the integer message: a string without its quotes, a
// scalar as JSON writes it. A container is summarised instead of written out,
// so a hostile reply cannot make the message (or its writing) unbounded.
QString valueText(const Json& v) {
  if (v.is_string()) return qs(v.get_ref<const std::string&>());
  if (v.is_array()) return QStringLiteral("[...]");
  if (v.is_object()) return QStringLiteral("{...}");
  return qs(v.dump());
}

// True when the ISO 8601 text names its zone ("Z" or an offset). A zone can
// only follow a time, and the time starts after the first "T" or blank.
bool hasZoneDesignator(QStringView text) {
  qsizetype sep = -1;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'T' || text[i] == u' ') {
      sep = i;
      break;
    }
  }
  if (sep < 0) return false;
  for (qsizetype i = sep + 1; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c == u'Z' || c == u'z' || c == u'+' || c == u'-') return true;
  }
  return false;
}

// Reads wall-clock microseconds (as parsed without a zone) as local time.
std::optional<UtcMicros> localToUtc(UtcMicros wall) {
  const std::int64_t micros = wall.time_since_epoch().count();
  std::int64_t millis = micros / 1000;
  std::int64_t subMillis = micros % 1000;
  if (subMillis < 0) {
    subMillis += 1000;
    --millis;
  }
  const QDateTime asUtc = QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC);
  const QDateTime local(asUtc.date(), asUtc.time(), Qt::LocalTime);
  std::int64_t utcMillis = 0;
  if (local.isValid()) {
    utcMillis = local.toMSecsSinceEpoch();
  } else {
    // A wall time skipped by a clock change: read it with the offset in
    // force just before the change, as a clock that had not moved would.
    const QDateTime before = QDateTime::fromMSecsSinceEpoch(millis - 86'400'000, Qt::LocalTime);
    if (!before.isValid()) return std::nullopt;
    utcMillis = millis - static_cast<std::int64_t>(before.offsetFromUtc()) * 1000;
  }
  return UtcMicros(std::chrono::microseconds(utcMillis * 1000 + subMillis));
}

bool isTokenStart(char16_t c) noexcept {
  return isAsciiLower(c) || isAsciiDigit(c);
}
bool isTokenChar(char16_t c) noexcept {
  return isTokenStart(c) || c == u'.' || c == u'_' || c == u'-';
}

QString normalizeToken(QStringView text, const QString& label) {
  const QString value = trimUnicode(text).toLower();
  if (!matchesManifestTokenPattern(value))
    raiseFormat(label + QStringLiteral(" contains an invalid value"));
  return value;
}

}  // namespace

namespace {

// A one-pass reader of the common case: it builds the same value the general
// reader builds for any text it accepts and gives up (the general reader then
// decides, with its own result or exception) on anything it does not handle
// itself: errors of every kind, a byte order mark, numbers a double cannot
// hold, and nesting deeper than its own recursion allows.
class OrderedDecoder {
 public:
  explicit OrderedDecoder(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // False when the general reader must decide.
  bool run(Json& out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  // Deeper documents go to the general reader, which keeps its own stack.
  static constexpr int kMaxDepth = 200;
  // Objects with more members than this find repeated keys through an index.
  static constexpr std::size_t kIndexFrom = 8;

  using Pending = std::pair<std::string, Json>;

  void skipSpace() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return depth < kMaxDepth && object(out, depth + 1);
      case '[':
        return depth < kMaxDepth && array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  static bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

  // The general reader's number kinds: an integer token without sign that
  // fits 64 bits unsigned is unsigned, one with a minus sign that fits 64
  // bits signed is signed, every other number is a double.
  bool number(Json& out) {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (integer) {
      if (negative) {
        std::int64_t v = 0;
        if (const auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (const auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      }
    }
    // Out of range (too large or too small to tell from zero) is left to the
    // general reader, which has its own rules for both.
    double d = 0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  static int hex(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits after "\u"; -1 when they are not there.
  long hex4() noexcept {
    if (end_ - p_ < 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  static void appendUtf8(std::string& out, std::uint32_t cp) {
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

  // Length of the well-formed UTF-8 sequence starting at p_ (a byte of 0x80
  // or above), or 0.
  std::size_t utf8Sequence() const noexcept {
    const auto at = [this](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const auto cont = [&](std::ptrdiff_t i, unsigned lo, unsigned hi) {
      return end_ - p_ > i && at(i) >= lo && at(i) <= hi;
    };
    const unsigned c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3)
      return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  // The string whose opening quote is at p_, decoded.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++p_;
          continue;
        }
        const std::size_t n = utf8Sequence();
        if (n == 0) return false;
        p_ += n;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      ++p_;  // the backslash
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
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
        case 'u': {
          const long unit = hex4();
          if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const long low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            appendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                (static_cast<std::uint32_t>(low) - 0xDC00));
          } else {
            appendUtf8(out, static_cast<std::uint32_t>(unit));
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  bool array(Json& out, int depth) {
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  // Members are gathered on a shared list and moved into their object in one
  // exact-size step: the object's own list holds constant keys, so growing it
  // member by member would copy every member already read.
  bool object(Json& out, int depth) {
    ++p_;
    const std::size_t base = pending_.size();
    const std::size_t slotBase = slots_.size();
    std::size_t slotCount = 0;  // 0 while the object is small enough to scan
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Json::object();
      return true;
    }
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      Json v;
      if (!value(v, depth)) return false;
      const std::size_t count = pending_.size() - base;
      const std::size_t seen = find(key, base, count, slotBase, slotCount);
      if (seen != kNone) {
        // A repeated key keeps its first place and takes the last value.
        pending_[base + seen].second = std::move(v);
      } else {
        pending_.emplace_back(std::move(key), std::move(v));
        if (slotCount != 0) {
          insertSlot(base, slotBase, slotCount, count);
        } else if (count + 1 > kIndexFrom) {
          buildIndex(base, count + 1, slotBase, slotCount);
        }
      }
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(pending_.size() - base);
    for (std::size_t i = base; i < pending_.size(); ++i) {
      members.emplace_back(std::move(pending_[i].first), std::move(pending_[i].second));
    }
    pending_.resize(base);
    slots_.resize(slotBase);
    return true;
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The index (from base) of the member named key among the first count, or
  // kNone.
  std::size_t find(const std::string& key, std::size_t base, std::size_t count,
                   std::size_t slotBase, std::size_t slotCount) const {
    if (slotCount == 0) {
      for (std::size_t i = 0; i < count; ++i) {
        if (pending_[base + i].first == key) return i;
      }
      return kNone;
    }
    const std::size_t mask = slotCount - 1;
    for (std::size_t s = std::hash<std::string>{}(key)&mask;; s = (s + 1) & mask) {
      const std::size_t slot = slots_[slotBase + s];
      if (slot == 0) return kNone;
      if (pending_[base + slot - 1].first == key) return slot - 1;
    }
  }

  // Records member `index` (from base) in the open-addressed table of
  // slotCount slots (a power of two; 0 marks a free slot, else index + 1),
  // doubling the table when it is half full.
  void insertSlot(std::size_t base, std::size_t slotBase, std::size_t& slotCount,
                  std::size_t index) {
    if ((index + 1) * 2 > slotCount) {
      buildIndex(base, index + 1, slotBase, slotCount);
      return;
    }
    place(base, slotBase, slotCount, index);
  }

  void place(std::size_t base, std::size_t slotBase, std::size_t slotCount, std::size_t index) {
    const std::size_t mask = slotCount - 1;
    std::size_t s = std::hash<std::string>{}(pending_[base + index].first) & mask;
    while (slots_[slotBase + s] != 0) s = (s + 1) & mask;
    slots_[slotBase + s] = index + 1;
  }

  void buildIndex(std::size_t base, std::size_t count, std::size_t slotBase,
                  std::size_t& slotCount) {
    std::size_t size = 16;
    while (size < count * 4) size *= 2;
    slotCount = size;
    slots_.resize(slotBase);
    slots_.resize(slotBase + size, 0);
    for (std::size_t i = 0; i < count; ++i) place(base, slotBase, slotCount, i);
  }

  const char* p_;
  const char* end_;
  std::vector<Pending> pending_;
  std::vector<std::size_t> slots_;
};

}  // namespace

Json decodeOrderedJson(std::string_view text, bool allowExceptions) {
  Json out;
  if (OrderedDecoder(text).run(out)) return out;
  return Json::parse(text, nullptr, allowExceptions);
}

void raiseFormat(const QString& message) {
  throw FormatException(message);
}

QString qs(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string utf8(const QString& s) {
  return s.toStdString();
}

bool matchesWhole(const QString& text, const char* pattern) {
  const QRegularExpression re(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
  return re.match(text).hasMatch();
}

bool hasLineBreak(QStringView s) noexcept {
  return s.contains(u'\n') || s.contains(u'\r');
}

namespace {

// isBlankUnicode over the UTF-8 key, without making a QString of every key:
// an ASCII byte that is no white space settles it, anything else goes to the
// Unicode rule.
bool isBlankKey(const std::string& key) {
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return isBlankUnicode(qs(key));
    if (c != 0x20 && (c < 0x09 || c > 0x0D)) return false;
  }
  return true;
}

}  // namespace

const Json& readObjectMap(const Json& value, const QString& label) {
  if (!value.is_object()) raiseFormat(label + QStringLiteral(" contains a non-string key"));
  for (const auto& entry : value.get_ref<const Json::object_t&>()) {
    if (isBlankKey(entry.first)) raiseFormat(label + QStringLiteral(" contains a non-string key"));
  }
  return value;
}

const Json& readJsonMap(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_object()) raiseFormat(keyText(key) + QStringLiteral(" is required"));
  return readObjectMap(*v, keyText(key));
}

std::optional<std::int64_t> readInt(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (const auto i = jsonInteger(*v)) return i;
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 2^63 is exact as a double; the range is [-2^63, 2^63).
    constexpr double kLimit = 9223372036854775808.0;
    if (std::isfinite(d) && d == std::trunc(d) && d >= -kLimit && d < kLimit) {
      return static_cast<std::int64_t>(d);
    }
  }
  raiseFormat(keyText(key) + QStringLiteral(" must be an integer, got: ") + valueText(*v) +
              QStringLiteral(" (") + kindName(*v) + QStringLiteral(")"));
}

std::optional<std::int64_t> readOptionalRangedInt(const Json& json, std::string_view key,
                                                  std::int64_t max, std::int64_t min) {
  const auto v = readInt(json, key);
  if (v && (*v < min || *v > max)) {
    raiseFormat(keyText(key) + QStringLiteral(" must be in ") + QString::number(min) +
                QStringLiteral("..") + QString::number(max));
  }
  return v;
}

std::optional<std::int64_t> readNonNegativeInt(const Json& json, std::string_view key) {
  const auto v = readInt(json, key);
  if (v && *v < 0) raiseFormat(keyText(key) + QStringLiteral(" must be non-negative"));
  return v;
}

std::optional<std::int64_t> readPositiveInt(const Json& json, std::string_view key) {
  const auto v = readInt(json, key);
  if (v && *v <= 0) raiseFormat(keyText(key) + QStringLiteral(" must be positive"));
  return v;
}

std::int64_t readRequiredPositiveInt(const Json& json, std::string_view key) {
  const auto v = readPositiveInt(json, key);
  if (!v) raiseFormat(keyText(key) + QStringLiteral(" is required"));
  return *v;
}

std::optional<QString> readOptionalSingleLineString(const Json& json, std::string_view key,
                                                    qsizetype maxLength) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_string()) raiseFormat(keyText(key) + QStringLiteral(" must be a string"));
  const QString trimmed = trimUnicode(qs(v->get_ref<const std::string&>()));
  if (trimmed.isEmpty()) return std::nullopt;
  if (utf16Length(trimmed) > maxLength || hasLineBreak(trimmed)) {
    raiseFormat(keyText(key) + QStringLiteral(" contains an invalid value"));
  }
  return trimmed;
}

QString readRequiredSingleLineString(const Json& json, std::string_view key, qsizetype maxLength) {
  auto v = readOptionalSingleLineString(json, key, maxLength);
  if (!v) raiseFormat(keyText(key) + QStringLiteral(" is required"));
  return std::move(*v);
}

QString readRequiredString(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    raiseFormat(keyText(key) + QStringLiteral(" is required"));
  }
  return qs(v->get_ref<const std::string&>());
}

std::optional<QString> readStringMember(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return qs(v->get_ref<const std::string&>());
}

std::optional<QString> readOptionalStringAny(const Json& json,
                                             std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = member(json, key);
    if (v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty()) {
      return qs(v->get_ref<const std::string&>());
    }
  }
  return std::nullopt;
}

std::optional<UtcMicros> parseDateTime(const Json* value) {
  if (isAbsent(value)) return std::nullopt;
  const auto invalid = [] { raiseFormat(QStringLiteral("Invalid date-time value")); };
  if (!value->is_string() || value->get_ref<const std::string&>().empty()) invalid();
  const QString text = qs(value->get_ref<const std::string&>());
  const auto parsed = parseIso8601(text);
  if (!parsed) invalid();
  if (hasZoneDesignator(text)) return parsed;
  const auto local = localToUtc(*parsed);
  if (!local) invalid();
  return local;
}

std::optional<UtcMicros> parseDateTimeAny(const Json& json,
                                          std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = member(json, key);
    if (!isAbsent(v)) return parseDateTime(v);
  }
  return std::nullopt;
}

bool matchesManifestTokenPattern(QStringView text) noexcept {
  if (text.isEmpty() || !isTokenStart(text.front().unicode())) return false;
  for (QChar c : text) {
    if (!isTokenChar(c.unicode())) return false;
  }
  return true;
}

QString normalizeRuntimeToken(QStringView text, const QString& label) {
  return normalizeToken(text, label);
}

QString normalizeManifestToken(QStringView text, const QString& label) {
  return normalizeToken(text, label);
}

std::optional<QString> normalizeOptionalSingleLineValue(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString trimmed = trimUnicode(*text);
  if (trimmed.isEmpty() || utf16Length(trimmed) > 512 || hasLineBreak(trimmed)) {
    return std::nullopt;
  }
  return trimmed;
}

std::optional<QString> readOptionalManifestUrl(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_string()) raiseFormat(keyText(key) + QStringLiteral(" must be a string"));
  const QString trimmed = trimUnicode(qs(v->get_ref<const std::string&>()));
  if (trimmed.isEmpty()) return std::nullopt;
  const auto uri = Uri::parse(trimmed);
  if (!uri || uri->scheme != QLatin1String("https") || !uri->hasAuthority || uri->host.isEmpty() ||
      uri->userInfo || uri->query || uri->fragment) {
    raiseFormat(keyText(key) + QStringLiteral(" contains an unsafe URL"));
  }
  return uri->toString();
}

namespace {

[[noreturn]] void raiseType(std::string_view key, const char* expected, const Json& v) {
  throw TypeMismatchError(qs(key) + QStringLiteral(": expected ") + QLatin1String(expected) +
                          QStringLiteral(", got ") + kindName(v));
}

}  // namespace

std::optional<QString> readTypedString(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_string()) raiseType(key, "string", *v);
  return qs(v->get_ref<const std::string&>());
}

std::optional<bool> readTypedBool(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_boolean()) raiseType(key, "boolean", *v);
  return v->get<bool>();
}

std::optional<std::int64_t> readTypedInt(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  const auto i = jsonInteger(*v);
  if (!i) raiseType(key, "integer", *v);
  return i;
}

std::string writeInstant(UtcMicros t) {
  return utf8(formatIso8601Utc(t));
}

Json textOrNull(const std::optional<QString>& v) {
  return v ? Json(utf8(*v)) : Json(nullptr);
}

Json intOrNull(const std::optional<std::int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json instantOrNull(const std::optional<UtcMicros>& v) {
  return v ? Json(writeInstant(*v)) : Json(nullptr);
}

}  // namespace qm::client::network
