#pragma once
// How the session repository reads the host's device metadata. The start-up
// sequence installs the host's reader; the default knows nothing.

#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/provider.hpp"

namespace qm::client::session {

extern const Provider<DeviceMetadataReader> deviceMetadataReaderProvider;

}  // namespace qm::client::session
