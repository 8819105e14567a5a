// Runs the standard `wg` tool against a named device, for the tests that
// check our UAPI socket against the real reader.
#pragma once

#include <cstdio>
#include <string>

namespace qm::platform::testing {

// What `wg show <name> dump` prints, error text included, so a failed
// check shows why the tool could not read the device.
inline std::string wgShowDump(const std::string& name) {
  const std::string cmd = "wg show " + name + " dump 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

}  // namespace qm::platform::testing
