// The development backend's request reader on hostile pacing: a header
// section that arrives a byte at a time, and a body of many tiny chunks.
// Both should cost time linear in the bytes received.

#include <benchmark/benchmark.h>

#include "tools/dev_backend/http_request_reader.hpp"

namespace {

using qm::dev_backend::HttpRequestReader;

void BM_HeadByteByByte(benchmark::State& state) {
  const auto fieldBytes = static_cast<qsizetype>(state.range(0));
  const QByteArray head =
      "GET / HTTP/1.1\r\nHost: h\r\nX-Filler: " + QByteArray(fieldBytes, 'a') + "\r\n\r\n";
  for (auto _ : state) {
    HttpRequestReader reader;
    for (qsizetype i = 0; i < head.size(); ++i) {
      reader.feed(QByteArrayView(head).sliced(i, 1));
      if (reader.next() != HttpRequestReader::State::needMore) break;
    }
    benchmark::DoNotOptimize(reader.takeRequest());
  }
  state.SetBytesProcessed(state.iterations() * head.size());
}
BENCHMARK(BM_HeadByteByByte)->Arg(1024)->Arg(8 * 1024)->Arg(32 * 1024);

void BM_ManySmallChunks(benchmark::State& state) {
  const auto chunks = static_cast<int>(state.range(0));
  const QByteArray chunk = "1\r\nx\r\n";
  for (auto _ : state) {
    HttpRequestReader reader;
    reader.feed("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    reader.next();
    for (int i = 0; i < chunks; ++i) {
      reader.feed(chunk);
      reader.next();
    }
    reader.feed("0\r\n\r\n");
    reader.next();
    benchmark::DoNotOptimize(reader.takeRequest());
  }
  state.SetItemsProcessed(state.iterations() * chunks);
}
BENCHMARK(BM_ManySmallChunks)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
