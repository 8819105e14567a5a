#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "client/app/bootstrap/app_environment.hpp"
#include "client/app/bootstrap/diag_log.hpp"
#include "client/app/core/platform/deep_link_source.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/browser_auth/pkce.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/local_file.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"
#include "client/tunnel_api/method_channel.hpp"

namespace qm::client::session {

namespace {

using Json = nlohmann::ordered_json;

constexpr auto kCallbackWait = std::chrono::seconds{120};
constexpr auto kMaxPendingAge = std::chrono::seconds{600};
constexpr auto kMaxClockSkew = std::chrono::seconds{60};
constexpr char kDeepLinkEventsChannel[] = "quellmark/deep_link_events";
// The file holds one small JSON object; anything far larger is not ours.
constexpr std::size_t kMaxPendingFileBytes = 64 * 1024;

// A failure of the pending sign-in's file.
class PendingFileException : public ClientException {
 public:
  using ClientException::ClientException;
  QString typeName() const override { return QStringLiteral("FileSystemException"); }
};

// The pending file's folder sits in the home folder, where a link, a pipe or
// another account's folder may have been left. The file is only ever read,
// written or deleted inside a real folder of this user, never through a link.
enum class FolderKind { absent, own, foreign };
FolderKind folderKind(const QString& folder) {
  struct stat st {};
  if (::lstat(QFile::encodeName(folder).constData(), &st) != 0) {
    return errno == ENOENT ? FolderKind::absent : FolderKind::foreign;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() ? FolderKind::own : FolderKind::foreign;
}

[[noreturn]] void refuseFolder() {
  throw PendingFileException(
      QStringLiteral("The folder of the pending file is a link or not the user's own"));
}

// Creates (owner-only) or opens the folder without following a link, and
// keeps it owner-only.
int openOwnFolder(const QString& folder) {
  if (folderKind(folder) == FolderKind::absent) {
    const QString parent = QFileInfo(folder).path();
    if (!QDir().mkpath(parent) ||
        (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)) {
      throw PendingFileException(QStringLiteral("Cannot create the folder of the pending file"));
    }
  }
  const int fd = ::open(QFile::encodeName(folder).constData(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) refuseFolder();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    refuseFolder();
  }
  // The folder is the client's own; nobody else needs to see into it.
  ::fchmod(fd, S_IRWXU);
  return fd;
}

void writeOwnFile(const QString& path, const QByteArray& bytes) {
  const QFileInfo info(path);
  const int dirFd = openOwnFolder(info.path());
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } dir{dirFd};
  // Owner-only from the start; never through a link; never held by a pipe.
  const int fd = ::openat(dirFd, QFile::encodeName(info.fileName()).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
  if (fd < 0) {
    throw PendingFileException(QStringLiteral("Cannot open the pending file: ") +
                               QString::fromLocal8Bit(std::strerror(errno)));
  }
  Closer file{fd};
  struct stat st {};
  // A hard link would let the write land in another name's file as well.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    throw PendingFileException(QStringLiteral("The pending file is not a regular file of its own"));
  }
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  qsizetype written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        ::write(fd, bytes.constData() + written, static_cast<std::size_t>(bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw PendingFileException(QStringLiteral("Cannot write the pending file: ") +
                                 QString::fromLocal8Bit(std::strerror(errno)));
    }
    written += n;
  }
  file.fd = -1;
  if (::close(fd) != 0) {
    throw PendingFileException(QStringLiteral("Cannot write the pending file: ") +
                               QString::fromLocal8Bit(std::strerror(errno)));
  }
}

// The file's bytes, or none when there is no file in an own folder.
std::optional<QByteArray> readOwnFile(const QString& path) {
  // Nothing of ours is ever written through a linked or foreign folder.
  if (folderKind(QFileInfo(path).path()) != FolderKind::own) return std::nullopt;
  LocalFileRules rules;
  rules.maxBytes = kMaxPendingFileBytes;
  const LocalFileRead read = readSmallLocalFile(std::filesystem::path(path.toStdString()), rules);
  if (read) return QByteArray::fromStdString(*read);
  if (read.error() == LocalFileError::missing) return std::nullopt;
  throw PendingFileException(QStringLiteral("Cannot read the pending file: ") +
                             QString::fromLatin1(localFileErrorName(read.error())));
}

// A failure that is one of ours (or any standard exception) passes on as it
// is; anything else becomes the persistence failure.
[[noreturn]] void raisePersistence(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception&) {
    throw;
  } catch (...) {
    throw BrowserAuthPendingStatePersistenceException();
  }
}

QString encodePendingEnvelope(const BrowserAuthPendingState& pending) {
  Json object = Json::object();
  object["state"] = pending.state.toStdString();
  object["createdAt"] = storedInstantText(pending.createdAt).toStdString();
  return QString::fromStdString(object.dump());
}

struct StoredEnvelope {
  QString state;
  std::optional<UtcInstant> createdAt;
};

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

bool isEmailTrialLinkRoute(const QUrl& link) {
  return link.scheme().compare(QLatin1String("quellmark"), Qt::CaseInsensitive) == 0 &&
         link.host().compare(QLatin1String("email-trial"), Qt::CaseInsensitive) == 0;
}

AppLinksBrowserAuthLinkSource*& channelOwner() {
  static AppLinksBrowserAuthLinkSource* owner = nullptr;
  return owner;
}

}  // namespace

