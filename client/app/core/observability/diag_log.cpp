/*
 * Text is cleaned in two redaction stages, stamped and handed to a console and a developer sink,
 * then queued for a file that init() has to choose first; until it does, lines reach only the
 * sinks. Queueing pairs each pending line with one chained coroutine, and each coroutine writes
 * the oldest pending line in its own scheduler turn. The queue, the chosen path and the end of the
 * chain sit in one State without a lock, so calls and scheduler turns must share a thread. File
 * helpers throw on error, and writing a pending line turns that into file logging being switched
 * off.
 */
#include "client/app/core/observability/diag_log.hpp"

#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <string>

#include "client/app/core/observability/redaction.hpp"
#include "client/core/async.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::bootstrap {
namespace {

// Compared with the size before an append: a file of exactly 2,097,152 bytes still takes one more
// line, and one of 2,097,153 is rotated first. The rotation marker spells the number out, so
// change both together.
constexpr qint64 kRotateAboveBytes = 2'097'152;
constexpr qsizetype kMaxLineLength = 1024;
const char kLogFileName[] = "qm_client.log";
const char kProbeFileName[] = ".qm_client_log_probe";
const char kOpenedMarker[] = "--- client diag log opened ---";
const char kRotatedMarker[] = "--- client diag log rotated: exceeded 2097152 bytes ---";

// Used by every pattern below, so "TOKEN=" is caught like "token=".
constexpr auto kCaseless = QRegularExpression::CaseInsensitiveOption;

QString timePrefix(const QTime& time) {
  return QLatin1Char('[') + time.toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ");
}

// Puts the current errno in the message. The throw is caught in isWritableDirectory() or
// writeOldestPending(), so the helpers between need no error returns.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::to_string(errno));
}

// Makes `dir` and its missing parents, new ones owner-only.
void makeDirectories(const QString& dir) {
  const QByteArray path = dir.toLocal8Bit();
  std::string partial;
  // Running to i == size, one past the last byte, also creates a last component without a trailing
  // slash: "/tmp/a" gives "" (skipped), "/tmp", then "/tmp/a".
  for (qsizetype i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    partial.assign(path.constData(), static_cast<std::size_t>(i));
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir");
  }
  // mkdir reports EEXIST for a plain file too, so the finished path is checked once more.
  struct stat st {};
  if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("not a directory");
}

// Opens a regular file of ours for writing; a link is refused, not followed.
int openOwnFile(const QString& file, int flags) {
  // O_NONBLOCK keeps a FIFO under this name from stalling the caller, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  const int fd = ::open(file.toLocal8Bit().constData(),
                        flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) fail("open");
  struct stat st {};
  // Checks the opened descriptor rather than the name, so the file examined is the one that gets
  // written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    fail("not a regular file of this user");
  }
  return fd;
}

// On failure this closes fd before throwing, so the caller closes it only after a normal return.
void writeAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than offered: if 60 of 100 are taken, the next round offers the
    // remaining 40.
    const auto n =
        ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fail("write");
    }
    done += n;
  }
}

void appendToFile(const QString& file, const QString& line, int flags) {
  const int fd = openOwnFile(file, flags);
  writeAll(fd, (line + QLatin1Char('\n')).toUtf8());
  if (::close(fd) != 0) fail("close");
}

