// The engine stand-ins keep to the command lines and documents the
// supervisor gives them, and refuse anything else.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/context/context.hpp"
#include "common/process/process.hpp"
#include "service/engine/core_control.hpp"
#include "service/engine/telemetry.hpp"
#include "service/engine/tests/engine_test_support.hpp"

namespace qm::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Ran {
  int exitCode = -1;
  std::string out;
  std::string err;
};

Ran run(const fs::path& program, std::vector<std::string> args) {
  process::Options o;
  o.path = program.string();
  o.args = std::move(args);
  auto r = process::run(Context::withTimeout(Context::background(), std::chrono::seconds(20)), o);
  if (!r) return {};
  return {r->exitCode, r->out, r->err};
}

// A document the stand-in accepts, with an inlet on `port`.
json goodDocument(int port) {
  return json{
      {"inbounds",
       json::array({json{{"tag", "socks-in"},
                         {"listen", "127.0.0.1"},
                         {"port", port},
                         {"protocol", "socks"},
                         {"settings",
                          {{"auth", "password"},
                           {"accounts", json::array({json{{"user", "u"}, {"pass", "p"}}})}}}}})},
      {"outbounds", json::array({json{{"tag", "proxy"}, {"protocol", "vless"}},
                                 json{{"tag", "direct"}, {"protocol", "freedom"}}})},
      {"routing", {{"rules", json::array({json{{"outboundTag", "direct"}}})}}}};
}

json tunInbound(const std::vector<std::string>& gateways, const std::vector<std::string>& routes) {
  return json{
      {"tag", "tun"},
      {"protocol", "tun"},
      {"settings",
       {{"name", "quellmark0"}, {"gateway", gateways}, {"autoSystemRoutingTable", routes}}}};
}

class StandInTest : public ::testing::Test {
 protected:
  fs::path write(const json& doc) {
    const fs::path p = install_.sim() / "doc.json";
    std::ofstream(p) << doc.dump();
    return p;
  }
  testing::Install install_;
};

