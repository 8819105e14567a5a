/*
 * Hosts a QML root item in a real window and gives tests ways to wait for it, search it, click it
 * and capture it. A harness is built first, takes context properties on its engine, then loads its
 * root; searches and clicks work on the visual tree from there. Screenshots pass through image
 * checks, and go to a folder named by the environment or to the build folder.
 */
#include "client/testing/qml_harness.hpp"

#include <QDir>
#include <QEventLoop>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "client/ui_kit/qml_modules.hpp"

namespace qm::client::testing {

bool awaitFrame(QQuickWindow& window, std::chrono::milliseconds guard) {
  QEventLoop loop;
  bool rendered = false;
  // frameSwapped can come from the render thread. With `loop` as the context object the lambda
  // runs in this thread, so `rendered` needs no lock.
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
  // A frame delivered during show() has already called quit(), which does nothing to a loop that
  // is not yet running; entering it then could wait out the whole guard.
  if (!rendered) loop.exec();
  QObject::disconnect(connection);
  return rendered;
}

// Depth first, parent before children and siblings in order, so the first of several items with
// the same name wins.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

// A hidden match does not end the search: with two items named "ok", the first hidden and the
// second visible, findItem returns the first and this returns the second.
QQuickItem* findShownItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name && root->isVisible()) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findShownItem(child, name)) return found;
  }
  return nullptr;
}

namespace {

void collectTexts(QQuickItem* root, QStringList& out) {
  if (!root || !root->isVisible()) return;
  const QVariant text = root->property("text");
  // Items without a `text` property give an invalid variant, and a `text` of another type is
  // skipped. A control and its inner label that both carry the same text add it twice.
  if (text.isValid() && text.typeId() == QMetaType::QString && !text.toString().isEmpty())
    out << text.toString();
  for (QQuickItem* child : root->childItems()) collectTexts(child, out);
}

// The folder QM_SCREENSHOT_DIR names; empty when it names none.
QString screenshotDir() {
  return qEnvironmentVariable("QM_SCREENSHOT_DIR");
}

}  // namespace

QStringList shownTexts(QQuickItem* root) {
  QStringList out;
  collectTexts(root, out);
  return out;
}

bool isUniform(const QImage& image) {
  // A null image counts as uniform, so a failed grab fails keepScreenshot's check, and pixel(0, 0)
  // below has a pixel to read.
  if (image.isNull()) return true;
  // One 32-bit value per pixel in this format is what lets the loop read scan lines as QRgb.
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

void keepScreenshot(const QImage& image, const QString& name) {
  // A non-fatal check: a one-colour picture fails the test but is still written below for
  // inspection.
  EXPECT_FALSE(isUniform(image)) << name.toStdString();
  const QString dir = screenshotDir();
  if (!dir.isEmpty()) {
    EXPECT_TRUE(image.save(QDir(dir).filePath(name + QStringLiteral(".png"))));
  }
}

void keepScreenshot(QmlHarness& harness, const QString& name) {
  // ASSERT leaves only this function; the calling test goes on, with the failure recorded.
  ASSERT_TRUE(harness.awaitFrame());
  keepScreenshot(harness.grab(), name);
}

void savePicture(QmlHarness& harness, const QString& name) {
  const QString dir = screenshotDir();
  if (dir.isEmpty()) return;
  harness.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

void click(QmlHarness& harness, QQuickItem* item) {
  ASSERT_NE(item, nullptr);
  // Maps the item's own centre to window coordinates: a 100 by 40 item, unscaled at (10, 20), is
  // clicked at (60, 40).
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, centre.toPoint());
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
  // The root goes first, while the window showing it and the engine that created it still exist;
  // the window goes before the engine. Deleting a null root after a failed load does nothing.
  delete root_;
  window_.reset();
  engine_.reset();
}

bool QmlHarness::load(const QUrl& url) {
  QQmlComponent component(engine_.get(), url, QQmlComponent::PreferSynchronous);
  QObject* object = component.status() == QQmlComponent::Ready ? component.create() : nullptr;
  // A document whose root is not an Item also ends here as null; the object it created is deleted
  // before load() returns false.
  root_ = qobject_cast<QQuickItem*>(object);
  if (!root_) {
    delete object;
    errors_ = component.errorString();
    return false;
  }
  // This sets the visual parent only, not the QObject owner, which is why the destructor deletes
  // the root itself.
  root_->setParentItem(window_->contentItem());
  root_->setSize(size_);
  return true;
}

QImage QmlHarness::grab() {
  return window_->grabWindow();
}

QQuickItem* QmlHarness::scene() {
  QQuickItem* content = window_->contentItem();
  return content->parentItem() ? content->parentItem() : content;
}

}  // namespace qm::client::testing
