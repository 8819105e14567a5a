/*
 * Turns the command line into an UpdateOptions record and decides whether that record may be acted
 * on. parseOptions looks each name up in a fixed table, normalizes the value and stores it, and
 * afterwards infers a missing source type from the source's extension. validate then applies the
 * rules in a fixed order and reports the first one broken, using the smaller checks for location,
 * install mode and source type. Parsing does not enforce required options or combinations, so
 * validate has to run on the record before it is used.
 */
#include "updater/options.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "common/text/text.hpp"

namespace qm::updater {
namespace {

namespace fs = std::filesystem;

enum class Field {
  Source,
  SourceType,
  Sha256,
  ExpectedPublisher,
  Platform,
  Channel,
  CurrentVersion,
  TargetVersion,
  Required,
  CallerPid,
  CallerExecutable,
  TimeoutSeconds,
  Interactive,
  StageOnly,
  ApplyStaged,
  InstallMode,
  ReportPath,
};

// Two names lead to Source, so source and download-url write the same option and the later one on
// the command line wins. std::less<> allows a lookup by string_view without building a string
// first.
const std::map<std::string, Field, std::less<>>& fields() {
  static const std::map<std::string, Field, std::less<>> table = {
      {"source", Field::Source},
      {"download-url", Field::Source},
      {"source-type", Field::SourceType},
      {"sha256", Field::Sha256},
      {"expected-publisher", Field::ExpectedPublisher},
      {"platform", Field::Platform},
      {"channel", Field::Channel},
      {"current-version", Field::CurrentVersion},
      {"target-version", Field::TargetVersion},
      {"required", Field::Required},
      {"caller-pid", Field::CallerPid},
      {"caller-executable", Field::CallerExecutable},
      {"timeout-seconds", Field::TimeoutSeconds},
      {"interactive", Field::Interactive},
      {"stage-only", Field::StageOnly},
      {"apply-staged", Field::ApplyStaged},
      {"install-mode", Field::InstallMode},
      {"report-path", Field::ReportPath},
  };
  return table;
}

std::string trim(std::string_view s) {
  return text::trimSpace(s);
}
std::string lower(std::string_view s) {
  return text::toLower(text::trimSpace(s));
}

// A decimal integer of at least 1, an optional leading "+" allowed.
bool positiveInteger(std::string_view s, long long& out) {
  // std::from_chars takes no leading plus, so it is removed here. The digit check below then
  // rejects signs and spaces: "+15" gives 15, while "+-5" and "+" fail.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // A number too large for long long comes back as an error code and is refused, not cut short.
  // Zero parses but fails the last condition, so out may have been written even when the result is
  // false.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 1;
}

}  // namespace

std::string tempDirectory() {
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty is passed over like one that is not set.
    if (v != nullptr && *v != '\0') return v;
  }
  return "/tmp";
}

std::string pathExtension(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  // The last element is cut out before the dot is searched, so a dot in a folder name does not
  // count: "a.b/setup" has no extension, and "a.b/setup.msi" gives ".msi".
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot));
}

// An empty value gives 0, but a written "0" is an error, so a result of 0 can only mean that no
// caller was named. The text is parsed anew on each call, and the raw form stays available to
// validate.
Result<long long> UpdateOptions::callerPID() const {
  const std::string raw = trim(rawCallerPID);
  if (raw.empty()) return 0LL;
  long long pid = 0;
  std::string_view digits = raw;
  const bool negative = digits.starts_with('-');
  if (negative || !positiveInteger(digits, pid)) {
    return fail("caller-pid must be a positive integer");
  }
  return pid;
}

std::string UpdateOptions::reportPath() const {
  if (!text::isBlank(rawReportPath)) return rawReportPath;
  return (fs::path(tempDirectory()) / "quellmark-updater-report.json").string();
}

Result<bool> parseBool(std::string_view text) {
  const std::string v = lower(text);
  if (v == "true") return true;
  if (v == "false") return false;
  return fail("boolean must be true or false");
}

std::string inferSourceType(std::string_view source) {
  // The extension is lowered first, so ".MSI" is recognized too. Bundles share the type "msix"
  // with single packages. An extension not listed gives an empty type, which validate later
  // refuses.
  const std::string ext = text::toLower(pathExtension(pathOf(source)));
  if (ext == ".msi") return "msi";
  if (ext == ".msix" || ext == ".msixbundle") return "msix";
  if (ext == ".appinstaller") return "appinstaller";
  return {};
}

