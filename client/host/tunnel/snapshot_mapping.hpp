#pragma once
// The service's snapshot JSON as the host API's TunnelSnapshot record, and
// the two snapshots the tunnel-control API makes without the service. The
// conversion never fails: any text yields a complete record. Pure functions,
// safe on any thread.

#include <optional>
#include <string_view>

#include "client/host/host_api/tunnel_host_api.hpp"

namespace qm::host {

using host_api::TunnelPhase;
using host_api::TunnelSnapshot;

TunnelSnapshot ParseSnapshotJson(std::string_view text);
TunnelPhase PhaseFromWireName(std::string_view name);
TunnelSnapshot MakeErrorSnapshot(std::string_view code, std::string_view message);
TunnelSnapshot MakeTransitionSnapshot(const std::optional<TunnelSnapshot>& latest,
                                      TunnelPhase phase);

}  // namespace qm::host
