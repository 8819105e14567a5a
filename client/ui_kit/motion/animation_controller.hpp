#pragma once
// A value in 0..1 that runs towards a target at a fixed rate (the full range
// in `duration`), advanced by whoever owns the frame ticker.

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qm::client::ui_kit {

class AnimationController {
 public:
  explicit AnimationController(std::chrono::milliseconds duration, double value = 0)
      : duration_(duration), value_(value), target_(value) {}

  double value() const { return value_; }
  bool isAnimating() const { return value_ != target_; }
  void setDuration(std::chrono::milliseconds duration) { duration_ = duration; }
  // Jumps to `value` and stops there.
  void set(double value) { value_ = target_ = std::clamp(value, 0.0, 1.0); }
  // Runs from where it is towards `target`.
  void animateTo(double target) { target_ = std::clamp(target, 0.0, 1.0); }
  // Runs from `from` towards `target`.
  void run(double from, double target) {
    value_ = std::clamp(from, 0.0, 1.0);
    animateTo(target);
  }
  // Moves by `seconds`; true when the value changed.
  bool advance(double seconds) {
    if (!isAnimating() || seconds <= 0) return false;
    const double total = std::chrono::duration<double>(duration_).count();
    const double step = total > 0 ? seconds / total : 1.0;
    value_ = value_ < target_ ? std::min(value_ + step, target_) : std::max(value_ - step, target_);
    // Frames summing to the duration land on the target despite rounding.
    if (std::abs(target_ - value_) < 1e-9) value_ = target_;
    return true;
  }

 private:
  std::chrono::milliseconds duration_;
  double value_;
  double target_;
};

}  // namespace qm::client::ui_kit
