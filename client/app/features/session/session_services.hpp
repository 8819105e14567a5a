#pragma once
// The browser sign-in action the onboarding route runs, a stand-in until
// the session controller's browser sign-in flow provides it: an attempt fails
// with SignInUnavailableError. A provider, so tests and the sign-in code
// replace it.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "client/app/features/session/session_controller.hpp"
#include "client/core/provider.hpp"

namespace qm::client::session {

// Starts the browser sign-in.
using BrowserSignInAction = std::function<QCoro::Task<void>()>;
extern const Provider<BrowserSignInAction> browserSignInCallbackProvider;

}  // namespace qm::client::session
