/*
 * Holds one process-wide colour set and moves it to the set that system brightness and high
 * contrast ask for. Both inputs are stored first and then go through wanted() to moveTo(), which
 * either jumps or starts a fade. A fade runs as a chain of single-shot timers: step() blends by
 * elapsed time, shows the blend through setCurrent() and books the next step until the time is up.
 * The application palette is set by a jump or by a fade's last step, not on the frames between.
 */
#include "client/ui_kit/theme/calyra_theme.hpp"

#include <QGuiApplication>
#include <QJSEngine>

#include <algorithm>

#include "client/ui_kit/theme/calyra_fonts.hpp"
#include "client/ui_kit/theme/calyra_typography.hpp"

namespace qm::client::ui_kit {

namespace {

using namespace std::chrono_literals;

constexpr auto kThemeFade = 200ms;
constexpr auto kFrame = 16ms;

}  // namespace

// Exists only while a fade runs, which is what animating() tests. The starting colours stay fixed,
// so each step blends from them and not from the previous blend.
struct CalyraTheme::Animation {
  CalyraColorTokens from;
  CalyraColorTokens to;
  std::chrono::microseconds startedAt;
  TimerHandle timer;
};

// Defined here because the unique_ptr member needs the complete Animation type to delete it.
CalyraTheme::CalyraTheme() = default;
CalyraTheme::~CalyraTheme() = default;

CalyraTheme& CalyraTheme::instance() {
  // Lives for the whole process: every engine's singleton is this object.
  static CalyraTheme* const theme = new CalyraTheme();
  return *theme;
}

CalyraTheme* CalyraTheme::create(QQmlEngine*, QJSEngine*) {
  CalyraTheme* theme = &instance();
  // The cast is tested first, so fonts are not loaded without a GUI application. If neither
  // bundled family loaded, the application font stays as it was.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && loadCalyraFonts() > 0) {
    // Stock text draws in the kit's family too.
    QFont font = QGuiApplication::font();
    if (font.family() != QLatin1String(CalyraTypography::kFamily)) {
      font.setFamily(QString::fromLatin1(CalyraTypography::kFamily));
      QGuiApplication::setFont(font);
    }
  }
  // Without this the QML engine would own the singleton and delete it on shutdown, leaving other
  // engines with a dangling object.
  QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
  return theme;
}

void CalyraTheme::setScheduler(Scheduler* scheduler) {
  // A start time read from the old clock means nothing on the new one, so a running fade jumps to
  // its end.
  if (animation_) {
    animation_->timer.cancel();
    animation_.reset();
    setCurrent(target_);
  }
  scheduler_ = scheduler;
}

void CalyraTheme::setAccessibilitySettings(std::shared_ptr<SystemAccessibilitySettings> settings) {
  settings_ = std::move(settings);
  refreshAccessibility();
}

void CalyraTheme::refreshAccessibility() {
  const auto read = CalyraAccessibilityPreferences::of(settings_.get());
  if (read == preferences_) return;
  // Stored before wanted() reads it. If only a motion flag changed, the target is the same and
  // moveTo() returns early.
  preferences_ = read;
  emit preferencesChanged();
  moveTo(wanted(), true);
}

void CalyraTheme::setSystemBrightness(Brightness brightness, bool animate) {
  systemBrightness_ = brightness;
  moveTo(wanted(), animate);
}

CalyraColorTokens CalyraTheme::wanted() const {
  return systemBrightness_ == Brightness::dark
             ? CalyraColorTokens::dark(preferences_.highContrast)
             : CalyraColorTokens::light(preferences_.highContrast);
}

void CalyraTheme::moveTo(const CalyraColorTokens& target, bool animate) {
  // Already there or on the way: a fade under way keeps its end time.
  if (animate && target == target_) return;
  if (animation_) animation_->timer.cancel();
  // A jump is carried out even when the target is unchanged, so it cuts a running fade short.
  if (!animate) {
    animation_.reset();
    target_ = target;
    setCurrent(target);
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      QGuiApplication::setPalette(palette(target));
    }
    return;
  }
  Scheduler& clock = scheduler_ ? *scheduler_ : Scheduler::system();
  // A change during a fade starts from the colours on screen.
  animation_ = std::make_unique<Animation>(Animation{current_, target, clock.monotonic(), {}});
  target_ = target;
  // The first step runs at once and starts the timer chain.
  step();
}

