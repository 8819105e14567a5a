// The stored selection and the saved locations: the one-time preference
// migration, normalisation on read, the writers and their failure clean-up,
// favourites checked against the cached catalogue, and recents.

#include <gtest/gtest.h>

#include "client/app/features/catalog/tests/catalog_repository_fixture.hpp"

namespace qm::client::catalog {
namespace {

using namespace std::chrono_literals;
using client::testing::runTask;
using testing::begin;
using testing::CatalogFixture;
using testing::catalogReply;
using testing::outcomeOf;
using testing::VaultOp;
using tunnel::testing::FakeAnswer;
using vpn::VpnProtocolPreference;
using vpn::VpnTransportMode;

// The failed-write test expects these four keys to be empty after the clean-up.
// kProtocolPreferenceMigratedKey is not among them, because the same test expects it to stay at
// "1".
constexpr const char* kSelectionKeys[] = {kSelectedCountryCodeKey, kSelectedServerIdKey,
                                          kSelectedTransportModeKey, kLegacySelectedProtocolKey};

// Signed in with a cached catalogue of de-1, de-2 and nl-1.
void withCatalogue(CatalogFixture& f) {
  // The sign-in has to come first, since a catalogue fetch without an authenticated session
  // throws. The answer is queued before the fetch that consumes it.
  f.signIn();
  f.backend->catalogAnswers.push(FakeAnswer<network::ClientCatalogResponse>::value(
      catalogReply({"de-1", "de-2", "nl-1"}, std::nullopt)));
  runTask(f.repo.fetchForCurrentSession(900s));
}

// Each row seeds up to three keys, restores once and checks both the returned preference and what
// is left in storage. The flag decides how "stable" is read: without it the value becomes
// automatic, with the flag at "1" it stays stable. "fast" survives the migration, and an unknown
// name such as "turbo" falls back to automatic.
TEST(VpnSelectionRestore, ThePreferenceMigratesOnce) {
  struct Case {
    const char* name;
    std::optional<QString> mode, legacy, migrated;
    VpnProtocolPreference expected;
  };
  const std::optional<QString> none;
  for (const Case& c : {
           Case{"legacy amneziawg", none, QStringLiteral("amneziawg"), none,
                VpnProtocolPreference::fast},
           Case{"legacy xray", none, QStringLiteral("xray"), none,
                VpnProtocolPreference::automatic},
           Case{"stable before the migration", QStringLiteral("stable"), none, none,
                VpnProtocolPreference::automatic},
           Case{"fast before the migration", QStringLiteral("fast"), none, none,
                VpnProtocolPreference::fast},
           Case{"stable after the migration", QStringLiteral("stable"), none, QStringLiteral("1"),
                VpnProtocolPreference::stable},
           Case{"unknown after the migration", QStringLiteral("turbo"), none, QStringLiteral("1"),
                VpnProtocolPreference::automatic},
       }) {
    SCOPED_TRACE(c.name);
    CatalogFixture f;
    // A key whose column is empty is not written at all, so the repository meets it as missing and
    // not as an empty string.
    if (c.mode) f.store(kSelectedTransportModeKey, *c.mode);
    if (c.legacy) f.store(kLegacySelectedProtocolKey, *c.legacy);
    if (c.migrated) f.store(kProtocolPreferenceMigratedKey, *c.migrated);
    const VpnSelection selection = runTask(f.repo.restoreSelection());
    EXPECT_EQ(selection.protocolPreference, c.expected);
    // The result is written back under its storage name, so "turbo" is replaced in storage as well
    // as in the returned selection.
    EXPECT_EQ(f.stored(kSelectedTransportModeKey), vpn::storageName(c.expected));
    EXPECT_EQ(f.stored(kLegacySelectedProtocolKey), std::nullopt);
    EXPECT_EQ(f.stored(kProtocolPreferenceMigratedKey), QStringLiteral("1"));
    // Once migrated, the stored value is read as it is.
    runTask(f.repo.persistProtocolPreference(VpnProtocolPreference::stable));
    // A migration that ran a second time would turn this "stable" into automatic, as in the third
    // row, so this check fails if the flag is not honoured.
    EXPECT_EQ(runTask(f.repo.restoreSelection()).protocolPreference, VpnProtocolPreference::stable);
  }
}

// Restoring also repairs the store. The country is trimmed and put in upper case, while the server
// id is only trimmed. A server cannot stand without a country, so the rejected 17-character
// country takes de-1 down with it, whereas the 257-character server id is dropped alone and DE
// stays.
TEST(VpnSelectionRestore, StoredValuesAreNormalisedAndRewritten) {
  struct Case {
    const char* name;
    std::optional<QString> country, server;
    std::optional<QString> expectedCountry, expectedServer;
  };
  const std::optional<QString> none;
  for (const Case& c : {
           Case{"blanks and case", QStringLiteral(" de "), QStringLiteral(" de-1 "),
                QStringLiteral("DE"), QStringLiteral("de-1")},
           Case{"17-character country", QString(17, QLatin1Char('A')), QStringLiteral("de-1"), none,
                none},
           Case{"server without country", none, QStringLiteral("de-1"), none, none},
           Case{"overlong server", QStringLiteral("DE"), QString(257, QLatin1Char('x')),
                QStringLiteral("DE"), none},
       }) {
    SCOPED_TRACE(c.name);
    CatalogFixture f;
    // With the flag already set the preference migration stays out of the way, and the rows differ
    // only in country and server.
    f.store(kProtocolPreferenceMigratedKey, QStringLiteral("1"));
    if (c.country) f.store(kSelectedCountryCodeKey, *c.country);
    if (c.server) f.store(kSelectedServerIdKey, *c.server);
    const VpnSelection selection = runTask(f.repo.restoreSelection());
    EXPECT_EQ(selection.countryCode, c.expectedCountry);
    EXPECT_EQ(selection.serverId, c.expectedServer);
    // Storage must hold the same values as the returned selection. An expected value of none means
    // that the key is gone, not that it holds an empty string.
    EXPECT_EQ(f.stored(kSelectedCountryCodeKey), c.expectedCountry);
    EXPECT_EQ(f.stored(kSelectedServerIdKey), c.expectedServer);
  }
}

// Every row starts from DE pinned to de-1 with the stable preference. " de" normalises to DE, the
// same country, so the pin stays; "nl" stores NL and drops the pin, because de-1 does not belong
// to it. The automatic row clears both.
TEST(VpnSelectionPersist, CountrySelectionKeepsThePinnedServerOnlyForTheSameCountry) {
  struct Case {
    const char* name;
    QString country;
    std::optional<QString> expectedCountry, expectedServer;
  };
  for (const Case& c :
       {Case{"same country", QStringLiteral(" de"), QStringLiteral("DE"), QStringLiteral("de-1")},
        Case{"another country", QStringLiteral("nl"), QStringLiteral("NL"), std::nullopt},
        Case{"automatic", QString(), std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    CatalogFixture f;
    runTask(f.repo.persistSelection(QStringLiteral("de"), QStringLiteral("de-1"),
                                    {.protocolPreference = VpnProtocolPreference::stable}));
    const VpnSelection stored = runTask(f.repo.persistCountrySelection(c.country));
    // The preference is stable in each row: changing the country must not touch it.
    const VpnSelection expected{c.expectedCountry, c.expectedServer, VpnProtocolPreference::stable};
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(runTask(f.repo.restoreSelection()), expected);
    EXPECT_EQ(f.stored(kSelectedTransportModeKey), QStringLiteral("stable"));
  }
}

// A transport mode given without a preference is stored as the preference of the same name.
// persistConnectionLocation then replaces country and server only: after NL with fast, storing de
// and de-2 must read back as DE, de-2 and still fast.
TEST(VpnSelectionPersist, TheTransportModeStoresItsOwnPreferenceAndConnectionLocationsKeepIt) {
  CatalogFixture f;
  // Both modes run on one fixture, so the second pass also shows that stable replaces the fast
  // left by the first.
  for (const auto& [mode, expected] :
       {std::pair{VpnTransportMode::fast, VpnProtocolPreference::fast},
        std::pair{VpnTransportMode::stable, VpnProtocolPreference::stable}}) {
    runTask(f.repo.persistSelection(QStringLiteral("NL"), std::nullopt, {.transportMode = mode}));
    EXPECT_EQ(runTask(f.repo.restoreSelection()).protocolPreference, expected);
    runTask(f.repo.persistConnectionLocation(QStringLiteral("de"), QStringLiteral("de-2")));
    EXPECT_EQ(runTask(f.repo.restoreSelection()),
              (VpnSelection{QStringLiteral("DE"), QStringLiteral("de-2"), expected}));
  }
}

// Both writers must behave alike when a write fails halfway: the error reaches the caller and no
// mixture of old and new values stays behind. The old selection is given up too, so the result is
// no selection and not a return to DE and de-1.
TEST(VpnSelectionPersist, AFailedWriteLeavesNoSelectionButKeepsTheMigrationFlag) {
  for (const bool countryWriter : {false, true}) {
    SCOPED_TRACE(countryWriter ? "persistCountrySelection" : "persistSelection");
    CatalogFixture f;
    runTask(f.repo.persistSelection(QStringLiteral("DE"), QStringLiteral("de-1"),
                                    {.protocolPreference = VpnProtocolPreference::fast}));
    // Stored after the successful persist, so that the clean-up has a legacy value to delete.
    f.store(kLegacySelectedProtocolKey, QStringLiteral("amneziawg"));
    // Armed only now, because the set-up persist above writes the same key and would have used up
    // the single failure.
    f.vault.failOnce(VaultOp::write, QString::fromLatin1(kSelectedTransportModeKey));
    const std::string outcome =
        countryWriter ? outcomeOf(begin(f.repo.persistCountrySelection(QStringLiteral("NL"))))
                      : outcomeOf(begin(
                            f.repo.persistSelection(QStringLiteral("NL"), std::nullopt,
                                                    {.transportMode = VpnTransportMode::stable})));
    // A search pinned to position 0 is a prefix test: the exception type is fixed, the rest of its
    // message is not.
    EXPECT_EQ(outcome.rfind("SecureStorageException", 0), 0u) << outcome;
    for (const char* name : kSelectionKeys) EXPECT_EQ(f.stored(name), std::nullopt) << name;
    // Losing the flag would make the next restore run the migration again and change a preference
    // stored later.
    EXPECT_EQ(f.stored(kProtocolPreferenceMigratedKey), QStringLiteral("1"));
    EXPECT_EQ(runTask(f.repo.restoreSelection()), VpnSelection{});
  }
}

TEST(VpnSelectionPersist, ACleanUpWhoseDeleteFailsStillDeletesTheOtherKeys) {
  // The new server id is written, the country write fails and so does its
  // delete: the old country must not be left pinned to the new server.
  CatalogFixture f;
  runTask(f.repo.persistSelection(QStringLiteral("DE"), QStringLiteral("de-1"),
                                  {.protocolPreference = VpnProtocolPreference::fast}));
  f.vault.failOnce(VaultOp::write, QString::fromLatin1(kSelectedCountryCodeKey));
  // Write and delete fail independently, so both have to be armed for the country key to keep its
  // old value.
  f.vault.failOnce(VaultOp::deleteKey, QString::fromLatin1(kSelectedCountryCodeKey));
  const std::string outcome =
      outcomeOf(begin(f.repo.persistSelection(QStringLiteral("NL"), QStringLiteral("nl-1"))));
  EXPECT_EQ(outcome.rfind("SecureStorageException", 0), 0u) << outcome;
  EXPECT_EQ(f.stored(kSelectedCountryCodeKey), QStringLiteral("DE"));
  for (const char* name : {kSelectedServerIdKey, kSelectedTransportModeKey}) {
    EXPECT_EQ(f.stored(name), std::nullopt) << name;
  }
  // The mode key was deleted, so the preference reads as automatic and not as the fast stored at
  // the start.
  EXPECT_EQ(runTask(f.repo.restoreSelection()),
            (VpnSelection{QStringLiteral("DE"), std::nullopt, VpnProtocolPreference::automatic}));
}

TEST(VpnSavedLocationsOps, FavouritesNeedTheCountryInTheCachedCatalogueToBeAdded) {
  CatalogFixture f;
  // Nothing is cached yet, so even de is refused; the same error returns below for fi, which the
  // loaded catalogue does not contain.
  EXPECT_EQ(outcomeOf(begin(f.repo.setFavoriteCountry(QStringLiteral("de"), true))),
            "FormatException: Favorite country not in current catalog");
  withCatalogue(f);
  EXPECT_EQ(outcomeOf(begin(f.repo.setFavoriteCountry(QStringLiteral("fi"), true))),
            "FormatException: Favorite country not in current catalog");
  // A refused addition must not write anything, not even an empty list.
  EXPECT_EQ(f.stored(kSavedLocationsKey), std::nullopt);
  EXPECT_EQ(runTask(f.repo.setFavoriteCountry(QStringLiteral(" nl "), true)).favorites(),
            QList<QString>{QStringLiteral("NL")});
  // Removing needs no catalogue entry.
  f.store(kSavedLocationsKey, VpnSavedLocations{}
                                  .withFavorite(QStringLiteral("FI"), true)
                                  .withFavorite(QStringLiteral("NL"), true)
                                  .encode());
  // FI had to be put straight into the store, since adding it through the repository would be
  // refused. Its removal must leave NL in place.
  EXPECT_EQ(runTask(f.repo.setFavoriteCountry(QStringLiteral("FI"), false)).favorites(),
            QList<QString>{QStringLiteral("NL")});
  EXPECT_EQ(runTask(f.repo.restoreSavedLocations()).favorites(),
            QList<QString>{QStringLiteral("NL")});
  // The count of vault operations shows that a malformed code such as "DEU" is rejected before
  // storage is read or written.
  const auto before = f.vault.operations.size();
  EXPECT_EQ(outcomeOf(begin(f.repo.setFavoriteCountry(QStringLiteral("DEU"), true))),
            "FormatException: Invalid saved country");
  EXPECT_EQ(f.vault.operations.size(), before);
  EXPECT_TRUE(runTask(f.repo.clearSavedLocations()).isEmpty());
  EXPECT_EQ(f.stored(kSavedLocationsKey), std::nullopt);
}

TEST(VpnSavedLocationsOps, AConnectedServerIsRecordedOnlyWhenTheCatalogueKnowsIt) {
  CatalogFixture f;
  withCatalogue(f);
  int guardCalls = 0;
  const auto guard = [&] { ++guardCalls; };
  runTask(f.repo.recordConnectedLocation(QStringLiteral("xx-9"), guard));
  EXPECT_EQ(f.stored(kSavedLocationsKey), std::nullopt);
  runTask(f.repo.recordConnectedLocation(QStringLiteral("nl-1"), guard));
  runTask(f.repo.recordConnectedLocation(QStringLiteral("de-2"), guard));
  // The latest connection comes first: nl-1 was recorded before de-2, so DE leads.
  EXPECT_EQ(runTask(f.repo.restoreSavedLocations()).recents(),
            (QList<QString>{QStringLiteral("DE"), QStringLiteral("NL")}));
  // The guard runs once on entry and once more when the server is known: 1 call for xx-9, then 2
  // each for nl-1 and de-2, makes 5.
  EXPECT_EQ(guardCalls, 5);
}

TEST(VpnSavedLocationsOps, APrincipalChangeBetweenTwoStepsCancels) {
  CatalogFixture f;
  withCatalogue(f);
  // A sign-in elsewhere moves the principal while the recents are read.
  f.hooked->beforeRead = [&](const QString& key) {
    if (key == QString::fromLatin1(kSavedLocationsKey)) f.sessions->cancelPendingOperations();
  };
  // Captured while the session is still the original one. The hook fires later, when the call
  // below reads the saved locations, so the change falls between two steps of one operation.
  const auto guard = f.repo.captureSessionGuard();
  EXPECT_EQ(outcomeOf(begin(f.repo.recordConnectedLocation(QStringLiteral("de-1"), guard))),
            "VpnCatalogOperationCancelled: Catalog operation superseded");
  EXPECT_EQ(f.stored(kSavedLocationsKey), std::nullopt);
  f.hooked->beforeRead = [&](const QString& key) {
    if (key == QString::fromLatin1(kSelectedServerIdKey)) f.sessions->cancelPendingOperations();
  };
  // restoreSelection is given no guard by its caller, so it has to notice the change by itself.
  EXPECT_EQ(outcomeOf(begin(f.repo.restoreSelection())),
            "VpnCatalogOperationCancelled: Catalog operation superseded");
}

}  // namespace
}  // namespace qm::client::catalog
