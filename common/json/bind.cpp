/*
 * Turns the members of a parsed JSON object into C++ values and notes the first thing that breaks
 * the chosen options. Making a reader runs check over the members; the getters then look a member
 * up, test its kind and return its value or an empty one, so a failure does not interrupt the
 * caller. Failures go through fail into a slot that nested readers share with the reader they came
 * from. As a failed getter returns the same value as an absent member, callers must look at ok()
 * or failure() before relying on what they read.
 */
#include "common/json/bind.hpp"

#include <unordered_set>
#include <utility>

#include "common/text/text.hpp"

namespace qm::json {

namespace {

std::span<const std::string_view> spanOf(ObjectReader::Names names) {
  return {names.begin(), names.size()};
}

}  // namespace

ObjectReader::ObjectReader(const Value& value, const BindOptions& options, Names known)
    : ObjectReader(value, options, spanOf(known)) {}

ObjectReader::ObjectReader(const Value& value, const BindOptions& options,
                           std::span<const std::string_view> known)
    : options_(options), failure_(std::make_shared<std::optional<BindFailure>>()) {
  if (value.isObject()) {
    // check reads the members through object_, so this assignment has to come first.
    object_ = &value;
    check(known);
  } else if (!(value.isNull() && options.nullIsAbsent)) {
    // The root has no name or path, so both stay empty. object_ stays null, and the getters then
    // find nothing.
    fail(BindFailure::Kind::NotObject, {}, {});
  }
}

// Makes a nested reader. It takes over the parent's slot instead of making its own, which is how a
// failure deep in a record reaches the outermost reader. A null object skips the check.
ObjectReader::ObjectReader(const Value* object, const BindOptions& options, Slot slot,
                           std::string path, std::span<const std::string_view> known)
    : object_(object), options_(options), failure_(std::move(slot)), path_(std::move(path)) {
  if (object_) check(known);
}

void ObjectReader::check(std::span<const std::string_view> known) const {
  std::unordered_set<std::string_view> seen;
  for (const Member& m : object_->members()) {
    // The set compares exact names even under foldCase, so "Port" after "port" is not a duplicate.
    // It holds views into the members' own names, which outlive the loop.
    if (options_.refuseDuplicates && !seen.insert(m.name).second) {
      fail(BindFailure::Kind::DuplicateMember, m.name, pathOf(m.name));
    }
    if (options_.refuseUnknown) {
      bool isKnown = false;
      for (std::string_view k : known) {
        if (options_.foldCase ? qm::text::equalFold(m.name, k) : m.name == k) {
          isKnown = true;
          break;
        }
      }
      // The order of the tests decides what is reported: an unknown member holding null counts as
      // UnknownMember, not NullValue, because fail keeps the earlier one.
      if (!isKnown) fail(BindFailure::Kind::UnknownMember, m.name, pathOf(m.name));
    }
    if (!options_.nullIsAbsent && m.value.isNull()) {
      fail(BindFailure::Kind::NullValue, m.name, pathOf(m.name));
    }
  }
}

const Value* ObjectReader::find(std::string_view name) const noexcept {
  if (!object_) return nullptr;
  return options_.foldCase ? object_->findFolded(name) : object_->find(name);
}

// The member to read, or nullptr when it is absent or null (a null member
// that is not allowed was reported when the reader was made).
const Value* ObjectReader::lookup(std::string_view name) const noexcept {
  const Value* v = find(name);
  return v && !v->isNull() ? v : nullptr;
}

std::string ObjectReader::pathOf(std::string_view name) const {
  // Under the path "server" the name "port" gives "server.port"; the first reader adds no leading
  // dot.
  if (path_.empty()) return std::string(name);
  std::string p = path_;
  p += '.';
  p += name;
  return p;
}

void ObjectReader::fail(BindFailure::Kind kind, std::string_view name, std::string path) const {
  if (!failure_->has_value()) {
    *failure_ = BindFailure{kind, std::string(name), std::move(path)};
  }
}

void ObjectReader::wrongType(std::string_view name) const {
  fail(BindFailure::Kind::WrongType, name, pathOf(name));
}

// The path is passed in rather than built here, so that a list element can be reported as "ids[2]"
// while name stays that of the list.
std::optional<std::int64_t> ObjectReader::integer(const Value& v, std::string_view name,
                                                  const std::string& path) const {
  auto n = v.asInt64();
  if (!n) fail(BindFailure::Kind::WrongType, name, path);
  return n;
}

std::string ObjectReader::text(std::string_view name) const {
  const Value* v = lookup(name);
  if (!v) return {};
  if (!v->isString()) {
    wrongType(name);
    return {};
  }
  return v->string();
}

bool ObjectReader::boolean(std::string_view name) const {
  return flag(name).value_or(false);
}

std::optional<bool> ObjectReader::flag(std::string_view name) const {
  const Value* v = lookup(name);
  if (!v) return std::nullopt;
  if (!v->isBool()) {
    wrongType(name);
    return std::nullopt;
  }
  return v->boolean();
}

std::int64_t ObjectReader::int64(std::string_view name) const {
  const Value* v = lookup(name);
  if (!v) return 0;
  return integer(*v, name, pathOf(name)).value_or(0);
}

std::uint16_t ObjectReader::port(std::string_view name) const {
  const Value* v = lookup(name);
  if (!v) return 0;
  const auto n = v->asUint64();
  // asUint64 has already refused -1 and 1.0, which leaves the upper bound: 65535 passes, 65536 is
  // a wrong type.
  if (!n || *n > 65535) {
    wrongType(name);
    return 0;
  }
  return static_cast<std::uint16_t>(*n);
}

std::vector<std::string> ObjectReader::textList(std::string_view name) const {
  const Value* v = lookup(name);
  if (!v) return {};
  if (!v->isArray()) {
    wrongType(name);
    return {};
  }
  std::vector<std::string> out;
  out.reserve(v->items().size());
  for (std::size_t i = 0; i < v->items().size(); ++i) {
    const Value& item = v->items()[i];
    if (item.isNull()) {
      // A null element keeps its place as an empty string, so positions still match the source
      // list.
      out.emplace_back();
    } else if (item.isString()) {
      out.push_back(item.string());
    } else {
      fail(BindFailure::Kind::WrongType, name, fmt::format("{}[{}]", pathOf(name), i));
      // One bad element discards the elements read before it too.
      return {};
    }
  }
  return out;
}

std::vector<std::int64_t> ObjectReader::int64List(std::string_view name) const {
  const Value* v = lookup(name);
  if (!v) return {};
  if (!v->isArray()) {
    wrongType(name);
    return {};
  }
  std::vector<std::int64_t> out;
  out.reserve(v->items().size());
  for (std::size_t i = 0; i < v->items().size(); ++i) {
    const Value& item = v->items()[i];
    if (item.isNull()) {
      out.push_back(0);
      continue;
    }
    const auto n = integer(item, name, fmt::format("{}[{}]", pathOf(name), i));
    if (!n) return {};
    out.push_back(*n);
  }
  return out;
}

std::optional<std::string_view> ObjectReader::raw(std::string_view name) const {
  // Uses find, not lookup, because lookup would hide a null member whose text is wanted here.
  const Value* v = find(name);
  if (!v) return std::nullopt;
  return v->rawText();
}

ObjectReader ObjectReader::object(std::string_view name, Names known) const {
  return object(name, spanOf(known));
}

ObjectReader ObjectReader::object(std::string_view name,
                                  std::span<const std::string_view> known) const {
  const Value* v = lookup(name);
  if (v && !v->isObject()) {
    wrongType(name);
    // After the failure is noted the value is dropped, so the nested reader is an absent one and
    // does not run its own check.
    v = nullptr;
  }
  return ObjectReader(v, options_, failure_, pathOf(name), known);
}

std::vector<ObjectReader> ObjectReader::objectList(std::string_view name, Names known) const {
  return objectList(name, spanOf(known));
}

std::vector<ObjectReader> ObjectReader::objectList(std::string_view name,
                                                   std::span<const std::string_view> known) const {
  const Value* v = lookup(name);
  if (!v) return {};
  if (!v->isArray()) {
    wrongType(name);
    return {};
  }
  std::vector<ObjectReader> out;
  out.reserve(v->items().size());
  for (std::size_t i = 0; i < v->items().size(); ++i) {
    const Value& item = v->items()[i];
    std::string path = fmt::format("{}[{}]", pathOf(name), i);
    if (!item.isNull() && !item.isObject()) {
      fail(BindFailure::Kind::WrongType, name, std::move(path));
      return {};
    }
    out.push_back(
        ObjectReader(item.isNull() ? nullptr : &item, options_, failure_, std::move(path), known));
  }
  return out;
}

}  // namespace qm::json
