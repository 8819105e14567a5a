// The three failures particular to the control-plane client.
//
// A refused backend call keeps its HTTP status and whole body; the getters
// find the backend's machine code and human message in the body on each
// call, accept every error shape the backend uses, and never throw. A body
// that is empty, not JSON, not an object or has a blank key simply has no
// code and no message.
#pragma once

#include <optional>

#include <QString>
#include <nlohmann/json_fwd.hpp>

#include "client/core/client_error.hpp"

namespace qm::client::network {

class ControlPlaneException : public ClientException {
 public:
  ControlPlaneException(int statusCode, QString body);

  int statusCode() const noexcept { return statusCode_; }
  const QString& body() const noexcept { return body_; }

  // "ControlPlaneException(<status>)"; the body is never part of it.
  QString toString() const;
  QString typeName() const override;

  // The body as a JSON object with checked keys, or none.
  std::optional<nlohmann::ordered_json> jsonBody() const noexcept;
  // The backend's machine code (^[A-Z][A-Z0-9_]+$), or none.
  std::optional<QString> apiErrorCode() const noexcept;
  // The backend's human message, or none.
  std::optional<QString> apiMessage() const noexcept;
  // True for the three codes that mean the backend is still allocating this
  // device's runtime slot.
  bool isRuntimeDeviceAllocationPending() const noexcept;

 private:
  int statusCode_;
  QString body_;
};

// The refusal the client makes itself when the access token lacks a scope a
// call needs: 403 with {"code":"VPN_SCOPE_DENIED","error":"vpn_scope_denied"}.
const ControlPlaneException& vpnScopeDenied();

// The refusal the client makes itself when the runtime bundle reply stayed
// malformed: 502 with {"code":"MALFORMED_RESPONSE","error":"MALFORMED_RESPONSE",
// "message":<the last format error's text>}.
ControlPlaneException malformedResponse(const QString& lastFormatMessage);

// A reply body over the 1,048,576-byte limit.
class ControlPlaneResponseTooLargeException : public ClientException {
 public:
  ControlPlaneResponseTooLargeException();
  QString toString() const;
  QString typeName() const override;
};

// A session refresh that may have reached the backend without a usable
// answer: whether the refresh token was consumed is unknown.
class RefreshOutcomeUnknownException : public ClientException {
 public:
  RefreshOutcomeUnknownException();
  QString toString() const;
  QString typeName() const override;
};

}  // namespace qm::client::network
