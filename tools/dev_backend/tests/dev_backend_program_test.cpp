// Runs the real quellmark-dev-backend program from an empty temporary folder.

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

#include "common/json/json.hpp"
#include "service/runtime/runtime_auth.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Guards against a hung test only; no assertion depends on timing.
constexpr int kGuardMs = 20000;

// Owns one run of the program. Its output reaches out_ through a slot, so text arrives only while
// Qt events are processed: the waits in line() and lines() do that, and so does the event loop in
// send(). Both readers rescan out_ from its start and consume nothing, so they may be called
// repeatedly and in any order of prefixes.
class Program {
 public:
  // Returns once the process is started, which does not mean it is listening yet. Tests learn
  // that, and the port in use, by waiting for the base_url line.
  Program(const QTemporaryDir& root, const QStringList& arguments) {
    process_.setWorkingDirectory(root.path());
    process_.setProgram(QStringLiteral(QM_DEV_BACKEND_PROGRAM));
    process_.setArguments(arguments);
    // Connected before start(), so output printed right after the launch is collected too.
    QObject::connect(&process_, &QProcess::readyReadStandardOutput,
                     [this] { out_ += process_.readAllStandardOutput(); });
    process_.start();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(process_.waitForStarted(kGuardMs));
  }
  ~Program() {
    // A successful start serves until it is stopped, so most tests end here. Waiting after the
    // kill reaps the process before QProcess is destroyed. The temporary folder is declared before
    // the Program in the tests, so it outlives the process that works in it.
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kGuardMs);
    }
  }

  // The value of the first output line that begins with `prefix`.
  std::optional<QByteArray> line(const QByteArray& prefix) {
    // Stays empty when the program ends, or the guard time passes, without such a line. Callers
    // therefore assert has_value() before they use the result.
    std::optional<QByteArray> found;
    // The wait's own result is dropped because `found` already tells success from failure.
    static_cast<void>(QTest::qWaitFor(
        [&] {
          for (const QByteArray& l : out_.split('\n')) {
            if (l.startsWith(prefix) && out_.contains(l + '\n')) found = l.mid(prefix.size());
          }
          return found.has_value() || process_.state() == QProcess::NotRunning;
        },
        kGuardMs));
    return found;
  }

  // Lines that begin with `prefix`, once there are `count` of them.
  QList<QByteArray> lines(const QByteArray& prefix, qsizetype count) {
    // After a timeout this holds whatever was found, possibly fewer than `count`, so callers check
    // the size themselves.
    QList<QByteArray> found;
    static_cast<void>(QTest::qWaitFor(
        [&] {
          // The predicate runs again on each poll over the whole of out_. Without the clear, two
          // lines seen on two polls would count as four.
          found.clear();
          for (const QByteArray& l : out_.split('\n')) {
            if (l.startsWith(prefix)) found.append(l.mid(prefix.size()));
          }
          // More than `count` lines may come back if they have already arrived. A count of 0 is
          // met on the first check, so a caller can ask without waiting whether a line is absent
          // from the output so far.
          return found.size() >= count;
        },
        kGuardMs));
    return found;
  }

  // Waits for the program to end; its exit code and standard error.
  std::pair<int, QByteArray> finished() {
    // Meant to be called right after construction: waitForFinished() returns false for a process
    // that QProcess has already seen end, which could happen if line() or lines() had processed
    // events first.
    EXPECT_TRUE(process_.waitForFinished(kGuardMs));
    return {process_.exitCode(), process_.readAllStandardError()};
  }

 private:
  QProcess process_;
  // Everything read from standard output so far. Standard error is left in the process and read by
  // finished().
  QByteArray out_;
};

// The parts of an HTTP answer the tests compare. The status stays 0 when no HTTP answer came,
// because the missing attribute converts to 0.
struct Reply {
  int status = 0;
  QByteArray body;
};

