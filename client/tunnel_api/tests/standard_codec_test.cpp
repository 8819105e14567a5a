/*
 * Pins the byte format of the standard codec and the envelopes of the method codec built on it.
 * Values are compared with fixed hex text as well as decoded again, since a round trip alone would
 * miss a mistake made alike in both directions. Other tests cover the size boundaries, damaged
 * input and the error path of a method call.
 */
#include "client/tunnel_api/standard_codec.hpp"
#include "client/tunnel_api/method_channel.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qm::tunnel_api {
namespace {

// Two cases show less obvious rules. "hé" has size 3 because sizes count UTF-8 bytes and é takes
// two, c3 a9. The map 0d 01 07 01 6b 02 is one pair, the string "k" followed by false, with no
// marker between key and item.
TEST(StandardCodecTest, WritesEachValueBehindItsTypeByte) {
  const StandardMessageCodec codec;
  struct Case {
    EncodableValue value;
    const char* hex;
  };
  const Case cases[] = {
      {EncodableValue(), "00"},
      {EncodableValue(true), "01"},
      {EncodableValue(false), "02"},
      {EncodableValue(std::int32_t{7}), "0307000000"},
      {EncodableValue(std::int64_t{5}), "040500000000000000"},
      {EncodableValue(std::int64_t{-1}), "04ffffffffffffffff"},
      {EncodableValue(1.5), "06000000000000f83f"},
      {EncodableValue("hé"), "070368c3a9"},
      {EncodableValue(std::vector<std::uint8_t>{1, 2}), "08020102"},
      {EncodableValue(std::vector<std::int32_t>{1}), "090101000000"},
      {EncodableValue(std::vector<std::int64_t>{1}), "0a010100000000000000"},
      {EncodableValue(std::vector<double>{1.5}), "0b01000000000000f83f"},
      // Empty texts and arrays carry no bytes after their size.
      {EncodableValue(""), "0700"},
      {EncodableValue(std::vector<std::uint8_t>{}), "0800"},
      {EncodableValue(std::vector<std::int32_t>{}), "0900"},
      {EncodableValue(std::vector<std::int64_t>{}), "0a00"},
      {EncodableValue(std::vector<double>{}), "0b00"},
      {EncodableValue(EncodableList{EncodableValue(), true}), "0c020001"},
      {EncodableValue(EncodableMap{{EncodableValue("k"), EncodableValue(false)}}), "0d0107016b02"},
  };
  for (const auto& c : cases) {
    const QByteArray bytes = codec.encode(c.value);
    EXPECT_EQ(bytes.toHex(), QByteArray(c.hex)) << c.hex;
    EXPECT_EQ(codec.decode(bytes), c.value) << c.hex;
  }
}

// Takes the sizes on both sides of each change of form. A text of 253 bytes makes a message of 1 +
// 1 + 253 = 255 bytes, while one of 254 makes 1 + 3 + 254 = 258.
TEST(StandardCodecTest, SizesUseOneThreeOrFiveBytes) {
  const StandardMessageCodec codec;
  for (std::size_t size :
       {std::size_t{253}, std::size_t{254}, std::size_t{0xFFFF}, std::size_t{0x10000}}) {
    const EncodableValue text(std::string(size, 'a'));
    const QByteArray bytes = codec.encode(text);
    const std::size_t header = size < 254 ? 1 : size <= 0xFFFF ? 3 : 5;
    EXPECT_EQ(static_cast<std::size_t>(bytes.size()), 1 + header + size) << size;
    EXPECT_EQ(codec.decode(bytes), text) << size;
  }
}

// In the third message ff announces a four-byte size, and 00 00 00 01 is 0x01000000, or 16777216
// items with no bytes left, so it must fail before memory is reserved. In the deep message each
// level uses two bytes, 0c as the type and 0c as a size of 12, and the depth limit stops it at the
// 65th level.
TEST(StandardCodecTest, MalformedMessagesFailWithoutReadingPastTheEnd) {
  const StandardMessageCodec codec;
  for (const char* hex : {
           "03070000",      // truncated int32
           "07056162",      // string longer than the message
           "0cff00000001",  // list claiming 16M items
           "0e",            // unused type byte
           "05",            // unused type byte
           "81",            // custom type with no extension
           "0000",          // trailing bytes
       }) {
    EXPECT_THROW(codec.decode(QByteArray::fromHex(hex)), MessageDecodeException) << hex;
  }
  // Deep nesting is refused instead of exhausting the stack.
  EXPECT_THROW(codec.decode(QByteArray(100000, '\x0c') + QByteArray(1, '\x00')),
               MessageDecodeException);
  EXPECT_TRUE(codec.decode(QByteArray()).isNull());  // no data reads as null
}

// An error envelope comes back as a thrown HostApiError that carries code, message and details,
// whereas bytes that form no envelope give a MessageDecodeException. Callers can thus tell a
// host's refusal from a damaged reply.
TEST(MethodCodecTest, CallsAndEnvelopesRoundTrip) {
  const auto& codec = StandardMethodCodec::instance();
  const MethodCall call = codec.decodeMethodCall(
      codec.encodeMethodCall(MethodCall{"setNativeSessionBinding", EncodableValue("{}")}));
  EXPECT_EQ(call.method, "setNativeSessionBinding");
  EXPECT_EQ(call.arguments, EncodableValue("{}"));

  EXPECT_EQ(codec.decodeEnvelope(codec.encodeSuccessEnvelope(EncodableValue(true))),
            EncodableValue(true));
  try {
    codec.decodeEnvelope(codec.encodeErrorEnvelope("busy", std::string("Try later"),
                                                   EncodableValue(std::int64_t{1})));
    FAIL() << "expected the error";
  } catch (const HostApiError& e) {
    EXPECT_EQ(e.code(), "busy");
    EXPECT_EQ(e.hostMessage(), "Try later");
    EXPECT_EQ(e.details(), EncodableValue(std::int64_t{1}));
  }
  EXPECT_THROW(codec.decodeEnvelope(QByteArray::fromHex("02")), MessageDecodeException);
}

}  // namespace
}  // namespace qm::tunnel_api
