#include "updater/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "common/text/text.hpp"
#include "updater/download.hpp"
#include "updater/feed.hpp"
#include "updater/install.hpp"
#include "updater/lifecycle.hpp"
#include "updater/report.hpp"
#include "updater/verify.hpp"

namespace qm::updater {
namespace {

// What the run has learnt so far, for every report.
struct RunState {
  std::string artifactPath;
  // A staged file copied before the checks: removed after a successful
  // install as the staged file itself would have been.
  std::string stagedSource;
  std::string actualDigest;
  SignatureResult signature;
  std::optional<InstallResult> install;
  bool success = false;
};

SignatureOutcome checkAuthenticity(const Context& ctx, Deps& deps, const UpdateOptions& o,
                                   const ArtifactFile& artifact) {
  if (o.sourceType == "appinstaller") {
    return validateAppInstallerFeed(ctx, artifact, o.source, o.expectedPublisher, o.targetVersion,
                                    o.required);
  }
  return deps.verifySignature(ctx, artifact, o.expectedPublisher);
}

// Whether a staged file can be checked and installed where it is: it is
// this account's own, no other account may write it or reach it by a second
// name, and only this account can change its folder. Anything else (a
// shared folder, a file others may write, another account's folder or file
// under an elevated run) is copied into a run folder first, and only the
// copy is read: a write after the last look would reach the installer.
bool stagedInPlace(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_nlink != 1)
    return false;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return checkPrivateChain(folder.empty() ? "." : folder).status.has_value();
}

}  // namespace

RunOutcome runUpdater(const Context& ctx, Deps& deps, UpdateOptions o) {
  if (auto st = validate(o); !st) {
    (void)writeFailureReport(deps, "", "", {}, std::nullopt, st.error(), o);
    return {2, st.error()};
  }
  LifecycleStart started = startHelperLifecycle(ctx, deps, o);
  o.lifecycle = started.record;
  if (started.error) {
    (void)writeFailureReport(deps, "", "", {}, std::nullopt, started.error, o);
    return {1, started.error};
  }
  const Context run = started.runContext;
  std::function<void()> stop = started.stop;
  auto stopOnce = [&] {
    if (stop) std::exchange(stop, nullptr)();
  };
  RunState state;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (state.success) {
      removeDownloadedTempArtifact(state.artifactPath);
      if (!state.stagedSource.empty()) removeDownloadedTempArtifact(state.stagedSource);
    }
    stopOnce();
  }};

  // The report of the run as it stands.
  auto report = [&](const char* result, const char* stage) -> Status {
    UpdateReport r = baseReport(deps, o);
    r.result = result;
    r.stage = stage;
    r.downloadedPath = state.artifactPath;
    r.sha256Actual = state.actualDigest;
    r.signatureStatus = state.signature.status;
    r.signatureSubject = state.signature.subject;
    r.install = state.install;
    return writeReport(o.reportPath(), r);
  };
  auto stageReport = [&](const char* stage) { (void)report("in_progress", stage); };
  auto failRun = [&](Error err, int code = 1) -> RunOutcome {
    err = lifecycleFailureCause(run, o.lifecycle, err);
    (void)writeFailureReport(deps, state.artifactPath, state.actualDigest, state.signature,
                             state.install, err, o);
    return {code, err};
  };

  if (o.applyStaged) {
    const std::string staged = text::trimSpace(o.source);
    if (stagedInPlace(staged)) {
      state.artifactPath = staged;
    } else {
      auto copy = deps.download(run, staged, o.sourceType);
      if (!copy) return failRun(copy.error());
      state.artifactPath = *copy;
      state.stagedSource = staged;
    }
  } else {
    stageReport("downloading");
    auto path = deps.download(run, o.source, o.sourceType);
    if (!path) return failRun(path.error());
    state.artifactPath = *path;
  }
  stageReport("verifying");
  // One descriptor for the digest and the signature, so both read the same
  // file; the installer is handed the path only while it still names that
  // file unchanged.
  auto artifact = ArtifactFile::open(state.artifactPath);
  if (!artifact) return failRun(artifact.error());
  auto digest = hashFile(run, *artifact);
  if (!digest) return failRun(digest.error());
  state.actualDigest = *digest;
  if (!text::equalsIgnoreCaseAscii(state.actualDigest, o.sha256)) {
    return failRun(
        Error(fmt::format("sha256 mismatch: expected {}, got {}", o.sha256, state.actualDigest)));
  }
  SignatureOutcome checked = checkAuthenticity(run, deps, o, *artifact);
  state.signature = checked.result;
  if (checked.error) return failRun(checked.error);

  if (o.stageOnly) {
    stopOnce();
    o.lifecycle->markCompleted();
    if (auto st = report("staged", "ready_to_install"); !st) return {1, st.error()};
    return {0, Error()};
  }

  stageReport("installing");
  if (auto st = artifact->unchanged(); !st) return failRun(st.error());
  auto beforeRetry = [&]() -> Status {
    auto reopened = ArtifactFile::open(state.artifactPath);
    if (!reopened) return fail(reopened.error());
    auto again = hashFile(run, *reopened);
    if (!again) return fail(again.error());
    if (!text::equalsIgnoreCaseAscii(*again, o.sha256)) {
      return fail(fmt::format("sha256 mismatch after installer retry: expected {}, got {}",
                              o.sha256, *again));
    }
    SignatureOutcome recheck = checkAuthenticity(run, deps, o, *reopened);
    state.actualDigest = *again;
    state.signature = recheck.result;
    if (recheck.error) return fail(recheck.error);
    if (auto st = reopened->unchanged(); !st) return st;
    *artifact = std::move(*reopened);
    return {};
  };
  InstallOutcome installed =
      installWithRetry(run, deps, state.artifactPath, o.sourceType, o.interactive, beforeRetry);
  state.install = installed.result;
  if (installed.error) return failRun(installed.error);
  if (isInstallSuccessCode(installed.result.exitCode)) {
    stopOnce();
    o.lifecycle->markCompleted();
    if (auto st = report("pass", "completed"); !st) return {1, st.error()};
    state.success = true;
    return {0, Error()};
  }
  const int code = installed.result.exitCode;
  return failRun(Error(fmt::format("installer exited with code {}", code)), code);
}

int runCLI(const Context& ctx, const std::vector<std::string>& args, Deps& deps,
           std::ostream& err) {
  ParsedOptions parsed = parseOptions(args);
  if (parsed.error) {
    (void)writeFailureReport(deps, "", "", {}, std::nullopt, parsed.error, parsed.options);
    err << parsed.error.text() << "\n";
    return 2;
  }
  RunOutcome out = runUpdater(ctx, deps, std::move(parsed.options));
  if (out.error) err << out.error.text() << "\n";
  return out.exitCode;
}

}  // namespace qm::updater
