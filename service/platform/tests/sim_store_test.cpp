// The files and folders every simulated store keeps, against what another
// local account could put in their place: a link, a named pipe, a file or a
// folder of its own. Each is refused at once with the store's damage error,
// and nothing is written through it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/platform/awg_device.hpp"
#include "service/platform/event_log.hpp"
#include "service/platform/filter_engine.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/registry.hpp"
#include "service/platform/service_manager.hpp"
#include "service/platform/sim_store.hpp"
#include "service/platform/tests/test_dir.hpp"
#include "service/platform/wintun.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// A uid other than the one running the tests. Giving a file to it with chown takes root, so the
// cases that use it set needsRoot.
constexpr uid_t kOtherAccount = 65534;

// One kind of object put where a store expects its own file. The first test runs every kind
// against every row of kStoreFiles.
struct Plant {
  const char* name;
  // Puts something at `path`; `outside` is a folder the link may lead to.
  std::function<bool(const fs::path& path, const fs::path& outside)> put;
  // Set where `put` calls chown; the test passes over such a plant unless the effective uid is 0.
  bool needsRoot;
};

const Plant kPlants[] = {
    {"a link",
     [](const fs::path& p, const fs::path& outside) {
       // The target is not created, so the link dangles. A store that followed it while creating
       // or appending would make outside/target, and the is_empty check on `outside` would show
       // it.
       return ::symlink((outside / "target").c_str(), p.c_str()) == 0;
     },
     false},
    {"a named pipe",
     [](const fs::path& p, const fs::path&) { return ::mkfifo(p.c_str(), 0600) == 0; }, false},
    {"a file of another account",
     [](const fs::path& p, const fs::path&) {
       // The stream is a temporary, so the two bytes are written and the file is closed before
       // chown gives it away. The content is valid JSON, which leaves the owner as the thing to
       // object to.
       std::ofstream(p) << "{}";
       return ::chown(p.c_str(), kOtherAccount, kOtherAccount) == 0;
     },
     true},
};

// One call of a store that reaches a given file of it: the error it gave,
// empty when it succeeded.
using StoreCall = std::function<Error(const fs::path& sim)>;

// Reduces a Result of any value type to a bare Error, so that calls with different results fit the
// one StoreCall signature. A default Error tests false, which the tests read as success.
template <class R>
Error errorOf(const R& r) {
  return r ? Error() : r.error();
}

// The registration both store tests save as "Svc" before they plant anything, so that the service
// calls have a record to open.
ServiceConfig recordedService() {
  ServiceConfig c;
  c.displayName = "Svc";
  c.binaryPathName = "\"/usr/bin/true\" run";
  return c;
}

// One Open serves the three "wfp" rows. The engine is a temporary and is gone when the statement
// ends; the error is returned by value and outlives it.
Error openEngine(const fs::path& sim) {
  return errorOf(makeSimulatedFilterEngine(sim)->Open({"t", "t", false, std::chrono::seconds(5)}));
}

// A creation is what reads the Wintun control file. The final 0 asks for the default MTU, and if
// the creation succeeds the adapter closes as the returned pointer goes away.
Error startAdapter(const fs::path& sim) {
  return errorOf(makeSimulatedWintun(sim)->CreateTUNWithRequestedGUID("Qm", "Quellmark",
                                                                      Guid{1, 2, 3, {}}, 0));
}

Error bringUpDevice(const fs::path& sim) {
  // The adapter comes from the Wintun stand-in, whose own folders are fine.
  auto tun = makeSimulatedWintun(sim)->CreateTUNWithRequestedGUID("Awg", "Quellmark",
                                                                  Guid{4, 5, 6, {}}, 0);
  // An error from this step would name another store than "AmneziaWG control", so the caller's
  // check on the store name would not take it for the expected one.
  if (!tun) return tun.error();
  SimulatedAwgDeviceOptions o;
  o.simDirectory = sim;
  auto dev =
      makeSimulatedAwgDevice(*tun, std::make_shared<SimulatedUdpBind>(), AwgDeviceLogger{}, o);
  if (!dev) return dev.error();
  // Taken before Close, so the device is closed whatever Up gave and the error of Up is the one
  // reported.
  Error e = errorOf((*dev)->Up());
  (*dev)->Close();
  return e;
}

