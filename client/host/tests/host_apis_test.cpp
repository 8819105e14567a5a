// The device-metadata and startup-task host APIs over scripted machines and
// startup tasks, and the machine as Linux describes it.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <map>

#include "client/host/platform/machine_info.hpp"
#include "client/host/platform/startup_task_host.hpp"
#include "client/host/windows_device_metadata.hpp"
#include "client/host/windows_startup_task.hpp"

namespace qm::host {
namespace {

using host_api::quellmark_metadata::DeviceMetadata;
using host_api::quellmark_startup_task::WindowsStartupTaskState;
using host_api::quellmark_startup_task::WindowsStartupTaskStatus;
using platform::StartupTaskRuntimeState;
using platform::WinRtError;

// Scripted machine that is fully readable by default; a test erases or changes one entry to make
// one source fail. Entries are found by the pair of key and value name, so a read under the wrong
// key gives nothing, as an absent value does.
class FakeMachine final : public platform::MachineInfo {
 public:
  std::optional<std::string> hostName = "desk-7";
  std::map<std::pair<std::string, std::string>, std::string> strings = {
      {{platform::kBiosKey, "SystemManufacturer"}, "Maker Inc."},
      {{platform::kBiosKey, "SystemProductName"}, "Model 9"},
      {{platform::kWindowsVersionKey, "CurrentBuildNumber"}, "22631"},
      {{platform::kCryptographyKey, "MachineGuid"}, "6f1c2d3e-aaaa-bbbb-cccc-123456789abc"},
  };
  // Kept apart from the strings, because the reader asks for the two kinds through different
  // calls. The expected version "10.0.22631" needs both maps: 10 and 0 from here, the build number
  // from the strings.
  std::map<std::pair<std::string, std::string>, std::uint32_t> dwords = {
      {{platform::kWindowsVersionKey, "CurrentMajorVersionNumber"}, 10},
      {{platform::kWindowsVersionKey, "CurrentMinorVersionNumber"}, 0},
  };
  std::optional<std::string> sid = "S-1-22-1-1000";
  // Counts each request for the SID, also one that returns nothing, so a test can prove that the
  // token was left alone.
  int sidReads = 0;

