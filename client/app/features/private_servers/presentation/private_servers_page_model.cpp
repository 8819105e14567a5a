/*
 * Turns the saved profiles and the tunnel's state into rows and flags for the view, and runs the
 * person's actions as coroutines over functions passed in as inputs. Invokable methods start a
 * coroutine without waiting for it; results reach the view through changed() and failures of an
 * action through showMessage. Deleting, adding and renaming go through store(), which holds the
 * busy flag and reloads the list after a success, while toggle() marks its own row as running.
 * Coroutines share the alive_ flag with the destructor and test it after an await before touching
 * members.
 */
#include "client/app/features/private_servers/presentation/private_servers_page_model.hpp"

#include <QPointer>
#include <QQuickItem>

#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::private_servers {

// The match is exact and case-sensitive. An unknown protocol falls through unchanged, so its row
// still has a label.
QString privateServerProtocolLabel(const QString& wireName) {
  if (wireName == u"wireguard") return QStringLiteral("WireGuard");
  if (wireName == u"amneziawg") return QStringLiteral("AmneziaWG");
  if (wireName == u"xray.reality") return QStringLiteral("VLESS + Reality");
  return wireName;
}

// Host "a::b" with port 443 gives "[a::b]:443", since a colon in the host would otherwise run into
// the port; "home" gives "home:443". The host must come without brackets, as a colon is the only
// thing tested.
QString privateServerEndpointLabel(const PrivateServerEndpoint& endpoint) {
  const QString host = endpoint.host.contains(QLatin1Char(':'))
                           ? QLatin1Char('[') + endpoint.host + QLatin1Char(']')
                           : endpoint.host;
  return host + QLatin1Char(':') + QString::number(endpoint.port);
}

PrivateServersPageModel::PrivateServersPageModel(PrivateServersPageInputs inputs, QObject* parent)
    : QObject(parent), inputs_(std::move(inputs)) {}

// Coroutines may outlive the model. They hold their own reference to this flag, so it can still be
// read after the members are gone. It is a plain bool, so they must resume on the thread that
// destroys the model.
PrivateServersPageModel::~PrivateServersPageModel() {
  *alive_ = false;
}

QString PrivateServersPageModel::text(const char* english, const char* russian) const {
  return QString::fromUtf8(inputs_.russian ? russian : english);
}

QString PrivateServersPageModel::title() const {
  return text("My servers", "Мои серверы");
}

QString PrivateServersPageModel::intro() const {
  return text(
      "Connect to a personal or office VPN using its configuration. Profiles stay on this device.",
      "Подключайтесь к личному или рабочему VPN по его конфигурации. Профили хранятся только на "
      "этом устройстве.");
}

QVariantMap PrivateServersPageModel::texts() const {
  return {
      {QStringLiteral("empty"), text("Add a server to connect to your own VPN.",
                                     "Добавьте сервер для подключения к своему VPN.")},
      {QStringLiteral("loadFailed"),
       text("Could not access saved servers. Unlock your device and try again.",
            "Не удалось открыть сохранённые серверы. Разблокируйте устройство и попробуйте "
            "снова.")},
      {QStringLiteral("tryAgain"), text("Try again", "Повторить")},
      {QStringLiteral("delete"), text("Delete", "Удалить")},
      {QStringLiteral("deleteTitle"), text("Delete server?", "Удалить сервер?")},
      {QStringLiteral("deleteBody"),
       text("The configuration and keys will be removed from this device. The server itself will "
            "not change.",
            "Конфигурация и ключи будут удалены с этого устройства. Сам сервер не изменится.")},
      {QStringLiteral("cancel"), text("Cancel", "Отмена")},
      {QStringLiteral("add"), text("Add server", "Добавить сервер")},
      {QStringLiteral("rename"), text("Rename", "Переименовать")},
      {QStringLiteral("serverName"), text("Server name", "Название сервера")},
      {QStringLiteral("nameError"),
       text("Enter a name of up to 80 characters.", "Введите название длиной до 80 символов.")},
      {QStringLiteral("nameHiddenError"),
       text("Remove the hidden or control characters (shown as \uFFFD) from the name.",
            "Уберите из названия скрытые и управляющие символы (показаны как \uFFFD).")},
      {QStringLiteral("save"), text("Save", "Сохранить")},
  };
}

