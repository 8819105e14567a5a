// Checking an AppInstaller feed file before the system's AppInstaller takes
// it over: well-formed, complete, addressed consistently with where it came
// from, declaring the expected publisher and, for a required update, set to
// update at every launch without choice.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "updater/deps.hpp"
#include "updater/uri.hpp"

namespace qm::updater {

struct AppInstallerMainPackage {
  std::string name, publisher, version, uri;
};
struct AppInstallerOnLaunch {
  std::string hoursBetweenUpdateChecks, showPrompt, updateBlocksActivation;
};
struct AppInstallerFeed {
  std::string rootName;
  std::string rootNamespace;
  std::string s4;
  std::string uri;
  std::string version;
  AppInstallerMainPackage mainPackage;
  std::optional<AppInstallerOnLaunch> onLaunch;
  std::string forceUpdateFromAnyVersion;
};

// The XML text read into the record; a parse error or another root fails.
Result<AppInstallerFeed> parseAppInstallerFeed(std::string_view xml);

// Status, subject and the error (none on success). The feed is read
// through the artifact's one descriptor, observing ctx.
SignatureOutcome validateAppInstallerFeed(const Context& ctx, const ArtifactFile& feed,
                                          const std::string& source,
                                          const std::string& expectedPublisher,
                                          const std::string& targetVersion, bool required);
// The same on the file's text (read errors are the caller's).
SignatureOutcome validateAppInstallerFeedText(std::string_view xml, const std::string& source,
                                              const std::string& expectedPublisher,
                                              const std::string& targetVersion, bool required);

Result<Uri> parseHTTPSOrFileURI(std::string_view label, std::string_view text);
std::optional<std::array<unsigned long long, 4>> normalizeWindowsPackageVersion(
    std::string_view text);
bool windowsPackageVersionMatchesTarget(std::string_view a, std::string_view b);
std::string normalizedHTTPSUpdateURI(const Uri& uri);
bool usesAppInstaller2021Schema(const AppInstallerFeed& feed);

}  // namespace qm::updater
