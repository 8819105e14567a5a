/*
 * Keeps one file holding a session id and a random binding, and tells the tunnel daemon which
 * binding is current. authorize, retire and currentBinding hand their file work to queue_, where
 * each job first calls locate to check and protect the path. generation_ is raised outside the
 * queue, so a job that is waiting or suspended notices at its next check that a newer call has
 * replaced it. A new binding is written to the file before it is published. The free function at
 * the end carries a binding to the daemon, and bindHandoff puts it into the JSON handed over at
 * start.
 */
#include "client/app/core/tunnel/native_reconnect_authority.hpp"

#include "client/tunnel_api/host_api_error.hpp"
#include "client/tunnel_api/method_channel.hpp"

#include <QCoroProcess>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include "client/core/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace qm::client::tunnel {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kProtectFailed = "Cannot protect reconnect authority";
constexpr const char* kNotRegular = "Reconnect authority must be a regular file";

// Marked noreturn so that callers such as the switch in readFile need no break or return after it.
[[noreturn]] void fileError(const char* text) {
  throw NativeReconnectFileException(QString::fromLatin1(text));
}

// lstat: whether `path` exists, and if so whether it is a regular file of
// ours (a link to one does not count).
enum class Kind { absent, regular, foreign, other };
Kind kindOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
    // Only ENOENT counts as absent. Another lstat failure, such as a directory that may not be
    // searched, is treated as "other" and refused, so an unreadable state is not taken for a
    // missing file.
    return errno == ENOENT ? Kind::absent : Kind::other;
  }
  if (!S_ISREG(st.st_mode)) return Kind::other;
  return st.st_uid == ::geteuid() ? Kind::regular : Kind::foreign;
}

// Refuses what is not an absent or regular file of ours, and says which of
// the two it is. Another account's file is refused as a non-privileged chmod
// would refuse it, so a privileged process behaves the same.
Kind requireOwnFileOrAbsent(const QString& path) {
  const Kind kind = kindOf(path);
  if (kind == Kind::other) fileError(kNotRegular);
  if (kind == Kind::foreign) fileError(kProtectFailed);
  return kind;
}

// What an open descriptor refers to must be a regular file: a pipe or device
// swapped in after the path was checked is never read or written.
void requireRegularDescriptor(int fd) {
  struct stat st {};
  // Closes the descriptor before throwing, because writeFile calls this before its Closer takes
  // over.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fileError(kNotRegular);
  }
}

// Runs "/usr/bin/chmod <mode> <path>" (no shell) and waits for it.
QCoro::Task<void> setMode(QString mode, QString path) {
  // The arguments are taken by value, so they live in the coroutine frame while the process runs.
  // If the wait times out, an exception is thrown and destroying the QProcess kills a chmod that
  // is still running.
  QProcess process;
  process.setProgram(QStringLiteral("/usr/bin/chmod"));
  process.setArguments({mode, path});
  process.setProcessChannelMode(QProcess::MergedChannels);
  const bool started = co_await qCoro(process).start();
  // Awaited in a statement of its own: a co_await that a short-circuit may
  // skip miscompiles with one of our compilers.
  bool finished = false;
  if (started) finished = co_await qCoro(process).waitForFinished(30'000);
  if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    fileError(kProtectFailed);
  }
}

std::optional<Json> readFile(const QString& path) {
  LocalFileRules rules;
  // The file holds two short texts; anything far larger is not ours.
  rules.maxBytes = 64 * 1024;
  // Ownership and permissions are left to locate(), which runs before each read and enforces them
  // when fileProtection_ is set.
  rules.checkOwner = false;
  rules.refuseWritableByOthers = false;
  const auto read = readSmallLocalFile(QFile::encodeName(path).toStdString(), rules);
  if (!read) {
    switch (read.error()) {
      case LocalFileError::missing:
        // A missing file is an ordinary result, kept apart from a damaged one: authorizeQueued may
        // create a binding for the first but not for the second.
        return std::nullopt;
      case LocalFileError::notRegular:
        fileError(kNotRegular);
      case LocalFileError::tooLarge:
        // Reported as a format error, like broken JSON, so a reusing authorize answers false
        // instead of throwing.
        throw NativeReconnectFormatException(QStringLiteral("Invalid native reconnect authority"));
      default:
        throw NativeReconnectFileException(QStringLiteral("Cannot read reconnect authority"));
    }
  }
  const std::string& text = *read;
  // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    throw NativeReconnectFormatException(QStringLiteral("Invalid native reconnect authority"));
  }
  return doc;
}

