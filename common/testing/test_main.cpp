// GoogleTest main for the std-world test binaries: the run has temporary and
// runtime folders of its own (see ProgramTempFolders).

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"

int main(int argc, char** argv) {
  const qm::test_support::ProgramTempFolders folders("qm-test");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
