/*
 * Turns the app rules of a routing configuration into a plan for Windows: a mode and a list of
 * executable paths in one uniform spelling. The plan settles the mode first and then normalizes
 * the entries, where file URLs and plain paths end in the same drive-path check. Validation builds
 * that plan too, and then decides whether the runtime settings can carry it out. Paths are judged
 * by their text alone, so one can pass without the file existing.
 */
#include "service/runtime/app_split_tunnel.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/net/url.hpp"
#include "common/text/text.hpp"
#include "service/runtime/runtime_config.hpp"

namespace desktopruntime {

namespace {

using qm::fail;
using qm::text::quote;
using qm::text::trimSpace;

// Modes are compared after trimming and lower-casing, so these texts have to stay in lower case.
constexpr std::string_view kModeNone = "none";
constexpr std::string_view kExcludeOnly = "exclude_only";
constexpr std::string_view kIncludeOnly = "include_only";

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The backslash is required, so "C:app.exe", which is relative to the drive's current folder, does
// not pass.
bool startsWithDrive(std::string_view p) {
  return p.size() >= 3 && isAsciiLetter(p[0]) && p[1] == ':' && p[2] == '\\';
}

// Dot segments would let different texts name one file and slip past the duplicate check. The
// colon in the set also stops a second one after the drive, as in "a.exe:b".
bool isUnsafeSegment(std::string_view segment) {
  if (trimSpace(segment) != segment) return true;
  if (segment == "." || segment == "..") return true;
  return segment.find_first_of("<>:\"|?*") != std::string_view::npos;
}

}  // namespace

// A blank mode counts as "none". An unknown one is returned as it is: IsActive treats it as
// inactive, while the plan refuses it.
std::string AppSplitTunnelConfig::normalizedMode() const {
  std::string mode = qm::text::toLower(trimSpace(Mode));
  return mode.empty() ? std::string(kModeNone) : mode;
}

// Repeats are found by exact text, so "A.exe" and "a.exe" both stay; the path list is where letter
// case is ignored.
std::vector<std::string> AppSplitTunnelConfig::nonEmptyPackageIDs() const {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& entry : PackageIDs) {
    std::string id = trimSpace(entry);
    if (id.empty() || !seen.insert(id).second) continue;
    ids.push_back(std::move(id));
  }
  return ids;
}

// Tells whether rules are asked for, not whether they are valid: an entry that is no usable path
// still counts here and fails later in the plan.
bool AppSplitTunnelConfig::IsActive() const {
  const std::string mode = normalizedMode();
  return (mode == kExcludeOnly || mode == kIncludeOnly) && !nonEmptyPackageIDs().empty();
}

// Stops at the first bad entry instead of leaving it out, so a rule is not lost silently. Blank
// entries are passed over.
qm::Result<std::vector<std::string>> AppSplitTunnelConfig::NormalizedWindowsExecutablePaths()
    const {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const auto& entry : PackageIDs) {
    if (qm::text::isBlank(entry)) continue;
    auto path = NormalizeWindowsExecutablePath(entry);
    if (!path) {
      return fail(qm::wrapf(path.error(),
                            "invalid routing app_rules Windows executable path {}: {}",
                            quote(entry), path.error()));
    }
    // Windows paths normally ignore letter case, so "C:\App\a.exe" and "c:\app\A.EXE" are one
    // rule; the first spelling is kept.
    if (!seen.insert(qm::text::toLower(*path)).second) continue;
    paths.push_back(std::move(*path));
  }
  return paths;
}

qm::Result<WindowsProcessPlan> AppSplitTunnelConfig::WindowsProcessRulePlan() const {
  const std::string mode = normalizedMode();
  if (mode == kModeNone) {
    // Packages listed under "none" would have no effect, so they are an error rather than ignored.
    if (!nonEmptyPackageIDs().empty()) {
      return fail("routing app_rules packages must be empty when mode is none on Windows");
    }
    return WindowsProcessPlan{std::string(kModeNone), {}};
  }
  if (mode == kExcludeOnly || mode == kIncludeOnly) {
    auto paths = NormalizedWindowsExecutablePaths();
    if (!paths) return fail(paths.error());
    // Also catches a list that holds nothing but blank entries.
    if (paths->empty()) {
      return fail("routing app_rules packages are required when app split tunneling is enabled");
    }
    return WindowsProcessPlan{mode, std::move(*paths)};
  }
  return fail(fmt::format("unsupported app split tunnel mode {}", quote(Mode)));
}

