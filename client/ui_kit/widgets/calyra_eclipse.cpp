#include "client/ui_kit/widgets/calyra_eclipse.hpp"

#include <QConicalGradient>
#include <QEasingCurve>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QTransform>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

#include "client/ui_kit/theme/calyra_color_tokens.hpp"

namespace qm::client::ui_kit {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kOrbitSeconds = 1.4;
constexpr double kBreathSeconds = 6.5;
constexpr double kGatherSeconds = 2.8;
// Where the halo's gradient reaches its last, transparent stop (q + 0.14).
constexpr double kHaloEnd = 0.66 + 0.14;
// Rows of one image draw into the window: a blend of more than about 95 rows
// the raster engine splits among its thread pool's threads.
constexpr int kRowsPerBand = 64;

QColor blend(const QColor& a, const QColor& b, double t) {
  auto mix = [t](double x, double y) { return x + (y - x) * t; };
  QColor out;
  out.setRgbF(static_cast<float>(mix(a.redF(), b.redF())),
              static_cast<float>(mix(a.greenF(), b.greenF())),
              static_cast<float>(mix(a.blueF(), b.blueF())),
              static_cast<float>(mix(a.alphaF(), b.alphaF())));
  return out;
}

QColor withAlpha(QColor c, double a) {
  c.setAlphaF(static_cast<float>(std::clamp(a, 0.0, 1.0)));
  return c;
}

double deg(double radians) {
  return radians * 180.0 / kPi;
}

double fract(double x) {
  return x - std::floor(x);
}

double rayHash(double x) {
  return fract(std::sin(12.9898 * x) * 43758.5453);
}

struct Stop {
  double at;
  QColor color;
};

QRadialGradient radial(QPointF centre, double radius, std::initializer_list<Stop> stops) {
  QRadialGradient g(centre, radius);
  for (const Stop& s : stops) g.setColorAt(std::clamp(s.at, 0.0, 1.0), s.color);
  return g;
}

// Sweeps run clockwise on screen from angle 0; the conical gradient runs
// anticlockwise, so each stop goes to the mirrored fraction.
QConicalGradient clockwiseSweep(std::initializer_list<Stop> stops) {
  QConicalGradient g(QPointF(0, 0), 0);
  for (const Stop& s : stops) g.setColorAt(1.0 - s.at, s.color);
  return g;
}

QPointF polar(double distance, double angle) {
  return {distance * std::cos(angle), distance * std::sin(angle)};
}

// n thin triangles from just inside the disc's edge outwards, from a fixed
// seed so every run draws the same corona.
QPainterPath rays(int n, double seed, double s, double halfWidth, double longest, double shortest) {
  const double r = 0.33 * s;
  QPainterPath path;
  for (int i = 0; i < n; ++i) {
    const double u1 = rayHash(seed + i);
    const double u2 = rayHash(seed + 7.0 * i + 1);
    const double u3 = rayHash(seed + 13.0 * i + 2);
    const double theta = 2 * kPi * (i + 0.5 * u1) / n;
    const double psi = (0.6 + 0.4 * u3) * halfWidth;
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
  std::vector<QPointF> corners;
  corners.reserve(static_cast<std::size_t>(path.elementCount() / 4 * 3));
  for (int i = 0; i + 3 < path.elementCount(); i += 4)
    for (int k = 0; k < 3; ++k) corners.emplace_back(path.elementAt(i + k));
  return corners;
}

const QEasingCurve& easeOutQuint() {
  static const QEasingCurve curve = [] {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0.23, 1.0), QPointF(0.32, 1.0), QPointF(1, 1));
    return c;
  }();
  return curve;
}

}  // namespace

EclipseStyle EclipseStyle::forState(CalyraOrbState state) {
  // The emission colours are the plain dark set's in both themes.
  static const CalyraColorTokens emission = CalyraColorTokens::dark(false);
  using T = CalyraColorTokens;
  switch (state) {
    case CalyraOrbState::disconnected:
      return {emission.color(T::textSecondary), 0.2, 0.12, 0.14, 0.35, 0, 0, 0, 0};
    case CalyraOrbState::connecting:
      return {emission.color(T::accent), 0.42, 0.34, 0.3, 0.55, 0, 1, 0, 0};
    case CalyraOrbState::connected:
      return {emission.color(T::accent), 1, 1, 1, 1, 1, 0, 0, 0};
    case CalyraOrbState::warning:
      return {emission.color(T::warning), 0.5, 0.28, 0.8, 0.5, 0, 0, 0, 1};
    case CalyraOrbState::error:
      return {emission.color(T::danger), 0.16, 0, 0.9, 0.2, 0, 0, 1, 1};
  }
  return {};
}

EclipseStyle EclipseStyle::lerp(const EclipseStyle& a, const EclipseStyle& b, double t) {
  // The ends are exact, so a finished cross-fade shows the state's own look.
  if (t == 0) return a;
  if (t == 1) return b;
  auto mix = [t](double x, double y) { return x + (y - x) * t; };
  return {blend(a.color, b.color, t), mix(a.glow, b.glow),         mix(a.rays, b.rays),
          mix(a.limb, b.limb),        mix(a.ring, b.ring),         mix(a.beacon, b.beacon),
          mix(a.orbit, b.orbit),      mix(a.fracture, b.fracture), mix(a.alert, b.alert)};
}

EclipseStyle EclipseScene::at(double m) const {
  if (m >= 1) return EclipseStyle::lerp(from, to, 1);
  return EclipseStyle::lerp(from, to, easeOutQuint().valueForProgress(std::max(m, 0.0)));
}

void EclipseScene::retarget(const EclipseStyle& style, bool burst, double m) {
  from = at(m);
  to = style;
  burstArmed = burst;
}

EclipseLevels eclipseLevels(const EclipseScene& scene, const EclipseFrame& f) {
  EclipseLevels l;
  l.style = scene.at(f.mix);
  const double m = std::clamp(f.mix, 0.0, 1.0);
  l.burst = scene.burstArmed ? std::sin(kPi * std::pow(m, 0.6)) * (1 - 0.35 * m) : 0;
  l.pulse = f.ambient * std::sin(2 * kPi * f.sceneTime / kBreathSeconds);
  l.gather = l.style.orbit * (0.5 - 0.5 * std::cos(2 * kPi * f.orbitTime / kGatherSeconds));
  l.orbitAngle = 2 * kPi * f.orbitTime / kOrbitSeconds - kPi / 2;
  l.glow = l.style.glow + 0.16 * l.gather + 0.05 * l.pulse + 0.12 * f.hover;
  l.flare = (0.82 + 0.18 * f.ambient * std::sin(2 * kPi * f.sceneTime / 4.2)) * l.style.beacon +
            0.9 * l.burst;
  return l;
}

