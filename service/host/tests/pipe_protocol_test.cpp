/*
 * Checks the framing and the JSON layer of the pipe protocol without a socket. Frames go through
 * in-memory readers and writers, so a test can cut a stream anywhere and see exactly which bytes
 * were consumed or sent. The next layer takes a frame's payload to a request, keeps the parameters
 * as raw text and leaves each method's own decoder to judge them. The last tests cover the way
 * back: the reply envelopes, the choice of an error code and the table that gives a method its
 * authorization name and deadline.
 */
#include "service/host/pipe_protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/context/context.hpp"

namespace qm::host {
namespace {

using nlohmann::ordered_json;

// A stream over a fixed text that hands out at most `chunk` bytes a read.
struct TextStream {
  std::string data;
  // With the default of 3, the four header bytes cannot arrive in one read, so a reader that takes
  // a short read for a whole one fails these tests.
  std::size_t chunk = 3;
  std::size_t pos = 0;
  std::size_t reads = 0;
  ReadSome reader() {
    // The function holds a pointer to this object, so the stream must outlive the reader. It also
    // lets a test look at pos afterwards.
    return [this](std::span<char> buf) -> Result<std::size_t> {
      ++reads;
      // The end is reported as a failure, not as zero bytes read.
      if (pos == data.size()) return fail("EOF");
      std::size_t n = std::min({buf.size(), chunk, data.size() - pos});
      std::copy_n(data.data() + pos, n, buf.data());
      pos += n;
      return n;
    };
  }
};

// Big-endian: each cast keeps the low eight bits, so 4194305 (0x00400001) becomes the bytes 00 40
// 00 01.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(Frames, WriteSendsTheBigEndianHeaderThenThePayloadAndRefusesOversize) {
  std::vector<std::string> writes;
  WriteAll out = [&](std::string_view b) {
    writes.emplace_back(b);
    return qm::Status{};
  };
  ASSERT_TRUE(writeFrame(out, "{}"));
  ASSERT_TRUE(writeFrame(out, ""));
  // The header and the payload are separate writes, and an empty payload sends the header alone.
  EXPECT_EQ(writes, (std::vector<std::string>{header(2), "{}", header(0)}));

  writes.clear();
  auto big = writeFrame(out, std::string(kMaxFrameSize + 1, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "frame exceeds max size: 4194305");
  // The size is checked before anything is written. A header sent ahead of the refusal would leave
  // the peer waiting for a payload that never comes.
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(writeFrame(out, std::string(kMaxFrameSize, 'x')));
}

TEST(Frames, ReadHonoursTheLimitWithoutReadingThePayload) {
  TextStream exact{header(kMaxFrameSize) + std::string(kMaxFrameSize, 'a'), 1 << 20};
  auto ok = readFrame(exact.reader(), kMaxFrameSize);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), kMaxFrameSize);

  // One byte a read makes pos exact: had the reader gone a single byte past the header, it would
  // be 5.
  TextStream over{header(kMaxFrameSize + 1) + "payload", 1};
  auto refused = readFrame(over.reader(), kMaxFrameSize);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "frame size 4194305 exceeds limit 4194304");
  EXPECT_EQ(over.pos, 4u) << "only the header was read";
}