QString defaultBrowserAuthPendingFilePath() {
  QString home = qEnvironmentVariable("HOME");
  if (home.isEmpty()) home = qEnvironmentVariable("USERPROFILE");
  if (home.isEmpty()) home = QDir::currentPath();
  return home + QStringLiteral("/.quellmark/browser_auth_pending.json");
}

// --- The link source ---

AppLinksBrowserAuthLinkSource::AppLinksBrowserAuthLinkSource(
    std::shared_ptr<platform::DeepLinkSource> plugin, tunnel_api::BinaryMessenger* messenger)
    : plugin_(std::move(plugin)), messenger_(messenger) {
  ensureListening();
}

AppLinksBrowserAuthLinkSource::~AppLinksBrowserAuthLinkSource() {
  dispose();
}

AppLinksBrowserAuthLinkSource* AppLinksBrowserAuthLinkSource::activeChannelOwner() {
  return channelOwner();
}

void AppLinksBrowserAuthLinkSource::ensureListening() {
  if (disposed_) return;
  if (!pluginSubscription_ && plugin_) {
    pluginSubscription_ = plugin_->links().listen([this](const QUrl& link) {
      if (!disposed_) links_.add(link);
    });
  }
  if (!channelInstalled_ && messenger_ != nullptr) {
    try {
      channel_ = std::make_unique<tunnel_api::MethodChannel>(
          *messenger_, QString::fromLatin1(kDeepLinkEventsChannel));
      channel_->setMethodCallHandler(
          [this](const tunnel_api::MethodCall& call, tunnel_api::MethodResponder responder) {
            if (disposed_ || links_.isClosed() || call.method != "onDeepLink") {
              responder.notImplemented();
              return;
            }
            const auto* text = call.arguments.as<std::string>();
            const QString trimmed = text ? QString::fromStdString(*text).trimmed() : QString();
            const QUrl link(trimmed, QUrl::StrictMode);
            if (!trimmed.isEmpty() && link.isValid()) {
              if (!channelInitialLink_) channelInitialLink_ = link;
              channelLatestLink_ = link;
              links_.add(link);
            }
            responder.success();
          });
      channelInstalled_ = true;
      channelOwner() = this;
    } catch (...) {
      // Tried again at the next read.
      channel_.reset();
    }
  }
}

std::optional<QUrl> AppLinksBrowserAuthLinkSource::getInitialLink() {
  ensureListening();
  if (plugin_) {
    if (auto link = plugin_->initialLink()) return link;
  }
  return channelInitialLink_;
}

std::optional<QUrl> AppLinksBrowserAuthLinkSource::getLatestLink() {
  ensureListening();
  if (channelLatestLink_) return channelLatestLink_;
  if (plugin_) return plugin_->latestLink();
  return std::nullopt;
}

