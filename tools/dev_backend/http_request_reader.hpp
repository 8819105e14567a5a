// A small HTTP/1.1 request reader for the development backend.
//
// It reads requests off one connection's byte stream: the request line, the
// header fields and a body framed by Content-Length or by chunked transfer
// coding. Every size that comes off the wire is bounded and added with
// overflow checks, and a request that breaks the framing rules is refused
// with the status a server answers it with, so a test can aim any malformed
// request at the backend without hanging or crashing it.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

namespace qm::dev_backend {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// One request as it came in. The target is split at its first '?': `path` and
// `query` keep their percent-encoding as sent.
struct HttpRequest {
  QByteArray method;
  QByteArray target;
  QByteArray path;
  QByteArray query;
  int minorVersion = 1;  // HTTP/1.<minorVersion>
  HeaderList headers;    // names and values as sent, in order
  QByteArray body;       // after chunked decoding

  // The first value of a header, its name compared without case; empty when
  // the header is absent.
  QByteArray header(QByteArrayView name) const;
  bool hasHeader(QByteArrayView name) const;
  // False for HTTP/1.0 and for a "Connection: close" request.
  bool keepAlive() const;
  // An HTTP/1.1 request with "Expect: 100-continue": its client waits for an
  // interim reply before it sends the body.
  bool expectsContinue() const;
};

struct HttpReaderLimits {
  qsizetype maxRequestLineBytes = 8 * 1024;
  qsizetype maxHeaderBytes = 64 * 1024;  // the whole header section, and again the trailers
  qsizetype maxHeaderCount = 100;
  qsizetype maxBodyBytes = 32 * 1024 * 1024;
};

class HttpRequestReader {
 public:
  enum class State { needMore, complete, failed };

  explicit HttpRequestReader(HttpReaderLimits limits = {});

  // Adds bytes from the connection.
  void feed(QByteArrayView bytes);
  // Reads on from the buffered bytes. `complete` hands out one request
  // through takeRequest(); bytes after it stay buffered for the next call.
  // `failed` is final: the connection is answered with errorStatus() and
  // closed.
  State next();
  HttpRequest takeRequest();
  // True once the head of a request is read and its body is still to come.
  bool readingBody() const;
  // The head of the request being read (method, target, headers).
  const HttpRequest& pendingHead() const { return current_; }

  int errorStatus() const { return errorStatus_; }
  const QByteArray& errorReason() const { return errorReason_; }
  // Bytes the reader holds besides the request read so far: what came in
  // and has not been read yet.
  qsizetype bufferedBytes() const { return buffer_.size(); }

 private:
  enum class Phase { head, fixedBody, chunkSize, chunkData, chunkDataEnd, trailers, done };

  State readOn();
  State fail(int status, QByteArray reason);
  State readHead();
  State readFixedBody();
  State readChunkSize();
  State readChunkData();
  State readChunkDataEnd();
  State readTrailers();
  State finish();
  // The next CRLF-ended line from pos_, or none yet; a line longer than
  // `limit` fails the reader with `tooLongStatus`.
  bool takeLine(qsizetype limit, int tooLongStatus, QByteArray& line, bool& failed);

  HttpReaderLimits limits_;
  QByteArray buffer_;
  qsizetype pos_ = 0;
  Phase phase_ = Phase::head;
  HttpRequest current_;
  qsizetype remaining_ = 0;  // of the fixed body or of the current chunk
  qsizetype trailerBytes_ = 0;
  qsizetype headScanned_ = 0;  // bytes of the buffer searched for the head's end
  int errorStatus_ = 0;
  QByteArray errorReason_;
};

}  // namespace qm::dev_backend
