/*
 * Turns a JSON script into a list of canned replies and hands them to a running dev backend
 * server. Text goes through size, nesting and syntax checks before a reader validates each entry
 * of "replies" and fills one ScriptedReply from it. Parsing is all or nothing: the first problem
 * comes back as a message and no partial list is returned. Queueing is a separate step, so a
 * caller can reject a bad script before the server has been touched.
 */
#include "tools/dev_backend/dev_backend_script.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qm::dev_backend {

namespace {

using Json = nlohmann::ordered_json;

// Ten minutes, the largest "pause_ms" a reply may ask for.
constexpr std::int64_t kMaxPauseMs = 600000;

bool isScriptTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The view's length leaves out the literal's terminating NUL, so a NUL character is refused too.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isScriptTchar(c)) return false;
  }
  return true;
}

// A header value that cannot end its line early or smuggle another header.
bool isHeaderValue(const std::string& text) {
  // An empty value passes, as do a tab and bytes from 0x80 up. The unsigned cast matters where
  // char is signed: a UTF-8 byte would otherwise be negative and count as a control character.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Accepts printable ASCII only, so other characters must already be percent-encoded: "/v1/a%20b"
// passes, "/v1/a b" does not.
bool isPath(const std::string& text) {
  if (text.empty() || text.front() != '/') return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '?' || c == '#') return false;
  }
  return true;
}

// Validates one entry of "replies" and fills a ScriptedReply from it. It keeps a reference to the
// JSON object, which must outlive the reader; the index, counted from 0, serves only to name the
// entry in messages. After a failure the output may be partly filled and must be dropped.
class ReplyReader {
 public:
  ReplyReader(const Json& object, std::size_t index) : object_(object), index_(index) {}

  std::optional<QString> read(ScriptedReply& out) {
    static const char* const kKnown[] = {
        "method", "path",        "status",   "headers", "json",
        "body",   "chunk_bytes", "pause_ms", "end",     "body_bytes_before_end"};
    // Unknown members are refused first, so a misspelt optional name such as "stauts" is an error
    // instead of silently leaving the default in place.
    for (const auto& [key, value] : object_.items()) {
      bool known = false;
      for (const char* name : kKnown) known = known || key == name;
      if (!known) return fail(key, "is not a reply member");
    }

    const Json* method = find("method");
    // The type is tested before get(), which would throw on a value that is not a string.
    if (!method || !method->is_string() || !isToken(method->get<std::string>())) {
      return fail("method", "must be an HTTP method token");
    }
    out.method = QByteArray::fromStdString(method->get<std::string>());
    const Json* path = find("path");
    if (!path || !path->is_string() || !isPath(path->get<std::string>())) {
      return fail("path", "must begin with \"/\" and hold no query, fragment or spaces");
    }
    out.path = QByteArray::fromStdString(path->get<std::string>());

    DevBackendReply& reply = out.reply;
    std::int64_t number = 0;
    if (auto error = integer("status", 100, 599, number)) return error;
    // A missing member reads as 0, so presence is looked up again to choose the default of 200.
    reply.status = find("status") ? static_cast<int>(number) : 200;

    bool hasContentType = false;
    if (const Json* headers = find("headers")) {
      if (!headers->is_array()) return fail("headers", "must be a list of [name, value] pairs");
      for (const Json& pair : *headers) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
          return fail("headers", "must be a list of [name, value] pairs");
        }
        const std::string name = pair[0].get<std::string>();
        const std::string value = pair[1].get<std::string>();
        if (!isToken(name)) return fail("headers", "holds an invalid header name");
        if (!isHeaderValue(value)) return fail("headers", "holds a control character in a value");
        if (QByteArray::fromStdString(name).compare("content-type", Qt::CaseInsensitive) == 0) {
          hasContentType = true;
        }
        reply.headers.append(
            qMakePair(QByteArray::fromStdString(name), QByteArray::fromStdString(value)));
      }
    }

    const Json* json = find("json");
    const Json* body = find("body");
    if (json && body) return fail("body", "cannot stand beside json");
    if (json) {
      // The value is serialised again in compact form, so spacing from the script is lost;
      // ordered_json keeps the members in their written order.
      reply.body = QByteArray::fromStdString(json->dump());
      if (!hasContentType) {
        reply.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
      }
    } else if (body) {
      if (!body->is_string()) return fail("body", "must be a string");
      reply.body = QByteArray::fromStdString(body->get<std::string>());
    }

    if (auto error = integer("chunk_bytes", 0, kMaxScriptBytes, number)) return error;
    reply.chunkBytes = static_cast<qsizetype>(number);
    if (auto error = integer("pause_ms", 0, kMaxPauseMs, number)) return error;
    reply.pause = std::chrono::milliseconds(number);
    // Must come after the body is set, since its size is the upper limit: with the body "hello", 0
    // to 5 are accepted, and with no body only 0.
    if (auto error = integer("body_bytes_before_end", 0, reply.body.size(), number)) return error;
    reply.bodyBytesBeforeEnd = static_cast<qsizetype>(number);

    if (const Json* end = find("end")) {
      static const std::pair<const char*, ReplyEnd> kEnds[] = {
          {"complete", ReplyEnd::complete},
          {"stall_before_head", ReplyEnd::stallBeforeHead},
          {"close_before_head", ReplyEnd::closeBeforeHead},
          {"stall_mid_body", ReplyEnd::stallMidBody},
          {"close_mid_body", ReplyEnd::closeMidBody},
      };
      bool matched = false;
      for (const auto& [name, value] : kEnds) {
        // A value that is not a string matches no name and so gets the same message as an unknown
        // one.
        if (end->is_string() && end->get<std::string>() == name) {
          reply.end = value;
          matched = true;
        }
      }
      if (!matched) {
        return fail("end",
                    "must be one of complete, stall_before_head, close_before_head, "
                    "stall_mid_body, close_mid_body");
      }
    }
    return std::nullopt;
  }

 private:
  const Json* find(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  // An optional integer member within [low, high]; `out` is left alone when
  // the member is absent. Real numbers, even whole ones, are refused.
  std::optional<QString> integer(const char* key, std::int64_t low, std::int64_t high,
                                 std::int64_t& out) const {
    const Json* value = find(key);
    if (!value) {
      out = 0;
      return std::nullopt;
    }
    const QString range = QStringLiteral("must be an integer from %1 to %2").arg(low).arg(high);
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      // Compared while still unsigned, because the cast could wrap: 18446744073709551615 would
      // turn into -1. Negative numbers take the next branch and meet the lower limit below.
      if (u > static_cast<std::uint64_t>(high)) return fail(key, range);
      out = static_cast<std::int64_t>(u);
    } else if (value->is_number_integer()) {
      out = value->get<std::int64_t>();
    } else {
      return fail(key, range);
    }
    if (out < low || out > high) return fail(key, range);
    return std::nullopt;
  }

  QString fail(const std::string& key, const QString& what) const {
    // The key and text are filled in by one arg() call, so a "%3" inside a key from the script is
    // not taken for a placeholder. A result reads "reply 2: status must be an integer from 100 to
    // 599".
    return QStringLiteral("reply %1: %2 %3").arg(index_).arg(QString::fromStdString(key), what);
  }

  const Json& object_;
  std::size_t index_;
};

}  // namespace

