// Every test of this binary runs with the service's folders pointed at a
// temporary root of its own, so that no test, whatever it forgets to set,
// writes into the machine's real state, simulation or pipe folders.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

class IsolatedServiceFolders final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-host-tests-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("PROGRAMDATA", (root_ / "ProgramData").c_str(), 1);
    ::setenv("QUELLMARK_SIM_DIR", (root_ / "sim").c_str(), 1);
    ::setenv("QUELLMARK_PIPE_DIR", (root_ / "pipe").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

[[maybe_unused]] const ::testing::Environment* const kIsolated =
    ::testing::AddGlobalTestEnvironment(new IsolatedServiceFolders);

}  // namespace
