#include "client/app/features/updates/application/windows_updater_launcher.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <map>
#include <set>

#include "client/app/features/updates/domain/update_enforcement_policy.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/swapped_name.hpp"

namespace qm::client::vpn {
namespace {

using client::testing::runTask;
using Status = WindowsUpdaterLaunchStatus;

const QString kExe = QStringLiteral("C:\\Program Files\\Quellmark\\QuellmarkClient.exe");
const QString kUpdater = QStringLiteral("C:\\Program Files\\Quellmark/QuellmarkUpdater.exe");
const QString kSha = QString(64, QLatin1Char('a'));

settings::UpdateCta installerCta(const char* uri = "https://download.quellmark.net/windows/Q.msi") {
  settings::UpdateCta cta;
  cta.kind = settings::UpdateCtaKind::windowsInstaller;
  cta.installMode = settings::UpdateInstallMode::downloadAndInstall;
  cta.uri = *Uri::parse(QString::fromUtf8(uri));
  cta.sha256 = kSha;
  cta.expectedPublisher = QStringLiteral(" CN=quellmark ");
  return cta;
}

WindowsUpdaterLaunchRequest request(settings::UpdateCta cta = installerCta()) {
  return WindowsUpdaterLaunchRequest{.cta = std::move(cta),
                                     .channel = QStringLiteral("stable"),
                                     .required = true,
                                     .targetVersion = QStringLiteral("1.3.0"),
                                     .interactive = true};
}

// The launcher's world, recorded.
struct World {
  // A home folder, so a report has a place unless a test takes it away.
  std::map<QString, QString> environment{{QStringLiteral("HOME"), QStringLiteral("/home/p")}};
  std::set<QString> files{kUpdater};
  QString started;
  QStringList arguments;
  bool startFails = false;

