#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QCoro/QCoroTask>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/host/shell/desktop_shell_stand_ins.hpp"

namespace qm::host::shell {
namespace {

using client::platform::TrayMenuItem;

// A one-image 1 x 1 icon file: directory, one entry, four image bytes.
QByteArray iconBytes() {
  // Numbers are appended low byte first. The directory takes bytes 0 to 5 and the entry 6 to 21,
  // with the image's length at 14 and its offset at 18; the four image bytes follow at 22, which
  // makes 26 in all. The broken files below are made by these positions.
  QByteArray b;
  auto u16 = [&b](int v) {
    b.append(char(v & 0xff));
    b.append(char((v >> 8) & 0xff));
  };
  auto u32 = [&](int v) {
    u16(v & 0xffff);
    u16((v >> 16) & 0xffff);
  };
  u16(0);
  u16(1);
  u16(1);
  b.append(char(1));
  b.append(char(1));
  b.append(char(0));
  b.append(char(0));
  u16(1);
  u16(32);
  u32(4);
  u32(22);
  b.append("\x01\x02\x03\x04", 4);
  return b;
}

// A line must be one object with just the expected fields: an extra field, a missing, empty or
// non-text key, and a key on a click are refused.
TEST(DesktopShellStandInsTest, RequestLinesAreReadStrictly) {
  struct Case {
    const char* line;
    const char* expect;  // "click", "right-click", "menu:<key>" or "error"
  };
  const Case cases[] = {
      {R"({"request":"click"})", "click"},
      {R"({"request":"right-click"})", "right-click"},
      {R"({"request":"menu","key":"connect"})", "menu:connect"},
      {R"({"request":"menu"})", "error"},
      {R"({"request":"menu","key":""})", "error"},
      {R"({"request":"menu","key":7})", "error"},
      {R"({"request":"menu","key":"a","extra":1})", "error"},
      {R"({"request":"click","key":"a"})", "error"},
      {R"({"request":"double-click"})", "error"},
      {R"({"request":1})", "error"},
      {R"(["click"])", "error"},
      {R"(click)", "error"},
      {"", "error"},
  };
  for (const Case& c : cases) {
    const auto parsed = parseTrayRequest(QByteArray(c.line));
    QString got = QStringLiteral("error");
    if (const auto* request = std::get_if<TrayRequest>(&parsed)) {
      got = request->kind == TrayRequest::Kind::click ? QStringLiteral("click")
            : request->kind == TrayRequest::Kind::rightClick
                ? QStringLiteral("right-click")
                : QStringLiteral("menu:") + request->key;
    }
    EXPECT_EQ(got, QLatin1String(c.expect)) << c.line;
  }
}

TEST(DesktopShellStandInsTest, OnlyAWholeIconFileLoads) {
  const QByteArray good = iconBytes();
  EXPECT_EQ(iconFileProblem(good), std::nullopt);
  // Each changed copy breaks one field and leaves the rest valid, so a wrongly accepted file
  // points at that field's check.
  QByteArray wrongType = good;
  wrongType[2] = 2;
  QByteArray noImage = good;
  noImage[4] = 0;
  QByteArray outside = good;
  outside[18] = char(200);  // offset past the end
  // All four length bytes become 0xff, which is 4294967295 when read unsigned. A check that added
  // offset and length in 32 bits would wrap round: 22 + 4294967295 gives 21, which seems to fit.
  QByteArray hugeSize = good;
  hugeSize[14] = char(0xff);
  hugeSize[15] = char(0xff);
  hugeSize[16] = char(0xff);
  hugeSize[17] = char(0xff);
  // The cuts end inside the directory (5), one byte before the entry's end (21) and one byte
  // before the image's end (25).
  for (const QByteArray& bad : {QByteArray(), good.left(5), good.left(21), good.left(25), wrongType,
                                noImage, outside, hugeSize, QByteArray("not an icon at all")}) {
    EXPECT_NE(iconFileProblem(bad), std::nullopt) << bad.toHex().toStdString();
  }
}

struct TrayFolder {
  QTemporaryDir root;
  QString folder;
  QString icon;
  // `depth` folders of 40 characters stand between the root and the
  // desktop folder (a long home folder).
  explicit TrayFolder(int depth = 0) {
    folder = root.path();
    for (int i = 0; i < depth; ++i) folder += QLatin1Char('/') + QString(40, QLatin1Char('d'));
    folder += QStringLiteral("/desktop");
    QDir().mkpath(folder);
    // mkpath leaves the mode to the umask, so the folder is set to 0700 here, for its owner alone.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    icon = root.filePath(QStringLiteral("icon.ico"));
    QFile f(icon);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(iconBytes());
  }
  QString path(const char* name) const { return QDir(folder).filePath(QLatin1String(name)); }
  QJsonObject state() const {
    QFile f(path("tray-42.json"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
  }
};

// Returns the error's message, or an empty text when the task succeeds, so one helper serves both
// expectations.
QString failure(QCoro::Task<void> task) {
  try {
    client::testing::runTask(std::move(task));
  } catch (...) {
    return client::errorMessage(std::current_exception());
  }
  return {};
}

// Opens a new connection for each request. The server answers on this same thread, so the wait has
// to run the event loop, as qWaitFor does. A connection that the server cuts shows up as "<no
// answer>" after two seconds.
QByteArray ask(const QString& socketPath, const QByteArray& line) {
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(2000)) return "<no connection>";
  socket.write(line + '\n');
  socket.flush();
  if (!QTest::qWaitFor([&socket] { return socket.canReadLine(); }, 2000)) return "<no answer>";
  return socket.readLine().trimmed();
}

// lstat looks at the entry itself, and -1 stands for a missing one. The masked checks catch that
// too: -1 & 0077 is 63, not 0.
int modeOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode & 0777);
}

TEST(DesktopShellStandInsTest, TheTrayKeepsItsFileAndAnswersItsSocket) {
  TrayFolder t;
  auto tray = makeDesktopFolderTray(t.folder, 42);
  // A missing or broken icon fails to load; nothing is made.
  EXPECT_FALSE(failure([](auto tr, QString p) -> QCoro::Task<void> {
                 // The wrapper turns Task<bool> into the Task<void> that `failure` takes. Its
                 // values come in as parameters because a coroutine's frame copies those, while
                 // captures would stay in the lambda object.
                 co_await tr->initialize(p, false, QStringLiteral("x"));
               }(tray, t.root.filePath(QStringLiteral("missing.ico"))))
                   .isEmpty());
  EXPECT_FALSE(QFile::exists(t.path("tray-42.json")));

  QStringList events;
  QStringList clicks;
  tray->setEventHandler([&events](const QString& e) { events << e; });
  tray->setMenuClickHandler([&clicks](const QString& k) { clicks << k; });
  ASSERT_TRUE(client::testing::runTask(
      tray->initialize(t.icon, false, QStringLiteral("Quellmark - starting"))));
  // Each setter rewrites the whole file, so the state read after them has to show the icon, the
  // tooltip and the menu together.
  client::testing::runTask(tray->setToolTip(QStringLiteral("Quellmark VPN - Not connected")));
  client::testing::runTask(tray->setContextMenu(
      {TrayMenuItem{
           .key = QStringLiteral("connect"), .label = QStringLiteral("Connect"), .enabled = true},
       TrayMenuItem{.isSeparator = true},
       TrayMenuItem{.key = QStringLiteral("pause"),
                    .label = QStringLiteral("Pause"),
                    .enabled = true,
                    .children = {TrayMenuItem{.key = QStringLiteral("pause5"),
                                              .label = QStringLiteral("5 min"),
                                              .enabled = false}}}}));
  const QJsonObject state = t.state();
  EXPECT_EQ(state.value(QStringLiteral("icon")).toString(), t.icon);
  EXPECT_EQ(state.value(QStringLiteral("tooltip")).toString(),
            QStringLiteral("Quellmark VPN - Not connected"));
  const QJsonArray menu = state.value(QStringLiteral("menu")).toArray();
  ASSERT_EQ(menu.size(), 3);
  EXPECT_EQ(menu[0].toObject().value(QStringLiteral("key")).toString(), QStringLiteral("connect"));
  EXPECT_TRUE(menu[1].toObject().value(QStringLiteral("separator")).toBool());
  EXPECT_EQ(menu[2].toObject().value(QStringLiteral("key")).toString(), QStringLiteral("pause"));
  EXPECT_FALSE(menu[2]
                   .toObject()
                   .value(QStringLiteral("children"))
                   .toArray()[0]
                   .toObject()
                   .value(QStringLiteral("enabled"))
                   .toBool());
  EXPECT_EQ(modeOf(t.path("tray-42.json")), 0600);
  EXPECT_EQ(modeOf(t.path("tray-42.sock")) & 0077, 0);

  const QString socket = t.path("tray-42.sock");
  EXPECT_EQ(ask(socket, R"({"request":"menu","key":"connect"})"), QByteArray(R"({"ok":true})"));
  EXPECT_EQ(ask(socket, R"({"request":"click"})"), QByteArray(R"({"ok":true})"));
  // A disabled item, a submenu and an unknown key are not clickable.
  for (const char* line :
       {R"({"request":"menu","key":"pause5"})", R"({"request":"menu","key":"pause"})",
        R"({"request":"menu","key":"nothing"})", "not json"}) {
    // QJsonObject writes its keys sorted, so "error" comes before "ok" in a refusal.
    EXPECT_TRUE(ask(socket, line).startsWith(R"({"error":)")) << line;
  }
  // A request of the longest length is taken; one byte more ends the
  // connection unanswered.
  QByteArray longest = R"({"request":"click"})";
  // The request is 19 characters long, so 4077 spaces are added. JSON allows trailing white space,
  // which leaves the length as the only difference between the two requests.
  longest.append(QByteArray(4096 - longest.size(), ' '));
  EXPECT_EQ(ask(socket, longest), QByteArray(R"({"ok":true})"));
  EXPECT_EQ(ask(socket, longest + ' '), QByteArray("<no answer>"));
  // The refused requests reached no handler; of the two clicks, one came from the short request
  // and one from the padded one.
  EXPECT_EQ(clicks, QStringList{QStringLiteral("connect")});
  EXPECT_EQ(events, (QStringList{QStringLiteral("click"), QStringLiteral("click")}));

  // A broken icon later fails and keeps the old one.
  QFile broken(t.root.filePath(QStringLiteral("broken.ico")));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("garbage");
  broken.close();
  EXPECT_FALSE(failure([](auto tr, QString p) -> QCoro::Task<void> {
                 co_await tr->setImage(p, false);
               }(tray, broken.fileName()))
                   .isEmpty());
  EXPECT_EQ(t.state().value(QStringLiteral("icon")).toString(), t.icon);

  client::testing::runTask(tray->destroy());
  EXPECT_FALSE(QFile::exists(t.path("tray-42.json")));
  EXPECT_FALSE(QFile::exists(socket));
}

TEST(DesktopShellStandInsTest, LinksInTheTraysPlacesAreNeverFollowed) {
  TrayFolder t;
  const QString elsewhere = t.root.filePath(QStringLiteral("elsewhere"));
  {
    QFile f(elsewhere);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep");
  }
  // A link where the socket goes: the tray does not start.
  ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(),
                      QFile::encodeName(t.path("tray-42.sock")).constData()),
            0);
  auto tray = makeDesktopFolderTray(t.folder, 42);
  // The message has to name the link, which tells this refusal apart from the one for other files
  // in the socket's place.
  EXPECT_TRUE(failure([](auto tr, QString p) -> QCoro::Task<void> {
                co_await tr->initialize(p, false, QStringLiteral("x"));
              }(tray, t.icon))
                  .contains(QStringLiteral("link")));
  ::unlink(QFile::encodeName(t.path("tray-42.sock")).constData());

  // A link where the state file goes is replaced, its target untouched.
  ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(),
                      QFile::encodeName(t.path("tray-42.json")).constData()),
            0);
  // The same tray can start now, since the failed attempt kept no server. The rename puts a new
  // file over the link without opening what it points to.
  ASSERT_TRUE(client::testing::runTask(tray->initialize(t.icon, false, QStringLiteral("x"))));
  QFile target(elsewhere);
  ASSERT_TRUE(target.open(QIODevice::ReadOnly));
  EXPECT_EQ(target.readAll(), QByteArray("keep"));
  EXPECT_FALSE(QFileInfo(t.path("tray-42.json")).isSymLink());

  // The toast log is not written through a link either.
  auto toasts = makeDesktopFolderToasts(t.folder, 42);
  client::testing::runTask(toasts->initialize(
      QStringLiteral("Quellmark"), QStringLiteral("Quellmark.VPN"), QStringLiteral("a")));
  // The link is placed after initialising, so show is the call that meets it, when it opens the
  // log.
  ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(),
                      QFile::encodeName(t.path("toasts-42.jsonl")).constData()),
            0);
  EXPECT_FALSE(failure(toasts->show(2401, QStringLiteral("t"), QStringLiteral("b"))).isEmpty());
  // The first read left the position at the end, so without the seek this one would return
  // nothing.
  target.seek(0);
  EXPECT_EQ(target.readAll(), QByteArray("keep"));
}

