/*
 * Turns a session status into text and provides a session value that starts signed out, without
 * tokens.
 */
#include "client/app/features/session/session_state.hpp"

namespace qm::client::session {

QString sessionStatusName(SessionStatus status) {
  switch (status) {
    case SessionStatus::authenticated:
      return QStringLiteral("authenticated");
    case SessionStatus::expired:
      return QStringLiteral("expired");
    // Shares the final return, which also covers values outside the enum.
    case SessionStatus::signedOut:
      break;
  }
  return QStringLiteral("signedOut");
}

const AsyncProvider<SessionState> sessionControllerProvider{
    "sessionControllerProvider",
    [](Ref) -> QCoro::Task<SessionState> { co_return SessionState{}; }};

}  // namespace qm::client::session
