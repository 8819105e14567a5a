/*
 * Decides whether the process at the other end of a pipe connection may run a named method. An
 * identity is first built from the connection, by checking the peer's token session against its
 * process session on a thread of its own. Two separate decisions then use it: one maps the method
 * name to a scope and tests session and group membership, the other looks up the caller's
 * executable by process id and matches it against path prefixes and globs. Both answer with no
 * value for allowed. Failed lookups end in a refusal.
 */
#include "service/host/caller_auth.hpp"

#include <array>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "service/host/logging.hpp"

namespace qm::host {

std::string ipcauth::Error::text() const {
  return Message.empty() ? Code : Code + ": " + Message;
}

namespace {

ipcauth::Error denied(std::string message) {
  return ipcauth::Error{std::string(ipcauth::kPermissionDenied), std::move(message)};
}

// The scopes named here count as not mutating, so a new read-only scope has to be added or
// isMutatingMethod will treat its methods as changes.
bool isReadScope(std::string_view scope) {
  return scope == scopes::ReadState || scope == scopes::ReadDiag || scope == scopes::ReadUserDiag;
}

// Scopes absent from this list, such as ReadDiag, OperateUpdater and AdminMaintenance, are left to
// administrators, because CheckAuthorization lets those through before it asks here.
bool openToInteractiveUsers(std::string_view scope) {
  return scope == scopes::ReadState || scope == scopes::OperateAuth ||
         scope == scopes::OperateConn || scope == scopes::ReadUserDiag ||
         scope == scopes::OperateSettings;
}

}  // namespace

std::optional<std::string_view> methodScope(std::string_view name) {
  if (name == "rpc.ping" || name.starts_with("state.get")) return scopes::ReadState;
  // Must stay ahead of the "diagnostics.get" prefix, which would also catch this name and give it
  // the administrator-only ReadDiag scope.
  if (name == "diagnostics.getUserSummary") return scopes::ReadUserDiag;
  if (name.starts_with("diagnostics.get")) return scopes::ReadDiag;
  if (name.starts_with("connection.")) return scopes::OperateConn;
  if (name.starts_with("settings.")) return scopes::OperateSettings;
  // Tested before the "auth." prefix so that asking for the status counts as a plain read and
  // needs no executable check.
  if (name == "auth.getStatus") return scopes::ReadState;
  if (name.starts_with("auth.")) return scopes::OperateAuth;
  if (name.starts_with("events.")) return scopes::ReadState;
  if (name == "rpc.cancelOperation") return scopes::OperateConn;
  if (name.starts_with("updater.")) return scopes::OperateUpdater;
  if (name == "service.requestRepair") return scopes::AdminMaintenance;
  // A name that fits no rule has no scope, and CheckAuthorization refuses it; a new method
  // therefore needs a rule here before anyone can call it.
  return std::nullopt;
}

bool isMutatingMethod(std::string_view name) {
  auto scope = methodScope(name);
  return scope && !isReadScope(*scope);
}

bool requiresCallerAttestation(std::string_view name) {
  auto scope = methodScope(name);
  // An unknown name asks for no attestation here; its refusal comes from CheckAuthorization, so
  // this result alone does not permit a call.
  if (!scope) return false;
  // The diagnostic reads change nothing, so isMutatingMethod would pass over them; they are named
  // because they still need the executable check. Of the scopes, only ReadState goes without it.
  if (*scope == scopes::ReadDiag || *scope == scopes::ReadUserDiag) return true;
  return isMutatingMethod(name);
}

std::string normalizePath(std::string_view path) {
  std::string out = text::toLower(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  // For example "C:\Apps\Tool" becomes "c:/apps/tool/", while "C:\Apps\tool.exe" becomes
  // "c:/apps/tool.exe". The final slash is what makes IsAllowedCaller treat a plain entry as a
  // folder.
  if (out.ends_with('/') || out.find('.') != std::string::npos) return out;
  return out + "/";
}

std::string redactPath(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> parts = text::split(slashed, "/");
  if (parts.size() > 2) {
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) parts[i] = "***";
  }
  return text::joinStrings(parts, "/");
}

// ---- glob matching ------------------------------------------------------------------------

namespace {

const qm::Error& badPattern() {
  static const qm::Error e("syntax error in pattern");
  return e;
}

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the text up to the next star outside a
// character class.
Chunk scanChunk(std::string_view pattern) {
  // For "*a[*]b*c" the result is star set, chunk "a[*]b" and rest "*c". The chunk is empty only
  // when nothing but stars was left.
  Chunk c;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inRange = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '\\') {
      // Steps over the escaped character, so that an escaped star or bracket neither ends the
      // chunk nor opens a class.
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      inRange = true;
    } else if (ch == ']') {
      inRange = false;
    } else if (ch == '*' && !inRange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One (possibly escaped) character of a class; the class must go on after it.
Result<char32_t> classChar(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return fail(badPattern());
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return fail(badPattern());
  }
  auto r = text::decodeRune(chunk, 0);
  chunk.remove_prefix(r.length);
  // A replacement rune of length 1 marks a byte that does not decode, unlike a real U+FFFD, which
  // takes three bytes. Refusing an empty remainder lets matchChunk read the next character without
  // a test of its own.
  if ((r.rune == 0xFFFD && r.length == 1) || chunk.empty()) return fail(badPattern());
  return r.rune;
}

// Matches one chunk at the start of s. The value is the rest of s after a
// match, or none when the chunk does not match; an error when the chunk is
// malformed (checked to its end even after a mismatch).
Result<std::optional<std::string_view>> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once failed is set it stays set and s is no longer read; the loop goes on only to check the
    // syntax of the chunk. This test also guarantees that the branches below find s non-empty
    // while failed is false.
    if (!failed && s.empty()) failed = true;
    char head = chunk.front();
    if (head == '[') {
      char32_t r = 0;
      if (!failed) {
        auto d = text::decodeRune(s, 0);
        r = d.rune;
        s.remove_prefix(d.length);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk.front() == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int ranges = 0;
      for (;;) {
        // A closing bracket counts only after at least one range, so "[]" goes on to classChar and
        // is reported as malformed.
        if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        auto lo = classChar(chunk);
        if (!lo) return fail(lo.error());
        char32_t hi = *lo;
        if (chunk.front() == '-') {
          chunk.remove_prefix(1);
          auto h = classChar(chunk);
          if (!h) return fail(h.error());
          hi = *h;
        }
        if (*lo <= r && r <= hi) match = true;
        ++ranges;
      }
      // Covers both kinds of class: a plain one fails when no range matched, a negated one when
      // some range did.
      if (match == negated) failed = true;
    } else if (head == '?') {
      if (!failed) {
        if (s.front() == '/') failed = true;
        s.remove_prefix(text::decodeRune(s, 0).length);
      }
      chunk.remove_prefix(1);
    } else {
      if (head == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return fail(badPattern());
      }
      if (!failed) {
        if (chunk.front() != s.front()) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

}  // namespace

Result<bool> matchPathGlob(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    auto m = matchChunk(c.chunk, name);
    // The last chunk has to use up the name, while an earlier one may leave text for the chunks
    // after it. A last chunk that leaves text falls through to the star search below.
    if (m && *m && ((*m)->empty() || !pattern.empty())) {
      name = **m;
      continue;
    }
    if (!m) return fail(m.error());
    bool advanced = false;
    if (c.star) {
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t = matchChunk(c.chunk, name.substr(i + 1));
        if (!t) return fail(t.error());
        if (*t) {
          // A match that leaves text is too early for the last chunk: "*.exe" on "a.exe.exe"
          // passes over the first ".exe" and succeeds at the second.
          if (pattern.empty() && !(*t)->empty()) continue;
          name = **t;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // A mismatch still reports a malformed remainder of the pattern.
    while (!pattern.empty()) {
      Chunk rest = scanChunk(pattern);
      pattern = rest.rest;
      if (auto check = matchChunk(rest.chunk, ""); !check) return fail(check.error());
    }
    return false;
  }
  return name.empty();
}

bool IsAllowedCaller(std::string_view path, const std::vector<std::string>& allowlist) {
  std::string normalized = normalizePath(path);
  for (const auto& raw : allowlist) {
    std::string entry = normalizePath(raw);
    if (entry.find_first_of("*?[") == std::string::npos) {
      // The slash at the end of the entry keeps the prefix on a folder boundary: "c:/apps/"
      // accepts "c:/apps/x.exe" but not "c:/apps2/x.exe".
      if ((entry.ends_with('/') && normalized.starts_with(entry)) || entry == normalized) {
        return true;
      }
      continue;
    }
    // Normalising has already turned the entry's backslashes into slashes, so the escape syntax of
    // matchPathGlob is not available to allowlist entries.
    auto m = matchPathGlob(entry, normalized);
    if (m && *m) return true;
  }
  return false;
}

// ---- authorisation ------------------------------------------------------------------------

const qm::Error& noActiveConsoleSession() {
  static const qm::Error e("no active console session");
  return e;
}

Result<std::uint32_t> defaultActiveSessionID(platform::SessionApi& sessions) {
  std::uint32_t id = sessions.activeConsoleSessionId();
  // Turns the platform's marker value into an error, so that it can't be compared with a caller's
  // session id as if it were a real one.
  if (id == platform::kNoConsoleSession) return fail(noActiveConsoleSession());
  return id;
}

Result<std::uint32_t> Authorizer::activeSessionID() const {
  if (ActiveSessionID) return ActiveSessionID();
  return defaultActiveSessionID(sessions ? *sessions : *platform::hostSessionApi());
}

AuthDecision Authorizer::CheckAuthorization(const CallerIdentity* identity,
                                            std::string_view name) const {
  auto scope = methodScope(name);
  if (!scope) return denied("unknown IPC method");
  if (!identity) return denied("caller identity is required");
  if (!identity->HasTokenAttestation()) return denied("caller token attestation is required");
  auto active = activeSessionID();
  if (!active) return denied("active console session is unavailable");
  // Stands before the administrator test on purpose: an administrator in another session is
  // refused as well.
  if (identity->SessionID != *active) return denied("caller is outside the active console session");
  // Administrators pass for any known scope and need not be interactive users.
  if (identity->IsAdmin()) return std::nullopt;
  if (identity->IsInteractiveUser()) {
    if (openToInteractiveUsers(*scope)) return std::nullopt;
    return denied("caller is not authorized for method scope");
  }
  return denied("caller is not an interactive user");
}

AuthDecision checkCallerAttestationWithPathLookup(const CallerIdentity* identity,
                                                  std::string_view name,
                                                  const std::vector<std::string>& allowlist,
                                                  const ImagePathLookup& lookup,
                                                  const AllowlistMatch& match) {
  if (!requiresCallerAttestation(name)) return std::nullopt;
  if (!identity) return denied("caller identity required for privileged method");
  if (!identity->HasTokenAttestation()) {
    return denied("caller token attestation required for privileged method");
  }
  auto path = lookup(identity->ProcessID);
  if (!path) {
    LogSecurityEvent("caller_path_query_failed",
                     {{"pid", identity->ProcessID}, {"error", path.error().text()}});
    return denied("caller path attestation failed");
  }
  if (match(*path, allowlist)) return std::nullopt;
  // The log gets the shortened path, while the match above needs the full one.
  LogSecurityEvent("caller_path_allowlist_miss", {{"pid", identity->ProcessID},
                                                  {"image_path", redactPath(*path)},
                                                  {"method", std::string(name)}});
  return denied("caller executable is not allowlisted");
}

Result<std::string> GetProcessImagePath(platform::SessionApi& sessions, std::uint32_t pid) {
  auto path = sessions.processImagePath(pid);
  if (!path) return fail(path.error());
  return normalizePath(*path);
}

// ---- identity -----------------------------------------------------------------------------

Result<CallerIdentity> withCallerImpersonation(const std::function<qm::Status()>& impersonate,
                                               const std::function<Result<CallerIdentity>()>& query,
                                               const std::function<qm::Status()>& revert) {
  // The impersonated token belongs to one thread; a thread of its own keeps
  // it away from every other task, and it ends with this call.
  std::promise<Result<CallerIdentity>> result;
  auto future = result.get_future();
  std::thread worker;
  try {
    // The lambda captures the locals and parameters by reference, which holds because the join
    // below comes before this function returns.
    worker = std::thread([&] {
      if (auto s = impersonate(); !s) {
        // Without a successful impersonation there is nothing to query or revert, so both are
        // skipped.
        result.set_value(fail(s.error()));
        return;
      }
      Result<CallerIdentity> identity = query();
      // Revert runs even when the query failed, and its own failure discards an identity that was
      // read successfully.
      if (auto s = revert(); !s) {
        result.set_value(
            fail(wrapf(s.error(), "revert named pipe impersonation: {}", s.error().text())));
        return;
      }
      result.set_value(std::move(identity));
    });
  } catch (const std::system_error& e) {
    // Out of threads: the caller cannot be verified, which refuses it.
    return fail(fmt::format("impersonate named pipe client: {}", e.what()));
  }
  worker.join();
  return future.get();
}

Result<CallerIdentity> ExtractCallerIdentity(platform::PipeConn& conn,
                                             platform::SessionApi& sessions) {
  if (conn.handle() < 0) return fail("connection does not expose a Windows handle");
  auto peer = conn.peerCredentials();
  if (!peer) {
    return fail(wrapf(peer.error(), "get named pipe client process id: {}", peer.error().text()));
  }
  // Taken from the process id, independently of the token, so that the query below can compare the
  // two sessions and refuse a mismatch.
  auto processSession = sessions.processSessionId(peer->pid);
  if (!processSession) {
    return fail(wrapf(processSession.error(), "process id to session id: {}",
                      processSession.error().text()));
  }
  auto impersonate = [&]() -> qm::Status {
    // The peer's credentials stand for its token; a connection that lost
    // its handle can no longer be impersonated.
    if (conn.handle() < 0) {
      qm::Error e = platform::sessionError(platform::sessionerr::kBadImpersonationLevel);
      return fail(wrapf(e, "impersonate named pipe client: {}", e.text()));
    }
    return {};
  };
  auto query = [&]() -> Result<CallerIdentity> {
    auto token = sessions.callerToken(peer->pid, peer->uid, peer->gid);
    if (!token) {
      return fail(wrapf(token.error(), "open impersonated thread token: {}", token.error().text()));
    }
    if (token->userSid.empty()) return fail("token user SID is missing");
    if (token->sessionId != *processSession) {
      return fail(errorf("token session {} does not match process session {}", token->sessionId,
                         *processSession));
    }
    CallerIdentity id;
    id.UserSID = token->userSid;
    id.SessionID = token->sessionId;
    id.ProcessID = peer->pid;
    id.Interactive = token->interactive;
    id.Admin = token->admin;
    // Set only after the token was read, its SID found present and its session matched; both
    // authorisation checks refuse an identity without it.
    id.TokenAttested = true;
    return id;
  };
  // Nothing to undo, since the impersonate step above only tests the handle and leaves the
  // thread's own token unchanged.
  auto revert = [] { return qm::Status{}; };
  return withCallerImpersonation(impersonate, query, revert);
}

}  // namespace qm::host
