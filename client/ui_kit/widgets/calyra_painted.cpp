/*
 * Paints two kinds of items without image files: rectangles with continuous corners, and icons
 * looked up by name in a table of drawing functions. In both, a setter that really changes a value
 * emits appearanceChanged, which the constructor has tied to a repaint. Icon painting first maps a
 * 24-unit grid onto the item and sets pen and brush, then runs the glyph, so glyph code deals in
 * grid units alone. Glyphs share that one painter state, which makes the order of their outline
 * and fill steps matter.
 */
#include "client/ui_kit/widgets/calyra_painted.hpp"

#include <QHash>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace qm::client::ui_kit {

namespace {

// A continuous corner reaches this far along each edge per unit of radius,
// so its curvature starts at zero where it leaves the straight line.
constexpr qreal kCornerReach = 1.28;
// Where the cubic's control points sit, as a share of the reach, from the corner.
constexpr qreal kCornerHandle = 0.36;

}  // namespace

// Builds the outline clockwise from the end of the top left corner. The rectangle's sides must not
// be negative, since the clamp needs an upper limit of at least zero.
QPainterPath continuousPath(const QRectF& rect, qreal topLeft, qreal topRight, qreal bottomRight,
                            qreal bottomLeft) {
  const qreal limit = std::min(rect.width(), rect.height()) / 2;
  // Capping at half the shorter side keeps neighbouring corners from overlapping. In a 100 by 40
  // rectangle a radius of 10 reaches 12.8, while 16 would reach 20.48 and is cut to 20. A negative
  // radius gives a square corner.
  auto reach = [limit](qreal r) { return std::clamp(r * kCornerReach, 0.0, limit); };
  const qreal tl = reach(topLeft), tr = reach(topRight), br = reach(bottomRight),
              bl = reach(bottomLeft);
  const qreal l = rect.left(), t = rect.top(), r = rect.right(), b = rect.bottom();
  const qreal h = kCornerHandle;
  QPainterPath path;
  path.moveTo(l + tl, t);
  path.lineTo(r - tr, t);
  // Both control points lie on the edges, near the corner: a reach of 12.8 puts them about 4.6
  // from it. With a reach of zero all points coincide and the corner stays sharp.
  path.cubicTo(r - tr * h, t, r, t + tr * h, r, t + tr);
  path.lineTo(r, b - br);
  path.cubicTo(r, b - br * h, r - br * h, b, r - br, b);
  path.lineTo(l + bl, b);
  path.cubicTo(l + bl * h, b, l, b - bl * h, l, b - bl);
  path.lineTo(l, t + tl);
  path.cubicTo(l, t + tl * h, l + tl * h, t, l + tl, t);
  path.closeSubpath();
  return path;
}

CalyraShape::CalyraShape(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &CalyraShape::appearanceChanged, this, [this] { update(); });
}

void CalyraShape::paint(QPainter* painter) {
  // A negative corner value means not set on its own, and falls back to the common radius; zero is
  // a real value and gives a square corner.
  auto pick = [this](qreal corner) { return corner < 0 ? radius_ : corner; };
  // The pen straddles the path, so the path moves in by half the border to keep the stroke inside
  // the item. At width 100 and border 2 it runs from 1 to 99 and the stroke covers 0 to 100. A
  // fully transparent border takes no room.
  const qreal inset = borderWidth_ > 0 && borderColor_.alpha() > 0 ? borderWidth_ / 2 : 0;
  const QRectF area = QRectF(0, 0, width(), height()).adjusted(inset, inset, -inset, -inset);
  // A border as wide as the item leaves no area, and then neither fill nor border is painted. This
  // also keeps negative sizes away from continuousPath.
  if (area.width() <= 0 || area.height() <= 0) return;
  const QPainterPath path =
      continuousPath(area, pick(topLeft_), pick(topRight_), pick(bottomRight_), pick(bottomLeft_));
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setPen(inset > 0 ? QPen(borderColor_, borderWidth_) : QPen(Qt::NoPen));
  painter->setBrush(color_);
  painter->drawPath(path);
}

void CalyraShape::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit appearanceChanged();
}

void CalyraShape::setBorderColor(const QColor& color) {
  if (color == borderColor_) return;
  borderColor_ = color;
  emit appearanceChanged();
}

// Shared by the numeric setters: writes through the reference to the caller's field and signals
// only a real change.
void CalyraShape::setReal(qreal& field, qreal value) {
  // A NaN is dropped because it would compare unequal to itself and signal on every assignment.
  // The fuzzy comparison is relative, so against zero only an exact zero counts as equal.
  if (std::isnan(value) || qFuzzyCompare(field, value)) return;
  field = value;
  emit appearanceChanged();
}

void CalyraShape::setBorderWidth(qreal width) {
  // A negative width is stored as zero, which paint() treats as no border.
  setReal(borderWidth_, std::max<qreal>(0, width));
}
void CalyraShape::setRadius(qreal radius) {
  // The common radius is clamped at zero because nothing stands behind it to fall back on, unlike
  // the corner values.
  setReal(radius_, std::max<qreal>(0, radius));
}
void CalyraShape::setTopLeftRadius(qreal r) {
  // Passed on unclamped, as a negative value has a meaning here: the corner goes back to following
  // the common radius. The other three corners work alike.
  setReal(topLeft_, r);
}
void CalyraShape::setTopRightRadius(qreal r) {
  setReal(topRight_, r);
}
void CalyraShape::setBottomRightRadius(qreal r) {
  setReal(bottomRight_, r);
}
void CalyraShape::setBottomLeftRadius(qreal r) {
  setReal(bottomLeft_, r);
}

CalyraIcon::CalyraIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &CalyraIcon::appearanceChanged, this, [this] { update(); });
}

// Takes names the table does not hold as well; the icon then paints nothing, and drawable() tells
// the difference.
void CalyraIcon::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit appearanceChanged();
}

void CalyraIcon::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit appearanceChanged();
}

