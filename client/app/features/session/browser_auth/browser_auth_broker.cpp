/*
 * Carries a browser sign-in from the PKCE start page to the authorization code that comes back as
 * a link. Starting stores a pending state (state, verifier, time) before it opens the browser;
 * resuming or waiting reads that state back, matches a link against it and clears it before
 * handing out the code with the verifier. The file holds the state and time only, and the verifier
 * lives in the vault, so a stored sign-in is usable only with both at hand or from the vault
 * alone. The broker's work sits in a shared Impl, which running coroutines hold, so they outlast
 * the broker object. One listener remembers the newest link and passes e-mail trial links to their
 * own handler, while each wait adds a listener of its own.
 */
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"

#include <QDir>
#include <QFile>

#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/deep_link_source.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/browser_auth/pkce.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/local_file.hpp"
#include "client/core/own_file.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::session {

namespace {

using Json = nlohmann::ordered_json;

// The wait is shorter than the pending age on purpose of use: a timed-out wait leaves the pending
// state stored, so after 120 s a resume can still complete the same sign-in for up to 480 s more.
constexpr auto kCallbackWait = std::chrono::seconds{120};
constexpr auto kMaxPendingAge = std::chrono::seconds{600};
// Tolerates a clock that was set back after the state was stored, which makes the creation time
// lie in the future.
constexpr auto kMaxClockSkew = std::chrono::seconds{60};
// The file holds one small JSON object; anything far larger is not ours.
constexpr std::size_t kMaxPendingFileBytes = 64 * 1024;

// A failure of the pending sign-in's file.
class PendingFileException : public ClientException {
 public:
  using ClientException::ClientException;
  QString typeName() const override { return QStringLiteral("FileSystemException"); }
};

// The pending file's folder sits in the home folder, where a link, a pipe or
// another account's folder may have been left: the file goes through the
// owner-only file helpers, which never reach it through a link or a foreign
// folder. Their failures become the pending file's.
std::filesystem::path localPath(const QString& path) {
  return std::filesystem::path(path.toStdString());
}

QString errnoText(int errorNumber) {
  return QString::fromLocal8Bit(std::strerror(errorNumber));
}

// Turns the helper's result into an exception, so it returns only when the bytes were written. The
// helper's name is qualified because the plain name would find this function in the nearer
// namespace.
void writeOwnFile(const QString& path, const QByteArray& bytes) {
  const OwnFileWrite write =
      qm::client::writeOwnFile(localPath(path), std::string_view(bytes.constData(), bytes.size()));
  switch (write.error) {
    case OwnFileWriteError::none:
      return;
    case OwnFileWriteError::folderNotCreated:
      throw PendingFileException(QStringLiteral("Cannot create the folder of the pending file"));
    case OwnFileWriteError::folderRefused:
      throw PendingFileException(
          QStringLiteral("The folder of the pending file is a link or not the user's own"));
    case OwnFileWriteError::notOpened:
      throw PendingFileException(QStringLiteral("Cannot open the pending file: ") +
                                 errnoText(write.errorNumber));
    case OwnFileWriteError::notOwnRegular:
      throw PendingFileException(
          QStringLiteral("The pending file is not a regular file of its own"));
    // Leaves the switch for the throw below it, which also catches a value that no case lists.
    case OwnFileWriteError::notWritten:
      break;
  }
  throw PendingFileException(QStringLiteral("Cannot write the pending file: ") +
                             errnoText(write.errorNumber));
}

// The file's bytes, or none when there is no file in an own folder.
std::optional<QByteArray> readOwnFile(const QString& path) {
  // A missing file is the one failure that means "nothing stored" and gives none. Each other
  // failure throws, so that readPendingState can tell an absent sign-in from one it could not
  // read.
  LocalFileRules rules;
  rules.maxBytes = kMaxPendingFileBytes;
  const LocalFileRead read = qm::client::readOwnFile(localPath(path), rules);
  if (read) return QByteArray::fromStdString(*read);
  if (read.error() == LocalFileError::missing) return std::nullopt;
  throw PendingFileException(QStringLiteral("Cannot read the pending file: ") +
                             QString::fromLatin1(localFileErrorName(read.error())));
}

// A failure that is one of ours (or any standard exception) passes on as it
// is; anything else becomes the persistence failure.
[[noreturn]] void raisePersistence(const std::exception_ptr& failure) {
  // Needs a non-null failure, since rethrowing a null exception_ptr is undefined. The bare throw
  // in the handler passes on the same exception object, so its concrete type reaches the caller.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception&) {
    throw;
  } catch (...) {
    throw BrowserAuthPendingStatePersistenceException();
  }
}

// The same text goes to the file and to the vault's state key. The verifier is left out, so the
// file alone cannot complete a sign-in; do not add it here.
QString encodePendingEnvelope(const BrowserAuthPendingState& pending) {
  Json object = Json::object();
  object["state"] = pending.state.toStdString();
  object["createdAt"] = storedInstantText(pending.createdAt).toStdString();
  return QString::fromStdString(object.dump());
}

