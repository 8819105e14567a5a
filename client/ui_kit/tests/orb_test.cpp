// The status orb stepped by hand on virtual time: its start, its
// transitions, its motion under the application's visibility and reduced
// motion, its input without a tap action, and the once-per-process
// program lookup.

#include <gtest/gtest.h>

#include <QImage>
#include <QJSEngine>
#include <QPainter>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "client/core/scheduler.hpp"
#include "client/ui_kit/motion/frame_ticker.hpp"
#include "client/ui_kit/motion/haptics.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"
#include "client/ui_kit/widgets/calyra_orb.hpp"

namespace qm::client::ui_kit {
namespace {

using namespace std::chrono_literals;

// Every orb here fetches from a loader that finds nothing.
std::optional<QByteArray> noAsset(const QString&) {
  return std::nullopt;
}

struct OrbRig {
  explicit OrbRig(CalyraOrb::State state, bool reduce = false, bool visible = true) {
    auto owned = std::make_unique<ManualFrameTicker>(scheduler);
    ticker = owned.get();
    orb.setFrameTicker(std::move(owned));
    orb.setHaptics(haptics);
    orb.setProgramLoader(loader);
    orb.setApplicationVisible(visible);
    orb.setSize(120);
    orb.setWidth(120);
    orb.setHeight(120);
    orb.setOrbState(state);
    orb.setReduceMotion(reduce);
    orb.show();
  }
  // Frames every 16 ms for `span`.
  void run(std::chrono::milliseconds span) {
    for (auto left = span; left > 0ms; left -= 16ms) {
      scheduler.advance(std::min(left, std::chrono::milliseconds{16}));
      ticker->tick();
    }
  }
  QImage frame() {
    QImage image(120, 120, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    orb.paint(&p);
    return image;
  }
  VirtualScheduler scheduler;
  ManualFrameTicker* ticker;
  RecordingHaptics haptics;
  EclipseProgramLoader loader{&noAsset};
  CalyraOrb orb;
};

TEST(CalyraOrbTest, ShownMovingStartsAtFullStrength) {
  OrbRig connecting(CalyraOrb::Connecting);
  EXPECT_EQ(connecting.orb.energy(), 1);
  EXPECT_TRUE(connecting.orb.clockRunning());
  connecting.run(1000ms);
  EXPECT_NEAR(connecting.orb.orbitTime(), 1.0, 1e-9);

  OrbRig connected(CalyraOrb::Connected);
  EXPECT_EQ(connected.orb.ambient(), 1);
  EXPECT_EQ(connected.orb.energy(), 0);

  OrbRig hidden(CalyraOrb::Connected, false, false);
  EXPECT_EQ(hidden.orb.ambient(), 0);
  EXPECT_FALSE(hidden.orb.clockRunning());
}

TEST(CalyraOrbTest, TransitionsCrossFadeWithTheirBurstAndHaptics) {
  struct Case {
    CalyraOrb::State from, to;
    bool reduce;
    std::chrono::milliseconds fade;
    bool burst;
    std::vector<HapticImpulse> haptics;
  };
  const std::vector<HapticImpulse> none, medium{HapticImpulse::medium};
  const Case cases[] = {
      {CalyraOrb::Connecting, CalyraOrb::Connected, false, 1400ms, true, medium},
      {CalyraOrb::Disconnected, CalyraOrb::Connected, false, 1400ms, true, none},
      {CalyraOrb::Connected, CalyraOrb::Error, false, 720ms, false, none},
      {CalyraOrb::Connecting, CalyraOrb::Connected, true, 120ms, false, medium},
      {CalyraOrb::Connected, CalyraOrb::Warning, true, 120ms, false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to) +
                 (c.reduce ? " reduced" : ""));
    OrbRig rig(c.from, c.reduce);
    rig.orb.setOrbState(c.to);
    EXPECT_EQ(rig.orb.mixDuration(), c.fade);
    EXPECT_EQ(rig.orb.mix(), 0);
    EXPECT_EQ(rig.orb.scene().burstArmed, c.burst);
    rig.run(c.fade / 4);
    EXPECT_EQ(eclipseLevels(rig.orb.scene(), rig.orb.frame()).burst > 0.3, c.burst);
    EXPECT_LT(rig.orb.mix(), 1);
    rig.run(c.fade - c.fade / 4);
    EXPECT_EQ(rig.orb.mix(), 1);
    EXPECT_EQ(rig.haptics.impulses, c.haptics);
  }
}

TEST(CalyraOrbTest, AChangeMidFadeStartsFromTheBlendedLook) {
  OrbRig rig(CalyraOrb::Disconnected, true);  // still clocks: frames differ only by the look
  rig.orb.setReduceMotion(false);
  rig.orb.setOrbState(CalyraOrb::Warning);
  rig.run(200ms);
  const QImage before = rig.frame();
  rig.orb.setOrbState(CalyraOrb::Error);
  EXPECT_EQ(rig.frame(), before);
  rig.run(720ms);
  EXPECT_EQ(rig.orb.scene().at(rig.orb.mix()), EclipseStyle::forState(CalyraOrbState::error));
}

TEST(CalyraOrbTest, ReduceMotionWhileConnectingStopsTheBeadAndTheTicker) {
  OrbRig rig(CalyraOrb::Connecting);
  rig.run(500ms);
  rig.orb.setReduceMotion(true);
  const double orbit = rig.orb.orbitTime();
  EXPECT_EQ(rig.orb.energy(), 0);
  EXPECT_FALSE(rig.orb.clockRunning());
  EXPECT_FALSE(rig.orb.framesRunning());
  rig.run(500ms);
  EXPECT_EQ(rig.orb.orbitTime(), orbit);
}

TEST(CalyraOrbTest, AReplacedTickerCarriesTheClocksOnForward) {
  OrbRig rig(CalyraOrb::Connecting);
  rig.run(500ms);
  const double orbit = rig.orb.orbitTime();
  const double scene = rig.orb.sceneTime();
  auto owned = std::make_unique<ManualFrameTicker>(rig.scheduler);
  rig.ticker = owned.get();
  rig.orb.setFrameTicker(std::move(owned));
  rig.run(100ms);
  EXPECT_GT(rig.orb.orbitTime(), orbit);
  EXPECT_GT(rig.orb.sceneTime(), scene);
}

TEST(CalyraOrbTest, FollowsTheApplicationsVisibility) {
  OrbRig connecting(CalyraOrb::Connecting);
  connecting.orb.setApplicationVisible(false);
  connecting.run(3000ms);
  EXPECT_TRUE(connecting.orb.clockRunning());
  EXPECT_TRUE(connecting.orb.framesRunning());

  OrbRig connected(CalyraOrb::Connected);
  connected.orb.setApplicationVisible(false);
  connected.run(800ms);
  EXPECT_NEAR(connected.orb.ambient(), 0.5, 0.02);  // breathing fades over 1600 ms
  connected.run(1000ms);
  EXPECT_EQ(connected.orb.ambient(), 0);
  EXPECT_FALSE(connected.orb.clockRunning());
  EXPECT_FALSE(connected.orb.framesRunning());

  connected.orb.setApplicationVisible(true);
  EXPECT_TRUE(connected.orb.clockRunning());
  const double scene = connected.orb.sceneTime();
  connected.run(2000ms);
  EXPECT_GT(connected.orb.sceneTime(), scene);
}

TEST(CalyraOrbTest, DriftingPublishesSceneTimeInThirtiethsOfASecondAtLeast) {
  OrbRig rig(CalyraOrb::Connected);
  std::vector<double> published{rig.orb.sceneTime()};
  for (int i = 0; i < 100; ++i) {
    rig.run(10ms);
    if (rig.orb.sceneTime() != published.back()) published.push_back(rig.orb.sceneTime());
  }
  ASSERT_GT(published.size(), 20u);
  for (std::size_t i = 1; i < published.size(); ++i)
    EXPECT_GE(published[i] - published[i - 1], 1.0 / 30 - 1e-9);
}

TEST(CalyraOrbTest, AsksForFramesAtTheBreathsPaceAndTheFadesPace) {
  OrbRig rig(CalyraOrb::Connected);
  rig.run(100ms);
  // Only breathing: the next frame when the next step of scene time is due.
  EXPECT_GT(rig.ticker->lastRequest(), 0us);
  EXPECT_LE(rig.ticker->lastRequest(), std::chrono::microseconds{33'334});
  // A fade changes every frame.
  rig.orb.setOrbState(CalyraOrb::Warning);
  EXPECT_EQ(rig.ticker->lastRequest(), 0us);
}

// The product's ticker on virtual time, counting its ticks: each one is a
// repaint of the orb and so a frame of its window, which without vertical
// sync (offscreen, no graphics card, a remote desktop) draws whenever asked.
struct CountingTicker final : FrameTicker {
  explicit CountingTicker(VirtualScheduler& scheduler)
      : inner(makeScheduledFrameTicker(scheduler)) {}
  void start(Callback onFrame) override {
    inner->start([this, onFrame = std::move(onFrame)](std::chrono::microseconds e) {
      ++ticks;
      onFrame(e);
    });
  }
  void stop() override { inner->stop(); }
  bool isRunning() const override { return inner->isRunning(); }
  void requestFrame(std::chrono::microseconds after) override { inner->requestFrame(after); }
  std::unique_ptr<FrameTicker> inner;
  int ticks = 0;
};

TEST(CalyraOrbTest, TheBreathingOrbAsksForAboutThirtyFramesASecond) {
  VirtualScheduler scheduler;
  EclipseProgramLoader loader{&noAsset};
  CalyraOrb orb;
  orb.setProgramLoader(loader);
  orb.setApplicationVisible(true);
  auto owned = std::make_unique<CountingTicker>(scheduler);
  CountingTicker& ticker = *owned;
  orb.setFrameTicker(std::move(owned));
  const auto framesOver = [&](std::chrono::milliseconds span) {
    const int before = ticker.ticks;
    scheduler.advance(span);
    return ticker.ticks - before;
  };
  orb.setOrbState(CalyraOrb::Connecting);
  orb.show();
  // The orbit moves on every frame: at most a display's refresh rate.
  EXPECT_LE(framesOver(2000ms), 2 * 60);
  // The cross-fade into connected: the same.
  orb.setOrbState(CalyraOrb::Connected);
  EXPECT_LE(framesOver(1400ms), 84);
  framesOver(600ms);  // the bead's energy dies down
  // Breathing alone: one frame per step of scene time, and the scene keeps
  // the pace of real time.
  const double scene = orb.sceneTime();
  const int frames = framesOver(10'000ms);
  EXPECT_LE(frames, 10 * 30);
  EXPECT_GE(frames, 10 * 25);
  EXPECT_NEAR(orb.sceneTime() - scene, 10.0, 0.1);
  // Disconnected and at rest: none at all.
  orb.setOrbState(CalyraOrb::Disconnected);
  framesOver(3000ms);
  EXPECT_FALSE(orb.framesRunning());
  EXPECT_EQ(framesOver(5000ms), 0);
}

// Frame by frame through one whole breath (6.5 s of scene time), the orb
// on screen is the eclipse painted step by step for the same clocks: the
// breath keeps its period and its easing however the frame is drawn.
TEST(CalyraOrbTest, EveryFrameOfABreathLooksAsPaintedStepByStep) {
  OrbRig rig(CalyraOrb::Connected);
  const bool light = !CalyraTheme::instance().tokens().isDark();
  EclipseResources stepByStep;
  stepByStep.setLayerImages(false);
  const double start = rig.orb.sceneTime();
  int compared = 0;
  double lastScene = -1;
  while (rig.orb.sceneTime() - start < 6.5) {
    rig.run(16ms);
    if (rig.orb.sceneTime() == lastScene) continue;
    lastScene = rig.orb.sceneTime();
    if (++compared % 8 != 1) continue;  // a picture every quarter second or so
    QImage reference(120, 120, QImage::Format_ARGB32_Premultiplied);
    reference.fill(Qt::transparent);
    QPainter p(&reference);
    paintEclipse(p, QSizeF(120, 120), stepByStep, rig.orb.scene(), rig.orb.frame(), light);
    p.end();
    const QImage shown = rig.frame();
    int largest = 0, apart = 0;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 120; ++x) {
        const QRgb a = shown.pixel(x, y), b = reference.pixel(x, y);
        const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
        largest = std::max(largest, d);
        apart += d > 5;
      }
    // A few pixels of the hairline ring apart (see the eclipse's picture
    // tests), nothing else.
    ASSERT_LE(largest, 40) << "at scene time " << rig.orb.sceneTime();
    ASSERT_LE(apart, 20) << "at scene time " << rig.orb.sceneTime();
  }
  // A new look at every step of scene time: with frames every 16 ms, one
  // in three, and never more than thirty a second.
  EXPECT_GE(compared, 6.5 * 20);
  EXPECT_LE(compared, 6.5 * 30);
}

TEST(CalyraOrbTest, WithoutATapActionTheOrbIsInert) {
  QJSEngine engine;
  int taps = 0;
  engine.globalObject().setProperty(QStringLiteral("tapped"),
                                    engine.newQObject(new QObject(&engine)));
  for (const bool withTap : {false, true}) {
    SCOPED_TRACE(withTap);
    QQuickWindow window;
    window.resize(200, 200);
    OrbRig rig(CalyraOrb::Disconnected);
    if (withTap) {
      QJSValue action =
          engine.evaluate(QStringLiteral("(function () { tapped.objectName += 'x'; })"));
      rig.orb.setTapAction(action);
    }
    rig.orb.setAutofocus(true);
    rig.orb.setParentItem(window.contentItem());
    window.show();
    rig.orb.show();
    EXPECT_EQ(rig.orb.activeFocusOnTab(), withTap);
    EXPECT_EQ(rig.orb.acceptHoverEvents(), withTap);
    EXPECT_EQ(rig.orb.acceptedMouseButtons() == Qt::NoButton, !withTap);
    // Elsewhere first: a press moves the keyboard focus to an orb that acts.
    QQuickItem elsewhere(window.contentItem());
    elsewhere.forceActiveFocus();
    QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(60, 60));
    EXPECT_EQ(rig.orb.hasActiveFocus(), withTap);
    EXPECT_EQ(rig.orb.scale(), withTap ? 0.97 : 1.0);
    QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(60, 60));
    EXPECT_EQ(rig.orb.scale(), 1.0);
    const QString marks =
        engine.globalObject().property(QStringLiteral("tapped")).toQObject()->objectName();
    taps = int(marks.size());
    EXPECT_EQ(taps, withTap ? 1 : 0);
    EXPECT_EQ(rig.haptics.impulses.size(), withTap ? 1u : 0u);
  }
  // Autofocus takes the focus when the orb is shown, and only with a tap action.
  for (const bool withTap : {false, true}) {
    SCOPED_TRACE(withTap);
    QQuickWindow window;
    EclipseProgramLoader loader{&noAsset};
    CalyraOrb orb;
    orb.setProgramLoader(loader);
    orb.setAutofocus(true);
    if (withTap) orb.setTapAction(engine.evaluate(QStringLiteral("(function () {})")));
    orb.setParentItem(window.contentItem());
    orb.show();
    EXPECT_EQ(orb.hasFocus(), withTap);
  }
}

TEST(CalyraOrbTest, TheProgramIsLookedUpOnceUnderBothKeys) {
  std::vector<QString> asked;
  EclipseProgramLoader loader([&](const QString& key) -> std::optional<QByteArray> {
    asked.push_back(key);
    return std::nullopt;
  });
  for (int i = 0; i < 2; ++i) {
    CalyraOrb orb;
    orb.setProgramLoader(loader);
    orb.show();
    EXPECT_FALSE(orb.hasProgram());
  }
  EXPECT_EQ(asked,
            (std::vector<QString>{QStringLiteral("packages/quellmark_ui_kit/shaders/eclipse.frag"),
                                  QStringLiteral("shaders/eclipse.frag")}));
  // The first key that loads wins.
  int calls = 0;
  EclipseProgramLoader found([&](const QString& key) -> std::optional<QByteArray> {
    ++calls;
    if (key.startsWith(QStringLiteral("packages/"))) return QByteArray("program");
    return std::nullopt;
  });
  EXPECT_EQ(found.load(), QByteArray("program"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qm::client::ui_kit
