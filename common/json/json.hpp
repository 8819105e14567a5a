// Source-preserving JSON reader and the canonical writer.
//
// The reader keeps what a general-purpose JSON library throws away and the
// runtime contract needs: each value's raw text byte for byte, numbers as
// written (1 and 1.0 stay different), members in order with duplicates kept,
// and where the first value ends so trailing data can be reported or ignored.
// Nesting is capped so hostile input cannot exhaust the stack.
//
// Values borrow from the Document that parsed them (their raw text, decoded
// strings, items and members all live in it): keep the Document alive while
// its Values are in use, and copy out what must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace qm::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array", "object".
std::string_view kindName(Kind k);

struct Member;

class Value {
 public:
  Value() = default;

  Kind kind() const noexcept { return kind_; }
  bool isNull() const noexcept { return kind_ == Kind::Null; }
  bool isBool() const noexcept { return kind_ == Kind::Bool; }
  bool isNumber() const noexcept { return kind_ == Kind::Number; }
  bool isString() const noexcept { return kind_ == Kind::String; }
  bool isArray() const noexcept { return kind_ == Kind::Array; }
  bool isObject() const noexcept { return kind_ == Kind::Object; }

  // The value's source text exactly as received (no surrounding white space).
  std::string_view rawText() const noexcept { return raw_; }
  // Byte offset of the value's first byte in the parsed text.
  std::size_t offset() const noexcept { return offset_; }

  bool boolean() const noexcept { return bool_; }
  // Decoded string; invalid UTF-8 and lone surrogate escapes read as U+FFFD.
  const std::string& string() const noexcept {
    return kind_ == Kind::String ? *ref_.string : emptyString();
  }
  // A number's lexeme as written, e.g. "1.0", "-0", "1e3".
  std::string_view numberText() const noexcept { return raw_; }
  std::span<const Value> items() const noexcept {
    if (kind_ != Kind::Array || count_ == 0) return {};
    return {ref_.items, count_};
  }
  // Members in source order; duplicates are kept.
  std::span<const Member> members() const noexcept;

  // Member lookup: the last member with exactly this name (last wins), or
  // nullptr. findFolded compares names without regard to case (Unicode
  // simple case folding), again the last match wins.
  const Value* find(std::string_view name) const noexcept;
  const Value* findFolded(std::string_view name) const noexcept;
  // True when two or more members have exactly this name.
  bool hasDuplicate(std::string_view name) const noexcept;
  // The first member name that occurs more than once, if any.
  std::optional<std::string> firstDuplicateName() const;

  // Number readers over the written lexeme. asInt64 accepts only an integer
  // lexeme (no fraction, no exponent) within int64; asDouble any number.
  std::optional<std::int64_t> asInt64() const noexcept;
  std::optional<std::uint64_t> asUint64() const noexcept;
  std::optional<double> asDouble() const noexcept;

 private:
  friend class Parser;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string_view raw_;
  std::size_t offset_ = 0;
  std::size_t count_ = 0;  // items or members
  // What the kind needs, held by the Document: values are many, so each is
  // kept small and owns nothing. While the document is read it is a
  // position in the Document's lists; once they are complete, a pointer.
  union Ref {
    std::size_t index = 0;
    const std::string* string;
    const Value* items;
    const Member* members;
  } ref_;

  static const std::string& emptyString() noexcept;
};

struct Member {
  std::string name;          // decoded name
  std::string_view rawName;  // the name's source text, quotes included
  Value value;
};

inline std::span<const Member> Value::members() const noexcept {
  if (kind_ != Kind::Object || count_ == 0) return {};
  return {ref_.members, count_};
}

struct ParseOptions {
  // Deepest nesting of arrays and objects accepted.
  std::size_t maxDepth = 1000;
  // When true, only the first value is read and whatever follows it is left
  // alone (Document::trailing tells what it was). When false, anything but
  // white space after the first value is an error.
  bool allowTrailing = false;
  // Most values (scalars, arrays and objects, the root included) accepted,
  // which bounds the memory a document can cost; unlimited by default.
  std::size_t maxValues = static_cast<std::size_t>(-1);
};

class Document {
 public:
  const Value& root() const noexcept { return root_; }
  // The whole text that was parsed (empty for a default-constructed Document).
  std::string_view source() const noexcept {
    return source_ ? std::string_view(*source_) : std::string_view();
  }
  // Text after the first value (white space included); empty when none.
  std::string_view trailing() const noexcept;

 private:
  friend class Parser;
  friend Result<Document> parse(std::string text, const ParseOptions& opts);
  std::unique_ptr<std::string> source_;
  Value root_;
  std::size_t end_ = 0;
  // What the values point into: every array's items side by side, likewise
  // every object's members, and the decoded strings, in one allocation sized
  // before reading. One block costs the allocator far less than one list per
  // container, and a block of the same size is found again next time.
  struct Storage;
  std::shared_ptr<Storage> storage_;
};

// Parses a JSON text. Errors name the byte offset (counted from 0) and what
// was wrong; the texts are this reader's own, callers that promise a fixed
// message wrap them:
//   "unexpected end of JSON input"
//   "invalid JSON at byte N: <what>"   (e.g. unexpected character 'x')
//   "invalid JSON: trailing data after the value at byte N"
//   "invalid JSON: nesting deeper than <maxDepth>"
//   "invalid JSON: more than <maxValues> values"
Result<Document> parse(std::string text, const ParseOptions& opts = {});

// True when the text is syntactically one JSON value (white space allowed
// around it).
bool valid(std::string_view text);

// ---- Canonical writer ------------------------------------------------------
// Members sorted by the bytes of their decoded names, no white space, numbers
// exactly as written, strings re-quoted. String values use the escaping of a
// web-safe JSON encoder: ", \, control characters as \b \f \n \r \t or \u00xx,
// <, >, & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, invalid
// UTF-8 as \ufffd. Member names are quoted like a source-code string literal
// (escapes \a \b \f \n \r \t \v; \xnn for other control bytes, 0x7F and
// invalid UTF-8; \unnnn or \Unnnnnnnn for other unprintable characters;
// < > & kept). Hexadecimal digits are lower case. Duplicate members: the last
// one wins.
std::string canonicalize(const Value& v);

// The two quoting rules on their own.
std::string quoteValueString(std::string_view s);
std::string quoteMemberName(std::string_view s);

// ---- Compact writer ---------------------------------------------------------
// The value as received without the white space between its tokens: members
// in source order with repeats kept, and every name, string and number in its
// source text byte for byte (escapes as written, 1.0 stays 1.0, 1e3 stays
// 1e3). A document that must keep a signature over its text, re-emitted
// after a check, is written with this.
std::string compact(const Value& v);

// ---- Equality as written ---------------------------------------------------
// True when both values are the same document: objects with the same member
// names (duplicates: the last one counts) and equal values member by member,
// arrays of equal elements in order, strings equal after decoding, numbers
// equal as written (1 and 1.0 differ), equal flags, null equal to null.
// Member order and white space do not matter.
bool equalAsWritten(const Value& a, const Value& b);

}  // namespace qm::json