// The time is empty for the vault's older bare form; validated then turns such an envelope down.
struct StoredEnvelope {
  QString state;
  std::optional<UtcInstant> createdAt;
};

// A time that is missing, not a string or blank gives none, which the callers treat as an unusable
// pending state rather than as an error.
std::optional<UtcInstant> parseCreatedAt(const Json& object) {
  const auto it = object.find("createdAt");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const QString text = QString::fromStdString(it->get<std::string>()).trimmed();
  if (text.isEmpty()) return std::nullopt;
  return parseStoredInstant(text);
}

std::optional<QString> stateOf(const Json& object) {
  const auto it = object.find("state");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Only the scheme and host decide, without regard to case; path and query are left to the trial
// handler.
bool isEmailTrialLinkRoute(const QUrl& link) {
  return link.scheme().compare(QLatin1String("quellmark"), Qt::CaseInsensitive) == 0 &&
         link.host().compare(QLatin1String("email-trial"), Qt::CaseInsensitive) == 0;
}

}  // namespace

// A variable that is set but empty counts as unset, so the search moves on from HOME to
// USERPROFILE and at last to the working directory. The constructor uses this path when the
// options name none.
QString defaultBrowserAuthPendingFilePath() {
  QString home = qEnvironmentVariable("HOME");
  if (home.isEmpty()) home = qEnvironmentVariable("USERPROFILE");
  if (home.isEmpty()) home = QDir::currentPath();
  return home + QStringLiteral("/.quellmark/browser_auth_pending.json");
}

// --- The broker ---

struct BrowserAuthBroker::Impl : std::enable_shared_from_this<BrowserAuthBroker::Impl> {
  BrowserAuthBrokerOptions options;
  bool disposed = false;
  // The newest link of any kind from the stream. It is not reset after use, so a callback already
  // spent can turn up again in a later sign-in; the state comparison in tryResolveCachedCallback
  // then drops it.
  std::optional<QUrl> lastObservedLink;
  BroadcastStream<QUrl>::Subscription subscription;

  void log(const QString& line) const {
    if (options.log) {
      options.log(line);
    } else {
      bootstrap::diagLog(line);
    }
  }

  UtcInstant now() const {
    return options.clock ? options.clock->nowUtc() : Scheduler::system().nowUtc();
  }

  // --- The desktop file ---

  void writeDesktop(const QString& text) const {
    // The hook replaces writing only; reading and deleting still work on pendingFilePath on disk.
    if (options.writeFile) {
      options.writeFile(options.pendingFilePath, text.toUtf8());
      return;
    }
    writeOwnFile(options.pendingFilePath, text.toUtf8());
  }

  void deleteDesktop() const {
    // A file in a linked or foreign folder was never written by us.
    if (ownFolderKind(ownFileFolder(localPath(options.pendingFilePath))) != OwnFolderKind::own) {
      return;
    }
    QFile file(options.pendingFilePath);
    // A file that is already gone counts as deleted, so clearing twice does no harm.
    if (file.exists() && !file.remove()) {
      throw PendingFileException(QStringLiteral("Cannot delete the pending file: ") +
                                 file.errorString());
    }
  }

  // For places where the outcome is already decided and a failed clean-up must not replace it.
  void deleteDesktopBestEffort() const {
    try {
      deleteDesktop();
    } catch (...) {
      log(QStringLiteral("browserAuth.pending: desktop state cleanup ignored ") +
          errorText(std::current_exception()));
    }
  }

  // --- The pending state ---

  std::optional<BrowserAuthPendingState> validated(const QString& rawState,
                                                   const QString& rawVerifier,
                                                   std::optional<UtcInstant> createdAt,
                                                   const QString& source) const {
    // Both stores pass through here, so trimming and the format checks apply to file and vault
    // alike. The log lines name the source but not the values.
    const QString state = rawState.trimmed();
    const QString verifier = rawVerifier.trimmed();
    if (!isPkceState(state) || !isPkceVerifier(verifier)) {
      log(QStringLiteral("browserAuth.pending: invalid ") + source +
          QStringLiteral(" pending state ignored"));
      return std::nullopt;
    }
    if (!createdAt) {
      log(QStringLiteral("browserAuth.pending: missing ") + source +
          QStringLiteral(" timestamp ignored"));
      return std::nullopt;
    }
    const UtcInstant current = now();
    // Both limits are inclusive. With the clock at 12:00:00, creation times from 11:50:00 to
    // 12:01:00 pass, while 11:49:59 is too old and 12:01:01 too far ahead. One reading of the
    // clock serves both comparisons.
    if (*createdAt > current + kMaxClockSkew || current - *createdAt > kMaxPendingAge) {
      log(QStringLiteral("browserAuth.pending: expired ") + source +
          QStringLiteral(" pending state ignored"));
      return std::nullopt;
    }
    return BrowserAuthPendingState{
        .state = state, .codeVerifier = verifier, .createdAt = *createdAt};
  }

