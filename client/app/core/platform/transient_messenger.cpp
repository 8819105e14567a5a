/*
 * Keeps a single message slot and emits changed() when its content is set or cleared. Both show
 * methods cancel the pending timer before storing anything, so the timer of an old message cannot
 * hide its successor. Empty text, an expired timer and a triggered action end in hide().
 */
#include "client/app/core/platform/transient_messenger.hpp"

#include <algorithm>

#include "client/core/clock_provider.hpp"

namespace qm::client::platform {

TransientMessenger::TransientMessenger(Scheduler& scheduler, QObject* parent)
    : QObject(parent), scheduler_(&scheduler) {}

TransientMessenger::~TransientMessenger() {
  // The timer's callback captures this, so it must not fire once the object is gone.
  expiry_.cancel();
}

void TransientMessenger::show(const QString& text, std::chrono::milliseconds duration) {
  expiry_.cancel();
  expiry_ = {};
  if (text.isEmpty()) {
    hide();
    return;
  }
  text_ = text;
  actionLabel_.clear();
  action_ = nullptr;
  persistent_ = false;
  expiry_ =
      scheduler_->singleShot(std::max(duration, std::chrono::milliseconds{1}), [this] { hide(); });
  emit changed();
}

void TransientMessenger::showPersistent(const QString& text, const QString& actionLabel,
                                        std::function<void()> action) {
  expiry_.cancel();
  expiry_ = {};
  if (text.isEmpty()) {
    hide();
    return;
  }
  text_ = text;
  actionLabel_ = actionLabel;
  action_ = std::move(action);
  persistent_ = true;
  emit changed();
}

void TransientMessenger::hide() {
  expiry_.cancel();
  expiry_ = {};
  action_ = nullptr;
  actionLabel_.clear();
  persistent_ = false;
  // With no message up there is nothing to announce; the timer and action are reset regardless.
  if (text_.isEmpty()) return;
  text_.clear();
  emit changed();
}

void TransientMessenger::triggerAction() {
  // The action may show the next message: this one is gone first.
  std::function<void()> action = std::move(action_);
  // hide() clears action_, so the callable has to sit in the local variable by now.
  hide();
  if (action) action();
}

const Provider<std::shared_ptr<TransientMessenger>> transientMessengerProvider{
    "transientMessengerProvider",
    [](Ref ref) { return std::make_shared<TransientMessenger>(*ref.watch(clockProvider)); }};

}  // namespace qm::client::platform
