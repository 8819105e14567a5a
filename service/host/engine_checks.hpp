// Checks of the engine files installed beside the service: architecture,
// the Xray core's native TUN support, and the Rezev-UDO core receipt.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/error/error.hpp"

namespace qm::host {

struct runtimeArchitecture {
  std::string ProcessOS;      // the operating system the service was built for
  std::string ProcessArch;    // the processor architecture it was built for
  std::string NativeMachine;  // the machine's own architecture

  bool operator==(const runtimeArchitecture&) const = default;
};

// Installed files and service directories; built once by the runtime assembly.
struct runtimeInstallPaths {
  std::string ServiceDir;
  std::string XrayBinaryPath;
  std::string Tun2SocksBinaryPath;
  std::string XrayConfigPath;
  std::string AWGConfigPath;
  std::string WintunDLLPath;
  std::string RuntimeWorkDirError;   // empty when the work directory is usable
  std::string RuntimeWorkDirFolder;  // the folder RuntimeWorkDirError is about
  runtimeArchitecture RuntimeArchitecture;
  // The Xray core's own TUN mode; this installation always offers it.
  bool NativeTUN = true;
  std::string NativeTUNError;  // why native TUN cannot be used; empty when it can
};

// The build's operating system ("windows" in the Windows build, "linux"
// here) and architecture word, and the machine's native architecture (the
// build architecture when it cannot be learnt).
runtimeArchitecture currentRuntimeArchitecture();

// The ARM64 package reason, or empty when the package suits the machine.
std::string unsupportedRuntimeArchitectureReason(std::string_view os, std::string_view buildArch,
                                                 std::string_view nativeMachine);

// Per-file architecture problems of xray.exe, tun2socks.exe and wintun.dll.
std::vector<std::string> unsupportedRuntimeBinaryArchitectureReasons(
    const runtimeInstallPaths& paths);

// The architecture word of a PE file's machine code.
Result<std::string> peMachineArchitecture(const std::filesystem::path& path);

// True when the core's version output names Xray 26.10.17 or newer.
bool supportsNativeXrayTUN(std::string_view output);

// Runs "<core> version" under a 5 s deadline derived from ctx.
Status verifyNativeXrayVersion(const Context& ctx, const std::filesystem::path& corePath);
Status verifyNativeXrayVersion(const std::filesystem::path& corePath);

// The SHA-256 of a PE32+ file without its checksum and certificate table.
Result<std::string> desktopPEPayloadSHA256(std::string_view bytes);

// Verifies the Rezev-UDO core against the receipt "<core>.receipt.json"
// whose SHA-256 must equal expectedReceiptDigest.
Status verifyDesktopAWGCoreReceipt(const std::filesystem::path& corePath,
                                   std::string_view expectedReceiptDigest);
// The same with the receipt digest fixed at build time.
Status verifyDesktopAWGCore(const std::filesystem::path& corePath);

// The replaceable checks through which the preflights reach the two above.
extern std::function<Status(const std::filesystem::path&)> verifyNativeXrayVersionFunc;
extern std::function<Status(const std::filesystem::path&)> verifyDesktopAWGCoreFunc;

}  // namespace qm::host
