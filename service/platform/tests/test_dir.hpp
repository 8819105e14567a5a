// A fresh temporary directory per test, removed afterwards.
#pragma once

#include <filesystem>

#include "common/testing/temp_dir.hpp"

namespace qm::platform::testing {

class TempDir : public qm::testing::TempDir {
 public:
  TempDir() : qm::testing::TempDir("qm-platform") {}
};

}  // namespace qm::platform::testing