qm::Result<std::string> NormalizeWindowsExecutablePath(std::string_view entry) {
  const std::string value = trimSpace(entry);
  if (value.empty()) return fail("path is required");
  // substr cuts at the end of a shorter value, so a brief entry just fails to match.
  if (qm::text::equalsIgnoreCaseAscii(std::string_view(value).substr(0, 5), "file:")) {
    auto url = qm::net::parseUrl(value);
    if (!url) return fail(qm::wrapf(url.error(), "invalid file URL: {}", url.error()));
    if (url->hasQuery || url->hasFragment) {
      return fail("file URL must not include query or fragment");
    }
    if (!url->host.empty() && !qm::text::equalsIgnoreCaseAscii(url->host, "localhost")) {
      return fail("file URL host must be empty or localhost");
    }
    if (!url->opaque.empty()) return normalizeWindowsDriveExecutablePath(url->opaque);
    return normalizeWindowsDriveExecutablePath(url->path);
  }
  // The entry would fail the drive check anyway; parsing it here lets the error name the scheme.
  if (value.find("://") != std::string::npos) {
    auto url = qm::net::parseUrl(value);
    if (!url) return fail(qm::wrapf(url.error(), "invalid URL: {}", url.error()));
    return fail(
        fmt::format("unsupported URL scheme {}", quote(qm::text::toLowerAscii(url->scheme))));
  }
  return normalizeWindowsDriveExecutablePath(value);
}

// Traced for "/c:/Apps//x.exe": the slashes turn, the leading separator goes, the empty segment is
// skipped and the result is "C:\Apps\x.exe".
qm::Result<std::string> normalizeWindowsDriveExecutablePath(std::string_view input) {
  std::string path = trimSpace(input);
  if (path.empty()) return fail("path is required");
  // unsigned char matters: as signed values, UTF-8 bytes from 0x80 up would be negative and be
  // refused as control characters.
  for (unsigned char c : path) {
    if (c < 0x20) return fail("path must be a single-line Windows executable path");
  }
  std::replace(path.begin(), path.end(), '/', '\\');
  // A file URL's path leaves "\C:\...": drop that one leading separator.
  if (path.size() > 3 && path[0] == '\\' && startsWithDrive(std::string_view(path).substr(1))) {
    path.erase(0, 1);
  }
  if (path.size() < 2) return fail("path must be an absolute drive-qualified Windows path");
  // Tested after the slashes have been turned, so "//server/share/a.exe" is caught as well.
  if (path[0] == '\\' && path[1] == '\\') {
    return fail("UNC and extended Windows paths are not supported for app rules");
  }
  if (path.size() < 4 || !startsWithDrive(path)) {
    return fail("path must be an absolute drive-qualified Windows path");
  }
  std::vector<std::string> segments;
  for (auto& segment : qm::text::split(std::string_view(path).substr(3), "\\")) {
    if (segment.empty()) continue;
    if (isUnsafeSegment(segment)) return fail("path contains an unsafe segment");
    segments.push_back(std::move(segment));
  }
  if (segments.empty()) return fail("path must include an executable filename");
  if (!qm::text::endsWith(qm::text::toLower(segments.back()), ".exe")) {
    return fail("path must target a .exe file");
  }
  std::string result;
  // Only the drive letter changes case; the segments keep their spelling, and repeats that differ
  // in case are left to the caller.
  result += static_cast<char>(qm::text::toUpperAscii(path.substr(0, 1))[0]);
  result += ":\\";
  result += qm::text::joinStrings(segments, "\\");
  return result;
}

qm::Status validateAppSplitTunnelRules(RuntimeConfig cfg) {
  const auto& rules = cfg.Routing.AppRules;
  auto plan = rules.WindowsProcessRulePlan();
  if (!plan) return fail(plan.error());
  if (plan->Mode == kModeNone) return {};
  // Comes before the settings are looked at, so a bundle that carries this mark is refused even
  // with native TUN.
  if (qm::text::equalFold(trimSpace(rules.PlatformSupportLevel),
                          "windows_app_rules_not_implemented")) {
    return fail(
        "routing app_rules are marked windows_app_rules_not_implemented by the runtime bundle");
  }
  // With both conditions met, either mode passes and the kill switch is not asked for.
  if (cfg.WindowsNativeTUN && cfg.Protocol == "xray.reality") return {};
  if (plan->Mode == kIncludeOnly) {
    return fail(
        "routing app_rules include_only is not supported by the Windows runtime yet; stage "
        "default-deny process allowlisting before enabling include-only app split tunneling");
  }
  // Only exclude_only gets this far, since include_only was refused above whatever the kill switch
  // says.
  if (cfg.Policy.KillSwitch) return {};
  return fail(
      "routing app_rules exclude_only require kill switch on Windows so excluded executables are "
      "blocked fail-closed");
}

}  // namespace desktopruntime
