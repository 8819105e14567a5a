// A URL reader with the common generic-URI behaviour:
//
//   scheme:opaque                       "file:C:/x", "mailto:a@b"
//   scheme://userinfo@host:port/path?query#fragment
//   /path?query, path (no scheme)
//
// The scheme is lower-cased. The authority is read only after "//"; the host
// keeps its port and an IPv6 literal its brackets ("[::1]:443"). Percent
// escapes are decoded in the user name, password, path and fragment (a bad
// escape fails); the query is kept as written. Control characters anywhere
// fail, and so do a host character outside the URI host set, a port that is
// not all digits and user information with characters it may not hold.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error/error.hpp"

namespace qm::net {

struct Url {
  std::string scheme{};  // lower case; empty for a relative reference
  // What follows "scheme:" when it does not begin with "/" ("C:/x" of
  // "file:C:/x"); the other parts are then empty, query and fragment aside.
  std::string opaque{};

  bool hasUserinfo = false;  // an "@" stood in the authority
  std::string username{};    // decoded
  bool hasPassword = false;  // a ":" stood in the user information
  std::string password{};    // decoded

  std::string host{};  // "host", "host:port", "[v6]:port", percent escapes decoded

  std::string path{};     // decoded
  std::string rawPath{};  // as written

  bool hasQuery = false;   // a "?" stood in the text, even with nothing after it
  std::string rawQuery{};  // after "?", as written

  bool hasFragment = false;   // a "#" stood in the text, even with nothing after it
  std::string fragment{};     // decoded
  std::string rawFragment{};  // after "#", as written

  // The host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port digits after the host's last ":", or empty.
  std::string port() const;
  // The path in escaped form: as written when that is a valid escaping of
  // the path, else the path with the characters that need it escaped.
  std::string escapedPath() const;
};

// Errors read "parse \"<text>\": <reason>".
Result<Url> parseUrl(std::string_view text);

// Pieces of the generic-URI grammar, for readers with rules of their own.
// ALPHA, DIGIT, "-", ".", "_" and "~".
bool isUriUnreserved(char c) noexcept;
// "!", "$", "&", "'", "(", ")", "*", "+", ",", ";" and "=".
bool isUriSubDelim(char c) noexcept;
// The scheme as written and the text after its ":"; an empty scheme and
// the whole text when it has none (a first character that cannot begin a
// scheme, or no ":" after the scheme characters). A ":" first fails with
// "missing protocol scheme".
Result<std::pair<std::string_view, std::string_view>> splitUriScheme(std::string_view s);
// Decodes the percent escapes of a path ("+" stays "+"); a bad escape
// fails with "invalid URL escape \"%..\"".
Result<std::string> unescapePath(std::string_view s);

}  // namespace qm::net
