// The product's modal presenter offscreen, over a page with two buttons: the
// focus goes back to the control that opened a sheet, also when that sheet
// led straight to another, and the page takes a press at once after a sheet
// has gone.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>
#include <optional>

#include "client/app/core/platform/modal_presenter.hpp"
#include "client/core/async.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/style/calyra_controls_style.hpp"

namespace qm::client::platform {
namespace {

using qm::client::testing::findItem;
using qm::client::testing::findShownItem;
using qm::client::testing::QmlHarness;

const QString kViews = QStringLiteral(QM_PLATFORM_VIEW_DIR);

QUrl view(const char* name) {
  return QUrl::fromLocalFile(kViews + QLatin1Char('/') + QLatin1String(name));
}

// The first sheet's answer opens the second at once, as a plan chosen in the
// picker opens the confirmation of the change: nothing runs in between.
QCoro::Task<void> chooseThenConfirm(std::shared_ptr<ModalPresenter> presenter,
                                    QQuickItem* context) {
  auto choosing = presenter->present(context, view("ChoiceSheet.qml"));
  const std::optional<QVariant> choice = co_await std::move(choosing);
  if (!choice) co_return;
  auto confirming = presenter->present(context, view("ChoiceSheet.qml"));
  co_await std::move(confirming);
}

class ModalPresenterView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ui_kit::useCalyraControlsStyle(); }

  void SetUp() override {
    ASSERT_TRUE(h.load(view("ModalPresenterHost.qml")) && h.awaitFrame())
        << h.errors().toStdString();
    context = findItem(h.root(), QStringLiteral("context"));
    ASSERT_NE(context, nullptr);
  }
  QQuickItem* item(const char* name) { return findItem(h.root(), QLatin1String(name)); }
  QQuickItem* focused() { return h.window().activeFocusItem(); }
  // The sheet shown on top, once it is there.
  QQuickItem* awaitSheet() {
    for (int i = 0; i < 200; ++i) {
      if (QQuickItem* sheet = findShownItem(h.scene(), QStringLiteral("choiceSheet"))) {
        if (h.awaitFrame()) return sheet;
      }
      QTest::qWait(10);
    }
    return nullptr;
  }
  template <typename T>
  bool settle(const SharedResult<T>& running) {
    for (int i = 0; i < 200 && !running.isCompleted(); ++i) QTest::qWait(10);
    return running.isCompleted();
  }
  int presses(const char* counter) { return h.root()->property(counter).toInt(); }

  QmlHarness h{QSize(720, 560)};
  QQuickItem* context = nullptr;
  std::shared_ptr<ModalPresenter> presenter = std::make_shared<QmlModalPresenter>();
};

// The opener had the focus when the first sheet opened; the second opened
// while the first was going, when nothing had the focus. Escape on the
// second gives the focus back to the opener, by the keyboard's road.
TEST_F(ModalPresenterView, ASheetThatLedToAnotherGivesTheFocusBackToItsOpener) {
  QQuickItem* opener = item("first");
  ASSERT_NE(opener, nullptr);
  opener->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_EQ(focused(), opener);
  auto running = SharedResult<void>::fromTask(chooseThenConfirm(presenter, context));
  QQuickItem* first = awaitSheet();
  ASSERT_NE(first, nullptr);
  findItem(first, QStringLiteral("choose"))->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(&h.window(), Qt::Key_Return);
  QQuickItem* second = awaitSheet();
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first);
  QTest::keyClick(&h.window(), Qt::Key_Escape);
  ASSERT_TRUE(settle(running));
  for (int i = 0; i < 100 && focused() != opener; ++i) QTest::qWait(10);
  EXPECT_EQ(focused(), opener) << "the focus is on "
                               << (focused() ? focused()->objectName().toStdString() : "nothing");
}

// A press at once after a sheet went, however it went, lands where the
// person aimed: giving the focus back leaves the page where it was, also
// when the opener stood partly out of view (the keyboard's follower, woken
// by Escape, would scroll it into view and move the page under the
// pointer), and keeps the focus where the press put it.
TEST_F(ModalPresenterView, APressAtOnceAfterASheetWentLandsWhereAimed) {
  struct Case {
    const char* name;
    bool byEscape;
    qreal scrolled;  // the opener's top this far out of view
  };
  const Case cases[] = {{"Escape", true, 0},
                        {"the sheet's answer", false, 0},
                        {"Escape, the opener partly out of view", true, 40}};
  QQuickItem* scroller = item("scroller");
  ASSERT_NE(scroller, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scroller->setProperty("contentY", c.scrolled);
    ASSERT_TRUE(h.awaitFrame());
    QQuickItem* opener = item("first");
    QQuickItem* other = item("second");
    // The opener's visible part pressed, as a person opens a sheet.
    const QPointF openAt = opener->mapToScene(QPointF(opener->width() / 2, opener->height() - 4));
    QTest::mouseClick(&h.window(), Qt::LeftButton, Qt::NoModifier, openAt.toPoint());
    ASSERT_EQ(focused(), opener);
    auto running = SharedResult<std::optional<QVariant>>::fromTask(
        presenter->present(context, view("ChoiceSheet.qml")));
    QQuickItem* sheet = awaitSheet();
    ASSERT_NE(sheet, nullptr);
    // Where the page stands behind the sheet, and the other button on it:
    // the aim is its top.
    const qreal place = scroller->property("contentY").toReal();
    const QPointF aim = other->mapToScene(QPointF(other->width() / 2, 6));
    const int before = presses("secondPresses");
    if (c.byEscape) {
      QTest::keyClick(&h.window(), Qt::Key_Escape);
    } else {
      QQuickItem* choose = findItem(sheet, QStringLiteral("choose"));
      choose->forceActiveFocus(Qt::TabFocusReason);
      QTest::keyClick(&h.window(), Qt::Key_Return);
    }
    ASSERT_TRUE(running.isCompleted()) << "the sheet went with the key";
    EXPECT_EQ(focused(), opener);
    EXPECT_EQ(scroller->property("contentY").toReal(), place) << "the page stays put";
    QTest::mouseClick(&h.window(), Qt::LeftButton, Qt::NoModifier, aim.toPoint());
    EXPECT_EQ(presses("secondPresses"), before + 1);
    QTest::qWait(50);
    EXPECT_EQ(focused(), other) << "the focus is on "
                                << (focused() ? focused()->objectName().toStdString() : "nothing");
  }
}

}  // namespace
}  // namespace qm::client::platform