void CalyraIcon::setStrokeWidth(qreal width) {
  // Zero or less is accepted and selects the default stroke, which paint() works out from the
  // icon's size.
  if (std::isnan(width) || qFuzzyCompare(width, strokeWidth_)) return;
  strokeWidth_ = width;
  emit appearanceChanged();
}

namespace {

// Each glyph draws on a 24-unit grid with the pen already set: the icon's
// colour, round caps and joins, no brush. `c` is the colour for fills.
using Glyph = void (*)(QPainter* p, const QColor& c);

// Switches the painter from outlines to solid shapes and does not switch back. A glyph that draws
// outlines afterwards must wrap this in save() and restore(); the others do their filling last.
void fillWith(QPainter* p, const QColor& c) {
  p->setBrush(c);
  p->setPen(Qt::NoPen);
}

// The cubic outline shared by the shield glyphs.
QPainterPath shieldPath() {
  QPainterPath shield;
  // Runs from the top point over the right shoulder to the tip at (12, 21) and up the left side,
  // the halves mirrored about x = 12. Closing draws the last slope.
  shield.moveTo(12, 3);
  shield.lineTo(19.5, 6);
  shield.cubicTo(19.5, 13, 16.5, 18.5, 12, 21);
  shield.cubicTo(7.5, 18.5, 4.5, 13, 4.5, 6);
  shield.closeSubpath();
  return shield;
}

// A bell standing on its rim line, the clapper under it.
void drawBell(QPainter* p) {
  QPainterPath bell;
  // Left open at the bottom, where the wider rim line closes the shape to the eye.
  bell.moveTo(6.5, 17);
  bell.lineTo(6.5, 11);
  bell.cubicTo(6.5, 7.7, 8.9, 5.2, 12, 5.2);
  bell.cubicTo(15.1, 5.2, 17.5, 7.7, 17.5, 11);
  bell.lineTo(17.5, 17);
  p->drawPath(bell);
  p->drawLine(QPointF(4.5, 17), QPointF(19.5, 17));
  p->drawLine(QPointF(12, 3), QPointF(12, 5.2));
  // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. Starting at
  // 180 and going 180 further gives the lower half, so the clapper hangs down.
  p->drawArc(QRectF(10, 17.2, 4, 4), 180 * 16, 180 * 16);
}

// Wi-Fi waves over their source point: arcs of the given radii around
// `centre`, 80 degrees each.
void drawWaves(QPainter* p, const QColor& c, QPointF centre, std::initializer_list<qreal> radii) {
  for (const qreal r : radii) {
    // From 50 to 130 degrees, so each arc is centred on straight up, whatever its radius.
    p->drawArc(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), 50 * 16, 80 * 16);
  }
  // Saved so the outline pen is still there afterwards: the wifiLock glyph draws its padlock after
  // the waves.
  p->save();
  fillWith(p, c);
  p->drawEllipse(centre, 1.5, 1.5);
  p->restore();
}

// A padlock: its body from `body`, the shackle over its middle.
void drawLock(QPainter* p, const QColor& c, const QRectF& body, qreal shackleWidth, bool keyhole) {
  p->drawRoundedRect(body, 2, 2);
  const qreal half = shackleWidth / 2;
  const qreal mid = body.center().x();
  QPainterPath shackle;
  shackle.moveTo(mid - half, body.top());
  shackle.lineTo(mid - half, body.top() - half);
  // The negative sweep goes clockwise over the top. For the lock glyph, with its body top at 10.5
  // and a shackle width of 8, the legs stand at x = 8 and 16, rise to 6.5, and the arch peaks at
  // 2.5.
  shackle.arcTo(QRectF(mid - half, body.top() - 2 * half, shackleWidth, shackleWidth), 180, -180);
  shackle.lineTo(mid + half, body.top());
  p->drawPath(shackle);
  if (keyhole) {
    p->save();
    fillWith(p, c);
    p->drawEllipse(QPointF(mid, body.center().y()), 1.4, 1.4);
    p->restore();
  }
}

// An arrow from `from` to `to` with a head of `head` units per side.
void drawArrow(QPainter* p, QPointF from, QPointF to, qreal head) {
  p->drawLine(from, to);
  const QPointF d = to - from;
  const qreal len = std::hypot(d.x(), d.y());
  // Equal end points have no direction; returning here avoids dividing by zero, with no head
  // drawn.
  if (len <= 0) return;
  const QPointF u = d / len;
  const QPointF n(-u.y(), u.x());
  // Each side goes back by head and sideways by head, so it makes 45 degrees with the shaft. From
  // (4, 12) to (19.5, 12) with a head of 6, the ends lie at (13.5, 18) and (13.5, 6).
  p->drawPolyline(QPolygonF({to - u * head + n * head, to, to - u * head - n * head}));
}

// A four-pointed spark with concave sides.
void drawSpark(QPainter* p, QPointF c, qreal r) {
  QPainterPath spark;
  spark.moveTo(c.x(), c.y() - r);
  // Here `c` is the centre, not a colour. As the control point of each side it pulls the curve
  // inwards: with a radius of 7, the middle of a side is only 1.75 from the centre in x and in y.
  spark.quadTo(c, QPointF(c.x() + r, c.y()));
  spark.quadTo(c, QPointF(c.x(), c.y() + r));
  spark.quadTo(c, QPointF(c.x() - r, c.y()));
  spark.quadTo(c, QPointF(c.x(), c.y() - r));
  p->drawPath(spark);
}

// One drawing for two marks: for info the dot sits above the stem at 7.8, otherwise below it at
// 16.3. It ends in fill mode, so nothing outlined may follow it.
void drawInfoOrError(QPainter* p, const QColor& c, bool info) {
  p->drawEllipse(QPointF(12, 12), 9, 9);
  p->drawLine(QPointF(12, info ? 11 : 7.5), QPointF(12, info ? 16.5 : 13));
  fillWith(p, c);
  p->drawEllipse(QPointF(12, info ? 7.8 : 16.3), 1.2, 1.2);
}

