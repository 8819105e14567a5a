// The cost of preparing a connection, per fixture lane: the bundle is parsed,
// its authenticity verified, mapped to a runtime configuration (which
// validates it for its protocol and checks its signed transport), and
// compiled for its engine, which takes the mapping's validated result as it
// stands. Beside it, the floor of that path on the same
// bytes: the Ed25519 verification alone and one general-purpose JSON parse;
// BM_ConnectPathRatio times both in the same iterations and reports the
// path's cost as a multiple of the floor ("ratio", meant to stay <= 2).
//
// The session SOCKS endpoint is drawn once in the set-up: its loopback port
// probe is I/O, not preparation.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/crypto.hpp"
#include "common/time/time.hpp"
#include "qm/build_settings.hpp"
#include "service/compiler/awg_compiler.hpp"
#include "service/compiler/signed_transport.hpp"
#include "service/compiler/xray_compiler.hpp"
#include "service/runtime/runtime_auth.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "service/runtime/runtime_mapping.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace {

using desktopruntime::RuntimeConfig;

struct Lane {
  const char* name;
  const char* fixture;
};

constexpr Lane kLanes[] = {
    {"xray-legacy", "bundles/xray-legacy.json"},
    {"xray-native", "bundles/xray-native.json"},
    {"smart-awg", "bundles/smart-awg.json"},
    {"amneziawg", "bundles/amneziawg.json"},
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "connect path benchmark: %s\n", what.c_str());
  std::exit(1);
}

std::string readFixture(const char* relative) {
  const std::string path = std::string(QM_SOURCE_DIR) + "/testdata/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) die("missing fixture " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One signing key for the run, trusted through the environment key list.
struct Signing {
  qm::bundle_signer::SigningKey key;
  runtimeauth::KeySet keys;
};

const Signing& signing() {
  static const Signing s = [] {
    auto key = qm::bundle_signer::generateKey();
    if (!key) die(key.error().text());
    Signing out{*key, {}};
    out.keys = runtimeauth::TrustedKeys(
        "", "", qm::bundle_signer::trustedKeysJson("bench-key", key->publicKey));
    desktopruntime::setSignedTransportValidator(&qm::compiler::ValidateSignedTransport);
    return out;
  }();
  return s;
}

std::string signedBundle(const Lane& lane) {
  qm::bundle_signer::SigningOptions options;
  options.seed = signing().key.seed;
  options.keyId = "bench-key";
  auto text = qm::bundle_signer::signBundle(readFixture(lane.fixture), options);
  if (!text) die(text.error().text());
  return *text;
}

qm::compiler::XrayCompileOptions compileOptions(const RuntimeConfig& cfg,
                                                const qm::compiler::SOCKSEndpoint& socks) {
  qm::compiler::XrayCompileOptions options;
  if (cfg.WindowsNativeTUN) {
    options.NativeTUN = qm::compiler::NativeTUNOptions{
        .Name = "quellmark0", .Gateways = {"10.0.0.2/24"}, .Routes = {"0.0.0.0/1", "128.0.0.0/1"}};
    return options;
  }
  options.SOCKSInbound = true;
  options.SOCKS = socks;
  options.OutboundBindIP = "192.168.1.20";
  return options;
}

// A fixed instant inside every fixture's validity window, so runs compare.
qm::time::TimePoint referenceTime() {
  static const qm::time::TimePoint t = [] {
    auto parsed = qm::time::parseRfc3339("2098-12-31T18:00:00Z");
    if (!parsed) die(parsed.error().text());
    return *parsed;
  }();
  return t;
}

// The whole preparation; returns the engine input's size so nothing is
// optimised away.
std::size_t prepare(const std::string& bundle, const qm::compiler::SOCKSEndpoint& socks) {
  auto env = desktopruntime::parseRuntimeBundle(bundle);
  if (!env) die("parse: " + env.error().text());
  if (auto st = env->authenticityDocument
                    ? runtimeauth::Verify(*env->authenticityDocument, signing().keys)
                    : runtimeauth::Verify(env->authenticityJSON, signing().keys);
      !st) {
    die("verify: " + st.error().text());
  }
  auto cfg = desktopruntime::validatedRuntimeConfigFromBundle(*env, referenceTime());
  if (!cfg) die("map: " + cfg.error().text());
  if ((*cfg)->Protocol == "amneziawg" && !(*cfg)->IsSmartAWG()) {
    auto compiled = qm::compiler::AWGCompiler{}.Compile(*cfg);
    if (!compiled) die("compile: " + compiled.error().text());
    return compiled->WGQuick.size();
  }
  auto document = qm::compiler::XrayCompiler{}.CompileWithOptions(
      *cfg, compileOptions(cfg->config(), socks));
  if (!document) die("compile: " + document.error().text());
  return document->size();
}

void BM_ConnectPath(benchmark::State& state, Lane lane) {
  const std::string bundle = signedBundle(lane);
  auto socks = qm::compiler::NewSessionSOCKSEndpoint();
  if (!socks) die(socks.error().text());
  for (auto _ : state) benchmark::DoNotOptimize(prepare(bundle, *socks));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bundle.size()));
}

// The signature check the authenticity step makes, on a message as long as
// the signed payload (context prefix and bundle).
void BM_Ed25519Verify(benchmark::State& state, Lane lane) {
  const std::string message = std::string(qm::build::kSigningContextPrefix) + signedBundle(lane);
  auto signature = qm::crypto::ed25519Sign(signing().key.seed, message);
  if (!signature) die(signature.error().text());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qm::crypto::ed25519Verify(signing().key.publicKey, message, *signature));
  }
}

void BM_NlohmannParse(benchmark::State& state, Lane lane) {
  const std::string bundle = signedBundle(lane);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bundle));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bundle.size()));
}

// The whole path against its floor in one run: each iteration times the
// path, one Ed25519 verification and one general-purpose parse of the same
// bundle back to back, so load on the machine weighs on all three alike.
// The "ratio" counter is the path's time over the floor's.
void BM_ConnectPathRatio(benchmark::State& state, Lane lane) {
  using Clock = std::chrono::steady_clock;
  const std::string bundle = signedBundle(lane);
  auto socks = qm::compiler::NewSessionSOCKSEndpoint();
  if (!socks) die(socks.error().text());
  const std::string message = std::string(qm::build::kSigningContextPrefix) + bundle;
  auto signature = qm::crypto::ed25519Sign(signing().key.seed, message);
  if (!signature) die(signature.error().text());
  Clock::duration path{}, floor{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(prepare(bundle, *socks));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(
        qm::crypto::ed25519Verify(signing().key.publicKey, message, *signature));
    benchmark::DoNotOptimize(nlohmann::json::parse(bundle));
    const auto t2 = Clock::now();
    path += t1 - t0;
    floor += t2 - t1;
  }
  if (floor.count() > 0) {
    state.counters["ratio"] =
        static_cast<double>(path.count()) / static_cast<double>(floor.count());
  }
}

const bool kRegistered = [] {
  for (const Lane& lane : kLanes) {
    benchmark::RegisterBenchmark((std::string("BM_ConnectPath/") + lane.name).c_str(),
                                 BM_ConnectPath, lane);
    benchmark::RegisterBenchmark((std::string("BM_Ed25519Verify/") + lane.name).c_str(),
                                 BM_Ed25519Verify, lane);
    benchmark::RegisterBenchmark((std::string("BM_NlohmannParse/") + lane.name).c_str(),
                                 BM_NlohmannParse, lane);
    benchmark::RegisterBenchmark((std::string("BM_ConnectPathRatio/") + lane.name).c_str(),
                                 BM_ConnectPathRatio, lane);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