// Tests by doing: it creates the directory if missing, then creates, writes, syncs and removes a
// probe file. Any exception on the way counts as not writable.
bool isWritableDirectory(const QString& dir) {
  try {
    makeDirectories(dir);
    const QString probe = dir + QLatin1Char('/') + QLatin1String(kProbeFileName);
    const int fd = openOwnFile(probe, O_CREAT | O_TRUNC);
    writeAll(fd, QByteArrayLiteral("ok"));
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    // The unlink comes first in the condition, so the probe is removed even when the sync failed.
    if (::unlink(probe.toLocal8Bit().constData()) != 0 || !flushed) return false;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

QString redactDiagnosticMessage(const QString& message) {
  static const QRegularExpression bearer(QStringLiteral(R"re(Bearer\s+[A-Za-z0-9._~+/=-]+)re"),
                                         kCaseless);
  static const QRegularExpression query(
      QStringLiteral(
          R"re(([?&](?:token|access_token|refresh_token|code|secret|key|private_key|subscription_url)=)[^\s&]+)re"),
      kCaseless);
  static const QRegularExpression share(
      QStringLiteral(R"re(\b(vless|vmess|trojan|ss)://[^\s"'<>]+)re"), kCaseless);
  static const QRegularExpression assignment(
      QStringLiteral(
          R"re(\b(private[_-]?key|refresh[_-]?token|access[_-]?token|password|secret)=([^\s,;]+))re"),
      kCaseless);
  // The fourth group puts the closing quote back: "password": "abc" becomes "password":
  // "[redacted]".
  static const QRegularExpression quoted(
      QStringLiteral(
          R"re((["']?)(private[_-]?key|refresh[_-]?token|access[_-]?token|password|secret|subscription_url|device_id)(["']?\s*:\s*["'])[^"']+(["']))re"),
      kCaseless);
  QString out = diagnostics::redactDeviceContinuity(message);
  out.replace(bearer, QStringLiteral("Bearer [redacted]"));
  out.replace(query, QStringLiteral("\\1[redacted]"));
  out.replace(share, QStringLiteral("\\1://[redacted]"));
  out.replace(assignment, QStringLiteral("\\1=[redacted]"));
  out.replace(quoted, QStringLiteral("\\1\\2\\3[redacted]\\4"));
  return out;
}

namespace {

// The line stage; its three patterns are compiled once and kept.
QString redactDiagnosticLine(const QString& message) {
  static const QRegularExpression bearerPattern(QStringLiteral(R"re((bearer\s+)[^\s",]+)re"),
                                                kCaseless);
  static const QRegularExpression querySecretPattern(
      QStringLiteral(
          R"re(([?&](?:access[_-]?token|refresh[_-]?token|session[_-]?id|auth|token|code|subscription[_-]?url)=)[^&#\s]+)re"),
      kCaseless);
  // The name may be quoted or a bare word, followed by ":" or "="; the value ends at a comma,
  // blank, semicolon, quote, closing brace or closing bracket.
  static const QRegularExpression keyValueSecretPattern(
      QStringLiteral(
          R"re(((?:"(?:access[_-]?token|refresh[_-]?token|session[_-]?token|auth[_-]?token|api[_-]?key|authorization|password|cookie|private[_-]?key|preshared[_-]?key|subscription[_-]?url|device[_-]?id|session[_-]?id|code[_-]?verifier|activation[_-]?code)"|\b(?:access[_-]?token|refresh[_-]?token|session[_-]?token|auth[_-]?token|api[_-]?key|authorization|password|cookie|private[_-]?key|preshared[_-]?key|subscription[_-]?url|device[_-]?id|session[_-]?id|code[_-]?verifier|activation[_-]?code)\b)\s*[:=]\s*)["']?[^,\s;"'}\]]+)re"),
      kCaseless);
  QString out = message;
  // Redaction precedes the removal of control characters because the patterns use line breaks and
  // tabs as ends of a value; without them the following text would run into it.
  out.replace(bearerPattern, QStringLiteral("\\1<redacted>"));
  out.replace(querySecretPattern, QStringLiteral("\\1<redacted>"));
  out.replace(keyValueSecretPattern, QStringLiteral("\\1<redacted>"));
  // Control characters go; a surrogate is never below 32, so pairs stay whole.
  out.removeIf([](QChar c) { return c.unicode() < 32 || c.unicode() == 127; });
  out = out.trimmed();
  // Cutting comes last, so a secret that crosses the limit is matched whole before the line is
  // shortened.
  if (out.size() > kMaxLineLength) out.truncate(kMaxLineLength);
  return out;
}

}  // namespace

QString sanitizeDiagnosticMessage(const QString& message) {
  return redactDiagnosticLine(redactDiagnosticMessage(message));
}

// A value from the environment is returned unchecked; init() probes it before use. An empty
// variable counts as unset.
std::optional<QString> userTemporaryDirectory() {
  for (const char* name : {"TMP", "TEMP"}) {
    const QString value = qEnvironmentVariable(name);
    if (!value.isEmpty()) return value;
  }
  const QString dir = QStringLiteral("/tmp/quellmark-") + QString::number(::geteuid());
  const QByteArray path = dir.toLocal8Bit();
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // Anyone may create a name under /tmp first: take it only when it is a
  // real directory of this user.
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return dir;
}

struct DiagLog::State {
  // Not owned, and used by each queued append, so it must outlive them.
  Scheduler* scheduler = nullptr;
  std::function<QTime()> timeOfDay;
  std::function<void(const QString&)> console;
  std::function<void(const QString&)> developer;
  std::optional<QStringList> candidates;
  // Empty while file logging is off; init() sets it and a failed write clears it.
  std::optional<QString> path;
  // The result of the newest queued append, which the next one waits for.
  SharedResult<void> tail;
  // Lines queued and not yet written, oldest first, each with its file: the
  // queued appends write them in order, and flush() writes what is left when
  // the process ends before they run.
  std::deque<std::pair<QString, QString>> pending;

  QTime now() const { return timeOfDay ? timeOfDay() : QTime::currentTime(); }
};

