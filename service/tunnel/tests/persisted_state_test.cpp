// The state file: its exact form, every load outcome, sealing of runtime
// bundles and the one-time sealing of a plain bundle left by an older file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/base64/base64.hpp"
#include "common/clock/fake_clock.hpp"
#include "common/json/json.hpp"
#include "service/tunnel/tests/fakes.hpp"

namespace qm::tunnel {
namespace {

using testing::FakeProtector;
using testing::RecordingLogger;
using testing::ScriptedWriter;
using testing::TempDir;

// Drives JSONPolicyStore against real files in a temporary directory and checks both sides of it:
// the bytes Save leaves on disk and the state or error Load makes of them. Most tests build a new
// store for each step, so what Load returns can come only from the file. Protection is played by a
// fake, by the real machine-key protector or by none at all, which decides whether a bundle is
// written sealed, written plain or refused. One test goes through a coordinator's Connect to show
// that the state it saves can be loaded again.
constexpr std::string_view kBackendBundle =
    R"({"schema":"quellmark.runtime.v1","session_id":"rt-1"})";
constexpr std::string_view kPrivateBundle =
    R"({"schema":"quellmark.private-profile.v1","name":"home"})";

// Given to each store as its test for private bundles. It looks for the schema name anywhere in
// the text, so the two bundle constants above fall on different sides of it.
bool looksPrivate(std::string_view text) {
  return text.find("quellmark.private-profile.v1") != std::string_view::npos;
}

// Builds the path from QM_SOURCE_DIR, so the result does not depend on the directory the tests are
// started from.
std::string golden(const std::string& name) {
  return testing::readFile(std::string(QM_SOURCE_DIR) + "/service/tunnel/tests/testdata/" + name);
}

// Every value is fixed, the update time included, because one test compares the saved bytes with a
// golden file. A change here needs the same change in connected-state.db.
PersistedState connectedState() {
  PersistedState s;
  s.PauseCounts = {{"manual|example.com", 2}, {"captive_portal", 1}};
  s.LocalSiteRules = desktopruntime::localSiteRulesBlock{
      R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions",)"
      R"("rules":[{"action":"direct","domain":["example.com"]}]})",
      nullptr};
  s.DesiredState = "kill_switch_armed";
  s.RuntimeBundleJSON = std::string(kBackendBundle);
  s.KillSwitchEnabled = true;
  s.KillSwitchMode = "strict";
  s.UpdatedAtMs = 1735689600000;
  return s;
}

class StateFileTest : public ::testing::Test {
 protected:
  // Each call makes a separate store over the same path, writer and logger. The members are read
  // at the time of the call, so a test that replaces the logger must do so before it asks for the
  // store.
  std::unique_ptr<JSONPolicyStore> store(std::shared_ptr<DataProtector> protector,
                                         ReadProtectedFileFunc read = readProtectedFile) {
    auto s = std::make_unique<JSONPolicyStore>(path, std::move(read), writer, std::move(protector),
                                               logger);
    s->setPrivateProfileTest(looksPrivate);
    return s;
  }
  std::string fileBytes() const { return testing::readFile(path.string()); }
  // Goes round the scripted writer, so bytes planted here neither add to its write count nor meet
  // its scripted error. The assertion ends only this helper, not the test that called it.
  void writeState(std::string_view bytes) {
    ASSERT_TRUE(AtomicWriter().WriteFile(path, bytes, 0600));
  }

