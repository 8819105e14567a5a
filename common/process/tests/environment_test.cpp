/*
 * Checks lookup, removal and replacement on one shared environment list with mixed-case names and
 * an entry without an equals sign.
 */
#include "common/process/environment.hpp"

#include <gtest/gtest.h>

namespace qm::process {
namespace {

using Env = std::vector<std::string>;

TEST(EnvironmentTest, NamesCompareIgnoringCase) {
  const Env env = {"PATH=/bin",      "xray.location.asset=/old", "Https_Proxy=http://x",
                   "GRPC_TRACE=all", "grpc_verbosity=debug",     "KEEP=a=b",
                   "NOEQUALS"};

  EXPECT_EQ(envName("A=b=c"), "A");
  EXPECT_EQ(envName("NOEQUALS"), "NOEQUALS");
  EXPECT_EQ(envLookup(env, "https_proxy"), "http://x");
  // The name ends at the first equals sign, so KEEP=a=b yields a=b.
  EXPECT_EQ(envLookup(env, "keep"), "a=b");
  EXPECT_EQ(envLookup(env, "NOEQUALS"), std::nullopt);  // no value at all
  EXPECT_EQ(envLookup(env, "missing"), std::nullopt);
  EXPECT_EQ(envLookup({"A=1", "a=2"}, "A"), "2");  // the last one wins

  // The last argument holds prefixes: GRPC_ drops both GRPC_TRACE and grpc_verbosity, while
  // NO_PROXY matches no entry and changes nothing.
  EXPECT_EQ(envWithout(env, {"HTTPS_PROXY", "NO_PROXY"}, {"GRPC_"}),
            (Env{"PATH=/bin", "xray.location.asset=/old", "KEEP=a=b", "NOEQUALS"}));
  EXPECT_EQ(envWithout(env, {}), env);

  // Replacing drops every spelling and appends after the others, in order.
  Env replaced = envReplace(env, "XRAY.LOCATION.ASSET", "/new");
  // A dot and an underscore make different names, so this call appends a second entry and keeps
  // the first.
  replaced = envReplace(replaced, "XRAY_LOCATION_ASSET", "/new");
  EXPECT_EQ(replaced,
            (Env{"PATH=/bin", "Https_Proxy=http://x", "GRPC_TRACE=all", "grpc_verbosity=debug",
                 "KEEP=a=b", "NOEQUALS", "XRAY.LOCATION.ASSET=/new", "XRAY_LOCATION_ASSET=/new"}));
}

}  // namespace
}  // namespace qm::process
