/*
 * Checks how the text of a reply script becomes a list of replies, and how that list is queued on
 * a server. parseScript returns either the replies or one error text. Tests of good scripts unwrap
 * the list through parsed(), while tests of refused ones call parseScript directly and compare the
 * message. The nesting limit is tested both through parseScript and on jsonDepthWithin alone. The
 * last test passes a parsed list to enqueueScript and reads the queue lengths back, without
 * sending a request.
 */
#include "tools/dev_backend/dev_backend_script.hpp"

#include <gtest/gtest.h>

namespace qm::dev_backend {
namespace {

using namespace std::chrono_literals;

// Unwraps a script that is expected to be good. An error is recorded as a test failure and an
// empty list returned, so the caller keeps running and must assert the size before indexing.
QList<ScriptedReply> parsed(const QByteArray& text) {
  auto result = parseScript(text);
  if (const QString* error = std::get_if<QString>(&result)) {
    ADD_FAILURE() << error->toStdString();
    return {};
  }
  return std::get<QList<ScriptedReply>>(result);
}

// Four replies cover the members between them: bare defaults, JSON with headers, a body cut short,
// and raw text with a stall.
TEST(DevBackendScript, ReadsEveryReplyMemberInFileOrder) {
  const auto replies = parsed(R"({"replies": [
    {"method": "GET", "path": "/v1/client/me", "status": 503},
    {"method": "GET", "path": "/v1/client/me", "headers": [["etag", "\"v1\""], ["x-a", "b"]],
     "json": {"z": 1, "a": [true, null]}},
    {"method": "POST", "path": "/v1/client/vpn/session", "status": 200,
     "headers": [["Content-Type", "text/plain"]], "json": "x",
     "chunk_bytes": 2, "pause_ms": 5, "end": "close_mid_body", "body_bytes_before_end": 2},
    {"method": "DELETE", "path": "/v1/x", "body": "raw text", "end": "stall_before_head"}
  ]})");
  ASSERT_EQ(replies.size(), 4);

  EXPECT_EQ(replies[0].method, "GET");
  EXPECT_EQ(replies[0].path, "/v1/client/me");
  // Only the status was given here, so the checks that follow pin the defaults: no headers, no
  // body and a complete ending.
  EXPECT_EQ(replies[0].reply.status, 503);
  EXPECT_TRUE(replies[0].reply.headers.isEmpty());
  EXPECT_TRUE(replies[0].reply.body.isEmpty());
  EXPECT_EQ(replies[0].reply.end, ReplyEnd::complete);

  // Without a status member the reply is a 200.
  EXPECT_EQ(replies[1].reply.status, 200);
  EXPECT_EQ(replies[1].reply.body, R"({"z":1,"a":[true,null]})");  // member order kept
  // The script's headers come first, in file order. The content type is added at the end because
  // this reply has a json member and names no type of its own.
  const HeaderList expected = {
      qMakePair(QByteArray("etag"), QByteArray("\"v1\"")),
      qMakePair(QByteArray("x-a"), QByteArray("b")),
      qMakePair(QByteArray("content-type"), QByteArray("application/json"))};
  EXPECT_EQ(replies[1].reply.headers, expected);

  const DevBackendReply& cut = replies[2].reply;
  // The script wrote the name as "Content-Type", so the match that holds back the automatic header
  // ignores case.
  ASSERT_EQ(cut.headers.size(), 1);  // the script's own content type wins
  EXPECT_EQ(cut.headers[0].second, "text/plain");
  // A json member is written out as JSON, so the string x becomes three bytes with its quotes. The
  // cut after 2 bytes therefore falls inside the body.
  EXPECT_EQ(cut.body, "\"x\"");
  EXPECT_EQ(cut.chunkBytes, 2);
  EXPECT_EQ(cut.pause, 5ms);
  EXPECT_EQ(cut.end, ReplyEnd::closeMidBody);
  EXPECT_EQ(cut.bodyBytesBeforeEnd, 2);

  // A body member is taken as it stands, without quotes or JSON encoding.
  EXPECT_EQ(replies[3].reply.body, "raw text");
  EXPECT_EQ(replies[3].reply.end, ReplyEnd::stallBeforeHead);
}

TEST(DevBackendScript, EmptyListIsAScriptWithoutReplies) {
  // parsed() also returns an empty list on an error, but then it has recorded a failure, so this
  // cannot pass on a refused script.
  EXPECT_TRUE(parsed(R"({"replies": []})").isEmpty());
}

