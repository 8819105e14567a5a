/*
 * Checks how the reconnect authority keeps a session's binding in a file, hands it to a publish
 * callback and withdraws it again. The fixture supplies a temporary root, a directory callback
 * that counts its calls and a publish callback that records each value, so a test can compare the
 * returned answer, the file on disk and what was published. Several tests put a link, a directory,
 * a pipe or another account's file in the way and expect a refusal. The tests without the fixture
 * cover the text bindHandoff produces and the daemon call, which runs against an in-process
 * messenger.
 */
#include "client/app/core/tunnel/native_reconnect_authority.hpp"

#include "client/core/testing/client_test.hpp"
#include "client/tunnel_api/host_api_error.hpp"
#include "client/tunnel_api/messenger.hpp"
#include "client/tunnel_api/method_channel.hpp"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qm::client::tunnel {
namespace {

using qm::client::testing::runTask;
using Json = nlohmann::ordered_json;

// Uses lstat so that a link would be reported itself and not its target. The mask drops the file
// type and keeps the permission bits; if lstat fails, the zeroed struct yields 0.
mode_t modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return st.st_mode & 07777;
}

QByteArray contents(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return f.readAll();
}

// A failed ASSERT leaves only this helper, and the test goes on. The file is closed on return, so
// the text is on disk before an authority reads it.
void writeText(const QString& path, const QByteArray& text) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

// Authorities built here call back into the fixture through `this`, so they must not outlive the
// test body. The counter and the published list are shared by all authorities of one test.
class NativeReconnectAuthorityTest : public ::testing::Test {
 protected:
  // The directory does not exist yet: the authority makes it.
  QString directory() const { return root.path() + QStringLiteral("/support/native-session"); }
  QString file() const {
    return directory() + QStringLiteral("/quellmark-reconnect-authority.json");
  }

  // The last flag enables the authority; the one before it is what the named pipe test turns off
  // to go without the folder checks. Each call gives a new authority over the same file.
  NativeReconnectAuthority makeEnabled() {
    return NativeReconnectAuthority(
        [this]() -> QCoro::Task<QString> {
          ++directoryReads;
          co_return directory();
        },
        [this](std::optional<QString> binding) -> QCoro::Task<void> {
          published.push_back(binding);
          co_return;
        },
        true, true);
  }

  QTemporaryDir root;
  int directoryReads = 0;
  std::vector<std::optional<QString>> published;
};

TEST_F(NativeReconnectAuthorityTest, TheDisabledInstanceAnswersAtOnceAndTouchesNoFile) {
  auto& shared = NativeReconnectAuthority::instance();
  EXPECT_FALSE(shared.enabled());
  EXPECT_TRUE(runTask(shared.authorize(QStringLiteral("s1"), true)));
  EXPECT_EQ(runTask(shared.currentBinding()), std::nullopt);
  // The shared instance lives as long as the process, so only the step of one is checked and not
  // an absolute generation.
  const auto before = shared.generation();
  runTask(shared.retire());
  EXPECT_EQ(shared.generation(), before + 1);

  // The shared instance cannot show whether it asked for a directory, so a second disabled one is
  // built with the counting callback.
  NativeReconnectAuthority disabled(
      [this]() -> QCoro::Task<QString> {
        ++directoryReads;
        co_return directory();
      },
      {}, false, false);
  EXPECT_TRUE(runTask(disabled.authorize(QStringLiteral("s1"), false)));
  EXPECT_EQ(runTask(disabled.currentBinding()), std::nullopt);
  runTask(disabled.retire());
  EXPECT_EQ(directoryReads, 0);
  EXPECT_FALSE(QFileInfo::exists(root.path() + QStringLiteral("/support")));
}

