/*
 * Splits a URL into its parts and decodes them from the outside in: parseUrl checks the bytes and
 * cuts off the fragment, parseReference cuts the scheme, query and authority and leaves the path,
 * and parseAuthority parts user information from the host. Pieces are split before they are
 * decoded, so an escaped "%2F" in a path splits nothing. Failures travel up as bare reasons until
 * parseUrl adds the quoted text. The helpers work on views, and what goes into Url is copied.
 */
#include "common/net/url.hpp"

#include "common/net/net.hpp"
#include "common/text/text.hpp"

namespace qm::net {
namespace {

// Where a piece of text stands, which decides what mustEscape answers: "?" must be escaped in a
// path but not in a fragment. For unescape only Host and Zone add limits; in the other parts just
// a malformed escape fails.
enum class Part { Path, Host, Zone, UserPassword, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a byte must be percent-escaped in the given part.
bool mustEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::Host || part == Part::Zone) {
    if (isUriSubDelim(static_cast<char>(c))) return false;
    switch (c) {
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        // Only "?" would end a path early, as parseReference cuts the query there. "/" stays as it
        // is, so escaping a whole path keeps its segments; "#" is not in this list and is escaped
        // by the last return.
        case Part::Path:
          return c == '?';
        case Part::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::Fragment:
          return false;
        default:
          return true;
      }
    default:
      break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Decodes percent escapes; the text of the failure on error.
Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside s, so i + 2 has to be a valid index. A trailing "%4" fails
      // here, and substr clips the quoted text to what is left.
      if (i + 2 >= s.size() || text::hexDigitValue(s[i + 1]) < 0 ||
          text::hexDigitValue(s[i + 2]) < 0) {
        return fail(errorf("invalid URL escape {}", text::quote(s.substr(i, 3))));
      }
      const auto v = static_cast<unsigned char>(text::hexDigitValue(s[i + 1]) << 4 |
                                                text::hexDigitValue(s[i + 2]));
      const std::string_view escape = s.substr(i, 3);
      // In a host only bytes of multi-byte UTF-8 may be escaped (and "%25"),
      // in a zone any byte that a host may not hold as it is.
      if (part == Part::Host && v < 0x80 && escape != "%25") {
        return fail(errorf("invalid URL escape {}", text::quote(escape)));
      }
      // An escape in a zone may only give a byte that could also stand in a host unescaped, with
      // "%25" and the space let through besides: "%41" becomes "A", while "%2F" and bytes from
      // 0x80 up are refused.
      if (part == Part::Zone && escape != "%25" && v != ' ' && mustEscape(v, Part::Host)) {
        return fail(errorf("invalid URL escape {}", text::quote(escape)));
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    // Raw bytes from 0x80 up pass, so "bücher.example" is kept as written, though mustEscape alone
    // would answer true for them.
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && mustEscape(c, part)) {
      return fail(errorf("invalid character {} in host name", text::quote(s.substr(i, 1))));
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (mustEscape(c, part)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Lets "%" through without looking at its digits; escapedPath decodes afterwards and finds a bad
// escape there. Brackets pass too, although escape would write them as "%5B" and "%5D" in a path.
bool validEncoded(std::string_view s, Part part) {
  for (const char ch : s) {
    if (isUriSubDelim(ch)) continue;
    switch (ch) {
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (mustEscape(static_cast<unsigned char>(ch), part)) return false;
    }
  }
  return true;
}

// Expects the colon along with the digits. Empty text and a lone ":" both pass, and the size of
// the number is not checked, so ":99999" passes as well.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Looks at the characters as written, so it must run before decoding. "@" is allowed because
// parseAuthority cuts at the last one: "a@b@h" has the user name "a@b".
bool validUserinfo(std::string_view s) {
  for (const char c : s) {
    if (!isUriUnreserved(c) && !isUriSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  return true;
}

// Splits "host:port" at a last colon followed only by digits.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  // In "[::1]" the last colon is followed by "1]", which is no port, so a literal without a port
  // stays whole. The results are views into hostPort.
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return fail(errorf("invalid port {} after host", text::quote(colonPort)));
    }
    // A zone inside the brackets is written "%25zone" and may escape more.
    const std::string_view inside = host.substr(1, close - 1);
    const auto zoneAt = inside.find("%25");
    // The address is checked without its zone. The zone text keeps its leading "%25", which
    // decodes to a single "%": "fe80::1%25eth0" gives "fe80::1" and "%eth0".
    auto literal = unescape(inside.substr(0, zoneAt), Part::Host);
    if (!literal) return fail(literal.error());
    std::string zone;
    if (zoneAt != std::string_view::npos) {
      auto z = unescape(inside.substr(zoneAt), Part::Zone);
      if (!z) return fail(z.error());
      zone = std::move(*z);
    }
    const auto addr = Address::parse(*literal);
    if (!addr || !addr->is6() || !addr->zone().empty()) {
      return fail(errorf("invalid IPv6 host {}", text::quote(inside)));
    }
    return "[" + *literal + zone + "]" + std::string(colonPort);
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return fail(errorf("invalid port {} after host", text::quote(colonPort)));
    }
  }
  return unescape(host, Part::Host);
}

Status parseAuthority(std::string_view authority, Url& u) {
  std::string_view hostPart = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    hostPart = authority.substr(at + 1);
    if (!validUserinfo(userinfo)) return fail("invalid userinfo");
    u.hasUserinfo = true;
    // The first colon ends the name, so a password may hold more of them: "u:p:q" gives "u" and
    // "p:q". Cutting before decoding keeps an escaped "%3A" inside the name.
    const auto colon = userinfo.find(':');
    auto name = unescape(userinfo.substr(0, colon), Part::UserPassword);
    if (!name) return fail(name.error());
    u.username = std::move(*name);
    if (colon != std::string_view::npos) {
      auto password = unescape(userinfo.substr(colon + 1), Part::UserPassword);
      if (!password) return fail(password.error());
      u.hasPassword = true;
      u.password = std::move(*password);
    }
  }
  auto host = parseHost(hostPart);
  if (!host) return fail(host.error());
  u.host = std::move(*host);
  return {};
}

Result<Url> parseReference(std::string_view s) {
  Url u;
  if (s == "*") {
    u.path = u.rawPath = "*";
    return u;
  }
  auto scheme = splitUriScheme(s);
  if (!scheme) return fail(scheme.error());
  u.scheme = text::toLowerAscii(scheme->first);
  std::string_view rest = scheme->second;

  // Cut before authority and path, so a "/" or "@" in the query splits nothing. Later "?"
  // characters stay in rawQuery.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "a:b/c" without a scheme would read as a scheme by mistake elsewhere.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    const std::string_view afterSlashes = rest.substr(2);
    const auto slash = afterSlashes.find('/');
    const std::string_view authority = afterSlashes.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : afterSlashes.substr(slash);
    if (auto st = parseAuthority(authority, u); !st) return fail(st.error());
  }

