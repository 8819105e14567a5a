/*
 * Turns catalogue events into redacted JSON lines and free text into escaped plain lines.
 * Logger::log is the centre of the structured path: it redacts, encodes, writes one line under the
 * sink's mutex, then copies warnings and worse to the event-log writer. Copies of a Logger share
 * one sink, so their lines do not mix. The default logger and the event-log writer are
 * process-wide slots, each behind its own shared mutex. LogSecurityEvent uses both paths: a plain
 * line first, then a structured record if the event has a route.
 */
#include "service/host/logging.hpp"
#include "service/host/json_escape.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <set>
#include <shared_mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "common/clock/clock.hpp"
#include "common/crypto/crypto.hpp"
#include "common/time/time.hpp"
#include "service/host/event_log_writer.hpp"

namespace qm::host {

using Json = nlohmann::json;

// ---- writers -----------------------------------------------------------------------

Result<std::size_t> FdWriter::write(std::string_view bytes) {
  // write(2) may take only part of the bytes, so done marks how far the text has gone and the loop
  // sends the rest. A failure after a partial write returns the error alone, without the count
  // already sent.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("write: {}", std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> BufferWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  return bytes.size();
}

std::string BufferWriter::contents() const {
  std::lock_guard lock(mu_);
  return buf_;
}

// ---- catalogue ---------------------------------------------------------------------

const std::vector<LogEvent>& eventCatalogue() {
  using namespace events;
  static const std::vector<LogEvent> all = {
      ServiceStarting,        ServiceReady,
      ServiceDegraded,        ServiceStopping,
      ServiceFatal,           PipeClientConnected,
      PipeClientDisconnected, PipeAuthFailed,
      PipeAuthzDenied,        ConnectRequested,
      ConnectAttemptStarted,  HandshakeStarted,
      TunnelEstablished,      ReconnectStarted,
      DisconnectRequested,    TunnelDisconnected,
      ConnectFailed,          KillSwitchModeChanged,
      KillSwitchApplying,     KillSwitchEnforced,
      KillSwitchRemoved,      KillSwitchReconcileFailedSafe,
      WFPApplyFailed,         WFPCleanupOK,
  };
  return all;
}

// ---- redaction ------------------------------------------------------------------------

namespace {

// Characters of a secret value, and characters of a link.
constexpr std::string_view kValue = "[A-Za-z0-9._~+/=-]+";
constexpr std::string_view kLink = R"([^\s"'<>()])";

// Alternatives for free text, matched without regard to case. They use non-capturing groups only,
// because replaceMatches counts on group 3 being the closing quote. Names of structured fields are
// looked up in sensitiveNames instead, so a key that must be hidden in both places has to be added
// to both.
constexpr std::string_view kSensitiveKeys =
    "header[_-]?protection[_-]?key|headerProtectionKey|private[_-]?key|privateKey|token|"
    "access[_-]?token|accessToken|refresh[_-]?token|refreshToken|password|secret|secret[_-]?key|"
    "secretKey|api[_-]?key|apiKey|bearer|hwid|remote[_-]?hwid|device[_-]?id|client[_-]?ip|"
    "remote[_-]?ip|user[_-]?agent|subscription[_-]?url|xray[_-]?subscription[_-]?(?:url|link)|"
    "connect[_-]?url|profile[_-]?url|x[_-]?internal[_-]?service[_-]?auth|"
    "x[_-]?remnawave[_-]?signature|remnawave[_-]?signature";

struct Patterns {
  std::vector<std::unique_ptr<RE2>> rules;
  std::set<std::string, std::less<>> sensitiveNames;

