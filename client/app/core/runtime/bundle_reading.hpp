// The reading rules every model of the runtime bundle follows.
//
// - A refusal is the format error: one fixed English message, raised at the
//   first violation met in reading order; nothing is collected and no partial
//   model is returned. Inside the readers it travels as a FormatError
//   exception; every public fromJson returns it as a qm::Error (code
//   "runtime_format_error") instead.
// - A text is single-line when it holds no character below U+0020 and no
//   U+007F; the test runs on the raw value, before trimming.
// - Texts are trimmed by the client trim rule and measured in UTF-16 units.
// - A missing key and a key holding null are both absent, unless a reader
//   asks whether the key is present at all.
// - An integer is a JSON number written without fraction or exponent that
//   fits a signed 64-bit integer; a boolean is the JSON literal only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/json_member.hpp"
#include "client/core/value_hash.hpp"
#include "common/error/error.hpp"

namespace qm::client::runtime {

using Json = nlohmann::ordered_json;

// The error code of every format error of the bundle models.
inline constexpr std::string_view kFormatErrorCode = "runtime_format_error";

// The client world's format error, so callers that absorb malformed replies
// catch the runtime model's refusals with the rest.
class FormatError : public qm::client::FormatException {
 public:
  explicit FormatError(QString message);
};

[[noreturn]] void raiseFormat(const QString& message);

// The qm::Error form of a format error message.
qm::Error formatError(const QString& message);

// Runs a throwing reader and turns a FormatError into the failure arm.
template <class F>
auto catchFormat(F&& reader) -> qm::Result<std::invoke_result_t<F>> {
  try {
    return std::forward<F>(reader)();
  } catch (const FormatError& e) {
    return qm::fail(formatError(e.message()));
  }
}

// The value of a Result, or the Result's error raised again as a FormatError.
template <class T>
T valueOrRaise(qm::Result<T> r) {
  if (!r) raiseFormat(QString::fromStdString(r.error().text()));
  return std::move(*r);
}

// ---- Decoded JSON access ------------------------------------------------------

using qm::client::isAbsent;
using qm::client::member;
std::optional<QString> textValue(const Json* v);
std::optional<std::int64_t> integerValue(const Json* v);
std::optional<bool> boolValue(const Json* v);

// The raw-value single-line test.
bool isSingleLine(QStringView s) noexcept;

QString qs(std::string_view utf8);
std::string utf8(const QString& s);

// ---- Writing -------------------------------------------------------------------

Json textList(const QList<QString>& list);
// The instant in the extended UTC form with milliseconds (and microseconds
// when it has them) and "Z".
std::string writeInstant(UtcMicros t);

// ---- Instants ------------------------------------------------------------------

// The whole seconds since the epoch, rounded down, and the microseconds left.
std::int64_t floorSeconds(UtcMicros t) noexcept;
std::int64_t subsecondMicros(UtcMicros t) noexcept;
// to - from in whole seconds (both rounded down), or nothing when the
// difference does not fit: instants far apart overflow when subtracted in
// microseconds, so spans are compared in seconds.
std::optional<std::int64_t> secondsBetween(UtcMicros from, UtcMicros to) noexcept;

// ---- Value hashing -------------------------------------------------------------

// Each model's hash combines its fields with hashOf; models expose hash().
using qm::client::hashAll;
using qm::client::hashMix;
using qm::client::hashOf;

}  // namespace qm::client::runtime
