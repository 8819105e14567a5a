#pragma once
// The one error of a failed host call on the client module's side: a code, a
// message (or none) and details (any channel value, null when none).

#include "client/core/client_error.hpp"
#include "client/tunnel_api/standard_codec.hpp"

#include <QString>

#include <optional>

namespace qm::tunnel_api {

class HostApiError : public qm::client::ClientException {
 public:
  HostApiError(QString code, std::optional<QString> message, EncodableValue details = {})
      : ClientException(message.value_or(QString())),
        code_(std::move(code)),
        message_(std::move(message)),
        details_(std::move(details)) {}

  QString typeName() const override { return QStringLiteral("HostApiError"); }
  const QString& code() const { return code_; }
  const std::optional<QString>& hostMessage() const { return message_; }
  const EncodableValue& details() const { return details_; }

  // No handler answered the channel.
  static HostApiError channelError(const QString& channel) {
    return HostApiError(
        QStringLiteral("channel-error"),
        QStringLiteral("Unable to establish connection on channel: \"%1\".").arg(channel));
  }
  // A non-null result arrived as null.
  static HostApiError nullError() {
    return HostApiError(
        QStringLiteral("null-error"),
        QStringLiteral("Host platform returned null value for non-null return value."));
  }

 private:
  QString code_;
  std::optional<QString> message_;
  EncodableValue details_;
};

}  // namespace qm::tunnel_api
