/*
 * Turns a refused backend call into an exception whose body is parsed only when asked. Both
 * lookups, for the code and for the message, start from the same checked JSON object and then walk
 * the places where the value may sit, moving on when one doesn't fit. The pending check builds on
 * the code lookup. The two factories write bodies in that same JSON shape, so refusals made by the
 * client read like those from the backend.
 */
#include "client/app/core/network/control_plane_exception.hpp"

#include <array>

#include <QStringList>

#include <nlohmann/json.hpp>

#include "client/app/core/network/json_reading.hpp"
#include "client/core/errors.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::network {

namespace {

QString statusText(int statusCode) {
  return QStringLiteral("ControlPlaneException(") + QString::number(statusCode) +
         QStringLiteral(")");
}

// ^[A-Z][A-Z0-9_]+$: at least two characters.
bool isMachineCode(const std::string& s) {
  // The size test comes first, so s[0] is read only when it exists. "E1" passes; "E", "1E" and
  // "Not found" do not.
  if (s.size() < 2 || !(s[0] >= 'A' && s[0] <= 'Z')) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::optional<QString> stableMachineCode(const Json* v) {
  // A missing member arrives here as a null pointer. The type check must also precede get_ref,
  // which throws when the value is not a string.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (!isMachineCode(s)) return std::nullopt;
  return qs(s);
}

std::optional<QString> stringOf(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return qs(v->get_ref<const std::string&>());
}

}  // namespace

ControlPlaneException::ControlPlaneException(int statusCode, QString body)
    : ClientException(statusText(statusCode)), statusCode_(statusCode), body_(std::move(body)) {}

QString ControlPlaneException::toString() const {
  return statusText(statusCode_);
}

QString ControlPlaneException::typeName() const {
  return QStringLiteral("ControlPlaneException");
}

std::optional<Json> ControlPlaneException::jsonBody() const noexcept {
  try {
    // With exceptions off, a parse failure yields a discarded value. That value is not an object,
    // so the next line turns it into no body.
    Json decoded = Json::parse(body_.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (!decoded.is_object()) return std::nullopt;
    // Called only for its key check: the result is dropped, and a throw leads to the catch below.
    readObjectMap(decoded, QStringLiteral("control-plane error"));
    return decoded;
  } catch (...) {
    // A blank key (format error) or an allocation failure: no body.
    return std::nullopt;
  }
}

// A candidate of the wrong type or shape does not end the search. With
// {"code":"failed","message":{"error":"SLOT_BUSY"}} the lowercase code is passed over and
// SLOT_BUSY is returned. The catch keeps an exception from leaving a noexcept function, which
// would terminate the program.
std::optional<QString> ControlPlaneException::apiErrorCode() const noexcept {
  try {
    const auto body = jsonBody();
    if (!body) return std::nullopt;
    if (auto code = stableMachineCode(member(*body, "code"))) return code;
    if (const Json* message = member(*body, "message")) {
      if (message->is_object()) {
        if (auto code = stableMachineCode(member(*message, "error"))) return code;
      }
      if (auto code = stableMachineCode(message)) return code;
      if (message->is_array()) {
        for (const Json& item : *message) {
          if (auto code = stableMachineCode(&item)) return code;
        }
      }
    }
    return stableMachineCode(member(*body, "error"));
  } catch (...) {
    return std::nullopt;
  }
}

// Takes any string, not just machine codes, and prefers "message" to "error". An empty string
// "message" still counts as found.
std::optional<QString> ControlPlaneException::apiMessage() const noexcept {
  try {
    const auto body = jsonBody();
    if (!body) return std::nullopt;
    if (const Json* message = member(*body, "message")) {
      if (auto text = stringOf(message)) return text;
      if (message->is_array()) {
        QStringList parts;
        for (const Json& item : *message) {
          // Items that are not strings are skipped: ["a", 1, "b"] gives "a" and "b" on two lines.
          // An array without strings falls through to "error".
          if (item.is_string()) parts.push_back(qs(item.get_ref<const std::string&>()));
        }
        if (!parts.isEmpty()) return parts.join(QLatin1Char('\n'));
      }
      if (message->is_object()) {
        if (auto text = stringOf(member(*message, "error"))) return text;
      }
    }
    return stringOf(member(*body, "error"));
  } catch (...) {
    return std::nullopt;
  }
}

bool ControlPlaneException::isRuntimeDeviceAllocationPending() const noexcept {
  static constexpr std::array<const char*, 3> kPending = {
      "RUNTIME_DEVICE_ALLOCATION_CLEANUP_PENDING",
      "RUNTIME_DEVICE_RECONCILIATION_PENDING",
      "RUNTIME_DEVICE_ALLOCATION_CONFIRMATION_UNAVAILABLE",
  };
  const auto code = apiErrorCode();
  if (!code) return false;
  for (const char* pending : kPending) {
    // The match is exact and case-sensitive, and the HTTP status plays no part in it.
    if (*code == QLatin1String(pending)) return true;
  }
  return false;
}

const ControlPlaneException& vpnScopeDenied() {
  // Built on the first call and shared by later ones, hence the const reference.
  static const ControlPlaneException kDenied(
      403, QStringLiteral(R"({"code":"VPN_SCOPE_DENIED","error":"vpn_scope_denied"})"));
  return kDenied;
}

ControlPlaneException malformedResponse(const QString& lastFormatMessage) {
  Json body = Json::object();
  // "code" is looked up before "message", so apiErrorCode returns MALFORMED_RESPONSE whatever the
  // format text looks like, while apiMessage returns that text.
  body["code"] = "MALFORMED_RESPONSE";
  body["error"] = "MALFORMED_RESPONSE";
  body["message"] = utf8(lastFormatMessage);
  // Compact, keys in insertion order; invalid text cannot occur in a QString
  // converted to UTF-8, so the default strict handler never throws here.
  return ControlPlaneException(502, qs(body.dump()));
}

ControlPlaneResponseTooLargeException::ControlPlaneResponseTooLargeException()
    : ClientException(QStringLiteral("ControlPlaneResponseTooLargeException")) {}

QString ControlPlaneResponseTooLargeException::toString() const {
  return QStringLiteral("ControlPlaneResponseTooLargeException");
}

QString ControlPlaneResponseTooLargeException::typeName() const {
  return QStringLiteral("ControlPlaneResponseTooLargeException");
}

RefreshOutcomeUnknownException::RefreshOutcomeUnknownException()
    : ClientException(QStringLiteral("RefreshOutcomeUnknownException")) {}

QString RefreshOutcomeUnknownException::toString() const {
  return QStringLiteral("RefreshOutcomeUnknownException");
}

QString RefreshOutcomeUnknownException::typeName() const {
  return QStringLiteral("RefreshOutcomeUnknownException");
}

}  // namespace qm::client::network