// Scans the raw text for nesting without parsing it. Brackets inside strings do not count, and a
// backslash shields the next character, so an escaped quote does not end a string. For
// [{"a":"]["}] the depth peaks at 2: a limit of 2 passes, a limit of 1 fails at the brace.
// Mismatched brackets are left for the parser to reject.
bool jsonDepthWithin(QByteArrayView text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::variant<QList<ScriptedReply>, QString> parseScript(const QByteArray& text) {
  if (text.size() > kMaxScriptBytes) return QStringLiteral("the script is larger than 64 MiB");
  // Runs before parsing, so that no deeply nested tree is built; dump() later recurses once per
  // level.
  if (!jsonDepthWithin(text)) {
    return QStringLiteral("the script nests lists or objects deeper than %1").arg(kMaxJsonDepth);
  }
  // With exceptions turned off, a syntax error yields a discarded value, tested next.
  const Json root = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
  if (root.is_discarded()) return QStringLiteral("the script is not valid JSON");
  if (!root.is_object()) return QStringLiteral("the script must be a JSON object");
  for (const auto& [key, value] : root.items()) {
    if (key != "replies")
      return QStringLiteral("the script has an unknown member %1").arg(key.c_str());
  }
  const auto replies = root.find("replies");
  if (replies == root.end() || !replies->is_array()) {
    return QStringLiteral("the script needs a list \"replies\"");
  }
  QList<ScriptedReply> out;
  std::size_t index = 0;
  for (const Json& item : *replies) {
    if (!item.is_object()) return QStringLiteral("reply %1: must be a JSON object").arg(index);
    ScriptedReply reply;
    if (auto error = ReplyReader(item, index).read(reply)) return *error;
    out.append(std::move(reply));
    ++index;
  }
  return out;
}

// Replies are queued in script order, which also keeps the order among those sharing a method and
// path.
void enqueueScript(DevBackendServer& server, const QList<ScriptedReply>& replies) {
  for (const ScriptedReply& reply : replies) server.enqueue(reply.method, reply.path, reply.reply);
}

}  // namespace qm::dev_backend
