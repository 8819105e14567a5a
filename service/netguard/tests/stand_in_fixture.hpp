// A test's own simulation with the PowerShell stand-in first on the search
// path, and helpers to read what the stand-in did.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/netguard/powershell_runner.hpp"
#include "service/netguard/tests/env_guard.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::netguard::testing {

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp());
    std::filesystem::create_directories(sim() / "powershell");
    env.set("PATH", QM_POWERSHELL_STAND_IN_DIR);
    env.set("TMP", tmp().native());
    env.set("QUELLMARK_SIM_DIR", sim().native());
    env.unset(std::string(kKeepPowerShellScriptsVariable));
  }
  std::filesystem::path tmp() const { return dir.path() / "tmp"; }
  std::filesystem::path sim() const { return dir.path() / "sim"; }

  void writeSimFile(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories((sim() / relative).parent_path());
    std::ofstream(sim() / relative, std::ios::trunc) << content;
  }
  // The scripts the stand-in was given, in order.
  std::vector<std::string> scriptsRun() const {
    std::vector<std::string> out;
    // Before the first run the file is missing and the list stays empty.
    std::ifstream in(sim() / "powershell" / "runs.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line)["script"]);
    return out;
  }
  // Lists whatever is in tmp(), not just names with the script prefix, so a stray file of another
  // kind shows up too.
  std::vector<std::filesystem::path> leftoverScripts() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp())) out.push_back(e.path());
    return out;
  }

  platform::testing::TempDir dir;
  EnvGuard env;
};

}  // namespace qm::netguard::testing
