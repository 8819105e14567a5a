// The scrubber's throughput and its worst cases.
//
// maskAndProve: redactHostDiagnostics followed by
// diagnosticsHasUnredactedSensitiveFields over a host diagnostics export of
// about 1 MiB and of about 9 MiB (the largest document the support archive
// takes). The export is shaped like the host's: a ring log of text lines
// (with addresses, links, ids and timestamps to mask), a state trace of small
// objects and a few nested sections with sensitive keys. The 1 MiB pass is
// meant to stay under 1 s, the 9 MiB one within ten times that.
//
// ordinaryLog: redactUnstructuredDiagnostics over a 10 MiB log of ordinary
// lines, one line at a time (bytes per second).
//
// hostileLine: one line of 3 MiB built to make a matcher rescan or backtrack
// (runs a pattern could only take with a stack or a rescan per character),
// scrubbed and then proven clean, as an export does with it. No line may take
// more than 4 s in an optimised build.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <QString>

#include <nlohmann/json.hpp>

#include "client/app/core/observability/redaction.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace diag = qm::client::diagnostics;

constexpr const char* kLines[] = {
    "2026-05-01T10:00:%02dZ INFO tunnel phase connected server de-%d via 10.%d.0.1:443",
    "2026-05-01T10:00:%02dZ WARN probe https://probe.example.net/a/b?x=%d failed after %d ms",
    "2026-05-01T10:00:%02dZ DEBUG handshake peer=fe80::1%%eth%d bytes=%d Authorization: "
    "Bearer abc%d",
    "2026-05-01T10:00:%02dZ INFO device_id=%d-abc session 123e4567-e89b-12d3-a456-4266141740%02d",
    "2026-05-01T10:00:%02dZ INFO routing smart_tunnel rules=%d dns=remote_first cache=%d",
};

Json hostExport(std::size_t targetBytes) {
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
    const Json masked = diag::redactHostDiagnostics(doc);
    benchmark::DoNotOptimize(diag::diagnosticsHasUnredactedSensitiveFields(masked));
  }
}

BENCHMARK(maskAndProve)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(1);

void ordinaryLog(benchmark::State& state) {
  std::vector<QString> lines;
  std::int64_t bytes = 0;
  char line[256];
  for (int i = 0; bytes < (std::int64_t{10} << 20); ++i) {
    std::snprintf(line, sizeof line, kLines[i % 5], i % 60, i % 97, i, i % 13);
    lines.push_back(QString::fromUtf8(line));
    bytes += static_cast<std::int64_t>(std::strlen(line)) + 1;
  }
  for (auto _ : state) {
    for (const QString& l : lines) benchmark::DoNotOptimize(diag::redactUnstructuredDiagnostics(l));
  }
  state.SetBytesProcessed(bytes * state.iterations());
}

BENCHMARK(ordinaryLog)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr qsizetype kHostileChars = qsizetype{3} << 20;

// `head`, then `unit` repeated to fill 3 MiB, then `tail`.
QString filled(const char* head, const char* unit, const char* tail) {
  const QString h = QString::fromUtf8(head);
  const QString u = QString::fromUtf8(unit);
  const QString t = QString::fromUtf8(tail);
  const qsizetype room = kHostileChars - h.size() - t.size();
  return h + u.repeated(room / u.size()) + t;
}

struct Hostile {
  const char* name;
  const char* head;
  const char* unit;
  const char* tail;
};

// Each a 3 MiB line. The first ones were found for the first matcher; the
// later ones aim at the private-key blocks, cut-off lists, quoted values,
// address user information and hexadecimal runs.
constexpr Hostile kHostile[] = {
    {"unclosed_list", "token=[", "\"item\",", ""},
    {"blank_lines", "", "\n", "Cookie: x"},
    {"host_labels", " ", "a.", "com:443"},
    {"plus_signs", "", "+1 a ", ""},
    {"chained_pairs", "", "a:", "token=x"},
    {"key_begin_markers", "", "-----BEGIN PRIVATE KEY-----", ""},
    {"kind_begin_markers", "", "-----BEGIN A B C D ", ""},
    {"many_key_blocks", "", "-----BEGIN EC PRIVATE KEY-----x-----END EC PRIVATE KEY-----", ""},
    {"open_lists", "", "hwid=[", ""},
    {"nested_open_lists", "a: ", "[", ""},
    {"open_quotes", "", "token=\"", ""},
    {"escaped_quotes", "password=\"", "\\\"", ""},
    {"apostrophes", "", "'a':'", ""},
    {"quoted_keys", "", "\"a\":\"b\",", ""},
    {"scheme_colons", "", "a://b:", ""},
    {"scheme_at_signs", "x://u:", "p@", ""},
    {"long_key", "", "a", "="},
    {"dotted_words", "", "a.", "://u:p@h"},
    {"hex_runs", "", "4111111111111111abcdef", ""},
    {"digest_runs", "", "0123456789012345abcdef0123456789abcdef01 ", ""},
    {"escaped_pairs", "", "{\\\"a\\\":\\\"", ""},
    {"escaped_open_values", "", "password=\\\"", ""},
    {"backslash_run", "\"password", "\\", "\":\""},
    {"quoted_items", "hwid=[", "'a]',\"b]\",", ""},
    {"escaped_items", "hwid=[", "\\\"a]\\\",\\\\\\\"b", ""},
    {"address_pairs", "", "https://a:b ", ""},
};

void hostileLine(benchmark::State& state) {
  const Hostile& h = kHostile[state.range(0)];
  state.SetLabel(h.name);
  const QString line = filled(h.head, h.unit, h.tail);
  for (auto _ : state) {
    const QString masked = diag::redactUnstructuredDiagnostics(line);
    benchmark::DoNotOptimize(
        diag::diagnosticsHasUnredactedSensitiveFields(Json(masked.toStdString())));
  }
}

BENCHMARK(hostileLine)
    ->DenseRange(0, static_cast<int>(std::size(kHostile)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
