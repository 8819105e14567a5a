// The client's model of the bundle's "xray" block: the Xray core with VLESS
// over REALITY, its transport and its optional ClientHello fragment settings.
// The user id comes from the bundle; none is built into the client.
#pragma once

#include <cstddef>
#include <optional>

#include <QList>
#include <QString>

#include "client/app/core/runtime/bundle_reading.hpp"

namespace qm::client::runtime {

class XrayTransportConfig {
 public:
  // The raw "transport" value; null stands for an absent key.
  static qm::Result<XrayTransportConfig> fromJson(const Json& value);
  // The shared tcp value (network "tcp", multi mode off).
  static const XrayTransportConfig& tcp();
  Json toJson() const;

  const QString& network() const noexcept { return network_; }
  const QString& mode() const noexcept { return mode_; }
  const QString& path() const noexcept { return path_; }
  const QString& serviceName() const noexcept { return serviceName_; }
  bool multiMode() const noexcept { return multiMode_; }

  std::size_t hash() const noexcept;
  friend bool operator==(const XrayTransportConfig&, const XrayTransportConfig&) = default;

 private:
  XrayTransportConfig() = default;
  QString network_;
  QString mode_;
  QString path_;
  QString serviceName_;
  bool multiMode_ = false;
};

class XrayFragmentConfig {
 public:
  // Nothing for an absent (or null) value.
  static qm::Result<std::optional<XrayFragmentConfig>> fromOptionalJson(const Json& value);
  Json toJson() const;

  const QString& packets() const noexcept { return packets_; }
  const QString& length() const noexcept { return length_; }
  const QString& interval() const noexcept { return interval_; }

  std::size_t hash() const noexcept;
  friend bool operator==(const XrayFragmentConfig&, const XrayFragmentConfig&) = default;

 private:
  XrayFragmentConfig() = default;
  QString packets_;
  QString length_;
  QString interval_;
};

class XrayConfig {
 public:
  static qm::Result<XrayConfig> fromJson(const Json& obj);
  Json toJson() const;

  const QString& uuid() const noexcept { return uuid_; }
  const QString& flow() const noexcept { return flow_; }
  QString security() const { return QStringLiteral("reality"); }
  const QString& serverName() const noexcept { return serverName_; }
  const QString& publicKey() const noexcept { return publicKey_; }
  const QString& shortId() const noexcept { return shortId_; }
  const QString& fingerprint() const noexcept { return fingerprint_; }
  const QList<QString>& alpn() const noexcept { return alpn_; }
  const std::optional<QString>& spiderX() const noexcept { return spiderX_; }
  const XrayTransportConfig& transport() const noexcept { return transport_; }
  const std::optional<XrayFragmentConfig>& fragment() const noexcept { return fragment_; }

  std::size_t hash() const noexcept;
  friend bool operator==(const XrayConfig&, const XrayConfig&) = default;

 private:
  XrayConfig() : transport_(XrayTransportConfig::tcp()) {}
  QString uuid_;
  QString flow_;
  QString serverName_;
  QString publicKey_;
  QString shortId_;
  QString fingerprint_;
  QList<QString> alpn_;
  std::optional<QString> spiderX_;
  XrayTransportConfig transport_;
  std::optional<XrayFragmentConfig> fragment_;
};

}  // namespace qm::client::runtime
