#pragma once
// The settings as the connect road reads them, until the settings subsystem
// fills it: the kill-switch mode, LAN access, routing mode, app split
// tunnelling and local site rules, kept in the secure vault.

#include <QString>

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/runtime/app_split_tunnel_config.hpp"
#include "client/app/core/runtime/local_site_rules.hpp"
#include "client/app/core/runtime/routing_config.hpp"
#include "client/core/provider.hpp"

namespace qm::client::secure_storage {
class SecureVault;
}

namespace qm::client::settings {

enum class KillSwitchMode { off, soft, strict };

// "off", "soft" or "strict": the wire text.
QString toName(KillSwitchMode mode);
std::optional<KillSwitchMode> killSwitchModeFromName(const QString& name);

inline constexpr char kRoutingModeKey[] = "qm_routing_mode";
inline constexpr char kKillSwitchModeKey[] = "qm_kill_switch_mode";
inline constexpr char kAllowLanKey[] = "qm_allow_lan";
inline constexpr char kAppSplitTunnelKey[] = "qm_app_split_tunnel_v1";
inline constexpr char kLocalSiteRulesKey[] = "qm_local_site_rules_v1";

struct SettingsSnapshot {
  KillSwitchMode killSwitch = KillSwitchMode::soft;
  bool allowLan = false;
  runtime::RoutingMode routingMode = runtime::RoutingMode::smartTunnel;
  runtime::AppSplitTunnelConfig appSplitTunnel = runtime::AppSplitTunnelConfig::empty();
  runtime::LocalSiteRules localSiteRules = runtime::LocalSiteRules::empty();
};

class SettingsRepository {
 public:
  virtual ~SettingsRepository() = default;
  virtual QCoro::Task<SettingsSnapshot> load() = 0;
  virtual QCoro::Task<void> setRoutingMode(runtime::RoutingMode mode) = 0;
  virtual QCoro::Task<void> setKillSwitch(KillSwitchMode mode) = 0;
};

// Over the secure vault; a missing or unreadable entry gives its default.
class VaultSettingsRepository final : public SettingsRepository {
 public:
  explicit VaultSettingsRepository(std::shared_ptr<secure_storage::SecureVault> vault);
  QCoro::Task<SettingsSnapshot> load() override;
  QCoro::Task<void> setRoutingMode(runtime::RoutingMode mode) override;
  QCoro::Task<void> setKillSwitch(KillSwitchMode mode) override;

 private:
  std::shared_ptr<secure_storage::SecureVault> vault_;
};

extern const Provider<std::shared_ptr<SettingsRepository>> settingsRepositoryProvider;

}  // namespace qm::client::settings
