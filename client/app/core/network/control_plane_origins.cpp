/*
 * Turns address texts into normalised base addresses, builds request addresses below them, and
 * decides whether a failed request may be repeated on another origin. A base goes through
 * normalizeControlPlaneBaseUri first, because the alternates are then compared with its scheme,
 * origin and path as they stand. resolveControlPlaneUri puts an API path below such a base and
 * keeps its origin. After a failure, canFailOverToAlternateOrigin weighs the error, the path, the
 * method and an idempotency key, in that order. Nothing here keeps state between calls, and a
 * refused text ends in an ArgumentError instead of a repaired value.
 */
#include "client/app/core/network/control_plane_origins.hpp"

#include <QRegularExpression>
#include <QSet>
#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/json_reading.hpp"
#include "client/core/errors.hpp"
#include "client/core/unicode_text.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::network {

namespace {

[[noreturn]] void refuseBase(const QString& reason, const QString& value) {
  throw ArgumentError(QStringLiteral("baseUrl"), reason, value);
}

bool hasTraversalSegment(const QString& path) {
  // Whole segments are compared, so "/a/../b" is caught while "/a..b" passes.
  for (const QString& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (segment == QLatin1String(".") || segment == QLatin1String("..")) return true;
  }
  return false;
}

// A server that decodes "%2f" or "%5c" would see a separator that the split at "/" in
// hasTraversalSegment does not, so both forms are looked for, in either letter case.
bool hasEncodedSlash(const QString& text) {
  const QString lower = text.toLower();
  return lower.contains(QLatin1String("%2f")) || lower.contains(QLatin1String("%5c"));
}

// QUrl reports -1 when no port is written. Filling in the scheme's default makes an https address
// without a port and the same one with ":443" a single origin in sameOrigin.
int effectivePort(const QUrl& u) {
  if (u.port() >= 0) return u.port();
  return u.scheme() == QLatin1String("https") ? 443 : 80;
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host().toLower() == b.host().toLower() &&
         effectivePort(a) == effectivePort(b);
}

QString withoutV1(const QString& path) {
  // Dropping three characters removes "/v1" and keeps the next slash: "/v1/client/settings"
  // becomes "/client/settings". The path lists below therefore need one spelling for both forms.
  if (path.startsWith(QLatin1String("/v1/"))) return path.mid(3);
  return path;
}

}  // namespace

ControlPlaneOriginSettings ControlPlaneOriginSettings::fromBuild() {
  // The values fill the struct by position and share one type, so a new field order in the struct
  // must be matched here; the compiler would not notice a swap.
  return {qs(qm::build::kClientServiceDomain), qs(qm::build::kClientDefaultAlternateOrigin),
          qs(qm::build::kClientRescueBaseUrls)};
}

bool isLoopbackHost(const QString& host) {
  const QString h = trimUnicode(host).toLower();
  // The IPv6 address is accepted with and without brackets. Matching is by exact text, so another
  // 127.x address does not count as loopback.
  return h == QLatin1String("localhost") || h == QLatin1String("127.0.0.1") ||
         h == QLatin1String("::1") || h == QLatin1String("[::1]");
}

bool usesDefaultHttpsPort(const QUrl& uri) {
  // The scheme is not looked at here; callers test for https themselves.
  return uri.port() < 0 || uri.port() == 443;
}

