// The pause sheet through the product's modal presenter, offscreen: a choice
// completes with its minutes, a dismissal or a vanished context with none,
// and the sheet is taken down either way. With QM_SCREENSHOT_DIR set, the
// sheet's picture is written there.

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <functional>
#include <optional>

#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/features/vpn/presentation/pause_sheet.hpp"
#include "client/app/l10n/localization_object.hpp"
#include "client/core/async.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::vpn {
namespace {

using qm::client::testing::findShownItem;
using qm::client::testing::QmlHarness;
using qm::client::testing::savePicture;

// QM_HOME_VIEW_DIR must be a string literal macro set by the build: it is joined to the file name
// at compile time, and the host page is read from that folder on disk.
const QUrl kHost = QUrl::fromLocalFile(QStringLiteral(QM_HOME_VIEW_DIR "/ModalContextHost.qml"));

// The nested optional tells two kinds of nothing apart. An empty outer value means the flow has
// not finished, and an outer value holding an empty one means it finished without a choice. The
// presenter and `out` are held across the suspension, so both must outlive the flow.
QCoro::Task<void> choose(platform::ModalPresenter& presenter, QQuickItem* context, QObject* home,
                         std::optional<std::optional<int>>* out) {
  *out = co_await showPauseSheet(presenter, context, home);
}

// Tests that loop reuse one fixture but build a new harness in each pass, so the item pointers are
// good only until that pass ends. The members are public because the tests' lambdas reach them
// through a PauseSheetView reference, which protected access from a derived test class would not
// allow.
class PauseSheetView : public ::testing::Test {
 public:
  // The theme is one instance for the whole process, so each test sets the brightness itself
  // rather than inherit what ran before.
  void SetUp() override {
    ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::dark, false);
  }

  // Loads the page, opens the sheet from its context item (the page's
  // control holding the focus when `focused` names it) and waits until the
  // sheet is shown.
  bool open(QmlHarness& h, const QString& locale = QStringLiteral("en"),
            QQuickItem** focused = nullptr) {
    // Replacing the object destroys the last pass's one. By then the harness whose engine referred
    // to it is gone, as callers declare it inside the loop body.
    l10n_ = std::make_unique<l10n::LocalizationObject>(locale);
    // Set before the page loads, so that its bindings find the name on their first evaluation.
    h.engine().rootContext()->setContextProperty(QStringLiteral("appLocalizations"), l10n_.get());
    // Without this, a result left from an earlier pass could be taken for this one's.
    outcome_.reset();
    if (!h.load(kHost) || !h.awaitFrame()) return false;
    context_ = findShownItem(h.root(), QStringLiteral("context"));
    home_ = h.root()->findChild<QObject*>(QStringLiteral("home"));
    if (!home_) return false;
    // The focus has to be on the opener before the flow starts, or there would be nothing for the
    // closing sheet to give it back to.
    if (focused) {
      *focused = findShownItem(h.root(), QStringLiteral("opener"));
      if (!*focused) return false;
      (*focused)->forceActiveFocus();
    }
    flow_ = SharedResult<void>::fromTask(choose(presenter_, context_, home_, &outcome_));
    // At most 50 frames, so a sheet that never shows makes open() return false instead of hanging
    // the test.
    for (int i = 0; i < 50 && !findShownItem(h.scene(), QStringLiteral("home.pause.60")); ++i)
      h.awaitFrame();
    return findShownItem(h.scene(), QStringLiteral("home.pause.60")) != nullptr;
  }

  // The outcome once the flow has finished (none while it runs).
  std::optional<std::optional<int>> settle(QmlHarness& h) {
    // Waits about half a second at most. qWait runs the event loop, which lets the suspended
    // coroutine resume.
    for (int i = 0; i < 50 && !flow_.isCompleted(); ++i) QTest::qWait(10);
    // One more frame before callers search the scene for the sheet.
    h.awaitFrame();
    return outcome_;
  }

  void click(QmlHarness& h, const QPointF& point) {
    QTest::mouseClick(&h.window(), Qt::LeftButton, {}, point.toPoint());
  }
  // ASSERT_NE leaves only this helper, not the calling test; the test goes on and its later
  // expectations run without the click.
  void clickItem(QmlHarness& h, const QString& name) {
    QQuickItem* item = findShownItem(h.scene(), name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    // The item's centre is in its own coordinates, while the mouse event needs the window's.
    click(h, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)));
  }

  platform::QmlModalPresenter presenter_;
  std::unique_ptr<l10n::LocalizationObject> l10n_;
  // Belongs to the loaded page. One test deletes it, after which the pointer dangles until the
  // next open() sets it.
  QQuickItem* context_ = nullptr;
  // The stand-in for the home page model the sheet follows.
  QObject* home_ = nullptr;
  SharedResult<void> flow_;
  std::optional<std::optional<int>> outcome_;
};

