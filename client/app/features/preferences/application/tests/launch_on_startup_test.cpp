/*
 * These tests drive the launch-on-startup service against two fakes: a process runner that plays
 * scripted outputs and records command lines, and a startup task whose answer each test can
 * replace. The fixture's make builds a new service over the same two fakes, and failure runs a
 * call to its end and returns the StateError text, so a table row can hold the expected message or
 * an empty string for success. Because the fakes outlive each service, the loops clear the
 * recorded runs or script the outputs anew for every row.
 */
#include "client/app/features/preferences/application/launch_on_startup.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::settings {
namespace {

using client::testing::runTask;
using tunnel_api::HostApiError;
using tunnel_api::WindowsStartupTaskState;
using tunnel_api::WindowsStartupTaskStatus;
using vpn::ProcessOutput;

// Answers each run with the next scripted output (exit 0, no output when the
// script ran out) and keeps every command line.
class FakeRunner final : public vpn::ProcessRunner {
 public:
  std::deque<ProcessOutput> outputs;
  std::vector<QStringList> runs;
  QCoro::Task<int> run(QString, QStringList) override {
    // A call to run throws, so the tests also hold the service to runForOutput.
    throw UnsupportedOperationError(QStringLiteral("run"));
  }
  QCoro::Task<ProcessOutput> runForOutput(QString program, QStringList arguments) override {
    // The program goes in front of its arguments: at(0) is the tool, at(1) the registry verb, and
    // mid(1) the arguments alone.
    runs.push_back(QStringList{program} + arguments);
    if (outputs.empty()) co_return ProcessOutput{};
    ProcessOutput next = outputs.front();
    outputs.pop_front();
    co_return next;
  }
};

class FakeStartupTask final : public WindowsStartupTaskBridge {
 public:
  std::function<WindowsStartupTaskStatus(bool)> answer = [](bool) {
    return WindowsStartupTaskStatus{};  // not packaged
  };
  int calls = 0;
  QCoro::Task<WindowsStartupTaskStatus> setEnabled(bool enabled) override {
    // Counted before the answer is asked for, so a call that throws counts too.
    ++calls;
    co_return answer(enabled);
  }
};

const QString kExe = QStringLiteral("C:\\Program Files\\Quellmark\\Quellmark.exe");
const QString kPackagedExe =
    QStringLiteral("C:/Program Files/WindowsApps/Quellmark_1.0_x64/Quellmark.exe");

struct LaunchAtLoginTest : ::testing::Test {
  std::shared_ptr<WindowsLaunchOnStartupService> make(QString exe = kExe) {
    return std::make_shared<WindowsLaunchOnStartupService>(runner, task, std::move(exe));
  }
  // The error message of a failed call, or empty when it succeeded.
  static QString failure(QCoro::Task<void> task) {
    // Only a StateError becomes text; an exception of an unrelated type passes through and fails
    // the test.
    try {
      runTask(std::move(task));
    } catch (const StateError& error) {
      return error.message();
    }
    return {};
  }

  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeStartupTask> task = std::make_shared<FakeStartupTask>();
};

TEST_F(LaunchAtLoginTest, UnpackagedInstallWritesAndDeletesTheRunValue) {
  auto service = make();
  EXPECT_EQ(failure(service->setEnabled(true)), QString());
  EXPECT_EQ(failure(service->setEnabled(false)), QString());
  const QString run = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  ASSERT_EQ(runner->runs.size(), 2U);
  // The path contains a space, so the stored data wraps it in quotes and puts the login switch
  // after the closing quote. /f makes the tool overwrite an existing value without asking.
  EXPECT_EQ(runner->runs[0], (QStringList{"reg.exe", "add", run, "/v", "Quellmark", "/t", "REG_SZ",
                                          "/d", "\"" + kExe + "\" --quellmark-login", "/f"}));
  EXPECT_EQ(runner->runs[1], (QStringList{"reg.exe", "delete", run, "/v", "Quellmark", "/f"}));
  // The startup task is asked on enabling and on disabling, even for an unpackaged path; its
  // default status sends both requests on to the registry.
  EXPECT_EQ(task->calls, 2);
}

TEST_F(LaunchAtLoginTest, RegistryToolOutcomes) {
  // Longer than the limit of 240, so that the shortening shows: of the 300 characters the message
  // keeps the first 240 and adds three dots.
  const QString longText(300, QLatin1Char('x'));
  struct Case {
    bool enable;
    ProcessOutput output;
    QString error;  // empty: success
  };
  // Each output is exit code, standard output, standard error. A delete that finds no value
  // succeeds, whether the tool says so in English on standard error or in Russian on standard
  // output, while a refused access fails. Output of white space alone counts as none and gives
  // exit_code=1; text on both streams is joined by a line break, standard output first.
  const Case cases[] = {
      {false,
       {1, "", "ERROR: The system was unable to find the specified registry key or value."},
       ""},
      {false, {1, QString::fromUtf8("ОШИБКА: Не удается найти указанный раздел"), ""}, ""},
      {false,
       {1, "", "Access is denied."},
       "Windows launch-on-startup update failed: Access is denied."},
      // A missing value only excuses a delete.
      {true,
       {1, "", "ERROR: unable to find"},
       "Windows launch-on-startup update failed: ERROR: unable to find"},
      {true, {1, "  \n", ""}, "Windows launch-on-startup update failed: exit_code=1"},
      {true,
       {5, longText, ""},
       "Windows launch-on-startup update failed: " + longText.left(240) + "..."},
      {true, {1, "out", "err"}, "Windows launch-on-startup update failed: out\nerr"},
  };
  for (const Case& c : cases) {
    // One output is enough, since each row leads to a single registry command.
    runner->outputs = {c.output};
    EXPECT_EQ(failure(make()->setEnabled(c.enable)), c.error)
        << c.output.standardError.toStdString();
  }
}

TEST_F(LaunchAtLoginTest, PackagedStartupTaskAnswers) {
  auto packaged = [](bool available, WindowsStartupTaskState state,
                     std::optional<QString> message = std::nullopt) {
    // The first field marks the install as packaged. The argument is ignored, so a row fixes the
    // state reported back whatever was requested.
    return [=](bool) { return WindowsStartupTaskStatus{true, available, state, message}; };
  };
  struct Case {
    QString exe;
    bool enable;
    std::function<WindowsStartupTaskStatus(bool)> answer;
    // When set, the fake throws it and `answer` is not called, which is why those rows leave
    // `answer` empty.
    std::optional<HostApiError> hostError;
    QString error;
    bool usesRegistry;
  };
  // An available task still fails the request when its state does not match, as with
  // disabledByUser. For an unavailable one the host's message is shown if there is one, otherwise
  // the name of the state. The last two rows share the unpackaged path: an unanswered channel
  // falls back to the registry, while any other host error, here "boom", is reported and leaves
  // the registry alone.
  const Case cases[] = {
      {kPackagedExe, true, packaged(true, WindowsStartupTaskState::enabled), {}, "", false},
      {kPackagedExe, false, packaged(true, WindowsStartupTaskState::disabled), {}, "", false},
      {kPackagedExe,
       true,
       packaged(true, WindowsStartupTaskState::disabledByUser),
       {},
       "Windows packaged startup task was not enabled: disabledByUser",
       false},
      {kPackagedExe,
       true,
       packaged(false, WindowsStartupTaskState::unavailable, "no manifest"),
       {},
       "Windows packaged startup task is unavailable: no manifest",
       false},
      {kPackagedExe,
       true,
       packaged(false, WindowsStartupTaskState::disabledByPolicy),
       {},
       "Windows packaged startup task is unavailable: disabledByPolicy",
       false},
      // No host handler: a packaged path must not fall back to the registry.
      {kPackagedExe,
       true,
       {},
       HostApiError::channelError("c"),
       "Windows packaged startup task bridge failed: Unable to establish connection on "
       "channel: \"c\".",
       false},
      {kExe, true, {}, HostApiError::channelError("c"), "", true},
      {kExe,
       true,
       {},
       HostApiError("boom", std::nullopt),
       "Windows packaged startup task bridge failed: boom",
       false},
  };
  for (const Case& c : cases) {
    runner->runs.clear();
    // Holding the row by reference is sound because the answer is called within this iteration and
    // replaced in the next.
    task->answer = [&c](bool enabled) -> WindowsStartupTaskStatus {
      if (c.hostError) throw *c.hostError;
      return c.answer(enabled);
    };
    EXPECT_EQ(failure(make(c.exe)->setEnabled(c.enable)), c.error) << c.error.toStdString();
    // A recorded command line is the sign that the registry was used. No output is scripted, so
    // the fake answers such a command with success.
    EXPECT_EQ(!runner->runs.empty(), c.usesRegistry) << c.error.toStdString();
  }
}

TEST_F(LaunchAtLoginTest, MigrationRewritesOnlyABareQuotedPath) {
  // Imitates the layout of a registry query: a blank line, the key, then the value on an indented
  // line. The answer built below also ends in spaces and blank lines, which must not count as part
  // of the path.
  const QString header = QStringLiteral(
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n");
  auto queryAnswer = [&](const QString& data) {
    return ProcessOutput{0, header + "    Quellmark    REG_SZ    " + data + "  \r\n\r\n", ""};
  };
  struct Case {
    ProcessOutput query;
    bool rewrites;
  };
  // The path matches without regard to case, so the upper-case row is rewritten. The rows left
  // alone already have the switch, name another program, lack the quotes, come from a failed
  // query, or hold the right path under another value name.
  const Case cases[] = {
      {queryAnswer("\"" + kExe + "\""), true},
      {queryAnswer("\"" + kExe.toUpper() + "\""), true},
      {queryAnswer("\"" + kExe + "\" --quellmark-login"), false},
      {queryAnswer("\"D:\\Other\\Quellmark.exe\""), false},
      {queryAnswer(kExe), false},
      {ProcessOutput{1, "", "ERROR: unable to find"}, false},
      {ProcessOutput{0, header + "    Other    REG_SZ    \"" + kExe + "\"\r\n", ""}, false},
  };
  for (const Case& c : cases) {
    runner->runs.clear();
    runner->outputs = {c.query};
    EXPECT_EQ(failure(make()->migrateExistingLoginRegistration()), QString());
    // The query is one run and a rewrite the second. ASSERT stops the test on a wrong count,
    // before runs[1] is read below.
    ASSERT_EQ(runner->runs.size(), c.rewrites ? 2U : 1U) << c.query.standardOutput.toStdString();
    EXPECT_EQ(runner->runs[0].at(1), QStringLiteral("query"));
    if (c.rewrites) {
      // The rewrite must use the same arguments as enabling does, so a migrated value equals a
      // newly written one.
      EXPECT_EQ(runner->runs[1].mid(1), make()->enableArguments());
    }
  }
  runner->runs.clear();
  // The query finds a bare path and the rewrite then fails without output, so the message has the
  // migration's own prefix and the exit code.
  runner->outputs = {queryAnswer("\"" + kExe + "\""), ProcessOutput{1, "", ""}};
  EXPECT_EQ(failure(make()->migrateExistingLoginRegistration()),
            QStringLiteral("Windows startup registration migration failed: exit_code=1"));
  // A packaged install has no Run value to upgrade.
  runner->runs.clear();
  EXPECT_EQ(failure(make(kPackagedExe)->migrateExistingLoginRegistration()), QString());
  // Not even the query is run for a packaged path.
  EXPECT_TRUE(runner->runs.empty());
}

}  // namespace
}  // namespace qm::client::settings