void drawStar(QPainter* p, const QColor& c, bool filled) {
  // Five points on a circle of 9.5, the inner corners on one of 4.
  QPolygonF star;
  // Ten corners, 36 degrees apart, start at the top, since y grows downwards and -90 degrees
  // points up. Even ones are the tips and odd ones the notches.
  for (int i = 0; i < 10; ++i) {
    const qreal a = -M_PI / 2 + i * M_PI / 5;
    const qreal r = i % 2 == 0 ? 9.5 : 4.2;
    // The centre is lowered to 12.6 because a five-pointed star reaches less far down than up: the
    // corners run from 3.1 to about 20.3, nearly even around 12.
    star << QPointF(12 + r * std::cos(a), 12.6 + r * std::sin(a));
  }
  // The pen stays on, so the filled star has the same outer size as the outlined one.
  if (filled) p->setBrush(c);
  p->drawPolygon(star);
}

// The table is built on first use and then shared by all icons. Keys must be unique, as a repeated
// one would replace the other. The lambdas capture nothing, which is what lets them convert to
// plain function pointers, so a glyph depends on the painter and colour it is given.
const QHash<QString, Glyph>& glyphs() {
  static const QHash<QString, Glyph> table = {
      {QStringLiteral("chevronRight"),
       [](QPainter* p, const QColor&) {
         p->drawPolyline(QPolygonF({{9, 5.5}, {15.5, 12}, {9, 18.5}}));
       }},
      {QStringLiteral("close"),
       [](QPainter* p, const QColor&) {
         p->drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
         p->drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
       }},
      {QStringLiteral("info"), [](QPainter* p, const QColor& c) { drawInfoOrError(p, c, true); }},
      {QStringLiteral("error"), [](QPainter* p, const QColor& c) { drawInfoOrError(p, c, false); }},
      {QStringLiteral("checkCircle"),
       [](QPainter* p, const QColor&) {
         p->drawEllipse(QPointF(12, 12), 9, 9);
         p->drawPolyline(QPolygonF({{8, 12.3}, {10.8, 15}, {16, 9.5}}));
       }},
      {QStringLiteral("warning"),
       [](QPainter* p, const QColor& c) {
         QPainterPath tri;
         tri.moveTo(12, 3.8);
         tri.lineTo(21, 19.5);
         tri.lineTo(3, 19.5);
         tri.closeSubpath();
         p->drawPath(tri);
         p->drawLine(QPointF(12, 9.5), QPointF(12, 13.5));
         // The triangle and stem need the pen, so the switch to fill waits until just before the
         // dot.
         fillWith(p, c);
         p->drawEllipse(QPointF(12, 16.6), 1.1, 1.1);
       }},
      {QStringLiteral("globe"),
       [](QPainter* p, const QColor&) {
         p->drawEllipse(QPointF(12, 12), 9, 9);
         // A narrow ellipse of the same height as the circle stands for the meridians and touches
         // it at the top and bottom.
         p->drawEllipse(QPointF(12, 12), 4, 9);
         p->drawLine(QPointF(3, 12), QPointF(21, 12));
       }},
      {QStringLiteral("home"),
       [](QPainter* p, const QColor&) {
         p->drawPolyline(QPolygonF({{4, 11}, {12, 4}, {20, 11}}));
         p->drawPolyline(QPolygonF({{6, 9.5}, {6, 20}, {18, 20}, {18, 9.5}}));
       }},
      {QStringLiteral("person"),
       [](QPainter* p, const QColor&) {
         p->drawEllipse(QPointF(12, 8), 4, 4);
         // The upper half of an ellipse centred at y = 20: shoulders that peak at 14 and stay open
         // below.
         p->drawArc(QRectF(4.5, 14, 15, 12), 0, 180 * 16);
       }},
      {QStringLiteral("settings"),
       [](QPainter* p, const QColor&) {
         p->drawEllipse(QPointF(12, 12), 3, 3);
         p->drawEllipse(QPointF(12, 12), 8, 8);
         for (int i = 0; i < 8; ++i) {
           const qreal a = i * M_PI / 4;
           // Teeth sit 45 degrees apart and start on the outer ring, at radius 8, reaching out to
           // 10.
           p->drawLine(QPointF(12 + 8 * std::cos(a), 12 + 8 * std::sin(a)),
                       QPointF(12 + 10 * std::cos(a), 12 + 10 * std::sin(a)));
         }
       }},
      {QStringLiteral("route"),
       [](QPainter* p, const QColor&) {
         // Two stops joined by a winding path.
         p->drawEllipse(QPointF(6, 18), 2.2, 2.2);
         p->drawEllipse(QPointF(18, 6), 2.2, 2.2);
         QPainterPath path;
         // Starts at 8.2 and ends at 15.8, the facing edges of the two stops (6 + 2.2 and 18 -
         // 2.2), so the line does not run into the circles.
         path.moveTo(8.2, 18);
         path.lineTo(15, 18);
         path.cubicTo(19, 18, 19, 12, 15, 12);
         path.lineTo(9, 12);
         path.cubicTo(5, 12, 5, 6, 9, 6);
         path.lineTo(15.8, 6);
         p->drawPath(path);
       }},
      {QStringLiteral("eyeOff"),
       [](QPainter* p, const QColor&) {
         QPainterPath eye;
         eye.moveTo(2.5, 12);
         eye.cubicTo(6, 5.5, 18, 5.5, 21.5, 12);
         eye.cubicTo(18, 18.5, 6, 18.5, 2.5, 12);
         p->drawPath(eye);
         p->drawEllipse(QPointF(12, 12), 3, 3);
         // The stroke crosses the eye from corner to corner, its ends outside the outline so it
         // reads as struck out.
         p->drawLine(QPointF(4, 20), QPointF(20, 4));
       }},
      {QStringLiteral("ring"),
       [](QPainter* p, const QColor&) { p->drawArc(QRectF(3, 3, 18, 18), 90 * 16, -270 * 16); }},
      {QStringLiteral("checkCircleFilled"),
       [](QPainter* p, const QColor& c) {
         // A solid disc with the check cut out of it, so the mark reads on any fill.
         QPainterPath tick;
         tick.moveTo(8, 12.3);
         tick.lineTo(10.8, 15);
         tick.lineTo(16, 9.5);
         // Turns the tick into an area that can be subtracted from the disc. The cut is 2 grid
         // units wide and does not follow the icon's stroke width.
         QPainterPathStroker stroker;
         stroker.setWidth(2.0);
         stroker.setCapStyle(Qt::RoundCap);
         stroker.setJoinStyle(Qt::RoundJoin);
         QPainterPath disc;
         // A radius of 10 matches the outer edge of the outlined checkCircle at the default
         // stroke: 9 plus half of 2.
         disc.addEllipse(QPointF(12, 12), 10, 10);
         fillWith(p, c);
         p->drawPath(disc.subtracted(stroker.createStroke(tick)));
       }},
      {QStringLiteral("bolt"),
       [](QPainter* p, const QColor& c) {
         // Only the brush is set; the round-joined pen stays and softens the bolt's sharp corners.
         p->setBrush(c);
         p->drawPolygon(QPolygonF(
             {{13.5, 3}, {5.5, 13.5}, {11.5, 13.5}, {10.5, 21}, {18.5, 10.5}, {12.5, 10.5}}));
       }},
      {QStringLiteral("star"), [](QPainter* p, const QColor& c) { drawStar(p, c, false); }},
      {QStringLiteral("starFilled"), [](QPainter* p, const QColor& c) { drawStar(p, c, true); }},
      {QStringLiteral("refresh"),
       [](QPainter* p, const QColor&) {
         // Three quarters of a circle, the arrow head at its open end.
         p->drawArc(QRectF(4.5, 4.5, 15, 15), 45 * 16, 285 * 16);
         // The arc runs from 45 to 330 degrees, which leaves a 75 degree gap on the right. This
         // bracket sits by the arc's upper end, near (17.3, 6.7).
         p->drawPolyline(QPolygonF({{19.5, 4.5}, {19.5, 9.3}, {14.7, 9.3}}));
       }},
      {QStringLiteral("sweepDelete"),
       [](QPainter* p, const QColor&) {
         // A bin with the lines of a sweep beside it.
         p->drawLine(QPointF(2.5, 7), QPointF(13.5, 7));
         p->drawPolyline(QPolygonF({{6, 7}, {6.5, 4.5}, {9.5, 4.5}, {10, 7}}));
         p->drawPolyline(QPolygonF({{4, 7}, {4.8, 19.5}, {11.2, 19.5}, {12, 7}}));
         // The three sweep lines start together at x = 16 and shorten downwards: 5.5, 4, then 2.5.
         p->drawLine(QPointF(16, 8), QPointF(21.5, 8));
         p->drawLine(QPointF(16, 12.5), QPointF(20, 12.5));
         p->drawLine(QPointF(16, 17), QPointF(18.5, 17));
       }},
      {QStringLiteral("cloudOff"),
       [](QPainter* p, const QColor&) {
         // A cloud outline crossed out.
         QPainterPath cloud;
         // With winding fill the overlapping circles and rectangle count as one area; with the
         // default odd-even rule their overlaps would be holes.
         cloud.setFillRule(Qt::WindingFill);
         cloud.addEllipse(QPointF(7.5, 15), 4, 4);
         cloud.addEllipse(QPointF(12.5, 11), 5.5, 5.5);
         cloud.addEllipse(QPointF(17, 15), 4, 4);
         // Fills the space between the two side circles down to their common bottom at y = 19,
         // giving the cloud a flat base.
         cloud.addRect(QRectF(7.5, 15, 9.5, 4));
         // Merges the parts into a single outline first, since otherwise the pen would trace the
         // arcs inside the cloud as well.
         p->drawPath(cloud.simplified());
         p->drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
       }},
      {QStringLiteral("pause"),
       [](QPainter* p, const QColor& c) {
         // Without a pen the bars keep their 4 unit width at any stroke setting. They lie evenly
         // about x = 12.
         fillWith(p, c);
         p->drawRoundedRect(QRectF(6.5, 5, 4, 14), 1, 1);
         p->drawRoundedRect(QRectF(13.5, 5, 4, 14), 1, 1);
       }},
      {QStringLiteral("stop"),
       [](QPainter* p, const QColor& c) {
         fillWith(p, c);
         p->drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
       }},
      {QStringLiteral("router"),
       [](QPainter* p, const QColor&) {
         // A box with its lights and two aerials.
         p->drawRoundedRect(QRectF(3.5, 12.5, 17, 7), 2, 2);
         p->drawLine(QPointF(7.5, 12.5), QPointF(5.5, 5));
         p->drawLine(QPointF(16.5, 12.5), QPointF(18.5, 5));
         // A point drawn with a round-capped pen is a dot as wide as the stroke, so the lights
         // grow with the stroke width.
         p->drawPoint(QPointF(8, 16));
         p->drawPoint(QPointF(11.5, 16));
       }},
      {QStringLiteral("tv"),
       [](QPainter* p, const QColor&) {
         // A screen on a stand.
         p->drawRoundedRect(QRectF(3, 5, 18, 12), 2, 2);
         p->drawLine(QPointF(8.5, 20.5), QPointF(15.5, 20.5));
         p->drawLine(QPointF(12, 17), QPointF(12, 20.5));
       }},
      {QStringLiteral("add"),
       [](QPainter* p, const QColor&) {
         p->drawLine(QPointF(12, 5), QPointF(12, 19));
         p->drawLine(QPointF(5, 12), QPointF(19, 12));
       }},
      {QStringLiteral("copy"),
       [](QPainter* p, const QColor&) {
         // Two overlapping sheets.
         p->drawRoundedRect(QRectF(8.5, 8.5, 11, 12), 2, 2);
         // The rear sheet is an open line that stops 3 units short of the front one on both sides,
         // so no edge shows through it.
         p->drawPolyline(QPolygonF({{5.5, 16}, {4.5, 16}, {4.5, 4.5}, {15, 4.5}, {15, 5.5}}));
       }},
      {QStringLiteral("qrCode"),
       [](QPainter* p, const QColor& c) {
         // Three finder squares and a scatter of modules.
         p->drawRect(QRectF(4, 4, 6, 6));
         p->drawRect(QRectF(14, 4, 6, 6));
         p->drawRect(QRectF(4, 14, 6, 6));
         // The finder squares are outlines and must come before this; the modules that follow fill
         // the fourth corner as solid blocks.
         fillWith(p, c);
         p->drawRect(QRectF(14, 14, 2.5, 2.5));
         p->drawRect(QRectF(17.5, 17.5, 2.5, 2.5));
         p->drawRect(QRectF(14, 18, 2, 2));
       }},
      {QStringLiteral("server"),
       [](QPainter* p, const QColor& c) {
         // Two stacked units, each with its status light.
         p->drawRoundedRect(QRectF(4, 4.5, 16, 6.5), 1.5, 1.5);
         p->drawRoundedRect(QRectF(4, 13, 16, 6.5), 1.5, 1.5);
         fillWith(p, c);
         // Each light is centred in its unit's height: 4.5 + 3.25 is 7.75, and 13 + 3.25 is 16.25
         // for the lower one.
         p->drawEllipse(QPointF(7.5, 7.75), 1.1, 1.1);
         p->drawEllipse(QPointF(7.5, 16.25), 1.1, 1.1);
       }},
      {QStringLiteral("verifiedUser"),
       [](QPainter* p, const QColor&) {
         // A shield with a check mark.
         p->drawPath(shieldPath());
         p->drawPolyline(QPolygonF({{8.8, 12.2}, {11.2, 14.6}, {15.5, 10}}));
       }},
      {QStringLiteral("shield"), [](QPainter* p, const QColor&) { p->drawPath(shieldPath()); }},
      {QStringLiteral("swapHoriz"),
       [](QPainter* p, const QColor&) {
         // Two arrows passing each other: right above, left below.
         drawArrow(p, QPointF(4, 8), QPointF(19.5, 8), 3.5);
         // Drawn from right to left, as the head goes on the second point. The pair looks the same
         // turned by half a circle.
         drawArrow(p, QPointF(20, 16), QPointF(4.5, 16), 3.5);
       }},
      {QStringLiteral("block"),
       [](QPainter* p, const QColor&) {
         p->drawEllipse(QPointF(12, 12), 9, 9);
         // The ends are 6.4 from the centre in x and y, about 9.05 along the diagonal, so the bar
         // meets the ring of radius 9.
         p->drawLine(QPointF(5.6, 5.6), QPointF(18.4, 18.4));
       }},
      {QStringLiteral("arrowForward"),
       [](QPainter* p, const QColor&) { drawArrow(p, QPointF(4, 12), QPointF(19.5, 12), 6); }},
      {QStringLiteral("lock"),
       [](QPainter* p, const QColor& c) { drawLock(p, c, QRectF(5, 10.5, 14, 10), 8, true); }},
      {QStringLiteral("wifi"),
       [](QPainter* p, const QColor& c) {
         // The widest arc peaks at y = 4.5 and spans about 9 units to each side, from x = 3 to 21,
         // so the waves fill the grid without leaving it.
         drawWaves(p, c, QPointF(12, 18.5), {5, 9.5, 14});
       }},
      {QStringLiteral("wifiLock"),
       [](QPainter* p, const QColor& c) {
         // Smaller waves to the left, a small padlock at the lower right.
         drawWaves(p, c, QPointF(9, 16.5), {3.5, 7.5, 11.5});
         // Drawn without a keyhole. The widest wave ends on the right near (16.4, 7.7), above the
         // top of the shackle at 11.9, so the two do not cross.
         drawLock(p, c, QRectF(15, 15.5, 6.5, 5), 3.6, false);
       }},
      {QStringLiteral("cellular"),
       [](QPainter* p, const QColor&) {
         // Four signal bars rising to the right.
         p->drawLine(QPointF(5, 20), QPointF(5, 17));
         // The bars are spaced a third of the way from 5 to 19, about 4.67 apart, and share the
         // base line y = 20.
         p->drawLine(QPointF(9.67, 20), QPointF(9.67, 13.5));
         p->drawLine(QPointF(14.33, 20), QPointF(14.33, 9.5));
         p->drawLine(QPointF(19, 20), QPointF(19, 5));
       }},
      {QStringLiteral("ethernet"),
       [](QPainter* p, const QColor&) {
         // A network socket: the latch notch on top, the contacts below it.
         p->drawPolygon(QPolygonF({{4, 9},
                                   {7.5, 9},
                                   {7.5, 5.5},
                                   {16.5, 5.5},
                                   {16.5, 9},
                                   {20, 9},
                                   {20, 19.5},
                                   {4, 19.5}}));
         p->drawLine(QPointF(9, 13.5), QPointF(9, 15.5));
         p->drawLine(QPointF(12, 13.5), QPointF(12, 15.5));
         p->drawLine(QPointF(15, 13.5), QPointF(15, 15.5));
       }},
      {QStringLiteral("lan"),
       [](QPainter* p, const QColor&) {
         // One box above two, joined by a branching line.
         p->drawRoundedRect(QRectF(9, 3, 6, 5), 1, 1);
         p->drawRoundedRect(QRectF(3, 16, 6, 5), 1, 1);
         p->drawRoundedRect(QRectF(15, 16, 6, 5), 1, 1);
         p->drawLine(QPointF(12, 8), QPointF(12, 12));
         // The branch passes through (12, 12), where the stem from the upper box ends, and comes
         // down on the middle of each lower box.
         p->drawPolyline(QPolygonF({{6, 16}, {6, 12}, {18, 12}, {18, 16}}));
       }},
      {QStringLiteral("login"),
       [](QPainter* p, const QColor&) {
         // An arrow going in through a door on the right.
         p->drawPolyline(QPolygonF({{13.5, 4}, {19.5, 4}, {19.5, 20}, {13.5, 20}}));
         // The door is open on its left side at x = 13.5, and the arrow tip at 14.5 ends just
         // inside it.
         drawArrow(p, QPointF(3.5, 12), QPointF(14.5, 12), 4);
       }},
      {QStringLiteral("logout"),
       [](QPainter* p, const QColor&) {
         // An arrow going out through a door on the left.
         p->drawPolyline(QPolygonF({{10.5, 4}, {4.5, 4}, {4.5, 20}, {10.5, 20}}));
         // Mirrors login: the shaft begins inside the door, at 9.5, and the tip points away from
         // it.
         drawArrow(p, QPointF(9.5, 12), QPointF(20.5, 12), 4);
       }},
      {QStringLiteral("closeFullscreen"),
       [](QPainter* p, const QColor&) {
         // Two corners drawn in towards the middle.
         p->drawLine(QPointF(20, 4), QPointF(14, 10));
         // The corner of the bracket is the inner end of the diagonal, which makes it an arrow
         // head pointing at the middle. The second pair is the same, turned by half a circle.
         p->drawPolyline(QPolygonF({{14, 5.5}, {14, 10}, {18.5, 10}}));
         p->drawLine(QPointF(4, 20), QPointF(10, 14));
         p->drawPolyline(QPolygonF({{5.5, 14}, {10, 14}, {10, 18.5}}));
       }},
      {QStringLiteral("manageSearch"),
       [](QPainter* p, const QColor&) {
         // Lines of a list with a magnifier over their ends.
         p->drawLine(QPointF(3, 5.5), QPointF(12, 5.5));
         // This line and the next stop at x = 7 to keep clear of the lens, whose left edge is at
         // 10; the first passes above it and may run longer.
         p->drawLine(QPointF(3, 11.5), QPointF(7, 11.5));
         p->drawLine(QPointF(3, 17.5), QPointF(7, 17.5));
         p->drawEllipse(QPointF(14.5, 13), 4.5, 4.5);
         // The handle starts at the lens rim: 45 degrees down and right on a radius of 4.5 is
         // about (17.7, 16.2).
         p->drawLine(QPointF(17.8, 16.3), QPointF(21, 19.5));
       }},
      {QStringLiteral("verified"),
       [](QPainter* p, const QColor&) {
         // A rosette badge with a check mark.
         QPolygonF badge;
         for (int i = 0; i < 24; ++i) {
           const qreal a = -M_PI / 2 + i * M_PI / 12;
           // Twenty-four corners at 15 degree steps alternate between 9.5 and 8, giving twelve
           // shallow points.
           const qreal r = i % 2 == 0 ? 9.5 : 8;
           badge << QPointF(12 + r * std::cos(a), 12 + r * std::sin(a));
         }
         p->drawPolygon(badge);
         p->drawPolyline(QPolygonF({{8.5, 12.2}, {11, 14.7}, {15.5, 9.8}}));
       }},
      {QStringLiteral("bell"), [](QPainter* p, const QColor&) { drawBell(p); }},
      {QStringLiteral("bellRinging"),
       [](QPainter* p, const QColor&) {
         drawBell(p);
         // The ringing strokes at both shoulders.
         const QRectF around(1.5, 1, 21, 21);
         // From 150 to 178 degrees on the left; the next arc, from 2 to 30, is its mirror image
         // about the vertical.
         p->drawArc(around, 150 * 16, 28 * 16);
         p->drawArc(around, 2 * 16, 28 * 16);
       }},
      {QStringLiteral("eventAvailable"),
       [](QPainter* p, const QColor&) {
         // A calendar page with a check mark.
         p->drawRoundedRect(QRectF(3.5, 5, 17, 15.5), 2, 2);
         p->drawLine(QPointF(3.5, 9.5), QPointF(20.5, 9.5));
         // The binding marks straddle the page's top edge at y = 5.
         p->drawLine(QPointF(8, 3), QPointF(8, 6.5));
         p->drawLine(QPointF(16, 3), QPointF(16, 6.5));
         p->drawPolyline(QPolygonF({{8.5, 15}, {11, 17.3}, {15.5, 12.8}}));
       }},
      {QStringLiteral("mail"),
       [](QPainter* p, const QColor&) {
         p->drawRoundedRect(QRectF(3, 5.5, 18, 13), 2, 2);
         p->drawPolyline(QPolygonF({{3.5, 7}, {12, 13}, {20.5, 7}}));
       }},
      {QStringLiteral("bug"),
       [](QPainter* p, const QColor&) {
         // A beetle: body, head and three legs a side.
         p->drawEllipse(QPointF(12, 14.5), 5, 6);
         p->drawArc(QRectF(9, 5, 6, 6), 0, 180 * 16);
         p->drawLine(QPointF(12, 11), QPointF(12, 19));
         // The factor -1 or 1 flips the offsets from x = 12, so both sides' legs come from the
         // same numbers.
         for (const qreal side : {-1.0, 1.0}) {
           p->drawLine(QPointF(12 + side * 5, 11.5), QPointF(12 + side * 8.5, 9.5));
           p->drawLine(QPointF(12 + side * 5, 14.5), QPointF(12 + side * 8.5, 14.5));
           p->drawLine(QPointF(12 + side * 4.6, 17.5), QPointF(12 + side * 8, 20));
         }
       }},
      {QStringLiteral("monitorHeart"),
       [](QPainter* p, const QColor&) {
         // A screen with a heartbeat trace across it.
         p->drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
         // The trace starts and ends on the screen's side edges, and its peak and dip are both 3.5
         // from the base line at 12.5.
         p->drawPolyline(
             QPolygonF({{3, 12.5}, {8, 12.5}, {10, 9}, {13, 16}, {15, 12.5}, {21, 12.5}}));
       }},
      {QStringLiteral("document"),
       [](QPainter* p, const QColor&) {
         // A page with a folded corner and two lines of text.
         p->drawPolygon(QPolygonF({{6, 3}, {14, 3}, {19, 8}, {19, 21}, {6, 21}}));
         // The fold joins the two ends of the cut corner, (14, 3) and (19, 8), to complete the
         // turned-down triangle.
         p->drawPolyline(QPolygonF({{14, 3}, {14, 8}, {19, 8}}));
         p->drawLine(QPointF(9, 13), QPointF(16, 13));
         p->drawLine(QPointF(9, 17), QPointF(16, 17));
       }},
      {QStringLiteral("gavel"),
       [](QPainter* p, const QColor&) {
         // A hammer head across the top left, its handle to the lower right,
         // and the block it strikes.
         p->save();
         // Moving the origin before turning makes the hammer rotate about the centre of its own
         // head. Drawn upright here, its handle's end at (0, 12) lands near (18.5, 17.5) on the
         // grid.
         p->translate(10, 9);
         p->rotate(-45);
         p->drawRoundedRect(QRectF(-6, -3, 12, 6), 1.5, 1.5);
         p->drawLine(QPointF(0, 3), QPointF(0, 12));
         // Back to plain grid coordinates, or the block below would be turned along with the
         // hammer.
         p->restore();
         p->drawLine(QPointF(3.5, 20.5), QPointF(12.5, 20.5));
       }},
      {QStringLiteral("news"),
       [](QPainter* p, const QColor&) {
         // A news page: a picture block and lines of text.
         p->drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2, 2);
         p->drawRect(QRectF(7, 8, 4.5, 4));
         p->drawLine(QPointF(14.5, 8.5), QPointF(17, 8.5));
         p->drawLine(QPointF(14.5, 11.5), QPointF(17, 11.5));
         p->drawLine(QPointF(7, 15.5), QPointF(17, 15.5));
       }},
      {QStringLiteral("creditCard"),
       [](QPainter* p, const QColor&) {
         p->drawRoundedRect(QRectF(3, 5.5, 18, 13), 2, 2);
         // The stripe runs the card's full width, edge to edge.
         p->drawLine(QPointF(3, 10), QPointF(21, 10));
         p->drawLine(QPointF(6.5, 15), QPointF(10, 15));
       }},
      {QStringLiteral("help"),
       [](QPainter* p, const QColor& c) {
         // A question mark in a circle.
         p->drawEllipse(QPointF(12, 12), 9, 9);
         QPainterPath mark;
         mark.moveTo(9.5, 9.5);
         mark.cubicTo(9.5, 6.6, 14.5, 6.6, 14.5, 9.5);
         // The hook bends back to the middle and ends at 13.8, which leaves a gap above the dot,
         // whose top is at 15.6.
         mark.cubicTo(14.5, 11.5, 12, 11.6, 12, 13.8);
         p->drawPath(mark);
         fillWith(p, c);
         p->drawEllipse(QPointF(12, 16.8), 1.2, 1.2);
       }},
      {QStringLiteral("delete"),
       [](QPainter* p, const QColor&) {
         // A bin with its lid and handle.
         p->drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
         p->drawPolyline(QPolygonF({{9, 6.5}, {9.5, 4}, {14.5, 4}, {15, 6.5}}));
         // The sides lean in by one unit towards the bottom, and the open top is closed by the lid
         // line at the same height, 6.5.
         p->drawPolyline(QPolygonF({{6, 6.5}, {7, 20}, {17, 20}, {18, 6.5}}));
         p->drawLine(QPointF(10, 10), QPointF(10, 16.5));
         p->drawLine(QPointF(14, 10), QPointF(14, 16.5));
       }},
      {QStringLiteral("devices"),
       [](QPainter* p, const QColor&) {
         // A monitor on its stand beside a phone.
         p->drawRoundedRect(QRectF(2.5, 5, 12, 9.5), 1.5, 1.5);
         // The stand is centred under the monitor: 2.5 plus half of 12 is 8.5.
         p->drawLine(QPointF(8.5, 14.5), QPointF(8.5, 18.5));
         p->drawLine(QPointF(5.5, 18.5), QPointF(11.5, 18.5));
         p->drawRoundedRect(QRectF(16.5, 8, 5, 12), 1.5, 1.5);
       }},
      {QStringLiteral("phone"),
       [](QPainter* p, const QColor&) {
         p->drawRoundedRect(QRectF(7, 2.5, 10, 19), 2, 2);
         p->drawLine(QPointF(10.5, 18.5), QPointF(13.5, 18.5));
       }},
      {QStringLiteral("desktop"),
       [](QPainter* p, const QColor&) {
         // A monitor on a stand.
         p->drawRoundedRect(QRectF(3, 4, 18, 12), 2, 2);
         p->drawLine(QPointF(12, 16), QPointF(12, 20));
         p->drawLine(QPointF(8, 20), QPointF(16, 20));
       }},
      {QStringLiteral("laptop"),
       [](QPainter* p, const QColor&) {
         // An open lid over a wider base.
         p->drawRoundedRect(QRectF(5, 5, 14, 10), 1.5, 1.5);
         // Left open along the top, where the lid's lower edge from (5, 15) to (19, 15) closes the
         // base.
         p->drawPolyline(QPolygonF({{5, 15}, {2.5, 19}, {21.5, 19}, {19, 15}}));
       }},
      {QStringLiteral("computer"),
       [](QPainter* p, const QColor& c) {
         // A tower case: drive slots and the power light.
         p->drawRoundedRect(QRectF(7, 3, 10, 18), 1.5, 1.5);
         p->drawLine(QPointF(10, 7), QPointF(14, 7));
         p->drawLine(QPointF(10, 10), QPointF(14, 10));
         fillWith(p, c);
         p->drawEllipse(QPointF(12, 16.5), 1.3, 1.3);
       }},
      {QStringLiteral("devicesOther"),
       [](QPainter* p, const QColor&) {
         // A handheld, a round watch face and a small box.
         p->drawRoundedRect(QRectF(3, 5, 7, 14), 1.5, 1.5);
         p->drawEllipse(QPointF(16.5, 8.5), 3.2, 3.2);
         p->drawRoundedRect(QRectF(13, 15, 7.5, 5), 1, 1);
       }},
      {QStringLiteral("sparkles"),
       [](QPainter* p, const QColor&) {
         drawSpark(p, QPointF(10, 13.5), 7);
         drawSpark(p, QPointF(18.5, 5.5), 3.5);
         drawSpark(p, QPointF(19, 17.5), 2.5);
       }},
      {QStringLiteral("speedometer"),
       [](QPainter* p, const QColor& c) {
         // A dial open at the bottom, its needle high on the right.
         p->drawArc(QRectF(3, 4, 18, 18), -30 * 16, 240 * 16);
         // The dial arc sweeps from -30 to 210 degrees, leaving 120 open below. Needle and hub
         // share its centre (12, 13); a change to the arc's rectangle has to move them too.
         p->drawLine(QPointF(12, 13), QPointF(16.5, 8.5));
         fillWith(p, c);
         p->drawEllipse(QPointF(12, 13), 1.8, 1.8);
       }},
      {QStringLiteral("download"),
       [](QPainter* p, const QColor&) {
         // An arrow coming down into a tray.
         drawArrow(p, QPointF(12, 3.5), QPointF(12, 14.5), 4.5);
         // The tray's sides start at 15.5, just under the arrow tip at 14.5, so the arrow seems to
         // drop into it.
         p->drawPolyline(QPolygonF({{4, 15.5}, {4, 20}, {20, 20}, {20, 15.5}}));
       }},
      {QStringLiteral("systemUpdate"),
       [](QPainter* p, const QColor&) {
         // A handheld device with an arrow coming down on its screen.
         p->drawRoundedRect(QRectF(6.5, 2.5, 11, 19), 2, 2);
         p->drawLine(QPointF(10.5, 18.5), QPointF(13.5, 18.5));
         drawArrow(p, QPointF(12, 6.5), QPointF(12, 14), 3);
       }},
      {QStringLiteral("adminSettings"),
       [](QPainter* p, const QColor& c) {
         // A person with a small gear beside the shoulder: settings only an
         // administrator may change.
         p->drawEllipse(QPointF(9.5, 7.5), 3.8, 3.8);
         p->drawArc(QRectF(3, 14.5, 12, 11), 0, 180 * 16);
         p->drawEllipse(QPointF(18.5, 17.5), 2.2, 2.2);
         for (int i = 0; i < 6; ++i) {
           const qreal a = i * M_PI / 3;
           // Six teeth, 60 degrees apart, start on the rim of the small gear at 2.2 and end at
           // 3.6.
           p->drawLine(QPointF(18.5 + 2.2 * std::cos(a), 17.5 + 2.2 * std::sin(a)),
                       QPointF(18.5 + 3.6 * std::cos(a), 17.5 + 3.6 * std::sin(a)));
         }
         fillWith(p, c);
         p->drawEllipse(QPointF(18.5, 17.5), 0.8, 0.8);
       }},
      {QStringLiteral("eclipse"),
       [](QPainter* p, const QColor&) {
         // The still eclipse: a glowing corona around a dark disc.
         p->setPen(Qt::NoPen);
         // This glyph brings its own colours and drops the pen, so the icon's colour and stroke
         // width have no effect on it.
         QRadialGradient glow(QPointF(12, 12), 12);
         glow.setColorAt(0.55, QColor::fromRgba(0xFF4ECDC4));
         // Over the radius of 12 the glow is solid up to 6.6, at 40 percent at 9 and gone at the
         // edge. All stops share one hue and differ only in alpha, so it fades without changing
         // tint.
         glow.setColorAt(0.75, QColor::fromRgba(0x664ECDC4));
         glow.setColorAt(1.0, QColor::fromRgba(0x004ECDC4));
         p->setBrush(glow);
         p->drawEllipse(QPointF(12, 12), 12, 12);
         p->setBrush(QColor::fromRgba(0xFF0B0D12));
         // The disc is shifted one unit up and to the right. It covers the glow out to 8.2 there
         // but only to 6.2 at the lower left, where the solid part shows as a bright crescent.
         p->drawEllipse(QPointF(12.8, 11.4), 7.2, 7.2);
       }},
  };
  return table;
}

}  // namespace

