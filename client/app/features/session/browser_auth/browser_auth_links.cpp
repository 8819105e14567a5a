/*
 * Takes apart the links that carry sign-in secrets and builds the page address a sign-in starts
 * from. The link parsers work on the text as written: splitRaw cuts it into parts, queryParameters
 * decodes and groups the query, and each parser then accepts one exact shape and reports anything
 * else through invalid(). The web base address goes the other way: validatedWebBaseUri checks the
 * configured text, and buildBrowserAuthStartUri adds the path and query to the result. Nothing is
 * kept between calls apart from compiled patterns.
 */
#include "client/app/features/session/browser_auth/browser_auth_links.hpp"

#include <QRegularExpression>
#include <QUrlQuery>

#include <map>
#include <vector>

#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/core/ip_literal.hpp"
#include "client/core/uri.hpp"

namespace qm::client::session {

namespace {

// Folds only A to Z. Unicode lowering would also turn the Kelvin sign U+212A into "k", so a
// look-alike spelling of "quellmark" would pass as the real scheme.
QString asciiLower(QString text) {
  for (QChar& c : text) {
    if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) c = QChar(c.unicode() + 0x20);
  }
  return text;
}

// Finds the pattern anywhere in the text, so a pattern used here has to bring its own boundaries;
// matchesWhole is the one for format checks.
bool matches(const QString& text, const char* pattern) {
  const QRegularExpression re(QString::fromLatin1(pattern));
  return re.match(text).hasMatch();
}

// The whole text matches: unlike a pattern ending in "$", a line break at
// the very end does not slip through.
bool matchesWhole(const QString& text, const char* pattern) {
  const QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)));
  return re.match(text).hasMatch();
}

// A link split as written, without decoding or normalising anything, so the
// checks see exactly what arrived.
struct RawLink {
  QString scheme;
  bool hasAuthority = false;
  QString authority;
  QString path;
  // Unset without a "?", but set and empty when the "?" ends the link; the fragment follows the
  // same rule with "#".
  std::optional<QString> query;
  std::optional<QString> fragment;
};

std::optional<RawLink> splitRaw(const QString& text) {
  static const QRegularExpression schemePattern(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
  const auto scheme = schemePattern.match(text);
  if (!scheme.hasMatch()) return std::nullopt;
  RawLink link;
  link.scheme = text.left(scheme.capturedLength() - 1);
  QString rest = text.mid(scheme.capturedLength());
  // The fragment goes first, because a "?" after the "#" belongs to the fragment and must not
  // start a query.
  const qsizetype hash = rest.indexOf(QLatin1Char('#'));
  if (hash >= 0) {
    link.fragment = rest.mid(hash + 1);
    rest.truncate(hash);
  }
  const qsizetype question = rest.indexOf(QLatin1Char('?'));
  if (question >= 0) {
    link.query = rest.mid(question + 1);
    rest.truncate(question);
  }
  if (rest.startsWith(QLatin1String("//"))) {
    link.hasAuthority = true;
    rest = rest.mid(2);
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    // Without a slash the whole rest is the authority and the path is empty, which is the shape
    // parseEmailTrialLink asks for.
    link.authority = slash >= 0 ? rest.left(slash) : rest;
    rest = slash >= 0 ? rest.mid(slash) : QString();
  }
  link.path = rest;
  return link;
}

QString decodeQueryComponent(QString text) {
  // Plus signs become spaces before the escapes are decoded; the other way round, an escaped plus
  // (%2B) would end up as a space.
  text.replace(QLatin1Char('+'), QLatin1Char(' '));
  return percentDecode(text);
}

// Every value of every parameter name, in order of first appearance.
std::vector<std::pair<QString, QStringList>> queryParameters(const std::optional<QString>& query) {
  std::vector<std::pair<QString, QStringList>> out;
  if (!query) return out;
  for (const QString& part : query->split(QLatin1Char('&'))) {
    if (part.isEmpty()) continue;
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    // Names are decoded before they are grouped, so an escaped spelling such as "c%6Fde" counts as
    // a second "code" and cannot hide a duplicate. A part without "=" gets an empty value.
    const QString name = decodeQueryComponent(eq >= 0 ? part.left(eq) : part);
    const QString value = eq >= 0 ? decodeQueryComponent(part.mid(eq + 1)) : QString();
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (it == out.end()) {
      out.emplace_back(name, QStringList{value});
    } else {
      it->second.append(value);
    }
  }
  return out;
}

QStringList valuesOf(const std::vector<std::pair<QString, QStringList>>& parameters,
                     const QString& name) {
  for (const auto& [n, values] : parameters) {
    if (n == name) return values;
  }
  // An absent name gives an empty list, so the callers' test for a size of one covers both missing
  // and repeated parameters.
  return {};
}

// Being noreturn, it can end a function that returns a value and lets the code after a failed
// check rely on that check.
[[noreturn]] void invalid(const char* message) {
  throw BrowserAuthInvalidCallbackException(QString::fromLatin1(message));
}

bool isEmailTrialToken(const QString& text) {
  // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 bits a character,
  // rounded up.
  return matchesWhole(text, "[A-Za-z0-9_-]{43}");
}

}  // namespace

