/*
 * Tests a simulated Windows Filtering Platform engine whose state lives in a store file under a
 * root folder, so sessions, control objects and processes given the same root work on the same
 * objects. Session tests add a provider, then a sublayer that names it, and only then filters that
 * name both; removal has to run the other way. Other tests run part of the work in a second
 * process, simulate a reboot, hold the engine lock, inject failures or alter the store on disk.
 * The SecondProcessRoot tests cover the helper that starts that second process.
 */
#include "service/platform/filter_engine.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "service/platform/sim_store.hpp"
#include "service/platform/system_error.hpp"
#include "service/platform/tests/child_test.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::platform {
namespace {

// Sets (or, for null, removes) one variable for a scope and restores it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied before the change below, because setenv and unsetenv may invalidate the pointer
    // getenv returned.
    if (old != nullptr) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    // An empty optional means the variable was unset, so it is removed again; one that was set to
    // empty text gets its empty text back.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly after something else had changed it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals and
  // constants.
  const char* name_;
  std::optional<std::string> old_;
};

// Fixed, unlike the filter keys, so that every session and the second process name the same
// provider and sublayer. The two keys differ only in their last byte.
const Guid kProvider{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const Guid kSublayer{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// A failed open is recorded as a non-fatal failure and gives null, so the calling test keeps
// running; a caller that must stop there asserts the pointer itself.
std::unique_ptr<FilterEngineSession> open(FilterEngine& engine, bool dynamic = false) {
  // The last field bounds the wait for the engine lock, here five seconds.
  FilterEngineSessionOptions o{"test", "test", dynamic, std::chrono::milliseconds(5000)};
  auto s = engine.Open(o);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

// Takes a fresh key on each call, so two filters never collide by accident. It names kProvider and
// kSublayer but does not add them, and it does not mark the filter persistent, which the reboot
// test relies on.
WfpFilter filter(std::string name, Guid layer = wfp::kLayerAleAuthConnectV4) {
  WfpFilter f;
  f.key = *newGuid();
  f.name = std::move(name);
  f.providerKey = kProvider;
  f.layerKey = layer;
  f.sublayerKey = kSublayer;
  f.weight = 100;
  return f;
}

// The provider goes first because the sublayer carries its key. An ASSERT that fails here leaves
// only this helper, not the calling test. The weight 0xFFFF is the 65535 that the store damage
// test looks for in the file's text.
void addOwnedObjects(FilterEngineSession& s) {
  ASSERT_TRUE(s.AddProvider({kProvider, "p", "p", wfp::kFlagPersistent}));
  ASSERT_TRUE(s.AddSublayer({kSublayer, "s", "s", wfp::kFlagPersistent, kProvider, 0xFFFF}));
}

// An error that carries no system code becomes 0, so a comparison with an expected code fails
// cleanly instead of reading an empty optional.
std::uint32_t code(const Error& e) {
  return systemErrorCode(e).value_or(0);
}

TEST(Guid, ParsesAndPrintsTheRegistryFormAndReadsWindowsByteOrder) {
  auto g = Guid::parse("{c38d57d1-05a7-4c33-904f-7fbceee60e82}");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, wfp::kLayerAleAuthConnectV4);
  // Parsing takes lower-case digits, while printing gives upper case.
  EXPECT_EQ(g->toString(), "{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}");
  for (const char* bad :
       {"", "C38D57D1-05A7-4C33-904F-7FBCEEE60E82", "{C38D57D1-05A7-4C33-904F-7FBCEEE60E8G}"}) {
    EXPECT_FALSE(Guid::parse(bad)) << bad;
  }
  // The first three fields are stored little-endian, so 01 02 03 04 reads as 04030201 and 05 06 as
  // 0605; the last eight bytes keep their order.
  std::string bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  EXPECT_EQ(Guid::fromBytes(bytes).toString(), "{04030201-0605-0807-090A-0B0C0D0E0F10}");
  auto n = newGuid();
  ASSERT_TRUE(n);
  // A random GUID carries version 4 in the top four bits of data3 and the variant, binary 10, in
  // the top two bits of data4[0].
  EXPECT_EQ(n->data3 >> 12, 4);
  EXPECT_EQ(n->data4[0] & 0xC0, 0x80);
}

TEST(SimulatedFilterEngine, ChecksInputAsTheEngineDoes) {
  testing::TempDir dir;
  auto engine = makeSimulatedFilterEngine(dir.path());
  auto s = open(*engine);
  ASSERT_TRUE(s);
  // Neither the provider nor the sublayer exists yet, and the sublayer is the one reported. The
  // unknown provider case below therefore needs the sublayer in place to get as far as the
  // provider error.
  EXPECT_EQ(code(s->AddFilter(filter("no provider yet")).error()), fwperr::kSublayerNotFound);
  addOwnedObjects(*s);
  EXPECT_EQ(code(s->AddProvider({kProvider, "p", "p", 0}).error()), fwperr::kAlreadyExists);

  WfpCondition appId{wfp::kConditionAleAppId, WfpMatch::Equal, {WfpDataType::ByteBlob, 0, 0, "x"}};
  WfpCondition port{wfp::kConditionIpRemotePort, WfpMatch::Equal, {WfpDataType::Uint16, 53, 0, ""}};
  struct Case {
    std::string name;
    WfpFilter f;
    std::uint32_t want;
  };
  // Each case starts from what `filter` builds and spoils one thing, so the code that comes back
  // can be tied to a single rule.
  std::vector<Case> cases;
  {
    auto f = filter("unknown provider");
    f.providerKey = Guid{1, 1, 1, {}};
    cases.push_back({f.name, f, fwperr::kProviderNotFound});
  }
  {
    auto f = filter("unknown layer", Guid{2, 2, 2, {}});
    cases.push_back({f.name, f, fwperr::kLayerNotFound});
  }
  {
    // Both conditions are accepted at the connect layer by `ok` further down; at the packet layers
    // the same fields are unknown.
    auto f = filter("app id at the packet layer", wfp::kLayerOutboundIppacketV4);
    f.conditions = {appId};
    cases.push_back({f.name, f, fwperr::kConditionNotFound});
  }
  {
    auto f = filter("port at the packet layer", wfp::kLayerOutboundIppacketV6);
    f.conditions = {port};
    cases.push_back({f.name, f, fwperr::kConditionNotFound});
  }
  {
    // The address field is known at this layer, but a 16-byte value does not fit it, so the error
    // is about the type and not about the condition.
    auto f = filter("v6 address at a v4 layer");
    f.conditions = {{wfp::kConditionIpRemoteAddress,
                     WfpMatch::Equal,
                     {WfpDataType::ByteArray16, 0, 0, std::string(16, '\0')}}};
    cases.push_back({f.name, f, fwperr::kTypeMismatch});
  }
  {
    // 0xFF00FF00 has one-bits again after a run of zeros, so it is no prefix length; a contiguous
    // mask such as 0xFFFF0000 would be /16.
    auto f = filter("broken mask");
    f.conditions = {{wfp::kConditionIpRemoteAddress,
                     WfpMatch::Equal,
                     {WfpDataType::V4AddrMask, 0x0A000000, 0xFF00FF00, ""}}};
    cases.push_back({f.name, f, fwperr::kInvalidNetMask});
  }
  {
    // Field and value are those of the valid `appId`; only the way of matching differs.
    auto f = filter("flags test on a blob");
    f.conditions = {{appId.field, WfpMatch::FlagsAnySet, appId.value}};
    cases.push_back({f.name, f, fwperr::kMatchTypeMismatch});
  }
  {
    auto f = filter("");
    cases.push_back({"no display name", f, fwperr::kNullDisplayName});
  }
  for (const Case& c : cases) {
    auto r = s->AddFilter(c.f);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(code(r.error()), c.want) << c.name << ": " << r.error().text();
  }

  auto ok = filter("ok");
  ok.conditions = {appId, port};
  auto id = s->AddFilter(ok);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_GT(*id, 0u);
  EXPECT_EQ(code(s->AddFilter(ok).error()), fwperr::kAlreadyExists) << "a duplicate key";

  // The filter holds the sublayer, and the provider is held as well. Once the filter is gone the
  // provider is still refused, which shows that the sublayer alone keeps it in use, so the order
  // has to be filter, sublayer, provider.
  EXPECT_EQ(code(s->DeleteSublayerByKey(kSublayer).error()), fwperr::kInUse);
  EXPECT_EQ(code(s->DeleteProviderByKey(kProvider).error()), fwperr::kInUse);
  ASSERT_TRUE(s->DeleteFilterByKey(ok.key));
  EXPECT_EQ(code(s->DeleteFilterByKey(ok.key).error()), fwperr::kFilterNotFound);
  EXPECT_EQ(code(s->DeleteProviderByKey(kProvider).error()), fwperr::kInUse) << "its sublayer";
  ASSERT_TRUE(s->DeleteSublayerByKey(kSublayer));
  ASSERT_TRUE(s->DeleteProviderByKey(kProvider));
  EXPECT_EQ(code(s->DeleteProviderByKey(kProvider).error()), fwperr::kProviderNotFound);
  EXPECT_EQ(code(s->DeleteSublayerByKey(kSublayer).error()), fwperr::kSublayerNotFound);
}

// The other process of the test below: it adds persistent objects and a
// filter with the key it is given to the engine under the given root.
constexpr const char* kChildFilterKey = "QM_TEST_CHILD_FILTER_KEY";
TEST(SimulatedFilterEngineSecondProcess, AddsPersistentObjectsUnderTheGivenRoot) {
  const char* root = testing::childRoot();
  // A skipped test also ends the process with status 0, so the parent cannot tell from the status
  // that this body ran; finding the filter in the store afterwards is what proves it.
  if (root == nullptr) GTEST_SKIP() << "runs only as another test's second process";
  const char* keyText = std::getenv(kChildFilterKey);
  ASSERT_NE(keyText, nullptr);
  auto key = Guid::parse(keyText);
  ASSERT_TRUE(key) << key.error().text();
  auto f = filter("kept until reboot");
  // Replaces the fresh key with the parent's, so the parent can recognise the filter.
  f.key = *key;
  auto e = makeSimulatedFilterEngine(root);
  FilterEngineSessionOptions o{"child", "child", false, std::chrono::milliseconds(5000)};
  auto s = e->Open(o);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->AddProvider({kProvider, "p", "p", wfp::kFlagPersistent}));
  ASSERT_TRUE((*s)->AddSublayer({kSublayer, "s", "s", wfp::kFlagPersistent, kProvider, 0xFFFF}));
  ASSERT_TRUE((*s)->AddFilter(f));
}

// The variables a user may have left in a plain run's environment must not
// turn a second-process test on: it would write into whatever folder they name.
TEST(SecondProcessRoot, OnlyAProcessStartedForItHasOne) {
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  // Only the id of the real parent counts: an empty marker or the process's own id does not make
  // it a second process.
  const struct {
    const char* marker;
    bool isChild;
  } cases[] = {
      {nullptr, false}, {"", false}, {self.c_str(), false}, {"1", false}, {parent.c_str(), true}};
  for (const auto& c : cases) {
    // The root is set in every case, so the marker alone decides the result.
    ScopedVariable root(testing::kChildRootVariable, "/left/over");
    ScopedVariable marker(testing::kChildParentVariable, c.marker);
    const char* seen = testing::childRoot();
    EXPECT_EQ(seen != nullptr, c.isChild) << (c.marker ? c.marker : "(unset)");
  }
}

// A runner that hands the report's file and the marker of an unfinished run
// through the environment means them for this process: a second process
// following them would write over the report and remove the marker, so a
// later crash of this one would go unseen.
TEST(SecondProcessRoot, TheSecondProcessLeavesTheRunnersFilesAlone) {
  testing::TempDir dir;
  const auto report = dir.path() / "report.xml";
  const auto unfinished = dir.path() / "unfinished";
  // GoogleTest creates the file named by TEST_PREMATURE_EXIT_FILE at start and removes it on a
  // normal end, so a child that saw the variable would leave no file behind.
  std::ofstream(unfinished).put('\n');
  ScopedVariable reportVariable("XML_OUTPUT_FILE", report.c_str());
  ScopedVariable unfinishedVariable("TEST_PREMATURE_EXIT_FILE", unfinished.c_str());
  // The test run in the child sets the variables it needs itself and writes no files, so anything
  // that changes in the folder comes from the runner settings.
  ASSERT_TRUE(testing::runTestInChild("SecondProcessRoot.OnlyAProcessStartedForItHasOne", {}));
  EXPECT_FALSE(std::filesystem::exists(report));
  EXPECT_TRUE(std::filesystem::exists(unfinished));
}

TEST(SimulatedFilterEngine, ObjectsOutliveProcessesAndRebootsKeepOnlyPersistentOnes) {
  testing::TempDir dir;
  auto engine = makeSimulatedFilterEngine(dir.path());
  // This filter is never added here; only its key is used, first sent to the child and then
  // compared with what the store holds.
  auto f = filter("kept until reboot");
  ASSERT_TRUE(testing::runTestInChild(
      "SimulatedFilterEngineSecondProcess.AddsPersistentObjectsUnderTheGivenRoot",
      {{testing::kChildRootVariable, dir.path().native()}, {kChildFilterKey, f.key.toString()}}));

  auto s = open(*engine);
  auto seen = s->EnumFilters();
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u) << "another process's filters are there";
  EXPECT_EQ((*seen)[0].key, f.key);

  SimulatedFilterEngineControl control(dir.path());
  ASSERT_TRUE(control.reboot());
  // The session was opened before the reboot and still has to see its effect, so the filters
  // cannot come from a copy taken at open. The provider and sublayer stay because they were added
  // as persistent.
  seen = s->EnumFilters();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->empty());
  EXPECT_EQ(control.providers()->size(), 1u);
  EXPECT_EQ(control.sublayers()->size(), 1u);
}