bool CalyraIcon::drawable() const {
  return knows(name_);
}

// Needs no icon, so a name can be checked beforehand. The match is exact, including upper and
// lower case.
bool CalyraIcon::knows(const QString& name) {
  return glyphs().contains(name);
}

void CalyraIcon::paint(QPainter* p) {
  // The grid maps onto the largest centred square, so an icon in an oblong item is not stretched.
  const qreal s = std::min(width(), height());
  if (s <= 0) return;
  const auto glyph = glyphs().constFind(name_);
  if (glyph == glyphs().cend()) return;
  p->setRenderHint(QPainter::Antialiasing, true);
  p->translate((width() - s) / 2, (height() - s) / 2);
  p->scale(s / 24.0, s / 24.0);
  // A set stroke width is in item units and is divided by the scale, so it survives scaling: 1.5
  // on a 48 unit icon becomes 0.75 on the grid and 1.5 again when drawn. The default of 2 grid
  // units grows with the icon instead, to 4 at that size.
  const qreal stroke = strokeWidth_ > 0 ? strokeWidth_ * 24.0 / s : 2.0;
  p->setPen(QPen(color_, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // Together with the pen above, this is the state glyphs rely on: outlines stay hollow until a
  // glyph sets a brush.
  p->setBrush(Qt::NoBrush);
  (*glyph)(p, color_);
}

}  // namespace qm::client::ui_kit
