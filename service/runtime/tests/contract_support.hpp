// Shared helpers of the runtime contract tests: the fixtures under
// testdata/, one signing key made per test run, and mutation of a fixture's
// JSON.
#pragma once

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error/error.hpp"
#include "service/runtime/runtime_auth.hpp"
#include "service/runtime/tests/error_text.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace desktopruntime::contract_test {

using Json = nlohmann::ordered_json;
using Mutation = std::function<void(Json&)>;

inline std::string fixture(std::string_view relativePath) {
  const std::string path = std::string(QM_SOURCE_DIR) + "/testdata/" + std::string(relativePath);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string mutated(std::string_view text, const Mutation& change) {
  Json j = Json::parse(text);
  if (change) change(j);
  return j.dump();
}

// One key for the whole run, trusted through the environment key list.
struct TestSigner {
  qm::bundle_signer::SigningKey key;
  std::string keyId = "test-key-1";
  runtimeauth::KeySet keys;

  std::string sign(std::string_view json, std::string_view hmacSecret = "") const {
    qm::bundle_signer::SigningOptions options;
    options.seed = key.seed;
    options.keyId = keyId;
    options.hmacSecret = std::string(hmacSecret);
    auto out = qm::bundle_signer::signBundle(json, options);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
    return out ? *out : std::string();
  }
};

inline const TestSigner& signer() {
  static const TestSigner s = [] {
    TestSigner t;
    auto key = qm::bundle_signer::generateKey();
    EXPECT_TRUE(key.has_value());
    t.key = *key;
    t.keys = runtimeauth::TrustedKeys("", "",
                                      qm::bundle_signer::trustedKeysJson(t.keyId, t.key.publicKey));
    return t;
  }();
  return s;
}

// Puts a stand-in into one of the contract's replaceable slots for the life
// of a test and puts the previous function back however the test ends.
template <class Fn>
class SlotStandIn {
 public:
  SlotStandIn(Fn (*set)(Fn), Fn standIn) : set_(set), previous_(set(standIn)) {}
  ~SlotStandIn() { set_(previous_); }
  SlotStandIn(const SlotStandIn&) = delete;
  SlotStandIn& operator=(const SlotStandIn&) = delete;

 private:
  Fn (*set_)(Fn);
  Fn previous_;
};

}  // namespace desktopruntime::contract_test