TEST(SimulatedFilterEngine, DynamicSessionObjectsGoWhenTheSessionCloses) {
  testing::TempDir dir;
  auto engine = makeSimulatedFilterEngine(dir.path());
  {
    // The provider and sublayer come from an ordinary session, so they are still there for the
    // dynamic one after this session closes.
    auto s = open(*engine);
    addOwnedObjects(*s);
  }
  {
    auto dyn = open(*engine, true);
    ASSERT_TRUE(dyn->AddFilter(filter("dynamic")));
    // Shows the filter was really there, so the empty list at the end is due to the session
    // closing.
    EXPECT_EQ(dyn->EnumFilters()->size(), 1u);
  }
  auto s = open(*engine);
  EXPECT_TRUE(s->EnumFilters()->empty());
}

TEST(SimulatedFilterEngine, LockWaitIsBoundedAndFaultsAndDamageAreReported) {
  testing::TempDir dir;
  auto engine = makeSimulatedFilterEngine(dir.path());
  {
    auto s = open(*engine);
    ASSERT_TRUE(s);
    // Has to come before addOwnedObjects, which writes the store into that folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "wfp")) << "reading leaves no trace";
    addOwnedObjects(*s);
  }
  {
    // Another holder of the engine lock.
    auto held = sim::FileLock::acquire(dir.path() / "wfp" / "engine.lock");
    ASSERT_TRUE(held);
    // The lock shuts out a second holder even within one process; the 20 ms limit keeps the wait
    // for the timeout short.
    FilterEngineSessionOptions o{"t", "t", false, std::chrono::milliseconds(20)};
    auto s = engine->Open(o);
    ASSERT_FALSE(s);
    EXPECT_EQ(code(s.error()), fwperr::kTimeout);
  }

  SimulatedFilterEngineControl control(dir.path());
  // The last two numbers let one call through and then fail one: the first EnumFilters works, the
  // second returns 0x80070005 and the third works again. The fault reaches the engine although the
  // two objects share only the root folder.
  ASSERT_TRUE(control.failCalls("EnumFilters", 0x80070005, 1, 1));
  auto s = open(*engine);
  EXPECT_TRUE(s->EnumFilters()) << "skipped";
  auto failed = s->EnumFilters();
  ASSERT_FALSE(failed);
  EXPECT_EQ(code(failed.error()), 0x80070005u);
  EXPECT_TRUE(s->EnumFilters()) << "used up";

  { std::ofstream(dir.path() / "wfp" / "store.json") << "[1,2"; }
  // Cut-off JSON must make the open itself fail, rather than being taken for an empty store.
  auto damaged = engine->Open({"t", "t", false, std::chrono::milliseconds(5000)});
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().text().find("simulated filter engine store"), std::string::npos);
  EXPECT_NE(damaged.error().text().find("is damaged"), std::string::npos);
}