void CalyraTheme::step() {
  if (!animation_) return;
  Scheduler& clock = scheduler_ ? *scheduler_ : Scheduler::system();
  // Progress follows the clock, not a count of steps: 50 ms into the 200 ms fade gives t = 0.25,
  // and a late timer drops frames without stretching the fade.
  const auto elapsed = clock.monotonic() - animation_->startedAt;
  const auto total = std::chrono::duration_cast<std::chrono::microseconds>(kThemeFade);
  if (elapsed >= total) {
    // Copied out because reset() destroys the animation that holds it. The reset comes before the
    // signal, so listeners to changed already see animating() as false.
    const CalyraColorTokens to = animation_->to;
    animation_.reset();
    setCurrent(to);
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      QGuiApplication::setPalette(palette(to));
    }
    return;
  }
  const double t = static_cast<double>(elapsed.count()) / static_cast<double>(total.count());
  setCurrent(animation_->from.lerp(animation_->to, t));
  // The last step lands exactly at the end of the fade.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(total - elapsed);
  // With 192 ms gone the wait is 8 ms, not 16. Rounding up turns a remainder below 1 ms into a 1
  // ms wait instead of 0.
  animation_->timer =
      clock.singleShot(std::min<std::chrono::milliseconds>(kFrame, left), [this] { step(); });
}

void CalyraTheme::setCurrent(const CalyraColorTokens& tokens) {
  // An equal set sends no signal, so QML bindings are not evaluated again for nothing.
  if (tokens == current_) return;
  current_ = tokens;
  emit changed();
}

// The choice follows the set on screen, not the target of a fade.
QColor CalyraTheme::snackBarBackground() const {
  return dark() ? surfaceHigh() : QColor::fromRgb(0x1D2029);
}
QColor CalyraTheme::snackBarText() const {
  return dark() ? textPrimary() : QColor::fromRgb(0xF2F4F8);
}
QColor CalyraTheme::snackBarAction() const {
  return dark() ? accent() : QColor::fromRgb(0x4ECDC4);
}
QColor CalyraTheme::tooltipBackground() const {
  return snackBarBackground();
}
QColor CalyraTheme::tooltipText() const {
  return snackBarText();
}
QColor CalyraTheme::barrier() const {
  // The top byte is alpha: 0x99 is 60% opaque, 0x52 about 32%.
  return QColor::fromRgba(dark() ? 0x99000000u : 0x520B0D12u);
}

QFont CalyraTheme::font(const QString& role) const {
  // The colour only completes the style; a QFont carries none, so the result does not depend on
  // the theme.
  return CalyraTypography::style(role, textPrimary()).toFont();
}

qreal CalyraTheme::lineHeight(const QString& role) const {
  return CalyraTypography::style(role, textPrimary()).height;
}

qreal CalyraTheme::navContentClearance(bool capsule, qreal bottomInset) const {
  // A negative inset counts as 0. For a capsule a real inset replaces the margin of 12: inset 0
  // gives 62 + 12 + 16 = 90, inset 34 gives 112. The bar adds it instead: 34 + 68 + 16 = 118.
  const qreal inset = std::max<qreal>(0, bottomInset);
  if (capsule) return 62 + (inset > 0 ? inset : 12) + 16;
  return inset + 68 + 16;
}

QPalette CalyraTheme::palette(const CalyraColorTokens& t) {
  using T = CalyraColorTokens;
  QPalette p;
  p.setColor(QPalette::Window, t.color(T::background));
  p.setColor(QPalette::WindowText, t.color(T::textPrimary));
  p.setColor(QPalette::Base, t.color(T::surfaceHigh));
  p.setColor(QPalette::AlternateBase, t.color(T::surface));
  p.setColor(QPalette::Text, t.color(T::textPrimary));
  p.setColor(QPalette::PlaceholderText, t.color(T::textTertiary));
  p.setColor(QPalette::Button, t.color(T::surface));
  p.setColor(QPalette::ButtonText, t.color(T::textPrimary));
  p.setColor(QPalette::BrightText, t.color(T::onAccent));
  p.setColor(QPalette::Highlight, t.color(T::accent));
  p.setColor(QPalette::HighlightedText, t.color(T::onAccent));
  p.setColor(QPalette::Link, t.color(T::accent));
  p.setColor(QPalette::LinkVisited, t.color(T::accentPressed));
  p.setColor(QPalette::ToolTipBase,
             t.isDark() ? t.color(T::surfaceHigh) : QColor::fromRgb(0x1D2029));
  p.setColor(QPalette::ToolTipText,
             t.isDark() ? t.color(T::textPrimary) : QColor::fromRgb(0xF2F4F8));
  p.setColor(QPalette::Shadow, t.color(T::shadow));
  p.setColor(QPalette::Mid, t.color(T::outline));
  p.setColor(QPalette::Midlight, t.color(T::hairline));
  p.setColor(QPalette::Light, t.color(T::surfaceRaised));
  p.setColor(QPalette::Dark, t.color(T::surfaceHigh));
  // Setting a role without a group writes it for all groups, so these disabled colours must come
  // after the general ones or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, t.color(T::textTertiary));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, t.color(T::textTertiary));
  p.setColor(QPalette::Disabled, QPalette::WindowText, t.color(T::textTertiary));
  return p;
}

}  // namespace qm::client::ui_kit
