/*
 * Turns the XML of an AppInstaller feed into a plain record and checks that record against the
 * source it came from, the expected publisher and the target version. validateAppInstallerFeed
 * collects the text from the open artifact and hands it to validateAppInstallerFeedText, which
 * parses it once and runs its checks in order, stopping at the first failure. Elements and
 * attributes are looked up without their namespace prefix; validation looks at the namespace
 * itself only for a required update. A missing attribute becomes an empty string, so completeness
 * is judged by the checks and not by the parser.
 */
#include "updater/feed.hpp"

#include <charconv>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/text/text.hpp"
#include "updater/options.hpp"
#include "updater/verify.hpp"

namespace qm::updater {
namespace {

constexpr std::string_view kInvalid = "AppInstallerFeedInvalid";

// "s4:OnLaunch" gives "OnLaunch", and a name without a colon comes back whole. The result is a
// view into the argument, so it lives no longer than the parsed document.
std::string_view localName(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// "s4:OnLaunch" gives "s4". An empty result means no prefix, which parseAppInstallerFeed takes as
// the sign to look for a plain xmlns attribute.
std::string_view prefixOf(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// The value of the last attribute with this local name, whatever its prefix.
std::string attr(const pugi::xml_node& node, std::string_view local) {
  // Stays empty when no attribute matches, so callers cannot tell a missing attribute from an
  // empty one; the checks refuse both alike where a value is needed.
  std::string value;
  for (const pugi::xml_attribute& a : node.attributes()) {
    if (localName(a.name()) == local) value = a.value();
  }
  return value;
}

// Takes the first matching element, unlike attr, which takes the last attribute. Without a match
// the node is null and tests false, which the parser's if statements rely on.
pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() == pugi::node_element && localName(c.name()) == local) return c;
  }
  return {};
}

// Joins the direct text and CDATA pieces and skips nested elements: tr<![CDATA[ue]]> reads as
// "true".
std::string textOf(const pugi::xml_node& node) {
  std::string out;
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Only the word true counts, in any ASCII case and with space around it. "1" and the empty string
// of a missing attribute are both false.
bool boolAttr(std::string_view s) {
  return text::equalsIgnoreCaseAscii(text::trimSpace(s), "true");
}

std::string hostOf(const Uri& u) {
  return u.host;
}

bool sameHost(std::string_view a, std::string_view b) {
  return text::equalFold(text::trimSpace(a), text::trimSpace(b));
}

bool isHttps(const Uri& u) {
  return text::equalsIgnoreCaseAscii(u.scheme, "https");
}

// Surrounding space is trimmed before parsing, since the text may come straight from an XML
// attribute. A relative reference parses but has no scheme, so it is refused here.
Result<Uri> parsedAbsoluteURI(std::string_view s) {
  auto u = parseUri(text::trimSpace(s));
  if (!u) return fail(u.error());
  if (u->scheme.empty()) return fail("no scheme");
  return u;
}

// Blank fields are refused first, so the extension is only taken from a Uri that has text. It is
// lowercased before the comparison, so App.MSIX passes as .msix.
Status validateAppInstallerPackage(const AppInstallerMainPackage& p) {
  if (text::isBlank(p.name) || text::isBlank(p.publisher) || text::isBlank(p.version) ||
      text::isBlank(p.uri)) {
    return fail("AppInstaller MainPackage must include Name, Publisher, Version, and Uri");
  }
  const std::string ext = text::toLower(pathExtension(pathOf(p.uri)));
  if (ext != ".appx" && ext != ".msix" && ext != ".appxbundle" && ext != ".msixbundle") {
    return fail(fmt::format("AppInstaller MainPackage Uri must reference an app package, got {}",
                            text::quote(ext)));
  }
  return {};
}

Status validateAppInstallerTargetVersion(std::string_view targetVersion,
                                         const AppInstallerFeed& feed) {
  // A blank target means no particular version was asked for, and both comparisons are skipped.
  if (text::trimSpace(targetVersion).empty()) return {};
  if (!windowsPackageVersionMatchesTarget(feed.version, targetVersion)) {
    return fail(fmt::format("AppInstaller feed Version {} does not match target-version {}",
                            text::quote(feed.version), text::quote(targetVersion)));
  }
  if (!windowsPackageVersionMatchesTarget(feed.mainPackage.version, targetVersion)) {
    return fail(fmt::format("AppInstaller MainPackage Version {} does not match target-version {}",
                            text::quote(feed.mainPackage.version), text::quote(targetVersion)));
  }
  return {};
}

}  // namespace

Result<AppInstallerFeed> parseAppInstallerFeed(std::string_view xml) {
  // Lives only for this call. The record's fields are std::string copies, so nothing in the
  // returned feed points into the document.
  pugi::xml_document doc;
  // Only the predefined entities and character references are read; no
  // document type is processed and nothing is expanded or fetched.
  const pugi::xml_parse_result parsed = doc.load_buffer(
      xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
  if (!parsed) {
    return fail(fmt::format("invalid AppInstaller feed XML: XML syntax error at offset {}: {}",
                            parsed.offset, parsed.description()));
  }
  const pugi::xml_node root = doc.document_element();
  if (!root) return fail("invalid AppInstaller feed XML: EOF");
  AppInstallerFeed f;
  // The prefix is dropped but the case is kept: <x:AppInstaller> is accepted, <appinstaller> is
  // not.
  f.rootName = std::string(localName(root.name()));
  if (f.rootName != "AppInstaller") {
    return fail(fmt::format(
        "invalid AppInstaller feed XML: expected element type <AppInstaller> but have <{}>",
        f.rootName));
  }
  // The root's namespace is the declaration that fits its own prefix: <a:AppInstaller xmlns:a="N">
  // yields N, while an unprefixed root takes plain xmlns. The 6 skipped below is the length of
  // "xmlns:". With no fitting declaration on the root, rootNamespace stays empty.
  const std::string_view prefix = prefixOf(root.name());
  for (const pugi::xml_attribute& a : root.attributes()) {
    const std::string_view n = a.name();
    if ((prefix.empty() && n == "xmlns") ||
        (!prefix.empty() && n.starts_with("xmlns:") && n.substr(6) == prefix))
      f.rootNamespace = a.value();
  }
  // A declaration written xmlns:s4="..." has the local name s4, so this picks up the namespace
  // bound to that prefix on the root.
  f.s4 = attr(root, "s4");
  f.uri = attr(root, "Uri");
  f.version = attr(root, "Version");
  // Without this element the four package fields stay empty, and validateAppInstallerPackage
  // refuses them later.
  if (pugi::xml_node mp = child(root, "MainPackage")) {
    f.mainPackage = {attr(mp, "Name"), attr(mp, "Publisher"), attr(mp, "Version"), attr(mp, "Uri")};
  }
  if (pugi::xml_node us = child(root, "UpdateSettings")) {
    // onLaunch is set only when the element exists, so validation can tell a missing OnLaunch from
    // one that lacks attributes. The setting below it is an element with text, hence textOf and
    // not attr.
    if (pugi::xml_node ol = child(us, "OnLaunch")) {
      f.onLaunch = AppInstallerOnLaunch{attr(ol, "HoursBetweenUpdateChecks"),
                                        attr(ol, "ShowPrompt"), attr(ol, "UpdateBlocksActivation")};
    }
    if (pugi::xml_node force = child(us, "ForceUpdateFromAnyVersion")) {
      f.forceUpdateFromAnyVersion = textOf(force);
    }
  }
  return f;
}

// Chooses the rule set by scheme, compared without regard to case, and hands back the parsed URI
// so that the caller need not parse it again. The label only names the field in the error text.
Result<Uri> parseHTTPSOrFileURI(std::string_view label, std::string_view textIn) {
  auto u = parsedAbsoluteURI(textIn);
  if (!u) return fail(fmt::format("{} must be an absolute URI", label));
  if (text::equalsIgnoreCaseAscii(u->scheme, "file")) {
    if (auto st = validateFileUpdateURI(label, *u); !st) return fail(st.error());
  } else if (isHttps(*u)) {
    if (auto st = validateHTTPSUpdateURI(label, *u); !st) return fail(st.error());
  } else {
    return fail(
        fmt::format("{} must use https or file URI, got {}", label, text::quote(u->scheme)));
  }
  return u;
}

// Turns a version into four numbers, so that spelling differences do not matter. "V1.2.3-beta" is
// lowercased, loses the v and everything from the dash on, splits into 1, 2 and 3, and becomes {1,
// 2, 3, 0}. Two parts or five give nothing.
std::optional<std::array<unsigned long long, 4>> normalizeWindowsPackageVersion(
    std::string_view in) {
  std::string t = text::toLower(text::trimSpace(in));
  if (t.empty()) return std::nullopt;
  if (t.starts_with('v')) t.erase(0, 1);
  if (const auto cut = t.find_first_of("-+"); cut != std::string::npos) t.resize(cut);
  const std::vector<std::string> parts = text::split(t, ".");
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  // Zeroed at the start, so a version of three parts gets 0 as its fourth number.
  std::array<unsigned long long, 4> out{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.empty()) return std::nullopt;
    // Signs, spaces and letters inside a part are refused before conversion. A part too large for
    // unsigned long long passes this loop and is refused by the from_chars error instead of
    // wrapping.
    for (char c : p)
      if (c < '0' || c > '9') return std::nullopt;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), out[i]);
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  }
  return out;
}