TEST(SimulatedFilterEngine, StoreNumbersOfTheWrongKindOrSizeAreDamage) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
  };
  // A hand-edited store must not be read as some other, wrapped-around value.
  const Case cases[] = {
      {"negative flags", "\"flags\": 1", "\"flags\": -1"},
      {"fractional flags", "\"flags\": 1", "\"flags\": 1.5"},
      {"weight past 16 bits", "\"weight\": 65535", "\"weight\": 65536"},
      {"negative boot", "\"boot\": 0", "\"boot\": -1"},
      {"flags as text", "\"flags\": 1", "\"flags\": \"1\""},
  };
  // A new root for each case keeps one case's damage out of the next.
  for (const Case& c : cases) {
    testing::TempDir dir;
    auto engine = makeSimulatedFilterEngine(dir.path());
    {
      auto s = open(*engine);
      ASSERT_TRUE(s);
      addOwnedObjects(*s);
    }
    const auto file = dir.path() / "wfp" / "store.json";
    std::string text;
    {
      std::ifstream in(file);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Depends on the store's exact spacing after the colon; if the format changes, the assertion
    // prints the whole text instead of letting the case run on an unaltered file. As an example,
    // 65535 becomes 65536, which would wrap to 0 in 16 bits.
    auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << text;
    text.replace(at, std::string_view(c.from).size(), c.to);
    { std::ofstream(file, std::ios::trunc) << text; }
    auto s = engine->Open({"t", "t", false, std::chrono::milliseconds(5000)});
    ASSERT_FALSE(s) << c.what;
    EXPECT_NE(s.error().text().find("is damaged"), std::string::npos) << c.what;
  }
}

