/*
 * Edits a compiled core configuration so that the core can be managed through a loopback HTTP
 * inbound, and builds the client side that reaches it. addCoreControl writes the endpoint's port
 * and account into the document, and coreControlEnvironment puts an endpoint into HTTPS_PROXY for
 * the command execXrayAPI runs, so both must be given the same one. sameRetainedCoreConfig stands
 * apart and expects documents whose proxy outbound still carries the tag "proxy", as it had before
 * addCoreControl renamed it.
 */
#include "service/engine/core_control.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "common/context/context.hpp"
#include "common/process/environment.hpp"
#include "common/process/process.hpp"

namespace qm::engine {
namespace {

using Json = nlohmann::json;

// Keeps the unreserved URL characters and writes each other byte as a percent sign and two hex
// digits: "a:b@" becomes "a%3Ab%40", which cannot be taken for the URL's own separators. The
// unsigned loop variable keeps std::isalnum defined for bytes above 127.
std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The pointer leads into parent and lasts only while that array stays in place. Each entry is
// checked to be an object, so callers can look up keys without a type error.
Result<Json*> objectList(Json& parent, const char* name) {
  auto it = parent.find(name);
  if (it == parent.end() || !it->is_array()) {
    return fail(fmt::format("core configuration has no {} list", name));
  }
  for (const auto& item : *it) {
    if (!item.is_object())
      return fail(fmt::format("core configuration {} entry is not an object", name));
  }
  return &*it;
}

}  // namespace

Result<std::string> addCoreControl(std::string_view document,
                                   const compiler::SOCKSEndpoint& control, bool keepOutbounds,
                                   std::string_view proxyTag) {
  if (control.Port < 1 || control.Port > 65535 || control.Username.empty() ||
      control.Password.empty()) {
    return fail("invalid core control endpoint");
  }
  Json doc;
  try {
    doc = Json::parse(document);
  } catch (const Json::parse_error& e) {
    return fail(e.what());
  }
  if (!doc.is_object()) return fail("core configuration is not an object");
  auto inbounds = objectList(doc, "inbounds");
  if (!inbounds) return fail(inbounds.error());
  auto outbounds = objectList(doc, "outbounds");
  if (!outbounds) return fail(outbounds.error());
  auto routing = doc.find("routing");
  if (routing == doc.end() || !routing->is_object()) {
    return fail("core configuration has no routing object");
  }
  auto rules = objectList(*routing, "rules");
  if (!rules) return fail(rules.error());

  const std::string tag(kCoreControlTag);
  // The list pointers taken above survive these insertions, because nlohmann::json keeps object
  // members in a std::map, whose nodes do not move.
  doc["api"] = {{"tag", tag}, {"services", {"HandlerService", "RoutingService", "StatsService"}}};
  if (!doc.contains("stats")) doc["stats"] = Json::object();
  (*inbounds)->push_back(
      {{"tag", tag},
       {"listen", "127.0.0.1"},
       {"port", control.Port},
       {"protocol", "http"},
       {"settings",
        {{"accounts", Json::array({{{"user", control.Username}, {"pass", control.Password}}})}}}});
  for (auto& out : **outbounds) {
    // contains comes first because operator[] would insert a null entry for a missing key.
    if (out.contains("tag") && out["tag"] == "proxy") out["tag"] = std::string(proxyTag);
  }
  // Xray sends traffic that no rule matches to its first outbound, so a blackhole in front blocks
  // it by default.
  if (!keepOutbounds) {
    (*outbounds)
        ->insert((*outbounds)->begin(),
                 Json{{"tag", std::string(kDefaultBlockTag)}, {"protocol", "blackhole"}});
  }
  // Renamed along with the outbounds, so that no rule points at a tag that is gone. The control
  // rule then goes to the front: Xray takes the first rule that matches, so no other can claim the
  // control inbound's traffic.
  for (auto& rule : **rules) {
    if (rule.contains("outboundTag") && rule["outboundTag"] == "proxy") {
      rule["outboundTag"] = std::string(proxyTag);
    }
  }
  (*rules)->insert(
      (*rules)->begin(),
      Json{{"type", "field"}, {"inboundTag", Json::array({tag})}, {"outboundTag", tag}});
  return doc.dump(2);
}

std::string loopbackProxyURL(std::string_view scheme, const compiler::SOCKSEndpoint& endpoint) {
  return fmt::format("{}://{}:{}@127.0.0.1:{}", scheme, percentEncode(endpoint.Username),
                     percentEncode(endpoint.Password), endpoint.Port);
}

std::vector<std::string> coreControlEnvironment(const std::vector<std::string>& env,
                                                const compiler::SOCKSEndpoint& control) {
  // Old settings are dropped first, so the HTTPS_PROXY added below is the only one.
  std::vector<std::string> out =
      process::envWithout(env, {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}, {"GRPC_"});
  out.push_back("HTTPS_PROXY=" + loopbackProxyURL("http", control));
  return out;
}

qm::Status execXrayAPI(const Context& ctx, std::string_view path,
                       const std::vector<std::string>& args, const std::vector<std::string>& env) {
  process::Options options;
  options.path = std::string(path);
  options.args = args;
  options.env = env;
  process::RunOptions run;
  run.captureStdout = false;
  run.captureStderr = false;
  auto result = process::run(ctx, std::move(options), run);
  if (result && result->exit && !result->interrupted) return {};
  if (ctx.done()) return fail(ctx.err());
  return fail("xray management command failed");
}

bool sameRetainedCoreConfig(std::string_view first, std::string_view second) {
  auto retained = [](std::string_view text) -> std::optional<Json> {
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    doc.erase("routing");
    if (auto it = doc.find("outbounds"); it != doc.end() && it->is_array()) {
      Json kept = Json::array();
      for (auto& out : *it) {
        // Entries without a tag, or that are not objects, are kept and so take part in the
        // comparison.
        if (out.is_object() && out.contains("tag") && out["tag"] == "proxy") continue;
        kept.push_back(std::move(out));
      }
      *it = std::move(kept);
    }
    return doc;
  };
  auto a = retained(first);
  auto b = retained(second);
  // Json compares by value: key order and spacing do not matter, the order of array elements does.
  return a && b && *a == *b;
}

}  // namespace qm::engine
