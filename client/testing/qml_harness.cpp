#include "client/testing/qml_harness.hpp"

#include <QDir>
#include <QEventLoop>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include "client/ui_kit/qml_modules.hpp"

namespace qm::client::testing {

bool awaitFrame(QQuickWindow& window, std::chrono::milliseconds guard) {
  QEventLoop loop;
  bool rendered = false;
  const auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&] {
    rendered = true;
    loop.quit();
  });
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  timer.start(guard);
  if (!window.isVisible()) window.show();
  window.update();
  if (!rendered) loop.exec();
  QObject::disconnect(connection);
  return rendered;
}

QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

bool isUniform(const QImage& image) {
  if (image.isNull()) return true;
  const QImage rgb = image.convertToFormat(QImage::Format_ARGB32);
  const QRgb first = rgb.pixel(0, 0);
  for (int y = 0; y < rgb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    for (int x = 0; x < rgb.width(); ++x) {
      if (line[x] != first) return false;
    }
  }
  return true;
}

QString keepPng(const QImage& image, const QString& name) {
  const QString dir = QString::fromUtf8(QM_BINARY_DIR) + QStringLiteral("/screenshots");
  if (!QDir().mkpath(dir)) return {};
  const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
  return image.save(path, "PNG") ? path : QString();
}

QmlHarness::QmlHarness(QSize size)
    : size_(size),
      engine_(std::make_unique<QQmlEngine>()),
      window_(std::make_unique<QQuickWindow>()) {
  // The design system's modules, registered as the program does before its
  // engine, and the linked-in QML modules' resources.
  ui_kit::registerUiKitQmlModules();
  engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  window_->resize(size_);
}

QmlHarness::~QmlHarness() {
  delete root_;
  window_.reset();
  engine_.reset();
}

bool QmlHarness::load(const QUrl& url) {
  QQmlComponent component(engine_.get(), url, QQmlComponent::PreferSynchronous);
  QObject* object = component.status() == QQmlComponent::Ready ? component.create() : nullptr;
  root_ = qobject_cast<QQuickItem*>(object);
  if (!root_) {
    delete object;
    errors_ = component.errorString();
    return false;
  }
  root_->setParentItem(window_->contentItem());
  root_->setSize(size_);
  return true;
}

QImage QmlHarness::grab() {
  return window_->grabWindow();
}

}  // namespace qm::client::testing