  std::shared_ptr<IoWindowsUpdaterLauncher> launcher() {
    return std::make_shared<IoWindowsUpdaterLauncher>(IoWindowsUpdaterLauncher::Collaborators{
        .processStarter = [this](const QString& program, const QStringList& args) -> std::int64_t {
          if (startFails) throw std::runtime_error("spawn refused");
          started = program;
          arguments = args;
          return 4242;
        },
        .environmentReader = [this](const QString& name) -> std::optional<QString> {
          const auto it = environment.find(name);
          if (it == environment.end()) return std::nullopt;
          return it->second;
        },
        .executablePathResolver = [] { return kExe; },
        .reportPathResolver =
            [this](const WindowsUpdaterLaunchRequest& r, const QString&, std::int64_t pid) {
              return IoWindowsUpdaterLauncher::defaultReportPath(
                  r, pid, [this](const QString& name) -> std::optional<QString> {
                    const auto it = environment.find(name);
                    if (it == environment.end()) return std::nullopt;
                    return it->second;
                  });
            },
        .fileExists = [this](const QString& path) { return files.count(path) > 0; },
        .pidReader = [] { return std::int64_t{777}; },
        .platformIsWindows = [] { return true; },
    });
  }
};

TEST(WindowsUpdaterLauncherTest, StartsTheUpdaterWithTheFixedArgumentList) {
  World w;
  w.environment[QStringLiteral("LOCALAPPDATA")] = QStringLiteral("C:/Users/p/AppData/Local");
  auto cta = installerCta();
  cta.sha256 = QString(64, QLatin1Char('A'));
  const auto result = runTask(w.launcher()->launch(request(cta)));
  ASSERT_EQ(result.status, Status::launched) << result.message.value_or(QString()).toStdString();
  EXPECT_EQ(result.pid, 4242);
  EXPECT_EQ(result.updaterPath, kUpdater);
  const QString report = QStringLiteral(
      "C:/Users/p/AppData/Local/Quellmark/Updates/reports/quellmark-updater-1.3.0-777.json");
  EXPECT_EQ(result.reportPath, report);
  EXPECT_EQ(w.started, kUpdater);
  EXPECT_EQ(w.arguments, (QStringList{"--source",
                                      "https://download.quellmark.net/windows/Q.msi",
                                      "--source-type",
                                      "msi",
                                      "--platform",
                                      "windows",
                                      "--channel",
                                      "stable",
                                      "--current-version",
                                      clientBuildVersion(),
                                      "--target-version",
                                      "1.3.0",
                                      "--sha256",
                                      kSha,
                                      "--expected-publisher",
                                      "CN=quellmark",
                                      "--required",
                                      "true",
                                      "--caller-pid",
                                      "777",
                                      "--caller-executable",
                                      kExe,
                                      "--interactive",
                                      "true",
                                      "--report-path",
                                      report,
                                      "--install-mode",
                                      "verified_helper"}));

  // A staged install: the staged file is the source, never interactive.
  const auto staged =
      runTask(w.launcher()->applyStagedUpdate(request(), QStringLiteral(" C:/staged/Q.msi ")));
  ASSERT_EQ(staged.status, Status::launched);
  EXPECT_EQ(w.arguments.mid(0, 2), (QStringList{"--source", "C:/staged/Q.msi"}));
  const auto at = [&](const char* flag) {
    return w.arguments.value(w.arguments.indexOf(QString::fromLatin1(flag)) + 1);
  };
  EXPECT_EQ(at("--interactive"), QStringLiteral("false"));
  EXPECT_EQ(at("--apply-staged"), QStringLiteral("true"));
  EXPECT_LT(w.arguments.indexOf(QStringLiteral("--apply-staged")),
            w.arguments.indexOf(QStringLiteral("--report-path")));
}

TEST(WindowsUpdaterLauncherTest, RefusedRequests) {
  using Edit = std::function<void(WindowsUpdaterLaunchRequest&)>;
  const auto source = [](const char* uri) -> Edit {
    return [uri](auto& r) { r.cta.uri = *Uri::parse(QString::fromUtf8(uri)); };
  };
  const QString badSource =
      QStringLiteral("Windows update source must be a signed Windows update artifact URL.");
  const struct {
    const char* name;
    Edit edit;
    QString message;
  } cases[] = {
      {"not an installer", [](auto& r) { r.cta.kind = settings::UpdateCtaKind::directDownload; },
       QStringLiteral("Windows updater can launch only a signed installer artifact.")},
      {"port 8443", source("https://download.quellmark.net:8443/windows/Q.msi"), badSource},
      {"query", source("https://download.quellmark.net/windows/Q.msi?x=1"), badSource},
      {"exe", source("https://download.quellmark.net/windows/Q.exe"), badSource},
      {"http", source("http://download.quellmark.net/windows/Q.msi"), badSource},
      {"staged without a path",
       [](auto& r) {
         r.applyStaged = true;
         r.stagedPath = QStringLiteral("  ");
       },
       QStringLiteral("Windows staged update requires a valid staged installer path.")},
      {"short digest", [](auto& r) { r.cta.sha256 = QStringLiteral("abc"); },
       QStringLiteral("Windows update manifest is missing a valid sha256.")},
      {"no publisher", [](auto& r) { r.cta.expectedPublisher = QStringLiteral(" "); },
       QStringLiteral("Windows update manifest is missing expected publisher.")},
  };
  for (const auto& c : cases) {
    World w;
    auto r = request();
    c.edit(r);
    const auto result = runTask(w.launcher()->launch(r));
    EXPECT_EQ(result.status, Status::invalidRequest) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_TRUE(w.started.isEmpty()) << c.name;
  }

  World w;
  auto mismatched = request(installerCta("https://download.quellmark.net/windows/Q.appinstaller"));
  mismatched.cta.artifactInstallMode = QStringLiteral("verified_helper");
  const auto failed = runTask(w.launcher()->launch(mismatched));
  EXPECT_EQ(failed.status, Status::launchFailed);
  EXPECT_TRUE(failed.message->contains(QStringLiteral("does not match artifact URI")));
  EXPECT_TRUE(failed.reportPath.has_value());
  w.startFails = true;
  const auto refused = runTask(w.launcher()->launch(request()));
  EXPECT_EQ(refused.status, Status::launchFailed);
  EXPECT_EQ(refused.message, QStringLiteral("spawn refused"));
}

TEST(WindowsUpdaterLauncherTest, TheOverrideCountsOnlyWhenAllowed) {
  const QString custom = QStringLiteral("/opt/custom/QuellmarkUpdater.exe");
  World w;
  w.environment[QStringLiteral("QUELLMARK_UPDATER_EXE")] = custom;
  w.files.insert(custom);
  EXPECT_EQ(runTask(w.launcher()->launch(request())).updaterPath, kUpdater);

  w.environment[QStringLiteral("QUELLMARK_ALLOW_UPDATER_OVERRIDE")] = QStringLiteral(" Yes ");
  EXPECT_EQ(runTask(w.launcher()->launch(request())).updaterPath, custom);

  w.files.erase(custom);
  const auto missing = runTask(w.launcher()->launch(request()));
  EXPECT_EQ(missing.status, Status::updaterMissing);
  EXPECT_EQ(missing.message,
            QStringLiteral("QuellmarkUpdater.exe was not found in the app installation."));

  World sub;
  sub.files = {QStringLiteral("C:\\Program Files\\Quellmark/updater/QuellmarkUpdater.exe")};
  EXPECT_EQ(runTask(sub.launcher()->launch(request())).updaterPath, *sub.files.begin());
}

TEST(WindowsUpdaterLauncherTest, ReportFileNamesAndFolders) {
  auto r = request();
  r.targetVersion = QStringLiteral(" 1.3 beta/2 ");
  const auto env = [](std::map<QString, QString> values) {
    return [values](const QString& name) -> std::optional<QString> {
      const auto it = values.find(name);
      return it == values.end() ? std::nullopt : std::optional(it->second);
    };
  };
  EXPECT_EQ(IoWindowsUpdaterLauncher::defaultReportPath(r, 5, env({{"XDG_DATA_HOME", "/d"}})),
            QStringLiteral("/d/Quellmark/Updates/reports/quellmark-updater-1.3_beta_2-5.json"));
  r.targetVersion.reset();
  EXPECT_EQ(
      IoWindowsUpdaterLauncher::defaultReportPath(r, 5, env({{"HOME", "/home/p"}})),
      QStringLiteral("/home/p/.local/share/Quellmark/Updates/reports/quellmark-updater-5.json"));
  // A relative data folder counts as unset; with no folder at all the path
  // is refused rather than put at the file system's root.
  EXPECT_EQ(IoWindowsUpdaterLauncher::defaultReportPath(
                r, 5, env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
            QStringLiteral("/h/.local/share/Quellmark/Updates/reports/quellmark-updater-5.json"));
  EXPECT_ANY_THROW(IoWindowsUpdaterLauncher::defaultReportPath(r, 5, env({})));
  EXPECT_ANY_THROW(IoWindowsUpdaterLauncher::defaultReportPath(r, 5, env({{"HOME", ""}})));
}

TEST(WindowsUpdaterLauncherTest, ReportsReadOnlyWhenWhole) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("report.json"));
  const auto launcher = World{}.launcher();
  const auto readText = [&](const char* text) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    return launcher->readReport(path);
  };
  EXPECT_EQ(launcher->readReport(path), std::nullopt);
  // Not a report: a pipe (opening it would block the poll) and a file past
  // the cap, even one that is valid JSON.
  const QString pipe = dir.filePath(QStringLiteral("pipe.json"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
  EXPECT_EQ(launcher->readReport(pipe), std::nullopt);
  {
    QFile big(dir.filePath(QStringLiteral("big.json")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write(R"({"result":"pass","reason":")");
    big.write(QByteArray(1 << 20, 'x'));
    big.write(R"("})");
  }
  EXPECT_EQ(launcher->readReport(dir.filePath(QStringLiteral("big.json"))), std::nullopt);
  const char* absent[] = {"",
                          "  \n",
                          R"({"result":"pass","stage":)",
                          R"({"progress_percent":"12"})",
                          R"({"stage":7})",
                          "[1]",
                          R"({"total_bytes":1e300})",
                          R"({"installer_exit_code":"x"})",
                          R"({"total_bytes":18446744073709551615})"};
  for (const char* text : absent) EXPECT_EQ(readText(text), std::nullopt) << text;

  const auto noResult =
      readText(R"({"stage":"downloading","downloaded_bytes":12.9,"total_bytes":100})");
  ASSERT_TRUE(noResult);
  EXPECT_EQ(noResult->result, QStringLiteral("unknown"));
  EXPECT_EQ(noResult->downloadedBytes, 12);
  EXPECT_FALSE(noResult->isFailed() || noResult->isCompleted() || noResult->isReadyToInstall());
  const auto staged = readText(R"({"result":"staged","downloaded_path":"C:/s/Q.msi","extra":[1]})");
  ASSERT_TRUE(staged);
  EXPECT_TRUE(staged->isReadyToInstall());
  EXPECT_EQ(staged->downloadedPath, QStringLiteral("C:/s/Q.msi"));
  EXPECT_TRUE(readText(R"({"result":"fail","reason":"x"})")->isFailed());
  EXPECT_TRUE(readText(R"({"result":"running","stage":"completed"})")->isCompleted());
}

// The report's name held a file at the last poll; a pipe (or a link to one)
// put there before the next open must not block the window's poll.
TEST(WindowsUpdaterLauncherTest, APipeSwappedInBeforeTheOpenIsNoReport) {
  using client::testing::SwappedName;
  for (const auto into : {SwappedName::Into::fifo, SwappedName::Into::linkToFifo}) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SwappedName name(QFile::encodeName(dir.path()).toStdString(), into);
    IoWindowsUpdaterLauncher launcher(
        IoWindowsUpdaterLauncher::Collaborators{.beforeReportOpen = [&] { name.swap(); }});
    EXPECT_EQ(launcher.readReport(QFile::decodeName(name.path().c_str())), std::nullopt)
        << (into == SwappedName::Into::fifo ? "fifo" : "link to a fifo");
    EXPECT_TRUE(name.swapped());
  }
}

}  // namespace
}  // namespace qm::client::vpn
