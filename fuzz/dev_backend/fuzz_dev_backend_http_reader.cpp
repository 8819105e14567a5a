// Feeds arbitrary bytes to the development backend's HTTP request reader, as
// one connection would send them, in pieces whose sizes the input's first
// byte picks, under small limits so that every limit is reached. A request
// read stays within the limits; a refusal names a status from 400 to 599 and
// is final. Seeds: fuzz/dev_backend/seeds/http_reader.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArrayView>

#include "tools/dev_backend/http_request_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using qm::dev_backend::HttpRequestReader;
  qm::dev_backend::HttpReaderLimits limits;
  limits.maxRequestLineBytes = 256;
  limits.maxHeaderBytes = 1024;
  limits.maxHeaderCount = 8;
  limits.maxBodyBytes = 2048;
  HttpRequestReader reader(limits);
  const auto piece = static_cast<std::size_t>(data[0] % 64) + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t total = size - 1;
  for (std::size_t at = 0; at < total;) {
    const std::size_t n = std::min(piece, total - at);
    reader.feed(QByteArrayView(bytes + at, static_cast<qsizetype>(n)));
    at += n;
    for (;;) {
      const auto state = reader.next();
      if (state == HttpRequestReader::State::needMore) break;
      if (state == HttpRequestReader::State::failed) {
        if (reader.errorStatus() < 400 || reader.errorStatus() > 599) std::abort();
        if (reader.next() != HttpRequestReader::State::failed) std::abort();
        return 0;
      }
      const auto request = reader.takeRequest();
      if (request.body.size() > limits.maxBodyBytes) std::abort();
      if (request.headers.size() > limits.maxHeaderCount) std::abort();
      if (!request.target.startsWith(request.path)) std::abort();
    }
  }
  return 0;
}
