// The service's persisted desired state and the store of the state file
// "state.db" in the protected state directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "service/runtime/local_site_rules.hpp"
#include "service/tunnel/phase.hpp"
#include "service/tunnel/protected_storage.hpp"
#include "service/tunnel/service_log.hpp"

namespace qm::tunnel {

// What the person last asked of the tunnel, kept across service restarts.
struct PersistedState {
  std::optional<std::int64_t> PauseUntilEpochMs;
  std::map<std::string, std::int64_t> PauseCounts;
  // Only the block's raw text is kept; its parsed rules are never stored.
  std::optional<desktopruntime::localSiteRulesBlock> LocalSiteRules;
  DesiredConnectionState DesiredState{kDesiredIdle};
  std::string RuntimeBundleJSON;
  bool KillSwitchEnabled = false;
  std::string KillSwitchMode;
  std::int64_t UpdatedAtMs = 0;
};

// Equal fields, the site rules compared by their raw text.
bool operator==(const PersistedState& a, const PersistedState& b);

class PolicyStore {
 public:
  virtual ~PolicyStore() = default;
  // Every failure stands for an idle state: the caller starts idle.
  virtual Result<PersistedState> Load(const Context& ctx) = 0;
  virtual Status Save(const Context& ctx, const PersistedState& state) = 0;
};

// "<PROGRAMDATA>/Quellmark/state.db"; without PROGRAMDATA the machine's
// program data folder of this platform stands for it ("/var/lib" here).
std::filesystem::path defaultStateFilePath();

// True when the text is a runtime bundle the parser accepts and that carries
// a private profile.
bool isPrivateProfileBundle(std::string_view bundleJSON);

// The state file: one JSON object, two-space indent, sorted map keys, no
// trailing newline, written atomically and owner-only.
//
// Runtime bundles are never written in the clear when a protector is given:
// a private profile goes into "protected_private_runtime" and a bundle from
// the backend, which carries the AmneziaWG private key and the Xray user id,
// into "protected_runtime_bundle". A file that still holds a plain
// "runtime_bundle_json" is read once and written back sealed.
class JSONPolicyStore final : public PolicyStore {
 public:
  JSONPolicyStore(std::filesystem::path path, ReadProtectedFileFunc read,
                  std::shared_ptr<AtomicWriter> writer,
                  std::shared_ptr<DataProtector> privateProtector,
                  std::shared_ptr<Logger> logger = nullptr);

  Result<PersistedState> Load(const Context& ctx) override;
  Status Save(const Context& ctx, const PersistedState& state) override;

  const std::filesystem::path& path() const { return path_; }

  // The private-profile test; isPrivateProfileBundle unless replaced.
  void setPrivateProfileTest(std::function<bool(std::string_view)> test) {
    isPrivate_ = std::move(test);
  }

 private:
  Status sealBundle(const PersistedState& state, std::string* privateBlob,
                    std::string* bundleBlob) const;

  std::filesystem::path path_;
  ReadProtectedFileFunc read_;
  std::shared_ptr<AtomicWriter> writer_;
  std::shared_ptr<DataProtector> protector_;
  std::shared_ptr<Logger> logger_;
  std::function<bool(std::string_view)> isPrivate_;
};

}  // namespace qm::tunnel
