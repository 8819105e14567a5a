#pragma once
// The settings screen's model for the Qt Quick Tests, over a fake settings
// store, a recovery dispatcher with the route page's handlers, and recorded
// actions.

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

namespace qm::client::settings {
class SettingsScreenModel;
class SettingsViewModel;
}  // namespace qm::client::settings

namespace qm::client::settings::testing {

class FakeSettingsRepository;

class SettingsScreenQmlFixture final : public QObject {
  Q_OBJECT
 public:
  SettingsScreenQmlFixture();
  ~SettingsScreenQmlFixture() override;

  // A loaded screen model; the fixture owns it until the next make().
  // Options (all optional): "language" ("en"/"ru"), "protocolLoaded",
  // "adBlocking" ("absent", "unavailable", "off", "on"), "blocked" (a
  // count), "killSwitch", "allowLan", "armed", "sites" (a count),
  // "autoConnect", "buildNumber", "primaryAction" (a recovery action's name),
  // "signOutFails", "updater" ("downloading"), "tvMode".
  Q_INVOKABLE QObject* make(const QVariantMap& options);
  // Names of the route actions run so far, in order ("signedOut", "support", ...).
  Q_INVOKABLE QStringList actions() const { return actions_; }
  Q_INVOKABLE int recoveryDispatches() const { return dispatches_; }

 private:
  std::shared_ptr<FakeSettingsRepository> repository_;
  std::shared_ptr<SettingsViewModel> viewModel_;
  std::unique_ptr<SettingsScreenModel> model_;
  QStringList actions_;
  int dispatches_ = 0;
};

}  // namespace qm::client::settings::testing