namespace {

void appendNow(DiagLog::State& state, const QString& path, const QString& line) {
  const QByteArray file = path.toLocal8Bit();
  struct stat st {};
  // A file that does not exist yet fails lstat and is simply created below.
  if (::lstat(file.constData(), &st) == 0 && st.st_size > kRotateAboveBytes) {
    const QByteArray previous = (path + QStringLiteral(".1")).toLocal8Bit();
    // rename replaces an existing ".1", so one earlier file is kept at most.
    if (::rename(file.constData(), previous.constData()) != 0) fail("rename");
    // O_EXCL insists that the name is free after the rename. The marker carries the time of
    // writing, while the line after it keeps the time it was logged.
    appendToFile(path, timePrefix(state.now()) + QLatin1String(kRotatedMarker), O_CREAT | O_EXCL);
  }
  appendToFile(path, line, O_CREAT | O_APPEND);
}

// Writes the oldest pending line; a failed write ends file logging to that
// file, and an earlier failure never stops a later line.
void writeOldestPending(DiagLog::State& state) {
  // Empty when flush() has already written the line this append was queued for.
  if (state.pending.empty()) return;
  auto [path, line] = std::move(state.pending.front());
  // Removed before the write, so a failing line is dropped rather than retried and flush() is sure
  // to finish.
  state.pending.pop_front();
  try {
    appendNow(state, path, line);
  } catch (...) {
    // init() may have chosen another file since this line was queued; that choice must survive a
    // failure of the old file.
    if (state.path == path) state.path.reset();
  }
}

// Takes both arguments by value: the coroutine is suspended after its caller returns, and
// references would dangle.
QCoro::Task<void> appendAfter(std::shared_ptr<DiagLog::State> state, SharedResult<void> previous) {
  try {
    co_await previous.get();
  } catch (...) {
  }
  // Even a zero delay waits for the scheduler, which keeps file work out of the turn that logged
  // the line.
  co_await sleepFor(*state->scheduler, std::chrono::milliseconds{0});
  writeOldestPending(*state);
}

void queueAppend(const std::shared_ptr<DiagLog::State>& state, const QString& path,
                 const QString& line) {
  // The line is stored before its append is created, so there is one entry for each append to
  // take.
  state->pending.emplace_back(path, line);
  auto previous = state->tail;
  state->tail = SharedResult<void>::fromTask(appendAfter(state, previous));
}

}  // namespace

DiagLog::DiagLog(DiagLogOptions options) : state_(std::make_shared<State>()) {
  state_->scheduler = options.scheduler ? options.scheduler : &Scheduler::system();
  state_->timeOfDay = std::move(options.timeOfDay);
  state_->console = options.console ? std::move(options.console) : debugPrintThrottled;
  state_->developer = options.developer ? std::move(options.developer) : [](const QString& m) {
    developerLog(QStringLiteral("QuellmarkDiag"), m);
  };
  state_->candidates = std::move(options.candidateDirectories);
  // The first append awaits this result, so it has to start out completed.
  state_->tail.setValue();
}

DiagLog::~DiagLog() = default;

// May be called again: it drops the old choice and takes the first candidate that passes the
// probe. An explicitly empty candidate list leaves file logging off.
void DiagLog::init() noexcept {
  try {
    state_->path.reset();
    QStringList candidates;
    if (state_->candidates) {
      candidates = *state_->candidates;
    } else if (auto dir = userTemporaryDirectory()) {
      candidates << *dir;
    }
    for (const QString& dir : candidates) {
      if (!isWritableDirectory(dir)) continue;
      state_->path = dir + QLatin1Char('/') + QLatin1String(kLogFileName);
      queueAppend(state_, *state_->path, timePrefix(state_->now()) + QLatin1String(kOpenedMarker));
      break;
    }
  } catch (...) {
    state_->path.reset();
  }
}

void DiagLog::log(const QString& message) noexcept {
  try {
    const QTime time = state_->now();
    // If redaction throws, the outer catch ends the call before any sink has seen the raw text.
    const QString redacted = sanitizeDiagnosticMessage(message);
    const QString line = timePrefix(time) + redacted;
    // Each sink has its own catch, so one that throws does not keep the line from the other or
    // from the file.
    try {
      state_->console(line);
    } catch (...) {
    }
    try {
      state_->developer(redacted);
    } catch (...) {
    }
    if (!state_->path) return;
    try {
      queueAppend(state_, *state_->path, line);
    } catch (...) {
      state_->path.reset();
    }
  } catch (...) {
    // Logging never fails its caller.
  }
}

// Appends still queued afterwards find nothing pending and do nothing.
void DiagLog::flush() noexcept {
  try {
    while (!state_->pending.empty()) writeOldestPending(*state_);
  } catch (...) {
  }
}

std::optional<QString> DiagLog::path() const {
  return state_->path;
}

QCoro::Task<void> DiagLog::whenIdle() const {
  // Copies the current tail, so lines logged during the wait do not prolong it.
  auto tail = state_->tail;
  co_await tail.get();
}

// Built on first use but not initialised: without initDiagLog() it has no file.
DiagLog& processDiagLog() {
  static DiagLog log;
  return log;
}

void initDiagLog() {
  processDiagLog().init();
}

void diagLog(const QString& message) {
  processDiagLog().log(message);
}

}  // namespace qm::client::bootstrap
