// Feeds arbitrary text to the single parse entry point (bundle, hand-off and
// the routing asset inside it) and to the checks that run on its result.
// Seeds: testdata/bundles/*.json and testdata/handoffs/*.json.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/runtime/runtime_bundle.hpp"
#include "service/runtime/runtime_handoff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = desktopruntime::parseRuntimeBundle(text);
  if (!env) return 0;
  (void)env->validExecution();
  (void)env->usesRoutingCore();
  (void)env->isSmartAWG();
  (void)desktopruntime::runtimeNativeDNSProofRequired(&*env);
  if (!env->Signature.alg.empty()) (void)env->VerifySignature("fuzz-secret");
  return 0;
}
