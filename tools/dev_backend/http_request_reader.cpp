/*
 * Parses HTTP/1.x requests incrementally from a byte stream that may be split at any point. Bytes
 * enter through feed(); next() runs a state machine over phase_, from the head through a fixed or
 * chunked body to done, and takeRequest() hands the result over and rearms the reader. buffer_ and
 * pos_ are the shared cursor: the phase methods advance pos_, and next() then cuts off what was
 * read. The first failure is final, because after a framing error there is no telling where the
 * next request would begin.
 */
#include "tools/dev_backend/http_request_reader.hpp"

#include <algorithm>
#include <utility>

namespace qm::dev_backend {

namespace {

constexpr QByteArrayView kCrlf = "\r\n";
// Hex digits of a chunk size; 15 keep the value below 2^60, far over any
// body limit, so the size itself cannot overflow before the limit check.
constexpr qsizetype kMaxChunkSizeDigits = 15;

bool isTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) {
  if (text.isEmpty()) return false;
  for (char c : text) {
    if (!isTchar(c)) return false;
  }
  return true;
}

// Field values: visible characters, spaces, tabs and bytes above 0x7f.
bool isFieldValue(QByteArrayView text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// A request target in origin form: "/" then visible ASCII characters.
bool isOriginForm(QByteArrayView target) {
  if (!target.startsWith('/')) return false;
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

bool equalsIgnoreCase(QByteArrayView a, QByteArrayView b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Splits a comma list and reports whether `token` is one of its members.
bool listHasToken(QByteArrayView list, QByteArrayView token) {
  for (const QByteArray& part : list.toByteArray().split(',')) {
    if (equalsIgnoreCase(part.trimmed(), token)) return true;
  }
  return false;
}

// Decimal digits only, no sign, no white space; false on overflow.
bool parseDecimal(QByteArrayView text, qsizetype& out) {
  if (text.isEmpty()) return false;
  qsizetype value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(value, qsizetype{10}, &value)) return false;
    if (__builtin_add_overflow(value, qsizetype{c - '0'}, &value)) return false;
  }
  out = value;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// An empty result can also mean a header sent with an empty value; hasHeader() tells the two
// apart.
QByteArray HttpRequest::header(QByteArrayView name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool HttpRequest::hasHeader(QByteArrayView name) const {
  for (const auto& entry : headers) {
    if (equalsIgnoreCase(entry.first, name)) return true;
  }
  return false;
}

bool HttpRequest::keepAlive() const {
  if (minorVersion == 0) return false;
  // Looks through each Connection field, since the header may be repeated and each may hold a
  // list: "keep-alive, Close" still ends the connection.
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, "connection") && listHasToken(value, "close")) return false;
  }
  return true;
}

bool HttpRequest::expectsContinue() const {
  if (minorVersion == 0) return false;
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, "expect") && equalsIgnoreCase(value, "100-continue")) return true;
  }
  return false;
}

HttpRequestReader::HttpRequestReader(HttpReaderLimits limits) : limits_(limits) {}

void HttpRequestReader::feed(QByteArrayView bytes) {
  // Input after a failure is dropped, so a client that keeps sending cannot grow the buffer.
  if (errorStatus_ != 0) return;
  buffer_.append(bytes);
}

bool HttpRequestReader::readingBody() const {
  return errorStatus_ == 0 && phase_ != Phase::head && phase_ != Phase::done;
}

// Call this after next() has returned complete. It moves the request out and returns to the head
// phase; until then next() keeps reporting the same request. Bytes buffered behind the request are
// left for the next one.
HttpRequest HttpRequestReader::takeRequest() {
  HttpRequest out = std::move(current_);
  current_ = {};
  phase_ = Phase::head;
  return out;
}

// Records the error that makes later calls to next() fail as well. It also resets buffer_ and
// pos_, so a caller must return at once and not go on with offsets it computed earlier.
HttpRequestReader::State HttpRequestReader::fail(int status, QByteArray reason) {
  errorStatus_ = status;
  errorReason_ = std::move(reason);
  buffer_.clear();
  pos_ = 0;
  return State::failed;
}