TEST_F(StandInTest, XrayVersionPassesTheNativeTUNCheckForm) {
  Ran r = run(install_.xray(), {"version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("Xray 26.10.17 ", 0), 0u) << r.out;
}

TEST_F(StandInTest, XrayRefusesBadDocumentsWithAMessage) {
  const struct {
    const char* name;
    std::function<void(json&)> spoil;
    const char* reason;
  } cases[] = {
      {"no outbounds", [](json& d) { d.erase("outbounds"); }, "outbounds is not a list"},
      {"inbounds not a list", [](json& d) { d["inbounds"] = json::object(); },
       "inbounds is not a list"},
      {"outbound without tag", [](json& d) { d["outbounds"][0].erase("tag"); },
       "outbounds entry without a tag"},
      {"duplicate tag", [](json& d) { d["outbounds"][1]["tag"] = "proxy"; }, "duplicate tag proxy"},
      {"rule to nowhere", [](json& d) { d["routing"]["rules"][0]["outboundTag"] = "gone"; },
       "routing rule targets unknown outbound \"gone\""},
      {"inlet without account",
       [](json& d) { d["inbounds"][0]["settings"]["accounts"] = json::array(); },
       "socks-in needs exactly one account"},
      {"inlet without password", [](json& d) { d["inbounds"][0]["settings"]["auth"] = "noauth"; },
       "socks-in has no password authentication"},
      {"inlet off loopback", [](json& d) { d["inbounds"][0]["listen"] = "0.0.0.0"; },
       "socks-in does not listen on 127.0.0.1"},
      {"inlet port zero", [](json& d) { d["inbounds"][0]["port"] = 0; },
       "socks-in port is invalid"},
      {"tun gateway not a prefix",
       [](json& d) { d["inbounds"].push_back(tunInbound({"zz"}, {"0.0.0.0/1"})); },
       "tun gateway entry is invalid: \"zz\""},
      {"tun route past the address width",
       [](json& d) { d["inbounds"].push_back(tunInbound({"10.0.0.2/24"}, {"999.1.1.1/99"})); },
       "tun autoSystemRoutingTable entry is invalid: \"999.1.1.1/99\""},
      {"tun IPv4 prefix too long",
       [](json& d) { d["inbounds"].push_back(tunInbound({"10.0.0.2/33"}, {})); },
       "tun gateway entry is invalid: \"10.0.0.2/33\""},
      {"tun route not a text",
       [](json& d) {
         json tun = tunInbound({"10.0.0.2/24"}, {});
         tun["settings"]["autoSystemRoutingTable"] = json::array({1});
         d["inbounds"].push_back(tun);
       },
       "tun autoSystemRoutingTable entry is invalid: 1"},
  };
  for (const auto& c : cases) {
    json doc = goodDocument(20808);
    c.spoil(doc);
    Ran r = run(install_.xray(), {"run", "-config", write(doc).string()});
    EXPECT_EQ(r.exitCode, 23) << c.name;
    EXPECT_EQ(r.err, std::string("xray: invalid configuration: ") + c.reason + "\n") << c.name;
  }
  Ran usage = run(install_.xray(), {"run", "-c", "x"});
  EXPECT_EQ(usage.exitCode, 2);
}

TEST_F(StandInTest, XrayRefusesMembersOfTheWrongKindWithAMessage) {
  const struct {
    const char* name;
    std::function<void(json&)> spoil;
  } cases[] = {
      {"listen a number", [](json& d) { d["inbounds"][0]["listen"] = 1; }},
      {"auth a list", [](json& d) { d["inbounds"][0]["settings"]["auth"] = json::array(); }},
      {"user a number", [](json& d) { d["inbounds"][0]["settings"]["accounts"][0]["user"] = 5; }},
  };
  for (const auto& c : cases) {
    json doc = goodDocument(20808);
    c.spoil(doc);
    Ran r = run(install_.xray(), {"run", "-config", write(doc).string()});
    EXPECT_EQ(r.exitCode, 23) << c.name;
    EXPECT_EQ(r.err.rfind("xray: invalid configuration: a member has the wrong type: ", 0), 0u)
        << c.name << ": " << r.err;
  }
  // Control values outside what an exit code or a delay can be are refused,
  // never wrapped into another code or an immediate exit.
  const json badControls[] = {
      {{"exit_code", "7"}},
      {{"exit_code", 256}},
      {{"exit_code", -1}},
      {{"exit_code", 99999999999LL}},
      {{"exit_after_ms", 1e300}, {"exit_code", 1}},
      {{"exit_after_ms", -5}, {"exit_code", 3}},
      {{"exit_after_ms", 18446744073709551615ULL}, {"exit_code", 3}},
  };
  for (const json& control : badControls) {
    install_.controlXray(control);
    Ran r = run(install_.xray(), {"run", "-config", write(goodDocument(20808)).string()});
    EXPECT_EQ(r.exitCode, 2) << control.dump();
    EXPECT_EQ(r.err.rfind("xray: bad control file: ", 0), 0u) << control.dump() << ": " << r.err;
  }
}

TEST_F(StandInTest, XrayExitsWithTheControlledCodeAfterCheckingTheDocument) {
  install_.controlXray({{"exit_code", 7}});
  Ran r = run(install_.xray(), {"run", "-config", write(goodDocument(20808)).string()});
  EXPECT_EQ(r.exitCode, 7);
  install_.controlXray({{"exit_code", 4}, {"exit_after_ms", 1}});
  r = run(install_.xray(), {"run", "-config", write(goodDocument(0)).string()});
  EXPECT_EQ(r.exitCode, 23) << "a bad document fails before any control applies";
}

// A free loopback port, picked by binding port 0.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(StandInTest, XrayInletReachesLoopbackOnly) {
  const std::uint16_t inletPort = freePort();
  process::Options o;
  o.path = install_.xray().string();
  o.args = {"run", "-config", write(goodDocument(inletPort)).string()};
  o.stdoutMode = process::Stdio::Pipe;
  auto xray = process::Process::start(Context::background(), o);
  ASSERT_TRUE(xray);
  process::UniqueFd out = (*xray)->takeStdout();
  char c;
  ASSERT_EQ(::read(out.get(), &c, 1), 1) << "the stand-in announces itself once it listens";

  testing::EchoServer echo;
  EXPECT_EQ(testing::echoThroughSocks(inletPort, "u", "p", echo.port(), "x"), "x");
  // 192.0.2.1 is never dialled: the request is refused by rule.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(inletPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string hello("\x05\x01\x02\x01\x01u\x01p", 8);
  const std::string req("\x05\x01\x00\x01\xc0\x00\x02\x01\x01\xbb", 10);
  ASSERT_EQ(::write(fd, hello.data(), hello.size()), 8);
  char buf[10];
  ASSERT_TRUE(::read(fd, buf, 2) == 2 && ::read(fd, buf, 2) == 2);
  ASSERT_EQ(::write(fd, req.data(), req.size()), 10);
  ASSERT_EQ(::read(fd, buf, 10), 10);
  EXPECT_EQ(buf[1], 2) << "connection not allowed by ruleset";
  ::close(fd);
  EXPECT_TRUE((*xray)->stop(Context::background()));
}

TEST_F(StandInTest, XrayManagementCommandsChangeTheRunningCoreThroughItsControlChannel) {
  const std::uint16_t inletPort = freePort();
  const compiler::SOCKSEndpoint control{.Port = freePort(),
                                        .Username = "aaaaaaaaaaaaaaaaaaaaaaaa",
                                        .Password = "bbbbbbbbbbbbbbbbbbbbbbbb"};
  auto doc = addCoreControl(goodDocument(inletPort).dump(), control, true, "proxy");
  ASSERT_TRUE(doc);
  process::Options o;
  o.path = install_.xray().string();
  o.args = {"run", "-config", write(json::parse(*doc)).string()};
  o.stdoutMode = process::Stdio::Pipe;
  auto xray = process::Process::start(Context::background(), o);
  ASSERT_TRUE(xray);
  process::UniqueFd out = (*xray)->takeStdout();
  char c;
  ASSERT_EQ(::read(out.get(), &c, 1), 1);

  const auto env = coreControlEnvironment(process::currentEnvironment(), control);
  auto file = [&](const std::string& name, const std::string& content) {
    const fs::path p = install_.sim() / name;
    std::ofstream(p) << content;
    return p.string();
  };
  auto api = [&](const std::string& cmd, std::vector<std::string> args,
                 const std::vector<std::string>& withEnv) {
    std::vector<std::string> argv = {"api", cmd, "--timeout=3", "--server=0.0.0.0:1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return execXrayAPI(Context::withTimeout(Context::background(), std::chrono::seconds(20)),
                       install_.xray().string(), argv, withEnv);
  };
  const std::string newOutbound = R"({"outbounds":[{"tag":"proxy-b5-1","protocol":"vless"}]})";
  const struct {
    const char* name;
    std::string cmd;
    std::vector<std::string> args;
    bool ok;
  } steps[] = {
      {"outbound file that is not JSON", "ado", {file("bad", "{")}, false},
      {"outbound file without outbounds", "ado", {file("empty", R"({"outbounds":[]})")}, false},
      {"outbound with a tag in use",
       "ado",
       {file("dup", R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})")},
       false},
      {"missing file", "ado", {(install_.sim() / "nothing").string()}, false},
      {"new outbound", "ado", {file("new", newOutbound)}, true},
      {"the same outbound again", "ado", {file("new", newOutbound)}, false},
      {"rules to an unknown tag",
       "adrules",
       {file("r1", R"({"routing":{"rules":[{"outboundTag":"gone"}]}})")},
       false},
      {"routing file without rules", "adrules", {file("r2", R"({"routing":{}})")}, false},
      {"rules to the new outbound",
       "adrules",
       {file("r3", R"({"routing":{"rules":[{"inboundTag":["quellmark-core-control"],)"
                   R"("outboundTag":"quellmark-core-control"},{"outboundTag":"proxy-b5-1"}]}})")},
       true},
      {"remove an unknown tag", "rmo", {"proxy-b5-7"}, false},
      {"remove the old proxy", "rmo", {"proxy"}, true},
      {"remove it twice", "rmo", {"proxy"}, false},
      {"unknown command", "restart", {}, false},
  };
  for (const auto& step : steps) {
    auto ran = api(step.cmd, step.args, env);
    EXPECT_EQ(bool(ran), step.ok) << step.name;
    if (!ran) {
      EXPECT_EQ(ran.error().text(), "xray management command failed") << step.name;
    }
  }

  // Only the control inbound with its one account reaches the API.
  auto wrongPassword = env;
  wrongPassword.back() =
      "HTTPS_PROXY=http://aaaaaaaaaaaaaaaaaaaaaaaa:wrong@127.0.0.1:" + std::to_string(control.Port);
  auto noProxy = env;
  noProxy.pop_back();
  auto twoProxies = env;
  twoProxies.push_back("http_proxy=http://127.0.0.1:9");
  for (const auto& bad : {wrongPassword, noProxy}) {
    EXPECT_FALSE(api("rmo", {"direct"}, bad));
  }
  EXPECT_TRUE(api("rmo", {"direct"}, twoProxies));  // the client uses HTTPS_PROXY only

  // Relayed bytes count for the proxy outbound of the moment.
  testing::EchoServer echo;
  EXPECT_EQ(testing::echoThroughSocks(inletPort, "u", "p", echo.port(), "hello"), "hello");
  auto stats = execXrayStatsQuery(
      Context::withTimeout(Context::background(), std::chrono::seconds(20)),
      install_.xray().string(),
      {"api", "statsquery", "--timeout=3", "--server=0.0.0.0:1",
       "--pattern=outbound>>>proxy-b5-1>>>traffic>>>", "--reset=false", "--json"},
      env);
  ASSERT_TRUE(stats) << stats.error().text();
  auto traffic = parsePrivateProxyStats(*stats, "proxy-b5-1");
  ASSERT_TRUE(traffic) << *stats;
  EXPECT_EQ(traffic->BytesUp, 5u);
  EXPECT_EQ(traffic->BytesDown, 5u);

  install_.controlXray({{"api_fail", {"statsquery"}}});
  stats = execXrayStatsQuery(Context::withTimeout(Context::background(), std::chrono::seconds(20)),
                             install_.xray().string(),
                             {"api", "statsquery", "--timeout=3", "--server=0.0.0.0:1"}, env);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().text(), "native AWG statistics query failed");
  EXPECT_TRUE((*xray)->stop(Context::background()));
}

