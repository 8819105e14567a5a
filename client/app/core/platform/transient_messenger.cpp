#include "client/app/core/platform/transient_messenger.hpp"

#include <algorithm>

#include "client/core/clock_provider.hpp"

namespace qm::client::platform {

TransientMessenger::TransientMessenger(Scheduler& scheduler, QObject* parent)
    : QObject(parent), scheduler_(&scheduler) {}

TransientMessenger::~TransientMessenger() {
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
  expiry_ =
      scheduler_->singleShot(std::max(duration, std::chrono::milliseconds{1}), [this] { hide(); });
  emit changed();
}

void TransientMessenger::hide() {
  expiry_.cancel();
  expiry_ = {};
  if (text_.isEmpty()) return;
  text_.clear();
  emit changed();
}

const Provider<std::shared_ptr<TransientMessenger>> transientMessengerProvider{
    "transientMessengerProvider",
    [](Ref ref) { return std::make_shared<TransientMessenger>(*ref.watch(clockProvider)); }};

}  // namespace qm::client::platform
