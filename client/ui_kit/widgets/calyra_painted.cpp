#include "client/ui_kit/widgets/calyra_painted.hpp"

#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

namespace qm::client::ui_kit {

namespace {

// A continuous corner reaches this far along each edge per unit of radius,
// so its curvature starts at zero where it leaves the straight line.
constexpr qreal kCornerReach = 1.28;
// Where the cubic's control points sit, as a share of the reach, from the corner.
constexpr qreal kCornerHandle = 0.36;

}  // namespace

QPainterPath continuousPath(const QRectF& rect, qreal topLeft, qreal topRight, qreal bottomRight,
                            qreal bottomLeft) {
  const qreal limit = std::min(rect.width(), rect.height()) / 2;
  auto reach = [limit](qreal r) { return std::clamp(r * kCornerReach, 0.0, limit); };
  const qreal tl = reach(topLeft), tr = reach(topRight), br = reach(bottomRight),
              bl = reach(bottomLeft);
  const qreal l = rect.left(), t = rect.top(), r = rect.right(), b = rect.bottom();
  const qreal h = kCornerHandle;
  QPainterPath path;
  path.moveTo(l + tl, t);
  path.lineTo(r - tr, t);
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
  auto pick = [this](qreal corner) { return corner < 0 ? radius_ : corner; };
  const qreal inset = borderWidth_ > 0 && borderColor_.alpha() > 0 ? borderWidth_ / 2 : 0;
  const QRectF area = QRectF(0, 0, width(), height()).adjusted(inset, inset, -inset, -inset);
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

void CalyraShape::setReal(qreal& field, qreal value) {
  if (std::isnan(value) || qFuzzyCompare(field, value)) return;
  field = value;
  emit appearanceChanged();
}

void CalyraShape::setBorderWidth(qreal width) {
  setReal(borderWidth_, std::max<qreal>(0, width));
}
void CalyraShape::setRadius(qreal radius) {
  setReal(radius_, std::max<qreal>(0, radius));
}
void CalyraShape::setTopLeftRadius(qreal r) {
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
  if (std::isnan(width) || qFuzzyCompare(width, strokeWidth_)) return;
  strokeWidth_ = width;
  emit appearanceChanged();
}

void CalyraIcon::paint(QPainter* p) {
  const qreal s = std::min(width(), height());
  if (s <= 0) return;
  p->setRenderHint(QPainter::Antialiasing, true);
  p->translate((width() - s) / 2, (height() - s) / 2);
  p->scale(s / 24.0, s / 24.0);
  // Drawn on a 24-unit grid.
  const qreal stroke = strokeWidth_ > 0 ? strokeWidth_ * 24.0 / s : 2.0;
  QPen pen(color_, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p->setPen(pen);
  p->setBrush(Qt::NoBrush);
  const QString& n = name_;
  if (n == u"chevronRight") {
    p->drawPolyline(QPolygonF({{9, 5.5}, {15.5, 12}, {9, 18.5}}));
  } else if (n == u"close") {
    p->drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
    p->drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
  } else if (n == u"info" || n == u"error") {
    p->drawEllipse(QPointF(12, 12), 9, 9);
    const bool info = n == u"info";
    p->drawLine(QPointF(12, info ? 11 : 7.5), QPointF(12, info ? 16.5 : 13));
    p->setBrush(color_);
    p->setPen(Qt::NoPen);
    p->drawEllipse(QPointF(12, info ? 7.8 : 16.3), 1.2, 1.2);
  } else if (n == u"checkCircle") {
    p->drawEllipse(QPointF(12, 12), 9, 9);
    p->drawPolyline(QPolygonF({{8, 12.3}, {10.8, 15}, {16, 9.5}}));
  } else if (n == u"warning") {
    QPainterPath tri;
    tri.moveTo(12, 3.8);
    tri.lineTo(21, 19.5);
    tri.lineTo(3, 19.5);
    tri.closeSubpath();
    p->drawPath(tri);
    p->drawLine(QPointF(12, 9.5), QPointF(12, 13.5));
    p->setBrush(color_);
    p->setPen(Qt::NoPen);
    p->drawEllipse(QPointF(12, 16.6), 1.1, 1.1);
  } else if (n == u"globe") {
    p->drawEllipse(QPointF(12, 12), 9, 9);
    p->drawEllipse(QPointF(12, 12), 4, 9);
    p->drawLine(QPointF(3, 12), QPointF(21, 12));
  } else if (n == u"home") {
    p->drawPolyline(QPolygonF({{4, 11}, {12, 4}, {20, 11}}));
    p->drawPolyline(QPolygonF({{6, 9.5}, {6, 20}, {18, 20}, {18, 9.5}}));
  } else if (n == u"person") {
    p->drawEllipse(QPointF(12, 8), 4, 4);
    p->drawArc(QRectF(4.5, 14, 15, 12), 0, 180 * 16);
  } else if (n == u"settings") {
    p->drawEllipse(QPointF(12, 12), 3, 3);
    p->drawEllipse(QPointF(12, 12), 8, 8);
    for (int i = 0; i < 8; ++i) {
      const qreal a = i * M_PI / 4;
      p->drawLine(QPointF(12 + 8 * std::cos(a), 12 + 8 * std::sin(a)),
                  QPointF(12 + 10 * std::cos(a), 12 + 10 * std::sin(a)));
    }
  } else if (n == u"route") {
    // Two stops joined by a winding path.
    p->drawEllipse(QPointF(6, 18), 2.2, 2.2);
    p->drawEllipse(QPointF(18, 6), 2.2, 2.2);
    QPainterPath path;
    path.moveTo(8.2, 18);
    path.lineTo(15, 18);
    path.cubicTo(19, 18, 19, 12, 15, 12);
    path.lineTo(9, 12);
    path.cubicTo(5, 12, 5, 6, 9, 6);
    path.lineTo(15.8, 6);
    p->drawPath(path);
  } else if (n == u"eyeOff") {
    QPainterPath eye;
    eye.moveTo(2.5, 12);
    eye.cubicTo(6, 5.5, 18, 5.5, 21.5, 12);
    eye.cubicTo(18, 18.5, 6, 18.5, 2.5, 12);
    p->drawPath(eye);
    p->drawEllipse(QPointF(12, 12), 3, 3);
    p->drawLine(QPointF(4, 20), QPointF(20, 4));
  } else if (n == u"ring") {
    p->drawArc(QRectF(3, 3, 18, 18), 90 * 16, -270 * 16);
  } else if (n == u"checkCircleFilled") {
    // A solid disc with the check cut out of it, so the mark reads on any fill.
    QPainterPath tick;
    tick.moveTo(8, 12.3);
    tick.lineTo(10.8, 15);
    tick.lineTo(16, 9.5);
    QPainterPathStroker stroker;
    stroker.setWidth(2.0);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    QPainterPath disc;
    disc.addEllipse(QPointF(12, 12), 10, 10);
    p->setPen(Qt::NoPen);
    p->setBrush(color_);
    p->drawPath(disc.subtracted(stroker.createStroke(tick)));
  } else if (n == u"bolt") {
    p->setBrush(color_);
    p->drawPolygon(
        QPolygonF({{13.5, 3}, {5.5, 13.5}, {11.5, 13.5}, {10.5, 21}, {18.5, 10.5}, {12.5, 10.5}}));
  } else if (n == u"star" || n == u"starFilled") {
    // Five points on a circle of 9.5, the inner corners on one of 4.
    QPolygonF star;
    for (int i = 0; i < 10; ++i) {
      const qreal a = -M_PI / 2 + i * M_PI / 5;
      const qreal r = i % 2 == 0 ? 9.5 : 4.2;
      star << QPointF(12 + r * std::cos(a), 12.6 + r * std::sin(a));
    }
    if (n == u"starFilled") p->setBrush(color_);
    p->drawPolygon(star);
  } else if (n == u"refresh") {
    // Three quarters of a circle, the arrow head at its open end.
    p->drawArc(QRectF(4.5, 4.5, 15, 15), 45 * 16, 285 * 16);
    p->drawPolyline(QPolygonF({{19.5, 4.5}, {19.5, 9.3}, {14.7, 9.3}}));
  } else if (n == u"sweepDelete") {
    // A bin with the lines of a sweep beside it.
    p->drawLine(QPointF(2.5, 7), QPointF(13.5, 7));
    p->drawPolyline(QPolygonF({{6, 7}, {6.5, 4.5}, {9.5, 4.5}, {10, 7}}));
    p->drawPolyline(QPolygonF({{4, 7}, {4.8, 19.5}, {11.2, 19.5}, {12, 7}}));
    p->drawLine(QPointF(16, 8), QPointF(21.5, 8));
    p->drawLine(QPointF(16, 12.5), QPointF(20, 12.5));
    p->drawLine(QPointF(16, 17), QPointF(18.5, 17));
  } else if (n == u"cloudOff") {
    // A cloud outline crossed out.
    QPainterPath cloud;
    cloud.setFillRule(Qt::WindingFill);
    cloud.addEllipse(QPointF(7.5, 15), 4, 4);
    cloud.addEllipse(QPointF(12.5, 11), 5.5, 5.5);
    cloud.addEllipse(QPointF(17, 15), 4, 4);
    cloud.addRect(QRectF(7.5, 15, 9.5, 4));
    p->drawPath(cloud.simplified());
    p->drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
  } else if (n == u"pause") {
    p->setBrush(color_);
    p->setPen(Qt::NoPen);
    p->drawRoundedRect(QRectF(6.5, 5, 4, 14), 1, 1);
    p->drawRoundedRect(QRectF(13.5, 5, 4, 14), 1, 1);
  } else if (n == u"stop") {
    p->setBrush(color_);
    p->setPen(Qt::NoPen);
    p->drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
  } else if (n == u"router") {
    // A box with its lights and two aerials.
    p->drawRoundedRect(QRectF(3.5, 12.5, 17, 7), 2, 2);
    p->drawLine(QPointF(7.5, 12.5), QPointF(5.5, 5));
    p->drawLine(QPointF(16.5, 12.5), QPointF(18.5, 5));
    p->drawPoint(QPointF(8, 16));
    p->drawPoint(QPointF(11.5, 16));
  } else if (n == u"tv") {
    // A screen on a stand.
    p->drawRoundedRect(QRectF(3, 5, 18, 12), 2, 2);
    p->drawLine(QPointF(8.5, 20.5), QPointF(15.5, 20.5));
    p->drawLine(QPointF(12, 17), QPointF(12, 20.5));
  } else if (n == u"add") {
    p->drawLine(QPointF(12, 5), QPointF(12, 19));
    p->drawLine(QPointF(5, 12), QPointF(19, 12));
  } else if (n == u"copy") {
    // Two overlapping sheets.
    p->drawRoundedRect(QRectF(8.5, 8.5, 11, 12), 2, 2);
    p->drawPolyline(QPolygonF({{5.5, 16}, {4.5, 16}, {4.5, 4.5}, {15, 4.5}, {15, 5.5}}));
  } else if (n == u"qrCode") {
    // Three finder squares and a scatter of modules.
    p->drawRect(QRectF(4, 4, 6, 6));
    p->drawRect(QRectF(14, 4, 6, 6));
    p->drawRect(QRectF(4, 14, 6, 6));
    p->setBrush(color_);
    p->setPen(Qt::NoPen);
    p->drawRect(QRectF(14, 14, 2.5, 2.5));
    p->drawRect(QRectF(17.5, 17.5, 2.5, 2.5));
    p->drawRect(QRectF(14, 18, 2, 2));
  } else if (n == u"server") {
    // Two stacked units, each with its status light.
    p->drawRoundedRect(QRectF(4, 4.5, 16, 6.5), 1.5, 1.5);
    p->drawRoundedRect(QRectF(4, 13, 16, 6.5), 1.5, 1.5);
    p->setBrush(color_);
    p->setPen(Qt::NoPen);
    p->drawEllipse(QPointF(7.5, 7.75), 1.1, 1.1);
    p->drawEllipse(QPointF(7.5, 16.25), 1.1, 1.1);
  } else if (n == u"verifiedUser") {
    // A shield with a check mark.
    QPainterPath shield;
    shield.moveTo(12, 3);
    shield.lineTo(19.5, 6);
    shield.cubicTo(19.5, 13, 16.5, 18.5, 12, 21);
    shield.cubicTo(7.5, 18.5, 4.5, 13, 4.5, 6);
    shield.closeSubpath();
    p->drawPath(shield);
    p->drawPolyline(QPolygonF({{8.8, 12.2}, {11.2, 14.6}, {15.5, 10}}));
  } else if (n == u"eclipse") {
    // The still eclipse: a glowing corona around a dark disc.
    p->setPen(Qt::NoPen);
    QRadialGradient glow(QPointF(12, 12), 12);
    glow.setColorAt(0.55, QColor::fromRgba(0xFF4ECDC4));
    glow.setColorAt(0.75, QColor::fromRgba(0x664ECDC4));
    glow.setColorAt(1.0, QColor::fromRgba(0x004ECDC4));
    p->setBrush(glow);
    p->drawEllipse(QPointF(12, 12), 12, 12);
    p->setBrush(QColor::fromRgba(0xFF0B0D12));
    p->drawEllipse(QPointF(12.8, 11.4), 7.2, 7.2);
  }
}

}  // namespace qm::client::ui_kit
