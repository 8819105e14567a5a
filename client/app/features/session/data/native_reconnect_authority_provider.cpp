#include "client/app/features/session/data/native_reconnect_authority_provider.hpp"

#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/core/errors.hpp"

namespace qm::client::session {

const Provider<tunnel::NativeReconnectAuthority*> nativeReconnectAuthorityProvider{
    "nativeReconnectAuthorityProvider",
    [](Ref) { return &tunnel::NativeReconnectAuthority::instance(); }};

tunnel::NativeReconnectAuthority* platformNativeReconnectAuthority(Ref) {
  if (QLatin1String(kClientPlatform) == QLatin1String("linux")) {
    // The Linux authority needs the host's messenger, which the Linux host
    // wires in; until then a Linux label is refused rather than silently
    // falling back to the disabled authority.
    throw UnsupportedOperationError(
        QStringLiteral("the Linux native reconnect authority needs the host messenger"));
  }
  return &tunnel::NativeReconnectAuthority::instance();
}

}  // namespace qm::client::session
