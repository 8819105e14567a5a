#pragma once
// The countries a person marked as favourites and those connected to most
// recently, with the strict stored form the vault keeps under
// "qm_saved_locations_v1". Entries are two-letter country codes, resolved
// against the current catalogue only when shown.

#include <QList>
#include <QString>

#include "client/core/client_error.hpp"

namespace qm::client::catalog {

// A 25th favourite was asked for. Type name "VpnFavoriteLimitReached".
class VpnFavoriteLimitReached : public ClientException {
 public:
  VpnFavoriteLimitReached() : ClientException(QStringLiteral("Favorite capacity reached")) {}
  QString typeName() const override { return QStringLiteral("VpnFavoriteLimitReached"); }
  int limit() const noexcept;
};

class VpnSavedLocations {
 public:
  static constexpr int kMaxFavorites = 24;
  static constexpr int kMaxRecents = 5;
  static constexpr qsizetype kMaxStoredLength = 2048;

  // Nothing saved.
  VpnSavedLocations() = default;

  // The text trimmed and upper-cased, when that is two letters A to Z; else
  // FormatException "Invalid saved country".
  static QString countryKey(const QString& country);

  // The stored form read back; nothing is repaired. Raises FormatException:
  // "Saved locations too large", the JSON reader's error, "Invalid saved
  // locations", "Invalid saved country list", "Invalid saved country",
  // "Noncanonical saved countries".
  static VpnSavedLocations decode(const QString& stored);
  // {"schema":"quellmark.saved-locations.v1","favorites":[...],"recents":[...]}.
  QString encode() const;

  // Favourites in the order added; recents, the most recent first.
  const QList<QString>& favorites() const noexcept { return favorites_; }
  const QList<QString>& recents() const noexcept { return recents_; }
  bool isEmpty() const noexcept { return favorites_.isEmpty() && recents_.isEmpty(); }

  // The country added at the end of the favourites (kept as it is when
  // already there) or removed from them. Raises FormatException for a bad
  // code and VpnFavoriteLimitReached for a new 25th favourite.
  VpnSavedLocations withFavorite(const QString& country, bool favorite) const;
  // The country moved to the front of the recents, which keep five.
  VpnSavedLocations withConnectedCountry(const QString& country) const;

  bool operator==(const VpnSavedLocations&) const = default;

 private:
  VpnSavedLocations(QList<QString> favorites, QList<QString> recents)
      : favorites_(std::move(favorites)), recents_(std::move(recents)) {}

  QList<QString> favorites_;
  QList<QString> recents_;
};

}  // namespace qm::client::catalog
