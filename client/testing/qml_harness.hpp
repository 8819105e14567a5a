#pragma once
// Offscreen QML checks for tests: load a root item into a window, wait until
// the window has rendered a frame, grab it and keep it as a PNG.

#include <QImage>
#include <QSize>
#include <QString>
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

// Writes `image` as <build>/screenshots/<name>.png; the path, or empty on failure.
QString keepPng(const QImage& image, const QString& name);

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

 private:
  QSize size_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  QQuickItem* root_ = nullptr;
  QString errors_;
};

}  // namespace qm::client::testing
