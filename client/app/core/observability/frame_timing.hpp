#pragma once
// Frame-timing diagnostics: batches of frame timings from the UI toolkit,
// reduced to one log line when a batch holds a janky (>= 64 ms) or hung
// (>= 250 ms) frame.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QQuickWindow;

namespace qm::client::bootstrap {

// One frame's phases, as instants on one monotonic clock.
struct FrameTiming {
  std::chrono::microseconds vsyncStart{0};
  std::chrono::microseconds buildStart{0};
  std::chrono::microseconds buildFinish{0};
  std::chrono::microseconds rasterStart{0};
  std::chrono::microseconds rasterFinish{0};
};

// The line a batch logs, or none when it has no jank or hang frame.
std::optional<QString> frameTimingLine(const std::vector<FrameTiming>& batch);

// Where frame timings come from; tests feed synthetic batches.
class FrameTimingSource {
 public:
  using Callback = std::function<void(const std::vector<FrameTiming>&)>;
  virtual ~FrameTimingSource() = default;
  virtual void setCallback(Callback callback) = 0;
  // True the first time only: the monitor is registered at most once per source.
  bool claimMonitor() { return !std::exchange(claimed_, true); }

 private:
  bool claimed_ = false;
};

// Frame timings of a Qt Quick window: the scene-graph synchronisation is the
// build phase and rendering up to the buffer swap the raster phase; each
// frame is reported as a batch of one.
class QuickWindowFrameTimingSource final : public FrameTimingSource {
 public:
  explicit QuickWindowFrameTimingSource(QQuickWindow* window);
  ~QuickWindowFrameTimingSource() override;
  void setCallback(Callback callback) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::client::bootstrap
