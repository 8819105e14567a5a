// The open-file dialog as the import sheet opens it, offscreen: over a modal
// sheet, in either theme. Its list of files scrolls by the mouse wheel, also
// after moving to another folder, the chosen row's name can be read on the
// row, and the path above the list is drawn in the dialog's colours.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <optional>

#include "client/app/core/platform/file_picker.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/style/calyra_controls_style.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::platform {
namespace {

using qm::client::testing::click;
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

// Fills `folder` with `count` configuration files, enough to scroll.
void fill(const QString& folder, int count) {
  for (int i = 1; i <= count; ++i) {
    QFile file(folder + QStringLiteral("/server%1.conf").arg(i, 2, 10, QLatin1Char('0')));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
}

// Sends three notches of the wheel down over the middle of `list`, stamped
// with the time as a window system stamps them.
void wheelDown(QmlHarness& h, QQuickItem* list) {
  static ulong stamp = 1000;
  const QPointF centre = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
  for (int i = 0; i < 3; ++i) {
    QWheelEvent wheel(centre, h.window().mapToGlobal(centre), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    wheel.setTimestamp(stamp += 150);
    QCoreApplication::sendEvent(&h.window(), &wheel);
  }
}

// Whether `list` comes to rest scrolled down from `from`.
bool scrolledDown(QQuickItem* list, qreal from) {
  return QTest::qWaitFor([&] {
    return list->property("contentY").toReal() > from && !list->property("moving").toBool();
  });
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

  // Opens the picker from a sheet shown over the page, in `folder` once
  // the dialog has been built; the dialog's list of files, holding `count`
  // rows and taller than its view.
  QQuickItem* openIn(const QString& folder, int count) {
    EXPECT_TRUE(h.load(QUrl::fromLocalFile(kViews + QStringLiteral("/FilePickerHost.qml"))) &&
                h.awaitFrame())
        << h.errors().toStdString();
    QObject* sheet =
        h.root() ? h.root()->findChild<QObject*>(QStringLiteral("sheetFrame")) : nullptr;
    if (!sheet) return nullptr;
    QMetaObject::invokeMethod(sheet, "open");
    QQuickItem* context = nullptr;
    if (!QTest::qWaitFor([&] {
          context = findItem(h.scene(), QStringLiteral("context"));
          return context && context->height() > 0 && sheet->property("opened").toBool();
        }))
      return nullptr;
    choosing.emplace(
        picker.chooseFile(context, FileTypeGroup{QStringLiteral("Choose configuration file"),
                                                 {QStringLiteral("conf"), QStringLiteral("txt")},
                                                 {QStringLiteral("text/plain")}}));
    QQuickItem* list = nullptr;
    if (!QTest::qWaitFor([&] {
          list = findItem(h.scene(), QStringLiteral("fileDialogListView"));
          return list != nullptr;
        }))
      return nullptr;
    list->parent()->setProperty("currentFolder", QUrl::fromLocalFile(folder));
    return filled(list, count) ? list : nullptr;
  }

  // Whether `list` comes to show `count` rows, more than its view holds.
  static bool filled(QQuickItem* list, int count) {
    return QTest::qWaitFor([&] {
      return list->property("count").toInt() == count &&
             list->property("contentHeight").toReal() > list->height();
    });
  }

  // Escape closes the dialog with nothing chosen.
  void closeWithEscape(QQuickItem* list) {
    QPointer<QObject> built = list->parent();
    QTest::keyClick(&h.window(), Qt::Key_Escape);
    expectAnswer(built, std::nullopt);
  }

  // The picker answers `expected`, and lets the dialog go later, as it goes
  // in the program's loop, with all it was built of.
  void expectAnswer(const QPointer<QObject>& built, const std::optional<QString>& expected) {
    EXPECT_EQ(client::testing::runTask(std::move(*choosing)), expected);
    choosing.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return built.isNull(); }));
    // A frame drawn without it releases what the window drew it with.
    ASSERT_TRUE(h.awaitFrame());
  }

  QmlHarness h{QSize(900, 800)};
  QmlFilePicker picker;
  std::optional<QCoro::Task<std::optional<QString>>> choosing;
};

