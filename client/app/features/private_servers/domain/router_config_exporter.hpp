#pragma once
// Turns a server-issued router configuration (WireGuard text with one peer)
// into a script for a router family, or hands it back as a plain ".conf".
// Pure text work: no state, no input or output.
//
// A script is pasted into a router's shell by the person, so every value the
// configuration carries must already be in its plain form (keys, addresses,
// host names, ports) before it goes into one; anything else is offered as
// ".conf" only.

#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qm::client::private_servers {

enum class RouterExportTarget { standardConf, keeneticCli, openWrtUci, mikroTikRouterOs };

// ".conf", "Keenetic CLI", "OpenWrt UCI", "MikroTik".
QString routerExportTargetLabel(RouterExportTarget target);
// The enumerator's own name ("standardConf", …): the chips' keys end with it.
QString routerExportTargetName(RouterExportTarget target);

struct ParsedWireGuardConfig {
  QString privateKey;
  QStringList addresses;
  QStringList dns;
  std::optional<std::int64_t> mtu;
  QString publicKey;
  std::optional<QString> presharedKey;
  QString endpoint;
  QStringList allowedIps;
  std::optional<std::int64_t> persistentKeepalive;

  // Throws FormatException ("Missing [Interface] PrivateKey", "Invalid integer
  // value for MTU", …).
  static ParsedWireGuardConfig parse(const QString& text);

  // The endpoint's host: the text inside brackets, the text before a single
  // port colon, or the whole endpoint (a bare IPv6 address has no port).
  QString endpointHost() const;
  std::optional<std::int64_t> endpointPort() const;

  bool operator==(const ParsedWireGuardConfig&) const = default;
  std::size_t hash() const noexcept;
};

class RouterConfigExporter {
 public:
  // ".conf" alone unless the text passes the script check and parses; then
  // all four targets, without Keenetic when it has more than one address.
  static QList<RouterExportTarget> supportedTargets(const QString& text);

  // The text unchanged for ".conf" (no check); else the script, or
  // FormatException with the reason. The interface name keeps only ASCII
  // letters, digits, "_" and "-" and falls back to "wg0".
  static QString exportConfig(const QString& text, RouterExportTarget target,
                              const QString& interfaceName = QStringLiteral("wg0"));
};

}  // namespace qm::client::private_servers
