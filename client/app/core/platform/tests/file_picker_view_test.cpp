// The open-file dialog as the import sheet opens it, offscreen: over a modal
// sheet, in either theme. Its list of files scrolls by the mouse wheel, and
// the chosen row's name can be read on the row.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "client/app/core/platform/file_picker.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/style/calyra_controls_style.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::platform {
namespace {

using qm::client::testing::findItem;
using qm::client::testing::QmlHarness;

const QString kViews = QStringLiteral(QM_PLATFORM_VIEW_DIR);

// The contrast ratio of two opaque colours (1 to 21).
double contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The item under `root` that shows `text`.
QQuickItem* showing(QQuickItem* root, const QString& text) {
  if (!root) return nullptr;
  if (root->property("text").toString() == text) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = showing(child, text)) return found;
  }
  return nullptr;
}

class FilePickerView : public ::testing::TestWithParam<ui_kit::Brightness> {
 protected:
  static void SetUpTestSuite() {
    // The program's controls style, under which the dialog takes the theme's
    // palette; chosen once, before the first engine.
    ui_kit::useCalyraControlsStyle();
  }
  void SetUp() override { ui_kit::CalyraTheme::instance().setSystemBrightness(GetParam(), false); }
  void TearDown() override {
    ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::light, false);
  }
};

TEST_P(FilePickerView, OverASheetTheListScrollsAndTheChosenRowReads) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  for (int i = 1; i <= 40; ++i) {
    QFile file(folder.filePath(QStringLiteral("server%1.conf").arg(i, 2, 10, QLatin1Char('0'))));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  QmlHarness h(QSize(900, 800));
  ASSERT_TRUE(h.load(QUrl::fromLocalFile(kViews + QStringLiteral("/FilePickerHost.qml"))) &&
              h.awaitFrame())
      << h.errors().toStdString();
  QObject* sheet = h.root()->findChild<QObject*>(QStringLiteral("sheetFrame"));
  ASSERT_NE(sheet, nullptr);
  QMetaObject::invokeMethod(sheet, "open");
  QQuickItem* context = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    context = findItem(h.scene(), QStringLiteral("context"));
    return context && context->height() > 0 && sheet->property("opened").toBool();
  }));

  QmlFilePicker picker;
  auto choosing =
      picker.chooseFile(context, FileTypeGroup{QStringLiteral("Choose configuration file"),
                                               {QStringLiteral("conf"), QStringLiteral("txt")},
                                               {QStringLiteral("text/plain")}});
  QQuickItem* list = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    list = findItem(h.scene(), QStringLiteral("fileDialogListView"));
    return list != nullptr;
  }));
  auto* files = list->property("model").value<QObject*>();
  ASSERT_NE(files, nullptr);
  files->setProperty("folder", QUrl::fromLocalFile(folder.path()));
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return list->property("count").toInt() == 40 &&
           list->property("contentHeight").toReal() > list->height();
  }));

  // The chosen row: its name on its background.
  list->setProperty("currentIndex", 0);
  QQuickItem* row = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    row = findItem(list, QStringLiteral("fileDialogDelegate0"));
    return row && row->property("highlighted").toBool();
  }));
  auto* background = row->property("background").value<QQuickItem*>();
  QQuickItem* name = showing(row, QStringLiteral("server01.conf"));
  ASSERT_NE(background, nullptr);
  ASSERT_NE(name, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return background->isVisible(); }));
  const QColor under = background->property("color").value<QColor>();
  const QColor ink = name->property("color").value<QColor>();
  EXPECT_GE(contrast(ink, under), 4.5)
      << ink.name().toStdString() << " on " << under.name().toStdString();

  // The wheel over the list scrolls it.
  ASSERT_TRUE(h.awaitFrame());
  const QPointF centre = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
  for (int i = 0; i < 3; ++i) {
    QWheelEvent wheel(centre, h.window().mapToGlobal(centre), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&h.window(), &wheel);
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return list->property("contentY").toReal() > 0; }));

  QPointer<QObject> built = list->parent();
  // Escape closes the dialog with nothing chosen.
  QTest::keyClick(&h.window(), Qt::Key_Escape);
  EXPECT_EQ(client::testing::runTask(std::move(choosing)), std::nullopt);
  // The picker lets the dialog go later, as it goes in the program's loop,
  // and with it all the dialog was built of.
  ASSERT_TRUE(QTest::qWaitFor([&] { return built.isNull(); }));
  // A frame drawn without it releases what the window drew it with.
  ASSERT_TRUE(h.awaitFrame());
}

INSTANTIATE_TEST_SUITE_P(Themes, FilePickerView,
                         ::testing::Values(ui_kit::Brightness::light, ui_kit::Brightness::dark),
                         [](const auto& info) {
                           return info.param == ui_kit::Brightness::light ? "light" : "dark";
                         });

}  // namespace
}  // namespace qm::client::platform
