// The wire contract of the tunnel service's pipe: length-prefixed frames of
// JSON, request/response/event envelopes, the version handshake, the method
// table with parameters, deadlines and authorisation names, and the rule
// that turns a failure into a wire error code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error/error.hpp"

namespace qm::host {

inline constexpr std::uint32_t kMaxFrameSize = 4194304;
inline constexpr std::string_view kContractID = "quellmark.tunnel.v1";
inline constexpr std::int64_t kContractMajor = 1;
inline constexpr std::int64_t kServiceVersion = 1;
inline constexpr std::int64_t kMinCompatibleClientVersion = 1;
inline constexpr std::int64_t kMaxCompatibleClientVersion = 2;
// The most JSON values one request may hold, far above what any method
// needs (a connect's site rules come to a few thousand). A frame with more
// is malformed.
inline constexpr std::size_t kMaxRequestValues = 16384;
// Frames larger than this are decoded one at a time across the service.
inline constexpr std::size_t kLargeDecodeBytes = 65536;

// ---- frames -----------------------------------------------------------------------------

// Reads up to n bytes into p, at least one; fails at end of stream.
using ReadSome = std::function<Result<std::size_t>(std::span<char>)>;
// Writes all bytes.
using WriteAll = std::function<qm::Status(std::string_view)>;

// Refuses a payload above kMaxFrameSize ("frame exceeds max size: %d");
// otherwise the 4-byte big-endian header in one write and a non-empty
// payload in a second.
qm::Status writeFrame(const WriteAll& out, std::string_view payload);
// Reads the 4-byte header, refuses a length above `limit` ("frame size %d
// exceeds limit %d") without reading on, then reads the payload. End of
// stream before the first byte is the reader's error; end of stream inside
// the frame is "unexpected EOF".
Result<std::string> readFrame(const ReadSome& in, std::uint32_t limit);

// ---- envelopes --------------------------------------------------------------------------

struct RequestEnvelope {
  std::string id;
  std::string method;
  // The raw JSON text of `params`, as sent ("null" included); none when absent.
  std::optional<std::string> params;
};

struct RPCError {
  std::string code;
  std::string message;

  bool operator==(const RPCError&) const = default;
};

struct ResponseEnvelope {
  std::string id;
  // Encoded JSON of the method's result; left out when empty.
  std::string result;
  std::optional<RPCError> error;
};

// Trims white space, then: "empty request payload", "request payload must be
// a JSON object", or the decoder's own text ("invalid JSON: more than 16384
// values" for a request of too many values). Every decoder of this file
// keeps to kMaxRequestValues and kLargeDecodeBytes.
Result<RequestEnvelope> decodeRequestFrame(std::string_view payload);
// Leniently, the first frame's id for the identity refusal: the string `id`
// of an object, else empty.
std::string requestIDForRefusal(std::string_view payload);

// JSON text of the envelopes. An error response carries exactly `error`; a
// success carries `result` when it is not empty.
std::string encodeResponse(const ResponseEnvelope& response);
std::string encodeEvent(std::string_view type, const nlohmann::ordered_json& payload);
// Compact JSON with "<", ">" and "&" escaped and invalid UTF-8 replaced.
std::string encodeJSON(const nlohmann::ordered_json& value);

// A method result as JSON text; fails only when the value cannot be encoded.
Result<std::string> marshalResult(const nlohmann::ordered_json& value);
// The response to a successful method. A result that failed to encode is
// answered as an error ("internal_error" / "marshal result failed"), never as
// a success whose result is an error object.
ResponseEnvelope resultResponse(std::string id, const Result<std::string>& encoded);
ResponseEnvelope errorResponse(std::string id, std::string code, std::string message);

// ---- handshake and parameters -----------------------------------------------------------

struct HandshakeParams {
  std::int64_t contract_major = 0;
  std::int64_t client_version = 0;
};
struct ConnectParams {
  std::string runtime_bundle_json;
  // The raw text of `local_site_rules`; none when absent.
  std::optional<std::string> local_site_rules;
};
struct KillSwitchParams {
  std::optional<bool> enabled;
};
struct PauseParams {
  std::int64_t duration_minutes = 0;
  std::string reason_code;
  std::string host;
};

// Decoders of `params` (none: the member was absent). Members match names
// without regard to case; unknown members are ignored except by the pause
// parameters. Failures carry the decoder's text.
Result<HandshakeParams> decodeHandshakeParams(const std::optional<std::string>& raw);
Result<ConnectParams> decodeConnectParams(const std::optional<std::string>& raw);
Result<KillSwitchParams> decodeKillSwitchParams(const std::optional<std::string>& raw);
// Exactly one value, no unlisted member; null gives empty parameters.
Result<PauseParams> decodePauseParams(const std::optional<std::string>& raw);
// True for absent, blank, null or an object without members.
bool diagnosticsParamsAcceptable(const std::optional<std::string>& raw);

nlohmann::ordered_json handshakeResultJson();
// The handshake rules; none when the handshake succeeds.
std::optional<RPCError> checkHandshake(const std::optional<std::string>& raw);

// ---- method table -----------------------------------------------------------------------

struct MethodSpec {
  std::string_view name;
  std::string_view authorization;  // empty for "handshake"
  // Zero: the operation runs under the server's run context alone.
  std::chrono::milliseconds deadline{0};
};

// The method table, in its order.
const std::vector<MethodSpec>& methodTable();
// Exact, case-sensitive lookup.
const MethodSpec* findMethod(std::string_view method);

// ---- failures ---------------------------------------------------------------------------

// The 25 classified codes, in search order.
const std::vector<std::string_view>& classifiedErrorCodes();
// The coordinator's own code when the failure carries one, else the first
// classified code that begins the text, else "handshake_timeout" for an
// expired deadline, else the fallback.
std::string classifyError(const qm::Error& failure, std::string_view fallback);

}  // namespace qm::host
