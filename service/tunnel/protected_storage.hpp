// The protected storage the persisted state relies on: the data protector
// that seals secrets at rest, the atomic writer of protected files and the
// trusted reader, all from the service's one protected-file layer.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "service/contracts/data_protector.hpp"
#include "service/contracts/protected_files.hpp"

namespace qm::tunnel {

using contracts::AtomicWriter;
using contracts::DataProtector;
using contracts::errProtectedPathNotTrusted;
using contracts::MachineKeyDataProtector;

// The trusted read: the file and its folder must be no links, carry a
// trusted owner and be closed to everyone else.
using ReadProtectedFileFunc = std::function<Result<std::string>(const std::filesystem::path&)>;

// A missing file or folder, which the store reads as "not written yet".
inline bool isNotExist(const Error& err) {
  return contracts::isNotFound(err);
}

// The service's trusted read.
inline Result<std::string> readProtectedFile(const std::filesystem::path& path) {
  return contracts::ReadProtectedFile(path);
}

}  // namespace qm::tunnel
