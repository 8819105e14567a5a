// The eclipse's resources: the geometry and the light of its cached paints.

#include <QConicalGradient>
#include <QLinearGradient>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "client/ui_kit/widgets/eclipse_drawing.hpp"

namespace qm::client::ui_kit {

namespace eclipse_detail {
namespace {

// The result lies in [0, 1) for negative input too, as floor() rounds down: -0.25 gives 0.75.
// rayHash() needs that, since its sine is negative half of the time.
double fract(double x) {
  return x - std::floor(x);
}

// A repeatable pseudo-random number in [0, 1) that depends on x alone, so there is no generator
// state and the order of calls does not matter.
double rayHash(double x) {
  return fract(std::sin(12.9898 * x) * 43758.5453);
}

struct Stop {
  double at;
  QColor color;
};

QRadialGradient radial(QPointF centre, double radius, std::initializer_list<Stop> stops) {
  QRadialGradient g(centre, radius);
  // Stops are fractions of the radius. Qt ignores a position outside 0 to 1, so one that a sum
  // pushes past the end is clamped instead of lost.
  for (const Stop& s : stops) g.setColorAt(std::clamp(s.at, 0.0, 1.0), s.color);
  return g;
}

// Sweeps run clockwise on screen from angle 0; the conical gradient runs
// anticlockwise, so each stop goes to the mirrored fraction.
QConicalGradient clockwiseSweep(std::initializer_list<Stop> stops) {
  QConicalGradient g(QPointF(0, 0), 0);
  // A stop at 0.25, a quarter turn clockwise and so at the bottom of the screen, is stored at
  // 0.75.
  for (const Stop& s : stops) g.setColorAt(1.0 - s.at, s.color);
  return g;
}

QPointF polar(double distance, double angle) {
  // With y growing downwards, a growing angle turns clockwise on screen.
  return {distance * std::cos(angle), distance * std::sin(angle)};
}

// n thin triangles from just inside the disc's edge outwards, from a fixed
// seed so every run draws the same corona.
QPainterPath rays(int n, double seed, double s, double halfWidth, double longest, double shortest) {
  const double r = 0.33 * s;
  QPainterPath path;
  for (int i = 0; i < n; ++i) {
    // Three draws for each ray, for its place, length and width. The strides 1, 7 and 13 keep them
    // from moving together from ray to ray.
    const double u1 = rayHash(seed + i);
    const double u2 = rayHash(seed + 7.0 * i + 1);
    const double u3 = rayHash(seed + 13.0 * i + 2);
    // Each ray stays in the first half of its own slot of 2 pi / n, so neighbours are at least
    // half a slot apart and never swap places.
    const double theta = 2 * kPi * (i + 0.5 * u1) / n;
    const double psi = (0.6 + 0.4 * u3) * halfWidth;
    // The cosine factor runs from 0.56 to 1, which stretches the corona along one axis. It never
    // exceeds 1, so no tip passes r + longest * s.
    const double tip =
        r + s * (shortest + u2 * (longest - shortest)) * (0.78 + 0.22 * std::cos(2 * theta - 1));
    path.moveTo(polar(0.97 * r, theta - psi));
    path.lineTo(polar(tip, theta));
    path.lineTo(polar(0.97 * r, theta + psi));
    path.closeSubpath();
  }
  return path;
}

// The three corners of each closed triangle of a ray path.
std::vector<QPointF> cornersOf(const QPainterPath& path) {
  // A triangle is four path elements: a move, two lines and the line closeSubpath() adds back to
  // the start. The fourth repeats the first corner and is dropped, so 64 rays give 256 elements
  // and 192 points. A change to the shape drawn by rays() must be matched here.
  std::vector<QPointF> corners;
  corners.reserve(static_cast<std::size_t>(path.elementCount() / 4 * 3));
  for (int i = 0; i + 3 < path.elementCount(); i += 4)
    for (int k = 0; k < 3; ++k) corners.emplace_back(path.elementAt(i + k));
  return corners;
}

}  // namespace
}  // namespace eclipse_detail

// Rebuilds only what changed: a new colour costs only the light, a new size costs both. Geometry
// goes first because it replaces whole paints, while buildLight() fills in brushes and keeps the
// widths set there.
void EclipseResources::prepare(const QColor& color, double size) {
  if (!size_ || *size_ != size) {
    size_ = size;
    // The light's gradients are measured in the old size, so forgetting the colour forces them to
    // be rebuilt even when the colour stays the same.
    color_.reset();
    buildGeometry(size);
  }
  if (!color_ || *color_ != color.rgba()) {
    color_ = color.rgba();
    buildLight(color, size);
  }
}

void EclipseResources::buildGeometry(double s) {
  using namespace eclipse_detail;
  ++geometryBuilds_;
  const double r = 0.33 * s;
  const QColor white(Qt::white);
  // The light centre sits 0.3 r above the middle. The disc's lowest point is 1.3 r away from it,
  // past the gradient's end at 1.25 r, and takes the last colour.
  paints_[disc] = {
      radial(QPointF(0, -0.3 * r), 1.25 * r,
             {{0, QColor(0xFF181B23)}, {0.55, QColor(0xFF0A0B10)}, {1, QColor(0xFF030406)}}),
      0, false, false};
  paints_[sky] = {
      radial(QPointF(0, -0.25 * r), 0.5 * s,
             {{0, QColor(0xFF141924)}, {0.6, QColor(0xFF0B0D12)}, {1, QColor(0xFF07080C)}}),
      0, false, false};
  // fromRgba() keeps the alpha 0x1F; the plain QColor constructor used above would ignore it and
  // give an opaque colour.
  paints_[skyEdge] = {QBrush(QColor::fromRgba(0x1F0B0D12)), 1, false, false};
  // The first and last stops are equal, so the sweep closes without a seam. Its brightest point,
  // 0.625, is 225 degrees clockwise: the upper left.
  paints_[rim] = {clockwiseSweep({{0, withAlpha(white, 0.07)},
                                  {0.25, withAlpha(white, 0.03)},
                                  {0.5, withAlpha(white, 0.1)},
                                  {0.625, withAlpha(white, 0.3)},
                                  {0.75, withAlpha(white, 0.2)},
                                  {1, withAlpha(white, 0.07)}}),
                  std::max(0.004 * s, 1.0), false, false};
  paints_[limb].width = 0.009 * s;
  paints_[limb].additive = true;
  // The floor of 1 takes over below a size of about 182. Only the fields are set, as the brush
  // comes from buildLight().
  paints_[ring].width = std::max(0.0055 * s, 1.0);
  paints_[ring].additive = true;
  paints_[brokenLimb] = {QBrush(), 0.013 * s, false, true};
  paints_[orbitTrack].width = 0.014 * s;
  paints_[orbitTrack].additive = true;
  paints_[alert] = {QBrush(), 0.02 * s, false, true};

  // The longest possible long ray ends at 0.33 s + 0.17 s = 0.5 s, exactly half the size.
  brightRays = rays(64, 0, s, 0.012, 0.12, 0.03);
  faintRays = rays(40, 101, s, 0.008, 0.16, 0.07);
  longRays = rays(11, 211, s, 0.05, 0.17, 0.1);
  brightRayCorners = cornersOf(brightRays);
  faintRayCorners = cornersOf(faintRays);
  longRayCorners = cornersOf(longRays);
  // Arcs are appended, so without a fresh path the dashes of the previous size would remain.
  brokenLimbPath = QPainterPath();
  // Half the limb's width of 0.009 s inside the disc, so a stroke that wide ends exactly at the
  // disc's edge.
  const double lr = r - 0.0045 * s;
  const QRectF circle(-lr, -lr, 2 * lr, 2 * lr);
  for (int i = 0; i < 36; ++i) {
    // The path's angles run anticlockwise; ours run clockwise.
    brokenLimbPath.arcMoveTo(circle, -i * 10.0);
    // A dash of 1.2 degrees every 10. Without the move before it, arcTo() would join the dashes
    // with lines.
    brokenLimbPath.arcTo(circle, -i * 10.0, -1.2);
  }
}

void EclipseResources::buildLight(const QColor& c, double s) {
  using namespace eclipse_detail;
  ++lightBuilds_;
  const double R = 0.5 * s;
  const double r = 0.33 * s;
  // The disc's edge as a fraction of R: 0.33 s / 0.5 s. Stops written as q plus something
  // therefore count outwards from the edge.
  const double q = 0.66;
  const QColor white(Qt::white);
  const QColor h = blend(c, white, 0.62);
  const QColor k = blend(c, QColor(0xFF3B6CFF), 0.45);
  // Leaves the width alone, so only paints that are to be additive may go through here.
  auto add = [this](PaintId id, const QGradient& g) {
    paints_[id].brush = QBrush(g);
    paints_[id].additive = true;
  };
  add(outerGlow, radial({0, 0}, R,
                        {{0, withAlpha(c, 0.9)},
                         {q, withAlpha(c, 0.9)},
                         {q + 0.04, withAlpha(c, 0.46)},
                         {q + 0.1, withAlpha(c, 0.2)},
                         {q + 0.18, withAlpha(k, 0.085)},
                         {q + 0.27, withAlpha(k, 0.03)},
                         {0.99, withAlpha(k, 0)}}));
  add(halo, radial({0, 0}, R,
                   {{0, h},
                    {q, h},
                    {q + 0.025, withAlpha(h, 0.42)},
                    {q + 0.07, withAlpha(c, 0.12)},
                    {kHaloEnd, withAlpha(c, 0)}}));
  add(ray, radial({0, 0}, R,
                  {{0, withAlpha(h, 0.95)},
                   {q, withAlpha(h, 0.95)},
                   {q + 0.1, withAlpha(c, 0.4)},
                   {0.96, withAlpha(c, 0)}}));
  add(longRay, radial({0, 0}, R,
                      {{0, withAlpha(c, 0.7)},
                       {q, withAlpha(c, 0.7)},
                       {q + 0.16, withAlpha(k, 0.22)},
                       {1, withAlpha(k, 0)}}));
  // Measured against r, not R: clear up to 0.76 of the disc's radius, then rising to the edge.
  paints_[innerGlow] = {
      QBrush(radial({0, 0}, r,
                    {{0, withAlpha(c, 0)}, {0.76, withAlpha(c, 0)}, {1, withAlpha(c, 0.34)}})),
      0, false, false};
  paints_[ring].brush = QBrush(clockwiseSweep({{0, withAlpha(h, 0.95)},
                                               {0.14, withAlpha(c, 0.55)},
                                               {0.32, withAlpha(c, 0.16)},
                                               {0.5, withAlpha(c, 0.08)},
                                               {0.68, withAlpha(c, 0.16)},
                                               {0.86, withAlpha(c, 0.55)},
                                               {1, withAlpha(h, 0.95)}}));
  // Clear for half a turn, then brighter up to angle 0, where it breaks off sharply: a tail behind
  // a bright head.
  paints_[orbitTrack].brush = QBrush(clockwiseSweep(
      {{0, withAlpha(c, 0)}, {0.5, withAlpha(c, 0)}, {0.95, withAlpha(c, 0.9)}, {1, h}}));
  // The same sweeps turned back to run clockwise, for composing.
  const auto clockwise = [](const QBrush& brush) {
    // stops() is in ascending order and mirroring reverses it, so prepending restores it. The
    // brush must already hold a gradient, or gradient() is null.
    QGradientStops out;
    for (const QGradientStop& stop : brush.gradient()->stops())
      out.prepend({1 - stop.first, stop.second});
    return out;
  };
  ringSweep = clockwise(paints_[ring].brush);
  orbitSweep = clockwise(paints_[orbitTrack].brush);
  add(bead, radial({r, 0}, 0.075 * s,
                   {{0, white},
                    {0.14, withAlpha(h, 0.9)},
                    {0.4, withAlpha(c, 0.35)},
                    {1, withAlpha(c, 0)}}));
  add(flare, radial({0, 0}, 0.11 * s,
                    {{0, white},
                     {0.08, white},
                     {0.2, withAlpha(h, 0.75)},
                     {0.5, withAlpha(c, 0.22)},
                     {1, withAlpha(c, 0)}}));
  QLinearGradient horizontal(-0.24 * s, 0, 0.24 * s, 0);
  for (const Stop& st : {Stop{0, withAlpha(c, 0)}, Stop{0.4, withAlpha(h, 0.85)}, Stop{0.5, white},
                         Stop{0.6, withAlpha(h, 0.85)}, Stop{1, withAlpha(c, 0)}})
    horizontal.setColorAt(st.at, st.color);
  add(horizontalStreak, horizontal);
  // The half length is 0.62 of the horizontal streak's 0.24 s.
  QLinearGradient vertical(0, -0.1488 * s, 0, 0.1488 * s);
  for (const Stop& st : {Stop{0, withAlpha(c, 0)}, Stop{0.38, withAlpha(h, 0.7)}, Stop{0.5, white},
                         Stop{0.62, withAlpha(h, 0.7)}, Stop{1, withAlpha(c, 0)}})
    vertical.setColorAt(st.at, st.color);
  add(verticalStreak, vertical);
}

}  // namespace qm::client::ui_kit
