/*
 * Turns the tunnel's persisted state into a JSON file and back, sealing the runtime bundle on the
 * way out and opening it on the way in. Save runs sealBundle, then encode, then hands the bytes to
 * the writer. Load reads and decodes the file, opens the sealed blob it finds and returns the
 * state with the bundle in clear text. DiskState carries the state and its blobs between these
 * steps. The bundle may stand in the file as clear text, private blob or bundle blob, and Load
 * refuses a blob that comes with another form.
 */
#include "service/tunnel/persisted_state.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64/base64.hpp"
#include "common/json/bind.hpp"
#include "common/json/json.hpp"
#include "service/platform/paths.hpp"
#include "service/runtime/runtime_bundle.hpp"

namespace qm::tunnel {
namespace {

constexpr std::string_view kPrivateStateInvalid = "private_profile_state_invalid";
constexpr std::string_view kPrivateStateUnavailable = "private_profile_state_unavailable";
constexpr std::string_view kBundleStateInvalid = "runtime_bundle_state_invalid";
constexpr std::string_view kBundleStateUnavailable = "runtime_bundle_state_unavailable";

// Overwrites a buffer that held a secret before it is released.
void wipe(std::string& s) {
  // A plain memset on a buffer that is about to die may be optimised away, and clear() alone would
  // leave the bytes in memory.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Creates the directory and its missing parents with mode 0755.
struct DiskState {
  PersistedState state;
  // Both blobs are raw sealed bytes, empty when absent; their base64 form exists only in the file.
  std::string protectedPrivateRuntime;
  std::string protectedRuntimeBundle;
};

// Site rules that do not parse and strings that are not valid UTF-8 raise inside the try block and
// come back as a failed Result, so Save stops before it touches the file.
Result<std::string> encode(const DiskState& d) {
  using nlohmann::ordered_json;
  const PersistedState& s = d.state;
  try {
    ordered_json o = ordered_json::object();
    if (s.PauseUntilEpochMs) o["pause_until_epoch_ms"] = *s.PauseUntilEpochMs;
    if (!s.PauseCounts.empty()) {
      ordered_json counts = ordered_json::object();
      for (const auto& [key, count] : s.PauseCounts) counts[key] = count;  // std::map: sorted
      o["pause_counts"] = std::move(counts);
    }
    if (s.LocalSiteRules) o["local_site_rules"] = ordered_json::parse(s.LocalSiteRules->raw);
    o["desired_state"] = s.DesiredState;
    // Save leaves the clear bundle in the state even after sealing it. This test keeps it out of
    // the file: one non-empty blob is enough to drop the clear field.
    if (!s.RuntimeBundleJSON.empty() && d.protectedPrivateRuntime.empty() &&
        d.protectedRuntimeBundle.empty()) {
      o["runtime_bundle_json"] = s.RuntimeBundleJSON;
    }
    o["kill_switch_enabled"] = s.KillSwitchEnabled;
    if (!s.KillSwitchMode.empty()) o["kill_switch_mode"] = s.KillSwitchMode;
    o["updated_at_ms"] = s.UpdatedAtMs;
    if (!d.protectedPrivateRuntime.empty()) {
      o["protected_private_runtime"] =
          base64::encode(d.protectedPrivateRuntime, base64::Variant::StdPadded);
    }
    if (!d.protectedRuntimeBundle.empty()) {
      o["protected_runtime_bundle"] =
          base64::encode(d.protectedRuntimeBundle, base64::Variant::StdPadded);
    }
    return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()));
  }
}

Error parseError(Error cause) {
  return wrap(cause, "parse persisted state: " + cause.text());
}

// An empty field gives an empty string, which Load takes to mean that there is no such blob.
Result<std::string> blob(const json::ObjectReader& r, std::string_view name) {
  const std::string text = r.text(name);
  if (text.empty()) return std::string();
  auto bytes =
      base64::decode(text, base64::Variant::StdPadded, base64::DecodeOptions{.strict = false});
  if (!bytes) return fail(parseError(bytes.error()));
  return bytes;
}

Result<DiskState> decode(std::string bytes) {
  auto doc = json::parse(std::move(bytes));
  if (!doc) return fail(parseError(doc.error()));
  const json::Value& root = doc->root();
  if (!root.isObject()) {
    return fail(
        parseError(errorf("state is a JSON {}, not an object", json::kindName(root.kind()))));
  }
  json::ObjectReader r(root, json::BindOptions{});
  DiskState d;
  PersistedState& s = d.state;
  // A JSON null counts as a missing field, so the optional stays empty and no pause is stored.
  if (r.find("pause_until_epoch_ms") && !r.find("pause_until_epoch_ms")->isNull()) {
    s.PauseUntilEpochMs = r.int64("pause_until_epoch_ms");
  }
  if (const json::Value* counts = r.find("pause_counts"); counts && !counts->isNull()) {
    if (!counts->isObject()) return fail(parseError(Error("pause_counts is not an object")));
    for (const json::Member& m : counts->members()) {
      // Only the type is checked here. Negative or very large counts load as they stand, and
      // Coordinator::Pause clamps them before it adds one.
      auto n = m.value.asInt64();
      if (!m.value.isNumber() || !n) {
        return fail(parseError(errorf("pause_counts.{} is not an integer", m.name)));
      }
      s.PauseCounts[m.name] = *n;
    }
  }
  // The block is kept as text without parsed rules; encode parses that text again at the next
  // save.
  if (auto raw = r.raw("local_site_rules"); raw && *raw != "null") {
    s.LocalSiteRules = desktopruntime::localSiteRulesBlock{std::string(*raw), nullptr};
  }
  s.DesiredState = r.text("desired_state");
  s.RuntimeBundleJSON = r.text("runtime_bundle_json");
  s.KillSwitchEnabled = r.boolean("kill_switch_enabled");
  s.KillSwitchMode = r.text("kill_switch_mode");
  s.UpdatedAtMs = r.int64("updated_at_ms");
  auto privateBlob = blob(r, "protected_private_runtime");
  if (!privateBlob) return fail(privateBlob.error());
  auto bundleBlob = blob(r, "protected_runtime_bundle");
  if (!bundleBlob) return fail(bundleBlob.error());
  // The getters above hand back plain values, so a wrong type shows up only here. The test has to
  // stay after the last field that is read.
  if (!r.ok()) {
    const auto& f = *r.failure();
    return fail(parseError(errorf("{} has the wrong type", f.path)));
  }
  d.protectedPrivateRuntime = std::move(*privateBlob);
  d.protectedRuntimeBundle = std::move(*bundleBlob);
  return d;
}

}  // namespace