QVariantList PrivateServersPageModel::servers() const {
  QVariantList list;
  // Before the first successful load the list is empty as well; loading() and loadFailed() tell
  // that apart from having no saved servers.
  if (!profiles_) return list;
  for (const PrivateServerProfile& profile : *profiles_) {
    // An empty optional equals no id, so with nothing connected each row offers "Connect".
    const bool connected = connectedProfileId_ == profile.id;
    list.append(QVariantMap{
        {QStringLiteral("id"), profile.id},
        {QStringLiteral("name"), profile.name},
        {QStringLiteral("detail"), privateServerProtocolLabel(profile.protocolWireName) +
                                       QStringLiteral(" · ") +
                                       privateServerEndpointLabel(profile.endpoint)},
        {QStringLiteral("connected"), connected},
        {QStringLiteral("running"), runningId_ == profile.id},
        {QStringLiteral("actionLabel"),
         connected ? text("Disconnect", "Отключить") : text("Connect", "Подключиться")},
    });
  }
  return list;
}

void PrivateServersPageModel::setTunnel(std::optional<QString> connectedProfileId, bool busy) {
  // An unchanged report emits nothing, which spares the view from rebuilding the rows.
  if (connectedProfileId_ == connectedProfileId && tunnelBusy_ == busy) return;
  connectedProfileId_ = std::move(connectedProfileId);
  tunnelBusy_ = busy;
  emit changed();
}

// Returns a copy, so a caller can keep the profile across an await even if load() replaces the
// list meanwhile.
std::optional<PrivateServerProfile> PrivateServersPageModel::find(const QString& id) const {
  if (!profiles_) return std::nullopt;
  for (const PrivateServerProfile& profile : *profiles_) {
    if (profile.id == id) return profile;
  }
  return std::nullopt;
}

void PrivateServersPageModel::message(const QString& line) const {
  if (inputs_.showMessage) inputs_.showMessage(line);
}

QCoro::Task<void> PrivateServersPageModel::load() {
  auto alive = alive_;
  std::optional<QList<PrivateServerProfile>> loaded;
  try {
    // A throw and a missing listProfiles both leave `loaded` empty and count as a failed load.
    if (inputs_.listProfiles) loaded = co_await inputs_.listProfiles();
  } catch (...) {
  }
  if (!*alive) co_return;
  if (loaded) {
    profiles_ = std::move(loaded);
    loadFailed_ = false;
  } else {
    // profiles_ keeps its old value, so earlier rows stay visible, but canAdd() is false until a
    // later load succeeds.
    loadFailed_ = true;
  }
  emit changed();
}

