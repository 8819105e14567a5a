/*
 * Serves a read-only registry view over a rule list kept as JSON on disk, and the editor that
 * changes that list. An opened key holds no rules: its reads load the file again through
 * readStore, so it sees later edits, and a value read fails once its rule is gone. Edits hold a
 * file lock from reading the list to writing it back.
 */
#include "service/platform/registry.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto/crypto.hpp"
#include "common/text/text.hpp"
#include "service/platform/sim_store.hpp"
#include "service/platform/system_error.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path nrptDir(const fs::path& simDir) {
  return simDir / "nrpt";
}
fs::path rulesFile(const fs::path& dir) {
  return dir / "rules.json";
}
fs::path registryLockFile(const fs::path& dir) {
  return dir / "nrpt.lock";
}

// One bad rule condemns the whole store: the caller gets the damage error, never a partial list.
Result<std::vector<NrptRule>> parseRules(const fs::path& file, const std::string& text) {
  auto damaged = [&](std::string_view why) {
    return fail(errorf("simulated NRPT store {} is damaged: {}", file.native(), why));
  };
  // The false turns parse exceptions off, so bad text comes back as a discarded value.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return damaged("not a JSON object");
  std::vector<NrptRule> out;
  try {
    for (const json& r : j.value("rules", json::array())) {
      NrptRule rule;
      // The key is the one required field: at() throws when it is missing, while the others fall
      // back to empty. A field of the wrong type throws too.
      rule.key = r.at("key").get<std::string>();
      rule.displayName = r.value("display_name", "");
      rule.namespaces = r.value("namespaces", std::vector<std::string>{});
      rule.nameServers = r.value("name_servers", std::vector<std::string>{});
      rule.comment = r.value("comment", "");
      if (rule.key.empty()) throw std::invalid_argument("a rule has an empty key");
      out.push_back(std::move(rule));
    }
  } catch (const std::exception& e) {
    return damaged(e.what());
  }
  return out;
}

// Equal lists give equal text, because the JSON library writes object members in a fixed order;
// edit() relies on this to detect changes.
std::string serialise(const std::vector<NrptRule>& rules) {
  json list = json::array();
  for (const NrptRule& r : rules) {
    list.push_back(json{{"key", r.key},
                        {"display_name", r.displayName},
                        {"namespaces", r.namespaces},
                        {"name_servers", r.nameServers},
                        {"comment", r.comment}});
  }
  return json{{"rules", list}}.dump(2);
}

// The store as it is now: absent when its folder does not exist. The file
// is replaced whole by each writer, so a reader needs no lock.
Result<std::optional<std::vector<NrptRule>>> readStore(const fs::path& dir) {
  auto present = sim::storeDirectoryExists(dir);
  if (!present) return fail(sim::damagedStore("NRPT store", dir, present.error()));
  if (!*present) return std::optional<std::vector<NrptRule>>();
  auto text = sim::readFile(rulesFile(dir));
  if (!text) return fail(sim::damagedStore("NRPT store", dir, text.error()));
  // A folder without a rules file is a store with no rules, so the policy key still opens and
  // lists no subkeys.
  if (!*text) return std::optional<std::vector<NrptRule>>(std::vector<NrptRule>{});
  auto rules = parseRules(rulesFile(dir), **text);
  if (!rules) return fail(rules.error());
  return std::optional<std::vector<NrptRule>>(std::move(*rules));
}

