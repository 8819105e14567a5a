/*
 * Carries calls in both directions over a binary messenger. Outgoing, arguments are encoded, sent,
 * and the reply's list is sorted by its length into a value or an exception; the result helpers
 * then check the value's type. Incoming, a registered function is wrapped so that its outcome,
 * exceptions included, becomes an encoded reply.
 */
#include "client/tunnel_api/host_call.hpp"

#include "client/core/async.hpp"

namespace qm::tunnel_api {

QCoro::Task<std::optional<QByteArray>> sendMessage(BinaryMessenger& messenger, QString channel,
                                                   QByteArray message) {
  qm::client::SharedResult<std::optional<QByteArray>> reply;
  // The callback holds a copy of `reply` that shares its state with the one awaited below, so the
  // answer gets through whenever the messenger delivers it.
  messenger.send(channel, std::move(message), [reply](std::optional<QByteArray> data) mutable {
    reply.setValue(std::move(data));
  });
  co_return co_await reply.get();
}

QCoro::Task<EncodableValue> callHost(BinaryMessenger& messenger, const StandardMessageCodec& codec,
                                     QString channel) {
  return callHost(messenger, codec, std::move(channel), std::nullopt);
}

QCoro::Task<EncodableValue> callHost(BinaryMessenger& messenger, const StandardMessageCodec& codec,
                                     QString channel, std::optional<EncodableList> arguments) {
  QByteArray message;
  // Without arguments the message stays zero bytes long, which differs from an encoded empty list.
  if (arguments) message = codec.encode(EncodableValue(std::move(*arguments)));
  // The channel is copied, not moved, because the error below still names it. The messenger and
  // codec are references held across this wait and must outlive the call.
  const auto reply = co_await sendMessage(messenger, channel, std::move(message));
  if (!reply) throw HostApiError::channelError(channel);
  const EncodableValue decoded = codec.decode(*reply);
  const auto* list = decoded.as<EncodableList>();
  // A method without a result still answers one null item, so an empty list is malformed here,
  // unlike the empty success reply of setClientCallHandler.
  if (!list || list->empty()) {
    throw MessageDecodeException(QStringLiteral("Host reply is not a non-empty list"));
  }
  // Length alone marks an error: [7] is the value 7, while ["busy", null] throws a HostApiError
  // with code "busy", no message and null details.
  if (list->size() > 1) {
    const auto* code = (*list)[0].as<std::string>();
    if (!code) throw MessageDecodeException(QStringLiteral("Host error reply without a code"));
    std::optional<QString> text;
    if (const auto* m = (*list)[1].as<std::string>()) {
      text = QString::fromStdString(*m);
    } else if (!(*list)[1].isNull()) {
      throw MessageDecodeException(QStringLiteral("Host error reply with a non-text message"));
    }
    EncodableValue details = list->size() > 2 ? (*list)[2] : EncodableValue();
    throw HostApiError(QString::fromStdString(*code), std::move(text), std::move(details));
  }
  co_return (*list)[0];
}

const EncodableValue& requireNonNull(const EncodableValue& result) {
  // The returned reference is the argument itself, so it must not outlive the value passed in.
  if (result.isNull()) throw HostApiError::nullError();
  return result;
}

QString resultString(const EncodableValue& value) {
  const auto* text = value.as<std::string>();
  if (!text) throw MessageDecodeException(QStringLiteral("Expected a string result"));
  return QString::fromStdString(*text);
}

bool resultBool(const EncodableValue& value) {
  const auto* flag = value.as<bool>();
  if (!flag) throw MessageDecodeException(QStringLiteral("Expected a bool result"));
  return *flag;
}

void setClientCallHandler(BinaryMessenger& messenger, const StandardMessageCodec& codec,
                          const QString& channel, ClientCallFunction function) {
  if (!function) {
    messenger.setMessageHandler(channel, {});
    return;
  }
  // The handler keeps a pointer to the codec, which must stay alive until the handler is removed
  // or replaced.
  const StandardMessageCodec* codecPtr = &codec;
  messenger.setMessageHandler(
      channel, [codecPtr, function = std::move(function)](const QByteArray& message,
                                                          BinaryMessenger::Responder respond) {
        EncodableList reply;
        try {
          const EncodableValue decoded = codecPtr->decode(message);
          static const EncodableList kNoArguments;
          const auto* arguments = decoded.as<EncodableList>();
          // A null message means no arguments and reaches the function as an empty list; any other
          // non-list value is answered as an error without calling it.
          if (!arguments && !decoded.isNull()) {
            throw MessageDecodeException(QStringLiteral("Event arguments are not a list"));
          }
          function(arguments ? *arguments : kNoArguments);
        } catch (const HostApiError& e) {
          // Caught before the general case so that the code and details survive; the handler below
          // can only give "error" and a text.
          reply = EncodableList{
              e.code().toStdString(),
              e.hostMessage() ? EncodableValue(e.hostMessage()->toStdString()) : EncodableValue(),
              e.details()};
        } catch (const std::exception& e) {
          reply = EncodableList{"error", std::string(e.what()), EncodableValue()};
        }
        // Success and both failures meet here, so the sender gets one answer on each of these
        // paths; `reply` is still empty after success.
        respond(codecPtr->encode(EncodableValue(std::move(reply))));
      });
}

}  // namespace qm::tunnel_api