// Keeps the escapes, so the parsers decode exactly once; a "%26" inside a value would otherwise
// become an "&" and split it.
QString linkText(const QUrl& link) {
  return link.toString(QUrl::FullyEncoded);
}

QString loggedLinkForm(const QString& link) {
  const auto raw = splitRaw(link.trimmed());
  // The text itself is not echoed, since without a scheme there is no telling which part of it is
  // secret.
  if (!raw) return QStringLiteral("<unreadable link>");
  QString host = raw->authority;
  // User info ends at the last "@", so "a@b@host" is logged as "host".
  const qsizetype at = host.lastIndexOf(QLatin1Char('@'));
  if (at >= 0) host = host.mid(at + 1);
  return raw->scheme + QStringLiteral("://") + host + raw->path;
}

bool isPkceVerifier(const QString& text) {
  return matchesWhole(text, "[A-Za-z0-9_-]{43,128}");
}

bool isPkceState(const QString& text) {
  // The length test comes first, so the pattern is not run over an oversized text.
  return text.size() <= 256 && matchesWhole(text, "[A-Za-z0-9_-]{1,256}");
}

// The authority is compared whole, so a port or user info ("auth:80", "u@auth") already fails
// here. Scheme and authority may be in any case, the path may not.
bool isBrowserAuthCallbackUri(const QString& link) {
  const auto raw = splitRaw(link);
  return raw && asciiLower(raw->scheme) == QLatin1String("quellmark") && raw->hasAuthority &&
         asciiLower(raw->authority) == QLatin1String("auth") &&
         raw->path == QLatin1String("/callback");
}

BrowserAuthCallback parseBrowserAuthCallback(const QString& link) {
  if (!isBrowserAuthCallbackUri(link)) invalid("URI is not a Quellmark auth callback");
  // The same split succeeded in isBrowserAuthCallbackUri just before, so raw is set.
  const auto raw = splitRaw(link);
  if (raw->authority.contains(QLatin1Char('@')) || link.contains(QLatin1Char('#'))) {
    invalid("Callback URI must not contain userinfo or fragment");
  }
  const auto parameters = queryParameters(raw->query);
  // Unknown names are refused rather than ignored, before the values are looked at.
  for (const auto& [name, values] : parameters) {
    if (name != QLatin1String("code") && name != QLatin1String("state")) {
      invalid("Callback URI contains unexpected query parameters");
    }
  }
  const QStringList codes = valuesOf(parameters, QStringLiteral("code"));
  if (codes.size() != 1) invalid("Callback URI must contain exactly one code query parameter");
  const QStringList states = valuesOf(parameters, QStringLiteral("state"));
  if (states.size() != 1) invalid("Callback URI must contain exactly one state query parameter");
  const QString& code = codes.front();
  if (code.isEmpty()) invalid("Missing code query parameter");
  // Visible ASCII only, tested after decoding: "code=a+b" becomes "a b" and is refused for its
  // space.
  if (code.size() > 512 || !matchesWhole(code, "[\\x21-\\x7E]{1,512}")) {
    invalid("Invalid code query parameter");
  }
  const QString& state = states.front();
  if (state.isEmpty()) invalid("Missing state query parameter");
  if (!isPkceState(state)) invalid("Invalid state query parameter");
  return BrowserAuthCallback{.code = code, .state = state};
}

QString parseEmailTrialLink(const QString& link) {
  const auto raw = splitRaw(link);
  if (!raw || asciiLower(raw->scheme) != QLatin1String("quellmark") || !raw->hasAuthority ||
      asciiLower(raw->authority) != QLatin1String("email-trial") || !raw->path.isEmpty() ||
      raw->fragment) {
    invalid("Invalid email trial link");
  }
  const auto parameters = queryParameters(raw->query);
  if (parameters.size() != 1) invalid("Invalid email trial link");
  const auto& [name, values] = parameters.front();
  if (name != QLatin1String("token") || values.size() != 1 || !isEmailTrialToken(values.front())) {
    invalid("Invalid email trial token");
  }
  return values.front();
}

QString parseEmailTrialTokenOrLink(const QString& text) {
  const QString trimmed = text.trimmed();
  // A bare token has no colon in its alphabet, so it cannot be mistaken for a link, nor a link for
  // a token.
  if (isEmailTrialToken(trimmed)) return trimmed;
  const auto raw = splitRaw(trimmed);
  if (raw && !raw->scheme.isEmpty()) return parseEmailTrialLink(trimmed);
  invalid("Invalid email trial token");
}

std::optional<QString> tryParseEmailTrialTokenOrLink(const QString& text) {
  try {
    return parseEmailTrialTokenOrLink(text);
  } catch (const BrowserAuthInvalidCallbackException&) {
    return std::nullopt;
  }
}