// Arguments are read strictly in pairs of name and value, so a boolean needs its value written
// out, as in "--interactive false". When an option is repeated, the last value stays. On an error
// the record keeps what earlier pairs stored.
ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions p;
  UpdateOptions& o = p.options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (!name.starts_with("--")) {
      p.error = Error(fmt::format("unexpected argument {}", text::quote(name)));
      return p;
    }
    const std::string_view bare = std::string_view(name).substr(2);
    // This comes before the table lookup, so an unknown name at the very end is reported as a
    // missing value.
    if (i + 1 >= args.size()) {
      p.error = Error(fmt::format("missing value for --{}", bare));
      return p;
    }
    const auto it = fields().find(bare);
    if (it == fields().end()) {
      p.error = Error(fmt::format("unknown argument --{}", bare));
      return p;
    }
    const std::string& value = args[i + 1];
    // On failure this fills p.error and leaves the target as it was, and the caller only has to
    // return p.
    auto setBool = [&](bool& target) {
      auto b = parseBool(value);
      if (!b) {
        p.error = wrapf(b.error(), "invalid --{}: {}", bare, b.error());
        return false;
      }
      target = *b;
      return true;
    };
    switch (it->second) {
      case Field::Source:
        o.source = trim(value);
        break;
      case Field::SourceType:
        o.sourceType = lower(value);
        break;
      case Field::Sha256:
        o.sha256 = lower(value);
        break;
      case Field::ExpectedPublisher:
        o.expectedPublisher = trim(value);
        break;
      case Field::Platform:
        o.platform = lower(value);
        break;
      case Field::Channel:
        o.channel = lower(value);
        break;
      case Field::CurrentVersion:
        o.currentVersion = trim(value);
        break;
      case Field::TargetVersion:
        o.targetVersion = trim(value);
        break;
      case Field::Required:
        if (!setBool(o.required)) return p;
        break;
      case Field::CallerPid:
        o.rawCallerPID = trim(value);
        break;
      case Field::CallerExecutable:
        o.callerExecutable = trim(value);
        break;
      case Field::TimeoutSeconds: {
        long long n = 0;
        // Zero is refused here, so a stored timeoutSeconds of 0 means that the option was not
        // given, and startHelperLifecycle then uses 1800.
        if (!positiveInteger(trim(value), n)) {
          p.error = Error("invalid --timeout-seconds: must be a positive integer");
          return p;
        }
        o.timeoutSeconds = n;
        break;
      }
      case Field::Interactive:
        if (!setBool(o.interactive)) return p;
        break;
      case Field::StageOnly:
        if (!setBool(o.stageOnly)) return p;
        break;
      case Field::ApplyStaged:
        if (!setBool(o.applyStaged)) return p;
        break;
      case Field::InstallMode:
        o.installMode = lower(value);
        break;
      case Field::ReportPath:
        o.rawReportPath = trim(value);
        break;
    }
  }
  // Inference waits until all pairs are read, so the order of source and source-type does not
  // matter. A type that was given is kept even if the extension suggests another.
  if (o.sourceType.empty() && !o.source.empty()) o.sourceType = inferSourceType(o.source);
  return p;
}

Status validateInstallMode(std::string_view mode) {
  const std::string m = lower(mode);
  if (m == "system_appinstaller" || m == "verified_helper") return {};
  if (m.empty()) return fail("install-mode is required");
  return fail(fmt::format("unsupported install-mode {}", text::quote(m)));
}

// Only the three known source types are tied to a mode. Another type passes here, which is why
// validate checks the type itself first.
Status validateInstallModeForSourceType(std::string_view mode, std::string_view sourceType) {
  const std::string m = lower(mode);
  if (sourceType == "msi" || sourceType == "msix") {
    if (m != "verified_helper")
      return fail(fmt::format("{} source-type requires install-mode verified_helper", sourceType));
  } else if (sourceType == "appinstaller") {
    if (m != "system_appinstaller")
      return fail("appinstaller source-type requires install-mode system_appinstaller");
  }
  return {};
}

bool isWindowsAbsolutePath(std::string_view textIn) {
  const std::string t = trim(textIn);
  if (t.starts_with("\\\\")) return true;
  if (t.size() < 3) return false;
  const char c = t[0];
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // The separator after the colon is required: "C:\x" and "C:/x" pass, but "C:x" does not, because
  // Windows resolves it against the current folder of that drive.
  return letter && t[1] == ':' && (t[2] == '\\' || t[2] == '/');
}

// The semicolon is searched both as a plain character and as its percent escape. Lowering the
// escaped path lets one search find "%3B" and "%3b".
bool uriPathHasParameters(const Uri& uri) {
  return uri.path.find(';') != std::string::npos ||
         text::toLowerAscii(uri.escapedPath()).find("%3b") != std::string::npos;
}