  TempDir dir;
  // Must stay below dir, since members are initialised in order of declaration and this one uses
  // it. The Quellmark folder does not exist at first, so the first write has to create it.
  std::filesystem::path path = dir.path() / "Quellmark" / "state.db";
  std::shared_ptr<ScriptedWriter> writer = std::make_shared<ScriptedWriter>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<FakeProtector> protector = std::make_shared<FakeProtector>();
  Context ctx = Context::background(std::make_shared<FakeClock>());
};

TEST_F(StateFileTest, ConnectedStateMatchesTheGoldenFileAndReadsBack) {
  auto s = store(protector);
  ASSERT_TRUE(s->Save(ctx, connectedState()));
  EXPECT_EQ(fileBytes(), golden("connected-state.db"));
  struct stat st {};
  // The file must be readable and writable by its owner alone, and the folder created for it must
  // be closed to others too; the load tests further down show that wider modes make the file
  // ignored.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The site rules come back as the file holds them: the same document,
  // indented with the rest.
  auto loaded = s->Load(ctx);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(loaded->LocalSiteRules);
  auto read = json::parse(loaded->LocalSiteRules->raw);
  auto sent = json::parse(connectedState().LocalSiteRules->raw);
  ASSERT_TRUE(read && sent);
  EXPECT_TRUE(json::equalAsWritten(read->root(), sent->root()));
  PersistedState want = connectedState();
  // The raw rules text differs from what was sent in its whitespace, so it is compared as parsed
  // JSON above and then copied into the expected state. The equality below thus covers all the
  // other fields.
  want.LocalSiteRules = loaded->LocalSiteRules;
  EXPECT_EQ(*loaded, want);
  EXPECT_EQ(writer->writes, 1);  // a sealed file is not written again on load
}

TEST_F(StateFileTest, AnIdleStateWritesOnlyTheAlwaysPresentMembers) {
  // Only the time is set. The empty bundle, mode, pause history and site rules must leave no trace
  // in the file, not even as empty members.
  PersistedState idle;
  idle.UpdatedAtMs = 5;
  ASSERT_TRUE(store(protector)->Save(ctx, idle));
  EXPECT_EQ(fileBytes(),
            "{\n  \"desired_state\": \"idle\",\n  \"kill_switch_enabled\": false,\n"
            "  \"updated_at_ms\": 5\n}");
}

TEST_F(StateFileTest, BundlesAreSealedByKind) {
  struct Case {
    const char* name;
    std::string_view bundle;
    bool withProtector;
    // A default Error lets Protect succeed. It is assigned to the shared protector in every row,
    // so a failure scripted for one row does not carry over into the next.
    Error protectError;
    std::string wantError;
    const char* wantMember;  // the one bundle member written
  };
  // The kinds differ when there is no protector: a backend bundle is then stored in the clear, but
  // a private one makes the save fail. If a protector is present and fails, neither kind falls
  // back to plain text.
  const Case cases[] = {
      {"backend, sealed", kBackendBundle, true, {}, "", "protected_runtime_bundle"},
      {"private, sealed", kPrivateBundle, true, {}, "", "protected_private_runtime"},
      {"backend, no protector", kBackendBundle, false, {}, "", "runtime_bundle_json"},
      {"private, no protector",
       kPrivateBundle,
       false,
       {},
       "private_profile_state_unavailable",
       nullptr},
      {"private, protect fails", kPrivateBundle, true, Error("DPAPI failed"),
       "private_profile_state_unavailable", nullptr},
      {"backend, protect fails", kBackendBundle, true, Error("DPAPI failed"),
       "runtime_bundle_state_unavailable", nullptr},
  };
  const char* members[] = {"runtime_bundle_json", "protected_private_runtime",
                           "protected_runtime_bundle"};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A marker that is not even JSON: if a refused save touched the file at all, the comparison
    // with "previous" below would fail.
    writeState("previous");
    protector->protectError = tc.protectError;
    PersistedState s = connectedState();
    s.RuntimeBundleJSON = std::string(tc.bundle);
    auto st = store(tc.withProtector ? protector : nullptr)->Save(ctx, s);
    if (!tc.wantError.empty()) {
      EXPECT_EQ(st.error().text(), tc.wantError);
      EXPECT_EQ(fileBytes(), "previous");
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    // Checks all three names, so a bundle written in its sealed form and also left in the clear
    // would fail, as would one sealed under the other kind's member.
    for (const char* m : members) {
      EXPECT_EQ(fileBytes().find(std::string("\"") + m + "\"") != std::string::npos,
                std::string(m) == tc.wantMember)
          << m;
    }
    // A new store with the same protector setting must give back the exact bundle text, whichever
    // member carried it.
    auto loaded = store(tc.withProtector ? protector : nullptr)->Load(ctx);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->RuntimeBundleJSON, tc.bundle);
  }
}

TEST_F(StateFileTest, AFailedWriteLeavesThePreviousFile) {
  writeState("previous");
  writer->failWith = Error("rename temp config: access denied");
  auto st = store(protector)->Save(ctx, connectedState());
  // The store has to pass on the writer's own error, not a new one with similar text; sameAs
  // checks that.
  EXPECT_TRUE(st.error().sameAs(writer->failWith));
  EXPECT_EQ(fileBytes(), "previous");
}

TEST_F(StateFileTest, LoadsThatStartIdle) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    PersistedState want;
  };
  // The one row that does not come back idle: its known members must survive while the unknown "x"
  // is dropped without an error.
  PersistedState connected;
  connected.DesiredState = "connected";
  connected.UpdatedAtMs = 7;
  const Case cases[] = {
      {"no file", std::nullopt, PersistedState{}},
      {"desired state absent", R"({"kill_switch_enabled":false})", PersistedState{}},
      {"desired state empty", R"({"desired_state":""})", PersistedState{}},
      {"unknown members ignored", R"({"desired_state":"connected","updated_at_ms":7,"x":[1]})",
       connected},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears what the previous row wrote. In the first row there is nothing to remove, which is no
    // error for this call.
    std::filesystem::remove(path);
    if (tc.file) writeState(*tc.file);
    auto loaded = store(protector)->Load(ctx);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, tc.want);
  }
}

