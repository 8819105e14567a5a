// Hand-made runtime configurations for the compiler tests, one per engine
// lane, each valid for its engine, and small helpers around them.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error/error.hpp"
#include "service/compiler/xray_compiler.hpp"
#include "service/runtime/awg_config.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/runtime/validate_xray.hpp"

namespace qm::compiler::test {

using desktopruntime::AWGConfig;
using desktopruntime::RuntimeConfig;
using desktopruntime::XrayConfig;
using desktopruntime::XrayFragmentConfig;
using Json = nlohmann::ordered_json;
using Mutation = std::function<void(RuntimeConfig&)>;

// The three keys differ, so a key written to the wrong field shows up in a comparison. The AWG
// tests expect their bytes in hex as repeated 01, 02 and 03, so a change here has to be made there
// as well.
inline constexpr const char* kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
inline constexpr const char* kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
inline constexpr const char* kKey3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
inline constexpr const char* kUUID = "0b7d8f5e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
// Uses the URL-safe base64 alphabet without padding: "-" and "_" do not occur in the standard
// alphabet of the keys above.
inline constexpr const char* kRealityKey = "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUF-_U";

// A success becomes an empty string, so a table can hold the expected error for refused rows and
// "" for accepted ones and compare both in one line.
inline std::string errorText(const Status& st) {
  return st ? std::string() : st.error().text();
}
// The same for calls that return a value; the value itself is not looked at.
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? std::string() : r.error().text();
}

// Preshared key and instruction strings stay unset, and the endpoint comes from the Server part of
// the configuration, so tests that need these supply them.
inline AWGConfig validAWG() {
  AWGConfig awg;
  awg.PrivateKey = kKey1;
  awg.PublicKey = kKey2;
  awg.Addresses = {"10.8.0.2/32"};
  awg.DNS = {"10.8.0.1"};
  awg.HeaderProtectionKey = kKey3;
  // The four header ranges do not overlap, and their numbers differ, so swapped fields are visible
  // in the rendered text.
  awg.H1 = {100, 199};
  awg.H2 = {200, 299};
  awg.H3 = {300, 399};
  awg.H4 = {400, 499};
  awg.S1 = 20;
  awg.S2 = 30;
  awg.S3 = 40;
  awg.S4 = 16;
  awg.Jc = 3;
  awg.Jmin = 40;
  awg.Jmax = 70;
  awg.RandomTrailers = true;
  awg.DisableCookies = false;
  awg.ContentPaddingAddition = {0, 16};
  awg.RekeyAfterTime = {100, 120};
  // Equal ends are deliberate test data: they are rendered as the single number 5, while the
  // unequal pairs around them are rendered as ranges.
  awg.RekeyTimeout = {5, 5};
  awg.RejectAfterTime = {180, 180};
  awg.KeepaliveTimeout = {10, 10};
  awg.MaxHandshakeAttempts = {1, 20};
  awg.PersistentKeepalive = {25, 25};
  return awg;
}

// The parts common to the Quellmark lanes. The caller still has to add the block for its protocol,
// and the AmneziaWG fixtures also replace the port and the MTU.
inline RuntimeConfig baseConfig(std::string protocol) {
  RuntimeConfig cfg;
  cfg.Schema = "quellmark.runtime.v1";
  cfg.SessionID = "session-1";
  cfg.Protocol = std::move(protocol);
  // Host and bootstrap address are both set. The address wins while the list has an entry, so
  // tests clear BootstrapIPs to see the host name used.
  cfg.Server = {.ServerID = "de-fra-01",
                .DisplayName = "Frankfurt 1",
                .Host = "vpn.example.net",
                .BootstrapIPs = {"198.51.100.7"},
                .Port = 443};
  cfg.DNS.Servers = {"10.8.0.1"};
  cfg.DNS.SecureServers = {"https://dns.example.net/dns-query"};
  cfg.DNS.LeakGuard = true;
  cfg.DNS.AllowPlaintextFallback = false;
  cfg.Routing.Mode = "full_tunnel";
  cfg.Policy.KillSwitch = true;
  cfg.Policy.MTU = 1400;
  return cfg;
}

