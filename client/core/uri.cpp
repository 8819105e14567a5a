/*
 * Splits a URI reference into its parts, rewrites each in one normal spelling and joins them
 * again. Uri::parse takes the scheme off the front, then fragment and query off the end, then the
 * authority, and what is left is the path. normalizeComponent escapes or decodes each part by the
 * rules of its Component, except the scheme, a bracketed host and the port. toString and origin
 * only join the stored fields, so they rely on parse having normalised them.
 */
#include "client/core/uri.hpp"

#include <QByteArray>

#include "client/core/ip_literal.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client {
namespace {

// These characters mean the same escaped or not, so normalizeComponent decodes their escapes and
// leaves every other valid escape in place.
bool isUnreserved(char16_t c) {
  return isAsciiAlnum(c) || c == u'-' || c == u'.' || c == u'_' || c == u'~';
}

bool isSubDelim(char16_t c) {
  switch (c) {
    case u'!':
    case u'$':
    case u'&':
    case u'\'':
    case u'(':
    case u')':
    case u'*':
    case u'+':
    case u',':
    case u';':
    case u'=':
      return true;
    default:
      return false;
  }
}

bool isGeneralDelim(char16_t c) {
  return c == u':' || c == u'/' || c == u'?' || c == u'#' || c == u'[' || c == u']' || c == u'@';
}

enum class Component { Host, UserInfo, Path, QueryOrFragment };

bool isAllowed(char16_t c, Component comp) {
  if (isUnreserved(c) || isSubDelim(c)) return true;
  switch (comp) {
    case Component::Host:
      return false;
    case Component::UserInfo:
      return c == u':';
    case Component::Path:
      return c == u':' || c == u'@' || c == u'/';
    case Component::QueryOrFragment:
      return c == u':' || c == u'@' || c == u'/' || c == u'?';
  }
  return false;
}

void appendEscapedByte(QString& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += QLatin1Char('%');
  out += QLatin1Char(kHex[b >> 4]);
  out += QLatin1Char(kHex[b & 0xF]);
}

// Normalises one component. Returns nothing when a host holds a general
// delimiter.
std::optional<QString> normalizeComponent(QStringView s, Component comp) {
  const bool lowerLetters = comp == Component::Host;
  QString out;
  out.reserve(s.size());
  for (qsizetype i = 0; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    if (c == u'%') {
      // Both digits must lie within the text. Without two hex digits only the "%" is consumed and
      // the rest is read as ordinary text, so "%4" gives "%254".
      const int hi = i + 2 < s.size() ? hexDigitValue(s[i + 1].unicode()) : -1;
      const int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2].unicode()) : -1;
      if (hi < 0 || lo < 0) {
        out += QStringLiteral("%25");
        continue;
      }
      const char16_t decoded = static_cast<char16_t>(hi * 16 + lo);
      // "%7e" becomes "~" but "%2f" becomes "%2F", so an escaped delimiter never turns into a real
      // one. In a host, "%41" becomes "a".
      if (isUnreserved(decoded)) {
        out += QChar(lowerLetters && isAsciiUpper(decoded) ? decoded + 0x20 : decoded);
      } else {
        appendEscapedByte(out, static_cast<unsigned char>(decoded));
      }
      i += 2;
      continue;
    }
    if (c < 0x80 && isAllowed(c, comp)) {
      out += QChar(lowerLetters && isAsciiUpper(c) ? c + 0x20 : c);
      continue;
    }
    // Only a host can return nothing, which is why parse dereferences the result for the other
    // components without a check.
    if (comp == Component::Host && c < 0x80 && isGeneralDelim(c)) return std::nullopt;
    // Any other character is written as the percent-encoded UTF-8 of its
    // code point (a surrogate pair is one code point).
    qsizetype len = 1;
    if (QChar::isHighSurrogate(c) && i + 1 < s.size() && s[i + 1].isLowSurrogate()) len = 2;
    const QByteArray utf8 = s.mid(i, len).toUtf8();
    for (char b : utf8) appendEscapedByte(out, static_cast<unsigned char>(b));
    i += len - 1;
  }
  return out;
}

