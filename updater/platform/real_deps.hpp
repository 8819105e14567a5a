// The updater's side effects on this platform. Windows facilities are
// stood in for (see docs/platform.md): the signature is a block appended to
// the artifact and checked here against the build's trusted keys, installers
// are the msiexec.exe and powershell.exe found first on the search path,
// and a process's executable is read from /proc.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "updater/deps.hpp"
#include "updater/download.hpp"

namespace qm::updater {

// The appended signature block: artifact bytes, then the signer subject
// (UTF-8), the signer's Ed25519 public key (32 bytes), the signature over
// SHA-256(artifact bytes) followed by the subject (64 bytes), the subject's
// length (4 bytes, little-endian) and the magic.
inline constexpr std::string_view kSignatureMagic = "QMAUTHv1";

// Statuses as the system names them. Everything is read through the
// artifact's one descriptor; hashing the signed part observes ctx.
SignatureResult readArtifactSignature(const Context& ctx, const ArtifactFile& artifact,
                                      const std::vector<std::string>& trustedKeys,
                                      Error* readError = nullptr);
// The check of VerifySignature: status, subject, and the error for anything
// but a valid signature of the expected publisher.
SignatureOutcome checkArtifactSignature(const Context& ctx, const ArtifactFile& artifact,
                                        const std::vector<std::string>& trustedKeys,
                                        const std::string& expectedPublisher);
// The block to append to an artifact of these contents' digest.
Result<std::string> signatureBlock(std::string_view artifactSha256, std::string_view subject,
                                   std::string_view privateSeed);
// The build's trusted keys (raw 32-byte keys).
std::vector<std::string> builtInSigningKeys();

// The PowerShell script that installs an app package or a feed; the path
// goes in as a single-quoted literal. It is written beside the artifact, in
// the run's private folder.
std::string addAppxPackageScript(const std::string& path, const std::string& sourceType);

class RealDeps : public Deps {
 public:
  explicit RealDeps(DownloadSettings download = {},
                    std::vector<std::string> trustedKeys = builtInSigningKeys());
  Result<std::string> download(const Context& ctx, const std::string& source,
                               const std::string& sourceType) override;
  SignatureOutcome verifySignature(const Context& ctx, const ArtifactFile& artifact,
                                   const std::string& expectedPublisher) override;
  InstallOutcome install(const Context& ctx, const std::string& path, const std::string& sourceType,
                         bool interactive) override;
  Result<std::string> processExecutable(const Context& ctx, long long pid) override;
  std::chrono::system_clock::time_point now() override;

 private:
  DownloadSettings download_;
  std::vector<std::string> trustedKeys_;
};

}  // namespace qm::updater
