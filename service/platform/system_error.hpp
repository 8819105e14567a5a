// Operating-system failures as the service's callers test for them: each
// carries the Windows error number the calling code asks about (file not
// found, service exists, privilege not held, ...) and, on this machine, the
// errno it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace qm::platform {

// Payload of an operating-system failure.
struct SystemError {
  std::uint32_t code = 0;  // Windows error number
  int errnoValue = 0;      // 0 when the failure was simulated
};

// The Windows error numbers the service reacts to.
namespace winerr {
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kFileExists = 80;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBufferOverflow = 111;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kNotFound = 1168;
inline constexpr std::uint32_t kUnsupportedType = 1630;
inline constexpr std::uint32_t kServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kInvalidOwner = 1307;
inline constexpr std::uint32_t kPrivilegeNotHeld = 1314;
inline constexpr std::uint32_t kCantResolveFilename = 1921;
inline constexpr std::uint32_t kObjectNotFound = 4312;
inline constexpr std::uint32_t kObjectAlreadyExists = 5010;
}  // namespace winerr

// The filter engine's own numbers (FWP_E_...).
namespace fwperr {
inline constexpr std::uint32_t kConditionNotFound = 0x80320002;
inline constexpr std::uint32_t kFilterNotFound = 0x80320003;
inline constexpr std::uint32_t kLayerNotFound = 0x80320004;
inline constexpr std::uint32_t kProviderNotFound = 0x80320005;
inline constexpr std::uint32_t kSublayerNotFound = 0x80320007;
inline constexpr std::uint32_t kNotFound = 0x80320008;
inline constexpr std::uint32_t kAlreadyExists = 0x80320009;
inline constexpr std::uint32_t kInUse = 0x8032000A;
inline constexpr std::uint32_t kTimeout = 0x80320012;
inline constexpr std::uint32_t kLifetimeMismatch = 0x80320016;
inline constexpr std::uint32_t kInvalidNetMask = 0x8032001F;
inline constexpr std::uint32_t kNullDisplayName = 0x80320023;
inline constexpr std::uint32_t kInvalidActionType = 0x80320024;
inline constexpr std::uint32_t kMatchTypeMismatch = 0x80320026;
inline constexpr std::uint32_t kTypeMismatch = 0x80320027;
inline constexpr std::uint32_t kInvalidParameter = 0x80320035;
}  // namespace fwperr

// The system's message for a Windows error number ("The system cannot find
// the file specified."); "Windows error N" for numbers not listed.
std::string windowsErrorText(std::uint32_t code);

// An error whose text is the system message of the number.
Error windowsError(std::uint32_t code);

// An error from a failed POSIX call: "<op> <path>: <strerror>", carrying the
// Windows number that the errno corresponds to.
Error posixError(std::string_view op, std::string_view path, int errnoValue);

// The Windows number corresponding to an errno.
std::uint32_t windowsCodeForErrno(int errnoValue);

// The first SystemError in the chain.
std::optional<std::uint32_t> systemErrorCode(const Error& err);

// True when the chain holds "file not found" or "path not found".
bool isNotFound(const Error& err);

}  // namespace qm::platform
