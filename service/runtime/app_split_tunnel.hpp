// Per-application split tunnelling: the bundle's "routing.app_rules" block
// turned into a Windows process rule plan (a mode and normalised .exe paths)
// that the Xray routing rules and the kill-switch profile consume.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace desktopruntime {

struct RuntimeConfig;

// The normalised mode ("none", "exclude_only" or "include_only") and, for the
// two active modes, the executables: deduplicated without regard to letter
// case, in the order of first appearance.
struct WindowsProcessPlan {
  std::string Mode{};
  std::vector<std::string> ExecutablePaths{};

  bool operator==(const WindowsProcessPlan&) const = default;
};

struct AppSplitTunnelConfig {
  std::string Mode{};                           // "mode"
  std::vector<std::string> PackageIDs{};        // "packages"
  std::string PlatformSupportLevel{};           // "platform_support_level"
  std::string RuleSource{};                     // "rule_source"
  std::vector<std::string> ValidationErrors{};  // "validation_errors"

  bool operator==(const AppSplitTunnelConfig&) const = default;

  // Trimmed, lower-cased mode; "none" when empty.
  std::string normalizedMode() const;
  // Trimmed, non-blank entries, each once (exact comparison), in order.
  std::vector<std::string> nonEmptyPackageIDs() const;
  // An active mode with at least one non-blank entry.
  bool IsActive() const;
  qm::Result<std::vector<std::string>> NormalizedWindowsExecutablePaths() const;
  qm::Result<WindowsProcessPlan> WindowsProcessRulePlan() const;
};

// One entry (a drive path or a file URL) as an absolute drive path to a .exe.
qm::Result<std::string> NormalizeWindowsExecutablePath(std::string_view entry);
qm::Result<std::string> normalizeWindowsDriveExecutablePath(std::string_view path);

// Whether the service can enforce the configuration's app rules.
qm::Status validateAppSplitTunnelRules(RuntimeConfig cfg);

}  // namespace desktopruntime
