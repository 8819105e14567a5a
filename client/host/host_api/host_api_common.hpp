#pragma once
// The executable's side of the host-API channels, shared by its three
// namespaces (tunnel, quellmark_startup_task, quellmark_metadata): the error
// value, the result-or-error type, reply builders, argument readers and the
// handler templates every SetUp binds.
//
// Reply forms: success [value] or [null]; an implementation's error
// [code, message, details]; an error the handler itself catches
// [text, "Error", null].

#include "client/core/client_error.hpp"
#include "client/tunnel_api/messenger.hpp"
#include "client/tunnel_api/standard_codec.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qm::host_api {

using tunnel_api::BinaryMessenger;
using tunnel_api::CustomValue;
using tunnel_api::EncodableList;
using tunnel_api::EncodableMap;
using tunnel_api::EncodableValue;
using tunnel_api::StandardMessageCodec;

// The error of a host call as the executable reports it.
class HostApiError {
 public:
  HostApiError(std::string code, std::string message, EncodableValue details = {})
      : code_(std::move(code)), message_(std::move(message)), details_(std::move(details)) {}
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const EncodableValue& details() const { return details_; }

 private:
  std::string code_;
  std::string message_;
  EncodableValue details_;
};

// A value or a HostApiError, never both.
template <typename T>
class ErrorOr {
 public:
  ErrorOr(const T& value) : v_(std::in_place_index<0>, value) {}
  ErrorOr(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  ErrorOr(const HostApiError& error) : v_(std::in_place_index<1>, error) {}
  ErrorOr(HostApiError&& error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_error() const { return v_.index() == 1; }
  const T& value() const { return std::get<0>(v_); }
  const HostApiError& error() const { return std::get<1>(v_); }
  T TakeValue() && { return std::get<0>(std::move(v_)); }

 private:
  std::variant<T, HostApiError> v_;
};

// Argument-reading failures carry the fixed texts the client module has
// always received for them, whatever the standard library would print.
class BadVariantAccess : public qm::client::ClientException {
 public:
  BadVariantAccess() : ClientException(QStringLiteral("bad variant access")) {}
  QString typeName() const override { return QStringLiteral("BadVariantAccess"); }
};
class InvalidVectorSubscript : public qm::client::ClientException {
 public:
  InvalidVectorSubscript() : ClientException(QStringLiteral("invalid vector subscript")) {}
  QString typeName() const override { return QStringLiteral("InvalidVectorSubscript"); }
};

EncodableValue MakeErrorReply(const HostApiError& error);
EncodableValue MakeErrorReply(const std::string& text);
HostApiError MakeConnectionError(const std::string& channel_name);

// Typed access that fails with the fixed texts above.
const EncodableList& ArgumentList(const EncodableValue& message);
const EncodableValue& ArgumentAt(const EncodableList& arguments, std::size_t index);
const std::string& TextOf(const EncodableValue& value);
bool BoolOf(const EncodableValue& value);
std::int64_t IntegerOf(const EncodableValue& value);  // 32-bit or 64-bit
std::int64_t Int64Of(const EncodableValue& value);    // 64-bit only
const EncodableList& ListOf(const EncodableValue& value);
template <typename T>
const T& CustomOf(const EncodableValue& value) {
  const CustomValue* custom = value.custom();
  const T* v = custom ? custom->get<T>() : nullptr;
  if (!v) throw BadVariantAccess();
  return *v;
}

// Channel values of results.
inline EncodableValue ToEncodable(const std::string& v) {
  return EncodableValue(v);
}
inline EncodableValue ToEncodable(bool v) {
  return EncodableValue(v);
}
template <typename Record>
EncodableValue ToEncodable(const Record& record) {
  return EncodableValue(CustomValue(record));
}

template <typename T>
EncodableValue WrapResult(const ErrorOr<T>& result) {
  if (result.has_error()) return MakeErrorReply(result.error());
  return EncodableValue(EncodableList{ToEncodable(result.value())});
}
inline EncodableValue WrapResult(const std::optional<HostApiError>& error) {
  if (error) return MakeErrorReply(*error);
  return EncodableValue(EncodableList{EncodableValue()});
}

// A synchronous handler: `body` maps the decoded message to the reply. Any
// standard exception from decoding, the argument steps or the implementation
// is answered with MakeErrorReply of its text.
template <typename Body>
BinaryMessenger::Handler SyncHandler(const StandardMessageCodec& codec, Body body) {
  const StandardMessageCodec* c = &codec;
  return
      [c, body = std::move(body)](const QByteArray& message, BinaryMessenger::Responder respond) {
        EncodableValue reply;
        try {
          reply = body(c->decode(message));
        } catch (const std::exception& e) {
          reply = MakeErrorReply(e.what());
        }
        respond(c->encode(reply));
      };
}

// An asynchronous handler: `body` gets the decoded message and a reply
// function it (or the implementation's callback) calls once, possibly later.
// The guard covers decoding, the argument steps and the call, not the later
// reply.
using ReplyFunction = std::function<void(const EncodableValue& reply)>;
template <typename Body>
BinaryMessenger::Handler AsyncHandler(const StandardMessageCodec& codec, Body body) {
  const StandardMessageCodec* c = &codec;
  return [c, body = std::move(body)](const QByteArray& message,
                                     BinaryMessenger::Responder respond) {
    ReplyFunction reply = [c, respond](const EncodableValue& value) { respond(c->encode(value)); };
    try {
      body(c->decode(message), reply);
    } catch (const std::exception& e) {
      reply(MakeErrorReply(e.what()));
    }
  };
}

// Binds or removes one channel's handler.
void BindChannel(BinaryMessenger& messenger, const std::string& channel,
                 BinaryMessenger::Handler handler);

}  // namespace qm::host_api