  auto path = unescape(rest, Part::Path);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  u.rawPath = std::string(rest);
  return u;
}

}  // namespace

bool isUriUnreserved(char ch) noexcept {
  const auto c = static_cast<unsigned char>(ch);
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isUriSubDelim(char c) noexcept {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// The returned views point into s, which must outlive them. A digit, "+", "-" or "." may stand
// inside a scheme but not begin it, so "1a:b" comes back whole with an empty scheme.
Result<std::pair<std::string_view, std::string_view>> splitUriScheme(std::string_view s) {
  using Split = std::pair<std::string_view, std::string_view>;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Split{{}, s};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return Split{s.substr(0, i), s.substr(i + 1)};
    }
    break;  // a character no scheme holds: the text has no scheme
  }
  return Split{{}, s};
}

Result<std::string> unescapePath(std::string_view s) {
  return unescape(s, Part::Path);
}

std::string Url::hostname() const {
  return std::string(splitHostPort(host).first);
}

std::string Url::port() const {
  return std::string(splitHostPort(host).second);
}

std::string Url::escapedPath() const {
  // rawPath counts only while it still decodes to path, so after a change to path alone the result
  // is built from path. It is preferred because "/a%2Fb" could not be rebuilt from "/a/b".
  if (!rawPath.empty() && validEncoded(rawPath, Part::Path)) {
    auto decoded = unescape(rawPath, Part::Path);
    if (decoded && *decoded == path) return rawPath;
  }
  // escape would turn "*" into "%2A", so a lone "*" is answered here when rawPath has not settled
  // it.
  if (path == "*") return "*";
  return escape(path, Part::Path);
}

Result<Url> parseUrl(std::string_view text) {
  const auto refuse = [&](const Error& why) {
    return fail(wrapf(why, "parse {}: {}", text::quote(text), why.text()));
  };
  // Runs on the whole text before any splitting, which also covers the opaque part and the query
  // that are never decoded. It sees raw bytes only: an escaped "%0A" in a path passes and decodes
  // to a newline.
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return refuse(Error("invalid control character in URL"));
  }
  // The first "#" is cut before anything else is read, so a "?" after it belongs to the fragment:
  // "/p#a?b" has no query.
  const auto hash = text.find('#');
  auto u = parseReference(text.substr(0, hash));
  if (!u) return refuse(u.error());
  if (hash != std::string_view::npos) {
    const std::string_view raw = text.substr(hash + 1);
    auto fragment = unescape(raw, Part::Fragment);
    if (!fragment) return refuse(fragment.error());
    u->hasFragment = true;
    u->fragment = std::move(*fragment);
    u->rawFragment = std::string(raw);
  }
  return u;
}

}  // namespace qm::net
