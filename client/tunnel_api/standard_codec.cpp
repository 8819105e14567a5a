/*
 * Turns one EncodableValue into bytes and back. A message enters through StandardMessageCodec,
 * which wraps the byte array in a ByteWriter or ByteReader and hands it to a
 * StandardCodecSerializer. The serializer puts a type byte before each value and calls itself
 * again for the items of lists and maps, through virtual methods, so that an extension also sees
 * nested values. The reader carries the position and the nesting depth for the whole decode. Sizes
 * are checked against the bytes left before memory is set aside, and malformed input ends in a
 * MessageDecodeException.
 */
#include "client/tunnel_api/standard_codec.hpp"

#include <QtEndian>

#include <cstring>

namespace qm::tunnel_api {
namespace {

// These numbers are the wire format, so renumbering one breaks the exchange with any peer that
// keeps the old value. The enum is unscoped, which lets its members pass as the byte argument of
// writeByte and serve as case labels for a raw byte.
enum Type : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
};

// Being noreturn, it can end the default branch of readValueOfType without a return value there.
[[noreturn]] void corrupted(const char* what) {
  throw MessageDecodeException(QStringLiteral("Message corrupted: %1").arg(QLatin1String(what)));
}

// Counts the readValue calls that are open at the same time on one reader. The outermost value is
// level 1, so 64 levels pass and the 65th throws before its type byte is read.
struct DepthGuard {
  explicit DepthGuard(ByteReader& r) : reader(r) {
    if (++reader.depth > ByteReader::kMaxDepth) corrupted("nested too deeply");
  }
  ~DepthGuard() { --reader.depth; }
  ByteReader& reader;
};

// Reads a size and then that many fixed-width items through readOne, which moves the same reader
// forward.
template <typename T, typename ReadOne>
std::vector<T> readTyped(ByteReader& reader, ReadOne readOne) {
  const std::size_t count = reader.readSize();
  // Dividing the bytes left avoids the overflow that count * sizeof(T) could have. With 11 bytes
  // left and 4-byte items, 11 / 4 is 2, so a count of 3 is refused before reserve can ask for
  // memory.
  if (count > reader.remaining() / sizeof(T)) corrupted("list longer than the message");
  std::vector<T> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(readOne());
  return out;
}

}  // namespace

void ByteWriter::writeBytes(const void* data, std::size_t size) {
  // An empty vector may hand in a null pointer, and there is nothing to append.
  if (size == 0) return;
  out_.append(static_cast<const char*>(data), static_cast<qsizetype>(size));
}

// The first byte is either the size itself or a marker for the width that follows: 253 gives fd,
// 254 gives fe fe 00, and 65536 gives ff 00 00 01 00. The values 254 and 255 can therefore never
// stand for themselves in one byte.
void ByteWriter::writeSize(std::size_t size) {
  if (size < 254) {
    writeByte(static_cast<std::uint8_t>(size));
  } else if (size <= 0xFFFF) {
    writeByte(254);
    const auto v = qToLittleEndian(static_cast<std::uint16_t>(size));
    writeBytes(&v, sizeof v);
  } else {
    writeByte(255);
    const auto v = qToLittleEndian(static_cast<std::uint32_t>(size));
    writeBytes(&v, sizeof v);
  }
}

void ByteWriter::writeInt32(std::int32_t value) {
  const auto v = qToLittleEndian(value);
  writeBytes(&v, sizeof v);
}

void ByteWriter::writeInt64(std::int64_t value) {
  const auto v = qToLittleEndian(value);
  writeBytes(&v, sizeof v);
}

// Copies the bit pattern into an integer so that the byte order can be changed without altering
// the number. 1.5 has the bits 3ff8000000000000 and goes out as 00 00 00 00 00 00 f8 3f.
void ByteWriter::writeDouble(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const auto v = qToLittleEndian(bits);
  writeBytes(&v, sizeof v);
}

std::uint8_t ByteReader::readByte() {
  if (atEnd()) corrupted("truncated");
  return static_cast<std::uint8_t>(in_[static_cast<qsizetype>(pos_++)]);
}

void ByteReader::readBytes(void* out, std::size_t size) {
  // The check comes before the copy and the move, so a failed read leaves the position where it
  // was. It also keeps pos_ from passing the end, which the unsigned subtraction in remaining()
  // relies on.
  if (size > remaining()) corrupted("truncated");
  // An empty array's storage may be null, which memcpy must never be handed.
  if (size == 0) return;
  std::memcpy(out, in_.constData() + pos_, size);
  pos_ += size;
}

// Mirrors writeSize but does not insist on the shortest form: fe 05 00 reads as 5, just as 05
// does.
std::size_t ByteReader::readSize() {
  const std::uint8_t first = readByte();
  if (first < 254) return first;
  if (first == 254) {
    std::uint16_t v;
    readBytes(&v, sizeof v);
    return qFromLittleEndian(v);
  }
  std::uint32_t v;
  readBytes(&v, sizeof v);
  return qFromLittleEndian(v);
}

std::int32_t ByteReader::readInt32() {
  std::int32_t v;
  readBytes(&v, sizeof v);
  return qFromLittleEndian(v);
}

std::int64_t ByteReader::readInt64() {
  std::int64_t v;
  readBytes(&v, sizeof v);
  return qFromLittleEndian(v);
}

