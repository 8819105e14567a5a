// The launcher as the installed client uses it, with the installed updater
// and installer stand-ins of the main job's install steps on an empty
// temporary root: a stand-in client in the install folder starts the update
// and reads the report until it ends.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include "client/app/features/updates/domain/desktop_updater_errors.hpp"
#include "client/core/scheduler.hpp"
#include "common/testing/temp_dir.hpp"

namespace qm::client::vpn {
namespace {

constexpr int kGuardMs = 120000;  // a hung program only; nothing is timed

QString sha256Of(const QString& file) {
  QProcess p;
  p.start(QStringLiteral("sha256sum"), {file});
  p.waitForFinished(kGuardMs);
  return QString::fromUtf8(p.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

class UpdaterLaunchProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    QProcess steps;
    steps.setProcessChannelMode(QProcess::SeparateChannels);
    steps.start(
        QStringLiteral("/bin/bash"),
        {QStringLiteral("-c"),
         QStringLiteral("set -euo pipefail; cd \"$1\"; source scripts/install-steps; "
                        "qm_machine_roots \"$2\"; qm_install_client_tools \"$3\" >&2; env -0"),
         QStringLiteral("install-steps"), QString::fromUtf8(QM_SOURCE_DIR), root(),
         QString::fromUtf8(QM_BINARY_DIR)});
    ASSERT_TRUE(steps.waitForFinished(kGuardMs));
    ASSERT_EQ(steps.exitCode(), 0) << steps.readAllStandardError().toStdString();
    for (const QByteArray& entry : steps.readAllStandardOutput().split('\0')) {
      const qsizetype eq = entry.indexOf('=');
      if (eq > 0)
        env_.insert(QString::fromUtf8(entry.left(eq)), QString::fromUtf8(entry.mid(eq + 1)));
    }
    for (const char* key : {"LOCALAPPDATA", "XDG_DATA_HOME", "QUELLMARK_UPDATER_EXE",
                            "QUELLMARK_ALLOW_UPDATER_OVERRIDE"}) {
      env_.remove(QString::fromLatin1(key));
    }
    env_.insert(QStringLiteral("HOME"), root() + QStringLiteral("/home"));
    env_.insert(QStringLiteral("TMPDIR"), env_.value(QStringLiteral("TMP")));
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The stand-in client, where the installed client lives.
    client_ = env_.value(QStringLiteral("ProgramFiles")) +
              QStringLiteral("/Quellmark/QuellmarkClient.exe");
    ASSERT_TRUE(QFile::copy(QStringLiteral(QM_LAUNCH_PROBE), client_));
    QFile::setPermissions(client_,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  void TearDown() override {
    if (!root_.empty()) ::qm::test_support::removeTempDir(root_);
  }

  QString root() const { return QString::fromStdString(root_.native()); }
  QString sim() const { return env_.value(QStringLiteral("QUELLMARK_SIM_DIR")); }

  // The package with the test key's signature block, or unsigned.
  QString package(const QString& name, bool sign) {
    const QString file = root() + QLatin1Char('/') + name;
    QFile out(file);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("msi bytes of " + name.toUtf8());
    out.close();
    if (sign) {
      QProcess signer;
      signer.start(
          QStringLiteral(QM_ARTIFACT_SIGNER),
          {QStringLiteral("sign"),
           QString::fromUtf8(QM_SOURCE_DIR) + QStringLiteral("/testdata/updater/test-signing.key"),
           QStringLiteral("CN=Quellmark"), file});
      EXPECT_TRUE(signer.waitForFinished(kGuardMs));
      EXPECT_EQ(signer.exitCode(), 0) << signer.readAllStandardError().toStdString();
    }
    return file;
  }

  // The stand-in client's two lines: the launch, then the report's end.
  std::pair<QJsonObject, QJsonObject> run(const QStringList& arguments) {
    QProcess probe;
    probe.setProcessEnvironment(env_);
    probe.setWorkingDirectory(root());
    probe.start(client_, arguments);
    EXPECT_TRUE(probe.waitForFinished(kGuardMs));
    const QList<QByteArray> lines = probe.readAllStandardOutput().trimmed().split('\n');
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    QJsonObject launch = QJsonDocument::fromJson(lines.value(0)).object();
    QJsonObject report = QJsonDocument::fromJson(lines.value(1)).object();
    return {launch, report};
  }

  QStringList installerRuns() const {
    QFile runs(sim() + QStringLiteral("/installer/runs.jsonl"));
    if (!runs.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(runs.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

  std::filesystem::path root_ = ::qm::test_support::makeTempDir("qm-launcher-program");
  QProcessEnvironment env_;
  QString client_;
  VirtualScheduler clock_;
};

TEST_F(UpdaterLaunchProgramTest, AStagedSignedPackageInstallsThroughTheInstalledUpdater) {
  const QString msi = package(QStringLiteral("staged.msi"), true);
  const QString digest = sha256Of(msi);
  const auto [launch, report] =
      run({QStringLiteral("staged"), msi, digest, QStringLiteral("CN=Quellmark")});
  EXPECT_EQ(launch[QStringLiteral("status")].toString(), QStringLiteral("launched"))
      << launch[QStringLiteral("message")].toString().toStdString();
  EXPECT_EQ(launch[QStringLiteral("updater_path")].toString(),
            env_.value(QStringLiteral("ProgramFiles")) +
                QStringLiteral("/Quellmark/QuellmarkUpdater.exe"));
  const QString reports = root() + QStringLiteral("/home/.local/share/Quellmark/Updates/reports/");
  EXPECT_TRUE(launch[QStringLiteral("report_path")].toString().startsWith(
      reports + QStringLiteral("quellmark-updater-9.0.0-")));
  EXPECT_EQ(report[QStringLiteral("result")].toString(), QStringLiteral("pass"))
      << report[QStringLiteral("reason")].toString().toStdString();
  const QStringList runs = installerRuns();
  ASSERT_EQ(runs.size(), 1);
  EXPECT_EQ(QJsonDocument::fromJson(runs[0].toUtf8())[QStringLiteral("sha256")].toString(), digest);
}

TEST_F(UpdaterLaunchProgramTest, AnUnsignedPackageFailsOnItsSignature) {
  const QString msi = package(QStringLiteral("unsigned.msi"), false);
  const auto [launch, report] =
      run({QStringLiteral("staged"), msi, sha256Of(msi), QStringLiteral("CN=Quellmark")});
  ASSERT_EQ(launch[QStringLiteral("status")].toString(), QStringLiteral("launched"));
  EXPECT_EQ(report[QStringLiteral("result")].toString(), QStringLiteral("fail"));
  const QString reason = report[QStringLiteral("reason")].toString();
  EXPECT_TRUE(reason.contains(QStringLiteral("Authenticode status is NotSigned")))
      << reason.toStdString();
  EXPECT_EQ(classifyDesktopUpdaterErrorKind(reason), settings::DesktopUpdaterErrorKind::unknown);
  EXPECT_TRUE(installerRuns().isEmpty());
}

TEST_F(UpdaterLaunchProgramTest, AManagedDownloadFromAnUnresolvableHostFails) {
  const auto [launch, report] =
      run({QStringLiteral("managed"),
           QStringLiteral("https://download.quellmark.invalid/windows/Quellmark-9.0.0.msi"),
           QString(64, QLatin1Char('a')), QStringLiteral("CN=Quellmark")});
  ASSERT_EQ(launch[QStringLiteral("status")].toString(), QStringLiteral("launched"));
  EXPECT_EQ(report[QStringLiteral("result")].toString(), QStringLiteral("fail"));
  const auto decision =
      classifyDesktopUpdaterRetry(report[QStringLiteral("reason")].toString(), clock_);
  EXPECT_FALSE(decision.message.contains(QStringLiteral("https://")));
  EXPECT_FALSE(decision.message.contains(QStringLiteral("/windows/Quellmark-9.0.0.msi")))
      << decision.message.toStdString();
  EXPECT_EQ(decision.kind, settings::DesktopUpdaterErrorKind::unknown)
      << decision.message.toStdString();
  EXPECT_TRUE(installerRuns().isEmpty());
}

}  // namespace
}  // namespace qm::client::vpn
