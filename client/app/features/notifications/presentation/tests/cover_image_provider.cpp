#include "client/app/features/notifications/presentation/tests/cover_image_provider.hpp"

#include <QColor>
#include <QImage>
#include <QMetaObject>
#include <QQuickTextureFactory>

namespace qm::client::notifications::testing {

namespace {

class CoverResponse final : public QQuickImageResponse {
 public:
  explicit CoverResponse(const QString& id) {
    if (id == u"stalled") {
      stalled_ = true;
      return;
    }
    if (id == u"broken") {
      error_ = QStringLiteral("no such cover");
    } else {
      image_ = QImage(160, 90, QImage::Format_ARGB32);
      image_.fill(QColor(0x2a, 0x6f, 0x97));
    }
    // Answered on the next turn, as a download would be.
    QMetaObject::invokeMethod(this, &QQuickImageResponse::finished, Qt::QueuedConnection);
  }
  QQuickTextureFactory* textureFactory() const override {
    return image_.isNull() ? nullptr : QQuickTextureFactory::textureFactoryForImage(image_);
  }
  QString errorString() const override { return error_; }
  // The engine gives up on a stalled cover when its picture goes; it still
  // waits for the end of the answer to free it.
  void cancel() override {
    if (!stalled_) return;
    stalled_ = false;
    emit finished();
  }

 private:
  QImage image_;
  QString error_;
  bool stalled_ = false;
};

}  // namespace

QQuickImageResponse* CoverImageProvider::requestImageResponse(const QString& id, const QSize&) {
  return new CoverResponse(id);
}

}  // namespace qm::client::notifications::testing
