// The controls' Qt Quick Tests, in the kit's Qt Quick Controls style. Each
// test file reaches the kit through `kit`: the theme's brightness and the
// stand-in accessibility settings, set per test.

#include <QObject>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <memory>

#include "client/ui_kit/accessibility/calyra_accessibility_preferences.hpp"
#include "client/ui_kit/qml_modules.hpp"
#include "client/ui_kit/style/calyra_controls_style.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"
#include "common/testing/temp_dir.hpp"

namespace {

using qm::client::ui_kit::Brightness;
using qm::client::ui_kit::CalyraTheme;
using qm::client::ui_kit::StandInAccessibilitySettings;

class KitTestControl : public QObject {
  Q_OBJECT
 public:
  // The light set at once, no contrast, motion on: each test starts here.
  Q_INVOKABLE void reset() {
    settings_ = std::make_shared<StandInAccessibilitySettings>();
    CalyraTheme::instance().setScheduler(nullptr);
    CalyraTheme::instance().setAccessibilitySettings(settings_);
    CalyraTheme::instance().setSystemBrightness(Brightness::light, false);
  }
  Q_INVOKABLE void setDark(bool dark) {
    CalyraTheme::instance().setSystemBrightness(dark ? Brightness::dark : Brightness::light, false);
  }
  Q_INVOKABLE void setReduceMotion(bool on) {
    settings_->setReduceMotion(on);
    CalyraTheme::instance().refreshAccessibility();
  }
  Q_INVOKABLE void setHighContrast(bool on) {
    settings_->setHighContrast(on);
    CalyraTheme::instance().refreshAccessibility();
    CalyraTheme::instance().setSystemBrightness(CalyraTheme::instance().systemBrightness(), false);
  }

 private:
  std::shared_ptr<StandInAccessibilitySettings> settings_ =
      std::make_shared<StandInAccessibilitySettings>();
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  // As the program does: the kit's modules registered and its controls
  // style chosen before any engine.
  void applicationAvailable() {
    qm::client::ui_kit::registerUiKitQmlModules();
    qm::client::ui_kit::useCalyraControlsStyle();
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("kit"), &control_);
  }

 private:
  // Made before the application: the run's own temporary and runtime folders.
  qm::test_support::ProgramTempFolders folders_{"qm-qml-test"};
  KitTestControl control_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(calyra_controls, Setup)

#include "qml_test_main.moc"
