#pragma once
// The status orb: the animated eclipse at the top of the home screen. The
// connection state picks its look; changes cross-fade from the look on
// screen, connecting orbits a bead, connected breathes while the
// application is visible, and everything stops when nothing moves.

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QJSValue>
#include <QQuickPaintedItem>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/ui_kit/motion/animation_controller.hpp"
#include "client/ui_kit/widgets/calyra_eclipse.hpp"

namespace qm::client::ui_kit {

class FrameTicker;
class Haptics;

// The orb's fragment program, looked up once per process under its two
// asset keys; the outcome (a program or none) is kept for the process.
class EclipseProgramLoader {
 public:
  using Fetch = std::function<std::optional<QByteArray>(const QString& key)>;
  // Reads the key from the application's resources.
  static std::optional<QByteArray> fetchAsset(const QString& key);
  explicit EclipseProgramLoader(Fetch fetch = &fetchAsset) : fetch_(std::move(fetch)) {}
  // The program, or none when no key loads; fetched on the first call only.
  const std::optional<QByteArray>& load();
  static EclipseProgramLoader& shared();

 private:
  Fetch fetch_;
  bool loaded_ = false;
  std::optional<QByteArray> program_;
};

class CalyraOrb : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // Named apart from the item's own `state` (its named-states property).
  Q_PROPERTY(State orbState READ orbState WRITE setOrbState NOTIFY configurationChanged)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY configurationChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY configurationChanged)
  Q_PROPERTY(QJSValue tapAction READ tapAction WRITE setTapAction NOTIFY configurationChanged)
  Q_PROPERTY(bool autofocus READ autofocus WRITE setAutofocus NOTIFY configurationChanged)
  // Whether the focus ring is drawn: the orb holds the keyboard focus and
  // the person works with the keyboard.
  Q_PROPERTY(bool focusRingShown READ focusRingShown NOTIFY focusRingShownChanged)

 public:
  enum State { Disconnected, Connecting, Connected, Warning, Error };
  Q_ENUM(State)

  explicit CalyraOrb(QQuickItem* parent = nullptr);
  ~CalyraOrb() override;

  State orbState() const { return state_; }
  void setOrbState(State state);
  qreal size() const { return size_; }
  void setSize(qreal size);
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool reduce);
  QJSValue tapAction() const { return tapAction_; }
  void setTapAction(const QJSValue& action);
  bool autofocus() const { return autofocus_; }
  void setAutofocus(bool autofocus) { autofocus_ = autofocus; }

  // Collaborators, replaced before the orb is shown.
  void setFrameTicker(std::unique_ptr<FrameTicker> ticker);
  void setHaptics(Haptics& haptics) { haptics_ = &haptics; }
  void setProgramLoader(EclipseProgramLoader& loader) { loader_ = &loader; }
  // Takes the application's visibility from the caller from now on instead
  // of following the application's state.
  void setApplicationVisible(bool visible);

  // Starts the orb (done when QML completes it).
  void show();

  void paint(QPainter* painter) override;

  // The moving parts, for painting and inspection.
  double energy() const { return energy_.value(); }
  double ambient() const { return ambient_.value(); }
  double mix() const { return mix_.value(); }
  double hover() const { return hover_.value(); }
  double orbitTime() const { return orbitTime_; }
  double sceneTime() const { return sceneTime_; }
  bool clockRunning() const { return clockRunning_; }
  bool framesRunning() const;
  std::chrono::milliseconds mixDuration() const { return mixDuration_; }
  const EclipseScene& scene() const { return scene_; }
  EclipseFrame frame() const;
  bool hasProgram() const { return hasProgram_; }
  bool focused() const { return focused_; }
  bool focusRingShown() const;

 signals:
  void configurationChanged();
  void focusRingShownChanged();

 protected:
  void componentComplete() override;
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;
  void hoverEnterEvent(QHoverEvent* event) override;
  void hoverLeaveEvent(QHoverEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool hasTap() const { return tapAction_.isCallable(); }
  bool orbiting() const { return !reduceMotion_ && state_ == Connecting; }
  bool drifting() const { return !reduceMotion_ && state_ == Connected && appVisible_; }
  void syncMotion();
  void onFrame(std::chrono::microseconds elapsed);
  void tick(std::chrono::microseconds elapsed);
  void keepFramesRunning();
  // How long after the current frame the next one is needed.
  std::chrono::microseconds nextFrameIn() const;
  void handleHover(bool inside);
  void applyInputs();
  void setFocused(bool focused);

  State state_ = Disconnected;
  qreal size_ = 0;
  bool reduceMotion_ = false;
  QJSValue tapAction_;
  bool autofocus_ = false;
  bool started_ = false;
  bool appVisible_ = true;
  bool followsApplication_ = true;
  bool focused_ = false;
  bool hasProgram_ = false;

  AnimationController energy_{std::chrono::milliseconds{900}};
  AnimationController ambient_{std::chrono::milliseconds{1600}};
  AnimationController mix_{std::chrono::milliseconds{720}, 1};
  AnimationController hover_{std::chrono::milliseconds{220}};
  std::chrono::milliseconds mixDuration_{720};
  double orbitTime_ = 0;
  double sceneTime_ = 0;
  double pendingSceneTime_ = 0;
  bool clockRunning_ = false;
  std::chrono::microseconds clockOrigin_{0};
  std::chrono::microseconds lastElapsed_{0};
  std::chrono::microseconds lastFrame_{0};
  EclipseScene scene_;
  EclipseResources resources_;
  std::unique_ptr<FrameTicker> ticker_;
  Haptics* haptics_;
  EclipseProgramLoader* loader_;
};

}  // namespace qm::client::ui_kit
