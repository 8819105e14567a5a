#include "client/ui_kit/widgets/calyra_eclipse.hpp"

#include <QConicalGradient>
#include <QEasingCurve>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>

#include "client/ui_kit/theme/calyra_color_tokens.hpp"

namespace qm::client::ui_kit {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kOrbitSeconds = 1.4;
constexpr double kBreathSeconds = 6.5;
constexpr double kGatherSeconds = 2.8;
// Where the halo's gradient reaches its last, transparent stop (q + 0.14).
constexpr double kHaloEnd = 0.66 + 0.14;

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

// Paints one layer, drawn by `draw` around the origin at some opacity, from
// its image, which is drawn anew when the layer's look has changed; without
// a placement, directly.
template <typename Draw>
void paintLayer(QPainter& p, const std::optional<Placement>& at, EclipseResources& res,
                EclipseResources::LayerId id, double size, const QColor& color, double radius,
                bool additive, double opacity, const Draw& draw) {
  if (!at) {
    draw(p, opacity);
    return;
  }
  const EclipseResources::LayerKey key{size, at->scale, at->offsetX, at->offsetY, color.rgba64()};
  EclipseResources::Layer& layer = res.layer(id);
  if (layer.drawn != key) {
    const double extent = std::ceil(radius * at->scale) + 2;
    if (!(extent <= kMaxLayerHalf)) {
      draw(p, opacity);
      return;
    }
    const int half = static_cast<int>(extent);
    QImage image(2 * half, 2 * half, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) {
      draw(p, opacity);
      return;
    }
    image.fill(Qt::transparent);
    QPainter ip(&image);
    ip.setRenderHint(QPainter::Antialiasing, true);
    ip.translate(half + at->offsetX, half + at->offsetY);
    ip.scale(at->scale, at->scale);
    draw(ip, 1);
    ip.end();
    layer.image = std::move(image);
    layer.half = half;
    layer.drawn = key;
    res.countLayerImageBuild();
  }
  p.save();
  p.setWorldTransform(at->toDevice);
  p.setCompositionMode(additive ? QPainter::CompositionMode_Plus
                                : QPainter::CompositionMode_SourceOver);
  p.setOpacity(std::clamp(opacity, 0.0, 1.0));
  p.drawImage(QPoint(at->x - layer.half, at->y - layer.half), layer.image);
  p.restore();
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
  const double t = frame.sceneTime, O = frame.orbitTime, A = frame.ambient, H = frame.hover;

  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  p.translate(area.width() / 2, area.height() / 2);
  const std::optional<Placement> at =
      res.layerImages() ? placementOf(p) : std::optional<Placement>();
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
    paintLayer(p, at, res, R::skyLayer, s, none, Rr + 1, false, 1, [&](QPainter& q, double) {
      fillDisc(q, res.paint(R::sky), {0, 0}, Rr - 0.5, 1);
      strokeCircle(q, res.paint(R::skyEdge), res.paint(R::skyEdge).brush, Rr - 0.5, 1);
    });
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
    const double rho = st.rays * (1 + 0.35 * b) + 0.072 * H;
    const double kappa = 0.22 * A;
    auto rotated = [&](double angle, const R::Paint& paint, const std::vector<QPointF>& corners,
                       double op) {
      p.save();
      p.rotate(deg(angle));
      fillTriangles(p, paint, corners, op);
      p.restore();
    };
    rotated(0.018 * t, res.paint(R::longRay), res.longRayCorners,
            0.26 * rho * (1 + kappa * std::sin(0.5 * t + 4)));
    rotated(0.05 * t + 0.1 * O, res.paint(R::ray), res.brightRayCorners,
            0.46 * rho * (1 + kappa * std::sin(0.9 * t)));
    rotated(-0.032 * t, res.paint(R::ray), res.faintRayCorners,
            0.32 * rho * (1 + kappa * std::sin(0.7 * t + 2)));
  }
  if (st.ring > 0) {
    p.save();
    p.rotate(deg(0.32 * t - kPi / 2));
    strokeCircle(p, res.paint(R::ring), res.paint(R::ring).brush, 1.055 * r,
                 st.ring * (0.85 + 0.15 * pl));
    p.restore();
  }
  paintLayer(p, at, res, R::discLayer, s, none, r, false, 1, disc(R::disc, r));
  if (g > 0)
    paintLayer(p, lit, res, R::innerGlowLayer, s, st.color, r, false, std::min(g, 1.0),
               disc(R::innerGlow, r));
  const R::Paint& rim = res.paint(R::rim);
  paintLayer(p, at, res, R::rimLayer, s, none, r, false, 1,
             [&](QPainter& q, double) { strokeCircle(q, rim, rim.brush, r - rim.width / 2, 1); });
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
    p.save();
    p.rotate(deg(lv.orbitAngle));
    strokeCircle(p, res.paint(R::orbitTrack), res.paint(R::orbitTrack).brush, r, st.orbit);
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