void AppLinksBrowserAuthLinkSource::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (pluginSubscription_) pluginSubscription_->cancel();
  if (channelInstalled_ && channelOwner() == this) {
    channelOwner() = nullptr;
    try {
      channel_->setMethodCallHandler({});
    } catch (...) {
    }
  }
  links_.close();
}

// --- The broker ---

struct BrowserAuthBroker::Impl : std::enable_shared_from_this<BrowserAuthBroker::Impl> {
  BrowserAuthBrokerOptions options;
  bool disposed = false;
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
    if (options.writeFile) {
      options.writeFile(options.pendingFilePath, text.toUtf8());
      return;
    }
    writeOwnFile(options.pendingFilePath, text.toUtf8());
  }

  void deleteDesktop() const {
    // A file in a linked or foreign folder was never written by us.
    if (folderKind(QFileInfo(options.pendingFilePath).path()) != FolderKind::own) return;
    QFile file(options.pendingFilePath);
    if (file.exists() && !file.remove()) {
      throw PendingFileException(QStringLiteral("Cannot delete the pending file: ") +
                                 file.errorString());
    }
  }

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
    if (*createdAt > current + kMaxClockSkew || current - *createdAt > kMaxPendingAge) {
      log(QStringLiteral("browserAuth.pending: expired ") + source +
          QStringLiteral(" pending state ignored"));
      return std::nullopt;
    }
    return BrowserAuthPendingState{
        .state = state, .codeVerifier = verifier, .createdAt = *createdAt};
  }

  QCoro::Task<void> writePendingState(BrowserAuthPendingState pending) {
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
        co_await self->options.vault->deleteKey(QString::fromLatin1(kPendingVerifierKey));
      } catch (...) {
        self->log(QStringLiteral("browserAuth.pending: vault clear failed ") +
                  errorText(std::current_exception()));
        self->deleteDesktopBestEffort();
      }
    }
    if (!desktopWritten && !vaultWritten) raisePersistence(first);
  }

  QCoro::Task<std::optional<BrowserAuthPendingState>> readPendingState() {
    auto self = shared_from_this();
    auto vault = self->options.vault;
    std::exception_ptr desktopFailure;
    try {
      if (const auto bytes = readOwnFile(self->options.pendingFilePath)) {
        const Json object = Json::parse(bytes->toStdString(), nullptr, false);
        if (object.is_discarded()) {
          // The parser's own message may quote the file, so only its kind is logged.
          self->log(QStringLiteral(
              "browserAuth.pending: malformed desktop state ignored FormatException: malformed "
              "JSON"));
          self->deleteDesktopBestEffort();
        } else {
          const auto state = object.is_object() ? stateOf(object) : std::nullopt;
          const auto createdAt = object.is_object() ? parseCreatedAt(object) : std::nullopt;
          std::optional<QString> verifier;
          if (state && createdAt) {
            verifier = co_await vault->read(QString::fromLatin1(kPendingVerifierKey));
          }
          if (verifier) {
            auto valid = self->validated(*state, *verifier, createdAt, QStringLiteral("desktop"));
            if (valid) co_return valid;
          }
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
    if (vaultFailure) raisePersistence(desktopFailure ? desktopFailure : vaultFailure);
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
    if (disposed || !isEmailTrialLinkRoute(link) || !options.onEmailTrialLink) return;
    auto handle = [](std::shared_ptr<Impl> self, QUrl link) -> QCoro::Task<void> {
      try {
        co_await self->options.onEmailTrialLink(link);
      } catch (...) {
        self->log(QStringLiteral("emailTrial.link: ") + errorTypeName(std::current_exception()));
      }
    };
    detach(handle(shared_from_this(), link));
  }

  void observe(const QUrl& link) {
    lastObservedLink = link;
    routeEmailTrialLink(link);
    log(QStringLiteral("browserAuth.cache: observed ") + loggedLinkForm(link));
  }

  std::optional<QUrl> readAvailableLink() {
    if (lastObservedLink) {
      log(QStringLiteral("browserAuth.link: observed ") + loggedLinkForm(*lastObservedLink));
      if (isBrowserAuthCallbackUri(linkText(*lastObservedLink))) return lastObservedLink;
      log(QStringLiteral("browserAuth.link: observed non-auth link ignored"));
    }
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
    const QString text = linkText(link);
    if (!isBrowserAuthCallbackUri(text)) {
      log(QStringLiteral("browserAuth.resolve: ignored ") + loggedLinkForm(text));
      return std::nullopt;
    }
    const BrowserAuthCallback callback = parseBrowserAuthCallback(text);
    if (callback.state != pending.state) {
      log(QStringLiteral("browserAuth.resolve: state mismatch"));
      throw BrowserAuthStateMismatchException();
    }
    log(QStringLiteral("browserAuth.resolve: callback accepted"));
    return BrowserAuthExchangePayload{.code = callback.code, .codeVerifier = pending.codeVerifier};
  }

  std::optional<BrowserAuthExchangePayload> tryResolveCachedCallback(
      const QUrl& link, const BrowserAuthPendingState& pending) {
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
  impl_->options = std::move(options);
  auto source = impl_->options.linkSource;
  if (!source) return;
  std::weak_ptr<Impl> weak = impl_;
  impl_->subscription = source->links().listen([weak](const QUrl& link) {
    if (auto impl = weak.lock()) impl->observe(link);
  });
  // The link the client was started with may be an e-mail trial link.
  auto routeInitial = [](std::shared_ptr<Impl> impl) -> QCoro::Task<void> {
    try {
      if (auto link = impl->options.linkSource->getInitialLink()) impl->routeEmailTrialLink(*link);
    } catch (...) {
      impl->log(QStringLiteral("emailTrial.initialLink: ") +
                errorTypeName(std::current_exception()));
    }
    co_return;
  };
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

void BrowserAuthBroker::dispose() {
  if (impl_->disposed) return;
  impl_->disposed = true;
  impl_->subscription.cancel();
  if (impl_->options.linkSource) impl_->options.linkSource->dispose();
}

QCoro::Task<BrowserAuthPendingState> BrowserAuthBroker::start() {
  auto impl = impl_;
  BrowserAuthPendingState pending;
  pending.codeVerifier = generatePkceVerifier();
  const QString challenge = computeCodeChallenge(pending.codeVerifier);
  pending.state = generatePkceState();
  pending.createdAt = impl->now();
  const QUrl base = validatedWebBaseUri(impl->options.webBaseUrl, impl->options.isProd,
                                        [impl](const QString& line) { impl->log(line); });
  const QUrl startUri = buildBrowserAuthStartUri(base, challenge, pending.state);
  co_await impl->writePendingState(pending);
  impl->log(QStringLiteral("browserAuth.start: pending state stored"));
  impl->log(QStringLiteral("browserAuth.start: launch ") +
            startUri.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo));
  bool launched = false;
  std::optional<QString> launchFailure;
  try {
    launched = impl->options.openUrl && impl->options.openUrl(startUri);
  } catch (...) {
    launchFailure = errorTypeName(std::current_exception());
  }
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
  co_await impl->clearPendingState();
  co_return payload;
}

QCoro::Task<BrowserAuthExchangePayload> BrowserAuthBroker::awaitExchangePayload(
    std::optional<SharedResult<void>> cancel) {
  auto impl = impl_;
  const auto pending = co_await impl->readPendingState();
  if (!pending) {
    impl->log(QStringLiteral("browserAuth.await: missing pending state"));
    throw BrowserAuthPendingStateMissingException();
  }
  if (const auto link = impl->readAvailableLink()) {
    if (auto payload = impl->tryResolveCachedCallback(*link, *pending)) {
      co_await impl->clearPendingState();
      impl->log(QStringLiteral("browserAuth.await: resolved from cached link"));
      co_return *payload;
    }
  }

  enum class Ending { link, timeout, cancelled };
  auto ending = std::make_shared<Ending>(Ending::link);
  SharedResult<BrowserAuthExchangePayload> slot;
  auto subscription = impl->options.linkSource->links().listen(
      [impl, slot, pending = *pending](const QUrl& link) mutable {
        impl->log(QStringLiteral("browserAuth.await: stream link ") + loggedLinkForm(link));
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
  struct StopListening {
    BroadcastStream<QUrl>::Subscription subscription;
    ~StopListening() { subscription.cancel(); }
  } stopListening{subscription};

  try {
    if (const auto latest = impl->options.linkSource->getLatestLink()) {
      impl->log(QStringLiteral("browserAuth.await: latest-after-listen ") +
                loggedLinkForm(*latest));
      const auto payload = impl->tryResolveCachedCallback(*latest, *pending);
      if (payload && !slot.isCompleted()) {
        impl->log(QStringLiteral("browserAuth.await: resolved from latest-after-listen"));
        slot.setValue(*payload);
      }
    }
  } catch (...) {
    impl->log(QStringLiteral("browserAuth.await: latest-after-listen read failed ") +
              errorText(std::current_exception()));
  }

  Scheduler& clock = impl->options.clock ? *impl->options.clock : Scheduler::system();
  auto timer = clock.singleShot(kCallbackWait, [slot, ending]() mutable {
    if (slot.isCompleted()) return;
    *ending = Ending::timeout;
    slot.setException(std::make_exception_ptr(BrowserAuthTimeoutException()));
  });
  struct CancelTimer {
    TimerHandle timer;
    ~CancelTimer() { timer.cancel(); }
  } cancelTimer{timer};
  if (cancel) {
    auto watch = [](SharedResult<void> signal, SharedResult<BrowserAuthExchangePayload> slot,
                    std::shared_ptr<Ending> ending) -> QCoro::Task<void> {
      try {
        co_await signal.get();
      } catch (...) {
        // A failed signal cancels as well.
      }
      if (slot.isCompleted()) co_return;
      *ending = Ending::cancelled;
      slot.setException(std::make_exception_ptr(BrowserAuthCancelledException()));
    };
    detach(watch(*cancel, slot, ending));
  }

  std::optional<BrowserAuthExchangePayload> payload;
  std::exception_ptr failure;
  try {
    payload = co_await slot.get();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (*ending == Ending::timeout) impl->log(QStringLiteral("browserAuth.await: timeout"));
    if (*ending == Ending::cancelled) impl->log(QStringLiteral("browserAuth.await: cancelled"));
    std::rethrow_exception(failure);
  }
  co_await impl->clearPendingState();
  co_return *payload;
}

// --- Providers ---

const Provider<tunnel_api::BinaryMessenger*> deepLinkEventsMessengerProvider{
    "deepLinkEventsMessengerProvider", [](Ref) -> tunnel_api::BinaryMessenger* { return nullptr; }};

const Provider<EmailTrialLinkHandler> emailTrialLinkHandlerProvider{
    "emailTrialLinkHandlerProvider",
    [](Ref) -> EmailTrialLinkHandler { return [](QUrl) -> QCoro::Task<bool> { co_return true; }; }};

const Provider<std::shared_ptr<BrowserAuthBroker>> browserAuthBrokerProvider{
    "browserAuthBrokerProvider", [](Ref ref) -> std::shared_ptr<BrowserAuthBroker> {
      // The e-mail trial's handler first: it brings the trial controller up at
      // start, so a trial requested before a restart is picked up at once.
      ref.read(emailTrialLinkHandlerProvider);
      BrowserAuthBrokerOptions options;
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
      options.onEmailTrialLink = [ref](QUrl link) -> QCoro::Task<bool> {
        if (!ref.mounted()) co_return false;
        // Looked up for each link, so the handler wired in later is the one used.
        EmailTrialLinkHandler handler = ref.read(emailTrialLinkHandlerProvider);
        co_return co_await handler(std::move(link));
      };
      options.linkSource = std::make_shared<AppLinksBrowserAuthLinkSource>(
          ref.watch(platform::deepLinkSourceProvider), ref.watch(deepLinkEventsMessengerProvider));
      auto broker = std::make_shared<BrowserAuthBroker>(std::move(options));
      std::weak_ptr<BrowserAuthBroker> weak = broker;
      ref.onDispose([weak] {
        if (auto disposed = weak.lock()) disposed->dispose();
      });
      return broker;
    }};

}  // namespace qm::client::session
