// A fresh temporary directory per test, removed afterwards.
#pragma once

#include <filesystem>

#include "common/testing/temp_dir.hpp"

namespace qm::platform::testing {

class TempDir : public qm::test_support::TempDir {
 public:
  TempDir() : qm::test_support::TempDir("qm-platform") {}
};

}  // namespace qm::platform::testing
