// A 4 MiB request frame of tiny values, as another local account could send
// before the service has checked who it is: what decoding it costs in time
// and in heap at its peak. The service's request decoder stops at its value
// cap; the reader without the cap and a general-purpose parser show what the
// same bytes cost when decoded whole.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/json/json.hpp"
#include "service/host/pipe_protocol.hpp"

namespace {

// Live and peak heap of this process, counted by the global allocation
// functions below.
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void noteAllocated(std::size_t n) {
  const std::size_t now = liveBytes.fetch_add(n) + n;
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Each block carries its size in front, so a delete knows what it frees.
void* operator new(std::size_t n) {
  constexpr std::size_t kHeader = alignof(std::max_align_t);
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  noteAllocated(n);
  return p + kHeader;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  constexpr std::size_t kHeader = alignof(std::max_align_t);
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  liveBytes.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

const std::string& frame() {
  static const std::string payload = [] {
    std::string p = R"({"id":"x","method":"handshake","params":[0)";
    while (p.size() + 4 < qm::host::kMaxFrameSize) p += ",0";
    return p + "]}";
  }();
  return payload;
}

// Runs one decode per iteration and reports the heap it held at its peak
// above what was live before it.
template <class Decode>
void measure(benchmark::State& state, Decode decode) {
  const std::string& bytes = frame();
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = liveBytes.load();
    peakBytes.store(before);
    decode(bytes);
    peak = std::max(peak, peakBytes.load() - before);
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ServiceRequestDecoder(benchmark::State& state) {
  measure(state, [&state](const std::string& bytes) {
    auto r = qm::host::decodeRequestFrame(bytes);
    if (r) state.SkipWithError("the frame was accepted");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_ServiceRequestDecoder)->Unit(benchmark::kMillisecond);

void BM_ReaderWithoutCap(benchmark::State& state) {
  measure(state, [&state](const std::string& bytes) {
    auto doc = qm::json::parse(bytes);
    if (!doc) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  });
}
BENCHMARK(BM_ReaderWithoutCap)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  measure(state, [](const std::string& bytes) {
    auto doc = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(doc);
  });
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
