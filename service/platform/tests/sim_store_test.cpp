// The files and folders every simulated store keeps, against what another
// local account could put in their place: a link, a named pipe, a file or a
// folder of its own. Each is refused at once, and nothing is written through.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "service/platform/event_log.hpp"
#include "service/platform/sim_store.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherAccount = 65534;

struct Plant {
  const char* name;
  // Puts something at `path`; `outside` is a folder the link may lead to.
  std::function<bool(const fs::path& path, const fs::path& outside)> put;
  bool needsRoot;
};

const Plant kPlants[] = {
    {"a link",
     [](const fs::path& p, const fs::path& outside) {
       return ::symlink((outside / "target").c_str(), p.c_str()) == 0;
     },
     false},
    {"a named pipe",
     [](const fs::path& p, const fs::path&) { return ::mkfifo(p.c_str(), 0600) == 0; }, false},
    {"a file of another account",
     [](const fs::path& p, const fs::path&) {
       std::ofstream(p) << "{}";
       return ::chown(p.c_str(), kOtherAccount, kOtherAccount) == 0;
     },
     true},
};

// The store folders and their state files, as the stand-ins name them.
const char* const kStores[][2] = {
    {"wfp", "store.json"},           {"network", "adapters.json"}, {"nrpt", "rules.json"},
    {"wintun", "control.json"},      {"awg", "control.json"},      {"services", "database.lock"},
    {"eventlog", "Application.log"},
};

TEST(SimulatedStoreFiles, APlantedFileIsRefusedWithoutWaitingOrWritingThroughIt) {
  for (const auto& [store, file] : kStores) {
    for (const Plant& plant : kPlants) {
      SCOPED_TRACE(std::string(store) + "/" + file + ": " + plant.name);
      if (plant.needsRoot && ::geteuid() != 0) continue;
      testing::TempDir tmp;
      const fs::path sim = tmp.path() / "simulation";
      const fs::path outside = tmp.path() / "outside";
      ASSERT_TRUE(fs::create_directory(outside));
      ASSERT_TRUE(sim::makeStoreDirectory(sim / store));
      const fs::path path = sim / store / file;
      ASSERT_TRUE(plant.put(path, outside));

      EXPECT_FALSE(sim::readFile(path)) << "read";
      EXPECT_FALSE(sim::FileLock::acquire(path, std::chrono::milliseconds(50), Error("timeout")))
          << "locked";
      // A whole-file rewrite replaces what was there; it never writes into it.
      ASSERT_TRUE(sim::writeFile(path, "new"));
      EXPECT_TRUE(fs::is_empty(outside)) << "nothing reached the link's target";
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
  }
}

TEST(SimulatedStoreFolders, AFolderThatIsALinkOrNotOursIsNeverUsed) {
  struct Case {
    const char* name;
    // Plants at `sim` (the simulation folder) or inside it.
    std::function<bool(const fs::path& sim, const fs::path& outside)> plant;
    bool needsRoot;
  };
  const Case cases[] = {
      {"the simulation folder is a link",
       [](const fs::path& sim, const fs::path& outside) {
         return ::symlink(outside.c_str(), sim.c_str()) == 0;
       },
       false},
      {"the store folder is a link",
       [](const fs::path& sim, const fs::path& outside) {
         return ::mkdir(sim.c_str(), 0700) == 0 &&
                ::symlink(outside.c_str(), (sim / "wfp").c_str()) == 0;
       },
       false},
      {"the simulation folder is open to all",
       [](const fs::path& sim, const fs::path&) {
         return ::mkdir(sim.c_str(), 0700) == 0 && ::chmod(sim.c_str(), 0777) == 0;
       },
       false},
      {"the folder that holds it is open to all",
       [](const fs::path& sim, const fs::path&) {
         return ::chmod(sim.parent_path().c_str(), 0777) == 0;
       },
       false},
      {"the folder that holds it belongs to another account",
       [](const fs::path& sim, const fs::path&) {
         return ::chown(sim.parent_path().c_str(), kOtherAccount, kOtherAccount) == 0;
       },
       true},
      {"the store folder belongs to another account",
       [](const fs::path& sim, const fs::path&) {
         return ::mkdir(sim.c_str(), 0700) == 0 && ::mkdir((sim / "wfp").c_str(), 0700) == 0 &&
                ::chown((sim / "wfp").c_str(), kOtherAccount, kOtherAccount) == 0;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    testing::TempDir tmp;
    const fs::path sim = tmp.path() / "simulation";
    const fs::path outside = tmp.path() / "outside";
    ASSERT_TRUE(fs::create_directory(outside));
    ASSERT_TRUE(c.plant(sim, outside));
    EXPECT_FALSE(sim::makeStoreDirectory(sim / "wfp"));
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

TEST(SimulatedEventLog, APlantedLogOrRegistrationGetsNothingAndIsNotWaitedOn) {
  for (const Plant& plant : kPlants) {
    SCOPED_TRACE(plant.name);
    if (plant.needsRoot && ::geteuid() != 0) continue;
    testing::TempDir tmp;
    const fs::path sim = tmp.path() / "simulation";
    const fs::path outside = tmp.path() / "outside";
    ASSERT_TRUE(fs::create_directory(outside));
    ASSERT_TRUE(sim::makeStoreDirectory(sim / "eventlog" / "sources", 2));
    ASSERT_TRUE(plant.put(sim / "eventlog" / "Application.log", outside));
    ASSERT_TRUE(plant.put(sim / "eventlog" / "sources" / "Svc.json", outside));

    auto log = makeFileEventLog(sim);
    EXPECT_FALSE(log->readSource("Svc"));
    EXPECT_FALSE(log->installSource("Svc", {"msg.dll", 7, 1}));
    auto writer = log->open("Svc");
    ASSERT_TRUE(writer);
    EXPECT_FALSE((*writer)->report(EventType::Information, 0, 1, {"x"}));
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

}  // namespace
}  // namespace qm::platform
