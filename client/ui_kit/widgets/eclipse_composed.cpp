// The composed frame: a still look summed pixel by pixel, then laid over the painter's device.

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "client/ui_kit/widgets/eclipse_drawing.hpp"
#include "client/ui_kit/widgets/eclipse_pixels.hpp"

namespace qm::client::ui_kit::eclipse_detail {

namespace {

// Rows of one image draw into the window: a blend of more than about 95 rows
// the raster engine splits among its thread pool's threads.
constexpr int kRowsPerBand = 64;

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
        over(pixel(tx, ty), alpha >= 256 ? src[x] : byteMul(src[x], constant));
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

std::array<QPointF, 3> turned(const std::vector<QPointF>& corners, std::size_t i, double c,
                              double s) {
  std::array<QPointF, 3> out;
  for (std::size_t k = 0; k < 3; ++k) {
    const QPointF& p = corners[i + k];
    out[k] = {p.x() * c - p.y() * s, p.x() * s + p.y() * c};
  }
  return out;
}

}  // namespace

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
  const double k = glowScale(lv);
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
  R::Layer* disc = ensureLayer(at, res, R::discLayer, s, none, r, discDrawing(res, R::disc, r));
  R::Layer* innerGlow = g > 0 ? ensureLayer(at, res, R::innerGlowLayer, s, st.color, r,
                                            discDrawing(res, R::innerGlow, r))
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
  // pixels inside its edge is covered, and is not added up at all. Under a disc
  // of less than two device pixels' radius nothing is hidden.
  const double hidden = std::max(0.0, r - 2 / at.scale);
  if (g > 0) {
    const GradientTable glow(stopsOf(res.paint(R::outerGlow)), 0.9 * g);
    const GradientTable halo(stopsOf(res.paint(R::halo)), (0.75 + 0.5 * b) * g);
    const double haloReach = haloRadius(Rr, at.scale, k) * k;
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
      if (d <= haloReach) {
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
    c.solidLight(*limb, qPremultiply(withAlpha(limbColour(lv), st.limb).rgba()));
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

}  // namespace qm::client::ui_kit::eclipse_detail
