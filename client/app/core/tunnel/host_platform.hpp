// What the client module knows of the host it runs on: the client platform
// label and the tunnel host's runtime capabilities.
#pragma once

#include <QSet>
#include <QString>

#include "client/core/provider.hpp"

namespace qm::client::tunnel {

// The client platform label, "windows" in this build: the label names the
// product behaviour, not the operating system the build runs on. Callers trim
// and lower-case it before comparing.
extern const Provider<QString> clientPlatformProvider;

// The host's runtime capabilities (the `host_capabilities` of the host's
// diagnostics export). The host bridge wiring overrides this; until a bridge
// is wired in the host reports none. Never fails.
extern const AsyncProvider<QSet<QString>> tunnelRuntimeCapabilitiesProvider;

}  // namespace qm::client::tunnel
