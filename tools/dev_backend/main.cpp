// quellmark-dev-backend: a local backend for development runs of the client.
//
//   quellmark-dev-backend [--port N] [--bundles DIR] [--signing-key-file FILE | --state-dir DIR]
//                         [--key-id ID] [--account NAME] [--queue FILE]
//                         [--update-manifest NAME]
//   quellmark-dev-backend --script FILE [--port N]
//
// Without --script it serves the default replies of every endpoint for the
// development accounts, one per fixture (docs/dev_backend.md). --account
// names the fixture that activation codes other than the documented ones sign
// in to (default "active"). --update-manifest NAME picks the client update
// manifest every update check of the run gets: current (default), available
// or required (docs/dev_backend.md); an empty name is refused. --queue FILE
// holds replies in the script format that answer the next matching requests ahead of the defaults,
// once each. Runtime bundles are the lane fixtures of DIR (testdata/bundles by default), freshly
// dated and signed with a development key: a new key at each start, or the key of
// --signing-key-file (the 32-byte Ed25519 seed in standard base64, a file
// only its owner may read), so a restarted backend stays trusted.
//
// --state-dir DIR keeps everything between starts in DIR, a folder only its
// owner may use (made 0700 when missing; refused when it is a link or
// another user's): the signing key (DIR/signing-key, made at the first
// start) and the accounts, sessions and per-account state (DIR/state.json,
// written after every request that changes them). Removing DIR resets the
// backend.
//
// With --script it answers with the file's replies in order (the format is in
// dev_backend_script.hpp) and prints every request it gets.
//
// It listens on 127.0.0.1 only (port 18480 by default; 0 picks a free one)
// and prints, before anything else:
//   base_url: http://127.0.0.1:<port>/v1
//   QUELLMARK_RUNTIME_SIGNING_KEYS={"<key id>":"<public key>"}   (default mode)
// Start the tunnel service with that environment value so it trusts the
// bundles. Test login answers only when DEV_TEST_LOGIN_SECRET is set in this
// program's environment, as in the client's.

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tools/bundle_signer/bundle_signer.hpp"
#include "tools/dev_backend/dev_backend_defaults.hpp"
#include "tools/dev_backend/dev_backend_script.hpp"
#include "tools/dev_backend/dev_backend_server.hpp"
#include "tools/dev_backend/private_files.hpp"

#ifndef QM_DEV_BACKEND_BUNDLES
#define QM_DEV_BACKEND_BUNDLES ""
#endif

namespace {

using namespace qm::dev_backend;

constexpr quint16 kDefaultPort = 18480;
constexpr char kUsage[] =
    "usage: quellmark-dev-backend [--port N] [--bundles DIR] "
    "[--signing-key-file FILE | --state-dir DIR] [--key-id ID] [--account NAME] [--queue FILE]\n"
    "                             [--update-manifest NAME]\n"
    "       quellmark-dev-backend --script FILE [--port N]\n";

void printLine(const QByteArray& line) {
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const QString& message) {
  std::fprintf(stderr, "quellmark-dev-backend: %s\n", message.toUtf8().constData());
  return 1;
}

// Reads a regular file of at most `limit` bytes; none when it cannot be read.
// The open never waits (a named pipe in its place would block the start for
// good) and what was opened must be a regular file.
std::optional<QByteArray> readFile(const QString& path, qsizetype limit) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return std::nullopt;
  }
  QByteArray bytes = file.read(limit + 1);
  if (bytes.size() > limit || file.error() != QFileDevice::NoError) return std::nullopt;
  return bytes;
}

