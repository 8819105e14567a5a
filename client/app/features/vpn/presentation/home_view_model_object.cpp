/*
 * Puts the home view model within reach of QML as a QObject. Getters read the model at the moment
 * they are called and turn its optionals and enums into plain strings, dates and lists, so no
 * second copy of the state can go stale. A listener on the model emits changed(), the one signal
 * that tells the page to read again. Calls from the page go the other way: plain methods are
 * forwarded, and coroutine actions are handed to detach, so their outcome shows up in the getters
 * and not as a result. The model is held by reference and must outlive this object.
 */
#include "client/app/features/vpn/presentation/home_view_model_object.hpp"

#include <QVariantMap>

#include <limits>

#include "client/app/features/vpn/presentation/home_view_model.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

namespace {

// The page cannot tell a missing text from an empty one; both mean there is nothing to show.
QString orEmpty(const std::optional<QString>& text) {
  return text.value_or(QString());
}

// "HomeDisplayPhase.connected" gives "connected".
QString enumValueName(const QString& printed) {
  // Cuts after the first dot, and a name without a dot passes through unchanged.
  const qsizetype dot = printed.indexOf(QLatin1Char('.'));
  return dot < 0 ? printed : printed.mid(dot + 1);
}

}  // namespace

// Subscribes at once and keeps the handle, which the destructor needs to unsubscribe.
HomeViewModelObject::HomeViewModelObject(HomeViewModel& model, QObject* parent)
    : QObject(parent), model_(model) {
  listener_ = model_.addListener([this] { emit changed(); });
}

HomeViewModelObject::~HomeViewModelObject() {
  // The listener captures this, so leaving it registered would let the model's next notification
  // emit on a destroyed object.
  model_.removeListener(listener_);
}

QString HomeViewModelObject::displayPhase() const {
  return enumValueName(toString(model_.displayPhase()));
}
bool HomeViewModelObject::isBusy() const {
  return model_.isBusy();
}
bool HomeViewModelObject::canConnect() const {
  return model_.canConnect();
}
bool HomeViewModelObject::canDisconnect() const {
  return model_.canDisconnect();
}
bool HomeViewModelObject::canReconnect() const {
  return model_.canReconnect();
}
bool HomeViewModelObject::canPause() const {
  return model_.canPause();
}
bool HomeViewModelObject::isPaused() const {
  return model_.isPaused();
}
// With no resume time the page gets an invalid QDateTime, so it has to check validity before
// formatting it.
QDateTime HomeViewModelObject::pauseResumesAt() const {
  return model_.pauseResumesAt().value_or(QDateTime());
}
bool HomeViewModelObject::usesPrivateServer() const {
  return model_.usesPrivateServer();
}
bool HomeViewModelObject::requiresAccountAttention() const {
  return model_.requiresAccountAttention();
}
bool HomeViewModelObject::isMissingSubscription() const {
  return model_.isMissingSubscription();
}
bool HomeViewModelObject::isNeverSubscribed() const {
  return model_.isNeverSubscribed();
}
bool HomeViewModelObject::requiresVpnPermission() const {
  return model_.requiresVpnPermission();
}
bool HomeViewModelObject::canOpenSystemVpnPermissionSettings() const {
  return model_.canOpenSystemVpnPermissionSettings();
}
bool HomeViewModelObject::supportsLocationChoice() const {
  return model_.supportsLocationChoice();
}
int HomeViewModelObject::freeTrialDays() const {
  return model_.freeTrialDays();
}
QString HomeViewModelObject::errorMessage() const {
  return orEmpty(model_.errorMessage());
}
// An empty name means the current error offers no recovery button.
QString HomeViewModelObject::errorRecoveryAction() const {
  const auto& action = model_.errorRecoveryAction();
  return action ? product_truth::valueName(*action) : QString();
}
QString HomeViewModelObject::presentationKey() const {
  return model_.customerPresentation().key;
}
// Comes from the customer presentation, not from the last action error; errorRecoveryAction covers
// that one.
QString HomeViewModelObject::primaryRecoveryAction() const {
  return product_truth::valueName(model_.customerPresentation().primaryAction);
}
QString HomeViewModelObject::statusLabel() const {
  return orEmpty(model_.statusLabel());
}
QString HomeViewModelObject::statusDetail() const {
  return orEmpty(model_.statusDetail());
}
QString HomeViewModelObject::degradedMessage() const {
  return orEmpty(model_.degradedMessage());
}
QString HomeViewModelObject::disconnectedHintLabel() const {
  return orEmpty(model_.disconnectedHintLabel());
}
QString HomeViewModelObject::productTruthSupportHint() const {
  return orEmpty(model_.productTruthSupportHint());
}
QString HomeViewModelObject::permissionRecoveryTitle() const {
  return orEmpty(model_.permissionRecoveryTitle());
}
QString HomeViewModelObject::permissionRecoveryBody() const {
  return orEmpty(model_.permissionRecoveryBody());
}
QString HomeViewModelObject::permissionRecoveryActionLabel() const {
  return orEmpty(model_.permissionRecoveryActionLabel());
}
QString HomeViewModelObject::connectedLocationLabel() const {
  return orEmpty(model_.connectedLocationLabel());
}
QString HomeViewModelObject::locationCountryName() const {
  return orEmpty(model_.locationCountryName());
}
QString HomeViewModelObject::locationCountryCode() const {
  return orEmpty(model_.locationCountryCode());
}
QString HomeViewModelObject::locationCityName() const {
  return orEmpty(model_.locationCityName());
}
QString HomeViewModelObject::automaticChoiceLabel() const {
  return orEmpty(model_.automaticChoiceLabel());
}
// Builds a new list on each read, in the model's order.
QVariantList HomeViewModelObject::quickLocations() const {
  QVariantList chips;
  for (const HomeQuickLocation& chip : model_.quickLocations()) {
    // The page finds these entries by their key text, so a renamed key fails there at run time and
    // not when this code is built.
    chips.append(QVariantMap{{QStringLiteral("countryCode"), chip.countryCode},
                             {QStringLiteral("label"), chip.label},
                             {QStringLiteral("isSelected"), chip.isSelected},
                             {QStringLiteral("isFavorite"), chip.isFavorite}});
  }
  return chips;
}
QString HomeViewModelObject::activeTransportLabel() const {
  return orEmpty(model_.activeTransportLabel());
}
bool HomeViewModelObject::showActiveTransportBadge() const {
  return model_.showActiveTransportBadge();
}
QString HomeViewModelObject::activeRoutingModeLabel() const {
  return orEmpty(model_.activeRoutingModeLabel());
}
QString HomeViewModelObject::maskedIp() const {
  return orEmpty(model_.maskedIp());
}
// Required and available are read separately; when both are set, openUpdate takes the required
// path.
bool HomeViewModelObject::updateRequired() const {
  return model_.updateRequirement().required;
}
bool HomeViewModelObject::updateAvailable() const {
  return model_.updateRequirement().available;
}
QString HomeViewModelObject::requiredUpdateReason() const {
  return orEmpty(model_.requiredUpdateReason());
}
QString HomeViewModelObject::availableUpdateReason() const {
  return orEmpty(model_.availableUpdateReason());
}
QString HomeViewModelObject::updateStatusMessage() const {
  return orEmpty(model_.updateStatusMessage());
}
// Covers opening, the fallback page and the restart, which share one flag in the model. Tunnel
// actions use a different one, so the two kinds do not block each other through it.
bool HomeViewModelObject::updateActionInFlight() const {
  return model_.updateActionInFlight();
}
// Uses the updater's wire name, unlike displayPhase, which cuts the printed enum name.
QString HomeViewModelObject::desktopUpdaterPhase() const {
  return settings::wireName(model_.desktopUpdaterState().phase);
}
int HomeViewModelObject::desktopUpdatePromptRequests() const {
  // QML reads an int; the count only ever grows by one per request.
  const auto count = model_.desktopUpdatePromptRequests();
  // Held at the largest int, because a plain cast of a count one above it would no longer give a
  // usable positive number.
  return count > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                 : static_cast<int>(count);
}

