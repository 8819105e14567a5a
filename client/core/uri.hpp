// A URI reader and writer (RFC 3986 generic syntax) that normalises the way
// the client stores addresses:
// - the scheme and the ASCII letters of a host name are lower-cased;
// - a port equal to the scheme's default (http 80, https 443, 0 for any other
//   scheme) is dropped, an empty port counts as none;
// - percent escapes are normalised (escapes of unreserved characters decoded,
//   hex digits upper-cased, a stray "%" written as "%25") and characters that
//   may not appear in a component are percent-encoded as UTF-8;
// - dot segments are removed from the path of a URI with a scheme or
//   authority.
// Reading fails on a malformed scheme, a port that is not decimal digits, a
// bracketed host that is not an IPv6 literal, and a general delimiter inside
// a host name. Whether a query or fragment is present is kept apart from its
// text, so "https://h/p?" has an (empty) query.
#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <QStringView>

namespace qm::client {

struct Uri {
  QString scheme;  // lower-cased; empty for a relative reference
  bool hasAuthority = false;
  std::optional<QString> userInfo;
  QString host;  // normalised; an IPv6 literal without its brackets
  bool hostIsIpv6 = false;
  std::optional<std::int64_t> port;  // written and not the scheme's default
  QString path;
  std::optional<QString> query;
  std::optional<QString> fragment;

  static std::optional<Uri> parse(QStringView text);

  // The normalised text: scheme ":" ["//" [userinfo "@"] host [":" port]]
  // path ["?" query] ["#" fragment].
  QString toString() const;
  // scheme "://" host [":" port].
  QString origin() const;
};

// The query exactly as written in `text`: what follows its first "?" up to
// the next "#" (or the end); empty when the text has no "?". Checks that must
// see the query before any decoding or normalising read it from here.
QString rawQueryOf(QStringView text);

// Decodes percent escapes as UTF-8; malformed escapes stay as written and
// malformed UTF-8 becomes U+FFFD.
QString percentDecode(QStringView s);

}  // namespace qm::client
