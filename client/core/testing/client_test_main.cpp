// GoogleTest main for client test binaries: one offscreen QApplication lives
// for the whole run, so tests can use timers, queued calls and coroutines.

#include <QGuiApplication>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"

int main(int argc, char** argv) {
  // Headless unless the caller chose a platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  // Qt's "runtime-<user>", the diagnostic log's per-user folder and whatever
  // the programs a test starts make go to this run's own folders.
  const qm::test_support::ProgramTempFolders folders("qm-client-test");
  testing::InitGoogleTest(&argc, argv);
  int result = 0;
  {
    QGuiApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}
