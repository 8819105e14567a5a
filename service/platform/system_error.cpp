/*
 * Turns operating-system failures into errors that code can test by number and people can read. A
 * failure comes in either as a Windows number or as an errno, and both routes build an Error with
 * a SystemError payload. The errno route first maps the errno to a Windows number, so a single
 * test such as isNotFound serves both. The lookups at the end read only that payload, never the
 * text, so the wording can change without breaking them.
 */
#include "service/platform/system_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qm::platform {

// The system's numbers and the filter engine's share one switch because they cannot collide: the
// latter all lie above 0x80320000. Adding a constant whose value is already listed would not
// compile.
std::string windowsErrorText(std::uint32_t code) {
  switch (code) {
    case winerr::kInvalidFunction:
      return "Incorrect function.";
    case winerr::kFileNotFound:
      return "The system cannot find the file specified.";
    case winerr::kPathNotFound:
      return "The system cannot find the path specified.";
    case winerr::kAccessDenied:
      return "Access is denied.";
    case winerr::kFileExists:
      return "The file exists.";
    case winerr::kInvalidParameter:
      return "The parameter is incorrect.";
    case winerr::kNotFound:
      return "Element not found.";
    case winerr::kBufferOverflow:
      return "The file name is too long.";
    case fwperr::kConditionNotFound:
      return "The filter condition does not exist.";
    case fwperr::kFilterNotFound:
      return "The filter does not exist.";
    case fwperr::kLayerNotFound:
      return "The layer does not exist.";
    case fwperr::kProviderNotFound:
      return "The provider does not exist.";
    case fwperr::kSublayerNotFound:
      return "The sublayer does not exist.";
    case fwperr::kNotFound:
      return "The object does not exist.";
    case fwperr::kAlreadyExists:
      return "An object with that GUID or LUID already exists.";
    case fwperr::kInUse:
      return "The object is referenced by other objects so cannot be deleted.";
    case fwperr::kTimeout:
      return "The transaction lock could not be acquired within the session's wait time.";
    case fwperr::kLifetimeMismatch:
      return "A persistent object cannot reference a non-persistent object.";
    case fwperr::kInvalidNetMask:
      return "The IP address mask is invalid.";
    case fwperr::kNullDisplayName:
      return "The display name is null.";
    case fwperr::kInvalidActionType:
      return "The action type is invalid.";
    case fwperr::kMatchTypeMismatch:
      return "The match type is not compatible with the value type.";
    case fwperr::kTypeMismatch:
      return "The value is of the wrong type for the condition field.";
    // The filter engine's kInvalidParameter and kNotFound share their names with winerr constants
    // but have other numbers and texts, so the namespace must be written out.
    case fwperr::kInvalidParameter:
      return "An invalid parameter was passed to the filter engine.";
    case winerr::kInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case winerr::kServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case winerr::kServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case winerr::kServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case winerr::kServiceCannotAcceptCtrl:
      return "The service cannot accept control messages at this time.";
    case winerr::kServiceNotActive:
      return "The service has not been started.";
    case winerr::kFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case winerr::kServiceMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case winerr::kServiceExists:
      return "The specified service already exists.";
    case winerr::kInvalidOwner:
      return "This security ID may not be assigned as the owner of this object.";
    case winerr::kPrivilegeNotHeld:
      return "A required privilege is not held by the client.";
    case winerr::kCantResolveFilename:
      return "The name of the file cannot be resolved by the system.";
    // 1168 and 4312 give the same text, so only the number in the payload tells them apart.
    case winerr::kObjectNotFound:
      return "Element not found.";
    case winerr::kUnsupportedType:
      return "Data of this type is not supported.";
    case winerr::kNotSupported:
      return "The request is not supported.";
    case winerr::kObjectAlreadyExists:
      return "The object already exists.";
    case winerr::kGenFailure:
      return "A device attached to the system is not functioning.";
    default:
      // Numbers with the top bit set print in hex, the others in decimal: 0x80320001 gives
      // "Windows error 0x80320001", 1234 gives "Windows error 1234".
      if (code >= 0x80000000u) return fmt::format("Windows error 0x{:08X}", code);
      return fmt::format("Windows error {}", code);
  }
}

// The number is stored as given even when windowsErrorText has no message for it, so
// systemErrorCode still returns it.
Error windowsError(std::uint32_t code) {
  return Error(windowsErrorText(code)).withPayload(SystemError{code, 0});
}

// Many errnos fall together here: each one not listed, such as EIO or ENOSPC, becomes 1. The
// payload's errnoValue still tells them apart.
std::uint32_t windowsCodeForErrno(int e) {
  switch (e) {
    case ENOENT:
      return winerr::kFileNotFound;
    // Something on the path is not a folder. As path not found this counts for isNotFound, just
    // like ENOENT.
    case ENOTDIR:
      return winerr::kPathNotFound;
    case EACCES:
      return winerr::kAccessDenied;
    // Kept apart from EACCES: EPERM gives 1314 and EACCES gives 5, so a test for access denied
    // alone does not match EPERM.
    case EPERM:
      return winerr::kPrivilegeNotHeld;
    case EEXIST:
      return winerr::kFileExists;
    case EINVAL:
      return winerr::kInvalidParameter;
    // On Linux this is also what open gives for a link refused by O_NOFOLLOW, so a refused link is
    // not taken for a missing file.
    case ELOOP:
      return winerr::kCantResolveFilename;
    default:
      return winerr::kInvalidFunction;
  }
}

// The errno is a parameter because a caller that closes or unlinks first must save it before those
// calls overwrite it.
Error posixError(std::string_view op, std::string_view path, int errnoValue) {
  // An empty path drops out together with its space: "open" with "/x" starts "open /x: ", with no
  // path "open: ".
  std::string text = path.empty() ? fmt::format("{}: {}", op, std::strerror(errnoValue))
                                  : fmt::format("{} {}: {}", op, path, std::strerror(errnoValue));
  return Error(std::move(text))
      .withPayload(SystemError{windowsCodeForErrno(errnoValue), errnoValue});
}

// An error without the payload gives nullopt, not 0, so it cannot be confused with a number.
std::optional<std::uint32_t> systemErrorCode(const Error& err) {
  if (const auto* s = as<SystemError>(err)) return s->code;
  return std::nullopt;
}

// Only 2 and 3 count. winerr::kNotFound (1168) and the filter engine's kNotFound do not, nor does
// an error without a number.
bool isNotFound(const Error& err) {
  auto code = systemErrorCode(err);
  return code && (*code == winerr::kFileNotFound || *code == winerr::kPathNotFound);
}

}  // namespace qm::platform
