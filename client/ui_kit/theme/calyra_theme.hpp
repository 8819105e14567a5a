#pragma once
// CalyraTheme: the current token set as QML sees it (the singleton of
// Quellmark.UiKit), with the type scale, the accessibility preferences and
// the component colours that do not follow the token set.
//
// The token set follows the system: the brightness handed in by the
// platform's brightness source picks dark or light, the accessibility
// settings' high contrast picks the form. A change cross-fades linearly over
// 200 ms on the scheduler, so it runs on virtual time in tests.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>

#include <memory>

#include "client/core/scheduler.hpp"
#include "client/ui_kit/accessibility/calyra_accessibility_preferences.hpp"
#include "client/ui_kit/theme/calyra_color_tokens.hpp"

class QQmlEngine;
class QJSEngine;

namespace qm::client::ui_kit {

class CalyraTheme final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(QColor background READ background NOTIFY changed)
  Q_PROPERTY(QColor surface READ surface NOTIFY changed)
  Q_PROPERTY(QColor surfaceRaised READ surfaceRaised NOTIFY changed)
  Q_PROPERTY(QColor surfaceHigh READ surfaceHigh NOTIFY changed)
  Q_PROPERTY(QColor hairline READ hairline NOTIFY changed)
  Q_PROPERTY(QColor outline READ outline NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor accentPressed READ accentPressed NOTIFY changed)
  Q_PROPERTY(QColor onAccent READ onAccent NOTIFY changed)
  Q_PROPERTY(QColor success READ success NOTIFY changed)
  Q_PROPERTY(QColor warning READ warning NOTIFY changed)
  Q_PROPERTY(QColor danger READ danger NOTIFY changed)
  Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY changed)
  Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY changed)
  Q_PROPERTY(QColor textTertiary READ textTertiary NOTIFY changed)
  Q_PROPERTY(QColor navSurface READ navSurface NOTIFY changed)
  Q_PROPERTY(QColor shadow READ shadow NOTIFY changed)

  // The current set's own brightness (never the platform's).
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(QColor accentSoft READ accentSoft NOTIFY changed)
  // Fixed colours: the snack bar and the tooltip are dark in both themes.
  Q_PROPERTY(QColor snackBarBackground READ snackBarBackground NOTIFY changed)
  Q_PROPERTY(QColor snackBarText READ snackBarText NOTIFY changed)
  Q_PROPERTY(QColor snackBarAction READ snackBarAction NOTIFY changed)
  Q_PROPERTY(QColor tooltipBackground READ tooltipBackground NOTIFY changed)
  Q_PROPERTY(QColor tooltipText READ tooltipText NOTIFY changed)
  Q_PROPERTY(QColor barrier READ barrier NOTIFY changed)

  Q_PROPERTY(bool highContrast READ highContrast NOTIFY preferencesChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY preferencesChanged)
  Q_PROPERTY(bool accessibleNavigation READ accessibleNavigation NOTIFY preferencesChanged)
  Q_PROPERTY(bool motionReduced READ motionReduced NOTIFY preferencesChanged)
  // The desktop anchors its navigation bar to the bottom edge.
  Q_PROPERTY(bool capsuleNavigation READ capsuleNavigation CONSTANT)

 public:
  // The process's theme; QML's singleton is this object.
  static CalyraTheme& instance();
  static CalyraTheme* create(QQmlEngine*, QJSEngine*);

  const CalyraColorTokens& tokens() const { return current_; }
  const CalyraColorTokens& target() const { return target_; }
  CalyraAccessibilityPreferences preferences() const { return preferences_; }
  bool animating() const { return animation_ != nullptr; }

  // The clock of the theme's cross-fade; null: the system scheduler.
  void setScheduler(Scheduler* scheduler);
  // The settings source; re-read at once (null: three false flags).
  void setAccessibilitySettings(std::shared_ptr<SystemAccessibilitySettings> settings);
  // The platform's brightness; a different one cross-fades to its set
  // unless `animate` is false (the first frame is drawn in it at once).
  void setSystemBrightness(Brightness brightness, bool animate = true);
  // Re-reads the accessibility settings; a change of high contrast
  // cross-fades to the other form.
  void refreshAccessibility();
  Brightness systemBrightness() const { return systemBrightness_; }

  QColor background() const { return current_.color(CalyraColorTokens::background); }
  QColor surface() const { return current_.color(CalyraColorTokens::surface); }
  QColor surfaceRaised() const { return current_.color(CalyraColorTokens::surfaceRaised); }
  QColor surfaceHigh() const { return current_.color(CalyraColorTokens::surfaceHigh); }
  QColor hairline() const { return current_.color(CalyraColorTokens::hairline); }
  QColor outline() const { return current_.color(CalyraColorTokens::outline); }
  QColor accent() const { return current_.color(CalyraColorTokens::accent); }
  QColor accentPressed() const { return current_.color(CalyraColorTokens::accentPressed); }
  QColor onAccent() const { return current_.color(CalyraColorTokens::onAccent); }
  QColor success() const { return current_.color(CalyraColorTokens::success); }
  QColor warning() const { return current_.color(CalyraColorTokens::warning); }
  QColor danger() const { return current_.color(CalyraColorTokens::danger); }
  QColor textPrimary() const { return current_.color(CalyraColorTokens::textPrimary); }
  QColor textSecondary() const { return current_.color(CalyraColorTokens::textSecondary); }
  QColor textTertiary() const { return current_.color(CalyraColorTokens::textTertiary); }
  QColor navSurface() const { return current_.color(CalyraColorTokens::navSurface); }
  QColor shadow() const { return current_.color(CalyraColorTokens::shadow); }
  bool dark() const { return current_.isDark(); }
  QColor accentSoft() const { return current_.accentSoft(); }
  QColor snackBarBackground() const;
  QColor snackBarText() const;
  QColor snackBarAction() const;
  QColor tooltipBackground() const;
  QColor tooltipText() const;
  QColor barrier() const;
  bool highContrast() const { return preferences_.highContrast; }
  bool reduceMotion() const { return preferences_.reduceMotion; }
  bool accessibleNavigation() const { return preferences_.accessibleNavigation; }
  bool motionReduced() const { return preferences_.motionReduced(); }
  static bool capsuleNavigation() { return false; }

  Q_INVOKABLE QColor toneSoft(const QColor& tone) const { return current_.toneSoft(tone); }
  Q_INVOKABLE QColor alpha(const QColor& color, int alpha) const { return withAlpha(color, alpha); }
  // A type-scale role ("bodyLarge", ..., "dataMono", "dataMonoSmall").
  Q_INVOKABLE QFont font(const QString& role) const;
  Q_INVOKABLE qreal lineHeight(const QString& role) const;
  // Bottom space scrolling content leaves free above the navigation bar.
  Q_INVOKABLE qreal navContentClearance(bool capsule, qreal bottomInset) const;

  // The toolkit's colour roles for a token set (stock widgets and dialogs).
  static QPalette palette(const CalyraColorTokens& tokens);

 signals:
  void changed();
  void preferencesChanged();

 private:
  struct Animation;
  CalyraTheme();
  ~CalyraTheme() override;
  CalyraColorTokens wanted() const;
  void moveTo(const CalyraColorTokens& target, bool animate);
  void step();
  void setCurrent(const CalyraColorTokens& tokens);

  Scheduler* scheduler_ = nullptr;
  std::shared_ptr<SystemAccessibilitySettings> settings_;
  CalyraAccessibilityPreferences preferences_;
  Brightness systemBrightness_ = Brightness::light;
  CalyraColorTokens current_ = CalyraColorTokens::light();
  CalyraColorTokens target_ = CalyraColorTokens::light();
  std::unique_ptr<Animation> animation_;
};

}  // namespace qm::client::ui_kit
