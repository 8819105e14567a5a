/*
 * Serialises a profile and a session id into the JSON text for the host, checking the session id
 * first.
 */
#include "client/app/features/private_servers/private_server_profile.hpp"

#include <QRegularExpression>

namespace qm::client::private_servers {

QString PrivateServerProfile::toHostEnvelopeJson(const QString& sessionId) const {
  // Static, so the pattern is built once and reused by later calls.
  static const QRegularExpression allowed(QStringLiteral("^[a-zA-Z0-9_.-]{1,128}$"));
  if (!allowed.match(sessionId).hasMatch()) {
    throw PrivateServerImportException(PrivateServerImportError::invalidField,
                                       QStringLiteral("session_id is invalid"));
  }
  // The ordered type writes keys in the order they are assigned, so moving a line below changes
  // the text.
  nlohmann::ordered_json envelope;
  envelope["schema"] = "quellmark.private-profile.v1";
  envelope["profile_id"] = id.toStdString();
  envelope["name"] = name.toStdString();
  envelope["session_id"] = sessionId.toStdString();
  envelope["protocol"] = protocolWireName.toStdString();
  envelope["endpoint"] = {{"host", endpoint.host.toStdString()}, {"port", endpoint.port}};
  envelope["config"] = config;
  return QString::fromStdString(envelope.dump());
}

}  // namespace qm::client::private_servers