TEST(SimulatedFilterEngine, ARunawayStoreIsRefusedWithoutReadingIt) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "wfp");
  const auto file = dir.path() / "wfp" / "store.json";
  { std::ofstream(file) << "{}"; }
  // Sparse: costs no disk, and would cost a gigabyte of memory to read.
  std::filesystem::resize_file(file, sim::kMaxFileSize + 1);
  auto engine = makeSimulatedFilterEngine(dir.path());
  auto s = engine->Open({"t", "t", false, std::chrono::milliseconds(5000)});
  ASSERT_FALSE(s);
  // The whole message is compared, with the limit written out: 268435456 is 256 * 1024 * 1024, and
  // the file is one byte longer.
  EXPECT_EQ(s.error().text(), "simulated filter engine store " + file.parent_path().native() +
                                  " is damaged: " + file.native() +
                                  " is larger than 268435456 bytes");
}

TEST(SimulatedFilterEngine, ApplicationIdentityIsTheLowerCasedPathInUtf16) {
  testing::TempDir dir;
  auto engine = makeSimulatedFilterEngine(dir.path());
  auto exe = dir.path() / "Xray.EXE";
  { std::ofstream(exe) << "x"; }
  auto id = engine->AppIdFromFileName(exe.native());
  ASSERT_TRUE(id);
  std::string want;
  // Puts a zero byte after each character, which is little-endian UTF-16 for ASCII paths only: 'X'
  // becomes 78 00. The folder part is lower-cased as well, and no terminator is expected at the
  // end.
  for (char c : dir.path().native() + "/xray.exe") {
    want.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    want.push_back('\0');
  }
  EXPECT_EQ(*id, want);
  // The name is not merely converted: a file that does not exist gives an error.
  auto missing = engine->AppIdFromFileName((dir.path() / "nope.exe").native());
  ASSERT_FALSE(missing);
  EXPECT_EQ(code(missing.error()), winerr::kFileNotFound);
}

}  // namespace
}  // namespace qm::platform
