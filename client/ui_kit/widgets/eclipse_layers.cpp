// Painting with the cached paints, the painter's placement and the rays: shared by both frames.

#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "client/ui_kit/widgets/eclipse_drawing.hpp"

namespace qm::client::ui_kit::eclipse_detail {

// Mixes the straight, unpremultiplied channels linearly, so t = 0 gives `a` and t = 1 gives `b`.
// Nothing clamps t here; limbColour caps its own at 1.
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

// The mode and opacity stay on the painter after the call. The opacity replaces the painter's
// current one instead of multiplying it, and is clamped because levels can overshoot: the halo's
// (0.75 + 0.5 * b) * g is 1.25 when both are 1.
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

// The brush comes separately from the paint so that a caller can pass a turned or recoloured one
// while width, cap and blending stay the paint's.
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
  // Written as i + 3 <= size so that an empty list draws nothing and a trailing incomplete
  // triangle is skipped.
  for (std::size_t i = 0; i + 3 <= corners.size(); i += 3) p.drawPolygon(&corners[i], 3);
}

std::optional<Placement> placementOf(const QPainter& p) {
  const QTransform d = p.deviceTransform();
  // Rotation, shear, uneven scaling and mirroring all end here, since a kept image could not land
  // pixel on pixel.
  if (d.type() > QTransform::TxScale || d.m11() != d.m22() || !(d.m11() > 0)) return std::nullopt;
  constexpr double kReach = 1 << 24;
  // Bounds the shift so the casts to int below cannot overflow; the negated form also turns away
  // NaN.
  if (!(std::abs(d.dx()) < kReach && std::abs(d.dy()) < kReach)) return std::nullopt;
  bool invertible = false;
  const QTransform inverse = d.inverted(&invertible);
  if (!invertible) return std::nullopt;
  Placement at;
  at.scale = d.m11();
  // Floor, not truncation, keeps the offsets in [0, 1) left of the origin too: -3.25 becomes pixel
  // -4 and offset 0.75. Moving by whole pixels thus leaves ensureLayer's key unchanged.
  const double x = std::floor(d.dx()), y = std::floor(d.dy());
  at.x = static_cast<int>(x);
  at.y = static_cast<int>(y);
  at.offsetX = d.dx() - x;
  at.offsetY = d.dy() - y;
  // Undoes whatever the painter applies after its world transform, so that setting this as the
  // world transform makes the two cancel out.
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

std::array<RaySet, 3> raySets(const EclipseResources& res, const EclipseLevels& lv,
                              const EclipseFrame& frame) {
  using R = EclipseResources;
  const double t = frame.sceneTime;
  const double rho = lv.style.rays * (1 + 0.35 * lv.burst) + 0.072 * frame.hover;
  // With ambient at 0 the brightness holds still; at 1 each set swings by 22 percent either way.
  const double kappa = 0.22 * frame.ambient;
  // The sets hold references into `res`, which must outlive them.
  return {{{0.018 * t, res.paint(R::longRay), res.longRayCorners,
            0.26 * rho * (1 + kappa * std::sin(0.5 * t + 4))},
           {0.05 * t + 0.1 * frame.orbitTime, res.paint(R::ray), res.brightRayCorners,
            0.46 * rho * (1 + kappa * std::sin(0.9 * t))},
           {-0.032 * t, res.paint(R::ray), res.faintRayCorners,
            0.32 * rho * (1 + kappa * std::sin(0.7 * t + 2))}}};
}

void drawSky(QPainter& q, const EclipseResources& res, double R) {
  fillDisc(q, res.paint(EclipseResources::sky), {0, 0}, R - 0.5, 1);
  strokeCircle(q, res.paint(EclipseResources::skyEdge), res.paint(EclipseResources::skyEdge).brush,
               R - 0.5, 1);
}

void drawRim(QPainter& q, const EclipseResources& res, double r) {
  const EclipseResources::Paint& rim = res.paint(EclipseResources::rim);
  // Drawn half a pen width inside, so the stroke's outer edge meets r: width 2 at r = 100 covers
  // 98 to 100.
  strokeCircle(q, rim, rim.brush, r - rim.width / 2, 1);
}

}  // namespace qm::client::ui_kit::eclipse_detail
