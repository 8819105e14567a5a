// The "/settings/diagnostics" page: the diagnostics screen with the support
// and status pages of this environment, on the settings tab.
#include <QPointer>

#include "client/app/app/app_router.hpp"
#include "client/app/app/route_builders.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/core/platform/client_recovery_links.hpp"
#include "client/app/features/diagnostics/presentation/diagnostics_screen_model.hpp"

namespace qm::client::app {

// The actions get the router as a QPointer, which turns null once the router is deleted, since the
// page's actions may outlast it.
RoutePage* buildSettingsDiagnosticsPage(const RouteBuild& build) {
  QPointer<AppRouter> r = build.router;
  auto* page = build.newPage(QStringLiteral("DiagnosticsScreen"));
  page->addAction(QStringLiteral("home"), routerGo(r, QStringLiteral("/home")));
  page->addAction(QStringLiteral("account"), routerGo(r, QStringLiteral("/account")));
  page->addAction(QStringLiteral("settings"), routerGo(r, QStringLiteral("/settings")));
  // Worked out once from the web base and the locale; the same two addresses go to the view's
  // details and to the screen model, so both agree.
  const auto links =
      platform::ClientRecoveryLinks::fromWebBase(webBaseOrEmpty(build.container), build.locale);
  QVariantMap details;
  details[QStringLiteral("supportUrl")] = links.supportUrl;
  details[QStringLiteral("statusUrl")] = links.statusUrl;
  page->setDetails(details);
  page->setModel(
      new diagnostics::DiagnosticsScreenModel(build.container, links.supportUrl, links.statusUrl));
  // The 2 is the settings branch, the same index this route has in the route table.
  auto fields =
      scaffoldFields(build.router, titleOf(build.locale, "Diagnostics", "Диагностика"), 2);
  fields.subtitle = titleOf(build.locale, "Help and problem report", "Помощь и отчёт о проблеме");
  fields.maxContentWidth = 680;
  fields.backLabel = titleOf(build.locale, "Settings", "Настройки");
  // Back takes the handler of the Settings entry, matching the label above. It must be set before
  // `fields` is moved into the scaffold.
  fields.navigation.onBack = fields.navigation.onSettings;
  page->setScaffold(new shell::DesktopShellScaffoldModel(std::move(fields)));
  return page;
}

}  // namespace qm::client::app