bool windowsPackageVersionMatchesTarget(std::string_view a, std::string_view b) {
  const auto x = normalizeWindowsPackageVersion(a);
  const auto y = normalizeWindowsPackageVersion(b);
  // Two versions that cannot be read never match, even when their texts are equal.
  return x && y && *x == *y;
}

std::string normalizedHTTPSUpdateURI(const Uri& u) {
  if (!isHttps(u)) return {};
  std::string host = text::toLower(u.hostname());
  std::string out = "https://";
  const std::string port = text::trimSpace(u.port());
  if (!port.empty() && port != "443") {
    // A host that holds colons itself, such as ::1, needs brackets before a port is added, giving
    // [::1]:8443; otherwise the port could not be told from the address.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    out += host + ":" + port;
  } else {
    out += host;
  }
  const std::string p = u.escapedPath();
  out += p.empty() ? "/" : p;
  return out;
}

bool usesAppInstaller2021Schema(const AppInstallerFeed& feed) {
  // The published schema of 2021: "http://schemas." + the publishing
  // domain + "/appx/appinstaller/2021".
  auto is2021 = [](std::string_view ns) {
    const std::string n = text::toLowerAscii(ns);
    constexpr std::string_view head = "http://schemas.";
    constexpr std::string_view tail = "/appx/appinstaller/2021";
    // The length test requires at least one character between head and tail, and keeps the
    // subtraction below from wrapping.
    if (!n.starts_with(head) || !n.ends_with(tail) || n.size() <= head.size() + tail.size())
      return false;
    const std::string_view domain =
        std::string_view(n).substr(head.size(), n.size() - head.size() - tail.size());
    return domain.find('/') == std::string_view::npos && domain.ends_with(".com");
  };
  return is2021(feed.rootNamespace) || is2021(feed.s4);
}

