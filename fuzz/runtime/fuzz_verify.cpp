// Feeds arbitrary text to the authenticity check. The trusted key is the
// fuzzing key below, so seeds signed with it reach the signature and payload
// comparison:
//
//   printf 'QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=' > fuzz.key
//   qm-sign-bundle --key-file fuzz.key --key-id fuzz-key --out seed.json \
//       testdata/bundles/xray-native.json

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto/crypto.hpp"
#include "service/runtime/runtime_auth.hpp"

namespace {

const runtimeauth::KeySet& fuzzKeys() {
  static const runtimeauth::KeySet keys = [] {
    runtimeauth::KeySet k;
    // A key made for fuzzing only (the seed is 32 bytes of 'B').
    auto pair = qm::crypto::ed25519FromSeed(std::string(32, 'B'));
    if (pair) k.emplace("fuzz-key", pair->publicKey);
    return k;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)runtimeauth::Verify(text, fuzzKeys());
  (void)runtimeauth::KeysFromJSON(text);
  return 0;
}
