/*
 * Starts the separate updater program for a call to action and reads the report file it is pointed
 * at. A launch validates the request, finds the executable, chooses the report path, builds the
 * command line and starts a detached process. Validation has to come first, because the argument
 * builder dereferences the hash and publisher unchecked. The result carries the report path, with
 * which readReport can then be polled. Access to processes, environment and paths goes through
 * replaceable functions, and the constructor fills in those left empty.
 */
#include "client/app/features/updates/application/windows_updater_launcher.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "client/app/core/platform/local_app_data.hpp"
#include "client/app/features/updates/domain/update_enforcement_policy.hpp"
#include "client/core/local_file.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/uri.hpp"

namespace qm::client::vpn {

namespace {

using settings::UpdateCta;
using Json = nlohmann::ordered_json;

// A failure while preparing or starting the updater; its text becomes the
// result's message.
class LaunchError : public std::exception {
 public:
  // Members are initialised in the order they are declared, so message_ must stay ahead of utf8_,
  // which is made from it after the parameter has been moved away.
  explicit LaunchError(QString message)
      : message_(std::move(message)), utf8_(message_.toStdString()) {}
  const char* what() const noexcept override { return utf8_.c_str(); }
  const QString& message() const { return message_; }

 private:
  QString message_;
  // Kept as a member so that the pointer returned by what() stays valid as long as the exception.
  std::string utf8_;
};

// The type comes from the extension alone, in any case, and a bundle counts as "msix". None means
// the updater has no type for the file.
std::optional<QString> sourceTypeFor(const Uri& uri) {
  const QString path = uri.path.toLower();
  if (path.endsWith(QLatin1String(".msi"))) return QStringLiteral("msi");
  if (path.endsWith(QLatin1String(".msix")) || path.endsWith(QLatin1String(".msixbundle"))) {
    return QStringLiteral("msix");
  }
  if (path.endsWith(QLatin1String(".appinstaller"))) return QStringLiteral("appinstaller");
  return std::nullopt;
}

// Checks the form of the address, not whether its host is trusted; that is decided when the call
// to action is resolved.
bool isInstallerUri(const Uri& uri) {
  if (uri.scheme.isEmpty() || !uri.hasAuthority) return false;
  if (uri.scheme.toLower() != QLatin1String("https") || uri.userInfo) return false;
  if (uri.port && *uri.port != 443) return false;
  if (uri.query || uri.fragment || uri.path.contains(QLatin1Char(';'))) return false;
  return sourceTypeFor(uri).has_value();
}

// A blank publisher counts as missing. validateRequest calls this to be sure there is a value, and
// buildArguments dereferences the result on the strength of that.
std::optional<QString> expectedPublisherOf(const WindowsUpdaterLaunchRequest& request) {
  if (!request.cta.expectedPublisher) return std::nullopt;
  const QString publisher = trimUnicode(*request.cta.expectedPublisher);
  if (publisher.isEmpty()) return std::nullopt;
  return publisher;
}

// Returns the message for the first problem found, or none when the request may proceed.
std::optional<QString> validateRequest(const WindowsUpdaterLaunchRequest& request) {
  if (request.cta.kind != settings::UpdateCtaKind::windowsInstaller) {
    return QStringLiteral("Windows updater can launch only a signed installer artifact.");
  }
  // A staged update is installed from a local path, so its URL is not held to these rules. Its
  // extension still matters: buildArguments takes the source type from it and throws when it is
  // unknown.
  if (!request.applyStaged && !isInstallerUri(request.cta.uri)) {
    return QStringLiteral("Windows update source must be a signed Windows update artifact URL.");
  }
  if (request.applyStaged && (!request.stagedPath || isBlankUnicode(*request.stagedPath))) {
    return QStringLiteral("Windows staged update requires a valid staged installer path.");
  }
  static const QRegularExpression sha256(QStringLiteral("^[a-f0-9]{64}$"));
  // Trimmed and lower-cased before matching, so upper-case digits pass. buildArguments applies the
  // same two steps, and the updater receives exactly the form that was tested.
  if (!request.cta.sha256 || !sha256.match(trimUnicode(*request.cta.sha256).toLower()).hasMatch()) {
    return QStringLiteral("Windows update manifest is missing a valid sha256.");
  }
  if (!expectedPublisherOf(request)) {
    return QStringLiteral("Windows update manifest is missing expected publisher.");
  }
  return std::nullopt;
}

QString installModeFor(const UpdateCta& cta) {
  const bool appInstaller = cta.uri.path.toLower().endsWith(QLatin1String(".appinstaller"));
  const QString mode =
      cta.artifactInstallMode ? trimUnicode(*cta.artifactInstallMode).toLower() : QString();
  // An absent or blank mode is derived from the extension: .appinstaller gives
  // system_appinstaller, anything else verified_helper.
  if (mode.isEmpty()) {
    return appInstaller ? QStringLiteral("system_appinstaller") : QStringLiteral("verified_helper");
  }
  // Must come before the comparison below, which would otherwise accept an unknown mode for an
  // MSI, since both of its sides would be false.
  if (mode != QLatin1String("system_appinstaller") && mode != QLatin1String("verified_helper")) {
    throw LaunchError(QStringLiteral("Windows update install mode ") + mode +
                      QStringLiteral(" is not supported for artifact URI ") + cta.uri.toString() +
                      QStringLiteral("."));
  }
  // Both sides true or both false means mode and artifact agree. For verified_helper with an
  // .appinstaller file the sides are false and true, so it throws.
  if ((mode == QLatin1String("system_appinstaller")) == appInstaller) return mode;
  throw LaunchError(QStringLiteral("Windows update install mode ") + mode +
                    QStringLiteral(" does not match artifact URI ") + cta.uri.toString() +
                    QStringLiteral("."));
}

// Needs a request that passed validateRequest. The arguments are separate list entries in name and
// value pairs, so a path with spaces needs no quoting here. A LaunchError thrown from here becomes
// a launchFailed result in launch.
QStringList buildArguments(const WindowsUpdaterLaunchRequest& request, const QString& executable,
                           std::int64_t pid, const QString& reportPath) {
  const auto boolean = [](bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
  };
  const auto sourceType = sourceTypeFor(request.cta.uri);
  if (!sourceType) {
    throw LaunchError(QStringLiteral("Windows update artifact type is not supported: ") +
                      request.cta.uri.toString());
  }
  QStringList args;
  // A staged launch names the local file here, while the type and install mode still come from the
  // URI.
  args << QStringLiteral("--source")
       << (request.applyStaged && request.stagedPath ? trimUnicode(*request.stagedPath)
                                                     : request.cta.uri.toString());
  args << QStringLiteral("--source-type") << *sourceType;
  args << QStringLiteral("--platform") << QStringLiteral("windows");
  args << QStringLiteral("--channel") << request.channel;
  args << QStringLiteral("--current-version") << clientBuildVersion();
  if (request.targetVersion) args << QStringLiteral("--target-version") << *request.targetVersion;
  args << QStringLiteral("--sha256") << trimUnicode(*request.cta.sha256).toLower();
  args << QStringLiteral("--expected-publisher") << *expectedPublisherOf(request);
  args << QStringLiteral("--required") << boolean(request.required);
  args << QStringLiteral("--caller-pid") << QString::number(pid);
  args << QStringLiteral("--caller-executable") << executable;
  args << QStringLiteral("--interactive") << boolean(request.interactive);
  if (request.applyStaged) args << QStringLiteral("--apply-staged") << QStringLiteral("true");
  args << QStringLiteral("--report-path") << reportPath;
  args << QStringLiteral("--install-mode") << installModeFor(request.cta);
  return args;
}

// Only "1", "true" and "yes", in any case, switch an option on; an unset or any other value leaves
// it off.
bool truthyEnvironment(const std::optional<QString>& value) {
  if (!value) return false;
  const QString v = trimUnicode(*value).toLower();
  return v == QLatin1String("1") || v == QLatin1String("true") || v == QLatin1String("yes");
}

// A missing key and a null both read as none, but another type throws, and readReport then
// discards the whole report.
std::optional<QString> optionalReportText(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(key);
  return QString::fromStdString(it->get<std::string>());
}

// A number cut to an integer; beyond 64 bits is a failure, not a wrap.
std::optional<std::int64_t> optionalReportInteger(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  // Tested first because the library's is_number_integer is true for unsigned numbers too, and
  // reading 9223372036854775808 as signed would not keep its value.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::out_of_range(key);
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    // Cuts toward zero, so 42.9 gives 42. Exactly minus 2^63 still passes the range test, since it
    // is the lowest 64-bit value.
    const double value = std::trunc(it->get<double>());
    // 2^63 is the first double beyond the signed range.
    if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
      throw std::out_of_range(key);
    }
    return static_cast<std::int64_t>(value);
  }
  throw std::invalid_argument(key);
}

}  // namespace

