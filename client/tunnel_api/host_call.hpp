#pragma once
// The client module's side of host calls and client-call handlers, shared by
// every API group.

#include "client/tunnel_api/host_api_error.hpp"
#include "client/tunnel_api/messenger.hpp"
#include "client/tunnel_api/standard_codec.hpp"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace qm::tunnel_api {

// Sends `message` and waits for the reply's bytes (nullopt: nobody answered).
QCoro::Task<std::optional<QByteArray>> sendMessage(BinaryMessenger& messenger, QString channel,
                                                   QByteArray message);

// One host call: sends the argument list (none: no value), then reads the
// reply. No reply raises "channel-error", an error reply raises its
// HostApiError, a reply that does not decode raises MessageDecodeException.
// Returns item 0 of the success reply (null for a method without result).
QCoro::Task<EncodableValue> callHost(BinaryMessenger& messenger, const StandardMessageCodec& codec,
                                     QString channel, std::optional<EncodableList> arguments);
// A call without arguments. Awaited calls take this overload rather than an
// empty `{}` argument, which g++ 12 destroys twice inside a co_await.
QCoro::Task<EncodableValue> callHost(BinaryMessenger& messenger, const StandardMessageCodec& codec,
                                     QString channel);

// Item 0 of a reply whose method has a non-null result: "null-error" when null.
const EncodableValue& requireNonNull(const EncodableValue& result);

// Reads a result item of an expected type; anything else is a decoding failure.
QString resultString(const EncodableValue& value);
bool resultBool(const EncodableValue& value);

// Registers (or, with no function, removes) a client-call handler: the
// function gets the decoded argument list and may throw; a HostApiError is
// answered with its code, message and details, any other failure as code
// "error" with its text. Success answers an empty list.
using ClientCallFunction = std::function<void(const EncodableList& arguments)>;
void setClientCallHandler(BinaryMessenger& messenger, const StandardMessageCodec& codec,
                          const QString& channel, ClientCallFunction function);

}  // namespace qm::tunnel_api
