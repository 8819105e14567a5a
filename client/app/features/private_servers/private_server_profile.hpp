#pragma once
// A private server profile as the tunnel controller reads it, and the host
// envelope it hands to the host for a private-profile connect.

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "client/core/iso8601.hpp"

namespace qm::client::private_servers {

enum class PrivateServerImportError { invalidField };

class PrivateServerImportException : public std::runtime_error {
 public:
  PrivateServerImportException(PrivateServerImportError error, const QString& message)
      : std::runtime_error(message.toStdString()), error_(error) {}
  PrivateServerImportError error() const { return error_; }

 private:
  PrivateServerImportError error_;
};

struct PrivateServerEndpoint {
  QString host;
  std::uint16_t port = 0;
};

struct PrivateServerProfile {
  QString id;
  QString name;
  QString protocolWireName;
  PrivateServerEndpoint endpoint;
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  std::optional<UtcMicros> createdAt{};

  // {"schema", "profile_id", "name", "session_id", "protocol", "endpoint"
  // {"host", "port"}, "config"} as compact JSON text. A session id outside
  // [a-zA-Z0-9_.-]{1,128} fails with invalidField before anything is written.
  QString toHostEnvelopeJson(const QString& sessionId) const;
};

}  // namespace qm::client::private_servers