// Site rules that differ only in spacing count as different. Presence is compared first, so b's
// block exists whenever a's is looked at.
bool operator==(const PersistedState& a, const PersistedState& b) {
  const bool sameRules = a.LocalSiteRules.has_value() == b.LocalSiteRules.has_value() &&
                         (!a.LocalSiteRules || a.LocalSiteRules->raw == b.LocalSiteRules->raw);
  return sameRules && a.PauseUntilEpochMs == b.PauseUntilEpochMs &&
         a.PauseCounts == b.PauseCounts && a.DesiredState == b.DesiredState &&
         a.RuntimeBundleJSON == b.RuntimeBundleJSON && a.KillSwitchEnabled == b.KillSwitchEnabled &&
         a.KillSwitchMode == b.KillSwitchMode && a.UpdatedAtMs == b.UpdatedAtMs;
}

std::filesystem::path defaultStateFilePath() {
  return platform::programDataDirectory() / "Quellmark" / "state.db";
}

// A text the parser rejects gives false, so sealBundle treats it like a backend bundle.
bool isPrivateProfileBundle(std::string_view bundleJSON) {
  auto env = desktopruntime::parseRuntimeBundle(bundleJSON);
  return env && env->isPrivateProfile();
}

// The protector may be null, and sealBundle and Load both handle that. The reader and the writer
// are called without a test and must be set. A null logger becomes a NoopLogger, which lets Load
// log without checking.
JSONPolicyStore::JSONPolicyStore(std::filesystem::path path, ReadProtectedFileFunc read,
                                 std::shared_ptr<AtomicWriter> writer,
                                 std::shared_ptr<DataProtector> privateProtector,
                                 std::shared_ptr<Logger> logger)
    : path_(std::move(path)),
      read_(std::move(read)),
      writer_(std::move(writer)),
      protector_(std::move(privateProtector)),
      logger_(logger ? std::move(logger) : std::make_shared<NoopLogger>()),
      isPrivate_(isPrivateProfileBundle) {}