// A method named connect here would hide QObject::connect, and the same goes for disconnect below.
void HomeViewModelObject::connectTunnel() {
  // A QCoro task starts running when it is called, so the gate check and the first notification
  // happen inside this call, before detach receives the task.
  detach(model_.connect());
}
void HomeViewModelObject::disconnectTunnel() {
  detach(model_.disconnect());
}
void HomeViewModelObject::reconnect() {
  detach(model_.reconnect());
}
void HomeViewModelObject::retryConnection() {
  detach(model_.retryConnection());
}
// The value is not checked here; the model ignores lengths other than 5, 15 and 60 minutes.
void HomeViewModelObject::pause(int minutes) {
  detach(model_.pause(minutes));
}
void HomeViewModelObject::resume() {
  detach(model_.resume());
}
void HomeViewModelObject::clearError() {
  model_.clearError();
}
// The model's coroutine takes the code by value, so the page's string need not last through the
// wait.
void HomeViewModelObject::selectQuickLocation(const QString& countryCode) {
  detach(model_.selectQuickLocation(countryCode));
}
// Lets the model pick the path. The three specific calls below do nothing when their own gate is
// closed, for instance openAvailableUpdate while the update is required.
void HomeViewModelObject::openUpdate() {
  detach(model_.openUpdate());
}
void HomeViewModelObject::openRequiredUpdate() {
  detach(model_.openRequiredUpdate());
}
void HomeViewModelObject::openAvailableUpdate() {
  detach(model_.openAvailableUpdate());
}
void HomeViewModelObject::openFallbackUpdate() {
  detach(model_.openFallbackUpdate());
}
// The update disappears from the getters at once and can come back, with an error, if the
// operation fails.
void HomeViewModelObject::dismissAvailableUpdate() {
  detach(model_.dismissAvailableUpdate());
}
void HomeViewModelObject::restartToUpdate() {
  detach(model_.restartToUpdate());
}
// Shows up in the page as a higher desktopUpdatePromptRequests after changed().
void HomeViewModelObject::requestDesktopUpdatePrompt() {
  model_.requestDesktopUpdatePrompt();
}
void HomeViewModelObject::markDesktopUpdateConfirmedInDialog() {
  model_.markDesktopUpdateConfirmedInDialog();
}
// Reading spends the confirmation, so call it once where the decision is made and not from a
// binding, which may be evaluated again.
bool HomeViewModelObject::consumeDesktopUpdateDialogConfirmation() {
  return model_.consumeDesktopUpdateDialogConfirmation();
}
// Has to come while the open operation is running: the model forgets an earlier cancel when it
// starts and looks at the mark once the operation returns.
void HomeViewModelObject::markOpenUpdateCancelled() {
  model_.markOpenUpdateCancelled();
}

}  // namespace qm::client::vpn
