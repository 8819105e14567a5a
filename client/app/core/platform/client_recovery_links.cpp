/*
 * Builds the support and status links on an https origin and picks the support link to open.
 * fromWebBase() passes the build's domain to fromWebBaseFor(), which takes the web base's host if
 * it passes every check and the domain itself otherwise. resolveSupportUrl() then weighs an
 * offered link against the stored supportUrl: the offer is used as it stands, merged with the
 * stored query, or dropped.
 */
#include "client/app/core/platform/client_recovery_links.hpp"

#include <QStringList>

#include <utility>
#include <vector>

#include "client/app/core/platform/url_safety.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/uri.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::platform {
namespace {

using QueryParameters = std::vector<std::pair<QString, QString>>;

// Query parameters by name in first-appearance order; a repeated name keeps
// its first place and its last value.
QueryParameters parseQuery(const QString& query) {
  QueryParameters out;
  if (query.isEmpty()) return out;
  for (const QString& item : query.split(QLatin1Char('&'))) {
    if (item.isEmpty()) continue;
    // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value. Only the
    // first "=" divides: "x=a=b" gives the value "a=b", and "flag" gives an empty one.
    const qsizetype eq = item.indexOf(QLatin1Char('='));
    const QString key = decodeLinkParameter(eq < 0 ? item : item.left(eq));
    const QString value = eq < 0 ? QString() : decodeLinkParameter(item.mid(eq + 1));
    bool replaced = false;
    for (auto& [k, v] : out) {
      if (k == key) {
        v = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(key, value);
  }
  return out;
}

QString encodeComponent(const QString& text) {
  QString out;
  for (const char byte : text.toUtf8()) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and give
    // the wrong hex digits.
    const auto c = static_cast<unsigned char>(byte);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '*') {
      out += QLatin1Char(static_cast<char>(c));
    } else if (c == ' ') {
      out += QLatin1Char('+');
    } else {
      // The first percent sign is literal and "%1" is the place marker. Two zero-filled digits
      // turn byte 0x0A into "%0A", and "é" becomes "%C3%A9".
      out += QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0')).toUpper();
    }
  }
  return out;
}

QString encodeQuery(const QueryParameters& parameters) {
  QStringList items;
  for (const auto& [k, v] : parameters)
    items << encodeComponent(k) + QLatin1Char('=') + encodeComponent(v);
  return items.join(QLatin1Char('&'));
}

}  // namespace

ClientRecoveryLinks ClientRecoveryLinks::fromWebBaseFor(const QString& webBase,
                                                        const std::optional<QString>& languageCode,
                                                        const QString& webDomain) {
  // The fallback is set first, so any failed check below simply leaves it in place.
  QString origin = QStringLiteral("https://") + webDomain.toLower();
  if (const auto uri = Uri::parse(trimUnicode(webBase))) {
    const bool hasUserInfo = uri->userInfo && !uri->userInfo->isEmpty();
    const bool portOk = !uri->port || *uri->port == 443;
    const QString host = uri->host.toLower();
    // Only the lower-cased host is taken over: path, query and an explicit port 443 are dropped.
    // Port 8443, user info or plain http keeps the fallback.
    if (uri->scheme.toLower() == u"https" && uri->hasAuthority && !hasUserInfo && portOk &&
        isHostUnderDomain(host, webDomain)) {
      origin = QStringLiteral("https://") + host;
    }
  }
  ClientRecoveryLinks links;
  links.supportUrl = origin + QStringLiteral("/support");
  // The match is exact: "EN" or "fr-CA" adds no locale.
  if (languageCode && (*languageCode == u"en" || *languageCode == u"fr")) {
    links.supportUrl += QStringLiteral("?locale=") + *languageCode;
  }
  links.statusUrl = origin + QStringLiteral("/status");
  return links;
}

namespace {

QString buildWebDomain() {
  const std::string_view domain = build::kClientWebDomain;
  return QString::fromUtf8(domain.data(), static_cast<qsizetype>(domain.size()));
}

}  // namespace

QString captivePortalProbeUrl() {
  // A host of the maker's own domain that answers over plain http only.
  return QStringLiteral("http://captive.") + buildWebDomain() + QStringLiteral("/");
}

QString fixedServiceStatusUrl() {
  return QStringLiteral("https://") + buildWebDomain() + QStringLiteral("/status");
}

ClientRecoveryLinks ClientRecoveryLinks::fromWebBase(const QString& webBase,
                                                     const std::optional<QString>& languageCode) {
  return fromWebBaseFor(webBase, languageCode, buildWebDomain());
}

QString ClientRecoveryLinks::resolveSupportUrl(const std::optional<QString>& candidate) const {
  if (!candidate) return supportUrl;
  const QString trimmed = trimUnicode(*candidate);
  if (trimmed.isEmpty()) return supportUrl;
  const auto uri = Uri::parse(trimmed);
  // The trimmed text is both what is checked and what is returned, so the two cannot differ.
  if (!uri || uri->scheme.toLower() != u"https" || !isUrlApproved(trimmed)) return supportUrl;

  const auto support = Uri::parse(supportUrl);
  if (!support) return supportUrl;
  // Merging needs the same host, exactly the path "/support" and a query in supportUrl; without a
  // locale there is nothing to merge and the candidate goes out unchanged.
  if (uri->host.toLower() != support->host.toLower() || uri->path != u"/support" ||
      !support->query) {
    return trimmed;
  }
  QueryParameters merged = parseQuery(uri->query.value_or(QString()));
  // The stored link's values win: "locale=fr&topic=x" merged with "locale=en" gives
  // "locale=en&topic=x".
  for (const auto& [key, value] : parseQuery(*support->query)) {
    bool replaced = false;
    for (auto& [k, v] : merged) {
      if (k == key) {
        v = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.emplace_back(key, value);
  }
  // Working on a copy keeps the candidate's other parts; only the query is replaced.
  Uri rebuilt = *uri;
  rebuilt.query = encodeQuery(merged);
  const QString text = rebuilt.toString();
  if (!Uri::parse(text)) return supportUrl;
  return text;
}

}  // namespace qm::client::platform