TEST_F(StandInTest, TheStatisticsQueryIsBoundedAndFollowsItsContext) {
  // A program that prints $1 bytes and exits with $2.
  const fs::path script = install_.sim() / "print.sh";
  std::ofstream(script) << "#!/bin/sh\nhead -c \"$1\" /dev/zero\nexit \"$2\"\n";
  fs::permissions(script, fs::perms::owner_all);
  const auto query = [&](const Context& ctx, std::vector<std::string> args) {
    return execXrayStatsQuery(ctx, script.string(), args, {});
  };
  const Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(20));
  auto full = query(ctx, {"16384", "0"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 16384u);
  const struct { std::vector<std::string> args; } failing[] = {{{"16385", "0"}}, {{"10", "1"}}};
  for (const auto& f : failing) {
    auto r = query(ctx, f.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "native AWG statistics query failed");
  }
  Context ended = Context::withCancel(Context::background());
  ended.cancel();
  auto cancelled = query(ended, {"1", "0"});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "context canceled");
  auto api = execXrayAPI(ctx, script.string(), {"1", "3"}, {});
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().text(), "xray management command failed");
  EXPECT_TRUE(execXrayAPI(ctx, script.string(), {"1", "0"}, {}));
}

TEST_F(StandInTest, Tun2socksChecksItsCommandLine) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{}, 2},
      {{"-device", "quellmark0", "-proxy", "socks5://u:p@127.0.0.1:1080"}, 2},
      {{"-device", "tun://", "-proxy", "socks5://u:p@127.0.0.1:1080"}, 2},
      {{"-device", "tun://quellmark0", "-proxy", "http://u:p@127.0.0.1:1080"}, 2},
      {{"-device", "tun://quellmark0", "-proxy", "socks5://127.0.0.1:1080"}, 2},
      {{"-device", "tun://quellmark0", "-proxy", "socks5://u:p@192.0.2.1:1080"}, 2},
      {{"-device", "tun://quellmark0", "-proxy", "socks5://u:p@127.0.0.1:99999"}, 2},
      // Well formed, but nothing listens: the one login fails.
      {{"-device", "tun://quellmark0", "-proxy", "socks5://u:p@127.0.0.1:1"}, 1},
  };
  for (const auto& c : cases) {
    Ran r = run(install_.tun2socks(), c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(install_.adapter("quellmark0").has_value());
}

}  // namespace
}  // namespace qm::engine
