// GoogleTest main for client test binaries: one offscreen QApplication lives
// for the whole run, so tests can use timers, queued calls and coroutines.

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/temp_dir.hpp"

int main(int argc, char** argv) {
  // Headless unless the caller chose a platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  // Without a runtime folder Qt makes "runtime-<user>" in the shared
  // temporary folder and leaves it there: the run gets one of its own.
  std::filesystem::path runtimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    runtimeDir = qm::test_support::makeTempDir("qm-client-runtime");
    if (!runtimeDir.empty()) qputenv("XDG_RUNTIME_DIR", QByteArray(runtimeDir.c_str()));
  }
  testing::InitGoogleTest(&argc, argv);
  int result = 0;
  {
    QGuiApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  if (!runtimeDir.empty()) qm::test_support::removeTempDir(runtimeDir);
  return result;
}
