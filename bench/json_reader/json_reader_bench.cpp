// Throughput of the source-preserving reader and the canonical writer, with
// two general-purpose parsers on the same bytes for scale.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "common/json/json.hpp"

namespace {

// About 1 MiB of records shaped like the runtime contract's documents:
// nested objects and arrays, strings with escapes, and numbers written in
// integer, fraction and exponent form. Deterministic, so runs compare.
const std::string& document() {
  // Built on the first call and then shared by the four cases, so each one works on the same bytes
  // and none pays for building them inside its timed loop.
  static const std::string doc = [] {
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
      // A linear congruential step that wraps modulo 2^32. The shift drops the eight lowest bits,
      // which repeat soonest in such a generator, and leaves values of 24 bits.
      seed = seed * 1664525u + 1013904223u;
      return seed >> 8;
    };
    std::string out = "{\"schema\":\"bench.v1\",\"records\":[";
    // The size is tested before a record is added, so the text ends slightly above 1 MiB and is
    // never cut inside a record. Doubled braces come out single, while the backslashes stand in
    // the text as written, so a parser has real escapes to decode.
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i > 0) out += ',';
      out += fmt::format(
          R"({{"id":{},"name":"server \"{}\"\n\tline","host":"node-{}.example.test",)"
          R"("port":{},"weight":{}.{},"ratio":{}e-{},"enabled":{},"note":null,)"
          R"("tags":["caf\u00e9","\ud83d\ude00","a\\b","<tag>&"],)"
          R"("ranges":[[{},{}],[{},{}]],"dns":{{"servers":["1.1.1.1","9.9.9.9"],"leak_guard":true}}}})",
          i, next() % 1000, next() % 100, next() % 65536, next() % 100, next() % 1000,
          next() % 9 + 1, next() % 12, (next() & 1) ? "true" : "false", next() % 4096,
          next() % 4096 + 4096, next() % 65536, next() % 65536 + 65536);
    }
    out += "]}";
    return out;
  }();
  return doc;
}

void BM_QmParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto parsed = qm::json::parse(doc);  // the copy into the Document's buffer counts
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_QmParse);

void BM_QmCanonicalize(benchmark::State& state) {
  const std::string& doc = document();
  // Parsed once, outside the timed loop, so the figure is the writer's alone. The result has to
  // outlive the loop because each pass walks the tree from its root.
  auto parsed = qm::json::parse(doc);
  if (!parsed) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    std::string canonical = qm::json::canonicalize(parsed->root());
    benchmark::DoNotOptimize(canonical);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_QmCanonicalize);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_SimdjsonDomParse(benchmark::State& state) {
  const std::string& doc = document();
  // simdjson reads past the end of its input, so the text is copied once into a padded buffer.
  // That copy is outside the timing, unlike the one in BM_QmParse.
  const simdjson::padded_string padded(doc);
  // One parser serves all iterations and reuses its buffers. The element it hands out points into
  // those buffers and holds only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SimdjsonDomParse);

}  // namespace

BENCHMARK_MAIN();
