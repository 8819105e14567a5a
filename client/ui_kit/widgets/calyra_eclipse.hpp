#pragma once
// The eclipse the status orb draws with plain vector painting: a dark disc
// before a light whose glow, rays, rim and marks follow the connection
// state; and CalyraEclipse, the connected eclipse as a still image.

#include <QtQml/qqmlregistration.h>
#include <QBrush>
#include <QColor>
#include <QGradient>
#include <QImage>
#include <QPainterPath>
#include <QPen>
#include <QQuickPaintedItem>

#include <optional>
#include <vector>

namespace qm::client::ui_kit {

enum class CalyraOrbState { disconnected, connecting, connected, warning, error };

// The look of one state: the colour of all light and eight strengths.
struct EclipseStyle {
  QColor color;
  double glow = 0;
  double rays = 0;
  double limb = 0;
  double ring = 0;
  double beacon = 0;
  double orbit = 0;
  double fracture = 0;
  double alert = 0;

  static EclipseStyle forState(CalyraOrbState state);
  // Colour channel by channel, strengths linearly; no clamping.
  static EclipseStyle lerp(const EclipseStyle& a, const EclipseStyle& b, double t);
  bool operator==(const EclipseStyle&) const = default;
};

// The transition between two looks.
struct EclipseScene {
  EclipseStyle from;
  EclipseStyle to;
  bool burstArmed = false;

  // The look at mix progress `m`, eased out (quint).
  EclipseStyle at(double m) const;
  // Starts a new transition from the look on screen at `m`.
  void retarget(const EclipseStyle& style, bool burst, double m);
};

// The moving inputs of one frame.
struct EclipseFrame {
  double ambient = 0;
  double sceneTime = 0;
  double hover = 0;
  double mix = 1;
  double orbitTime = 0;
};

// The levels a frame paints with, worked out from the scene and the frame.
struct EclipseLevels {
  EclipseStyle style;
  double burst = 0;
  double pulse = 0;
  double gather = 0;
  double orbitAngle = 0;
  double glow = 0;   // the glow level g
  double flare = 0;  // the beacon's flare level v
};
EclipseLevels eclipseLevels(const EclipseScene& scene, const EclipseFrame& frame);

// The cached paints and paths of one eclipse, rebuilt only when the size or
// the colour changes.
class EclipseResources {
 public:
  void prepare(const QColor& color, double size);
  int geometryBuilds() const { return geometryBuilds_; }
  int lightBuilds() const { return lightBuilds_; }

  struct Paint {
    QBrush brush;
    double width = 0;
    bool additive = false;
    bool roundCap = false;
  };
  enum PaintId {
    outerGlow,
    halo,
    ray,
    longRay,
    disc,
    sky,
    skyEdge,
    innerGlow,
    rim,
    limb,
    ring,
    brokenLimb,
    orbitTrack,
    bead,
    flare,
    horizontalStreak,
    verticalStreak,
    alert,
    paintCount,
  };
  const Paint& paint(PaintId id) const { return paints_[id]; }
  QPainterPath brightRays, faintRays, longRays, brokenLimbPath;
  // The same rays as corner triples. Rays never overlap, so filling each
  // triangle on its own paints the pixels of the whole path (but for
  // rounding where two share an edge pixel at small sizes), and rasterising
  // many small shapes costs far less than one that spans the whole light.
  std::vector<QPointF> brightRayCorners, faintRayCorners, longRayCorners;

  // Layers that hold still from one frame to the next (the sky, the disc,
  // its inner glow, rim and broken limb, the outer glow while it is not
  // scaled) are drawn once into an image at the painter's device resolution
  // and copied on every frame at the frame's opacity.
  enum LayerId {
    skyLayer,
    outerGlowLayer,
    discLayer,
    innerGlowLayer,
    rimLayer,
    brokenLimbLayer,
    // How much of each pixel the ring's, the limb's and the orbit track's
    // circles cover (alpha only): circles look the same however they turn,
    // so only the light laid through them changes from frame to frame.
    ringCover,
    limbCover,
    orbitCover,
    layerCount,
  };
  // Everything a layer's pixels depend on besides its opacity.
  struct LayerKey {
    double size = 0;
    double scale = 0;                 // device pixels per logical pixel
    double offsetX = 0, offsetY = 0;  // the centre's fraction of a device pixel
    quint64 color = 0;
    bool operator==(const LayerKey&) const = default;
  };
  struct Layer {
    std::optional<LayerKey> drawn;  // what `image` holds
    QImage image;
    int half = 0;  // the image's centre, in device pixels from its corner
    // For an alpha-only layer: its covered pixels, (index << 8) | coverage,
    // and the direction of each from the centre, as a fraction of a turn.
    std::vector<quint32> covered;
    std::vector<float> turns;
  };
  // The pixels of the composed frame the glow and the halo may light: their
  // indices and their distances from the centre (logical pixels). They hold
  // still while the frame's placement does; the light over them does not.
  struct GlowRing {
    LayerKey key;
    int side = 0;
    double inner = 0, outer = 0;
    std::vector<quint32> index;
    std::vector<float> distance;
  };
  GlowRing glowRing;
  Layer& layer(LayerId id) { return layers_[id]; }
  // Without layer images every layer is painted directly on every frame.
  bool layerImages() const { return layerImages_; }
  void setLayerImages(bool on) { layerImages_ = on; }
  int layerImageBuilds() const { return layerImageBuilds_; }
  void countLayerImageBuild() { ++layerImageBuilds_; }
  // Frames composed pixel by pixel (see paintEclipse) rather than painted.
  int composedFrames() const { return composedFrames_; }
  void countComposedFrame() { ++composedFrames_; }
  // The sweeps of the ring and the orbit track, clockwise from angle 0.
  QGradientStops ringSweep, orbitSweep;
  // The frame being composed, at the painter's device resolution.
  QImage canvas;

 private:
  void buildGeometry(double s);
  void buildLight(const QColor& c, double s);
  std::optional<double> size_;
  std::optional<QRgb> color_;
  Paint paints_[paintCount];
  Layer layers_[layerCount];
  int geometryBuilds_ = 0;
  int lightBuilds_ = 0;
  int layerImageBuilds_ = 0;
  int composedFrames_ = 0;
  bool layerImages_ = true;
};

// Paints one frame into a square of side min(area) centred in `area`.
//
// While the look holds still (no cross-fade, no burst, no broken limb or
// mark) and the painter moves and scales evenly, the frame is composed pixel
// by pixel into an image of its own, which is then laid over the painter's
// device: the same sums of light the painter's additive and normal blending
// make, without its span machinery (which hands every large fill to a pool
// of threads and waits for them). Painting onto a clear surface, the result
// differs from painting each step by a few levels at most.
void paintEclipse(QPainter& painter, const QSizeF& area, EclipseResources& resources,
                  const EclipseScene& scene, const EclipseFrame& frame, bool sky);

// The connected eclipse as a still image of `size` logical pixels.
class CalyraEclipse : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)

 public:
  explicit CalyraEclipse(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
  qreal size() const { return size_; }
  void setSize(qreal size);
  static EclipseScene stillScene();
  const EclipseResources& resources() const { return resources_; }

 signals:
  void sizeChanged();

 private:
  qreal size_ = 0;
  EclipseResources resources_;
};

}  // namespace qm::client::ui_kit