// Sends one request and blocks until its answer is complete, so requests made one after another
// reach the program in that order. The script and log checks rely on this. An empty token sends no
// authorization header.
Reply send(QNetworkAccessManager& nam, const QByteArray& method, const QString& url,
           const QByteArray& body = {}, const QByteArray& token = {}) {
  QNetworkRequest request{QUrl(url)};
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  if (!token.isEmpty()) request.setRawHeader("authorization", "Bearer " + token);
  // The caller owns the reply that the manager returns. It is deleted when this function returns,
  // after the loop has ended and outside the reply's own signals.
  std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(request, method, body));
  // An event loop, not polling: a large body needs many rounds between the
  // two ends, and each poll would sleep.
  if (!reply->isFinished()) {
    // Either the finished signal or the guard timer ends the loop. The timer is bound to the loop,
    // so it cannot fire into a later request. After a timeout the isFinished() check below reports
    // the failure.
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kGuardMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  EXPECT_TRUE(reply->isFinished());
  // An error status such as 503 also finishes the reply with its body readable, so refusals are
  // returned like any other answer.
  return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

// Follows a client through the default mode: read the startup lines, sign in, fetch the catalog,
// then request a bundle for each lane and routing mode. Each bundle is checked with the key the
// program itself printed.
TEST(DevBackendProgram, DefaultModeSignsInAndServesBundlesTheServiceTrusts) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The chosen one is
  // read back from the base_url line.
  Program program(root, {QStringLiteral("--port"), QStringLiteral("0")});
  const auto base = program.line("base_url: ");
  ASSERT_TRUE(base.has_value());
  EXPECT_TRUE(base->startsWith("http://127.0.0.1:"));
  EXPECT_TRUE(base->endsWith("/v1"));
  const auto trust = program.line("QUELLMARK_RUNTIME_SIGNING_KEYS=");
  ASSERT_TRUE(trust.has_value());
  // The value the service reads from its environment.
  const runtimeauth::KeySet keys = runtimeauth::TrustedKeys("", "", trust->toStdString());
  ASSERT_EQ(keys.size(), 1u);
  // At least four lanes are needed. The catalog check below compares against the number actually
  // read, so it also fails if the program offers a server without printing its lane.
  const QList<QByteArray> lanes = program.lines("lane: ", 4);
  ASSERT_GE(lanes.size(), 4);

  QNetworkAccessManager nam;
  const QString api = QString::fromUtf8(*base);
  const Reply signedIn = send(
      nam, "POST", api + "/client/auth/activate",
      R"({"activation_code":"QM-ABCD-EFGH-JKMN-PQRS","device":{"device_id":"pc-1","platform":"WINDOWS"}})");
  ASSERT_EQ(signedIn.status, 200) << signedIn.body.toStdString();
  const QByteArray token = QByteArray::fromStdString(
      Json::parse(signedIn.body.toStdString())["access_token"].get<std::string>());
  // Two dots mean three parts, the shape of a compact signed token.
  EXPECT_EQ(token.count('.'), 2);

  const Reply catalog = send(nam, "GET", api + "/client/vpn/catalog", {}, token);
  ASSERT_EQ(catalog.status, 200);
  EXPECT_EQ(Json::parse(catalog.body.toStdString())["servers"].size(),
            static_cast<size_t>(lanes.size()));
  EXPECT_EQ(send(nam, "GET", api + "/client/me", {}, token).status, 200);

  // Each lane names its server, protocol and the routing modes it serves.
  qsizetype requests = 3;
  for (const QByteArray& lane : lanes) {
    SCOPED_TRACE(lane.toStdString());
    const QList<QByteArray> parts = lane.split(' ');
    ASSERT_EQ(parts.size(), 4);
    // Parts 0 and 1 are the server and protocol, so mid(2) leaves the two routing modes of a
    // four-part line.
    for (const QByteArray& mode : parts.mid(2)) {
      const Json request = {{"server_id", parts[0].toStdString()},
                            {"protocol", parts[1].toStdString()},
                            {"routing_mode", mode.toStdString()},
                            {"client_platform", "windows"}};
      const Reply bundle = send(nam, "POST", api + "/client/vpn/session",
                                QByteArray::fromStdString(request.dump()), token);
      ++requests;
      ASSERT_EQ(bundle.status, 200) << bundle.body.toStdString();
      auto document = qm::json::parse(bundle.body.toStdString());
      ASSERT_TRUE(document);
      const qm::json::Value* signedBundle = document->root().find("bundle");
      ASSERT_NE(signedBundle, nullptr);
      // The signature is checked over the bundle's text exactly as it stood in the answer. Writing
      // the parsed value out again could change its bytes and break a good signature.
      EXPECT_TRUE(runtimeauth::Verify(signedBundle->rawText(), keys).has_value());
    }
  }
  // Each request is logged by method, path and status, never with its token.
  const QList<QByteArray> logged = program.lines("request: ", requests);
  ASSERT_FALSE(logged.isEmpty());
  EXPECT_EQ(logged[0], "POST /v1/client/auth/activate -> 200");
  for (const QByteArray& l : logged) EXPECT_FALSE(l.contains(token));
}