TEST(Frames, EndOfStreamBeforeOrInsideAFrame) {
  struct Case {
    std::string data;
    std::string error;
  };
  // A stream that ends before the first byte of a frame is a plain "EOF"; one that ends inside a
  // header (2 of 4 bytes) or a payload (2 of 5) is "unexpected EOF". Callers can thus tell a peer
  // that left from a frame cut short.
  const Case cases[] = {
      {"", "EOF"},
      {header(5).substr(0, 2), "unexpected EOF"},
      {header(5) + "ab", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    TextStream s{c.data};
    auto r = readFrame(s.reader(), kMaxFrameSize);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  TextStream empty{header(0)};
  auto r = readFrame(empty.reader(), kMaxFrameSize);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST(DecodeRequestFrame, TrimsAndRefusesWhatIsNotARequestObject) {
  struct Case {
    std::string payload;
    std::string error;  // empty: decodes
  };
  // Trimming covers Unicode spaces such as U+3000 and U+00A0, not only ASCII ones. The offset in
  // the trailing-data error counts from 0: the first object takes bytes 0 to 9, the space is byte
  // 10 and the second object starts at 11.
  const Case cases[] = {
      {"", "empty request payload"},
      {" \n\t\u3000", "empty request payload"},
      {"[1]", "request payload must be a JSON object"},
      {"\"x\"", "request payload must be a JSON object"},
      {"{\"id\":1}", "request: member \"id\" has the wrong type"},
      {"{\"id\":\"a\"} {}", "invalid JSON: trailing data after the value at byte 11"},
      {"  \n{\"id\":\"a\",\"method\":\"m\"}\u00a0", ""},
  };
  for (const auto& c : cases) {
    auto r = decodeRequestFrame(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.payload;
    } else {
      ASSERT_FALSE(r) << c.payload;
      EXPECT_EQ(r.error().text(), c.error) << c.payload;
    }
  }
}

TEST(DecodeRequestFrame, MatchesMembersWithoutCaseAndKeepsParamsRaw) {
  auto r = decodeRequestFrame(R"({"ID":"7","Method":"connect","PARAMS": {"a" : 1.0},"x":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "7");
  EXPECT_EQ(r->method, "connect");
  // The parameters are the original text with its spacing and "1.0" untouched, so the method's
  // decoder sees what the client sent.
  EXPECT_EQ(r->params, R"({"a" : 1.0})");

  auto nulls = decodeRequestFrame(R"({"id":null,"params":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->id, "");
  // A null stays the text "null" while a missing member is nullopt. The decoders rely on the
  // difference: null pause parameters are accepted, missing ones are not.
  EXPECT_EQ(nulls->params, "null");
  EXPECT_EQ(decodeRequestFrame(R"({"id":"1"})")->params, std::nullopt);

  EXPECT_EQ(requestIDForRefusal(R"( {"Id":"first"} )"), "first");
  EXPECT_EQ(requestIDForRefusal(R"({"id":3})"), "");
  // This reader has no failure of its own: whatever it cannot read gives an empty id, so a refusal
  // can still be sent.
  EXPECT_EQ(requestIDForRefusal("not json"), "");
}

TEST(DecodeRequestFrame, ARequestOfTooManyValuesIsMalformed) {
  // The object, its id, method and params, and the items of params count.
  auto withItems = [](std::size_t n) {
    std::string body = R"({"id":"1","method":"handshake","params":[)";
    for (std::size_t i = 0; i < n; ++i) body += i == 0 ? "0" : ",0";
    return body + "]}";
  };
  // Four values are used up by the object, the id, the method and the array itself. So 16380 items
  // make exactly 16384 and pass, and one more is refused.
  EXPECT_TRUE(decodeRequestFrame(withItems(kMaxRequestValues - 4)));
  auto over = decodeRequestFrame(withItems(kMaxRequestValues - 3));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "invalid JSON: more than 16384 values");

  // The largest frame of tiny values, and the first-frame id reader on it.
  std::string largest = R"({"id":"big","params":[0)";
  while (largest.size() + 4 < kMaxFrameSize) largest += ",0";
  largest += "]}";
  ASSERT_LE(largest.size(), kMaxFrameSize);
  EXPECT_EQ(decodeRequestFrame(largest).error().text(), "invalid JSON: more than 16384 values");
  EXPECT_EQ(requestIDForRefusal(largest), "");
  // Offset 21 is the opening bracket of the array, and the length leaves off the closing brace of
  // the request, so the connect decoder gets the array alone.
  EXPECT_FALSE(decodeConnectParams(std::string(largest.substr(21, largest.size() - 22))));
}

TEST(Params, HandshakeRules) {
  struct Case {
    std::optional<std::string> params;
    std::optional<RPCError> error;
  };
  // The major version is judged before the client version: null leaves both at 0, and the error
  // names the major. Missing parameters are a decoding error instead, and 1.0 is refused although
  // it is a whole number.
  const Case cases[] = {
      {R"({"contract_major":1,"client_version":1})", std::nullopt},
      {R"({"Contract_Major":1,"client_version":2,"extra":[]})", std::nullopt},
      {R"({"contract_major":2,"client_version":1})",
       RPCError{"unsupported_contract_major", "unsupported contract major 2"}},
      {R"({"contract_major":1,"client_version":3})",
       RPCError{"incompatible_service_version",
                "client version 3 is incompatible with service version 1"}},
      {"null", RPCError{"unsupported_contract_major", "unsupported contract major 0"}},
      {std::nullopt, RPCError{"invalid_params", "unexpected end of JSON input"}},
      {R"({"contract_major":1.0,"client_version":1})",
       RPCError{"invalid_params",
                "handshake params: member \"contract_major\" has the wrong type"}},
      {"[]", RPCError{"invalid_params", "handshake params must be a JSON object"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkHandshake(c.params), c.error) << c.params.value_or("<absent>");
  }
  EXPECT_EQ(encodeJSON(handshakeResultJson()),
            R"({"contract_major":1,"contract_id":"quellmark.tunnel.v1","service_version":1,)"
            R"("min_compatible_client_version":1,"max_compatible_client_version":2})");
}

TEST(Params, KillSwitchConnectAndDiagnostics) {
  EXPECT_EQ(decodeKillSwitchParams(R"({"ENABLED":true})")->enabled, true);
  // Missing and null both give nullopt, so the caller can tell "not given" from false.
  EXPECT_EQ(decodeKillSwitchParams("{}")->enabled, std::nullopt);
  EXPECT_EQ(decodeKillSwitchParams(R"({"enabled":null})")->enabled, std::nullopt);
  EXPECT_FALSE(decodeKillSwitchParams(R"({"enabled":"true"})"));

  auto connect =
      decodeConnectParams(R"({"runtime_bundle_json":"{}","local_site_rules":{"a":[1]}})");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->runtime_bundle_json, "{}");
  EXPECT_EQ(connect->local_site_rules, R"({"a":[1]})");
  EXPECT_FALSE(decodeConnectParams(std::nullopt));
  EXPECT_FALSE(decodeConnectParams(R"({"runtime_bundle_json":{}})"));

  for (std::optional<std::string> ok :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("null"), std::optional<std::string>("{ }")}) {
    // Every way of saying "no parameters" is accepted; a member, another JSON type or text after
    // the object is not.
    EXPECT_TRUE(diagnosticsParamsAcceptable(ok)) << ok.value_or("<absent>");
  }
  for (std::string bad : {R"({"a":1})", "[]", "0", "{} {}"}) {
    EXPECT_FALSE(diagnosticsParamsAcceptable(bad)) << bad;
  }
}

TEST(Params, PauseParamsAreStrict) {
  auto ok = decodePauseParams(R"({"duration_minutes":15,"Reason_Code":"manual","host":"a.b"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->duration_minutes, 15);
  EXPECT_EQ(ok->reason_code, "manual");
  EXPECT_EQ(ok->host, "a.b");
  auto empty = decodePauseParams("null");
  ASSERT_TRUE(empty) << "null decodes to empty parameters";
  EXPECT_EQ(empty->duration_minutes, 0);

  // Unlike the handshake, which ignores "extra", an unknown member is an error here. Member names
  // are still matched without regard to case.
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>(" "),
        std::optional<std::string>(R"({"duration_minutes":15,"reason_code":"manual","x":1})"),
        std::optional<std::string>(R"({"duration_minutes":"15"})"),
        std::optional<std::string>(R"({"duration_minutes":15.5})"),
        std::optional<std::string>(R"({"duration_minutes":15} {})")}) {
    EXPECT_FALSE(decodePauseParams(bad)) << bad.value_or("<absent>");
  }
}

TEST(Envelopes, ResponsesCarryExactlyOneOfResultAndError) {
  EXPECT_EQ(encodeResponse(resultResponse("1", std::string(R"({"a":1})"))),
            R"({"id":"1","result":{"a":1}})");
  EXPECT_EQ(encodeResponse(errorResponse("", "invalid_request", "request id is required")),
            R"({"id":"","error":{"code":"invalid_request","message":"request id is required"}})");
  EXPECT_EQ(encodeEvent("snapshot", ordered_json{{"phase", "<idle>"}}),
            R"({"type":"snapshot","payload":{"phase":"\u003cidle\u003e"}})");
}

// A result that cannot be encoded must not reach the client as a successful
// response whose result merely looks like an error object.
TEST(Envelopes, AFailedEncodingIsAnErrorResponse) {
  auto r = resultResponse("9", Result<std::string>(fail("marshal result: boom")));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.result, "");
  EXPECT_EQ(encodeResponse(r),
            R"({"id":"9","error":{"code":"internal_error","message":"marshal result failed"}})");
  EXPECT_EQ(marshalResult(ordered_json(std::string("\xff"))).value(), "\"\xef\xbf\xbd\"")
      << "invalid UTF-8 is replaced, not a failure";
}

TEST(ClassifyError, CoordinatorCodeThenTablePrefixThenDeadlineThenFallback) {
  struct Case {
    qm::Error failure;
    std::string want;
  };
  // A code attached to the error wins over a prefix in its text and is found through a wrapped
  // error too. The prefix match needs no word boundary, so "no_active_sessionx" counts, but a
  // leading space defeats it and the fallback is used.
  const Case cases[] = {
      {qm::Error("dns_mismatch: x").withCode("engine_crashed"), "engine_crashed"},
      {wrap(qm::Error("inner").withCode("network_changed"), "outer: inner"), "network_changed"},
      {qm::Error("handshake_timeout: no handshake"), "handshake_timeout"},
      {qm::Error("no_active_sessionx"), "no_active_session"},
      {wrap(contextDeadlineExceeded(), "connect: context deadline exceeded"), "handshake_timeout"},
      {qm::Error("something else"), "runtime_bundle_invalid"},
      {qm::Error(" host_start_failed"), "runtime_bundle_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyError(c.failure, "runtime_bundle_invalid"), c.want) << c.failure.text();
  }
  // A pinned count, as for the method table below: adding or removing an entry must be followed
  // here.
  EXPECT_EQ(classifiedErrorCodes().size(), 25u);
}

TEST(MethodTable, NamesMapToAuthorisationNamesExactly) {
  EXPECT_EQ(methodTable().size(), 17u);
  EXPECT_EQ(findMethod("connect")->authorization, "connection.connect");
  EXPECT_EQ(findMethod("connect")->deadline, std::chrono::seconds(45));
  EXPECT_EQ(findMethod("disconnect")->deadline, std::chrono::seconds(12));
  EXPECT_EQ(findMethod("get_or_create_awg_client_public_key")->authorization,
            "auth.getOrCreateAwgClientPublicKey");
  // Method names are compared with case, although the member names of a request are not.
  EXPECT_EQ(findMethod("Connect"), nullptr);
}

}  // namespace
}  // namespace qm::host
