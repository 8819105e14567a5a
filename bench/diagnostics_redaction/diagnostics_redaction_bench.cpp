// redactHostDiagnostics followed by diagnosticsHasUnredactedSensitiveFields
// over a host diagnostics export of about 1 MiB and of about 9 MiB (the
// largest document the support archive takes). The export is shaped like
// the host's: a ring log of text lines (with addresses, links, ids and
// timestamps to mask), a state trace of small objects and a few nested
// sections with sensitive keys. The 1 MiB pass is meant to stay under 1 s,
// the 9 MiB one within ten times that.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "client/app/features/diagnostics/redaction.hpp"

namespace {

using Json = nlohmann::ordered_json;

Json hostExport(std::size_t targetBytes) {
  static const char* kLines[] = {
      "2026-05-01T10:00:%02dZ INFO tunnel phase connected server de-%d via 10.%d.0.1:443",
      "2026-05-01T10:00:%02dZ WARN probe https://probe.example.net/a/b?x=%d failed after %d ms",
      "2026-05-01T10:00:%02dZ DEBUG handshake peer=fe80::1%%eth%d bytes=%d Authorization: "
      "Bearer abc%d",
      "2026-05-01T10:00:%02dZ INFO device_id=%d-abc session 123e4567-e89b-12d3-a456-4266141740%02d",
      "2026-05-01T10:00:%02dZ INFO routing smart_tunnel rules=%d dns=remote_first cache=%d",
  };
  Json doc = Json::object();
  doc["format"] = "quellmark.diagnostics.v1";
  doc["platform"] = "windows";
  doc["host"] = {{"service_version", "1.4.2"},
                 {"access_token", "t"},
                 {"network_monitor", {{"network_class", "wifi"}, {"recovery", "recovered"}}}};
  Json ring = Json::array();
  Json trace = Json::array();
  std::size_t bytes = 0;
  char line[256];
  for (int i = 0; bytes < targetBytes; ++i) {
    std::snprintf(line, sizeof line, kLines[i % 5], i % 60, i % 97, i, i % 13);
    ring.push_back(line);
    bytes += std::strlen(line) + 3;
    if (trace.size() < 80) {
      trace.push_back({{"seq", i},
                       {"at", "2026-05-01T10:00:00.000Z"},
                       {"phase", "connected"},
                       {"server_id", "de-1"},
                       {"detail", "ok"}});
      bytes += 110;
    }
  }
  doc["ring_log"] = std::move(ring);
  doc["state_trace"] = {{"events", std::move(trace)}};
  return doc;
}

void maskAndProve(benchmark::State& state) {
  const Json doc = hostExport(static_cast<std::size_t>(state.range(0)) << 20);
  state.counters["bytes"] = static_cast<double>(doc.dump().size());
  for (auto _ : state) {
    const Json masked = qm::client::diagnostics::redactHostDiagnostics(doc);
    benchmark::DoNotOptimize(
        qm::client::diagnostics::diagnosticsHasUnredactedSensitiveFields(masked));
  }
}

BENCHMARK(maskAndProve)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