// A missing key, null, another type and an empty text all give nothing. This is how the null
// binding written by retire reads as no binding.
std::optional<QString> nonEmptyText(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return QString::fromStdString(text);
}

Json textOrNull(const std::optional<QString>& v) {
  return v ? Json(v->toStdString()) : Json();
}

QString applicationSupportDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

}  // namespace

QString newNativeSessionBinding() {
  // The generator fills whole quint32 words, so the size must stay a multiple of 4. The 32 bytes,
  // 8 words, become 44 base64url characters, the last one the "=" padding that this encoding
  // keeps.
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                       reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

NativeReconnectAuthority::NativeReconnectAuthority(DirectorySource directorySource,
                                                   BindingPublisher publisher, bool fileProtection,
                                                   bool enabled)
    : directorySource_(std::move(directorySource)),
      publisher_(std::move(publisher)),
      fileProtection_(fileProtection),
      enabled_(enabled) {}

NativeReconnectAuthority& NativeReconnectAuthority::instance() {
  // A disabled instance without a publisher: authorize answers true, currentBinding gives nothing,
  // and no file is touched.
  static NativeReconnectAuthority shared(
      []() -> QCoro::Task<QString> { co_return applicationSupportDirectory(); }, {}, false, false);
  return shared;
}

NativeReconnectAuthority& linuxNativeReconnectAuthority(tunnel_api::BinaryMessenger& messenger) {
  // Built on the first call and bound to that call's messenger, which must outlive it; a messenger
  // passed later is not used. Its publisher asks for no acknowledgement, so an absent daemon does
  // not make authorize fail.
  static NativeReconnectAuthority linux(
      []() -> QCoro::Task<QString> {
        co_return applicationSupportDirectory() + QStringLiteral("/native-session");
      },
      [&messenger](std::optional<QString> binding) -> QCoro::Task<void> {
        return publishLinuxNativeSessionBinding(messenger, std::move(binding), false);
      },
      true, true);
  return linux;
}

QCoro::Task<QString> NativeReconnectAuthority::locate() {
  // The directory is asked for once and remembered, but the checks below run again on each call.
  if (!directory_) {
    // Absolute, so no path handed to chmod can read as an option.
    directory_ = QFileInfo(co_await directorySource_()).absoluteFilePath();
  }
  const QString directory = *directory_;
  if (fileProtection_) {
    // Must come before mkpath, which is satisfied by a link to an existing directory. The lstat
    // below looks again at what is there after creation.
    if (QFileInfo(directory).isSymLink()) fileError("Reconnect directory must not be a link");
    if (!QDir().mkpath(directory)) {
      throw NativeReconnectFileException(QStringLiteral("Cannot create reconnect directory"));
    }
    // A folder another account owns is refused as its chmod would be.
    struct stat st {};
    if (::lstat(QFile::encodeName(directory).constData(), &st) != 0) {
      throw NativeReconnectFileException(QStringLiteral("Cannot create reconnect directory"));
    }
    if (S_ISLNK(st.st_mode)) fileError("Reconnect directory must not be a link");
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) fileError(kProtectFailed);
    co_await setMode(QStringLiteral("700"), directory);
  }
  const QString path = directory + QLatin1Char('/') + QLatin1String(kFileName);
  if (fileProtection_) {
    // An existing file is tightened before it is read or replaced; an absent one gets its mode in
    // writeFile.
    if (requireOwnFileOrAbsent(path) == Kind::regular) {
      co_await setMode(QStringLiteral("600"), path);
    }
  }
  co_return path;
}

