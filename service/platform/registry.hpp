// The registry as the network protection reads it: open a key for querying
// values and listing subkeys, list the subkey names, read a string value.
//
// makeSimulatedRegistry is the stand-in of this machine. It knows one part
// of the registry, the DNS client's policy key of the Name Resolution Policy
// Table (kDnsPolicyConfigKey under HKEY_LOCAL_MACHINE), whose contents are the simulated NRPT store
// in "<sim>/nrpt/": one subkey per rule with the values "DisplayName",
// "GenericDNSServers" and "Comment" as strings ("Name", the namespaces, is a
// multi-string as on Windows). The key exists once the store's folder does.
// Every other key is missing (ERROR_FILE_NOT_FOUND, 2). SimulatedNrpt edits
// the store; the PowerShell stand-in's NRPT cmdlets go through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace qm::platform {

// Access rights and the view flag of a key open.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyWow64_64Key = 0x0100;

enum class RegistryRoot { LocalMachine };

inline constexpr std::string_view kDnsPolicyConfigKey =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The names of the key's subkeys, in the registry's order. Needs
  // kKeyEnumerateSubKeys (else ERROR_ACCESS_DENIED, 5).
  virtual Result<std::vector<std::string>> ReadSubKeyNames() = 0;
  // A string value. Needs kKeyQueryValue. A missing value is
  // ERROR_FILE_NOT_FOUND (2); a value of another type
  // ERROR_UNSUPPORTED_TYPE (1630).
  virtual Result<std::string> GetStringValue(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens root\path (path compared without regard to letter case) with the
  // access asked for; ERROR_FILE_NOT_FOUND (2) when the key does not exist.
  virtual Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root, std::string_view path,
                                                       std::uint32_t access) = 0;
};

std::shared_ptr<Registry> makeSimulatedRegistry(std::filesystem::path simDir);

// One NRPT rule as the store keeps it.
struct NrptRule {
  // The rule's subkey name, "{GUID}" in upper case.
  std::string key;
  std::string displayName;
  std::vector<std::string> namespaces;
  std::vector<std::string> nameServers;
  std::string comment;

  bool operator==(const NrptRule&) const = default;
};

// Edits the simulated NRPT store "<sim>/nrpt/rules.json"; every change is
// one locked, whole-file rewrite under "<sim>/nrpt/nrpt.lock".
class SimulatedNrpt {
 public:
  explicit SimulatedNrpt(std::filesystem::path simDir);

  // The rules in the order added; none when the store does not exist.
  Result<std::vector<NrptRule>> rules() const;
  // Adds the rule; an empty key gets a new random "{GUID}".
  Result<NrptRule> addRule(NrptRule rule);
  // One atomic change of the rule list; written only when `change` succeeds.
  Status edit(const std::function<Status(std::vector<NrptRule>&)>& change);

 private:
  std::filesystem::path dir_;
};

}  // namespace qm::platform