// The key file holds a private key: it must be a regular file of this user
// that nobody else may read or write, and not a link. The checks are made on
// the opened file, so the name cannot be swapped between check and read.
std::variant<QByteArray, QString> readKeyFile(const QString& path) {
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return QStringLiteral("the key file %1 is a link").arg(path);
    return QStringLiteral("cannot read the key file %1").arg(path);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return QStringLiteral("cannot read the key file %1").arg(path);
  if (!S_ISREG(st.st_mode)) {
    return QStringLiteral("the key file %1 is not a regular file").arg(path);
  }
  if (st.st_uid != ::geteuid()) {
    return QStringLiteral("the key file %1 belongs to another user").arg(path);
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return QStringLiteral("the key file %1 may be read by others; allow only its owner (0600)")
        .arg(path);
  }
  constexpr qsizetype kMaxKeyFileBytes = 4096;
  QByteArray text(kMaxKeyFileBytes + 1, Qt::Uninitialized);
  qsizetype total = 0;
  while (total < text.size()) {
    const ssize_t n = ::read(fd, text.data() + total, static_cast<size_t>(text.size() - total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return QStringLiteral("cannot read the key file %1").arg(path);
    if (n == 0) break;
    total += n;
  }
  if (total > kMaxKeyFileBytes) return QStringLiteral("the key file %1 is too large").arg(path);
  text.truncate(total);
  return text;
}

// Credentials are shown by their length only.
QByteArray redactedHeader(const QByteArray& name, const QByteArray& value) {
  const QByteArray lower = name.toLower();
  if (lower == "authorization" || lower == "x-client-test-login-auth" || lower == "cookie") {
    return "<present:" + QByteArray::number(value.size()) + ">";
  }
  return value;
}

// A JSON object body with credential members, written again with those
// members shown by their length only; none for any other body.
std::optional<std::string> redactedBody(const QByteArray& body) {
  static const char* const kCredentials[] = {"access_token", "refresh_token", "activation_code",
                                             "code",         "code_verifier", "token"};
  // Too deep a body is printed as it came (by the caller), not parsed and written again.
  if (!jsonDepthWithin(body)) return std::nullopt;
  auto json = nlohmann::ordered_json::parse(body.constBegin(), body.constEnd(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  bool changed = false;
  for (const char* name : kCredentials) {
    const auto it = json.find(name);
    if (it == json.end() || it->is_null()) continue;
    const std::size_t length = it->is_string() ? it->get<std::string>().size() : it->dump().size();
    *it = "<present:" + std::to_string(length) + ">";
    changed = true;
  }
  if (!changed) return std::nullopt;
  return json.dump();
}

QByteArray requestRecord(const HttpRequest& request) {
  QJsonObject record;
  record.insert(QStringLiteral("method"), QString::fromUtf8(request.method));
  record.insert(QStringLiteral("path"), QString::fromUtf8(request.path));
  record.insert(QStringLiteral("query"), QString::fromUtf8(request.query));
  QJsonArray headers;
  for (const auto& [name, value] : request.headers) {
    headers.append(
        QJsonArray{QString::fromLatin1(name), QString::fromLatin1(redactedHeader(name, value))});
  }
  record.insert(QStringLiteral("headers"), headers);
  auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString body = decoder(request.body);
  if (decoder.hasError()) {
    record.insert(QStringLiteral("body_base64"), QString::fromLatin1(request.body.toBase64()));
  } else if (auto redacted = redactedBody(request.body)) {
    record.insert(QStringLiteral("body_redacted"), QString::fromStdString(*redacted));
  } else {
    record.insert(QStringLiteral("body"), body);
  }
  return "request: " + QJsonDocument(record).toJson(QJsonDocument::Compact);
}

struct Arguments {
  std::optional<QString> script;
  std::optional<QString> bundles;
  std::optional<QString> keyFile;
  std::optional<QString> account;
  std::optional<QString> updateManifest;
  std::optional<QString> queue;
  std::optional<QString> stateDir;
  QString keyId = QStringLiteral("dev-backend");
  quint16 port = kDefaultPort;
};

std::optional<Arguments> parseArguments(const QStringList& args) {
  Arguments out;
  QStringList seen;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& arg = args[i];
    if (i + 1 >= args.size()) return std::nullopt;  // every option takes a value
    // An option given twice is a mistake to show, not a last one to win.
    if (seen.contains(arg)) return std::nullopt;
    seen.append(arg);
    const QString value = args[++i];
    if (arg == QLatin1String("--script")) {
      out.script = value;
    } else if (arg == QLatin1String("--bundles")) {
      out.bundles = value;
    } else if (arg == QLatin1String("--signing-key-file")) {
      out.keyFile = value;
    } else if (arg == QLatin1String("--account")) {
      out.account = value;
    } else if (arg == QLatin1String("--update-manifest")) {
      out.updateManifest = value;
    } else if (arg == QLatin1String("--queue")) {
      out.queue = value;
    } else if (arg == QLatin1String("--state-dir")) {
      out.stateDir = value;
    } else if (arg == QLatin1String("--key-id")) {
      out.keyId = value;
    } else if (arg == QLatin1String("--port")) {
      bool ok = false;
      const uint port = value.toUInt(&ok);
      if (!ok || port > 65535) return std::nullopt;
      out.port = static_cast<quint16>(port);
    } else {
      return std::nullopt;
    }
  }
  if (out.script && (out.bundles || out.keyFile || out.account || out.queue || out.stateDir ||
                     out.updateManifest)) {
    return std::nullopt;
  }
  if (out.keyFile && out.stateDir) return std::nullopt;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const auto args = parseArguments(QCoreApplication::arguments());
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  DevBackendServer server;
  // Requests are printed, never read back: keeping them would only grow.
  server.setRecordRequests(false);
  std::unique_ptr<DefaultBackend> backend;
  QByteArray trustLine;

  if (args->script) {
    const auto text = readFile(*args->script, kMaxScriptBytes);
    if (!text) return fail(QStringLiteral("cannot read the script %1").arg(*args->script));
    auto parsed = parseScript(*text);
    if (const QString* error = std::get_if<QString>(&parsed)) {
      return fail(QStringLiteral("%1: %2").arg(*args->script, *error));
    }
    enqueueScript(server, std::get<QList<ScriptedReply>>(parsed));
    server.setObserver([](const HttpRequest& request, const DevBackendReply&) {
      printLine(requestRecord(request));
    });
  } else {
    // The service drops its whole extra key set over one bad key id, so a
    // bad id is refused here rather than printed.
    static const QRegularExpression keyIdPattern(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    if (!keyIdPattern.match(args->keyId).hasMatch()) {
      return fail(QStringLiteral("the key id must be 1 to 64 of A-Z, a-z, 0-9, '_' and '-'"));
    }
    if (args->account && !accountFixtureNames().contains(*args->account)) {
      return fail(QStringLiteral("no account fixture %1; the fixtures are %2")
                      .arg(*args->account, accountFixtureNames().join(QStringLiteral(", "))));
    }
    if (args->queue) {
      const auto text = readFile(*args->queue, kMaxScriptBytes);
      if (!text) return fail(QStringLiteral("cannot read the queue %1").arg(*args->queue));
      auto parsed = parseScript(*text);
      if (const QString* error = std::get_if<QString>(&parsed)) {
        return fail(QStringLiteral("%1: %2").arg(*args->queue, *error));
      }
      enqueueScript(server, std::get<QList<ScriptedReply>>(parsed));
    }
    const std::string keyId = args->keyId.toStdString();
    std::optional<QString> keyFile = args->keyFile;
    QString stateFile;
    bool newKeyFile = false;
    if (args->stateDir) {
      if (auto problem = ownPrivateFolder(*args->stateDir)) return fail(*problem);
      keyFile = *args->stateDir + QStringLiteral("/signing-key");
      stateFile = *args->stateDir + QStringLiteral("/state.json");
      auto existing = readPrivateFile(*keyFile, 4096);
      if (const QString* problem = std::get_if<QString>(&existing)) return fail(*problem);
      // A first start makes the key, but keeps it only once the rest of the
      // options have been accepted: a refused start leaves nothing behind.
      if (std::holds_alternative<MissingFile>(existing)) newKeyFile = true;
    }
    auto key = [&]() -> qm::Result<qm::bundle_signer::SigningKey> {
      if (!keyFile || newKeyFile) return qm::bundle_signer::generateKey();
      auto text = readKeyFile(*keyFile);
      if (const QString* problem = std::get_if<QString>(&text)) {
        return qm::fail(problem->toStdString());
      }
      return qm::bundle_signer::keyFromFile(std::get<QByteArray>(text).toStdString());
    }();
    if (!key) return fail(QString::fromStdString(key.error().text()));

    DefaultBackendOptions options;
    options.bundleDirectory = args->bundles.value_or(QStringLiteral(QM_DEV_BACKEND_BUNDLES));
    options.signingSeed = key->seed;
    options.signingKeyId = keyId;
    options.testLoginSecret = qgetenv("DEV_TEST_LOGIN_SECRET").trimmed();
    if (args->account) options.defaultAccount = args->account->toStdString();
    if (args->updateManifest) options.updateManifest = args->updateManifest->toStdString();
    options.stateFile = stateFile;
    auto created = DefaultBackend::create(std::move(options));
    if (const QString* error = std::get_if<QString>(&created)) return fail(*error);
    if (newKeyFile) {
      const QByteArray text = QByteArray::fromStdString(key->seedBase64) + '\n';
      if (auto problem = writePrivateFile(*keyFile, text)) return fail(*problem);
    }
    backend = std::move(std::get<std::unique_ptr<DefaultBackend>>(created));
    trustLine =
        "QUELLMARK_RUNTIME_SIGNING_KEYS=" +
        QByteArray::fromStdString(qm::bundle_signer::trustedKeysJson(keyId, key->publicKey));
    server.setHandler([&backend](const HttpRequest& request) { return backend->handle(request); });
    server.setObserver([](const HttpRequest& request, const DevBackendReply& reply) {
      printLine("request: " + request.method + ' ' + request.path + " -> " +
                QByteArray::number(reply.status));
    });
  }

  if (!server.listen(args->port)) {
    return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                    .arg(args->port)
                    .arg(server.errorString()));
  }
  printLine("base_url: " + server.baseUrl().toString().toUtf8() + "/v1");
  if (!trustLine.isEmpty()) printLine(trustLine);
  if (backend) {
    for (const QByteArray& lane : backend->laneSummaries()) printLine("lane: " + lane);
  }
  return QCoreApplication::exec();
}
