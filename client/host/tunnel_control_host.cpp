/*
 * Ties one WindowsTunnelControlApi to a messenger: setUp binds the handlers and the event sender,
 * and tearDown removes them while the API object itself lives on until the host is destroyed.
 */
#include "client/host/tunnel_control_host.hpp"

#include "client/host/host_api/tunnel_host_api.hpp"
#include "client/host/tunnel/windows_tunnel_control_api.hpp"

namespace qm::host {
namespace {

class WindowsTunnelControlHost final : public HostTunnelControl {
 public:
  WindowsTunnelControlHost(UiTaskPoster poster, PipeBridgeOptions options)
      : api_(std::make_unique<WindowsTunnelControlApi>(std::move(poster), std::move(options))) {}

  void setUp(tunnel_api::BinaryMessenger& messenger) override {
    // Must come first: the asynchronous handlers registered next replace some of the ones bound
    // here.
    host_api::TunnelControlApi::SetUp(&messenger, api_.get());
    RegisterAsyncTunnelHandlers(&messenger, api_.get(), "");
    api_->SetTunnelEventApi(std::make_unique<host_api::TunnelEventApi>(&messenger));
  }

  void tearDown(tunnel_api::BinaryMessenger& messenger) override {
    RegisterAsyncTunnelHandlers(&messenger, nullptr, "");
    host_api::TunnelControlApi::SetUp(&messenger, nullptr);
    // The sender was built on the messenger's address, so it must go before the messenger does.
    api_->SetTunnelEventApi(nullptr);
  }

 private:
  std::unique_ptr<WindowsTunnelControlApi> api_;
};

}  // namespace

std::unique_ptr<HostTunnelControl> MakeWindowsTunnelControl(UiTaskPoster poster,
                                                            PipeBridgeOptions options) {
  return std::make_unique<WindowsTunnelControlHost>(std::move(poster), std::move(options));
}

}  // namespace qm::host
