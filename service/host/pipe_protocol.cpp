/*
 * Carries the pipe's wire format from bytes to typed parameters and back. readFrame strips the
 * length header, decodeRequestFrame yields a request whose params stay raw text, and a decoder for
 * the method binds that text later. Replies go the other way, through marshalResult,
 * resultResponse or errorResponse, encodeResponse and writeFrame. Large texts share one
 * process-wide mutex that is held as long as the decoded document lives, so a thread must drop one
 * large document before it decodes another, or it blocks on itself.
 */
#include "service/host/pipe_protocol.hpp"

#include <algorithm>

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "common/context/context.hpp"
#include "common/json/bind.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "service/host/json_escape.hpp"

namespace qm::host {

using nlohmann::ordered_json;

// ---- frames -----------------------------------------------------------------------------

qm::Status writeFrame(const WriteAll& out, std::string_view payload) {
  // An oversized payload is refused before the header goes out, so the stream stays at a frame
  // boundary and can carry another frame.
  if (payload.size() > kMaxFrameSize) {
    return fail(fmt::format("frame exceeds max size: {}", payload.size()));
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The length is big-endian: 258 bytes give 00 00 01 02.
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  // Header and payload are two calls, so a caller with several threads must keep other writers out
  // for the whole frame. An empty payload is sent as the header alone.
  if (auto s = out(std::string_view(header, 4)); !s) return s;
  if (!payload.empty()) return out(payload);
  return {};
}

namespace {

// Fills buf whole; end of stream after some bytes is "unexpected EOF".
qm::Status readFull(const ReadSome& in, std::span<char> buf) {
  // A read may return fewer bytes than asked for, so done tracks the fill. "EOF" with nothing read
  // marks an end between frames; after the first byte it becomes "unexpected EOF". readFrame
  // relies on the difference.
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = in(buf.subspan(done));
    if (!n) {
      if (done > 0 && n.error().text() == "EOF") return fail("unexpected EOF");
      return fail(n.error());
    }
    // A read of zero bytes also counts as the end of the stream; without this the loop would keep
    // asking.
    if (*n == 0) return fail(done > 0 ? "unexpected EOF" : "EOF");
    done += *n;
  }
  return {};
}

}  // namespace

Result<std::string> readFrame(const ReadSome& in, std::uint32_t limit) {
  std::array<char, 4> header{};
  if (auto s = readFull(in, header); !s) return fail(s.error());
  // The casts through unsigned char stop a byte such as 0x80 from being sign-extended over the
  // higher bits.
  const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                          (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                          (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                          std::uint32_t{static_cast<unsigned char>(header[3])};
  // Checked before any payload byte is read. After this refusal the payload is still in the
  // stream, so a further read would not start at a frame header.
  if (n > limit) return fail(fmt::format("frame size {} exceeds limit {}", n, limit));
  // The buffer grows with the bytes that really arrive, never with what the
  // header announces: an announced 4 MiB costs nothing until it is sent.
  constexpr std::size_t kChunk = 65536;
  std::string payload;
  while (payload.size() < n) {
    const std::size_t have = payload.size();
    // For n = 150000 the steps are 65536, 65536 and 18928 bytes. For n = 0 the loop is skipped and
    // the result is an empty text.
    const std::size_t want = std::min<std::size_t>(kChunk, n - have);
    payload.resize(have + want);
    if (auto s = readFull(in, std::span<char>(payload.data() + have, want)); !s) {
      // The header promised more: any end of stream now is unexpected.
      return fail(s.error().text() == "EOF" ? qm::Error("unexpected EOF") : s.error());
    }
  }
  return payload;
}

// ---- decoding helpers --------------------------------------------------------------------

namespace {

const json::BindOptions kLenient{
    .refuseUnknown = false, .refuseDuplicates = false, .foldCase = true, .nullIsAbsent = true};
// Differs from kLenient only in refusing unknown members; decodePauseParams is the one decoder
// here that binds with it.
const json::BindOptions kStrict{
    .refuseUnknown = true, .refuseDuplicates = false, .foldCase = true, .nullIsAbsent = true};

std::string bindFailureText(const json::BindFailure& f, std::string_view record) {
  switch (f.kind) {
    case json::BindFailure::Kind::NotObject:
      return fmt::format("{} must be a JSON object", record);
    case json::BindFailure::Kind::UnknownMember:
      return fmt::format("{}: unknown member {}", record, text::quote(f.name));
    case json::BindFailure::Kind::DuplicateMember:
      return fmt::format("{}: duplicate member {}", record, text::quote(f.name));
    case json::BindFailure::Kind::NullValue:
      return fmt::format("{}: member {} is null", record, text::quote(f.path));
    // Leaves the switch for the return below, so each path has a text. With no default case, a
    // compiler that warns about unhandled enumerators points at a newly added kind.
    case json::BindFailure::Kind::WrongType:
      break;
  }
  return fmt::format("{}: member {} has the wrong type", record, text::quote(f.path));
}

// A decoded document with its turn at the large-frame decode, which it
// holds while it lives: a document costs memory until it is dropped, not
// only while it is parsed.
struct BoundedDocument {
  // Declared before doc on purpose: members are destroyed in reverse order, so the document's
  // memory is freed before the turn passes to the next large text. Swapping the two would let that
  // decode start while this document still exists.
  std::unique_lock<std::mutex> turn;
  json::Document doc;

  const json::Value& root() const { return doc.root(); }
};

std::mutex& largeDecodeTurn() {
  static std::mutex mu;
  return mu;
}

// The turn at the large-frame decode for a text of `size` bytes; none for
// a small one.
std::unique_lock<std::mutex> turnFor(std::size_t size) {
  // The empty lock owns nothing, so small texts decode in parallel. A text of exactly
  // kLargeDecodeBytes still counts as small.
  if (size <= kLargeDecodeBytes) return {};
  // Blocks until the turn is free. The mutex is not recursive, so the caller must not already hold
  // a large document.
  return std::unique_lock(largeDecodeTurn());
}

// Every JSON text that comes off the pipe is decoded here: with at most
// kMaxRequestValues values, and, above kLargeDecodeBytes, one text at a
// time across the service. A 4 MiB frame of tiny values would otherwise
// cost about 70 times its size before its caller is even checked. `turn`
// is taken before any copy of the text is made, so a text that waits for
// it costs no more than the frame it came in.
Result<BoundedDocument> decodeBounded(std::unique_lock<std::mutex> turn, std::string text) {
  BoundedDocument out;
  // If the parse fails, out is destroyed on return and the turn passes on.
  out.turn = std::move(turn);
  auto doc = json::parse(std::move(text), {.maxValues = kMaxRequestValues});
  if (!doc) return fail(doc.error());
  out.doc = std::move(*doc);
  return out;
}

Result<BoundedDocument> decodeBounded(std::string_view text) {
  auto turn = turnFor(text.size());
  return decodeBounded(std::move(turn), std::string(text));
}

// The raw text of a params member parsed as one JSON value; absent params
// read as an empty text, which is not JSON.
Result<BoundedDocument> parseParams(const std::optional<std::string>& raw) {
  return decodeBounded(raw ? std::string_view(*raw) : std::string_view());
}

}  // namespace

Result<RequestEnvelope> decodeRequestFrame(std::string_view payload) {
  // Measured on the untrimmed payload, because trimming already makes a copy. A small request
  // padded with blanks beyond the limit therefore waits for the turn too.
  auto turn = turnFor(payload.size());
  std::string trimmed = text::trimSpace(payload);
  // These two checks give the client a plain reason before any parsing is done; an array or a bare
  // string is refused by its first character.
  if (trimmed.empty()) return fail("empty request payload");
  if (trimmed.front() != '{') return fail("request payload must be a JSON object");
  auto doc = decodeBounded(std::move(turn), std::move(trimmed));
  if (!doc) return fail(doc.error());
  json::ObjectReader r(doc->root(), kLenient, {"id", "method", "params"});
  RequestEnvelope req;
  req.id = r.text("id");
  req.method = r.text("method");
  // Copied as raw text, since the document ends with this function. That also frees the turn,
  // which the decoder of the params may need to take again.
  if (auto p = r.raw("params")) req.params = std::string(*p);
  // One check after the last read covers the binding of all members, so req must not be used
  // before it.
  if (!r.ok()) return fail(bindFailureText(*r.failure(), "request"));
  return req;
}

// Looks up the id without binding the other members, so a request refused for a method of the
// wrong type can still be answered under its own id. Text that does not parse, a root that is not
// an object and an id that is not a string all give "".
std::string requestIDForRefusal(std::string_view payload) {
  auto turn = turnFor(payload.size());
  auto doc = decodeBounded(std::move(turn), text::trimSpace(payload));
  if (!doc || !doc->root().isObject()) return "";
  const json::Value* id = doc->root().findFolded("id");
  return id && id->isString() ? id->string() : "";
}

// ---- encoding ---------------------------------------------------------------------------

std::string encodeJSON(const ordered_json& value) {
  return escapeMarkupInJSON(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

std::string encodeResponse(const ResponseEnvelope& response) {
  std::string out = "{\"id\":" + encodeJSON(response.id);
  // An error takes precedence over a result, and with neither the reply holds the id alone. The
  // result is inserted as it stands, so it must already be JSON text: id "7" with result "{}"
  // gives {"id":"7","result":{}}.
  if (response.error) {
    ordered_json err = ordered_json::object();
    err["code"] = response.error->code;
    err["message"] = response.error->message;
    out += ",\"error\":" + encodeJSON(err);
  } else if (!response.result.empty()) {
    out += ",\"result\":" + response.result;
  }
  out += "}";
  return out;
}

std::string encodeEvent(std::string_view type, const ordered_json& payload) {
  // ordered_json keeps insertion order, so type is written ahead of payload.
  ordered_json event = ordered_json::object();
  event["type"] = std::string(type);
  event["payload"] = payload;
  return encodeJSON(event);
}

Result<std::string> marshalResult(const ordered_json& value) {
  // An exception from the encoder becomes a failed Result, which resultResponse turns into an
  // error reply.
  try {
    return encodeJSON(value);
  } catch (const std::exception& e) {
    return fail(fmt::format("marshal result: {}", e.what()));
  }
}

ResponseEnvelope resultResponse(std::string id, const Result<std::string>& encoded) {
  // The encoder's own text is not sent; the client gets a fixed message.
  if (!encoded) return errorResponse(std::move(id), "internal_error", "marshal result failed");
  return ResponseEnvelope{std::move(id), *encoded, std::nullopt};
}

ResponseEnvelope errorResponse(std::string id, std::string code, std::string message) {
  // The result stays empty and error is set, which leads encodeResponse into its error branch.
  return ResponseEnvelope{std::move(id), "", RPCError{std::move(code), std::move(message)}};
}

// ---- parameters -------------------------------------------------------------------------

Result<HandshakeParams> decodeHandshakeParams(const std::optional<std::string>& raw) {
  // Absent params fail here as invalid JSON, so a handshake has to send an object.
  auto doc = parseParams(raw);
  if (!doc) return fail(doc.error());
  json::ObjectReader r(doc->root(), kLenient, {"contract_major", "client_version"});
  HandshakeParams p;
  p.contract_major = r.int64("contract_major");
  p.client_version = r.int64("client_version");
  if (!r.ok()) return fail(bindFailureText(*r.failure(), "handshake params"));
  return p;
}

Result<ConnectParams> decodeConnectParams(const std::optional<std::string>& raw) {
  auto doc = parseParams(raw);
  if (!doc) return fail(doc.error());
  json::ObjectReader r(doc->root(), kLenient, {"runtime_bundle_json", "local_site_rules"});
  ConnectParams p;
  // The bundle arrives as a JSON string and its content is not parsed here. The site rules may be
  // any JSON value and are kept as raw text.
  p.runtime_bundle_json = r.text("runtime_bundle_json");
  if (auto rules = r.raw("local_site_rules")) p.local_site_rules = std::string(*rules);
  if (!r.ok()) return fail(bindFailureText(*r.failure(), "connect params"));
  return p;
}

Result<KillSwitchParams> decodeKillSwitchParams(const std::optional<std::string>& raw) {
  auto doc = parseParams(raw);
  if (!doc) return fail(doc.error());
  json::ObjectReader r(doc->root(), kLenient, {"enabled"});
  KillSwitchParams p;
  p.enabled = r.flag("enabled");
  if (!r.ok()) return fail(bindFailureText(*r.failure(), "kill switch params"));
  return p;
}

Result<PauseParams> decodePauseParams(const std::optional<std::string>& raw) {
  // Missing or blank params get a message of their own here instead of the parser's.
  if (!raw || text::isBlank(*raw)) return fail("pause params are required");
  auto doc = decodeBounded(*raw);
  if (!doc) return fail(doc.error());
  json::ObjectReader r(doc->root(), kStrict, {"duration_minutes", "reason_code", "host"});
  PauseParams p;
  p.duration_minutes = r.int64("duration_minutes");
  p.reason_code = r.text("reason_code");
  p.host = r.text("host");
  if (!r.ok()) return fail(bindFailureText(*r.failure(), "pause params"));
  return p;
}

bool diagnosticsParamsAcceptable(const std::optional<std::string>& raw) {
  // Absent, blank, null and {} are accepted; [] and {"a":1} are not.
  if (!raw || text::isBlank(*raw)) return true;
  auto doc = decodeBounded(*raw);
  if (!doc) return false;
  const auto& root = doc->root();
  return root.isNull() || (root.isObject() && root.members().empty());
}

ordered_json handshakeResultJson() {
  ordered_json j = ordered_json::object();
  j["contract_major"] = kContractMajor;
  j["contract_id"] = std::string(kContractID);
  j["service_version"] = kServiceVersion;
  j["min_compatible_client_version"] = kMinCompatibleClientVersion;
  j["max_compatible_client_version"] = kMaxCompatibleClientVersion;
  return j;
}

// Checks run from the general to the specific and the first failure is returned: unreadable
// params, then the contract major, then the client version. No value means the handshake is
// accepted.
std::optional<RPCError> checkHandshake(const std::optional<std::string>& raw) {
  auto params = decodeHandshakeParams(raw);
  if (!params) return RPCError{"invalid_params", params.error().text()};
  if (params->contract_major != kContractMajor) {
    return RPCError{"unsupported_contract_major",
                    fmt::format("unsupported contract major {}", params->contract_major)};
  }
  // Both bounds are inclusive, so a client at either limit is accepted.
  if (params->client_version < kMinCompatibleClientVersion ||
      params->client_version > kMaxCompatibleClientVersion) {
    return RPCError{"incompatible_service_version",
                    fmt::format("client version {} is incompatible with service version {}",
                                params->client_version, kServiceVersion)};
  }
  return std::nullopt;
}

// ---- method table -----------------------------------------------------------------------

const std::vector<MethodSpec>& methodTable() {
  using std::chrono::seconds;
  static const std::vector<MethodSpec> table = {
      {"handshake", "", seconds(0)},
      {"connect", "connection.connect", seconds(45)},
      {"reconnect", "connection.connect", seconds(45)},
      {"disconnect", "connection.disconnect", seconds(12)},
      {"prepare_for_failover", "connection.disconnect", seconds(12)},
      {"get_snapshot", "state.getSnapshot", seconds(0)},
      {"get_readiness", "state.getSnapshot", seconds(0)},
      {"set_kill_switch", "settings.setKillSwitchMode", seconds(30)},
      {"connection.pause", "connection.pause", seconds(30)},
      {"connection.resume", "connection.connect", seconds(45)},
      {"request_permission", "auth.getStatus", seconds(0)},
      {"get_permission_state", "auth.getStatus", seconds(0)},
      {"get_physical_network", "state.getSnapshot", seconds(0)},
      {"export_diagnostics", "diagnostics.getUserSummary", seconds(0)},
      {"diagnostics.getUserSummary", "diagnostics.getUserSummary", seconds(0)},
      {"forget_resumable_runtime_profile", "auth.logout", seconds(30)},
      {"get_or_create_awg_client_public_key", "auth.getOrCreateAwgClientPublicKey", seconds(0)},
  };
  return table;
}

const MethodSpec* findMethod(std::string_view method) {
  // The match is exact, case included. The pointer leads into the static table, so it stays valid
  // for later use; an unknown method gives null, which the caller must check.
  for (const auto& m : methodTable()) {
    if (m.name == method) return &m;
  }
  return nullptr;
}

// ---- failures ---------------------------------------------------------------------------

const std::vector<std::string_view>& classifiedErrorCodes() {
  // classifyError takes the first code that the failure text starts with. At present no code here
  // is a prefix of another, so order has no effect; a longer code that began with a listed one
  // would have to stand before it.
  static const std::vector<std::string_view> codes = {
      "permission_denied",
      "subscription_blocked",
      "authentication_failed",
      "update_required",
      "runtime_bundle_invalid",
      "protocol_unsupported",
      "bootstrap_dns_failed",
      "host_start_failed",
      "handshake_timeout",
      "engine_crashed",
      "kill_switch_arm_failed",
      "network_unavailable",
      "network_validation_lost",
      "network_suspended",
      "network_restricted",
      "network_blocked",
      "network_changed",
      "network_dns_route_changed",
      "network_captive_portal",
      "network_monitor_unavailable",
      "dns_mismatch",
      "route_mismatch",
      "os_profile_rejected",
      "disconnect_failed",
      "no_active_session",
  };
  return codes;
}

std::string classifyError(const qm::Error& failure, std::string_view fallback) {
  // A failure the coordinator classified itself carries its code, also
  // when it is wrapped.
  if (std::string code = firstCode(failure); !code.empty()) return code;
  // "dns_mismatch: no answer" yields "dns_mismatch". The code must open the text, so "start:
  // dns_mismatch" is not recognised and goes on to the checks below.
  for (std::string_view code : classifiedErrorCodes()) {
    if (failure.text().starts_with(code)) return std::string(code);
  }
  // Tested after the codes, so a deadline failure that carries a code keeps it. Any other expired
  // deadline is reported as handshake_timeout, whichever step it came from.
  if (qm::is(failure, contextDeadlineExceeded())) return "handshake_timeout";
  return std::string(fallback);
}

}  // namespace qm::host
