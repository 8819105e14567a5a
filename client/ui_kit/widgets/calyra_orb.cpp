/*
 * Draws the status orb and decides, frame by frame, whether it has to move at all. State,
 * visibility and reduced-motion changes lead to syncMotion, which sets the targets of the energy
 * and ambient controllers and starts the scene clock; keepFramesRunning then starts or stops the
 * ticker. The ticker calls onFrame, which advances the controllers and the clock, repaints if a
 * value changed and asks for the next frame. Painting just reads the resulting values through
 * frame(). Before show() has run, setters store configuration without starting motion.
 */
#include "client/ui_kit/widgets/calyra_orb.hpp"

#include <QFile>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <array>

#include "client/ui_kit/accessibility/calyra_input_mode.hpp"
#include "client/ui_kit/motion/frame_ticker.hpp"
#include "client/ui_kit/motion/haptics.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::ui_kit {

namespace {

using namespace std::chrono_literals;

// Idle drifting publishes scene time no more often than this.
constexpr double kSceneStep = 1.0 / 30.0;

// The cast goes by number, so both enums must list the same states in the same order; a state
// added or moved in one needs the same change in the other.
CalyraOrbState styleState(CalyraOrb::State state) {
  return static_cast<CalyraOrbState>(static_cast<int>(state));
}

// An inactive application still counts as visible: its window may be in view without having the
// focus.
bool visibleIn(Qt::ApplicationState state) {
  return state != Qt::ApplicationHidden && state != Qt::ApplicationSuspended;
}

double seconds(std::chrono::microseconds d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

std::optional<QByteArray> EclipseProgramLoader::fetchAsset(const QString& key) {
  QFile file(QStringLiteral(":/") + key);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // An empty file counts as missing, so load() goes on to the next key.
  QByteArray bytes = file.readAll();
  if (bytes.isEmpty()) return std::nullopt;
  return bytes;
}

const std::optional<QByteArray>& EclipseProgramLoader::load() {
  if (loaded_) return program_;
  // Set before fetching, so a failed lookup is remembered too and the keys are not tried again.
  loaded_ = true;
  static const std::array<QString, 2> keys = {
      QStringLiteral("packages/quellmark_ui_kit/shaders/eclipse.frag"),
      QStringLiteral("shaders/eclipse.frag")};
  for (const QString& key : keys) {
    program_ = fetch_(key);
    if (program_) break;
  }
  return program_;
}

EclipseProgramLoader& EclipseProgramLoader::shared() {
  static EclipseProgramLoader loader;
  return loader;
}

CalyraOrb::CalyraOrb(QQuickItem* parent)
    : QQuickPaintedItem(parent),
      ticker_(makeScheduledFrameTicker()),
      haptics_(&Haptics::none()),
      loader_(&EclipseProgramLoader::shared()) {
  setAntialiasing(true);
  setTransformOrigin(Center);
  const EclipseStyle first = EclipseStyle::forState(styleState(state_));
  scene_ = {first, first, false};
  // No tap action is set yet, so the orb starts out taking no mouse buttons, no hover and no Tab
  // stop.
  applyInputs();
  if (qGuiApp) {
    appVisible_ = visibleIn(qGuiApp->applicationState());
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
              // The connection outlives a call to setApplicationVisible; this check is what makes
              // the caller's value win from then on.
              if (!followsApplication_) return;
              appVisible_ = visibleIn(state);
              if (started_) syncMotion();
            });
  }
  connect(&CalyraTheme::instance(), &CalyraTheme::changed, this, [this] { update(); });
  connect(&CalyraInputMode::shared(), &CalyraInputMode::keyboardChanged, this, [this] {
    // Without the focus there is no ring in either input mode, so a mode change shows nothing.
    if (!focused_) return;
    emit focusRingShownChanged();
    update();
  });
}

CalyraOrb::~CalyraOrb() {
  // The frame callback captures this, so it must be stopped before the members it uses are
  // destroyed.
  if (ticker_) ticker_->stop();
}

// Takes ownership of a ticker that must not be null. It gets the current window by hand, because
// itemChange reports later changes only.
void CalyraOrb::setFrameTicker(std::unique_ptr<FrameTicker> ticker) {
  if (ticker_) ticker_->stop();
  ticker_ = std::move(ticker);
  ticker_->setWindow(window());
  keepFramesRunning();
}

