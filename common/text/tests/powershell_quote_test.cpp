/*
 * Checks the exact text of PowerShell string and list literals, with a table of strings and their
 * expected quoted forms, then lists in both array modes.
 */
#include "common/text/powershell_quote.hpp"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(QuotePowerShellString, DoublesEveryCharacterThatEndsASingleQuotedString) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last two rows must come through undoubled: a dollar sign, a backtick and double quotes,
  // ASCII or typographic, do not end a single-quoted string.
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"O'Brien", "'O''Brien'"},
      {"\u2018left", "'\u2018\u2018left'"},
      {"right\u2019", "'right\u2019\u2019'"},
      {"low\u201A9", "'low\u201A\u201A9'"},
      {"rev\u201B", "'rev\u201B\u201B'"},
      // A break-out attempt with a typographic quote stays inside the literal.
      {"x\u2019; Remove-Item C:\\ -Recurse; \u2018",
       "'x\u2019\u2019; Remove-Item C:\\ -Recurse; \u2018\u2018'"},
      {"$env:PATH `n \"dq\"", "'$env:PATH `n \"dq\"'"},
      {"\u201C\u201D", "'\u201C\u201D'"},
  };
  for (const Case& c : cases) EXPECT_EQ(quotePowerShellString(c.in), c.want) << c.in;
}

TEST(QuotePowerShellList, BareItemForOneAndArrayOtherwise) {
  // Only a size of exactly one takes the bare form, so no items still give an array.
  EXPECT_EQ(quotePowerShellList({}), "@()");
  EXPECT_EQ(quotePowerShellList({"a"}), "'a'");
  EXPECT_EQ(quotePowerShellList({"a", "O'Brien"}), "@('a','O''Brien')");
  // Doubling works inside each item and leaves the separators alone.
  EXPECT_EQ(quotePowerShellList({"1.1.1.1", "x\u2019y"}), "@('1.1.1.1','x\u2019\u2019y')");
}

TEST(QuotePowerShellList, AlwaysArrayKeepsOneItemAnArray) {
  EXPECT_EQ(quotePowerShellList({}, true), "@()");
  EXPECT_EQ(quotePowerShellList({"a"}, true), "@('a')");
  EXPECT_EQ(quotePowerShellList({"a", "O'Brien"}, true), "@('a','O''Brien')");
}

}  // namespace
}  // namespace qm::text
