#pragma once
// What the managed VPN runtime may do on each platform the client is built
// for: a fixed table, one row per platform, picked by the platform label.

#include <QString>
#include <QStringList>

#include <optional>

namespace qm::client::vpn {

enum class VpnPlatformKind { android, ios, macos, windows, linux, unknown };

// "VpnPlatformKind.<name>".
QString toString(VpnPlatformKind kind);

struct VpnPlatformContract {
  VpnPlatformKind platformKind;
  QString platformLabel;
  QString permissionTitle;
  QString permissionDescription;
  std::optional<QString> updateDescription;
  bool supportsAppSplitTunnel;
  bool managedRuntimeAvailable;
  std::optional<QString> unavailableReasonCode;
  QStringList updateVerificationSteps;
  QStringList platformMechanisms;

  bool operator==(const VpnPlatformContract&) const = default;
};

// The row of the trimmed, lower-cased label; the unknown row for anything
// not recognised, the empty label included.
VpnPlatformContract vpnPlatformContractForLabel(const QString& label);

}  // namespace qm::client::vpn
