// The JSON report the updater rewrites at every stage of a run; the client
// polls it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/error/error.hpp"
#include "updater/deps.hpp"
#include "updater/lifecycle.hpp"

namespace qm::updater {

struct UpdateOptions;

inline constexpr std::string_view kReportSchema = "quellmark.windows-updater-report.v1";

struct UpdateReport {
  std::string result = "fail";
  std::string stage;
  std::string reason;
  std::string source;
  std::string sourceType;
  std::string platform;
  std::string channel;
  std::string currentVersion;
  std::string targetVersion;
  bool required = false;
  bool interactive = false;
  bool stageOnly = false;
  bool applyStaged = false;
  std::string installMode;
  std::optional<LifecycleSnapshot> lifecycle;  // absent before the watch starts
  std::string downloadedPath;
  long long downloadedBytes = 0;
  long long totalBytes = 0;
  int progressPercent = 0;
  std::string sha256Expected;
  std::string sha256Actual;
  std::string signatureStatus;
  std::string signatureSubject;
  std::optional<InstallResult> install;
  std::chrono::system_clock::time_point executedAt;
};

UpdateReport baseReport(Deps& deps, const UpdateOptions& options);
// The file's whole text: two-space indented JSON and a line feed.
std::string reportJson(const UpdateReport& report);
// Creates missing folders and rewrites the file in place; only the user's
// own plain file is written: a link (soft or hard), a pipe or another
// user's file in its place is refused (and left untouched), never followed.
Status writeReport(const std::string& path, const UpdateReport& report);
Status writeFailureReport(Deps& deps, const std::string& artifactPath,
                          const std::string& actualDigest, const SignatureResult& signature,
                          const std::optional<InstallResult>& install, const Error& err,
                          const UpdateOptions& options);

// Local time with seconds and the zone offset ("Z" for UTC).
std::string rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace qm::updater
