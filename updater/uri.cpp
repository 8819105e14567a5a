/*
 * Takes a URI text apart into the fields of Uri and writes them back as text. Parsing cuts off the
 * fragment, the scheme, the query and the authority in that order and leaves the path, so a
 * separator inside a part already cut off is not mistaken for structure. The path is held twice,
 * decoded and as written, and escapedPath chooses between the two when toString runs. Parse
 * failures come back as errors that quote the whole text.
 */
#include "updater/uri.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/net/url.hpp"
#include "common/text/text.hpp"

namespace qm::updater {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Characters a path may hold unescaped.
bool pathCharAllowed(char c) {
  // The percent sign passes because a raw path carries its escapes; whether they are well formed
  // is left to unescapePath.
  return net::isUriUnreserved(c) || net::isUriSubDelim(c) || c == ':' || c == '@' || c == '/' ||
         c == '%';
}

std::string escapePath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The input is already decoded, so a percent sign in it is data and needs escaping too: "50%
    // off" becomes "50%25%20off".
    if (c != '%' && pathCharAllowed(static_cast<char>(c))) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Error parseError(std::string_view text, const std::string& why) {
  return Error(fmt::format("parse {}: {}", text::quote(text), why));
}

}  // namespace

std::string Uri::hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    const auto close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
  }
  const auto colon = h.rfind(':');
  if (colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string Uri::port() const {
  std::string_view h = host;
  std::size_t from = 0;
  if (h.starts_with('[')) {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return {};
    // Starting after the bracket keeps the colons of an IPv6 literal out of the search:
    // "[::1]:8080" gives "8080" and "[::1]" gives nothing.
    from = close + 1;
  }
  // The first colon counts, so "a:b:80" yields "b:80", which parseUri then refuses because it is
  // not all digits.
  const auto colon = h.find(':', from);
  if (colon == std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

std::string Uri::escapedPath() const {
  bool valid = true;
  for (char c : rawPath) valid = valid && pathCharAllowed(c);
  if (valid) {
    // The written form holds only while it still decodes to path, so a changed path takes effect.
    // It also keeps "a%2Fb" distinct from "a/b", which decode alike.
    auto decoded = unescapePath(rawPath);
    if (decoded && *decoded == path) return rawPath;
  }
  return escapePath(path);
}

std::string Uri::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) out += user + "@";
      out += host;
    }
    const std::string p = escapedPath();
    // Without this slash, host "h" and path "a" would read back as the host "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    // A relative reference whose first segment holds a colon would read back
    // as a scheme: "./" keeps it a path.
    if (scheme.empty() && host.empty() && !hasUser) {
      const auto colon = p.find(':');
      // With no slash at all, find returns npos, which is above any index, so "a:b" gets the
      // prefix while "a/b:c" does not.
      if (colon != std::string::npos && p.find('/') > colon) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<Uri> parseUri(std::string_view text) {
  // Unsigned, so bytes from 0x80 up do not turn negative and count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F)
      return fail(parseError(text, "net/url: invalid control character in URL"));
  }
  Uri u;
  std::string_view rest = text;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return u;

  auto scheme = net::splitUriScheme(rest);
  if (!scheme) return fail(parseError(text, scheme.error().text()));
  u.scheme = std::string(scheme->first);
  rest = scheme->second;

  // Only a single, final "?" counts as an empty query; "a?b?" goes to the other branch and keeps
  // "b?" as its query.
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // A relative reference: a colon before the first slash would be read as
    // a scheme.
    const auto colon = rest.find(':');
    const auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail(parseError(text, "first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    // The last "@" divides, so "a@b@host" has the user "a@b" and the host "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    u.host = std::string(authority);
    // port() reads host, which must therefore be set first. For an unclosed "[" it returns
    // nothing, so that case gets past the digit check and is caught below.
    const std::string port = u.port();
    for (char c : port) {
      if (!isDigit(c))
        return fail(
            parseError(text, fmt::format("invalid port {} after host", text::quote(":" + port))));
    }
    if (u.host.starts_with('[') && u.host.find(']') == std::string::npos) {
      return fail(parseError(text, "missing ']' in host"));
    }
  }
  auto path = unescapePath(rest);
  if (!path) return fail(parseError(text, path.error().text()));
  u.path = std::move(*path);
  u.rawPath = std::string(rest);
  return u;
}

std::string pathOf(std::string_view text) {
  auto u = parseUri(text);
  // An opaque URI, or one with a host alone, has an empty path and so comes back whole, as does
  // text that fails to parse.
  if (u && !u->path.empty()) return u->path;
  return std::string(text);
}

}  // namespace qm::updater
