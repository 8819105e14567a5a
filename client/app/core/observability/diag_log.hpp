#pragma once
// The client's diagnostic log. Every part reports through diagLog(), which
// redacts the message, stamps it with the local time of day, prints it to the
// console and the developer log (source "QuellmarkDiag") and appends it to
// qm_client.log in the user's temporary directory. Appends are queued on the
// scheduler and run one at a time in call order, never in the caller's turn.
// The file is rotated to qm_client.log.1 once it exceeds 2,097,152 bytes.
// Logging never fails the caller: any file error switches file logging off
// for the rest of the process.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QTime>

#include <functional>
#include <memory>
#include <optional>

namespace qm::client {
class Scheduler;
}

namespace qm::client::bootstrap {

// The message stage of the redaction (device continuity, bearer
// credentials, query secrets, proxy links, assignments, quoted fields).
QString redactDiagnosticMessage(const QString& message);
// Both stages: the message stage, then the line stage (bearer, query and
// key/value secrets as "<redacted>", control characters removed, trimmed,
// cut to 1024 UTF-16 units). This is what a log line carries.
QString sanitizeDiagnosticMessage(const QString& message);

// The user's temporary directory: TMP, then TEMP, when set; otherwise a
// per-user /tmp/quellmark-<uid> (0700), refused when it is a link or belongs
// to someone else.
std::optional<QString> userTemporaryDirectory();

struct DiagLogOptions {
  Scheduler* scheduler = nullptr;                   // null: the system scheduler
  std::function<QTime()> timeOfDay;                 // null: the local time
  std::function<void(const QString&)> console;      // null: debugPrintThrottled
  std::function<void(const QString&)> developer;    // null: the developer log
  std::optional<QStringList> candidateDirectories;  // null: userTemporaryDirectory()
};

class DiagLog {
 public:
  explicit DiagLog(DiagLogOptions options = {});
  ~DiagLog();
  DiagLog(const DiagLog&) = delete;
  DiagLog& operator=(const DiagLog&) = delete;

  // Chooses the file and queues the "opened" marker; file logging stays off
  // when no candidate directory can be written.
  void init() noexcept;
  void log(const QString& message) noexcept;
  // The file while file logging is on.
  std::optional<QString> path() const;
  // Writes every queued line now, in order: the process calls it when its
  // event loop has ended, since queued appends would no longer run.
  void flush() noexcept;
  // Completes when every append queued so far has run.
  QCoro::Task<void> whenIdle() const;

  // The log's state, shared with its queued appends so they may outlive it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's log, used by diagLog().
DiagLog& processDiagLog();
void initDiagLog();
void diagLog(const QString& message);

}  // namespace qm::client::bootstrap
