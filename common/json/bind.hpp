// Typed reading of records out of parsed JSON objects.
//
// The documents of the runtime contract are read under different rules, and
// each rule set is one BindOptions value:
//
//   document                refuseUnknown  refuseDuplicates  foldCase  nullIsAbsent
//   runtime bundle record   no             no                no        yes
//   AWG first pass          yes            no                yes       yes
//   private profile         yes            yes               yes       yes
//   local site rules        yes            no                no        no
//
// An ObjectReader walks one object. Declare the member names you know when
// you create it; it checks the members at once (duplicates, unknown names,
// null values, in document order). Then read each member with a typed getter.
// A getter returns the member's value, or the empty value of its type when
// the member is absent (or null, where null counts as absent) or has the
// wrong JSON type; in the last case it records a failure.
//
// Only the first failure is kept, with its kind and member, so that each
// caller maps it to its own fixed message. Readers made from a reader
// (object, objectList) share that first-failure slot with it, so one check
// at the end covers a whole record.
//
// Member lookup: the last member whose name matches wins (exactly, or without
// regard to case under foldCase); earlier members of that name are ignored
// whatever they hold. Duplicates are always exact repeats of a name.
// Elements of lists that are null read as the element's empty value.
//
// Readers point into the Value they read: keep the Document alive while they
// are in use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"

namespace qm::json {

struct BindOptions {
  // A member whose name is not declared is a failure (else it is ignored).
  bool refuseUnknown = false;
  // A member name written twice in one object is a failure (else the last
  // one counts).
  bool refuseDuplicates = false;
  // Names match without regard to case (Unicode simple case folding).
  bool foldCase = false;
  // null reads as an absent member; when false a null member is a failure.
  bool nullIsAbsent = true;
};

struct BindFailure {
  enum class Kind {
    NotObject,        // the value a reader was made for is not an object
    UnknownMember,    // a member name that was not declared
    DuplicateMember,  // a member name written twice
    NullValue,        // a member whose value is null
    WrongType,        // a member (or list element) of the wrong JSON type or range
  };
  Kind kind;
  // The member's name: as written for unknown and duplicate members, as asked
  // for otherwise; for a list element the list's name. Empty for NotObject.
  std::string name;
  // Where it is from the first reader: "server.port", "files[1].size".
  std::string path;
};

class ObjectReader {
 public:
  using Names = std::initializer_list<std::string_view>;

  // Reads `value`, which must be an object (or null while nullIsAbsent, which
  // gives a reader with no members). `known` lists the member names the
  // caller reads; it matters only under refuseUnknown.
  ObjectReader(const Value& value, const BindOptions& options, Names known = {});
  ObjectReader(const Value& value, const BindOptions& options,
               std::span<const std::string_view> known);

  // False when the object was absent or null.
  bool present() const noexcept { return object_ != nullptr; }

  // The member's value as found (null included), or nullptr.
  const Value* find(std::string_view name) const noexcept;
  bool has(std::string_view name) const noexcept { return find(name) != nullptr; }

  std::string text(std::string_view name) const;
  bool boolean(std::string_view name) const;
  // Tri-state flag: nullopt when absent (or null, while null is absent).
  std::optional<bool> flag(std::string_view name) const;
  // An integer written without fraction or exponent, within signed 64 bits.
  std::int64_t int64(std::string_view name) const;
  // An integer 0 to 65535.
  std::uint16_t port(std::string_view name) const;
  std::vector<std::string> textList(std::string_view name) const;
  std::vector<std::int64_t> int64List(std::string_view name) const;
  // The member's source text verbatim ("null" included); nullopt when absent.
  std::optional<std::string_view> raw(std::string_view name) const;

  // A nested object read under the same options; absent (present() false)
  // when the member is missing, null or of the wrong type.
  ObjectReader object(std::string_view name, Names known = {}) const;
  ObjectReader object(std::string_view name, std::span<const std::string_view> known) const;
  // A list of objects; a null element gives an absent reader.
  std::vector<ObjectReader> objectList(std::string_view name, Names known = {}) const;
  std::vector<ObjectReader> objectList(std::string_view name,
                                       std::span<const std::string_view> known) const;

  bool ok() const noexcept { return !failure_->has_value(); }
  // The first failure of this reader and every reader made from it.
  const std::optional<BindFailure>& failure() const noexcept { return *failure_; }

 private:
  using Slot = std::shared_ptr<std::optional<BindFailure>>;
  ObjectReader(const Value* object, const BindOptions& options, Slot slot, std::string path,
               std::span<const std::string_view> known);

  void check(std::span<const std::string_view> known) const;
  const Value* lookup(std::string_view name) const noexcept;
  std::string pathOf(std::string_view name) const;
  void fail(BindFailure::Kind kind, std::string_view name, std::string path) const;
  void wrongType(std::string_view name) const;
  std::optional<std::int64_t> integer(const Value& v, std::string_view name,
                                      const std::string& path) const;

  const Value* object_ = nullptr;
  BindOptions options_;
  Slot failure_;
  std::string path_;
};

}  // namespace qm::json
