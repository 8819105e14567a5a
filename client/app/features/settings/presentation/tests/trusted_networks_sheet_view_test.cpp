// The trusted networks sheet through showTrustedNetworksSheet and the
// product's modal presenter, offscreen, over the network trust providers:
// the current network's title and the trusted list in both languages. With
// QM_SCREENSHOT_DIR set, the sheet's pictures are written there.

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/settings/presentation/trusted_networks_sheet.hpp"
#include "client/app/l10n/localization_object.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::settings {
namespace {

using qm::client::testing::findShownItem;
using qm::client::testing::QmlHarness;
using qm::client::testing::savePicture;
using tunnel::NetworkIdentity;
using tunnel::NetworkIdentityKind;
using tunnel::NetworkTrustPolicy;
using tunnel::PhysicalNetworkSnapshot;
using tunnel::PhysicalNetworkType;

const QUrl kHost = QUrl::fromLocalFile(QStringLiteral(QM_MODAL_HOST_DIR "/ModalContextHost.qml"));

QCoro::Task<void> show(ProviderContainer* container, QQuickItem* context) {
  co_await showTrustedNetworksSheet(*container, context);
}

TEST(TrustedNetworksSheetView, TitlesAndListInBothLanguages) {
  ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::light, false);
  struct Case {
    const char* locale;
    const char* current;
    const char* title;
  };
  const Case cases[] = {
      {"en", "Wi-Fi “Home”", "Auto-connect on networks"},
      {"ru", "Wi-Fi «Home»", "Автоподключение в сетях"},
  };
  for (const Case& c : cases) {
    PhysicalNetworkSnapshot network;
    network.platform = QStringLiteral("windows");
    network.type = PhysicalNetworkType::wifi;
    network.identity = NetworkIdentity{
        QStringLiteral("windows"), NetworkIdentityKind::windowsProfile,
        QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), QStringLiteral("Home")};
    network.available = true;
    network.validated = true;
    auto vault = std::make_shared<secure_storage::testing::MemoryVault>();
    VirtualScheduler clock;
    ProviderContainer container(std::vector<ProviderOverride>{
        secure_storage::secureVaultProvider.overrideWithValue(vault),
        appLifecycleProvider.overrideWithValue(std::make_shared<AppLifecycle>()),
        platform::clientPlatformProvider.overrideWithValue(QStringLiteral("windows")),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(
            std::make_shared<tunnel::testing::FakeTunnelHostBridge>(&clock)),
        clockProvider.overrideWithValue(&clock),
        physicalNetworkReaderProvider.overrideWithValue(
            [network] { return client::testing::readyTask(network); }),
        platform::modalPresenterProvider.overrideWithValue(
            std::make_shared<platform::QmlModalPresenter>()),
    });
    const NetworkIdentity office{QStringLiteral("windows"), NetworkIdentityKind::windowsProfile,
                                 QStringLiteral("aaaaaaaa-4b5a-6978-8796-a5b4c3d2e1f0"),
                                 QStringLiteral("Office")};
    client::testing::runTask(
        container.read(settingsRepositoryProvider)
            ->setNetworkTrustPolicy(NetworkTrustPolicy({PhysicalNetworkType::wifi}, {office})));

    QmlHarness h(QSize(1040, 900));
    l10n::LocalizationObject l10n(QLatin1String(c.locale));
    h.engine().rootContext()->setContextProperty(QStringLiteral("appLocalizations"), &l10n);
    ASSERT_TRUE(h.load(kHost) && h.awaitFrame()) << h.errors().toStdString();
    QQuickItem* context = findShownItem(h.root(), QStringLiteral("context"));
    auto flow = SharedResult<void>::fromTask(show(&container, context));
    for (int i = 0; i < 100 && !findShownItem(h.scene(), QStringLiteral("networks.current")); ++i) {
      clock.flush();
      h.awaitFrame();
    }
    QQuickItem* current = findShownItem(h.scene(), QStringLiteral("networks.current"));
    ASSERT_NE(current, nullptr) << h.errors().toStdString();
    EXPECT_EQ(current->property("text").toString(), QString::fromUtf8(c.current));
    EXPECT_EQ(
        findShownItem(h.scene(), QStringLiteral("networks.title"))->property("text").toString(),
        QString::fromUtf8(c.title));
    QQuickItem* row = findShownItem(
        h.scene(), QStringLiteral("networks.trusted.aaaaaaaa-4b5a-6978-8796-a5b4c3d2e1f0"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->property("title").toString(), QStringLiteral("Office"));
    EXPECT_NE(findShownItem(h.scene(), QStringLiteral("networks.trust")), nullptr);
    QQuickItem* wifi = findShownItem(h.scene(), QStringLiteral("networks.toggle.wifi"));
    ASSERT_NE(wifi, nullptr);
    EXPECT_TRUE(wifi->property("value").toBool());
    h.awaitFrame();
    savePicture(h, QStringLiteral("trusted_networks_%1").arg(QLatin1String(c.locale)));
    QTest::keyClick(&h.window(), Qt::Key_Escape);
    for (int i = 0; i < 50 && !flow.isCompleted(); ++i) QTest::qWait(10);
    EXPECT_TRUE(flow.isCompleted());
    container.dispose();
    clock.flush();
  }
}

}  // namespace
}  // namespace qm::client::settings
