#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/context/context.hpp"
#include "common/http/http.hpp"
#include "common/http/tests/https_test_server.hpp"
#include "common/process/process.hpp"
#include "service/engine/dnsforwarder/dns_wire.hpp"
#include "service/engine/dnsforwarder/forwarder.hpp"
#include "service/engine/dnsforwarder/tests/dns_messages.hpp"

namespace {

namespace fs = std::filesystem;
namespace dns = qm::engine::dnsforwarder::testing;
using qm::Context;

constexpr const char* kUser = "benchuser";
constexpr const char* kPass = "benchpass";

std::uint16_t freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool reachable(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The stand-in core with its SOCKS inlet, and the fixture answering every
// DoH query.
struct Path {
  Path() {
    dir = fs::temp_directory_path() / ("qm-bench-dns-" + std::to_string(::getpid()));
    fs::create_directories(dir / "sim");
    fixture = std::make_unique<qm::http::testing::HttpsTestServer>(
        (dir / "engine-test-ca.pem").string(), std::vector<std::string>{"ads.test"},
        [](const qm::http::testing::Recorded& r) {
          return qm::http::testing::httpOK("application/dns-message", dns::answer(r.body, 0, {}));
        });
    inlet = freePort();
    const fs::path doc = dir / "doc.json";
    std::ofstream(doc)
        << R"({"inbounds":[{"tag":"socks-in","listen":"127.0.0.1","port":)" << inlet
        << R"(,"protocol":"socks","settings":{"auth":"password","accounts":[{"user":")" << kUser
        << R"(","pass":")" << kPass << R"("}]}}],"outbounds":[{"tag":"proxy","protocol":"vless"},)"
        << R"({"tag":"direct","protocol":"freedom"}],)"
        << R"("routing":{"rules":[{"outboundTag":"direct"}]}})";
    ::setenv("QUELLMARK_SIM_DIR", (dir / "sim").c_str(), 1);
    qm::process::Options o;
    o.path = QM_XRAY_STAND_IN;
    o.args = {"run", "-config", doc.string()};
    auto p = qm::process::Process::start(Context::background(), o);
    if (p) core = std::move(*p);
    for (int i = 0; i < 5000 && !reachable(inlet); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    transport = {fixture->caFile(), "", fixture->port()};
  }
  ~Path() {
    if (core) (void)core->kill();
    fixture.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::unique_ptr<qm::http::testing::HttpsTestServer> fixture;
  std::unique_ptr<qm::process::Process> core;
  std::uint16_t inlet = 0;
  qm::engine::dnsforwarder::HTTPSTestTransport transport;
};

Path& path() {
  static Path p;
  return p;
}

void BM_DoHRequestFloor(benchmark::State& state) {
  Path& p = path();
  qm::http::ClientOptions o;
  o.socks5 = qm::http::Socks5Proxy{"127.0.0.1", p.inlet, kUser, kPass};
  o.pinnedAddress = "127.0.0.1";
  o.pinnedPort = p.transport.port;
  o.caFile = p.transport.caFile;
  if (state.range(0) != 0) o.requestTimeout = std::chrono::seconds(5);
  auto client = qm::http::Client::create(o);
  if (!client) return state.SkipWithError("client");
  qm::http::Request req;
  req.method = "POST";
  req.url = "https://ads.test/dns-query";
  req.headers = {{"Content-Type", "application/dns-message"},
                 {"Accept", "application/dns-message"}};
  req.body = dns::query(7, {"bench", "test"});
  for (auto _ : state) {
    auto r = (*client)->send(Context::background(), req);
    if (!r || r->status != 200) return state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r->body);
  }
}
BENCHMARK(BM_DoHRequestFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_QueryThroughForwarder(benchmark::State& state) {
  Path& p = path();
  auto resolver = qm::engine::dnsforwarder::newDoHResolver(
      "https://ads.test/dns-query", "192.0.2.53", {p.inlet, kUser, kPass}, &p.transport);
  if (!resolver) return state.SkipWithError("resolver");
  auto f =
      qm::engine::dnsforwarder::Forwarder::create({{0, "https://ads.test/dns-query", *resolver}});
  if (!f) return state.SkipWithError("forwarder");
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((*f)->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const std::string q = dns::query(7, {"bench", "test"});
  std::string buf(65535, '\0');
  for (auto _ : state) {
    (void)::send(fd, q.data(), q.size(), 0);
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) != 1) return state.SkipWithError("no answer");
    benchmark::DoNotOptimize(::recv(fd, buf.data(), buf.size(), 0));
  }
  ::close(fd);
  (*f)->Close();
}
BENCHMARK(BM_QueryThroughForwarder)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
