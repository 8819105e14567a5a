/*
 * Holds an app split tunnelling setting as a value, reads it from JSON, writes it back and fits it
 * to a platform. Parsing enforces one rule: mode none goes with no selectors, an active mode with
 * at least one. The normalising methods filter the selectors, fall back to mode none when nothing
 * is left, and report kinds of rejected entries as validation errors. Apart from the parser and
 * make, the methods work on an existing value and leave it unchanged.
 */
#include "client/app/core/runtime/app_split_tunnel_config.hpp"

#include <QSet>

#include "client/core/unicode_text.hpp"

namespace qm::client::runtime {
namespace {

QString appRuleLabel(const char* key) {
  return QStringLiteral("routing.app_rules.") + QLatin1String(key);
}

// Trims entries and drops repeats, keeping the first. An absent list gives an empty one. Repeats
// are compared with their case here, so App.exe and app.exe both stay until normalisation.
QList<QString> parseOptionalStringList(const Json& obj, const char* key, int maxCount,
                                       int maxLength) {
  const QString l = appRuleLabel(key);
  const Json* v = member(obj, key);
  if (isAbsent(v)) return {};
  if (!v->is_array()) raiseFormat(l + " must be a list of strings");
  // Counts entries before repeats are removed, so 129 copies of one name are refused where the
  // limit is 128.
  if (v->size() > static_cast<std::size_t>(maxCount)) {
    raiseFormat(l + QStringLiteral(" must not exceed %1 entries").arg(maxCount));
  }
  QList<QString> out;
  for (const Json& entry : *v) {
    const auto raw = textValue(&entry);
    if (!raw || isBlankUnicode(*raw)) raiseFormat(l + " entries must be non-empty strings");
    QString trimmed = trimUnicode(*raw);
    // The length is taken after trimming but the single-line check sees the raw text; otherwise
    // trimming could hide a line break at either end.
    if (utf16Length(trimmed) > maxLength || !isSingleLine(*raw)) {
      raiseFormat(l + QStringLiteral(" entries must be 1-%1 safe characters").arg(maxLength));
    }
    if (!out.contains(trimmed)) out.append(trimmed);
  }
  return out;
}

std::optional<QString> parseOptionalNonEmptyString(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (isAbsent(v)) return std::nullopt;
  const auto raw = textValue(v);
  if (!raw || isBlankUnicode(*raw))
    raiseFormat(appRuleLabel(key) + " must be a non-empty string when present");
  QString trimmed = trimUnicode(*raw);
  if (utf16Length(trimmed) > 128 || !isSingleLine(*raw)) {
    raiseFormat(appRuleLabel(key) + " must be 1-128 safe characters");
  }
  return trimmed;
}

bool isRuleSourceChar(char16_t c) {
  return isAsciiAlnum(c) || c == u'_' || c == u'.' || c == u':' || c == u'-';
}

// app_1 passes and 1app does not. An empty segment fails, which is how com..app gets refused.
bool isAndroidSegment(QStringView s) {
  if (s.isEmpty() || !isAsciiAlpha(s[0].unicode())) return false;
  for (QChar c : s) {
    if (!isAsciiAlnum(c.unicode()) && c != u'_') return false;
  }
  return true;
}

bool hasSlash(QStringView s) {
  return s.contains(u'/') || s.contains(u'\\');
}

const QString kWindowsLevel = QStringLiteral("windows_process_rules");
const QString kMacosLevel = QStringLiteral("macos_process_rules");
const QString kClientValidation = QStringLiteral("client_validation");
const QString kUser = QStringLiteral("user");

// Mode none after normalisation: the empty value, or mode none with the
// person's rule source kept.
AppSplitTunnelConfig noneKeepingUser(const AppSplitTunnelConfig& in) {
  // Only the source user survives; the support level, validation errors and selectors are dropped.
  if (in.ruleSource() == kUser) {
    return AppSplitTunnelConfig::make(AppSplitTunnelMode::none, {}, {}, {}, {}, kUser);
  }
  return AppSplitTunnelConfig::empty();
}

}  // namespace

// Compares exactly, so fromJson trims first, and EXCLUDE_ONLY is an error.
qm::Result<AppSplitTunnelMode> AppSplitTunnelMode::fromWire(QStringView wire) {
  if (wire == u"none") return AppSplitTunnelMode(none);
  if (wire == u"exclude_only") return AppSplitTunnelMode(excludeOnly);
  if (wire == u"include_only") return AppSplitTunnelMode(includeOnly);
  return qm::fail(formatError(QStringLiteral("Unknown app split tunnel mode")));
}

QString AppSplitTunnelMode::wireName() const {
  switch (v_) {
    case none:
      return QStringLiteral("none");
    case excludeOnly:
      return QStringLiteral("exclude_only");
    case includeOnly:
      return QStringLiteral("include_only");
  }
  return {};
}

// Checks nothing: the caller must keep mode and selectors in step.
AppSplitTunnelConfig AppSplitTunnelConfig::make(AppSplitTunnelMode mode, QList<QString> packages,
                                                QList<QString> processNames,
                                                QList<QString> processPaths,
                                                std::optional<QString> platformSupportLevel,
                                                std::optional<QString> ruleSource,
                                                QList<QString> validationErrors) {
  AppSplitTunnelConfig c;
  c.mode_ = mode;
  c.packages_ = std::move(packages);
  c.processNames_ = std::move(processNames);
  c.processPaths_ = std::move(processPaths);
  c.platformSupportLevel_ = std::move(platformSupportLevel);
  c.ruleSource_ = std::move(ruleSource);
  c.validationErrors_ = std::move(validationErrors);
  return c;
}

qm::Result<AppSplitTunnelConfig> AppSplitTunnelConfig::fromJson(const Json& obj) {
  // The first bad field leaves the lambda through raiseFormat and comes back as a failed Result,
  // so no half-filled config gets out.
  return catchFormat([&] {
    AppSplitTunnelConfig c;
    const Json* mode = member(obj, "mode");
    if (!isAbsent(mode)) {
      const auto raw = textValue(mode);
      if (!raw || isBlankUnicode(*raw)) raiseFormat("routing.app_rules.mode must be a string");
      if (!isSingleLine(*raw))
        raiseFormat("routing.app_rules.mode must be a safe single-line string");
      c.mode_ = valueOrRaise(AppSplitTunnelMode::fromWire(trimUnicode(*raw)));
    }
    c.packages_ = parseOptionalStringList(obj, "packages", 128, 223);
    c.processNames_ = parseOptionalStringList(obj, "process_names", 128, 255);
    c.processPaths_ = parseOptionalStringList(obj, "process_paths", 128, 1024);
    c.platformSupportLevel_ = parseOptionalNonEmptyString(obj, "platform_support_level");
    c.ruleSource_ = parseOptionalNonEmptyString(obj, "rule_source");
    c.validationErrors_ = parseOptionalStringList(obj, "validation_errors", 32, 128);
    // The general parser lets 128 characters through, but here the limit is 64, so a source of 65
    // letters passes there and fails on this line.
    if (c.ruleSource_ &&
        !(c.ruleSource_->size() <= 64 && allOf(*c.ruleSource_, isRuleSourceChar))) {
      raiseFormat("routing.app_rules.rule_source contains unsupported characters");
    }
    // The final wire-shape check.
    const bool anySelector =
        !c.packages_.isEmpty() || !c.processNames_.isEmpty() || !c.processPaths_.isEmpty();
    if (anySelector && c.mode_ == AppSplitTunnelMode::none) {
      raiseFormat("routing.app_rules.packages must be empty when mode is none");
    }
    // Process names and paths count too: include_only with a single process path is accepted.
    if (!anySelector && c.mode_ != AppSplitTunnelMode::none) {
      raiseFormat("routing.app_rules.packages must be non-empty when mode is active");
    }
    if (c.packages_.size() > 128)
      raiseFormat("routing.app_rules.packages must not exceed 128 entries");
    // Package ids are checked strictly only under this support level. Otherwise the list may hold
    // desktop selectors such as C:\Tools\a.exe, which normalizedForDesktop later sorts into paths.
    if (c.platformSupportLevel_ == QStringLiteral("android_vpn_service")) {
      for (const QString& p : c.packages_) {
        if (!isValidAndroidPackageId(p)) {
          raiseFormat("routing.app_rules.packages must contain valid Android package ids");
        }
      }
    }
    if (c.validationErrors_.size() > 32) {
      raiseFormat("routing.app_rules.validation_errors must not exceed 32 entries");
    }
    return c;
  });
}

// Leaves out empty lists and absent values, which fromJson reads back as the same. The mode is
// written even when it is none.
Json AppSplitTunnelConfig::toJson() const {
  Json out = Json::object();
  out["mode"] = utf8(mode_.wireName());
  if (!packages_.isEmpty()) out["packages"] = textList(packages_);
  if (!processNames_.isEmpty()) out["process_names"] = textList(processNames_);
  if (!processPaths_.isEmpty()) out["process_paths"] = textList(processPaths_);
  if (platformSupportLevel_) out["platform_support_level"] = utf8(*platformSupportLevel_);
  if (ruleSource_) out["rule_source"] = utf8(*ruleSource_);
  if (!validationErrors_.isEmpty()) out["validation_errors"] = textList(validationErrors_);
  return out;
}

// The widest of the three state checks: a lone rule source or validation error is enough, though
// no app is selected.
bool AppSplitTunnelConfig::isConfigured() const noexcept {
  return mode_ != AppSplitTunnelMode::none || !packages_.isEmpty() || !processNames_.isEmpty() ||
         !processPaths_.isEmpty() || platformSupportLevel_ || ruleSource_ ||
         !validationErrors_.isEmpty();
}

// True also for an active mode with empty lists, a state fromJson refuses but make lets through.
bool AppSplitTunnelConfig::hasAppSelectors() const noexcept {
  return mode_ != AppSplitTunnelMode::none || !packages_.isEmpty() || !processNames_.isEmpty() ||
         !processPaths_.isEmpty();
}

bool AppSplitTunnelConfig::isActive() const noexcept {
  return mode_ != AppSplitTunnelMode::none &&
         (!packages_.isEmpty() || !processNames_.isEmpty() || !processPaths_.isEmpty());
}

bool AppSplitTunnelConfig::hasDesktopSelectors() const {
  if (!processNames_.isEmpty() || !processPaths_.isEmpty()) return true;
  for (const QString& p : packages_) {
    if (looksLikeDesktopSelector(p)) return true;
  }
  return false;
}

bool AppSplitTunnelConfig::isValidAndroidPackageId(QStringView value) {
  // Comes before trimming, which could remove a control character at the edge and let the value
  // pass.
  if (hasControlCharacter(value)) return false;
  const QString v = trimUnicode(value);
  if (v.size() < 3 || v.size() > 223 || !v.contains(QLatin1Char('.'))) return false;
  // tokenize keeps empty parts, so a leading, trailing or doubled dot yields an empty segment and
  // fails.
  for (QStringView segment : QStringView(v).tokenize(u'.')) {
    if (!isAndroidSegment(segment)) return false;
  }
  return true;
}

bool AppSplitTunnelConfig::isValidDesktopProcessName(QStringView value) {
  if (hasControlCharacter(value)) return false;
  const QString v = trimUnicode(value);
  return !v.isEmpty() && v.size() <= 255 && !hasSlash(v);
}

bool AppSplitTunnelConfig::isValidDesktopProcessPath(QStringView value) {
  if (hasControlCharacter(value)) return false;
  const QString v = trimUnicode(value);
  return !v.isEmpty() && v.size() <= 1024 && hasSlash(v);
}

bool AppSplitTunnelConfig::looksLikeDesktopSelector(QStringView value) {
  if (hasControlCharacter(value)) return false;
  const QString v = trimUnicode(value);
  if (v.isEmpty()) return false;
  const QString lower = v.toLower();
  return hasSlash(v) || lower.endsWith(QLatin1String(".exe")) ||
         lower.endsWith(QLatin1String(".app"));
}

AppSplitTunnelConfig AppSplitTunnelConfig::normalizedForDesktop(DesktopPlatform platform) const {
  const QString level = platform == DesktopPlatform::windows ? kWindowsLevel : kMacosLevel;
  if (mode_ == AppSplitTunnelMode::none) return noneKeepingUser(*this);

  static const QSet<QString> kOwnProcesses = {"quellmark.exe", "quellmark_client.exe", "quellmark",
                                              "quellmark_client", "quellmark.app"};
  QList<QString> names;
  QList<QString> paths;
  QSet<QString> takenNames;
  QSet<QString> takenPaths;
  bool ownProcess = false;
  bool invalid = false;
  bool limit = false;
  // The order of the tests matters: own processes are reported as such before validity is judged,
  // and repeats leave before the limit is looked at, so a repeat after 128 entries is no overflow.
  const auto add = [&](const QString& raw, bool isPath) {
    const QString trimmed = trimUnicode(raw);
    if (trimmed.isEmpty()) return;
    const QString lower = trimmed.toLower();
    QString ownTest = lower;
    if (isPath) {
      // In C:\Apps\Quellmark.exe the last slash is at index 7, so ownTest becomes quellmark.exe.
      // With no slash both searches give -1 and the whole text is compared.
      const qsizetype cut =
          std::max(lower.lastIndexOf(QLatin1Char('/')), lower.lastIndexOf(QLatin1Char('\\')));
      ownTest = lower.mid(cut + 1);
    }
    if (kOwnProcesses.contains(ownTest)) {
      ownProcess = true;
      return;
    }
    if (isPath ? !isValidDesktopProcessPath(trimmed) : !isValidDesktopProcessName(trimmed)) {
      invalid = true;
      return;
    }
    QSet<QString>& taken = isPath ? takenPaths : takenNames;
    // Chrome.exe after chrome.exe is dropped, and the first spelling is the one kept.
    if (taken.contains(lower)) return;
    // Names and paths share one budget: 100 names leave room for 28 paths, and the 29th sets
    // limit.
    if (names.size() + paths.size() < 128) {
      taken.insert(lower);
      (isPath ? paths : names).append(trimmed);
    } else {
      limit = true;
    }
  };
  // Names go first, then paths, then packages, so the later groups lose out when the limit is
  // reached.
  for (const QString& n : processNames_) add(n, false);
  for (const QString& p : processPaths_) add(p, true);
  for (const QString& pkg : packages_) {
    const QString trimmed = trimUnicode(pkg);
    if (trimmed.isEmpty()) continue;
    // The slash test comes first, so C:\Tools\a.exe is a path in spite of its ending. An entry of
    // neither kind, such as org.example.reader, is skipped without an error.
    if (hasSlash(trimmed)) {
      add(trimmed, true);
    } else if (looksLikeDesktopSelector(trimmed)) {
      add(trimmed, false);
    }
  }
  QList<QString> errors;
  if (invalid) errors.append(QStringLiteral("app_split_tunnel_invalid_desktop_selector"));
  if (ownProcess) errors.append(QStringLiteral("app_split_tunnel_own_process_ignored"));
  if (limit) errors.append(QStringLiteral("app_split_tunnel_process_limit_exceeded"));
  if (!names.isEmpty() || !paths.isEmpty()) {
    return make(mode_, {}, names, paths, level, ruleSource_ ? ruleSource_ : kUser, errors);
  }
  // Keeping an active mode without selectors would break the rule that fromJson enforces, so the
  // mode falls to none.
  errors.append(QStringLiteral("app_split_tunnel_empty_selection"));
  return make(AppSplitTunnelMode::none, {}, {}, {}, level, kClientValidation, errors);
}

// Looks at packages alone; process names and paths are left out without an error. For com.a.b,
// COM.A.B and bad the result holds com.a.b, the mode is kept and the invalid id is reported.
AppSplitTunnelConfig AppSplitTunnelConfig::normalizedForAndroid() const {
  if (mode_ == AppSplitTunnelMode::none) return noneKeepingUser(*this);
  QList<QString> taken;
  QSet<QString> seen;
  bool ownPackage = false;
  bool invalid = false;
  bool limit = false;
  for (const QString& pkg : packages_) {
    const QString trimmed = trimUnicode(pkg);
    if (trimmed.isEmpty()) continue;
    const QString lower = trimmed.toLower();
    if (lower == QLatin1String("com.quellmark.client") ||
        lower == QLatin1String("com.quellmark.client.internal")) {
      ownPackage = true;
    } else if (!isValidAndroidPackageId(trimmed)) {
      invalid = true;
    } else if (seen.contains(lower)) {
      continue;
    } else if (taken.size() < 128) {
      seen.insert(lower);
      taken.append(trimmed);
    } else {
      limit = true;
    }
  }
  QList<QString> errors;
  if (invalid) errors.append(QStringLiteral("app_split_tunnel_invalid_android_package_id"));
  if (ownPackage) errors.append(QStringLiteral("app_split_tunnel_own_package_ignored"));
  if (limit) errors.append(QStringLiteral("app_split_tunnel_package_limit_exceeded"));
  if (!taken.isEmpty()) {
    return make(mode_, taken, {}, {}, platformSupportLevel_, ruleSource_, errors);
  }
  errors.append(QStringLiteral("app_split_tunnel_empty_selection"));
  return make(AppSplitTunnelMode::none, {}, {}, {}, QStringLiteral("android_vpn_service"),
              kClientValidation, errors);
}

// With neither mode nor selectors the result is the empty value, even if a rule source was set.
// One desktop entry is enough to choose desktop normalisation, where plain package names are
// skipped; with package names alone the mode becomes none and an error is added.
AppSplitTunnelConfig AppSplitTunnelConfig::effectiveForPlatform() const {
  if (!hasAppSelectors()) return empty();
  if (hasDesktopSelectors()) return normalizedForDesktop(DesktopPlatform::windows);
  return make(AppSplitTunnelMode::none, {}, {}, {},
              QStringLiteral("windows_app_rules_not_implemented"), kClientValidation,
              {QStringLiteral("app_split_tunnel_unavailable_on_windows_this_wave")});
}

// An empty optional means keep the field, so removing one needs its clear flag, which wins over a
// value passed with it. An empty validationErrors list counts as given and clears the errors.
AppSplitTunnelConfig AppSplitTunnelConfig::copyWith(std::optional<QString> platformSupportLevel,
                                                    std::optional<QString> ruleSource,
                                                    std::optional<QList<QString>> validationErrors,
                                                    bool clearPlatformSupportLevel,
                                                    bool clearRuleSource) const {
  AppSplitTunnelConfig c = *this;
  if (clearPlatformSupportLevel) {
    c.platformSupportLevel_.reset();
  } else if (platformSupportLevel) {
    c.platformSupportLevel_ = std::move(platformSupportLevel);
  }
  if (clearRuleSource) {
    c.ruleSource_.reset();
  } else if (ruleSource) {
    c.ruleSource_ = std::move(ruleSource);
  }
  if (validationErrors) c.validationErrors_ = std::move(*validationErrors);
  return c;
}

// Configs that compare equal must hash alike, so a change to equality has to be matched here.
std::size_t AppSplitTunnelConfig::hash() const noexcept {
  return hashAll(mode_, packages_, processNames_, processPaths_, platformSupportLevel_, ruleSource_,
                 validationErrors_);
}

}  // namespace qm::client::runtime
