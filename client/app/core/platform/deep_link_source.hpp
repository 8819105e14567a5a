#pragma once
// The links the client is opened with: the one this process was started
// with, the latest one received, and a stream of those received while
// running (a later start of the client hands its link to the running one).
// The host feeds it from its deep-link plug-in.

#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::platform {

class DeepLinkSource {
 public:
  virtual ~DeepLinkSource() = default;
  virtual std::optional<QUrl> initialLink() = 0;
  virtual std::optional<QUrl> latestLink() = 0;
  // Links received from now on.
  virtual BroadcastStream<QUrl>& links() = 0;
};

// The link among a launch's command-line arguments: the first argument that
// is not an option and parses as an absolute address with a scheme of at
// least two characters (so "C:\..." paths are not links).
std::optional<QUrl> linkFromLaunchArguments(const QStringList& arguments);

// A source the host feeds: the start's link, then every later one.
class LaunchDeepLinkSource final : public DeepLinkSource {
 public:
  explicit LaunchDeepLinkSource(std::optional<QUrl> initial = std::nullopt)
      : initial_(std::move(initial)) {}

  // A later launch's link: becomes the latest one and reaches the stream.
  void deliver(const QUrl& link);

  std::optional<QUrl> initialLink() override { return initial_; }
  std::optional<QUrl> latestLink() override { return latest_ ? latest_ : initial_; }
  BroadcastStream<QUrl>& links() override { return links_; }

 private:
  std::optional<QUrl> initial_;
  std::optional<QUrl> latest_;
  BroadcastStream<QUrl> links_;
};

// The process's source; the default one never receives a link.
extern const Provider<std::shared_ptr<DeepLinkSource>> deepLinkSourceProvider;

}  // namespace qm::client::platform
