/*
 * Generates the storage and accessors of record fields, with one macro for each kind of field. An
 * expansion opens a public section for the accessors and ends in a private one holding the member,
 * named after the field with a trailing underscore. Code that follows a macro is therefore private
 * until the class says public again, as DeviceMetadata does before ToList. Members are declared in
 * the order in which the macros are used.
 */
#pragma once
// Field declarations for the executable's host-API record classes: a getter
// per field; one setter per required field; for a nullable field, a getter
// giving a pointer (null while absent) and two setters, one taking a pointer
// (null makes it absent) and one taking a value. Text setters take a string
// view and copy it.

#include <optional>
#include <string>
#include <string_view>

// The braces value-initialise the member, so a number starts at 0 and a bool at false. The setter
// takes its argument by value and moves it in.
#define QM_HOST_API_FIELD(Type, name)                   \
 public:                                                \
  const Type& name() const { return name##_; }          \
  void set_##name(Type value) { name##_ = std::move(value); } \
                                                        \
 private:                                               \
  Type name##_{};

// Starts as empty text and cannot express absence. Because the setter copies, the caller's buffer
// may go away after the call.
#define QM_HOST_API_TEXT_FIELD(name)                                    \
 public:                                                                \
  const std::string& name() const { return name##_; }                   \
  void set_##name(std::string_view value) { name##_ = std::string(value); } \
                                                                        \
 private:                                                               \
  std::string name##_;

// The getter's pointer aims into the record, so it must not be used once the field is made absent
// or the record is destroyed. Copy the value to keep it longer.
#define QM_HOST_API_NULLABLE_FIELD(Type, name)                          \
 public:                                                                \
  const Type* name() const { return name##_ ? &*name##_ : nullptr; }    \
  void set_##name(const Type* value) {                                  \
    if (value) {                                                        \
      name##_ = *value;                                                 \
    } else {                                                            \
      name##_.reset();                                                  \
    }                                                                   \
  }                                                                     \
  void set_##name(Type value) { name##_ = std::move(value); }           \
                                                                        \
 private:                                                               \
  std::optional<Type> name##_;

// Empty text counts as present: after set_model("") the getter points to an empty string, while
// set_model(nullptr) picks the pointer overload and the getter then returns null.
#define QM_HOST_API_NULLABLE_TEXT_FIELD(name)                               \
 public:                                                                    \
  const std::string* name() const { return name##_ ? &*name##_ : nullptr; } \
  void set_##name(const std::string_view* value) {                          \
    if (value) {                                                            \
      name##_ = std::string(*value);                                        \
    } else {                                                                \
      name##_.reset();                                                      \
    }                                                                       \
  }                                                                         \
  void set_##name(std::string_view value) { name##_ = std::string(value); } \
                                                                            \
 private:                                                                   \
  std::optional<std::string> name##_;
