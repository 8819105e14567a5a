// A fresh temporary folder per test, removed afterwards, and small file
// helpers.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"

namespace qm::contracts::testing {

// Gives the shared helper a fixed name for these tests.
class TempDir {
 public:
  TempDir() : dir_("qm-contracts") {}
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  qm::test_support::TempDir dir_;
};

// A file that cannot be opened yields an empty string, just like an empty file.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Uses lstat, so a link reports its own mode. If that fails, the test is marked as failed and 0 is
// returned.
inline std::uint32_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace qm::contracts::testing
