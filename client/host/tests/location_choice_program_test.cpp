// Each country a person chooses on the home page is the one connected: the
// main job's world on an empty temporary root (the development backend, the
// install steps and the tunnel service through the simulated service
// manager) and the installed QuellmarkClient offscreen, with a driver root
// view that picks each country of the inline location list in turn and
// connects and disconnects it. The service's snapshots, as the client logs
// them, name the server connected; the driver reports what the page marks
// as the location meanwhile. Once more with the tunnel service stopped
// before the first connect and started again by the page's "Fix it".

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <iostream>
#include <map>

#include <QProcessEnvironment>

#include "client/host/tests/driver_walk.hpp"
#include "client/host/tests/main_job_world.hpp"

namespace qm::host {
namespace {

constexpr bool kSignsInByItself = QM_CLIENT_SIGNS_IN_BY_ITSELF;

// Sign-in, then four connects and disconnects with the engine stand-ins.
constexpr int kWalkGuardMs = 240000;

QStringList strings(const QJsonValue& value) {
  QStringList out;
  for (const auto& item : value.toArray()) out << item.toString();
  return out;
}

// The servers the service's snapshots named connected, in order, each run
// of the same server once; with `lanes`, each as "<server> <protocol>
// <routing>".
QStringList connectedServers(const QString& clientLog, bool lanes = false) {
  static const QRegularExpression line(QStringLiteral(
      R"(\[TUNNEL-STATE\] .*phase=connected server=(\S+) protocol=(\S+) routing=(\S+))"));
  QStringList servers;
  auto it = line.globalMatch(clientLog);
  while (it.hasNext()) {
    const auto match = it.next();
    const QString server =
        lanes ? QStringList{match.captured(1), match.captured(2), match.captured(3)}.join(u' ')
              : match.captured(1);
    if (servers.isEmpty() || servers.back() != server) servers << server;
  }
  return servers;
}

TEST(LocationChoiceProgramTest, EachCountryChosenIsTheCountryConnectedAndThePageMarksIt) {
  testing::MainJobWorld world("qm-location-prog");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString outputFile = world.path("client.out");
  ASSERT_TRUE(world.startClientOnDriver(QStringLiteral(QM_LOCATION_CHOICE_DRIVER), kSignsInByItself,
                                        outputFile));

  static const QLatin1String kPrefix("location-driver: ");
  testing::awaitClientOutput(world, outputFile, kWalkGuardMs,
                             [](const QString& out) { return testing::walkEnded(out, kPrefix); });
  const int exitCode = world.stopClient();
  const QString output = testing::MainJobWorld::fileText(outputFile);
  const QString clientLog = testing::MainJobWorld::fileText(world.clientLogPath());

  QStringList steps;
  QStringList texts;
  QStringList others;  // the client's own lines
  std::map<QString, QJsonObject> marks;
  for (const QString& raw : output.split(QLatin1Char('\n'))) {
    const qsizetype at = raw.indexOf(kPrefix);
    if (at < 0) {
      if (!raw.contains(QLatin1String("Provider "))) others << raw;
      continue;
    }
    const QString rest = raw.mid(at + kPrefix.size());
    if (rest.startsWith(QLatin1String("step: "))) steps << rest.mid(6);
    if (rest.startsWith(QLatin1String("texts: "))) texts << rest.mid(7);
    if (rest.startsWith(QLatin1String("marks: "))) {
      const QJsonObject record = QJsonDocument::fromJson(rest.mid(7).toUtf8()).object();
      marks[record.value(QLatin1String("country")).toString()] = record;
    }
  }
  const std::string seen =
      "driver steps:\n" + steps.join(QLatin1Char('\n')).toStdString() +
      "\nthe last texts the window showed:\n" +
      texts.mid(std::max<qsizetype>(0, texts.size() - 12)).join(QLatin1Char('\n')).toStdString() +
      "\nthe client's output (end):\n" + others.join(QLatin1Char('\n')).right(4000).toStdString() +
      "\nclient log (end):\n" + clientLog.right(6000).toStdString() + "\nservice output (end):\n" +
      QString::fromStdString(world.service()->output()).right(3000).toStdString();
  EXPECT_EQ(exitCode, 0) << output.right(3000).toStdString();
  EXPECT_TRUE(steps.contains(QStringLiteral("done"))) << seen;

  // Each country of the development backend, its server and its English name.
  struct Country {
    const char* code;
    const char* server;
    const char* name;
  };
  const Country countries[] = {{"FI", "fi-hel-03", "Finland"},
                               {"LV", "lv-rix-04", "Latvia"},
                               {"NL", "nl-ams-01", "Netherlands"},
                               {"DE", "de-fra-02", "Germany"}};
  QStringList expectedServers;
  for (const Country& c : countries) {
    SCOPED_TRACE(c.code);
    const QString code = QLatin1String(c.code);
    expectedServers << QLatin1String(c.server);
    EXPECT_TRUE(steps.contains(QStringLiteral("connected ") + code)) << seen;
    const auto found = marks.find(code);
    ASSERT_NE(found, marks.end()) << seen;
    const QJsonObject& m = found->second;
    const std::string record = QJsonDocument(m).toJson(QJsonDocument::Compact).toStdString();
    // The list, the location line and the server card mark the country
    // connected, the one chosen; no notice says otherwise.
    EXPECT_EQ(strings(m.value(QLatin1String("list"))), QStringList{code}) << record;
    EXPECT_EQ(m.value(QLatin1String("line")).toString(), QLatin1String(c.name)) << record;
    EXPECT_EQ(m.value(QLatin1String("lineCode")).toString(), code) << record;
    EXPECT_EQ(m.value(QLatin1String("card")).toString(), QLatin1String(c.name)) << record;
    EXPECT_EQ(m.value(QLatin1String("cardCode")).toString(), code) << record;
    // The chips show favourites, recent countries and the catalogue's best
    // few: the country's chip, when shown, is the one marked.
    const bool chipShown = strings(m.value(QLatin1String("chipsShown"))).contains(code);
    EXPECT_EQ(strings(m.value(QLatin1String("chips"))),
              chipShown ? QStringList{code} : QStringList())
        << record;
    EXPECT_EQ(m.value(QLatin1String("notice")).toString(), QString()) << record;
  }
  // The service connected exactly these servers, in the order chosen.
  EXPECT_EQ(connectedServers(clientLog), expectedServers) << seen;
  if (HasFailure()) std::cerr << seen << std::endl;
}

// The tunnel service stopped before the first connect (its "stop" verb, as
// an administrator stops it): Latvia's connect meets it, and "Fix it" starts
// it again. What the host runs is read anew once it answers: Latvia connects
// its own server on its own lane, Finland after it too, both on the smart
// routing the person has, and the stored routing mode stays as it was.
TEST(LocationChoiceProgramTest,
     AfterFixItForAServiceStoppedBeforeTheFirstConnectEachCountryIsItsOwn) {
  testing::MainJobWorld world("qm-location-stopped");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString driverDir = world.path("driver");
  const QString driver = testing::MainJobWorld::writeDriverView(
      QStringLiteral(QM_LOCATION_CHOICE_DRIVER), driverDir, kSignsInByItself);
  ASSERT_FALSE(driver.isEmpty());
  ASSERT_TRUE(
      testing::MainJobWorld::setDriverProperty(driver, "serviceWalk", QStringLiteral("stopped")));
  QProcessEnvironment env = world.driverEnvironment(driver);
  env.insert(QStringLiteral("QML_XHR_ALLOW_FILE_READ"), QStringLiteral("1"));
  const QString outputFile = world.path("client.out");
  ASSERT_TRUE(world.startClient(env, outputFile));

  static const QLatin1String kPrefix("location-driver: ");
  int stopped = -1;
  bool told = false;
  testing::awaitClientOutput(world, outputFile, kWalkGuardMs, [&](const QString& out) {
    if (stopped < 0 && out.contains(kPrefix + QStringLiteral("step: ready to connect"))) {
      stopped = world.service()->stop();
      QFile go(driverDir + QStringLiteral("/go"));
      told = go.open(QIODevice::WriteOnly) && go.write("go\n") == 3;
    }
    return testing::walkEnded(out, kPrefix);
  });
  const int exitCode = world.stopClient();
  const QString output = testing::MainJobWorld::fileText(outputFile);
  const QString clientLog = testing::MainJobWorld::fileText(world.clientLogPath());
  const testing::DriverReport report = testing::driverReport(output, kPrefix);
  const QStringList& steps = report.steps;
  const std::string seen =
      report.summary() + "\nclient log (end):\n" + clientLog.right(8000).toStdString() +
      "\nservice output (end):\n" +
      QString::fromStdString(world.service()->output()).right(3000).toStdString();
  EXPECT_EQ(exitCode, 0) << output.right(3000).toStdString();
  EXPECT_EQ(stopped, 0) << seen;
  EXPECT_TRUE(told) << seen;
  ASSERT_TRUE(steps.contains(QStringLiteral("done"))) << seen;

  // Latvia's connect met the stopped service; "Fix it" brought it back.
  const qsizetype connect = steps.indexOf(QStringLiteral("pressed connect LV"));
  const qsizetype fix = steps.indexOf(QStringLiteral("pressed Fix it"));
  EXPECT_GE(connect, 0) << seen;
  EXPECT_GT(fix, connect) << seen;
  EXPECT_GT(steps.indexOf(QStringLiteral("connected LV")), fix) << seen;
  EXPECT_TRUE(clientLog.contains(QRegularExpression(
      QStringLiteral(R"(\[TUNNEL-STATE\] .*phase=error .*error=service_unavailable)"))))
      << seen;
  // Each country its own server, on its own lane and the smart routing.
  EXPECT_EQ(connectedServers(clientLog, true).join(QStringLiteral(", ")).toStdString(),
            "lv-rix-04 amneziawg smart_tunnel, fi-hel-03 amneziawg smart_tunnel")
      << seen;
  EXPECT_FALSE(clientLog.contains(QStringLiteral("falling back to global best"))) << seen;
  // The stored routing mode is still the default smart one.
  const auto routing =
      world.readVault(QStringLiteral(QM_VAULT_PROBE), QStringLiteral("qm_routing_mode"));
  ASSERT_TRUE(routing.has_value()) << seen;
  EXPECT_TRUE(*routing == QStringLiteral("<absent>") || *routing == QStringLiteral("smart_tunnel"))
      << routing->toStdString();
  if (HasFailure()) std::cerr << seen << std::endl;
}

}  // namespace
}  // namespace qm::host