bool isTrustedQuellmarkHost(const QString& host, const QString& serviceDomain) {
  // One DNS label: 1 to 63 letters, digits or hyphens, with no hyphen at either end. The pattern
  // is anchored, so the whole part has to match.
  static const QRegularExpression label(
      QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?")));
  const QString h = trimUnicode(host).toLower();
  const QString domain = serviceDomain.trimmed().toLower();
  // Without this stop an empty domain would equal an empty host, and the suffix would shrink to a
  // bare ".".
  if (domain.isEmpty()) return false;
  if (h == domain) return true;
  // The leading dot forces a label boundary: for the domain "d.test", "api.d.test" matches but
  // "bad.test" does not.
  const QString suffix = QLatin1Char('.') + domain;
  if (!h.endsWith(suffix)) return false;
  const QString prefix = h.left(h.size() - suffix.size());
  if (prefix.isEmpty()) return false;
  // The split keeps empty parts, so "a..d.test" leaves the prefix "a.", whose second part is empty
  // and fails the label pattern.
  for (const QString& part : prefix.split(QLatin1Char('.'))) {
    if (!label.match(part).hasMatch()) return false;
  }
  return true;
}

QString normalizeControlPlaneBasePath(const QString& raw) {
  // Traced for "//api///v2/": runs of slashes collapse to "/api/v2/", then the last slash is cut,
  // giving "/api/v2".
  QString path = trimUnicode(raw);
  if (path.isEmpty() || path == QLatin1String("/")) return QString();
  if (!path.startsWith(QLatin1Char('/'))) path.prepend(QLatin1Char('/'));
  static const QRegularExpression slashes(QStringLiteral("/{2,}"));
  path.replace(slashes, QStringLiteral("/"));
  if (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  if (hasTraversalSegment(path)) {
    refuseBase(QStringLiteral("must not contain traversal path segments"), raw);
  }
  // An input such as "//" gets past the early return and collapses to "/" only afterwards, so the
  // root has to be mapped to empty a second time.
  return path == QLatin1String("/") ? QString() : path;
}

QUrl normalizeControlPlaneBaseUri(const QString& text) {
  const QString trimmed = trimUnicode(text);
  if (trimmed.isEmpty()) refuseBase(QStringLiteral("must not be blank"), text);
  // Strict mode makes malformed text invalid, where the tolerant default would try to repair it
  // and accept an address other than the one written.
  const QUrl parsed(trimmed, QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  const QString host = parsed.host().trimmed();
  const bool https = scheme == QLatin1String("https");
  const bool loopbackHttp = scheme == QLatin1String("http") && isLoopbackHost(host);
  if (!parsed.isValid() || !(https || loopbackHttp)) {
    refuseBase(QStringLiteral("must use https"), text);
  }
  if (host.isEmpty()) refuseBase(QStringLiteral("must include a host"), text);
  // The raw text is searched too, because an "@" with nothing before it leaves userInfo() empty.
  // Section 2 of the text split at "/" is the authority, the part between "//" and the next slash.
  if (!parsed.userInfo().isEmpty() ||
      trimmed.section(QLatin1Char('/'), 2, 2).contains(QLatin1Char('@'))) {
    refuseBase(QStringLiteral("must not include credentials"), text);
  }
  if (parsed.hasQuery() || parsed.hasFragment()) {
    refuseBase(QStringLiteral("must not include query or fragment"), text);
  }
  if (hasEncodedSlash(trimmed)) {
    refuseBase(QStringLiteral("must not include encoded slashes or backslashes"), text);
  }
  // The result is built from the checked parts alone instead of editing the parsed address, so
  // nothing that was not examined is carried over.
  QUrl out;
  out.setScheme(scheme);
  out.setHost(host.toLower());
  if (parsed.port() >= 0) out.setPort(parsed.port());
  // The path is read encoded and set in strict mode, so an existing "%20" stays as it is; the
  // default mode would take "%" as a literal and escape it again.
  out.setPath(normalizeControlPlaneBasePath(parsed.path(QUrl::FullyEncoded)), QUrl::StrictMode);
  return out;
}

bool isTrustedControlPlaneAlternate(const QUrl& base, const QUrl& alternate,
                                    const QString& serviceDomain) {
  // An alternate on the base's own origin would repeat the request against the same server, so it
  // is refused before any other rule.
  if (sameOrigin(base, alternate)) return false;
  const bool baseLoop = isLoopbackHost(base.host());
  const bool altLoop = isLoopbackHost(alternate.host());
  // Either both hosts are remote or both are loopback. A mixed pair falls through to the final
  // false, so a remote base cannot be paired with a local alternate or the reverse.
  if (!baseLoop && !altLoop) {
    return base.scheme() == QLatin1String("https") &&
           alternate.scheme() == QLatin1String("https") && usesDefaultHttpsPort(base) &&
           usesDefaultHttpsPort(alternate) && isTrustedQuellmarkHost(base.host(), serviceDomain) &&
           isTrustedQuellmarkHost(alternate.host(), serviceDomain);
  }
  if (baseLoop && altLoop) return base.scheme() == alternate.scheme();
  return false;
}

bool shouldUseDefaultQuellmarkAlternate(const QUrl& base, const QString& serviceDomain) {
  // Only the service domain itself qualifies; a base on a name below it gets no default alternate.
  return base.scheme() == QLatin1String("https") &&
         base.host().toLower() == serviceDomain.trimmed().toLower() && usesDefaultHttpsPort(base);
}

QList<QUrl> normalizeControlPlaneAlternateBaseUris(const QUrl& base, const QStringList& texts,
                                                   const ControlPlaneOriginSettings& settings) {
  QStringList candidates;
  if (shouldUseDefaultQuellmarkAlternate(base, settings.serviceDomain)) {
    // Appending the base's path lets the default alternate meet the same-path rule below. It
    // stands first in the list, so it also comes first in the result.
    candidates.append(settings.defaultAlternateOrigin + base.path(QUrl::FullyEncoded));
  }
  candidates.append(texts);
  QList<QUrl> kept;
  QList<QUrl> seen{base};
  for (const QString& text : candidates) {
    const QUrl alt = normalizeControlPlaneBaseUri(text);
    // One bad candidate fails the whole list; entries are not skipped silently.
    if (!isTrustedControlPlaneAlternate(base, alt, settings.serviceDomain)) {
      throw ArgumentError(QStringLiteral("alternateBaseUrls"),
                          QStringLiteral("must be a trusted control-plane alternate origin"), text);
    }
    // The same API path is later put below whichever base is used, so differing base paths would
    // reach different endpoints.
    if (alt.path(QUrl::FullyEncoded) != base.path(QUrl::FullyEncoded)) {
      throw ArgumentError(QStringLiteral("alternateBaseUrls"),
                          QStringLiteral("must use the same API base path"), text);
    }
    bool repeat = false;
    // Repeats are judged by origin, not by text, so two spellings of one host or an explicit
    // default port count as the same alternate. The first one keeps its place.
    for (const QUrl& s : seen) repeat = repeat || sameOrigin(s, alt);
    if (repeat) continue;
    kept.append(alt);
    seen.append(alt);
  }
  return kept;
}

QStringList parseAlternateBaseUrls(const QString& rescueList) {
  QStringList out;
  if (isBlankUnicode(rescueList)) return out;
  for (const QString& piece : rescueList.split(QLatin1Char(','))) {
    const QString t = trimUnicode(piece);
    // "a, b,,a" gives "a" and "b". This comparison is by exact text; differently spelled repeats
    // are left for normalizeControlPlaneAlternateBaseUris.
    if (!t.isEmpty() && !out.contains(t)) out.append(t);
  }
  return out;
}

QString joinBasePath(const QString& basePath, const QString& path) {
  // Exactly one slash ends up between the parts: "/api/" with "x" and "/api" with "/x" both give
  // "/api/x", and an empty base gives "/x".
  QString base = basePath == QLatin1String("/") ? QString() : basePath;
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  QString p = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
  return base + p;
}

QUrl resolveControlPlaneUri(const QUrl& base, const QString& path) {
  // These checks run before the join because a scheme, query or fragment in the path has no place
  // in an address whose origin comes from the base alone.
  if (path.contains(QLatin1String("://")) || path.contains(QLatin1Char('?')) ||
      path.contains(QLatin1Char('#')) || path.contains(QLatin1Char('\\')) ||
      hasEncodedSlash(path)) {
    throw ArgumentError(
        QStringLiteral("path"),
        QStringLiteral(
            "must be a relative control-plane path without query, fragment, or encoded slashes"),
        path);
  }
  const QString rooted = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
  if (hasTraversalSegment(rooted)) {
    throw ArgumentError(QStringLiteral("path"),
                        QStringLiteral("must not include traversal segments"), path);
  }
  // Starting from a copy keeps the base's scheme, host and port; only the path is replaced.
  QUrl out = base;
  out.setPath(joinBasePath(base.path(QUrl::FullyEncoded), path), QUrl::StrictMode);
  return out;
}

bool isRotatingCredentialPath(const QString& raw) {
  // A request on these paths may already have used up or replaced a credential, so
  // canFailOverToAlternateOrigin allows a repeat only when nothing was sent.
  const QString path = withoutV1(raw);
  return path == QLatin1String("/client/auth/refresh") ||
         path.startsWith(QLatin1String("/mobile-auth/")) ||
         path == QLatin1String("/client/trial/email/request");
}

bool isIdempotentPreTunnelFailoverPath(const QString& raw) {
  // Methods are not checked here. canFailOverToAlternateOrigin asks about rotating paths first, so
  // there a "/mobile-auth/" path is settled before this list is reached.
  const QString path = withoutV1(raw);
  return path == QLatin1String("/client/vpn/session") ||
         path == QLatin1String("/client/auth/test-login") ||
         path.startsWith(QLatin1String("/mobile-auth/")) ||
         path.startsWith(QLatin1String("/auth/")) ||
         path.startsWith(QLatin1String("/client/trial/")) ||
         path == QLatin1String("/client/settings");
}

bool isPreSendFailure(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the type behind an exception_ptr is found. The pointer must hold an
    // exception; a null one is undefined behaviour.
    std::rethrow_exception(error);
  } catch (const ClientException& e) {
    return e.isPreSendFailure();
  } catch (...) {
    return false;
  }
}

bool isFailoverEligibleError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlPlaneException& e) {
    // The server's answer decides here. Other statuses, such as 401 or 500, are not eligible,
    // since this handler returns before the transport test is tried.
    return e.statusCode() == 502 || e.statusCode() == 503 || e.statusCode() == 504;
  } catch (const std::exception& e) {
    return isTransportError(e);
  } catch (...) {
    return false;
  }
}

