// Saved locations: the strict stored form, and favourites and recents as a
// person changes them.

#include <gtest/gtest.h>

#include "client/app/features/catalog/domain/vpn_saved_locations.hpp"
#include "client/core/errors.hpp"

namespace qm::client::catalog {
namespace {

QString stored(const QString& favorites, const QString& recents = QStringLiteral("[]")) {
  // Both arguments are inserted as raw JSON, which lets a test pass lists that are malformed or
  // hold wrong types. Filling both places in one call keeps the text of the first from being
  // searched for the second marker.
  return QStringLiteral(R"({"schema":"quellmark.saved-locations.v1","favorites":%1,"recents":%2})")
      .arg(favorites, recents);
}

// n distinct codes, AA, AB, ... as a JSON list.
QString codes(int n) {
  QStringList list;
  for (int i = 0; i < n; ++i) {
    // The first letter moves on after every 26 codes: 24 codes run from AA to AX and the 25th is
    // AY. Up to 676 codes both characters stay within A to Z.
    list.append(QStringLiteral("\"%1%2\"").arg(QChar(u'A' + i / 26), QChar(u'A' + i % 26)));
  }
  return QStringLiteral("[") + list.join(u',') + QStringLiteral("]");
}

QString decodeFailure(const QString& text) {
  // Turns the outcome into a text, so that accepted and refused inputs fit in one table. An
  // exception of any other type passes through and fails the test.
  try {
    VpnSavedLocations::decode(text);
  } catch (const FormatException& e) {
    return e.message();
  }
  return QStringLiteral("decoded");
}

TEST(VpnSavedLocationsTest, DecodesOnlyTheCanonicalStoredForm) {
  const auto saved = VpnSavedLocations::decode(stored(QStringLiteral(R"(["DE","PL"])")));
  EXPECT_EQ(saved.favorites(), QList<QString>({"DE", "PL"}));
  EXPECT_TRUE(saved.recents().isEmpty());

  struct Case {
    QString text;
    const char* failure;
  };
  // Codes that could be normalised, such as "de" or " DE", are refused here, since stored text
  // must already be in its final form. The lists are tried at their limits, 24 favourites and 5
  // recents, and one past each. Both oversized texts have 2049 characters. The first is padded
  // with blanks that JSON allows, so only its size is wrong; the second is also broken JSON, and
  // its message shows that the size is checked before parsing.
  const Case cases[] = {
      {stored(QStringLiteral(R"(["de","PL"])")), "Noncanonical saved countries"},
      {stored(QStringLiteral(R"([" DE","PL"])")), "Noncanonical saved countries"},
      {stored(QStringLiteral(R"(["DE","DE"])")), "Noncanonical saved countries"},
      {stored(QStringLiteral(R"(["DEU"])")), "Invalid saved country"},
      {stored(QStringLiteral(R"([7])")), "Invalid saved country"},
      {stored(codes(24), codes(5)), "decoded"},
      {stored(codes(25)), "Invalid saved country list"},
      {stored(QStringLiteral("[]"), codes(6)), "Invalid saved country list"},
      {QStringLiteral(R"({"schema":"quellmark.saved-locations.v1","favorites":[]})"),
       "Invalid saved country list"},
      {QStringLiteral(R"({"schema":"quellmark.saved-locations.v2","favorites":[],"recents":[]})"),
       "Invalid saved locations"},
      {QStringLiteral("[]"), "Invalid saved locations"},
      {stored(QStringLiteral("[]")) + QString(2049 - stored(QStringLiteral("[]")).size(), u' '),
       "Saved locations too large"},
      {QStringLiteral("{") + QString(2048, u' '), "Saved locations too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.left(100).toStdString());
    EXPECT_EQ(decodeFailure(c.text), QString::fromUtf8(c.failure));
  }
  // A syntax error is the JSON reader's own format error.
  EXPECT_THROW(VpnSavedLocations::decode(QStringLiteral("{")), FormatException);
}

TEST(VpnSavedLocationsTest, FavoritesAndRecents) {
  auto saved = VpnSavedLocations::decode(stored(QStringLiteral(R"(["DE","PL"])")));
  // The result has to be assigned, because withFavorite returns a new value and leaves the old one
  // alone. The code is normalised and added at the end.
  saved = saved.withFavorite(QStringLiteral(" fi "), true);
  EXPECT_EQ(saved.favorites(), QList<QString>({"DE", "PL", "FI"}));
  EXPECT_EQ(saved.withFavorite(QStringLiteral("DE"), true), saved);
  // This result is not kept, so saved still has its three favourites for the round trip at the
  // end.
  EXPECT_EQ(saved.withFavorite(QStringLiteral("pl"), false).favorites(),
            QList<QString>({"DE", "FI"}));
  EXPECT_THROW(saved.withFavorite(QStringLiteral("D3"), true), FormatException);

  const auto full = VpnSavedLocations::decode(stored(codes(24)));
  // A country that is already a favourite is no addition, so even a full list accepts it and stays
  // equal.
  EXPECT_EQ(full.withFavorite(QStringLiteral("AA"), true), full);
  // The exception is caught by hand because its message and limit are checked as well. ZZ is not
  // among the 24 codes, so it would be the 25th.
  try {
    full.withFavorite(QStringLiteral("ZZ"), true);
    ADD_FAILURE() << "a 25th favourite was added";
  } catch (const VpnFavoriteLimitReached& e) {
    EXPECT_EQ(e.message(), "Favorite capacity reached");
    EXPECT_EQ(e.limit(), 24);
  }

  const auto recents =
      VpnSavedLocations::decode(stored(QStringLiteral("[]"), R"(["PL","DE","FI","LV","US"])"));
  // The new country goes to the front and the oldest, US, drops off, as the list holds five.
  EXPECT_EQ(recents.withConnectedCountry(QStringLiteral("GB")).recents(),
            QList<QString>({"GB", "PL", "DE", "FI", "LV"}));
  // A country already listed moves to the front instead of appearing twice, so nothing drops off.
  EXPECT_EQ(recents.withConnectedCountry(QStringLiteral("de")).recents(),
            QList<QString>({"DE", "PL", "FI", "LV", "US"}));

  EXPECT_EQ(VpnSavedLocations().encode(),
            R"({"schema":"quellmark.saved-locations.v1","favorites":[],"recents":[]})");
  const auto both = saved.withConnectedCountry(QStringLiteral("LV"));
  // What encode writes must pass the strict checks of decode, with both lists filled.
  EXPECT_EQ(VpnSavedLocations::decode(both.encode()), both);
}

}  // namespace
}  // namespace qm::client::catalog