namespace {

// Rules shared by https and file locations. The label begins each message, so the caller's wording
// names the value that was refused.
Status commonUriChecks(std::string_view label, const Uri& uri) {
  if (uri.hasUser) return fail(fmt::format("{} must not include credentials", label));
  if (uri.hasQuery()) return fail(fmt::format("{} must not include a query string", label));
  if (uri.hasFragment) return fail(fmt::format("{} must not include a fragment", label));
  if (uriPathHasParameters(uri))
    return fail(fmt::format("{} must not include path parameters", label));
  return {};
}

}  // namespace

Status validateHTTPSUpdateURI(std::string_view label, const Uri& uri) {
  if (!text::equalsIgnoreCaseAscii(uri.scheme, "https"))
    return fail(fmt::format("{} must use https URI", label));
  if (trim(uri.hostname()).empty()) return fail(fmt::format("{} must include a host", label));
  return commonUriChecks(label, uri);
}

Status validateFileUpdateURI(std::string_view label, const Uri& uri) {
  if (!text::equalsIgnoreCaseAscii(uri.scheme, "file"))
    return fail(fmt::format("{} must use file URI", label));
  return commonUriChecks(label, uri);
}

// Decides between URI rules and path rules. Text that does not parse, or has no scheme, may be an
// absolute path of the running platform, else it must be a Windows one. With a scheme, only file
// and https are accepted.
Status validateSourceScheme(std::string_view source) {
  constexpr std::string_view kLabel = "Windows update source";
  auto uri = parseUri(source);
  bool toPathRule = false;
  if (!uri || uri->scheme.empty()) {
    // An absolute path by this platform's rules.
    if (fs::path(std::string(source)).is_absolute()) return {};
    toPathRule = true;
  } else if (uri->scheme.size() == 1 && source.size() > 1 && source[1] == ':') {
    // In "C:\pkg\a.msi" the part before the colon can parse as a one-letter scheme. Without this
    // case such a path would be refused as an unsupported scheme.
    toPathRule = true;  // a drive letter
  }
  if (!toPathRule) {
    if (text::equalsIgnoreCaseAscii(uri->scheme, "file"))
      return validateFileUpdateURI(kLabel, *uri);
    if (text::equalsIgnoreCaseAscii(uri->scheme, "https"))
      return validateHTTPSUpdateURI(kLabel, *uri);
    return fail(fmt::format("Windows update source must use https or file URI, got {}",
                            text::quote(uri->scheme)));
  }
  if (isWindowsAbsolutePath(source)) return {};
  return fail("Windows update source must use https, file URI, or absolute local path");
}

// The order decides which message the user sees when several options are wrong. The source type is
// checked before its pairing with the install mode, since the pairing check lets unknown types
// through.
Status validate(const UpdateOptions& o) {
  if (text::isBlank(o.source)) return fail("source is required");
  if (o.platform != "windows")
    return fail(fmt::format("unsupported platform {}", text::quote(o.platform)));
  if (auto st = validateSourceScheme(o.source); !st) return st;
  if (text::isBlank(o.channel)) return fail("channel is required");
  if (auto st = validateInstallMode(o.installMode); !st) return st;
  if (text::isBlank(o.currentVersion)) return fail("current-version is required");
  if (o.sourceType != "msi" && o.sourceType != "msix" && o.sourceType != "appinstaller")
    return fail(fmt::format("unsupported source-type {}", text::quote(o.sourceType)));
  if (auto st = validateInstallModeForSourceType(o.installMode, o.sourceType); !st) return st;
  if (!o.callerPID()) return fail("caller-pid must be a positive integer");
  if (!text::isBlank(o.callerExecutable) && text::isBlank(o.rawCallerPID))
    return fail("caller-executable requires caller-pid");
  // parseOptions cannot store a negative limit, so this covers records filled in another way. Zero
  // passes as the default.
  if (o.timeoutSeconds < 0) return fail("timeout-seconds must be positive");
  if (text::isBlank(o.expectedPublisher))
    return fail("expected-publisher is required for signed Windows updates");
  if (o.sha256.empty()) return fail("sha256 is required for Windows updates");
  if (o.sha256.size() != 64) return fail("sha256 must be a 64-character hex digest");
  // The length was checked just before, so a digest that gets through has exactly 64 characters,
  // each a hex digit.
  for (char c : o.sha256)
    if (text::hexDigitValue(c) < 0) return fail("sha256 must be hex-encoded");
  return {};
}

}  // namespace qm::updater