  Patterns() {
    // The order matters, as each rule sees the output of the one before. Links go first and,
    // having no capturing groups, are masked whole. The PEM rule must stand before the last one:
    // on "private_key -----BEGIN ..." that rule would mask only "-----BEGIN" and leave the key
    // body in the text. The empty third group in two rules keeps the shape of prefix, value,
    // suffix.
    const std::string sources[] = {
        fmt::format(
            R"((?i)\b(?:vless|vmess|trojan|ss|ssr|hysteria|hysteria2|tuic|wireguard|wg|amneziawg)://{}+)",
            kLink),
        fmt::format(
            R"((?i)\bhttps?://{0}*(?:/sub/|/api/sub/|subscription|subscribe|sublink|xray|remnawave|signature|hwid|uuid){0}*)",
            kLink),
        fmt::format(
            R"((?i)(["']?authorization["']?\s*[:=]\s*["']?(?:(?:bearer|basic)\s+)?)({})(["']?))",
            kValue),
        R"((?is)(\bprivate[_-]?key\s+)(-----BEGIN [^-]+-----.*?-----END [^-]+-----)())",
        fmt::format(R"((?i)(["']?\b(?:{})\b["']?\s*[:=]\s*["']?)({})(["']?))", kSensitiveKeys,
                    kValue),
        fmt::format(R"((?i)(\bprivate[_-]?key\s+)({})())", kValue),
    };
    for (const auto& s : sources) {
      auto re = std::make_unique<RE2>(s, RE2::Quiet);
      if (!re->ok()) std::abort();  // a broken built-in pattern is a build fault
      rules.push_back(std::move(re));
    }
    // Entries must have the form normaliseFieldName yields, lower case with underscores for
    // hyphens, or no lookup will find them. "headerprotectionkey" is what headerProtectionKey
    // becomes, as folding adds no underscore.
    for (std::string_view n : {"token",
                               "access_token",
                               "refresh_token",
                               "auth_code",
                               "verifier",
                               "password",
                               "secret",
                               "secret_key",
                               "cookie",
                               "header_protection_key",
                               "headerprotectionkey",
                               "private_key",
                               "api_key",
                               "session_id",
                               "bearer",
                               "authorization",
                               "hwid",
                               "remote_hwid",
                               "device_id",
                               "client_ip",
                               "remote_ip",
                               "user_agent",
                               "subscription_url",
                               "xray_subscription_url",
                               "xray_subscription_link",
                               "connect_url",
                               "profile_url",
                               "x_internal_service_auth",
                               "x_remnawave_signature",
                               "remnawave_signature"}) {
      sensitiveNames.emplace(n);
    }
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Replaces every match with group 1, "****", group 3 (absent groups are empty).
std::string replaceMatches(const RE2& re, std::string_view text) {
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups) + 1);
  std::string out;
  std::size_t pos = 0, copied = 0;
  re2::StringPiece input(text.data(), text.size());
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, m.data(), groups + 1)) {
    std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
    std::size_t end = start + m[0].size();
    out.append(text.substr(copied, start - copied));
    if (groups >= 1 && m[1].data()) out.append(m[1].data(), m[1].size());
    out.append("****");
    if (groups >= 3 && m[3].data()) out.append(m[3].data(), m[3].size());
    copied = end;
    // An empty match moves on by one byte; otherwise the search would find it again for ever.
    pos = end > start ? end : end + 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string normaliseFieldName(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == '-') {
      key.push_back('_');
    } else {
      key.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
  }
  return key;
}

}  // namespace

void prepareRedactionPatterns() {
  (void)patterns();
}

std::string RedactString(std::string_view text) {
  std::string out(text);
  // Each rule works on the result of the last. "Authorization: Bearer abc" becomes "Authorization:
  // Bearer ****", and as "*" is not a value character, later rules leave the mask alone.
  for (const auto& re : patterns().rules) out = replaceMatches(*re, out);
  return out;
}

std::string RedactSID(std::string_view sid) {
  // Equal SIDs give equal tags, so records of one account can be matched without showing the SID.
  return crypto::sha256Hex(sid).substr(0, 8);
}

// The name checks come first and hide a value whatever its type. Under other names only strings
// are searched for secrets; numbers, arrays and objects come back as given.
Json redactFieldValue(std::string_view name, const Json& value) {
  std::string key = normaliseFieldName(name);
  if (patterns().sensitiveNames.count(key)) return "****";
  if (key == "sid" || key.ends_with("_sid")) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
      return RedactSID(value.get_ref<const std::string&>());
    }
    return "****";
  }
  if (value.is_string()) return RedactString(value.get_ref<const std::string&>());
  return value;
}