// Starts the program on one key file under different permissions. The contents stay the same
// throughout, so only the permission bits decide between a refusal and a start.
TEST(DevBackendProgram, ASigningKeyFileKeepsTheKeyAcrossStartsAndMustBeOwnerOnly) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  auto key = qm::bundle_signer::generateKey();
  ASSERT_TRUE(key);
  const QString keyPath = root.filePath(QStringLiteral("dev.key"));
  QFile file(keyPath);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The file holds the base64 seed followed by a newline, so the program has to accept a line
  // ending after the key.
  file.write(QByteArray::fromStdString(key->seedBase64) + "\n");
  file.close();
  // Built from the generated public key and not from an earlier run, so the comparison below
  // proves the program derived its key from this file and used the id "mine".
  const QString expected =
      QString::fromStdString("QUELLMARK_RUNTIME_SIGNING_KEYS=" +
                             qm::bundle_signer::trustedKeysJson("mine", key->publicKey));

  struct Case {
    const char* name;
    QFileDevice::Permissions permissions;
    bool starts;
    const char* error = "";
    bool throughLink = false;
  };
  const QString linkPath = root.filePath(QStringLiteral("link.key"));
  ASSERT_TRUE(QFile::link(keyPath, linkPath));
  const Case cases[] = {
      {"readable by others",
       QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther, false},
      {"readable by the group", QFileDevice::ReadOwner | QFileDevice::ReadGroup, false},
      {"owner only", QFileDevice::ReadOwner | QFileDevice::WriteOwner, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each start, since the program has to see this case's permissions from the
    // beginning.
    ASSERT_TRUE(QFile::setPermissions(keyPath, c.permissions));
    Program program(
        root, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--signing-key-file"),
               keyPath, QStringLiteral("--key-id"), QStringLiteral("mine")});
    // An accepted start keeps running, so its printed line is read and the destructor stops it. A
    // refused one ends by itself and is judged by its exit code.
    if (c.starts) {
      const auto trust = program.line("QUELLMARK_RUNTIME_SIGNING_KEYS=");
      ASSERT_TRUE(trust.has_value());
      // line() strips the prefix, so it is put back to compare the whole printed line.
      EXPECT_EQ("QUELLMARK_RUNTIME_SIGNING_KEYS=" + *trust, expected.toUtf8());
    } else {
      const auto [code, error] = program.finished();
      EXPECT_EQ(code, 1);
      EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
    }
  }
}

