/*
 * Keeps the plug-ins' registrars, services and window message hooks in one registry and fills it
 * with the host's set. A registrar stores nothing it is given: it passes services and hooks on to
 * the registry it points to, which must therefore outlive its use.
 */
#include "client/host/plugins.hpp"

#include <QDesktopServices>

namespace qm::host {

void PluginRegistrar::addService(std::unique_ptr<QObject> service) {
  registry_->services_.push_back(std::move(service));
}

void PluginRegistrar::addWindowMessageHook(WindowMessageHook hook) {
  registry_->hooks_.push_back(std::move(hook));
}

PluginRegistry::PluginRegistry() = default;
PluginRegistry::~PluginRegistry() = default;

// Finds or creates, so asking twice for a name lists it once. The registrars sit behind
// unique_ptr, which keeps a returned reference valid when the vector grows.
PluginRegistrar& PluginRegistry::registrarForPlugin(const QString& name) {
  for (auto& r : registrars_) {
    if (r->name() == name) return *r;
  }
  registrars_.push_back(std::make_unique<PluginRegistrar>(*this, name));
  return *registrars_.back();
}

QStringList PluginRegistry::registeredNames() const {
  QStringList names;
  for (const auto& r : registrars_) names << r->name();
  return names;
}

std::optional<std::int64_t> PluginRegistry::handleWindowMessage(std::uint32_t message,
                                                                std::uint64_t wparam,
                                                                std::int64_t lparam) {
  for (auto& hook : hooks_) {
    // The first hook with a result ends the walk, even if that result is 0. A hook must not add
    // another from inside this call, as the vector may move.
    if (auto result = hook(message, wparam, lparam)) return result;
  }
  return std::nullopt;
}

void DeepLinksService::deliverLaunch(const QStringList& arguments) {
  // Stored before the signal, so a slot that reads latestLaunch() already sees this launch.
  latest_ = arguments;
  emit launchReceived(arguments);
}

bool UrlLauncherService::launch(const QUrl& url) {
  return QDesktopServices::openUrl(url);
}

// Meant to run once per registry: a second run would reuse the names but append every service
// again.
void RegisterHostPlugins(PluginRegistry& registry) {
  registry.registrarForPlugin(QStringLiteral("deep_links"))
      .addService(std::make_unique<DeepLinksService>());
  registry.registrarForPlugin(QStringLiteral("file_selector"))
      .addService(std::make_unique<NamedPluginService>(QStringLiteral("file_selector")));
  // Push messaging is linked in but has nothing to do on this desktop.
  registry.registrarForPlugin(QStringLiteral("push_core"))
      .addService(std::make_unique<NamedPluginService>(QStringLiteral("push_core")));
  registry.registrarForPlugin(QStringLiteral("secure_storage"))
      .addService(std::make_unique<NamedPluginService>(QStringLiteral("secure_storage")));
  registry.registrarForPlugin(QStringLiteral("screen_retriever"))
      .addService(std::make_unique<NamedPluginService>(QStringLiteral("screen_retriever")));
  registry.registrarForPlugin(QStringLiteral("system_tray"))
      .addService(std::make_unique<NamedPluginService>(QStringLiteral("system_tray")));
  registry.registrarForPlugin(QStringLiteral("url_launcher"))
      .addService(std::make_unique<UrlLauncherService>());
  registry.registrarForPlugin(QStringLiteral("window_manager"))
      .addService(std::make_unique<WindowControllerService>());
}

}  // namespace qm::host