bool isLoopbackHost(const QString& host) {
  const QString h = asciiLower(host.trimmed());
  if (h == QLatin1String("localhost") || h.endsWith(QLatin1String(".localhost"))) return true;
  // Also takes short forms with fewer than four groups: "127.1" has groups 127 and 1, both at most
  // 255, and counts as loopback, as many resolvers expand it to 127.0.0.1. Three digits a group
  // keep toInt from overflowing.
  if (matchesWhole(h, "[0-9]{1,3}(?:\\.[0-9]{1,3}){0,3}")) {
    const QStringList groups = h.split(QLatin1Char('.'));
    bool allBytes = true;
    for (const QString& group : groups) allBytes = allBytes && group.toInt() <= 255;
    if (allBytes && groups.front().toInt() == 127) return true;
  }
  if (const auto v4 = parseIpv4(h)) return (*v4)[0] == 127;
  if (const auto v6 = parseIpv6(h)) {
    // For IPv6 only ::1 counts: fifteen zero bytes and a final one.
    Ipv6Bytes loopback{};
    loopback[15] = 1;
    return *v6 == loopback;
  }
  return false;
}

// Each refusal logs a fixed reason without the address and then throws. The path is judged on the
// raw text, the other parts on the parsed form.
QUrl validatedWebBaseUri(const QString& text, bool isProd,
                         const std::function<void(const QString&)>& log) {
  const QString trimmed = text.trimmed();
  // The path as written: the parsed form has its escapes and dot segments
  // resolved, which would hide exactly what this check looks for.
  QString cut = trimmed;
  if (const qsizetype hash = cut.indexOf(QLatin1Char('#')); hash >= 0) cut.truncate(hash);
  if (const qsizetype question = cut.indexOf(QLatin1Char('?')); question >= 0) {
    cut.truncate(question);
  }
  static const QRegularExpression prefix(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://[^/?#]*"));
  const auto prefixMatch = prefix.match(cut);
  const QString rawPath =
      prefixMatch.hasMatch() ? cut.mid(prefixMatch.capturedLength()) : QString();

  const auto uri = Uri::parse(trimmed);
  if (!uri) {
    log(QStringLiteral("browserAuth.start: invalid web base URL"));
    throw BrowserAuthLaunchException();
  }
  const QString scheme = asciiLower(uri->scheme);
  const QString host = uri->host.trimmed();
  const bool loopback = isLoopbackHost(host);
  // https passes except for a loopback host in production; http passes only outside production and
  // only for a loopback host.
  const bool accepted =
      !host.isEmpty() && ((scheme == QLatin1String("https") && !(isProd && loopback)) ||
                          (!isProd && scheme == QLatin1String("http") && loopback));
  if (!accepted) {
    log(QStringLiteral("browserAuth.start: rejected web base URL scheme/host"));
    throw BrowserAuthLaunchException();
  }
  if (uri->userInfo || uri->query || uri->fragment) {
    log(QStringLiteral("browserAuth.start: rejected web base URL authority/query"));
    throw BrowserAuthLaunchException();
  }
  bool traversal = matches(rawPath, "(^|/)\\.{1,2}(?:/|$)");
  for (const QString& segment : rawPath.split(QLatin1Char('/'))) {
    traversal = traversal || segment == QLatin1String(".") || segment == QLatin1String("..");
  }
  // Escaped slash, backslash and dot are refused too, in either case: "/a/%2E%2E/b" has no dot
  // segment as written but would gain one once decoded.
  const QString foldedPath = asciiLower(rawPath);
  traversal = traversal || foldedPath.contains(QLatin1String("%2f")) ||
              foldedPath.contains(QLatin1String("%5c")) ||
              foldedPath.contains(QLatin1String("%2e"));
  if (traversal) {
    log(QStringLiteral("browserAuth.start: rejected web base URL path traversal"));
    throw BrowserAuthLaunchException();
  }
  Uri result = *uri;
  result.scheme = scheme;
  result.host = asciiLower(host);
  result.userInfo.reset();
  // Strict mode does not repair a malformed address; it gives an invalid QUrl.
  return QUrl(result.toString(), QUrl::StrictMode);
}

QUrl buildBrowserAuthStartUri(const QUrl& base, const QString& challenge, const QString& state) {
  QStringList segments;
  // Dropping empty segments avoids doubled slashes: a base path "/app/" gives "/app/mobile-auth",
  // an empty one "/mobile-auth". The path is read encoded and set in strict mode, so its escapes
  // are not encoded a second time.
  for (const QString& segment : base.path(QUrl::FullyEncoded).split(QLatin1Char('/'))) {
    if (!segment.isEmpty()) segments.append(segment);
  }
  segments.append(QStringLiteral("mobile-auth"));
  QUrl start = base;
  start.setPath(QLatin1Char('/') + segments.join(QLatin1Char('/')), QUrl::StrictMode);
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("code_challenge"), challenge);
  query.addQueryItem(QStringLiteral("state"), state);
  query.addQueryItem(QStringLiteral("platform"), QStringLiteral("WINDOWS"));
  start.setQuery(query);
  return start;
}

}  // namespace qm::client::session