// The main job's form: everything between starts under one owner-only
// folder, made at the first start; removing it gives a new key.
TEST(DevBackendProgram, AStateFolderKeepsTheKeyAcrossStartsAndMustBeOwnerOnly) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString folder = root.filePath(QStringLiteral("state"));
  // One call is one complete start: the Program is destroyed when the lambda returns, so the
  // process has ended before the next call uses the same folder.
  const auto trustLine = [&] {
    Program program(root, {QStringLiteral("--port"), QStringLiteral("0"),
                           QStringLiteral("--state-dir"), folder});
    return program.line("QUELLMARK_RUNTIME_SIGNING_KEYS=");
  };
  const auto first = trustLine();
  ASSERT_TRUE(first.has_value());
  // Mode 0700. For a file of the current user Qt reports the owner bits a second time as user
  // bits, so both sets are listed. Exact equality makes any group or other bit fail the test.
  EXPECT_EQ(QFileInfo(folder).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                                 QFileDevice::WriteUser | QFileDevice::ExeUser);
  // A second start on the same folder must print the same key, which shows it was stored and read
  // back.
  EXPECT_EQ(trustLine(), first);
  ASSERT_TRUE(QDir(folder).removeRecursively());
  const auto reset = trustLine();
  ASSERT_TRUE(reset.has_value());
  EXPECT_NE(reset, first);

  // A folder others may use, or one that is a link (to a private folder of
  // this user's, even), is refused before anything is read or made.
  const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
  ASSERT_TRUE(QDir().mkpath(elsewhere));
  // The link's target is itself owner-only, so the link is the only thing left to refuse.
  ASSERT_TRUE(QFile::setPermissions(
      elsewhere, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  const QString linked = root.filePath(QStringLiteral("linked"));
  ASSERT_TRUE(QFile::link(elsewhere, linked));
  const QString open = root.filePath(QStringLiteral("open"));
  ASSERT_TRUE(QDir().mkpath(open));
  // Mode 0705: the owner has full access, and others may list and enter the folder.
  ASSERT_TRUE(QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther));
  struct Case {
    const char* name;
    QString folder;
    const char* error;
  };
  const Case cases[] = {
      {"a link", linked, "is not a folder of its own"},
      {"open to others", open, "may be used by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(root, {QStringLiteral("--port"), QStringLiteral("0"),
                           QStringLiteral("--state-dir"), c.folder});
    const auto [code, error] = program.finished();
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
  }
  // The target of the link is checked, since a start that followed the link would have left its
  // files there. Hidden entries are listed too, so a dot file would show.
  EXPECT_EQ(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
  EXPECT_EQ(QDir(open).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
}

// Sends five requests to a program with two scripted replies, then matches the five printed
// records to them by position. Requests the script has no reply for get 501 and are still
// recorded.
TEST(DevBackendProgram, ScriptModeAnswersInOrderAndPrintsEveryRequest) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString script = root.filePath(QStringLiteral("script.json"));
  QFile file(script);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"replies": [
    {"method": "GET", "path": "/v1/client/me", "status": 503, "json": {"code": "busy"}},
    {"method": "GET", "path": "/v1/client/me", "json": {"ok": true}, "chunk_bytes": 3, "pause_ms": 1}
  ]})");
  file.close();
  Program program(
      root, {QStringLiteral("--script"), script, QStringLiteral("--port"), QStringLiteral("0")});
  const auto base = program.line("base_url: ");
  ASSERT_TRUE(base.has_value());

  QNetworkAccessManager nam;
  const QString api = QString::fromUtf8(*base);
  // The script's path has no query, yet this request takes its first reply: the query plays no
  // part in the match and is recorded separately.
  const Reply first = send(nam, "GET", api + "/client/me?x=1", {}, "secret-token");
  EXPECT_EQ(first.status, 503);
  // The scripted JSON is written out again without the spaces it had in the file.
  EXPECT_EQ(first.body, R"({"code":"busy"})");
  const Reply second = send(nam, "GET", api + "/client/me");
  // This reply gives no status, so 200 is the default. Its 11-byte body is larger than the 3-byte
  // chunk size and must still arrive whole.
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"ok":true})");
  // The byte 0xff cannot occur in UTF-8, so this body cannot be printed as text. The script's
  // replies for this path are for GET, so a POST finds none.
  const Reply third = send(nam, "POST", api + "/client/me", "\xff\x01");
  EXPECT_EQ(third.status, 501);
  send(nam, "POST", api + "/client/auth/refresh",
       R"({"refresh_token":"refresh-secret","device":{"app_version":"1"}})");
  // A body nested too deep to write out again is printed as it came.
  const QByteArray deep =
      R"({"code":"c","a":)" + QByteArray(300000, '[') + QByteArray(300000, ']') + '}';
  EXPECT_EQ(send(nam, "POST", api + "/client/auth/refresh", deep).status, 501);

  const QList<QByteArray> records = program.lines("request: ", 5);
  ASSERT_EQ(records.size(), 5);
  // Records follow the order of sending: 0 and 1 are the GETs, 2 the binary body, 3 the refresh
  // with credentials and 4 the deeply nested body.
  const Json a = Json::parse(records[0].toStdString());
  EXPECT_EQ(a["method"], "GET");
  EXPECT_EQ(a["path"], "/v1/client/me");
  EXPECT_EQ(a["query"], "x=1");
  // Without this flag the test would pass if the header were missing from the record altogether.
  bool sawAuthorization = false;
  for (const Json& h : a["headers"]) {
    if (h[0].get<std::string>() == "authorization") {
      sawAuthorization = true;
      EXPECT_EQ(h[1], "<present:19>");  // "Bearer secret-token", never the token
    }
  }
  EXPECT_TRUE(sawAuthorization);
  EXPECT_FALSE(records[0].contains("secret-token"));
  const Json c = Json::parse(records[2].toStdString());
  EXPECT_EQ(c["method"], "POST");
  EXPECT_EQ(c["body_base64"], "/wE=");  // bytes that are not UTF-8
  // Credentials in a body are shown by their length only.
  const Json d = Json::parse(records[3].toStdString());
  // "refresh-secret" is 14 characters long. The other members keep their values and order, so the
  // record stays useful for checking what a client sent.
  EXPECT_EQ(d["body_redacted"], R"({"refresh_token":"<present:14>","device":{"app_version":"1"}})");
  EXPECT_FALSE(records[3].contains("refresh-secret"));
  EXPECT_EQ(Json::parse(records[4].toStdString())["body"], deep.toStdString());
  // Script mode signs nothing and names no key.
  EXPECT_TRUE(program.lines("QUELLMARK_RUNTIME_SIGNING_KEYS=", 0).isEmpty());
}