void EclipseResources::prepare(const QColor& color, double size) {
  if (!size_ || *size_ != size) {
    size_ = size;
    color_.reset();
    buildGeometry(size);
  }
  if (!color_ || *color_ != color.rgba()) {
    color_ = color.rgba();
    buildLight(color, size);
  }
}

void EclipseResources::buildGeometry(double s) {
  ++geometryBuilds_;
  const double r = 0.33 * s;
  const QColor white(Qt::white);
  paints_[disc] = {
      radial(QPointF(0, -0.3 * r), 1.25 * r,
             {{0, QColor(0xFF181B23)}, {0.55, QColor(0xFF0A0B10)}, {1, QColor(0xFF030406)}}),
      0, false, false};
  paints_[sky] = {
      radial(QPointF(0, -0.25 * r), 0.5 * s,
             {{0, QColor(0xFF141924)}, {0.6, QColor(0xFF0B0D12)}, {1, QColor(0xFF07080C)}}),
      0, false, false};
  paints_[skyEdge] = {QBrush(QColor::fromRgba(0x1F0B0D12)), 1, false, false};
  paints_[rim] = {clockwiseSweep({{0, withAlpha(white, 0.07)},
                                  {0.25, withAlpha(white, 0.03)},
                                  {0.5, withAlpha(white, 0.1)},
                                  {0.625, withAlpha(white, 0.3)},
                                  {0.75, withAlpha(white, 0.2)},
                                  {1, withAlpha(white, 0.07)}}),
                  std::max(0.004 * s, 1.0), false, false};
  paints_[limb].width = 0.009 * s;
  paints_[limb].additive = true;
  paints_[ring].width = std::max(0.0055 * s, 1.0);
  paints_[ring].additive = true;
  paints_[brokenLimb] = {QBrush(), 0.013 * s, false, true};
  paints_[orbitTrack].width = 0.014 * s;
  paints_[orbitTrack].additive = true;
  paints_[alert] = {QBrush(), 0.02 * s, false, true};

  brightRays = rays(64, 0, s, 0.012, 0.12, 0.03);
  faintRays = rays(40, 101, s, 0.008, 0.16, 0.07);
  longRays = rays(11, 211, s, 0.05, 0.17, 0.1);
  brightRayCorners = cornersOf(brightRays);
  faintRayCorners = cornersOf(faintRays);
  longRayCorners = cornersOf(longRays);
  brokenLimbPath = QPainterPath();
  const double lr = r - 0.0045 * s;
  const QRectF circle(-lr, -lr, 2 * lr, 2 * lr);
  for (int i = 0; i < 36; ++i) {
    // The path's angles run anticlockwise; ours run clockwise.
    brokenLimbPath.arcMoveTo(circle, -i * 10.0);
    brokenLimbPath.arcTo(circle, -i * 10.0, -1.2);
  }
}