// Fills at most one of the two outputs, chosen by the private-profile test. An empty bundle leaves
// both empty and succeeds. Without a protector a private profile is refused.
Status JSONPolicyStore::sealBundle(const PersistedState& state, std::string* privateBlob,
                                   std::string* bundleBlob) const {
  if (state.RuntimeBundleJSON.empty()) return {};
  const bool isPrivate = isPrivate_(state.RuntimeBundleJSON);
  if (!protector_) {
    if (isPrivate) return fail(std::string(kPrivateStateUnavailable));
    // Nothing to seal with: the bundle stays in the clear, guarded only by
    // the file's owner-only access.
    return {};
  }
  // The protector works on a copy, because the state is const and still in use by the caller. The
  // copy is wiped before the result is looked at, so the failure path leaves none behind either.
  std::string copy = state.RuntimeBundleJSON;
  auto sealed = protector_->Protect(copy);
  wipe(copy);
  if (!sealed) {
    return fail(std::string(isPrivate ? kPrivateStateUnavailable : kBundleStateUnavailable));
  }
  *(isPrivate ? privateBlob : bundleBlob) = std::move(*sealed);
  return {};
}

Status JSONPolicyStore::Save(const Context&, const PersistedState& state) {
  // The protected write creates the folder owner-only when it is missing.
  DiskState d{state, {}, {}};
  // Sealing and encoding both come before the write, so a failure in either leaves the existing
  // file as it was.
  if (auto st = sealBundle(state, &d.protectedPrivateRuntime, &d.protectedRuntimeBundle); !st) {
    return st;
  }
  auto bytes = encode(d);
  if (!bytes) return fail(bytes.error());
  return writer_->WriteFile(path_, *bytes, 0600);
}

Result<PersistedState> JSONPolicyStore::Load(const Context& ctx) {
  auto bytes = read_(path_);
  if (!bytes) {
    // A first start has no file yet; that is a default idle state and not an error.
    if (isNotExist(bytes.error())) return PersistedState{};
    if (is(bytes.error(), errProtectedPathNotTrusted())) {
      logger_->log(kComponentService, LogLevel::Warn, events::ServiceDegraded,
                   {{"state_store", std::string("untrusted state ignored")},
                    {"error", bytes.error().text()}});
      return PersistedState{};
    }
    return fail(bytes.error());
  }
  auto decoded = decode(std::move(*bytes));
  if (!decoded) return fail(decoded.error());
  DiskState& d = *decoded;
  PersistedState& s = d.state;

  // True only for a file with a clear bundle and no blob, and only when there is a protector to
  // seal it with. Without one the same file loads as it is and is not rewritten.
  const bool migrate = !s.RuntimeBundleJSON.empty() && protector_ != nullptr &&
                       d.protectedPrivateRuntime.empty() && d.protectedRuntimeBundle.empty();
  if (!d.protectedPrivateRuntime.empty()) {
    // A private blob must be the only form of the bundle. A missing protector gives the invalid
    // code here, while the branch below answers with the unavailable one.
    if (!s.RuntimeBundleJSON.empty() || !d.protectedRuntimeBundle.empty() || !protector_) {
      return fail(std::string(kPrivateStateInvalid));
    }
    auto plain = protector_->Unprotect(d.protectedPrivateRuntime);
    if (!plain) return fail(std::string(kPrivateStateUnavailable));
    // The opened text must itself test as a private profile, or the blob is refused. The verdict
    // is kept in ok so that the plain text is wiped before either outcome returns.
    const bool ok = isPrivate_(*plain);
    if (ok) s.RuntimeBundleJSON = *plain;
    wipe(*plain);
    if (!ok) return fail(std::string(kPrivateStateInvalid));
  } else if (!d.protectedRuntimeBundle.empty()) {
    if (!s.RuntimeBundleJSON.empty()) return fail(std::string(kBundleStateInvalid));
    if (!protector_) return fail(std::string(kBundleStateUnavailable));
    auto plain = protector_->Unprotect(d.protectedRuntimeBundle);
    if (!plain) return fail(std::string(kBundleStateUnavailable));
    // Copied before the wipe, which empties the opened buffer.
    s.RuntimeBundleJSON = *plain;
    wipe(*plain);
  }
  // decode overwrites the default with the field's text, so an empty value is turned into idle
  // here. This comes before the rewrite below, which then stores idle as well.
  if (s.DesiredState.empty()) s.DesiredState = std::string(kDesiredIdle);

  if (migrate) {
    // A bundle written in the clear by an earlier build: seal it now. The
    // loaded state is good either way, so a failed rewrite is only reported.
    if (auto st = Save(ctx, s); !st) {
      // As long as the file still holds the clear bundle, the next Load tries the sealing again.
      logger_->log(kComponentService, LogLevel::Warn, events::ServiceDegraded,
                   {{"state_store", std::string("plain runtime bundle not sealed")},
                    {"error", st.error().text()}});
    }
  }
  return s;
}

}  // namespace qm::tunnel
