/*
 * Checks that JSON integers are told by how they are written and fit int64, and that text decodes
 * only when it holds one object.
 */
#include "client/core/json_number.hpp"

#include <gtest/gtest.h>

#include <QString>
#include <nlohmann/json.hpp>

#include "client/core/json_member.hpp"

namespace qm::client {
namespace {

// The value alone does not decide: 1.0 and 5e0 are whole numbers, yet they are parsed as floating
// point and refused.
TEST(JsonNumberTest, OnlyNumbersWrittenWithoutFractionOrExponentAreIntegers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"1", 1},
      {"-0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // beyond a signed 64-bit integer
      {"1.0", std::nullopt},
      {"5e0", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto j = nlohmann::ordered_json::parse(c.text);
    EXPECT_EQ(jsonInteger(j), c.value) << c.text;
    // The predicate has to agree with the reader on each row, so callers may use either.
    EXPECT_EQ(isJsonInteger(j), c.value.has_value()) << c.text;
  }
}

// Stored records are read leniently: anything but a JSON object reads as none.
TEST(JsonObjectDecodeTest, OnlyObjectsDecode) {
  const auto object = decodeJsonObject(QStringLiteral(R"({"b":1,"a":2})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->dump(), R"({"b":1,"a":2})");  // member order is kept
  // The list mixes valid JSON of other kinds with empty, cut-off and overlong text; all of them
  // give an empty result without throwing.
  for (const char* text : {"", "[1]", "\"x\"", "null", "{\"a\":", "{} trailing"}) {
    EXPECT_FALSE(decodeJsonObject(QString::fromUtf8(text))) << text;
  }
}

}  // namespace
}  // namespace qm::client
