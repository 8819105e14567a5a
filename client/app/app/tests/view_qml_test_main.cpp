// The Qt Quick Tests of the client module's views, run against the module's
// own QML files in the design system's controls style.

#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include "client/app/app/qml_modules.hpp"
#include "client/app/features/account/presentation/tests/devices_qml_fixture.hpp"
#include "client/app/features/diagnostics/presentation/tests/diagnostics_qml_fixture.hpp"
#include "client/app/features/notifications/presentation/tests/cover_image_provider.hpp"
#include "client/app/features/onboarding/presentation/tests/onboarding_fixture.hpp"
#include "client/app/features/plans/presentation/tests/plans_qml_fixture.hpp"
#include "client/app/features/settings/presentation/tests/settings_screen_qml_fixture.hpp"
#include "client/app/features/settings/presentation/tests/site_rules_qml_fixture.hpp"
#include "client/ui_kit/style/calyra_controls_style.hpp"
#include "common/testing/temp_dir.hpp"

namespace {

class ViewTestSetup : public QObject {
  Q_OBJECT
 public slots:
  // As the program does: every module it links registered and the kit's
  // controls style chosen before any engine.
  void applicationAvailable() {
    qm::client::app::registerClientQmlModules();
    qm::client::ui_kit::useCalyraControlsStyle();
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The onboarding screen's scripted actions and virtual time.
    auto* fixture = new qm::client::onboarding::testing::OnboardingQmlFixture();
    fixture->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("onboardingFixture"), fixture);
    // The plan sheets' scripted backend and catalogues.
    auto* plans = new qm::client::plans::testing::PlansQmlFixture();
    plans->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("plansFixture"), plans);
    // The site rules sheet's model over a fake clipboard.
    auto* siteRules = new qm::client::settings::testing::SiteRulesQmlFixture();
    siteRules->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("siteRulesFixture"), siteRules);
    // The devices sheet's object over scripted device operations.
    auto* devices = new qm::client::account::testing::DevicesQmlFixture();
    devices->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("devicesFixture"), devices);
    // The settings screen's model over a fake store and recorded actions.
    auto* settingsScreen = new qm::client::settings::testing::SettingsScreenQmlFixture();
    settingsScreen->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("settingsScreenFixture"),
                                              settingsScreen);
    // The diagnostics page's screen object over stand-in states and actions.
    auto* diagnosticsPage = new qm::client::diagnostics::testing::DiagnosticsQmlFixture();
    diagnosticsPage->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("diagnosticsFixture"),
                                              diagnosticsPage);
    // The article sheet's covers: loaded, failed, or never arriving.
    engine->addImageProvider(QStringLiteral("covers"),
                             new qm::client::notifications::testing::CoverImageProvider());
  }

 private:
  // Made before the application: the run's own temporary and runtime folders.
  qm::test_support::ProgramTempFolders folders_{"qm-qml-test"};
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(client_views, ViewTestSetup)

#include "view_qml_test_main.moc"
