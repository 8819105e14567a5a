// The service's protected files, from the one protected-file layer the host
// shares with the tunnel coordinator.
#pragma once

#include "service/contracts/protected_files.hpp"

namespace qm::host {

using contracts::AppendProtectedFile;
using contracts::AtomicWriter;
using contracts::errProtectedPathNotTrusted;
using contracts::EstablishProtectedDirectory;
using contracts::kServiceName;
using contracts::openProtectedPath;
using contracts::ProtectDirectory;
using contracts::protectDirectoryFunc;
using contracts::protectPath;
using contracts::ReadProtectedFile;
using contracts::serviceFileSecurity;
using contracts::ServiceSID;
using contracts::validateProtectedDescriptor;
using contracts::validateProtectedHandle;

}  // namespace qm::host