bool canFailOverToAlternateOrigin(bool hasAlternates, const nlohmann::ordered_json* body,
                                  const std::exception_ptr& error,
                                  const std::optional<HeaderPairs>& headers, const QString& method,
                                  const QString& path) {
  if (!hasAlternates) return false;
  if (!isFailoverEligibleError(error)) return false;
  // This return is final: neither an idempotency key nor the idempotent list can widen the rule
  // for a rotating path.
  if (isRotatingCredentialPath(path)) return isPreSendFailure(error);
  // A GET that carries a body is not treated as a plain read; it falls through and is refused at
  // the POST test.
  if (method == QLatin1String("GET") && body == nullptr) return true;
  const bool idempotentPath = isIdempotentPreTunnelFailoverPath(path);
  if (method == QLatin1String("PUT") && idempotentPath) return true;
  if (method != QLatin1String("POST")) return false;
  if (idempotentPath) return true;
  // From here on only a POST to an unlisted path remains, and it needs a key by which the server
  // can recognise the repeat.
  if (headers) {
    for (const auto& [name, _] : *headers) {
      const QString lower = name.toLower();
      if (lower == QLatin1String("idempotency-key") ||
          lower == QLatin1String("x-idempotency-key")) {
        return true;
      }
    }
  }
  // issueNativeConfig qualifies this way: its path is not on the list, but its body carries
  // "idempotency_key". A blank or non-string value does not count.
  if (body != nullptr && body->is_object()) {
    const auto it = body->find("idempotency_key");
    if (it != body->end() && it->is_string() &&
        !isBlankUnicode(QString::fromStdString(it->get<std::string>()))) {
      return true;
    }
  }
  return false;
}

}  // namespace qm::client::network
