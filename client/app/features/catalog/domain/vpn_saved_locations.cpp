/*
 * Keeps favourite and recent countries as a value: the change methods copy a list, edit the copy
 * and return a new object, leaving the old one as it was. countryKey guards both ways in. The
 * change methods store its result, while decode demands that the stored text already equals it.
 * encode writes the JSON object that decode reads, marked with a schema string that decode checks
 * before it looks at the lists.
 */
#include "client/app/features/catalog/domain/vpn_saved_locations.hpp"

#include <nlohmann/json.hpp>

#include "client/core/errors.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::catalog {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kSchema[] = "quellmark.saved-locations.v1";

bool isCountryCode(const QString& code) {
  // The size is tested first because code[0] and code[1] exist only in a text of two characters.
  return code.size() == 2 && code[0] >= u'A' && code[0] <= u'Z' && code[1] >= u'A' &&
         code[1] <= u'Z';
}

QList<QString> readCountryList(const Json& root, const char* key, int limit) {
  const auto it = root.find(key);
  if (it == root.end() || !it->is_array() || it->size() > static_cast<std::size_t>(limit)) {
    throw FormatException(QStringLiteral("Invalid saved country list"));
  }
  QList<QString> out;
  for (const Json& entry : *it) {
    if (!entry.is_string()) throw FormatException(QStringLiteral("Invalid saved country"));
    const QString raw = QString::fromStdString(entry.get_ref<const std::string&>());
    const QString code = VpnSavedLocations::countryKey(raw);
    // "de" fails because its key is "DE", and a second "DE" fails because out already holds it.
    // Text that is no code at all, such as "GER", has already raised countryKey's own error.
    if (code != raw || out.contains(code)) {
      throw FormatException(QStringLiteral("Noncanonical saved countries"));
    }
    out.append(code);
  }
  return out;
}

Json listJson(const QList<QString>& codes) {
  Json list = Json::array();
  for (const QString& code : codes) list.push_back(code.toStdString());
  return list;
}

}  // namespace

int VpnFavoriteLimitReached::limit() const noexcept {
  return VpnSavedLocations::kMaxFavorites;
}

QString VpnSavedLocations::countryKey(const QString& country) {
  QString code = trimUnicode(country).toUpper();
  if (!isCountryCode(code)) throw FormatException(QStringLiteral("Invalid saved country"));
  return code;
}

VpnSavedLocations VpnSavedLocations::decode(const QString& stored) {
  // Tested before parsing, so oversized text never reaches the JSON parser. The size counts UTF-16
  // code units, not bytes.
  if (stored.size() > kMaxStoredLength) {
    throw FormatException(QStringLiteral("Saved locations too large"));
  }
  Json root;
  try {
    root = Json::parse(stored.toStdString());
  } catch (const Json::exception& e) {
    throw FormatException(QString::fromUtf8(e.what()));
  }
  // For JSON that is not an object, end() stands in for the lookup, and the test below refuses it
  // before schema is dereferenced.
  const auto schema = root.is_object() ? root.find("schema") : root.end();
  if (!root.is_object() || schema == root.end() || !schema->is_string() ||
      schema->get_ref<const std::string&>() != kSchema) {
    throw FormatException(QStringLiteral("Invalid saved locations"));
  }
  QList<QString> favorites = readCountryList(root, "favorites", kMaxFavorites);
  QList<QString> recents = readCountryList(root, "recents", kMaxRecents);
  return VpnSavedLocations(std::move(favorites), std::move(recents));
}

QString VpnSavedLocations::encode() const {
  Json out = Json::object();
  out["schema"] = kSchema;
  out["favorites"] = listJson(favorites_);
  out["recents"] = listJson(recents_);
  return QString::fromStdString(out.dump());
}

VpnSavedLocations VpnSavedLocations::withFavorite(const QString& country, bool favorite) const {
  const QString code = countryKey(country);
  QList<QString> favorites = favorites_;
  if (!favorite) {
    favorites.removeAll(code);
  } else if (!favorites.contains(code)) {
    // The limit concerns new codes alone: adding a favourite again to a full list of 24 changes
    // nothing and raises nothing.
    if (favorites.size() >= kMaxFavorites) throw VpnFavoriteLimitReached();
    favorites.append(code);
  }
  return VpnSavedLocations(std::move(favorites), recents_);
}

VpnSavedLocations VpnSavedLocations::withConnectedCountry(const QString& country) const {
  const QString code = countryKey(country);
  // The connected code leads and the rest keep their order. Connecting FI over DE, NL, FI, PL, RU
  // gives FI, DE, NL, PL, RU; connecting LV instead drops RU.
  QList<QString> recents{code};
  for (const QString& recent : recents_) {
    if (recent != code && recents.size() < kMaxRecents) recents.append(recent);
  }
  return VpnSavedLocations(favorites_, std::move(recents));
}

}  // namespace qm::client::catalog
