// The subscription refresh on the real programs: the development backend,
// and a probe that signs in through the session controller and checks the
// subscription with its vault on a private keyring, from an empty temporary
// root.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "client/host/tests/keyring_session.hpp"

namespace qm::client::subscription {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kGuardMs = 60000;

// A program's complete output lines, read as they come.
class Lines {
 public:
  explicit Lines(QProcess& process) : process_(process) {}
  // Reads until a line begins with `prefix` (or the program ends, or the
  // guard runs out); all complete lines so far.
  QStringList until(const QString& prefix, int guardMs = kGuardMs) {
    QDeadlineTimer guard(guardMs);
    while (!guard.hasExpired()) {
      process_.waitForReadyRead(50);
      buffer_ += process_.readAllStandardOutput();
      while (true) {
        const auto end = buffer_.indexOf('\n');
        if (end < 0) break;
        lines_ << QString::fromUtf8(buffer_.left(end));
        buffer_.remove(0, end + 1);
      }
      if (!starting(prefix).isEmpty()) return lines_;
      if (process_.state() == QProcess::NotRunning && process_.bytesAvailable() == 0) break;
    }
    return lines_;
  }
  QStringList starting(const QString& prefix) const {
    QStringList found;
    for (const QString& line : lines_) {
      if (line.startsWith(prefix)) found << line.mid(prefix.size());
    }
    return found;
  }

 private:
  QProcess& process_;
  QByteArray buffer_;
  QStringList lines_;
};

TEST(SubscriptionProgram, RefreshesThenServesTheCacheThenFallsBackWithoutTheBackend) {
  // A short name: the keyring's socket lives below it and must stay within
  // the system's limit for socket paths.
  const QTemporaryDir root(QDir::tempPath() + QStringLiteral("/qm-sub-XXXXXX"));
  ASSERT_TRUE(root.isValid());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("TMP"), root.path());
  env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
  // No bus, keyring or desktop of the person running the tests.
  for (const char* key : {"TEMP", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                          "XDG_CACHE_HOME", "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                          "WAYLAND_DISPLAY", "QUELLMARK_KEYRING_PASSWORD"}) {
    env.remove(QString::fromLatin1(key));
  }

  QProcess backend;
  backend.setWorkingDirectory(root.path());
  backend.setProcessEnvironment(env);
  backend.setProgram(QStringLiteral(QM_DEV_BACKEND_PROGRAM));
  backend.setArguments({QStringLiteral("--port"), QStringLiteral("0")});
  backend.start();
  ASSERT_TRUE(backend.waitForStarted(kGuardMs));
  Lines backendLines(backend);
  backendLines.until(QStringLiteral("base_url: "));
  const auto base = backendLines.starting(QStringLiteral("base_url: "));
  ASSERT_EQ(base.size(), 1);

  const QString go = root.filePath(QStringLiteral("go"));
  host::testing::KeyringSession keyring(root.filePath(QStringLiteral("keyring")));
  QProcess probe;
  keyring.prepare(probe, env, QStringLiteral(QM_SUBSCRIPTION_PROBE), {base[0], go});
  probe.start();
  ASSERT_TRUE(probe.waitForStarted(kGuardMs));
  Lines probeLines(probe);
  probeLines.until(QStringLiteral("waiting"));
  ASSERT_TRUE(probeLines.starting(QStringLiteral("error")).isEmpty())
      << probeLines.starting(QStringLiteral("error")).join(u'\n').toStdString();
  const auto caches = probeLines.starting(QStringLiteral("cache "));
  auto statuses = probeLines.starting(QStringLiteral("status "));
  ASSERT_EQ(caches.size(), 2);
  ASSERT_EQ(statuses.size(), 2);

  // The sign-in stored the record; the check 901 s later replaced it.
  const Json signedIn = Json::parse(caches[0].toStdString());
  const Json refreshed = Json::parse(caches[1].toStdString());
  EXPECT_EQ(refreshed["cache_session_id"], signedIn["cache_session_id"]);
  EXPECT_NE(refreshed["fetched_at"], signedIn["fetched_at"]);
  EXPECT_EQ(refreshed["snapshot"].size(), 19u);
  EXPECT_EQ(refreshed["snapshot"]["status"], "active");
  EXPECT_EQ(refreshed["snapshot"]["can_connect"], true);
  const Json first = Json::parse(statuses[0].toStdString());
  EXPECT_EQ(first["outcome"], "refreshed");
  EXPECT_EQ(first["source"], "home_visible");
  EXPECT_EQ(Json::parse(statuses[1].toStdString())["outcome"], "cachedFresh");

  // One account request for the sign-in, one for the refresh, none for the
  // check answered from the cache.
  backendLines.until(QStringLiteral("\x01"), 500);
  EXPECT_EQ(backendLines.starting(QStringLiteral("request: GET /v1/client/me ")).size(), 2)
      << backendLines.starting(QStringLiteral("request: ")).join(u'\n').toStdString();

  backend.kill();
  ASSERT_TRUE(backend.waitForFinished(kGuardMs));
  QFile marker(go);
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  marker.close();
  ASSERT_TRUE(probe.waitForFinished(kGuardMs));
  probeLines.until(QStringLiteral("\x01"));
  statuses = probeLines.starting(QStringLiteral("status "));
  ASSERT_EQ(statuses.size(), 3) << probeLines.starting(QString()).join(u'\n').toStdString();
  const Json stale = Json::parse(statuses[2].toStdString());
  EXPECT_EQ(stale["outcome"], "cachedStale");
  EXPECT_EQ(stale["is_stale"], true);
  EXPECT_EQ(stale["source"], "plan_changed");
  EXPECT_EQ(probe.exitCode(), 0);
}

}  // namespace
}  // namespace qm::client::subscription