// Goes through connect, openService, query and config and returns the first error. That lets one
// function serve the lock, registration and status rows, whichever step meets the planted file.
Error queryService(const fs::path& sim) {
  auto conn = makeFileServiceManager(sim)->connect();
  if (!conn) return conn.error();
  auto svc = (*conn)->openService("Svc");
  if (!svc) return svc.error();
  if (auto st = (*svc)->query(); !st) return st.error();
  return errorOf((*svc)->config());
}

// Goes one step further than a query: start is the call used for the service's output log.
Error startService(const fs::path& sim) {
  auto conn = makeFileServiceManager(sim)->connect();
  if (!conn) return conn.error();
  auto svc = (*conn)->openService("Svc");
  if (!svc) return svc.error();
  return errorOf((*svc)->start({}));
}

// Both opening the writer and reporting through it can give the error, so the refusal counts at
// either step.
Error reportEvent(const fs::path& sim) {
  auto writer = makeFileEventLog(sim)->open("Svc");
  if (!writer) return writer.error();
  return errorOf((*writer)->report(EventType::Information, 0, 1, {"x"}));
}

// One row per file. `store` is matched word for word against the error text and also selects the
// service set-up in the tests, so it has to keep the store's exact wording.
struct StoreFile {
  const char* store;  // as its damage error names it
  const char* file;   // below the simulation folder
  StoreCall call;
};

// Every file the stand-in stores read, lock or append to, with a call of the
// store that reaches it.
const StoreFile kStoreFiles[] = {
    {"filter engine store", "wfp/store.json", openEngine},
    {"filter engine store", "wfp/engine.lock", openEngine},
    {"filter engine store", "wfp/boot_count", openEngine},
    {"network model", "network/adapters.json",
     [](const fs::path& sim) { return errorOf(SimulatedNetwork(sim).state()); }},
    {"network model", "network/network.lock",
     [](const fs::path& sim) { return errorOf(SimulatedNetwork(sim).state()); }},
    {"NRPT store", "nrpt/rules.json",
     [](const fs::path& sim) { return errorOf(SimulatedNrpt(sim).rules()); }},
    {"NRPT store", "nrpt/nrpt.lock",
     [](const fs::path& sim) {
       // The row above reads the rules; this one changes them, as the call chosen to reach the
       // lock file.
       return errorOf(
           SimulatedNrpt(sim).addRule(NrptRule{{}, "r", {".example"}, {"10.0.0.1"}, ""}));
     }},
    {"Wintun control", "wintun/control.json", startAdapter},
    {"Wintun control", "wintun/control.lock",
     [](const fs::path& sim) { return errorOf(SimulatedWintunControl(sim).failCreates(1)); }},
    {"AmneziaWG control", "awg/control.json", bringUpDevice},
    {"service database", "services/database.lock", queryService},
    {"service database", "services/Svc/registration.json", queryService},
    {"service database", "services/Svc/status.json", queryService},
    {"service database", "services/Svc/output.log", startService},
    {"event log", "eventlog/sources/Svc.json",
     [](const fs::path& sim) { return errorOf(makeFileEventLog(sim)->readSource("Svc")); }},
    {"event log", "eventlog/Application.log", reportEvent},
};

