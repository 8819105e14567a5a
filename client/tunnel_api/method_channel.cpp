/*
 * Turns method calls into messages and replies back into results or exceptions. On the calling
 * side invokeMethod encodes the name and arguments, waits for the reply and decodes its envelope;
 * on the answering side setMethodCallHandler decodes the call and hands the handler a
 * MethodResponder that encodes the answer. Both sides depend on the same order of values and the
 * same leading byte. Messenger and codec are held as plain pointers, so both must outlive whatever
 * uses them.
 */
#include "client/tunnel_api/method_channel.hpp"

#include "client/tunnel_api/host_call.hpp"

namespace qm::tunnel_api {

const StandardMethodCodec& StandardMethodCodec::instance() {
  static const StandardMethodCodec codec;
  return codec;
}

QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall& call) const {
  QByteArray out;
  ByteWriter writer(out);
  serializer_->writeValue(EncodableValue(call.method), writer);
  serializer_->writeValue(call.arguments, writer);
  return out;
}

// The message carries no count, so the order of the two reads is what tells the name from the
// arguments. `method` points into `name`, which therefore has to live until the return copies the
// text.
MethodCall StandardMethodCodec::decodeMethodCall(const QByteArray& message) const {
  ByteReader reader(message);
  EncodableValue name = serializer_->readValue(reader);
  const auto* method = name.as<std::string>();
  if (!method) throw MessageDecodeException(QStringLiteral("Method call without a method name"));
  EncodableValue arguments = serializer_->readValue(reader);
  if (!reader.atEnd())
    throw MessageDecodeException(QStringLiteral("Message corrupted: trailing bytes"));
  return MethodCall{*method, std::move(arguments)};
}

QByteArray StandardMethodCodec::encodeSuccessEnvelope(const EncodableValue& result) const {
  QByteArray out;
  ByteWriter writer(out);
  // This byte also keeps a null result apart from "not implemented": the envelope is never empty,
  // even when there is nothing to return.
  writer.writeByte(0);
  serializer_->writeValue(result, writer);
  return out;
}

QByteArray StandardMethodCodec::encodeErrorEnvelope(const std::string& code,
                                                    const std::optional<std::string>& message,
                                                    const EncodableValue& details) const {
  QByteArray out;
  ByteWriter writer(out);
  writer.writeByte(1);
  serializer_->writeValue(EncodableValue(code), writer);
  // A missing message is written as null rather than left out, so that details stays the third
  // value for decodeEnvelope.
  serializer_->writeValue(message ? EncodableValue(*message) : EncodableValue(), writer);
  serializer_->writeValue(details, writer);
  return out;
}

EncodableValue StandardMethodCodec::decodeEnvelope(const QByteArray& envelope) const {
  ByteReader reader(envelope);
  const std::uint8_t kind = reader.readByte();
  if (kind == 0) {
    EncodableValue result = serializer_->readValue(reader);
    if (!reader.atEnd())
      throw MessageDecodeException(QStringLiteral("Message corrupted: trailing bytes"));
    return result;
  }
  if (kind != 1) throw MessageDecodeException(QStringLiteral("Invalid envelope"));
  EncodableValue code = serializer_->readValue(reader);
  EncodableValue message = serializer_->readValue(reader);
  EncodableValue details = serializer_->readValue(reader);
  if (!reader.atEnd())
    throw MessageDecodeException(QStringLiteral("Message corrupted: trailing bytes"));
  const auto* codeText = code.as<std::string>();
  const auto* messageText = message.as<std::string>();
  // The code must be a string, while the message may be a string or null. Byte 1 followed by
  // "error", null, null thus raises a HostApiError with code "error" and no message; a number as
  // the message is an invalid envelope.
  if (!codeText || (!messageText && !message.isNull())) {
    throw MessageDecodeException(QStringLiteral("Invalid envelope"));
  }
  throw HostApiError(
      QString::fromStdString(*codeText),
      messageText ? std::optional<QString>(QString::fromStdString(*messageText)) : std::nullopt,
      std::move(details));
}

void MethodResponder::success(const EncodableValue& result) const {
  respond_(codec_->encodeSuccessEnvelope(result));
}

void MethodResponder::error(const std::string& code, const std::optional<std::string>& message,
                            const EncodableValue& details) const {
  respond_(codec_->encodeErrorEnvelope(code, message, details));
}

void MethodResponder::notImplemented() const {
  // With no kind byte at all, this reply ends in invokeMethod as a MissingMethodHandlerException,
  // before decodeEnvelope sees it.
  respond_(QByteArray());
}

MethodChannel::MethodChannel(BinaryMessenger& messenger, QString name,
                             const StandardMethodCodec& codec)
    : messenger_(&messenger), name_(std::move(name)), codec_(&codec) {}

QCoro::Task<EncodableValue> MethodChannel::invokeMethod(std::string method) {
  return invokeMethod(std::move(method), EncodableValue());
}

QCoro::Task<EncodableValue> MethodChannel::invokeMethod(std::string method,
                                                        EncodableValue arguments) {
  // Copied so that nothing after the wait reads a member: the channel object may be gone by then.
  // `method` is copied into the call, not moved, because the exception below still needs it.
  const QString channel = name_;
  const StandardMethodCodec* codec = codec_;
  // Built before the wait: g++ 12 destroys a braced temporary inside a
  // co_await expression twice.
  MethodCall call{method, std::move(arguments)};
  QByteArray message = codec->encodeMethodCall(call);
  const auto reply = co_await sendMessage(*messenger_, channel, std::move(message));
  if (!reply || reply->isEmpty()) {
    throw MissingMethodHandlerException(QString::fromStdString(method), channel);
  }
  co_return codec->decodeEnvelope(*reply);
}

void MethodChannel::setMethodCallHandler(Handler handler) {
  if (!handler) {
    messenger_->setMessageHandler(name_, {});
    return;
  }
  // The lambda captures the codec and not `this`, so the registration keeps working after this
  // MethodChannel is destroyed, until it is replaced or removed.
  const StandardMethodCodec* codec = codec_;
  messenger_->setMessageHandler(
      name_, [codec, handler = std::move(handler)](const QByteArray& message,
                                                   BinaryMessenger::Responder respond) {
        MethodCall call;
        try {
          call = codec->decodeMethodCall(message);
        } catch (const std::exception& e) {
          // A malformed call is answered, not dropped: the caller gets a HostApiError with code
          // "error" and the decoder's text.
          respond(codec->encodeErrorEnvelope("error", std::string(e.what()), {}));
          return;
        }
        // `call` lives only until the handler returns; a handler that answers later must copy what
        // it needs from it, but may keep the responder.
        handler(call, MethodResponder(std::move(respond), *codec));
      });
}

}  // namespace qm::tunnel_api
