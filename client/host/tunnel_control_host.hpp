#pragma once
// The main window's tunnel control: the executable's WindowsTunnelControlApi
// over its pipe bridge, set up on the engine's messenger with its
// asynchronous handlers and the TunnelEventApi sender that delivers
// snapshots to the client module.

#include <memory>

#include "client/host/host_window.hpp"
#include "client/host/pipe/pipe_bridge.hpp"

namespace qm::host {

std::unique_ptr<HostTunnelControl> MakeWindowsTunnelControl(UiTaskPoster poster,
                                                            PipeBridgeOptions options = {});

}  // namespace qm::host
