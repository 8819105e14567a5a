#pragma once
// The standard message codec of the host-API channels: every message is one
// value, led by one type byte. Both deliverables use this one implementation.
//
// Type bytes (values little-endian, sizes as below, no padding):
//   0 null   1 true   2 false
//   3 int32 (4 bytes)   4 int64 (8 bytes)   6 float64 (8 bytes)
//   7 string: size, then UTF-8 bytes
//   8 byte list, 9 int32 list, 10 int64 list, 11 float64 list: size, then items
//   12 list: size, then each value   13 map: size, then key and value pairs
//   129..255: custom values, written and read by a serializer extension
// Type 5 and 14..128 are not used; reading one fails.
// A size below 254 is one byte; up to 0xFFFF it is 254 and two bytes; above,
// 255 and four bytes.

#include "client/core/client_error.hpp"

#include <QByteArray>

#include <any>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace qm::tunnel_api {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
// Maps keep their entries in the order written.
using EncodableMap = std::vector<std::pair<EncodableValue, EncodableValue>>;

// A value of an API group's own type (a record or an enum), written by that
// group's serializer under its custom type byte.
class CustomValue {
 public:
  template <typename T>
  explicit CustomValue(T value)
      : value_(std::move(value)), equals_([](const std::any& a, const std::any& b) {
          const T* x = std::any_cast<T>(&a);
          const T* y = std::any_cast<T>(&b);
          return x && y && *x == *y;
        }) {}

  const std::type_info& type() const { return value_.type(); }
  template <typename T>
  const T* get() const {
    return std::any_cast<T>(&value_);
  }
  bool operator==(const CustomValue& other) const { return equals_(value_, other.value_); }

 private:
  std::any value_;
  bool (*equals_)(const std::any&, const std::any&);
};

using EncodableVariant =
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                 std::vector<std::uint8_t>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                 std::vector<double>, EncodableList, EncodableMap, CustomValue>;

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  EncodableValue() = default;
  // Text literals are strings, never bools.
  EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(*this);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(this);
  }
  // A 32-bit or 64-bit integer, widened.
  bool isInteger() const { return is<std::int32_t>() || is<std::int64_t>(); }
  std::int64_t integer() const {
    return is<std::int32_t>() ? std::get<std::int32_t>(*this) : std::get<std::int64_t>(*this);
  }
  const CustomValue* custom() const { return as<CustomValue>(); }

  const EncodableVariant& variant() const { return *this; }
  bool operator==(const EncodableValue& other) const { return variant() == other.variant(); }
};

// A message that cannot be decoded: truncated, trailing bytes, unknown type
// byte, or a custom value whose content has the wrong shape.
class MessageDecodeException : public qm::client::ClientException {
 public:
  explicit MessageDecodeException(QString message) : ClientException(std::move(message)) {}
  QString typeName() const override { return QStringLiteral("MessageDecodeException"); }
};

class ByteWriter {
 public:
  explicit ByteWriter(QByteArray& out) : out_(out) {}
  void writeByte(std::uint8_t byte) { out_.append(static_cast<char>(byte)); }
  void writeBytes(const void* data, std::size_t size);
  void writeSize(std::size_t size);
  void writeInt32(std::int32_t value);
  void writeInt64(std::int64_t value);
  void writeDouble(double value);

 private:
  QByteArray& out_;
};

class ByteReader {
 public:
  explicit ByteReader(const QByteArray& in) : in_(in) {}
  std::uint8_t readByte();
  void readBytes(void* out, std::size_t size);
  std::size_t readSize();
  std::int32_t readInt32();
  std::int64_t readInt64();
  double readDouble();
  bool atEnd() const { return pos_ >= static_cast<std::size_t>(in_.size()); }
  std::size_t remaining() const { return static_cast<std::size_t>(in_.size()) - pos_; }

  // Nesting guard: lists, maps and custom values deeper than this fail.
  static constexpr int kMaxDepth = 64;
  int depth = 0;

 private:
  const QByteArray& in_;
  std::size_t pos_ = 0;
};

// Writes and reads values. An API group extends it for its custom values:
// override writeValue for CustomValue and readValueOfType for its type bytes,
// and hand everything else to this class.
class StandardCodecSerializer {
 public:
  virtual ~StandardCodecSerializer();

  // Reads one type byte and the value it leads.
  EncodableValue readValue(ByteReader& reader) const;
  virtual void writeValue(const EncodableValue& value, ByteWriter& writer) const;
  virtual EncodableValue readValueOfType(std::uint8_t type, ByteReader& reader) const;

  static const StandardCodecSerializer& instance();
};

// One whole message: exactly one value, nothing after it. An empty message
// decodes as null.
class StandardMessageCodec {
 public:
  explicit StandardMessageCodec(
      const StandardCodecSerializer& serializer = StandardCodecSerializer::instance())
      : serializer_(&serializer) {}

  QByteArray encode(const EncodableValue& value) const;
  EncodableValue decode(const QByteArray& message) const;
  const StandardCodecSerializer& serializer() const { return *serializer_; }

 private:
  const StandardCodecSerializer* serializer_;
};

}  // namespace qm::tunnel_api
