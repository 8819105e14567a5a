/*
 * Checks the JSON evidence a smoke run leaves behind: its exact layout, its rewriting on disk
 * after each recorded event, and the way the file is put in place. Events are recorded through
 * NativeSmokeResultFile and read back from disk or from its in-memory document, with timestamps
 * from a virtual clock. A lane set on the file marks the events that follow until it is cleared,
 * and a status has to be set before the event whose write should carry it. The last test plants a
 * link or a FIFO at the temporary name to show that neither is written through.
 */
#include "client/app/features/vpn/application/native_smoke_result_file.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "client/app/features/vpn/application/native_release_smoke_checks.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::vpn {
namespace {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// Returns a value, so it cannot use ASSERT; if the file does not open, parsing the empty text
// throws and ends the test. The ordered type keeps the keys as written, which lets a dump be
// compared as text.
nlohmann::ordered_json readJson(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return nlohmann::ordered_json::parse(file.readAll().toStdString());
}

// Sets more than the stable file may show: the server id has to appear hashed and the byte counter
// not at all. The connection start equals the virtual clock's starting instant, so both print the
// same timestamp.
TunnelSnapshot connectedSnapshot() {
  return TunnelSnapshot(
      TunnelSnapshot::Fields{.phase = TunnelPhase::connected,
                             .protocol = QStringLiteral("xray.reality"),
                             .serverId = QStringLiteral("de-berlin-7"),
                             .selectedProtocol = QStringLiteral("xray.reality"),
                             .routingMode = QStringLiteral("smart_tunnel"),
                             .connectedSince = UtcMicros{std::chrono::seconds{1'700'000'000}},
                             .bytesUp = 10,
                             .killSwitchArmed = true,
                             .rawLastErrorCode = QStringLiteral("dns_mismatch")});
}

TEST(NativeSmokeResultFileTest, StableFileIsRewrittenWholeAfterEveryEvent) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  VirtualScheduler clock;
  NativeSmokeResultFile file(NativeSmokeRunner::stable, clock);
  // Neither "out" nor "nested" exists yet, so the missing folders have to be created on the way.
  file.open(root.filePath(QStringLiteral("out/nested")));
  file.record(QStringLiteral("started"));
  auto document = readJson(file.path());
  // Comparing the whole dump pins key order as well as values. The status reads "running" until it
  // is set, and an event without lane, snapshot or data has no keys for them.
  EXPECT_EQ(document.dump(),
            R"({"schema":"quellmark.native.stable_smoke.v1","platform":"windows",)"
            R"("transport_mode":"stable","routing_modes":["full_tunnel","smart_tunnel"],)"
            R"("handshake_proof":false,"traffic_counter_proof":false,"status":"running",)"
            R"("events":[{"timestamp":"2023-11-14T22:13:20.000Z","event":"started"}]})");

  // Applies to the events recorded from now on, so the earlier "started" stays without a lane.
  file.setLane(runtime::RoutingMode::smartTunnel);
  file.record(QStringLiteral("connected"), connectedSnapshot(),
              nlohmann::ordered_json{{"https_status", 200}});
  // Set before the last event, so the write made by that event carries the final status.
  file.setStatus(QStringLiteral("pass"));
  file.setLane(std::nullopt);
  file.record(QStringLiteral("finished"));
  document = readJson(file.path());
  EXPECT_EQ(document["status"], "pass");
  // Stops here on a wrong count, since the lines below index into the array.
  ASSERT_EQ(document["events"].size(), 3u);
  const auto& connected = document["events"][1];
  EXPECT_EQ(connected["routing_mode"], "smart_tunnel");
  EXPECT_EQ(connected["data"]["https_status"], 200);
  // The stable form leaves out the handshake and the byte counters and names the server by its
  // digest.
  EXPECT_EQ(connected["native_snapshot"].dump(),
            R"({"phase":"connected","protocol":"xray.reality","selected_protocol":"xray.reality",)"
            R"("routing_mode":"smart_tunnel","connected_since":"2023-11-14T22:13:20.000Z",)"
            R"("kill_switch_armed":true,"raw_last_error_code":"dns_mismatch",)"
            R"("server_identity_sha256":")" +
                nativeSmokeEgressDigest(QStringLiteral("de-berlin-7")).toStdString() + R"("})");
  EXPECT_FALSE(document["events"][2].contains("routing_mode"));
  // The server id itself never reaches the file, and nothing is left beside it.
  QFile raw(file.path());
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  const QByteArray bytes = raw.readAll();
  // Searches the raw bytes, not the parsed fields, so the id would be found under whatever key it
  // appeared.
  EXPECT_FALSE(bytes.contains("de-berlin-7"));
  EXPECT_TRUE(bytes.startsWith("{\n  \"schema\""));
  EXPECT_FALSE(QFile::exists(file.path() + QStringLiteral(".tmp")));
}

