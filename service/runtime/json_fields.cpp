/*
 * Reads the members of one JSON object into variables the caller owns, and remembers a failure in
 * ok_ instead of returning it. A typed read leaves its output untouched when the member is absent
 * or null, so the initial value acts as the default. A wrong value does not stop later reads, so
 * callers ask ok() at the end. In strict mode each lookup also records its name, and finish
 * compares the object with that record, so it has to come after the last read or allow.
 */
#include "service/runtime/json_fields.hpp"

#include <algorithm>
#include <limits>

namespace desktopruntime::detail {

using qm::json::Value;

Fields::Fields(const Value* value, bool strict) : strict_(strict) {
  if (value == nullptr || value->isNull()) return;
  if (!value->isObject()) {
    ok_ = false;
    return;
  }
  obj_ = value;
}

// seen_ keeps views, not copies, so the text behind each name must live until finish has run;
// string literals do.
void Fields::note(std::string_view name) {
  if (strict_) seen_.push_back(name);
}

const Value* Fields::get(std::string_view name) {
  note(name);
  if (obj_ == nullptr) return nullptr;
  const Value* v = obj_->find(name);
  if (v == nullptr || v->isNull()) return nullptr;
  return v;
}

bool Fields::has(std::string_view name) {
  note(name);
  return obj_ != nullptr && obj_->find(name) != nullptr;
}

void Fields::text(std::string_view name, std::string& out) {
  const Value* v = get(name);
  if (v == nullptr) return;
  if (!v->isString()) {
    ok_ = false;
    return;
  }
  out = v->string();
}

void Fields::boolean(std::string_view name, bool& out) {
  const Value* v = get(name);
  if (v == nullptr) return;
  if (!v->isBool()) {
    ok_ = false;
    return;
  }
  out = v->boolean();
}

void Fields::flag(std::string_view name, std::optional<bool>& out) {
  const Value* v = get(name);
  if (v == nullptr) return;
  if (!v->isBool()) {
    ok_ = false;
    return;
  }
  out = v->boolean();
}

void Fields::int64(std::string_view name, std::int64_t& out) {
  const Value* v = get(name);
  if (v == nullptr) return;
  std::optional<std::int64_t> n = v->isNumber() ? v->asInt64() : std::nullopt;
  if (!n) {
    ok_ = false;
    return;
  }
  out = *n;
}

void Fields::port(std::string_view name, std::int64_t& out) {
  const Value* v = get(name);
  if (v == nullptr) return;
  std::optional<std::uint64_t> n = v->isNumber() ? v->asUint64() : std::nullopt;
  // 0 to 65535 are accepted and 65536 fails. The range also makes the cast to a signed value
  // lossless.
  if (!n || *n > std::numeric_limits<std::uint16_t>::max()) {
    ok_ = false;
    return;
  }
  out = static_cast<std::int64_t>(*n);
}

bool readTextList(const Value& v, std::vector<std::string>& out) {
  out.clear();
  if (v.isNull()) return true;
  if (!v.isArray()) return false;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    // A null entry keeps its place: ["a", null, "b"] gives "a", "", "b". On a wrong type the
    // function returns false with the entries read so far still in out.
    if (item.isNull()) {
      out.emplace_back();
      continue;
    }
    if (!item.isString()) return false;
    out.push_back(item.string());
  }
  return true;
}

void Fields::textList(std::string_view name, std::vector<std::string>& out) {
  const Value* v = get(name);
  if (v == nullptr) return;
  if (!readTextList(*v, out)) ok_ = false;
}

void Fields::raw(std::string_view name, std::string& out) {
  note(name);
  if (obj_ == nullptr) return;
  // Uses find and not get, because get would turn a null member into an absent one and lose its
  // text.
  const Value* v = obj_->find(name);
  if (v == nullptr) return;
  out = std::string(v->rawText());
}

void Fields::allow(std::initializer_list<std::string_view> names) {
  for (auto n : names) note(n);
}

void Fields::finish() {
  if (!strict_ || obj_ == nullptr) return;
  for (const auto& m : obj_->members()) {
    if (std::find(seen_.begin(), seen_.end(), std::string_view(m.name)) == seen_.end()) {
      ok_ = false;
      return;
    }
  }
}

}  // namespace desktopruntime::detail
