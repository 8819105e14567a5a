#pragma once
// The client module's side of the window activation channel over the main
// window: "consumeReopen" goes to the window's channel handler through the
// engine's messenger, and the window's "reopen" calls reach the module's
// handler directly (the in-process messenger keeps one handler per channel,
// which is the window's).

#include <memory>

#include "client/app/core/platform/activation_channel.hpp"

namespace qm::tunnel_api {
class BinaryMessenger;
}

namespace qm::host {

class HostWindow;

// `window` must outlive the channel's handler (the client module removes it
// when its shell is disposed, before the window goes).
std::shared_ptr<client::platform::ActivationChannel> makeHostActivationChannel(
    tunnel_api::BinaryMessenger& messenger, HostWindow& window);

}  // namespace qm::host