  // Succeeds when at least one store took the state and fails only when both refused it, then with
  // the file's failure, which came first. The steps between keep a new half from being paired with
  // an old one.
  QCoro::Task<void> writePendingState(BrowserAuthPendingState pending) {
    // Lives in the coroutine frame and keeps Impl alive over the awaits, even when the broker is
    // destroyed meanwhile.
    auto self = shared_from_this();
    const QString envelope = encodePendingEnvelope(pending);
    std::exception_ptr first;
    bool desktopWritten = true;
    try {
      self->writeDesktop(envelope);
    } catch (...) {
      desktopWritten = false;
      first = std::current_exception();
      self->log(QStringLiteral("browserAuth.pending: desktop write failed ") + errorText(first));
    }
    if (!desktopWritten) {
      // A previous sign-in's file would otherwise be read first and paired
      // with this sign-in's verifier from the vault.
      self->deleteDesktopBestEffort();
    }
    // The outcome leaves the handler as a flag because co_await is not allowed inside a catch
    // block, and the repair below has to await the vault.
    bool vaultWritten = true;
    try {
      co_await self->options.vault->write(QString::fromLatin1(kPendingStateKey), envelope);
      co_await self->options.vault->write(QString::fromLatin1(kPendingVerifierKey),
                                          pending.codeVerifier);
    } catch (...) {
      vaultWritten = false;
      self->log(QStringLiteral("browserAuth.pending: vault write failed ") +
                errorText(std::current_exception()));
      if (!first) first = std::current_exception();
    }
    if (!vaultWritten && desktopWritten) {
      // The new file would otherwise be read with a previous sign-in's
      // verifier still in the vault: a pair the backend never issued. Without
      // a verifier the file is dropped on reading; when even that cannot be
      // arranged, the file goes instead.
      try {
        // With the verifier gone, readPendingState finds the file incomplete and deletes it. The
        // sign-in now running still has its verifier in the value start returns.
        co_await self->options.vault->deleteKey(QString::fromLatin1(kPendingVerifierKey));
      } catch (...) {
        self->log(QStringLiteral("browserAuth.pending: vault clear failed ") +
                  errorText(std::current_exception()));
        self->deleteDesktopBestEffort();
      }
    }
    if (!desktopWritten && !vaultWritten) raisePersistence(first);
  }

  // Tries the file's state with the vault's verifier first, then the vault's own envelope with the
  // same verifier. None means no usable sign-in; it throws when the vault cannot be read, or when
  // the file cannot be read and the vault has nothing to replace it.
  QCoro::Task<std::optional<BrowserAuthPendingState>> readPendingState() {
    auto self = shared_from_this();
    auto vault = self->options.vault;
    std::exception_ptr desktopFailure;
    try {
      if (const auto bytes = readOwnFile(self->options.pendingFilePath)) {
        // The last argument turns parser exceptions off, so bad text gives a discarded value
        // instead of a throw.
        const Json object = Json::parse(bytes->toStdString(), nullptr, false);
        if (object.is_discarded()) {
          // The parser's own message may quote the file, so only its kind is logged.
          self->log(QStringLiteral(
              "browserAuth.pending: malformed desktop state ignored FormatException: malformed "
              "JSON"));
          self->deleteDesktopBestEffort();
        } else {
          // Valid JSON need not be an object: a file holding 42 or [] gives neither state nor time
          // and is deleted below.
          const auto state = object.is_object() ? stateOf(object) : std::nullopt;
          const auto createdAt = object.is_object() ? parseCreatedAt(object) : std::nullopt;
          std::optional<QString> verifier;
          // The vault is asked only when the file has both parts. If this read throws, the outer
          // handler counts it as the desktop failure and the file stays.
          if (state && createdAt) {
            verifier = co_await vault->read(QString::fromLatin1(kPendingVerifierKey));
          }
          if (verifier) {
            auto valid = self->validated(*state, *verifier, createdAt, QStringLiteral("desktop"));
            if (valid) co_return valid;
          }
          // Reached when a part is missing or the pair is invalid or too old. The file can no
          // longer help, so it goes, and the search carries on in the vault.
          self->deleteDesktopBestEffort();
        }
      }
    } catch (...) {
      desktopFailure = std::current_exception();
      self->log(QStringLiteral("browserAuth.pending: desktop read failed ") +
                errorText(desktopFailure));
    }

    std::optional<QString> stateText;
    std::optional<QString> verifier;
    std::exception_ptr vaultFailure;
    try {
      stateText = co_await vault->read(QString::fromLatin1(kPendingStateKey));
      verifier = co_await vault->read(QString::fromLatin1(kPendingVerifierKey));
    } catch (...) {
      vaultFailure = std::current_exception();
      self->log(QStringLiteral("browserAuth.pending: vault read failed ") +
                errorText(vaultFailure));
    }
    // When both stores failed, the earlier desktop failure is the one reported. raisePersistence
    // does not return, so the code below runs only after a successful vault read.
    if (vaultFailure) raisePersistence(desktopFailure ? desktopFailure : vaultFailure);
    // An absent key normally means nothing is pending. If the file could not be read, though, that
    // failure is raised, so that an unreadable sign-in does not pass for none.
    if (!stateText || !verifier) {
      if (desktopFailure) raisePersistence(desktopFailure);
      co_return std::nullopt;
    }
    const auto envelope = self->parseVaultPendingState(*stateText);
    std::optional<BrowserAuthPendingState> valid;
    if (envelope) {
      valid =
          self->validated(envelope->state, *verifier, envelope->createdAt, QStringLiteral("vault"));
    }
    // Covers an unreadable envelope, the older form without a time, a bad format and an expired
    // state. Both stores are cleared so that the next read does not meet it again; a failed
    // clean-up is only logged, since the answer is none either way.
    if (!valid) {
      try {
        co_await self->clearPendingState();
      } catch (...) {
        self->log(QStringLiteral("browserAuth.pending: invalid state cleanup ignored ") +
                  errorText(std::current_exception()));
      }
      co_return std::nullopt;
    }
    co_return valid;
  }

