#pragma once
// The three system accessibility settings controls adapt to, read through
// the SystemAccessibilitySettings port. Accessible navigation is whether
// assistive technology drives the interface; reduce motion and high contrast
// have no query in the toolkit, so the default port holds stand-in values.

#include <memory>

namespace qm::client::ui_kit {

class SystemAccessibilitySettings {
 public:
  virtual ~SystemAccessibilitySettings() = default;
  virtual bool reduceMotion() const = 0;
  virtual bool highContrast() const = 0;
  virtual bool accessibleNavigation() const = 0;
};

// Accessible navigation from the toolkit (an active accessibility client);
// reduce motion and high contrast from values set on it (off until set).
class StandInAccessibilitySettings final : public SystemAccessibilitySettings {
 public:
  bool reduceMotion() const override { return reduceMotion_; }
  bool highContrast() const override { return highContrast_; }
  bool accessibleNavigation() const override;
  void setReduceMotion(bool on) { reduceMotion_ = on; }
  void setHighContrast(bool on) { highContrast_ = on; }

 private:
  bool reduceMotion_ = false;
  bool highContrast_ = false;
};

struct CalyraAccessibilityPreferences {
  bool reduceMotion = false;
  bool highContrast = false;
  bool accessibleNavigation = false;

  // The preferences of `settings`; three false flags without one.
  static CalyraAccessibilityPreferences of(const SystemAccessibilitySettings* settings);
  // Press-scaling stops and transitions shorten when either is set.
  bool motionReduced() const { return reduceMotion || accessibleNavigation; }

  friend bool operator==(const CalyraAccessibilityPreferences&,
                         const CalyraAccessibilityPreferences&) = default;
};

}  // namespace qm::client::ui_kit