// The store is set up soundly first, then one file is swapped for the plant and one call is made.
// There is no timer: opening a pipe normally blocks until the other end is opened, so a store that
// did this would hang the test here.
TEST(SimulatedStoreFiles, APlantedFileGivesTheStoresDamageErrorWithoutWaitingOrWritingThroughIt) {
  for (const StoreFile& sf : kStoreFiles) {
    for (const Plant& plant : kPlants) {
      SCOPED_TRACE(std::string(sf.file) + ": " + plant.name);
      // Without root the chown would fail, and the ASSERT on `put` would end the whole test
      // instead of this one combination.
      if (plant.needsRoot && ::geteuid() != 0) continue;
      testing::TempDir tmp;
      const fs::path sim = tmp.path() / "simulation";
      const fs::path outside = tmp.path() / "outside";
      ASSERT_TRUE(fs::create_directory(outside));
      const fs::path path = sim / sf.file;
      const fs::path rel = fs::path(sf.file).parent_path();
      // The number of folders between the simulation folder and the file: "wfp/store.json" gives
      // 1, "services/Svc/status.json" gives 2.
      const auto levels = static_cast<unsigned>(std::distance(rel.begin(), rel.end()));
      ASSERT_TRUE(sim::makeStoreDirectory(path.parent_path(), levels));
      // Done before planting, since a service created afterwards would have to go through the very
      // file under test. The string_view makes this a comparison of text, not of pointers.
      if (std::string_view(sf.store) == "service database") {
        auto conn = makeFileServiceManager(sim)->connect();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->createService("Svc", recordedService()));
      }
      std::error_code ec;
      // Clears what the set-up may have written, because symlink and mkfifo fail on a name that
      // exists. A file that is not there is no error, so `ec` is not looked at.
      fs::remove(path, ec);
      ASSERT_TRUE(plant.put(path, outside));
      struct stat before {};
      // lstat describes the planted object itself; stat would follow the dangling link and fail.
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);

      const Error err = sf.call(sim);
      ASSERT_TRUE(err) << "the call went through";
      // For "wfp/store.json" the text must hold "simulated filter engine store ", with the blank
      // marking the end of the name.
      EXPECT_NE(err.text().find(std::string("simulated ") + sf.store + " "), std::string::npos)
          << err.text();
      EXPECT_NE(err.text().find(" is damaged: "), std::string::npos) << err.text();
      EXPECT_TRUE(fs::is_empty(outside)) << "nothing reached the link's target";
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      // A fresh file renamed over the plant would show as another inode number; a chmod, chown or
      // append in place would show as a changed mode, owner or size.
      EXPECT_EQ(after.st_ino, before.st_ino) << "the planted file is left in place";
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_size, before.st_size);
    }
  }
}

// Here the link leads to a folder that exists, so following it would work without any error. For a
// row such as "services/Svc/status.json" the inner folder becomes the link and "services" stays
// real.
TEST(SimulatedStoreFiles, AStoreFolderThatIsALinkGivesTheStoresDamageErrorAndNothingIsMadeThrough) {
  for (const StoreFile& sf : kStoreFiles) {
    SCOPED_TRACE(sf.file);
    testing::TempDir tmp;
    const fs::path sim = tmp.path() / "simulation";
    const fs::path outside = tmp.path() / "outside";
    ASSERT_TRUE(fs::create_directory(outside));
    const fs::path folder = (sim / sf.file).parent_path();
    const fs::path rel = fs::path(sf.file).parent_path();
    const auto levels = static_cast<unsigned>(std::distance(rel.begin(), rel.end()));
    ASSERT_TRUE(sim::makeStoreDirectory(folder, levels));
    if (std::string_view(sf.store) == "service database") {
      auto conn = makeFileServiceManager(sim)->connect();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->createService("Svc", recordedService()));
    }
    // symlink needs the name to be free, so the folder goes with all it holds, including the
    // service record just made.
    fs::remove_all(folder);
    ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);

    const Error err = sf.call(sim);
    ASSERT_TRUE(err) << "the call went through";
    EXPECT_NE(err.text().find(std::string("simulated ") + sf.store + " "), std::string::npos)
        << err.text();
    // The error has to say that a link was met, where the file test looks for " is damaged: "
    // instead.
    EXPECT_NE(err.text().find(" is a link"), std::string::npos) << err.text();
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing was made in the linked folder";
  }
}

