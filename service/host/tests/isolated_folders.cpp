// Every test of this binary runs with the service's folders pointed at a
// temporary root of its own, so that no test, whatever it forgets to set,
// writes into the machine's real state, simulation or pipe folders.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"

namespace {

class IsolatedServiceFolders final : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = qm::test_support::makeTempDir("qm-host-tests");
    ::setenv("PROGRAMDATA", (root_ / "ProgramData").c_str(), 1);
    ::setenv("QUELLMARK_SIM_DIR", (root_ / "sim").c_str(), 1);
    ::setenv("QUELLMARK_PIPE_DIR", (root_ / "pipe").c_str(), 1);
  }
  void TearDown() override { qm::test_support::removeTempDir(root_); }

 private:
  std::filesystem::path root_;
};

[[maybe_unused]] const ::testing::Environment* const kIsolated =
    ::testing::AddGlobalTestEnvironment(new IsolatedServiceFolders);

}  // namespace
