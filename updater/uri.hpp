// A small URI reader with the rules the updater's checks are written
// against: a one-letter scheme is still a scheme (the checks tell a drive
// letter apart themselves), a bare "?" is a query, the path keeps the form
// it was written in, and user information is kept apart from the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/net/url.hpp"

namespace qm::updater {

struct Uri {
  std::string scheme;  // as written (compare without case)
  std::string opaque;  // "scheme:rest" where rest does not begin with "/"
  bool hasUser = false;
  std::string user;  // user information, as written
  std::string host;  // host with its port, as written
  std::string path;  // decoded
  std::string rawPath;
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;

  bool hasQuery() const { return forceQuery || !rawQuery.empty(); }
  // The host without a port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port as written, empty when there is none.
  std::string port() const;
  // The path in its escaped form: as written when that is a valid escaping,
  // else the decoded path escaped anew.
  std::string escapedPath() const;
  // The URI written back.
  std::string toString() const;
};

Result<Uri> parseUri(std::string_view text);

// The decoded path of a URI with one, else the text itself (a plain path).
std::string pathOf(std::string_view text);

// Decodes %XX escapes; "+" stays "+". Fails on a bad escape.
using net::unescapePath;

}  // namespace qm::updater
