/*
 * Checks how caller paths are normalised and compared as plain text, with no file needed, and how
 * HelperLifecycle moves between statuses when driven by its setters.
 */
#include <gtest/gtest.h>

#include "updater/lifecycle.hpp"

namespace qm::updater {
namespace {

TEST(CallerPaths, NormalisedByWindowsRulesAndComparedWithoutCase) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Climbing stops at a root: C:\..\a.exe gives C:\a.exe, and the share of a \\server path is
  // kept. The relative a\..\..\b has no root, so one .. is left over.
  for (const Case& c :
       {Case{" C:/Program Files//Quellmark/./bin/../QuellmarkClient.exe ",
             "C:\\Program Files\\Quellmark\\QuellmarkClient.exe"},
        Case{"\\\\server\\share\\..\\x.exe", "\\\\server\\share\\x.exe"},
        Case{"C:\\..\\a.exe", "C:\\a.exe"}, Case{"a\\..\\..\\b", "..\\b"}, Case{"", ""}}) {
    EXPECT_EQ(normalizeExecutablePath(c.in), c.want) << c.in;
  }
  EXPECT_TRUE(sameExecutablePath("c:/program files/quellmark/quellmarkclient.exe",
                                 "C:\\Program Files\\Quellmark\\QuellmarkClient.exe"));
  EXPECT_FALSE(sameExecutablePath("C:\\a.exe", "C:\\b.exe"));
  // Equal text, yet no match: an unknown path must not pass for the same executable.
  EXPECT_FALSE(sameExecutablePath("", ""));
}

TEST(CallerPaths, CompletionKeepsAFailedStatus) {
  HelperLifecycle watching(42, "C:\\a.exe", 60);
  watching.setStatus("monitoring", "");
  watching.markCompleted();
  EXPECT_EQ(watching.snapshot().status, "completed");
  HelperLifecycle gone(42, "", 60);
  gone.setStatus("parent_exited", "caller process exited or became unavailable: x");
  // Completion replaces monitoring but not parent_exited, whose reason stays too.
  gone.markCompleted();
  EXPECT_EQ(gone.snapshot().status, "parent_exited");
  EXPECT_EQ(gone.snapshot().reason, "caller process exited or became unavailable: x");
  gone.setActualPath("  /usr/bin/client \n");
  EXPECT_EQ(gone.snapshot().actualPath, "/usr/bin/client");
}

}  // namespace
}  // namespace qm::updater
