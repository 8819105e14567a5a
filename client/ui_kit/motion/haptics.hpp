#pragma once
// Haptic impulses. Desktop hardware has none, so the product's haptics do
// nothing; tests record what a control asked for.

#include <vector>

namespace qm::client::ui_kit {

enum class HapticImpulse { light, medium };

class Haptics {
 public:
  virtual ~Haptics() = default;
  virtual void impulse(HapticImpulse kind) = 0;
  void light() { impulse(HapticImpulse::light); }
  void medium() { impulse(HapticImpulse::medium); }
  // The process's haptics: no-op.
  static Haptics& none();
};

class RecordingHaptics final : public Haptics {
 public:
  void impulse(HapticImpulse kind) override { impulses.push_back(kind); }
  std::vector<HapticImpulse> impulses;
};

}  // namespace qm::client::ui_kit
