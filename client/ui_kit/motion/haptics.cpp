/*
 * Hands out one shared haptics object, built on the first call, whose impulses do nothing.
 */
#include "client/ui_kit/motion/haptics.hpp"

namespace qm::client::ui_kit {

namespace {
class NoHaptics final : public Haptics {
 public:
  void impulse(HapticImpulse) override {}
};
}  // namespace

Haptics& Haptics::none() {
  static NoHaptics haptics;
  return haptics;
}

}  // namespace qm::client::ui_kit
