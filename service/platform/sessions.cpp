/*
 * Answers session, token and image path questions about local processes from /proc, the account
 * database and /etc/login.defs, phrased as Windows SIDs, paths and error numbers. A caller's token
 * is built by first checking that its process exists, then judging its uid against the cached
 * login uid range and the account's name and shell. An image path is read from the process's exe
 * link, checked, converted to its Windows form and measured last. Failures come back as errors
 * carrying Windows numbers.
 */
#include "service/platform/sessions.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "common/text/text.hpp"
#include "service/platform/paths.hpp"
#include "service/platform/system_error.hpp"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kConsoleSession = 1;
// The audit login uid of a process that no login session started.
constexpr std::uint32_t kNoLoginUid = 0xFFFFFFFF;
// QueryFullProcessImageNameW is given room for 260 UTF-16 units, the
// terminating zero included.
constexpr std::size_t kImageNameBuffer = 260;

}  // namespace

// Goes line by line and starts from the default range, so each bound changes only when a valid
// line sets it. If a key is repeated, the last valid value wins. The line "UID_MAX\t 5000\r" gives
// the key "UID_MAX" and the value "5000".
LoginUidRange parseLoginDefs(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r";
  LoginUidRange range;
  for (std::string_view rest = text; !rest.empty();) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    const auto start = line.find_first_not_of(kBlank);
    if (start == std::string_view::npos || line[start] == '#') continue;
    // Trimming the end here removes a carriage return that would spoil the number, and ensures
    // that any blank found below has a value after it.
    line = line.substr(start, line.find_last_not_of(kBlank) - start + 1);
    const auto gap = line.find_first_of(kBlank);
    if (gap == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, gap);
    const std::string_view value = line.substr(line.find_first_not_of(kBlank, gap));
    if (key != "UID_MIN" && key != "UID_MAX") continue;
    // A value that is not a plain decimal uid keeps the default.
    std::uint32_t n = 0;
    // The end check refuses trailing text that from_chars would simply stop at: "1000 # first"
    // parses as 1000 but leaves " # first", so the line is ignored. A number too large for 32 bits
    // sets ec.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || end != value.data() + value.size()) continue;
    (key == "UID_MIN" ? range.first : range.last) = n;
  }
  return range;
}

bool isLoginAccount(const LoginUidRange& range, std::uint32_t uid, std::string_view name,
                    std::string_view shell) {
  // Both bounds are inclusive. If the range has first above last, no uid passes.
  if (uid < range.first || uid > range.last || name == "nobody") return false;
  const auto slash = shell.rfind('/');
  // Only the last path component counts, so "/sbin/nologin" and "/usr/sbin/nologin" are treated
  // alike. An empty shell field passes, in keeping with the passwd convention that it means the
  // default shell.
  const std::string_view base = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
  return base != "nologin" && base != "false";
}

const LoginUidRange& hostLoginUidRange() {
  // Read once: every connection's caller check asks.
  static const LoginUidRange range = [] {
    std::ifstream in("/etc/login.defs");
    if (!in) return LoginUidRange{};
    std::ostringstream text;
    text << in.rdbuf();
    return parseLoginDefs(text.str());
  }();
  return range;
}

bool isLocalLoginAccount(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  // The strings in the entry point into this buffer, so it must live until isLoginAccount has
  // returned.
  std::vector<char> buffer(16384);
  // getpwuid_r returns 0 with a null result when the uid has no entry, so both are tested. A
  // failed lookup counts as not being a login user.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  return isLoginAccount(hostLoginUidRange(), uid, found->pw_name ? found->pw_name : "",
                        found->pw_shell ? found->pw_shell : "");
}

Error sessionError(std::uint32_t code) {
  std::string text;
  switch (code) {
    case sessionerr::kInsufficientBuffer:
      text = "The data area passed to a system call is too small.";
      break;
    case sessionerr::kNoToken:
      text = "An attempt was made to reference a token that does not exist.";
      break;
    case sessionerr::kSessionCredentialConflict:
      text =
          "Multiple connections to a server or shared resource by the same user, using more than "
          "one user name, are not allowed.";
      break;
    case sessionerr::kNotLoggedOn:
      text =
          "The operation being requested was not performed because the user has not logged on "
          "to the network.";
      break;
    case sessionerr::kBadImpersonationLevel:
      text =
          "Either a required impersonation level was not provided, or the provided impersonation "
          "level is invalid.";
      break;
    case sessionerr::kWinstationNotFound:
      text = "The specified session cannot be found.";
      break;
    default:
      // Numbers without a text here are left to windowsError, which builds the whole error.
      return windowsError(code);
  }
  return Error(std::move(text)).withPayload(SystemError{code, 0});
}

