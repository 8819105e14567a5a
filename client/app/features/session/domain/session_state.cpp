/*
 * Builds the session state values that readers watch and decides from them whether the VPN may be
 * used. A state copies its values from a record and is changed by making a new copy, so earlier
 * holders keep what they had.
 */
#include "client/app/features/session/domain/session_state.hpp"

#include "client/app/core/network/session_records.hpp"

namespace qm::client::session {

QString sessionStatusName(SessionStatus status) {
  switch (status) {
    case SessionStatus::authenticated:
      return QStringLiteral("authenticated");
    case SessionStatus::expired:
      return QStringLiteral("expired");
    case SessionStatus::signedOut:
      break;
  }
  return QStringLiteral("signedOut");
}

SessionState SessionState::authenticated(const SessionRecord& record, AuthMethod method) {
  return SessionState{.status = SessionStatus::authenticated,
                      .accessToken = record.accessToken(),
                      .refreshToken = record.refreshToken(),
                      .accessExpiresAt = record.accessExpiresAt(),
                      .refreshExpiresAt = record.refreshExpiresAt(),
                      .sessionId = record.sessionId(),
                      .clientDeviceId = record.clientDeviceId(),
                      .authMethod = method,
                      .scopes = record.scopes()};
}

SessionState SessionState::withBrowserSignInError(std::exception_ptr error) const {
  // Only the error differs in the copy; status, tokens and scopes carry over.
  SessionState copy = *this;
  copy.browserSignInError = std::move(error);
  return copy;
}

bool SessionState::canUseVpn() const {
  const auto granted =
      scopes ? scopes : network::clientScopesFromAccessToken(accessToken.value_or(QString()));
  if (status != SessionStatus::authenticated) return false;
  // No known scopes means no restriction, but an empty list fails the check below. With
  // "vpn:session" alone the answer is also false.
  if (!granted) return true;
  return granted->contains(QStringLiteral("vpn:session")) &&
         granted->contains(QStringLiteral("vpn:catalog"));
}

}  // namespace qm::client::session