  // None and an envelope without a time end alike: readPendingState finds nothing valid and clears
  // the stores.
  std::optional<StoredEnvelope> parseVaultPendingState(const QString& value) const {
    const QString trimmed = value.trimmed();
    // An older form held the bare state and no time.
    if (!trimmed.startsWith(QLatin1Char('{'))) return StoredEnvelope{trimmed, std::nullopt};
    const Json object = Json::parse(trimmed.toStdString(), nullptr, false);
    if (object.is_discarded()) {
      log(QStringLiteral(
          "browserAuth.pending: malformed vault state ignored FormatException: malformed JSON"));
      return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;
    const auto state = stateOf(object);
    const auto createdAt = parseCreatedAt(object);
    if (!state || !createdAt) return std::nullopt;
    return StoredEnvelope{*state, createdAt};
  }

  // A failure in the file does not keep the vault from being tried. The first failure is thrown at
  // the end, after both have had their turn.
  QCoro::Task<void> clearPendingState() {
    auto self = shared_from_this();
    std::exception_ptr first;
    try {
      self->deleteDesktop();
    } catch (...) {
      first = std::current_exception();
      self->log(QStringLiteral("browserAuth.pending: desktop clear failed ") + errorText(first));
    }
    try {
      co_await self->options.vault->deleteKey(QString::fromLatin1(kPendingStateKey));
      co_await self->options.vault->deleteKey(QString::fromLatin1(kPendingVerifierKey));
    } catch (...) {
      self->log(QStringLiteral("browserAuth.pending: vault clear failed ") +
                errorText(std::current_exception()));
      if (!first) first = std::current_exception();
    }
    if (first) raisePersistence(first);
  }

  // --- Links ---

  void routeEmailTrialLink(const QUrl& link) {
    // After disposal, for other links, or with no handler set, nothing happens.
    if (disposed || !isEmailTrialLinkRoute(link) || !options.onEmailTrialLink) return;
    // Impl and link are parameters rather than captures: parameters are copied into the coroutine
    // frame, whereas captures would die with this lambda while the handler is still suspended.
    auto handle = [](std::shared_ptr<Impl> self, QUrl link) -> QCoro::Task<void> {
      try {
        // The handler's answer is not used, and a failure is logged by type only.
        co_await self->options.onEmailTrialLink(link);
      } catch (...) {
        self->log(QStringLiteral("emailTrial.link: ") + errorTypeName(std::current_exception()));
      }
    };
    detach(handle(shared_from_this(), link));
  }

  // The link is remembered before it is routed, so a later readAvailableLink finds it even if no
  // wait was running when it came.
  void observe(const QUrl& link) {
    lastObservedLink = link;
    routeEmailTrialLink(link);
    log(QStringLiteral("browserAuth.cache: observed ") + loggedLinkForm(link));
  }

  // Looks at the observed, the initial and the latest link in that order and gives the first that
  // has the form of a callback. Whether it belongs to the pending sign-in is not checked here;
  // callers pass it to tryResolveCachedCallback.
  std::optional<QUrl> readAvailableLink() {
    if (lastObservedLink) {
      log(QStringLiteral("browserAuth.link: observed ") + loggedLinkForm(*lastObservedLink));
      if (isBrowserAuthCallbackUri(linkText(*lastObservedLink))) return lastObservedLink;
      log(QStringLiteral("browserAuth.link: observed non-auth link ignored"));
    }
    // A failed read becomes none, so trouble with the initial link does not keep the latest one
    // from being tried.
    const auto readLink = [this](const char* which, auto read) -> std::optional<QUrl> {
      const QString name = QString::fromLatin1(which);
      try {
        const auto link = read();
        if (!link) return std::nullopt;
        log(QStringLiteral("browserAuth.link: ") + name + QLatin1Char(' ') + loggedLinkForm(*link));
        if (isBrowserAuthCallbackUri(linkText(*link))) return link;
        log(QStringLiteral("browserAuth.link: ") + name + QStringLiteral(" non-auth link ignored"));
      } catch (...) {
        log(QStringLiteral("browserAuth.link: ") + name + QStringLiteral(" read failed ") +
            errorText(std::current_exception()));
      }
      return std::nullopt;
    };
    auto source = options.linkSource;
    if (auto link = readLink("initial", [&] { return source->getInitialLink(); })) return link;
    if (auto link = readLink("latest", [&] { return source->getLatestLink(); })) return link;
    return std::nullopt;
  }

  std::optional<BrowserAuthExchangePayload> resolveCallback(
      const QUrl& link, const BrowserAuthPendingState& pending) {
    // The strict form, for links that arrive during a wait. None means an unrelated link and lets
    // the wait go on; a malformed callback or a foreign state throws and ends it.
    const QString text = linkText(link);
    if (!isBrowserAuthCallbackUri(text)) {
      log(QStringLiteral("browserAuth.resolve: ignored ") + loggedLinkForm(text));
      return std::nullopt;
    }
    const BrowserAuthCallback callback = parseBrowserAuthCallback(text);
    // The state ties the code to the sign-in started here. Without this check, a code from another
    // sign-in would be sent with this one's verifier.
    if (callback.state != pending.state) {
      log(QStringLiteral("browserAuth.resolve: state mismatch"));
      throw BrowserAuthStateMismatchException();
    }
    log(QStringLiteral("browserAuth.resolve: callback accepted"));
    return BrowserAuthExchangePayload{.code = callback.code, .codeVerifier = pending.codeVerifier};
  }

  std::optional<BrowserAuthExchangePayload> tryResolveCachedCallback(
      const QUrl& link, const BrowserAuthPendingState& pending) {
    // The lenient form, for links that were received earlier. These may be left over from a
    // previous sign-in, so a foreign state or a malformed callback gives none instead of failing
    // the current one.
    const QString text = linkText(link);
    if (!isBrowserAuthCallbackUri(text)) {
      log(QStringLiteral("browserAuth.resolve: ignored ") + loggedLinkForm(text));
      return std::nullopt;
    }
    try {
      const BrowserAuthCallback callback = parseBrowserAuthCallback(text);
      if (callback.state != pending.state) {
        log(QStringLiteral("browserAuth.resolve: stale cached callback ignored"));
        return std::nullopt;
      }
      log(QStringLiteral("browserAuth.resolve: callback accepted"));
      return BrowserAuthExchangePayload{.code = callback.code,
                                        .codeVerifier = pending.codeVerifier};
    } catch (const BrowserAuthInvalidCallbackException& e) {
      log(QStringLiteral("browserAuth.resolve: malformed cached callback ignored: ") + e.message());
      return std::nullopt;
    }
  }
};

BrowserAuthBroker::BrowserAuthBroker(BrowserAuthBrokerOptions options)
    : impl_(std::make_shared<Impl>()) {
  if (options.pendingFilePath.isEmpty())
    options.pendingFilePath = defaultBrowserAuthPendingFilePath();
  // The options must be in place before anything below runs, since the listener and the
  // initial-link routine both use them through Impl.
  impl_->options = std::move(options);
  auto source = impl_->options.linkSource;
  // Without a link source the broker can still start and clear a sign-in, but waiting and resuming
  // need one.
  if (!source) return;
  // Impl owns the subscription, so a strong pointer in the listener would let the two keep each
  // other alive until disposal.
  std::weak_ptr<Impl> weak = impl_;
  impl_->subscription = source->links().listen([weak](const QUrl& link) {
    if (auto impl = weak.lock()) impl->observe(link);
  });
  // The link the client was started with may be an e-mail trial link.
  auto routeInitial = [](std::shared_ptr<Impl> impl) -> QCoro::Task<void> {
    try {
      // Only routes a trial link and does not record it as observed. An authorization callback
      // that started the client is found later, when readAvailableLink asks the source itself.
      if (auto link = impl->options.linkSource->getInitialLink()) impl->routeEmailTrialLink(*link);
    } catch (...) {
      impl->log(QStringLiteral("emailTrial.initialLink: ") +
                errorTypeName(std::current_exception()));
    }
    co_return;
  };
  // QCoro tasks start at once, so the trial handler may already be called before the constructor
  // returns.
  detach(routeInitial(impl_));
}

BrowserAuthBroker::~BrowserAuthBroker() {
  dispose();
}

std::optional<QUrl> BrowserAuthBroker::lastObservedLink() const {
  return impl_->lastObservedLink;
}

QString BrowserAuthBroker::pendingFilePath() const {
  return impl_->options.pendingFilePath;
}

// Can be called repeatedly: the provider's disposal and the destructor may both get here. It does
// not complete a wait that is running; that takes a link, the time-out or the cancel signal.
void BrowserAuthBroker::dispose() {
  if (impl_->disposed) return;
  impl_->disposed = true;
  impl_->subscription.cancel();
  if (impl_->options.linkSource) impl_->options.linkSource->dispose();
}

// Returns the pending state once the browser was launched, verifier included, so the caller can go
// on without reading the stores again.
QCoro::Task<BrowserAuthPendingState> BrowserAuthBroker::start() {
  auto impl = impl_;
  BrowserAuthPendingState pending;
  pending.codeVerifier = generatePkceVerifier();
  const QString challenge = computeCodeChallenge(pending.codeVerifier);
  pending.state = generatePkceState();
  pending.createdAt = impl->now();
  // The base address is checked and the start address built before anything is stored. A bad
  // configuration therefore throws with an earlier pending sign-in untouched.
  const QUrl base = validatedWebBaseUri(impl->options.webBaseUrl, impl->options.isProd,
                                        [impl](const QString& line) { impl->log(line); });
  // Only the challenge derived from the verifier goes to the browser; the verifier itself is kept
  // for the exchange.
  const QUrl startUri = buildBrowserAuthStartUri(base, challenge, pending.state);
  // Stored before the launch, because the callback can arrive as soon as the browser is open and
  // is matched against the stored state.
  co_await impl->writePendingState(pending);
  impl->log(QStringLiteral("browserAuth.start: pending state stored"));
  impl->log(QStringLiteral("browserAuth.start: launch ") +
            startUri.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo));
  bool launched = false;
  std::optional<QString> launchFailure;
  try {
    // A missing opener counts as a failed launch.
    launched = impl->options.openUrl && impl->options.openUrl(startUri);
  } catch (...) {
    launchFailure = errorTypeName(std::current_exception());
  }
  // A sign-in that never reached the browser must not be found by a later resume, so its state is
  // removed. Refusal and exception give the same error to the caller; only the log tells them
  // apart.
  if (launchFailure || !launched) {
    try {
      co_await impl->clearPendingState();
    } catch (...) {
      impl->log(QStringLiteral("browserAuth.start: launch cleanup ignored ") +
                errorText(std::current_exception()));
    }
    impl->log(launchFailure ? QStringLiteral("browserAuth.start: launch failed ") + *launchFailure
                            : QStringLiteral("browserAuth.start: launch failed"));
    throw BrowserAuthLaunchException();
  }
  impl->log(QStringLiteral("browserAuth.start: browser launched"));
  co_return pending;
}

