// What the updater's tests share: a temporary folder per test, file
// contents, the test signing key, the command line of an ordinary update,
// and a guard for calls that could hang on a pipe.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64/base64.hpp"
#include "common/testing/temp_dir.hpp"

namespace qm::updater::testing {

// A new folder in the temporary folder named after prefix, removed with all
// it holds when the object goes. The path is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix)
      : path_(qm::test_support::makeTempDir(prefix).native()) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { qm::test_support::removeTempDir(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The raw private seed of testdata/updater/test-signing.key.
inline std::string testSigningSeed() {
  std::ifstream keyIn(std::string(QM_SOURCE_DIR) + "/testdata/updater/test-signing.key");
  std::string line;
  std::getline(keyIn, line);
  return base64::decode(line, base64::Variant::StdPadded).value_or(std::string());
}

// The arguments of a verified install of source, then extra.
inline std::vector<std::string> updateArgs(const std::string& source, const std::string& digest,
                                           const std::string& reportPath,
                                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> a = {"--source",
                                source,
                                "--sha256",
                                digest,
                                "--expected-publisher",
                                "CN=Quellmark",
                                "--channel",
                                "stable",
                                "--current-version",
                                "0.3.10",
                                "--install-mode",
                                "verified_helper",
                                "--report-path",
                                reportPath};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The members of an object, in order.
inline std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Every member of the report of a command line that was refused before
// the run began: nothing of the caller watch or of progress.
inline const std::vector<std::string> kRefusedCommandLineReportKeys = {
    "schema_version", "updater_version", "result",     "reason",          "source",
    "source_type",    "platform",        "channel",    "current_version", "required",
    "interactive",    "install_mode",    "executed_at"};

// Runs body on a thread of its own and gives it five seconds to end. When
// it has not, unstick frees it (for a call caught on a pipe: the pipe's
// other end), so the test reports instead of hanging. True when body ended
// by itself.
inline bool endsWithoutHelp(const std::function<void()>& body,
                            const std::function<void()>& unstick) {
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    body();
    done = true;
  });
  for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool alone = done;
  if (!alone) unstick();
  worker.join();
  return alone;
}

// Frees a reader waiting on a pipe: a writer comes and goes.
inline void passWriterThrough(const std::string& pipe) {
  const int w = ::open(pipe.c_str(), O_WRONLY);
  ::close(w);
}

// Frees a writer waiting on a pipe: a reader takes all it writes.
inline void drainAsReader(const std::string& pipe) {
  const int fd = ::open(pipe.c_str(), O_RDONLY);
  char sink[4096];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
  ::close(fd);
}

}  // namespace qm::updater::testing