  std::optional<std::string> physicalDnsHostName() override { return hostName; }
  std::optional<std::string> readMachineString(const std::string& key,
                                               const std::string& value) override {
    // The lookup uses find because operator[] would insert an empty string and turn an absent
    // value into a present one.
    const auto it = strings.find({key, value});
    if (it == strings.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint32_t> readMachineDword(const std::string& key,
                                                const std::string& value) override {
    const auto it = dwords.find({key, value});
    if (it == dwords.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> processUserSid() override {
    ++sidReads;
    return sid;
  }
};

// Returns the metadata by value, so it outlives the api object and the result, which both end with
// this function.
DeviceMetadata readWith(FakeMachine& machine) {
  WindowsDeviceMetadata api(machine);
  const auto result = api.Read();
  EXPECT_FALSE(result.has_error());
  return result.value();
}

// The getters return a pointer that is null for an absent item. Copying into an optional makes the
// comparisons look at text instead of addresses, and keeps "absent" apart from "empty".
std::optional<std::string> item(const std::string* v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// Each row disturbs one source, or the two firmware strings, and states all five items. A row
// therefore also proves that the items fed by other sources keep their values.
TEST(DeviceMetadataTest, EverySourceOnlyDecidesItsOwnItem) {
  using Change = std::function<void(FakeMachine&)>;
  // An expected item of nullopt means the getter must return null; an empty string would not match
  // it.
  struct Case {
    const char* name;
    Change change;
    std::optional<std::string> deviceName, manufacturer, model, osVersion, identity;
  };
  const std::string guid = "6f1c2d3e-aaaa-bbbb-cccc-123456789abc";
  // The identity is the machine GUID, a colon and the user SID. The rows without a SID or a GUID
  // expect no identity at all, not the half that could be read.
  const std::string identity = guid + ":S-1-22-1-1000";
  const Case cases[] = {
      {"all readable", [](FakeMachine&) {}, "desk-7", "Maker Inc.", "Model 9", "10.0.22631",
       identity},
      {"no host name", [](FakeMachine& m) { m.hostName.reset(); }, std::nullopt, "Maker Inc.",
       "Model 9", "10.0.22631", identity},
      {"empty host name", [](FakeMachine& m) { m.hostName = ""; }, std::nullopt, "Maker Inc.",
       "Model 9", "10.0.22631", identity},
      {"no firmware strings",
       [](FakeMachine& m) {
         m.strings.erase({platform::kBiosKey, "SystemManufacturer"});
         m.strings.erase({platform::kBiosKey, "SystemProductName"});
       },
       "desk-7", std::nullopt, std::nullopt, "10.0.22631", identity},
      {"empty maker, model cut at a zero",
       [](FakeMachine& m) {
         m.strings[{platform::kBiosKey, "SystemManufacturer"}] = "";
         // The explicit length of 10 counts "Model" (5), the zero (1) and "junk" (4). Without it
         // the string would already end at the zero here, and the row would not test the cut.
         m.strings[{platform::kBiosKey, "SystemProductName"}] = std::string("Model\0junk", 10);
       },
       "desk-7", std::nullopt, "Model", "10.0.22631", identity},
      {"value starting with a zero",
       [](FakeMachine& m) {
         // Cutting this value at its leading zero leaves nothing, and an empty text is reported as
         // absent.
         m.strings[{platform::kBiosKey, "SystemProductName"}] = std::string("\0x", 2);
       },
       "desk-7", "Maker Inc.", std::nullopt, "10.0.22631", identity},
      {"invalid UTF-8 replaced",
       [](FakeMachine& m) {
         // The byte FF never occurs in UTF-8; the expected EF BF BD is U+FFFD, the replacement
         // character. The letter after the escape must not be a hex digit, or the compiler would
         // read it as part of the escape.
         m.strings[{platform::kBiosKey, "SystemManufacturer"}] = "M\xFFk";
       },
       "desk-7", "M\xEF\xBF\xBDk", "Model 9", "10.0.22631", identity},
      {"no minor number",
       [](FakeMachine& m) {
         // The version is all or nothing: 10 and 22631 are still readable, but no shortened
         // version is made from them.
         m.dwords.erase({platform::kWindowsVersionKey, "CurrentMinorVersionNumber"});
       },
       "desk-7", "Maker Inc.", "Model 9", std::nullopt, identity},
      {"no build",
       [](FakeMachine& m) {
         m.strings.erase({platform::kWindowsVersionKey, "CurrentBuildNumber"});
       },
       "desk-7", "Maker Inc.", "Model 9", std::nullopt, identity},
      {"large numbers are unsigned",
       [](FakeMachine& m) {
         // 4294967295 is the largest 32-bit unsigned value. Handled as a signed number it would
         // print as -1.
         m.dwords[{platform::kWindowsVersionKey, "CurrentMajorVersionNumber"}] = 4294967295u;
       },
       "desk-7", "Maker Inc.", "Model 9", "4294967295.0.22631", identity},
      {"no SID", [](FakeMachine& m) { m.sid.reset(); }, "desk-7", "Maker Inc.", "Model 9",
       "10.0.22631", std::nullopt},
      {"no machine GUID",
       [](FakeMachine& m) {
         m.strings.erase({platform::kCryptographyKey, "MachineGuid"});
       },
       "desk-7", "Maker Inc.", "Model 9", "10.0.22631", std::nullopt},
      {"empty machine GUID",
       [](FakeMachine& m) {
         // An empty GUID counts as a missing one. Otherwise the identity would be
         // ":S-1-22-1-1000", which says nothing about the machine.
         m.strings[{platform::kCryptographyKey, "MachineGuid"}] = "";
       },
       "desk-7", "Maker Inc.", "Model 9", "10.0.22631", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new machine for each row keeps one row's change out of the next, and the change has to be
    // made before the read.
    FakeMachine machine;
    c.change(machine);
    const DeviceMetadata m = readWith(machine);
    EXPECT_EQ(item(m.device_name()), c.deviceName) << c.name;
    EXPECT_EQ(item(m.manufacturer()), c.manufacturer) << c.name;
    EXPECT_EQ(item(m.model()), c.model) << c.name;
    EXPECT_EQ(item(m.os_version()), c.osVersion) << c.name;
    EXPECT_EQ(item(m.hardware_identity()), c.identity) << c.name;
  }
}

// The GUID is read first, and the SID is requested only if there is a GUID to join it to. The
// metadata itself is ignored here; only the count matters.
TEST(DeviceMetadataTest, AMissingGuidDoesNotTouchTheToken) {
  FakeMachine machine;
  machine.strings.erase({platform::kCryptographyKey, "MachineGuid"});
  readWith(machine);
  EXPECT_EQ(machine.sidReads, 0);
}

// Makes the parent directories first, since opening a file does not create them. The file is
// flushed and closed on return. A failed ASSERT leaves only this helper: the calling test records
// the failure and goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// Runs the real Linux reader on a temporary directory used as the file system root, and looks at
// the outcome through the metadata API, so both layers are tested together.
TEST(LinuxMachineInfoTest, ReadsItsSourcesAndLeavesMissingOnesAbsent) {
  struct Case {
    const char* name;
    // Paths have no leading slash because QTemporaryDir::filePath does not accept absolute ones.
    std::map<QString, QByteArray> files;
    std::optional<std::string> manufacturer, model, osVersion, guid;
  };
  // A trailing newline is dropped, and a file holding only a newline counts as absent. The release
  // must start with three numbers: "6.1.0-13-amd64" gives 6.1.0, while "6.8-rc1" has two and gives
  // nothing. 99999999999 does not fit in 32 bits, so that release gives nothing either.
  const Case cases[] = {
      {"all present",
       {{"sys/class/dmi/id/sys_vendor", "Maker Inc.\n"},
        {"sys/class/dmi/id/product_name", "Model 9\n"},
        {"proc/sys/kernel/osrelease", "6.1.0-13-amd64\n"},
        {"etc/machine-id", "0123456789abcdef0123456789abcdef\n"}},
       "Maker Inc.",
       "Model 9",
       "6.1.0",
       "0123456789abcdef0123456789abcdef"},
      {"nothing there", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty files",
       {{"sys/class/dmi/id/sys_vendor", ""},
        {"sys/class/dmi/id/product_name", "\n"},
        {"proc/sys/kernel/osrelease", ""},
        {"etc/machine-id", "\n"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"two-part release",
       {{"proc/sys/kernel/osrelease", "6.8-rc1\n"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"release with a huge number",
       {{"proc/sys/kernel/osrelease", "99999999999.1.2\n"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"release of plain numbers",
       {{"proc/sys/kernel/osrelease", "5.10.209"}},
       std::nullopt,
       std::nullopt,
       "5.10.209",
       std::nullopt},
  };
  for (const auto& c : cases) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // The tree is complete before the machine is made, so it does not matter whether the machine
    // reads at construction or later.
    for (const auto& [path, bytes] : c.files) writeFile(root.filePath(path), bytes);
    auto machine = platform::makeLinuxMachineInfo(root.path().toStdString());
    WindowsDeviceMetadata api(*machine);
    const DeviceMetadata m = api.Read().value();
    EXPECT_EQ(item(m.manufacturer()), c.manufacturer) << c.name;
    EXPECT_EQ(item(m.model()), c.model) << c.name;
    EXPECT_EQ(item(m.os_version()), c.osVersion) << c.name;
    // The SID ends in the effective user id of whoever runs the test, so it is computed: user 1000
    // gives the machine id followed by ":S-1-22-1-1000". Without a machine id no identity is
    // expected.
    const std::optional<std::string> identity =
        c.guid ? std::optional<std::string>(*c.guid + ":S-1-22-1-" + std::to_string(::geteuid()))
               : std::nullopt;
    EXPECT_EQ(item(m.hardware_identity()), identity) << c.name;
    // The host name does not come from the tree, as even the row without files expects one. Its
    // text depends on the machine running the test, so only its presence is checked.
    EXPECT_NE(m.device_name(), nullptr) << c.name;
  }
}

// --- startup task ---

class FakeTask final : public platform::StartupTask {
 public:
  // What state() reports. Only disable() changes it; a request returns its own answer and leaves
  // this value alone.
  StartupTaskRuntimeState current = StartupTaskRuntimeState::disabled;
  std::optional<StartupTaskRuntimeState> requestAnswer;
  // Each error is thrown by the matching call after that call has been logged, so the log also
  // holds attempts that failed.
  std::optional<WinRtError> failState, failRequest, failDisable;
  // Points at the log of the host that handed out this task. It is null until getTask sets it, and
  // every method writes through it, so call methods only on a task that came from getTask.
  std::vector<std::string>* calls = nullptr;

  StartupTaskRuntimeState state() override {
    calls->push_back("state");
    if (failState) throw *failState;
    return current;
  }
  StartupTaskRuntimeState requestEnable() override {
    calls->push_back("request");
    if (failRequest) throw *failRequest;
    // Without a scripted answer the request succeeds.
    return requestAnswer.value_or(StartupTaskRuntimeState::enabled);
  }
  void disable() override {
    calls->push_back("disable");
    if (failDisable) throw *failDisable;
    current = StartupTaskRuntimeState::disabled;
  }
};

class FakeTaskHost final : public platform::StartupTaskHost {
 public:
  // A packaged process asking for its full name without a buffer is told that the buffer is too
  // small, so this default means "packaged".
  std::int32_t packageStatus = platform::kErrorInsufficientBuffer;
  FakeTask task;
  std::optional<WinRtError> failGet;
  bool failOther = false;
  std::vector<std::string> calls;

  // Not logged, so a test can require an empty log although the package status was read.
  std::int32_t currentPackageFullNameStatus() override { return packageStatus; }
  std::unique_ptr<platform::StartupTask> getTask(const std::string& id) override {
    calls.push_back("get " + id);
    if (failGet) throw *failGet;
    // An ordinary exception instead of a WinRtError, to reach the handling of failures that do not
    // come from the runtime.
    if (failOther) throw std::runtime_error("bad allocation");
    // Each call hands out a fresh copy, so what an operation does to its task never changes the
    // scripted one. The copy logs into this host and must not outlive it.
    auto copy = std::make_unique<FakeTask>(task);
    copy->calls = &calls;
    return copy;
  }
};

// A plain copy of a status with a generated equality, so one comparison covers all four parts.
struct StatusView {
  bool packaged;
  bool available;
  WindowsStartupTaskState state;
  std::optional<std::string> message;
  bool operator==(const StatusView&) const = default;
};

StatusView view(const WindowsStartupTaskStatus& s) {
  return {s.packaged(), s.available(), s.state(), item(s.message())};
}

TEST(StartupTaskTest, AnUnpackagedProcessAnswersAtOnce) {
  // Not only the "no package" error means unpackaged: 0, which is success, and 5 are answered the
  // same way. Only the insufficient-buffer status leads to a task.
  for (const std::int32_t status : {platform::kAppModelErrorNoPackage, 0, 5}) {
    FakeTaskHost host;
    host.packageStatus = status;
    WindowsStartupTaskApiImpl api(host);
    const StatusView expected{false, false, WindowsStartupTaskState::kUnavailable,
                              "unpackaged_process"};
    EXPECT_EQ(view(api.GetStartupTaskStatus().value()), expected);
    EXPECT_EQ(view(api.SetStartupTaskEnabled(true).value()), expected);
    EXPECT_EQ(view(api.SetStartupTaskEnabled(false).value()), expected);
    // The answer came without fetching a task, for the read and for both changes.
    EXPECT_TRUE(host.calls.empty()) << status;
  }
  // This machine's own host has no package identity.
  auto real = platform::makeUnpackagedStartupTaskHost();
  WindowsStartupTaskApiImpl api(*real);
  EXPECT_EQ(view(api.SetStartupTaskEnabled(true).value()).message, "unpackaged_process");
}

// Every row checks the resulting state and the exact calls in order. Enabling reads the state
// first and sends a request only if the task is disabled or enabled by policy; otherwise it reads
// the state again for its answer. Disabling does not read first, only afterwards.
TEST(StartupTaskTest, PackagedOperationsFollowTheTasksState) {
  using S = StartupTaskRuntimeState;
  using W = WindowsStartupTaskState;
  struct Case {
    const char* name;
    std::optional<bool> enable;  // none: read only
    S state;
    // Empty in rows where no request is expected; an unexpected one would show in the call log.
    std::optional<S> requestAnswer;
    W expected;
    std::vector<std::string> calls;
  };
  // In "enable, disabled" the fake's own state stays disabled, yet kEnabled is expected: the
  // result must come from the request's return value, not from another read.
  const Case cases[] = {
      {"read disabled",
       std::nullopt,
       S::disabled,
       {},
       W::kDisabled,
       {"get QuellmarkStartupTask", "state"}},
      {"read enabled by policy",
       std::nullopt,
       S::enabledByPolicy,
       {},
       W::kUnknown,
       {"get QuellmarkStartupTask", "state"}},
      {"enable, disabled by user",
       true,
       S::disabledByUser,
       {},
       W::kDisabledByUser,
       {"get QuellmarkStartupTask", "state", "state"}},
      {"enable, disabled by policy",
       true,
       S::disabledByPolicy,
       {},
       W::kDisabledByPolicy,
       {"get QuellmarkStartupTask", "state", "state"}},
      {"enable, already enabled",
       true,
       S::enabled,
       {},
       W::kEnabled,
       {"get QuellmarkStartupTask", "state", "state"}},
      {"enable, disabled",
       true,
       S::disabled,
       S::enabled,
       W::kEnabled,
       {"get QuellmarkStartupTask", "state", "request"}},
      {"enable, enabled by policy",
       true,
       S::enabledByPolicy,
       S::enabledByPolicy,
       W::kUnknown,
       {"get QuellmarkStartupTask", "state", "request"}},
      {"enable, request refused by user",
       true,
       S::disabled,
       S::disabledByUser,
       W::kDisabledByUser,
       {"get QuellmarkStartupTask", "state", "request"}},
      {"disable, enabled",
       false,
       S::enabled,
       {},
       W::kDisabled,
       {"get QuellmarkStartupTask", "disable", "state"}},
  };
  for (const auto& c : cases) {
    FakeTaskHost host;
    host.task.current = c.state;
    host.task.requestAnswer = c.requestAnswer;
    WindowsStartupTaskApiImpl api(host);
    const auto result =
        c.enable ? api.SetStartupTaskEnabled(*c.enable) : api.GetStartupTaskStatus();
    ASSERT_FALSE(result.has_error()) << c.name;
    // The parentheses around the braced value keep the macro from splitting it at its commas.
    EXPECT_EQ(view(result.value()), (StatusView{true, true, c.expected, std::nullopt})) << c.name;
    EXPECT_EQ(host.calls, c.calls) << c.name;
  }
}

// A failing runtime call is not an API error. The result still carries a status, marked
// unavailable, with the error text as its message.
TEST(StartupTaskTest, FailuresAreReportedInsideTheStatus) {
  const std::u16string longText(200, u'x');
  std::u16string cyrillic;
  for (int i = 0; i < 100; ++i) cyrillic += u"\u044f";  // two bytes each in UTF-8
  // "a" and 89 two-byte letters are 179 bytes; the 90th letter would end at 181.
  std::string cutCyrillic = "a";
  // A cut at exactly 180 bytes would keep the first byte of the 90th letter alone, which is not
  // valid UTF-8, so the cut moves back to 179.
  for (int i = 0; i < 89; ++i) cutCyrillic += "\xD1\x8F";
  struct Case {
    const char* name;
    std::function<void(FakeTaskHost&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"no such task", [](FakeTaskHost& h) { h.failGet = WinRtError(u"Element not found."); },
       "Element not found."},
      {"empty error text", [](FakeTaskHost& h) { h.failGet = WinRtError(u""); }, "winrt_error"},
      {"long text cut to 180 bytes",
       [&](FakeTaskHost& h) { h.task.failState = WinRtError(longText); }, std::string(180, 'x')},
      {"cut before a character",
       [&](FakeTaskHost& h) { h.task.failState = WinRtError(u"a" + cyrillic); }, cutCyrillic},
      {"request refused",
       [](FakeTaskHost& h) { h.task.failRequest = WinRtError(u"Access is denied."); },
       "Access is denied."},
      {"other failure", [](FakeTaskHost& h) { h.failOther = true; }, "bad allocation"},
  };
  for (const auto& c : cases) {
    FakeTaskHost host;
    c.arrange(host);
    WindowsStartupTaskApiImpl api(host);
    // Enabling a disabled task goes through get, state and request, so every failure scripted
    // above lies on its path.
    const auto result = api.SetStartupTaskEnabled(true);
    ASSERT_FALSE(result.has_error()) << c.name;
    const StatusView v = view(result.value());
    // The status stays packaged, which sets a failed task apart from an unpackaged process, where
    // both flags are false.
    EXPECT_EQ(v, (StatusView{true, false, WindowsStartupTaskState::kUnavailable, c.message}))
        << c.name;
    // size() counts bytes, so the limit holds for the encoded text and not for its characters.
    EXPECT_LE(v.message->size(), 180u) << c.name;
  }
}

TEST(StartupTaskTest, StatesMapAsTheRuntimeNamesThem) {
  using S = StartupTaskRuntimeState;
  using W = WindowsStartupTaskState;
  // Enabled by policy has no state of its own on the API side and becomes unknown. So does 17, a
  // number outside the five states listed with it.
  const std::pair<S, W> cases[] = {
      {S::disabled, W::kDisabled},       {S::disabledByUser, W::kDisabledByUser},
      {S::enabled, W::kEnabled},         {S::disabledByPolicy, W::kDisabledByPolicy},
      {S::enabledByPolicy, W::kUnknown}, {static_cast<S>(17), W::kUnknown}};
  for (const auto& [in, out] : cases) EXPECT_EQ(MapStartupTaskState(in), out);
}

}  // namespace
}  // namespace qm::host
