/*
 * Gives both host providers their default values: a fixed platform label, and an empty capability
 * set from a coroutine that finishes without waiting.
 */
#include "client/app/core/tunnel/host_platform.hpp"

namespace qm::client::tunnel {

const Provider<QString> clientPlatformProvider{"clientPlatformProvider",
                                               [](Ref) { return QStringLiteral("windows"); }};

const AsyncProvider<QSet<QString>> tunnelRuntimeCapabilitiesProvider{
    "tunnelRuntimeCapabilitiesProvider",
    [](Ref) -> QCoro::Task<QSet<QString>> { co_return QSet<QString>{}; }};

}  // namespace qm::client::tunnel