// Writes a ".pending" file beside the target, flushes it and renames it over the target, so a
// reader finds either the old content or the complete new one. The folder must already exist,
// which locate() ensures when protection is on.
QCoro::Task<void> NativeReconnectAuthority::writeFile(QString path,
                                                      std::optional<QString> sessionId,
                                                      std::optional<QString> binding) {
  const QString pending = path + QStringLiteral(".pending");
  if (fileProtection_) {
    requireOwnFileOrAbsent(path);
    requireOwnFileOrAbsent(pending);
  }
  // Owner-only from the start; never through a link; never held by a pipe.
  const int fd = ::open(QFile::encodeName(pending).constData(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Tells a link, pipe or folder in the way from an ordinary failure to open, so that the
    // message names the right cause.
    if (kindOf(pending) == Kind::other) fileError(kNotRegular);
    throw NativeReconnectFileException(QStringLiteral("Cannot write reconnect authority"));
  }
  requireRegularDescriptor(fd);
  // Closes the descriptor if the chmod or a write throws.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // The 0600 given to open counts only for a newly created file. A leftover pending file keeps its
  // old mode, so it is corrected here, before any content is written.
  if (fileProtection_) co_await setMode(QStringLiteral("600"), pending);

  Json doc = Json::object();
  // Both keys are always written, with null for a missing value.
  doc["session_id"] = textOrNull(sessionId);
  doc["binding"] = textOrNull(binding);
  const std::string text = doc.dump();
  std::size_t written = 0;
  // write may take only part of the text, so the loop goes on from where it stopped. An
  // interrupted call is repeated; a result of 0 counts as failure, which keeps the loop from
  // spinning.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw NativeReconnectFileException(QStringLiteral("Cannot write reconnect authority"));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    closer.fd = -1;
    throw NativeReconnectFileException(QStringLiteral("Cannot write reconnect authority"));
  }
  // The descriptor is closed by now. Forgetting it keeps the guard from closing a number that may
  // since have been given to another file.
  closer.fd = -1;
  if (::rename(QFile::encodeName(pending).constData(), QFile::encodeName(path).constData()) != 0) {
    throw NativeReconnectFileException(QStringLiteral("Cannot write reconnect authority"));
  }
}

QCoro::Task<void> NativeReconnectAuthority::publish(std::optional<QString> binding) {
  if (publisher_) co_await publisher_(std::move(binding));
}

QCoro::Task<bool> NativeReconnectAuthority::authorize(QString sessionId, bool allowReuse) {
  if (!enabled_) co_return true;
  if (!allowReuse) ++generation_;  // every earlier authorize still queued gives up
  // Taken now, not when the job runs. If a reusing call holds generation 4 and a fresh one raises
  // it to 5, the first finds 4 != 5 at its next check and answers false.
  const std::int64_t generation = generation_;
  auto job = [this, sessionId, allowReuse, generation] {
    // The session id is passed by value, so the queued coroutine keeps its own copy.
    return authorizeQueued(sessionId, allowReuse, generation);
  };
  co_return co_await queue_.run(std::move(job));
}

QCoro::Task<bool> NativeReconnectAuthority::authorizeQueued(QString sessionId, bool allowReuse,
                                                            std::int64_t generation) {
  const QString path = co_await locate();
  std::optional<Json> existing;
  if (allowReuse) {
    try {
      existing = readFile(path);
    } catch (const NativeReconnectFormatException&) {
      // A damaged file is neither reused nor overwritten; a call without reuse is needed to
      // replace it.
      co_return false;
    }
  }
  // The waits above may have let a newer call in; a call that has been replaced must not write its
  // session over the newer one.
  if (generation_ != generation) co_return false;
  // A reusing call also gets a new binding when there is no file at all, as on a first start.
  if (!allowReuse || !existing) {
    const QString binding = newNativeSessionBinding();
    co_await writeFile(path, sessionId, binding);
    // Checked again after the write, so a binding that is already outdated is not announced to the
    // daemon.
    if (generation_ != generation) co_return false;
    co_await publish(binding);
    // A retire or fresh authorize during the publishing still turns the answer into false.
    co_return generation_ == generation;
  }
  const auto fileSession = existing->find("session_id");
  const bool sameSession = fileSession != existing->end() && fileSession->is_string() &&
                           fileSession->get_ref<const std::string&>() == sessionId.toStdString();
  const auto binding = nonEmptyText(*existing, "binding");
  // After retire both fields are null, so a reusing call ends here; only a call without reuse
  // starts a new binding.
  if (!sameSession || !binding) co_return false;  // a mismatch never makes a new binding
  if (generation_ != generation) co_return false;
  co_await publish(*binding);
  co_return generation_ == generation;
}

QCoro::Task<void> NativeReconnectAuthority::retire() {
  // Raised at once, before queueing, so an authorize in progress gives up instead of publishing
  // after the retirement.
  ++generation_;
  if (!enabled_) co_return;
  auto job = [this] { return retireQueued(); };
  co_await queue_.run(std::move(job));
}

