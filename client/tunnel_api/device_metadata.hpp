#pragma once
// The guarded read of the host's device metadata: the host's answer, or five
// empty items when no host answers (a test run, a host error, no handler).

#include <QCoro/QCoroTask>

#include "client/tunnel_api/other_apis.hpp"

namespace qm::tunnel_api {

// The variable that marks a test run of the client module: exactly "true"
// skips the host.
inline constexpr char kClientTestModeVariable[] = "QUELLMARK_CLIENT_TEST_MODE";

QCoro::Task<DeviceMetadata> readDeviceMetadata(BinaryMessenger& messenger);

}  // namespace qm::tunnel_api
