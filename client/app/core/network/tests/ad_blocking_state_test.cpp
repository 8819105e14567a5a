/*
 * Reads DNS filtering settings from replies of mixed quality and checks the three resulting fields
 * for each. Nothing in the table is expected to fail: values of the wrong type or range lead to
 * another member or to the off state.
 */
#include "client/app/core/network/ad_blocking_state.hpp"

#include <gtest/gtest.h>

namespace qm::client::settings {
namespace {

TEST(AdBlockingStateTest, ReadsTheReplyTolerantly) {
  struct Case {
    const char* reply;
    bool available;
    bool enabled;
    int mask;
  };
  // The mask adds up ads 1, trackers 2 and malware 4, so " trackers " and "malware" give 6 once
  // the number and the null between them are skipped. A mask from 0 to 7 beats the text, even when
  // it is 0, and so does an empty category list. Only a JSON true makes filtering available;
  // "true" and 1 do not.
  const Case cases[] = {
      {R"({"dns_filtering_available":true,"dns_filtering_mask":5})", true, true, 5},
      // An out-of-range mask falls through to the text.
      {R"({"dns_filtering_mask":9,"dns_filtering":"trackers"})", false, true, 2},
      {R"({"dns_filtering_mask":-1,"dns_filtering":"off"})", false, false, 0},
      {R"({"dns_filtering_mask":18446744073709551615,"dns_filtering":"all"})", false, true, 7},
      {R"({"dns_filtering_mask":0,"dns_filtering":"all"})", false, false, 0},
      {R"({"dns_filtering_mask":"5","dns_filtering":"malware"})", false, true, 4},
      {R"({"dns_filtering_categories":["ads","zzz"]})", false, true, 1},
      {R"({"dns_filtering_categories":[" trackers ",4,null,"malware"]})", false, true, 6},
      {R"({"dns_filtering_categories":[],"dns_filtering":"all"})", false, false, 0},
      {R"({"dns_filtering":"all"})", false, true, 7},
      {R"({"dns_filtering":" ads , trackers "})", false, true, 3},
      {R"({"dns_filtering":"ads,,zzz"})", false, true, 1},
      // Names nothing known: on, with ads alone.
      {R"({"dns_filtering":"zzz"})", false, true, 1},
      {R"({"dns_filtering":"ADS"})", false, true, 1},
      {R"({"dns_filtering":"off"})", false, false, 0},
      {R"({"dns_filtering":"  "})", false, false, 0},
      {R"({"dns_filtering":true})", false, false, 0},
      {R"({"dns_filtering_available":"true","dns_filtering":"ads"})", false, true, 1},
      {R"({"dns_filtering_available":1})", false, false, 0},
      {R"({})", false, false, 0},
      {R"([1,2])", false, false, 0},
  };
  for (const Case& c : cases) {
    const auto state = AdBlockingState::fromJson(nlohmann::ordered_json::parse(c.reply));
    EXPECT_EQ(state.dnsFilteringAvailable, c.available) << c.reply;
    // In these rows enabled goes with a mask other than 0, whatever the availability says.
    EXPECT_EQ(state.enabled, c.enabled) << c.reply;
    EXPECT_EQ(state.categoryMask, c.mask) << c.reply;
  }
}

}  // namespace
}  // namespace qm::client::settings
