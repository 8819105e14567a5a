/*
 * Carries activation calls between the client module and its window in both directions.
 * consumeReopen goes out as a channel message whose reply is awaited, while calls from the window
 * come in through a listener that is stored in the window itself.
 */
#include "client/host/shell/host_activation.hpp"

#include "client/core/errors.hpp"
#include "client/host/host_window.hpp"
#include "client/tunnel_api/method_channel.hpp"

namespace qm::host {

namespace {

class HostActivationChannel final : public client::platform::ActivationChannel {
 public:
  HostActivationChannel(tunnel_api::BinaryMessenger& messenger, HostWindow& window)
      : channel_(std::make_shared<tunnel_api::MethodChannel>(
            messenger, QString::fromLatin1(kActivationChannel))),
        window_(&window) {}
  // The window keeps the listener, so it is cleared here; otherwise the window could still call a
  // handler whose owner is gone.
  ~HostActivationChannel() override { window_->SetActivationCallListener({}); }

  QCoro::Task<bool> consumeReopen() override {
    // Held by the frame: the channel may be released while the host answers.
    std::shared_ptr<tunnel_api::MethodChannel> channel = channel_;
    const tunnel_api::EncodableValue reply = co_await channel->invokeMethod("consumeReopen");
    // A reply of another type is an error and is not read as false, which would look like an
    // ordinary answer.
    const bool* answer = std::get_if<bool>(&reply);
    if (!answer) throw client::StateError(QStringLiteral("consumeReopen did not answer a boolean"));
    co_return bool{*answer};
  }

  void setCallHandler(std::function<void(const QString&)> handler) override {
    window_->SetActivationCallListener(std::move(handler));
  }

 private:
  std::shared_ptr<tunnel_api::MethodChannel> channel_;
  HostWindow* window_;
};

}  // namespace

std::shared_ptr<client::platform::ActivationChannel> makeHostActivationChannel(
    tunnel_api::BinaryMessenger& messenger, HostWindow& window) {
  return std::make_shared<HostActivationChannel>(messenger, window);
}

}  // namespace qm::host
