/*
 * Does the updater's real work on the system: fetching a package, checking its signature, starting
 * the installer and finding a process's executable. A signature is a block appended to the
 * artifact, which signatureBlock writes and readArtifactSignature takes apart from the end of the
 * file. checkArtifactSignature adds the publisher check on top, and RealDeps supplies the keys.
 * The installer's exit code is passed on unjudged, since installWithRetry decides what counts as
 * success.
 */
#include "updater/platform/real_deps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "common/process/process.hpp"
#include "common/process/program_search.hpp"
#include "common/text/powershell_quote.hpp"
#include "common/text/text.hpp"
#include "qm/build_settings.hpp"
#include "updater/files.hpp"
#include "updater/options.hpp"
#include "updater/verify.hpp"

namespace qm::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSigSize = 64;
// The fixed part at the end of a signed file is 32 + 64 + 4 + 8 = 108 bytes: key, signature,
// subject length, magic. The subject lies before it because its length varies.
constexpr std::size_t kTrailer = kKeySize + kSigSize + 4 + 8;
constexpr std::uint32_t kMaxSubject = 4096;

}  // namespace

// Items that do not decode, or do not decode to 32 bytes, are left out without an error. If none
// remain, no signed artifact can reach the status "Valid".
std::vector<std::string> builtInSigningKeys() {
  std::vector<std::string> keys;
  for (const std::string& item : text::split(build::kUpdaterSigningKeys, ";")) {
    const std::string t = text::trimSpace(item);
    if (t.empty()) continue;
    auto raw = base64::decode(t, base64::Variant::StdPadded);
    if (raw && raw->size() == kKeySize) keys.push_back(*raw);
  }
  return keys;
}

Result<std::string> signatureBlock(std::string_view artifactSha256, std::string_view subject,
                                   std::string_view privateSeed) {
  auto pair = crypto::ed25519FromSeed(privateSeed);
  if (!pair) return fail(pair.error());
  if (subject.size() > kMaxSubject) return fail("signer subject is too long");
  // The signature covers the digest followed by the subject, so neither can be changed alone. The
  // digest must have the form that Sha256::finish returns, because readArtifactSignature rebuilds
  // the message from that.
  std::string message(artifactSha256);
  message.append(subject);
  auto sig = crypto::ed25519Sign(privateSeed, message);
  if (!sig) return fail(sig.error());
  std::string block(subject);
  block += pair->publicKey;
  block += *sig;
  const auto len = static_cast<std::uint32_t>(subject.size());
  // The length is stored lowest byte first: 300 is 0x12C and becomes 2C 01 00 00. The reader puts
  // it together in the same order.
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>(len >> (8 * i) & 0xFF));
  block += kSignatureMagic;
  return block;
}

// Two kinds of outcome are kept apart: a verdict on the file goes into status, while a failed read
// goes to readError and leaves status unset.
SignatureResult readArtifactSignature(const Context& ctx, const ArtifactFile& artifact,
                                      const std::vector<std::string>& trustedKeys,
                                      Error* readError) {
  SignatureResult out;
  auto setError = [&](const Error& e) {
    if (readError) *readError = e;
  };
  const std::uint64_t size = artifact.size();
  std::string trailer(kTrailer, '\0');
  // This has to precede the read below, because the sizes are unsigned and size - kTrailer would
  // wrap round for a shorter file.
  if (size < kTrailer) {
    out.status = "NotSigned";
    return out;
  }
  auto read = artifact.readAt(trailer.data(), kTrailer, size - kTrailer);
  if (!read) {
    setError(read.error());
    return out;
  }
  if (!*read || std::string_view(trailer).substr(kTrailer - 8) != kSignatureMagic) {
    out.status = "NotSigned";
    return out;
  }
  std::uint32_t subjectLen = 0;
  for (int i = 0; i < 4; ++i)
    subjectLen |= static_cast<std::uint32_t>(static_cast<unsigned char>(
                      trailer[kKeySize + kSigSize + static_cast<std::size_t>(i)]))
                  << (8 * i);
  // The length comes from the file itself, so it is bounded before it sizes a buffer or an offset.
  // With 1000 bytes and a subject of 20, the content is 1000 - 108 - 20 = 872 bytes.
  if (subjectLen > kMaxSubject || size < kTrailer + subjectLen) {
    out.status = "NotSigned";
    return out;
  }
  std::string subject(subjectLen, '\0');
  const std::uint64_t contentSize = size - kTrailer - subjectLen;
  read = artifact.readAt(subject.data(), subjectLen, contentSize);
  if (!read) {
    setError(read.error());
    return out;
  }
  if (!*read) {
    out.status = "NotSigned";
    return out;
  }
  out.subject = subject;
  const std::string key = trailer.substr(0, kKeySize);
  const std::string sig = trailer.substr(kKeySize, kSigSize);
  bool trusted = false;
  // The key stored in the file only counts if it equals one of trustedKeys. A signature that
  // merely fits its own key ends as "NotTrusted", before the content is hashed.
  for (const std::string& k : trustedKeys) trusted = trusted || crypto::constantTimeEqual(k, key);
  if (!trusted) {
    out.status = "NotTrusted";
    return out;
  }
  // Only the bytes before the subject are hashed, as the appended block cannot be part of the
  // digest that it signs.
  crypto::Sha256 h;
  if (auto st = artifact.readPrefix(ctx, contentSize, [&](std::string_view p) { h.update(p); });
      !st) {
    setError(st.error());
    out.subject.clear();
    return out;
  }
  out.status = crypto::ed25519Verify(key, h.finish() + subject, sig) ? "Valid" : "HashMismatch";
  return out;
}

