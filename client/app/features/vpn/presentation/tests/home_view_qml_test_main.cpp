// The Qt Quick Tests of the home screen's views, run against the client
// module's own QML files in the design system's controls style.

#include <QObject>
#include <QQmlEngine>
#include <QtQuickTest>

#include "client/ui_kit/style/calyra_controls_style.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace {

class HomeViewTestSetup : public QObject {
  Q_OBJECT
 public slots:
  // As the program does: the kit's theme (which also keeps the kit's QML
  // types registered) and controls style before any engine.
  void applicationAvailable() {
    qm::client::ui_kit::CalyraTheme::instance();
    qm::client::ui_kit::useCalyraControlsStyle();
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(home_views, HomeViewTestSetup)

#include "home_view_qml_test_main.moc"
