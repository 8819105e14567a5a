// Location names in English and Russian.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/app/features/catalog/domain/vpn_location_names.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::catalog {
namespace {

using Json = nlohmann::ordered_json;

// The location of one country built from servers with these cities; a city
// of "!" makes an unavailable server.
VpnCatalogLocation locationOf(const char* country, std::initializer_list<const char*> cities,
                              bool available = true) {
  Json servers = Json::array();
  // The counter gives each server its own id, so the same city can be listed twice without the
  // snapshot being refused for a repeated id.
  int i = 0;
  for (const char* city : cities) {
    Json s = {{"id", std::to_string(i++)},
              {"display_name", "s"},
              {"country_code", country},
              {"city", city},
              {"protocols", {"amneziawg"}}};
    // The argument alone decides this, for all servers of the location together, whatever the city
    // text is.
    if (!available) s["health_status"] = "offline";
    servers.push_back(s);
  }
  // All servers share one country, so there is a single location. At least one city is needed, or
  // at(0) throws.
  return VpnCatalogSnapshot::fromJson(Json{{"servers", servers}}).locations().at(0);
}

TEST(VpnLocationNamesTest, EnglishAndRussian) {
  const l10n::AppLocalizationsEn en;
  const l10n::AppLocalizationsRu ru;
  // Any other language gets English.
  const l10n::AppLocalizations& de = l10n::lookupAppLocalizations(QStringLiteral("de"));

  const auto germany = locationOf(" de ", {"Berlin"});
  EXPECT_EQ(localizedVpnCountryName(en, germany), "Germany");
  EXPECT_EQ(localizedVpnCountryName(de, germany), "Germany");
  EXPECT_EQ(localizedVpnCountryName(ru, germany), QStringLiteral("Германия"));
  const auto sweden = locationOf("SE", {"Stockholm"});
  // Sweden has no entry in the names, so both languages fall back to the country code.
  EXPECT_EQ(localizedVpnCountryName(en, sweden), "SE");
  EXPECT_EQ(localizedVpnCountryName(ru, sweden), "SE");

  // The English name, a padded lower-case form, the Russian name and the code all lead to the same
  // country, which is then named in the language asked for.
  for (const QString& text : {QStringLiteral("Netherlands"), QStringLiteral(" netherlands "),
                              QStringLiteral("нидерланды"), QStringLiteral("nl")}) {
    EXPECT_EQ(localizedVpnRuntimeCountryName(ru, text), QStringLiteral("Нидерланды"));
    EXPECT_EQ(localizedVpnRuntimeCountryName(en, text), "Netherlands");
  }
  // A text that matches no known country comes back as it was given.
  EXPECT_EQ(localizedVpnRuntimeCountryName(ru, QStringLiteral("Sweden")), "Sweden");

  // The key is lower case with underscores: the hyphen turns into one, blanks at the ends are
  // dropped, and the two blanks inside " Kansas  City " give a single underscore.
  EXPECT_EQ(vpnCityKey(QStringLiteral("New-York")), "new_york");
  EXPECT_EQ(vpnCityKey(QStringLiteral(" Kansas  City ")), "kansas_city");
  EXPECT_EQ(localizedVpnCityName(ru, QStringLiteral("New-York")), QStringLiteral("Нью-Йорк"));
  EXPECT_EQ(localizedVpnCityName(en, QStringLiteral("new york")), "New York");
  // The letter outside plain ASCII becomes an underscore too. No name is found under that key, so
  // the next line gets the original text back, not the key.
  EXPECT_EQ(vpnCityKey(QStringLiteral("Zürich")), "z_rich");
  EXPECT_EQ(localizedVpnCityName(ru, QStringLiteral("Zürich")), QStringLiteral("Zürich"));

  // Two servers in one city count as one city, and the subtitle then gives a general phrase
  // instead of a count.
  const auto oneCity = locationOf("DE", {"Berlin", "Berlin"});
  EXPECT_EQ(localizedVpnLocationSubtitle(en, oneCity), "We pick the location for you");
  EXPECT_EQ(localizedVpnLocationSubtitle(ru, oneCity), QStringLiteral("Подберём локацию сами"));
  const auto twoCities = locationOf("DE", {"Berlin", "Munich"});
  EXPECT_EQ(localizedVpnLocationSubtitle(en, twoCities), "2 cities");
  EXPECT_EQ(localizedVpnLocationSubtitle(ru, twoCities), QStringLiteral("Городов: 2"));
  // The cities of closed servers are still counted, and the subtitle adds the state after the
  // number.
  const auto closed = locationOf("DE", {"Berlin", "Munich", "Hamburg"}, false);
  EXPECT_EQ(localizedVpnLocationSubtitle(en, closed), QStringLiteral("3 cities • unavailable"));
  EXPECT_EQ(localizedVpnLocationSubtitle(ru, closed), QStringLiteral("Городов: 3 • недоступно"));
  // With no named city there is nothing to count, so only the state is shown. The first check goes
  // through the fallback for German and expects English.
  const auto closedOne = locationOf("DE", {""}, false);
  EXPECT_EQ(localizedVpnLocationSubtitle(de, closedOne), "Unavailable now");
  EXPECT_EQ(localizedVpnLocationSubtitle(ru, closedOne), QStringLiteral("Сейчас недоступна"));

  const std::pair<VpnLocationStatus, std::pair<const char*, QString>> labels[] = {
      {VpnLocationStatus::available, {"Available", QStringLiteral("Доступна")}},
      {VpnLocationStatus::degraded, {"Limited", QStringLiteral("Нестабильна")}},
      {VpnLocationStatus::unavailable, {"Unavailable", QStringLiteral("Недоступна")}},
  };
  // The labels depend on the status alone, so no location is built for them.
  for (const auto& [status, texts] : labels) {
    EXPECT_EQ(localizedVpnLocationStatusLabel(en, status), texts.first);
    EXPECT_EQ(localizedVpnLocationStatusLabel(ru, status), texts.second);
  }
}

}  // namespace
}  // namespace qm::client::catalog
