// The diagnostics page offscreen over the real views in the desktop frame:
// each of its typical states draws, and with QM_SCREENSHOT_DIR set the
// pictures are written there (docs/screenshots/diagnostics/).

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "client/app/features/diagnostics/presentation/diagnostics_screen_model.hpp"
#include "client/app/features/diagnostics/presentation/tests/diagnostics_qml_fixture.hpp"
#include "client/app/features/shell/presentation/desktop_shell_scaffold.hpp"
#include "client/app/l10n/localization_object.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::diagnostics {
namespace {

using qm::client::testing::QmlHarness;
using qm::client::testing::savePicture;

// Draws the diagnostics page in six states and two languages inside the desktop scaffold, and
// hands each result to savePicture. Every round makes its own fixture, turns a Case into options
// for make(), opens the wanted sections, and gives the engine its context properties before the
// page loads. It then scrolls if the case names a target and checks that one item, found by object
// name, is shown.
const QUrl kScreenHost =
    QUrl::fromLocalFile(QStringLiteral(QM_DIAGNOSTICS_VIEW_DIR "/DiagnosticsScreenHost.qml"));

// Searches depth first and returns the first match, or null. A hidden item ends the search of its
// whole subtree. Visible does not mean inside the window: an item scrolled out of sight is still
// found.
QQuickItem* findShownItem(QQuickItem* root, const QString& name) {
  if (!root || !root->isVisible()) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findShownItem(child, name)) return found;
  }
  return nullptr;
}

// Scrolls the page so that `key` stands near the top.
void scrollTo(QmlHarness& h, const QString& key) {
  QQuickItem* scroller = findShownItem(h.root(), QStringLiteral("diagnostics.scroller"));
  ASSERT_NE(scroller, nullptr);
  QQuickItem* item = findShownItem(h.root(), key);
  ASSERT_NE(item, nullptr) << key.toStdString();
  // The largest scroll offset: content 1500 high in a view of 600 gives 900. A page shorter than
  // its view gives 0, which keeps the bounds of the clamp below in order.
  const double end =
      std::max(0.0, scroller->property("contentHeight").toDouble() - scroller->height());
  // Measured against the scroller's first child, which holds the content, so the current scroll
  // offset does not matter. An item at 500 scrolls to 492, and one at 4 gives -4, which is clamped
  // to 0.
  const double y = item->mapToItem(scroller->childItems().value(0), QPointF()).y() - 8;
  scroller->setProperty("contentY", std::clamp(y, 0.0, end));
  h.awaitFrame();
}