// Replies are numbered from 0 in the messages. An unknown member is an error, so a misspelt
// "stauts" cannot quietly leave the default status of 200 in place.
TEST(DevBackendScript, RefusesBadScriptsNamingTheReplyAndMember) {
  struct Case {
    const char* name;
    QByteArray text;
    const char* message;
  };
  // Numbers are judged by how they are written as well as by value: 200.0 is refused although it
  // equals 200. 18446744073709551615 is the largest unsigned 64-bit number and would turn into -1
  // if forced into a signed one. A cut point may equal the body's length but not pass it, so "abc"
  // allows 0 to 3.
  const Case cases[] = {
      {"not JSON", "{", "the script is not valid JSON"},
      {"not an object", "[]", "the script must be a JSON object"},
      {"no replies", "{}", "the script needs a list \"replies\""},
      {"replies not a list", R"({"replies": {}})", "the script needs a list \"replies\""},
      {"unknown top member", R"({"replies": [], "x": 1})", "the script has an unknown member x"},
      {"reply not an object", R"({"replies": [1]})", "reply 0: must be a JSON object"},
      {"unknown member", R"({"replies": [{"method": "GET", "path": "/", "stauts": 200}]})",
       "reply 0: stauts is not a reply member"},
      {"no method", R"({"replies": [{"path": "/"}]})",
       "reply 0: method must be an HTTP method token"},
      {"method with space", R"({"replies": [{"method": "G T", "path": "/"}]})",
       "reply 0: method must be"},
      {"path without slash", R"({"replies": [{"method": "GET", "path": "x"}]})",
       "reply 0: path must begin"},
      {"path with query", R"({"replies": [{"method": "GET", "path": "/a?b=1"}]})",
       "reply 0: path must begin"},
      {"status too small", R"({"replies": [{"method": "GET", "path": "/", "status": 99}]})",
       "reply 0: status must be an integer from 100 to 599"},
      {"status too large", R"({"replies": [{"method": "GET", "path": "/", "status": 600}]})",
       "reply 0: status must be an integer from 100 to 599"},
      {"status real", R"({"replies": [{"method": "GET", "path": "/", "status": 200.0}]})",
       "reply 0: status must be an integer"},
      {"status text", R"({"replies": [{"method": "GET", "path": "/", "status": "200"}]})",
       "reply 0: status must be an integer"},
      {"status huge",
       R"({"replies": [{"method": "GET", "path": "/", "status": 18446744073709551615}]})",
       "reply 0: status must be an integer"},
      {"status beyond 64 bits",
       R"({"replies": [{"method": "GET", "path": "/", "status": 99999999999999999999999}]})",
       "reply 0: status must be an integer"},
      {"negative pause", R"({"replies": [{"method": "GET", "path": "/", "pause_ms": -1}]})",
       "reply 0: pause_ms must be an integer from 0 to 600000"},
      {"pause too long", R"({"replies": [{"method": "GET", "path": "/", "pause_ms": 600001}]})",
       "reply 0: pause_ms must be an integer from 0 to 600000"},
      {"negative chunk", R"({"replies": [{"method": "GET", "path": "/", "chunk_bytes": -4}]})",
       "reply 0: chunk_bytes must be an integer"},
      {"cut past the body",
       R"({"replies": [{"method": "GET", "path": "/", "body": "abc", "body_bytes_before_end": 4}]})",
       "reply 0: body_bytes_before_end must be an integer from 0 to 3"},
      {"json and body", R"({"replies": [{"method": "GET", "path": "/", "json": 1, "body": "x"}]})",
       "reply 0: body cannot stand beside json"},
      {"body not text", R"({"replies": [{"method": "GET", "path": "/", "body": 5}]})",
       "reply 0: body must be a string"},
      {"unknown end", R"({"replies": [{"method": "GET", "path": "/", "end": "hang"}]})",
       "reply 0: end must be one of"},
      {"headers not pairs", R"({"replies": [{"method": "GET", "path": "/", "headers": [["a"]]}]})",
       "reply 0: headers must be a list of [name, value] pairs"},
      {"headers as object",
       R"({"replies": [{"method": "GET", "path": "/", "headers": {"a": "b"}}]})",
       "reply 0: headers must be a list"},
      {"header name with colon",
       R"({"replies": [{"method": "GET", "path": "/", "headers": [["a:b", "c"]]}]})",
       "reply 0: headers holds an invalid header name"},
      // A value with a line break would end the header early and let the
      // script write a header or body of its own choosing.
      {"header value with CRLF",
       R"({"replies": [{"method": "GET", "path": "/", "headers": [["a", "b\r\nx-evil: 1"]]}]})",
       "reply 0: headers holds a control character in a value"},
      {"second reply named",
       R"({"replies": [{"method": "GET", "path": "/"}, {"method": "GET", "path": "/", "x": 1}]})",
       "reply 1: x is not a reply member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parseScript(c.text);
    // Points into `result`, which must stay alive while the message is read.
    const QString* error = std::get_if<QString>(&result);
    ASSERT_NE(error, nullptr);
    // Only the beginning is compared, so a case may give just enough of the message to identify
    // the reply and the member.
    EXPECT_TRUE(error->startsWith(QString::fromUtf8(c.message))) << error->toStdString();
  }
}

TEST(DevBackendScript, RefusesAScriptOverTheSizeLimitBeforeParsing) {
  // One byte over the limit, and made of spaces, which are not valid JSON either. Getting the size
  // message shows that the length is checked first.
  const QByteArray huge(kMaxScriptBytes + 1, ' ');
  auto result = parseScript(huge);
  ASSERT_TRUE(std::holds_alternative<QString>(result));
  EXPECT_EQ(std::get<QString>(result), QStringLiteral("the script is larger than 64 MiB"));
}

TEST(DevBackendScript, RefusesNestingTooDeepToWriteOutAgain) {
  // The brackets are balanced and the JSON is well formed, so depth is the only reason to refuse
  // it. The message names the whole script and no single reply.
  const QByteArray deep = QByteArray(200000, '[') + QByteArray(200000, ']');
  auto result =
      parseScript(R"({"replies": [{"method": "GET", "path": "/x", "json": )" + deep + "}]}");
  ASSERT_TRUE(std::holds_alternative<QString>(result));
  EXPECT_EQ(std::get<QString>(result),
            QStringLiteral("the script nests lists or objects deeper than %1").arg(kMaxJsonDepth));
}

TEST(DevBackendScript, NestingDepthCountsOnlyBracketsOutsideStrings) {
  // Exactly as deep as allowed. One more list or object around it, as in the second and third
  // cases, goes over the limit.
  const QByteArray atLimit = QByteArray(kMaxJsonDepth, '[') + QByteArray(kMaxJsonDepth, ']');
  struct Case {
    QByteArray text;
    bool within;
  };
  // The texts need not be valid JSON, since only nesting is measured. Brackets inside a string do
  // not count, an escaped quote does not end the string, and closing brackets alone add no depth.
  const Case cases[] = {
      {atLimit, true},
      {'[' + atLimit + ']', false},
      {'{' + QByteArray(R"("a":)") + atLimit + '}', false},
      {'"' + QByteArray(1000, '[') + '"', true},
      {R"([""[[[[", [[]]])", true},
      {R"(["\", [[[]]]])", true},
      {QByteArray(kMaxJsonDepth + 1, ']'), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonDepthWithin(c.text), c.within) << c.text.left(40).toStdString();
  }
  // With a limit of 2, three nested lists are too deep. The next text opens four lists but returns
  // to depth 0 halfway, so its deepest point is 2: depth is counted, not the number of brackets.
  EXPECT_FALSE(jsonDepthWithin("[[[]]]", 2));
  EXPECT_TRUE(jsonDepthWithin("[[]][[]]", 2));
}

// Method and path together choose the queue: the two GETs for /a share one, the POST for /a has
// its own, and a path the script does not mention reports 0.
TEST(DevBackendScript, EnqueuesRepliesOnTheServerPerMethodAndPath) {
  DevBackendServer server;
  enqueueScript(server, parsed(R"({"replies": [
    {"method": "GET", "path": "/a", "status": 201},
    {"method": "GET", "path": "/a", "status": 202},
    {"method": "POST", "path": "/a"}
  ]})"));
  EXPECT_EQ(server.queuedReplies("GET", "/a"), 2);
  EXPECT_EQ(server.queuedReplies("POST", "/a"), 1);
  EXPECT_EQ(server.queuedReplies("GET", "/b"), 0);
}

}  // namespace
}  // namespace qm::dev_backend