TEST_F(PauseSheetView, AChoiceCompletesWithItsMinutesAndTakesTheSheetDown) {
  for (const int minutes : {5, 15, 60}) {
    QmlHarness h(QSize(1040, 720));
    ASSERT_TRUE(open(h)) << h.errors().toStdString();
    clickItem(h, QStringLiteral("home.pause.%1").arg(minutes));
    // For 15 the expected value is an outer optional holding 15. A flow still running after the
    // wait gives an empty outer one and fails.
    EXPECT_EQ(settle(h), std::optional<std::optional<int>>(minutes)) << minutes;
    EXPECT_EQ(findShownItem(h.scene(), QStringLiteral("home.pauseSheet")), nullptr);
  }
}

TEST_F(PauseSheetView, EveryWayOutWithoutAChoiceCompletesWithNone) {
  const std::pair<const char*, std::function<void(PauseSheetView&, QmlHarness&)>> ways[] = {
      {"escape",
       [](PauseSheetView&, QmlHarness& h) { QTest::keyClick(&h.window(), Qt::Key_Escape); }},
      {"press on the barrier",
       [](PauseSheetView& t, QmlHarness& h) { t.click(h, QPointF(240, 20)); }},
      {"context item destroyed", [](PauseSheetView& t, QmlHarness&) { delete t.context_; }},
      {"context item leaves the window",
       [](PauseSheetView& t, QmlHarness&) { t.context_->setParentItem(nullptr); }},
  };
  for (const auto& [name, leave] : ways) {
    QmlHarness h(QSize(1040, 720));
    ASSERT_TRUE(open(h)) << h.errors().toStdString();
    leave(*this, h);
    // The inner empty optional is spelled out because a plain nullopt would make the outer one
    // empty, and that would match a flow that never finished.
    EXPECT_EQ(settle(h), std::optional<std::optional<int>>(std::optional<int>())) << name;
    EXPECT_EQ(findShownItem(h.scene(), QStringLiteral("home.pauseSheet")), nullptr) << name;
  }
}

// The tunnel the sheet was opened for goes (disconnected from the tray):
// the sheet is taken down without a choice, so nothing is left on screen
// whose choices would do nothing.
TEST_F(PauseSheetView, TheSheetGoesWithoutAChoiceWhenPausingIsNoLongerPossible) {
  QmlHarness h(QSize(1040, 720));
  ASSERT_TRUE(open(h)) << h.errors().toStdString();
  // Gives a sheet that closes by itself the time to do so before the check that it is still open.
  for (int i = 0; i < 5; ++i) h.awaitFrame();
  EXPECT_FALSE(flow_.isCompleted()) << "open while the tunnel can pause";
  ASSERT_TRUE(home_->setProperty("canPause", false));
  EXPECT_EQ(settle(h), std::optional<std::optional<int>>(std::optional<int>()));
  EXPECT_EQ(findShownItem(h.scene(), QStringLiteral("home.pauseSheet")), nullptr);
}

TEST_F(PauseSheetView, ClosingGivesTheFocusBackToTheControlThatOpenedIt) {
  const std::pair<const char*, std::function<void(PauseSheetView&, QmlHarness&)>> ways[] = {
      {"escape",
       [](PauseSheetView&, QmlHarness& h) { QTest::keyClick(&h.window(), Qt::Key_Escape); }},
      {"press on the barrier",
       [](PauseSheetView& t, QmlHarness& h) { t.click(h, QPointF(240, 20)); }},
      {"a choice",
       [](PauseSheetView& t, QmlHarness& h) { t.clickItem(h, QStringLiteral("home.pause.15")); }},
  };
  for (const auto& [name, leave] : ways) {
    QmlHarness h(QSize(1040, 720));
    QQuickItem* opener = nullptr;
    ASSERT_TRUE(open(h, QStringLiteral("en"), &opener)) << h.errors().toStdString();
    EXPECT_FALSE(opener->hasActiveFocus()) << name << ": the sheet holds the focus while open";
    leave(*this, h);
    settle(h);
    // The focus may return a little after the flow completes, so up to 200 ms are allowed for it.
    for (int i = 0; i < 20 && !opener->hasActiveFocus(); ++i) QTest::qWait(10);
    EXPECT_TRUE(opener->hasActiveFocus()) << name;
  }
}

