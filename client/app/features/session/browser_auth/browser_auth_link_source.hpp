#pragma once
// The deep links the client receives, for the browser sign-in broker: the
// platform's links, the one the client was started with and the latest.

#include <QUrl>

#include <memory>
#include <optional>

#include "client/core/async.hpp"

namespace qm::client::platform {
class DeepLinkSource;
}
namespace qm::tunnel_api {
class BinaryMessenger;
class MethodChannel;
}  // namespace qm::tunnel_api

namespace qm::client::session {

// Every deep link of the client: the platform's links, and those sent over
// the "quellmark/deep_link_events" channel when a messenger is given (the
// desktop host never sends any there).
class AppLinksBrowserAuthLinkSource {
 public:
  explicit AppLinksBrowserAuthLinkSource(std::shared_ptr<platform::DeepLinkSource> plugin,
                                         tunnel_api::BinaryMessenger* messenger = nullptr);
  ~AppLinksBrowserAuthLinkSource();
  AppLinksBrowserAuthLinkSource(const AppLinksBrowserAuthLinkSource&) = delete;
  AppLinksBrowserAuthLinkSource& operator=(const AppLinksBrowserAuthLinkSource&) = delete;

  std::optional<QUrl> getInitialLink();
  std::optional<QUrl> getLatestLink();
  BroadcastStream<QUrl>& links() { return links_; }
  void dispose();

  // The source whose handler is on the channel, if any.
  static AppLinksBrowserAuthLinkSource* activeChannelOwner();

 private:
  void ensureListening();

  std::shared_ptr<platform::DeepLinkSource> plugin_;
  tunnel_api::BinaryMessenger* messenger_;
  std::unique_ptr<tunnel_api::MethodChannel> channel_;
  BroadcastStream<QUrl> links_;
  std::optional<BroadcastStream<QUrl>::Subscription> pluginSubscription_;
  bool channelInstalled_ = false;
  bool disposed_ = false;
  std::optional<QUrl> channelInitialLink_;
  std::optional<QUrl> channelLatestLink_;
};

}  // namespace qm::client::session
