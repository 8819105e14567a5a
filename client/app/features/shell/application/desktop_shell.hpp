#pragma once
// The desktop shell as the root application starts it: the main window's
// size contract, the shell start-up proof records, the tray integration's
// interface and push synchronisation (which does nothing on this build yet).

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "client/core/provider.hpp"

class QObject;
class QWindow;

namespace qm::client::shell {

// Reads an environment variable; none when it is not set.
using EnvironmentReader = std::function<std::optional<QString>(const QString& name)>;
// The process environment.
EnvironmentReader processEnvironment();

inline constexpr int kDesktopDefaultWidth = 1040;
inline constexpr int kDesktopDefaultHeight = 720;
inline constexpr int kDesktopMinimumWidth = 420;
inline constexpr int kDesktopMinimumHeight = 620;

// Sets the minimum size 420 x 620 and the size 1040 x 720, centres the window
// on its screen, shows, raises and focuses it. Fails with StateError without
// a window.
QCoro::Task<void> applyDesktopShellWindowContract(QWindow* window);

// Proof recording is on when QUELLMARK_DESKTOP_SHELL_PROOF_DIR or
// QUELLMARK_WINDOWS_SHELL_PROOF_DIR is set, whatever its value.
bool isWindowsShellProofRequested(const EnvironmentReader& env = processEnvironment());
// Where the proof files may go, in order of preference, without duplicates:
// the trimmed, non-empty values of those two variables, the temporary
// folder's "Quellmark/ShellProof" and the local application data folder's.
QStringList windowsShellProofCandidates(const EnvironmentReader& env);
// The folder both proof files go to: the first candidate that is this user's
// own folder (created when missing) and takes a probe file. Chosen once and
// remembered, also when none qualifies; none then.
std::optional<QString> windowsShellProofDirectory(const EnvironmentReader& env);
// Drops the remembered folder: the next record chooses again.
void forgetWindowsShellProofDirectory();

// The file names in the proof folder.
inline constexpr char kWindowsShellStartupLogName[] = "windows-shell-startup.log";
inline constexpr char kWindowsShellProofLogName[] = "windows-shell-proof.jsonl";
inline constexpr char kWindowsShellProofProbeName[] = ".quellmark-shell-proof-write-test";

// An event's own fields, in the order they are written.
using ShellProofFields = QList<std::pair<QString, QJsonValue>>;

// When proof recording is on, appends "<UTC ISO-8601> <step>[ details=<details>]
// [ error=<error>]" to the start-up log. Never fails.
void recordWindowsShellStartup(const QString& step, const std::optional<QString>& error = {},
                               const std::optional<QString>& details = {},
                               const EnvironmentReader& env = processEnvironment());

// When proof recording is on, appends the event as one JSON line: "timestamp",
// "event", "pid", "resolved_executable", "current_directory", then `fields` in
// their order (a field named like one of those replaces its value there). A
// failed write forgets the folder and is noted in the start-up log (of the
// folder chosen anew) as "shell_proof_failed:<event>".
// Never fails.
void recordWindowsShellProof(const QString& event, const ShellProofFields& fields = {},
                             const EnvironmentReader& env = processEnvironment());

// The proof line itself, for the given base values.
QByteArray windowsShellProofLine(const QString& timestamp, const QString& event, qint64 pid,
                                 const QString& executable, const QString& directory,
                                 const ShellProofFields& fields);

// The tray and window integration of the desktop shell.
class WindowsShellIntegration {
 public:
  virtual ~WindowsShellIntegration() = default;
  // The integration's type name, as the start-up record shows it.
  virtual QString typeName() const = 0;
  // Starts the shell once, navigating with `router` (the application's
  // router, reached through its "go" slot: the shell sits below the
  // application that builds the router); a second call only re-synchronises
  // the tray.
  virtual QCoro::Task<void> start(QObject& router) = 0;
  // Re-synchronises the tray when the shell has started.
  virtual QCoro::Task<void> refreshSnapshot() = 0;
  // Tears the shell down: no tray, no close interception.
  virtual void dispose() {}
};

// The integration is TrayDesktopShellIntegration (tray_shell_integration.hpp);
// disposing the provider disposes it.
extern const Provider<std::shared_ptr<WindowsShellIntegration>> windowsShellIntegrationProvider;

// Push synchronisation as the shell sees it. The provider's default does
// nothing; the running client puts the notifications feature's controller in
// its place (makePushNotificationSync), which keeps the news inbox refresh
// alive. Windows has no push token source, so no pass ever registers one.
class PushNotificationSyncController {
 public:
  virtual ~PushNotificationSyncController() = default;
  virtual QCoro::Task<void> syncNow();
};

extern const Provider<std::shared_ptr<PushNotificationSyncController>>
    pushNotificationSyncControllerProvider;

// The data maps of opened push notifications; none ever arrive on Windows.
extern const Provider<BroadcastStream<QVariantMap>> pushNotificationOpenedProvider;

// Whether a push notification's data is a subscription reminder.
bool isSubscriptionReminder(const QVariantMap& data);

}  // namespace qm::client::shell
