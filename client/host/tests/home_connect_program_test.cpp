// A new user's first run connects: the main job's world on an empty
// temporary root (the development backend, the install steps and the tunnel
// service started through the simulated service manager), and the installed
// QuellmarkClient offscreen in its private keyring. A driver root view around
// the client's own clicks through it as a person would (the disclosure's
// "Got it", then the home page's primary action twice) and prints the texts
// the window shows; the shell's proof folder records the home page once.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

#include <functional>
#include <iostream>
#include <optional>
#include <vector>

#include "client/host/tests/driver_walk.hpp"
#include "client/host/tests/main_job_world.hpp"

namespace qm::host {
namespace {

// Whether the build under test signs in by itself (the development sign-in
// values of its preset), and the code a person types otherwise: the
// development backend's active account.
constexpr bool kSignsInByItself = QM_CLIENT_SIGNS_IN_BY_ITSELF;
constexpr char kHandSignInCode[] = "QM-DEV0-0000-0000-0001";

// The whole walk: sign-in, connect and disconnect with the engine stand-ins.
constexpr int kWalkGuardMs = 120000;
const QLatin1String kDriver("home-driver: ");

bool homeWalkEnded(const QString& output) {
  return testing::walkEnded(output, kDriver);
}

// One line the driver printed: a step, or the texts the window showed.
struct DriverLine {
  bool isStep = false;
  QString step;
  QStringList texts;
};

std::vector<DriverLine> driverLines(const QString& output) {
  std::vector<DriverLine> lines;
  for (const QString& raw : output.split(QLatin1Char('\n'))) {
    const qsizetype at = raw.indexOf(kDriver);
    if (at < 0) continue;
    const QString rest = raw.mid(at + kDriver.size());
    DriverLine line;
    if (rest.startsWith(QLatin1String("step: "))) {
      line.isStep = true;
      line.step = rest.mid(6);
    } else if (rest.startsWith(QLatin1String("texts: "))) {
      const QJsonArray texts = QJsonDocument::fromJson(rest.mid(7).toUtf8()).array();
      for (const auto& text : texts) line.texts << text.toString();
    } else {
      continue;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Where the driver's lines show the walk a person expects: from `from` on,
// the first step equal to `step`, or the first texts holding `text` (and not
// `without`); -1 when there is none.
qsizetype findStep(const std::vector<DriverLine>& lines, qsizetype from, const QString& step) {
  for (auto i = static_cast<std::size_t>(std::max<qsizetype>(from, 0)); i < lines.size(); ++i) {
    if (lines[i].isStep && lines[i].step == step) return static_cast<qsizetype>(i);
  }
  return -1;
}
qsizetype findTexts(const std::vector<DriverLine>& lines, qsizetype from, const QString& text,
                    const QString& without = {}) {
  if (from < 0) return -1;
  for (auto i = static_cast<std::size_t>(from); i < lines.size(); ++i) {
    if (!lines[i].isStep && lines[i].texts.contains(text) &&
        (without.isEmpty() || !lines[i].texts.contains(without))) {
      return static_cast<qsizetype>(i);
    }
  }
  return -1;
}

// The client log's connect summary lines, in order.
QStringList connectSummaries(const QString& clientLog) {
  QStringList summaries;
  for (const QString& line : clientLog.split(QLatin1Char('\n'))) {
    if (line.contains(QLatin1String("[TUNNEL-CONNECT] summary outcome="))) summaries << line;
  }
  return summaries;
}

// One stage's milliseconds in a summary line's timings, if listed.
std::optional<qint64> stageMs(const QString& summary, QLatin1String stage) {
  const QRegularExpression pattern(QStringLiteral("[\\[ ]%1=(\\d+)[ \\]]").arg(stage));
  const auto match = pattern.match(summary);
  if (!match.hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 ms = match.captured(1).toLongLong(&ok);
  return ok ? std::optional<qint64>(ms) : std::nullopt;
}

// The records of one proof event in the shell's proof log.
QList<QJsonObject> proofEvents(const QString& file, const QString& event) {
  QList<QJsonObject> records;
  const QString text = testing::MainJobWorld::fileText(file);
  for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
    if (record.value(QLatin1String("event")).toString() == event) records << record;
  }
  return records;
}

// Writes the driver into `dir` and gives its path (empty on failure). A build
// without the development sign-in (the optimised one) is signed in by hand,
// with the development backend's code of its active account.
// With `clientLog`, a build that signs in by itself gets "Got it" pressed only
// once that log says the sign-in is done; with `againWithCode`, the walk
// signs out and in again with that code on the code card, sent with Enter,
// and walks once more; with `connectAgain`, the orb connects and disconnects
// a second time after the first disconnect.
QString writeDriver(const QString& dir, const QString& clientLog = {},
                    const QString& againWithCode = {}, bool connectAgain = false,
                    const QString& updateWalk = {}) {
  if (!QDir().mkpath(dir)) return {};
  QString text = testing::MainJobWorld::fileText(QStringLiteral(QM_HOME_CONNECT_DRIVER));
  const auto set = [&text](const char* name, const QString& value) {
    const QString unset = QStringLiteral(R"(readonly property string %1: "")").arg(name);
    if (!text.contains(unset)) return false;
    text.replace(unset, QStringLiteral(R"(readonly property string %1: "%2")").arg(name, value));
    return true;
  };
  if (!clientLog.isEmpty() && !set("clientLog", clientLog)) return {};
  if (!againWithCode.isEmpty() && !set("againWithCode", againWithCode)) return {};
  if (connectAgain && !set("connectAgain", QStringLiteral("yes"))) return {};
  if (!updateWalk.isEmpty() && !set("updateWalk", updateWalk)) return {};
  const bool byHand = !kSignsInByItself;
  std::cout << "home connect: the " << QM_BUILD_TYPE_NAME << " build's programs, "
            << (byHand ? "signed in by hand with the code " + std::string(kHandSignInCode)
                       : std::string("signing in by themselves"))
            << std::endl;
  if (byHand && !set("signInCode", QLatin1String(kHandSignInCode))) return {};
  const QString path = dir + QStringLiteral("/home_connect_driver.qml");
  QFile file(path);
  const QByteArray bytes = text.toUtf8();
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
  return path;
}

// The driver's lines as one text, for a failure message.
std::string walkText(const std::vector<DriverLine>& lines) {
  QStringList walk;
  for (const auto& line : lines) {
    walk << (line.isStep ? QStringLiteral("step: ") + line.step
                         : QStringLiteral("texts: ") + line.texts.join(QLatin1String(" | ")));
  }
  return walk.join(QLatin1Char('\n')).toStdString();
}

// One walk of the installed client on its driver view: started in `env`,
// waited for until the driver says done or stopped (or `guardMs` ran out),
// then ended. `onOutput`, when given, sees the output at each turn and ends
// the wait by answering false.
struct Walk {
  bool started = false;
  int exitCode = -1;
  QString output;
  QString clientLog;
  std::string service;
  std::vector<DriverLine> lines;
  // The walk, the client's log, the service's output and the backend's
  // requests, for a failure message.
  std::string seen;
};

Walk runWalk(testing::MainJobWorld& world, const QProcessEnvironment& env, int guardMs,
             const std::function<bool(const QString&)>& onOutput = {}) {
  Walk walk;
  const QString outputFile = world.path("client.out");
  walk.started = world.startClient(env, outputFile);
  if (!walk.started) return walk;
  testing::awaitClientOutput(world, outputFile, guardMs, [&](const QString& out) {
    return (onOutput && !onOutput(out)) || homeWalkEnded(out);
  });
  walk.exitCode = world.stopClient();
  walk.output = testing::MainJobWorld::fileText(outputFile);
  walk.clientLog = testing::MainJobWorld::fileText(world.clientLogPath());
  walk.service = world.service()->output();
  walk.lines = driverLines(walk.output);
  const QString requests = world.backendText();
  // What the client and the programs it ran (the service's verbs) printed
  // besides the driver's lines.
  QStringList printed;
  for (const QString& line : walk.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (!line.contains(kDriver)) printed << line;
  }
  walk.seen = "driver lines:\n" + walkText(walk.lines) + "\nclient output (end):\n" +
              printed.join(QLatin1Char('\n')).right(3000).toStdString() + "\nclient log (end):\n" +
              walk.clientLog.right(6000).toStdString() + "\nservice output (end):\n" +
              walk.service.substr(walk.service.size() > 3000 ? walk.service.size() - 3000 : 0) +
              "\nbackend requests (end):\n" + requests.right(3000).toStdString();
  return walk;
}

// How many times the service said it was ready.
std::size_t serviceStarts(const std::string& service) {
  std::size_t ready = 0;
  for (std::size_t at = service.find("\"event_name\":\"ServiceReady\""); at != std::string::npos;
       at = service.find("\"event_name\":\"ServiceReady\"", at + 1)) {
    ++ready;
  }
  return ready;
}

TEST(HomeConnectProgramTest, ANewUserSignsInSeesNotConnectedAndTheOrbConnectsAndDisconnects) {
  testing::MainJobWorld world("qm-home-prog");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  // The driver is copied out of the source tree: its picture is saved
  // beside it.
  const QString driverDir = world.path("driver");
  const QString driver = writeDriver(driverDir, {}, {}, /*connectAgain=*/true);
  ASSERT_FALSE(driver.isEmpty());
  const QString proofDir = world.path("shell-proof");
  QProcessEnvironment env = world.driverEnvironment(driver);
  env.insert(QStringLiteral("QUELLMARK_WINDOWS_SHELL_PROOF_DIR"), proofDir);
  const QString outputFile = world.path("client.out");
  ASSERT_TRUE(world.startClient(env, outputFile));

  testing::awaitClientOutput(world, outputFile, kWalkGuardMs, homeWalkEnded);
  const bool stillRunning = world.clientRunning();
  const int exitCode = world.stopClient();

  const QString output = testing::MainJobWorld::fileText(outputFile);
  const QString clientLog = testing::MainJobWorld::fileText(world.clientLogPath());
  QStringList walk;
  const auto lines = driverLines(output);
  for (const auto& line : lines) {
    walk << (line.isStep ? QStringLiteral("step: ") + line.step
                         : QStringLiteral("texts: ") + line.texts.join(QLatin1String(" | ")));
  }
  const std::string seen =
      "driver lines:\n" + walk.join(QLatin1Char('\n')).toStdString() + "\nclient log (end):\n" +
      clientLog.right(6000).toStdString() + "\nservice output (end):\n" +
      QString::fromStdString(world.service()->output()).right(3000).toStdString();
  EXPECT_TRUE(stillRunning) << "the client ended early with " << exitCode;
  EXPECT_EQ(exitCode, 0) << output.right(3000).toStdString();

  // The disclosure once, then the development sign-in, once: by itself, or
  // by hand through the code card.
  const qsizetype gotIt = findStep(lines, 0, QStringLiteral("pressed Got it"));
  EXPECT_GE(gotIt, 0);
  if (!kSignsInByItself) {
    const qsizetype card = findStep(lines, gotIt, QStringLiteral("pressed I have a code"));
    const qsizetype typed =
        findStep(lines, card, QStringLiteral("typed the code ") + QLatin1String(kHandSignInCode));
    EXPECT_GT(card, gotIt) << seen;
    EXPECT_GT(typed, card) << seen;
    EXPECT_GT(findStep(lines, typed, QStringLiteral("pressed Activate code")), typed) << seen;
  }
  EXPECT_EQ(world.backendText().count(QLatin1String("request: POST /v1/client/auth/activate")), 1)
      << world.backendText().toStdString();

  // "/home" reads "Not connected"; the primary action leads through
  // "Connecting…" to "Connected" and, pressed again, back.
  const qsizetype home = findStep(lines, gotIt, QStringLiteral("location /home"));
  ASSERT_GE(home, 0) << seen;
  const qsizetype idle = findTexts(lines, home, QStringLiteral("Not connected"));
  const qsizetype connect = findStep(lines, idle, QStringLiteral("pressed connect"));
  EXPECT_GE(idle, 0);
  EXPECT_GT(connect, idle);
  const qsizetype connecting =
      findTexts(lines, connect, QStringLiteral("Connecting…"), QStringLiteral("Not connected"));
  const qsizetype connected =
      findTexts(lines, connecting, QStringLiteral("Connected"), QStringLiteral("Not connected"));
  EXPECT_GT(connecting, connect);
  EXPECT_GT(connected, connecting);
  const qsizetype disconnect = findStep(lines, connected, QStringLiteral("pressed disconnect"));
  EXPECT_GT(disconnect, connected);
  const qsizetype disconnected =
      findTexts(lines, disconnect, QStringLiteral("Not connected"), QStringLiteral("Connected"));
  EXPECT_GT(disconnected, disconnect);

  // The orb pressed once more in the same run connects and disconnects
  // again, and that warm connect waits on neither the stored settings nor
  // the catalogue: both were read by the first and are kept in memory.
  const qsizetype again = findStep(lines, disconnected, QStringLiteral("connect again"));
  const qsizetype connectAgain = findStep(lines, again, QStringLiteral("pressed connect"));
  const qsizetype connectedAgain =
      findTexts(lines, connectAgain, QStringLiteral("Connected"), QStringLiteral("Not connected"));
  const qsizetype disconnectAgain =
      findStep(lines, connectedAgain, QStringLiteral("pressed disconnect"));
  EXPECT_GT(again, disconnected) << seen;
  EXPECT_GT(connectAgain, again) << seen;
  EXPECT_GT(connectedAgain, connectAgain) << seen;
  EXPECT_GT(disconnectAgain, connectedAgain) << seen;
  EXPECT_GT(findTexts(lines, disconnectAgain, QStringLiteral("Not connected"),
                      QStringLiteral("Connected")),
            disconnectAgain)
      << seen;
  const QStringList summaries = connectSummaries(clientLog);
  ASSERT_EQ(summaries.size(), 2) << seen;
  std::cout << "home connect: the second connect's " << summaries[1].toStdString() << std::endl;
  // Both stages are listed and neither waits on the keyring. The optimised
  // build shows 0 ms for each; the sanitizer build spends a few ms of its own
  // slowed work on answers from memory. The bound sits well under one
  // keyring round trip (tens of ms) and above a busy machine's scheduling
  // noise, so it fails on a stage that went back to the vault, not on load.
  for (const char* stage : {"load_settings_ms", "refresh_catalog_if_stale_ms"}) {
    const auto ms = stageMs(summaries[1], QLatin1String(stage));
    EXPECT_TRUE(ms && *ms < 20) << stage << " in the second connect's summary: "
                                << summaries[1].toStdString();
  }

  // The connect reached the service (the refused walk below looks for the
  // same record and must not find it).
  EXPECT_NE(world.service()->output().find("\"event_name\":\"ConnectRequested\""),
            std::string::npos)
      << seen;

  // The shell proved the home page once, from the installed program.
  const QString proof = proofDir + QStringLiteral("/windows-shell-proof.jsonl");
  const auto homeReady = proofEvents(proof, QStringLiteral("home_route_ready"));
  EXPECT_EQ(homeReady.size(), 1) << [&] {
    std::string folder = "the proof folder holds:";
    for (const QString& name : QDir(proofDir).entryList(QDir::Files)) {
      folder += "\n== " + name.toStdString() + "\n" +
                testing::MainJobWorld::fileText(proofDir + QLatin1Char('/') + name)
                    .right(3000)
                    .toStdString();
    }
    return folder;
  }();
  if (!homeReady.isEmpty()) {
    EXPECT_EQ(homeReady.front().value(QLatin1String("resolved_executable")).toString(),
              QString::fromStdString(world.service()->admitted().native()));
  }

  // The connected window, as the main job shows it.
  const QImage picture(driverDir + QStringLiteral("/connected.png"));
  if (connected >= 0) {
    EXPECT_EQ(picture.size(), QSize(1040, 720));
  }
  // What the run showed, once, for whatever failed above.
  if (HasFailure()) std::cerr << seen << std::endl;
  const QString shots = qEnvironmentVariable("QM_SCREENSHOT_DIR");
  if (!shots.isEmpty() && !picture.isNull()) {
    // The debug build's picture, and the optimised build's beside it.
    const bool debug = QLatin1String(QM_BUILD_TYPE_NAME) == QLatin1String("Debug");
    const QString name = debug ? QStringLiteral("connected.png")
                               : QStringLiteral("connected-%1.png")
                                     .arg(QString::fromLatin1(QM_BUILD_TYPE_NAME).toLower());
    EXPECT_TRUE(picture.save(QDir(shots).filePath(name)));
  }
}

// A backend whose minimum version lies above this build's: the orb's connect
// is refused by the update pre-flight with the required message, and
// neither the backend's session nor the service hears of a connect.
TEST(HomeConnectProgramTest, ABackendRequiringANewerClientRefusesTheOrbsConnect) {
  testing::MainJobWorld world("qm-home-required");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService(
      {QStringLiteral("--update-manifest"), QStringLiteral("required")});
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString driverDir = world.path("driver");
  const QString driver = writeDriver(driverDir);
  ASSERT_FALSE(driver.isEmpty());
  QProcessEnvironment env = world.driverEnvironment(driver);
  const QString outputFile = world.path("client.out");
  ASSERT_TRUE(world.startClient(env, outputFile));

  // The desktop shell watches the update requirement from its start, so
  // home may know of the required update before it ever reads "Not
  // connected"; then the orb is never offered and the walk ends there.
  const auto requiredBeforePress = [](const QString& out) {
    const auto lines = driverLines(out);
    const qsizetype home = findStep(lines, 0, QStringLiteral("location /home"));
    return home >= 0 && findStep(lines, home, QStringLiteral("pressed connect")) < 0 &&
           findTexts(lines, home, QStringLiteral("Install the new version to connect.")) >= 0;
  };
  testing::awaitClientOutput(world, outputFile, kWalkGuardMs, [&](const QString& out) {
    if (homeWalkEnded(out)) return true;
    if (!requiredBeforePress(out)) return false;
    // A moment for a press that would still come.
    QThread::msleep(2000);
    return true;
  });
  const int exitCode = world.stopClient();
  const QString output = testing::MainJobWorld::fileText(outputFile);
  const QString clientLog = testing::MainJobWorld::fileText(world.clientLogPath());
  const QString requests = world.backendText();
  const std::string service = world.service()->output();
  const auto lines = driverLines(output);
  QStringList walk;
  for (const auto& line : lines) {
    walk << (line.isStep ? QStringLiteral("step: ") + line.step
                         : QStringLiteral("texts: ") + line.texts.join(QLatin1String(" | ")));
  }
  const std::string seen = "driver lines:\n" + walk.join(QLatin1Char('\n')).toStdString() +
                           "\nclient log (end):\n" + clientLog.right(6000).toStdString() +
                           "\nbackend requests:\n" + requests.toStdString() +
                           "\nservice output (end):\n" +
                           service.substr(service.size() > 3000 ? service.size() - 3000 : 0);
  EXPECT_EQ(exitCode, 0) << output.right(3000).toStdString();

  // The walk reaches home and never gets a connection: either home shows
  // the required update before the orb is offered, or the orb is pressed
  // and refused by the pre-flight.
  const qsizetype home = findStep(lines, 0, QStringLiteral("location /home"));
  const qsizetype connect = findStep(lines, home, QStringLiteral("pressed connect"));
  EXPECT_GE(home, 0) << seen;
  const bool pressed = connect > home;
  if (!pressed) {
    EXPECT_GE(findTexts(lines, home, QStringLiteral("Update required")), 0) << seen;
    EXPECT_GE(findTexts(lines, home, QStringLiteral("Install the new version to connect.")), 0)
        << seen;
  }
  EXPECT_LT(findTexts(lines, connect, QStringLiteral("Connected"), QStringLiteral("Not connected")),
            0)
      << seen;
  // Refused by the pre-flight: home shows the required update in the
  // person's language, and the tunnel ends blocked for that reason.
  bool requiredShown = false;
  for (qsizetype i = std::max<qsizetype>(connect, 0); i < static_cast<qsizetype>(lines.size());
       ++i) {
    const QStringList& texts = lines[static_cast<std::size_t>(i)].texts;
    requiredShown = requiredShown || (texts.contains(QStringLiteral("Update required")) &&
                                      texts.contains(QStringLiteral("Install the new version to "
                                                                    "connect.")));
  }
  if (pressed) {
    EXPECT_TRUE(requiredShown) << seen;
    EXPECT_TRUE(clientLog.contains(QRegularExpression(
        QStringLiteral("\\[TUNNEL-STATE\\] .*source=update_required .*phase=blocked .*"
                       "error=updateRequired"))))
        << seen;
    EXPECT_TRUE(
        clientLog.contains(QLatin1String("[TUNNEL-CONNECT] summary outcome=update_required")))
        << seen;
  }
  EXPECT_TRUE(requests.contains(QLatin1String("request: GET /v1/client/updates/windows/stable")))
      << seen;
  // Nothing past the pre-flight: no session for a tunnel, and the service
  // (which the client did reach) was asked for no connect.
  EXPECT_FALSE(requests.contains(QLatin1String("/client/vpn/session"))) << seen;
  EXPECT_NE(service.find("\"event_name\":\"PipeClientConnected\""), std::string::npos) << seen;
  EXPECT_EQ(service.find("\"event_name\":\"ConnectRequested\""), std::string::npos) << seen;
  if (HasFailure()) std::cerr << seen << std::endl;
}

// A backend that fails every attempt of the client's first update check (a
// 503 three times) has said nothing about this client's version: home reads
// "Not connected", never "Update required", and the orb's connect, whose
// pre-flight reads the manifest again, connects. The person presses once
// that first check has given up: a press during it would share its failing
// read and rightly end in "No connection to Quellmark".
TEST(HomeConnectProgramTest, AnUpdateCheckTheBackendFailsIsNoRequiredUpdate) {
  testing::MainJobWorld world("qm-home-check-failed");
  ASSERT_FALSE(world.root().empty());
  const QString queue = world.path("queue.json");
  {
    const QString refusal =
        QStringLiteral(R"({"method":"GET","path":"/v1/client/updates/windows/stable","status":503,)"
                       R"("json":{"code":"SERVICE_UNAVAILABLE"}})");
    QFile file(queue);
    const QByteArray bytes = QStringLiteral(R"({"replies":[%1,%1,%1]})").arg(refusal).toUtf8();
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
  }
  const QString startError = world.startBackendAndService({QStringLiteral("--queue"), queue});
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();
  const QString driverDir = world.path("driver");
  const QString driver = writeDriver(driverDir);
  ASSERT_FALSE(driver.isEmpty());
  ASSERT_TRUE(
      testing::MainJobWorld::setDriverProperty(driver, "connectOnGo", QStringLiteral("yes")));
  QProcessEnvironment env = world.driverEnvironment(driver);
  env.insert(QStringLiteral("QML_XHR_ALLOW_FILE_READ"), QStringLiteral("1"));
  bool went = false;
  const Walk walk = runWalk(world, env, kWalkGuardMs, [&](const QString& out) {
    if (!went && out.contains(QLatin1String("step: ready to connect")) &&
        out.contains(QLatin1String("GET /client/updates/windows/stable failed status=503 "
                                   "code=SERVICE_UNAVAILABLE attempt=3"))) {
      QFile go(driverDir + QStringLiteral("/go"));
      went = go.open(QIODevice::WriteOnly) && go.write("go\n") == 3;
    }
    return true;
  });
  ASSERT_TRUE(walk.started);
  EXPECT_EQ(walk.exitCode, 0);
  EXPECT_TRUE(went) << walk.seen;
  const auto& lines = walk.lines;

  const qsizetype home = findStep(lines, 0, QStringLiteral("location /home"));
  ASSERT_GE(home, 0) << walk.seen;
  for (const char* text : {"Update required", "Open download page"}) {
    EXPECT_LT(findTexts(lines, 0, QString::fromUtf8(text)), 0) << text;
  }
  const qsizetype idle = findTexts(lines, home, QStringLiteral("Not connected"));
  const qsizetype connect = findStep(lines, idle, QStringLiteral("pressed connect"));
  EXPECT_GE(idle, 0);
  EXPECT_GT(connect, idle);
  EXPECT_GT(findTexts(lines, connect, QStringLiteral("Connected"), QStringLiteral("Not connected")),
            connect);
  // The first check met the three refusals; a later read got the manifest.
  const QString requests = world.backendText();
  EXPECT_EQ(requests.count(QLatin1String("request: GET /v1/client/updates/windows/stable -> 503")),
            3);
  EXPECT_TRUE(
      requests.contains(QLatin1String("request: GET /v1/client/updates/windows/stable -> 200")));
  if (HasFailure()) std::cerr << walk.seen << std::endl;
}

// An update the backend offers: home shows the notice over the page, and
// "Remind me later" closes it for good in this run.
TEST(HomeConnectProgramTest, AnOfferedUpdateIsNoticedOnHomeAndRemindMeLaterPutsItAway) {
  testing::MainJobWorld world("qm-home-update");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService(
      {QStringLiteral("--update-manifest"), QStringLiteral("available")});
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString driver = writeDriver(world.path("driver"), {}, {}, false, QStringLiteral("remind"));
  ASSERT_FALSE(driver.isEmpty());
  QProcessEnvironment env = world.driverEnvironment(driver);
  const QString outputFile = world.path("client.out");
  ASSERT_TRUE(world.startClient(env, outputFile));

  testing::awaitClientOutput(world, outputFile, kWalkGuardMs, [](const QString& out) {
    return out.contains(QLatin1String("home-driver: step: update "));
  });
  const int exitCode = world.stopClient();
  const QString output = testing::MainJobWorld::fileText(outputFile);
  const QString clientLog = testing::MainJobWorld::fileText(world.clientLogPath());
  const auto lines = driverLines(output);
  QStringList walk;
  for (const auto& line : lines) {
    walk << (line.isStep ? QStringLiteral("step: ") + line.step
                         : QStringLiteral("texts: ") + line.texts.join(QLatin1String(" | ")));
  }
  const std::string seen = "driver lines:\n" + walk.join(QLatin1Char('\n')).toStdString() +
                           "\nclient log (end):\n" + clientLog.right(6000).toStdString();
  EXPECT_EQ(exitCode, 0) << output.right(3000).toStdString();

  const qsizetype home = findStep(lines, 0, QStringLiteral("location /home"));
  const qsizetype notice = findTexts(lines, home, QStringLiteral("Remind me later"));
  const qsizetype later = findStep(lines, notice, QStringLiteral("pressed remind later"));
  EXPECT_GE(home, 0) << seen;
  EXPECT_GT(notice, home) << seen;
  EXPECT_GE(findTexts(lines, home, QStringLiteral("Update available")), 0) << seen;
  EXPECT_GT(later, notice) << seen;
  EXPECT_GT(findStep(lines, later, QStringLiteral("update reminded")), later) << seen;
  if (HasFailure()) std::cerr << seen << std::endl;
}

// The orders a person meets: the automatic sign-in ends while the disclosure
// is read and "Got it" comes late (a build signed in by hand signs in after
// it, as before); then, from home, Account, sign out, and a sign-in on the
// code card sent with Enter. Each time home follows the customer state to
// "Not connected" and the orb connects and disconnects.
TEST(HomeConnectProgramTest, GotItAfterTheSignInAndASignInAgainWithTheCodeCardBothConnect) {
  testing::MainJobWorld world("qm-home-order");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString clientLogFile = world.clientLogPath();
  const QString driverDir = world.path("driver");
  const QString driver = writeDriver(driverDir, clientLogFile, QLatin1String(kHandSignInCode));
  ASSERT_FALSE(driver.isEmpty());
  QProcessEnvironment env = world.driverEnvironment(driver);
  env.insert(QStringLiteral("QML_XHR_ALLOW_FILE_READ"), QStringLiteral("1"));
  const QString outputFile = world.path("client.out");
  ASSERT_TRUE(world.startClient(env, outputFile));

  // Two walks, and a sign-in by hand between them.
  testing::awaitClientOutput(world, outputFile, 2 * kWalkGuardMs, [](const QString& out) {
    return out.contains(QLatin1String("home-driver: step: done again")) ||
           out.contains(QLatin1String("home-driver: step: stopped"));
  });
  const int exitCode = world.stopClient();
  const QString output = testing::MainJobWorld::fileText(outputFile);
  const auto lines = driverLines(output);
  QStringList walk;
  for (const auto& line : lines) {
    walk << (line.isStep ? QStringLiteral("step: ") + line.step
                         : QStringLiteral("texts: ") + line.texts.join(QLatin1String(" | ")));
  }
  const std::string seen = "driver lines:\n" + walk.join(QLatin1Char('\n')).toStdString() +
                           "\nclient log (end):\n" +
                           testing::MainJobWorld::fileText(clientLogFile).right(6000).toStdString();
  EXPECT_EQ(exitCode, 0) << output.right(3000).toStdString();

  // "Got it" after the sign-in in a build that signs in by itself.
  const qsizetype gotIt = findStep(lines, 0, QStringLiteral("pressed Got it"));
  if (gotIt < 0) {
    ADD_FAILURE() << "\"Got it\" was never pressed\n" << seen;
    return;
  }
  if (kSignsInByItself) {
    const qsizetype signedIn = findStep(lines, 0, QStringLiteral("signed in before Got it"));
    EXPECT_GE(signedIn, 0);
    EXPECT_LT(signedIn, gotIt);
  }
  // One walk: home reads "Not connected", the orb connects and disconnects.
  const auto walkFrom = [&](qsizetype from) -> qsizetype {
    const qsizetype home = findStep(lines, from, QStringLiteral("location /home"));
    const qsizetype idle = findTexts(lines, home, QStringLiteral("Not connected"));
    const qsizetype connect = findStep(lines, idle, QStringLiteral("pressed connect"));
    const qsizetype connected =
        findTexts(lines, connect, QStringLiteral("Connected"), QStringLiteral("Not connected"));
    const qsizetype disconnect = findStep(lines, connected, QStringLiteral("pressed disconnect"));
    EXPECT_GE(home, 0);
    EXPECT_GT(idle, home);
    EXPECT_GT(connect, idle);
    EXPECT_GT(connected, connect);
    EXPECT_GT(disconnect, connected);
    return disconnect < 0 ? -1
                          : findTexts(lines, disconnect, QStringLiteral("Not connected"),
                                      QStringLiteral("Connected"));
  };
  const qsizetype firstEnd = walkFrom(gotIt);
  EXPECT_GT(firstEnd, gotIt);
  // Signed out from Account, and in again on the code card with Enter.
  const qsizetype signOut = findStep(lines, firstEnd, QStringLiteral("pressed sign out"));
  const qsizetype typed =
      findStep(lines, signOut, QStringLiteral("typed the code ") + QLatin1String(kHandSignInCode));
  const qsizetype enter = findStep(lines, typed, QStringLiteral("pressed Enter"));
  EXPECT_GT(signOut, firstEnd);
  EXPECT_GT(typed, signOut);
  EXPECT_GT(enter, typed);
  EXPECT_GT(walkFrom(enter), enter);
  EXPECT_GE(findStep(lines, enter, QStringLiteral("done again")), 0);
  // What the run showed, once, for whatever failed above.
  if (HasFailure()) std::cerr << seen << std::endl;
}

// The main job started a second time on the same state folder, after a first
// run that signed in, connected and quit while connected: the backend kept
// its key and sessions, so the client restores its stored session without a
// new activation, and the service, resuming its saved connection, trusts the
// bundle (signed by the backend's kept key).
TEST(HomeConnectProgramTest, ASecondStartRestoresTheSessionAndTheSavedConnectionStaysTrusted) {
  testing::MainJobWorld world("qm-home-again");
  ASSERT_FALSE(world.root().empty());
  QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString driverDir = world.path("driver");
  const QString driver = writeDriver(driverDir);
  ASSERT_FALSE(driver.isEmpty());
  // The first run needs one connect: on one server, with the whole budget
  // (a busy machine can outlast the automatic choice's slice per server).
  ASSERT_TRUE(
      testing::MainJobWorld::setDriverProperty(driver, "transportWalk", QStringLiteral("stable")));
  QFile options(driverDir + QStringLiteral("/HomeDriverOptions.qml"));
  ASSERT_TRUE(options.open(QIODevice::WriteOnly));
  options.write("import QtQuick\nItem { property bool stayConnected: true }\n");
  options.close();
  QProcessEnvironment env = world.driverEnvironment(driver);
  const QString firstOutput = world.path("client-first.out");
  ASSERT_TRUE(world.startClient(env, firstOutput));
  testing::awaitClientOutput(world, firstOutput, kWalkGuardMs, homeWalkEnded);
  const QString first = testing::MainJobWorld::fileText(firstOutput);
  ASSERT_TRUE(first.contains(QLatin1String("home-driver: step: done connected")))
      << first.right(6000).toStdString();
  EXPECT_TRUE(first.contains(QLatin1String("home-driver: step: chose stable")))
      << first.right(6000).toStdString();
  EXPECT_EQ(world.backendText().count(QLatin1String("request: POST /v1/client/auth/activate")), 1);
  world.endRun();

  // The second start, as the main job makes it: the backend, the install
  // steps and the service again, then the client on its own root view.
  startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();
  const QString clientLogFile = world.clientLogPath();
  const qsizetype firstLog = testing::MainJobWorld::fileText(clientLogFile).size();
  const QString secondOutput = world.path("client-second.out");
  ASSERT_TRUE(world.startClient(world.clientEnvironment(), secondOutput));
  const auto secondLog = [&] {
    return testing::MainJobWorld::fileText(clientLogFile).mid(firstLog);
  };
  // Until the session is restored, the client has read the host's resumed
  // connection (or its failure), and the backend has renewed the stored
  // session (or, refusing it, the development code signs in again).
  QDeadlineTimer guard(kWalkGuardMs);
  const QRegularExpression connectedOrFailed(
      QStringLiteral("\\[TUNNEL-STATE\\] .*(phase=connected|phase=error|phase=blocked)"));
  while (!guard.hasExpired() && world.clientRunning()) {
    const QString log = secondLog();
    if (log.contains(QStringLiteral("SessionController.build: session valid → authenticated")) &&
        log.contains(connectedOrFailed) &&
        (world.backendText().contains(QLatin1String("POST /v1/client/auth/refresh -> 200")) ||
         log.contains(QLatin1String("DevLogin: mode=activation")))) {
      break;
    }
    QThread::msleep(100);
  }
  const QString log = secondLog();
  const QString second = testing::MainJobWorld::fileText(secondOutput);
  const std::string service = world.service()->output();
  world.stopClient();
  const std::string seen = "client log (second start):\n" + log.right(6000).toStdString() +
                           "\nservice output (end):\n" +
                           service.substr(service.size() > 3000 ? service.size() - 3000 : 0);
  EXPECT_TRUE(
      log.contains(QStringLiteral("SessionController.build: session valid → authenticated")))
      << seen;
  EXPECT_EQ(world.backendText().count(QLatin1String("request: POST /v1/client/auth/activate")), 0)
      << world.backendText().toStdString();
  EXPECT_FALSE(log.contains(QLatin1String("DevLogin: mode=activation"))) << seen;
  for (const char* invalid : {"runtimeBundleInvalid", "runtime_bundle_invalid"}) {
    EXPECT_FALSE(log.contains(QLatin1String(invalid))) << invalid << "\n" << seen;
    EXPECT_FALSE(second.contains(QLatin1String(invalid))) << invalid;
    EXPECT_EQ(service.find(invalid), std::string::npos) << invalid << "\n" << seen;
  }
  EXPECT_TRUE(
      log.contains(QRegularExpression(QStringLiteral("\\[TUNNEL-STATE\\] .*phase=connected"))))
      << seen;
}

// Where the driver's texts first hold one that contains `part`, from `from`
// on; -1 when none does.
qsizetype findTextContaining(const std::vector<DriverLine>& lines, qsizetype from,
                             const QString& part) {
  if (from < 0) return -1;
  for (auto i = static_cast<std::size_t>(from); i < lines.size(); ++i) {
    if (lines[i].isStep) continue;
    for (const QString& text : lines[i].texts) {
      if (text.contains(part)) return static_cast<qsizetype>(i);
    }
  }
  return -1;
}

// The driver, written into `dir`, for a walk with the tunnel service stopped
// as `serviceWalk` says, its connects on one server: the whole budget, not
// the automatic choice's slice per attempt. Empty when it was not written.
QString stoppedServiceDriver(const QString& dir, const char* serviceWalk) {
  const QString driver = writeDriver(dir);
  if (driver.isEmpty() ||
      !testing::MainJobWorld::setDriverProperty(driver, "serviceWalk",
                                                QLatin1String(serviceWalk)) ||
      !testing::MainJobWorld::setDriverProperty(driver, "transportWalk",
                                                QStringLiteral("stable"))) {
    return {};
  }
  return driver;
}

// A watcher of the walk's output that stops the tunnel service, as an
// administrator stops it, once the driver says `step`; `stopped` gets the
// stop's exit code. `afterStop`, when given, runs next; its false ends the
// walk.
std::function<bool(const QString&)> stopTheServiceAt(testing::MainJobWorld& world,
                                                     const QString& step, int& stopped,
                                                     std::function<bool()> afterStop = {}) {
  return [&world, step, &stopped, afterStop = std::move(afterStop)](const QString& out) {
    if (stopped < 0 && out.contains(kDriver + QStringLiteral("step: ") + step)) {
      stopped = world.service()->stop();
      if (afterStop && !afterStop()) return false;
    }
    return true;
  };
}

// A walk of a stopped-service driver ran on its one server to its end.
void expectTheStableWalkEnded(const Walk& walk) {
  EXPECT_GE(findStep(walk.lines, 0, QStringLiteral("chose stable")), 0) << walk.seen;
  EXPECT_EQ(walk.exitCode, 0) << walk.output.right(3000).toStdString();
}

// The tunnel service stops while home reads "Not connected": the orb's
// connect shows the service notice with "Fix it", which starts the service
// through the service manager's "sc.exe start" (its stand-in runs the
// installed service's start verb) and retries; the retry connects.
TEST(HomeConnectProgramTest, AConnectWithTheServiceStoppedOffersFixItWhichStartsItAndConnects) {
  testing::MainJobWorld world("qm-home-stopped");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString driverDir = world.path("driver");
  const QString driver = stoppedServiceDriver(driverDir, "stopped");
  ASSERT_FALSE(driver.isEmpty());
  QProcessEnvironment env = world.driverEnvironment(driver);
  env.insert(QStringLiteral("QML_XHR_ALLOW_FILE_READ"), QStringLiteral("1"));
  int stopped = -1;
  // Once the service is stopped, the person connects.
  const auto pressConnect = [&driverDir] {
    QFile go(driverDir + QStringLiteral("/go"));
    return go.open(QIODevice::WriteOnly) && go.write("go\n") == 3;
  };
  const Walk walk =
      runWalk(world, env, kWalkGuardMs,
              stopTheServiceAt(world, QStringLiteral("ready to connect"), stopped, pressConnect));
  ASSERT_TRUE(walk.started);
  const auto& [started, exitCode, output, clientLog, service, lines, seen] = walk;
  expectTheStableWalkEnded(walk);
  EXPECT_EQ(stopped, 0) << seen;

  const qsizetype home = findStep(lines, 0, QStringLiteral("location /home"));
  const qsizetype connect = findStep(lines, home, QStringLiteral("pressed connect"));
  const qsizetype notice =
      findTextContaining(lines, connect, QStringLiteral("The VPN service isn’t running"));
  const qsizetype fix = findStep(lines, notice, QStringLiteral("pressed Fix it"));
  EXPECT_GE(home, 0) << seen;
  EXPECT_GT(connect, home) << seen;
  EXPECT_GT(notice, connect) << seen;
  EXPECT_GE(findTexts(lines, notice, QStringLiteral("Fix it")), notice) << seen;
  EXPECT_GT(fix, notice) << seen;
  EXPECT_GT(findTexts(lines, fix, QStringLiteral("Connected"), QStringLiteral("Not connected")),
            fix)
      << seen;
  // The connect met the stopped service's pipe; the fix started the service
  // once more, and the retry's connect reached it.
  EXPECT_TRUE(clientLog.contains(QRegularExpression(
      QStringLiteral("\\[TUNNEL-STATE\\] .*phase=error .*error=service_unavailable"))))
      << seen;
  EXPECT_EQ(serviceStarts(service), 2u) << seen;
  EXPECT_NE(service.find("\"event_name\":\"ConnectRequested\""), std::string::npos) << seen;
  if (HasFailure()) std::cerr << seen << std::endl;
}

// The tunnel service stops under a connected tunnel (an administrator's
// "stop"): the lost host is presented as the stopped service, so home offers
// "Fix it" instead of a diagnosis, and the fix starts the service and
// connects again.
TEST(HomeConnectProgramTest, TheServiceStoppedWhileConnectedOffersFixItWhichConnectsAgain) {
  testing::MainJobWorld world("qm-home-stopped-connected");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString driver = stoppedServiceDriver(world.path("driver"), "whileConnected");
  ASSERT_FALSE(driver.isEmpty());
  const QProcessEnvironment env = world.driverEnvironment(driver);
  int stopped = -1;
  const Walk walk =
      runWalk(world, env, kWalkGuardMs,
              stopTheServiceAt(world, QStringLiteral("connected, stop the service"), stopped));
  ASSERT_TRUE(walk.started);
  const auto& [started, exitCode, output, clientLog, service, lines, seen] = walk;
  expectTheStableWalkEnded(walk);
  EXPECT_EQ(stopped, 0) << seen;

  const qsizetype stop = findStep(lines, 0, QStringLiteral("connected, stop the service"));
  const qsizetype notice =
      findTextContaining(lines, stop, QStringLiteral("The VPN service isn’t running"));
  const qsizetype fix = findStep(lines, notice, QStringLiteral("pressed Fix it"));
  const qsizetype again = findStep(lines, fix, QStringLiteral("connected"));
  EXPECT_GE(stop, 0) << seen;
  EXPECT_GT(notice, stop) << seen;
  EXPECT_GT(fix, notice) << seen;
  EXPECT_GT(again, fix) << seen;
  EXPECT_GE(findStep(lines, again, QStringLiteral("done")), 0) << seen;
  // Started once by the install, once by the fix.
  EXPECT_EQ(serviceStarts(service), 2u) << seen;
  if (HasFailure()) std::cerr << seen << std::endl;
}

// The tunnel service stops while home reads "Not connected" and nothing is
// pressed (an administrator's "stop"): within seconds home names the stopped
// service and offers "Fix it"; started again from outside the client, home
// reads "Not connected" again, still without a press.
TEST(HomeConnectProgramTest, AServiceStoppedWhileIdleIsShownWithoutAPressAndSoIsItsReturn) {
  testing::MainJobWorld world("qm-home-stopped-idle");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString driver = stoppedServiceDriver(world.path("driver"), "whileIdle");
  ASSERT_FALSE(driver.isEmpty());
  const QProcessEnvironment env = world.driverEnvironment(driver);
  int stopped = -1;
  int started = -1;
  const Walk walk = runWalk(world, env, kWalkGuardMs, [&](const QString& out) {
    const QString step = kDriver + QStringLiteral("step: ");
    if (stopped < 0 && out.contains(step + QStringLiteral("ready, stop the service"))) {
      stopped = world.service()->stop();
    }
    if (started < 0 && out.contains(step + QStringLiteral("the stopped service is shown"))) {
      started = world.service()->start();
    }
    return true;
  });
  ASSERT_TRUE(walk.started);
  const auto& [walkStarted, exitCode, output, clientLog, service, lines, seen] = walk;
  expectTheStableWalkEnded(walk);
  EXPECT_EQ(stopped, 0) << seen;
  EXPECT_EQ(started, 0) << seen;

  const qsizetype ready = findStep(lines, 0, QStringLiteral("ready, stop the service"));
  const qsizetype notice =
      findTextContaining(lines, ready, QStringLiteral("The VPN service isn’t running"));
  const qsizetype shown = findStep(lines, notice, QStringLiteral("the stopped service is shown"));
  const qsizetype back = findStep(lines, shown, QStringLiteral("done, the service runs again"));
  EXPECT_GE(ready, 0) << seen;
  EXPECT_GT(notice, ready) << seen;
  EXPECT_GE(findTexts(lines, notice, QStringLiteral("Fix it")), notice) << seen;
  EXPECT_GT(shown, notice) << seen;
  EXPECT_GT(back, shown) << seen;
  for (auto i = static_cast<std::size_t>(std::max<qsizetype>(ready, 0)); i < lines.size(); ++i) {
    EXPECT_FALSE(lines[i].isStep && lines[i].step.startsWith(QLatin1String("pressed"))) << seen;
  }
  // Shown as the stopped service, with its code, and read again until the
  // service answered (the read's reply, or the event the reopened pipe
  // brought first).
  EXPECT_TRUE(clientLog.contains(QRegularExpression(
      QStringLiteral("\\[TUNNEL-STATE\\] .*source=host_unavailable previous=idle phase=error "
                     ".*error=service_unavailable"))))
      << seen;
  EXPECT_TRUE(clientLog.contains(QRegularExpression(
      QStringLiteral("\\[TUNNEL-STATE\\] .*source=(lost_host_reread|host_event_stream) "
                     "previous=error phase=idle"))))
      << seen;
  // Started once by the install, once by the test.
  EXPECT_EQ(serviceStarts(service), 2u) << seen;
  if (HasFailure()) std::cerr << seen << std::endl;
}

// A person without a plan: with the backend on its never-subscribed account
// (the development sign-in lands on the active one, so the walk signs out
// and in again with that account's code), home offers "Try it free"; the
// trial starts, home says so, and the tunnel connects by itself.
TEST(HomeConnectProgramTest, TryItFreeStartsTheTrialAndTheTunnelConnects) {
  testing::MainJobWorld world("qm-home-trial");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService(
      {QStringLiteral("--account"), QStringLiteral("never_subscribed")});
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString neverSubscribedCode = QStringLiteral("QM-DEV0-0000-0000-0002");
  const QString driver = writeDriver(world.path("driver"), {}, neverSubscribedCode);
  ASSERT_FALSE(driver.isEmpty());
  ASSERT_TRUE(testing::MainJobWorld::setDriverProperty(driver, "trialWalk", QStringLiteral("yes")));
  QProcessEnvironment env = world.driverEnvironment(driver);
  const Walk walk = runWalk(world, env, 2 * kWalkGuardMs);
  ASSERT_TRUE(walk.started);
  const auto& [started, exitCode, output, clientLog, service, lines, seen] = walk;
  const QString requests = world.backendText();
  EXPECT_EQ(exitCode, 0) << output.right(3000).toStdString();

  // Signed in again on the never-subscribed account.
  const qsizetype signOut = findStep(lines, 0, QStringLiteral("pressed sign out"));
  const qsizetype typed =
      findStep(lines, signOut, QStringLiteral("typed the code ") + neverSubscribedCode);
  const qsizetype enter = findStep(lines, typed, QStringLiteral("pressed Enter"));
  EXPECT_GE(signOut, 0) << seen;
  EXPECT_GT(typed, signOut) << seen;
  EXPECT_GT(enter, typed) << seen;
  // "Try it free", the trial's message, and a connection with no press.
  const qsizetype trial = findStep(lines, enter, QStringLiteral("pressed Try it free"));
  const qsizetype on =
      findTexts(lines, trial, QStringLiteral("Your trial is on — you can connect now"));
  const qsizetype connected = findStep(lines, trial, QStringLiteral("connected after the trial"));
  EXPECT_GT(trial, enter) << seen;
  EXPECT_GT(on, trial) << seen;
  EXPECT_GT(connected, trial) << seen;
  EXPECT_LT(findStep(lines, trial, QStringLiteral("pressed connect")), 0) << seen;
  EXPECT_GT(findStep(lines, connected, QStringLiteral("done again")), connected) << seen;
  EXPECT_EQ(requests.count(QLatin1String("request: POST /v1/client/trial/activate -> 200")), 1)
      << seen;
  EXPECT_TRUE(clientLog.contains(
      QRegularExpression(QStringLiteral("\\[TUNNEL-STATE\\] .*phase=connected"))))
      << seen;
  if (HasFailure()) std::cerr << seen << std::endl;
}

// The tunnel service installed but stopped before the client starts (as
// when it failed to start with the machine): home opens on the service
// notice and "Fix it", not on a failed connect with a disconnect to offer;
// the fix starts the service through "sc.exe start", and its retry, made on
// the running service's state, connects without a press of the orb.
TEST(HomeConnectProgramTest, AServiceStoppedBeforeTheStartIsNoticedAndFixItStartsItAndConnects) {
  testing::MainJobWorld world("qm-home-stopped-start");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();
  ASSERT_EQ(world.service()->stop(), 0);

  const QString driver = stoppedServiceDriver(world.path("driver"), "atStart");
  ASSERT_FALSE(driver.isEmpty());
  const QProcessEnvironment env = world.driverEnvironment(driver);
  const Walk walk = runWalk(world, env, kWalkGuardMs);
  ASSERT_TRUE(walk.started);
  const auto& [started, exitCode, output, clientLog, service, lines, seen] = walk;
  expectTheStableWalkEnded(walk);

  const qsizetype home = findStep(lines, 0, QStringLiteral("location /home"));
  const qsizetype notice =
      findTextContaining(lines, home, QStringLiteral("The VPN service isn’t running"));
  const qsizetype fix = findStep(lines, notice, QStringLiteral("pressed Fix it"));
  const qsizetype connected = findStep(lines, fix, QStringLiteral("connected"));
  EXPECT_GE(home, 0) << seen;
  EXPECT_GT(notice, home) << seen;
  EXPECT_GE(findTexts(lines, notice, QStringLiteral("Fix it")), notice) << seen;
  // Nothing was connected: no connect failure and no disconnect is offered.
  EXPECT_LT(findTexts(lines, home, QStringLiteral("Couldn’t connect")), 0) << seen;
  EXPECT_GT(fix, notice) << seen;
  EXPECT_GT(connected, fix) << seen;
  EXPECT_LT(findStep(lines, home, QStringLiteral("pressed connect")), 0) << seen;
  EXPECT_GE(findStep(lines, connected, QStringLiteral("done")), 0) << seen;
  // Started once by the install, once by the fix.
  EXPECT_EQ(serviceStarts(service), 2u) << seen;
  if (HasFailure()) std::cerr << seen << std::endl;
}

// The processes that carry `variable` in their environment.
QList<qint64> processesWith(const QByteArray& variable) {
  QList<qint64> found;
  for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool ok = false;
    const qint64 pid = name.toLongLong(&ok);
    if (!ok) continue;
    QFile environ(QStringLiteral("/proc/%1/environ").arg(name));
    if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(variable)) {
      found << pid;
    }
  }
  return found;
}

// A client that does not end on TERM is killed, and its session bus and
// keyring go with it: a failed walk leaves nothing running.
TEST(HomeConnectProgramTest, AClientThatIgnoresTermLeavesNothingRunning) {
  testing::MainJobWorld world("qm-home-stop");
  ASSERT_FALSE(world.root().empty());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(
      world.startClient(env, world.path("client.out"), QStringLiteral("/bin/sh"),
                        {QStringLiteral("-c"), QStringLiteral("trap '' TERM; exec sleep 600")}));
  QDeadlineTimer started(testing::MainJobWorld::kGuardMs);
  while (!started.hasExpired() && !QFile::exists(world.path("keyring/runtime/program.pid"))) {
    QThread::msleep(20);
  }
  ASSERT_TRUE(QFile::exists(world.path("keyring/runtime/program.pid")));
  const QByteArray runtime =
      "XDG_RUNTIME_DIR=" + QFile::encodeName(QDir(world.path("keyring")).canonicalPath()) +
      "/runtime";
  ASSERT_FALSE(processesWith(runtime).isEmpty());

  world.stopClient(500);
  QDeadlineTimer gone(15000);
  while (!gone.hasExpired() && !processesWith(runtime).isEmpty()) QThread::msleep(50);
  EXPECT_TRUE(processesWith(runtime).isEmpty()) << processesWith(runtime).size();
  // Looking through the machine's processes is silent: a process that ends
  // meanwhile, or that this user may not read, is no error to print.
  const QString output = testing::MainJobWorld::fileText(world.path("client.out"));
  EXPECT_FALSE(output.contains(QLatin1String("/environ"))) << output.left(2000).toStdString();
}

}  // namespace
}  // namespace qm::host
