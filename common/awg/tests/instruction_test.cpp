/*
 * Runs validateInstruction() over a table of texts and compares the complete error text, prefix
 * included, so a change of wording in the parsers fails here as well.
 */
#include "common/awg/instruction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::awg {
namespace {

TEST(AwgInstruction, TagGrammarAndLimits) {
  struct Case {
    std::string text;
    std::string want;  // empty: accepted
  };
  // The long texts sit at the limits: 2000 digits are exactly 1000 bytes, and 1000 + 280 just fits
  // where 281 does not. The last one has 3 + 4094 + 3 = 4100 bytes; the length is checked before
  // the tags, so the gap between them is not what gets reported.
  const Case cases[] = {
      {"", ""},
      {"  \t ", ""},
      {" <b 0xf6ab><r 12><rc 0><rd 1000><t> ", ""},
      {"< b   0xAB >", ""},
      {"<b 0x" + std::string(2000, 'a') + ">", ""},
      {"<r 1000><r 280>", ""},
      {"<r 1000><r 281>", "awg i1 cps packet exceeds 1280 bytes"},
      {"hello", "awg i1 cps instruction must be a contiguous sequence of tags"},
      {"<t> <t>", "awg i1 cps instruction must be a contiguous sequence of tags"},
      {"<t>x", "awg i1 cps instruction must be a contiguous sequence of tags"},
      {"<>", "awg i1 cps instruction has an invalid tag"},
      {"<t", "awg i1 cps instruction has an invalid tag"},
      {"<c>", "awg i1 cps instruction: unsupported tag"},
      {"<x 1>", "awg i1 cps instruction: unsupported tag \"x\""},
      {"<b 0xabc>",
       "awg i1 cps instruction: static bytes tag must contain an even number of hex "
       "digits"},
      {"<b ab>", "awg i1 cps instruction: static bytes tag must start with 0x"},
      {"<r 1001>", "awg i1 cps instruction: random tag size must be between 0 and 1000"},
      {"<r -1>", "awg i1 cps instruction: random tag size must be a non-negative integer"},
      {"<rc 99999999999999999999>",
       "awg i1 cps instruction: random tag size is invalid: parsing \"99999999999999999999\": "
       "value out of range"},
      {"<t>\x1b", "awg i1 cps instruction contains control characters"},
      {"<t>" + std::string(4094, ' ') + "<t>", "awg i1 cps instruction must be <= 4096 bytes"},
  };
  for (const Case& c : cases) {
    const Status st = validateInstruction("i1", c.text);
    // Success is compared as an empty string. The label is cut to 40 characters because some texts
    // run to thousands.
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace qm::awg
