/*
 * Feeds byte strings to an HttpRequestReader without a socket and checks the requests or error
 * statuses that come out. feed() adds bytes, next() parses as far as they go and answers needMore,
 * complete or failed, and takeRequest() hands over a complete request so that the following next()
 * can start on the one after it. errorStatus() gives the HTTP status for a refusal. Tables cover
 * malformed input and sizes just at and just over the limits, and later tests watch how many bytes
 * the reader holds on to.
 */
#include "tools/dev_backend/http_request_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::dev_backend {
namespace {

using State = HttpRequestReader::State;

// The outcome of one read: request is filled in only when state is complete, and status stays 0
// unless the reader refused the input.
struct Fed {
  State state;
  HttpRequest request;
  int status = 0;
};

Fed readAll(QByteArrayView bytes, HttpReaderLimits limits = {}) {
  HttpRequestReader reader(limits);
  reader.feed(bytes);
  // The order matters: braced initializers are evaluated left to right, so next() has parsed the
  // bytes before errorStatus() is asked.
  Fed out{reader.next(), {}, reader.errorStatus()};
  if (out.state == State::complete) out.request = reader.takeRequest();
  return out;
}

// Feeding one byte at a time must give the same request as feeding it whole.
Fed readByteByByte(QByteArrayView bytes) {
  HttpRequestReader reader;
  State state = State::needMore;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    reader.feed(bytes.sliced(i, 1));
    state = reader.next();
    // Stops at the first result, so bytes after it are never fed. Empty input leaves the state at
    // needMore.
    if (state != State::needMore) break;
  }
  Fed out{state, {}, reader.errorStatus()};
  if (state == State::complete) out.request = reader.takeRequest();
  return out;
}

TEST(HttpRequestReader, ReadsRequestLineHeadersQueryAndBody) {
  // The length of 11 counts the newline after the 10 characters of JSON. The spaces around the
  // Authorization value are there to be trimmed.
  const QByteArray wire =
      "POST /v1/client/news?locale=en&limit=12 HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Authorization:   Bearer abc  \r\n"
      "X-Empty:\r\n"
      "Content-Length: 11\r\n"
      "\r\n"
      "{\"a\":true}\n";
  // The same checks run on both results, so a parser that depends on where the input is split
  // fails here.
  for (const Fed& fed : {readAll(wire), readByteByByte(wire)}) {
    ASSERT_EQ(fed.state, State::complete);
    EXPECT_EQ(fed.request.method, "POST");
    EXPECT_EQ(fed.request.target, "/v1/client/news?locale=en&limit=12");
    EXPECT_EQ(fed.request.path, "/v1/client/news");
    EXPECT_EQ(fed.request.query, "locale=en&limit=12");
    EXPECT_EQ(fed.request.header("authorization"), "Bearer abc");
    // A header with an empty value counts as present; header() alone gives an empty value here, so
    // presence is asked for separately.
    EXPECT_TRUE(fed.request.hasHeader("x-empty"));
    EXPECT_EQ(fed.request.header("x-empty"), "");
    EXPECT_EQ(fed.request.body, "{\"a\":true}\n");
    EXPECT_TRUE(fed.request.keepAlive());
    ASSERT_EQ(fed.request.headers.size(), 4);
    EXPECT_EQ(fed.request.headers[1].first, "Authorization");  // names kept as sent
  }
}

TEST(HttpRequestReader, DecodesChunkedBodiesWithExtensionsAndTrailers) {
  // Chunk sizes are hexadecimal: 5 for "hello" and A, that is 10, for ", world!!!". The extension
  // after the semicolon and the trailer field must not end up in the body.
  const QByteArray wire =
      "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n"
      "A\r\n, world!!!\r\n"
      "0\r\nX-Trailer: t\r\n\r\n";
  for (const Fed& fed : {readAll(wire), readByteByByte(wire)}) {
    ASSERT_EQ(fed.state, State::complete);
    EXPECT_EQ(fed.request.body, "hello, world!!!");
  }
}