QCoro::Task<std::optional<BrowserAuthPendingState>> BrowserAuthBroker::readPendingState() {
  return impl_->readPendingState();
}

QCoro::Task<void> BrowserAuthBroker::clearPendingState() {
  return impl_->clearPendingState();
}

// Checks once for a callback that is already there and does not wait. Without a fitting link the
// pending state stays stored for a later attempt.
QCoro::Task<std::optional<BrowserAuthExchangePayload>>
BrowserAuthBroker::tryReadInitialExchangePayload() {
  auto impl = impl_;
  const auto pending = co_await impl->readPendingState();
  if (!pending) {
    impl->log(QStringLiteral("browserAuth.resume: no pending state"));
    co_return std::nullopt;
  }
  const auto link = impl->readAvailableLink();
  if (!link) {
    impl->log(QStringLiteral("browserAuth.resume: no cached callback link"));
    co_return std::nullopt;
  }
  impl->log(QStringLiteral("browserAuth.resume: cached link ") + loggedLinkForm(*link));
  const auto payload = impl->tryResolveCachedCallback(*link, *pending);
  if (!payload) co_return std::nullopt;
  // Cleared before the payload is handed over, so that the same callback is not resolved twice. A
  // failed clear throws, and the payload is then not returned.
  co_await impl->clearPendingState();
  co_return payload;
}

