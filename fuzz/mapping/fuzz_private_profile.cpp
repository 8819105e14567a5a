// Feeds arbitrary text to the private profile parser and, for an accepted
// profile, to the service's envelope and the mapping, which must accept it
// again: a profile that parses is a valid private configuration.
// Seeds: fuzz/mapping/seeds/private_profile/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/runtime/private_profile.hpp"
#include "service/runtime/runtime_mapping.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)desktopruntime::uniqueJSONMembers(text);
  auto cfg = desktopruntime::ParsePrivateProfile(text);
  if (!cfg) return 0;
  if (!desktopruntime::validatePrivateProfile(*cfg, cfg->Protocol)) std::abort();
  // The bundle parser tells the forms apart by the exact member name
  // "schema", so a profile that spells it otherwise is not handed on.
  auto env = desktopruntime::parseRuntimeBundle(text);
  if (!env) return 0;
  if (!env->isPrivateProfile()) std::abort();
  env->localNativeTUN = true;
  auto mapped = desktopruntime::runtimeConfigFromBundle(*env, qm::time::zeroTime());
  if (!mapped) std::abort();
  return 0;
}
