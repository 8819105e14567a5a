/*
 * Connects the view model to Qt signals and turns its optional values into plain ones QML can
 * bind. Construction claims the model's single listener slot and destruction gives it back, so
 * each model change in between becomes one changed() signal. Sign-outs run as detached tasks whose
 * outcome returns through that same listener.
 */
#include "client/app/features/account/application/account_view_model_object.hpp"

#include <QPointer>

#include <limits>

#include "client/app/core/platform/clipboard.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::account {

AccountViewModelObject::AccountViewModelObject(std::shared_ptr<AccountViewModel> model,
                                               std::shared_ptr<platform::Clipboard> clipboard,
                                               QObject* parent)
    : QObject(parent), model_(std::move(model)), clipboard_(std::move(clipboard)) {
  // The model is shared and may outlive this object, so the listener holds a guarded pointer that
  // turns null on destruction.
  QPointer<AccountViewModelObject> self(this);
  model_->setListener([self] {
    if (self) emit self->changed();
  });
}

AccountViewModelObject::~AccountViewModelObject() {
  model_->setListener(nullptr);
}

int AccountViewModelObject::daysRemaining() const {
  const auto days = model_->daysRemaining();
  if (!days) return -1;
  // Clamped before narrowing: 3,000,000,000 days would read as 2,147,483,647 instead of wrapping.
  return static_cast<int>(std::min<std::int64_t>(*days, std::numeric_limits<int>::max()));
}

bool AccountViewModelObject::canConnect() const {
  const auto& subscription = model_->subscription();
  return subscription && subscription->canConnect == true;
}

QString AccountViewModelObject::email() const {
  const auto& account = model_->account();
  return account && account->email ? account->email->trimmed() : QString();
}

bool AccountViewModelObject::hasReferralWebLink() const {
  const auto& link = model_->referralWebLink();
  return link && !link->isEmpty();
}

void AccountViewModelObject::setRussian(bool russian) {
  if (model_->isRussian() == russian) return;
  model_->updateLocalizations(
      l10n::lookupAppLocalizations(russian ? QStringLiteral("ru") : QStringLiteral("en")));
  // updateLocalizations does not notify, so the signal that refreshes the labels is sent here.
  emit changed();
}

// Sign-out failures end as the view model's error text; nothing escapes.
void AccountViewModelObject::logout() {
  detach(model_->logout());
}

void AccountViewModelObject::logoutAllDevices() {
  detach(model_->logoutAllDevices());
}

bool AccountViewModelObject::copyReferralCode() {
  return clipboard_ && model_->copyReferralCode(*clipboard_);
}

}  // namespace qm::client::account
