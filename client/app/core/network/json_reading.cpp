#include "client/app/core/network/json_reading.hpp"

#include <cmath>
#include <limits>

#include <QDateTime>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "client/core/errors.hpp"
#include "client/core/json_number.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/uri.hpp"

namespace qm::client::network {

namespace {

QString keyText(std::string_view key) {
  return qs(key);
}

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

const Json& readObjectMap(const Json& value, const QString& label) {
  if (!value.is_object()) raiseFormat(label + QStringLiteral(" contains a non-string key"));
  for (const auto& [key, unused] : value.items()) {
    (void)unused;
    if (isBlankUnicode(qs(key))) raiseFormat(label + QStringLiteral(" contains a non-string key"));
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

}  // namespace qm::client::network
