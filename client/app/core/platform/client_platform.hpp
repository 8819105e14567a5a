#pragma once
// The client platform text the connection policy, session, settings, network
// trust and tunnel code read: "windows" in this build (the Windows rules are
// the product, whatever machine builds it).

#include <QString>

#include "client/core/provider.hpp"

namespace qm::client::platform {

extern const Provider<QString> clientPlatformProvider;

}  // namespace qm::client::platform