// VLESS REALITY over TCP with Vision, legacy lane, no fragment.
inline RuntimeConfig legacyXray() {
  RuntimeConfig cfg = baseConfig("xray.reality");
  // reality() and proxy() repeat these values in the signed block form. Change both sides
  // together, or the blocks no longer agree with this configuration.
  XrayConfig x;
  x.UUID = kUUID;
  x.Flow = "xtls-rprx-vision";
  x.Security = "reality";
  x.ServerName = "www.example.com";
  x.PublicKey = kRealityKey;
  x.ShortID = "0123abcd";
  x.Fingerprint = "chrome";
  x.ALPN = {"h2", "http/1.1"};
  x.SpiderX = "/";
  x.Transport.Network = "tcp";
  cfg.Xray = x;
  return cfg;
}

inline RuntimeConfig fragmentXray() {
  RuntimeConfig cfg = legacyXray();
  // The dialer in v2Block() carries the same three values; the v2 contract compares them.
  cfg.Xray->Fragment =
      XrayFragmentConfig{.Packets = "tlshello", .Length = "100-200", .Interval = "10-20"};
  return cfg;
}

inline RuntimeConfig nativeXray() {
  // Only the flag differs from legacyXray(), so any difference in compiled output comes from it.
  RuntimeConfig cfg = legacyXray();
  cfg.WindowsNativeTUN = true;
  return cfg;
}

// The Smart AWG lane: AmneziaWG in smart-tunnel mode inside the Xray core.
inline RuntimeConfig smartAWG() {
  RuntimeConfig cfg = baseConfig("amneziawg");
  cfg.Server.Port = 51820;
  // Routing mode and execution lane are set together to select this lane, and unlike in the full
  // tunnel fixture the allowed IPs are given explicitly.
  cfg.Routing.Mode = "smart_tunnel";
  cfg.ExecutionLane = "xray-awg";
  cfg.Routing.AllowedIPs = {"0.0.0.0/0"};
  cfg.Policy.MTU = 1280;
  cfg.AWG = validAWG();
  return cfg;
}

// A private WireGuard profile on the native lane, as the profile parser
// builds it: the private profile validation accepts it.
inline RuntimeConfig privateWireGuard() {
  // Starts from an empty configuration, not from baseConfig(), so no secure DNS servers or kill
  // switch setting slip in from the service defaults.
  RuntimeConfig cfg;
  cfg.Source = "private_profile";
  cfg.PrivateProfileID = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
  cfg.Schema = "quellmark.private-profile.v1";
  cfg.SessionID = "private-1";
  cfg.Protocol = "wireguard";
  cfg.WindowsNativeTUN = true;
  // The server ID is "private:" followed by PrivateProfileID, so the two must be changed together.
  cfg.Server = {.ServerID = "private:6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f",
                .DisplayName = "Home",
                .Host = "203.0.113.9",
                .BootstrapIPs = {},
                .Port = 51820};
  cfg.DNS.Servers = {"10.64.0.1"};
  cfg.Routing.Mode = "private_profile";
  cfg.Routing.AllowedIPs = {"0.0.0.0/0", "::/0"};
  cfg.Routing.IPv6 = true;
  cfg.Policy.MTU = 1420;
  // Allowed IPs, DNS and MTU are held here a second time, with the same values as in Routing, DNS
  // and Policy above. Keep both copies equal.
  cfg.WireGuard = desktopruntime::WireGuardConfig{.PrivateKey = kKey1,
                                                  .PublicKey = kKey2,
                                                  .PresharedKey = kKey3,
                                                  .Addresses = {"10.64.0.2/32"},
                                                  .AllowedIPs = {"0.0.0.0/0", "::/0"},
                                                  .DNS = {"10.64.0.1"},
                                                  .PersistentKeepalive = 25,
                                                  .MTU = 1420};
  return cfg;
}

