#include "client/tunnel_api/messenger.hpp"

#include <cstdint>
#include <map>

#include <QHash>
#include <QMetaObject>
#include <QObject>

namespace qm::tunnel_api {

struct LocalBinaryMessenger::State {
  QObject context;  // queued deliveries die with it
  QHash<QString, Handler> handlers;
  // The replies still owed, by send.
  std::map<std::uint64_t, Reply> owed;
  std::uint64_t nextSend = 0;

  void post(std::function<void()> job) {
    QMetaObject::invokeMethod(&context, std::move(job), Qt::QueuedConnection);
  }
  // Hands the reply owed to send `id` its answer, once.
  void answer(std::uint64_t id, std::optional<QByteArray> reply) {
    auto it = owed.find(id);
    if (it == owed.end()) return;
    Reply onReply = std::move(it->second);
    owed.erase(it);
    onReply(std::move(reply));
  }
};

LocalBinaryMessenger::LocalBinaryMessenger() : state_(std::make_shared<State>()) {}

LocalBinaryMessenger::~LocalBinaryMessenger() {
  // A reply may send again; what it sends is dropped with the rest.
  auto state = state_;
  auto owed = std::move(state->owed);
  state->owed.clear();
  for (auto& [id, onReply] : owed) onReply(std::nullopt);
}

void LocalBinaryMessenger::send(const QString& channel, QByteArray message, Reply onReply) {
  std::weak_ptr<State> weak = state_;
  std::optional<std::uint64_t> id;
  if (onReply) {
    id = state_->nextSend++;
    state_->owed.emplace(*id, std::move(onReply));
  }
  state_->post([weak, channel, message = std::move(message), id] {
    auto state = weak.lock();
    if (!state) return;
    // The handler is looked up when the message is delivered, not when it was sent.
    auto it = state->handlers.constFind(channel);
    if (it == state->handlers.constEnd()) {
      if (id) {
        state->post([weak, id] {
          if (auto s = weak.lock()) s->answer(*id, std::nullopt);
        });
      }
      return;
    }
    Handler handler = *it;  // a copy: the handler may replace itself
    auto answered = std::make_shared<bool>(false);
    handler(message, [weak, id, answered](QByteArray reply) {
      if (*answered) return;
      *answered = true;
      auto state = weak.lock();
      if (!state || !id) return;
      state->post([weak, id, reply = std::move(reply)] {
        if (auto s = weak.lock()) s->answer(*id, reply);
      });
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
