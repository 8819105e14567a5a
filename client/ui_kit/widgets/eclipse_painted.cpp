// The painted frame: every look drawn step by step with the cached paints and layer images.

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <optional>

#include "client/ui_kit/widgets/eclipse_drawing.hpp"

namespace qm::client::ui_kit {

namespace {

double deg(double radians) {
  return radians * 180.0 / eclipse_detail::kPi;
}

}  // namespace

void paintEclipse(QPainter& p, const QSizeF& area, EclipseResources& res, const EclipseScene& scene,
                  const EclipseFrame& frame, bool sky) {
  using namespace eclipse_detail;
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

  if (sky) {
    paintLayer(p, at, res, R::skyLayer, s, none, Rr + 1, false, 1,
               [&](QPainter& q, double) { drawSky(q, res, Rr); });
  }
  if (g > 0) {
    const double k = glowScale(lv);
    if (k == 1)
      paintLayer(p, lit, res, R::outerGlowLayer, s, st.color, Rr, true, 0.9 * g,
                 discDrawing(res, R::outerGlow, Rr));
    p.save();
    p.scale(k, k);
    if (k != 1) fillDisc(p, res.paint(R::outerGlow), {0, 0}, Rr, 0.9 * g);
    fillDisc(p, res.paint(R::halo), {0, 0}, at ? haloRadius(Rr, at->scale, k) : Rr,
             (0.75 + 0.5 * b) * g);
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
  paintLayer(p, at, res, R::discLayer, s, none, r, false, 1, discDrawing(res, R::disc, r));
  if (g > 0)
    paintLayer(p, lit, res, R::innerGlowLayer, s, st.color, r, false, std::min(g, 1.0),
               discDrawing(res, R::innerGlow, r));
  paintLayer(p, at, res, R::rimLayer, s, none, r, false, 1,
             [&](QPainter& q, double) { drawRim(q, res, r); });
  if (st.limb > 0) {
    const QColor limbColor = limbColour(lv);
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

}  // namespace qm::client::ui_kit
