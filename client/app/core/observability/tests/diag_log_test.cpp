#include "client/app/core/observability/diag_log.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "client/core/scheduler.hpp"

namespace qm::client::bootstrap {
namespace {

using namespace std::chrono_literals;

TEST(DiagRedactionTest, EachEdgeCaseOfTheTwoStages) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {" \t\r\n ", ""},
      {"left\nright\tend", "leftrightend"},
      {"GET /x?token=abc&code=def&key=ghi#frag more",
       "GET /x?token=<redacted>&code=<redacted>&key=[redacted] more"},
      {"Authorization: Bearer abc.def-ghi", "Authorization: <redacted> <redacted>"},
      {R"({"access_token":"abc123"})", R"({"access_token":<redacted>]"})"},
      {"password=hunter2 ok", "password=<redacted>] ok"},
      {"link vless://uuid@host:443?x=1#name tail", "link vless://[redacted] tail"},
      {"a VMESS://abc\"b", "a VMESS://[redacted]\"b"},
      {"t trojan://p@h:1 ss://abc<x>", "t trojan://[redacted] ss://[redacted]<x>"},
      {"session_id=abc cookie: xyz", "session_id=<redacted> cookie: <redacted>"},
      {"refresh-token=r1, x", "refresh-token=<redacted>], x"},
      {R"(cfg {"continuity":{"source":"s","digest":"d"}} done)",
       R"(cfg {"continuity":"[REDACTED]"} done)"},
      {"emoji \xF0\x9F\x98\x80\x7F ok", "emoji \xF0\x9F\x98\x80 ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeDiagnosticMessage(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
  }
  EXPECT_EQ(sanitizeDiagnosticMessage(QString(1100, QLatin1Char('x'))),
            QString(1024, QLatin1Char('x')));
  // A message of 4 MiB is redacted and cut without trouble.
  QString huge = QStringLiteral("token=") + QString(4 * 1024 * 1024, QLatin1Char('a'));
  huge += QStringLiteral(" Bearer tail");
  const QString cut = sanitizeDiagnosticMessage(huge);
  EXPECT_EQ(cut.size(), 1024);
  EXPECT_TRUE(cut.startsWith(QStringLiteral("token=a")));
}

// A log on virtual time, a fixed clock and captured sinks, writing into its own folder.
struct Fixture {
  QTemporaryDir dir;
  VirtualScheduler scheduler;
  std::vector<QString> console;
  std::vector<QString> developer;
  DiagLog log;

