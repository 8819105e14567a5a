// The artifact's digest and the publisher comparison shared by the
// signature check and the AppInstaller feed check.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "updater/files.hpp"

namespace qm::updater {

// The raw SHA-256 of the whole file, read in one streaming pass that ends
// early when ctx does.
Result<std::string> fileSha256(const Context& ctx, const ArtifactFile& file);
// The same in lower-case hex.
Result<std::string> hashFile(const Context& ctx, const ArtifactFile& file);
// The same for a file opened here (ArtifactFile::open), without a run.
Result<std::string> fileSha256(const std::string& path);
Result<std::string> hashFile(const std::string& path);

using DistinguishedName = std::map<std::string, std::vector<std::string>>;

bool publisherMatches(std::string_view actual, std::string_view expected);

DistinguishedName distinguishedNameAttributes(std::string_view text);
std::vector<std::string> splitDistinguishedName(std::string_view text);
std::string unescapeDistinguishedNameValue(std::string_view value);
std::string normalizePublisherComponent(std::string_view value);
bool containsPublisherValue(const std::vector<std::string>& values, std::string_view expected);
bool publisherAttributesEqual(const DistinguishedName& actual, const DistinguishedName& expected);
bool publisherValuesEqual(const std::vector<std::string>& actual,
                          const std::vector<std::string>& expected);

}  // namespace qm::updater
