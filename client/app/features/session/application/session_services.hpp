#pragma once
// The browser sign-in action the onboarding route runs: the session
// controller's browser sign-in. A provider, so tests replace it.

#include <functional>

#include <QCoro/QCoroTask>

#include "client/core/provider.hpp"

namespace qm::client::session {

// Starts the browser sign-in.
using BrowserSignInAction = std::function<QCoro::Task<void>()>;
extern const Provider<BrowserSignInAction> browserSignInCallbackProvider;

}  // namespace qm::client::session
