// Hashing: hashFile over a 256 MiB file, with sha256sum on the same file as
// the yardstick (counter "vs_sha256sum" is the ratio of the two times).
// Download: the real QuellmarkUpdater stages a 512 MiB artifact served over
// loopback HTTPS (openssl s_server, no declared length); counter
// "peak_rss_mb" is the updater's peak resident memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "common/process/process.hpp"
#include "updater/platform/real_deps.hpp"
#include "updater/verify.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The folder is created on first use and shared by both cases, which keep their large files there.
// main deletes it at the end.
fs::path scratch() {
  static const fs::path dir = [] {
    std::string tmpl = "/tmp/qm-bench-updater-XXXXXX";
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// Writes exactly size bytes by repeating one patterned 1 MiB block, so memory use stays small. For
// 512 MiB less 256 bytes that is 511 full blocks and a last one of 1048320 bytes.
void writeFile(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

int sh(const std::string& command) {
  return std::system(command.c_str());
}

void BM_HashFile256MiB(benchmark::State& state) {
  const fs::path file = scratch() / "hash.bin";
  // Written only if absent, so a repeated run of this case uses the same file.
  if (!fs::exists(file)) writeFile(file, std::uint64_t{256} << 20);
  double ours = 0;
  double theirs = 0;
  // Each iteration runs both programs, so the time the library prints covers the two together. The
  // separate clocks split it, and the counters below are taken from them.
  for (auto _ : state) {
    const auto a = Clock::now();
    auto digest = qm::updater::hashFile(file.string());
    const auto b = Clock::now();
    benchmark::DoNotOptimize(digest);
    sh("sha256sum " + file.string() + " >/dev/null");
    const auto c = Clock::now();
    ours += std::chrono::duration<double>(b - a).count();
    theirs += std::chrono::duration<double>(c - b).count();
  }
  // A ratio of totals: 0.9 s against 0.6 s gives 1.5, and above 1 means hashFile is the slower.
  // The yardstick's time includes starting a shell and a process.
  state.counters["vs_sha256sum"] = ours / theirs;
  state.counters["MiB_per_s"] = 256.0 * static_cast<double>(state.iterations()) / ours;
}
BENCHMARK(BM_HashFile256MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Download512MiBPeakRss(benchmark::State& state) {
  const fs::path dir = scratch() / "www";
  fs::create_directories(dir);
  fs::create_directories(scratch() / "tmp");
  const fs::path file = dir / "big.msi";
  // The first line of the test key file holds the signing seed in base64.
  std::ifstream keyIn(std::string(QM_SOURCE_DIR) + "/testdata/updater/test-signing.key");
  std::string line;
  std::getline(keyIn, line);
  const std::string seed = *qm::base64::decode(line, qm::base64::Variant::StdPadded);
  if (!fs::exists(file)) {
    // Stops 256 bytes short of 512 MiB to leave space for the signature block appended next. The
    // block signs the digest of the file as it is before the append, so this order cannot change.
    writeFile(file, (std::uint64_t{512} << 20) - 256);
    const std::string block =
        *qm::updater::signatureBlock(*qm::updater::fileSha256(file.string()), "CN=Quellmark", seed);
    // The stream is a temporary that closes at the end of the statement, so the block is on disk
    // before the file is hashed again below.
    std::ofstream(file, std::ios::binary | std::ios::app) << block;
  }
  // Covers the signature block as well, since it is compared with the file as downloaded.
  const std::string digest = *qm::updater::hashFile(file.string());
  // Makes a self-signed certificate for the loopback address. The address is also given as a
  // subject alternative name, where TLS clients look for it, and the updater receives the same
  // file through SSL_CERT_FILE.
  sh("cd " + scratch().string() +
     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
     "/CN=127.0.0.1"
     " -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem >/dev/null 2>&1");
  // Gives a port from 20000 to 39999, so parallel runs seldom collide: process 45678 uses 25678.
  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  // The child changes into the www folder because -WWW serves paths relative to the current one.
  // exec keeps the process number, so the kill at the end reaches openssl itself.
  const pid_t server = ::fork();
  if (server == 0) {
    ::chdir(dir.c_str());
    ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept",
             std::to_string(port).c_str(), "-cert", (scratch() / "cert.pem").c_str(), "-key",
             (scratch() / "key.pem").c_str(), nullptr);
    ::_exit(127);
  }
  // Gives the server time to start listening; a connection made earlier would be refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long peakKb = 0;
  for (auto _ : state) {
    // The environment is changed in the child only, so the benchmark's own stays as it was.
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("TMP", (scratch() / "tmp").c_str(), 1);
      ::setenv("SSL_CERT_FILE", (scratch() / "cert.pem").c_str(), 1);
      const std::string updater = std::string(QM_BINARY_DIR) + "/updater/QuellmarkUpdater";
      const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/big.msi";
      const std::string report = (scratch() / "report.json").string();
      ::execl(updater.c_str(), updater.c_str(), "--source", url.c_str(), "--sha256", digest.c_str(),
              "--expected-publisher", "CN=Quellmark", "--channel", "stable", "--current-version",
              "0.3.10", "--install-mode", "verified_helper", "--stage-only", "true",
              "--report-path", report.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    // wait4 reports the usage of this one child, so neither the server nor the benchmark is
    // counted. Linux gives ru_maxrss in KiB, hence the division by 1024 below.
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    peakKb = std::max(peakKb, usage.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the updater failed");
    // The run's folder with the staged artifact in it.
    for (const auto& e : fs::directory_iterator(scratch() / "tmp")) fs::remove_all(e.path());
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  state.counters["peak_rss_mb"] = static_cast<double>(peakKb) / 1024.0;
}
BENCHMARK(BM_Download512MiBPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the scratch folder, with its several hundred MiB,
// is deleted after the last case.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
