// Who is at the other end of a pipe connection, and whether that caller may
// run a method: a scope per authorisation name, a session and group test per
// scope, and for every scope that changes or reveals more than plain state a
// test that the caller's executable lies in an allowlisted place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "service/platform/pipe_listener.hpp"
#include "service/platform/sessions.hpp"

namespace qm::host {

struct CallerIdentity {
  std::string UserSID;
  std::uint32_t SessionID = 0;
  std::uint32_t ProcessID = 0;
  bool Interactive = false;
  bool Admin = false;
  // Read from the caller's own token; every identity built here has it.
  bool TokenAttested = false;

  bool HasTokenAttestation() const { return TokenAttested; }
  bool IsAdmin() const { return Admin; }
  bool IsInteractiveUser() const { return Interactive; }

  bool operator==(const CallerIdentity&) const = default;
};

namespace ipcauth {

inline constexpr std::string_view kPermissionDenied = "permission_denied";

// A refusal. Its text is the code alone when the message is empty, else
// "<code>: <message>".
struct Error {
  std::string Code;
  std::string Message;

  std::string text() const;
  bool operator==(const Error&) const = default;
};

}  // namespace ipcauth

// No value: allowed.
using AuthDecision = std::optional<ipcauth::Error>;

namespace scopes {
inline constexpr std::string_view ReadState = "scopeReadState";
inline constexpr std::string_view ReadDiag = "scopeReadDiag";
inline constexpr std::string_view ReadUserDiag = "scopeReadUserDiag";
inline constexpr std::string_view OperateConn = "scopeOperateConn";
inline constexpr std::string_view OperateSettings = "scopeOperateSettings";
inline constexpr std::string_view OperateAuth = "scopeOperateAuth";
inline constexpr std::string_view OperateUpdater = "scopeOperateUpdater";
inline constexpr std::string_view AdminMaintenance = "scopeAdminMaintenance";
}  // namespace scopes

// The scope of an authorisation name; none when the name is not an IPC method.
std::optional<std::string_view> methodScope(std::string_view name);
bool isMutatingMethod(std::string_view name);
bool requiresCallerAttestation(std::string_view name);

// Lower case, forward slashes, and a trailing "/" for a path without a dot
// (an extension-less path is taken for a folder).
std::string normalizePath(std::string_view path);
// Every folder between the first and the last part shown as "***".
std::string redactPath(std::string_view path);

// Whole-text glob match: "*" any run of characters other than "/", "?" one
// character other than "/", "[...]" a character class ("^" negates, "a-z"
// ranges, "\" escapes). A malformed pattern is an error.
Result<bool> matchPathGlob(std::string_view pattern, std::string_view path);
// First matching entry allows: a plain entry ending in "/" as a folder
// prefix, any other plain entry as the whole path, a glob as above (a
// malformed glob matches nothing). Path and entries are normalised first.
bool IsAllowedCaller(std::string_view path, const std::vector<std::string>& allowlist);

class Authorizer {
 public:
  // The active session; when unset, the console session of the machine.
  std::function<Result<std::uint32_t>()> ActiveSessionID;
  // Where the default answer comes from (this machine's when unset).
  std::shared_ptr<platform::SessionApi> sessions;

  Result<std::uint32_t> activeSessionID() const;
  AuthDecision CheckAuthorization(const CallerIdentity* identity, std::string_view name) const;
};

// The console session, or "no active console session".
Result<std::uint32_t> defaultActiveSessionID(platform::SessionApi& sessions);
// The sentinel above; tested by identity.
const qm::Error& noActiveConsoleSession();

using ImagePathLookup = std::function<Result<std::string>(std::uint32_t pid)>;
using AllowlistMatch =
    std::function<bool(std::string_view path, const std::vector<std::string>& allowlist)>;

// The executable check; writes the security events "caller_path_query_failed"
// and "caller_path_allowlist_miss".
AuthDecision checkCallerAttestationWithPathLookup(const CallerIdentity* identity,
                                                  std::string_view name,
                                                  const std::vector<std::string>& allowlist,
                                                  const ImagePathLookup& lookup,
                                                  const AllowlistMatch& match);

// The normalised image path of a process.
Result<std::string> GetProcessImagePath(platform::SessionApi& sessions, std::uint32_t pid);

// Runs impersonate, query and revert on one thread of their own, which the
// caller waits for. A failed impersonation is returned as it is; a failed
// revert replaces the query's result with "revert named pipe impersonation: %w".
Result<CallerIdentity> withCallerImpersonation(const std::function<qm::Status()>& impersonate,
                                               const std::function<Result<CallerIdentity>()>& query,
                                               const std::function<qm::Status()>& revert);

// The caller of a pipe connection, read from its token.
Result<CallerIdentity> ExtractCallerIdentity(platform::PipeConn& conn,
                                             platform::SessionApi& sessions);

}  // namespace qm::host
