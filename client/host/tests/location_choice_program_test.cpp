// Each country a person chooses on the home page is the one connected: the
// main job's world on an empty temporary root (the development backend, the
// install steps and the tunnel service through the simulated service
// manager) and the installed QuellmarkClient offscreen, with a driver root
// view that picks each country of the inline location list in turn and
// connects and disconnects it. The service's snapshots, as the client logs
// them, name the server connected; the driver reports what the page marks
// as the location meanwhile.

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
// of the same server once.
QStringList connectedServers(const QString& clientLog) {
  static const QRegularExpression line(
      QStringLiteral(R"(\[TUNNEL-STATE\] .*phase=connected server=(\S+))"));
  QStringList servers;
  auto it = line.globalMatch(clientLog);
  while (it.hasNext()) {
    const QString server = it.next().captured(1);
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

}  // namespace
}  // namespace qm::host
