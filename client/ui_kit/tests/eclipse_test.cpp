// The canvas eclipse: its cached resources, its levels and what it paints.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "client/ui_kit/widgets/calyra_eclipse.hpp"

namespace qm::client::ui_kit {
namespace {

QImage render(const EclipseScene& scene, double side, bool sky, EclipseResources& res,
              const EclipseFrame& frame = {}) {
  const int px = static_cast<int>(side);
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  paintEclipse(p, QSizeF(side, side), res, scene, frame, sky);
  return image;
}

EclipseScene still(CalyraOrbState state) {
  const EclipseStyle s = EclipseStyle::forState(state);
  return {s, s, false};
}

TEST(EclipseResourcesTest, RebuildsOnlyOnASizeOrColourChangeGeometryFirst) {
  EclipseResources res;
  const QColor a(0xFF4ECDC4), b(0xFFF2B85B);
  res.prepare(a, 100);
  EXPECT_EQ(res.geometryBuilds(), 1);
  EXPECT_EQ(res.lightBuilds(), 1);
  res.prepare(a, 100);
  EXPECT_EQ(res.geometryBuilds(), 1);
  EXPECT_EQ(res.lightBuilds(), 1);
  res.prepare(b, 100);
  EXPECT_EQ(res.geometryBuilds(), 1);
  EXPECT_EQ(res.lightBuilds(), 2);
  // A new size forgets the colour, so the light follows the geometry.
  res.prepare(b, 120);
  EXPECT_EQ(res.geometryBuilds(), 2);
  EXPECT_EQ(res.lightBuilds(), 3);
  // Painting the same frame twice builds nothing.
  EclipseResources painted;
  render(still(CalyraOrbState::connected), 80, false, painted);
  render(still(CalyraOrbState::connected), 80, false, painted);
  EXPECT_EQ(painted.geometryBuilds(), 1);
  EXPECT_EQ(painted.lightBuilds(), 1);
}

TEST(EclipseResourcesTest, ThinLinesStayAtLeastOnePixelAtSmallSizes) {
  EclipseResources res;
  res.prepare(Qt::white, 24);
  EXPECT_EQ(res.paint(EclipseResources::rim).width, 1.0);
  EXPECT_EQ(res.paint(EclipseResources::ring).width, 1.0);
  res.prepare(Qt::white, 1000);
  EXPECT_DOUBLE_EQ(res.paint(EclipseResources::rim).width, 4.0);
  EXPECT_DOUBLE_EQ(res.paint(EclipseResources::ring).width, 5.5);
}

TEST(EclipseResourcesTest, RaysAreTheSameOnEveryBuildAndTheBrokenLimbHas36Dashes) {
  EclipseResources one, two;
  one.prepare(Qt::white, 200);
  two.prepare(Qt::red, 200);
  EXPECT_EQ(one.brightRays, two.brightRays);
  EXPECT_EQ(one.brightRays.elementCount(), 64 * 4);
  EXPECT_EQ(one.faintRays.elementCount(), 40 * 4);
  EXPECT_EQ(one.longRays.elementCount(), 11 * 4);
  // Each dash starts with its own move.
  int moves = 0;
  for (int i = 0; i < one.brokenLimbPath.elementCount(); ++i)
    moves += one.brokenLimbPath.elementAt(i).isMoveTo();
  EXPECT_EQ(moves, 36);
  // Every ray tip lies outside the disc and within the light.
  const QRectF bounds = one.brightRays.boundingRect();
  EXPECT_LE(bounds.width(), 200.0);
  EXPECT_GT(bounds.width(), 2 * 0.33 * 200);
}

// The largest difference between two pixels in any premultiplied channel.
int channelDistance(QRgb p, QRgb q) {
  return std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                   std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
}

// How many pixels differ by more than `levels` in some premultiplied channel.
int pixelsApart(const QImage& a, const QImage& b, int levels) {
  int count = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      count += channelDistance(reinterpret_cast<const QRgb*>(a.constScanLine(y))[x],
                               reinterpret_cast<const QRgb*>(b.constScanLine(y))[x]) > levels;
  return count;
}

// The largest difference of any premultiplied channel of any pixel.
int largestDifference(const QImage& a, const QImage& b) {
  int largest = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      largest =
          std::max(largest, channelDistance(reinterpret_cast<const QRgb*>(a.constScanLine(y))[x],
                                            reinterpret_cast<const QRgb*>(b.constScanLine(y))[x]));
  return largest;
}

// A frame of `side` drawn on an image of pixel ratio `ratio`, moved by
// `shift` (logical pixels), with room for the shift around it.
QImage renderPlaced(EclipseResources& res, const EclipseScene& scene, const EclipseFrame& frame,
                    bool sky, double side, double ratio, QPointF shift) {
  const int px = static_cast<int>(std::ceil((side + 3) * ratio));
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.translate(shift);
  paintEclipse(p, QSizeF(side, side), res, scene, frame, sky);
  return image;
}

// Frames that cannot be composed (a mark, a broken limb, a cross-fade) are
// painted, the parts that hold still copied from images.
TEST(EclipseRenderTest, LayerImagesPaintWhatDirectPaintingPaints) {
  struct Case {
    EclipseScene scene;
    double mix;
    bool sky;
    double side, ratio;
    QPointF shift;
  };
  const EclipseScene fadingIn{EclipseStyle::forState(CalyraOrbState::connecting),
                              EclipseStyle::forState(CalyraOrbState::connected), false};
  const EclipseScene startingOut{EclipseStyle::forState(CalyraOrbState::disconnected),
                                 EclipseStyle::forState(CalyraOrbState::connecting), false};
  for (const Case& c : {Case{fadingIn, 0.5, true, 120, 2, {0, 0}},
                        Case{still(CalyraOrbState::error), 1, false, 90, 1.5, {0.3, 0.7}},
                        Case{startingOut, 0.3, false, 24, 1, {2, 0}},
                        Case{still(CalyraOrbState::warning), 1, true, 60, 1.25, {0.5, 0.25}}}) {
    SCOPED_TRACE(::testing::Message() << c.side << " x" << c.ratio);
    EclipseFrame frame;
    frame.orbitTime = 0.4;
    frame.mix = c.mix;
    auto paint = [&](EclipseResources& res) {
      return renderPlaced(res, c.scene, frame, c.sky, c.side, c.ratio, c.shift);
    };
    EclipseResources direct, layered;
    direct.setLayerImages(false);
    const QImage reference = paint(direct);
    EXPECT_EQ(direct.layerImageBuilds(), 0);
    const QImage first = paint(layered);
    const int builds = layered.layerImageBuilds();
    EXPECT_GE(builds, 2);  // at least the disc and its rim
    EXPECT_EQ(layered.composedFrames(), 0);
    EXPECT_LE(largestDifference(first, reference), 3);
    // The next frame copies the same images.
    EXPECT_EQ(paint(layered), first);
    EXPECT_EQ(layered.layerImageBuilds(), builds);
  }
}

// A moving frame composed pixel by pixel against the same frame painted
// step by step: connecting (the bead, the turning ring and rays), connected
// and breathing (the scaled glow, the beacon), at rest, in both themes, at
// several pixel ratios and sub-pixel placements.
TEST(EclipseRenderTest, ComposedFramesPaintWhatPaintingPaints) {
  struct Case {
    CalyraOrbState state;
    bool sky;
    double side, ratio;
    QPointF shift;
    EclipseFrame frame;
  };
  const EclipseFrame orbiting{0, 3.7, 0, 1, 2.9};
  const EclipseFrame breathing{1, 5.1, 0.4, 1, 0};
  const EclipseFrame exhaling{1, 1.2 + 6.5 / 2, 0, 1, 0};
  // One orb's resources carried through every case: what it keeps from one
  // size, pixel ratio or placement must not leak into the next.
  EclipseResources travelling;
  for (const Case& c : {Case{CalyraOrbState::connecting, false, 236, 2, {0, 0}, orbiting},
                        Case{CalyraOrbState::connecting, true, 236, 1, {0.5, 0.25}, orbiting},
                        Case{CalyraOrbState::connected, false, 236, 1, {0, 0}, breathing},
                        Case{CalyraOrbState::connected, true, 120, 1.5, {0.3, 0.7}, exhaling},
                        Case{CalyraOrbState::connected, false, 236, 2, {0.25, 0}, exhaling},
                        Case{CalyraOrbState::connected, true, 120, 2, {0, 0}, {}},
                        Case{CalyraOrbState::connected, true, 120, 1, {0, 0}, {1, 0, 0, 1, 0}},
                        Case{CalyraOrbState::connecting, false, 24, 1, {2, 0}, {0, 0, 0, 1, 0.4}},
                        Case{CalyraOrbState::disconnected, false, 90, 1.25, {0, 0}, {}},
                        // So small that the glow reaches pixels the disc only
                        // partly covers, at its very centre.
                        Case{CalyraOrbState::connected, false, 3, 1, {0, 0}, {}},
                        Case{CalyraOrbState::connected, false, 2, 1.5, {0, 0}, breathing}}) {
    SCOPED_TRACE(::testing::Message() << int(c.state) << " at " << c.side << " x" << c.ratio);
    auto paint = [&](EclipseResources& res) {
      return renderPlaced(res, still(c.state), c.frame, c.sky, c.side, c.ratio, c.shift);
    };
    EclipseResources painted, composed;
    painted.setLayerImages(false);
    const QImage reference = paint(painted);
    const QImage first = paint(composed);
    EXPECT_EQ(painted.composedFrames(), 0);
    EXPECT_EQ(composed.composedFrames(), 1);
    // A hairline ring (one device pixel wide) is the exception: the painter
    // draws it segment by segment and lights the pixels where two meet a
    // little more: at most twenty pixels on the ring, by tens of levels.
    EXPECT_LE(largestDifference(first, reference), 40);
    EXPECT_LE(pixelsApart(first, reference, 5), 20);
    // The next frame reuses every image and list and composes the same.
    const int builds = composed.layerImageBuilds();
    EXPECT_EQ(paint(composed), first);
    EXPECT_EQ(composed.layerImageBuilds(), builds);
    EXPECT_EQ(paint(travelling), first);
  }
}

TEST(EclipseRenderTest, StatesDrawTheirMarksRimAndSky) {
  const int side = 200;
  const QPoint centre(side / 2, side / 2);
  // The exclamation stroke passes through the centre's upper half.
  const QPoint markPixel(side / 2, side / 2 - 7);
  // A point on the lit rim between two dashes (dash i covers 10i..10i+1.2 degrees).
  const double lr = 0.33 * side - 0.0045 * side;
  const double gap = 5.0 * M_PI / 180;
  const QPoint gapPixel(int(std::lround(side / 2 + lr * std::cos(gap))),
                        int(std::lround(side / 2 + lr * std::sin(gap))));
  struct Case {
    CalyraOrbState state;
    bool mark;
    bool rimGap;
  };
  for (const Case& c :
       {Case{CalyraOrbState::error, true, true}, Case{CalyraOrbState::warning, true, false},
        Case{CalyraOrbState::connected, false, false}}) {
    SCOPED_TRACE(int(c.state));
    EclipseResources res;
    const QImage image = render(still(c.state), side, false, res);
    const QColor mark = image.pixelColor(markPixel);
    EXPECT_EQ(mark.red() > 200 && mark.green() > 200 && mark.blue() > 200, c.mark);
    const QColor rim = image.pixelColor(gapPixel);
    const int litness = std::max({rim.red(), rim.green(), rim.blue()});
    if (c.rimGap)
      EXPECT_LT(litness, 60);
    else
      EXPECT_GT(litness, 90);
    (void)centre;
  }
  // The sky disc only in light: the corner of the light's square stays
  // empty, a point just inside its edge is dark sky.
  EclipseResources dark, light;
  const QImage d = render(still(CalyraOrbState::disconnected), side, false, dark);
  const QImage l = render(still(CalyraOrbState::disconnected), side, true, light);
  const QPoint nearEdge(side / 2, 2);
  EXPECT_LT(d.pixelColor(nearEdge).alpha(), 20);
  EXPECT_EQ(l.pixelColor(nearEdge).alpha(), 255);
  EXPECT_EQ(l.pixelColor(0, 0).alpha(), 0);
}

TEST(CalyraEclipseTest, TheStillConnectedEclipseGlowsAtOneAndFlaresAtPointEightyTwo) {
  const EclipseLevels levels = eclipseLevels(CalyraEclipse::stillScene(), EclipseFrame{});
  EXPECT_EQ(levels.glow, 1.0);
  EXPECT_DOUBLE_EQ(levels.flare, 0.82);
  EXPECT_EQ(levels.burst, 0.0);
  CalyraEclipse eclipse;
  eclipse.setSize(120);
  eclipse.setWidth(120);
  eclipse.setHeight(120);
  QImage image(120, 120, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  eclipse.paint(&p);
  p.end();
  // The beacon at the top of the disc is near white; the disc's middle is dark.
  const QColor beacon = image.pixelColor(60, int(60 - 0.985 * 0.33 * 120));
  EXPECT_GT(std::min({beacon.red(), beacon.green(), beacon.blue()}), 200);
  EXPECT_LT(image.pixelColor(60, 75).lightness(), 60);
  EXPECT_EQ(eclipse.resources().geometryBuilds(), 1);
}

TEST(EclipseSceneTest, RetargetStartsFromTheBlendedLook) {
  EclipseScene scene = still(CalyraOrbState::disconnected);
  scene.retarget(EclipseStyle::forState(CalyraOrbState::connected), true, 1);
  const EclipseStyle mid = scene.at(0.3);
  scene.retarget(EclipseStyle::forState(CalyraOrbState::error), false, 0.3);
  EXPECT_EQ(scene.at(0), mid);
  EXPECT_EQ(scene.at(1), EclipseStyle::forState(CalyraOrbState::error));
  // The burst peaks near 0.9 around m = 0.28 and ends at 0.
  EclipseScene armed = scene;
  armed.burstArmed = true;
  EclipseFrame f;
  f.mix = 0.28;
  EXPECT_NEAR(eclipseLevels(armed, f).burst, 0.9, 0.02);
  f.mix = 1;
  EXPECT_NEAR(eclipseLevels(armed, f).burst, 0.0, 1e-12);
}

}  // namespace
}  // namespace qm::client::ui_kit