void CalyraOrb::setApplicationVisible(bool visible) {
  // Comes before the equality check, so even a call that changes nothing detaches the orb from the
  // application's state.
  followsApplication_ = false;
  if (visible == appVisible_) return;
  appVisible_ = visible;
  if (started_) syncMotion();
}

void CalyraOrb::componentComplete() {
  QQuickPaintedItem::componentComplete();
  show();
}

void CalyraOrb::show() {
  if (started_) return;
  started_ = true;
  // Shown already moving: no ramp from rest.
  energy_.set(orbiting() ? 1 : 0);
  ambient_.set(drifting() ? 1 : 0);
  syncMotion();
  // Only the canvas painter is built; a program that loads is kept for
  // the process but does not change how the orb draws.
  hasProgram_ = loader_->load().has_value();
  // The autofocus flag is consulted here alone; setting it after the orb has started moves no
  // focus.
  if (autofocus_ && hasTap()) forceActiveFocus();
}

void CalyraOrb::setOrbState(State state) {
  if (state == state_) return;
  const State old = state_;
  state_ = state;
  // Nothing has been shown yet, so there is no look to fade from: both ends of the scene take the
  // new style.
  if (!started_) {
    const EclipseStyle style = EclipseStyle::forState(styleState(state));
    scene_ = {style, style, false};
    emit configurationChanged();
    return;
  }
  // The running fade's position must be read before run(0, 1) rewinds it. If the state changes
  // with the fade at 0.4, retarget receives 0.4 and can start from the blend on screen.
  scene_.retarget(EclipseStyle::forState(styleState(state)), !reduceMotion_ && state == Connected,
                  mix_.value());
  mixDuration_ = reduceMotion_ ? 120ms : state == Connected ? 1400ms : 720ms;
  mix_.setDuration(mixDuration_);
  mix_.run(0, 1);
  if (state == Connected && old == Connecting) haptics_->medium();
  // Has to follow mix_.run: keepFramesRunning, called at its end, sees the fade animating and
  // keeps the ticker going for it.
  syncMotion();
  emit configurationChanged();
  update();
}

void CalyraOrb::setSize(qreal size) {
  if (size == size_) return;
  size_ = size;
  setImplicitWidth(size);
  setImplicitHeight(size);
  emit configurationChanged();
  update();
}

void CalyraOrb::setReduceMotion(bool reduce) {
  if (reduce == reduceMotion_) return;
  reduceMotion_ = reduce;
  if (started_) syncMotion();
  emit configurationChanged();
}

void CalyraOrb::setTapAction(const QJSValue& action) {
  tapAction_ = action;
  applyInputs();
  emit configurationChanged();
}

void CalyraOrb::applyInputs() {
  const bool tap = hasTap();
  setAcceptedMouseButtons(tap ? Qt::LeftButton : Qt::NoButton);
  setAcceptHoverEvents(tap);
  // An orb that stops acting while it holds the focus lets it go first:
  // the item with the active focus cannot leave the Tab order, and keys
  // would go on landing on an orb that does nothing. The page around it
  // decides where the focus goes.
  if (!tap && hasActiveFocus()) setFocus(false);
  setActiveFocusOnTab(tap);
  // Press and hover looks are cleared here because hoverLeaveEvent does nothing without a tap
  // action and would leave the highlight on.
  if (!tap) {
    setScale(1);
    hover_.set(0);
    setFocused(false);
  }
}

bool CalyraOrb::focusRingShown() const {
  return focused_ && hasTap() && CalyraInputMode::shared().keyboard();
}

void CalyraOrb::setFocused(bool focused) {
  if (focused == focused_) return;
  focused_ = focused;
  // Sent on every focus change, even when the ring stays hidden because the mouse is in use;
  // listeners should read the property again.
  emit focusRingShownChanged();
  update();
}

void CalyraOrb::syncMotion() {
  // Reduced motion snaps the orbit and breathing off and halts the clock, but a state fade or
  // hover change in progress still gets its frames.
  if (reduceMotion_) {
    energy_.set(0);
    ambient_.set(0);
    clockRunning_ = false;
    keepFramesRunning();
    return;
  }
  energy_.animateTo(state_ == Connecting ? 1 : 0);
  ambient_.animateTo(drifting() ? 1 : 0);
  // The clock is only started here. Its end is left to tick(), so the bead can slow down after the
  // state has moved on.
  if ((orbiting() || drifting()) && !clockRunning_) {
    clockRunning_ = true;
    lastElapsed_ = 0us;
    // A ticker already running for a fade is not at zero. If its last frame was at 5 s, the
    // clock's origin becomes 5 s and a frame at 5.016 s ticks it by 16 ms, not by the whole 5 s.
    clockOrigin_ = ticker_->isRunning() ? lastFrame_ : 0us;
  }
  keepFramesRunning();
}

