/*
 * Pins down how client errors are told apart and turned into text. Errors travel as
 * std::exception_ptr into free functions that give a type name, a message, a joined text, or
 * whether the failure came from transport. Besides the client's own kinds, those functions are fed
 * a standard exception, a thrown int and an empty pointer, and have to answer with a plain value.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "client/core/errors.hpp"

namespace qm::client {
namespace {

// The type names reach logs and stored records, so they are part of the
// contract; the two reader kinds must stay apart for callers that catch one only.
TEST(ClientErrorsTest, FormatAndTypeMismatchStayApart) {
  // The handler for the wrong kind stands first, since handlers are tried in order. If
  // FormatException derived from TypeMismatchError, the first one would take it and fail the test;
  // the base class handler then takes what is left.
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
    // The reported name is a fixed text and differs from the class name, so renaming the class
    // must not change it.
    EXPECT_EQ(e.typeName(), QStringLiteral("TypeError"));
  }
}

TEST(ClientErrorsTest, EachKindHasItsFixedNameAndTransportKindsAreTold) {
  struct Case {
    std::exception_ptr error;
    const char* typeName;
    bool transport;
  };
  // Taking the error as auto by value keeps its concrete type, so make_exception_ptr stores a
  // FormatException and not a slice of its base.
  auto ptr = [](auto e) { return std::make_exception_ptr(e); };
  const QString m = QStringLiteral("m");
  const Case cases[] = {
      {ptr(FormatException(m)), "FormatException", false},
      {ptr(TypeMismatchError(m)), "TypeError", false},
      {ptr(StateError(m)), "StateError", false},
      {ptr(ArgumentError(QStringLiteral("port"), m, QStringLiteral("0"))), "ArgumentError", false},
      {ptr(UnsupportedOperationError(m)), "UnsupportedError", false},
      {ptr(UnimplementedError(m)), "UnimplementedError", false},
      {ptr(TimeoutException(m)), "TimeoutException", true},
      {ptr(SocketException(m)), "SocketException", true},
      {ptr(TlsHandshakeException(m)), "HandshakeException", true},
      {ptr(HttpProtocolException(m)), "HttpException", true},
      {ptr(std::runtime_error("x")), "Exception", false},
  };
  // Names and the transport flag are checked together: four kinds count as transport, and a
  // foreign std::runtime_error gets the general name "Exception" and does not.
  for (const auto& c : cases) {
    EXPECT_EQ(errorTypeName(c.error), QString::fromLatin1(c.typeName));
    EXPECT_EQ(isTransportError(c.error), c.transport) << c.typeName;
  }
  EXPECT_FALSE(isTransportError(std::exception_ptr{}));
}

// Logs and result files show the message alone; an error of no known kind
// shows the caller's stand-in text rather than nothing made up here.
TEST(ClientErrorsTest, MessageComesFromOurErrorsAndStandardOnesElseTheStandIn) {
  const QString unknown = QStringLiteral("unknown error");
  EXPECT_EQ(errorMessage(std::make_exception_ptr(StateError(QStringLiteral("m")))),
            QStringLiteral("m"));
  EXPECT_EQ(errorMessage(std::make_exception_ptr(std::runtime_error("x")), unknown),
            QStringLiteral("x"));
  EXPECT_EQ(errorMessage(std::make_exception_ptr(StateError(QString())), unknown), QString());
  EXPECT_EQ(errorMessage(std::make_exception_ptr(42)), QString());
  EXPECT_EQ(errorMessage(std::make_exception_ptr(42), unknown), unknown);
  EXPECT_EQ(errorMessage(std::exception_ptr{}, unknown), unknown);
}

TEST(ClientErrorsTest, ArgumentErrorsNameTheArgumentAndValue) {
  const ArgumentError full(QStringLiteral("port"), QStringLiteral("must be positive"),
                           QStringLiteral("-1"));
  EXPECT_EQ(full.message(), QStringLiteral("Invalid argument (port): must be positive: -1"));
  EXPECT_EQ(full.name(), QStringLiteral("port"));
  EXPECT_EQ(full.invalidValue(), QStringLiteral("-1"));
  // Parts that are absent take their punctuation with them: without a name the parentheses go, and
  // without a value the last colon goes.
  EXPECT_EQ(ArgumentError({}, QStringLiteral("bad")).message(),
            QStringLiteral("Invalid argument: bad"));
  EXPECT_EQ(errorText(std::make_exception_ptr(StateError(QStringLiteral("closed")))),
            QStringLiteral("StateError: closed"));
  EXPECT_EQ(errorText(std::make_exception_ptr(std::runtime_error("boom"))),
            QStringLiteral("Exception: boom"));
}

}  // namespace
}  // namespace qm::client
