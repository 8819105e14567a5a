// The updater's command line: the options record, its parsing and
// validation, and the rules for acceptable artifact locations.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "updater/uri.hpp"

namespace qm::updater {

class HelperLifecycle;

struct UpdateOptions {
  std::string source;
  std::string sourceType;
  std::string sha256;
  std::string expectedPublisher;
  std::string platform = "windows";
  std::string channel;
  std::string currentVersion;
  std::string targetVersion;
  bool required = false;
  std::string rawCallerPID;
  std::string callerExecutable;
  long long timeoutSeconds = 0;  // 0: 1800
  bool interactive = true;
  bool stageOnly = false;
  bool applyStaged = false;
  std::string installMode;
  std::string rawReportPath;
  // The run's caller-watch record, once the watch has started.
  std::shared_ptr<HelperLifecycle> lifecycle;

  // 0 when no caller is named.
  Result<long long> callerPID() const;
  // The report file: the given path, else one in the temporary folder.
  std::string reportPath() const;
};

// The record is returned filled as far as parsing got, also on error.
struct ParsedOptions {
  UpdateOptions options;
  Error error;
};
ParsedOptions parseOptions(const std::vector<std::string>& args);

Status validate(const UpdateOptions& o);

std::string inferSourceType(std::string_view source);
Result<bool> parseBool(std::string_view text);
Status validateInstallMode(std::string_view mode);
Status validateInstallModeForSourceType(std::string_view mode, std::string_view sourceType);
Status validateSourceScheme(std::string_view source);
Status validateHTTPSUpdateURI(std::string_view label, const Uri& uri);
Status validateFileUpdateURI(std::string_view label, const Uri& uri);
bool isWindowsAbsolutePath(std::string_view text);
bool uriPathHasParameters(const Uri& uri);

// The extension of a path's last element: from the last "." after the last
// slash or backslash, dot included; empty when there is none.
std::string pathExtension(std::string_view path);

// The user's temporary folder: TMP, TEMP, TMPDIR, else /tmp.
std::string tempDirectory();

}  // namespace qm::updater
