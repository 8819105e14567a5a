// The reading rules every reply record of the control-plane client shares.
//
// Replies are decoded into ordered JSON (members in received order, integer
// and real number tokens told apart: 443 is an integer, 443.0 is not) and
// read by strict readers that raise FormatException at the first violation
// and never return a partial record. Texts are QString: trimming removes
// Unicode white space, lengths count UTF-16 code units, lower-casing does not
// depend on the locale. "Absent" means the key is missing or holds null.
//
// Each rule raises a fixed message built from the key (or label) exactly as
// the caller gives it, so a nested reader that passes a dotted label reports
// that label. The typed reads raise TypeMismatchError instead.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <QString>
#include <QStringView>
#include <nlohmann/json_fwd.hpp>

#include "client/core/iso8601.hpp"
#include "client/core/json_member.hpp"

namespace qm::client::network {

using Json = nlohmann::ordered_json;

[[noreturn]] void raiseFormat(const QString& message);

// The text decoded as ordered JSON, exactly as Json::parse decodes it (same
// value kinds, a repeated key keeps its first place and its last value, the
// same exceptions for a text it refuses), without the general reader's cost
// on large objects: it finds a repeated key by scanning every earlier member,
// which makes an object of many members quadratic. Objects above a few
// members are indexed by key while they are read. With allowExceptions false
// a refused text gives a discarded value instead of an exception.
Json decodeOrderedJson(std::string_view text, bool allowExceptions = true);

QString qs(std::string_view utf8);
std::string utf8(const QString& s);
// A member's key as the rules' messages name it.
QString keyText(std::string_view key);

using qm::client::isAbsent;
using qm::client::member;

// Checks that every key of an object is non-blank after trimming, else
// "<label> contains a non-string key"; keys stay as given. The records never
// keep the checked object itself, so the checked value is handed back as is.
const Json& readObjectMap(const Json& value, const QString& label);

// The member as a checked object; anything else, absence included, fails
// "<key> is required".
const Json& readJsonMap(const Json& json, std::string_view key);

// An integer token, or a finite real token without fraction that fits 64
// bits; else "<key> must be an integer, got: <value> (<kind>)", where kind is
// one of integer, real, string, boolean, array, object.
std::optional<std::int64_t> readInt(const Json& json, std::string_view key);
// readInt, then min <= value <= max, else "<key> must be in <min>..<max>".
std::optional<std::int64_t> readOptionalRangedInt(const Json& json, std::string_view key,
                                                  std::int64_t max, std::int64_t min);
// "<key> must be non-negative".
std::optional<std::int64_t> readNonNegativeInt(const Json& json, std::string_view key);
// "<key> must be positive".
std::optional<std::int64_t> readPositiveInt(const Json& json, std::string_view key);
// Absent fails "<key> is required".
std::int64_t readRequiredPositiveInt(const Json& json, std::string_view key);

// A string, trimmed; empty after trimming counts as absent. "<key> must be a
// string" for another kind; "<key> contains an invalid value" when longer
// than maxLength units or holding a line feed or carriage return.
std::optional<QString> readOptionalSingleLineString(const Json& json, std::string_view key,
                                                    qsizetype maxLength);
QString readRequiredSingleLineString(const Json& json, std::string_view key, qsizetype maxLength);

// A non-empty string returned as it is, blanks included; anything else fails
// "<key> is required".
QString readRequiredString(const Json& json, std::string_view key);

// The member's text when it is a string, empty included; any other kind or
// absence gives none. Never fails.
std::optional<QString> readStringMember(const Json& json, std::string_view key);

// The first key, in order, holding a non-empty string (not trimmed); other
// kinds are skipped. Never fails.
std::optional<QString> readOptionalStringAny(const Json& json,
                                             std::initializer_list<std::string_view> keys);

// Absent gives none; a non-empty string in ISO 8601 gives the instant in
// UTC, a text without zone designator being local time; anything else fails
// "Invalid date-time value".
std::optional<UtcMicros> parseDateTime(const Json* value);
// parseDateTime of the first key whose value is not null; later keys are not
// looked at.
std::optional<UtcMicros> parseDateTimeAny(const Json& json,
                                          std::initializer_list<std::string_view> keys);

// Trimmed, lower-cased, matching ^[a-z0-9][a-z0-9._-]*$; else "<label>
// contains an invalid value".
QString normalizeRuntimeToken(QStringView text, const QString& label);
// The same rule for the update manifest's platform, channel and tokens.
QString normalizeManifestToken(QStringView text, const QString& label);
// True for ^[a-z0-9][a-z0-9._-]*$.
bool matchesManifestTokenPattern(QStringView text) noexcept;

// Trimmed, 1 to 512 units, no line feed or carriage return; anything else
// gives none.
std::optional<QString> normalizeOptionalSingleLineValue(const std::optional<QString>& text);

// A string, trimmed (empty counts as absent), that parses as an https URL
// with a host and without user information, query or fragment (an empty "?"
// or "#" counts). Returns the parsed URL written back. "<key> must be a
// string"; "<key> contains an unsafe URL".
std::optional<QString> readOptionalManifestUrl(const Json& json, std::string_view key);

// Typed reads: absent gives none, a value of the named kind is taken as it
// is, any other kind raises TypeMismatchError. The integer read takes integer
// tokens only.
std::optional<QString> readTypedString(const Json& json, std::string_view key);
std::optional<bool> readTypedBool(const Json& json, std::string_view key);
std::optional<std::int64_t> readTypedInt(const Json& json, std::string_view key);

// True when the whole text matches the regular expression pattern.
bool matchesWhole(const QString& text, const char* pattern);

// True when the text holds a line feed or a carriage return.
bool hasLineBreak(QStringView s) noexcept;

// The UTC instant as the records write it: three fractional digits, six when
// the microseconds are set, and "Z".
std::string writeInstant(UtcMicros t);

// The optional value as the records write it: the value, or null when unset.
Json textOrNull(const std::optional<QString>& v);
Json intOrNull(const std::optional<std::int64_t>& v);
Json instantOrNull(const std::optional<UtcMicros>& v);  // as writeInstant

}  // namespace qm::client::network
