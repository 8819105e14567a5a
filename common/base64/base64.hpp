// Base64 in the two variants the runtime contract uses, decoded strictly.
#pragma once

#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace qm::base64 {

enum class Variant {
  StdPadded,       // RFC 4648 section 4 alphabet, '=' padding required
  UrlUnpadded,     // RFC 4648 section 5 alphabet, no padding allowed
  StdUnpadded,
  UrlPadded,
};

struct DecodeOptions {
  // Skip carriage returns and line feeds anywhere in the input.
  bool skipNewlines = false;
  // Refuse non-zero unused bits in the last character (strict decoding).
  bool strict = true;
};

std::string encode(std::string_view bytes, Variant v);
// Errors: "illegal base64 data at input byte N" (N is the offset of the first
// offending character).
Result<std::string> decode(std::string_view text, Variant v, const DecodeOptions& opts = {});

}  // namespace qm::base64