TEST_F(StateFileTest, LoadFailures) {
  auto b64 = [](std::string_view bytes) {
    return base64::encode(bytes, base64::Variant::StdPadded);
  };
  // Seals with a separate FakeProtector, and the blob still opens with the fixture's one. The row
  // with a backend bundle in the private member relies on this: it must fail for its contents, not
  // because it cannot be opened.
  auto sealed = [&](std::string_view plain) { return b64(*FakeProtector().Protect(plain)); };
  struct Case {
    const char* name;
    std::string file;
    bool withProtector;
    // Matched as a prefix. A value ending in ": " stands for a parse failure, whose remaining text
    // comes from the JSON reader; the other values are complete codes.
    std::string want;
  };
  // A private blob that fails to open is "unavailable", while a file that contradicts itself, such
  // as two bundle forms side by side, is "invalid". A private blob loaded without a protector also
  // counts as "invalid", although saving one without a protector gives "unavailable".
  const Case cases[] = {
      {"not JSON", "{\"desired_state\":", true, "parse persisted state: "},
      {"wrong member type", R"({"kill_switch_enabled":"yes"})", true, "parse persisted state: "},
      {"both bundle forms",
       R"({"runtime_bundle_json":"{}","protected_private_runtime":")" + sealed(kPrivateBundle) +
           "\"}",
       true, "private_profile_state_invalid"},
      {"private blob without a protector",
       R"({"protected_private_runtime":")" + sealed(kPrivateBundle) + "\"}", false,
       "private_profile_state_invalid"},
      {"private blob that cannot be opened",
       R"({"protected_private_runtime":")" + b64("damaged") + "\"}", true,
       "private_profile_state_unavailable"},
      {"private blob holding a backend bundle",
       R"({"protected_private_runtime":")" + sealed(kBackendBundle) + "\"}", true,
       "private_profile_state_invalid"},
      {"sealed bundle beside a plain one",
       R"({"runtime_bundle_json":"{}","protected_runtime_bundle":")" + sealed(kBackendBundle) +
           "\"}",
       true, "runtime_bundle_state_invalid"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeState(tc.file);
    auto loaded = store(tc.withProtector ? protector : nullptr)->Load(ctx);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with(tc.want)) << loaded.error().text();
    // A parse error has to say more than its prefix and carry the underlying error as a cause, so
    // the log can show what was wrong with the file.
    if (tc.want.ends_with(": ")) {
      EXPECT_GT(loaded.error().text().size(), tc.want.size());
      EXPECT_FALSE(loaded.error().causes().empty());
    }
  }
}

