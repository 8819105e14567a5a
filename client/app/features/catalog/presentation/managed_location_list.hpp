#pragma once
// The inline location list of the desktop home screen: loads the catalogue,
// the selection and the saved locations, then shows the picker in its
// embedded presentation; a failed load offers "Try again". The QML view is
// ManagedLocationList.qml; this object is its state, and "mounted" means
// this object still exists.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/catalog/presentation/location_picker_view_model.hpp"

namespace qm::client::catalog {

struct ManagedLocationListInputs {
  std::function<QCoro::Task<VpnCatalogSnapshot>()> loadCatalog;
  std::function<QCoro::Task<VpnSelection>()> restoreSelection;
  std::function<QCoro::Task<VpnSelection>(QString)> persistCountrySelection;
  std::function<void()> onCatalogLoaded;
  // previous, committed, location (none for Automatic).
  std::function<QCoro::Task<void>(VpnSelection, VpnSelection, std::optional<VpnCatalogLocation>)>
      onCommitted;
  std::optional<QString> selectedCountryCode;
  std::function<void()> sessionGuard;
  std::function<QCoro::Task<VpnSavedLocations>()> restoreSavedLocations;
  std::function<QCoro::Task<VpnSavedLocations>()> clearSavedLocations;
  std::function<QCoro::Task<VpnSavedLocations>(QString, bool)> setFavoriteCountry;
  std::optional<QString> automaticChoiceLabel;
  // While the connect passed the chosen country over (no usable server
  // there): the chosen code, and the country connected instead, which the
  // list marks in its place. None of either otherwise.
  std::optional<QString> passedOverCountryCode;
  std::optional<QString> connectedCountryCode;
  // The tunnel runs through the person's own server: no managed location
  // is marked (the stored selection may still say Automatic).
  bool privateServerInUse = false;
  bool enabled = true;
  QString localeName = QStringLiteral("en");
};

class ManagedLocationList : public QObject {
  Q_OBJECT
  // "loading", "failed" or "shown".
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QObject* picker READ picker CONSTANT)
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)

 public:
  // Starts the first load at once.
  explicit ManagedLocationList(ManagedLocationListInputs inputs, QObject* parent = nullptr);
  ~ManagedLocationList() override;

  QString status() const;
  QObject* picker() const { return picker_; }
  LocationPickerViewModel* pickerModel() const { return picker_; }
  QVariantMap texts() const;
  const std::optional<VpnSelection>& selection() const { return selection_; }
  const std::optional<VpnSelection>& previousSelection() const { return previous_; }

  // The caller's selected country changed: the selection is read again
  // (the catalogue is not reloaded).
  void setSelectedCountryCode(std::optional<QString> code);
  void setEnabled(bool enabled);
  void setAutomaticChoiceLabel(std::optional<QString> label);
  // The chosen country the connect passed over and the one connected
  // instead (see the inputs); the marked row and the notice follow.
  void setPassedOver(std::optional<QString> passedOverCode, std::optional<QString> connectedCode);
  void setPrivateServerInUse(bool inUse);

  // "Try again": the loading view, then a new load.
  Q_INVOKABLE void retry();

 signals:
  void changed();

 private:
  QCoro::Task<void> load();
  QCoro::Task<void> commit(QString code);
  // The picker's select action: the list is a parameter, so the commit
  // learns of its end however long the picker's closure lives.
  static QCoro::Task<void> commitWhileListLives(QPointer<ManagedLocationList> list, QString code);
  QCoro::Task<void> refreshSelection();
  // The marked row: the country connected in place of a passed-over
  // choice, else the stored selection's country.
  void showSelection();

  ManagedLocationListInputs in_;
  LocationPickerViewModel* picker_;
  std::optional<VpnCatalogSnapshot> catalog_;
  std::optional<VpnSelection> selection_;
  std::optional<VpnSelection> previous_;
  bool loadFailed_ = false;
  std::uint64_t refreshCounter_ = 0;
};

}  // namespace qm::client::catalog