std::string userSidForUid(std::uint32_t uid) {
  return fmt::format("S-1-22-1-{}", uid);
}

// Tries the roots in order and takes the first that contains the path: "/home/ann/bin/x" becomes
// "C:\Users\ann\bin\x". The path itself is compared as given; only the roots are normalized.
std::string windowsImagePath(const fs::path& linuxPath) {
  auto under = [&](const fs::path& root) -> std::optional<std::string> {
    if (root.empty()) return std::nullopt;
    std::string r = root.lexically_normal().native();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    const std::string& p = linuxPath.native();
    // The separator test keeps "/home2/x" from matching "/home", and the length test rejects the
    // root itself, with or without a trailing slash.
    if (p.size() <= r.size() + 1 || !p.starts_with(r) || p[r.size()] != '/') return std::nullopt;
    return p.substr(r.size() + 1);
  };
  struct Root {
    fs::path linux;
    std::string_view windows;
  };
  const Root roots[] = {
      {programFilesDirectory(), R"(C:\Program Files\)"},
      {fs::path(getEnv("ProgramFiles(x86)")), R"(C:\Program Files (x86)\)"},
      {fs::path("/home"), R"(C:\Users\)"},
  };
  for (const auto& root : roots) {
    if (auto rest = under(root.linux)) {
      std::string out(root.windows);
      for (char c : *rest) out.push_back(c == '/' ? '\\' : c);
      return out;
    }
  }
  return linuxPath.native();
}

namespace {

class HostSessionApi final : public SessionApi {
 public:
  std::uint32_t activeConsoleSessionId() override { return kConsoleSession; }

  Result<std::string> sessionUserSid(std::uint32_t session) override {
    if (session != kConsoleSession) return fail(sessionError(sessionerr::kWinstationNotFound));
    std::ifstream in("/proc/self/loginuid");
    std::uint64_t uid = kNoLoginUid;
    // The stream must be tested first: a failed parse stores 0, which would otherwise read as
    // root. The 64-bit variable lets the unset value 4294967295 and anything above it be read and
    // refused.
    if (!(in >> uid) || uid >= kNoLoginUid) return fail(sessionError(sessionerr::kNoToken));
    return userSidForUid(static_cast<std::uint32_t>(uid));
  }

  Result<std::uint32_t> processSessionId(std::uint32_t pid) override {
    if (pid == 0 || !fs::exists(fmt::format("/proc/{}", pid))) {
      return fail(windowsError(winerr::kInvalidParameter));
    }
    return kConsoleSession;
  }

  Result<CallerToken> callerToken(std::uint32_t pid, std::uint32_t uid, std::uint32_t) override {
    auto session = processSessionId(pid);
    if (!session) return fail(session.error());
    CallerToken token;
    token.userSid = userSidForUid(uid);
    token.sessionId = *session;
    token.admin = uid == 0;
    // Root needs its own case because uid 0 lies below the usual login range; testing it first
    // also skips the account lookup.
    token.interactive = uid == 0 || isLocalLoginAccount(uid);
    return token;
  }

  Result<std::string> processImagePath(std::uint32_t pid) override {
    std::string link = fmt::format("/proc/{}/exe", pid);
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
      std::uint32_t code =
          errno == EACCES || errno == EPERM ? winerr::kAccessDenied : winerr::kInvalidParameter;
      return fail(wrapf(windowsError(code), "open process {}: {}", pid, windowsErrorText(code)));
    }
    // readlink writes no terminator and returns the byte count, so the string is cut to that
    // length.
    buf.resize(static_cast<std::size_t>(n));
    // A backslash is an ordinary character in a Linux name but a separator
    // in the Windows form: "/opt/Quellmark\x.exe", a file directly in the
    // programs folder, would read as a file inside "Quellmark". Such a name
    // has no faithful Windows form and is refused.
    if (buf.find('\\') != std::string::npos) {
      Error e = windowsError(winerr::kInvalidName);
      return fail(wrapf(e, "query process image name: {}", e.text()));
    }
    // The conversion writes backslashes of its own, so the check for them has to come before it.
    std::string path = windowsImagePath(buf);
    // The limit applies to the converted path, and 259 units is the longest that fits beside the
    // terminator. An ASCII path under /home grows by three units, so 256 characters pass and 257
    // fail.
    if (text::utf16Length(path) >= kImageNameBuffer) {
      Error e = sessionError(sessionerr::kInsufficientBuffer);
      return fail(wrapf(e, "query process image name: {}", e.text()));
    }
    return path;
  }
};

}  // namespace

std::shared_ptr<SessionApi> hostSessionApi() {
  // One instance serves all callers; it has no fields, so they share no mutable state through it.
  static const std::shared_ptr<SessionApi> api = std::make_shared<HostSessionApi>();
  return api;
}

}  // namespace qm::platform