// Combines a queue file with a chosen account. A queued reply is used up by one matching request,
// after which the account's own answer for that path shows through again.
TEST(DevBackendProgram, QueuedRepliesGoAheadOfTheChosenAccountsDefaults) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString queue = root.filePath(QStringLiteral("queue.json"));
  QFile file(queue);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"replies": [{"method": "GET", "path": "/v1/client/devices", "status": 503}]})");
  file.close();
  Program program(root, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--account"),
                         QStringLiteral("device_limit"), QStringLiteral("--queue"), queue});
  const auto base = program.line("base_url: ");
  ASSERT_TRUE(base.has_value());
  QNetworkAccessManager nam;
  const QString api = QString::fromUtf8(*base);
  // Nothing is queued for this path, so sign-in is answered by the defaults even though a queue is
  // loaded.
  const Reply signedIn = send(
      nam, "POST", api + "/client/auth/activate",
      R"({"activation_code":"QM-ABCD-EFGH-JKMN-PQRS","device":{"device_id":"pc-1","platform":"WINDOWS"}})");
  ASSERT_EQ(signedIn.status, 200) << signedIn.body.toStdString();
  const QByteArray token = QByteArray::fromStdString(
      Json::parse(signedIn.body.toStdString())["access_token"].get<std::string>());
  // The first request takes the queued 503. The second, identical one finds the queue empty and
  // gets the account's device list.
  EXPECT_EQ(send(nam, "GET", api + "/client/devices", {}, token).status, 503);
  const Reply devices = send(nam, "GET", api + "/client/devices", {}, token);
  ASSERT_EQ(devices.status, 200);
  EXPECT_EQ(Json::parse(devices.body.toStdString())["occupied"], 3);
}

