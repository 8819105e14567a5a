#pragma once
// What the eclipse's resources, its painted frame and its composed frame share.

#include <QColor>
#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "client/ui_kit/widgets/calyra_eclipse.hpp"

namespace qm::client::ui_kit::eclipse_detail {

inline constexpr double kPi = std::numbers::pi;
// Where the halo's gradient reaches its last, transparent stop (q + 0.14).
inline constexpr double kHaloEnd = 0.66 + 0.14;
// Layer images larger than this many device pixels from centre to edge are
// not kept; such a layer is painted directly on every frame.
inline constexpr int kMaxLayerHalf = 2048;

// Colour channel by channel, alpha too.
QColor blend(const QColor& a, const QColor& b, double t);
QColor withAlpha(QColor c, double a);

// ---- Painting with the cached paints ----

void use(QPainter& p, const EclipseResources::Paint& paint, double opacity);
void fillDisc(QPainter& p, const EclipseResources::Paint& paint, QPointF centre, double radius,
              double opacity);
// `brush` with its light turned by `angle` radians about the origin.
QBrush turnedBrush(const QBrush& brush, double angle);
QPen penOf(const EclipseResources::Paint& paint, const QBrush& brush);
void strokeCircle(QPainter& p, const EclipseResources::Paint& paint, const QBrush& brush,
                  double radius, double opacity);
void fillTriangles(QPainter& p, const EclipseResources::Paint& paint,
                   const std::vector<QPointF>& corners, double opacity);
// The sky, the discs and the rim as layers: the same drawing whether a frame
// is painted or composed, so both share the layers' images.
void drawSky(QPainter& q, const EclipseResources& res, double R);
void drawRim(QPainter& q, const EclipseResources& res, double r);
// A layer drawn as the paint `id` filling a disc of `radius` at the origin.
inline auto discDrawing(const EclipseResources& res, EclipseResources::PaintId id, double radius) {
  return [&res, id, radius](QPainter& q, double opacity) {
    fillDisc(q, res.paint(id), {0, 0}, radius, opacity);
  };
}

// What a painted and a composed frame derive alike from the frame's levels.
// How far the glow and the halo swell with the burst and the breath.
inline double glowScale(const EclipseLevels& lv) {
  return 1 + 0.08 * lv.burst + 0.015 * lv.pulse;
}
// Additive light that is wholly transparent adds nothing, so the halo is
// filled only out to its last stop and two device pixels beyond, at `scale`
// device pixels per logical one, before the glow's scale `k`.
inline double haloRadius(double R, double scale, double k) {
  return std::min(R, kHaloEnd * R + 2 / (scale * k));
}
// The limb's light: the look's colour whitened, more during a burst.
inline QColor limbColour(const EclipseLevels& lv) {
  return blend(lv.style.color, Qt::white, std::min(0.45 + 0.5 * lv.burst, 1.0));
}

// ---- Layers kept as images ----

// Where the painter puts the eclipse's centre on its device. Layer images
// are only kept while the painter moves and scales evenly, so that one
// device pixel of the image lands on one device pixel of the target.
struct Placement {
  double scale = 0;
  int x = 0, y = 0;  // the centre's whole device pixel
  double offsetX = 0, offsetY = 0;
  QTransform toDevice;  // a world transform that draws in device pixels
};

std::optional<Placement> placementOf(const QPainter& p);
// True when `c` is the light of one of the states' own looks.
bool isStateColour(const QColor& c);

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
                              const EclipseFrame& frame);

// Composes the frame pixel by pixel and lays it over the painter's device;
// false, with nothing drawn, when the look does not hold still or an image
// cannot be kept, and the frame is to be painted.
bool composeFrame(QPainter& p, const Placement& at, EclipseResources& res, const EclipseLevels& lv,
                  const EclipseFrame& frame, double s, bool sky);

}  // namespace qm::client::ui_kit::eclipse_detail