TEST(HttpRequestReader, ReadsPipelinedRequestsOneAfterAnother) {
  HttpRequestReader reader;
  // All three arrive in one feed, and only the Content-Length of 2 separates "ok" from the GET
  // that follows it directly.
  reader.feed(
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok"
      "GET /c HTTP/1.0\r\n\r\n");
  ASSERT_EQ(reader.next(), State::complete);
  EXPECT_EQ(reader.takeRequest().path, "/a");
  ASSERT_EQ(reader.next(), State::complete);
  const HttpRequest b = reader.takeRequest();
  EXPECT_EQ(b.path, "/b");
  EXPECT_EQ(b.body, "ok");
  ASSERT_EQ(reader.next(), State::complete);
  const HttpRequest c = reader.takeRequest();
  EXPECT_EQ(c.path, "/c");
  EXPECT_FALSE(c.keepAlive());  // HTTP/1.0 needs no Host and is not kept open
  // With the last request taken nothing is left over, so the reader waits for more and doesn't
  // report a request twice.
  EXPECT_EQ(reader.next(), State::needMore);
  EXPECT_EQ(reader.bufferedBytes(), 0);
}

TEST(HttpRequestReader, ReportsAClientWaitingToSendItsBody) {
  struct Case {
    const char* name;
    QByteArray head;
    bool readingBody;
    bool expects;
  };
  // The first row also shows that the value is compared without regard to case. HTTP/1.0 has no
  // interim replies, so there the header has no effect.
  const Case cases[] = {
      {"expect", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n",
       true, true},
      {"no expect", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n", true, false},
      {"HTTP/1.0 ignores it",
       "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", true, false},
      {"head not complete", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequestReader reader;
    reader.feed(c.head);
    ASSERT_EQ(reader.next(), State::needMore);
    EXPECT_EQ(reader.readingBody(), c.readingBody);
    // pendingHead() is asked only once the head is complete and the body is outstanding. In the
    // last row the blank line is missing, so its expects value is not compared.
    if (c.readingBody) {
      EXPECT_EQ(reader.pendingHead().expectsContinue(), c.expects);
    }
  }
}

TEST(HttpRequestReader, ConnectionCloseEndsKeepAlive) {
  // One "close" in the list is enough, in upper or lower case, even next to "keep-alive".
  const Fed fed = readAll("GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n");
  ASSERT_EQ(fed.state, State::complete);
  EXPECT_FALSE(fed.request.keepAlive());
}

TEST(HttpRequestReader, RefusesMalformedRequestsWithTheirStatus) {
  // Forty digits don't fit in 64 bits. Such a length is answered as malformed with 400, while a
  // readable number over the limit gets 413.
  const std::string huge(40, '9');
  struct Case {
    const char* name;
    QByteArray wire;
    int status;
  };
  // The default body limit shows in two rows: 33554433 and the hexadecimal chunk size 2000001 are
  // the same number, one more than 32 MiB. Both are refused before any body byte arrives. A
  // Content-Length together with chunked coding is refused because the two could disagree on where
  // the body ends. In the chunk without CRLF, "a" is the one data byte and "bc" stands where the
  // line end must be.
  const Case cases[] = {
      {"no version", "GET /\r\nHost: h\r\n\r\n", 400},
      {"extra space", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"absolute target", "GET http://x/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"control in target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad version", "GET / HTTQ/1.1\r\nHost: h\r\n\r\n", 400},
      {"version 2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bare LF", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
      {"folded line", "GET / HTTP/1.1\r\nHost: h\r\n  more\r\n\r\n", 400},
      {"control in value", "GET / HTTP/1.1\r\nHost: h\x7f\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"signed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\n", 400},
      {"hex length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x10\r\n\r\n", 400},
      {"empty length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", 400},
      {"overflowing length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + QByteArray(huge.c_str()) + "\r\n\r\n",
       400},
      {"length over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 33554433\r\n\r\n",
       413},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"conflicting list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 2\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       501},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"empty chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       400},
      {"overflowing chunk size",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n",
       400},
      {"chunk over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2000001\r\n", 413},
      {"chunk without CRLF",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc", 400},
      {"bad trailer",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nnot a field\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed fed = readAll(c.wire);
    EXPECT_EQ(fed.state, State::failed);
    EXPECT_EQ(fed.status, c.status);
  }
}

TEST(HttpRequestReader, BoundsEverySizeEvenBeforeTheLineEnds) {
  // Small limits let short inputs reach each bound; the body limit of 10 is the one the chunk rows
  // add up to.
  HttpReaderLimits limits;
  limits.maxRequestLineBytes = 32;
  limits.maxHeaderBytes = 128;
  limits.maxHeaderCount = 3;
  limits.maxBodyBytes = 10;
  struct Case {
    const char* name;
    QByteArray wire;
    State state;
    int status;
  };
  const QByteArray longLine = "GET /" + QByteArray(40, 'a');  // never ended
  const QByteArray chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "GET /" is 5 bytes and " HTTP/1.1" is 9, so 18 more make exactly 32 and 19 make 33; the CRLF
  // is not counted. Host counts as a field, so A, B and C bring the total to four against a limit
  // of three. Chunks are summed: 5 and 5 fit in 10, while 5 and 6 are refused at the second size
  // line, before its data. The unended rows must fail at once, or a sender could make the reader
  // buffer without end.
  const Case cases[] = {
      {"request line at the limit", "GET /" + QByteArray(18, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       State::complete, 0},
      {"request line over the limit",
       "GET /" + QByteArray(19, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", State::failed, 414},
      {"unended request line over the limit", longLine, State::failed, 414},
      {"unended header section over the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + QByteArray(120, 'a'), State::failed, 431},
      {"too many fields", "GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n",
       State::failed, 431},
      {"body at the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789",
       State::complete, 0},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n",
       State::failed, 413},
      {"chunks at the limit", chunked + "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", State::complete,
       0},
      {"chunks over the limit", chunked + "5\r\n01234\r\n6\r\n", State::failed, 413},
      {"unended chunk size line over the limit", chunked + QByteArray(40, '0'), State::failed, 400},
      {"trailers over the limit", chunked + "0\r\nX: " + QByteArray(130, 'a'), State::failed, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed fed = readAll(c.wire, limits);
    EXPECT_EQ(fed.state, c.state);
    EXPECT_EQ(fed.status, c.status);
  }
}

// A body sent as many small chunks with long extensions must not make the
// reader keep every byte of the framing around.
TEST(HttpRequestReader, HoldsOnlyUnreadBytesWhileReadingABody) {
  HttpRequestReader reader;
  reader.feed("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_EQ(reader.next(), State::needMore);
  // Each chunk is 4007 bytes on the wire but carries a single body byte, so 2000 of them send
  // about 8 MB for a body of 2000 bytes.
  const QByteArray chunk = "1;" + QByteArray(4000, 'e') + "\r\nx\r\n";
  for (int i = 0; i < 2000; ++i) {
    reader.feed(chunk);
    ASSERT_EQ(reader.next(), State::needMore);
    // Checked after every chunk, so framing that piles up shows within the first rounds, not just
    // at the end.
    ASSERT_LE(reader.bufferedBytes(), chunk.size());
  }
  // The zero chunk and the empty trailer section end the body; until then every next() must answer
  // needMore.
  reader.feed("0\r\n\r\n");
  ASSERT_EQ(reader.next(), State::complete);
  EXPECT_EQ(reader.takeRequest().body, QByteArray(2000, 'x'));
  EXPECT_EQ(reader.bufferedBytes(), 0);
}

TEST(HttpRequestReader, StaysFailedAndIgnoresLaterBytes) {
  HttpRequestReader reader;
  reader.feed("BAD\r\n\r\n");
  ASSERT_EQ(reader.next(), State::failed);
  // A well-formed request doesn't revive the reader: after a malformed one there is no telling
  // where the next begins. Its bytes are dropped, so a failed reader doesn't grow however much is
  // fed to it.
  reader.feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(reader.next(), State::failed);
  EXPECT_EQ(reader.bufferedBytes(), 0);
}

}  // namespace
}  // namespace qm::dev_backend