bool CalyraOrb::framesRunning() const {
  return ticker_ && ticker_->isRunning();
}

// The one place that starts the ticker. Call it after anything that may begin or end motion;
// onFrame does so to ask for each further frame.
void CalyraOrb::keepFramesRunning() {
  const bool needed = clockRunning_ || energy_.isAnimating() || ambient_.isAnimating() ||
                      mix_.isAnimating() || hover_.isAnimating();
  if (needed && !ticker_->isRunning()) {
    // A fresh ticker counts from zero; so must the clocks' previous frame.
    lastFrame_ = 0us;
    clockOrigin_ = 0us;
    lastElapsed_ = 0us;
    ticker_->start([this](std::chrono::microseconds elapsed) { onFrame(elapsed); });
  } else if (!needed && ticker_->isRunning()) {
    ticker_->stop();
  }
  if (needed) ticker_->requestFrame(nextFrameIn());
}

std::chrono::microseconds CalyraOrb::nextFrameIn() const {
  // The orbit and every fade change on each frame: the display's own pace.
  const bool fading =
      energy_.isAnimating() || ambient_.isAnimating() || mix_.isAnimating() || hover_.isAnimating();
  const double ambient = ambient_.value();
  // Zero asks for the very next frame. Returning here when ambient is zero also keeps it out of
  // the division below.
  if (fading || energy_.value() > 0 || ambient <= 0) return 0us;
  // Only breathing: nothing shows until the next step of scene time.
  const double left = std::max(0.0, (kSceneStep - pendingSceneTime_) / ambient);
  // Rounded up so the frame does not arrive just short of the step. With ambient at 1 and 10 ms
  // pending, 23.33 ms remain and the wait is 23334 microseconds.
  return std::chrono::ceil<std::chrono::microseconds>(std::chrono::duration<double>(left));
}

void CalyraOrb::onFrame(std::chrono::microseconds elapsed) {
  const double dt = seconds(elapsed - lastFrame_);
  lastFrame_ = elapsed;
  bool changed = false;
  // The |= form runs every advance; joining them with || would skip the later controllers once one
  // had changed.
  changed |= energy_.advance(dt);
  changed |= ambient_.advance(dt);
  changed |= mix_.advance(dt);
  changed |= hover_.advance(dt);
  if (clockRunning_) {
    const double orbit = orbitTime_, scene = sceneTime_;
    // Runs after the controllers have advanced, so the clock uses this frame's energy and ambient.
    tick(elapsed - clockOrigin_);
    changed |= orbit != orbitTime_ || scene != sceneTime_;
  }
  if (changed) update();
  // tick() may just have ended the clock, so this can stop the ticker from inside its own
  // callback.
  keepFramesRunning();
}

// Moves the two painted times on. While energy is above zero, orbit time runs at a rate scaled by
// it and scene time at full rate: at energy 0.5, a 16 ms frame adds 8 ms and 16 ms.
void CalyraOrb::tick(std::chrono::microseconds elapsed) {
  const double dt = seconds(elapsed - lastElapsed_);
  lastElapsed_ = elapsed;
  if (energy_.value() > 0) {
    orbitTime_ += energy_.value() * dt;
    sceneTime_ += pendingSceneTime_ + dt;
    pendingSceneTime_ = 0;
  } else {
    pendingSceneTime_ += dt * ambient_.value();
    // Breathing is published in steps. With 10 ms frames at full ambient, 10, 20 and 30 ms are
    // held back and the fourth frame publishes 40 ms at once.
    if (pendingSceneTime_ >= kSceneStep) {
      sceneTime_ += pendingSceneTime_;
      pendingSceneTime_ = 0;
    }
  }
  if (orbiting()) return;
  const bool atRest = energy_.value() == 0 && !energy_.isAnimating() && ambient_.value() == 0 &&
                      !ambient_.isAnimating();
  // The clock outlasts the state that started it until both ramps have reached zero, so motion
  // fades out instead of freezing.
  if (!drifting() && atRest) clockRunning_ = false;
}

