#pragma once
// "My servers": the person's own server profiles with a connect or
// disconnect button each, rename and delete, and "Add server" through the
// import sheet, over the private server repository. The home screen hands it
// the connection actions and follows the tunnel for it (connected profile,
// busy). One change runs at a time: while one runs, or the tunnel is between
// states, the buttons are off and late presses are ignored.

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include "client/app/features/private_servers/domain/private_server_profile.hpp"

class QQuickItem;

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
  // The repository's save and rename.
  std::function<QCoro::Task<void>(PrivateServerProfile)> saveProfile;
  std::function<QCoro::Task<void>(QString, QString)> renameProfile;
  // Opens the import sheet over the context's window: the profile it closed
  // with, or none.
  std::function<QCoro::Task<std::optional<PrivateServerProfile>>(QQuickItem*)> importProfile;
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
  Q_PROPERTY(bool canAdd READ canAdd NOTIFY changed)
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
  // Opens the import sheet and saves what it returns (without selecting or
  // connecting it).
  QCoro::Task<void> add(QQuickItem* context);
  QCoro::Task<void> renameTo(QString profileId, QString name);

  Q_INVOKABLE void reload();
  Q_INVOKABLE void activate(const QString& profileId);
  Q_INVOKABLE void deleteServer(const QString& profileId);
  Q_INVOKABLE void openPermissionSettings();
  Q_INVOKABLE void addServer(QQuickItem* context);
  Q_INVOKABLE void renameServer(const QString& profileId, const QString& name);
  Q_INVOKABLE bool isValidName(const QString& name) const;

  QString title() const;
  QString intro() const;
  // Each {id, name, detail, connected, running, actionLabel}.
  QVariantList servers() const;
  bool loading() const { return !profiles_ && !loadFailed_; }
  bool loadFailed() const { return loadFailed_; }
  bool busy() const { return storeBusy_ || runningId_.has_value() || tunnelBusy_; }
  // "Add server": not while busy, loading or after a failed load.
  bool canAdd() const { return !busy() && !loading() && !loadFailed_; }
  bool hasPermissionSettings() const { return static_cast<bool>(inputs_.openSystemSettings); }
  QVariantMap texts() const;

 signals:
  void changed();

 private:
  QString text(const char* english, const char* russian) const;
  std::optional<PrivateServerProfile> find(const QString& id) const;
  void message(const QString& text) const;
  // Runs one add, rename or delete with the store-busy flag set; reloads
  // after a success and shows the failure's message.
  QCoro::Task<void> store(std::function<QCoro::Task<void>()> action);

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
