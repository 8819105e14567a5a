#pragma once
// The watch stream of a cached session repository (the account's, the
// subscription's): the entries of one session as `watch` gives them. Every
// listener gets a run of its own, which the repository starts and shapes
// (cache first, then the fresh entry or the broadcasts); the stream only
// carries the repository, the session's access token and id to it, and
// gives the listener the handle that ends its run. Single UI thread.

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace qm::client {

// A listener's handle on its run.
class EntryListening {
 public:
  EntryListening() = default;
  explicit EntryListening(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  // Nothing more reaches the listener afterwards.
  void cancel() {
    if (auto c = std::exchange(cancel_, {})) c();
  }

 private:
  std::function<void()> cancel_;
};

// One listener's callbacks, and whether it has cancelled its run. A
// repository's run state extends it with what its run needs besides.
template <typename Entry>
struct EntryListener {
  std::function<void(const Entry&)> onValue;
  std::function<void(std::exception_ptr)> onError;
  std::function<void()> onDone;
  bool cancelled = false;
};

// `Repository` starts a listener's run in its static, private
// `startEntryRun(std::weak_ptr<Repository>, QString accessToken,
// QString sessionId, EntryListener<Entry>)`, declaring this stream a friend.
template <typename Repository, typename Entry>
class CachedEntryStream {
 public:
  using OnValue = std::function<void(const Entry&)>;
  using OnError = std::function<void(std::exception_ptr)>;
  using OnDone = std::function<void()>;
  using Listening = EntryListening;

  CachedEntryStream(std::weak_ptr<Repository> repository, QString accessToken, QString sessionId)
      : repository_(std::move(repository)),
        accessToken_(std::move(accessToken)),
        sessionId_(std::move(sessionId)) {}

  Listening listen(OnValue onValue, OnError onError = {}, OnDone onDone = {}) const {
    EntryListener<Entry> listener;
    listener.onValue = std::move(onValue);
    listener.onError = std::move(onError);
    listener.onDone = std::move(onDone);
    return Repository::startEntryRun(repository_, accessToken_, sessionId_, std::move(listener));
  }

 private:
  std::weak_ptr<Repository> repository_;
  QString accessToken_;
  QString sessionId_;
};

}  // namespace qm::client