SignatureOutcome validateAppInstallerFeedText(std::string_view xml, const std::string& source,
                                              const std::string& expectedPublisher,
                                              const std::string& targetVersion, bool required) {
  SignatureOutcome out;
  // The outcome starts as invalid and turns valid only at the very end, so each early return
  // through the lambda already carries the right status.
  out.result.status = std::string(kInvalid);
  auto invalid = [&](Error e) {
    out.error = std::move(e);
    return out;
  };
  auto feed = parseAppInstallerFeed(xml);
  if (!feed) return invalid(feed.error());
  const AppInstallerFeed& f = *feed;
  if (text::isBlank(f.uri) || text::isBlank(f.version))
    return invalid(Error("AppInstaller feed must include Uri and Version"));
  auto feedUri = parseHTTPSOrFileURI("AppInstaller Uri", f.uri);
  if (!feedUri) return invalid(feedUri.error());
  // Set before the remaining checks, so that a later failure still reports which publisher the
  // feed declared.
  out.result.subject = f.mainPackage.publisher;
  if (auto st = validateAppInstallerPackage(f.mainPackage); !st) return invalid(st.error());
  if (auto st = validateAppInstallerTargetVersion(targetVersion, f); !st)
    return invalid(st.error());
  auto packageUri = parseHTTPSOrFileURI("AppInstaller MainPackage Uri", f.mainPackage.uri);
  if (!packageUri) return invalid(packageUri.error());

  // The source may be something other than an HTTPS address, such as a local path. That is no
  // error: only the comparisons with the source are then left out, and the feed's own checks still
  // run.
  auto sourceUri = parsedAbsoluteURI(source);
  const bool sourceHttps = sourceUri && isHttps(*sourceUri);
  if (sourceHttps) {
    if (auto st = validateHTTPSUpdateURI("Windows update source", *sourceUri); !st)
      return invalid(st.error());
    // Must come before the comparison below, as normalizedHTTPSUpdateURI yields an empty string
    // for a file URI.
    if (!isHttps(*feedUri))
      return invalid(Error("AppInstaller feed downloaded from HTTPS must declare an HTTPS Uri"));
    const std::string a = normalizedHTTPSUpdateURI(*feedUri);
    if (a.empty() || a != normalizedHTTPSUpdateURI(*sourceUri)) {
      return invalid(Error(fmt::format("AppInstaller feed Uri {} does not match source URI {}",
                                       text::quote(f.uri), text::quote(sourceUri->toString()))));
    }
    if (!isHttps(*packageUri))
      return invalid(
          Error("AppInstaller feed downloaded from HTTPS must reference an HTTPS MainPackage Uri"));
  }
  // Holds whatever the source was: when feed and package are both HTTPS, they must name the same
  // host. If either is a file URI there is no pair of hosts to compare.
  if (isHttps(*feedUri) && isHttps(*packageUri) &&
      !sameHost(hostOf(*packageUri), hostOf(*feedUri))) {
    return invalid(
        Error(fmt::format("AppInstaller MainPackage host {} does not match feed host {}",
                          text::quote(hostOf(*packageUri)), text::quote(hostOf(*feedUri)))));
  }
  if (sourceHttps && isHttps(*feedUri) && !sameHost(hostOf(*feedUri), hostOf(*sourceUri))) {
    return invalid(
        Error(fmt::format("AppInstaller feed Uri host {} does not match source host {}",
                          text::quote(hostOf(*feedUri)), text::quote(hostOf(*sourceUri)))));
  }
  if (!publisherMatches(f.mainPackage.publisher, expectedPublisher)) {
    return invalid(
        Error(fmt::format("publisher mismatch: expected {} in {}", text::quote(expectedPublisher),
                          text::quote(f.mainPackage.publisher))));
  }
  // OnLaunch must be present even for an optional update; only its values are left open then.
  if (!f.onLaunch) return invalid(Error("AppInstaller feed must include UpdateSettings/OnLaunch"));
  if (required) {
    if (!usesAppInstaller2021Schema(f))
      return invalid(
          Error("required AppInstaller feed must use the 2021 schema namespace for "
                "ShowPrompt/UpdateBlocksActivation"));
    // Compared as text after trimming, so " 0 " passes while "00" or a missing value does not.
    if (text::trimSpace(f.onLaunch->hoursBetweenUpdateChecks) != "0")
      return invalid(
          Error("required AppInstaller feed must set OnLaunch HoursBetweenUpdateChecks=0"));
    if (!boolAttr(f.onLaunch->showPrompt) || !boolAttr(f.onLaunch->updateBlocksActivation))
      return invalid(
          Error("required AppInstaller feed must set OnLaunch ShowPrompt=true and "
                "UpdateBlocksActivation=true"));
    if (!boolAttr(f.forceUpdateFromAnyVersion))
      return invalid(Error("required AppInstaller feed must set ForceUpdateFromAnyVersion=true"));
  }
  // Reached only after all checks have passed. A new check belongs above this line and must return
  // through invalid.
  out.result.status = "AppInstallerFeedValid";
  out.error = Error();
  return out;
}

SignatureOutcome validateAppInstallerFeed(const Context& ctx, const ArtifactFile& feed,
                                          const std::string& source,
                                          const std::string& expectedPublisher,
                                          const std::string& targetVersion, bool required) {
  std::string xml;
  // Gathers the pieces into one string because the parser needs the whole text. If reading stops
  // midway the partial text is dropped, and the separate status tells a read failure from a feed
  // with bad contents.
  if (auto st = feed.readAll(ctx, [&](std::string_view piece) { xml.append(piece); }); !st) {
    SignatureOutcome out;
    out.result.status = "AppInstallerFeedUnreadable";
    out.error = st.error();
    return out;
  }
  return validateAppInstallerFeedText(xml, source, expectedPublisher, targetVersion, required);
}

}  // namespace qm::updater