namespace {

// Kept beside the slot so that finishCallbackWait can log how the wait ended. It starts as link,
// which also covers a wait failed by a bad callback.
enum class CallbackEnding { link, timeout, cancelled };

// A wait for the pending state's callback: the slot that the first matching
// link, the time-out or the cancel completes, and which of them ended it.
struct CallbackWait {
  // Copies of the wait refer to the same slot and ending; the listener, the timer and the cancel
  // routine each hold one and compete to complete it.
  SharedResult<BrowserAuthExchangePayload> slot;
  std::shared_ptr<CallbackEnding> ending = std::make_shared<CallbackEnding>(CallbackEnding::link);
};

// The payload of a callback link already received for `pending`, with the
// pending state cleared; none when no link received so far fits.
QCoro::Task<std::optional<BrowserAuthExchangePayload>> resolveFromCachedLink(
    std::shared_ptr<BrowserAuthBroker::Impl> impl, BrowserAuthPendingState pending) {
  if (const auto link = impl->readAvailableLink()) {
    if (auto payload = impl->tryResolveCachedCallback(*link, pending)) {
      co_await impl->clearPendingState();
      impl->log(QStringLiteral("browserAuth.await: resolved from cached link"));
      co_return payload;
    }
  }
  co_return std::nullopt;
}

// Every link the source sends from now on is matched against `pending`: the
// first callback completes the wait, a mismatching one fails it. Gives the
// subscription, to cancel when the wait ends.
BroadcastStream<QUrl>::Subscription listenForCallback(
    const std::shared_ptr<BrowserAuthBroker::Impl>& impl, const CallbackWait& wait,
    const BrowserAuthPendingState& pending) {
  // The pending state is captured by value because the listener runs long after this function's
  // reference has gone.
  return impl->options.linkSource->links().listen(
      [impl, slot = wait.slot, pending](const QUrl& link) mutable {
        impl->log(QStringLiteral("browserAuth.await: stream link ") + loggedLinkForm(link));
        // The first ending wins; links that come later are logged and otherwise ignored.
        if (slot.isCompleted()) return;
        try {
          if (auto payload = impl->resolveCallback(link, pending)) {
            impl->log(QStringLiteral("browserAuth.await: resolved from stream link"));
            slot.setValue(*payload);
          }
        } catch (...) {
          impl->log(QStringLiteral("browserAuth.await: stream error ") +
                    errorText(std::current_exception()));
          slot.setException(std::current_exception());
        }
      });
}

// A callback that came after the cached read but before the listening
// completes the wait; a failure to read it is only logged.
void offerLatestLink(const std::shared_ptr<BrowserAuthBroker::Impl>& impl, const CallbackWait& wait,
                     const BrowserAuthPendingState& pending) {
  auto slot = wait.slot;
  try {
    if (const auto latest = impl->options.linkSource->getLatestLink()) {
      impl->log(QStringLiteral("browserAuth.await: latest-after-listen ") +
                loggedLinkForm(*latest));
      // Resolved leniently, since the latest link may be an old callback that the cached read has
      // already turned down.
      const auto payload = impl->tryResolveCachedCallback(*latest, pending);
      if (payload && !slot.isCompleted()) {
        impl->log(QStringLiteral("browserAuth.await: resolved from latest-after-listen"));
        slot.setValue(*payload);
      }
    }
  } catch (...) {
    impl->log(QStringLiteral("browserAuth.await: latest-after-listen read failed ") +
              errorText(std::current_exception()));
  }
}

// The wait fails with BrowserAuthTimeoutException once the callback time is
// up. Gives the timer, to cancel when the wait ends.
TimerHandle armCallbackTimeout(const BrowserAuthBroker::Impl& impl, const CallbackWait& wait) {
  Scheduler& clock = impl.options.clock ? *impl.options.clock : Scheduler::system();
  return clock.singleShot(kCallbackWait, [slot = wait.slot, ending = wait.ending]() mutable {
    // The ending is set before the slot fails, because the waiter may resume from within
    // setException and read it straight away.
    if (slot.isCompleted()) return;
    *ending = CallbackEnding::timeout;
    slot.setException(std::make_exception_ptr(BrowserAuthTimeoutException()));
  });
}

// The wait fails with BrowserAuthCancelledException once `signal` completes
// (or fails) first.
QCoro::Task<void> endWaitOnCancel(SharedResult<void> signal,
                                  SharedResult<BrowserAuthExchangePayload> slot,
                                  std::shared_ptr<CallbackEnding> ending) {
  try {
    // Suspended for as long as the signal is open, possibly beyond the wait itself, which is why
    // everything it needs comes in by value.
    co_await signal.get();
  } catch (...) {
    // A failed signal cancels as well.
  }
  // A signal that completes after the wait has ended changes nothing.
  if (slot.isCompleted()) co_return;
  *ending = CallbackEnding::cancelled;
  slot.setException(std::make_exception_ptr(BrowserAuthCancelledException()));
}

// The payload the wait ended with, the pending state then cleared; a wait
// that timed out or was cancelled says so in the log and fails.
QCoro::Task<BrowserAuthExchangePayload> finishCallbackWait(
    std::shared_ptr<BrowserAuthBroker::Impl> impl, CallbackWait wait) {
  std::optional<BrowserAuthExchangePayload> payload;
  std::exception_ptr failure;
  try {
    payload = co_await wait.slot.get();
  } catch (...) {
    failure = std::current_exception();
  }
  // The pending state is deliberately not cleared on this path: after a time-out or a cancel it
  // stays usable until its age limit.
  if (failure) {
    if (*wait.ending == CallbackEnding::timeout) {
      impl->log(QStringLiteral("browserAuth.await: timeout"));
    }
    if (*wait.ending == CallbackEnding::cancelled) {
      impl->log(QStringLiteral("browserAuth.await: cancelled"));
    }
    std::rethrow_exception(failure);
  }
  // Runs only for a payload. If clearing fails, that failure reaches the caller in place of the
  // code.
  co_await impl->clearPendingState();
  co_return std::move(*payload);
}

}  // namespace

