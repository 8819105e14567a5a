/*
 * Turns what a run knows into JSON text and puts it on disk. baseReport copies the options and
 * stamps the time, its caller adds stage, digest, signature and installer result, then writeReport
 * has reportJson render the record and overwrites the file with it. writeFailureReport takes the
 * same path for a failed run. No state is kept between calls, so a report must carry everything
 * known at that moment.
 */
#include "updater/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "qm/build_settings.hpp"
#include "updater/files.hpp"
#include "updater/options.hpp"

namespace qm::updater {

namespace fs = std::filesystem;

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(date) + "Z";
  // The sign is printed separately, so the division works on the magnitude: -12600 seconds gives 3
  // hours and 210 % 60 = 30 minutes, hence "-03:30".
  const long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", date, offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

// The result stays at its default "fail" until the caller sets another, so a forgotten assignment
// cannot read as success.
UpdateReport baseReport(Deps& deps, const UpdateOptions& o) {
  UpdateReport r;
  r.source = o.source;
  r.sourceType = o.sourceType;
  r.platform = o.platform;
  r.channel = o.channel;
  r.currentVersion = o.currentVersion;
  r.targetVersion = o.targetVersion;
  r.required = o.required;
  r.interactive = o.interactive;
  r.stageOnly = o.stageOnly;
  r.applyStaged = o.applyStaged;
  r.installMode = o.installMode;
  // Taken anew for every report, so each shows the lifecycle as it stands then; without a
  // lifecycle the field stays unset and its keys are left out.
  if (o.lifecycle) r.lifecycle = o.lifecycle->snapshot();
  r.sha256Expected = o.sha256;
  r.executedAt = deps.now();
  return r;
}

std::string reportJson(const UpdateReport& r) {
  nlohmann::ordered_json j;
  // Empty text drops the key, so a reader must take a missing key as "not known".
  auto putText = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["schema_version"] = kReportSchema;
  j["updater_version"] = build::kVersion;
  j["result"] = r.result;
  putText("stage", r.stage);
  putText("reason", r.reason);
  j["source"] = r.source;
  j["source_type"] = r.sourceType;
  j["platform"] = r.platform;
  j["channel"] = r.channel;
  j["current_version"] = r.currentVersion;
  putText("target_version", r.targetVersion);
  j["required"] = r.required;
  j["interactive"] = r.interactive;
  if (r.stageOnly) j["stage_only"] = true;
  if (r.applyStaged) j["apply_staged"] = true;
  j["install_mode"] = r.installMode;
  if (r.lifecycle) {
    const LifecycleSnapshot& l = *r.lifecycle;
    if (l.callerPID != 0) j["caller_pid"] = l.callerPID;
    putText("caller_executable", l.expectedPath);
    putText("caller_path", l.actualPath);
    putText("lifecycle_status", l.status);
    putText("lifecycle_reason", l.reason);
    if (l.timeoutSecond != 0) j["timeout_seconds"] = l.timeoutSecond;
  }
  putText("downloaded_path", r.downloadedPath);
  if (r.downloadedBytes != 0) j["downloaded_bytes"] = r.downloadedBytes;
  if (r.totalBytes != 0) j["total_bytes"] = r.totalBytes;
  // Zero is dropped as well: a missing percentage can mean 0.
  if (r.progressPercent != 0) j["progress_percent"] = r.progressPercent;
  putText("sha256_expected", r.sha256Expected);
  putText("sha256_actual", r.sha256Actual);
  putText("signature_status", r.signatureStatus);
  putText("signature_subject", r.signatureSubject);
  // Presence of the result decides here, not its value, so exit code 0 is still written.
  if (r.install) {
    j["installer_exit_code"] = r.install->exitCode;
    putText("installer_output", text::trimSpace(r.install->output));
  }
  j["executed_at"] = rfc3339Local(r.executedAt);
  // Installer output and paths may hold bytes that are not UTF-8; replace mode substitutes them,
  // where the default handler would throw and lose the report.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Status writeReport(const std::string& path, const UpdateReport& report) {
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has no parent, and creating an empty path would fail.
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("mkdir {}: {}", parent.string(), ec.message()));
  }
  const std::string body = reportJson(report);
  // The file is the client's, named by it; a link in its place is refused
  // rather than followed, so the report never lands somewhere else. Nor is
  // anything but the user's own plain file of one name written: a pipe
  // would hold the run (no waiting for a reader here), a file someone else
  // made first in a shared folder would hand them every report, and a hard
  // link would overwrite the file it names. Nothing is truncated before
  // those checks.
  auto fd = openRegularFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW, FileOwner::ThisUserAlone);
  if (!fd) return fail(fd.error());
  // Without this, a shorter report would leave the tail of a longer one behind it and break the
  // JSON.
  if (::ftruncate(fd->get(), 0) != 0) return fail(posixError("truncate", path, errno));
  if (auto st = writeAll(fd->get(), body, path); !st) return st;
  // Closed by hand because a write error may surface only here; release gives up ownership first,
  // so the descriptor is not closed twice.
  if (::close(fd->release()) != 0) return fail(posixError("close", path, errno));
  return {};
}

// Sets no stage, so the failure is told by result and reason alone. Arguments not yet known are
// passed empty and their keys vanish.
Status writeFailureReport(Deps& deps, const std::string& artifactPath,
                          const std::string& actualDigest, const SignatureResult& signature,
                          const std::optional<InstallResult>& install, const Error& err,
                          const UpdateOptions& options) {
  UpdateReport r = baseReport(deps, options);
  r.result = "fail";
  r.reason = err ? err.text() : std::string();
  r.downloadedPath = artifactPath;
  r.sha256Actual = actualDigest;
  r.signatureStatus = signature.status;
  r.signatureSubject = signature.subject;
  r.install = install;
  return writeReport(options.reportPath(), r);
}

}  // namespace qm::updater
