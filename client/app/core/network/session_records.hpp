// The records of sign-in, session refresh and diagnostics replies: the
// session every sign-in and refresh yields (with its token lifetime rules),
// the scopes an access token carries, the refresh recovery proof, the masked
// identifier of sign-in log lines, the remote observability event and the
// support packet receipts.
//
// Readers raise FormatException at the first violation and never return a
// partial record. The observability and receipt readers compare texts
// exactly, without trimming or case folding.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>

#include "client/core/iso8601.hpp"

namespace qm::client::network {

// The scopes of an access token. A token of three parts joined by "." has a
// base64url JSON object in the middle whose `scp` (else `scopes`) lists them.
// None when the token is not of that form or claims no scopes; the empty list
// when it claims scopes that cannot be read (bad base64, UTF-8 or JSON, or
// not a list of texts), so it counts as having none.
std::optional<QStringList> clientScopesFromAccessToken(const QString& accessToken);

// A JSON array of texts, in order; anything else fails "client scopes must be
// a string list".
QStringList parseClientScopes(const nlohmann::ordered_json& value);

// The `expires_in` rule: a finite number greater than 0, at most 86400 and
// without fraction (3600.0 counts as 3600); else "expires_in must be a
// positive integer <= 86400".
std::int64_t readPositiveTtlSeconds(const nlohmann::ordered_json& reply);

// The session of a sign-in or refresh reply, read against the UTC time the
// reply arrived.
struct ClientAuthSession {
  QString accessToken;
  QString refreshToken;
  UtcMicros accessExpiresAt{};
  UtcMicros refreshExpiresAt{};
  QString sessionId;
  QString clientDeviceId;
  // The reply's `scopes`, else those of the access token; none when neither
  // says anything.
  std::optional<QStringList> scopes;

  static ClientAuthSession fromJson(const nlohmann::ordered_json& reply, UtcMicros issuedAt);
  bool operator==(const ClientAuthSession&) const = default;
};

// The refresh recovery proof sent with a refresh.
struct ClientRefreshRecovery {
  QString challenge;
  QString sessionId;
  QString clientDeviceId;
  std::optional<QString> codeVerifier;  // set when the proof is sent again

  // `challenge`, `session_id`, `client_device_id`, then `code_verifier` when set.
  nlohmann::ordered_json toJson() const;
};

// "<present:N>" with N the trimmed length, or "<empty>" for none and blanks.
QString redactedIdentifier(const std::optional<QString>& text);

enum class ClientObservabilityEventKind { appError, connectionFailure, connectionRecovery };

enum class ClientObservabilityPhase {
  idle,
  permissionRequired,
  resolvingRuntimeBundle,
  installingProfile,
  startingHost,
  armingKillSwitch,
  handshaking,
  connected,
  degraded,
  reconnecting,
  disconnecting,
  blocked,
  error
};

enum class ClientObservabilityFailureClass {
  none,
  unhandledFrameworkError,
  unhandledPlatformError,
  permissionDenied,
  authenticationRequired,
  runtimeBundleInvalid,
  tunnelStartFailed,
  connectionTimeout,
  networkUnreachable,
  connectivityProbeFailed,
  dnsLeakDetected,
  nativeHostError,
  unknown
};

// Wire names ("app_error", "resolving_runtime_bundle", ...).
const char* wireName(ClientObservabilityEventKind v);
const char* wireName(ClientObservabilityPhase v);
const char* wireName(ClientObservabilityFailureClass v);
// Text forms: the enumeration's name, a dot and the value's name.
QString toString(ClientObservabilityEventKind v);
QString toString(ClientObservabilityPhase v);
QString toString(ClientObservabilityFailureClass v);

// One remote observability event (format quellmark.client-observability-event.v1).
struct ClientObservabilityEvent {
  static constexpr const char* kFormat = "quellmark.client-observability-event.v1";

  QString eventId;  // 32 lower-case hexadecimal digits
  ClientObservabilityEventKind eventKind = ClientObservabilityEventKind::appError;
  UtcMicros occurredAt{};
  ClientObservabilityPhase phase = ClientObservabilityPhase::idle;
  ClientObservabilityFailureClass failureClass = ClientObservabilityFailureClass::none;

  static ClientObservabilityEvent fromJson(const nlohmann::ordered_json& json);
  // `format`, `event_id`, `event_kind`, `occurred_at`, `phase`, `failure_class`.
  nlohmann::ordered_json toJson() const;
  bool operator==(const ClientObservabilityEvent&) const = default;
};

// A support packet identifier: a string of ^[A-Za-z0-9_-]{1,128}$; else
// "Client diagnostics <name> is invalid".
QString validatedClientDiagnosticsId(const nlohmann::ordered_json* value, const QString& name);

// The receipt of a support packet upload.
struct ClientDiagnosticsUploadReceipt {
  static constexpr const char* kFormat = "quellmark.client-diagnostics-upload-receipt.v1";

  QString attachmentId;
  QString ticketId;
  int retentionDays = 0;
  bool deleteSupported = false;
  std::optional<QString> supportTag;

  static ClientDiagnosticsUploadReceipt fromJson(const nlohmann::ordered_json& json);
  bool operator==(const ClientDiagnosticsUploadReceipt&) const = default;
};

// The receipt of a support packet delete.
struct ClientDiagnosticsDeleteReceipt {
  static constexpr const char* kFormat = "quellmark.client-diagnostics-delete-receipt.v1";

  QString attachmentId;

  static ClientDiagnosticsDeleteReceipt fromJson(const nlohmann::ordered_json& json);
  bool operator==(const ClientDiagnosticsDeleteReceipt&) const = default;
};

}  // namespace qm::client::network