// Throws on malformed JSON, on a top level that is not an object and on a field of the wrong type,
// so callers must catch. A missing result reads as "unknown"; the other fields may be absent.
WindowsUpdaterReportSnapshot WindowsUpdaterReportSnapshot::fromJsonText(const QString& text) {
  const Json json = Json::parse(text.toStdString());
  if (!json.is_object()) throw std::invalid_argument("report is not an object");
  WindowsUpdaterReportSnapshot s;
  s.result = optionalReportText(json, "result").value_or(QStringLiteral("unknown"));
  s.stage = optionalReportText(json, "stage");
  s.reason = optionalReportText(json, "reason");
  s.downloadedPath = optionalReportText(json, "downloaded_path");
  s.downloadedBytes = optionalReportInteger(json, "downloaded_bytes");
  s.totalBytes = optionalReportInteger(json, "total_bytes");
  s.progressPercent = optionalReportInteger(json, "progress_percent");
  // A mistyped or oversized exit code still throws here and so rejects the report.
  optionalReportInteger(json, "installer_exit_code");  // checked, not kept
  return s;
}

// Prepares the request and hands it to launch, whose task it returns directly. It overrides
// whatever staged and interactive settings the request carried.
QCoro::Task<WindowsUpdaterLaunchResult> WindowsUpdaterLauncher::applyStagedUpdate(
    WindowsUpdaterLaunchRequest request, QString stagedPath) {
  request.applyStaged = true;
  request.stagedPath = std::move(stagedPath);
  request.interactive = false;
  return launch(std::move(request));
}

