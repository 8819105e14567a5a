// The painted icons drawn into an image: each named icon is known and leaves
// ink, an unknown name is not and leaves none, no two icons look the same,
// and a filled icon covers more than its outline.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "client/ui_kit/widgets/calyra_painted.hpp"

namespace qm::client::ui_kit {
namespace {

using namespace Qt::StringLiterals;

// Paints one icon in black on a clear 48 by 48 image, without a window. Size, name and colour are
// set before paint() is called by hand, so the results differ only by the icon's name.
QImage drawIcon(const QString& name) {
  CalyraIcon icon;
  icon.setSize(QSizeF(48, 48));
  icon.setName(name);
  icon.setColor(Qt::black);
  QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels; without this fill, leftovers would count as ink and
  // upset the comparisons.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  icon.paint(&painter);
  // Painting ends before the image is handed back, so no painter is still active on it.
  painter.end();
  return image;
}

int inkedPixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Only pixels more than half opaque count, which leaves out faint antialiased edges: alpha
      // 129 is ink, 128 is not.
      if (qAlpha(image.pixel(x, y)) > 128) ++count;
    }
  }
  return count;
}

TEST(CalyraIconTest, EachIconDrawsItsOwnShape) {
  const QStringList names = {
      // Controls and states.
      u"chevronRight"_s, u"close"_s, u"info"_s, u"error"_s, u"checkCircle"_s,
      u"checkCircleFilled"_s, u"warning"_s, u"bolt"_s, u"star"_s, u"starFilled"_s, u"refresh"_s,
      u"cloudOff"_s, u"sweepDelete"_s, u"pause"_s, u"stop"_s, u"add"_s, u"copy"_s, u"qrCode"_s,
      u"globe"_s, u"home"_s, u"person"_s, u"settings"_s, u"route"_s, u"eyeOff"_s, u"ring"_s,
      // Settings rows.
      u"shield"_s, u"verifiedUser"_s, u"swapHoriz"_s, u"block"_s, u"arrowForward"_s, u"lock"_s,
      u"wifi"_s, u"wifiLock"_s, u"cellular"_s, u"ethernet"_s, u"lan"_s, u"login"_s, u"logout"_s,
      u"closeFullscreen"_s, u"manageSearch"_s, u"verified"_s, u"bell"_s, u"bellRinging"_s,
      u"eventAvailable"_s, u"mail"_s, u"bug"_s, u"monitorHeart"_s, u"document"_s, u"gavel"_s,
      u"sparkles"_s, u"speedometer"_s, u"download"_s, u"systemUpdate"_s, u"adminSettings"_s,
      // Account rows and devices.
      u"news"_s, u"creditCard"_s, u"help"_s, u"delete"_s, u"devices"_s, u"phone"_s, u"desktop"_s,
      u"laptop"_s, u"computer"_s, u"devicesOther"_s, u"router"_s, u"tv"_s, u"server"_s};
  QList<QImage> images;
  for (const auto& name : names) {
    images.append(drawIcon(name));
    EXPECT_TRUE(CalyraIcon::knows(name)) << name.toStdString();
    // The floor is about two percent of the 2304 pixels, so a stray dot does not pass for an icon.
    EXPECT_GT(inkedPixels(images.back()), 48) << name.toStdString();
  }
  // Images stand in the order of the names, so one index serves both. Starting j after i compares
  // each pair once and no image with itself.
  for (qsizetype i = 0; i < images.size(); ++i) {
    for (qsizetype j = i + 1; j < images.size(); ++j) {
      EXPECT_NE(images[i], images[j]) << names[i].toStdString() << " " << names[j].toStdString();
    }
  }
  // Multiplying before the integer division keeps the ratio: an outline of 401 pixels gives 2005 /
  // 4 = 501, so the filled star needs at least 502.
  EXPECT_GT(inkedPixels(drawIcon(QStringLiteral("starFilled"))),
            inkedPixels(drawIcon(QStringLiteral("star"))) * 5 / 4);
  EXPECT_GT(inkedPixels(drawIcon(QStringLiteral("checkCircleFilled"))),
            inkedPixels(drawIcon(QStringLiteral("checkCircle"))) * 3 / 2);
  EXPECT_EQ(inkedPixels(drawIcon(QStringLiteral("noSuchIcon"))), 0);
  EXPECT_FALSE(CalyraIcon::knows(QStringLiteral("noSuchIcon")));
  EXPECT_FALSE(CalyraIcon::knows(QString()));
}

}  // namespace
}  // namespace qm::client::ui_kit
