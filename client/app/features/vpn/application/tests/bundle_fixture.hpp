#pragma once
// A runtime bundle of the repository's test data, parsed.

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::client::testing {

inline nlohmann::ordered_json bundleFixture(const char* name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/testdata/bundles/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::ordered_json::parse(text.str());
}

}  // namespace qm::client::testing