bool isValidScheme(QStringView s) {
  if (s.isEmpty() || !isAsciiAlpha(s[0].unicode())) return false;
  for (QChar ch : s) {
    const char16_t c = ch.unicode();
    if (!isAsciiAlnum(c) && c != u'+' && c != u'-' && c != u'.') return false;
  }
  return true;
}

// The comparison is with lower-case names, so the scheme must be lower-cased first, as parse does.
std::int64_t defaultPort(const QString& scheme) {
  if (scheme == QLatin1String("http")) return 80;
  if (scheme == QLatin1String("https")) return 443;
  return 0;
}

// RFC 3986 section 5.2.4.
QString removeDotSegments(const QString& path) {
  // The loop moves the path from in to out one segment at a time. For "/a/b/../c" it copies "/a"
  // and "/b", then ".." removes "/b" and leaves "/c" to copy, giving "/a/c".
  if (!path.contains(QLatin1Char('.'))) return path;
  QStringView in(path);
  QString out;
  while (!in.isEmpty()) {
    if (in.startsWith(u"../")) {
      in = in.mid(3);
    } else if (in.startsWith(u"./")) {
      in = in.mid(2);
    } else if (in.startsWith(u"/./")) {
      in = in.mid(2);
    } else if (in == u"/.") {
      in = u"/";
    } else if (in.startsWith(u"/../") || in == u"/..") {
      in = in.size() == 3 ? QStringView(u"/") : in.mid(3);
      // Drops the last copied segment together with its slash. A ".." above the root has nothing
      // to drop, so "/../a" gives "/a".
      const qsizetype cut = out.lastIndexOf(QLatin1Char('/'));
      out.truncate(cut < 0 ? 0 : cut);
    } else if (in == u"." || in == u"..") {
      in = {};
    } else {
      // Searching from 1 keeps a leading "/" with its segment, so each copy consumes at least one
      // character and the loop ends.
      qsizetype next = in.indexOf(u'/', 1);
      if (next < 0) next = in.size();
      out += in.left(next);
      in = in.mid(next);
    }
  }
  return out;
}

}  // namespace

