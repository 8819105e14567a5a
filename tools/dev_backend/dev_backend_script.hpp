// Reply scripts for the development backend's --script mode.
//
// A script is a JSON object with one member "replies", a list of replies that
// are queued in file order; each names its method and path:
//
//   {"replies": [
//     {"method": "GET", "path": "/v1/client/me", "status": 503},
//     {"method": "GET", "path": "/v1/client/me", "status": 200,
//      "headers": [["etag", "\"v1\""]], "json": {"account": {"user_id": "u1"}}},
//     {"method": "POST", "path": "/v1/client/vpn/session", "status": 200,
//      "body": "{\"bundle\":", "end": "close_mid_body", "body_bytes_before_end": 5}
//   ]}
//
// Members of one reply:
//   method                  required; an HTTP method token
//   path                    required; begins with "/", no query, no spaces
//   status                  integer 100..599, default 200
//   headers                 list of [name, value] pairs, written in order
//   json                    any JSON value, sent compact with
//                           "content-type: application/json" (unless the
//                           headers name a content type)
//   body                    text sent as it is; at most one of json and body
//   chunk_bytes             integer >= 0: send the body in pieces of this size
//   pause_ms                integer 0..600000: pause between pieces
//   end                     "complete" (default), "stall_before_head",
//                           "close_before_head", "stall_mid_body",
//                           "close_mid_body"
//   body_bytes_before_end   integer >= 0: body bytes sent before a mid-body end
// Any other member, or a value of the wrong kind or range, refuses the whole
// script with a message naming the reply and the member.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <variant>

#include "tools/dev_backend/dev_backend_server.hpp"

namespace qm::dev_backend {

struct ScriptedReply {
  QByteArray method;
  QByteArray path;
  DevBackendReply reply;
};

// The largest script file read, so a wrong path to a huge file fails fast.
inline constexpr qsizetype kMaxScriptBytes = 64 * 1024 * 1024;

// The deepest nesting of lists and objects a JSON text read here may hold.
// Writing a value out again recurses once per level, so a hostile text of
// many thousands of "[" would otherwise end the program.
inline constexpr int kMaxJsonDepth = 256;

// Whether no list or object in `text` is nested deeper than `maxDepth`;
// brackets inside strings do not count. Malformed text is left to the parser.
bool jsonDepthWithin(QByteArrayView text, int maxDepth = kMaxJsonDepth);

// The script's replies in file order, or the reason it is refused.
std::variant<QList<ScriptedReply>, QString> parseScript(const QByteArray& text);

// Queues every reply of a parsed script on the server.
void enqueueScript(DevBackendServer& server, const QList<ScriptedReply>& replies);

}  // namespace qm::dev_backend
