// The service's Network List Manager script, answered from the simulated
// machine's physical attachments in "<sim>/network/physical.json":
//   {"adapters": [{"interface_guid": "{...}", "interface_type": 71,
//                  "status": "Up"}],
//    "networks": [{"id": "{...}", "name": "Home", "connected": true,
//                  "internet": true, "adapter_ids": ["{...}"]}]}
// The stand-in applies the script's own rules (connected networks only; a
// connection counts when exactly one up physical adapter has its GUID,
// compared without braces and case) and prints the records as the script
// does: one compact JSON array.
#include <cctype>
#include <cstdint>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/powershell/script_values.hpp"
#include "tools/powershell/stand_in.hpp"

namespace qm::tools::powershell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string withoutBraces(std::string s) {
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.erase(0, 1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.pop_back();
  return s;
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string typeOf(std::int64_t interfaceType) {
  switch (interfaceType) {
    case 71:
      return "wifi";
    case 6:
      return "ethernet";
    case 243:
    case 244:
      return "mobile";
    default:
      return "other";
  }
}

}  // namespace

int runPhysicalNetwork(std::string_view script, const std::filesystem::path& simDir) {
  // The class the script creates must be the Network List Manager; its id
  // is a quoted value, so it is read as one.
  constexpr std::string_view kNetworkListManager = "DCB00C01-570F-4A9B-8D69-199FDBA5723B";
  if (literalAfter(script, "[Type]::GetTypeFromCLSID([Guid]", "))") != kNetworkListManager)
    throw ScriptThrow("the script creates a class other than the Network List Manager");
  const std::filesystem::path file = simDir / "network" / "physical.json";
  ordered_json records = ordered_json::array();
  auto text = readSimFile(file);
  if (text) {
    json machine = json::parse(*text, nullptr, false);
    if (machine.is_discarded() || !machine.is_object()) {
      throw ScriptThrow("simulated physical network " + file.native() + " is not a JSON object");
    }
    try {
      const json adapters = machine.value("adapters", json::array());
      for (const json& network : machine.value("networks", json::array())) {
        if (!network.value("connected", false)) continue;
        for (const json& id : network.value("adapter_ids", json::array())) {
          const std::string adapterId = id.get<std::string>();
          const json* match = nullptr;
          int count = 0;
          for (const json& a : adapters) {
            if (a.value("status", std::string()) != "Up") continue;
            if (!equalIgnoringCase(withoutBraces(a.value("interface_guid", std::string())),
                                   withoutBraces(adapterId))) {
              continue;
            }
            match = &a;
            ++count;
          }
          if (count != 1) continue;
          records.push_back(
              ordered_json{{"profile_id", network.value("id", std::string())},
                           {"adapter_id", adapterId},
                           {"label", network.value("name", std::string())},
                           {"type", typeOf(match->value("interface_type", std::int64_t{0}))},
                           {"internet", network.value("internet", false)}});
        }
      }
    } catch (const json::exception& e) {
      throw ScriptThrow("simulated physical network " + file.native() + " is damaged: " + e.what());
    }
  }
  std::cout << records.dump() << "\n" << std::flush;
  return 0;
}

}  // namespace qm::tools::powershell