TEST(DiagnosticsScreenView, TypicalStatesDraw) {
  // Fixes the theme to light, so the pictures do not depend on the machine's own setting.
  ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::light, false);
  const QVariantMap network{{QStringLiteral("foreign"), QStringLiteral("restricted")},
                            {QStringLiteral("udp"), QStringLiteral("ok")},
                            {QStringLiteral("dns"), QStringLiteral("inconclusive")},
                            {QStringLiteral("sni"), QStringLiteral("ok")}};
  const QVariantMap receipt{{QStringLiteral("ticket"), QStringLiteral("T-20417")},
                            {QStringLiteral("days"), 30},
                            {QStringLiteral("tag"), QStringLiteral("QM-CONNECTION-4F2A9C01B7E3")}};
  struct Case {
    const char* state;
    QVariantMap options;
    QStringList expanded;
    const char* scrollKey;  // null: the top
    const char* expectKey;  // shown in the picture
  };
  const QVariantMap live{{QStringLiteral("phase"), QStringLiteral("idle")},
                         {QStringLiteral("totalMs"), 1840},
                         {QStringLiteral("probeUrls"),
                          QStringList{QStringLiteral("https://one.one.one.one"),
                                      QStringLiteral("https://connectivity.example/generate")}}};
  // Works on a copy of `live`; an extra option replaces one with the same key.
  auto with = [&live](QVariantMap extra) {
    QVariantMap all = live;
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) all.insert(it.key(), it.value());
    return all;
  };
  const Case cases[] = {
      {"loaded", live, {}, nullptr, "diagnostics.export"},
      {"report-panel",
       with({{QStringLiteral("report"), true},
             {QStringLiteral("file"), true},
             {QStringLiteral("packet"), true}}),
       {QStringLiteral("diagnostics.support.composer")},
       nullptr,
       "diagnostics.upload"},
      {"receipt",
       with({{QStringLiteral("report"), true},
             {QStringLiteral("file"), true},
             {QStringLiteral("packet"), true},
             {QStringLiteral("receipt"), receipt}}),
       {},
       "diagnostics.collected",
       "diagnostics.ticket.kept"},
      {"state-grid",
       live,
       {QStringLiteral("diagnostics.technical")},
       "diagnostics.technical",
       "diagnostics.grid"},
      {"provider-check",
       with({{QStringLiteral("network"), network}}),
       {},
       "diagnostics.networkCheck",
       "diagnostics.networkCheck.applyStableMode"},
      {"load-error",
       {{QStringLiteral("status"), QStringLiteral("error")}},
       {},
       nullptr,
       "diagnostics.loadError.banner"},
  };
  for (const char* language : {"en", "ru"}) {
    for (const Case& c : cases) {
      // Names the picture and labels failures, for example "receipt_ru".
      const QString picture =
          QStringLiteral("%1_%2").arg(QLatin1String(c.state), QLatin1String(language));
      SCOPED_TRACE(picture.toStdString());
      testing::DiagnosticsQmlFixture fixture;
      // The cases serve both languages, so the language goes into a copy.
      QVariantMap options = c.options;
      options.insert(QStringLiteral("language"), QLatin1String(language));
      // The fixture owns the model, so the pointer holds until the round ends. The cast relies on
      // make() returning a DiagnosticsScreenModel.
      auto* model = static_cast<DiagnosticsScreenModel*>(fixture.make(options));
      for (const QString& key : c.expanded) model->setExpanded(key, true);
      const bool russian = QLatin1String(language) == QLatin1String("ru");
      shell::DesktopShellScaffoldModel::Fields fields;
      fields.title = russian ? QStringLiteral("Диагностика") : QStringLiteral("Diagnostics");
      fields.subtitle = russian ? QStringLiteral("Помощь и отчёт о проблеме")
                                : QStringLiteral("Help and problem report");
      fields.currentTabIndex = 2;
      fields.maxContentWidth = 680;
      fields.backLabel = russian ? QStringLiteral("Настройки") : QStringLiteral("Settings");
      fields.navigation.onHome = [] {};
      fields.navigation.onAccount = [] {};
      fields.navigation.onSettings = [] {};
      fields.navigation.onBack = [] {};
      shell::DesktopShellScaffoldModel scaffold(std::move(fields));

      // Declared after the fixture and the scaffold, so the views are destroyed before the model
      // and scaffold they show.
      QmlHarness h(QSize(1040, 720));
      l10n::LocalizationObject l10n{QString::fromLatin1(language)};
      // These names must be set before the load, because the page's bindings are first evaluated
      // then.
      h.engine().rootContext()->setContextProperty(QStringLiteral("appLocalizations"), &l10n);
      h.engine().rootContext()->setContextProperty(QStringLiteral("diagnosticsScreen"), model);
      h.engine().rootContext()->setContextProperty(QStringLiteral("diagnosticsScaffold"),
                                                   &scaffold);
      // A failed load skips the wait for a frame and ends the whole test, not just this round. The
      // check of the expected item below lets the other rounds go on.
      ASSERT_TRUE(h.load(kScreenHost) && h.awaitFrame()) << h.errors().toStdString();
      if (c.scrollKey) scrollTo(h, QLatin1String(c.scrollKey));
      EXPECT_NE(findShownItem(h.root(), QLatin1String(c.expectKey)), nullptr) << c.expectKey;
      h.awaitFrame();
      savePicture(h, picture);
    }
  }
}

}  // namespace
}  // namespace qm::client::diagnostics