QCoro::Task<void> PrivateServersPageModel::toggle(QString profileId) {
  // No await stands between this check and setting runningId_, so a second press already finds the
  // model busy.
  if (busy()) co_return;
  const auto profile = find(profileId);
  if (!profile) co_return;
  // Fixed before the await because setTunnel() may change connectedProfileId_ while the action
  // runs; the failure text must match the action that was started.
  const bool connected = connectedProfileId_ == profileId;
  auto alive = alive_;
  runningId_ = profileId;
  emit changed();
  bool failed = false;
  try {
    if (connected) {
      if (inputs_.disconnect) co_await inputs_.disconnect();
    } else if (inputs_.connectProfile) {
      co_await inputs_.connectProfile(*profile);
    }
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  // Cleared after success and failure alike; left set, it would keep busy() true and block later
  // actions.
  runningId_.reset();
  emit changed();
  if (!failed) co_return;
  // A failed disconnect is always reported. A failed connect is reported only when
  // openSystemSettings is not set.
  if (connected) {
    message(
        text("Could not disconnect. Try again.", "Не удалось отключиться. Попробуйте ещё раз."));
  } else if (!hasPermissionSettings()) {
    message(
        text("Could not connect to this server. Check the configuration and server "
             "availability.",
             "Не удалось подключиться к этому серверу. Проверьте конфигурацию и доступность "
             "сервера."));
  }
}

// Does not test for a running change itself; callers check before they call.
QCoro::Task<void> PrivateServersPageModel::store(std::function<QCoro::Task<void>()> action) {
  auto alive = alive_;
  storeBusy_ = true;
  emit changed();
  std::optional<QString> failure;
  try {
    co_await action();
  } catch (const PrivateServerLimitException&) {
    failure = text(
        "The limit for saved profiles has been reached. Remove a profile before adding another.",
        "Достигнут лимит сохранённых профилей. Удалите один профиль, прежде чем добавить новый.");
  } catch (...) {
    failure = text("Could not access saved servers. Unlock your device and try again.",
                   "Не удалось открыть сохранённые серверы. Разблокируйте устройство и попробуйте "
                   "снова.");
  }
  if (!*alive) co_return;
  // The reload runs with storeBusy_ still set, so the buttons come back only with the new list. If
  // it fails, loadFailed_ shows that and no message appears, since the change itself succeeded.
  if (!failure) co_await load();
  // Tested again because the model may also have been destroyed during the reload.
  if (!*alive) co_return;
  storeBusy_ = false;
  emit changed();
  if (failure) message(*failure);
}

QCoro::Task<void> PrivateServersPageModel::remove(QString profileId) {
  if (busy()) co_return;
  const auto profile = find(profileId);
  if (!profile || !inputs_.deleteProfile) co_return;
  // Each step is named before the await:
  // g++ 12 destroys twice an object built inside a co_await expression (see
  // .ci/check-coroutine-shapes).
  auto step = [remover = inputs_.deleteProfile, target = *profile] { return remover(target); };
  // store() takes the function by value, so the captured profile and deleter live in its frame
  // until the deletion ends.
  co_await store(std::move(step));
}

QCoro::Task<void> PrivateServersPageModel::add(QQuickItem* context) {
  if (!canAdd() || !inputs_.importProfile || !inputs_.saveProfile) co_return;
  auto alive = alive_;
  std::optional<PrivateServerProfile> profile;
  try {
    profile = co_await inputs_.importProfile(context);
  } catch (...) {
  }
  // A sheet closed without a profile and one that threw both end here, with no message.
  if (!*alive || !profile) co_return;
  auto step = [saver = inputs_.saveProfile, target = *profile] { return saver(target); };
  co_await store(std::move(step));
}

QCoro::Task<void> PrivateServersPageModel::renameTo(QString profileId, QString name) {
  // Only storeBusy_ blocks a rename, so unlike remove() it also runs during a toggle or a tunnel
  // change.
  if (storeBusy_ || !inputs_.renameProfile || !find(profileId)) co_return;
  auto step = [renamer = inputs_.renameProfile, profileId, name] {
    return renamer(profileId, name);
  };
  co_await store(std::move(step));
}

void PrivateServersPageModel::reload() {
  detach(load());
}

void PrivateServersPageModel::activate(const QString& profileId) {
  detach(toggle(profileId));
}

void PrivateServersPageModel::deleteServer(const QString& profileId) {
  detach(remove(profileId));
}

void PrivateServersPageModel::addServer(QQuickItem* context) {
  detach(add(context));
}

void PrivateServersPageModel::renameServer(const QString& profileId, const QString& name) {
  // An invalid name is dropped silently and renameTo() does not check it again; isValidName() lets
  // the view test it first.
  if (isValidPrivateServerName(name)) detach(renameTo(profileId, name));
}

bool PrivateServersPageModel::isValidName(const QString& name) const {
  return isValidPrivateServerName(name);
}

void PrivateServersPageModel::openPermissionSettings() {
  if (inputs_.openSystemSettings) detach(inputs_.openSystemSettings());
}

}  // namespace qm::client::private_servers
