/*
 * Builds error replies and reads typed arguments out of decoded channel messages. The readers
 * throw on a missing index or a wrong type. SyncHandler and AsyncHandler catch that exception and
 * answer with the text overload of MakeErrorReply, so a malformed message still gets a reply.
 */
#include "client/host/host_api/host_api_common.hpp"

#include <QString>

namespace qm::host_api {

EncodableValue MakeErrorReply(const HostApiError& error) {
  return EncodableValue(EncodableList{EncodableValue(error.code()), EncodableValue(error.message()),
                                      error.details()});
}

EncodableValue MakeErrorReply(const std::string& text) {
  return EncodableValue(
      EncodableList{EncodableValue(text), EncodableValue("Error"), EncodableValue()});
}

HostApiError MakeConnectionError(const std::string& channel_name) {
  // The details are an empty string here, not null as in the text overload of MakeErrorReply.
  return HostApiError("channel-error",
                      "Unable to establish connection on channel: '" + channel_name + "'.",
                      EncodableValue(std::string()));
}

const EncodableList& ArgumentList(const EncodableValue& message) {
  return ListOf(message);
}

// The returned reference points into the list, so the list must outlive it.
const EncodableValue& ArgumentAt(const EncodableList& arguments, std::size_t index) {
  if (index >= arguments.size()) throw InvalidVectorSubscript();
  return arguments[index];
}

const std::string& TextOf(const EncodableValue& value) {
  const auto* v = value.as<std::string>();
  if (!v) throw BadVariantAccess();
  return *v;
}

bool BoolOf(const EncodableValue& value) {
  const auto* v = value.as<bool>();
  if (!v) throw BadVariantAccess();
  return *v;
}

// Accepts both integer widths, since the standard codec can send a small number as 32 bits;
// Int64Of throws for such a value.
std::int64_t IntegerOf(const EncodableValue& value) {
  if (!value.isInteger()) throw BadVariantAccess();
  return value.integer();
}

std::int64_t Int64Of(const EncodableValue& value) {
  const auto* v = value.as<std::int64_t>();
  if (!v) throw BadVariantAccess();
  return *v;
}

const EncodableList& ListOf(const EncodableValue& value) {
  const auto* v = value.as<EncodableList>();
  if (!v) throw BadVariantAccess();
  return *v;
}

void BindChannel(BinaryMessenger& messenger, const std::string& channel,
                 BinaryMessenger::Handler handler) {
  messenger.setMessageHandler(QString::fromStdString(channel), std::move(handler));
}

}  // namespace qm::host_api