TEST_F(NativeReconnectAuthorityTest, AuthorizeWritesAProtectedBindingAndReusesItOnlyForItsSession) {
  auto authority = makeEnabled();
  ASSERT_TRUE(runTask(authority.authorize(QStringLiteral("session-1"), false)));
  EXPECT_EQ(modeOf(directory()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_FALSE(QFileInfo::exists(file() + QStringLiteral(".pending")));

  const Json doc = Json::parse(contents(file()).toStdString());
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["session_id"], "session-1");
  const QString binding = QString::fromStdString(doc["binding"].get<std::string>());
  // 43 characters and one "=" make 44, or 11 groups of four, which is the URL-safe base64 form of
  // 32 bytes (33 less one for the padding). \A and \z also rule out a trailing newline.
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("\\A[A-Za-z0-9_-]{43}=\\z")).match(binding).hasMatch())
      << binding.toStdString();
  EXPECT_EQ(published, (std::vector<std::optional<QString>>{binding}));

  // Reuse for the same session keeps the binding and republishes it.
  EXPECT_TRUE(runTask(authority.authorize(QStringLiteral("session-1"), true)));
  EXPECT_EQ(runTask(authority.currentBinding()), binding);
  EXPECT_EQ(published.back(), binding);

  // Another session with reuse: false, and the file is left exactly as it was.
  const QByteArray before = contents(file());
  EXPECT_FALSE(runTask(authority.authorize(QStringLiteral("session-2"), true)));
  EXPECT_EQ(contents(file()), before);
  EXPECT_EQ(directoryReads, 1);  // the directory is asked for once

  // Retiring keeps the file and sets both fields to null, then publishes an empty binding.
  runTask(authority.retire());
  const Json retired = Json::parse(contents(file()).toStdString());
  EXPECT_TRUE(retired["session_id"].is_null());
  EXPECT_TRUE(retired["binding"].is_null());
  EXPECT_EQ(published.back(), std::nullopt);
  EXPECT_EQ(runTask(authority.currentBinding()), std::nullopt);
}

TEST_F(NativeReconnectAuthorityTest, AnAuthorizeWithoutReuseOvertakesOneStillQueued) {
  auto authority = makeEnabled();
  ASSERT_TRUE(runTask(authority.authorize(QStringLiteral("old"), false)));
  // Drops the entry of the setup call so that the size check at the end counts only the competing
  // calls.
  published.clear();

  // The reader keeps the queue busy, so the first authorize waits behind it.
  auto reading = SharedResult<std::optional<QString>>::fromTask(authority.currentBinding());
  // The file already holds a binding for "old", so on its own this reuse would answer true. The
  // false expected below can come only from being overtaken.
  auto queued = SharedResult<bool>::fromTask(authority.authorize(QStringLiteral("old"), true));
  auto fresh = SharedResult<bool>::fromTask(authority.authorize(QStringLiteral("new"), false));
  // Guards the setup: had this call already finished, there would be nothing left to overtake.
  EXPECT_FALSE(queued.isCompleted());

  EXPECT_FALSE(runTask(queued.get()));
  EXPECT_TRUE(runTask(fresh.get()));
  // The value read does not matter; waiting ends the reader before the authority leaves scope.
  runTask(reading.get());
  const Json doc = Json::parse(contents(file()).toStdString());
  EXPECT_EQ(doc["session_id"], "new");
  ASSERT_EQ(published.size(), 1u);  // only the fresh binding reached the daemon
  EXPECT_EQ(published[0], QString::fromStdString(doc["binding"].get<std::string>()));
}

TEST_F(NativeReconnectAuthorityTest, AFileThatIsNotAnObjectIsAFormatError) {
  ASSERT_TRUE(QDir().mkpath(directory()));
  // Valid JSON, so it is the check for an object that fails here and not the parser.
  writeText(file(), "[1,2]");
  auto authority = makeEnabled();
  try {
    runTask(authority.currentBinding());
    FAIL() << "expected a format error";
  } catch (const NativeReconnectFormatException& e) {
    EXPECT_EQ(e.message(), "Invalid native reconnect authority");
  }
  // The queue carries on after the failed job.
  EXPECT_FALSE(runTask(authority.authorize(QStringLiteral("s"), true)));
  EXPECT_EQ(contents(file()), "[1,2]");
  // writeText sets no permissions of its own, so the owner-only mode comes from the authority.
  EXPECT_EQ(modeOf(file()), 0600u);  // protected even though it is not ours to read
}

TEST_F(NativeReconnectAuthorityTest, LinksAndNonRegularFilesAreRefused) {
  // The link gets a real directory as its target, so the refusal is due to the link and not to a
  // missing folder.
  ASSERT_TRUE(QDir().mkpath(root.path() + QStringLiteral("/support/real")));
  ASSERT_TRUE(QFile::link(root.path() + QStringLiteral("/support/real"), directory()));
  auto linked = makeEnabled();
  try {
    runTask(linked.authorize(QStringLiteral("s"), false));
    FAIL() << "expected a file-system error";
  } catch (const NativeReconnectFileException& e) {
    EXPECT_EQ(e.message(), "Reconnect directory must not be a link");
  }
  EXPECT_TRUE(published.empty());  // a failed authorize publishes nothing

  // Removes the link and leaves its target, which frees the path for the real directory made next.
  ASSERT_TRUE(QFile::remove(directory()));
  ASSERT_TRUE(QDir().mkpath(file()));  // a directory where the file belongs
  auto blocked = makeEnabled();
  try {
    runTask(blocked.retire());
    FAIL() << "expected a file-system error";
  } catch (const NativeReconnectFileException& e) {
    EXPECT_EQ(e.message(), "Reconnect authority must be a regular file");
  }
  // Retire still tells the daemon the binding is gone.
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back(), std::nullopt);
}

