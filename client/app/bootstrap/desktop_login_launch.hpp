#pragma once
// Whether the client was started by the login-time launch (the switch
// "--quellmark-login"); the start-up sequence overrides it.

#include "client/core/provider.hpp"

namespace qm::client::bootstrap {

extern const Provider<bool> desktopLoginLaunchProvider;

}  // namespace qm::client::bootstrap