// Fills in only the functions left empty, so a caller can replace one, such as the process
// starter, and keep the real versions of the others.
IoWindowsUpdaterLauncher::IoWindowsUpdaterLauncher(Collaborators collaborators)
    : c_(std::move(collaborators)) {
  if (!c_.processStarter) {
    c_.processStarter = [](const QString& program, const QStringList& arguments) -> std::int64_t {
      qint64 pid = 0;
      // A detached process outlives the client, so an updater can go on after the client has
      // closed. A failed start throws instead of returning a process id of 0.
      if (!QProcess::startDetached(program, arguments, QString(), &pid)) {
        throw LaunchError(QStringLiteral("Could not start ") + program);
      }
      return pid;
    };
  }
  if (!c_.environmentReader) {
    c_.environmentReader = [](const QString& name) -> std::optional<QString> {
      const QByteArray key = name.toLocal8Bit();
      // Tested separately because reading alone gives an empty string for an unset variable as
      // well as for an empty one.
      if (!qEnvironmentVariableIsSet(key.constData())) return std::nullopt;
      return qEnvironmentVariable(key.constData());
    };
  }
  if (!c_.executablePathResolver) {
    c_.executablePathResolver = [] { return QCoreApplication::applicationFilePath(); };
  }
  if (!c_.reportPathResolver) {
    c_.reportPathResolver = [](const WindowsUpdaterLaunchRequest& request, const QString&,
                               std::int64_t pid) { return defaultReportPath(request, pid); };
  }
  if (!c_.fileExists) {
    // A folder of that name does not count as the updater.
    c_.fileExists = [](const QString& path) { return QFileInfo(path).isFile(); };
  }
  if (!c_.pidReader) {
    c_.pidReader = [] { return static_cast<std::int64_t>(QCoreApplication::applicationPid()); };
  }
  if (!c_.platformIsWindows) {
    // This build is the Windows client (the platform layer stands in for it).
    c_.platformIsWindows = [] { return true; };
  }
}

