// A fresh temporary directory per test that the service's environment points
// at (PROGRAMDATA, TMP, TEMP and QUELLMARK_SIM_DIR), removed afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"
#include "service/host/event_log_writer.hpp"
#include "service/host/logging.hpp"

namespace qm::host::testing {

class ServiceEnv {
 public:
  ServiceEnv() {
    for (const char* name : kNames) {
      const char* v = ::getenv(name);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    root_ = qm::test_support::makeTempDir("qm-host");
    std::filesystem::create_directories(root_ / "tmp");
    ::setenv("PROGRAMDATA", (root_ / "ProgramData").c_str(), 1);
    ::setenv("TMP", (root_ / "tmp").c_str(), 1);
    ::setenv("TEMP", (root_ / "tmp").c_str(), 1);
    ::setenv("QUELLMARK_SIM_DIR", (root_ / "sim").c_str(), 1);
  }
  ~ServiceEnv() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
    // The process-wide event log keeps the folder it first wrote to: one
    // opened under this root would make the root again at the next event.
    setEventLogWriter(defaultEventLogRecordWriter());
    qm::test_support::removeTempDir(root_);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path stateDir() const { return root_ / "ProgramData" / "Quellmark"; }

 private:
  static constexpr const char* kNames[] = {"PROGRAMDATA", "TMP", "TEMP", "QUELLMARK_SIM_DIR"};
  std::filesystem::path root_;
  std::vector<std::optional<std::string>> saved_;
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qm::host::testing
