#include <gtest/gtest.h>

#include "client/core/errors.hpp"

namespace qm::client {
namespace {

// The type names reach logs and stored records, so they are part of the
// contract; the two kinds must stay apart for callers that catch one only.
TEST(ClientErrorsTest, EachKindHasItsFixedNameAndKeepsItsMessage) {
  try {
    throw FormatException(QStringLiteral("port must be in 1..65535"));
  } catch (const TypeMismatchError&) {
    FAIL() << "a format error caught as a type mismatch";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.typeName(), QStringLiteral("FormatException"));
    EXPECT_EQ(e.message(), QStringLiteral("port must be in 1..65535"));
    EXPECT_STREQ(e.what(), "port must be in 1..65535");
  }
  try {
    throw TypeMismatchError(QStringLiteral("telegram_id: expected integer, got real"));
  } catch (const FormatException&) {
    FAIL() << "a type mismatch caught as a format error";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.typeName(), QStringLiteral("TypeError"));
  }
}

}  // namespace
}  // namespace qm::client
