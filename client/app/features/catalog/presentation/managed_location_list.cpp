/*
 * Feeds an embedded location picker from the caller's operations and carries its choices back
 * through them. The constructor wires the picker and starts a load, which reads the catalogue, the
 * selection and the saved locations in turn. A choice runs through commit, which persists it and
 * then reads the stored selection again. The list may be destroyed at any await, so the coroutines
 * work on copies of what they need and test a QPointer before touching members.
 */
#include "client/app/features/catalog/presentation/managed_location_list.hpp"

#include <QPointer>

#include "client/app/features/catalog/presentation/managed_location_picker.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::catalog {

namespace {

// An exception_ptr can only be examined by rethrowing it. The pointer must not be null.
bool isCancelledFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const VpnCatalogOperationCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A shortcut between two checks that the list is still there (and of the
// same principal). What it checks is its own: the closure that started it
// may be gone, with the list, when the operation ends.
template <typename Operation, typename... Args>
QCoro::Task<VpnSavedLocations> guardedShortcut(QPointer<ManagedLocationList> list,
                                               std::function<void()> sessionGuard,
                                               Operation operation, Args... args) {
  if (!list) throw VpnCatalogOperationCancelled();
  sessionGuard();
  VpnSavedLocations result = co_await operation(args...);
  if (!list) throw VpnCatalogOperationCancelled();
  // Checked again because the list or the session may have changed during the await; a throw here
  // drops the result before the picker can apply it.
  sessionGuard();
  co_return result;
}

}  // namespace

ManagedLocationList::ManagedLocationList(ManagedLocationListInputs inputs, QObject* parent)
    : QObject(parent), in_(std::move(inputs)) {
  QPointer<ManagedLocationList> self(this);
  // The closures keep their own copy of the inputs, since the picker's running operation can
  // outlast this object.
  auto in = in_;
  auto guarded = [self, in](auto operation) {
    return [self, in, operation](auto... args) {
      return guardedShortcut(self, in.sessionGuard, operation, args...);
    };
  };
  LocationPickerActions actions;
  actions.onSelect = [self](QString code) { return commitWhileListLives(self, std::move(code)); };
  actions.onSetFavorite = guarded(in_.setFavoriteCountry);
  actions.onReloadSavedLocations = guarded(in_.restoreSavedLocations);
  actions.onClearSavedLocations = guarded(in_.clearSavedLocations);
  picker_ = new LocationPickerViewModel(true, std::move(actions), this);
  picker_->setLocale(in_.localeName);
  picker_->setSelectionEnabled(in_.enabled);
  picker_->setAutomaticChoiceLabel(in_.automaticChoiceLabel);
  picker_->setPassedOverCountryCode(in_.passedOverCountryCode);
  picker_->setPrivateServerInUse(in_.privateServerInUse);
  // Comes last because the load hands its results to picker_, which must exist by then.
  detach(load());
}

ManagedLocationList::~ManagedLocationList() = default;

// The list is tested only before the start; after that commit guards itself across its own awaits.
QCoro::Task<void> ManagedLocationList::commitWhileListLives(QPointer<ManagedLocationList> list,
                                                            QString code) {
  if (!list) throw VpnCatalogOperationCancelled();
  co_await list->commit(std::move(code));
}

QString ManagedLocationList::status() const {
  // Once both are set the status stays "shown", as no method here empties them; a failure shows
  // only before the first complete load.
  if (catalog_ && selection_) return QStringLiteral("shown");
  return loadFailed_ ? QStringLiteral("failed") : QStringLiteral("loading");
}

QVariantMap ManagedLocationList::texts() const {
  const bool ru = l10n::lookupAppLocalizations(in_.localeName).isRussian();
  return {
      {QStringLiteral("location"), ru ? QStringLiteral("Локация") : QStringLiteral("Location")},
      {QStringLiteral("loadFailed"), ru ? QStringLiteral("Не удалось загрузить локации.")
                                        : QStringLiteral("Couldn't load locations.")},
      {QStringLiteral("tryAgain"), ru ? QStringLiteral("Повторить") : QStringLiteral("Try again")},
  };
}

void ManagedLocationList::setSelectedCountryCode(std::optional<QString> code) {
  const bool same = code == in_.selectedCountryCode;
  in_.selectedCountryCode = std::move(code);
  // The code only signals a change. What gets marked is read again through restoreSelection, not
  // taken from the argument.
  if (!same) detach(refreshSelection());
}

void ManagedLocationList::setEnabled(bool enabled) {
  in_.enabled = enabled;
  picker_->setSelectionEnabled(enabled);
}

void ManagedLocationList::setAutomaticChoiceLabel(std::optional<QString> label) {
  in_.automaticChoiceLabel = label;
  picker_->setAutomaticChoiceLabel(std::move(label));
}

void ManagedLocationList::setPassedOver(std::optional<QString> passedOverCode,
                                        std::optional<QString> connectedCode) {
  if (passedOverCode == in_.passedOverCountryCode && connectedCode == in_.connectedCountryCode)
    return;
  in_.passedOverCountryCode = std::move(passedOverCode);
  in_.connectedCountryCode = std::move(connectedCode);
  picker_->setPassedOverCountryCode(in_.passedOverCountryCode);
  // Before the first load ends there is no selection to show, and showSelection would dereference
  // an empty optional. The load calls it later with the codes stored here.
  if (selection_) showSelection();
}

void ManagedLocationList::setPrivateServerInUse(bool inUse) {
  in_.privateServerInUse = inUse;
  picker_->setPrivateServerInUse(inUse);
}

// Needs selection_ to be set. With "DE" passed over and "NL" connected the picker marks NL; if
// either code is absent it marks the stored selection.
void ManagedLocationList::showSelection() {
  picker_->setSelectedCountryCode(in_.passedOverCountryCode && in_.connectedCountryCode
                                      ? in_.connectedCountryCode
                                      : selection_->countryCode);
  emit changed();
}

void ManagedLocationList::retry() {
  // load() clears loadFailed_ before its first await, so a second retry during a running load is
  // refused here.
  if (status() != u"failed") return;
  detach(load());
}

QCoro::Task<void> ManagedLocationList::load() {
  QPointer<ManagedLocationList> self(this);
  auto in = in_;
  const auto check = [self, in] {
    if (!self) throw VpnCatalogOperationCancelled();
    in.sessionGuard();
  };
  loadFailed_ = false;
  emit changed();
  std::exception_ptr failure;
  try {
    check();
    VpnCatalogSnapshot catalog = co_await in.loadCatalog();
    check();
    if (in.onCatalogLoaded) in.onCatalogLoaded();
    VpnSelection selection = co_await in.restoreSelection();
    check();
    std::optional<VpnSavedLocations> saved;
    std::exception_ptr savedFailure;
    // Saved locations are optional: a recoverable failure leaves them empty and the list is still
    // shown, while a fault of the program fails the whole load.
    try {
      saved = co_await in.restoreSavedLocations();
    } catch (...) {
      savedFailure = std::current_exception();
    }
    if (savedFailure && !isManagedLocationException(savedFailure))
      std::rethrow_exception(savedFailure);
    if (self) {
      // Catalogue and selection are set together with no await between them, so the view goes from
      // loading to shown in one step.
      catalog_ = catalog;
      selection_ = selection;
      picker_->setLocations(catalog.locations());
      picker_->setSavedLocations(saved);
      showSelection();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A superseded load ends silently: the loading view stays until the
  // caller replaces the list.
  if (isCancelledFailure(failure)) co_return;
  if (!isManagedLocationException(failure)) std::rethrow_exception(failure);
  if (self) {
    loadFailed_ = true;
    emit changed();
  }
}

QCoro::Task<void> ManagedLocationList::commit(QString code) {
  QPointer<ManagedLocationList> self(this);
  auto in = in_;
  // Read before the new choice is persisted, because onCommitted needs the selection it replaces.
  VpnSelection previous = co_await in.restoreSelection();
  if (self) previous_ = previous;
  std::function<void()> check = [self, in] {
    if (!self) throw VpnCatalogOperationCancelled();
    in.sessionGuard();
  };
  // Puts the freshly loaded catalogue into the picker while the commit is still running. It does
  // nothing when the list is gone; stopping the commit is left to check.
  std::function<void(const VpnCatalogSnapshot&)> show = [self](const VpnCatalogSnapshot& fresh) {
    if (!self) return;
    self->catalog_ = fresh;
    self->picker_->setLocations(fresh.locations());
    emit self->changed();
  };
  // Made in a statement of its own: g++ 12 destroys temporaries inside a
  // co_await expression twice.
  auto step = commitManagedLocationChoice(std::move(check), in.loadCatalog, std::move(show),
                                          in.persistCountrySelection, std::move(code));
  auto result = co_await std::move(step);
  if (in.onCatalogLoaded) in.onCatalogLoaded();
  if (!self) co_return;
  std::exception_ptr failure;
  try {
    if (in.onCommitted) {
      auto handOver = in.onCommitted(previous, result.selection, result.location);
      co_await std::move(handOver);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The choice is already persisted, so the shown selection is refreshed even when the hand-over
  // failed. The failure is rethrown only afterwards and reaches the picker through onSelect.
  if (self) co_await self->refreshSelection();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> ManagedLocationList::refreshSelection() {
  QPointer<ManagedLocationList> self(this);
  // Numbers each refresh so that only the latest one applies. If refresh 1 ends after refresh 2
  // has started, the counter holds 2, not 1, and the older result is dropped.
  const auto n = ++refreshCounter_;
  auto restore = in_.restoreSelection;
  std::optional<VpnSelection> selection;
  std::exception_ptr failure;
  try {
    selection = co_await restore();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failed read leaves the selection shown as it is; a fault of the
    // program is not a failed read and goes on to the caller.
    if (!isManagedLocationException(failure)) std::rethrow_exception(failure);
    co_return;
  }
  if (!self || refreshCounter_ != n) co_return;
  selection_ = selection;
  showSelection();
}

}  // namespace qm::client::catalog
