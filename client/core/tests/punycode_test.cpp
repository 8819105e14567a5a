#include "client/core/punycode.hpp"

#include <gtest/gtest.h>

namespace qm::client {
namespace {

TEST(PunycodeTest, EncodesWithTheStandardParameters) {
  struct Case {
    const char* label;
    const char* encoded;
  } cases[] = {
      {"b\xC3\xBC"
       "cher",
       "bcher-kva"},
      // Only non-ASCII letters: no "-" before the encoded part.
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80", "e1afmkfd"},
      {"\xD1\x80\xD1\x84", "p1ai"},
      {"m\xC3\xBCnchen-ost", "mnchen-ost-9db"},
      {"\xE4\xBE\x8B\xE3\x81\x88", "r8jz45g"},
      {"\xF0\x9F\x98\x80", "e28h"},  // a code point outside the BMP is one code point
      {"abc", "abc-"},
  };
  for (const auto& c : cases) {
    const auto out = punycodeEncode(QString::fromUtf8(c.label));
    ASSERT_TRUE(out) << c.label;
    EXPECT_EQ(out->toStdString(), c.encoded) << c.label;
  }
}

}  // namespace
}  // namespace qm::client
