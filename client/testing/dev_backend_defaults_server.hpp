#pragma once
// The development backend's own replies served in-process by a test's HTTP
// server, so the requests can be read back and the backend runs on the
// client's virtual time.

#include <memory>

#include "tools/dev_backend/dev_backend_defaults.hpp"
#include "tools/dev_backend/dev_backend_server.hpp"

namespace qm::client {
class Scheduler;
}

namespace qm::client::testing {

// Serves the backend's replies on `server` from the repository's lane
// fixtures, signed with the key whose seed is `seedByte` 32 times, on the
// time of `clock`. The caller keeps the replies for as long as `server`
// serves them; null (and a test failure) when they could not be made.
std::unique_ptr<dev_backend::DefaultBackend> serveDevBackendDefaults(
    dev_backend::DevBackendServer& server, const Scheduler& clock, char seedByte);

}  // namespace qm::client::testing