// Each case must end by itself with a message. Exit code 2 with the usage text is for a command
// line that is wrong in form, such as an unknown, repeated or conflicting option; 1 is for a
// well-formed one that names something unusable.
TEST(DevBackendProgram, RefusesBadArgumentsAndScripts) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString badScript = root.filePath(QStringLiteral("bad.json"));
  QFile file(badScript);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // Status 700 is outside 100 to 599. The same file serves as script and as queue, and also in the
  // conflicting-option cases, where the usage error must come before any complaint about its
  // contents.
  file.write(R"({"replies": [{"method": "GET", "path": "/", "status": 700}]})");
  file.close();
  ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("empty")));
  // A named pipe nobody writes to would block an open that waits.
  const QString fifo = root.filePath(QStringLiteral("fifo"));
  // Readable by its owner alone, so its permissions give no ground for refusing it as a key file;
  // its type has to.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  struct Case {
    const char* name;
    QStringList arguments;
    int code;
    const char* error;
  };
  const Case cases[] = {
      {"unknown option", {QStringLiteral("--verbose"), QStringLiteral("1")}, 2, "usage:"},
      {"option without value", {QStringLiteral("--port")}, 2, "usage:"},
      {"port out of range", {QStringLiteral("--port"), QStringLiteral("65536")}, 2, "usage:"},
      {"script with a key file",
       {QStringLiteral("--script"), badScript, QStringLiteral("--signing-key-file"), badScript},
       2,
       "usage:"},
      {"missing script",
       {QStringLiteral("--script"), root.filePath(QStringLiteral("none.json"))},
       1,
       "cannot read the script"},
      {"bad script",
       {QStringLiteral("--script"), badScript},
       1,
       "status must be an integer from 100 to 599"},
      {"missing key file",
       {QStringLiteral("--signing-key-file"), root.filePath(QStringLiteral("none.key"))},
       1,
       "cannot read the key file"},
      {"script is a named pipe", {QStringLiteral("--script"), fifo}, 1, "cannot read the script"},
      {"key file is a named pipe",
       {QStringLiteral("--signing-key-file"), fifo},
       1,
       "is not a regular file"},
      {"bad key id",
       {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--key-id"),
        QStringLiteral("no spaces")},
       1,
       "the key id must be 1 to 64"},
      {"unknown account",
       {QStringLiteral("--account"), QStringLiteral("nobody")},
       1,
       "no account fixture nobody"},
      {"bad queue",
       {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--queue"), badScript},
       1,
       "status must be an integer from 100 to 599"},
      {"script with a queue",
       {QStringLiteral("--script"), badScript, QStringLiteral("--queue"), badScript},
       2,
       "usage:"},
      {"no fixtures",
       {QStringLiteral("--bundles"), root.filePath(QStringLiteral("empty"))},
       1,
       "no lane fixture"},
      {"an option twice",
       {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--port"),
        QStringLiteral("0")},
       2,
       "usage:"},
      // Refused on a first start: the state folder gets no key of a start
      // that never ran.
      {"unknown update manifest on a new state folder",
       {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--state-dir"),
        root.filePath(QStringLiteral("fresh")), QStringLiteral("--update-manifest"),
        QStringLiteral("nonesuch")},
       1,
       "nonesuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(root, c.arguments);
    // A start that blocked on the pipe, or went on to serve, would fail the wait in here once the
    // guard time passed.
    const auto [code, error] = program.finished();
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
  }
  // Looks for the key itself, so the check holds whether or not the refused start created the
  // folder.
  EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("fresh/signing-key"))));
}

}  // namespace
