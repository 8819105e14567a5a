// Where the control-plane client sends its requests: the normalised API base
// address, the trusted alternate origins of the same service (the rescue
// ladder), the rules that turn an API path into a request address, and the
// decision whether a failed request may be repeated on an alternate origin.
//
// A request never leaves the service's own domain, never carries credentials
// or a query in its base, never escapes the API base path, and goes to an
// alternate only when it is a read, is on the idempotent list, carries an
// idempotency key, or, on a path that rotates credentials, was not sent.
//
// Every refusal is an ArgumentError named "baseUrl", "alternateBaseUrls" or
// "path" that carries the refused text.
#pragma once

#include <exception>
#include <optional>

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <nlohmann/json_fwd.hpp>

namespace qm::client::network {

// Build-time values of the deployment.
struct ControlPlaneOriginSettings {
  QString serviceDomain;           // the registered domain of the service
  QString defaultAlternateOrigin;  // an https origin below it
  QString rescueBaseUrls;          // comma-separated alternate base addresses

  // The values this build was made with.
  static ControlPlaneOriginSettings fromBuild();
};

using HeaderPairs = QList<QPair<QString, QString>>;

bool isLoopbackHost(const QString& host);
bool usesDefaultHttpsPort(const QUrl& uri);
// The service domain itself, or a name below it made of valid labels.
bool isTrustedQuellmarkHost(const QString& host, const QString& serviceDomain);

// The base path: empty for the root, else one leading "/", no run of "/", no
// trailing "/"; a "." or ".." segment fails ("baseUrl", "must not contain
// traversal path segments").
QString normalizeControlPlaneBasePath(const QString& path);
// Lower-case https (http only on a loopback host), a host, no user
// information, query, fragment or encoded slash, a normalised path.
QUrl normalizeControlPlaneBaseUri(const QString& text);
bool isTrustedControlPlaneAlternate(const QUrl& base, const QUrl& alternate,
                                    const QString& serviceDomain);
bool shouldUseDefaultQuellmarkAlternate(const QUrl& base, const QString& serviceDomain);
// The default alternate (when the base is on the service domain) then the
// given texts; each normalised, trusted and on the base's path, repeats of an
// earlier alternate dropped, a repeat of the base's own origin refused.
QList<QUrl> normalizeControlPlaneAlternateBaseUris(const QUrl& base, const QStringList& texts,
                                                   const ControlPlaneOriginSettings& settings);

// The rescue list: split at ",", trimmed, empty and repeated pieces dropped.
QStringList parseAlternateBaseUrls(const QString& rescueList);

// The alternates of one client, in the order they are tried.
class RescueBootstrapLadder {
 public:
  explicit RescueBootstrapLadder(QList<QUrl> alternates) : alternates_(std::move(alternates)) {}
  const QList<QUrl>& alternateBaseUris() const { return alternates_; }
  static QStringList parseAlternateBaseUrls() {
    return network::parseAlternateBaseUrls(ControlPlaneOriginSettings::fromBuild().rescueBaseUrls);
  }

 private:
  QList<QUrl> alternates_;
};

QString joinBasePath(const QString& basePath, const QString& path);
// The request address of an API path below the base; fails ("path", ...)
// for a path with "://", "?", "#", a backslash, "%2f" or "%5c", or a "." or
// ".." segment.
QUrl resolveControlPlaneUri(const QUrl& base, const QString& path);

bool isRotatingCredentialPath(const QString& path);
bool isIdempotentPreTunnelFailoverPath(const QString& path);
// Socket, TLS handshake, HTTP protocol and time-out errors, and refusals
// 502, 503 and 504.
bool isFailoverEligibleError(const std::exception_ptr& error);
// Whether a failed attempt may be repeated on an alternate origin.
bool canFailOverToAlternateOrigin(bool hasAlternates, const nlohmann::ordered_json* body,
                                  const std::exception_ptr& error,
                                  const std::optional<HeaderPairs>& headers, const QString& method,
                                  const QString& path);
// True when the error carries the mark of a failure before anything was sent.
bool isPreSendFailure(const std::exception_ptr& error);

}  // namespace qm::client::network
