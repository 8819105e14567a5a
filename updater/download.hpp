// Copying the artifact into a temporary file of its own, whatever its
// source (HTTPS, a file URI or a local path), and the clean-up of such
// files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "updater/files.hpp"
#include "updater/uri.hpp"

namespace qm::updater {

struct DownloadSettings {
  // Artifacts larger than this fail (tests lower it).
  std::uint64_t maxBytes = kMaxArtifactBytes;
  std::chrono::seconds requestTimeout{600};
  // The temporary folder; empty: tempDirectory().
  std::string tempDir;
  // Where the superuser makes its run folder instead of another account's
  // temporary folder.
  std::string elevatedBase = "/tmp";
  // A PEM file of trust roots; empty: the file SSL_CERT_FILE names, else
  // the system's roots.
  std::string caFile;

  // tempDir, else tempDirectory().
  std::string folder() const;
};

Result<std::string> download(const Context& ctx, const std::string& source,
                             const std::string& sourceType, const DownloadSettings& settings = {});

// previous: the addresses requested so far, first one first.
Status validateUpdateRedirect(const Uri& next, const std::vector<Uri>& previous);
Result<std::string> fileURIToLocalPathForOS(const Uri& uri, std::string_view os);

// Copies from read (which gives the next piece, empty at the end) into a
// new temporary artifact in a run folder of its own (makeRunFolder); the
// partial file is removed on any error.
using Reader = std::function<Result<std::string_view>()>;
Result<std::string> writeTempSource(const Reader& read, std::string_view namePath,
                                    std::string_view sourceType, const DownloadSettings& settings);

void cleanupOldTempSources(const std::string& folder, std::chrono::system_clock::time_point now);
bool isQuellmarkUpdateTempArtifactName(std::string_view name);
bool isQuellmarkUpdateTempArtifactPath(std::string_view path, const std::string& tempDir = {});
// Also removes the artifact's run folder when that is left empty.
void removeDownloadedTempArtifact(const std::string& path, const std::string& tempDir = {});

}  // namespace qm::updater
