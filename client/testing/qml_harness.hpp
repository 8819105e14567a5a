#pragma once
// Offscreen QML checks for tests: load a root item into a window, wait until
// the window has rendered a frame, find and press its items, read what it
// shows, grab it and keep it as a PNG.

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace qm::client::testing {

// Shows `window` when hidden and waits for its next rendered frame. The
// guard only stops a hung test; it is not a timing check.
bool awaitFrame(QQuickWindow& window, std::chrono::milliseconds guard = std::chrono::seconds{20});

// Whether every pixel of the image has the same colour.
bool isUniform(const QImage& image);

// The item named `name` under `root` (itself included), through the visual
// tree: repeated delegates are not QObject children of their repeater's
// parent. Null when there is none.
QQuickItem* findItem(QQuickItem* root, const QString& name);

// The item named `name` under `root` (itself included) that is itself
// visible, through the visual tree, hidden ancestors and all. Null when
// there is none.
QQuickItem* findShownItem(QQuickItem* root, const QString& name);

// The non-empty texts of the visible items under `root` (itself included),
// in tree order; a hidden item hides its subtree.
QStringList shownTexts(QQuickItem* root);

// Writes `image` as <build>/screenshots/<name>.png; the path, or empty on failure.
QString keepPng(const QImage& image, const QString& name);

// Checks that `image` is not one colour and, when QM_SCREENSHOT_DIR names a
// folder, writes it there as <name>.png.
void keepScreenshot(const QImage& image, const QString& name);

class QmlHarness {
 public:
  explicit QmlHarness(QSize size);
  ~QmlHarness();

  // Loads the root item at `url`; false with the engine's errors otherwise.
  bool load(const QUrl& url);
  const QString& errors() const { return errors_; }
  QQuickWindow& window() { return *window_; }
  // The engine, for context properties set before load().
  QQmlEngine& engine() { return *engine_; }
  QQuickItem* root() const { return root_; }
  bool awaitFrame() { return testing::awaitFrame(*window_); }
  QImage grab();
  // The window's whole scene, popups included.
  QQuickItem* scene();

 private:
  QSize size_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  QQuickItem* root_ = nullptr;
  QString errors_;
};

// keepScreenshot of the harness's next rendered frame.
void keepScreenshot(QmlHarness& harness, const QString& name);

// Writes the window's picture as <name>.png in the folder QM_SCREENSHOT_DIR
// names, when it names one; nothing is checked.
void savePicture(QmlHarness& harness, const QString& name);

// A left click in the middle of `item`, which must exist.
void click(QmlHarness& harness, QQuickItem* item);

}  // namespace qm::client::testing