// The pending state's callback: one already received, else the first that
// arrives while listening, within the callback time and until `cancel`.
QCoro::Task<BrowserAuthExchangePayload> BrowserAuthBroker::awaitExchangePayload() {
  return awaitExchangePayload(std::nullopt);
}

// Reads the pending state, tries the links already received, and only then listens. Fails at once
// when nothing is pending.
QCoro::Task<BrowserAuthExchangePayload> BrowserAuthBroker::awaitExchangePayload(
    std::optional<SharedResult<void>> cancel) {
  auto impl = impl_;
  const auto pending = co_await impl->readPendingState();
  if (!pending) {
    impl->log(QStringLiteral("browserAuth.await: missing pending state"));
    throw BrowserAuthPendingStateMissingException();
  }
  if (auto cached = co_await resolveFromCachedLink(impl, *pending)) co_return std::move(*cached);

  const CallbackWait wait;
  // Ends the listening on each way out of the coroutine, exceptions included; the timer's guard
  // below does the same.
  struct StopListening {
    BroadcastStream<QUrl>::Subscription subscription;
    ~StopListening() { subscription.cancel(); }
  } stopListening{listenForCallback(impl, wait, *pending)};
  // Must follow the start of listening. Looking first and listening second would lose a link that
  // arrives between the two steps.
  offerLatestLink(impl, wait, *pending);
  struct CancelTimer {
    TimerHandle timer;
    ~CancelTimer() { timer.cancel(); }
  } cancelTimer{armCallbackTimeout(*impl, wait)};
  // Comes last, so a callback found by offerLatestLink wins over a signal that had already
  // completed: the slot is then taken and the cancel does nothing.
  if (cancel) detach(endWaitOnCancel(*cancel, wait.slot, wait.ending));
  // Awaiting here keeps this frame, and with it both guards, alive until the wait is over.
  co_return co_await finishCallbackWait(impl, wait);
}

