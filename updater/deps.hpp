// Every side effect of an update run passes through Deps, so the run
// sequence can run against recording fakes.
#pragma once

#include <chrono>
#include <string>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "updater/files.hpp"

namespace qm::updater {

struct SignatureResult {
  std::string status;
  std::string subject;
};

struct InstallResult {
  int exitCode = 0;
  std::string output;
};

// A signature check's answer: what was learnt (also on failure) and the
// error.
struct SignatureOutcome {
  SignatureResult result;
  Error error;
};

struct InstallOutcome {
  InstallResult result;
  Error error;
};

class Deps {
 public:
  virtual ~Deps() = default;
  virtual Result<std::string> download(const Context& ctx, const std::string& source,
                                       const std::string& sourceType) = 0;
  // Reads the artifact only through its one descriptor: the file checked
  // is the file that was hashed.
  virtual SignatureOutcome verifySignature(const Context& ctx, const ArtifactFile& artifact,
                                           const std::string& expectedPublisher) = 0;
  virtual InstallOutcome install(const Context& ctx, const std::string& path,
                                 const std::string& sourceType, bool interactive) = 0;
  virtual Result<std::string> processExecutable(const Context& ctx, long long pid) = 0;
  // The current time, for the report's time stamp.
  virtual std::chrono::system_clock::time_point now() = 0;
};

}  // namespace qm::updater