  explicit Fixture(std::optional<QStringList> candidates = std::nullopt)
      : log(DiagLogOptions{&scheduler, [] { return QTime(9, 5, 7); },
                           [this](const QString& l) { console.push_back(l); },
                           [this](const QString& m) { developer.push_back(m); },
                           candidates ? candidates : QStringList{dirPath()}}) {}
  QString dirPath() const { return dir.path() + QStringLiteral("/logs"); }
  QString file() const { return dirPath() + QStringLiteral("/qm_client.log"); }
  QByteArray contents(const QString& name) const {
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
};

TEST(DiagLogTest, WritesLinesInOrderAfterTheCallersTurn) {
  Fixture f;
  f.log.init();
  ASSERT_EQ(f.log.path(), f.file());
  f.log.log(QStringLiteral("Bootstrap: one"));
  f.log.log(QStringLiteral(" \t "));
  EXPECT_EQ(f.contents(f.file()), QByteArray("<missing>"));  // nothing in the caller's turn
  f.scheduler.flush();
  EXPECT_EQ(f.contents(f.file()),
            "[09:05:07] --- client diag log opened ---\n[09:05:07] Bootstrap: one\n[09:05:07] \n");
  EXPECT_EQ(f.console, (std::vector<QString>{QStringLiteral("[09:05:07] Bootstrap: one"),
                                             QStringLiteral("[09:05:07] ")}));
  EXPECT_EQ(f.developer, (std::vector<QString>{QStringLiteral("Bootstrap: one"), QString()}));
  EXPECT_FALSE(QFile::exists(f.dirPath() + QStringLiteral("/.qm_client_log_probe")));
  struct stat st {};
  ASSERT_EQ(::stat(f.file().toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DiagLogTest, FlushWritesWhatIsStillQueuedOnceAndInOrder) {
  Fixture f;
  f.log.init();
  f.log.log(QStringLiteral("one"));
  f.log.flush();  // the loop that would have run the appends has ended
  const QByteArray flushed = "[09:05:07] --- client diag log opened ---\n[09:05:07] one\n";
  EXPECT_EQ(f.contents(f.file()), flushed);
  f.log.log(QStringLiteral("two"));
  f.scheduler.flush();  // the appends queued before the flush find their lines gone
  EXPECT_EQ(f.contents(f.file()), flushed + "[09:05:07] two\n");
}

TEST(DiagLogTest, RotatesOnlyAFileLargerThanTwoMebibytes) {
  Fixture f;
  ASSERT_TRUE(QDir().mkpath(f.dirPath()));
  {
    QFile big(f.file());
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write(QByteArray(2'097'152, 'x'));
  }
  f.log.init();  // the opened marker takes it one line over
  f.scheduler.flush();
  EXPECT_FALSE(QFile::exists(f.file() + QStringLiteral(".1")));
  const auto before = QFileInfo(f.file()).size();
  EXPECT_GT(before, 2'097'152);
  f.log.log(QStringLiteral("next"));
  f.scheduler.flush();
  EXPECT_EQ(QFileInfo(f.file() + QStringLiteral(".1")).size(), before);
  EXPECT_EQ(f.contents(f.file()),
            "[09:05:07] --- client diag log rotated: exceeded 2097152 bytes ---\n"
            "[09:05:07] next\n");
}

TEST(DiagLogTest, AFailedAppendEndsFileLoggingForGood) {
  Fixture f;
  f.log.init();
  f.scheduler.flush();
  ASSERT_TRUE(QFile::remove(f.file()));
  ASSERT_TRUE(QDir().mkdir(f.file()));  // the log's name is now taken by a folder
  f.log.log(QStringLiteral("lost"));
  f.scheduler.flush();
  EXPECT_FALSE(f.log.path().has_value());
  ASSERT_TRUE(QDir().rmdir(f.file()));
  f.log.log(QStringLiteral("after"));
  f.scheduler.flush();
  EXPECT_FALSE(QFile::exists(f.file()));
  EXPECT_EQ(f.console.back(), QStringLiteral("[09:05:07] after"));  // the console goes on
}

TEST(DiagLogTest, AnUnwritableDirectoryLeavesOnlyTheConsole) {
  Fixture f(QStringList{QStringLiteral("/dev/null/logs")});
  f.log.init();
  EXPECT_FALSE(f.log.path().has_value());
  f.log.log(QStringLiteral("still printed"));
  f.scheduler.flush();
  EXPECT_EQ(f.console, std::vector<QString>{QStringLiteral("[09:05:07] still printed")});
}

TEST(DiagLogTest, TheTemporaryDirectoryComesFromTmpThenTempThenAPerUserFolder) {
  const QByteArray tmp = qgetenv("TMP");
  const QByteArray temp = qgetenv("TEMP");
  const bool hadTmp = qEnvironmentVariableIsSet("TMP");
  const bool hadTemp = qEnvironmentVariableIsSet("TEMP");
  qputenv("TMP", "/x/tmp");
  qputenv("TEMP", "/x/temp");
  EXPECT_EQ(userTemporaryDirectory(), QStringLiteral("/x/tmp"));
  qunsetenv("TMP");
  EXPECT_EQ(userTemporaryDirectory(), QStringLiteral("/x/temp"));
  qunsetenv("TEMP");
  const QByteArray perUser = "/tmp/quellmark-" + QByteArray::number(::geteuid());
  struct stat st {};
  const bool existed = ::lstat(perUser.constData(), &st) == 0;
  const auto own = userTemporaryDirectory();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, QString::fromLatin1(perUser));
  ASSERT_EQ(::lstat(own->toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The shared temporary folder keeps nothing of the test's making.
  if (!existed) ::rmdir(perUser.constData());
  if (hadTmp) qputenv("TMP", tmp);
  if (hadTemp) qputenv("TEMP", temp);
}

}  // namespace
}  // namespace qm::client::bootstrap
