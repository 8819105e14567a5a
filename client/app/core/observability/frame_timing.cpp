/*
 * Stamps the phases of each window frame from scene-graph signals and reduces batches of such
 * stamps to a single summary line when a frame was slow. The signal handlers fill one shared
 * record in frame order; the buffer swap completes it, and a copy is queued to the window's
 * thread, where the callback receives it. The summary function keeps no state and works on any
 * batch, whatever its source.
 */
#include "client/app/core/observability/frame_timing.hpp"

#include <QElapsedTimer>
#include <QPointer>
#include <QQuickWindow>

#include <algorithm>

namespace qm::client::bootstrap {
namespace {

// Both limits are inclusive, and a hung frame counts as janky too: 300 ms raises both counters.
constexpr std::chrono::microseconds kJank{64'000};
constexpr std::chrono::microseconds kHang{250'000};

// Rounds down, so 64,900 microseconds print as 64.
QString wholeMilliseconds(std::chrono::microseconds d) {
  return QString::number(std::chrono::floor<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::optional<QString> frameTimingLine(const std::vector<FrameTiming>& batch) {
  if (batch.empty()) return std::nullopt;
  std::chrono::microseconds worstTotal{0}, worstBuild{0}, worstRaster{0};
  int jank = 0;
  int hang = 0;
  for (const auto& f : batch) {
    const auto total = f.rasterFinish - f.vsyncStart;
    const auto build = f.buildFinish - f.buildStart;
    const auto raster = f.rasterFinish - f.rasterStart;
    // The three maxima are tracked separately and may come from different frames of the batch.
    worstTotal = std::max(worstTotal, total);
    worstBuild = std::max(worstBuild, build);
    worstRaster = std::max(worstRaster, raster);
    // One slow phase is enough. With vsync at 0, build from 2 to 10 and raster from 12 to 70 ms,
    // the values are 70, 8 and 58, so the frame is janky but not hung.
    const auto longest = std::max({total, build, raster});
    if (longest >= kJank) ++jank;
    if (longest >= kHang) ++hang;
  }
  if (jank == 0 && hang == 0) return std::nullopt;
  return QStringLiteral("FrameTiming: batch=") + QString::number(batch.size()) +
         QStringLiteral(" jank_frames=") + QString::number(jank) + QStringLiteral(" hang_frames=") +
         QString::number(hang) + QStringLiteral(" worst_total_ms=") +
         wholeMilliseconds(worstTotal) + QStringLiteral(" worst_build_ms=") +
         wholeMilliseconds(worstBuild) + QStringLiteral(" worst_raster_ms=") +
         wholeMilliseconds(worstRaster);
}

struct QuickWindowFrameTimingSource::Impl {
  QPointer<QQuickWindow> window;
  QElapsedTimer clock;
  FrameTiming current;
  Callback callback;
  std::vector<QMetaObject::Connection> connections;
  // Weak, because an owning pointer to itself would keep Impl alive forever; queued deliveries
  // copy it to learn whether the source still exists.
  std::weak_ptr<Impl> self;

  std::chrono::microseconds now() const {
    return std::chrono::microseconds{clock.nsecsElapsed() / 1000};
  }
};

QuickWindowFrameTimingSource::QuickWindowFrameTimingSource(QQuickWindow* window)
    : impl_(std::make_shared<Impl>()) {
  impl_->window = window;
  impl_->self = impl_;
  impl_->clock.start();
  // Without a window nothing is connected and the callback is never called.
  if (!window) return;
  // Scene-graph signals may come from the render thread; the timings are
  // stamped there and the batch is handed to the UI thread.
  Impl* impl = impl_.get();
  auto& c = impl_->connections;
  c.push_back(QObject::connect(
      window, &QQuickWindow::beforeFrameBegin, window,
      [impl] { impl->current.vsyncStart = impl->now(); }, Qt::DirectConnection));
  c.push_back(QObject::connect(
      window, &QQuickWindow::beforeSynchronizing, window,
      [impl] { impl->current.buildStart = impl->now(); }, Qt::DirectConnection));
  c.push_back(QObject::connect(
      window, &QQuickWindow::afterSynchronizing, window,
      [impl] { impl->current.buildFinish = impl->now(); }, Qt::DirectConnection));
  c.push_back(QObject::connect(
      window, &QQuickWindow::beforeRendering, window,
      [impl] { impl->current.rasterStart = impl->now(); }, Qt::DirectConnection));
  c.push_back(QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [impl] {
        impl->current.rasterFinish = impl->now();
        // Copied now, since the next frame may overwrite the shared record before the queued call
        // runs.
        const FrameTiming frame = impl->current;
        std::weak_ptr<Impl> weak = impl->self;
        QMetaObject::invokeMethod(
            impl->window,
            [weak, frame] {
              // The source may be gone by the time the batch arrives.
              if (auto live = weak.lock(); live && live->callback) live->callback({frame});
            },
            Qt::QueuedConnection);
      },
      Qt::DirectConnection));
}

// The handlers hold a bare pointer to Impl, so they are disconnected before it is released.
QuickWindowFrameTimingSource::~QuickWindowFrameTimingSource() {
  for (const auto& connection : impl_->connections) QObject::disconnect(connection);
}

// The callback is read on the window's thread, so set it there. While it is empty, finished frames
// are dropped.
void QuickWindowFrameTimingSource::setCallback(Callback callback) {
  impl_->callback = std::move(callback);
}

}  // namespace qm::client::bootstrap
