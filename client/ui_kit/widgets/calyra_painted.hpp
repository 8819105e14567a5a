#pragma once
// Painted pieces of the shared controls: the continuous-corner shape (a
// rounded superellipse whose corner curvature blends into the straight
// edge, per-corner radii, optional border) and the line icons.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>

namespace qm::client::ui_kit {

// The continuous-corner outline of `rect` with the four corner radii
// (top-left, top-right, bottom-right, bottom-left), each capped at half the
// shorter side.
QPainterPath continuousPath(const QRectF& rect, qreal topLeft, qreal topRight, qreal bottomRight,
                            qreal bottomLeft);

class CalyraShape : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY appearanceChanged)
  Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY appearanceChanged)
  Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY appearanceChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY appearanceChanged)
  // A negative corner radius takes `radius`.
  Q_PROPERTY(qreal topLeftRadius MEMBER topLeft_ WRITE setTopLeftRadius NOTIFY appearanceChanged)
  Q_PROPERTY(qreal topRightRadius MEMBER topRight_ WRITE setTopRightRadius NOTIFY appearanceChanged)
  Q_PROPERTY(qreal bottomRightRadius MEMBER bottomRight_ WRITE setBottomRightRadius NOTIFY
                 appearanceChanged)
  Q_PROPERTY(
      qreal bottomLeftRadius MEMBER bottomLeft_ WRITE setBottomLeftRadius NOTIFY appearanceChanged)

 public:
  explicit CalyraShape(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  QColor color() const { return color_; }
  void setColor(const QColor& color);
  QColor borderColor() const { return borderColor_; }
  void setBorderColor(const QColor& color);
  qreal borderWidth() const { return borderWidth_; }
  void setBorderWidth(qreal width);
  qreal radius() const { return radius_; }
  void setRadius(qreal radius);
  void setTopLeftRadius(qreal r);
  void setTopRightRadius(qreal r);
  void setBottomRightRadius(qreal r);
  void setBottomLeftRadius(qreal r);

 signals:
  void appearanceChanged();

 private:
  void setReal(qreal& field, qreal value);
  QColor color_ = Qt::transparent;
  QColor borderColor_ = Qt::transparent;
  qreal borderWidth_ = 0;
  qreal radius_ = 0;
  qreal topLeft_ = -1;
  qreal topRight_ = -1;
  qreal bottomRight_ = -1;
  qreal bottomLeft_ = -1;
};

// A line icon by name (mostly outlines, a few filled, such as "bolt",
// "starFilled" and "checkCircleFilled"), drawn on a 24-unit grid. `drawable`
// tells whether the set has the name; an unknown name draws nothing.
class CalyraIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY appearanceChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY appearanceChanged)
  Q_PROPERTY(qreal strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY appearanceChanged)
  Q_PROPERTY(bool drawable READ drawable NOTIFY appearanceChanged)

 public:
  explicit CalyraIcon(QQuickItem* parent = nullptr);
  // Whether the set has a glyph of this name.
  static bool knows(const QString& name);
  bool drawable() const;
  void paint(QPainter* painter) override;
  QString name() const { return name_; }
  void setName(const QString& name);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  qreal strokeWidth() const { return strokeWidth_; }
  void setStrokeWidth(qreal width);

 signals:
  void appearanceChanged();

 private:
  QString name_;
  QColor color_ = Qt::black;
  qreal strokeWidth_ = 0;  // 0: a twelfth of the size
};

}  // namespace qm::client::ui_kit
