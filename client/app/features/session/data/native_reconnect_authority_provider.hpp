#pragma once
// Which native reconnect authority the client uses: the Linux authority when
// the client platform is "linux", else the shared (disabled) instance. This
// build's platform label is "windows", so the shared instance.

#include <QString>

#include "client/core/provider.hpp"

namespace qm::client::tunnel {
class NativeReconnectAuthority;
}

namespace qm::client::session {

// The client platform label whose rules this build follows.
inline constexpr char kClientPlatform[] = "windows";

extern const Provider<tunnel::NativeReconnectAuthority*> nativeReconnectAuthorityProvider;

tunnel::NativeReconnectAuthority* platformNativeReconnectAuthority(Ref ref);

}  // namespace qm::client::session
