#pragma once
// A server of the person's own (WireGuard, AmneziaWG or VLESS with Reality
// over TCP): the validated profile the importer builds, the repository
// stores, the page shows and the tunnel controller hands to the host as its
// private-profile envelope.
//
// `create` and `fromJson` are the only ways this subsystem builds a profile,
// and both run every check below, so a profile they return is valid as a
// whole; the same checks run again whenever a stored profile is read back.
// The fields stay plain members because connection coordination reads them
// (and its tests build values of their own); nothing here mutates a profile
// once built: renaming makes a new one.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "client/core/client_error.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::private_servers {

enum class PrivateServerProtocol { wireGuard, amneziaWg, vlessReality };

// "wireguard", "amneziawg", "xray.reality".
QString privateServerProtocolWireValue(PrivateServerProtocol protocol);
// "WireGuard", "AmneziaWG", "VLESS + Reality" (the same in every language).
QString privateServerProtocolLabel(PrivateServerProtocol protocol);
std::optional<PrivateServerProtocol> privateServerProtocolFromWire(QStringView wire);

enum class PrivateServerImportError {
  tooLarge,
  invalidFormat,
  unsupportedDirective,
  multiplePeers,
  missingField,
  invalidField,
  unsupportedTransport,
  unsupportedProtocol,
  unsupportedAmneziaVersion,
  unprotectedDns,
};

// The kind's name as declared ("tooLarge", ...).
QString privateServerImportErrorName(PrivateServerImportError error);

// One refusal of an import or a stored profile. Its text is
// "PrivateServerImportException(<kind>)": it never quotes the refused value,
// which may hold a key.
class PrivateServerImportException : public ClientException {
 public:
  explicit PrivateServerImportException(PrivateServerImportError error);
  QString typeName() const override;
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
  // Values are texts, integers, booleans or lists of texts or integers; the
  // insertion order is kept in every JSON form.
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  std::optional<UtcMicros> createdAt{};

  // Validates everything and returns the profile; the name is stored
  // trimmed. Throws PrivateServerImportException.
  static PrivateServerProfile create(const QString& id, const QString& name,
                                     PrivateServerProtocol protocol, const QString& endpointHost,
                                     std::int64_t endpointPort, nlohmann::ordered_json config,
                                     UtcMicros createdAt);
  // The stored form: exactly id, name, protocol, endpoint_host,
  // endpoint_port, config and created_at. Throws PrivateServerImportException.
  static PrivateServerProfile fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;

  // The same profile under another name, checked like a new one.
  PrivateServerProfile renamed(const QString& newName) const;

  std::optional<PrivateServerProtocol> protocol() const;
  // "[host]:port" for an IPv6 host, else "host:port".
  QString endpointLabel() const;
  // For VLESS the host applies its fixed pair; else the configuration's list.
  QStringList dns() const;
  QStringList allowedIps() const;
  // "PrivateServerProfile(<id>, <wire value>)": safe for logs.
  QString describe() const;

  // {"schema", "profile_id", "name", "session_id", "protocol", "endpoint"
  // {"host", "port"}, "config"} as compact JSON text. A session id outside
  // [a-zA-Z0-9_.-]{1,128} fails with invalidField before anything is written.
  QString toHostEnvelopeJson(const QString& sessionId) const;
};

// The checks the importer and the page share; they answer and never throw.
bool isValidPrivateServerName(const QString& name);
bool isPrivateServerHost(const QString& host);
bool isPrivateServerIp(const QString& text);
bool isPrivateServerCidr(const QString& text);

// Throws PrivateServerImportException at the first rule the map breaks.
void validatePrivateServerConfig(PrivateServerProtocol protocol,
                                 const nlohmann::ordered_json& config);

}  // namespace qm::client::private_servers
