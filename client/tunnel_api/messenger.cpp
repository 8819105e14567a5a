#include "client/tunnel_api/messenger.hpp"

#include <QHash>
#include <QMetaObject>
#include <QObject>

namespace qm::tunnel_api {

struct LocalBinaryMessenger::State {
  QObject context;  // queued deliveries die with it
  QHash<QString, Handler> handlers;

  void post(std::function<void()> job) {
    QMetaObject::invokeMethod(&context, std::move(job), Qt::QueuedConnection);
  }
};

LocalBinaryMessenger::LocalBinaryMessenger() : state_(std::make_shared<State>()) {}

LocalBinaryMessenger::~LocalBinaryMessenger() = default;

void LocalBinaryMessenger::send(const QString& channel, QByteArray message, Reply onReply) {
  std::weak_ptr<State> weak = state_;
  state_->post([weak, channel, message = std::move(message), onReply = std::move(onReply)] {
    auto state = weak.lock();
    if (!state) return;
    // The handler is looked up when the message is delivered, not when it was sent.
    auto it = state->handlers.constFind(channel);
    if (it == state->handlers.constEnd()) {
      if (onReply) state->post([onReply] { onReply(std::nullopt); });
      return;
    }
    Handler handler = *it;  // a copy: the handler may replace itself
    auto answered = std::make_shared<bool>(false);
    handler(message, [weak, onReply, answered](QByteArray reply) {
      if (*answered) return;
      *answered = true;
      auto state = weak.lock();
      if (!state || !onReply) return;
      state->post([onReply, reply = std::move(reply)] { onReply(reply); });
    });
  });
}

void LocalBinaryMessenger::setMessageHandler(const QString& channel, Handler handler) {
  if (handler) {
    state_->handlers.insert(channel, std::move(handler));
  } else {
    state_->handlers.remove(channel);
  }
}

bool LocalBinaryMessenger::hasHandler(const QString& channel) const {
  return state_->handlers.contains(channel);
}

}  // namespace qm::tunnel_api
