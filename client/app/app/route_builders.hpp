#pragma once
// The builders of the router's pages, one per route, and what they share:
// what a build is asked with, the desktop scaffold, the page titles and the
// router moves the pages hand their views. The route table in
// app_router.cpp picks the builder by the route's name.

#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/shell/presentation/desktop_shell_scaffold.hpp"
#include "client/core/provider.hpp"

namespace qm::client::bootstrap {
class AppEnvironment;
}  // namespace qm::client::bootstrap

namespace qm::client::app {

class AppRouter;
class RoutePage;
struct RouteDefinition;

// What one page is built from: the container, the router that shows it (may
// be gone), the build's product contract, the matched route and location,
// and the route's name and the app's locale as read when the build began.
struct RouteBuild {
  ProviderContainer& container;
  AppRouter* router;
  const std::optional<product_truth::CompiledClientProductContract>& contract;
  const RouteDefinition& route;
  const QString& location;
  const QString& name;
  const QString& locale;

  // A new page of this route and location, shown by `screen`.
  RoutePage* newPage(const QString& screen) const;
};

// The builders, one per route of the table (the gate and the sign-in wait
// share the start-up frame's).
RoutePage* buildStartupFramePage(const RouteBuild& build);
RoutePage* buildOnboardingPage(const RouteBuild& build);
RoutePage* buildHomePage(const RouteBuild& build);
RoutePage* buildPrivateServersPage(const RouteBuild& build);
RoutePage* buildAccountPage(const RouteBuild& build);
RoutePage* buildSettingsPage(const RouteBuild& build);
RoutePage* buildSettingsDiagnosticsPage(const RouteBuild& build);

// The page title in the app's language: Russian for "ru", else English.
QString titleOf(const QString& locale, const char* english, const char* russian);

// Goes to `location` while the router lives.
std::function<void()> routerGo(QPointer<AppRouter> router, const QString& location);
// Pushes `location` while the router lives.
std::function<void()> routerPush(QPointer<AppRouter> router, const QString& location);
// Whether the router lives and still shows `page`.
bool routerShows(const QPointer<AppRouter>& router, const QPointer<RoutePage>& page);

// The environment's web address, or empty when it has none (the start-up
// checks refuse an environment without one).
QString webBaseOrEmpty(const bootstrap::AppEnvironment& env);
// The same, read from the container's environment.
QString webBaseOrEmpty(ProviderContainer& container);

// The scaffold's fields with its title, its tab and the tab bar's three
// moves: to "/home", "/account" and "/settings".
shell::DesktopShellScaffoldModel::Fields scaffoldFields(AppRouter* router, const QString& title,
                                                        int tabIndex);
// The scaffold over those fields; with `withBack`, a back move: `back`, or
// else to "/settings".
shell::DesktopShellScaffoldModel* scaffoldFor(AppRouter* router, const QString& title, int tabIndex,
                                              bool withBack, std::function<void()> back = {});

}  // namespace qm::client::app