EclipseFrame CalyraOrb::frame() const {
  // Filled by position, so the order must match the fields of EclipseFrame.
  return {ambient_.value(), sceneTime_, hover_.value(), mix_.value(), orbitTime_};
}

void CalyraOrb::paint(QPainter* painter) {
  const CalyraTheme& theme = CalyraTheme::instance();
  const bool light = !theme.tokens().isDark();
  // A size of zero means unset: the orb then fills the item's shorter side.
  const double side = size_ > 0 ? size_ : std::min(width(), height());
  painter->save();
  painter->translate((width() - side) / 2, (height() - side) / 2);
  paintEclipse(*painter, QSizeF(side, side), resources_, scene_, frame(), light);
  if (focusRingShown()) {
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter->setOpacity(1);
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setBrush(Qt::NoBrush);
    const QPointF centre(side / 2, side / 2);
    const double radius = 0.4 * side - 1;
    // The accent line alone vanishes into the accent glow of a connected
    // orb: a band in the page's own colour under it keeps it apart from
    // whatever the orb shows there, in every state and both themes.
    painter->setPen(QPen(theme.background(), 6));
    painter->drawEllipse(centre, radius, radius);
    painter->setPen(QPen(theme.accent(), 2));
    painter->drawEllipse(centre, radius, radius);
  }
  painter->restore();
}

void CalyraOrb::itemChange(ItemChange change, const ItemChangeData& data) {
  // The window is null when the orb leaves its scene, and the ticker is told that as well.
  if (change == ItemSceneChange && ticker_) ticker_->setWindow(data.window);
  QQuickPaintedItem::itemChange(change, data);
}

void CalyraOrb::handleHover(bool inside) {
  // No frames run for a snapped value, so the repaint is requested here; an animated one is
  // repainted from onFrame.
  if (reduceMotion_) {
    hover_.set(inside ? 1 : 0);
    update();
  } else {
    hover_.animateTo(inside ? 1 : 0);
  }
  keepFramesRunning();
}

void CalyraOrb::mousePressEvent(QMouseEvent* event) {
  if (!hasTap()) {
    event->ignore();
    return;
  }
  event->accept();
  // A press moves the keyboard focus here too, so the next key goes on
  // from the orb rather than from wherever the focus was.
  forceActiveFocus(Qt::MouseFocusReason);
  if (!CalyraTheme::instance().motionReduced()) setScale(0.97);
}

void CalyraOrb::mouseReleaseEvent(QMouseEvent* event) {
  // Undone before any return, so the orb never stays shrunk, even if the action was removed during
  // the press.
  setScale(1);
  if (!hasTap()) {
    event->ignore();
    return;
  }
  event->accept();
  const QPointF centre(width() / 2, height() / 2);
  const QPointF d = event->position() - centre;
  const double radius = std::min(width(), height()) / 2;
  // Only a release inside the inscribed circle acts. On a 200 by 200 item, (190, 190) lies 90 off
  // the centre both ways: 16200 exceeds 10000, so nothing happens.
  if (d.x() * d.x() + d.y() * d.y() > radius * radius) return;
  haptics_->light();
  // The local copy keeps the function alive if the action replaces tapAction while it runs.
  QJSValue action = tapAction_;
  action.call();
}

// When another item takes over the mouse no release arrives here, so the press look must be undone
// separately.
void CalyraOrb::mouseUngrabEvent() {
  setScale(1);
}

void CalyraOrb::hoverEnterEvent(QHoverEvent* event) {
  if (hasTap()) handleHover(true);
  // Left unaccepted so that the hover can also reach other items under the pointer.
  event->ignore();
}

void CalyraOrb::hoverLeaveEvent(QHoverEvent* event) {
  if (hasTap()) handleHover(false);
  event->ignore();
}

void CalyraOrb::focusInEvent(QFocusEvent* event) {
  QQuickPaintedItem::focusInEvent(event);
  if (!hasTap()) return;
  setFocused(true);
}

void CalyraOrb::focusOutEvent(QFocusEvent* event) {
  QQuickPaintedItem::focusOutEvent(event);
  setFocused(false);
}

}  // namespace qm::client::ui_kit
