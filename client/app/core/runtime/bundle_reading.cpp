/*
 * Turns JSON values into typed optionals, raises and converts format refusals, and splits instants
 * into seconds and a remainder. The value readers give nothing for a null pointer or another JSON
 * type and leave raising to the caller. Text passes between QString and std::string as UTF-8.
 */
#include "client/app/core/runtime/bundle_reading.hpp"

#include "client/core/json_number.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::runtime {

FormatError::FormatError(QString message) : FormatException(std::move(message)) {}

void raiseFormat(const QString& message) {
  throw FormatError(message);
}

qm::Error formatError(const QString& message) {
  return qm::Error(message.toStdString()).withCode(std::string(kFormatErrorCode));
}

std::optional<QString> textValue(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return qs(v->get_ref<const std::string&>());
}

std::optional<std::int64_t> integerValue(const Json* v) {
  if (v == nullptr) return std::nullopt;
  return jsonInteger(*v);
}

std::optional<bool> boolValue(const Json* v) {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool isSingleLine(QStringView s) noexcept {
  return !hasControlCharacter(s);
}

QString qs(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string utf8(const QString& s) {
  return s.toStdString();
}

Json textList(const QList<QString>& list) {
  Json out = Json::array();
  for (const QString& s : list) out.push_back(utf8(s));
  return out;
}

std::string writeInstant(UtcMicros t) {
  return utf8(formatIso8601Utc(t));
}

std::int64_t floorSeconds(UtcMicros t) noexcept {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Subtracting the floored second keeps the result in 0 to 999999 even before the epoch: at -1
// microsecond, floorSeconds gives -1 and this gives 999999.
std::int64_t subsecondMicros(UtcMicros t) noexcept {
  return (t - std::chrono::floor<std::chrono::seconds>(t)).count();
}

std::optional<std::int64_t> secondsBetween(UtcMicros from, UtcMicros to) noexcept {
  std::int64_t span = 0;
  // Each end is floored before subtracting, so from 0.9 s to 1.1 s counts as 1.
  if (__builtin_sub_overflow(floorSeconds(to), floorSeconds(from), &span)) return std::nullopt;
  return span;
}

}  // namespace qm::client::runtime
