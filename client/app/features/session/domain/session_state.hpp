#pragma once
// The signed-in state as every reader sees it: the value of the session
// controller (application/session_controller.hpp), an asynchronous
// SessionState.

#include <QString>
#include <QStringList>

#include <exception>

#include <optional>

#include "client/app/features/session/domain/session_record.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::session {

enum class SessionStatus { authenticated, expired, signedOut };

// "authenticated", "expired" or "signedOut".
QString sessionStatusName(SessionStatus status);

// What the screens, the router gate, the tunnel controller and the
// diagnostics watch: a plain value, built by the factories below.
struct SessionState {
  SessionStatus status = SessionStatus::signedOut;
  std::optional<QString> accessToken{};
  std::optional<QString> refreshToken{};
  std::optional<UtcInstant> accessExpiresAt{};
  std::optional<UtcInstant> refreshExpiresAt{};
  std::optional<QString> sessionId{};
  std::optional<QString> clientDeviceId{};
  AuthMethod authMethod = AuthMethod::unknown;
  std::optional<QStringList> scopes{};
  // The failure of the last resumed browser sign-in, for the onboarding
  // screen to explain.
  std::exception_ptr browserSignInError{};

  static SessionState authenticated(const SessionRecord& record,
                                    AuthMethod method = AuthMethod::unknown);
  static SessionState signedOut() { return SessionState{}; }
  static SessionState expired() { return SessionState{.status = SessionStatus::expired}; }
  SessionState withBrowserSignInError(std::exception_ptr error) const;

  // Authenticated, and the scopes (else those the access token names) are
  // absent or hold both "vpn:session" and "vpn:catalog".
  bool canUseVpn() const;

  bool isAuthenticated() const { return status == SessionStatus::authenticated; }
  bool operator==(const SessionState&) const = default;
};

extern const AsyncProvider<SessionState> sessionControllerProvider;

}  // namespace qm::client::session
