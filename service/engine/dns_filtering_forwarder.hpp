// The supervisor's view of the DNS filtering forwarder: a wrapper that only
// forwards to the forwarder of the dnsforwarder directory.
#pragma once

#include <memory>
#include <optional>

#include "service/engine/dnsforwarder/forwarder.hpp"
#include "service/engine/xray_supervisor.hpp"

namespace qm::engine {

// Validates the block, builds its resolvers over the session's SOCKS inlet
// and starts the forwarder, counting block signals.
Result<std::shared_ptr<DNSFilteringForwarder>> newDNSFilteringForwarder(
    const desktopruntime::DNSFiltering& block, const compiler::SOCKSEndpoint& inlet,
    const dnsforwarder::HTTPSTestTransport* test = nullptr);

// The factory the supervisor uses; test: the test-only transport seam.
DNSFilteringForwarderFactory dnsFilteringForwarderFactory(
    std::optional<dnsforwarder::HTTPSTestTransport> test = std::nullopt);

}  // namespace qm::engine
