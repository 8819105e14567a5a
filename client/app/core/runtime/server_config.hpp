// The client's model of the bundle's "server" block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include <QList>
#include <QString>

#include "client/app/core/runtime/bundle_reading.hpp"

namespace qm::client::runtime {

class ServerConfig {
 public:
  static qm::Result<ServerConfig> fromJson(const Json& obj);
  Json toJson() const;

  const QString& serverId() const noexcept { return serverId_; }
  const QString& displayName() const noexcept { return displayName_; }
  // A lower-cased IP literal or DNS host name.
  const QString& host() const noexcept { return host_; }
  // Distinct lower-cased IP literals; never empty for a DNS host name.
  const QList<QString>& bootstrapIps() const noexcept { return bootstrapIps_; }
  int port() const noexcept { return port_; }

  // "ServerConfig(<id>, <host>:<port>)".
  QString toString() const;
  std::size_t hash() const noexcept;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;

 private:
  ServerConfig() = default;
  QString serverId_;
  QString displayName_;
  QString host_;
  QList<QString> bootstrapIps_;
  int port_ = 0;
};

std::ostream& operator<<(std::ostream& os, const ServerConfig& v);

}  // namespace qm::client::runtime
