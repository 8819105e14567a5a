#pragma once
// The view model behind DesktopShellScaffold.qml and QuellmarkTabBar.qml: the
// page's title and header, its tab, the navigation actions the page was given,
// and the rules that turn a tab into an action and a width into a layout.

#include <QObject>
#include <QString>

#include <functional>

namespace qm::client::shell {

enum class QuellmarkTab { home, account, settings };

// The navigation actions of the three tabs and the back link; empty: none.
struct DesktopShellNavigation {
  std::function<void()> onBack;
  std::function<void()> onHome;
  std::function<void()> onAccount;
  std::function<void()> onSettings;
};

// The action of tab `index` (0 home, 1 account, 2 settings): the back action
// on the current tab, else the tab's own; empty when there is none.
std::function<void()> desktopShellTabAction(int index, int currentTabIndex,
                                            const DesktopShellNavigation& navigation);

// The tab bar's action for selecting tab `index`: nothing on the current tab.
std::function<void()> quellmarkTabBarAction(int index, int currentTabIndex,
                                            const DesktopShellNavigation& navigation);

// Compact below 640 logical pixels; an unbounded or undefined width is not.
bool isCompactShellWidth(double width);
// 20 when compact, else 32.
double shellSideMargin(bool compact);
// Whether large text moves the header into its own scroll area: a 13-point
// text scaled above 18 points.
bool shellHeaderScrolls(double textScale);

class DesktopShellScaffoldModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
  Q_PROPERTY(int currentTabIndex READ currentTabIndex CONSTANT)
  Q_PROPERTY(bool showHeader READ showHeader CONSTANT)
  Q_PROPERTY(bool hasBack READ hasBack CONSTANT)
  Q_PROPERTY(QString backLabel READ backLabel CONSTANT)
  Q_PROPERTY(double maxContentWidth READ maxContentWidth CONSTANT)

 public:
  struct Fields {
    QString title;
    QString subtitle;
    int currentTabIndex = 0;
    bool showHeader = true;
    QString backLabel;
    double maxContentWidth = 0;  // 0: unlimited
    DesktopShellNavigation navigation;
  };
  explicit DesktopShellScaffoldModel(Fields fields, QObject* parent = nullptr);

  QString title() const { return f_.title; }
  QString subtitle() const { return f_.subtitle; }
  int currentTabIndex() const { return f_.currentTabIndex; }
  bool showHeader() const { return f_.showHeader; }
  bool hasBack() const { return static_cast<bool>(f_.navigation.onBack); }
  QString backLabel() const { return f_.backLabel; }
  double maxContentWidth() const { return f_.maxContentWidth; }

  // A tab is enabled exactly when its action exists.
  Q_INVOKABLE bool tabEnabled(int index) const;
  // Runs the tab's action (Ctrl+1..3 and clicks); false when there is none.
  Q_INVOKABLE bool activateTab(int index);
  // The tab bar's selection rule.
  Q_INVOKABLE bool selectTabBarTab(int index);
  Q_INVOKABLE bool back();
  Q_INVOKABLE bool isCompact(double width) const { return isCompactShellWidth(width); }
  Q_INVOKABLE double sideMargin(double width) const {
    return shellSideMargin(isCompactShellWidth(width));
  }
  Q_INVOKABLE bool headerScrolls(double textScale) const { return shellHeaderScrolls(textScale); }

 private:
  Fields f_;
};

}  // namespace qm::client::shell
