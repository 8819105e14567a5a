// Stands in for the installed client when it starts an update: it calls the
// updater launcher with its defaults (its own executable, process id,
// environment and report folder), then reads the report every 250 ms, as the
// home screen does, until the update failed, finished or was staged. Each
// outcome is printed as one JSON line.
//
//   updater_launch_probe staged <file> <sha256> <publisher>
//   updater_launch_probe managed <https url> <sha256> <publisher>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <QCoro/QCoroTask>

#include <cstdio>

#include "client/app/features/updates/application/windows_updater_launcher.hpp"
#include "client/core/uri.hpp"

namespace {

void printJson(const QJsonObject& object) {
  std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
  std::fflush(stdout);
}

const char* statusName(qm::client::vpn::WindowsUpdaterLaunchStatus status) {
  using S = qm::client::vpn::WindowsUpdaterLaunchStatus;
  switch (status) {
    case S::launched:
      return "launched";
    case S::invalidRequest:
      return "invalidRequest";
    case S::updaterMissing:
      return "updaterMissing";
    case S::launchFailed:
      return "launchFailed";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 5) {
    std::fprintf(stderr,
                 "usage: updater_launch_probe staged|managed <source> <sha256> <publisher>\n");
    return 2;
  }
  using namespace qm::client;
  const bool staged = args[1] == QLatin1String("staged");
  vpn::WindowsUpdaterLaunchRequest request;
  request.cta.kind = settings::UpdateCtaKind::windowsInstaller;
  request.cta.installMode = settings::UpdateInstallMode::downloadAndInstall;
  const QString uri =
      staged ? QStringLiteral("https://download.quellmark.net/windows/Quellmark-9.0.0.msi")
             : args[2];
  const auto parsed = Uri::parse(uri);
  if (!parsed) return 2;
  request.cta.uri = *parsed;
  request.cta.sha256 = args[3];
  request.cta.expectedPublisher = args[4];
  request.channel = QStringLiteral("stable");
  request.targetVersion = QStringLiteral("9.0.0");
  request.interactive = true;

  vpn::IoWindowsUpdaterLauncher launcher;
  const auto result = QCoro::waitFor(staged ? launcher.applyStagedUpdate(request, args[2])
                                            : launcher.launch(request));
  printJson({{"status", statusName(result.status)},
             {"updater_path", result.updaterPath.value_or(QString())},
             {"report_path", result.reportPath.value_or(QString())},
             {"message", result.message.value_or(QString())}});
  if (result.status != vpn::WindowsUpdaterLaunchStatus::launched) return 1;
  // The updater watches this process: it stays until the report ends.
  for (int i = 0; i < 4 * 120; ++i) {
    if (const auto report = launcher.readReport(*result.reportPath)) {
      if (report->isFailed() || report->isCompleted() || report->isReadyToInstall()) {
        printJson({{"result", report->result},
                   {"stage", report->stage.value_or(QString())},
                   {"reason", report->reason.value_or(QString())}});
        return 0;
      }
    }
    QThread::msleep(250);
  }
  return 3;
}