// ---- process-wide state ------------------------------------------------------------------

namespace {

std::atomic<std::uint64_t> gEpoch{0};

std::shared_mutex gDefaultMu;
Logger& defaultSlot() {
  static Logger logger;
  return logger;
}

std::shared_mutex gEventLogMu;
EventLogRecordWriter& eventLogSlot() {
  static EventLogRecordWriter writer = defaultEventLogRecordWriter();
  return writer;
}

std::shared_ptr<ByteWriter> standardError() {
  static const std::shared_ptr<ByteWriter> w = std::make_shared<FdWriter>(2);
  return w;
}

// dump writes NaN and infinity as null, which would hide the bad value; log therefore searches the
// fields, nested ones included, before it encodes.
bool hasNonFiniteNumber(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (hasNonFiniteNumber(item)) return true;
    }
  }
  return false;
}

// Compact JSON with "<", ">" and "&" escaped and invalid UTF-8 replaced.
std::string encode(const Json& j) {
  // An indent of -1 keeps the text on one line, as dump escapes line feeds inside strings. The
  // default error handler would throw on invalid UTF-8 and turn a log call into an exception.
  return escapeMarkupInJSON(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

std::uint64_t ServiceEpoch() {
  return gEpoch.load();
}
std::uint64_t BumpServiceEpoch() {
  return gEpoch.fetch_add(1) + 1;
}

Logger::Logger() : Logger("service", "", nullptr) {}

Logger::Logger(std::string component, std::string version, std::shared_ptr<ByteWriter> out)
    : component_(std::move(component)),
      version_(std::move(version)),
      sink_(std::make_shared<Sink>()) {
  // A null writer means standard error, so log can call sink_->out without a check.
  sink_->out = out ? std::move(out) : standardError();
}

Logger Logger::Component(std::string_view component) const {
  Logger copy = *this;
  copy.component_ = std::string(component);
  return copy;
}

void Logger::Info(const LogEvent& e, const std::vector<Field>& fields) const {
  log("INFO", e, "", fields);
}
void Logger::Warn(const LogEvent& e, const std::vector<Field>& fields) const {
  log("WARN", e, "", fields);
}
void Logger::Error(const LogEvent& e, const std::vector<Field>& fields) const {
  log("ERROR", e, "", fields);
}
void Logger::Fatal(const LogEvent& e, const std::vector<Field>& fields) const {
  log("FATAL", e, "", fields);
}

// Redaction comes first, and both the line and the event-log copy are made from the redacted
// fields. Errors from either destination are dropped, so a failed write is not reported to the
// caller.
void Logger::log(std::string_view level, const LogEvent& e, std::string_view message,
                 const std::vector<Field>& fields) const {
  std::string msg = RedactString(message.empty() ? e.message : message);
  Json redacted = Json::object();
  for (const auto& f : fields) {
    // Unnamed fields are skipped. For repeated names the last value wins, as each assignment
    // replaces the one before.
    if (f.name.empty()) continue;
    redacted[f.name] = redactFieldValue(f.name, f.value);
  }
  // Serves the normal record and the fallback, so both name the same event. nlohmann::json sorts
  // object keys, so the members are not written in the order listed here.
  auto record = [&](std::string_view lvl, std::string_view text) {
    return Json{{"ts", time::formatRfc3339Nano(systemClock()->now())},
                {"level", lvl},
                {"component", component_},
                {"event_id", e.id},
                {"event_name", e.name},
                {"message", text},
                {"correlation_id", correlationID_},
                {"operation_id", operationID_},
                {"service_epoch", ServiceEpoch()},
                {"process_id", static_cast<long>(::getpid())},
                {"thread_id", 0},
                {"version", version_}};
  };
  Json rec = record(level, msg);
  if (!redacted.empty()) rec["fields"] = redacted;
  std::string line;
  if (hasNonFiniteNumber(redacted)) {
    // A value without a JSON form: say so instead of dropping the line.
    line = encode(record("ERROR", "failed to encode log record"));
  } else {
    line = encode(rec);
  }
  // The line feed joins the text before the lock, so each record reaches the writer in one call.
  line.push_back('\n');
  {
    std::lock_guard lock(sink_->writeMu);
    (void)sink_->out->write(line);
  }

  if (level == "WARN" || level == "ERROR" || level == "FATAL") {
    // The function is copied under the lock and called after its release. A slow writer then does
    // not hold up setEventLogWriter, and a writer that calls it does not deadlock.
    EventLogRecordWriter writer;
    {
      std::shared_lock lock(gEventLogMu);
      writer = eventLogSlot();
    }
    if (writer) {
      std::optional<Json> forwarded;
      // Of the fields only error_code is passed on, in its redacted form; without it the writer
      // gets no map at all.
      if (redacted.contains("error_code")) forwarded = Json{{"error_code", redacted["error_code"]}};
      (void)writer(level, e, forwarded);
    }
  }
}

// The slot gets a copy that shares the returned logger's sink. Loggers taken from Default earlier
// keep their old sink and version, but their next records show the new epoch.
Logger Initialize(std::string_view version, std::shared_ptr<ByteWriter> out) {
  BumpServiceEpoch();
  Logger logger("service", std::string(version), std::move(out));
  std::unique_lock lock(gDefaultMu);
  defaultSlot() = logger;
  return logger;
}

Logger Default() {
  std::shared_lock lock(gDefaultMu);
  return defaultSlot();
}

Logger Component(std::string_view component) {
  return Default().Component(component);
}

// ---- event log --------------------------------------------------------------------------

void setEventLogWriter(EventLogRecordWriter writer) {
  // A log call that has already copied the old writer may still run it after this returns.
  std::unique_lock lock(gEventLogMu);
  eventLogSlot() = std::move(writer);
}

std::string formatWindowsEventLogMessage(const LogEvent& event, const std::optional<Json>& fields) {
  // Only the message is redacted here; fields must arrive redacted, as they do from Logger::log.
  std::string text = fmt::format("{}: {}", event.name, RedactString(event.message));
  if (fields && !fields->empty()) text += " fields=" + encode(*fields);
  // The ellipsis takes 3 bytes in UTF-8: 29997 + 3 = 30000.
  constexpr std::size_t kLimit = 30000, kKeep = 29997;
  if (text.size() > kLimit) {
    // Cut at a character boundary: a character split in two would leave
    // bytes that are not UTF-8 in the entry.
    std::size_t cut = kKeep;
    // Walks back over continuation bytes (10xxxxxx) until text[lead - 1] is the first byte of the
    // last character kept.
    std::size_t lead = cut;
    while (lead > 0 && lead > cut - 4 &&
           (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
      --lead;
    }
    if (lead > 0) {
      auto b = static_cast<unsigned char>(text[lead - 1]);
      // The first byte tells how long the character is. If 0xC3 sits at index 29996, the last byte
      // kept, need is 2 but only 1 is there, so cut becomes 29996 and the entry ends up 29999
      // bytes long. If both bytes fit, cut stays.
      std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (cut - (lead - 1) < need) cut = lead - 1;
    }
    text.resize(cut);
    text += "\u2026";
  }
  return text;
}

// ---- plain lines -------------------------------------------------------------------------

std::string escapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    // The C1 controls (U+0080..U+009F, among them the next-line U+0085) and
    // the line and paragraph separators (U+2028, U+2029) break or rewrite a
    // line for readers that honour them, as a line feed does.
    const auto next = [&](std::size_t k) {
      // Past the end this yields 0, which fails the range tests below, so a sequence cut short
      // falls through to the plain byte checks.
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (u == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      out += fmt::format("\\u{:04x}", next(1));
      i += 1;
      continue;
    }
    if (u == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      // E2 80 A8 gives 0x2000 + 0x28 = 0x2028. i moves over two bytes here and the loop's own step
      // over the third.
      out += fmt::format("\\u{:04x}", 0x2000 + (next(2) - 0x80));
      i += 2;
      continue;
    }
    if (u >= 0x20 && u != 0x7F) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\x{:02x}", u);
    }
  }
  return out;
}

LineLogger::LineLogger(std::string prefix, bool withDateTime, std::shared_ptr<ByteWriter> out)
    : prefix_(std::move(prefix)), withDateTime_(withDateTime), out_(std::move(out)) {}

// The prefix goes out as given; only the message is escaped. The line is built before the lock is
// taken, and with no writer set it is dropped.
void LineLogger::print(std::string_view message) {
  std::string line = prefix_;
  if (withDateTime_) {
    // Without the floor to whole seconds, %S would print a fraction.
    auto now = std::chrono::floor<std::chrono::seconds>(systemClock()->now());
    line += fmt::format("{:%Y/%m/%d %H:%M:%S} ", now);
  }
  if (message.ends_with('\n')) message.remove_suffix(1);
  line.append(escapeControlCharacters(message));
  line.push_back('\n');
  std::lock_guard lock(mu_);
  if (out_) (void)out_->write(line);
}

void LineLogger::setOutput(std::shared_ptr<ByteWriter> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

LineLogger& standardLineLogger() {
  static LineLogger logger("", true, standardError());
  return logger;
}

LineLogger& securityLineLogger() {
  static LineLogger logger("quellmark-security ", true, standardError());
  return logger;
}

void SetSecurityOutput(std::shared_ptr<ByteWriter> out) {
  securityLineLogger().setOutput(std::move(out));
}

namespace {

// Calls itself for array items and formatFieldMap for objects, which calls back here. [1, "a",
// null] becomes "[1 a <nil>]": strings lose their quotes.
std::string plainValue(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_object()) return formatFieldMap(v);
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += " ";
      first = false;
      out += plainValue(item);
    }
    return out + "]";
  }
  return v.dump();
}

}  // namespace