TEST_F(PauseSheetView, TextsInBothLanguages) {
  struct Case {
    const char* locale;
    const char* title;
    const char* choices[3];
  };
  const Case cases[] = {
      {"en", "Pause protection", {"5 minutes", "15 minutes", "1 hour"}},
      {"ru", "Пауза защиты", {"5 минут", "15 минут", "1 час"}},
  };
  for (const Case& c : cases) {
    QmlHarness h(QSize(1040, 720));
    ASSERT_TRUE(open(h, QLatin1String(c.locale))) << h.errors().toStdString();
    QQuickItem* title = findShownItem(h.scene(), QStringLiteral("home.pauseSheet.title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->property("text").toString(), QString::fromUtf8(c.title));
    // In the same order as the case's choices: index 2 pairs 60 with "1 hour".
    const int minutes[] = {5, 15, 60};
    for (int i = 0; i < 3; ++i) {
      QQuickItem* button =
          findShownItem(h.scene(), QStringLiteral("home.pause.%1").arg(minutes[i]));
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->property("label").toString(), QString::fromUtf8(c.choices[i]));
    }
    if (QLatin1String(c.locale) == QLatin1String("en"))
      savePicture(h, QStringLiteral("pause-sheet"));
    // Closes the sheet while its page still exists, so the flow does not outlast this pass's
    // harness.
    QTest::keyClick(&h.window(), Qt::Key_Escape);
    settle(h);
  }
}

// Calls the presenter directly and keeps the raw QVariant, without the conversion to minutes that
// showPauseSheet's result has.
QCoro::Task<void> presentRequired(platform::ModalPresenter& presenter, QQuickItem* context,
                                  std::optional<std::optional<QVariant>>* out) {
  *out = co_await presenter.presentRequired(
      context, QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/PauseSheet.qml")));
}

// A sheet the person must answer: Escape and presses beside it leave it
// open; its own answer, or its context going away, ends it.
TEST_F(PauseSheetView, ARequiredSheetIgnoresEscapeAndPressesBesideIt) {
  for (const bool contextGoes : {false, true}) {
    QmlHarness h(QSize(1040, 720));
    // The page is set up by hand here because open() would start the ordinary, dismissible flow.
    l10n_ = std::make_unique<l10n::LocalizationObject>(QStringLiteral("en"));
    h.engine().rootContext()->setContextProperty(QStringLiteral("appLocalizations"), l10n_.get());
    ASSERT_TRUE(h.load(kHost) && h.awaitFrame()) << h.errors().toStdString();
    QQuickItem* context = findShownItem(h.root(), QStringLiteral("context"));
    std::optional<std::optional<QVariant>> out;
    auto flow = SharedResult<void>::fromTask(presentRequired(presenter_, context, &out));
    for (int i = 0; i < 50 && !findShownItem(h.scene(), QStringLiteral("home.pause.60")); ++i)
      h.awaitFrame();
    ASSERT_NE(findShownItem(h.scene(), QStringLiteral("home.pause.60")), nullptr);

    QTest::keyClick(&h.window(), Qt::Key_Escape);
    click(h, QPointF(240, 20));
    // A dismissal would need some frames to take effect; checking at once could miss it.
    for (int i = 0; i < 5; ++i) h.awaitFrame();
    EXPECT_FALSE(flow.isCompleted());
    EXPECT_NE(findShownItem(h.scene(), QStringLiteral("home.pauseSheet")), nullptr);

    if (contextGoes) {
      delete context;
    } else {
      clickItem(h, QStringLiteral("home.pause.15"));
    }
    for (int i = 0; i < 50 && !flow.isCompleted(); ++i) QTest::qWait(10);
    h.awaitFrame();
    // Must hold before `*out` is read below.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out,
              contextGoes ? std::optional<QVariant>() : std::optional<QVariant>(QVariant(15)));
    EXPECT_EQ(findShownItem(h.scene(), QStringLiteral("home.pauseSheet")), nullptr);
  }
}

// A presenter that completes at once with a given result.
class AnsweringPresenter final : public platform::ModalPresenter {
 public:
  explicit AnsweringPresenter(std::optional<QVariant> answer) : answer_(std::move(answer)) {}
  // Ignores its arguments and never suspends, so a null context will do and the result is ready
  // without an event loop.
  QCoro::Task<std::optional<QVariant>> present(QQuickItem*, QUrl, QVariantMap) override {
    co_return std::optional<QVariant>(answer_);  // a copy: the promise moves lvalues
  }

 private:
  std::optional<QVariant> answer_;
};

// Only a number equal to one of the sheet's choices pauses; anything else
// the sheet could hand back is no choice.
TEST(PauseSheetResult, OnlyAChoiceNumberPauses) {
  // Several rows would slip through a plain QVariant::toInt(): 14.6 rounds to 15, and the text
  // "15" converts to 15. The number 7 converts properly but is not offered.
  const std::pair<QVariant, std::optional<int>> cases[] = {
      {QVariant(15), 15},
      {QVariant(60.0), 60},
      {QVariant(qint64(5)), 5},
      {QVariant(QStringLiteral("15")), std::nullopt},
      {QVariant(QStringLiteral(" 5")), std::nullopt},
      {QVariant(14.6), std::nullopt},
      {QVariant(true), std::nullopt},
      {QVariant(7), std::nullopt},
      {QVariant(QVariantMap{{QStringLiteral("minutes"), 15}}), std::nullopt},
  };
  for (const auto& [answer, expected] : cases) {
    AnsweringPresenter presenter(answer);
    std::optional<std::optional<int>> out;
    auto flow = SharedResult<void>::fromTask(choose(presenter, nullptr, nullptr, &out));
    // No waiting here: with this presenter the whole flow has to finish inside the call that
    // starts it.
    ASSERT_TRUE(flow.isCompleted());
    EXPECT_EQ(out, std::optional<std::optional<int>>(expected)) << answer.toString().toStdString();
  }
}

}  // namespace
}  // namespace qm::client::vpn