TEST(NativeSmokeResultFileTest, AwgEvidenceAndExitCodes) {
  // Unlike the stable form, this one writes an unset handshake as null and shows both counters,
  // with the unset one as 0. It holds no server identity, not even a digest.
  const auto evidence = nativeAwgSmokeSnapshotEvidence(connectedSnapshot());
  EXPECT_EQ(evidence.dump(),
            R"({"phase":"connected","protocol":"xray.reality","selected_protocol":"xray.reality",)"
            R"("routing_mode":"smart_tunnel","connected_since":"2023-11-14T22:13:20.000Z",)"
            R"("last_handshake_at":null,"kill_switch_armed":true,"bytes_up":10,"bytes_down":0})");
  VirtualScheduler clock;
  NativeSmokeResultFile file(NativeSmokeRunner::awg, clock);
  // Without a folder the events are kept but nothing is written.
  file.record(QStringLiteral("started"));
  EXPECT_EQ(file.document()["routing_mode"], "full_tunnel");
  EXPECT_EQ(file.document()["events"].size(), 1u);
  EXPECT_EQ(nativeSmokeExitCode(QStringLiteral("pass")), 0);
  EXPECT_EQ(nativeSmokeExitCode(QStringLiteral("fail")), 1);
  // A run that stops while still "running" has proved nothing, so it exits like a failure.
  EXPECT_EQ(nativeSmokeExitCode(QStringLiteral("running")), 1);
  EXPECT_TRUE(defaultNativeSmokeDirectory(NativeSmokeRunner::awg)
                  .value_or(QString())
                  .endsWith(QStringLiteral("/quellmark-native-awg-smoke")));
}

TEST(NativeSmokeResultFileTest, ALinkOrAFifoAtTheTemporaryNameIsReplacedNotWrittenThrough) {
  // The first pass plants a symbolic link, the second a FIFO; both have to end the same way.
  for (const bool fifo : {false, true}) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // The link's target. Its content shows afterwards whether the writer followed the link.
    const QString victim = root.filePath(QStringLiteral("victim.txt"));
    {
      QFile f(victim);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("PRECIOUS");
    }
    // Made by the test, because the planted entry must be there before the result file opens the
    // folder.
    ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("out")));
    const QByteArray planted =
        QFile::encodeName(root.filePath(QStringLiteral("out/latest.json.tmp")));
    if (fifo) {
      // Opening a FIFO for writing normally blocks until a reader comes, so a writer that used the
      // planted entry would hang here.
      ASSERT_EQ(::mkfifo(planted.constData(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), planted.constData()), 0);
    }
    VirtualScheduler clock;
    NativeSmokeResultFile file(NativeSmokeRunner::stable, clock);
    file.open(root.filePath(QStringLiteral("out")));
    file.record(QStringLiteral("started"));
    EXPECT_EQ(readJson(file.path())["events"][0]["event"], "started") << fifo;
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("PRECIOUS")) << fifo;
    // exists() follows links, and the target is still there, so a link left behind would be
    // noticed.
    EXPECT_FALSE(QFileInfo::exists(QString::fromLocal8Bit(planted))) << fifo;
  }
}

}  // namespace
}  // namespace qm::client::vpn
