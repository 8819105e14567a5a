// Per-application split tunnelling: every application through the tunnel
// (mode none), the listed ones outside it (exclude only), or only the listed
// ones through it (include only). It is the routing block's "app_rules", the
// person's own setting, and what the tunnel controller normalises for the
// platform it runs on.
#pragma once

#include <cstddef>
#include <optional>

#include <QList>
#include <QString>

#include "client/app/core/runtime/bundle_reading.hpp"

namespace qm::client::runtime {

class AppSplitTunnelMode {
 public:
  enum Value { none, excludeOnly, includeOnly };

  constexpr AppSplitTunnelMode(Value v) noexcept : v_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const noexcept { return v_; }

  // Exact wire names "none", "exclude_only", "include_only"; anything else
  // fails with "Unknown app split tunnel mode".
  static qm::Result<AppSplitTunnelMode> fromWire(QStringView wire);
  QString wireName() const;
  std::size_t hash() const noexcept { return static_cast<std::size_t>(v_); }

 private:
  Value v_;
};

enum class DesktopPlatform { windows, macos };

class AppSplitTunnelConfig {
 public:
  // Mode none, no selectors, no support level, no rule source, no errors.
  static AppSplitTunnelConfig empty() { return {}; }
  static qm::Result<AppSplitTunnelConfig> fromJson(const Json& obj);
  // The person's value as settings build it; the lists are kept as given.
  static AppSplitTunnelConfig make(AppSplitTunnelMode mode, QList<QString> packages = {},
                                   QList<QString> processNames = {},
                                   QList<QString> processPaths = {},
                                   std::optional<QString> platformSupportLevel = {},
                                   std::optional<QString> ruleSource = {},
                                   QList<QString> validationErrors = {});
  Json toJson() const;

  bool isConfigured() const noexcept;
  bool hasAppSelectors() const noexcept;
  bool isActive() const noexcept;
  bool hasDesktopSelectors() const;

  AppSplitTunnelConfig normalizedForDesktop(DesktopPlatform platform) const;
  AppSplitTunnelConfig normalizedForAndroid() const;
  // What the rules amount to on this Windows build.
  AppSplitTunnelConfig effectiveForPlatform() const;

  // Mode and selector lists are kept; a clear flag wins over a given value.
  AppSplitTunnelConfig copyWith(std::optional<QString> platformSupportLevel = {},
                                std::optional<QString> ruleSource = {},
                                std::optional<QList<QString>> validationErrors = {},
                                bool clearPlatformSupportLevel = false,
                                bool clearRuleSource = false) const;

  static bool isValidAndroidPackageId(QStringView value);
  static bool isValidDesktopProcessName(QStringView value);
  static bool isValidDesktopProcessPath(QStringView value);
  static bool looksLikeDesktopSelector(QStringView value);

  AppSplitTunnelMode mode() const noexcept { return mode_; }
  const QList<QString>& packages() const noexcept { return packages_; }
  const QList<QString>& processNames() const noexcept { return processNames_; }
  const QList<QString>& processPaths() const noexcept { return processPaths_; }
  const std::optional<QString>& platformSupportLevel() const noexcept {
    return platformSupportLevel_;
  }
  const std::optional<QString>& ruleSource() const noexcept { return ruleSource_; }
  const QList<QString>& validationErrors() const noexcept { return validationErrors_; }

  std::size_t hash() const noexcept;
  friend bool operator==(const AppSplitTunnelConfig&, const AppSplitTunnelConfig&) = default;

 private:
  AppSplitTunnelConfig() = default;
  AppSplitTunnelMode mode_ = AppSplitTunnelMode::none;
  QList<QString> packages_;
  QList<QString> processNames_;
  QList<QString> processPaths_;
  std::optional<QString> platformSupportLevel_;
  std::optional<QString> ruleSource_;
  QList<QString> validationErrors_;
};

}  // namespace qm::client::runtime
