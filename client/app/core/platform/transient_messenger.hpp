#pragma once
// Brief messages at the foot of the window ("Link copied."): one at a time, a
// new one replaces the one shown, each hides itself after its duration. A
// persistent message (with one action, such as "Restart") stays until it is
// replaced, hidden or acted on. The root view draws the current one; screens
// and route pages only call show.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::platform {

class TransientMessenger final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)
  Q_PROPERTY(bool persistent READ persistent NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kDefaultDuration{4000};

  explicit TransientMessenger(Scheduler& scheduler, QObject* parent = nullptr);
  ~TransientMessenger() override;

  // Shows `text` for `duration` (at least 1 ms) in place of the message
  // shown; an empty text hides the message.
  void show(const QString& text, std::chrono::milliseconds duration = kDefaultDuration);
  // Shows `text` with the action `actionLabel` until it is replaced or
  // hidden, or the action runs.
  void showPersistent(const QString& text, const QString& actionLabel,
                      std::function<void()> action);
  Q_INVOKABLE void hide();
  // Hides the message, then runs its action (none: only hides).
  Q_INVOKABLE void triggerAction();

  const QString& text() const { return text_; }
  bool shown() const { return !text_.isEmpty(); }
  const QString& actionLabel() const { return actionLabel_; }
  bool persistent() const { return persistent_; }

 signals:
  void changed();

 private:
  Scheduler* scheduler_;
  QString text_;
  QString actionLabel_;
  std::function<void()> action_;
  bool persistent_ = false;
  TimerHandle expiry_;
};

// The application's messenger, on the container's clock.
extern const Provider<std::shared_ptr<TransientMessenger>> transientMessengerProvider;

}  // namespace qm::client::platform