// A sealed bundle that can no longer be opened (the machine key was lost,
// or the blob is damaged) costs the session, not the kill-switch setting
// and pause history stored in the clear beside it.
TEST_F(StateFileTest, ALostMachineKeyKeepsTheKillSwitchPreference) {
  const auto keyFile = dir.path() / "machine.key";
  PersistedState armed = connectedState();
  armed.LocalSiteRules.reset();
  ASSERT_TRUE(store(std::make_shared<MachineKeyDataProtector>(keyFile))->Save(ctx, armed));
  // Makes sure the bundle really went to disk sealed; with a plain bundle, removing the key would
  // prove nothing.
  ASSERT_NE(fileBytes().find("protected_runtime_bundle"), std::string::npos);
  std::filesystem::remove(keyFile);

  struct Case {
    const char* name;
    std::shared_ptr<DataProtector> protector;
  };
  // Both rows read a sealed backend bundle they cannot open: one has a protector on the same path
  // whose key file is gone, the other has no protector. A private blob in the same position makes
  // the load fail instead, as LoadFailures shows.
  const Case cases[] = {
      {"new machine key", std::make_shared<MachineKeyDataProtector>(keyFile)},
      {"no protector", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto loaded = store(tc.protector)->Load(ctx);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(loaded->KillSwitchEnabled);
    EXPECT_EQ(loaded->PauseCounts, armed.PauseCounts);
    // The saved state was "kill_switch_armed" with mode "strict". Both go with the bundle, and
    // only the enabled flag and the pause counts stay.
    EXPECT_EQ(loaded->DesiredState, "idle");
    EXPECT_EQ(loaded->RuntimeBundleJSON, "");
    EXPECT_EQ(loaded->KillSwitchMode, "");
    ASSERT_FALSE(logger->records().empty());
    EXPECT_EQ(logger->records().back().eventId, 1002);
  }
}

TEST_F(StateFileTest, AnUntrustedFileIsIgnoredWithAWarning) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  // Each row spoils one condition on a file that was just saved correctly, so the refusal can be
  // put down to that condition alone. The chown row needs the right to give files away, which
  // normally means running as root.
  const Case cases[] = {
      {"file open to others", [&] { ::chmod(path.c_str(), 0644); }},
      {"directory open to others", [&] { ::chmod(path.parent_path().c_str(), 0755); }},
      {"file owned by someone else", [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }},
      {"file is a link",
       [&] {
         // The file itself keeps its contents, owner and mode and only moves out of the folder, so
         // the link left at the path is the one thing wrong.
         std::filesystem::rename(path, dir.path() / "elsewhere.db");
         std::filesystem::create_symlink(dir.path() / "elsewhere.db", path);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Removes the whole folder, not just the file, because a row may have changed the folder's
    // mode; the next Save then creates it afresh.
    std::filesystem::remove_all(path.parent_path());
    std::filesystem::remove(dir.path() / "elsewhere.db");
    ASSERT_TRUE(store(protector)->Save(ctx, connectedState()));
    tc.spoil();
    // A new logger for each row lets the check below demand exactly one record. The store made on
    // the next line is the first to use it.
    logger = std::make_shared<RecordingLogger>();
    auto loaded = store(protector)->Load(ctx);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, PersistedState{});
    ASSERT_EQ(logger->records().size(), 1u);
    const testing::LogRecord r = logger->records()[0];
    EXPECT_EQ(r.component, "service");
    EXPECT_EQ(r.level, LogLevel::Warn);
    EXPECT_EQ(r.eventId, 1002);
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0].name, "state_store");
    EXPECT_EQ(std::get<std::string>(r.fields[0].value), "untrusted state ignored");
    // What was dropped, and why, is named.
    EXPECT_EQ(r.fields[1].name, "error");
    EXPECT_TRUE(
        std::get<std::string>(r.fields[1].value).starts_with("protected path is not trusted"))
        << std::get<std::string>(r.fields[1].value);
    // symlink_status looks at the entry itself and does not follow a link. Ignoring a file must
    // not delete it, and for the last row that means the link is still there.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  }
}

TEST_F(StateFileTest, OtherReadErrorsAreReturned) {
  const Error readError("open state.db: input/output error");
  // The reader passed in takes the place of readProtectedFile, so no file is needed. Unlike a
  // failed trust check, an ordinary read error must not turn into an idle state, since that would
  // hide a stored session.
  auto loaded = store(protector, [&](const std::filesystem::path&) -> Result<std::string> {
                  return fail(readError);
                })->Load(ctx);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().sameAs(readError));
}

