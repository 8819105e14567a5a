#pragma once
// Catalogues for the picker tests, built from the cache form of servers.

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>

#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"

namespace qm::client::catalog::testing {

using PickerJson = nlohmann::ordered_json;

// A selectable server; `patch` replaces or adds keys of its cache form.
inline PickerJson pickerServer(const char* id, const char* country,
                               const PickerJson& patch = PickerJson::object()) {
  PickerJson s = {{"id", id},
                  {"display_name", std::string("Server ") + id},
                  {"country_code", country},
                  {"city", ""},
                  {"protocols", {"xray.reality"}}};
  for (const auto& [key, value] : patch.items()) s[key] = value;
  return s;
}

inline PickerJson unavailablePatch() {
  return {{"health_status", "maintenance"}};
}

inline VpnCatalogSnapshot pickerCatalog(std::initializer_list<PickerJson> servers) {
  PickerJson list = PickerJson::array();
  for (const PickerJson& s : servers) list.push_back(s);
  return VpnCatalogSnapshot::fromJson(PickerJson{{"servers", list}});
}

}  // namespace qm::client::catalog::testing
