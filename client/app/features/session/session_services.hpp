#pragma once
// The sign-in services the application shell drives beside the session
// controller, as stand-ins until the sign-in subsystem provides them: the
// browser sign-in broker and its callback. Each is a provider, so tests and
// the sign-in code replace them.
//
// The stand-ins sign nobody in: a browser sign-in attempt fails with
// SignInUnavailableError.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "client/app/features/session/session_controller.hpp"
#include "client/core/provider.hpp"

namespace qm::client::session {

// Listens for browser sign-in callback links while it exists.
class BrowserAuthBroker {
 public:
  virtual ~BrowserAuthBroker() = default;
};

extern const Provider<std::shared_ptr<BrowserAuthBroker>> browserAuthBrokerProvider;

// Starts the browser sign-in.
using BrowserSignInAction = std::function<QCoro::Task<void>()>;
extern const Provider<BrowserSignInAction> browserSignInCallbackProvider;

}  // namespace qm::client::session
