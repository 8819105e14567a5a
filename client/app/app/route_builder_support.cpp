// What the route builders share: a page of the build's route, a title in the
// page's language, navigation that outlives no router, and the web base.

#include "client/app/app/app_router.hpp"
#include "client/app/app/route_builders.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/core/platform/app_environment.hpp"

namespace qm::client::app {

// The page is made with a plain new and gets no parent here, so the receiver must see to its
// lifetime.
RoutePage* RouteBuild::newPage(const QString& screen) const {
  return new RoutePage(name, screen, location);
}

// Only the exact string "ru" picks Russian; "RU" or "ru_RU" falls to English.
QString titleOf(const QString& locale, const char* english, const char* russian) {
  return locale == u"ru" ? QString::fromUtf8(russian) : QString::fromUtf8(english);
}

// The callback holds its own copy of the location and a QPointer, so a view may call it late: once
// the router is destroyed the pointer reads null and the call does nothing.
std::function<void()> routerGo(QPointer<AppRouter> router, const QString& location) {
  return [router, location] {
    if (router) router->go(location);
  };
}

std::function<void()> routerPush(QPointer<AppRouter> router, const QString& location) {
  return [router, location] {
    if (router) router->push(location);
  };
}

// Both pointers are tested before the comparison, because a destroyed page reads as null and would
// otherwise match a router that shows no page.
bool routerShows(const QPointer<AppRouter>& router, const QPointer<RoutePage>& page) {
  return router && page && router->page() == page.data();
}

QString webBaseOrEmpty(const bootstrap::AppEnvironment& env) {
  try {
    return env.effectiveWebBaseUrl();
  } catch (const std::exception&) {
    return QString();
  }
}

QString webBaseOrEmpty(ProviderContainer& container) {
  try {
    // The container read sits inside the try as well, so an exception while getting the
    // environment also ends as an empty address.
    return container.read(bootstrap::appEnvironmentProvider).effectiveWebBaseUrl();
  } catch (const std::exception&) {
    return QString();
  }
}

shell::DesktopShellScaffoldModel::Fields scaffoldFields(AppRouter* router, const QString& title,
                                                        int tabIndex) {
  QPointer<AppRouter> r = router;
  shell::DesktopShellScaffoldModel::Fields fields;
  fields.title = title;
  fields.currentTabIndex = tabIndex;
  fields.navigation.onHome = routerGo(r, QStringLiteral("/home"));
  fields.navigation.onAccount = routerGo(r, QStringLiteral("/account"));
  fields.navigation.onSettings = routerGo(r, QStringLiteral("/settings"));
  return fields;
}

shell::DesktopShellScaffoldModel* scaffoldFor(AppRouter* router, const QString& title, int tabIndex,
                                              bool withBack, std::function<void()> back) {
  shell::DesktopShellScaffoldModel::Fields fields = scaffoldFields(router, title, tabIndex);
  // A back move given without `withBack` is ignored; an empty one with it reuses the move to
  // "/settings".
  if (withBack) fields.navigation.onBack = back ? std::move(back) : fields.navigation.onSettings;
  return new shell::DesktopShellScaffoldModel(std::move(fields));
}

}  // namespace qm::client::app
