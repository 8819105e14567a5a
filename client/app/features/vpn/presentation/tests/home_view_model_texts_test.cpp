// The home view model's texts and location values: status detail, the
// Windows permission notice, quick location chips, the connected location
// label and detail, the masked exit address, and Russian by default.

#include "client/app/features/vpn/presentation/tests/home_fixture.hpp"

#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::vpn {
namespace {

using namespace testing;

QStringList codesOf(const QList<HomeQuickLocation>& chips) {
  QStringList codes;
  for (const auto& chip : chips) codes.append(chip.countryCode);
  return codes;
}

TEST(HomeViewModelTextsTest, HandshakeTimeoutErrorDetail) {
  HomeFixture f;
  useEnglish(f);
  f.vm->updateSnapshot(snap(TunnelPhase::error,
                            [](auto& s) { s.lastErrorCode = TunnelErrorCode::handshakeTimeout; }));
  EXPECT_EQ(f.vm->statusDetail(), QStringLiteral("The server didn’t respond. Try again."));
}

TEST(HomeViewModelTextsTest, WindowsServiceNotice) {
  HomeFixture f;
  useEnglish(f);
  // The service is missing: the system's settings fix it.
  f.vm->updateSnapshot(snap(TunnelPhase::error, [](auto& s) {
    s.rawLastErrorCode = QStringLiteral("service_not_running");
  }));
  EXPECT_TRUE(f.vm->requiresVpnPermission());
  EXPECT_TRUE(f.vm->canOpenSystemVpnPermissionSettings());
  EXPECT_EQ(f.vm->permissionRecoveryTitle(), QStringLiteral("The VPN service isn’t running"));
  EXPECT_EQ(f.vm->permissionRecoveryActionLabel(), QStringLiteral("Fix it"));
  // Its words agree with its action: "Fix it" starts the service, nothing
  // is tried again, and a service stopped under a running tunnel was no
  // failed connect.
  EXPECT_EQ(f.vm->permissionRecoveryBody(),
            QStringLiteral("The connection service isn’t running. Tap Fix it."));

  // Permission asked for by the phase alone: the notice's own body, no action.
  f.vm->updateSnapshot(snap(TunnelPhase::permissionRequired));
  EXPECT_EQ(f.vm->permissionRecoveryBody(),
            QStringLiteral("The connection service isn’t running. Tap Fix it."));
  EXPECT_FALSE(f.vm->permissionRecoveryActionLabel());
}

TEST(HomeViewModelTextsTest, QuickLocationsFromFavouritesThenCatalogue) {
  const auto catalogue = homeCatalog({
      pickerServer("de", "DE"),
      pickerServer("fi", "FI"),
      pickerServer("lv", "LV"),
      pickerServer("pl", "PL"),
      pickerServer("us", "US"),
      pickerServer("nl", "NL", {{"health_status", "maintenance"}}),
      // Load 40 and 40: latency decides (missing counts as 999999).
      pickerServer("se", "SE", {{"load_percent", 40}, {"latency_hint_ms", 30}}),
      pickerServer("no", "NO", {{"load_percent", 40}}),
      // No load counts as 100.
      pickerServer("ee", "EE", {{"latency_hint_ms", 1}}),
  });
  catalog::VpnSavedLocations favourites;
  for (const char* code : {"DE", "FI", "LV", "PL", "US"}) {
    favourites = favourites.withFavorite(QString::fromLatin1(code), true);
  }
  HomeFixture f;
  f.vm->updateCatalog(catalogue);
  f.vm->updateSavedLocations(favourites);
  const auto chips = f.vm->quickLocations();
  EXPECT_EQ(codesOf(chips), (QStringList{"DE", "FI", "LV", "PL"}));
  EXPECT_TRUE(chips.front().isFavorite);

  HomeFixture fill;
  fill.vm->updateCatalog(catalogue);
  fill.vm->updateSavedLocations(
      catalog::VpnSavedLocations().withFavorite(QStringLiteral("NL"), true));
  EXPECT_EQ(codesOf(fill.vm->quickLocations()), (QStringList{"SE", "NO", "EE"}));
  EXPECT_FALSE(fill.vm->quickLocations().front().isFavorite);
}

// The connect may leave a chosen country that has no server it can use and
// connect another: the page then names and marks the country connected and
// says the chosen one was unavailable; otherwise the choice stands as it is.
TEST(HomeViewModelTextsTest, AChosenCountryThePassedOverConnectNamesTheOneConnectedInstead) {
  const auto catalogue = homeCatalog({
      pickerServer("de-fra-02", "DE", {{"city", "Frankfurt"}}),
      pickerServer("fi-hel-03", "FI", {{"city", "Helsinki"}}),
  });
  struct Row {
    const char* chosen;  // none: Automatic
    TunnelPhase phase;
    const char* server;
    bool russian;
    std::optional<QString> passedOver;
    QString code, name, city;
    QStringList chips;  // the selected ones
  };
  const std::vector<Row> rows = {
      {"FI",
       TunnelPhase::connected,
       "de-fra-02",
       false,
       QStringLiteral("FI"),
       "DE",
       "Germany",
       "Finland is unavailable. Choose another or use Automatic.",
       {"DE"}},
      {"FI",
       TunnelPhase::connected,
       "de-fra-02",
       true,
       QStringLiteral("FI"),
       "DE",
       "Германия",
       "Локация Финляндия недоступна. Выберите другую или оставьте автовыбор.",
       {"DE"}},
      // The chosen country connected: its own subtitle stays.
      {"FI",
       TunnelPhase::connected,
       "fi-hel-03",
       false,
       std::nullopt,
       "FI",
       "Finland",
       "Helsinki",
       {"FI"}},
      // Nothing connected yet: the choice is shown as chosen.
      {"FI", TunnelPhase::idle, "", false, std::nullopt, "FI", "Finland", "Helsinki", {"FI"}},
      // Automatic passes nothing over.
      {nullptr,
       TunnelPhase::connected,
       "de-fra-02",
       false,
       std::nullopt,
       "DE",
       "Germany",
       "Automatic · Frankfurt",
       {"DE"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.chosen ? row.chosen : "automatic") + " " + row.server +
                 (row.russian ? " ru" : " en"));
    HomeFixture f;
    if (row.russian) {
      f.vm->updateLocalizations(l10n::AppLocalizationsRu());
    } else {
      useEnglish(f);
    }
    f.vm->updateCatalog(catalogue);
    f.vm->updateSavedLocations(catalog::VpnSavedLocations()
                                   .withFavorite(QStringLiteral("FI"), true)
                                   .withFavorite(QStringLiteral("DE"), true));
    if (row.chosen) {
      const QString chosen = QString::fromLatin1(row.chosen);
      f.vm->updatePreferredLocation(
          row.russian ? QStringLiteral("Финляндия") : QStringLiteral("Finland"),
          QStringLiteral("Helsinki"), chosen);
    }
    f.vm->updateSnapshot(snap(row.phase, [&](auto& s) {
      if (*row.server) s.serverId = QString::fromLatin1(row.server);
    }));
    EXPECT_EQ(f.vm->passedOverCountryCode(), row.passedOver);
    EXPECT_EQ(f.vm->passedOverNotice().has_value(), row.passedOver.has_value());
    EXPECT_EQ(f.vm->locationCountryCode(), row.code);
    EXPECT_EQ(f.vm->locationCountryName(), row.name);
    EXPECT_EQ(f.vm->locationCityName(), row.city);
    QStringList selected;
    for (const auto& chip : f.vm->quickLocations()) {
      if (chip.isSelected) selected << chip.countryCode;
    }
    EXPECT_EQ(selected, row.chips);
  }
}

TEST(HomeViewModelTextsTest, ConnectedLocationLabel) {
  struct Row {
    std::optional<QString> name, country, city;
    std::optional<QString> label;
  };
  const std::vector<Row> rows = {
      {std::nullopt, QStringLiteral("DE"), std::nullopt,
       QStringLiteral("Germany · city not specified")},
      {std::nullopt, QStringLiteral("DE"), QStringLiteral("Berlin"),
       QStringLiteral("Berlin, Germany")},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {QStringLiteral("berlin"), QStringLiteral("DE"), QStringLiteral("Berlin"),
       QStringLiteral("Berlin, Germany")},
      {QStringLiteral("de"), QStringLiteral("DE"), std::nullopt, QStringLiteral("Germany")},
      {QStringLiteral("Edge 7"), QStringLiteral("DE"), QStringLiteral("Berlin"),
       QStringLiteral("Edge 7 · Berlin, Germany")},
  };
  for (const Row& row : rows) {
    HomeFixture f;
    useEnglish(f);
    f.vm->updateSnapshot(snap(TunnelPhase::connected, [&](auto& s) {
      s.serverDisplayName = row.name;
      s.country = row.country;
      s.city = row.city;
    }));
    EXPECT_EQ(f.vm->connectedLocationLabel(), row.label)
        << row.label.value_or("none").toStdString();
  }
}

TEST(HomeViewModelTextsTest, FastTransportWaitingForTheServer) {
  HomeFixture f;
  useEnglish(f);
  f.vm->updateSnapshot(snap(TunnelPhase::connected, [](auto& s) {
    s.protocol = QStringLiteral("amneziawg");
    s.country = QStringLiteral("FI");
  }));
  EXPECT_EQ(f.vm->statusDetail(),
            QStringLiteral("Finland · city not specified · Automatic · Fast · "
                           "waiting for the server"));
  f.vm->updateSnapshot(snap(TunnelPhase::connected, [](auto& s) {
    s.protocol = QStringLiteral("amneziawg");
    s.bytesDown = 1;
  }));
  EXPECT_EQ(f.vm->statusDetail(), QStringLiteral("Automatic · Fast"));
}

TEST(HomeViewModelTextsTest, MaskedExitAddress) {
  const std::vector<std::pair<QString, std::optional<QString>>> rows = {
      {QStringLiteral("1.2.3.4"), QStringLiteral("1.2.3.xxx")},
      {QStringLiteral("2001:db8::1"), QStringLiteral("2001:db8::1")},
      {QString(), std::nullopt},
      // Trailing dots or blanks must not leave the whole address shown.
      {QStringLiteral("1.2.3.4."), QStringLiteral("1.2.3.xxx")},
      {QStringLiteral(" 1.2.3.4..\n"), QStringLiteral("1.2.3.xxx")},
      {QStringLiteral(" . "), std::nullopt},
  };
  for (const auto& row : rows) {
    const QString ip = row.first;
    const auto& masked = row.second;
    HomeFixture f;
    f.vm->updateSnapshot(snap(TunnelPhase::connected, [&](auto& s) { s.exitIp = ip; }));
    EXPECT_EQ(f.vm->maskedIp(), masked) << ip.toStdString();
  }
  HomeFixture idle;
  idle.vm->updateSnapshot(snap(TunnelPhase::idle, [](auto& s) { s.exitIp = "1.2.3.4"; }));
  EXPECT_FALSE(idle.vm->maskedIp());
}

TEST(HomeViewModelTextsTest, RussianUntilTheLocalizationsArrive) {
  HomeFixture f;
  EXPECT_EQ(f.vm->statusDetail(), QStringLiteral("Нажмите, чтобы подключиться"));
  EXPECT_EQ(f.vm->locationCountryName(), QStringLiteral("Автовыбор"));
  EXPECT_EQ(f.vm->locationCityName(), QStringLiteral("Подберём локацию сами"));
  EXPECT_EQ(f.vm->activeTransportLabel(), QStringLiteral("Стабильный"));
  f.vm->updateLocalizations(l10n::AppLocalizationsEn());
  EXPECT_EQ(f.vm->statusDetail(), QStringLiteral("Tap to connect"));
  EXPECT_EQ(f.vm->locationCountryName(), QStringLiteral("Automatic selection"));
  EXPECT_EQ(f.vm->locationCityName(), QStringLiteral("We pick the location for you"));
}

TEST(HomeViewModelTextsTest, PrivateServerConnected) {
  HomeFixture f;
  useEnglish(f);
  f.vm->updateSnapshot(connectedToOwnServer(QStringLiteral("Home box")));
  EXPECT_TRUE(f.vm->usesPrivateServer());
  EXPECT_EQ(f.vm->statusLabel(), QStringLiteral("Connected"));
  EXPECT_EQ(f.vm->statusDetail(), QStringLiteral("Routes from configuration"));
  EXPECT_EQ(f.vm->activeTransportLabel(), QStringLiteral("WireGuard"));
  EXPECT_EQ(f.vm->locationCountryName(), QStringLiteral("Home box"));
}

// Connected to an imported server whose tunnel reports only its address:
// the private server's name is the one the person saved, and a rename shows
// at once, connected or not; the location block keeps its own texts.
TEST(HomeViewModelTextsTest, PrivateServerNameFollowsARename) {
  HomeFixture f;
  useEnglish(f);
  EXPECT_EQ(f.vm->privateServerName(), std::nullopt);
  f.vm->updatePrivateServer(ownServerProfile("Lab server"));
  EXPECT_EQ(f.vm->privateServerName(), QStringLiteral("Lab server"));
  f.vm->updateSnapshot(connectedToOwnServer(QStringLiteral("203.0.113.10")));
  EXPECT_EQ(f.vm->privateServerName(), QStringLiteral("Lab server"));
  EXPECT_EQ(f.vm->locationCountryName(), QStringLiteral("203.0.113.10"));
  EXPECT_EQ(f.vm->locationCityName(), QStringLiteral("Routes from configuration"));
  EXPECT_EQ(f.vm->locationCountryCode(), std::nullopt);
  f.vm->updatePrivateServer(ownServerProfile("Office VPN"));
  EXPECT_EQ(f.vm->privateServerName(), QStringLiteral("Office VPN"));
  // Without the selected profile, the tunnel's own name.
  f.vm->updatePrivateServer(nullptr);
  EXPECT_EQ(f.vm->privateServerName(), QStringLiteral("203.0.113.10"));
  // Back on a managed location: none.
  f.vm->updateSnapshot(snap(TunnelPhase::idle));
  EXPECT_EQ(f.vm->privateServerName(), std::nullopt);
}

}  // namespace
}  // namespace qm::client::vpn
