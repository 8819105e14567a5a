#pragma once
// The update verdict: one manifest and the running client's version give
// allowed, available or required. Pure; every doubt about the manifest
// answers required (the policy fails closed). The version parser and
// ordering here serve the whole update integration.

#include <QString>

#include <compare>
#include <cstdint>
#include <optional>

namespace qm::client::network {
struct ClientUpdateManifestResponse;
}

namespace qm::client::vpn {

enum class UpdatePolicyDecisionKind { allowed, available, required };

struct UpdateEnforcementDecision {
  UpdatePolicyDecisionKind kind = UpdatePolicyDecisionKind::allowed;
  // Russian only; present for required and available.
  std::optional<QString> message{};
  // The manifest's newest version as it spells it; only for available.
  std::optional<QString> latestVersion{};
  bool operator==(const UpdateEnforcementDecision&) const = default;
};

// A version by Semantic Versioning 2.0.0. Build metadata is read and dropped.
class SemVer {
 public:
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::optional<QString> prerelease{};

  // Trimmed, then the whole grammar; each number must fit a signed 64-bit
  // integer.
  static std::optional<SemVer> tryParse(const QString& text);
  // Negative, 0 or positive by precedence.
  int compareTo(const SemVer& other) const;
  bool operator==(const SemVer&) const = default;
  std::size_t hash() const noexcept;
};

// The verdict for the requested channel and platform; `clientVersion` is the
// running build's own version.
UpdateEnforcementDecision evaluateUpdateEnforcement(
    const QString& channel, const QString& platform,
    const network::ClientUpdateManifestResponse& manifest, const QString& clientVersion);
// The same with this build's version.
UpdateEnforcementDecision evaluateUpdateEnforcement(
    const QString& channel, const QString& platform,
    const network::ClientUpdateManifestResponse& manifest);

// One blocked-version entry against the client's version: true (matches),
// false (does not) or none (the entry is malformed).
std::optional<bool> matchesBlockedVersion(const QString& entry, const SemVer& client);

// This build's version string.
QString clientBuildVersion();

}  // namespace qm::client::vpn
