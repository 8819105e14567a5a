#pragma once
// The session controller as the tunnel and connection code see it, until the
// sign-in subsystem fills it: an asynchronous value of SessionState whose
// body answers signed out. Tests and later the sign-in code override it.

#include <QString>

#include <optional>

#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::session {

enum class SessionStatus { authenticated, expired, signedOut };

// "authenticated", "expired" or "signedOut".
QString sessionStatusName(SessionStatus status);

struct SessionState {
  SessionStatus status = SessionStatus::signedOut;
  std::optional<QString> accessToken{};
  std::optional<QString> sessionId{};
  std::optional<QString> clientDeviceId{};
  std::optional<QString> refreshToken{};
  std::optional<UtcInstant> accessExpiresAt{};
  std::optional<UtcInstant> refreshExpiresAt{};
  // How the session was signed in ("activation", "browser", ...); none when
  // unknown, as for a session rebuilt from its stored record.
  std::optional<QString> authMethod{};

  bool isAuthenticated() const { return status == SessionStatus::authenticated; }
  bool operator==(const SessionState&) const = default;
};

extern const AsyncProvider<SessionState> sessionControllerProvider;

}  // namespace qm::client::session
