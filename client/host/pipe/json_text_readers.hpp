#pragma once
// Member look-ups over the service's compact JSON text, without a parser.
// Each finds the first occurrence of "name": anywhere in the text, at any
// depth: the service writes the members the client reads first and only at
// the top level, so the first occurrence is the one meant. Pure functions
// over bytes; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::host {

// The decoded string value of the first member `name` whose value is a string
// directly after the colon; absent when none or when it is unterminated.
std::optional<std::string> ReadJsonStringField(std::string_view text, std::string_view name);

// The raw JSON text of the value of the first member `name` (a string comes
// back re-encoded); absent when none or when it is unterminated.
std::optional<std::string> ReadJsonRawField(std::string_view text, std::string_view name);

// The bare word true or false; anything else is absent.
std::optional<bool> ReadJsonBoolField(std::string_view text, std::string_view name);

// A signed 64-bit decimal, bare or quoted; anything else, or a value out of
// range, is absent.
std::optional<std::int64_t> ReadJsonInt64Field(std::string_view text, std::string_view name);

// The text with JSON string escapes applied, without surrounding quotes.
std::string EscapeJsonString(std::string_view text);

}  // namespace qm::host
