// The browser sign-in's link source: the app links that reach the client over
// the deep-link channel, its first link and its latest.

#include "client/app/features/session/browser_auth/browser_auth_link_source.hpp"

#include "client/app/core/platform/deep_link_source.hpp"
#include "client/tunnel_api/method_channel.hpp"

namespace qm::client::session {

namespace {

// Merges two feeds of links, the plugin's stream and "onDeepLink" calls on the messenger's
// channel, into links_. ensureListening attaches both, from the constructor and again at each
// read, so a channel whose set-up threw gets another try. Channel links are also remembered here,
// while the plugin is asked for its own. dispose is final: later reads attach nothing.
constexpr char kDeepLinkEventsChannel[] = "quellmark/deep_link_events";

// Non-owning: the instance that last installed the channel handler, or null once that one is
// disposed.
AppLinksBrowserAuthLinkSource*& channelOwner() {
  static AppLinksBrowserAuthLinkSource* owner = nullptr;
  return owner;
}

}  // namespace

AppLinksBrowserAuthLinkSource::AppLinksBrowserAuthLinkSource(
    std::shared_ptr<platform::DeepLinkSource> plugin, tunnel_api::BinaryMessenger* messenger)
    : plugin_(std::move(plugin)), messenger_(messenger) {
  ensureListening();
}

AppLinksBrowserAuthLinkSource::~AppLinksBrowserAuthLinkSource() {
  dispose();
}

AppLinksBrowserAuthLinkSource* AppLinksBrowserAuthLinkSource::activeChannelOwner() {
  return channelOwner();
}

void AppLinksBrowserAuthLinkSource::ensureListening() {
  if (disposed_) return;
  if (!pluginSubscription_ && plugin_) {
    pluginSubscription_ = plugin_->links().listen([this](const QUrl& link) {
      if (!disposed_) links_.add(link);
    });
  }
  if (!channelInstalled_ && messenger_ != nullptr) {
    try {
      channel_ = std::make_unique<tunnel_api::MethodChannel>(
          *messenger_, QString::fromLatin1(kDeepLinkEventsChannel));
      channel_->setMethodCallHandler(
          [this](const tunnel_api::MethodCall& call, tunnel_api::MethodResponder responder) {
            if (disposed_ || links_.isClosed() || call.method != "onDeepLink") {
              responder.notImplemented();
              return;
            }
            const auto* text = call.arguments.as<std::string>();
            const QString trimmed = text ? QString::fromStdString(*text).trimmed() : QString();
            const QUrl link(trimmed, QUrl::StrictMode);
            // A missing, non-string, blank or malformed argument is dropped, yet the call is still
            // answered with success.
            if (!trimmed.isEmpty() && link.isValid()) {
              // After links A then B, the initial link stays A and the latest is B.
              if (!channelInitialLink_) channelInitialLink_ = link;
              channelLatestLink_ = link;
              links_.add(link);
            }
            responder.success();
          });
      channelInstalled_ = true;
      channelOwner() = this;
    } catch (...) {
      // Tried again at the next read.
      channel_.reset();
    }
  }
}

std::optional<QUrl> AppLinksBrowserAuthLinkSource::getInitialLink() {
  ensureListening();
  if (plugin_) {
    if (auto link = plugin_->initialLink()) return link;
  }
  return channelInitialLink_;
}

std::optional<QUrl> AppLinksBrowserAuthLinkSource::getLatestLink() {
  ensureListening();
  // The channel's link wins here, whereas getInitialLink asks the plugin first.
  if (channelLatestLink_) return channelLatestLink_;
  if (plugin_) return plugin_->latestLink();
  return std::nullopt;
}

void AppLinksBrowserAuthLinkSource::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (pluginSubscription_) pluginSubscription_->cancel();
  // An older instance disposed after a newer one took the channel must not clear the newer one's
  // handler.
  if (channelInstalled_ && channelOwner() == this) {
    channelOwner() = nullptr;
    try {
      // The destructor runs this too, so an exception must not escape, and links_ still has to be
      // closed.
      channel_->setMethodCallHandler({});
    } catch (...) {
    }
  }
  links_.close();
}

}  // namespace qm::client::session
