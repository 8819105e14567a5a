#pragma once
// Starts the updater program for an update offer and reads its report. The
// client downloads and installs nothing itself: it checks the offer, finds
// QuellmarkUpdater beside its own executable, starts it detached with a fixed
// argument list naming the client's process and a report file, and learns
// the progress and outcome only from that report. Every side effect goes
// through one of seven replaceable collaborators.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/core/provider.hpp"

namespace qm::client::vpn {

struct WindowsUpdaterLaunchRequest {
  settings::UpdateCta cta;
  QString channel;
  bool required = false;
  std::optional<QString> targetVersion{};
  bool applyStaged = false;
  std::optional<QString> stagedPath{};
  bool interactive = false;
};

enum class WindowsUpdaterLaunchStatus { launched, invalidRequest, updaterMissing, launchFailed };

struct WindowsUpdaterLaunchResult {
  WindowsUpdaterLaunchStatus status = WindowsUpdaterLaunchStatus::launchFailed;
  std::optional<QString> updaterPath{};
  std::int64_t pid = 0;
  std::optional<QString> reportPath{};
  std::optional<QString> message{};
};

// What the client reads of the updater's report.
struct WindowsUpdaterReportSnapshot {
  QString result = QStringLiteral("unknown");
  std::optional<QString> stage{};
  std::optional<QString> reason{};
  std::optional<QString> downloadedPath{};
  std::optional<std::int64_t> downloadedBytes{};
  std::optional<std::int64_t> totalBytes{};
  std::optional<std::int64_t> progressPercent{};

  bool isFailed() const { return result == QLatin1String("fail"); }
  bool isCompleted() const {
    return result == QLatin1String("pass") || stage == QLatin1String("completed");
  }
  bool isReadyToInstall() const {
    return result == QLatin1String("staged") || stage == QLatin1String("ready_to_install");
  }
  // Reads an object's members; throws on a member of the wrong type or a
  // number beyond 64 bits.
  static WindowsUpdaterReportSnapshot fromJsonText(const QString& text);
  bool operator==(const WindowsUpdaterReportSnapshot&) const = default;
};

class WindowsUpdaterLauncher {
 public:
  virtual ~WindowsUpdaterLauncher() = default;
  // Never throws.
  virtual QCoro::Task<WindowsUpdaterLaunchResult> launch(WindowsUpdaterLaunchRequest request) = 0;
  // `launch` of the request as a staged install, not interactive.
  QCoro::Task<WindowsUpdaterLaunchResult> applyStagedUpdate(WindowsUpdaterLaunchRequest request,
                                                            QString stagedPath);
  // None while the file is missing, blank, partly written or malformed.
  virtual std::optional<WindowsUpdaterReportSnapshot> readReport(
      const QString& reportPath) const = 0;
};

class IoWindowsUpdaterLauncher final : public WindowsUpdaterLauncher {
 public:
  // Starts `program` detached with `arguments` (no pipes); gives its process
  // id or throws.
  using ProcessStarter = std::function<std::int64_t(const QString&, const QStringList&)>;
  using EnvironmentReader = std::function<std::optional<QString>(const QString&)>;
  using ExecutablePathResolver = std::function<QString()>;
  using ReportPathResolver = std::function<QString(const WindowsUpdaterLaunchRequest&,
                                                   const QString& updaterPath, std::int64_t pid)>;
  using FileExists = std::function<bool(const QString&)>;
  using PidReader = std::function<std::int64_t()>;
  using PlatformIsWindows = std::function<bool()>;

  struct Collaborators {
    ProcessStarter processStarter;
    EnvironmentReader environmentReader;
    ExecutablePathResolver executablePathResolver;
    ReportPathResolver reportPathResolver;
    FileExists fileExists;
    PidReader pidReader;
    PlatformIsWindows platformIsWindows;
    // Tests: runs just before a report is opened.
    std::function<void()> beforeReportOpen;
  };

  // Unset collaborators take their defaults.
  explicit IoWindowsUpdaterLauncher(Collaborators collaborators = {});

  QCoro::Task<WindowsUpdaterLaunchResult> launch(WindowsUpdaterLaunchRequest request) override;
  std::optional<WindowsUpdaterReportSnapshot> readReport(const QString& reportPath) const override;

  // <local app data>/Quellmark/Updates/reports/quellmark-updater-[<version>-]<pid>.json
  static QString defaultReportPath(const WindowsUpdaterLaunchRequest& request, std::int64_t pid,
                                   const EnvironmentReader& environment = {});

 private:
  Collaborators c_;
};

extern const Provider<std::shared_ptr<WindowsUpdaterLauncher>> windowsUpdaterLauncherProvider;

}  // namespace qm::client::vpn
