/*
 * Loads the connect settings from the secure vault and writes two of them back as text. A load
 * starts from the snapshot's defaults and awaits the five entries one after another, replacing a
 * field only with text that decodes, so one bad entry leaves the others intact. Plain names and
 * JSON objects are decoded along separate paths, and an exception from a vault read itself still
 * ends the load.
 */
#include "client/app/features/settings/settings_repository.hpp"

#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::settings {

namespace {

// Turns absent text, broken JSON and valid JSON that isn't an object, such as [1], into the same
// empty result, so the caller needs a single check before decoding.
std::optional<runtime::Json> decodeObject(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  try {
    auto j = runtime::Json::parse(text->toStdString());
    if (j.is_object()) return j;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

QString toName(KillSwitchMode mode) {
  switch (mode) {
    case KillSwitchMode::off:
      return QStringLiteral("off");
    case KillSwitchMode::soft:
      return QStringLiteral("soft");
    case KillSwitchMode::strict:
      return QStringLiteral("strict");
  }
  return QStringLiteral("soft");
}

std::optional<KillSwitchMode> killSwitchModeFromName(const QString& name) {
  for (auto m : {KillSwitchMode::off, KillSwitchMode::soft, KillSwitchMode::strict}) {
    if (toName(m) == name) return m;
  }
  return std::nullopt;
}

VaultSettingsRepository::VaultSettingsRepository(std::shared_ptr<secure_storage::SecureVault> vault)
    : vault_(std::move(vault)) {}

QCoro::Task<SettingsSnapshot> VaultSettingsRepository::load() {
  SettingsSnapshot s;
  const auto killSwitch = co_await vault_->read(QString::fromLatin1(kKillSwitchModeKey));
  if (killSwitch) {
    // Trimming happens here while the name lookup compares exactly: " strict " gives strict, but
    // "Strict" matches nothing and the default soft stays.
    if (const auto m = killSwitchModeFromName(killSwitch->trimmed())) s.killSwitch = *m;
  }
  const auto lan = co_await vault_->read(QString::fromLatin1(kAllowLanKey));
  // Unlike the other fields this one is always assigned: absent text, "1" or "TRUE" all give
  // false.
  s.allowLan = lan && lan->trimmed() == QLatin1String("true");
  const auto mode = co_await vault_->read(QString::fromLatin1(kRoutingModeKey));
  if (mode) {
    if (const auto m = runtime::RoutingMode::fromWire(mode->trimmed())) s.routingMode = *m;
  }
  if (const auto apps =
          decodeObject(co_await vault_->read(QString::fromLatin1(kAppSplitTunnelKey)))) {
    if (auto c = runtime::AppSplitTunnelConfig::fromJson(*apps)) s.appSplitTunnel = *c;
  }
  if (const auto sites =
          decodeObject(co_await vault_->read(QString::fromLatin1(kLocalSiteRulesKey)))) {
    if (auto r = runtime::LocalSiteRules::fromJson(*sites)) s.localSiteRules = *r;
  }
  co_return s;
}

QCoro::Task<void> VaultSettingsRepository::setRoutingMode(runtime::RoutingMode mode) {
  co_await vault_->write(QString::fromLatin1(kRoutingModeKey), mode.wireName());
}

QCoro::Task<void> VaultSettingsRepository::setKillSwitch(KillSwitchMode mode) {
  co_await vault_->write(QString::fromLatin1(kKillSwitchModeKey), toName(mode));
}

const Provider<std::shared_ptr<SettingsRepository>> settingsRepositoryProvider{
    "settingsRepositoryProvider", [](Ref ref) -> std::shared_ptr<SettingsRepository> {
      return std::make_shared<VaultSettingsRepository>(
          ref.read(secure_storage::secureVaultProvider));
    }};

}  // namespace qm::client::settings