QString IoWindowsUpdaterLauncher::defaultReportPath(const WindowsUpdaterLaunchRequest& request,
                                                    std::int64_t pid,
                                                    const EnvironmentReader& environment) {
  QString versionPart;
  if (request.targetVersion) {
    // Replacing everything outside this set keeps a separator in the version from adding a folder
    // to the path. It also removes percent signs, which the second arg() call below could take for
    // its own marker.
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
    versionPart = trimUnicode(*request.targetVersion);
    versionPart.replace(unsafe, QStringLiteral("_"));
  }
  // Version "1.2.0+5" and process id 4321 give "quellmark-updater-1.2.0_5-4321.json". The id keeps
  // clients running at the same time from sharing a report file.
  const QString name =
      versionPart.isEmpty()
          ? QStringLiteral("quellmark-updater-%1.json").arg(pid)
          : QStringLiteral("quellmark-updater-%1-%2.json").arg(versionPart).arg(pid);
  const QString base = platform::localAppDataDirectory(environment);
  // Refused here because an empty base would put the report under the root of the drive. In launch
  // this becomes launchFailed without a report path.
  if (base.isEmpty()) {
    throw LaunchError(QStringLiteral(
        "No per-user data folder for the update report: LOCALAPPDATA, XDG_DATA_HOME and HOME are "
        "unset."));
  }
  return base + QStringLiteral("/Quellmark/Updates/reports/") + name;
}

