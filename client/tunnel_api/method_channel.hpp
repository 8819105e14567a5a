#pragma once
// Method channels over the binary messenger (the window-activation channel
// and the native tunnel daemon's channel use them).
//
// Wire form, over the standard codec:
//   call:            the method name (a string value), then the arguments value
//   success reply:   byte 0, then the result value
//   error reply:     byte 1, then code (string), message (string or null), details
//   not implemented: an empty reply
// No handler on the channel gives no reply at all.

#include "client/tunnel_api/host_api_error.hpp"
#include "client/tunnel_api/messenger.hpp"
#include "client/tunnel_api/standard_codec.hpp"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace qm::tunnel_api {

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

class StandardMethodCodec {
 public:
  explicit StandardMethodCodec(
      const StandardCodecSerializer& serializer = StandardCodecSerializer::instance())
      : serializer_(&serializer) {}

  QByteArray encodeMethodCall(const MethodCall& call) const;
  MethodCall decodeMethodCall(const QByteArray& message) const;
  QByteArray encodeSuccessEnvelope(const EncodableValue& result) const;
  QByteArray encodeErrorEnvelope(const std::string& code, const std::optional<std::string>& message,
                                 const EncodableValue& details) const;
  // The result of a success envelope; an error envelope raises its HostApiError.
  EncodableValue decodeEnvelope(const QByteArray& envelope) const;

  static const StandardMethodCodec& instance();

 private:
  const StandardCodecSerializer* serializer_;
};

// No handler answered the method (none registered, or it was not implemented).
class MissingMethodHandlerException : public qm::client::ClientException {
 public:
  MissingMethodHandlerException(const QString& method, const QString& channel)
      : ClientException(QStringLiteral("No implementation found for method %1 on channel %2")
                            .arg(method, channel)) {}
  QString typeName() const override { return QStringLiteral("MissingPluginException"); }
};

// How a method-call handler answers; exactly one call counts.
class MethodResponder {
 public:
  explicit MethodResponder(std::function<void(QByteArray)> respond,
                           const StandardMethodCodec& codec)
      : respond_(std::move(respond)), codec_(&codec) {}
  void success(const EncodableValue& result = {}) const;
  void error(const std::string& code, const std::optional<std::string>& message = std::nullopt,
             const EncodableValue& details = {}) const;
  void notImplemented() const;

 private:
  std::function<void(QByteArray)> respond_;
  const StandardMethodCodec* codec_;
};

class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, QString name,
                const StandardMethodCodec& codec = StandardMethodCodec::instance());

  // The call's result; raises HostApiError for an error reply and
  // MissingMethodHandlerException when nobody implements the method.
  QCoro::Task<EncodableValue> invokeMethod(std::string method, EncodableValue arguments);
  // With a null argument. An overload rather than a default argument: a
  // default is built inside the caller's co_await expression.
  QCoro::Task<EncodableValue> invokeMethod(std::string method);

  using Handler = std::function<void(const MethodCall& call, MethodResponder responder)>;
  // Registers `handler`, or removes the channel's handler when it is empty.
  void setMethodCallHandler(Handler handler);

  const QString& name() const { return name_; }

 private:
  BinaryMessenger* messenger_;
  QString name_;
  const StandardMethodCodec* codec_;
};

}  // namespace qm::tunnel_api
