#pragma once
// The allow-list check every outside link passes before the client opens it:
// https links to the maker's web domain (or a subdomain) on the default port,
// and messenger links that resolve exactly the maker's bot.

#include <optional>

#include <QString>
#include <QStringView>

namespace qm::client::platform {

enum class UrlSafetyResult { approved, malformed, disallowedScheme, disallowedDestination };

// "UrlSafetyResult.<value>", for logs.
QString toString(UrlSafetyResult result);

// The check against the build's web domain and bot handle.
UrlSafetyResult validateUrl(const std::optional<QString>& text);
bool isUrlApproved(const QString& text);

// The same check against given values (the build's values go through the
// two functions above).
UrlSafetyResult validateUrlFor(const std::optional<QString>& text, QStringView webDomain,
                               QStringView botHandle);

// Whether a lower-cased host is the domain or one of its subdomains.
bool isHostUnderDomain(QStringView lowerHost, QStringView domain);

// The link-parameter decoding of the messenger check: "+" is a space, runs of
// "%XX" triplets decode as UTF-8, and a "%" that starts no decodable run
// stays as written.
QString decodeLinkParameter(QStringView text);

}  // namespace qm::client::platform