QCoro::Task<WindowsUpdaterLaunchResult> IoWindowsUpdaterLauncher::launch(
    WindowsUpdaterLaunchRequest request) {
  using Status = WindowsUpdaterLaunchStatus;
  if (const auto message = validateRequest(request)) {
    co_return WindowsUpdaterLaunchResult{.status = Status::invalidRequest, .message = message};
  }
  std::optional<QString> updaterPath;
  {
    const auto override = c_.environmentReader(QStringLiteral("QUELLMARK_UPDATER_EXE"));
    const bool allowed =
        truthyEnvironment(c_.environmentReader(QStringLiteral("QUELLMARK_ALLOW_UPDATER_OVERRIDE")));
    // The override needs both variables: a path and an explicit permission. Once both are given
    // there is no falling back: if that file does not exist, the result is updaterMissing even
    // when an installed updater is present.
    if (allowed && override && !isBlankUnicode(*override)) {
      const QString path = trimUnicode(*override);
      if (c_.fileExists(path)) updaterPath = path;
    } else {
      const QString executable = c_.executablePathResolver();
      // Looks for both separators, as a Windows path may mix them. For "C:\App/client.exe" the
      // positions are 2 and 6, so the folder is the first 6 characters, "C:\App". A separator that
      // does not occur gives -1 and loses.
      const qsizetype cut = std::max(executable.lastIndexOf(QLatin1Char('\\')),
                                     executable.lastIndexOf(QLatin1Char('/')));
      const QString folder = cut >= 0 ? executable.left(cut) : QFileInfo(executable).path();
      // The folder of the client itself is tried before its "updater" subfolder, and the first
      // existing file wins.
      for (const QString& candidate : {folder + QStringLiteral("/QuellmarkUpdater.exe"),
                                       folder + QStringLiteral("/updater/QuellmarkUpdater.exe")}) {
        if (c_.fileExists(candidate)) {
          updaterPath = candidate;
          break;
        }
      }
    }
  }
  if (!updaterPath) {
    co_return WindowsUpdaterLaunchResult{
        .status = Status::updaterMissing,
        .message = QStringLiteral("QuellmarkUpdater.exe was not found in the app installation.")};
  }
  // Declared outside the try block so that a failure after the path was chosen can still report
  // it.
  std::optional<QString> reportPath;
  try {
    // Thrown inside the try block, so a wrong platform reads as launchFailed like the other
    // preparation errors.
    if (!c_.platformIsWindows()) {
      throw LaunchError(QStringLiteral("Windows updater is available only on Windows."));
    }
    const std::int64_t pid = c_.pidReader();
    const QString executable = c_.executablePathResolver();
    reportPath = c_.reportPathResolver(request, *updaterPath, pid);
    const QStringList arguments = buildArguments(request, executable, pid, *reportPath);
    const std::int64_t child = c_.processStarter(*updaterPath, arguments);
    // Launched means only that the process started; how the update went has to be read from the
    // report.
    co_return WindowsUpdaterLaunchResult{.status = Status::launched,
                                         .updaterPath = updaterPath,
                                         .pid = child,
                                         .reportPath = reportPath};
  } catch (const std::exception& e) {
    co_return WindowsUpdaterLaunchResult{.status = Status::launchFailed,
                                         .updaterPath = updaterPath,
                                         .reportPath = reportPath,
                                         .message = QString::fromUtf8(e.what())};
  } catch (...) {
    co_return WindowsUpdaterLaunchResult{.status = Status::launchFailed,
                                         .updaterPath = updaterPath,
                                         .reportPath = reportPath,
                                         .message = QStringLiteral("Unknown error")};
  }
}

// Every failure gives none: a missing, oversized, blank, half-written or mistyped report. A poller
// cannot tell these apart and can simply try again.
std::optional<WindowsUpdaterReportSnapshot> IoWindowsUpdaterLauncher::readReport(
    const QString& reportPath) const {
  try {
    // Polled from the UI thread: the path is opened once without waiting
    // and only a regular file (checked on the opened descriptor, never
    // through a link) is read, so a pipe put in its place cannot block the
    // poll; a report is a few kilobytes, so anything past the cap is not one.
    LocalFileRules rules;
    // 1 shifted left by 20 is 1,048,576 bytes, or 1 MiB.
    rules.maxBytes = 1 << 20;
    rules.checkOwner = false;
    rules.refuseWritableByOthers = false;
    rules.beforeOpen = c_.beforeReportOpen;
    const LocalFileRead read =
        readSmallLocalFile(QFile::encodeName(reportPath).toStdString(), rules);
    if (!read) return std::nullopt;
    const QString text = QString::fromUtf8((*read).data(), qsizetype((*read).size()));
    // A file that exists but holds nothing yet is no report, and is turned away before the parser
    // would throw on it.
    if (isBlankUnicode(text)) return std::nullopt;
    return WindowsUpdaterReportSnapshot::fromJsonText(text);
  } catch (...) {
    // A partly written file reads as no report yet.
    return std::nullopt;
  }
}

const Provider<std::shared_ptr<WindowsUpdaterLauncher>> windowsUpdaterLauncherProvider{
    "windowsUpdaterLauncherProvider", [](Ref) -> std::shared_ptr<WindowsUpdaterLauncher> {
      // Given no collaborators, so the constructor installs its defaults for the functions it
      // requires.
      return std::make_shared<IoWindowsUpdaterLauncher>();
    }};

}  // namespace qm::client::vpn
