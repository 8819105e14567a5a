#include "client/app/features/session/session_state.hpp"

namespace qm::client::session {

const AsyncProvider<SessionState> sessionControllerProvider{
    "sessionControllerProvider",
    [](Ref) -> QCoro::Task<SessionState> { co_return SessionState{}; }};

}  // namespace qm::client::session