Result<std::string> newRuleKey() {
  auto b = crypto::randomBytes(16);
  if (!b) return fail(b.error());
  const auto& v = *b;
  std::string hex = text::toUpperAscii(crypto::toHex(v));
  // Sixteen bytes make 32 hex digits, cut 8-4-4-4-12; doubled braces print as literal ones. Bytes
  // 00 to 0F give {00010203-0405-0607-0809-0A0B0C0D0E0F}.
  return fmt::format("{{{}-{}-{}-{}-{}}}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

// Splits "DnsPolicyConfig[\<subkey>]" off a path compared without case.
struct KeyPath {
  bool policy = false;
  std::string subkey;  // empty: the policy key itself
};

// With policy left false the caller reports the key as missing.
KeyPath parseKeyPath(std::string_view path) {
  const std::string_view base = kDnsPolicyConfigKey;
  KeyPath out;
  if (path.size() < base.size() ||
      !text::equalsIgnoreCaseAscii(path.substr(0, base.size()), base)) {
    return out;
  }
  std::string_view rest = path.substr(base.size());
  if (rest.empty()) {
    out.policy = true;
    return out;
  }
  // After the base, "\{A}" yields the subkey "{A}". Refused are "X" (a longer key name), a lone
  // "\" (no subkey name) and "\{A}\B" (too deep).
  if (rest.front() != '\\' || rest.size() < 2 ||
      rest.substr(1).find('\\') != std::string_view::npos) {
    return out;
  }
  out.policy = true;
  out.subkey = std::string(rest.substr(1));
  return out;
}

// Access rights are checked at each read, before the store is touched, not when the key is opened.
class SimulatedKey final : public RegistryKey {
 public:
  SimulatedKey(fs::path dir, std::string subkey, std::uint32_t access)
      : dir_(std::move(dir)), subkey_(std::move(subkey)), access_(access) {}

  Result<std::vector<std::string>> ReadSubKeyNames() override {
    if ((access_ & kKeyEnumerateSubKeys) == 0) return fail(windowsError(winerr::kAccessDenied));
    auto store = readStore(dir_);
    if (!store) return fail(store.error());
    if (!*store) return fail(windowsError(winerr::kFileNotFound));
    std::vector<std::string> names;
    if (!subkey_.empty()) return names;  // a rule's key has no subkeys
    for (const NrptRule& r : **store) names.push_back(r.key);
    return names;
  }

  Result<std::string> GetStringValue(std::string_view name) override {
    if ((access_ & kKeyQueryValue) == 0) return fail(windowsError(winerr::kAccessDenied));
    auto store = readStore(dir_);
    if (!store) return fail(store.error());
    if (!*store) return fail(windowsError(winerr::kFileNotFound));
    // The policy key itself carries no values, only subkeys.
    if (subkey_.empty()) return fail(windowsError(winerr::kFileNotFound));
    for (const NrptRule& r : **store) {
      if (!text::equalsIgnoreCaseAscii(r.key, subkey_)) continue;
      // Answered before the lookup below, so even a rule without namespaces reports the wrong type
      // here rather than a missing value.
      if (text::equalsIgnoreCaseAscii(name, "Name")) {
        return fail(windowsError(winerr::kUnsupportedType));
      }
      const std::string* value = nullptr;
      if (text::equalsIgnoreCaseAscii(name, "DisplayName")) value = &r.displayName;
      if (text::equalsIgnoreCaseAscii(name, "Comment")) value = &r.comment;
      // Declared outside the if because value may point to it until the return. Servers "a" and
      // "b" read as "a;b".
      std::string servers;
      if (text::equalsIgnoreCaseAscii(name, "GenericDNSServers")) {
        servers = text::joinStrings(r.nameServers, ";");
        value = &servers;
      }
      // An empty text stands for a value the rule does not carry.
      if (value == nullptr || value->empty()) return fail(windowsError(winerr::kFileNotFound));
      return *value;
    }
    // Reached when the rule was removed after this key was opened.
    return fail(windowsError(winerr::kFileNotFound));
  }

 private:
  fs::path dir_;
  std::string subkey_;
  std::uint32_t access_;
};

class SimulatedRegistry final : public Registry {
 public:
  explicit SimulatedRegistry(fs::path simDir) : dir_(nrptDir(simDir)) {}

  // The root is ignored. The store is read only to prove that the key exists now; the new key
  // keeps the folder, subkey and access.
  Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot, std::string_view path,
                                               std::uint32_t access) override {
    KeyPath kp = parseKeyPath(path);
    if (!kp.policy) return fail(windowsError(winerr::kFileNotFound));
    auto store = readStore(dir_);
    if (!store) return fail(store.error());
    if (!*store) return fail(windowsError(winerr::kFileNotFound));
    if (!kp.subkey.empty()) {
      bool found = false;
      for (const NrptRule& r : **store)
        found = found || text::equalsIgnoreCaseAscii(r.key, kp.subkey);
      if (!found) return fail(windowsError(winerr::kFileNotFound));
    }
    return std::unique_ptr<RegistryKey>(std::make_unique<SimulatedKey>(dir_, kp.subkey, access));
  }

 private:
  fs::path dir_;
};

}  // namespace

std::shared_ptr<Registry> makeSimulatedRegistry(fs::path simDir) {
  return std::make_shared<SimulatedRegistry>(std::move(simDir));
}

SimulatedNrpt::SimulatedNrpt(fs::path simDir) : dir_(nrptDir(simDir)) {}

Result<std::vector<NrptRule>> SimulatedNrpt::rules() const {
  auto store = readStore(dir_);
  if (!store) return fail(store.error());
  if (!*store) return std::vector<NrptRule>{};
  return std::move(**store);
}

// The folder comes first because the lock file lives in it, so even a failed edit can leave an
// empty store behind. The lock lasts until return, so two editors cannot overwrite each other's
// changes.
Status SimulatedNrpt::edit(const std::function<Status(std::vector<NrptRule>&)>& change) {
  if (auto st = sim::makeStoreDirectory(dir_); !st) {
    return fail(sim::damagedStore("NRPT store", dir_, st.error()));
  }
  auto lock = sim::FileLock::acquire(registryLockFile(dir_));
  if (!lock) return fail(sim::damagedStore("NRPT store", dir_, lock.error()));
  auto store = readStore(dir_);
  if (!store) return fail(store.error());
  std::vector<NrptRule> rules = *store ? std::move(**store) : std::vector<NrptRule>{};
  // Taken now because change() alters the list in place.
  const std::string before = serialise(rules);
  if (auto st = change(rules); !st) return st;
  const std::string after = serialise(rules);
  // An unchanged list is not rewritten.
  if (after == before) return {};
  return sim::writeFile(rulesFile(dir_), after);
}

// The key is settled before the edit, so the returned rule carries the generated one.
Result<NrptRule> SimulatedNrpt::addRule(NrptRule rule) {
  if (rule.key.empty()) {
    auto key = newRuleKey();
    if (!key) return fail(key.error());
    rule.key = std::move(*key);
  }
  auto st = edit([&](std::vector<NrptRule>& rules) -> Status {
    for (const NrptRule& r : rules) {
      // Lookups ignore case and stop at the first match, so a key differing only in case would be
      // unreachable.
      if (text::equalsIgnoreCaseAscii(r.key, rule.key))
        return fail(windowsError(winerr::kFileExists));
    }
    // Copied, not moved, since the rule is still returned below.
    rules.push_back(rule);
    return {};
  });
  if (!st) return fail(st.error());
  return rule;
}

}  // namespace qm::platform