// Returns false both when the line is incomplete and when it is too long; failed tells the caller
// which. An unfinished line is measured by the bytes waiting so far, so one that never ends is
// refused instead of buffered without bound.
bool HttpRequestReader::takeLine(qsizetype limit, int tooLongStatus, QByteArray& line,
                                 bool& failed) {
  failed = false;
  const qsizetype end = buffer_.indexOf(kCrlf, pos_);
  const qsizetype length = (end < 0 ? buffer_.size() : end) - pos_;
  if (length > limit) {
    fail(tooLongStatus, "line too long");
    failed = true;
    return false;
  }
  if (end < 0) return false;
  line = buffer_.mid(pos_, length);
  pos_ = end + kCrlf.size();
  return true;
}

HttpRequestReader::State HttpRequestReader::next() {
  const State state = readOn();
  // Read bytes are dropped at once: the request keeps what it needs, and a
  // body of many small chunks must not pile up its framing here.
  if (pos_ > 0) {
    buffer_.remove(0, pos_);
    // headScanned_ is an index into buffer_ and has to shift with it. If 10 bytes were scanned and
    // the 2 bytes of a leading empty line are removed, it becomes 8.
    headScanned_ = std::max<qsizetype>(0, headScanned_ - pos_);
    pos_ = 0;
  }
  return state;
}

// Runs phase after phase until one of them completes, fails or lacks input. A phase method returns
// needMore in two cases: it ran out of bytes, or it handed over to another phase.
HttpRequestReader::State HttpRequestReader::readOn() {
  if (errorStatus_ != 0) return State::failed;
  if (phase_ == Phase::done) return State::complete;
  for (;;) {
    State state = State::needMore;
    const Phase before = phase_;
    switch (phase_) {
      case Phase::head:
        state = readHead();
        break;
      case Phase::fixedBody:
        state = readFixedBody();
        break;
      case Phase::chunkSize:
        state = readChunkSize();
        break;
      case Phase::chunkData:
        state = readChunkData();
        break;
      case Phase::chunkDataEnd:
        state = readChunkDataEnd();
        break;
      case Phase::trailers:
        state = readTrailers();
        break;
      case Phase::done:
        return State::complete;
    }
    // An unchanged phase means that more bytes are needed. A changed one means that the next phase
    // may already find its input in the buffer, so the loop goes round again.
    if (state != State::needMore || phase_ == before) return state;
  }
}