void EclipseResources::buildLight(const QColor& c, double s) {
  ++lightBuilds_;
  const double R = 0.5 * s;
  const double r = 0.33 * s;
  const double q = 0.66;
  const QColor white(Qt::white);
  const QColor h = blend(c, white, 0.62);
  const QColor k = blend(c, QColor(0xFF3B6CFF), 0.45);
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
  paints_[orbitTrack].brush = QBrush(clockwiseSweep(
      {{0, withAlpha(c, 0)}, {0.5, withAlpha(c, 0)}, {0.95, withAlpha(c, 0.9)}, {1, h}}));
  // The same sweeps turned back to run clockwise, for composing.
  const auto clockwise = [](const QBrush& brush) {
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
  QLinearGradient vertical(0, -0.1488 * s, 0, 0.1488 * s);
  for (const Stop& st : {Stop{0, withAlpha(c, 0)}, Stop{0.38, withAlpha(h, 0.7)}, Stop{0.5, white},
                         Stop{0.62, withAlpha(h, 0.7)}, Stop{1, withAlpha(c, 0)}})
    vertical.setColorAt(st.at, st.color);
  add(verticalStreak, vertical);
}

namespace {

void use(QPainter& p, const EclipseResources::Paint& paint, double opacity) {
  p.setCompositionMode(paint.additive ? QPainter::CompositionMode_Plus
                                      : QPainter::CompositionMode_SourceOver);
  p.setOpacity(std::clamp(opacity, 0.0, 1.0));
}

void fillDisc(QPainter& p, const EclipseResources::Paint& paint, QPointF centre, double radius,
              double opacity) {
  use(p, paint, opacity);
  p.setPen(Qt::NoPen);
  p.setBrush(paint.brush);
  p.drawEllipse(centre, radius, radius);
}

// `brush` with its light turned by `angle` radians about the origin.
QBrush turnedBrush(const QBrush& brush, double angle) {
  QBrush turned(brush);
  turned.setTransform(QTransform().rotateRadians(angle));
  return turned;
}

QPen penOf(const EclipseResources::Paint& paint, const QBrush& brush) {
  return QPen(brush, paint.width, Qt::SolidLine, paint.roundCap ? Qt::RoundCap : Qt::FlatCap);
}

void strokeCircle(QPainter& p, const EclipseResources::Paint& paint, const QBrush& brush,
                  double radius, double opacity) {
  use(p, paint, opacity);
  p.setBrush(Qt::NoBrush);
  p.setPen(penOf(paint, brush));
  p.drawEllipse(QPointF(0, 0), radius, radius);
}

void fillTriangles(QPainter& p, const EclipseResources::Paint& paint,
                   const std::vector<QPointF>& corners, double opacity) {
  use(p, paint, opacity);
  p.setPen(Qt::NoPen);
  p.setBrush(paint.brush);
  for (std::size_t i = 0; i + 3 <= corners.size(); i += 3) p.drawPolygon(&corners[i], 3);
}

}  // namespace

namespace {

// Layer images larger than this many device pixels from centre to edge are
// not kept; such a layer is painted directly on every frame.
constexpr int kMaxLayerHalf = 2048;

// Where the painter puts the eclipse's centre on its device. Layer images
// are only kept while the painter moves and scales evenly, so that one
// device pixel of the image lands on one device pixel of the target.
struct Placement {
  double scale = 0;
  int x = 0, y = 0;  // the centre's whole device pixel
  double offsetX = 0, offsetY = 0;
  QTransform toDevice;  // a world transform that draws in device pixels
};

std::optional<Placement> placementOf(const QPainter& p) {
  const QTransform d = p.deviceTransform();
  if (d.type() > QTransform::TxScale || d.m11() != d.m22() || !(d.m11() > 0)) return std::nullopt;
  constexpr double kReach = 1 << 24;
  if (!(std::abs(d.dx()) < kReach && std::abs(d.dy()) < kReach)) return std::nullopt;
  bool invertible = false;
  const QTransform inverse = d.inverted(&invertible);
  if (!invertible) return std::nullopt;
  Placement at;
  at.scale = d.m11();
  const double x = std::floor(d.dx()), y = std::floor(d.dy());
  at.x = static_cast<int>(x);
  at.y = static_cast<int>(y);
  at.offsetX = d.dx() - x;
  at.offsetY = d.dy() - y;
  at.toDevice = inverse * p.worldTransform();
  return at;
}

bool isStateColour(const QColor& c) {
  static const std::array<quint64, 5> colours = [] {
    std::array<quint64, 5> out;
    for (int i = 0; i < 5; ++i)
      out[static_cast<std::size_t>(i)] =
          EclipseStyle::forState(static_cast<CalyraOrbState>(i)).color.rgba64();
    return out;
  }();
  return std::find(colours.begin(), colours.end(), quint64{c.rgba64()}) != colours.end();
}

// The layer's image, drawn by `draw` around the origin at full opacity when
// the layer's look has changed; none when it would be too large.
template <typename Draw>
EclipseResources::Layer* ensureLayer(const Placement& at, EclipseResources& res,
                                     EclipseResources::LayerId id, double size, const QColor& color,
                                     double radius, const Draw& draw,
                                     QImage::Format format = QImage::Format_ARGB32_Premultiplied) {
  const EclipseResources::LayerKey key{size, at.scale, at.offsetX, at.offsetY, color.rgba64()};
  EclipseResources::Layer& layer = res.layer(id);
  if (layer.drawn == key) return &layer;
  const double extent = std::ceil(radius * at.scale) + 2;
  if (!(extent <= kMaxLayerHalf)) return nullptr;
  const int half = static_cast<int>(extent);
  QImage image(2 * half, 2 * half, format);
  if (image.isNull()) return nullptr;
  image.fill(Qt::transparent);
  QPainter ip(&image);
  ip.setRenderHint(QPainter::Antialiasing, true);
  ip.translate(half + at.offsetX, half + at.offsetY);
  ip.scale(at.scale, at.scale);
  draw(ip, 1);
  ip.end();
  layer.image = std::move(image);
  layer.half = half;
  layer.drawn = key;
  res.countLayerImageBuild();
  return &layer;
}

// Paints one layer, drawn by `draw` around the origin at some opacity, from
// its image; without a placement, or when the image cannot be kept,
// directly.
template <typename Draw>
void paintLayer(QPainter& p, const std::optional<Placement>& at, EclipseResources& res,
                EclipseResources::LayerId id, double size, const QColor& color, double radius,
                bool additive, double opacity, const Draw& draw) {
  EclipseResources::Layer* kept =
      at ? ensureLayer(*at, res, id, size, color, radius, draw) : nullptr;
  if (!kept) {
    draw(p, opacity);
    return;
  }
  const EclipseResources::Layer& layer = *kept;
  p.save();
  p.setWorldTransform(at->toDevice);
  p.setCompositionMode(additive ? QPainter::CompositionMode_Plus
                                : QPainter::CompositionMode_SourceOver);
  p.setOpacity(std::clamp(opacity, 0.0, 1.0));
  p.drawImage(QPoint(at->x - layer.half, at->y - layer.half), layer.image);
  p.restore();
}

// The three sets of rays at this frame: how far each has turned and how
// bright it is. Painted and composed frames draw the same ones.
struct RaySet {
  double angle;
  const EclipseResources::Paint& paint;
  const std::vector<QPointF>& corners;
  double opacity;
};

std::array<RaySet, 3> raySets(const EclipseResources& res, const EclipseLevels& lv,
                              const EclipseFrame& frame) {
  using R = EclipseResources;
  const double t = frame.sceneTime;
  const double rho = lv.style.rays * (1 + 0.35 * lv.burst) + 0.072 * frame.hover;
  const double kappa = 0.22 * frame.ambient;
  return {{{0.018 * t, res.paint(R::longRay), res.longRayCorners,
            0.26 * rho * (1 + kappa * std::sin(0.5 * t + 4))},
           {0.05 * t + 0.1 * frame.orbitTime, res.paint(R::ray), res.brightRayCorners,
            0.46 * rho * (1 + kappa * std::sin(0.9 * t))},
           {-0.032 * t, res.paint(R::ray), res.faintRayCorners,
            0.32 * rho * (1 + kappa * std::sin(0.7 * t + 2))}}};
}

// ---- Composing a frame pixel by pixel ----
//
// The sums below are the raster engine's own for premultiplied 32-bit
// pixels: a byte multiply that rounds as it does, additive light as a
// saturating add blended by the pixel's coverage, normal blending as the
// source plus the destination times the source's missing alpha, and
// gradients as tables of 1024 premultiplied colours with the opacity in
// their alpha.

using Pixel = quint32;

Pixel byteMul(Pixel x, quint32 a) {
  quint64 t = ((quint64{x} | (quint64{x} << 24)) & 0x00ff00ff00ff00ffULL) * a;
  t = (t + ((t >> 8) & 0x00ff00ff00ff00ffULL) + 0x0080008000800080ULL) >> 8;
  t &= 0x00ff00ff00ff00ffULL;
  return static_cast<Pixel>(t) | static_cast<Pixel>(t >> 24);
}

Pixel interpolate255(Pixel x, quint32 a, Pixel y, quint32 b) {
  quint64 t = ((quint64{x} | (quint64{x} << 24)) & 0x00ff00ff00ff00ffULL) * a;
  t += ((quint64{y} | (quint64{y} << 24)) & 0x00ff00ff00ff00ffULL) * b;
  t += (t >> 8) & 0x00ff00ff00ff00ffULL;
  t += 0x0080008000800080ULL;
  t >>= 8;
  t &= 0x00ff00ff00ff00ffULL;
  return static_cast<Pixel>(t) | static_cast<Pixel>(t >> 24);
}

// Each byte of `d` plus the same byte of `s`, at most 255.
Pixel saturatingAdd(Pixel d, Pixel s) {
  constexpr Pixel kHigh = 0x80808080u;
  const Pixel differ = (d ^ s) & kHigh;
  Pixel both = (d & s) & kHigh;
  Pixel sum = (d & ~kHigh) + (s & ~kHigh);
  both |= differ & sum;
  both = (both << 1) - (both >> 7);
  return (sum ^ differ) | both;
}

// Additive light `s` over `d` on a pixel covered `coverage` / 255.
void addLight(Pixel& d, Pixel s, quint32 coverage) {
  const Pixel sum = saturatingAdd(d, s);
  d = coverage >= 255 ? sum : interpolate255(sum, coverage, d, 255 - coverage);
}

// Normal blending of the premultiplied `s` over `d`.
void over(Pixel& d, Pixel s) {
  if (s >= 0xff000000u)
    d = s;
  else if (s != 0)
    d = s + byteMul(d, qAlpha(~s));
}

// A painter's opacity as the raster engine keeps it, 0..256.
int engineOpacity(double opacity) {
  return static_cast<int>(std::lround(std::clamp(opacity, 0.0, 1.0) * 256));
}

// A gradient's colours at 1024 positions, premultiplied, with `opacity` in
// their alpha; position i holds the colour at (i + 0.5) / 1024.
struct GradientTable {
  std::array<Pixel, 1024> colours{};

  GradientTable(const QGradientStops& stops, double opacity) {
    const double alphaScale = engineOpacity(opacity) / 256.0;
    struct Premultiplied {
      double at, r, g, b, a;
    };
    // On the stack: a table is built for every gradient of every frame, and
    // no gradient here has more than seven stops.
    QVarLengthArray<Premultiplied, 8> points;
    for (const QGradientStop& stop : stops) {
      const QColor& c = stop.second;
      const double a = c.alphaF() * alphaScale;
      points.push_back({stop.first, c.redF() * a, c.greenF() * a, c.blueF() * a, a});
    }
    if (points.empty()) return;
    qsizetype segment = 0;
    for (int i = 0; i < 1024; ++i) {
      const double at = i == 0 ? 0 : (i + 0.5) / 1024;
      Premultiplied c = points.front();
      if (at >= points.back().at) {
        c = points.back();
      } else if (at > points.front().at) {
        while (segment + 1 < points.size() && points[segment + 1].at <= at) ++segment;
        const Premultiplied& a = points[segment];
        const Premultiplied& b = points[std::min(segment + 1, points.size() - 1)];
        const double f = b.at > a.at ? (at - a.at) / (b.at - a.at) : 0;
        c = {at, a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f,
             a.a + (b.a - a.a) * f};
      }
      const auto byte = [](double v) {
        return static_cast<quint32>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      };
      colours[static_cast<std::size_t>(i)] =
          (byte(c.a) << 24) | (byte(c.r) << 16) | (byte(c.g) << 8) | byte(c.b);
    }
  }
  // The colour at `t`, padded beyond both ends.
  Pixel at(double t) const {
    const double position = t * 1023 + 0.5;
    const int i = position <= 0 ? 0 : position >= 1023 ? 1023 : static_cast<int>(position);
    return colours[static_cast<std::size_t>(i)];
  }
};

QGradientStops stopsOf(const EclipseResources::Paint& paint) {
  const QGradient* g = paint.brush.gradient();
  return g ? g->stops() : QGradientStops();
}

// How much of each pixel a polygon covers, as exact areas: each edge adds
// its signed area to the cells it crosses, and a running sum along each row
// gives the coverage.
class CoverageRaster {
 public:
  // Calls `each(x, y, coverage 1..255)` for each pixel a triangle covers,
  // within [0, width) x [0, height).
  template <typename Each>
  void triangle(const std::array<QPointF, 3>& corners, int width, int height, const Each& each) {
    double minX = corners[0].x(), maxX = minX, minY = corners[0].y(), maxY = minY;
    for (const QPointF& c : corners) {
      minX = std::min(minX, c.x());
      maxX = std::max(maxX, c.x());
      minY = std::min(minY, c.y());
      maxY = std::max(maxY, c.y());
    }
    const int left = std::max(0, static_cast<int>(std::floor(minX)));
    const int top = std::max(0, static_cast<int>(std::floor(minY)));
    const int right = std::min(width, static_cast<int>(std::ceil(maxX)) + 1);
    const int bottom = std::min(height, static_cast<int>(std::ceil(maxY)));
    if (left >= right || top >= bottom) return;
    w_ = right - left + 2;
    h_ = bottom - top;
    cells_.assign(static_cast<std::size_t>(w_ * h_ + 2), 0.0);
    for (std::size_t i = 0; i < 3; ++i) {
      const QPointF& a = corners[i];
      const QPointF& b = corners[(i + 1) % 3];
      line(a.x() - left, a.y() - top, b.x() - left, b.y() - top);
    }
    for (int y = 0; y < h_; ++y) {
      double sum = 0;
      const double* row = &cells_[static_cast<std::size_t>(y * w_)];
      for (int x = 0; x < w_ && left + x < width; ++x) {
        sum += row[x];
        const double cover = std::min(std::abs(sum), 1.0);
        const int coverage = std::min(255, static_cast<int>(cover * 256));
        if (coverage > 0) each(left + x, top + y, static_cast<quint32>(coverage));
      }
    }
  }

 private:
  void line(double x0, double y0, double x1, double y1) {
    if (y0 == y1) return;
    double dir = 1;
    if (y0 > y1) {
      std::swap(x0, x1);
      std::swap(y0, y1);
      dir = -1;
    }
    const double dxdy = (x1 - x0) / (y1 - y0);
    double x = x0;
    if (y0 < 0) x -= y0 * dxdy;
    const int from = std::max(0, static_cast<int>(std::floor(y0)));
    const int to = std::min(h_, static_cast<int>(std::ceil(y1)));
    for (int y = from; y < to; ++y) {
      const double dy = std::min(y + 1.0, y1) - std::max(static_cast<double>(y), y0);
      const double next = x + dxdy * dy;
      const double d = dy * dir;
      const double lo = std::clamp(std::min(x, next), 0.0, static_cast<double>(w_ - 2));
      const double hi = std::clamp(std::max(x, next), 0.0, static_cast<double>(w_ - 2));
      const double loFloor = std::floor(lo);
      const int loCell = static_cast<int>(loFloor);
      const double hiCeil = std::ceil(hi);
      const int hiCell = static_cast<int>(hiCeil);
      double* row = &cells_[static_cast<std::size_t>(y * w_)];
      if (hiCell <= loCell + 1) {
        const double mid = 0.5 * (lo + hi) - loFloor;
        row[loCell] += d - d * mid;
        row[loCell + 1] += d * mid;
      } else {
        const double s = 1.0 / (hi - lo);
        const double loFrac = lo - loFloor;
        const double a0 = 0.5 * s * (1 - loFrac) * (1 - loFrac);
        const double hiFrac = hi - hiCeil + 1;
        const double am = 0.5 * s * hiFrac * hiFrac;
        row[loCell] += d * a0;
        if (hiCell == loCell + 2) {
          row[loCell + 1] += d * (1 - a0 - am);
        } else {
          const double a1 = s * (1.5 - loFrac);
          row[loCell + 1] += d * (a1 - a0);
          for (int c = loCell + 2; c < hiCell - 1; ++c) row[c] += d * s;
          const double a2 = a1 + (hiCell - loCell - 3) * s;
          row[hiCell - 1] += d * (1 - a2 - am);
        }
        row[hiCell] += d * am;
      }
      x = next;
    }
  }

  int w_ = 0, h_ = 0;
  std::vector<double> cells_;
};

// The covered pixels of a layer image drawn in white, as (index << 8) |
// coverage with the index into the image's pixels.
std::vector<quint32> coveredPixels(const QImage& mask) {
  std::vector<quint32> out;
  for (int y = 0; y < mask.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
    for (int x = 0; x < mask.width(); ++x)
      if (const int a = qAlpha(row[x]))
        out.push_back((static_cast<quint32>(y * mask.width() + x) << 8) | static_cast<quint32>(a));
  }
  return out;
}

// One frame being composed into `res.canvas`: its pixels, where the
// eclipse's centre lies on them, and the sums above.
class Composer {
 public:
  Composer(EclipseResources& res, const Placement& at, int half)
      : at_(at), half_(half), side_(2 * half) {
    QImage& canvas = res.canvas;
    if (canvas.width() != side_ || canvas.height() != side_ ||
        canvas.format() != QImage::Format_ARGB32_Premultiplied)
      canvas = QImage(side_, side_, QImage::Format_ARGB32_Premultiplied);
    if (!canvas.isNull()) canvas.fill(Qt::transparent);
    pixels_ = canvas.isNull() ? nullptr : reinterpret_cast<Pixel*>(canvas.bits());
    cx_ = half + at.offsetX;
    cy_ = half + at.offsetY;
  }
  bool ready() const { return pixels_ != nullptr; }

  // Device pixel centre relative to the eclipse's centre, in logical pixels.
  double lx(int x) const { return (x + 0.5 - cx_) / at_.scale; }
  double ly(int y) const { return (y + 0.5 - cy_) / at_.scale; }
  QPointF device(QPointF logical) const {
    return {cx_ + logical.x() * at_.scale, cy_ + logical.y() * at_.scale};
  }
  Pixel& pixel(int x, int y) { return pixels_[y * side_ + x]; }
  Pixel& pixelAt(quint32 index) { return pixels_[index]; }

  // Calls `each(x, y)` for every pixel whose centre lies within `radius`
  // of `centre` (logical).
  template <typename Each>
  void disc(QPointF centre, double radius, const Each& each) {
    const QPointF c = device(centre);
    const double rd = radius * at_.scale;
    const int y0 = std::max(0, static_cast<int>(std::floor(c.y() - rd)));
    const int y1 = std::min(side_ - 1, static_cast<int>(std::ceil(c.y() + rd)));
    const int x0 = std::max(0, static_cast<int>(std::floor(c.x() - rd)));
    const int x1 = std::min(side_ - 1, static_cast<int>(std::ceil(c.x() + rd)));
    const double r2 = radius * radius;
    for (int y = y0; y <= y1; ++y) {
      const double dy = ly(y) - centre.y();
      for (int x = x0; x <= x1; ++x) {
        const double dx = lx(x) - centre.x();
        const double d2 = dx * dx + dy * dy;
        if (d2 <= r2) each(x, y, std::sqrt(d2));
      }
    }
  }

  // Calls `each(x, y, distance)` for every pixel whose centre lies between
  // `inner` and `outer` of the origin (logical), skipping the hole row by row.
  template <typename Each>
  void ring(double inner, double outer, const Each& each) {
    const double sc = at_.scale;
    const int y0 = std::max(0, static_cast<int>(std::floor(cy_ - outer * sc)));
    const int y1 = std::min(side_ - 1, static_cast<int>(std::ceil(cy_ + outer * sc)));
    const double outer2 = outer * outer, inner2 = inner * inner;
    for (int y = y0; y <= y1; ++y) {
      const double dy = ly(y);
      const double dy2 = dy * dy;
      if (dy2 > outer2) continue;
      const double reach = std::sqrt(outer2 - dy2) * sc;
      const double hole = dy2 < inner2 ? std::sqrt(inner2 - dy2) * sc : 0;
      const auto span = [&](double from, double to) {
        const int a = std::max(0, static_cast<int>(std::floor(from)) - 1);
        const int b = std::min(side_ - 1, static_cast<int>(std::ceil(to)) + 1);
        for (int x = a; x <= b; ++x) {
          const double dx = lx(x);
          const double d2 = dx * dx + dy2;
          if (d2 <= outer2 && d2 >= inner2) each(x, y, std::sqrt(d2));
        }
      };
      if (hole > 1) {
        span(cx_ - reach, cx_ - hole + 1);
        span(cx_ + hole - 1, cx_ + reach);
      } else {
        span(cx_ - reach, cx_ + reach);
      }
    }
  }

  // Light in a radial gradient of `radius` around `centre`, filled out to
  // `extent`; the gradients used this way fade to nothing at their edge, so
  // the disc's own edge needs no coverage.
  void radialLight(const GradientTable& table, QPointF centre, double radius, double extent) {
    disc(centre, extent, [&](int x, int y, double d) {
      const Pixel s = table.at(d / radius);
      if (s) addLight(pixel(x, y), s, 255);
    });
  }

  // Light in the radial gradient around the origin through a triangle.
  // Pixels nearer the centre than `hidden` are left alone.
  void rayLight(const GradientTable& table, double radius, double hidden,
                const std::array<QPointF, 3>& corners) {
    std::array<QPointF, 3> onDevice;
    for (std::size_t i = 0; i < 3; ++i) onDevice[i] = device(corners[i]);
    const double hidden2 = hidden * hidden;
    raster_.triangle(onDevice, side_, side_, [&](int x, int y, quint32 coverage) {
      const double dx = lx(x), dy = ly(y);
      const double d2 = dx * dx + dy * dy;
      if (d2 < hidden2) return;
      addLight(pixel(x, y), table.at(std::sqrt(d2) / radius), coverage);
    });
  }

  // Calls `each(pixel, i, coverage)` for the i-th covered pixel of a
  // circle's cover, where it lies on the frame.
  template <typename Each>
  void throughCover(const EclipseResources::Layer& cover, const Each& each) {
    const int offset = half_ - cover.half;
    const int width = cover.image.width();
    for (std::size_t i = 0; i < cover.covered.size(); ++i) {
      const quint32 entry = cover.covered[i];
      const int index = static_cast<int>(entry >> 8);
      const int x = index % width + offset, y = index / width + offset;
      if (x < 0 || y < 0 || x >= side_ || y >= side_) continue;
      each(pixel(x, y), i, entry & 0xff);
    }
  }

  // Light through a covered circle, coloured by a clockwise sweep turned
  // by `turn` radians: each covered pixel's direction is listed with it.
  void sweepLight(const EclipseResources::Layer& cover, const GradientTable& table, double turn) {
    const double start = turn / (2 * kPi);
    throughCover(cover, [&](Pixel& px, std::size_t i, quint32 coverage) {
      double u = cover.turns[i] - start;
      u -= std::floor(u);
      addLight(px, table.at(u), coverage);
    });
  }

  // A solid light through a covered circle.
  void solidLight(const EclipseResources::Layer& cover, Pixel colour) {
    throughCover(cover,
                 [&](Pixel& px, std::size_t, quint32 coverage) { addLight(px, colour, coverage); });
  }

  // A layer image laid over the frame at `opacity`, blended normally.
  void overLayer(const EclipseResources::Layer& layer, double opacity) {
    const int alpha = engineOpacity(opacity);
    if (alpha == 0) return;
    const quint32 constant = static_cast<quint32>((alpha * 255) >> 8);
    const int offset = half_ - layer.half;
    const int width = layer.image.width();
    for (int y = 0; y < layer.image.height(); ++y) {
      const int ty = y + offset;
      if (ty < 0 || ty >= side_) continue;
      const Pixel* src = reinterpret_cast<const Pixel*>(layer.image.constScanLine(y));
      for (int x = 0; x < width; ++x) {
        const int tx = x + offset;
        if (tx < 0 || tx >= side_) continue;
        if (src[x] == 0) continue;
        if (alpha >= 256) {
          over(pixel(tx, ty), src[x]);
        } else {
          const Pixel s = byteMul(src[x], constant);
          pixel(tx, ty) = s + byteMul(pixel(tx, ty), qAlpha(~s));
        }
      }
    }
  }

  // Light in a linear gradient from `from` to `to` (logical) through an
  // upright rectangle (logical), with each pixel's exact coverage.
  void barLight(const GradientTable& table, QPointF from, QPointF to, const QRectF& bar) {
    const QPointF a = device(bar.topLeft()), b = device(bar.bottomRight());
    const QPointF f = device(from), t = device(to);
    const QPointF along = t - f;
    const double length2 = along.x() * along.x() + along.y() * along.y();
    if (!(length2 > 0)) return;
    const int x0 = std::max(0, static_cast<int>(std::floor(a.x())));
    const int x1 = std::min(side_, static_cast<int>(std::ceil(b.x())));
    const int y0 = std::max(0, static_cast<int>(std::floor(a.y())));
    const int y1 = std::min(side_, static_cast<int>(std::ceil(b.y())));
    for (int y = y0; y < y1; ++y) {
      const double cy = std::min(y + 1.0, b.y()) - std::max(static_cast<double>(y), a.y());
      for (int x = x0; x < x1; ++x) {
        const double cx = std::min(x + 1.0, b.x()) - std::max(static_cast<double>(x), a.x());
        const int coverage = std::min(255, static_cast<int>(cx * cy * 256));
        if (coverage <= 0) continue;
        const double px = x + 0.5 - f.x(), py = y + 0.5 - f.y();
        const Pixel s = table.at((px * along.x() + py * along.y()) / length2);
        if (s) addLight(pixel(x, y), s, static_cast<quint32>(coverage));
      }
    }
  }

 private:
  const Placement& at_;
  int half_;
  int side_;
  double cx_ = 0, cy_ = 0;
  Pixel* pixels_ = nullptr;
  CoverageRaster raster_;
};

// The coverage of a circle stroked `width` wide at `radius`, kept as a
// layer with its covered pixels listed; none when it cannot be kept.
EclipseResources::Layer* circleCover(const Placement& at, EclipseResources& res,
                                     EclipseResources::LayerId id, double size, double radius,
                                     double width) {
  const int builds = res.layerImageBuilds();
  EclipseResources::Layer* layer =
      ensureLayer(at, res, id, size, QColor(), radius + width, [&](QPainter& q, double) {
        q.setBrush(Qt::NoBrush);
        q.setPen(QPen(QBrush(Qt::white), width, Qt::SolidLine, Qt::FlatCap));
        q.drawEllipse(QPointF(0, 0), radius, radius);
      });
  if (layer && res.layerImageBuilds() != builds) {
    layer->covered = coveredPixels(layer->image);
    // The image's centre lies at `half` plus the placement's fraction.
    const int width = layer->image.width();
    const double cx = layer->half + at.offsetX, cy = layer->half + at.offsetY;
    layer->turns.clear();
    layer->turns.reserve(layer->covered.size());
    for (const quint32 entry : layer->covered) {
      const int i = static_cast<int>(entry >> 8);
      layer->turns.push_back(
          static_cast<float>(std::atan2(i / width + 0.5 - cy, i % width + 0.5 - cx) / (2 * kPi)));
    }
  }
  return layer;
}

// The sky, the disc and the rim as layers: the same drawing whether a frame
// is painted or composed, so both share the layers' images.
void drawSky(QPainter& q, const EclipseResources& res, double R) {
  fillDisc(q, res.paint(EclipseResources::sky), {0, 0}, R - 0.5, 1);
  strokeCircle(q, res.paint(EclipseResources::skyEdge), res.paint(EclipseResources::skyEdge).brush,
               R - 0.5, 1);
}

void drawRim(QPainter& q, const EclipseResources& res, double r) {
  const EclipseResources::Paint& rim = res.paint(EclipseResources::rim);
  strokeCircle(q, rim, rim.brush, r - rim.width / 2, 1);
}

std::array<QPointF, 3> turned(const std::vector<QPointF>& corners, std::size_t i, double c,
                              double s) {
  std::array<QPointF, 3> out;
  for (std::size_t k = 0; k < 3; ++k) {
    const QPointF& p = corners[i + k];
    out[k] = {p.x() * c - p.y() * s, p.x() * s + p.y() * c};
  }
  return out;
}

// Composes the frame pixel by pixel and lays it over the painter's device;
// false, with nothing drawn, when the look does not hold still or an image
// cannot be kept, and the frame is to be painted.
bool composeFrame(QPainter& p, const Placement& at, EclipseResources& res, const EclipseLevels& lv,
                  const EclipseFrame& frame, double s, bool sky) {
  using R = EclipseResources;
  const EclipseStyle& st = lv.style;
  if (st.alert != 0 || st.fracture != 0 || frame.mix < 1 || std::abs(lv.burst) > 1e-9 ||
      !isStateColour(st.color))
    return false;
  const double Rr = 0.5 * s;
  const double r = 0.33 * s;
  const double b = lv.burst, pl = lv.pulse, g = lv.glow;
  const double t = frame.sceneTime;
  const double k = 1 + 0.08 * b + 0.015 * pl;
  const double extent = std::ceil(Rr * std::max(k, 1.0) * at.scale) + 2;
  if (!(extent <= kMaxLayerHalf)) return false;
  const QColor none;

  // Every image first: one that cannot be kept means painting instead.
  R::Layer* skyLayer = nullptr;
  if (sky) {
    skyLayer = ensureLayer(at, res, R::skyLayer, s, none, Rr + 1,
                           [&](QPainter& q, double) { drawSky(q, res, Rr); });
    if (!skyLayer) return false;
  }
  R::Layer* disc = ensureLayer(at, res, R::discLayer, s, none, r, [&](QPainter& q, double o) {
    fillDisc(q, res.paint(R::disc), {0, 0}, r, o);
  });
  R::Layer* innerGlow = g > 0 ? ensureLayer(at, res, R::innerGlowLayer, s, st.color, r,
                                            [&](QPainter& q, double o) {
                                              fillDisc(q, res.paint(R::innerGlow), {0, 0}, r, o);
                                            })
                              : nullptr;
  R::Layer* rim = ensureLayer(at, res, R::rimLayer, s, none, r,
                              [&](QPainter& q, double) { drawRim(q, res, r); });
  R::Layer* ring = st.ring > 0
                       ? circleCover(at, res, R::ringCover, s, 1.055 * r, res.paint(R::ring).width)
                       : nullptr;
  R::Layer* limb =
      st.limb > 0 ? circleCover(at, res, R::limbCover, s, r - 0.0045 * s, res.paint(R::limb).width)
                  : nullptr;
  R::Layer* orbit = st.orbit > 0
                        ? circleCover(at, res, R::orbitCover, s, r, res.paint(R::orbitTrack).width)
                        : nullptr;
  if (!disc || !rim || (g > 0 && !innerGlow) || (st.ring > 0 && !ring) || (st.limb > 0 && !limb) ||
      (st.orbit > 0 && !orbit))
    return false;
  const int half = static_cast<int>(extent);
  Composer c(res, at, half);
  if (!c.ready()) return false;

  if (skyLayer) c.overLayer(*skyLayer, 1);
  // The disc is opaque: whatever light lies under it more than two device
  // pixels inside its edge is covered, and is not added up at all.
  const double hidden = r - 2 / at.scale;
  if (g > 0) {
    const GradientTable glow(stopsOf(res.paint(R::outerGlow)), 0.9 * g);
    const GradientTable halo(stopsOf(res.paint(R::halo)), (0.75 + 0.5 * b) * g);
    const double haloRadius = std::min(Rr, kHaloEnd * Rr + 2 / (at.scale * k)) * k;
    const double radius = Rr * k;
    // The ring's pixels and their distances are found once per placement,
    // out a little beyond the breath's widest glow; each frame only looks
    // its light up.
    R::GlowRing& around = res.glowRing;
    const R::LayerKey key{s, at.scale, at.offsetX, at.offsetY, 0};
    if (around.key != key || around.side != 2 * half || around.inner != hidden ||
        around.outer < radius) {
      around.key = key;
      around.side = 2 * half;
      around.inner = hidden;
      around.outer = std::max(radius, 1.02 * Rr);
      around.index.clear();
      around.distance.clear();
      c.ring(around.inner, around.outer, [&](int x, int y, double d) {
        around.index.push_back(static_cast<quint32>(y * around.side + x));
        around.distance.push_back(static_cast<float>(d));
      });
    }
    const double perRadius = 1 / radius;
    for (std::size_t i = 0; i < around.index.size(); ++i) {
      const double d = around.distance[i];
      if (d > radius) continue;
      Pixel& px = c.pixelAt(around.index[i]);
      const double u = d * perRadius;
      const Pixel outer = glow.at(u);
      if (outer) addLight(px, outer, 255);
      if (d <= haloRadius) {
        const Pixel inner = halo.at(u);
        if (inner) addLight(px, inner, 255);
      }
    }
  }
  if (st.rays > 0) {
    for (const RaySet& set : raySets(res, lv, frame)) {
      const GradientTable table(stopsOf(set.paint), set.opacity);
      const double cs = std::cos(set.angle), sn = std::sin(set.angle);
      for (std::size_t i = 0; i + 3 <= set.corners.size(); i += 3)
        c.rayLight(table, Rr, hidden, turned(set.corners, i, cs, sn));
    }
  }
  if (ring)
    c.sweepLight(*ring, GradientTable(res.ringSweep, st.ring * (0.85 + 0.15 * pl)),
                 0.32 * t - kPi / 2);
  c.overLayer(*disc, 1);
  if (innerGlow) c.overLayer(*innerGlow, std::min(g, 1.0));
  c.overLayer(*rim, 1);
  if (limb) {
    const QColor limbColor = blend(st.color, Qt::white, std::min(0.45 + 0.5 * b, 1.0));
    c.solidLight(*limb, qPremultiply(withAlpha(limbColor, st.limb).rgba()));
  }
  if (orbit) {
    c.sweepLight(*orbit, GradientTable(res.orbitSweep, st.orbit), lv.orbitAngle);
    const double bead = 0.075 * s;
    c.radialLight(GradientTable(stopsOf(res.paint(R::bead)), st.orbit),
                  {r * std::cos(lv.orbitAngle), r * std::sin(lv.orbitAngle)}, bead, bead);
  }
  if (st.beacon > 0) {
    const QPointF top(0, -0.985 * r);
    const double v = lv.flare;
    const double q2 = 0.45 * st.beacon + 0.55 + 0.9 * b;
    const double flare = 0.11 * s * (1 + 0.6 * b);
    c.radialLight(GradientTable(stopsOf(res.paint(R::flare)), v), top, flare, flare);
    const double hh = std::max(0.006 * s, 1.0);
    const double across = 0.24 * s * q2;
    c.barLight(GradientTable(stopsOf(res.paint(R::horizontalStreak)), 0.9 * v),
               top + QPointF(-across, 0), top + QPointF(across, 0),
               QRectF(top.x() - across, top.y() - hh / 2, 2 * across, hh));
    const double vw = std::max(0.005 * s, 1.0);
    const double tall = 0.15 * s * q2, reach = 0.1488 * s * q2;
    c.barLight(GradientTable(stopsOf(res.paint(R::verticalStreak)), 0.7 * v),
               top + QPointF(0, -reach), top + QPointF(0, reach),
               QRectF(top.x() - vw / 2, top.y() - tall, vw, 2 * tall));
  }

  p.save();
  p.setWorldTransform(at.toDevice);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setOpacity(1);
  // In bands of rows: the raster engine hands a blend of more than about 95
  // rows to its thread pool and waits for it, which woke the pool's threads on
  // every frame. Each pixel is blended on its own, so the bands draw the same
  // pixels as one draw.
  const int side = res.canvas.height();
  for (int row = 0; row < side; row += kRowsPerBand) {
    const int rows = std::min(kRowsPerBand, side - row);
    p.drawImage(QPoint(at.x - half, at.y - half + row), res.canvas,
                QRect(0, row, res.canvas.width(), rows));
  }
  p.restore();
  res.countComposedFrame();
  return true;
}

}  // namespace

void paintEclipse(QPainter& p, const QSizeF& area, EclipseResources& res, const EclipseScene& scene,
                  const EclipseFrame& frame, bool sky) {
  using R = EclipseResources;
  const double s = std::min(area.width(), area.height());
  if (s <= 0) return;
  const EclipseLevels lv = eclipseLevels(scene, frame);
  const EclipseStyle& st = lv.style;
  res.prepare(st.color, s);
  const double Rr = 0.5 * s;
  const double r = 0.33 * s;
  const double b = lv.burst, pl = lv.pulse, g = lv.glow;
  const double t = frame.sceneTime;

  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  p.translate(area.width() / 2, area.height() / 2);
  const std::optional<Placement> at =
      res.layerImages() ? placementOf(p) : std::optional<Placement>();
  if (at && composeFrame(p, *at, res, lv, frame, s, sky)) {
    p.restore();
    return;
  }
  // Layers in the light's colour are kept as images only while that colour
  // is a state's own: during a cross-fade between colours it changes on
  // every frame, and an image would be drawn for one frame only. The choice
  // depends on the look alone, so equal looks paint equal pixels.
  const std::optional<Placement> lit = isStateColour(st.color) ? at : std::nullopt;
  const QColor none;
  auto disc = [&](R::PaintId id, double radius) {
    return [&res, id, radius](QPainter& q, double opacity) {
      fillDisc(q, res.paint(id), {0, 0}, radius, opacity);
    };
  };

  if (sky) {
    paintLayer(p, at, res, R::skyLayer, s, none, Rr + 1, false, 1,
               [&](QPainter& q, double) { drawSky(q, res, Rr); });
  }
  if (g > 0) {
    const double k = 1 + 0.08 * b + 0.015 * pl;
    if (k == 1)
      paintLayer(p, lit, res, R::outerGlowLayer, s, st.color, Rr, true, 0.9 * g,
                 disc(R::outerGlow, Rr));
    p.save();
    p.scale(k, k);
    if (k != 1) fillDisc(p, res.paint(R::outerGlow), {0, 0}, Rr, 0.9 * g);
    // Additive light that is wholly transparent adds nothing, so the halo
    // is filled only out to its last stop and two device pixels beyond.
    const double haloRadius = at ? std::min(Rr, kHaloEnd * Rr + 2 / (at->scale * k)) : Rr;
    fillDisc(p, res.paint(R::halo), {0, 0}, haloRadius, (0.75 + 0.5 * b) * g);
    p.restore();
  }
  if (st.rays > 0) {
    for (const RaySet& set : raySets(res, lv, frame)) {
      p.save();
      p.rotate(deg(set.angle));
      fillTriangles(p, set.paint, set.corners, set.opacity);
      p.restore();
    }
  }
  // The ring and the orbit track turn their light, not their circles: a
  // circle's outline, flattened into lines at each new turn, would shift its
  // edge pixels from frame to frame.
  if (st.ring > 0)
    strokeCircle(p, res.paint(R::ring), turnedBrush(res.paint(R::ring).brush, 0.32 * t - kPi / 2),
                 1.055 * r, st.ring * (0.85 + 0.15 * pl));
  paintLayer(p, at, res, R::discLayer, s, none, r, false, 1, disc(R::disc, r));
  if (g > 0)
    paintLayer(p, lit, res, R::innerGlowLayer, s, st.color, r, false, std::min(g, 1.0),
               disc(R::innerGlow, r));
  paintLayer(p, at, res, R::rimLayer, s, none, r, false, 1,
             [&](QPainter& q, double) { drawRim(q, res, r); });
  if (st.limb > 0) {
    const QColor limbColor = blend(st.color, Qt::white, std::min(0.45 + 0.5 * b, 1.0));
    const double whole = (1 - st.fracture) * st.limb;
    // The limb stays painted directly: additive light added at an edge's
    // partial coverage saturates differently once it has been through an
    // image.
    if (whole > 0)
      strokeCircle(p, res.paint(R::limb), QBrush(withAlpha(limbColor, whole)), r - 0.0045 * s, 1);
    const double broken = st.limb * st.fracture;
    if (broken > 0) {
      const QColor ink = withAlpha(limbColor, broken);
      paintLayer(p, b == 0 ? lit : std::nullopt, res, R::brokenLimbLayer, s, ink, r + 0.01 * s,
                 false, 1, [&](QPainter& q, double) {
                   const R::Paint& paint = res.paint(R::brokenLimb);
                   use(q, paint, 1);
                   q.setBrush(Qt::NoBrush);
                   q.setPen(penOf(paint, QBrush(ink)));
                   q.drawPath(res.brokenLimbPath);
                 });
    }
  }
  if (st.orbit > 0) {
    strokeCircle(p, res.paint(R::orbitTrack),
                 turnedBrush(res.paint(R::orbitTrack).brush, lv.orbitAngle), r, st.orbit);
    p.save();
    p.rotate(deg(lv.orbitAngle));
    fillDisc(p, res.paint(R::bead), {r, 0}, 0.075 * s, st.orbit);
    p.restore();
  }
  if (st.beacon > 0) {
    p.save();
    p.translate(0, -0.985 * r);
    const double v = lv.flare;
    const double q2 = 0.45 * st.beacon + 0.55 + 0.9 * b;
    p.save();
    p.scale(1 + 0.6 * b, 1 + 0.6 * b);
    fillDisc(p, res.paint(R::flare), {0, 0}, 0.11 * s, v);
    p.restore();
    p.setPen(Qt::NoPen);
    p.save();
    p.scale(q2, 1);
    use(p, res.paint(R::horizontalStreak), 0.9 * v);
    const double hh = std::max(0.006 * s, 1.0);
    p.fillRect(QRectF(-0.24 * s, -hh / 2, 0.48 * s, hh), res.paint(R::horizontalStreak).brush);
    p.restore();
    p.save();
    p.scale(1, q2);
    use(p, res.paint(R::verticalStreak), 0.7 * v);
    const double vw = std::max(0.005 * s, 1.0);
    p.fillRect(QRectF(-vw / 2, -0.15 * s, vw, 0.3 * s), res.paint(R::verticalStreak).brush);
    p.restore();
    p.restore();
  }
  if (st.alert > 0) {
    const R::Paint& paint = res.paint(R::alert);
    const QColor ink = withAlpha(Qt::white, 0.92 * st.alert);
    use(p, paint, 1);
    p.setPen(penOf(paint, QBrush(ink)));
    p.drawLine(QPointF(0, -0.075 * s), QPointF(0, 0.012 * s));
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(QPointF(0, 0.058 * s), paint.width / 2, paint.width / 2);
  }
  p.restore();
}

CalyraEclipse::CalyraEclipse(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

EclipseScene CalyraEclipse::stillScene() {
  const EclipseStyle connected = EclipseStyle::forState(CalyraOrbState::connected);
  return {connected, connected, false};
}

void CalyraEclipse::setSize(qreal size) {
  if (size == size_) return;
  size_ = size;
  setImplicitWidth(size);
  setImplicitHeight(size);
  emit sizeChanged();
  update();
}

void CalyraEclipse::paint(QPainter* painter) {
  static const EclipseScene scene = stillScene();
  paintEclipse(*painter, QSizeF(width(), height()), resources_, scene, EclipseFrame{}, false);
}

}  // namespace qm::client::ui_kit