// Folders and files that another account owns are refused, as the chmod of a
// non-privileged owner would refuse them; checked explicitly so that a
// privileged process behaves the same.
TEST_F(NativeReconnectAuthorityTest, AFolderOrFileOwnedByAnotherAccountIsRefused) {
  // Only a privileged process may give files away, so an ordinary run reports this test as
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another account needs privileges";
  const auto giveAway = [](const QString& path) {
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
  };
  const auto expectRefused = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "expected a file-system error";
    } catch (const NativeReconnectFileException& e) {
      EXPECT_EQ(e.message(), "Cannot protect reconnect authority");
    }
  };
  ASSERT_TRUE(QDir().mkpath(directory()));
  giveAway(directory());
  auto inForeignFolder = makeEnabled();
  expectRefused([&] { runTask(inForeignFolder.authorize(QStringLiteral("s"), false)); });
  EXPECT_FALSE(QFile::exists(file()));

  // Takes the folder back, which leaves the owner of the file as the only reason to refuse.
  ASSERT_EQ(::chown(QFile::encodeName(directory()).constData(), 0, 0), 0);
  // The session matches the "s" asked for below, so by its content alone this binding would
  // qualify for reuse.
  writeText(file(), R"({"session_id":"s","binding":"planted"})");
  giveAway(file());
  auto withForeignFile = makeEnabled();
  expectRefused([&] { runTask(withForeignFile.currentBinding()); });
  expectRefused([&] { runTask(withForeignFile.authorize(QStringLiteral("s"), true)); });
  EXPECT_TRUE(published.empty());  // the planted binding never reached the daemon
}

// A named pipe swapped in where the file belongs is never opened as if it
// were the file: it would block the caller's thread for good.
TEST_F(NativeReconnectAuthorityTest, ANamedPipeAtTheFilePathNeitherBlocksNorReads) {
  ASSERT_TRUE(QDir().mkpath(directory()));
  ASSERT_EQ(::mkfifo(QFile::encodeName(file()).constData(), 0600), 0);
  // Opening a pipe normally waits for the other end, and nothing here ever opens one. Both names
  // are taken, and the loop tries authorize with and without reuse.
  ASSERT_EQ(::mkfifo(QFile::encodeName(file() + QStringLiteral(".pending")).constData(), 0600), 0);
  // Without the folder checks the open itself is the last line of defence.
  NativeReconnectAuthority unchecked([this]() -> QCoro::Task<QString> { co_return directory(); },
                                     {}, false, true);
  for (const bool reuse : {true, false}) {
    try {
      runTask(unchecked.authorize(QStringLiteral("s"), reuse), std::chrono::seconds(5));
      ADD_FAILURE() << "expected a file-system error, reuse " << reuse;
    } catch (const NativeReconnectFileException& e) {
      EXPECT_EQ(e.message(), "Reconnect authority must be a regular file");
    }
  }
  EXPECT_THROW(runTask(unchecked.currentBinding(), std::chrono::seconds(5)),
               NativeReconnectFileException);
}

