#pragma once
// The location picker's state and rows: where a person chooses "Automatic"
// or one country of the catalogue, marks favourites, filters by favourites
// or recent countries and clears both. A choice is committed at once through
// the caller's onSelect; the model itself stores nothing. The QML view
// (LocationPickerSheet.qml) only draws what this model computes.
//
// Everything runs on the UI thread. While a save runs every other action is
// refused; while a favourite, reload or clear runs those are refused but a
// choice stays possible. Results of a callback are applied only while the
// model still exists.

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"
#include "client/app/features/catalog/domain/vpn_saved_locations.hpp"

namespace qm::client::l10n {
class AppLocalizations;
}
namespace qm::client::ui_kit {
class Haptics;
}

namespace qm::client::catalog {

class LocationPickerRowModel;

// The caller's operations behind the picker.
struct LocationPickerActions {
  // Commits a choice: an upper-case code, or "" for Automatic.
  std::function<QCoro::Task<void>(QString)> onSelect;
  std::function<QCoro::Task<VpnSavedLocations>(QString, bool)> onSetFavorite;
  std::function<QCoro::Task<VpnSavedLocations>()> onReloadSavedLocations;
  std::function<QCoro::Task<VpnSavedLocations>()> onClearSavedLocations;
};

// Absent becomes empty; otherwise trimmed and upper-cased.
QString normalizePickerCountryCode(const std::optional<QString>& code);

class LocationPickerViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool embedded READ embedded CONSTANT)
  Q_PROPERTY(bool selectionEnabled READ selectionEnabled NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(bool shortcutsBusy READ shortcutsBusy NOTIFY changed)
  Q_PROPERTY(QString pendingChoice READ pendingChoice NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString filter READ effectiveFilter NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
  Q_PROPERTY(QVariantMap automaticRow READ automaticRow NOTIFY changed)
  // The country rows, kept in place across changes (LocationPickerRowModel).
  Q_PROPERTY(QObject* rowModel READ rowModel CONSTANT)
  Q_PROPERTY(QVariantList filters READ filters NOTIFY changed)
  Q_PROPERTY(bool showClearButton READ showClearButton NOTIFY changed)
  Q_PROPERTY(bool showReloadButton READ showReloadButton NOTIFY changed)
  Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)
  Q_PROPERTY(bool noticeIsError READ noticeIsError NOTIFY changed)

 public:
  enum class Filter { all, favorites, recent };

  LocationPickerViewModel(bool embedded, LocationPickerActions actions, QObject* parent = nullptr);
  ~LocationPickerViewModel() override;

  // Inputs; each rebuilds the rows.
  void setLocations(QList<VpnCatalogLocation> locations);
  // A changed code (compared as text) resets the pending choice to it and
  // clears the error text.
  void setSelectedCountryCode(std::optional<QString> code);
  void setAutomaticChoiceLabel(std::optional<QString> label);
  // The country chosen before, which the connect passed over for want of a
  // usable server there: the notice names it as unavailable. None: no such
  // notice.
  void setPassedOverCountryCode(std::optional<QString> code);
  // The tunnel runs through the person's own server: no managed location
  // (not even Automatic) is marked, except a choice being saved.
  void setPrivateServerInUse(bool inUse);
  // A new set of saved locations from the caller replaces the model's copy.
  void setSavedLocations(std::optional<VpnSavedLocations> saved);
  void setSelectionEnabled(bool enabled);
  // "ru" gives the Russian texts, anything else the English ones.
  void setLocale(const QString& localeName);
  // The selection tick's haptics (the kit's no-op by default).
  void setHaptics(ui_kit::Haptics* haptics);

  bool embedded() const { return embedded_; }
  bool selectionEnabled() const { return selectionEnabled_; }
  bool saving() const { return saving_; }
  bool shortcutsBusy() const { return shortcutsBusy_; }
  QString pendingChoice() const { return pending_; }
  QString errorText() const { return errorText_; }
  const std::optional<VpnSavedLocations>& savedLocations() const { return saved_; }
  QString effectiveFilter() const;

  QVariantMap texts() const;
  QVariantMap automaticRow() const;
  QVariantList rows() const;
  QObject* rowModel() const;
  QVariantList filters() const;
  bool showClearButton() const;
  bool showReloadButton() const;
  QString noticeText() const;
  bool noticeIsError() const;

  Q_INVOKABLE void chooseAutomatic();
  Q_INVOKABLE void chooseCountry(const QString& code);
  Q_INVOKABLE void toggleFavorite(const QString& code, bool favorite);
  Q_INVOKABLE void chooseFilter(const QString& name);
  Q_INVOKABLE void reloadSavedLocations();
  Q_INVOKABLE void clearSavedLocations();
  // The sheet may be dismissed only while no save runs.
  Q_INVOKABLE bool canDismiss() const { return !saving_; }
  // The sheet presentation's frame reports that it closed.
  Q_INVOKABLE void reportSheetClosed() { emit sheetClosed(); }

 signals:
  void changed();
  // The sheet presentation closes itself with the committed code ("" for
  // Automatic) after a successful save.
  void closeRequested(const QString& committedCode);
  void sheetClosed();

 private:
  struct Derived;
  Derived derive() const;
  QString tr2(const char* english, const char* russian) const;
  QVariantList availableFilters(const Derived& d) const;
  struct VisibleLocation;
  QList<VisibleLocation> visibleLocations(Filter effective) const;
  void insertFavoriteFields(QVariantMap& row, const QString& code, const QString& name,
                            bool favorite, bool showShortcuts) const;
  QVariantMap locationRow(const VisibleLocation& v, bool showShortcuts) const;
  QVariantMap missingFavoriteRow(const QString& code, bool showShortcuts) const;
  // The code of the marked row ("" for Automatic); none: no row is marked.
  std::optional<QString> markedChoice() const;

  void save();
  QCoro::Task<void> runSave(QString code);
  QCoro::Task<void> runFavorite(QString code, bool favorite);
  QCoro::Task<void> runSavedLocations(bool clear);

  bool embedded_;
  LocationPickerActions actions_;
  LocationPickerRowModel* rowModel_;
  const l10n::AppLocalizations* l10n_;
  ui_kit::Haptics* haptics_;
  QList<VpnCatalogLocation> locations_;
  std::optional<QString> selectedCountryCode_;
  std::optional<QString> automaticChoiceLabel_;
  QString passedOver_;
  bool privateServerInUse_ = false;
  std::optional<VpnSavedLocations> saved_;
  bool selectionEnabled_ = true;
  QString pending_;
  QString errorText_;
  bool saving_ = false;
  bool shortcutsBusy_ = false;
  Filter filter_ = Filter::all;
};

}  // namespace qm::client::catalog
