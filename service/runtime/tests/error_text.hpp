// The text of a failed result, empty on success, so a table of cases checks
// acceptance and the exact error in one comparison.
#pragma once

#include <string>

#include "common/error/error.hpp"

namespace desktopruntime::contract_test {

template <class T>
std::string errorText(const qm::Result<T>& r) {
  return r ? std::string() : r.error().text();
}
inline std::string errorText(const qm::Status& st) {
  return st ? std::string() : st.error().text();
}

}  // namespace desktopruntime::contract_test
