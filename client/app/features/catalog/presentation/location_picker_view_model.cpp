/*
 * Holds the state of a location picker and computes from it the rows, filters, buttons and notice
 * to show. Changes to that state emit changed, which merges rows() into the row model; derive()
 * works out the shared conditions afresh from the fields. A choice of location passes through
 * save() to the coroutine runSave, while favourites, reload and clear have coroutines of their
 * own. saving_ or shortcutsBusy_ is set before such a coroutine starts and cleared when it ends,
 * if the model still exists, and the entry points test these flags to refuse overlapping work.
 */
#include "client/app/features/catalog/presentation/location_picker_view_model.hpp"

#include <QPointer>

#include <algorithm>

#include "client/app/features/catalog/domain/vpn_location_names.hpp"
#include "client/app/features/catalog/presentation/location_picker_row_model.hpp"
#include "client/app/features/catalog/presentation/location_signal_indicator.hpp"
#include "client/app/features/catalog/presentation/managed_location_errors.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/errors.hpp"
#include "client/core/uncaught.hpp"
#include "client/ui_kit/motion/haptics.hpp"

namespace qm::client::catalog {

// True for a failure the picker handles itself; the coroutines rethrow the others. C++ tries
// handlers in order, so the named error types must stay ahead of ClientException: one derived from
// it would otherwise be taken for a managed failure. Null gives false, which also spares
// rethrow_exception a null pointer it does not accept.
bool isManagedLocationException(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const StateError&) {
    return false;
  } catch (const ArgumentError&) {
    return false;
  } catch (const TypeMismatchError&) {
    return false;
  } catch (const UnsupportedOperationError&) {
    return false;
  } catch (const UnimplementedError&) {
    return false;
  } catch (const ClientException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// An absent, empty or blank code becomes the empty string, which pending_ uses for the automatic
// choice; " de " becomes "DE".
QString normalizePickerCountryCode(const std::optional<QString>& code) {
  if (!code) return {};
  return code->trimmed().toUpper();
}

namespace {

// chooseFilter takes these names back, so the two must change together.
const char* filterName(LocationPickerViewModel::Filter filter) {
  switch (filter) {
    case LocationPickerViewModel::Filter::favorites:
      return "favorites";
    case LocationPickerViewModel::Filter::recent:
      return "recent";
    case LocationPickerViewModel::Filter::all:
      break;
  }
  return "all";
}

// The error must not be null, because rethrow_exception requires an exception; runSave asks only
// once it has a failure.
bool isLocationUnavailableFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ManagedLocationUnavailable&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool isFavoriteLimitFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const VpnFavoriteLimitReached&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Conditions that several getters share, computed on demand and not stored, so they cannot lag
// behind the fields.
struct LocationPickerViewModel::Derived {
  bool hasSelectable = false;
  // The catalogue entry for pending_; none for the automatic choice and for a country the
  // catalogue lacks.
  std::optional<VpnCatalogLocation> pendingLocation;
  bool canSave = false;
  bool showShortcuts = true;
  // Either empty or "all" followed by the filters that have something to show.
  QList<Filter> available;
  // The filter really applied, which differs from filter_ while the chosen one is not available.
  Filter effective = Filter::all;
};

// English texts and Haptics::none() are set at once, so neither pointer is null before its setter
// runs. The row model is a child of this object and is deleted with it. Qt calls slots in the
// order they were connected, so listeners added later find the row model already merged.
LocationPickerViewModel::LocationPickerViewModel(bool embedded, LocationPickerActions actions,
                                                 QObject* parent)
    : QObject(parent),
      embedded_(embedded),
      actions_(std::move(actions)),
      rowModel_(new LocationPickerRowModel(this)),
      l10n_(&l10n::lookupAppLocalizations(QStringLiteral("en"))),
      haptics_(&ui_kit::Haptics::none()) {
  // Every change merges the new rows into the kept ones.
  connect(this, &LocationPickerViewModel::changed, this, [this] { rowModel_->update(rows()); });
}

QObject* LocationPickerViewModel::rowModel() const {
  return rowModel_;
}

LocationPickerViewModel::~LocationPickerViewModel() = default;

void LocationPickerViewModel::setLocations(QList<VpnCatalogLocation> locations) {
  locations_ = std::move(locations);
  emit changed();
}

void LocationPickerViewModel::setSelectedCountryCode(std::optional<QString> code) {
  // Compared as text: absent and empty are the same choice.
  const bool same = code.value_or(QString()) == selectedCountryCode_.value_or(QString());
  selectedCountryCode_ = std::move(code);
  // Only a different outside selection replaces the pending choice and clears the error. Setting
  // the same code again leaves a choice still being saved as it is.
  if (!same) {
    pending_ = normalizePickerCountryCode(selectedCountryCode_);
    errorText_.clear();
  }
  emit changed();
}

void LocationPickerViewModel::setAutomaticChoiceLabel(std::optional<QString> label) {
  automaticChoiceLabel_ = std::move(label);
  emit changed();
}

void LocationPickerViewModel::setPassedOverCountryCode(std::optional<QString> code) {
  passedOver_ = normalizePickerCountryCode(code);
  emit changed();
}

void LocationPickerViewModel::setPrivateServerInUse(bool inUse) {
  if (inUse == privateServerInUse_) return;
  privateServerInUse_ = inUse;
  emit changed();
}

// None and the empty string differ here: none marks no row, because a private server is in use,
// while the empty string marks the automatic row. During a save the pending choice is marked even
// with a private server in use.
std::optional<QString> LocationPickerViewModel::markedChoice() const {
  if (privateServerInUse_ && !saving_) return std::nullopt;
  return pending_;
}

void LocationPickerViewModel::setSavedLocations(std::optional<VpnSavedLocations> saved) {
  saved_ = std::move(saved);
  emit changed();
}

void LocationPickerViewModel::setSelectionEnabled(bool enabled) {
  selectionEnabled_ = enabled;
  emit changed();
}

void LocationPickerViewModel::setLocale(const QString& localeName) {
  l10n_ = &l10n::lookupAppLocalizations(localeName);
  emit changed();
}

void LocationPickerViewModel::setHaptics(ui_kit::Haptics* haptics) {
  // Null falls back to Haptics::none(), so the choose methods can call through the pointer without
  // a check.
  haptics_ = haptics ? haptics : &ui_kit::Haptics::none();
}

QString LocationPickerViewModel::tr2(const char* english, const char* russian) const {
  return l10n_->isRussian() ? QString::fromUtf8(russian) : QString::fromUtf8(english);
}

LocationPickerViewModel::Derived LocationPickerViewModel::derive() const {
  Derived d;
  for (const auto& location : locations_) {
    if (isSelectable(location.status())) d.hasSelectable = true;
    // The first location with the pending code is taken. An empty pending_ means automatic and
    // must match no location, hence the separate test.
    if (!d.pendingLocation && !pending_.isEmpty() &&
        normalizePickerCountryCode(location.countryCode()) == pending_) {
      d.pendingLocation = location;
    }
  }
  // Automatic needs some selectable location, a country needs its own to be selectable. With NL
  // available and DE unavailable, automatic and NL can be saved and DE cannot.
  d.canSave = d.hasSelectable && (pending_.isEmpty() ||
                                  (d.pendingLocation && isSelectable(d.pendingLocation->status())));
  // Shortcuts are hidden in one case: fewer than two locations, and saved lists that are loaded
  // and both empty. While saved_ holds nothing they stay on, which showReloadButton relies on.
  d.showShortcuts = !(locations_.size() < 2 && saved_ && saved_->favorites().isEmpty() &&
                      saved_->recents().isEmpty());
  if (d.showShortcuts && saved_) {
    // A favourite counts even if the catalogue lacks it, because rows() gives it a row of its own.
    // A recent counts only when a location has its code, since a missing one gets no row.
    const bool favorites = !saved_->favorites().isEmpty();
    bool recents = false;
    for (const auto& code : saved_->recents()) {
      for (const auto& location : locations_) {
        if (normalizePickerCountryCode(location.countryCode()) == code) recents = true;
      }
    }
    if (favorites || recents) {
      d.available.append(Filter::all);
      if (favorites) d.available.append(Filter::favorites);
      if (recents) d.available.append(Filter::recent);
    }
  }
  // filter_ itself is left alone, so the person's filter comes back once it is available again.
  d.effective = d.available.contains(filter_) ? filter_ : Filter::all;
  return d;
}

QString LocationPickerViewModel::effectiveFilter() const {
  return QString::fromLatin1(filterName(derive().effective));
}

QVariantMap LocationPickerViewModel::texts() const {
  return {
      {QStringLiteral("title"), tr2("Location", "Локация")},
      {QStringLiteral("reload"), tr2("Reload", "Загрузить снова")},
      {QStringLiteral("clear"),
       tr2("Clear favorites and recents", "Очистить избранное и недавние")},
  };
}

QVariantMap LocationPickerViewModel::automaticRow() const {
  QString subtitle;
  if (automaticChoiceLabel_) subtitle = automaticChoiceLabel_->trimmed();
  // Governs taps only: the row stays selectable and undimmed while a save runs or selection is
  // disabled.
  const bool tappable = !saving_ && selectionEnabled_;
  // The field names match those of the location rows. The selected test compares an optional with
  // an empty string, so it holds for the automatic choice but not when markedChoice() is none.
  return {
      {QStringLiteral("key"), QString()},
      {QStringLiteral("title"), tr2("Automatic", "Автовыбор")},
      {QStringLiteral("subtitle"), subtitle},
      {QStringLiteral("selected"), markedChoice() == QString()},
      {QStringLiteral("tappable"), tappable},
      {QStringLiteral("selectable"), true},
      {QStringLiteral("dimmed"), false},
      {QStringLiteral("degraded"), false},
      {QStringLiteral("signalLevel"), 0},
      {QStringLiteral("metrics"), QString()},
      {QStringLiteral("badges"), QStringList()},
      {QStringLiteral("accessibleLabel"), tr2("Automatic", "Автовыбор")},
      {QStringLiteral("accessibleValue"), subtitle},
      {QStringLiteral("hasFavoriteButton"), false},
  };
}

// A location as the list shows it: its normalised code, its localised name
// and cities.
struct LocationPickerViewModel::VisibleLocation {
  QString code;
  QString name;
  QString cities;
  // Points into locations_ and is valid only until that list changes; rows() uses it up before
  // returning.
  const VpnCatalogLocation* location;
};

// The locations, each once: by name, then narrowed to the favourites or the
// recents (in the recents' order) when that filter is in effect.
QList<LocationPickerViewModel::VisibleLocation> LocationPickerViewModel::visibleLocations(
    Filter effective) const {
  QList<VisibleLocation> visible;
  for (const auto& location : locations_) {
    QStringList cities;
    for (const auto& city : location.cities()) cities.append(localizedVpnCityName(*l10n_, city));
    visible.append({normalizePickerCountryCode(location.countryCode()),
                    localizedVpnCountryName(*l10n_, location), cities.join(QStringLiteral(", ")),
                    &location});
  }
  // Code unit by code unit, as QString's own comparison does.
  std::stable_sort(
      visible.begin(), visible.end(),
      [](const VisibleLocation& a, const VisibleLocation& b) { return a.name < b.name; });
  // saved_ is read here without a check. derive() offers these two filters only when saved_ holds
  // a value, so the argument has to be its effective filter and not filter_.
  if (effective == Filter::favorites) {
    visible.removeIf(
        [&](const VisibleLocation& v) { return !saved_->favorites().contains(v.code); });
  } else if (effective == Filter::recent) {
    visible.removeIf([&](const VisibleLocation& v) { return !saved_->recents().contains(v.code); });
    // Replaces the order by name with the saved one: Finland, Germany becomes Germany, Finland
    // when the recents are DE, FI.
    std::stable_sort(visible.begin(), visible.end(),
                     [&](const VisibleLocation& a, const VisibleLocation& b) {
                       return saved_->recents().indexOf(a.code) < saved_->recents().indexOf(b.code);
                     });
  }
  return visible;
}

// The row's favourite button: shown with the shortcuts, usable while nothing
// is being saved.
void LocationPickerViewModel::insertFavoriteFields(QVariantMap& row, const QString& code,
                                                   const QString& name, bool favorite,
                                                   bool showShortcuts) const {
  // The saved lists must be loaded too, as toggleFavorite ignores the request without them. A
  // button can therefore be visible and disabled.
  const bool favoritesEnabled = saved_.has_value() && !saving_ && !shortcutsBusy_;
  row.insert(QStringLiteral("hasFavoriteButton"), showShortcuts);
  row.insert(QStringLiteral("favorite"), favorite);
  row.insert(QStringLiteral("favoriteEnabled"), favoritesEnabled);
  row.insert(QStringLiteral("favoriteKey"), QStringLiteral("location_favorite.") + code);
  row.insert(QStringLiteral("favoriteTooltip"),
             favorite ? tr2("Remove ", "Удалить ") + name + tr2(" from favorites", " из избранного")
                      : tr2("Add ", "Добавить ") + name + tr2(" to favorites", " в избранное"));
}

// The row of a catalogue location: its status or cities, and for a
// selectable one its load, latency, signal and badges.
QVariantMap LocationPickerViewModel::locationRow(const VisibleLocation& v,
                                                 bool showShortcuts) const {
  const auto& location = *v.location;
  const bool selectable = isSelectable(location.status());
  const QString status = localizedVpnLocationStatusLabel(*l10n_, location.status());
  const bool degraded = location.status() == VpnLocationStatus::degraded;
  QVariantMap row;
  // The row model merges by this key, so a row keeps its delegate only while the catalogue spells
  // the code the same way. The other fields use the normalised code.
  row.insert(QStringLiteral("key"), location.countryCode());
  row.insert(QStringLiteral("code"), v.code);
  row.insert(QStringLiteral("title"), v.name);
  // A degraded location is selectable and so shows its cities here; its status is told through the
  // degraded flag and accessibleValue.
  row.insert(QStringLiteral("subtitle"), !selectable ? status : v.cities);
  QStringList metrics;
  // Each figure appears only when known: load 12 and latency 40 give "12% · 40 ms", latency alone
  // gives "40 ms".
  if (selectable && location.bestLoadPercent())
    metrics.append(QString::number(*location.bestLoadPercent()) + QStringLiteral("%"));
  if (selectable && location.bestLatencyMs())
    metrics.append(QString::number(*location.bestLatencyMs()) + QStringLiteral(" ms"));
  row.insert(QStringLiteral("metrics"), metrics.join(QStringLiteral(" · ")));
  int signalLevel = 0;
  QString signalColor;
  // One of the two figures is enough for a signal. With neither, the level stays 0, the colour is
  // empty and the row has no signalKey.
  if (selectable && (location.bestLoadPercent() || location.bestLatencyMs())) {
    const auto signal = LocationSignalIndicator::fromTelemetry(
        degraded, QStringLiteral("location_signal.") + v.code, location.bestLatencyMs(),
        location.bestLoadPercent());
    signalLevel = signal.level;
    signalColor = signal.colorRole();
    row.insert(QStringLiteral("signalKey"), signal.key);
  }
  row.insert(QStringLiteral("signalLevel"), signalLevel);
  row.insert(QStringLiteral("signalColor"), signalColor);
  row.insert(QStringLiteral("badges"),
             selectable ? location.activeCapabilityBadges() : QStringList());
  row.insert(QStringLiteral("accessibleLabel"), v.name);
  // Cities come before the status, as in "Riga, Available"; without cities the status stands
  // alone.
  row.insert(QStringLiteral("accessibleValue"),
             v.cities.isEmpty() ? status : v.cities + QStringLiteral(", ") + status);
  row.insert(QStringLiteral("degraded"), degraded);
  row.insert(QStringLiteral("dimmed"), !selectable);
  row.insert(QStringLiteral("selected"), markedChoice() == v.code);
  row.insert(QStringLiteral("tappable"), selectable && !saving_ && selectionEnabled_);
  row.insert(QStringLiteral("selectable"), selectable);
  insertFavoriteFields(row, v.code, v.name,
                       saved_.has_value() && saved_->favorites().contains(v.code), showShortcuts);
  return row;
}

// The row of a favourite the catalogue no longer has: dimmed, not tappable,
// its favourite button always shown so that it can be removed.
QVariantMap LocationPickerViewModel::missingFavoriteRow(const QString& code,
                                                        bool showShortcuts) const {
  // Without a catalogue entry there is no display name, so the name comes from the code: PL gives
  // "Poland", and a code missing from the label table is its own title.
  const QString name = localizedVpnRuntimeCountryName(*l10n_, code);
  QVariantMap row;
  row.insert(QStringLiteral("key"), code);
  row.insert(QStringLiteral("code"), code);
  row.insert(QStringLiteral("title"), name);
  row.insert(QStringLiteral("subtitle"), tr2("Unavailable", "Недоступна"));
  row.insert(QStringLiteral("metrics"), QString());
  row.insert(QStringLiteral("signalLevel"), 0);
  row.insert(QStringLiteral("badges"), QStringList());
  row.insert(QStringLiteral("accessibleLabel"),
             l10n_->isRussian()
                 ? QStringLiteral("Локация ") + code +
                       QStringLiteral(" больше недоступна. Удалите её из избранного.")
                 : code + QStringLiteral(" is no longer available. Remove it from favorites."));
  row.insert(QStringLiteral("accessibleValue"), tr2("Unavailable", "Недоступна"));
  row.insert(QStringLiteral("degraded"), false);
  row.insert(QStringLiteral("dimmed"), true);
  row.insert(QStringLiteral("selected"), false);
  row.insert(QStringLiteral("tappable"), false);
  row.insert(QStringLiteral("selectable"), false);
  row.insert(QStringLiteral("missing"), true);
  insertFavoriteFields(row, code, name, true, showShortcuts);
  // Has to follow insertFavoriteFields, which sets the same field from showShortcuts; the later
  // insert replaces that value.
  row.insert(QStringLiteral("hasFavoriteButton"), true);
  return row;
}

// The automatic choice is not in this list; automaticRow() supplies it separately.
QVariantList LocationPickerViewModel::rows() const {
  const auto d = derive();
  QVariantList result;
  for (const auto& v : visibleLocations(d.effective))
    result.append(locationRow(v, d.showShortcuts));
  // Under the favourites filter, the favourites the catalogue no longer has
  // follow, in their saved order.
  if (d.effective == Filter::favorites) {
    for (const auto& code : saved_->favorites()) {
      const bool known = std::any_of(locations_.begin(), locations_.end(), [&](const auto& l) {
        return normalizePickerCountryCode(l.countryCode()) == code;
      });
      if (!known) result.append(missingFavoriteRow(code, d.showShortcuts));
    }
  }
  return result;
}

// The selected mark follows d.effective and not filter_, so "all" is marked while the stored
// filter is unavailable.
QVariantList LocationPickerViewModel::availableFilters(const Derived& d) const {
  QVariantList result;
  const bool enabled = !saving_ && !shortcutsBusy_;
  for (const auto filter : d.available) {
    QString label = filter == Filter::all         ? tr2("All locations", "Все локации")
                    : filter == Filter::favorites ? tr2("Favorites", "Избранное")
                                                  : tr2("Recent", "Недавние");
    const QString name = QString::fromLatin1(filterName(filter));
    result.append(QVariantMap{{QStringLiteral("name"), name},
                              {QStringLiteral("key"), QStringLiteral("location_filter.") + name},
                              {QStringLiteral("label"), label},
                              {QStringLiteral("selected"), filter == d.effective},
                              {QStringLiteral("enabled"), enabled}});
  }
  return result;
}

QVariantList LocationPickerViewModel::filters() const {
  return availableFilters(derive());
}

bool LocationPickerViewModel::showClearButton() const {
  const auto d = derive();
  return !d.available.isEmpty() && d.effective != Filter::all;
}

bool LocationPickerViewModel::showReloadButton() const {
  // saved_ is also empty after a managed failure of a shortcut operation, apart from the favourite
  // limit, so the button then offers a way to load the lists again.
  return !embedded_ && derive().showShortcuts && !saved_.has_value();
}

// The first reason that applies wins: the last error, no selectable location, a pending country
// missing from the catalogue, a pending country that is unavailable, and last the passed-over
// country. An empty text means there is no notice.
QString LocationPickerViewModel::noticeText() const {
  if (!errorText_.isEmpty()) return errorText_;
  const auto d = derive();
  if (!d.hasSelectable)
    return tr2("No locations available right now. Try again later.",
               "Сейчас нет доступных локаций. Попробуйте позже.");
  if (!pending_.isEmpty() && !d.pendingLocation)
    return tr2("Your saved location is unavailable. Choose another or use Automatic.",
               "Сохранённая локация недоступна. Выберите другую или оставьте автовыбор.");
  const auto unavailable = [this](const QString& name) {
    return l10n_->isRussian()
               ? QStringLiteral("Локация ") + name +
                     QStringLiteral(" недоступна. Выберите другую или оставьте автовыбор.")
               : name + QStringLiteral(" is unavailable. Choose another or use Automatic.");
  };
  if (d.pendingLocation && !isSelectable(d.pendingLocation->status())) {
    return unavailable(localizedVpnCountryName(*l10n_, *d.pendingLocation));
  }
  // When the passed-over country is also the pending one, the checks above alone decide whether
  // there is a notice.
  if (!passedOver_.isEmpty() && passedOver_ != pending_) {
    for (const auto& location : locations_) {
      if (normalizePickerCountryCode(location.countryCode()) == passedOver_) {
        return unavailable(localizedVpnCountryName(*l10n_, location));
      }
    }
    // No location has the passed-over code, so the text does without a country name.
    return tr2("Your saved location is unavailable. Choose another or use Automatic.",
               "Сохранённая локация недоступна. Выберите другую или оставьте автовыбор.");
  }
  return {};
}

bool LocationPickerViewModel::noticeIsError() const {
  return !errorText_.isEmpty();
}

// Rows stay in the keyboard's reach while no choice is possible; a choice
// that reaches the model then anyway is refused like the absent tap.
void LocationPickerViewModel::chooseAutomatic() {
  // shortcutsBusy_ is not tested: a choice may start while a favourite is being changed, but
  // toggleFavorite refuses to start during a save.
  if (saving_ || !selectionEnabled_) return;
  // Tested before pending_ is cleared, so haptics answer only a real change. Choosing automatic
  // again still saves.
  if (!pending_.isEmpty()) haptics_->light();
  pending_.clear();
  errorText_.clear();
  emit changed();
  save();
}

void LocationPickerViewModel::chooseCountry(const QString& code) {
  if (saving_ || !selectionEnabled_) return;
  const QString normalized = normalizePickerCountryCode(code);
  const auto location = std::find_if(locations_.begin(), locations_.end(), [&](const auto& l) {
    return normalizePickerCountryCode(l.countryCode()) == normalized;
  });
  // The comparison with end() must come before location->status(), which would otherwise
  // dereference a missing entry. An empty code is refused because automatic has its own method.
  if (normalized.isEmpty() || location == locations_.end() || !isSelectable(location->status()))
    return;
  if (normalized != pending_) haptics_->light();
  pending_ = normalized;
  errorText_.clear();
  emit changed();
  save();
}

void LocationPickerViewModel::save() {
  if (saving_) return;
  if (!derive().canSave) {
    errorText_ = tr2("Your saved location is unavailable. Choose another or use Automatic.",
                     "Сохранённая локация недоступна. Выберите другую или оставьте автовыбор.");
    emit changed();
    return;
  }
  // Set before runSave is called, because a QCoro task runs at once up to its first suspension. A
  // callback that finishes without waiting clears the flag before detach returns, and setting it
  // afterwards would leave the picker locked.
  saving_ = true;
  errorText_.clear();
  emit changed();
  detach(runSave(pending_));
}

// The code is taken by value, so the coroutine keeps it however pending_ changes during the wait.
// Success, a managed failure and an unexpected failure each clear saving_ and emit changed,
// provided the model still exists.
QCoro::Task<void> LocationPickerViewModel::runSave(QString code) {
  // Becomes null if the model is destroyed during the wait; from then on no member may be touched.
  QPointer<LocationPickerViewModel> self(this);
  std::exception_ptr failure;
  try {
    auto onSelect = actions_.onSelect;  // the frame keeps the callable alive
    co_await onSelect(code);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) {
    // With the model gone there is nowhere to show a managed failure, so it is dropped, while an
    // unexpected one is still passed on.
    if (failure && !isManagedLocationException(failure)) std::rethrow_exception(failure);
    co_return;
  }
  if (!failure) {
    saving_ = false;
    // Embedded, no close is requested and the mark returns to the outside selection. The new
    // choice shows as marked once setSelectedCountryCode has delivered it, during the wait or
    // later.
    if (embedded_) pending_ = normalizePickerCountryCode(selectedCountryCode_);
    emit changed();
    // Carries the code that was saved and not pending_, which setSelectedCountryCode may have
    // changed in the meantime.
    if (!embedded_) emit closeRequested(code);
    co_return;
  }
  if (!isManagedLocationException(failure)) {
    // Cleared before the rethrow, as a flag left set would refuse every later choice.
    saving_ = false;
    emit changed();
    std::rethrow_exception(failure);
  }
  // Embedded, the failed choice gives way to the outside selection. Otherwise pending_ is kept, so
  // the choice stays marked and can be tried again.
  if (embedded_) pending_ = normalizePickerCountryCode(selectedCountryCode_);
  errorText_ = isLocationUnavailableFailure(failure)
                   ? tr2("Your saved location is unavailable. Choose another or use Automatic.",
                         "Сохранённая локация недоступна. Выберите другую или оставьте автовыбор.")
                   : tr2("Couldn’t save your choice. Try again.",
                         "Не удалось сохранить выбор. Попробуйте ещё раз.");
  saving_ = false;
  emit changed();
}

void LocationPickerViewModel::toggleFavorite(const QString& code, bool favorite) {
  if (saving_ || shortcutsBusy_ || !saved_) return;
  // saved_ is not touched yet: the row shows the new state only after the callback has returned
  // the updated lists.
  shortcutsBusy_ = true;
  errorText_.clear();
  emit changed();
  detach(runFavorite(normalizePickerCountryCode(code), favorite));
}

QCoro::Task<void> LocationPickerViewModel::runFavorite(QString code, bool favorite) {
  QPointer<LocationPickerViewModel> self(this);
  std::optional<VpnSavedLocations> result;
  std::exception_ptr failure;
  try {
    auto onSetFavorite = actions_.onSetFavorite;
    result = co_await onSetFavorite(code, favorite);
  } catch (...) {
    failure = std::current_exception();
  }
  // The limit failure must be tested before the general one. VpnFavoriteLimitReached is a
  // ClientException too, and the last branch would throw away lists that are still valid.
  if (self) {
    if (result) {
      saved_ = std::move(result);
    } else if (isFavoriteLimitFailure(failure)) {
      errorText_ = tr2("Up to 24 favorites. Remove one to add another.",
                       "В избранном до 24 локаций. Удалите одну, чтобы добавить новую.");
    } else if (isManagedLocationException(failure)) {
      // With saved_ empty, derive() offers no filters and the favourite buttons are disabled until
      // a reload or clear succeeds.
      saved_.reset();
      filter_ = Filter::all;
    }
    // Runs for every outcome and ahead of the rethrow below, otherwise the shortcuts would stay
    // blocked.
    shortcutsBusy_ = false;
    emit changed();
  }
  // Uses locals alone, so it also works when the model is gone.
  if (failure && !isManagedLocationException(failure)) std::rethrow_exception(failure);
}

// An unknown name selects "all". A filter that is not available is stored all the same, and
// derive() applies "all" in its place.
void LocationPickerViewModel::chooseFilter(const QString& name) {
  if (saving_ || shortcutsBusy_) return;
  if (name == u"favorites")
    filter_ = Filter::favorites;
  else if (name == u"recent")
    filter_ = Filter::recent;
  else
    filter_ = Filter::all;
  emit changed();
}

void LocationPickerViewModel::reloadSavedLocations() {
  // saved_ is not required here, since an empty one is exactly when the reload button is offered.
  if (saving_ || shortcutsBusy_) return;
  shortcutsBusy_ = true;
  emit changed();
  detach(runSavedLocations(false));
}

void LocationPickerViewModel::clearSavedLocations() {
  if (saving_ || shortcutsBusy_) return;
  shortcutsBusy_ = true;
  emit changed();
  detach(runSavedLocations(true));
}

// Serves both reload and clear, which differ in the callback and in resetting the filter.
QCoro::Task<void> LocationPickerViewModel::runSavedLocations(bool clear) {
  QPointer<LocationPickerViewModel> self(this);
  std::optional<VpnSavedLocations> result;
  std::exception_ptr failure;
  try {
    // The callable is copied into the coroutine frame, so it outlives the model if that is
    // destroyed during the wait.
    auto operation = clear ? actions_.onClearSavedLocations : actions_.onReloadSavedLocations;
    result = co_await operation();
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) {
    if (result) {
      saved_ = std::move(result);
      // A reload keeps filter_, so a person looking at the favourites still sees them afterwards.
      if (clear) filter_ = Filter::all;
    } else if (isManagedLocationException(failure)) {
      // filter_ is kept here: "all" applies while saved_ is empty, and the earlier filter returns
      // after a successful reload if it has entries.
      saved_.reset();
    }
    shortcutsBusy_ = false;
    emit changed();
  }
  if (failure && !isManagedLocationException(failure)) std::rethrow_exception(failure);
}

}  // namespace qm::client::catalog
