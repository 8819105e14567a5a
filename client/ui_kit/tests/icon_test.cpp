// The painted icons drawn into an image: each named icon leaves ink, an
// unknown name leaves none, no two icons look the same, and a filled icon
// covers more than its outline.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "client/ui_kit/widgets/calyra_painted.hpp"

namespace qm::client::ui_kit {
namespace {

QImage drawIcon(const QString& name) {
  CalyraIcon icon;
  icon.setSize(QSizeF(48, 48));
  icon.setName(name);
  icon.setColor(Qt::black);
  QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  icon.paint(&painter);
  painter.end();
  return image;
}

int inkedPixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) > 128) ++count;
    }
  }
  return count;
}

TEST(CalyraIconTest, EachIconDrawsItsOwnShape) {
  const QStringList names = {QStringLiteral("bolt"),         QStringLiteral("star"),
                             QStringLiteral("starFilled"),   QStringLiteral("refresh"),
                             QStringLiteral("cloudOff"),     QStringLiteral("sweepDelete"),
                             QStringLiteral("checkCircle"),  QStringLiteral("checkCircleFilled"),
                             QStringLiteral("info"),         QStringLiteral("pause"),
                             QStringLiteral("stop"),         QStringLiteral("server"),
                             QStringLiteral("verifiedUser"), QStringLiteral("router"),
                             QStringLiteral("tv"),           QStringLiteral("add"),
                             QStringLiteral("copy"),         QStringLiteral("qrCode")};
  QList<QImage> images;
  for (const auto& name : names) {
    images.append(drawIcon(name));
    EXPECT_GT(inkedPixels(images.back()), 48) << name.toStdString();
  }
  for (qsizetype i = 0; i < images.size(); ++i) {
    for (qsizetype j = i + 1; j < images.size(); ++j) {
      EXPECT_NE(images[i], images[j]) << names[i].toStdString() << " " << names[j].toStdString();
    }
  }
  EXPECT_GT(inkedPixels(drawIcon(QStringLiteral("starFilled"))),
            inkedPixels(drawIcon(QStringLiteral("star"))) * 5 / 4);
  EXPECT_GT(inkedPixels(drawIcon(QStringLiteral("checkCircleFilled"))),
            inkedPixels(drawIcon(QStringLiteral("checkCircle"))) * 3 / 2);
  EXPECT_EQ(inkedPixels(drawIcon(QStringLiteral("noSuchIcon"))), 0);
}

}  // namespace
}  // namespace qm::client::ui_kit