std::optional<Uri> Uri::parse(QStringView text) {
  Uri uri;
  QStringView rest = text;

  // Scheme: a ":" before any "/", "?" or "#".
  for (qsizetype i = 0; i < rest.size(); ++i) {
    const char16_t c = rest[i].unicode();
    if (c == u'/' || c == u'?' || c == u'#') break;
    if (c == u':') {
      // A bad scheme before ":" fails the whole parse instead of being read as a relative path, so
      // "1a:b" and ":x" are rejected.
      if (!isValidScheme(rest.left(i))) return std::nullopt;
      uri.scheme = toLowerAscii(rest.left(i));
      rest = rest.mid(i + 1);
      break;
    }
  }

  // Fragment and query come off the end first.
  if (const qsizetype hash = rest.indexOf(u'#'); hash >= 0) {
    // The fragment is cut before the query is looked for because it may itself hold a "?": "p#a?b"
    // has no query.
    uri.fragment = *normalizeComponent(rest.mid(hash + 1), Component::QueryOrFragment);
    rest = rest.left(hash);
  }
  if (const qsizetype q = rest.indexOf(u'?'); q >= 0) {
    uri.query = *normalizeComponent(rest.mid(q + 1), Component::QueryOrFragment);
    rest = rest.left(q);
  }

  if (rest.startsWith(u"//")) {
    uri.hasAuthority = true;
    rest = rest.mid(2);
    qsizetype slash = rest.indexOf(u'/');
    if (slash < 0) slash = rest.size();
    QStringView authority = rest.left(slash);
    rest = rest.mid(slash);

    // The last "@" is the separator, and earlier ones are escaped: "a@b@h" has user info "a%40b"
    // and host "h".
    if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0) {
      uri.userInfo = *normalizeComponent(authority.left(at), Component::UserInfo);
      authority = authority.mid(at + 1);
    }
    QStringView portText;
    if (authority.startsWith(u'[')) {
      const qsizetype close = authority.indexOf(u']');
      if (close < 0) return std::nullopt;
      const QStringView literal = authority.mid(1, close - 1);
      if (!parseIpv6(literal)) return std::nullopt;
      uri.host = toLowerAscii(literal);
      uri.hostIsIpv6 = true;
      const QStringView after = authority.mid(close + 1);
      if (!after.isEmpty()) {
        if (after[0] != u':') return std::nullopt;
        portText = after.mid(1);
      }
    } else {
      QStringView hostText = authority;
      // A second ":" ends up in portText, where the digit check rejects it.
      if (const qsizetype colon = authority.indexOf(u':'); colon >= 0) {
        hostText = authority.left(colon);
        portText = authority.mid(colon + 1);
      }
      auto host = normalizeComponent(hostText, Component::Host);
      if (!host) return std::nullopt;
      uri.host = *host;
    }
    if (!portText.isEmpty()) {
      // At most eighteen digits fit in a signed 64-bit integer, so toLongLong cannot overflow.
      if (portText.size() > 18 || !allOf(portText, isAsciiDigit)) return std::nullopt;
      const std::int64_t port = portText.toLongLong();
      // With scheme http, ":080" reads as 80 and is dropped, while ":8080" is kept.
      if (port != defaultPort(uri.scheme)) uri.port = port;
    }
  }

  // Escapes are decoded before dot segments are removed, so "/a/%2E%2E/b" becomes "/a/../b" and
  // then "/b". A relative "../a" keeps its dots, because there is no base here to resolve them
  // against.
  uri.path = *normalizeComponent(rest, Component::Path);
  if (!uri.scheme.isEmpty() || uri.hasAuthority || uri.path.startsWith(QLatin1Char('/'))) {
    uri.path = removeDotSegments(uri.path);
  }
  return uri;
}

QString Uri::toString() const {
  QString out;
  if (!scheme.isEmpty()) out += scheme + QLatin1Char(':');
  if (hasAuthority) {
    out += QStringLiteral("//");
    if (userInfo) out += *userInfo + QLatin1Char('@');
    out += hostIsIpv6 ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    if (port) out += QLatin1Char(':') + QString::number(*port);
  }
  out += path;
  if (query) out += QLatin1Char('?') + *query;
  if (fragment) out += QLatin1Char('#') + *fragment;
  return out;
}

// User info is left out, and "://" is written whatever hasAuthority says, so the result is
// meaningful only for a URI with a scheme and a host.
QString Uri::origin() const {
  QString out = scheme + QStringLiteral("://");
  out += hostIsIpv6 ? QLatin1Char('[') + host + QLatin1Char(']') : host;
  if (port) out += QLatin1Char(':') + QString::number(*port);
  return out;
}

// Escapes keep their spelling: "?a=%2f" gives "a=%2f", where Uri::query would hold "a=%2F".
QString rawQueryOf(QStringView text) {
  const qsizetype q = text.indexOf(u'?');
  if (q < 0) return {};
  const QStringView after = text.mid(q + 1);
  const qsizetype hash = after.indexOf(u'#');
  return (hash < 0 ? after : after.left(hash)).toString();
}

// Collects all bytes first and decodes them together, because one character can span several
// escapes: "%C3%A9" is the two bytes of U+00E9. A "+" stays a "+".
QString percentDecode(QStringView s) {
  QByteArray bytes;
  bytes.reserve(s.size());
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] == u'%' && i + 2 < s.size()) {
      const int hi = hexDigitValue(s[i + 1].unicode());
      const int lo = hexDigitValue(s[i + 2].unicode());
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    const qsizetype len =
        s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate() ? 2 : 1;
    bytes += s.mid(i, len).toUtf8();
    i += len - 1;
  }
  return QString::fromUtf8(bytes);
}

}  // namespace qm::client