TEST(BindHandoffTest, WrapsABareBundleAndAppendsTheBinding) {
  const QString bare = QStringLiteral(R"({"schema":"quellmark.runtime-bundle.v1","ttl":5})");
  const Json wrapped =
      Json::parse(NativeReconnectAuthority::bindHandoff(bare, QStringLiteral("B")).toStdString());
  // Json is the ordered variant, so the keys come back in the order of the text; the default
  // nlohmann type would sort them and hide a changed order.
  std::vector<std::string> keys;
  for (const auto& [key, _] : wrapped.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema", "runtime_bundle_json", "native_session_binding"}));
  EXPECT_EQ(wrapped["schema"], "quellmark.host-runtime-handoff.v1");
  // The bundle travels as a string holding its exact text and not as a nested object.
  EXPECT_EQ(wrapped["runtime_bundle_json"], bare.toStdString());
  EXPECT_EQ(wrapped["native_session_binding"], "B");

  const QString handoff = QStringLiteral(
      R"({"schema":"quellmark.host-runtime-handoff.v1","runtime_bundle_json":"{}","routing_asset":{"b":1,"a":2}})");
  // A text that already has the handoff schema is not wrapped again and only gains the binding at
  // its end. Comparing the whole text also shows that "b" stays ahead of "a" in routing_asset.
  EXPECT_EQ(
      NativeReconnectAuthority::bindHandoff(handoff, QStringLiteral("B")),
      R"({"schema":"quellmark.host-runtime-handoff.v1","runtime_bundle_json":"{}","routing_asset":{"b":1,"a":2},"native_session_binding":"B"})");

  // The first two are valid JSON but no objects and the third does not parse; all end in the same
  // error.
  for (const char* text : {"[1]", "\"x\"", "not json"}) {
    try {
      NativeReconnectAuthority::bindHandoff(QString::fromLatin1(text), QStringLiteral("B"));
      FAIL() << text;
    } catch (const NativeReconnectFormatException& e) {
      EXPECT_EQ(e.message(), "Native reconnect requires a JSON object") << text;
    }
  }
}

TEST(PublishLinuxNativeSessionBindingTest, DaemonAnswersTable) {
  using tunnel_api::EncodableValue;
  using tunnel_api::MethodCall;
  using tunnel_api::MethodResponder;
  struct Case {
    const char* name;
    std::function<void(const MethodResponder&)> answer;  // empty: no daemon
    bool requireAck;
    std::optional<QString> failure;  // expected error code
  };
  // requireAck decides whether a daemon that is absent or does not know the method counts as a
  // failure: "unsupported_method" passes with false and fails with true. Other daemon errors and
  // malformed replies fail even with false, as "busy" does.
  const Case cases[] = {
      {"ok", [](auto& r) { r.success(EncodableValue(R"({"ok":true})")); }, true, std::nullopt},
      {"daemon error", [](auto& r) { r.success(EncodableValue(R"({"error":"busy"})")); }, false,
       QStringLiteral("busy")},
      {"not a string", [](auto& r) { r.success(EncodableValue(true)); }, false,
       QStringLiteral("DAEMON_INVALID_JSON")},
      {"not json", [](auto& r) { r.success(EncodableValue("ok")); }, false,
       QStringLiteral("DAEMON_INVALID_JSON")},
      {"ok false", [](auto& r) { r.success(EncodableValue(R"({"ok":false})")); }, false,
       QStringLiteral("DAEMON_INVALID_JSON")},
      {"unsupported method tolerated",
       [](auto& r) { r.success(EncodableValue(R"({"error":"unsupported_method"})")); }, false,
       std::nullopt},
      {"unsupported method acknowledged",
       [](auto& r) { r.success(EncodableValue(R"({"error":"unsupported_method"})")); }, true,
       QStringLiteral("unsupported_method")},
      {"error envelope", [](auto& r) { r.error("DAEMON_UNAVAILABLE"); }, false, std::nullopt},
      {"not implemented", [](auto& r) { r.notImplemented(); }, true,
       QStringLiteral("DAEMON_UNAVAILABLE")},
      {"no daemon, no acknowledgement", {}, false, std::nullopt},
      {"no daemon, acknowledgement", {}, true, QStringLiteral("DAEMON_UNAVAILABLE")},
  };
  for (const auto& c : cases) {
    // A new messenger for each row keeps an earlier row's handler from answering; rows without an
    // answer leave the channel with no handler.
    tunnel_api::LocalBinaryMessenger messenger;
    tunnel_api::MethodChannel daemon(messenger, QStringLiteral("quellmark/linux_tunneld"));
    std::string argument;
    if (c.answer) {
      daemon.setMethodCallHandler([&](const MethodCall& call, MethodResponder responder) {
        EXPECT_EQ(call.method, "setNativeSessionBinding");
        // An argument of another type becomes an empty string, which then fails the comparison
        // below.
        argument = call.arguments.as<std::string>() ? *call.arguments.as<std::string>() : "";
        c.answer(responder);
      });
    }
    try {
      runTask(publishLinuxNativeSessionBinding(messenger, QStringLiteral("B"), c.requireAck));
      // Reached only when the call returned normally, so a row that expects an error code fails
      // here.
      EXPECT_FALSE(c.failure.has_value()) << c.name;
    } catch (const tunnel_api::HostApiError& e) {
      // Compared as optionals, so an error in a row that expects none is a mismatch too.
      EXPECT_EQ(std::optional<QString>(e.code()), c.failure) << c.name;
    }
    if (c.answer) {
      // Stands after the try so that rows ending in an error also prove the binding was sent.
      EXPECT_EQ(argument, R"({"native_session_binding":"B"})") << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::client::tunnel
