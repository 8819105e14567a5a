#include "client/tunnel_api/device_metadata.hpp"

#include <QtGlobal>

#include "client/tunnel_api/host_api_error.hpp"

namespace qm::tunnel_api {

QCoro::Task<DeviceMetadata> readDeviceMetadata(BinaryMessenger& messenger) {
  if (qEnvironmentVariable(kClientTestModeVariable) == u"true") co_return DeviceMetadata{};
  DeviceMetadataApi api(messenger);
  try {
    co_return co_await api.read();
  } catch (const HostApiError&) {
    // A host error, or no handler on the channel ("channel-error").
    co_return DeviceMetadata{};
  }
}

}  // namespace qm::tunnel_api