// A file written in the clear is sealed on its first load with the real
// machine-scope protector; no key material is left in the file's bytes.
TEST_F(StateFileTest, APlainBundleIsSealedOnceOnLoad) {
  struct Case {
    const char* fixture;
    std::vector<std::string> secrets;
  };
  // Lists the strings that must vanish from the file. An empty list means the value is taken from
  // the parsed fixture below, in this case the Xray UUID.
  const Case cases[] = {
      {"amneziawg",
       {"skD9ltLnt7Simv5FkILxC5SqHqOoo8xIRa+DDdzsTvw=",
        "mMRJf4Fmyme0XLr5ANAzXHeaOGOIlmRj7lYc5NnPRVc="}},
      {"xray-legacy", {}},
  };
  // Shared by both rows and by both loads of each, so a bundle sealed by the first load can be
  // opened by the second.
  auto machine = std::make_shared<MachineKeyDataProtector>(dir.path() / "machine.key");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.fixture);
    const std::string bundle = testing::fixtureBundle(tc.fixture);
    std::vector<std::string> secrets = tc.secrets;
    if (secrets.empty()) {
      auto env = desktopruntime::parseRuntimeBundle(bundle);
      ASSERT_TRUE(env && env->Xray);
      secrets.push_back(env->Xray->UUID);
    }
    PersistedState plain = connectedState();
    // Without site rules, whose whitespace changes on the way through the file, the loaded state
    // can be compared with this one as a whole.
    plain.LocalSiteRules.reset();
    plain.RuntimeBundleJSON = bundle;
    ASSERT_TRUE(store(nullptr)->Save(ctx, plain));  // as an older build wrote it
    // The secret has to be visible before the load, otherwise not finding it afterwards would say
    // nothing about sealing.
    ASSERT_NE(fileBytes().find(secrets[0]), std::string::npos);

    auto loaded = store(machine)->Load(ctx);
    ASSERT_TRUE(loaded) << loaded.error().text();
    // The caller sees the plain bundle as if nothing had happened; sealing changes only the file.
    EXPECT_EQ(*loaded, plain);
    const std::string bytes = fileBytes();
    EXPECT_EQ(bytes.find("runtime_bundle_json"), std::string::npos);
    EXPECT_NE(bytes.find("protected_runtime_bundle"), std::string::npos);
    for (const std::string& secret : secrets) EXPECT_EQ(bytes.find(secret), std::string::npos);

    auto again = store(machine)->Load(ctx);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, plain);
    EXPECT_EQ(fileBytes(), bytes);  // sealed once, not on every load
  }
}

// Site rules the pipe accepted are kept even where a general-purpose JSON
// reader would refuse them, so the connect they came with can be resumed.
TEST_F(StateFileTest, SiteRulesThatAStricterReaderRefusesAreStoredAndReadBack) {
  // The first holds an escaped surrogate without its partner, the second a number beyond the range
  // of a double. A reader that converts strings to Unicode or numbers to doubles may reject either
  // one.
  const std::string rulesWith[] = {
      R"({"contract":"quellmark.local-site-rules.v1","note":"\ud800","rules":[]})",
      R"({"contract":"quellmark.local-site-rules.v1","weight":1e400,"rules":[]})",
  };
  for (const std::string& raw : rulesWith) {
    SCOPED_TRACE(raw);
    std::shared_ptr<JSONPolicyStore> states = store(protector);
    RuntimeReadiness ready;
    ready.XrayAvailable = true;
    auto c = NewCoordinator(states, {true, false, true}, nullptr, ready);
    c->setClock(std::make_shared<FakeClock>());
    // The mapper and the hooks below succeed without doing any work, so Connect reaches its
    // connected phase with no engine, and what is left to test is the state it saves.
    c->setRuntimeConfigMapper([](const desktopruntime::runtimeBundleEnvelope& env, TimePoint) {
      desktopruntime::RuntimeConfig cfg;
      cfg.Protocol = env.Protocol;
      cfg.SessionID = env.SessionID;
      return Result<desktopruntime::RuntimeConfig>(cfg);
    });
    CoordinatorHooks hooks;
    hooks.connectAttempt = [](const Context&, desktopruntime::runtimeBundleEnvelope&, bool) {
      return Status();
    };
    hooks.connectedProof = [](const Context&, desktopruntime::runtimeBundleEnvelope&) {
      return Status();
    };
    c->installHooks(hooks);
    auto [snap, err] = c->Connect(ctx, testing::fixtureBundle("xray-legacy"),
                                  desktopruntime::localSiteRulesBlock{raw, nullptr});
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(snap.Phase, TunnelPhase::connected);

    // Read through another store, so the rules must come from the file and not from anything the
    // coordinator's store still holds.
    auto loaded = store(protector)->Load(ctx);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->DesiredState, "connected");
    ASSERT_TRUE(loaded->LocalSiteRules);
    auto read = json::parse(loaded->LocalSiteRules->raw);
    auto sent = json::parse(raw);
    ASSERT_TRUE(read && sent);
    EXPECT_TRUE(json::equalAsWritten(read->root(), sent->root()));
    const std::string bytes = fileBytes();
    // Each row carries one of the two spellings. Finding it unchanged shows that the rules were
    // not converted to a string or number value and written out anew.
    EXPECT_TRUE(bytes.find("\\ud800") != std::string::npos ||
                bytes.find("1e400") != std::string::npos);
    EXPECT_TRUE(json::valid(bytes));
  }
}