inline NativeTUNOptions serviceNativeTUN() {
  // The two /1 routes together cover the whole IPv4 range, each taking one half.
  return {
      .Name = "quellmark0", .Gateways = {"10.0.0.2/24"}, .Routes = {"0.0.0.0/1", "128.0.0.0/1"}};
}

inline SOCKSEndpoint sessionSOCKS() {
  return {.Port = 20808, .Username = "0123456789abcdef01234567", .Password = "secret-password"};
}

// Works on its own copy, so the caller's configuration stays as it was. An empty change is allowed
// and returns the copy untouched.
inline RuntimeConfig mutated(RuntimeConfig cfg, const Mutation& change) {
  if (change) change(cfg);
  return cfg;
}

// Signed transport blocks of both contracts that agree with legacyXray()
// (v1) and fragmentXray() (v2).
inline Json reality() {
  return Json{{"serverName", "www.example.com"},
              {"publicKey", kRealityKey},
              {"shortId", "0123abcd"},
              {"fingerprint", "chrome"},
              {"alpn", Json::array({"h2", "http/1.1"})},
              {"spiderX", "/"}};
}

// The address is the bootstrap IP and not the host name, because a block must name the address the
// configuration would use. The flow is a parameter since it depends on the network.
inline Json proxy(Json stream, std::string flow) {
  Json user{{"id", kUUID}, {"encryption", "none"}, {"flow", std::move(flow)}};
  Json server{{"address", "198.51.100.7"}, {"port", 443}, {"users", Json::array({user})}};
  return Json{{"tag", "proxy"},
              {"protocol", "vless"},
              {"settings", {{"vnext", Json::array({server})}}},
              {"streamSettings", std::move(stream)}};
}

inline Json v1Block(const std::string& network) {
  Json stream{{"network", network}, {"security", "reality"}, {"realitySettings", reality()}};
  // The defaults fit "tcp". The other two networks add their own settings object, empty the flow
  // and name their own feature, so "grpc" gives the features reality and grpc with flow "".
  std::string flow = "xtls-rprx-vision";
  std::string feature = "tcp-vision";
  if (network == "xhttp") {
    stream["xhttpSettings"] = Json{{"mode", "stream-one"}, {"path", "/tunnel/x1"}};
    flow.clear();
    feature = "xhttp";
  } else if (network == "grpc") {
    stream["grpcSettings"] = Json{{"serviceName", "tunnel.v1"}, {"multiMode", true}};
    flow.clear();
    feature = "grpc";
  }
  return Json{{"contract", "quellmark.xray-transport.go.v1"},
              {"required_features", Json::array({"reality", feature})},
              {"outbounds", Json::array({proxy(stream, flow)})}};
}

inline Json v2Block() {
  // dialerProxy refers to the dialer by its tag, so "fragment-out" has to be the same here and in
  // the second outbound. The order of proxy first and dialer second also matters to tests that
  // pick outbounds by index.
  Json stream{{"network", "tcp"},
              {"security", "reality"},
              {"realitySettings", reality()},
              {"sockopt", {{"dialerProxy", "fragment-out"}}}};
  Json dialer{
      {"tag", "fragment-out"},
      {"protocol", "freedom"},
      {"settings",
       {{"fragment", {{"packets", "tlshello"}, {"length", "100-200"}, {"interval", "10-20"}}}}}};
  return Json{{"contract", "quellmark.xray-transport.go.v2"},
              {"required_features", Json::array({"reality", "tcp-vision", "tls-fragment"})},
              {"outbounds", Json::array({proxy(stream, "xtls-rprx-vision"), dialer})}};
}

inline Result<Json> compileJson(const RuntimeConfig& cfg, const XrayCompileOptions& options) {
  auto bytes = XrayCompiler{}.CompileWithOptions(cfg, options);
  // A compile error is passed on as it is. Output that is not JSON makes parse throw, which fails
  // the calling test.
  if (!bytes) return fail(bytes.error());
  return Json::parse(*bytes);
}

}  // namespace qm::compiler::test