QCoro::Task<void> NativeReconnectAuthority::retireQueued() {
  std::exception_ptr failure;
  const std::optional<QString> none;
  try {
    const QString path = co_await locate();
    // Nulls are written instead of deleting the file: a missing file would let a reusing authorize
    // create a new binding.
    co_await writeFile(path, none, none);
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch handler. If the publishing
    // below throws too, that exception is the one the caller sees.
    failure = std::current_exception();
  }
  // The daemon hears that the binding is gone even when the file could not be wiped.
  co_await publish(none);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::optional<QString>> NativeReconnectAuthority::currentBinding() {
  if (!enabled_) co_return std::nullopt;
  auto job = [this] { return currentBindingQueued(); };
  co_return co_await queue_.run(std::move(job));
}

QCoro::Task<std::optional<QString>> NativeReconnectAuthority::currentBindingQueued() {
  // Even this query runs locate(), so with protection on it may create the folder and set modes. A
  // damaged file throws here, unlike in authorizeQueued.
  const QString path = co_await locate();
  const auto doc = readFile(path);
  if (!doc) co_return std::nullopt;
  co_return nonEmptyText(*doc, "binding");
}

QString NativeReconnectAuthority::bindHandoff(const QString& json, const QString& binding) {
  const std::string text = json.toStdString();
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    throw NativeReconnectFormatException(QStringLiteral("Native reconnect requires a JSON object"));
  }
  const auto schema = doc.find("schema");
  // An object that already has the handoff schema keeps its fields and only gets the binding added
  // or replaced. Any other object is taken as a bare bundle and wrapped.
  if (schema == doc.end() || !schema->is_string() ||
      schema->get_ref<const std::string&>() != kHandoffSchema) {
    Json wrapped = Json::object();
    wrapped["schema"] = kHandoffSchema;
    // The bundle goes in as its original text, not as a parsed object, so its spacing and number
    // formats stay as they were.
    wrapped["runtime_bundle_json"] = text;
    doc = std::move(wrapped);
  }
  doc["native_session_binding"] = binding.toStdString();
  return QString::fromStdString(doc.dump());
}

QCoro::Task<void> publishLinuxNativeSessionBinding(tunnel_api::BinaryMessenger& messenger,
                                                   std::optional<QString> binding,
                                                   bool requireAcknowledgement) {
  using tunnel_api::HostApiError;
  const auto invalid = [] {
    return HostApiError(QStringLiteral("DAEMON_INVALID_JSON"), std::nullopt);
  };
  Json argument = Json::object();
  // No binding is sent as an explicit null, which is how retire announces that it is gone.
  argument["native_session_binding"] = textOrNull(binding);
  tunnel_api::MethodChannel channel(messenger, QStringLiteral("quellmark/linux_tunneld"));
  tunnel_api::EncodableValue answer;
  std::optional<HostApiError> failure;
  try {
    answer = co_await channel.invokeMethod("setNativeSessionBinding",
                                           tunnel_api::EncodableValue(argument.dump()));
  } catch (const tunnel_api::MissingMethodHandlerException&) {
    // No handler on the channel means no daemon to tell, an error only for callers that insist on
    // an answer.
    if (requireAcknowledgement) {
      throw HostApiError(QStringLiteral("DAEMON_UNAVAILABLE"), std::nullopt);
    }
    co_return;
  } catch (const HostApiError& e) {
    failure = e;
  }
  if (!failure) {
    const auto* text = answer.as<std::string>();
    if (!text) {
      failure = invalid();
    } else {
      const Json reply = Json::parse(*text, nullptr, false);
      if (!reply.is_discarded() && reply.is_object()) {
        const auto ok = reply.find("ok");
        const auto error = reply.find("error");
        // Only a boolean true is success. A reply such as {"ok": false, "error": "X"} becomes an
        // error with code X, and one without a text in "error" counts as invalid.
        if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) co_return;
        if (error != reply.end() && error->is_string()) {
          failure = HostApiError(QString::fromStdString(error->get<std::string>()), std::nullopt);
        } else {
          failure = invalid();
        }
      } else {
        failure = invalid();
      }
    }
  }
  // Success has returned by now, so failure is set. Without a required acknowledgement, an
  // unavailable daemon or one that lacks the method is tolerated; other errors, including an
  // invalid reply, are still thrown.
  if (!requireAcknowledgement && (failure->code() == QStringLiteral("DAEMON_UNAVAILABLE") ||
                                  failure->code() == QStringLiteral("unsupported_method"))) {
    co_return;
  }
  throw *failure;
}

}  // namespace qm::client::tunnel
