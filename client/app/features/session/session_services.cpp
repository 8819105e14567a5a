/*
 * Provides a browser sign-in action that fails when awaited, since its co_return makes the lambda
 * a coroutine.
 */
#include "client/app/features/session/session_services.hpp"

namespace qm::client::session {

const Provider<BrowserSignInAction> browserSignInCallbackProvider{
    "browserSignInCallbackProvider", [](Ref) -> BrowserSignInAction {
      return []() -> QCoro::Task<void> {
        throw SignInUnavailableError();
        co_return;
      };
    }};

}  // namespace qm::client::session