// --- Providers ---

namespace {

// Looked up for each link, so the handler wired in later is the one used.
QCoro::Task<bool> handleEmailTrialLinkOf(Ref ref, QUrl link) {
  // A link may still come in after the provider was thrown away; the ref must not be read then.
  if (!ref.mounted()) co_return false;
  // Held in a local so that the callable outlives the coroutine it starts.
  EmailTrialLinkHandler handler = ref.read(emailTrialLinkHandlerProvider);
  co_return co_await handler(std::move(link));
}

}  // namespace

// Gives no messenger unless the provider is overridden.
const Provider<tunnel_api::BinaryMessenger*> deepLinkEventsMessengerProvider{
    "deepLinkEventsMessengerProvider", [](Ref) -> tunnel_api::BinaryMessenger* { return nullptr; }};

// The default accepts every link and does nothing with it.
const Provider<EmailTrialLinkHandler> emailTrialLinkHandlerProvider{
    "emailTrialLinkHandlerProvider",
    [](Ref) -> EmailTrialLinkHandler { return [](QUrl) -> QCoro::Task<bool> { co_return true; }; }};

const Provider<std::shared_ptr<BrowserAuthBroker>> browserAuthBrokerProvider{
    "browserAuthBrokerProvider", [](Ref ref) -> std::shared_ptr<BrowserAuthBroker> {
      // The e-mail trial's handler first: it brings the trial controller up at
      // start, so a trial requested before a restart is picked up at once.
      ref.read(emailTrialLinkHandlerProvider);
      BrowserAuthBrokerOptions options;
      // Watched, unlike the handler above: when a watched value changes, the broker is rebuilt
      // around the new one and the old broker is disposed.
      options.vault = ref.watch(secure_storage::secureVaultProvider);
      const bootstrap::AppEnvironment environment = ref.watch(bootstrap::appEnvironmentProvider);
      try {
        options.webBaseUrl = environment.effectiveWebBaseUrl();
      } catch (const StateError&) {
        // Left empty: a sign-in start then fails its web base check.
      }
      options.isProd = environment.isProd();
      options.clock = ref.watch(clockProvider);
      std::shared_ptr<platform::UrlLauncher> launcher = ref.watch(platform::urlLauncherProvider);
      options.openUrl = [launcher](const QUrl& url) { return launcher->launch(url); };
      // The handler is not stored here; the captured ref finds the current one for each link.
      options.onEmailTrialLink = [ref](QUrl link) {
        return handleEmailTrialLinkOf(ref, std::move(link));
      };
      options.linkSource = std::make_shared<AppLinksBrowserAuthLinkSource>(
          ref.watch(platform::deepLinkSourceProvider), ref.watch(deepLinkEventsMessengerProvider));
      auto broker = std::make_shared<BrowserAuthBroker>(std::move(options));
      std::weak_ptr<BrowserAuthBroker> weak = broker;
      // Disposal is explicit because others may still share the broker when the provider lets go
      // of it. The weak pointer keeps this hook from prolonging its life.
      ref.onDispose([weak] {
        if (auto disposed = weak.lock()) disposed->dispose();
      });
      return broker;
    }};

}  // namespace qm::client::session
