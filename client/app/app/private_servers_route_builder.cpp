// The "/private-servers" page: the person's own servers over their
// repository and the connection coordinator, with the import sheet.
#include <QPointer>
#include <QQuickItem>

#include "client/app/app/app_router.hpp"
#include "client/app/app/route_builders.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/file_picker.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/private_servers/presentation/private_server_import_sheet.hpp"
#include "client/app/features/private_servers/presentation/private_servers_page_model.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"

namespace qm::client::app {

namespace {

// Hands the private servers page what it follows of the tunnel: the own
// server it is connected to and whether it is between states.
class PrivateServersTunnelFollower final : public QObject {
 public:
  // The model is the QObject parent, so it owns the follower and deletes it; the page builder can
  // drop the pointer it gets from `new`. The subscription lasts as long as the follower, and what
  // it delivers goes through follow() to the model.
  PrivateServersTunnelFollower(ProviderContainer& container,
                               private_servers::PrivateServersPageModel* model)
      : QObject(model), model_(model) {
    subscription_ = container.listen(
        vpn::tunnelControllerProvider,
        [this](const AsyncValue<tunnel::TunnelSnapshot>*,
               const AsyncValue<tunnel::TunnelSnapshot>& next) { follow(next); },
        true);
  }
  // The listener captures `this`, so the subscription has to end with the object; left open, the
  // next tunnel change would call into a destroyed follower.
  ~PrivateServersTunnelFollower() override { subscription_.close(); }

 private:
  void follow(const AsyncValue<tunnel::TunnelSnapshot>& value) {
    // With no tunnel value at hand the snapshot is null. The model is updated then too, from what
    // both helpers answer for null, instead of keeping the last connection it was told of.
    const tunnel::TunnelSnapshot* snapshot = value.valueOrNull();
    model_->setTunnel(vpn::privateServersConnectedProfileId(snapshot),
                      vpn::privateServersBusy(snapshot));
  }

  private_servers::PrivateServersPageModel* model_;
  ProviderSubscription subscription_;
};

// The import sheet over `context`: the clipboard's text or a chosen file.
QCoro::Task<std::optional<private_servers::PrivateServerProfile>> importPrivateServer(
    ProviderContainer& container, bool russian, QQuickItem* context) {
  private_servers::PrivateServerImportSheetInputs sheet;
  auto clipboard = container.read(platform::clipboardProvider);
  // The clipboard is read when the sheet asks for it, not here, so text copied after this point
  // still counts.
  sheet.clipboardText = [clipboard] { return clipboard->text(); };
  auto picker = container.read(platform::filePickerProvider);
  const QString label = russian ? QStringLiteral("Выбрать файл конфигурации")
                                : QStringLiteral("Choose configuration file");
  // Picker and label are captured by value: this function returns its task at once, and its locals
  // are gone by the time a file is chosen.
  sheet.chooseFile = [picker, label](QQuickItem* at) {
    return picker->chooseFile(
        at, {label,
             {QStringLiteral("conf"), QStringLiteral("txt")},
             {QStringLiteral("text/plain"), QStringLiteral("application/octet-stream")}});
  };
  sheet.russian = russian;
  return private_servers::showPrivateServerImportSheet(
      *container.read(platform::modalPresenterProvider), context, std::move(sheet));
}

// The page's operations over the repository and the connection coordinator.
private_servers::PrivateServersPageInputs privateServersPageInputs(ProviderContainer& container,
                                                                   const QString& locale) {
  private_servers::PrivateServersPageInputs in;
  // The operations capture the container by reference and read their provider when they run, not
  // when the page is built. The container must therefore outlive the model that holds them.
  in.listProfiles = [&container] {
    return container.read(private_servers::privateServerRepositoryProvider)->list();
  };
  // Another own server replaces an active connection.
  in.connectProfile = [&container](private_servers::PrivateServerProfile profile) {
    vpn::VpnConnectOptions options;
    options.allowWhileActive = true;
    // The profile is moved into one shared, constant object, so copies of the options refer to the
    // same profile and cannot change it.
    options.privateProfile =
        std::make_shared<const private_servers::PrivateServerProfile>(std::move(profile));
    return container.read(vpn::vpnConnectionCoordinatorProvider)->connect(std::move(options));
  };
  in.disconnect = [&container] {
    return container.read(vpn::vpnConnectionCoordinatorProvider)->disconnect();
  };
  // Deleting goes through the connection coordinator, while saving and renaming go straight to the
  // repository. Calling the repository here instead would leave the coordinator unaware that a
  // profile is going away.
  in.deleteProfile = [&container](private_servers::PrivateServerProfile profile) {
    return container.read(vpn::vpnConnectionCoordinatorProvider)
        ->deletePrivateProfile(std::move(profile));
  };
  in.saveProfile = [&container](private_servers::PrivateServerProfile profile) {
    return container.read(private_servers::privateServerRepositoryProvider)
        ->save(std::move(profile));
  };
  in.renameProfile = [&container](QString id, QString name) {
    return container.read(private_servers::privateServerRepositoryProvider)
        ->rename(std::move(id), std::move(name));
  };
  // The language is settled once, while `locale` is still valid, and kept as a bool. The match is
  // exact: "ru" gives the Russian label, while "ru_RU" or "en" gives the English one.
  in.importProfile = [&container, russian = locale == u"ru"](QQuickItem* context) {
    return importPrivateServer(container, russian, context);
  };
  in.showMessage = [&container](const QString& text) {
    container.read(platform::transientMessengerProvider)->show(text);
  };
  in.russian = locale == u"ru";
  return in;
}

}  // namespace

RoutePage* buildPrivateServersPage(const RouteBuild& build) {
  ProviderContainer& container = build.container;
  // A QPointer turns null when the router is destroyed, so the back action, which may run much
  // later, can test it before navigating.
  QPointer<AppRouter> r = build.router;
  auto* page = build.newPage(QStringLiteral("PrivateServersPage"));
  auto* model = new private_servers::PrivateServersPageModel(
      privateServersPageInputs(container, build.locale));
  new PrivateServersTunnelFollower(container, model);
  page->setModel(model);
  model->reload();
  // Back on the home screen, the selection is read again: a connect or a
  // delete here may have changed it.
  auto back = [&container, r] {
    // The selection is invalidated before the move, so the home page does not open on the earlier
    // choice. This happens even when the router is gone.
    container.invalidate(private_servers::selectedPrivateServerProvider);
    if (r) r->go(QStringLiteral("/home"));
  };
  // The named action and the scaffold share one `back`, so both ways out of the page invalidate
  // the selection. A new way out should use it too.
  page->addAction(QStringLiteral("back"), back);
  page->setScaffold(
      scaffoldFor(build.router, titleOf(build.locale, "My servers", "Мои серверы"), 0, true, back));
  return page;
}

}  // namespace qm::client::app
