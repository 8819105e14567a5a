// The eclipse's looks per state, their cross-fades, a frame's levels, and the still eclipse.

#include "client/ui_kit/widgets/calyra_eclipse.hpp"

#include <QEasingCurve>

#include <algorithm>
#include <cmath>

#include "client/ui_kit/theme/calyra_color_tokens.hpp"
#include "client/ui_kit/widgets/eclipse_drawing.hpp"

namespace qm::client::ui_kit {

namespace {

// Seconds for one full cycle of the orbit angle, the pulse and the gathering glow.
constexpr double kOrbitSeconds = 1.4;
constexpr double kBreathSeconds = 6.5;
constexpr double kGatherSeconds = 2.8;

// Rises steeply at first and settles slowly; the curve is built once and shared.
const QEasingCurve& easeOutQuint() {
  static const QEasingCurve curve = [] {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0.23, 1.0), QPointF(0.32, 1.0), QPointF(1, 1));
    return c;
  }();
  return curve;
}

}  // namespace

EclipseStyle EclipseStyle::forState(CalyraOrbState state) {
  // The emission colours are the plain dark set's in both themes.
  static const CalyraColorTokens emission = CalyraColorTokens::dark(false);
  using T = CalyraColorTokens;
  // Strengths follow the field order of EclipseStyle, from glow to alert. Only connecting has
  // orbit, only connected has a beacon and only error has a fracture.
  switch (state) {
    case CalyraOrbState::disconnected:
      return {emission.color(T::textSecondary), 0.2, 0.12, 0.14, 0.35, 0, 0, 0, 0};
    case CalyraOrbState::connecting:
      return {emission.color(T::accent), 0.42, 0.34, 0.3, 0.55, 0, 1, 0, 0};
    case CalyraOrbState::connected:
      return {emission.color(T::accent), 1, 1, 1, 1, 1, 0, 0, 0};
    case CalyraOrbState::warning:
      return {emission.color(T::warning), 0.5, 0.28, 0.8, 0.5, 0, 0, 0, 1};
    case CalyraOrbState::error:
      return {emission.color(T::danger), 0.16, 0, 0.9, 0.2, 0, 0, 1, 1};
  }
  // Reached only by a value outside the enum: an invalid colour and zero strengths.
  return {};
}

EclipseStyle EclipseStyle::lerp(const EclipseStyle& a, const EclipseStyle& b, double t) {
  using eclipse_detail::blend;
  // The ends are exact, so a finished cross-fade shows the state's own look.
  if (t == 0) return a;
  if (t == 1) return b;
  auto mix = [t](double x, double y) { return x + (y - x) * t; };
  return {blend(a.color, b.color, t), mix(a.glow, b.glow),         mix(a.rays, b.rays),
          mix(a.limb, b.limb),        mix(a.ring, b.ring),         mix(a.beacon, b.beacon),
          mix(a.orbit, b.orbit),      mix(a.fracture, b.fracture), mix(a.alert, b.alert)};
}

EclipseStyle EclipseScene::at(double m) const {
  if (m >= 1) return EclipseStyle::lerp(from, to, 1);
  return EclipseStyle::lerp(from, to, easeOutQuint().valueForProgress(std::max(m, 0.0)));
}

void EclipseScene::retarget(const EclipseStyle& style, bool burst, double m) {
  // Must be read before the target is overwritten, since at() blends both ends. The new transition
  // then counts from mix 0, where this saved look is shown.
  from = at(m);
  to = style;
  burstArmed = burst;
}

EclipseLevels eclipseLevels(const EclipseScene& scene, const EclipseFrame& f) {
  using eclipse_detail::kPi;
  EclipseLevels l;
  l.style = scene.at(f.mix);
  const double m = std::clamp(f.mix, 0.0, 1.0);
  // Starts and ends at about 0 and peaks early, at about 0.89 near m = 0.3, so the burst flashes
  // up and fades within the transition.
  l.burst = scene.burstArmed ? std::sin(kPi * std::pow(m, 0.6)) * (1 - 0.35 * m) : 0;
  // With ambient 0 the pulse is still, and so is the flare's slow swing below.
  l.pulse = f.ambient * std::sin(2 * kPi * f.sceneTime / kBreathSeconds);
  // Swells from 0 at time 0 to full at 1.4 s and back to 0 at 2.8 s, scaled by orbit so it fades
  // along with that strength.
  l.gather = l.style.orbit * (0.5 - 0.5 * std::cos(2 * kPi * f.orbitTime / kGatherSeconds));
  l.orbitAngle = 2 * kPi * f.orbitTime / kOrbitSeconds - kPi / 2;
  // Not limited to 1: a connected eclipse under full hover reaches 1.12 before the pulse.
  l.glow = l.style.glow + 0.16 * l.gather + 0.05 * l.pulse + 0.12 * f.hover;
  l.flare = (0.82 + 0.18 * f.ambient * std::sin(2 * kPi * f.sceneTime / 4.2)) * l.style.beacon +
            0.9 * l.burst;
  return l;
}

CalyraEclipse::CalyraEclipse(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

EclipseScene CalyraEclipse::stillScene() {
  const EclipseStyle connected = EclipseStyle::forState(CalyraOrbState::connected);
  // Both ends are the same look, so the mix has no effect.
  return {connected, connected, false};
}

void CalyraEclipse::setSize(qreal size) {
  if (size == size_) return;
  size_ = size;
  // The implicit size only suggests a size; paint() uses the item's actual width and height.
  setImplicitWidth(size);
  setImplicitHeight(size);
  emit sizeChanged();
  update();
}

void CalyraEclipse::paint(QPainter* painter) {
  static const EclipseScene scene = stillScene();
  // The default frame has mix 1 and no ambient or hover, so nothing moves. The scene is shared,
  // while each item keeps its own resources for its size.
  paintEclipse(*painter, QSizeF(width(), height()), resources_, scene, EclipseFrame{}, false);
}

}  // namespace qm::client::ui_kit
