#pragma once
// The UI engine's plug-ins of the main window, thin services over Qt. Each is
// registered under its own name through the registrar the registry returns;
// the registry keeps them in registration order.

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWindow;

namespace qm::host {

class PluginRegistry;

// A plug-in's handle on the engine.
class PluginRegistrar {
 public:
  PluginRegistrar(PluginRegistry& registry, QString name) : registry_(&registry), name_(std::move(name)) {}
  const QString& name() const { return name_; }
  // Keeps a plug-in's service for the engine's life.
  void addService(std::unique_ptr<QObject> service);
  // A hook that sees top-level window messages before the window does.
  using WindowMessageHook =
      std::function<std::optional<std::int64_t>(std::uint32_t, std::uint64_t, std::int64_t)>;
  void addWindowMessageHook(WindowMessageHook hook);

 private:
  PluginRegistry* registry_;
  QString name_;
};

class PluginRegistry {
 public:
  PluginRegistry();
  ~PluginRegistry();
  PluginRegistrar& registrarForPlugin(const QString& name);
  // The plug-in names in registration order.
  QStringList registeredNames() const;
  std::optional<std::int64_t> handleWindowMessage(std::uint32_t message, std::uint64_t wparam,
                                                  std::int64_t lparam);
  template <typename T>
  T* service() const {
    for (const auto& s : services_) {
      if (auto* typed = qobject_cast<T*>(s.get())) return typed;
    }
    return nullptr;
  }

 private:
  friend class PluginRegistrar;
  std::vector<std::unique_ptr<PluginRegistrar>> registrars_;
  std::vector<std::unique_ptr<QObject>> services_;
  std::vector<PluginRegistrar::WindowMessageHook> hooks_;
};

// Deep links: a later start's launch, forwarded to this window, reaches the
// client module here.
class DeepLinksService final : public QObject {
  Q_OBJECT
 public:
  void deliverLaunch(const QStringList& arguments);
  // The last launch received, if any.
  const std::optional<QStringList>& latestLaunch() const { return latest_; }
 signals:
  void launchReceived(const QStringList& arguments);

 private:
  std::optional<QStringList> latest_;
};

// Opens outside links with the desktop's handler.
class UrlLauncherService final : public QObject {
  Q_OBJECT
 public:
  bool launch(const QUrl& url);
};

// Moves and sizes the main window for the client module.
class WindowControllerService final : public QObject {
  Q_OBJECT
 public:
  void setWindow(QWindow* window) { window_ = window; }
  QWindow* window() const { return window_; }

 private:
  QWindow* window_ = nullptr;
};

// A plug-in without a service of its own yet (open-file dialog, push core,
// secure storage, screen information, system tray): registered so the order
// and names stand.
class NamedPluginService final : public QObject {
  Q_OBJECT
 public:
  explicit NamedPluginService(QString name) : name_(std::move(name)) {}
  const QString& pluginName() const { return name_; }

 private:
  QString name_;
};

// The eight plug-ins, in their fixed order.
void RegisterHostPlugins(PluginRegistry& registry);

}  // namespace qm::host