HttpRequestReader::State HttpRequestReader::readHead() {
  // Empty lines before a request are allowed and skipped.
  while (buffer_.size() - pos_ >= 2 && QByteArrayView(buffer_).sliced(pos_, 2) == kCrlf) {
    // Advancing pos_ here also keeps these empty lines out of the header size measured below.
    pos_ += 2;
  }
  // The search starts where the last one stopped (less a partial
  // terminator), so a head that arrives a byte at a time costs linear time.
  const qsizetype from = std::max(pos_, headScanned_ - 3);
  // With 20 bytes scanned the search resumes at 17, so a terminator whose first three bytes were
  // already there is still found.
  const qsizetype end = buffer_.indexOf("\r\n\r\n", from);
  // Once a head is found the scan mark returns to 0, ready for the next request on the connection.
  headScanned_ = end < 0 ? buffer_.size() : 0;
  const qsizetype available = (end < 0 ? buffer_.size() : end + 4) - pos_;
  // The size covers the request line and the final empty line. A head without an end yet is
  // measured by what has arrived, so it is refused as soon as it passes the limit.
  if (available > limits_.maxHeaderBytes) return fail(431, "header section too large");
  if (end < 0) {
    // The request line alone may already be over its own limit.
    const qsizetype lineEnd = buffer_.indexOf(kCrlf, pos_);
    const qsizetype lineLength = (lineEnd < 0 ? buffer_.size() : lineEnd) - pos_;
    if (lineLength > limits_.maxRequestLineBytes) return fail(414, "request line too long");
    return State::needMore;
  }
  const QByteArray head = buffer_.mid(pos_, end - pos_);
  pos_ = end + 4;
  current_ = {};

  const QList<QByteArray> lines = head.split('\n');
  QList<QByteArray> fields;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    QByteArray line = lines[i];
    // Every line but the last one ended in CRLF; the last one's CR was cut
    // with the terminator. A bare LF anywhere is refused.
    if (i + 1 < lines.size()) {
      if (!line.endsWith('\r')) return fail(400, "bare LF in header section");
      line.chop(1);
    }
    if (line.contains('\r')) return fail(400, "bare CR in header section");
    if (i == 0) {
      if (line.size() > limits_.maxRequestLineBytes) return fail(414, "request line too long");
    } else {
      fields.append(line);
    }
  }

  // Request line: method SP target SP version.
  const QList<QByteArray> parts =
      lines[0].endsWith('\r') ? lines[0].chopped(1).split(' ') : lines[0].split(' ');
  // Splitting at single spaces keeps empty parts, so a doubled space yields four parts and is
  // refused here.
  if (parts.size() != 3) return fail(400, "malformed request line");
  if (!isToken(parts[0])) return fail(400, "malformed method");
  if (!isOriginForm(parts[1])) return fail(400, "malformed request target");
  const QByteArray& version = parts[2];
  // The form is exactly eight characters, as in "HTTP/1.1": the major digit is at index 5, the dot
  // at 6 and the minor digit at 7.
  if (!version.startsWith("HTTP/") || version.size() != 8 || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return fail(400, "malformed HTTP version");
  }
  if (version[5] != '1') return fail(505, "HTTP version not supported");
  current_.method = parts[0];
  current_.target = parts[1];
  current_.minorVersion = version[7] - '0';
  const qsizetype question = current_.target.indexOf('?');
  current_.path = question < 0 ? current_.target : current_.target.left(question);
  current_.query = question < 0 ? QByteArray() : current_.target.mid(question + 1);

  if (fields.size() > limits_.maxHeaderCount) return fail(431, "too many header fields");
  for (const QByteArray& field : fields) {
    if (field.startsWith(' ') || field.startsWith('\t')) return fail(400, "obsolete line folding");
    const qsizetype colon = field.indexOf(':');
    // Covers both a missing colon (-1) and an empty name (0). A space between name and colon is
    // caught by the token check that follows.
    if (colon <= 0) return fail(400, "malformed header field");
    const QByteArray name = field.left(colon);
    if (!isToken(name)) return fail(400, "malformed header name");
    const QByteArray value = field.mid(colon + 1).trimmed();
    if (!isFieldValue(value)) return fail(400, "malformed header value");
    current_.headers.append({name, value});
  }
  // Host is mandatory from HTTP/1.1 on; an HTTP/1.0 request may leave it out.
  if (current_.minorVersion >= 1 && !current_.hasHeader("host")) {
    return fail(400, "missing Host header");
  }

  // Body framing.
  bool hasLength = false;
  qsizetype length = 0;
  bool chunked = false;
  QList<QByteArray> codings;
  for (const auto& [name, value] : std::as_const(current_.headers)) {
    if (equalsIgnoreCase(name, "transfer-encoding")) {
      for (const QByteArray& coding : value.split(',')) {
        const QByteArray trimmed = coding.trimmed().toLower();
        if (!trimmed.isEmpty()) codings.append(trimmed);
      }
    } else if (equalsIgnoreCase(name, "content-length")) {
      // Repeated fields and comma lists are treated alike: "5, 5" is accepted as 5, while "5, 6"
      // is refused because the body would have two possible ends.
      for (const QByteArray& item : value.split(',')) {
        qsizetype parsed = 0;
        if (!parseDecimal(item.trimmed(), parsed)) return fail(400, "malformed Content-Length");
        if (hasLength && parsed != length) return fail(400, "conflicting Content-Length");
        hasLength = true;
        length = parsed;
      }
    }
  }
  if (!codings.isEmpty()) {
    // The two headers describe the end of the body in different ways, so neither is preferred and
    // the request is refused.
    if (hasLength) return fail(400, "both Content-Length and Transfer-Encoding");
    if (codings.size() != 1 || codings.front() != "chunked") {
      return fail(501, "unsupported transfer coding");
    }
    chunked = true;
  }
  if (chunked) {
    phase_ = Phase::chunkSize;
    return State::needMore;
  }
  // The announced length is checked before body bytes are collected. Without either framing header
  // length is still 0, and readFixedBody() completes at once with an empty body.
  if (length > limits_.maxBodyBytes) return fail(413, "body too large");
  remaining_ = length;
  phase_ = Phase::fixedBody;
  return State::needMore;
}

