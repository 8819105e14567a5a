#pragma once
// The links of a browser sign-in and of the e-mail trial:
// quellmark://auth/callback?code=…&state=… and quellmark://email-trial?token=…,
// their strict parsers, the pending sign-in's records and the form links take
// in log lines (scheme, host and path; never the query that carries codes,
// states and tokens).

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <optional>

#include "client/core/scheduler.hpp"

namespace qm::client::session {

struct BrowserAuthPendingState {
  QString state;
  QString codeVerifier;
  UtcInstant createdAt{};
  bool operator==(const BrowserAuthPendingState&) const = default;
};

struct BrowserAuthCallback {
  QString code;
  QString state;
  bool operator==(const BrowserAuthCallback&) const = default;
};

struct BrowserAuthExchangePayload {
  QString code;
  QString codeVerifier;
  bool operator==(const BrowserAuthExchangePayload&) const = default;
};

// A link's text as the parsers read it (percent-encoded as received).
QString linkText(const QUrl& link);

// scheme "://" host path of a link; never its query or fragment.
QString loggedLinkForm(const QString& link);
inline QString loggedLinkForm(const QUrl& link) {
  return loggedLinkForm(linkText(link));
}

bool isPkceVerifier(const QString& text);  // ^[A-Za-z0-9_-]{43,128}$
bool isPkceState(const QString& text);     // ^[A-Za-z0-9_-]{1,256}$

// Scheme "quellmark", authority and host "auth" (any case), path exactly "/callback".
bool isBrowserAuthCallbackUri(const QString& link);
// The callback's code and state, or BrowserAuthInvalidCallbackException
// naming the first check that failed.
BrowserAuthCallback parseBrowserAuthCallback(const QString& link);

// The token of quellmark://email-trial?token=…, or BrowserAuthInvalidCallbackException.
QString parseEmailTrialLink(const QString& link);
// A bare token or an e-mail trial link, trimmed.
QString parseEmailTrialTokenOrLink(const QString& text);
std::optional<QString> tryParseEmailTrialTokenOrLink(const QString& text);

// The checked web base address sign-in pages are built on: https (or, outside
// production builds, http on a loopback host), no user info, query, fragment
// or path traversal. Throws BrowserAuthLaunchException; `log` gets the reason.
QUrl validatedWebBaseUri(const QString& text, bool isProd,
                         const std::function<void(const QString&)>& log);
bool isLoopbackHost(const QString& host);
// <base>/mobile-auth?code_challenge=…&state=…&platform=WINDOWS
QUrl buildBrowserAuthStartUri(const QUrl& base, const QString& challenge, const QString& state);

}  // namespace qm::client::session
