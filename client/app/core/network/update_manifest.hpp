// The client update manifest: the current and oldest supported versions for
// a platform and channel, blocked versions, the rollout, and where the new
// artifact is and how to verify it. Unlike other replies its keys are lower
// camel case and name the fields directly.
//
// Readers raise FormatException (TypeMismatchError for a typed boolean of
// another kind); writers produce what their readers accept again with the
// same values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>

namespace qm::client::network {

struct ClientUpdateArtifactMetadata {
  std::optional<QString> architecture;
  std::optional<QString> fileName;
  std::optional<std::int64_t> sizeBytes;
  std::optional<QString> packageName;
  std::optional<std::int64_t> versionCode;

  static ClientUpdateArtifactMetadata fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  bool operator==(const ClientUpdateArtifactMetadata&) const = default;
};

struct ClientUpdateSparkleExtractionProof {
  QString path;
  QString sha256;
  std::int64_t sizeBytes = 0;
  QString extractedMarker;

  static ClientUpdateSparkleExtractionProof fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  bool operator==(const ClientUpdateSparkleExtractionProof&) const = default;
};

// The desktop updater's feed entry, signed with Ed25519.
struct ClientUpdateAppcastResponse {
  QString url;
  QString sha256;
  QString shortVersion;
  QString enclosureUrl;
  QString enclosureSha256;
  std::int64_t enclosureSizeBytes = 0;
  QString sparkleEdSignature;  // base64 text of 64 bytes, kept as sent (trimmed)
  QString sparklePublicEdKey;  // base64 text of 32 bytes, kept as sent (trimmed)
  bool verifyBeforeExtraction = true;
  std::optional<QString> sparkleVersion;
  std::optional<QString> sparkleShortVersion;
  ClientUpdateSparkleExtractionProof extractionProof;

  static ClientUpdateAppcastResponse fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  bool operator==(const ClientUpdateAppcastResponse&) const = default;
};

struct ClientUpdateManifestResponse {
  QString schema;
  QString platform;
  QString channel;
  QString latestVersion;
  QString minSupportedVersion;
  QStringList blockedVersions;
  bool forceUpdate = false;
  std::optional<QString> downloadUrl;
  std::optional<QString> downloadHost;
  std::optional<QString> sha256;
  std::optional<QString> expectedPublisher;
  std::optional<QString> artifactKind;
  std::optional<std::int64_t> artifactSizeBytes;
  std::optional<ClientUpdateArtifactMetadata> artifactMetadata;
  std::optional<QString> installMode;
  std::optional<ClientUpdateAppcastResponse> appcast;
  std::optional<QString> signingCertSha256;
  std::optional<std::int64_t> versionCode;
  std::optional<QString> releaseNotesUrl;
  std::int64_t rolloutPercent = 0;

  static ClientUpdateManifestResponse fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  bool operator==(const ClientUpdateManifestResponse&) const = default;
};

// The manifest's own readers; each key is also its messages' first word.
std::optional<QString> readOptionalManifestHost(const nlohmann::ordered_json& json);
std::optional<QString> readOptionalManifestSha256(const nlohmann::ordered_json& json,
                                                  std::string_view key);
QString readRequiredManifestSha256(const nlohmann::ordered_json& json, std::string_view key);
std::optional<QString> readOptionalManifestProof(const nlohmann::ordered_json& json,
                                                 std::string_view key);
std::optional<QString> readOptionalManifestToken(const nlohmann::ordered_json& json,
                                                 std::string_view key);
QString readRequiredManifestUrl(const nlohmann::ordered_json& json, std::string_view key);
// Strict standard base64 with padding that decodes to exactly length bytes;
// the text is kept.
QString readRequiredBase64Bytes(const nlohmann::ordered_json& json, std::string_view key,
                                int length);
std::optional<ClientUpdateArtifactMetadata> readOptionalUpdateArtifactMetadata(
    const nlohmann::ordered_json& json);
std::optional<QString> readOptionalArtifactFileName(const nlohmann::ordered_json& json);
std::optional<QString> readOptionalAndroidPackageName(const nlohmann::ordered_json& json);

}  // namespace qm::client::network
