// The diagnostics page of the installed client against the development
// backend and the tunnel service, on an empty temporary root in the main
// job's world: signed in, a driver root view opens the page from the
// Settings tab, collects a report, sends it and deletes it from the server,
// as a person would. The archive on disk, the backend's requests and a
// second delete of our own show what each step did.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

#include <iostream>
#include <optional>

#include "client/host/tests/driver_walk.hpp"
#include "client/host/tests/main_job_world.hpp"

namespace qm::host {
namespace {

// The build supplies this value, and the test only hands it on to startClientOnDriver; no check
// below branches on it.
constexpr bool kSignsInByItself = QM_CLIENT_SIGNS_IN_BY_ITSELF;
// Upper bound of four minutes for the whole walk. The wait ends sooner when the driver prints that
// it is done or stopped, or when the client exits.
constexpr int kWalkGuardMs = 240000;
constexpr char kUnzip[] = "/usr/bin/unzip";

// The exit code stays -1 when unzip did not start, ran out of time or crashed, so a plain
// comparison with 0 catches those cases too.
struct UnzipRun {
  int exitCode = -1;
  QByteArray out;
};

// Runs unzip to its end and keeps its exit code and standard output. waitForFinished also answers
// false for a program that never started, so both cases return the untouched default result.
UnzipRun unzip(const QStringList& arguments) {
  QProcess process;
  process.start(QString::fromLatin1(kUnzip), arguments);
  UnzipRun run;
  if (!process.waitForFinished(testing::MainJobWorld::kGuardMs)) return run;
  // QProcess gives a meaningful exit code only after a normal exit, so a crash is mapped to -1
  // here.
  run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = process.readAllStandardOutput();
  return run;
}

// The backend's log lines "request: <method> <path…> -> <status>".
QStringList requestLines(const QString& backend, const QString& method, const QString& path) {
  QStringList found;
  const QString wanted = QStringLiteral("request: %1 %2").arg(method, path);
  // The path is matched as a prefix, so a search for a folder path ending in a slash finds the
  // requests for the items below it.
  for (const QString& line : backend.split(QLatin1Char('\n'))) {
    const qsizetype at = line.indexOf(wanted);
    // Whatever the log puts before "request:" is cut off, so callers can anchor a pattern at the
    // start of the line.
    if (at >= 0) found << line.mid(at);
  }
  return found;
}

// The status of a DELETE of our own at the development backend, sent from
// inside the test's network by curl (the bearer token through its standard
// input, not its command line); 0 when curl could not ask.
int deleteStatus(const testing::MainJobWorld& world, const QString& path, const QString& token) {
  QProcess curl;
  curl.setProgram(QStringLiteral("/usr/bin/curl"));
  // With the body discarded and -w printing the code, standard output holds nothing but the status
  // number. "-K -" makes curl read further options from its standard input.
  curl.setArguments({QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                     QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("-K"),
                     QStringLiteral("-"), QStringLiteral("-X"), QStringLiteral("DELETE"),
                     QStringLiteral("http://127.0.0.1:18480") + path});
  // Must come before start(), while the process can still be set up.
  world.enterBackendNetwork(curl);
  curl.start();
  if (!curl.waitForStarted(testing::MainJobWorld::kGuardMs)) return 0;
  // This is a line in curl's config file syntax, which is why the header value stands in quotes.
  curl.write("header = \"Authorization: Bearer " + token.toLatin1() + "\"\n");
  // curl reads its config up to the end of input; left open, the channel would keep it waiting
  // until the guard ran out.
  curl.closeWriteChannel();
  if (!curl.waitForFinished(testing::MainJobWorld::kGuardMs)) return 0;
  // curl prints 000 when it got no HTTP response, which turns into the same 0 as the early
  // returns.
  return curl.readAllStandardOutput().trimmed().toInt();
}

std::optional<QString> probeVault(testing::MainJobWorld& world, const QString& key) {
  return world.readVault(QStringLiteral(QM_VAULT_PROBE), key);
}

// The world lives until the end of the test because the backend must still answer the second
// delete. ASSERT guards what later steps build on, such as the archive or the captured path;
// EXPECT lets the run go on and gather more failures.
TEST(DiagnosticsProgramTest, AReportIsCollectedSentAndDeletedFromTheServer) {
  testing::MainJobWorld world("qm-diagnostics-prog");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  const QString outputFile = world.path("client.out");
  ASSERT_TRUE(world.startClientOnDriver(QStringLiteral(QM_DIAGNOSTICS_DRIVER), kSignsInByItself,
                                        outputFile));
  const QString clientLogPath = world.clientLogPath();

  // Static storage lets the captureless lambda below use it. The trailing space belongs to the
  // prefix, since "step: " follows it directly.
  static const QLatin1String kDriver("diagnostics-driver: ");
  // The wait does not say why it ended: a finished walk, a client that exited and an expired guard
  // all continue here, and the steps checked below tell them apart.
  testing::awaitClientOutput(world, outputFile, kWalkGuardMs,
                             [](const QString& out) { return testing::walkEnded(out, kDriver); });
  // The client is stopped before its output and log are read, so both texts are final.
  const int exitCode = world.stopClient();
  const QString output = testing::MainJobWorld::fileText(outputFile);
  const QString clientLog = testing::MainJobWorld::fileText(clientLogPath);
  const QString backend = world.backendText();

  const testing::DriverReport report = testing::driverReport(output, kDriver);
  const QStringList& steps = report.steps;
  QStringList diagnosticsLines;
  for (const QString& raw : output.split(QLatin1Char('\n'))) {
    if (raw.contains(QLatin1String("[DIAGNOSTICS]"))) diagnosticsLines << raw;
  }
  // Built once for all failure messages, with the logs cut to their ends.
  const std::string seen = report.summary() + "\nthe client's diagnostics lines:\n" +
                           diagnosticsLines.join(QLatin1Char('\n')).toStdString() +
                           "\nclient log (end):\n" + clientLog.right(6000).toStdString() +
                           "\nbackend (end):\n" + backend.right(4000).toStdString();
  EXPECT_EQ(exitCode, 0) << output.right(3000).toStdString();
  ASSERT_TRUE(steps.contains(QStringLiteral("collected"))) << seen;

  // The archive: wherever the client's temporary folder put it, one of it.
  QStringList archives;
  // The Hidden filter also lets the search descend into hidden folders, where a client's temporary
  // folder may lie.
  QDirIterator it(QString::fromStdString(world.root().native()),
                  {QStringLiteral("quellmark-diagnostics.zip")}, QDir::Files | QDir::Hidden,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) archives << it.next();
  // With no match first() would have nothing to return, and with several it would be unclear which
  // one the client sent.
  ASSERT_EQ(archives.size(), 1) << archives.join(QLatin1Char(' ')).toStdString() << seen;
  const QString archive = archives.first();

  // -t reads each entry and checks its CRC, so a damaged archive fails before its contents are
  // looked at.
  EXPECT_EQ(unzip({QStringLiteral("-tq"), archive}).exitCode, 0);
  const UnzipRun listing = unzip({QStringLiteral("-Z1"), archive});
  ASSERT_EQ(listing.exitCode, 0);
  // The lists are compared in order, so the entries' sequence in the archive is checked as well as
  // their names.
  EXPECT_EQ(QString::fromUtf8(listing.out).trimmed().split(QLatin1Char('\n')),
            (QStringList{QStringLiteral("quellmark-diagnostics.json"),
                         QStringLiteral("quellmark-support-packet.json"),
                         QStringLiteral("manifest.json")}));
  const UnzipRun verbose = unzip({QStringLiteral("-v"), archive});
  ASSERT_EQ(verbose.exitCode, 0);
  // One " Stored " in the method column per entry means that all three are kept uncompressed.
  EXPECT_EQ(QString::fromUtf8(verbose.out).count(QLatin1String(" Stored ")), 3)
      << verbose.out.toStdString();

  QList<QByteArray> entries;
  // The checks below use these positions: index 0 is the report, 1 the support packet, 2 the
  // manifest.
  for (const char* name :
       {"quellmark-diagnostics.json", "quellmark-support-packet.json", "manifest.json"}) {
    // -p writes the bare contents without file names, so the bytes can be hashed as they are.
    const UnzipRun entry = unzip({QStringLiteral("-p"), archive, QString::fromLatin1(name)});
    ASSERT_EQ(entry.exitCode, 0) << name;
    entries << entry.out;
  }
  // Text that is not a JSON object becomes an empty one, which then fails the tag and attachment
  // checks.
  const QJsonObject packet = QJsonDocument::fromJson(entries[1]).object();
  static const QRegularExpression tag(QStringLiteral("^QM-CONNECTION-[0-9A-F]{12}$"));
  EXPECT_TRUE(tag.match(packet.value(QLatin1String("support_tag")).toString()).hasMatch())
      << entries[1].toStdString();
  const QJsonArray attachments = packet.value(QLatin1String("attachments")).toArray();
  ASSERT_FALSE(attachments.isEmpty()) << entries[1].toStdString();
  // toHex gives lower-case digits, so the packet must spell its hash that way. The match ties the
  // packet to the report in the same archive.
  EXPECT_EQ(attachments.first().toObject().value(QLatin1String("sha256")).toString(),
            QString::fromLatin1(
                QCryptographicHash::hash(entries[0], QCryptographicHash::Sha256).toHex()));

  // Sent: one upload with its file part accepted; deleted: the backend
  // deleted it, and a second delete finds nothing.
  EXPECT_TRUE(steps.contains(QStringLiteral("uploaded"))) << seen;
  EXPECT_TRUE(steps.contains(QStringLiteral("deleted"))) << seen;
  const QStringList uploads = requestLines(
      backend, QStringLiteral("POST"), QStringLiteral("/v1/client/diagnostics/support-bundles"));
  ASSERT_EQ(uploads.size(), 1) << seen;
  // Accepts any status that begins with 2.
  EXPECT_TRUE(uploads.first().contains(QLatin1String("-> 2"))) << uploads.first().toStdString();
  const QStringList deletes = requestLines(
      backend, QStringLiteral("DELETE"), QStringLiteral("/v1/client/diagnostics/support-bundles/"));
  ASSERT_EQ(deletes.size(), 1) << seen;
  // For "request: DELETE /v1/client/diagnostics/support-bundles/abc -> 204" the group captures the
  // path up to and including "abc", which the second delete reuses.
  static const QRegularExpression deleted(
      QStringLiteral(R"(^request: DELETE (/v1/client/diagnostics/support-bundles/\S+) -> 2)"));
  const auto match = deleted.match(deletes.first());
  ASSERT_TRUE(match.hasMatch()) << deletes.first().toStdString();

  const auto accessToken = probeVault(world, QStringLiteral("qm_access_token"));
  const auto refreshToken = probeVault(world, QStringLiteral("qm_refresh_token"));
  const auto sessionId = probeVault(world, QStringLiteral("qm_session_id"));
  // Emptiness matters for the search below: an empty string is contained in any entry and would be
  // reported as found.
  ASSERT_TRUE(accessToken && !accessToken->isEmpty());
  ASSERT_TRUE(refreshToken && !refreshToken->isEmpty());
  ASSERT_TRUE(sessionId && !sessionId->isEmpty());
  // Only 404 passes; a refused token or the 0 of a curl that could not ask fails.
  EXPECT_EQ(deleteStatus(world, match.captured(1), *accessToken), 404);

  // Nothing of the person's secrets or folders in the archive.
  const QString home = world.clientEnvironment().value(QStringLiteral("HOME"));
  // The folder's bare name is searched for, so a path into the root is found however its beginning
  // is written.
  const QString rootName = QFileInfo(QString::fromStdString(world.root().native())).fileName();
  for (int i = 0; i < entries.size(); ++i) {
    for (const QString& secret : {*accessToken, *refreshToken, *sessionId, home, rootName}) {
      EXPECT_FALSE(entries[i].contains(secret.toUtf8()))
          << "entry " << i << " holds " << secret.toStdString();
    }
  }
  // Reached only when no ASSERT ended the test earlier; it gives the context once for the EXPECT
  // failures that did not print it.
  if (HasFailure()) std::cerr << seen << std::endl;
}

}  // namespace
}  // namespace qm::host
