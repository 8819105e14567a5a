#pragma once
// Whether the client was started by the login-time launch (the switch
// "--quellmark-login" among the arguments); the start-up sequence overrides it.

#include "client/core/provider.hpp"

namespace qm::client::runtime {

extern const Provider<bool> desktopLoginLaunchProvider;

}  // namespace qm::client::runtime
