// The start of a process as the kernel tells it, read straight from /proc so
// that a test compares the code under test with the kernel, not with itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace qm::test_support {

// The boot's id and the start in clock ticks after boot (the 22nd field of
// the process's stat line).
struct KernelStart {
  std::string bootId;
  std::uint64_t ticks = 0;
};

inline KernelStart kernelStart(pid_t pid) {
  KernelStart s;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> s.bootId;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) s.ticks = std::stoull(field);
  }
  return s;
}

}  // namespace qm::test_support