TEST(DesktopShellStandInsTest, ToastsAreAppendedOnlyAfterInitialising) {
  TrayFolder t;
  auto toasts = makeDesktopFolderToasts(t.folder, 42);
  EXPECT_FALSE(failure(toasts->show(2401, QStringLiteral("t"), QStringLiteral("b"))).isEmpty());
  client::testing::runTask(
      toasts->initialize(QStringLiteral("Quellmark"), QStringLiteral("Quellmark.VPN"),
                         QStringLiteral("97718624-2748-452e-a5ea-bf01b137d6e9")));
  client::testing::runTask(toasts->show(2401, QStringLiteral("Quellmark connected"),
                                        QStringLiteral("Your traffic is protected.")));
  // The same id again adds a second line; the earlier toast is not replaced.
  client::testing::runTask(
      toasts->show(2401, QStringLiteral("Quellmark disconnected"), QStringLiteral("b")));
  QFile f(t.path("toasts-42.jsonl"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // trimmed drops the last newline, which would otherwise give a third, empty element.
  const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
  ASSERT_EQ(lines.size(), 2);
  const QJsonObject first = QJsonDocument::fromJson(lines[0]).object();
  EXPECT_EQ(first.value(QStringLiteral("id")).toInt(), 2401);
  EXPECT_EQ(first.value(QStringLiteral("title")).toString(), QStringLiteral("Quellmark connected"));
  EXPECT_EQ(first.value(QStringLiteral("aumid")).toString(), QStringLiteral("Quellmark.VPN"));
  EXPECT_EQ(modeOf(f.fileName()), 0600);
}

// A desktop folder deep enough that the socket's full path passes what a
// socket address holds: the tray still listens and answers.
TEST(DesktopShellStandInsTest, TheTrayListensInADeepDesktopFolder) {
  // Three folders add 3 x 41 = 123 characters with their slashes, which alone is past the 108
  // bytes that a Linux socket address has for its path.
  TrayFolder t(3);
  ASSERT_GT(QFile::encodeName(t.path("tray-42.sock")).size(), 108);
  auto tray = makeDesktopFolderTray(t.folder, 42);
  QStringList events;
  tray->setEventHandler([&events](const QString& e) { events << e; });
  ASSERT_EQ(failure([](auto tr, QString p) -> QCoro::Task<void> {
              co_await tr->initialize(p, false, QStringLiteral("x"));
            }(tray, t.icon)),
            QString());
  // The client is bound by the same length limit, so it too reaches the socket through a
  // descriptor of the folder.
  const int dirFd =
      ::open(QFile::encodeName(t.folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  const QString socket = QStringLiteral("/proc/self/fd/%1/tray-42.sock").arg(dirFd);
  EXPECT_EQ(ask(socket, R"({"request":"click"})"), QByteArray(R"({"ok":true})"));
  EXPECT_EQ(events, QStringList{QStringLiteral("click")});
  EXPECT_EQ(modeOf(socket) & 0077, 0);
  client::testing::runTask(tray->destroy());
  // The descriptor is still open, so -1 means that the socket is gone and not that the path
  // stopped working.
  EXPECT_EQ(modeOf(socket), -1) << "destroying the tray removes its socket";
  ::close(dirFd);
}

// Each run's log is kept while its process lives; initialising removes those
// of processes that are gone, and a log at its cap starts over.
TEST(DesktopShellStandInsTest, ToastLogsOfGoneProcessesGoAndALogStartsOverAtItsCap) {
  TrayFolder t;
  // The child supplies a pid that belonged to a real process which has ended. _exit skips the exit
  // handlers and buffers copied from the test, and the waitpid is needed because kill still finds
  // an ended child until it is reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const auto write = [&t](const QString& name, const QByteArray& bytes) {
    QFile f(QDir(t.folder).filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
  };
  const QString gone = write(QStringLiteral("toasts-%1.jsonl").arg(child), "{}\n");
  const QString living = write(QStringLiteral("toasts-%1.jsonl").arg(::getpid()), "{}\n");
  // This name holds no pid, so the clean-up must leave it alone.
  const QString other = write(QStringLiteral("toasts-notes.jsonl"), "{}\n");
  // This run's log, already at its cap.
  const QString own = write(QStringLiteral("toasts-42.jsonl"), QByteArray(kMaxToastLogBytes, 'x'));

  auto toasts = makeDesktopFolderToasts(t.folder, 42);
  client::testing::runTask(toasts->initialize(
      QStringLiteral("Quellmark"), QStringLiteral("Quellmark.VPN"), QStringLiteral("a")));
  EXPECT_FALSE(QFile::exists(gone));
  EXPECT_TRUE(QFile::exists(living));
  EXPECT_TRUE(QFile::exists(other));
  client::testing::runTask(toasts->show(2401, QStringLiteral("t"), QStringLiteral("b")));
  QFile log(own);
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
  ASSERT_EQ(lines.size(), 1);
  // The filler has no newline, so one line alone proves little: a toast added behind it would
  // still be on line one. That the line parses shows that the filler is gone.
  EXPECT_EQ(QJsonDocument::fromJson(lines[0]).object().value(QStringLiteral("title")).toString(),
            QStringLiteral("t"));
}

}  // namespace
}  // namespace qm::host::shell
