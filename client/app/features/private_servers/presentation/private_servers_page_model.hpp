#pragma once
// "My servers": the person's own server profiles with a connect or
// disconnect button each and a delete, over the private server repository.
// The home screen hands it the connection actions and follows the tunnel
// for it (connected profile, busy). Adding, importing and renaming come
// with the private servers' own screens.

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include "client/app/features/private_servers/private_server_profile.hpp"

namespace qm::client::private_servers {

// "WireGuard", "AmneziaWG", "VLESS + Reality"; an unknown wire name as it is.
QString privateServerProtocolLabel(const QString& wireName);
// host:port, the host in brackets when it holds ":".
QString privateServerEndpointLabel(const PrivateServerEndpoint& endpoint);

struct PrivateServersPageInputs {
  std::function<QCoro::Task<QList<PrivateServerProfile>>()> listProfiles;
  std::function<QCoro::Task<void>(PrivateServerProfile)> connectProfile;
  std::function<QCoro::Task<void>()> disconnect;
  std::function<QCoro::Task<void>(PrivateServerProfile)> deleteProfile;
  // Only while the system must first allow the VPN; never on Windows.
  std::function<QCoro::Task<void>()> openSystemSettings;
  // A brief message at the window's foot; empty: none is shown.
  std::function<void(const QString&)> showMessage;
  bool russian = false;
};

class PrivateServersPageModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString intro READ intro CONSTANT)
  Q_PROPERTY(QVariantList servers READ servers NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool hasPermissionSettings READ hasPermissionSettings CONSTANT)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

 public:
  explicit PrivateServersPageModel(PrivateServersPageInputs inputs, QObject* parent = nullptr);
  ~PrivateServersPageModel() override;

  // What the home screen reads of the tunnel.
  void setTunnel(std::optional<QString> connectedProfileId, bool busy);

  // Reads the list; a failure keeps the previous one and sets loadFailed.
  QCoro::Task<void> load();
  // Connects the profile, or disconnects when it is the connected one;
  // ignored while anything runs or the tunnel is busy.
  QCoro::Task<void> toggle(QString profileId);
  // Deletes the profile (the view asks first); ignored while busy.
  QCoro::Task<void> remove(QString profileId);

  Q_INVOKABLE void reload();
  Q_INVOKABLE void activate(const QString& profileId);
  Q_INVOKABLE void deleteServer(const QString& profileId);
  Q_INVOKABLE void openPermissionSettings();

  QString title() const;
  QString intro() const;
  // Each {id, name, detail, connected, running, actionLabel}.
  QVariantList servers() const;
  bool loading() const { return !profiles_ && !loadFailed_; }
  bool loadFailed() const { return loadFailed_; }
  bool busy() const { return storeBusy_ || runningId_.has_value() || tunnelBusy_; }
  bool hasPermissionSettings() const { return static_cast<bool>(inputs_.openSystemSettings); }
  QVariantMap texts() const;

 signals:
  void changed();

 private:
  QString text(const char* english, const char* russian) const;
  std::optional<PrivateServerProfile> find(const QString& id) const;
  void message(const QString& text) const;

  PrivateServersPageInputs inputs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<QList<PrivateServerProfile>> profiles_;
  bool loadFailed_ = false;
  bool storeBusy_ = false;
  std::optional<QString> runningId_;
  std::optional<QString> connectedProfileId_;
  bool tunnelBusy_ = false;
};

}  // namespace qm::client::private_servers
