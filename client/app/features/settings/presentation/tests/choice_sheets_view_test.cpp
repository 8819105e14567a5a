// The protocol, routing mode and site rules sheets through their show
// functions and the product's modal presenter, offscreen: each opens with
// its title and rows, and a dismissal hands back nothing. With
// QM_SCREENSHOT_DIR set, the sheets' pictures are written there.

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <functional>

#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/features/settings/presentation/choice_sheets.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/localization_object.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::settings {
namespace {

using qm::client::testing::findShownItem;
using qm::client::testing::QmlHarness;
using qm::client::testing::savePicture;
using runtime::LocalSiteRules;
using runtime::LocalSiteRulesMode;

// QM_MODAL_HOST_DIR has to be a string literal from the build, since it is joined to the file name
// at compile time.
const QUrl kSheetHost =
    QUrl::fromLocalFile(QStringLiteral(QM_MODAL_HOST_DIR "/ModalContextHost.qml"));

// For text that is known to parse: the result is dereferenced directly, with no check for an empty
// one.
LocalSiteRules rules(const char* text, LocalSiteRulesMode mode) {
  return *LocalSiteRules::fromText(QString::fromUtf8(text), mode);
}

// Each show function's outcome reduced to whether it handed anything back.
QCoro::Task<bool> showProtocol(ProviderContainer* container, QQuickItem* context) {
  // The container is passed by pointer, so it must outlive the whole flow, including the time the
  // sheet stays open.
  const auto result = co_await showProtocolSheet(*container, context, false, true, false,
                                                 vpn::VpnProtocolPreference::automatic);
  co_return result.has_value();
}
QCoro::Task<bool> showRouting(ProviderContainer* container, QQuickItem* context) {
  const auto result = co_await showRoutingModeSheet(*container, context, false,
                                                    runtime::RoutingMode::smartTunnel, true);
  co_return result.has_value();
}
// Takes the rules by value: a coroutine keeps its parameters in its own frame, so they stay valid
// after the caller's call expression has ended.
QCoro::Task<bool> showSites(ProviderContainer* container, QQuickItem* context,
                            LocalSiteRules current) {
  const auto result = co_await showSiteRulesSheet(*container, context, std::move(current));
  co_return result.has_value();
}

TEST(ChoiceSheetsView, SheetsOpenWithTheirTitlesAndDismissWithNothing) {
  // The theme is a shared instance, so its brightness is fixed once up front and the pictures
  // don't depend on the system's setting.
  ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::light, false);
  using Show = std::function<QCoro::Task<bool>(ProviderContainer*, QQuickItem*)>;
  // One sheet in one language. The two keys are looked up as items in the scene: the title's text
  // is compared, while the row just has to be shown.
  struct Case {
    const char* picture;
    const char* locale;
    Show show;
    const char* titleKey;
    const char* title;
    const char* rowKey;
  };
  // Entries with "!" are the direct ones. "!domain:bank.example" is looked up below as
  // siteRules.directEntry.domain:bank.example, without the mark, while plain "youtube.com" is
  // found under siteRules.vpn.
  const LocalSiteRules exceptions =
      rules("youtube.com\nchatgpt.com\n!gosuslugi.ru\n!192.168.0.0/16\n!domain:bank.example",
            LocalSiteRulesMode::exceptions);
  const LocalSiteRules onlySelected =
      rules("chatgpt.com\nclaude.ai\n1.2.3.4", LocalSiteRulesMode::onlySelected);
  const Case cases[] = {
      {"protocol_sheet_en", "en", showProtocol, "protocol.title", "Protocol",
       "protocol.option.fast"},
      {"routing_mode_sheet_en", "en", showRouting, "routing.title", "VPN traffic",
       "routing.option.full_tunnel"},
      {"site_rules_exceptions_en", "en",
       [exceptions](ProviderContainer* c, QQuickItem* x) { return showSites(c, x, exceptions); },
       "siteRules.title", "Sites", "siteRules.directEntry.domain:bank.example"},
      {"site_rules_only_selected_en", "en",
       [onlySelected](ProviderContainer* c, QQuickItem* x) {
         return showSites(c, x, onlySelected);
       },
       "siteRules.title", "Sites", "siteRules.onlyCaption"},
      {"site_rules_ru", "ru",
       [exceptions](ProviderContainer* c, QQuickItem* x) { return showSites(c, x, exceptions); },
       "siteRules.title", "Сайты", "siteRules.vpn.youtube.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    // Declared before the container, which holds its address, so it is destroyed after it.
    VirtualScheduler clock;
    ProviderContainer container(std::vector<ProviderOverride>{
        clockProvider.overrideWithValue(&clock),
        l10n::appLocaleProvider.overrideWithValue(QString::fromLatin1(c.locale)),
        platform::clipboardProvider.overrideWithValue(std::static_pointer_cast<platform::Clipboard>(
            std::make_shared<platform::testing::FakeClipboard>())),
        platform::modalPresenterProvider.overrideWithValue(
            std::make_shared<platform::QmlModalPresenter>()),
    });
    QmlHarness h(QSize(1040, 900));
    l10n::LocalizationObject l10n(QLatin1String(c.locale));
    // The name appLocalizations is set on the root context before the host page loads, so bindings
    // can resolve it from their first evaluation.
    h.engine().rootContext()->setContextProperty(QStringLiteral("appLocalizations"), &l10n);
    ASSERT_TRUE(h.load(kSheetHost) && h.awaitFrame()) << h.errors().toStdString();
    QQuickItem* context = findShownItem(h.root(), QStringLiteral("context"));
    // The flow is started and held rather than waited for, because it can't finish until the
    // Escape key is sent further down.
    auto flow = SharedResult<bool>::fromTask(c.show(&container, context));
    const QString titleKey = QString::fromLatin1(c.titleKey);
    // Opening takes several turns: each round flushes the virtual scheduler and waits for a frame.
    // The loop stops once the title is shown and gives up after 100 rounds, so a sheet that fails
    // to open ends in the assertion below.
    for (int i = 0; i < 100 && !findShownItem(h.scene(), titleKey); ++i) {
      clock.flush();
      h.awaitFrame();
    }
    QQuickItem* title = findShownItem(h.scene(), titleKey);
    // Has to be an assertion that ends the test, as the next line reads a property through this
    // pointer.
    ASSERT_NE(title, nullptr) << h.errors().toStdString();
    EXPECT_EQ(title->property("text").toString(), QString::fromUtf8(c.title));
    EXPECT_NE(findShownItem(h.scene(), QString::fromUtf8(c.rowKey)), nullptr);
    // One more frame before the picture is saved, after the title and row have been found.
    h.awaitFrame();
    savePicture(h, QString::fromLatin1(c.picture));
    QTest::keyClick(&h.window(), Qt::Key_Escape);
    // Waits in real time while events are processed, at most 50 times 10 ms, about half a second.
    for (int i = 0; i < 50 && !flow.isCompleted(); ++i) QTest::qWait(10);
    // Must hold before the result is read, since reading an unfinished flow would wait on a sheet
    // that is still open.
    ASSERT_TRUE(flow.isCompleted());
    EXPECT_FALSE(client::testing::runTask(flow.get()));
    // The container is disposed first and the scheduler flushed after it, so work queued by the
    // disposal runs while the harness still exists.
    container.dispose();
    clock.flush();
  }
}

}  // namespace
}  // namespace qm::client::settings