double ByteReader::readDouble() {
  std::uint64_t bits;
  readBytes(&bits, sizeof bits);
  bits = qFromLittleEndian(bits);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

StandardCodecSerializer::~StandardCodecSerializer() = default;

// Built on the first call and shared afterwards. It has no state of its own, so codecs can all
// point at the same object.
const StandardCodecSerializer& StandardCodecSerializer::instance() {
  static const StandardCodecSerializer serializer;
  return serializer;
}

// Not virtual: the depth count and the type byte are handled here for all serializers, and
// extensions step in at readValueOfType. Container items come back through this method, which is
// how nesting is counted.
EncodableValue StandardCodecSerializer::readValue(ByteReader& reader) const {
  DepthGuard guard(reader);
  return readValueOfType(reader.readByte(), reader);
}

// Picks the branch by the exact type held, so an int32 and an int64 of equal value get different
// type bytes. If a nested value throws, the bytes already written for its container stay in the
// writer's buffer.
void StandardCodecSerializer::writeValue(const EncodableValue& value, ByteWriter& writer) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          writer.writeByte(kNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          writer.writeByte(v ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          writer.writeByte(kInt32);
          writer.writeInt32(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          writer.writeByte(kInt64);
          writer.writeInt64(v);
        } else if constexpr (std::is_same_v<T, double>) {
          writer.writeByte(kFloat64);
          writer.writeDouble(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          writer.writeByte(kString);
          writer.writeSize(v.size());
          writer.writeBytes(v.data(), v.size());
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          writer.writeByte(kUint8List);
          writer.writeSize(v.size());
          writer.writeBytes(v.data(), v.size());
        } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
          writer.writeByte(kInt32List);
          writer.writeSize(v.size());
          for (auto x : v) writer.writeInt32(x);
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          writer.writeByte(kInt64List);
          writer.writeSize(v.size());
          for (auto x : v) writer.writeInt64(x);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          writer.writeByte(kFloat64List);
          writer.writeSize(v.size());
          for (auto x : v) writer.writeDouble(x);
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          writer.writeByte(kList);
          writer.writeSize(v.size());
          // A virtual call, so an extension's override also gets the custom values inside a list.
          for (const auto& item : v) writeValue(item, writer);
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          writer.writeByte(kMap);
          writer.writeSize(v.size());
          for (const auto& [key, item] : v) {
            writeValue(key, writer);
            writeValue(item, writer);
          }
        } else {
          // A custom value that no extension claimed has no wire form.
          throw std::invalid_argument("custom value without a serializer");
        }
      },
      value.variant());
}

EncodableValue StandardCodecSerializer::readValueOfType(std::uint8_t type,
                                                        ByteReader& reader) const {
  switch (type) {
    case kNull:
      return EncodableValue();
    case kTrue:
      return EncodableValue(true);
    case kFalse:
      return EncodableValue(false);
    case kInt32:
      return EncodableValue(reader.readInt32());
    case kInt64:
      return EncodableValue(reader.readInt64());
    case kFloat64:
      return EncodableValue(reader.readDouble());
    case kString: {
      const std::size_t size = reader.readSize();
      // Checked before the string is allocated: a claimed size of 5 with 2 bytes left fails here.
      if (size > reader.remaining()) corrupted("truncated");
      std::string text(size, '\0');
      reader.readBytes(text.data(), size);
      return EncodableValue(std::move(text));
    }
    case kUint8List: {
      const std::size_t size = reader.readSize();
      if (size > reader.remaining()) corrupted("truncated");
      std::vector<std::uint8_t> bytes(size);
      reader.readBytes(bytes.data(), size);
      return EncodableValue(std::move(bytes));
    }
    case kInt32List:
      return EncodableValue(readTyped<std::int32_t>(reader, [&] { return reader.readInt32(); }));
    case kInt64List:
      return EncodableValue(readTyped<std::int64_t>(reader, [&] { return reader.readInt64(); }));
    case kFloat64List:
      return EncodableValue(readTyped<double>(reader, [&] { return reader.readDouble(); }));
    case kList: {
      const std::size_t count = reader.readSize();
      // A value takes at least its type byte, so a count above the number of bytes left cannot be
      // met.
      if (count > reader.remaining()) corrupted("list longer than the message");
      EncodableList list;
      list.reserve(count);
      for (std::size_t i = 0; i < count; ++i) list.push_back(readValue(reader));
      return EncodableValue(std::move(list));
    }
    case kMap: {
      const std::size_t count = reader.readSize();
      // A pair takes at least two bytes. With 9 bytes left, at most 4 pairs fit and a count of 5
      // is refused.
      if (count > reader.remaining() / 2) corrupted("map longer than the message");
      EncodableMap map;
      map.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        // Key and item are read in separate statements because the order in which function
        // arguments are evaluated is not fixed. Repeated keys are kept as separate entries.
        auto key = readValue(reader);
        auto item = readValue(reader);
        map.emplace_back(std::move(key), std::move(item));
      }
      return EncodableValue(std::move(map));
    }
    default:
      corrupted("unknown type byte");
  }
}

// When the serializer throws, the partly filled array is dropped with the local variable and the
// caller gets no bytes.
QByteArray StandardMessageCodec::encode(const EncodableValue& value) const {
  QByteArray out;
  ByteWriter writer(out);
  serializer_->writeValue(value, writer);
  return out;
}

EncodableValue StandardMessageCodec::decode(const QByteArray& message) const {
  if (message.isEmpty()) return EncodableValue();
  ByteReader reader(message);
  auto value = serializer_->readValue(reader);
  // The value must use up the message: 00 00 reads a null, leaves one byte over and is refused.
  if (!reader.atEnd()) corrupted("trailing bytes");
  return value;
}

}  // namespace qm::tunnel_api
