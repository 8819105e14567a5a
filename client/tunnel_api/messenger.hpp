#pragma once
// The binary messenger between the client module and the client executable.
// Both run in one process and on one thread, yet every delivery behaves as if
// it crossed a boundary: messages and replies are queued on the event loop and
// never handled inside send(), so a caller never re-enters itself.
//
// One handler per channel: a later registration replaces the earlier one and
// an empty handler removes it. A message on a channel without a handler gets
// a reply without data (std::nullopt).

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qm::tunnel_api {

class BinaryMessenger {
 public:
  // The reply of one send: its bytes, or nullopt when nothing handled the message.
  using Reply = std::function<void(std::optional<QByteArray> reply)>;
  // Given to a handler for its answer. Only the first call counts; a handler
  // may keep it and answer later.
  using Responder = std::function<void(QByteArray reply)>;
  using Handler = std::function<void(const QByteArray& message, Responder respond)>;

  virtual ~BinaryMessenger() = default;
  virtual void send(const QString& channel, QByteArray message, Reply onReply = {}) = 0;
  virtual void setMessageHandler(const QString& channel, Handler handler) = 0;
};

// The in-process messenger over the Qt event loop of the calling thread.
// Deliveries still queued when it is destroyed are dropped, but a send whose
// reply has not come by then gets a reply without data at once, so that no
// caller is left waiting when the process quits.
class LocalBinaryMessenger final : public BinaryMessenger {
 public:
  LocalBinaryMessenger();
  ~LocalBinaryMessenger() override;
  LocalBinaryMessenger(const LocalBinaryMessenger&) = delete;
  LocalBinaryMessenger& operator=(const LocalBinaryMessenger&) = delete;

  void send(const QString& channel, QByteArray message, Reply onReply = {}) override;
  void setMessageHandler(const QString& channel, Handler handler) override;
  bool hasHandler(const QString& channel) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qm::tunnel_api