// Calls the two folder functions directly, with no store on top. Each case spoils one level
// between the simulation's parent and its "wfp" folder. makeStoreDirectory must refuse them all;
// makeSimulationDirectory must refuse those where the fault lies at the simulation folder or
// above.
TEST(SimulatedStoreFolders, AFolderThatIsALinkOrNotOursIsNeverUsed) {
  struct Case {
    const char* name;
    // Plants at `sim` (the simulation folder) or inside it.
    std::function<bool(const fs::path& sim, const fs::path& outside)> plant;
    bool needsRoot;
    // The simulation folder itself is refused, not only the store's.
    bool simulationRefused;
  };
  const Case cases[] = {
      {"the simulation folder is a link",
       [](const fs::path& sim, const fs::path& outside) {
         return ::symlink(outside.c_str(), sim.c_str()) == 0;
       },
       false, true},
      {"the store folder is a link",
       [](const fs::path& sim, const fs::path& outside) {
         // The simulation folder is sound here, so the fault lies at the store level and
         // simulationRefused is false.
         return ::mkdir(sim.c_str(), 0700) == 0 &&
                ::symlink(outside.c_str(), (sim / "wfp").c_str()) == 0;
       },
       false, false},
      {"the simulation folder is open to all",
       [](const fs::path& sim, const fs::path&) {
         // The umask can take bits away from the mode given to mkdir; chmod sets exactly 0777.
         return ::mkdir(sim.c_str(), 0700) == 0 && ::chmod(sim.c_str(), 0777) == 0;
       },
       false, true},
      {"the folder that holds it is a link, this account's own",
       [](const fs::path& sim, const fs::path& outside) {
         // The parent is still empty when a case plants, as rmdir requires. That the link belongs
         // to this very account must not make it acceptable.
         return ::rmdir(sim.parent_path().c_str()) == 0 &&
                ::symlink(outside.c_str(), sim.parent_path().c_str()) == 0;
       },
       false, true},
      {"the folder that holds it is open to all",
       [](const fs::path& sim, const fs::path&) {
         // The simulation folder does not exist yet, so the refusal has to come from a look at the
         // folder above it.
         return ::chmod(sim.parent_path().c_str(), 0777) == 0;
       },
       false, true},
      {"the folder that holds it belongs to another account",
       [](const fs::path& sim, const fs::path&) {
         return ::chown(sim.parent_path().c_str(), kOtherAccount, kOtherAccount) == 0;
       },
       true, true},
      {"the store folder belongs to another account",
       [](const fs::path& sim, const fs::path&) {
         // Both folders get a private mode, which leaves the owner as the one thing wrong.
         return ::mkdir(sim.c_str(), 0700) == 0 && ::mkdir((sim / "wfp").c_str(), 0700) == 0 &&
                ::chown((sim / "wfp").c_str(), kOtherAccount, kOtherAccount) == 0;
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    testing::TempDir tmp;
    // As in the main job's layout: the simulation inside the state folder.
    const fs::path sim = tmp.path() / "Quellmark" / "simulation";
    // Mode 0700 gives each case a private parent to start from, so that its own plant is what
    // causes the refusal.
    ASSERT_EQ(::mkdir(sim.parent_path().c_str(), 0700), 0);
    const fs::path outside = tmp.path() / "outside";
    ASSERT_TRUE(fs::create_directory(outside));
    ASSERT_TRUE(c.plant(sim, outside));
    EXPECT_FALSE(sim::makeStoreDirectory(sim / "wfp"));
    // The `!` turns the returned status into "refused", so it compares directly with the flag: a
    // linked store folder expects false, a linked simulation folder true.
    EXPECT_EQ(!sim::makeSimulationDirectory(sim), c.simulationRefused);
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

}  // namespace
}  // namespace qm::platform