TEST(StateFilePath, FollowsProgramDataOrTheMachineDataFolder) {
  const char* old = std::getenv("PROGRAMDATA");
  // Copied at once, because the setenv calls below may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("PROGRAMDATA", "/srv/programdata", 1);
  EXPECT_EQ(defaultStateFilePath(), "/srv/programdata/Quellmark/state.db");
  ::setenv("PROGRAMDATA", "", 1);
  // A variable that is set but empty counts as not set; otherwise the path would begin at the root
  // folder.
  EXPECT_EQ(defaultStateFilePath(), "/var/lib/Quellmark/state.db");
  // Puts the environment back for the tests that run after this one, including the case where the
  // variable did not exist, which differs from an empty one.
  if (old) {
    ::setenv("PROGRAMDATA", saved.c_str(), 1);
  } else {
    ::unsetenv("PROGRAMDATA");
  }
}

}  // namespace
}  // namespace qm::tunnel

namespace qm::tunnel {
namespace {

// Site rules as a handoff may carry them: each is saved, read back as the
// same document, and saved again to the same bytes, so a restart can
// resume the connect they came with.
TEST_F(StateFileTest, OddSiteRulesSurviveSaveLoadAndSaveAgain) {
  // Nested as deep as a handoff member may be: the handoff object is one
  // level, like the state file's own.
  std::string deep = R"({"contract":"quellmark.local-site-rules.v1","rules":[],"x":)";
  // 997 arrays inside the rules object make 998 levels, and the object around them makes 999. The
  // parse below confirms that the reader takes this depth before the store is tried with it.
  for (int i = 0; i < 997; ++i) deep += '[';
  for (int i = 0; i < 997; ++i) deep += ']';
  deep += '}';
  ASSERT_TRUE(json::parse("{\"h\":" + deep + "}"));
  // Covers a repeated member, numbers too small and too large for a double, lone surrogates with
  // an escaped NUL, bytes that are not UTF-8, and documents that are not rules objects at all. The
  // store must carry each one without judging it.
  const std::string cases[] = {
      R"({"contract":"quellmark.local-site-rules.v1","rules":[],"rules":[]})",
      R"({"contract":"quellmark.local-site-rules.v1","rules":[],"n":-0.0e-400,"m":1E+400})",
      R"({"contract":"quellmark.local-site-rules.v1","rules":[],"s":"\udc00\ud800\u0000"})",
      "{\"contract\":\"quellmark.local-site-rules.v1\",\"rules\":[],\"b\":\"\xff\xfe\"}",
      R"({"contract":"quellmark.local-site-rules.v1","rules":[],"local_site_rules":"local site rules follow"})",
      R"("local site rules follow")",
      R"([])",
      R"({})",
      deep,
  };
  for (const std::string& raw : cases) {
    // Cuts the trace text short, since the nested case runs to about two thousand characters.
    SCOPED_TRACE(raw.substr(0, 120));
    PersistedState state = connectedState();
    state.LocalSiteRules = desktopruntime::localSiteRulesBlock{raw, nullptr};
    auto s = store(protector);
    ASSERT_TRUE(s->Save(ctx, state));
    const std::string first = fileBytes();
    auto loaded = store(protector)->Load(ctx);
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(loaded->LocalSiteRules);
    auto read = json::parse(loaded->LocalSiteRules->raw);
    auto sent = json::parse(raw);
    ASSERT_TRUE(read && sent);
    EXPECT_TRUE(json::equalAsWritten(read->root(), sent->root()));
    EXPECT_EQ(loaded->DesiredState, state.DesiredState);
    EXPECT_EQ(loaded->RuntimeBundleJSON, state.RuntimeBundleJSON);
    // Saves what was loaded, whose rules are already indented by the first save. Equal bytes show
    // that the indentation does not grow with each round and that Save leaves the stored update
    // time alone.
    ASSERT_TRUE(store(protector)->Save(ctx, *loaded));
    EXPECT_EQ(fileBytes(), first);
  }
}

}  // namespace
}  // namespace qm::tunnel
