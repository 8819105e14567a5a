/*
 * Turns a tab index into one of the page's navigation callbacks, and turns a width or a text scale
 * into a layout choice. The model's tab methods look up the callback through the two free
 * functions and report an empty one as false, so the lookup alone decides whether a tab is
 * enabled.
 */
#include "client/app/features/shell/presentation/desktop_shell_scaffold.hpp"

#include <cmath>

namespace qm::client::shell {

std::function<void()> desktopShellTabAction(int index, int currentTabIndex,
                                            const DesktopShellNavigation& navigation) {
  // Tested before the switch, so the current tab does not fall back to its own action: with index
  // 1, current tab 1 and no onBack, the result is empty.
  if (index == currentTabIndex) return navigation.onBack;
  switch (index) {
    case 0:
      return navigation.onHome;
    case 1:
      return navigation.onAccount;
    case 2:
      return navigation.onSettings;
    default:
      return {};
  }
}

std::function<void()> quellmarkTabBarAction(int index, int currentTabIndex,
                                            const DesktopShellNavigation& navigation) {
  if (index == currentTabIndex) return {};
  return desktopShellTabAction(index, currentTabIndex, navigation);
}

bool isCompactShellWidth(double width) {
  return std::isfinite(width) && width < 640.0;
}

double shellSideMargin(bool compact) {
  return compact ? 20.0 : 32.0;
}

bool shellHeaderScrolls(double textScale) {
  // A scale of 1.38 gives 17.94 and stays put, 1.4 gives 18.2 and scrolls; NaN and infinity count
  // as not scrolling.
  return std::isfinite(textScale) && 13.0 * textScale > 18.0;
}

DesktopShellScaffoldModel::DesktopShellScaffoldModel(Fields fields, QObject* parent)
    : QObject(parent), f_(std::move(fields)) {}

bool DesktopShellScaffoldModel::tabEnabled(int index) const {
  return static_cast<bool>(desktopShellTabAction(index, f_.currentTabIndex, f_.navigation));
}

bool DesktopShellScaffoldModel::activateTab(int index) {
  const auto action = desktopShellTabAction(index, f_.currentTabIndex, f_.navigation);
  if (!action) return false;
  action();
  return true;
}

bool DesktopShellScaffoldModel::selectTabBarTab(int index) {
  const auto action = quellmarkTabBarAction(index, f_.currentTabIndex, f_.navigation);
  if (!action) return false;
  action();
  return true;
}

bool DesktopShellScaffoldModel::back() {
  if (!f_.navigation.onBack) return false;
  f_.navigation.onBack();
  return true;
}

}  // namespace qm::client::shell