// A read error is reported first, then a status other than "Valid", and only then is the publisher
// compared, so the subject is relied on only after its signature has verified.
SignatureOutcome checkArtifactSignature(const Context& ctx, const ArtifactFile& artifact,
                                        const std::vector<std::string>& trustedKeys,
                                        const std::string& expectedPublisher) {
  SignatureOutcome out;
  if (ctx.done()) {
    out.error = ctx.err();
    return out;
  }
  Error readError;
  out.result = readArtifactSignature(ctx, artifact, trustedKeys, &readError);
  if (readError) {
    out.error = wrapf(readError, "Authenticode verification failed: {}: ", readError);
    return out;
  }
  if (out.result.status != "Valid") {
    out.error = Error(fmt::format("Authenticode status is {}", out.result.status));
    return out;
  }
  if (!publisherMatches(out.result.subject, expectedPublisher)) {
    out.error = Error(fmt::format("publisher mismatch: expected {} in {}",
                                  text::quote(expectedPublisher), text::quote(out.result.subject)));
  }
  return out;
}

// With 'Stop', a failing Add-AppxPackage ends the script before "exit 0", so the exit code shows
// the failure.
std::string addAppxPackageScript(const std::string& path, const std::string& sourceType) {
  const char* parameter = sourceType == "appinstaller" ? "-AppInstallerFile" : "-Path";
  return fmt::format(
      "$ErrorActionPreference='Stop'\r\nAdd-AppxPackage {} {} -ForceUpdateFromAnyVersion\r\nexit "
      "0\r\n",
      parameter, text::quotePowerShellString(path));
}

RealDeps::RealDeps(DownloadSettings download, std::vector<std::string> trustedKeys)
    : download_(std::move(download)), trustedKeys_(std::move(trustedKeys)) {}

Result<std::string> RealDeps::download(const Context& ctx, const std::string& source,
                                       const std::string& sourceType) {
  return updater::download(ctx, source, sourceType, download_);
}

SignatureOutcome RealDeps::verifySignature(const Context& ctx, const ArtifactFile& artifact,
                                           const std::string& expectedPublisher) {
  return checkArtifactSignature(ctx, artifact, trustedKeys_, expectedPublisher);
}

InstallOutcome RealDeps::install(const Context& ctx, const std::string& path,
                                 const std::string& sourceType, bool interactive) {
  InstallOutcome out;
  process::Options options;
  std::optional<TempFile> script;  // removed once the installer is done
  if (sourceType == "msi") {
    auto program = process::lookPath("msiexec.exe");
    if (!program) {
      out.error = program.error();
      return out;
    }
    options.path = *program;
    options.args = {"/i", path, interactive ? "/passive" : "/quiet", "/norestart"};
  } else if (sourceType == "msix" || sourceType == "appinstaller") {
    auto program = process::lookPath("powershell.exe");
    if (!program) {
      out.error = program.error();
      return out;
    }
    // The path reaches PowerShell only as a quoted literal inside a script
    // file of our own, never as command text; the file sits beside the
    // artifact in the run's private folder, where no one else can put
    // another in its place.
    auto file = TempFile::create(fs::path(path).parent_path().string(), ".ps1");
    if (!file) {
      out.error = file.error();
      return out;
    }
    // The leading bytes are the UTF-8 byte order mark. Windows PowerShell reads a script without
    // it in the system's ANSI code page, which would garble a path with other characters.
    if (auto st = file->write("\xEF\xBB\xBF" + addAppxPackageScript(path, sourceType)); !st) {
      out.error = st.error();
      return out;
    }
    if (auto st = file->close(); !st) {
      out.error = st.error();
      return out;
    }
    // The local file object ends with this branch, before the installer runs, so ownership moves
    // to the outer optional.
    script.emplace(std::move(*file));
    options.path = *program;
    options.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                    "Bypass",  "-File",      script->path()};
  } else {
    out.error = Error(fmt::format("unsupported source-type {}", text::quote(sourceType)));
    return out;
  }
  process::RunOptions run;
  // Error output is joined in because installWithRetry searches the output for signs of a busy
  // file.
  run.combineOutput = true;
  auto result = process::run(ctx, options, run);
  script.reset();
  if (!result) {
    out.error = result.error();
    return out;
  }
  // Stored before the checks below, so an interrupted or killed installer still returns what it
  // printed.
  out.result.output = result->out;
  if (result->interrupted) {
    out.error = ctx.err() ? ctx.err() : result->exit.error();
    return out;
  }
  if (result->termSignal != 0) {
    out.error = result->exit.error();
    return out;
  }
  out.result.exitCode = result->exitCode;
  return out;
}

// A link that cannot be read is an error, which the caller watch takes as the process being gone.
// A " (deleted)" mark stays in the returned path, and the lifecycle code strips it when comparing.
Result<std::string> RealDeps::processExecutable(const Context& ctx, long long pid) {
  if (pid <= 0) return fail("process id must be positive");
  if (ctx.done()) return fail(ctx.err());
  const std::string link = fmt::format("/proc/{}/exe", pid);
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return fail(fmt::format("readlink {}: {}", link, ec.message()));
  const std::string path = text::trimSpace(target.string());
  if (path.empty()) return fail("process path is empty");
  return path;
}

std::chrono::system_clock::time_point RealDeps::now() {
  return std::chrono::system_clock::now();
}

}  // namespace qm::updater
