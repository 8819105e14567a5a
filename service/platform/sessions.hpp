// Who is at the console, which session a process runs in, what a caller's
// token says about it, and where its executable lies: the window-station,
// token and process functions the pipe's caller checks ask, with this
// machine's answers (docs/platform.md states the mapping):
//
// - every local process runs in session 1, which is the console session;
// - a Unix user stands for the Windows user "S-1-22-1-<uid>";
// - the console user is the login user of the service process (its audit
//   login uid); without one nobody is at the console;
// - root is a member of Administrators; root and every login user are
//   members of Interactive; system accounts are neither. A login user is a
//   local account whose uid lies between UID_MIN and UID_MAX of
//   /etc/login.defs (1000 and 60000 when unset) and whose shell lets it log
//   in (not nologin or false); "nobody" never is;
// - an executable under $ProgramFiles reads as "C:\Program Files\...", one
//   under ${ProgramFiles(x86)} (when set) as "C:\Program Files (x86)\...",
//   one under /home as "C:\Users\..."; any other path reads as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace qm::platform {

inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// Windows error numbers of these functions.
namespace sessionerr {
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kNoToken = 1008;
inline constexpr std::uint32_t kSessionCredentialConflict = 1219;
inline constexpr std::uint32_t kNotLoggedOn = 1245;
inline constexpr std::uint32_t kBadImpersonationLevel = 1346;
inline constexpr std::uint32_t kWinstationNotFound = 7022;
}  // namespace sessionerr

// An error whose text is the system's message for the number and which
// carries the number (the numbers above, plus 5 and 87).
Error sessionError(std::uint32_t code);

// What the caller's token holds.
struct CallerToken {
  std::string userSid;
  std::uint32_t sessionId = 0;
  bool interactive = false;  // member of Interactive (S-1-5-4)
  bool admin = false;        // member of Administrators (S-1-5-32-544)
};

class SessionApi {
 public:
  virtual ~SessionApi() = default;
  // The console session, kNoConsoleSession when nobody is at the console.
  virtual std::uint32_t activeConsoleSessionId() = 0;
  // The user SID of the session's token; fails with kNoToken when the
  // session has no user.
  virtual Result<std::string> sessionUserSid(std::uint32_t session) = 0;
  virtual Result<std::uint32_t> processSessionId(std::uint32_t pid) = 0;
  // The token of the process at the other end of a connection, from the
  // user and group the kernel reported for it.
  virtual Result<CallerToken> callerToken(std::uint32_t pid, std::uint32_t uid,
                                          std::uint32_t gid) = 0;
  // The full image path of a process in its Windows form, read through a
  // buffer of 260 UTF-16 units: fails "open process %d: %w" when the process
  // cannot be opened and "query process image name: %w" when the path does
  // not fit.
  virtual Result<std::string> processImagePath(std::uint32_t pid) = 0;
};

// This machine's answers, as listed above.
std::shared_ptr<SessionApi> hostSessionApi();

// The uids of login users, from the text of /etc/login.defs.
struct LoginUidRange {
  std::uint32_t first = 1000;
  std::uint32_t last = 60000;
};
LoginUidRange parseLoginDefs(std::string_view text);
// This machine's range: /etc/login.defs as it was at the first call (it
// governs the making of accounts, not a running service), the defaults when
// it cannot be read.
const LoginUidRange& hostLoginUidRange();

// Whether a local account is a login user (see above).
bool isLoginAccount(const LoginUidRange& range, std::uint32_t uid, std::string_view name,
                    std::string_view shell);

// Whether the local account with this uid is a login user, read from this
// machine's /etc/login.defs and account database.
bool isLocalLoginAccount(std::uint32_t uid);

// "S-1-22-1-<uid>".
std::string userSidForUid(std::uint32_t uid);

// The Windows form of an executable path on this machine (see above).
std::string windowsImagePath(const std::filesystem::path& linuxPath);

}  // namespace qm::platform
