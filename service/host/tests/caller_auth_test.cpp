/*
 * Exercises the gate that an IPC request passes before it is served. A method name maps to a
 * scope, the scope and the caller's identity give an allow or a refusal, and privileged methods
 * also need the caller's executable to be on a path list. The path helpers and glob matcher below
 * feed that list check. The last tests cover where the identity comes from: impersonation of the
 * pipe client, and a token whose session must agree with the process. Scripted session and
 * connection objects replace the operating system, and refusals are compared by their exact text.
 */
#include "service/host/caller_auth.hpp"

#include <gtest/gtest.h>

#include "service/host/logging.hpp"

namespace qm::host {
namespace {

// Builds an attested identity; the last field is TokenAttested. Process id 4242 is fixed because
// the security event lines expected further down contain it.
CallerIdentity caller(std::uint32_t session, bool interactive, bool admin) {
  return CallerIdentity{"S-1-22-1-1000", session, 4242, interactive, admin, true};
}

// Scope, mutation and attestation are separate answers about one name, so each row pins all three.
// Attestation is not the same as mutation: "diagnostics.getFull" changes nothing yet needs it.
// Within one family the scope can differ, as "auth.getStatus" only reads state while "auth.logout"
// needs the auth scope.
TEST(MethodScope, TableOrderDecidesOverlappingPrefixes) {
  struct Case {
    std::string_view name;
    // No value means the name is unknown. Matching is case-sensitive, so "Connection.connect" has
    // no scope, and a bare "state" without a method part has none either; both flags are then
    // false.
    std::optional<std::string_view> scope;
    bool mutating;
    bool attested;
  };
  const Case cases[] = {
      {"rpc.ping", scopes::ReadState, false, false},
      {"state.get", scopes::ReadState, false, false},
      {"state.getSnapshot", scopes::ReadState, false, false},
      {"diagnostics.getUserSummary", scopes::ReadUserDiag, false, true},
      {"diagnostics.getFull", scopes::ReadDiag, false, true},
      {"connection.connect", scopes::OperateConn, true, true},
      {"settings.setKillSwitchMode", scopes::OperateSettings, true, true},
      {"auth.getStatus", scopes::ReadState, false, false},
      {"auth.logout", scopes::OperateAuth, true, true},
      {"events.subscribe", scopes::ReadState, false, false},
      {"rpc.cancelOperation", scopes::OperateConn, true, true},
      {"updater.check", scopes::OperateUpdater, true, true},
      {"service.requestRepair", scopes::AdminMaintenance, true, true},
      {"Connection.connect", std::nullopt, false, false},
      {"state", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(methodScope(c.name), c.scope) << c.name;
    EXPECT_EQ(isMutatingMethod(c.name), c.mutating) << c.name;
    EXPECT_EQ(requiresCallerAttestation(c.name), c.attested) << c.name;
  }
}

// Each refusal row is built to fail at one particular check, so the exact text shows which check
// decided. An administrator passes without being interactive, while a caller that is neither is
// refused as not an interactive user.
TEST(CheckAuthorization, SessionGroupAndScopeDecide) {
  Authorizer console;
  console.ActiveSessionID = [] { return Result<std::uint32_t>(1u); };
  Authorizer nobody;
  // A failed session lookup has to end in a refusal; it must not count as a match with the
  // caller's session.
  nobody.ActiveSessionID = [] { return Result<std::uint32_t>(fail(noActiveConsoleSession())); };
  // Interactive, administrator and in session 1, so the missing attestation is the one thing that
  // can refuse this identity.
  CallerIdentity unattested = caller(1, true, true);
  unattested.TokenAttested = false;
  const CallerIdentity user = caller(1, true, false), admin = caller(1, false, true),
                       other = caller(2, true, true), service = caller(1, false, false);

  struct Case {
    const Authorizer* authz;
    const CallerIdentity* id;
    std::string_view name;
    std::string refusal;  // empty: allowed
  };
  // Console session 1 is active in the "console" rows. The caller "other" holds every right but
  // sits in session 2, so rights do not make up for the wrong session. The plain user may operate
  // connections but gets neither full diagnostics nor maintenance.
  const Case cases[] = {
      {&console, &user, "nope", "unknown IPC method"},
      {&console, nullptr, "state.getSnapshot", "caller identity is required"},
      {&console, &unattested, "state.getSnapshot", "caller token attestation is required"},
      {&nobody, &admin, "state.getSnapshot", "active console session is unavailable"},
      {&console, &other, "state.getSnapshot", "caller is outside the active console session"},
      {&console, &admin, "service.requestRepair", ""},
      {&console, &user, "service.requestRepair", "caller is not authorized for method scope"},
      {&console, &user, "connection.connect", ""},
      {&console, &user, "diagnostics.getFull", "caller is not authorized for method scope"},
      {&console, &service, "state.getSnapshot", "caller is not an interactive user"},
  };
  for (const auto& c : cases) {
    // The result is a refusal, not a success flag: an empty value means the call is allowed.
    auto d = c.authz->CheckAuthorization(c.id, c.name);
    if (c.refusal.empty()) {
      EXPECT_FALSE(d) << c.name << ": " << d->text();
    } else {
      ASSERT_TRUE(d) << c.name;
      EXPECT_EQ(d->text(), "permission_denied: " + c.refusal);
    }
  }
}

// Normalising gives lower case and forward slashes, and adds a final slash to a path whose last
// part has no extension, so "C:/Src" can serve as a folder prefix. Redaction keeps the drive and
// file name and replaces each folder between them with "***"; it changes slashes but not letter
// case.
TEST(Paths, NormaliseAndRedact) {
  EXPECT_EQ(normalizePath(R"(C:\Program Files\Quellmark\Client.EXE)"),
            "c:/program files/quellmark/client.exe");
  EXPECT_EQ(normalizePath("C:/Src"), "c:/src/");
  EXPECT_EQ(normalizePath("C:/ÄBC"), "c:/äbc/") << "letter case folds beyond ASCII";
  EXPECT_EQ(redactPath(R"(C:\a\b\c.exe)"), "C:/***/***/c.exe");
  EXPECT_EQ(redactPath(R"(C:\c.exe)"), "C:/c.exe");
  EXPECT_EQ(redactPath("c.exe"), "c.exe");
}

TEST(Glob, MatchesLikeAPathPattern) {
  struct Case {
    std::string_view pattern, path;
    std::optional<bool> match;  // none: malformed
  };
  // The malformed rows must give an error, not "no match". The last one shows that the whole
  // pattern is validated: "zz" already differs from the path, yet the open bracket behind it is
  // still reported.
  const Case cases[] = {
      {"c:/apps/*", "c:/apps/a.exe", true},
      {"c:/apps/*", "c:/apps/sub/a.exe", false},
      {"c:/a?c/x", "c:/abc/x", true},
      {"c:/a?c/x", "c:/a/c/x", false},
      {"c:/[a-c]x", "c:/bx", true},
      {"c:/[^a-c]x", "c:/bx", false},
      {"c:/[^a-c]x", "c:/dx", true},
      {"c:/\\*x", "c:/*x", true},
      {"c:/v_*__id/*", "c:/v_1.2_x64__id/app.exe", true},
      {"c:/v_*__id/*", "c:/v_1.2_x64__idx/app.exe", false},
      {"c:/[a-", "c:/a", std::nullopt},
      {"c:/[]a]", "c:/a", std::nullopt},
      {"c:/x\\", "c:/x", std::nullopt},
      {"c:/zz/*/[", "c:/a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = matchPathGlob(c.pattern, c.path);
    if (!c.match) {
      EXPECT_FALSE(m) << c.pattern;
    } else {
      ASSERT_TRUE(m) << c.pattern << ": " << m.error().text();
      EXPECT_EQ(*m, *c.match) << c.pattern << " ~ " << c.path;
    }
  }
}

// One list mixes the kinds of entry: a folder, an exact file in mixed case, a glob, a malformed
// glob and a folder without a final slash. The malformed entry matches nothing but does not end
// the search, since "c:/src" after it still admits "c:/src/tool.exe". Prefixes end at a folder
// boundary, so "c:/srcx" stays outside.
TEST(IsAllowedCaller, FolderPrefixesExactFilesAndGlobs) {
  const std::vector<std::string> list = {"c:/program files/quellmark/", "C:/Tools/One.exe",
                                         "c:/apps.d/*", "c:/[bad/*", "c:/src"};
  struct Case {
    std::string_view path;
    bool allowed;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Quellmark\bin\Client.exe)", true},
      {R"(C:\Program Files\QuellmarkX\a.exe)", false},
      {"c:/tools/one.exe", true},
      {"c:/tools/one.exe.bak", false},
      {"c:/apps.d/a.exe", true},
      {"c:/apps.d/sub/a.exe", false},
      {"c:/src/tool.exe", true},
      {"c:/srcx/tool.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowedCaller(c.path, list), c.allowed) << c.path;
}

TEST(ExecutableCheck, ReadScopesPassAndFailuresAreRefusedWithEvents) {
  auto events = std::make_shared<BufferWriter>();
  // Security lines go to a process-wide output, so it is pointed at a buffer to read the events
  // back.
  SetSecurityOutput(events);
  const CallerIdentity id = caller(1, true, false);
  ImagePathLookup broken = [](std::uint32_t) { return Result<std::string>(fail("gone")); };
  ImagePathLookup outside = [](std::uint32_t) {
    return Result<std::string>(std::string("c:/users/me/tools/client.exe"));
  };
  const std::vector<std::string> list = {"c:/program files/quellmark/"};

  // The lookup is broken here, yet the call passes: "state.getSnapshot" needs no attestation.
  EXPECT_FALSE(checkCallerAttestationWithPathLookup(&id, "state.getSnapshot", list, broken,
                                                    IsAllowedCaller));
  auto failed = checkCallerAttestationWithPathLookup(&id, "connection.connect", list, broken,
                                                     IsAllowedCaller);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "permission_denied: caller path attestation failed");
  auto miss = checkCallerAttestationWithPathLookup(&id, "connection.connect", list, outside,
                                                   IsAllowedCaller);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->Message, "caller executable is not allowlisted");
  auto none =
      checkCallerAttestationWithPathLookup(nullptr, "auth.logout", list, outside, IsAllowedCaller);
  EXPECT_EQ(none->Message, "caller identity required for privileged method");

  // The client receives only a general refusal; the cause "gone" appears in the event alone. The
  // logged image path is redacted, its three folders each becoming "***".
  std::string log = events->contents();
  EXPECT_NE(log.find("caller_path_query_failed map[error:gone pid:4242]"), std::string::npos)
      << log;
  EXPECT_NE(log.find("caller_path_allowlist_miss map[image_path:c:/***/***/***/client.exe "
                     "method:connection.connect pid:4242]"),
            std::string::npos)
      << log;
  // Replaces the buffer so that later tests do not write into the one examined here.
  SetSecurityOutput(std::make_shared<BufferWriter>());
}

// Order matters: impersonate, query, revert. If the first step fails there is nothing to undo; if
// the last fails, an identity that was read successfully is still withheld.
TEST(Impersonation, ImpersonateFailureIsReturnedAndAFailedRevertDiscardsTheResult) {
  int reverts = 0;
  auto ok = [] { return qm::Status{}; };
  auto query = [] { return Result<CallerIdentity>(CallerIdentity{"S-1-5-18", 1, 2, 1, 1, 1}); };
  auto r = withCallerImpersonation(
      [] { return qm::Status(fail("impersonate named pipe client: x")); }, query,
      [&] {
        ++reverts;
        return qm::Status{};
      });
  EXPECT_EQ(r.error().text(), "impersonate named pipe client: x");
  EXPECT_EQ(reverts, 0) << "nothing is reverted after a failed impersonation";

  auto bad = withCallerImpersonation(ok, query, [] { return qm::Status(fail("denied")); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "revert named pipe impersonation: denied");
  EXPECT_EQ(withCallerImpersonation(ok, query, ok)->UserSID, "S-1-5-18");
}

// Answers from a script instead of this machine.
class ScriptedSessions final : public platform::SessionApi {
 public:
  std::uint32_t console = 1;
  // Compared with the session in the token below; setting it to 2 produces the mismatch.
  std::uint32_t processSession = 1;
  platform::CallerToken token{"S-1-22-1-1000", 1, true, false};
  std::uint32_t activeConsoleSessionId() override { return console; }
  Result<std::string> sessionUserSid(std::uint32_t) override { return std::string("S-1-22-1-1"); }
  Result<std::uint32_t> processSessionId(std::uint32_t) override { return processSession; }
  Result<platform::CallerToken> callerToken(std::uint32_t, std::uint32_t, std::uint32_t) override {
    return token;
  }
  Result<std::string> processImagePath(std::uint32_t) override {
    return std::string(R"(C:\Program Files\Quellmark\Client.exe)");
  }
};

class FakeConn final : public platform::PipeConn {
 public:
  Result<std::size_t> read(std::span<char>) override { return fail(platform::pipeEOF()); }
  qm::Status write(std::string_view) override { return {}; }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  Result<platform::PeerCredentials> peerCredentials() const override {
    return platform::PeerCredentials{77, 1000, 1000};
  }
  int handle() const override { return handle_; }
  std::string remoteAddress() const override { return ""; }
  // Minus one is the value that ExtractCallerIdentity must refuse as having no handle.
  void close() override { handle_ = -1; }

 private:
  int handle_ = 5;
};

TEST(ExtractCallerIdentity, ReadsTheTokenAndChecksItsSession) {
  ScriptedSessions sessions;
  FakeConn conn;
  auto id = ExtractCallerIdentity(conn, sessions);
  ASSERT_TRUE(id) << id.error().text();
  // The process id 77 comes from the connection's peer credentials, the other values from the
  // token.
  EXPECT_EQ(*id, (CallerIdentity{"S-1-22-1-1000", 1, 77, true, false, true}));

  sessions.processSession = 2;
  EXPECT_EQ(ExtractCallerIdentity(conn, sessions).error().text(),
            "token session 1 does not match process session 2");
  // The process session is still 2 at this point, so getting the handle error shows that the
  // handle is checked before the sessions are compared.
  conn.close();
  EXPECT_EQ(ExtractCallerIdentity(conn, sessions).error().text(),
            "connection does not expose a Windows handle");
  // The session object returns the path in Windows spelling; the result is already normalised,
  // ready for the list check.
  EXPECT_EQ(GetProcessImagePath(sessions, 1).value(), "c:/program files/quellmark/client.exe");
}

}  // namespace
}  // namespace qm::host