TEST_P(FilePickerView, OverASheetTheListScrollsAndTheChosenRowReads) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  fill(folder.path(), 40);
  QQuickItem* list = openIn(folder.path(), 40);
  ASSERT_NE(list, nullptr);

  // The chosen row, clicked: its name on its background.
  QQuickItem* row = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    row = findItem(list, QStringLiteral("fileDialogDelegate0"));
    return row && row->isVisible();
  }));
  ASSERT_TRUE(h.awaitFrame());
  click(h, row);
  ASSERT_TRUE(QTest::qWaitFor([&] { return row->property("highlighted").toBool(); }));
  auto* background = row->property("background").value<QQuickItem*>();
  QQuickItem* name = showing(row, QStringLiteral("server01.conf"));
  ASSERT_NE(background, nullptr);
  ASSERT_NE(name, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return background->isVisible(); }));
  const QColor under = background->property("color").value<QColor>();
  const QColor ink = name->property("color").value<QColor>();
  EXPECT_GE(contrast(ink, under), 4.5)
      << ink.name().toStdString() << " on " << under.name().toStdString();

  // The wheel over the list scrolls it; Escape chooses nothing, though a
  // row was clicked.
  ASSERT_TRUE(h.awaitFrame());
  wheelDown(h, list);
  EXPECT_TRUE(QTest::qWaitFor([&] { return list->property("contentY").toReal() > 0; }));
  closeWithEscape(list);
}

// A row clicked, then "Open", answers that file.
TEST_P(FilePickerView, OpenAnswersTheClickedFile) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  fill(folder.path(), 40);
  QQuickItem* list = openIn(folder.path(), 40);
  ASSERT_NE(list, nullptr);
  QQuickItem* row = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    row = findItem(list, QStringLiteral("fileDialogDelegate1"));
    return row && row->isVisible();
  }));
  ASSERT_TRUE(h.awaitFrame());
  click(h, row);
  ASSERT_TRUE(QTest::qWaitFor([&] { return row->property("highlighted").toBool(); }));
  QQuickItem* open =
      showing(list->parent()->property("footer").value<QQuickItem*>(), QStringLiteral("Open"));
  ASSERT_NE(open, nullptr);
  QPointer<QObject> built = list->parent();
  click(h, open);
  expectAnswer(built, folder.filePath(QStringLiteral("server02.conf")));
}

// Moved to another folder by a button of the path above the list, the wheel
// still scrolls the list; the path's strip is drawn in the dialog's colours,
// not as a white band in the dark theme.
TEST_P(FilePickerView, InAnotherFolderTheListStillScrollsUnderAPathInTheThemesColours) {
  QTemporaryDir outer;
  ASSERT_TRUE(outer.isValid());
  fill(outer.path(), 30);
  const QString inner = outer.filePath(QStringLiteral("inner"));
  ASSERT_TRUE(QDir().mkpath(inner));
  fill(inner, 40);
  QQuickItem* list = openIn(inner, 40);
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(h.awaitFrame());
  wheelDown(h, list);
  ASSERT_TRUE(scrolledDown(list, 0));

  // The path's button of the outer folder (the folders come first: 31 rows).
  QQuickItem* header = list->parent()->property("header").value<QQuickItem*>();
  ASSERT_NE(header, nullptr);
  QQuickItem* outerButton = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    outerButton = showing(header, QFileInfo(outer.path()).fileName());
    return outerButton && outerButton->isVisible() && outerButton->width() > 0;
  }));
  QQuickItem* strip = nullptr;
  for (QQuickItem* item = outerButton; item && item != header; item = item->parentItem()) {
    if (item->inherits("QQuickFolderBreadcrumbBar")) strip = item;
  }
  ASSERT_NE(strip, nullptr);
  ASSERT_TRUE(h.awaitFrame());
  click(h, outerButton);
  ASSERT_TRUE(filled(list, 31));
  ASSERT_TRUE(h.awaitFrame());
  const qreal top = list->property("contentY").toReal();
  wheelDown(h, list);
  EXPECT_TRUE(scrolledDown(list, top));

  // The path's strip, between its "up" button and the folders' buttons,
  // shows what the header around it shows.
  auto* up = strip->property("upButton").value<QQuickItem*>();
  ASSERT_NE(up, nullptr);
  const qreal between = up->x() + up->width() + strip->property("upButtonSpacing").toReal() / 2;
  const QImage shot = h.grab();
  const QPoint inStrip = strip->mapToScene(QPointF(between, strip->height() / 2)).toPoint();
  const QPoint aboveStrip = strip->mapToScene(QPointF(between, -4)).toPoint();
  EXPECT_EQ(shot.pixelColor(inStrip), shot.pixelColor(aboveStrip))
      << shot.pixelColor(inStrip).name().toStdString() << " under "
      << shot.pixelColor(aboveStrip).name().toStdString();
  closeWithEscape(list);
}

INSTANTIATE_TEST_SUITE_P(Themes, FilePickerView,
                         ::testing::Values(ui_kit::Brightness::light, ui_kit::Brightness::dark),
                         [](const auto& info) {
                           return info.param == ui_kit::Brightness::light ? "light" : "dark";
                         });

}  // namespace
}  // namespace qm::client::platform
