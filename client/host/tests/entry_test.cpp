// The entry on a recording desktop: the login switch, the argument list, the
// single-instance search, the second-start hand-over and the first start.

#include "client/host/entry.hpp"

#include <gtest/gtest.h>

#include "client/host/host_window.hpp"
#include "client/host/platform/testing/fake_desktop_windows.hpp"

namespace qm::host {
namespace {

using platform::ShowState;
using platform::testing::FakeDesktopWindows;
using platform::testing::FakeWindow;

// The switch may stand at any position but must be a whole argument, compared with regard to case.
// A trailing space or an added "=1" makes it a different argument.
TEST(EntryTest, OnlyTheExactLoginSwitchCounts) {
  const std::pair<QStringList, bool> cases[] = {
      {{}, false},
      {{"--quellmark-login"}, true},
      {{"quellmark://open", "--quellmark-login"}, true},
      {{"--Quellmark-login"}, false},
      {{"--QUELLMARK-LOGIN"}, false},
      {{"--quellmark-login=1"}, false},
      {{"--quellmark-login "}, false},
      {{"-quellmark-login"}, false},
      {{""}, false},
  };
  for (const auto& [arguments, expected] : cases) {
    // The separator in the message shows where one argument ends and the next begins.
    EXPECT_EQ(HasLoginSwitch(arguments), expected) << arguments.join(u'|').toStdString();
  }
}

// The program name is dropped and the other arguments keep their order, so six entries give five
// strings. An argument that cannot be decoded becomes an empty string instead of vanishing, which
// would shift those after it.
TEST(EntryTest, ArgumentsAreUtf8AndAnInvalidOneKeepsItsPlaceEmpty) {
  char program[] = "QuellmarkClient.exe";
  char plain[] = "--quellmark-login";
  // Twelve bytes for six Cyrillic letters, two bytes each; a decoder for a one-byte encoding would
  // give twelve characters.
  char cyrillic[] = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  // 0xC3 opens a two-byte sequence, but the string ends before the second byte.
  char broken[] = "bad\xC3";
  char surrogate[] = "\xED\xA0\x80";  // an encoded surrogate is not UTF-8
  char link[] = "quellmark://open?x=1";
  char* argv[] = {program, plain, cyrillic, broken, surrogate, link, nullptr};
  // The count of 6 leaves out the closing null pointer.
  EXPECT_EQ(ReadCommandLineArguments(6, argv),
            (QStringList{"--quellmark-login", QString::fromUtf8("привет"), "", "",
                         "quellmark://open?x=1"}));
  EXPECT_TRUE(ReadCommandLineArguments(1, argv).isEmpty());
}

// Both kinds of slash separate components, even mixed in one path, and the cut is at the last of
// either. A path that ends in a separator has an empty name, which cannot equal the client's.
TEST(EntryTest, ImageFileNameIsTheLastPathComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Program Files\\Quellmark\\QuellmarkClient.exe", "QuellmarkClient.exe"},
      {"/opt/Quellmark/QuellmarkClient.exe", "QuellmarkClient.exe"},
      {"C:\\mixed/dir\\Other.exe", "Other.exe"},
      {"QuellmarkClient.exe", "QuellmarkClient.exe"},
      {"C:\\dir\\", ""},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(ImageFileName(QString::fromUtf8(path)), QString::fromUtf8(name)) << path;
  }
}

TEST(EntryTest, TheSearchFindsOnlyAnotherClientProcessesMainWindow) {
  // The default FakeWindow is one the search accepts, and each other row changes a single field,
  // so a wrong result points to one condition.
  struct Case {
    const char* name;
    FakeWindow window;
    bool found;
  };
  // Applies the change to a fresh default window, so rows do not affect each other.
  auto with = [](auto change) {
    FakeWindow w;
    change(w);
    return w;
  };
  // The image counts by its file name alone, without regard to case: the folder does not matter,
  // and the client's name used as a folder does not count. An unreadable image or a process id of
  // 0 rules a window out.
  const Case cases[] = {
      {"another client", FakeWindow{}, true},
      {"upper-case image in any folder",
       with([](FakeWindow& w) { w.image = QStringLiteral("D:\\elsewhere\\QUELLMARKCLIENT.EXE"); }),
       true},
      {"a path with slashes",
       with([](FakeWindow& w) { w.image = QStringLiteral("/opt/q/QuellmarkClient.exe"); }), true},
      {"same class, other image",
       with([](FakeWindow& w) { w.image = QStringLiteral("C:\\Tools\\Impostor.exe"); }), false},
      {"image name only as a folder",
       with([](FakeWindow& w) { w.image = QStringLiteral("C:\\QuellmarkClient.exe\\run.exe"); }),
       false},
      {"other class",
       with([](FakeWindow& w) { w.className = QStringLiteral("quellmark_client_window"); }), false},
      {"own process", with([](FakeWindow& w) { w.processId = 1000; }), false},
      {"no process id", with([](FakeWindow& w) { w.processId = 0; }), false},
      {"image unreadable", with([](FakeWindow& w) { w.image.clear(); }), false},
      {"gone", with([](FakeWindow& w) { w.alive = false; }), false},
  };
  for (const auto& c : cases) {
    // A new desktop for each row; a window left from an earlier row could otherwise be the one
    // found.
    FakeDesktopWindows desktop;
    const auto handle = desktop.addWindow(c.window);
    const auto found = FindRunningClientWindow(desktop);
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    // The EXPECT above does not stop the test, so an empty result must not be dereferenced here.
    if (found) {
      EXPECT_EQ(*found, handle) << c.name;
    }
  }
}

// The window with the foreign image comes first, which shows that a mismatch is passed over and
// does not end the search. Of the two that match, the one added first must win.
TEST(EntryTest, TheSearchStopsAtTheFirstMatch) {
  FakeDesktopWindows desktop;
  FakeWindow impostor;
  impostor.image = QStringLiteral("C:\\x\\Other.exe");
  impostor.processId = 7;
  desktop.addWindow(impostor);
  FakeWindow first;
  first.processId = 8;
  const auto firstHandle = desktop.addWindow(first);
  FakeWindow second;
  second.processId = 9;
  desktop.addWindow(second);
  // Compared as an optional, so finding nothing is a plain failure.
  EXPECT_EQ(FindRunningClientWindow(desktop), std::optional<QString>(firstHandle));
}

TEST(EntryTest, ASecondStartHandsOverAndExitsZero) {
  // Looked up by the message name, because the expected "post" line contains the number.
  const std::uint32_t reopen =
      platform::registeredMessageId(QString::fromLatin1(kReopenMessageName));
  // An empty placement stands for one that could not be read; "show" is the word the fake desktop
  // is expected to record for the resulting show call.
  struct Case {
    const char* name;
    QStringList arguments;
    std::optional<ShowState> placement;
    const char* show;
    bool reopenPosted;
  };
  // A minimized window is restored, a maximized one stays maximized, and an unreadable placement
  // falls back to normal. Only the exact login switch holds back the reopen message, so the row
  // with "--quellmark-login=1" still expects it.
  const Case cases[] = {
      {"minimized, no arguments", {}, ShowState::minimized, "restore", true},
      {"maximized, at sign-in", {"--quellmark-login"}, ShowState::maximized, "maximized", false},
      {"normal, with a link", {"quellmark://open"}, ShowState::normal, "normal", true},
      {"placement unreadable", {"--quellmark-login=1"}, std::nullopt, "normal", true},
  };
  for (const auto& c : cases) {
    FakeDesktopWindows desktop;
    FakeWindow running;
    running.placement = c.placement;
    const auto handle = desktop.addWindow(running);
    bool created = false;
    FirstStart firstStart;
    // The assignment's own value is returned, so the callback would report a created window if it
    // were called. The other two callbacks stay unset, as a hand-over must not get to them.
    firstStart.createMainWindow = [&](const QStringList&) { return created = true; };
    EXPECT_EQ(RunClientEntry(c.arguments, desktop, firstStart), 0) << c.name;
    EXPECT_FALSE(created) << c.name;
    // The whole list is compared, so the order counts: arguments first, then the reopen message if
    // due, then show, then foreground. For the minimized row that is a forward with empty
    // brackets, a post, "restore" and the foreground call.
    QStringList expected{QStringLiteral("forward %1 [%2]").arg(handle, c.arguments.join(u','))};
    if (c.reopenPosted) expected << QStringLiteral("post %1 %2 0 0").arg(handle).arg(reopen);
    expected << QStringLiteral("show %1 %2").arg(handle, QString::fromLatin1(c.show))
             << QStringLiteral("foreground %1").arg(handle);
    EXPECT_EQ(desktop.calls(), expected) << c.name;
  }
}

TEST(EntryTest, AFirstStartRunsTheLoopOrExitsOneWhenTheWindowFails) {
  // "calls" is what the desktop records and "steps" what the callbacks record. They are separate
  // lists, so the order between a desktop call and a callback is not checked.
  struct Case {
    const char* name;
    bool windowCreated;
    bool consoleAttached;
    bool debugger;
    int exitCode;
    QStringList calls;
    QStringList steps;
  };
  // A console is opened only under a debugger with none attached yet: the second row has both
  // flags set and expects no "console". When the window fails, the loop is skipped, destroy still
  // runs and the exit code is 1.
  const Case cases[] = {
      {"ordinary launch", true, false, false, 0, {"com", "uncom"}, {"create", "loop", "destroy"}},
      {"from a console", true, true, true, 0, {"com", "uncom"}, {"create", "loop", "destroy"}},
      {"under a debugger",
       true,
       false,
       true,
       0,
       {"console", "com", "uncom"},
       {"create", "loop", "destroy"}},
      {"window fails", false, false, false, 1, {"com"}, {"create", "destroy"}},
  };
  for (const auto& c : cases) {
    // No window is added, so the search finds no running client and the entry takes the
    // first-start path.
    FakeDesktopWindows desktop;
    desktop.consoleAttached = c.consoleAttached;
    desktop.debugger = c.debugger;
    QStringList steps;
    QStringList given;
    FirstStart firstStart;
    firstStart.createMainWindow = [&](const QStringList& arguments) {
      steps << QStringLiteral("create");
      given = arguments;
      return c.windowCreated;
    };
    firstStart.runMessageLoop = [&] { steps << QStringLiteral("loop"); };
    firstStart.destroyMainWindow = [&] { steps << QStringLiteral("destroy"); };
    const QStringList arguments{"--quellmark-login", "quellmark://x"};
    EXPECT_EQ(RunClientEntry(arguments, desktop, firstStart), c.exitCode) << c.name;
    EXPECT_EQ(desktop.calls(), c.calls) << c.name;
    EXPECT_EQ(steps, c.steps) << c.name;
    // The window must receive the arguments unchanged, login switch included, and also in the row
    // where its creation fails.
    EXPECT_EQ(given, arguments) << c.name;
  }
}

}  // namespace
}  // namespace qm::host