std::string formatFieldMap(const std::optional<Json>& map) {
  std::string out = "map[";
  if (map) {
    bool first = true;
    for (const auto& [k, v] : map->items()) {
      if (!first) out += " ";
      first = false;
      out += k + ":" + plainValue(v);
    }
  }
  return out + "]";
}

void LogSecurityEvent(std::string_view event, const std::map<std::string, Json>& fields) {
  std::optional<Json> redacted;
  if (!fields.empty()) {
    redacted = Json::object();
    for (const auto& [k, v] : fields) (*redacted)[k] = redactFieldValue(k, v);
  }
  securityLineLogger().print(fmt::format("{} {}", event, formatFieldMap(redacted)));

  std::vector<Field> list;
  if (redacted) {
    for (const auto& [k, v] : redacted->items()) list.push_back(Field{k, v});
  }
  // Added last, so it replaces a caller's field of the same name when log collects the fields.
  list.push_back(Field{"security_event", std::string(event)});

  struct Route {
    std::string_view name;
    const LogEvent* event;
    std::string_view level;
  };
  // Several security events share one catalogue event; the security_event field tells them apart.
  // The WARN routes also reach the event log, the INFO ones do not.
  static const Route routes[] = {
      {"ipc_client_connected", &events::PipeClientConnected, "INFO"},
      {"ipc_client_disconnected", &events::PipeClientDisconnected, "INFO"},
      {"ipc_identity_mismatch", &events::PipeAuthFailed, "WARN"},
      {"ipc_identity_extract_failed", &events::PipeAuthFailed, "WARN"},
      {"ipc_caller_denied", &events::PipeAuthzDenied, "WARN"},
      {"caller_path_query_failed", &events::PipeAuthzDenied, "WARN"},
      {"caller_path_allowlist_miss", &events::PipeAuthzDenied, "WARN"},
      {"ipc_authorization_denied", &events::PipeAuthzDenied, "WARN"},
      {"ipc_method_mapping_missing", &events::PipeAuthzDenied, "WARN"},
      {"ipc_snapshot_subscription_denied", &events::PipeAuthzDenied, "WARN"},
  };
  // An event without a route ends with its plain line alone.
  for (const auto& r : routes) {
    if (r.name == event) {
      Component("ipc").log(r.level, *r.event, "", list);
      return;
    }
  }
}

}  // namespace qm::host
