// Typed reading of one JSON object's members into a record, the way the
// runtime contract's documents are read: names matched exactly, the last of
// repeated members wins, null leaves a member at its empty value (tri-state
// flags stay unset), and a value of the wrong JSON type marks the whole read
// as failed. A strict reader also refuses members it was not asked for.
//
// Internal to the runtime library; callers turn a failure into their own
// fixed message.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"

namespace desktopruntime::detail {

class Fields {
 public:
  // value may be null or absent (nullptr): every member then reads as
  // absent. Any other non-object value fails the read.
  Fields(const qm::json::Value* value, bool strict);

  bool ok() const noexcept { return ok_; }
  void fail() noexcept { ok_ = false; }

  // The member's value (last wins), or nullptr when it is absent or null.
  const qm::json::Value* get(std::string_view name);
  // True when the member is present with any value, null included.
  bool has(std::string_view name);

  void text(std::string_view name, std::string& out);
  void boolean(std::string_view name, bool& out);
  void flag(std::string_view name, std::optional<bool>& out);
  void int64(std::string_view name, std::int64_t& out);
  // An unsigned 16-bit integer.
  void port(std::string_view name, std::int64_t& out);
  void textList(std::string_view name, std::vector<std::string>& out);
  // The member's source text verbatim ("null" included); empty when absent.
  void raw(std::string_view name, std::string& out);

  // Reads a nested object: read(Fields&) is called with a reader of the same
  // mode when the member is an object, and not called when it is absent or
  // null. Returns true when read was called.
  template <class F>
  bool object(std::string_view name, F&& read) {
    const qm::json::Value* v = get(name);
    if (v == nullptr) return false;
    if (!v->isObject()) {
      ok_ = false;
      return false;
    }
    Fields sub(v, strict_);
    read(sub);
    sub.finish();
    if (!sub.ok()) ok_ = false;
    return true;
  }

  // Reads a list of objects, each through read(Fields&, T&).
  template <class T, class F>
  void objectList(std::string_view name, std::vector<T>& out, F&& read) {
    const qm::json::Value* v = get(name);
    out.clear();
    if (v == nullptr) return;
    if (!v->isArray()) {
      ok_ = false;
      return;
    }
    for (const auto& item : v->items()) {
      T element{};
      if (!item.isNull()) {
        if (!item.isObject()) {
          ok_ = false;
          return;
        }
        Fields sub(&item, strict_);
        read(sub, element);
        sub.finish();
        if (!sub.ok()) ok_ = false;
      }
      out.push_back(std::move(element));
    }
  }

  // For a strict reader: fails when the object holds a member that was not
  // asked for. Call once all members have been read.
  void finish();
  // Declares members that are accepted without being read.
  void allow(std::initializer_list<std::string_view> names);

 private:
  void note(std::string_view name);

  const qm::json::Value* obj_ = nullptr;
  bool strict_ = false;
  bool ok_ = true;
  std::vector<std::string_view> seen_;
};

// Text lists with null entries read as empty text, as in every contract
// document.
bool readTextList(const qm::json::Value& v, std::vector<std::string>& out);

}  // namespace desktopruntime::detail
