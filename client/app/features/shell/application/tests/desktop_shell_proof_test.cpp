/*
 * Checks the desktop shell's proof and start-up logs by calling the recording functions against
 * throwaway folders. Each test that writes files builds a temporary root, describes the
 * environment as a map, wraps it in a reader and passes that reader to the recorders, so the real
 * process environment is not what selects the folder. The results are then read back from disk as
 * bytes, JSON or a pattern. Between them the tests cover which folder is chosen, how a line is
 * laid out, and what happens when a file or folder cannot be used.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

#include "client/app/features/shell/application/desktop_shell.hpp"

namespace qm::client::shell {
namespace {

using Variables = std::map<QString, QString>;

// The returned reader owns the map, so it stays valid after the caller's map is gone and does not
// see later changes to it. A variable set to an empty string comes back as an empty string, while
// a missing one comes back as nullopt; the folder tests depend on that difference.
EnvironmentReader environmentOf(Variables variables) {
  return [variables = std::move(variables)](const QString& name) -> std::optional<QString> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// A file that is missing or cannot be opened reads as empty bytes, so a test fails on its content
// check rather than here.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QString kDesktop = QStringLiteral("QUELLMARK_DESKTOP_SHELL_PROOF_DIR");
const QString kWindows = QStringLiteral("QUELLMARK_WINDOWS_SHELL_PROOF_DIR");

// Each case runs both recorders once and then looks into all three possible folders, so a file in
// the wrong place is caught as well as a missing one.
TEST(DesktopShellProofTest, BothFilesGoToTheFirstFolderNamed) {
  // "a" and "b" stand for two writable folders; which one (if any) gets both files.
  struct Case {
    const char* name;
    std::optional<QString> desktop;
    std::optional<QString> windows;
    bool requested;
    // Relative to the case's root; nullopt means that no folder may receive anything.
    std::optional<QString> receiver;
  };
  const Case cases[] = {
      {"both set: the desktop variable wins", QStringLiteral("a"), QStringLiteral("b"), true,
       QStringLiteral("a")},
      {"only the windows variable", std::nullopt, QStringLiteral("b"), true, QStringLiteral("b")},
      {"a blank desktop variable gives way", QStringLiteral("  "), QStringLiteral("b"), true,
       QStringLiteral("b")},
      {"blank only: on, into the temporary folder", QStringLiteral(""), std::nullopt, true,
       QStringLiteral("tmp/Quellmark/ShellProof")},
      {"neither set", std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // Blank values pass through unchanged, because joining them to the root would turn them into a
    // real path. "a" becomes a folder under the root, while "  " stays two blanks.
    auto folder = [&](const QString& value) {
      return value.trimmed().isEmpty() ? value : root.filePath(value);
    };
    // TMPDIR is set in every case, which keeps the fallback folder inside the root. It also shows,
    // in the case with neither variable, that TMPDIR alone does not switch the proof on.
    Variables variables{{QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp"))}};
    // Surrounding blanks are trimmed from a named folder.
    if (c.desktop) variables[kDesktop] = QStringLiteral(" ") + folder(*c.desktop);
    if (c.windows) variables[kWindows] = folder(*c.windows);
    // The reader takes a copy, so it has to be built after the last variable is entered.
    const EnvironmentReader env = environmentOf(variables);

    // Presence is what counts: a blank variable still requests the proof, and only the case with
    // both missing expects false.
    EXPECT_EQ(isWindowsShellProofRequested(env), c.requested);
    recordWindowsShellStartup(QStringLiteral("init_state"), std::nullopt, std::nullopt, env);
    recordWindowsShellProof(QStringLiteral("home_route_ready"), {}, env);
    for (const QString& name :
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("tmp/Quellmark/ShellProof")}) {
      // An empty optional equals no name, so the case without a receiver expects both files to be
      // absent from all three folders.
      const bool receives = c.receiver == name;
      const QDir dir(root.filePath(name));
      EXPECT_EQ(dir.exists(kWindowsShellStartupLogName), receives) << name.toStdString();
      EXPECT_EQ(dir.exists(kWindowsShellProofLogName), receives) << name.toStdString();
      // The probe that chose the folder is gone.
      EXPECT_FALSE(dir.exists(QLatin1String(kWindowsShellProofProbeName)));
    }
    // Stronger than the loop above: not even an empty folder may have been created under the root.
    if (!c.receiver) {
      EXPECT_TRUE(QDir(root.path()).isEmpty());
    }
  }
}

// The comparison is on raw bytes because a parsed QJsonObject sorts its keys and would hide the
// order. The fields go in as zeta, pid, alpha, none and must come out without being sorted.
TEST(DesktopShellProofTest, AProofLineHasTheBaseKeysFirstAndTheFieldsInTheirOrder) {
  const QByteArray line = windowsShellProofLine(
      QStringLiteral("2026-01-02T03:04:05.006Z"), QStringLiteral("tray_menu_synced"), 42,
      QStringLiteral("C:/Program Files/Quellmark/QuellmarkClient.exe"),
      QStringLiteral("/tmp/\"x\""),
      {{QStringLiteral("zeta"), QStringLiteral("Главная")},
       {QStringLiteral("pid"), 7},
       {QStringLiteral("alpha"), QJsonArray{true, 1.5}},
       {QStringLiteral("none"), QJsonValue::Null}});
  // The field "pid" repeats a base key: its value 7 replaces the 42 passed as the process id, yet
  // it keeps the base key's third place and is not written a second time.
  EXPECT_EQ(line, QByteArray("{\"timestamp\":\"2026-01-02T03:04:05.006Z\","
                             "\"event\":\"tray_menu_synced\",\"pid\":7,"
                             "\"resolved_executable\":"
                             "\"C:/Program Files/Quellmark/QuellmarkClient.exe\","
                             "\"current_directory\":\"/tmp/\\\"x\\\"\","
                             "\"zeta\":\"") +
                      QStringLiteral("Главная").toUtf8() +
                      QByteArray("\",\"alpha\":[true,1.5],\"none\":null}"));
  // Guards the escaping: the quotes inside the current directory must still leave a line that
  // parses.
  EXPECT_FALSE(QJsonDocument::fromJson(line).isNull());
}

// Here the recorders fill in the time, process id and paths themselves, so the values are compared
// with what Qt reports for the running test.
TEST(DesktopShellProofTest, TheWrittenLinesCarryThisProcessAndTheStartUpLineItsParts) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const EnvironmentReader env = environmentOf({{kWindows, root.path()}});
  recordWindowsShellProof(QStringLiteral("auth_home_ready"),
                          {{QStringLiteral("auth_method"), QStringLiteral("activationCode")}}, env);
  recordWindowsShellStartup(QStringLiteral("tray_icon_loaded"), QStringLiteral("StateError"),
                            QStringLiteral("path=a initialized=true"), env);

  const QByteArray proof = readFile(root.filePath(kWindowsShellProofLogName));
  // An empty result fails here too, so a file that was never written does not reach the JSON
  // checks.
  ASSERT_TRUE(proof.endsWith('\n'));
  // The whole file is parsed at once, which works only while it holds a single record; a second
  // line would make the parse fail and leave the object empty.
  const QJsonObject record = QJsonDocument::fromJson(proof).object();
  EXPECT_EQ(record.value(QStringLiteral("event")).toString(), QStringLiteral("auth_home_ready"));
  EXPECT_EQ(record.value(QStringLiteral("pid")).toInteger(), QCoreApplication::applicationPid());
  EXPECT_EQ(record.value(QStringLiteral("resolved_executable")).toString(),
            QCoreApplication::applicationFilePath());
  EXPECT_EQ(record.value(QStringLiteral("current_directory")).toString(), QDir::currentPath());
  EXPECT_EQ(record.value(QStringLiteral("auth_method")).toString(),
            QStringLiteral("activationCode"));
  // The time differs on every run, so only its form is pinned: UTC with exactly three digits of
  // milliseconds.
  EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"))
                  .match(record.value(QStringLiteral("timestamp")).toString())
                  .hasMatch());

  // The error is passed to the recorder before the details, but the line has to show the details
  // first and end with the error.
  const QString startup = QString::fromUtf8(readFile(root.filePath(kWindowsShellStartupLogName)));
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral(R"(^\S+Z tray_icon_loaded details=path=a initialized=true )"
                                        R"(error=StateError\n$)"))
          .match(startup)
          .hasMatch())
      << startup.toStdString();
}

// The folder itself accepts files, so it is still chosen; only opening the proof file fails. The
// start-up log beside it can therefore take the note.
TEST(DesktopShellProofTest, AProofThatCannotBeWrittenIsNotedInTheStartUpLog) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  // A folder where the proof file should be: the append fails.
  ASSERT_TRUE(QDir(root.path()).mkdir(QLatin1String(kWindowsShellProofLogName)));
  const EnvironmentReader env = environmentOf({{kDesktop, root.path()}});
  recordWindowsShellProof(QStringLiteral("home_route_ready"), {}, env);
  const QString startup = QString::fromUtf8(readFile(root.filePath(kWindowsShellStartupLogName)));
  // The text after "error=" is left open, since only the event name and the marker are fixed here.
  EXPECT_TRUE(startup.contains(QStringLiteral(" shell_proof_failed:home_route_ready error=")))
      << startup.toStdString();
}

TEST(DesktopShellProofTest, NothingIsWrittenThroughALink) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QDir dir(root.path());
  ASSERT_TRUE(dir.mkdir(QStringLiteral("elsewhere")) && dir.mkdir(QStringLiteral("proof")));
  const QString victim = root.filePath(QStringLiteral("victim"));
  {
    // The inner scope closes the file, so its content is on disk before any link to it is used.
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("kept");
  }
  // The proof files as links to another file, and the folder as a link.
  for (const char* name : {kWindowsShellProofLogName, kWindowsShellStartupLogName}) {
    // The first argument is the target and the second the new link, so both log names inside
    // "proof" lead to the victim file.
    ASSERT_TRUE(QFile::link(victim, dir.filePath(QStringLiteral("proof/") + QLatin1String(name))));
  }
  ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("elsewhere")),
                          root.filePath(QStringLiteral("linked"))));
  // "proof" is a real folder holding linked files, and "linked" is a link to a real, empty folder.
  // The two kinds of link are tried in turn.
  for (const char* folder : {"proof", "linked"}) {
    SCOPED_TRACE(folder);
    const EnvironmentReader env =
        environmentOf({{kDesktop, root.filePath(QLatin1String(folder))},
                       {QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp"))}});
    recordWindowsShellProof(QStringLiteral("home_route_ready"), {}, env);
    recordWindowsShellStartup(QStringLiteral("app_started"), std::nullopt, std::nullopt, env);
  }
  // Unchanged content rules out both an append and a truncation through the links.
  EXPECT_EQ(readFile(victim), QByteArray("kept"));
  EXPECT_TRUE(QDir(root.filePath(QStringLiteral("elsewhere"))).isEmpty());
  // The linked folder was passed over for the next candidate.
  EXPECT_TRUE(QFile::exists(root.filePath(QStringLiteral("tmp/Quellmark/ShellProof/")) +
                            QLatin1String(kWindowsShellProofLogName)));
}

// The folders are never created, so the list has to come from the variables alone. The comparison
// covers order as well as content.
TEST(DesktopShellProofTest, CandidatesComeInOrderWithoutDuplicates) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString a = root.filePath(QStringLiteral("a"));
  const QString tmp = root.filePath(QStringLiteral("tmp"));
  const QString local = root.filePath(QStringLiteral("local"));
  const QString tmpProof = tmp + QStringLiteral("/Quellmark/ShellProof");
  const QString localProof = local + QStringLiteral("/Quellmark/ShellProof");
  struct Case {
    const char* name;
    Variables variables;
    QStringList expected;
  };
  // In the second case "a/" and "a/./" count as the same folder, and the first spelling survives
  // with its slash. The last two cases set no LOCALAPPDATA, which must simply add no candidate.
  const Case cases[] = {
      {"all four",
       {{kDesktop, a},
        {kWindows, root.filePath(QStringLiteral("b"))},
        {QStringLiteral("TMPDIR"), tmp},
        {QStringLiteral("LOCALAPPDATA"), QStringLiteral(" ") + local}},
       {a, root.filePath(QStringLiteral("b")), tmpProof, localProof}},
      {"the same folder written twice is kept once",
       {{kDesktop, a + QStringLiteral("/")},
        {kWindows, a + QStringLiteral("/./")},
        {QStringLiteral("TMPDIR"), tmp},
        {QStringLiteral("LOCALAPPDATA"), local}},
       {a + QStringLiteral("/"), tmpProof, localProof}},
      {"a variable naming the temporary candidate",
       {{kDesktop, tmpProof}, {QStringLiteral("TMPDIR"), tmp}},
       {tmpProof}},
      {"blank variables are left out",
       {{kDesktop, QStringLiteral(" ")}, {kWindows, QString()}, {QStringLiteral("TMPDIR"), tmp}},
       {tmpProof}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowsShellProofCandidates(environmentOf(c.variables)), c.expected);
  }
}

// Three records go out under one environment: "first" lands in a, "second" fails and is only
// noted, and "third" lands in the next candidate.
TEST(DesktopShellProofTest, AFolderThatGoesBadMidRunHandsOverToTheNextCandidate) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString a = root.filePath(QStringLiteral("a"));
  const QString next = root.filePath(QStringLiteral("tmp/Quellmark/ShellProof"));
  const EnvironmentReader env = environmentOf(
      {{kDesktop, a}, {QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp"))}});
  recordWindowsShellProof(QStringLiteral("first"), {}, env);
  ASSERT_TRUE(QFile::exists(a + QStringLiteral("/") + QLatin1String(kWindowsShellProofLogName)));

  // The folder stops taking files: it is moved away and a plain file takes
  // its name (unlike permissions, this holds for every user).
  ASSERT_TRUE(QDir(root.path()).rename(QStringLiteral("a"), QStringLiteral("a.gone")));
  {
    QFile blocker(a);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  // The failed record is not repeated in the next folder. Its failure is noted in that folder's
  // start-up log, and from then on proofs go there.
  recordWindowsShellProof(QStringLiteral("second"), {}, env);
  recordWindowsShellProof(QStringLiteral("third"), {}, env);

  const QString startup = QString::fromUtf8(
      readFile(next + QStringLiteral("/") + QLatin1String(kWindowsShellStartupLogName)));
  EXPECT_TRUE(startup.contains(QStringLiteral(" shell_proof_failed:second error=")))
      << startup.toStdString();
  const QList<QByteArray> lines =
      readFile(next + QStringLiteral("/") + QLatin1String(kWindowsShellProofLogName)).split('\n');
  ASSERT_EQ(lines.size(), 2);  // "third" and the empty rest after its newline
  EXPECT_EQ(QJsonDocument::fromJson(lines[0]).object().value(QStringLiteral("event")).toString(),
            QStringLiteral("third"));
  // The moved folder keeps its single line, so "first" was neither lost nor followed by another
  // record.
  EXPECT_EQ(
      readFile(root.filePath(QStringLiteral("a.gone/")) + QLatin1String(kWindowsShellProofLogName))
          .count('\n'),
      1);
}

}  // namespace
}  // namespace qm::client::shell