HttpRequestReader::State HttpRequestReader::readFixedBody() {
  // Takes no more than the body still lacks. With 10 bytes remaining and 14 buffered, 4 stay
  // behind as the start of the next request.
  const qsizetype take = std::min(remaining_, buffer_.size() - pos_);
  current_.body.append(QByteArrayView(buffer_).sliced(pos_, take));
  pos_ += take;
  remaining_ -= take;
  if (remaining_ > 0) return State::needMore;
  return finish();
}

HttpRequestReader::State HttpRequestReader::readChunkSize() {
  QByteArray line;
  bool failed = false;
  if (!takeLine(limits_.maxRequestLineBytes, 400, line, failed)) {
    return failed ? State::failed : State::needMore;
  }
  // chunk-size [ ; extensions ]; extensions are ignored.
  const qsizetype semicolon = line.indexOf(';');
  const QByteArray digits = (semicolon < 0 ? line : line.left(semicolon)).trimmed();
  // The digit limit counts leading zeros too, so a long run of zeros is refused even though its
  // value is small.
  if (digits.isEmpty() || digits.size() > kMaxChunkSizeDigits) {
    return fail(400, "malformed chunk size");
  }
  qsizetype size = 0;
  for (char c : digits) {
    const int v = hexValue(c);
    if (v < 0) return fail(400, "malformed chunk size");
    // The digits "1a" give 1, then 1 * 16 + 10 = 26.
    size = size * 16 + v;
  }
  qsizetype total = 0;
  // Adds the announced chunk to the body decoded so far, so a chunk that would pass the limit is
  // refused before its data is read.
  if (__builtin_add_overflow(current_.body.size(), size, &total) || total > limits_.maxBodyBytes) {
    return fail(413, "body too large");
  }
  // A chunk of size 0 ends the data and trailers follow. Their byte count restarts here because
  // the reader is reused for later requests.
  if (size == 0) {
    trailerBytes_ = 0;
    phase_ = Phase::trailers;
    return State::needMore;
  }
  remaining_ = size;
  phase_ = Phase::chunkData;
  return State::needMore;
}

HttpRequestReader::State HttpRequestReader::readChunkData() {
  const qsizetype take = std::min(remaining_, buffer_.size() - pos_);
  current_.body.append(QByteArrayView(buffer_).sliced(pos_, take));
  pos_ += take;
  remaining_ -= take;
  if (remaining_ > 0) return State::needMore;
  // The CRLF after the data is a phase of its own, since it may arrive later than the data.
  phase_ = Phase::chunkDataEnd;
  return State::needMore;
}

HttpRequestReader::State HttpRequestReader::readChunkDataEnd() {
  // Waits for both bytes, as a lone CR at the end of the buffer may still turn out to be a valid
  // ending.
  if (buffer_.size() - pos_ < 2) return State::needMore;
  if (QByteArrayView(buffer_).sliced(pos_, 2) != kCrlf) return fail(400, "chunk not ended by CRLF");
  pos_ += 2;
  phase_ = Phase::chunkSize;
  return State::needMore;
}

// Reads trailer lines up to the empty one that ends the request. All of them share one byte
// budget, counted with their line ends. It lives in trailerBytes_ because next() removes lines
// already read and resets pos_, so the cursor cannot carry the total from one call to the next.
HttpRequestReader::State HttpRequestReader::readTrailers() {
  for (;;) {
    QByteArray line;
    bool failed = false;
    const qsizetype before = pos_;
    const qsizetype room = limits_.maxHeaderBytes - trailerBytes_;
    if (!takeLine(room, 431, line, failed)) return failed ? State::failed : State::needMore;
    trailerBytes_ += pos_ - before;
    if (line.isEmpty()) return finish();
    // Trailer fields are read for their shape and then dropped.
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)) ||
        !isFieldValue(QByteArrayView(line).sliced(colon + 1))) {
      return fail(400, "malformed trailer field");
    }
  }
}

// The done phase holds the finished request in current_ and stops further reading until
// takeRequest() is called.
HttpRequestReader::State HttpRequestReader::finish() {
  phase_ = Phase::done;
  return State::complete;
}

}  // namespace qm::dev_backend
