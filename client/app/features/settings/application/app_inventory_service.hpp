#pragma once
// The launchable apps installed on the device, for per-app split tunnelling.
// Only an Android host keeps such an inventory; every other platform,
// Windows included, gets an empty list without asking the host.

#include <QList>
#include <QString>

#include <optional>

#include <QCoro/QCoroTask>

#include "client/core/provider.hpp"

namespace qm::tunnel_api {
class BinaryMessenger;
struct LaunchableAppInfo;
}  // namespace qm::tunnel_api

namespace qm::client::settings {

struct InstalledAppInfo {
  QString packageName;  // trimmed, a valid Android package id
  QString label;        // cleaned, never empty

  // None for a missing record or an invalid package id.
  static std::optional<InstalledAppInfo> fromLaunchableApp(
      const std::optional<tunnel_api::LaunchableAppInfo>& record);
  bool operator==(const InstalledAppInfo&) const = default;
};

class AppInventoryService {
 public:
  static constexpr qsizetype kMaxApps = 512;

  // `host` is the channel to the host's inventory; none when it has none.
  explicit AppInventoryService(tunnel_api::BinaryMessenger* host = nullptr) : host_(host) {}

  // Sorted by label, case-insensitively, then package name. A missing host
  // channel or a host error gives an empty list.
  QCoro::Task<QList<InstalledAppInfo>> listLaunchableApps(std::optional<QString> platform) const;

 private:
  tunnel_api::BinaryMessenger* host_;
};

// The service of this build: the desktop host offers no inventory.
extern const Provider<AppInventoryService> appInventoryServiceProvider;

}  // namespace qm::client::settings
