/*
 * Provides one fixed platform text to its readers without asking the running system.
 */
#include "client/app/core/platform/client_platform.hpp"

namespace qm::client::platform {

const Provider<QString> clientPlatformProvider{"clientPlatformProvider",
                                               [](Ref) { return QStringLiteral("windows"); }};

}  // namespace qm::client::platform
