/*
 * Runs the profile repository over an in-memory vault and compares what its operations report with
 * the one JSON record they keep there, a list of profiles and the id of the selected one. World
 * pairs a vault with a repository; tests plant records in the vault directly to reach states the
 * repository would not write itself. runTask() waits for one operation, while SharedResult lets
 * several start before the first has ended, which is how their order is tested. The last test does
 * without a vault and gives the repository a list.
 */
#include "client/app/features/private_servers/data/private_server_repository.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "client/app/features/private_servers/testing/private_server_fixtures.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::private_servers {
namespace {

using client::testing::runTask;
using secure_storage::testing::MemoryVault;
using secure_storage::testing::VaultOp;
using namespace testing;
using Json = nlohmann::ordered_json;

const QString kKey = QString::fromLatin1(kPrivateServerProfilesKey);

// The vault is declared first because the repository is built from it and members are initialised
// in that order.
struct World {
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<PrivateServerRepository> repository =
      std::make_shared<PrivateServerRepository>(vault);

  Json stored() const { return Json::parse(vault->values.at(kKey).toStdString()); }
  void store(const Json& record) { vault->values[kKey] = QString::fromStdString(record.dump()); }
  QStringList ids() {
    QStringList out;
    for (const auto& p : runTask(repository->list())) out.append(p.id);
    return out;
  }
};

// Builds a record of profiles 0 to count - 1 and checks nothing: recordOf(31) goes over the limit
// on purpose.
Json recordOf(int count, std::optional<int> selected = std::nullopt) {
  Json profiles = Json::array();
  for (int i = 0; i < count; ++i) profiles.push_back(wireGuardProfile(profileId(i)).toJson());
  return Json{
      {"schema", 1},
      {"profiles", profiles},
      {"selected_profile_id", selected ? Json(profileId(*selected).toStdString()) : Json(nullptr)}};
}

TEST(PrivateServerRepositoryRecord, UnreadableRecordsFailEveryOperationAndStayAsStored) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  const Case cases[] = {
      {"extra member", [](Json& r) { r["version"] = 1; }},
      {"duplicate id", [](Json& r) { r["profiles"].push_back(r["profiles"][0]); }},
      {"schema 2", [](Json& r) { r["schema"] = 2; }},
      {"31 profiles", [](Json& r) { r = recordOf(31); }},
      {"selection names no profile",
       [](Json& r) { r["selected_profile_id"] = profileId(9).toStdString(); }},
      {"selection as number", [](Json& r) { r["selected_profile_id"] = 1; }},
      {"profiles missing", [](Json& r) { r.erase("profiles"); }},
      // Valid when saved under older rules: DNS outside the routes.
      {"profile failing today's rules",
       [](Json& r) { r["profiles"][0]["config"]["allowed_ips"] = {"192.168.0.0/16"}; }},
      {"entry as text", [](Json& r) { r["profiles"][0] = "x"; }},
  };
  for (const Case& c : cases) {
    World world;
    Json record = recordOf(2, 0);
    c.change(record);
    world.store(record);
    const QString before = world.vault->values.at(kKey);
    EXPECT_THROW(runTask(world.repository->list()), PrivateServerStorageException) << c.name;
    // Profile 5 is valid and new, so only the stored record can cause the refusal. Were the record
    // taken as empty instead, this save would write over the stored profiles.
    EXPECT_THROW(runTask(world.repository->save(wireGuardProfile(profileId(5)))),
                 PrivateServerStorageException)
        << c.name;
    EXPECT_THROW(runTask(world.repository->remove(profileId(0))), PrivateServerStorageException)
        << c.name;
    EXPECT_EQ(world.vault->values.at(kKey), before) << c.name;
  }
  World text;
  text.vault->values[kKey] = QStringLiteral("{not json");
  EXPECT_THROW(runTask(text.repository->getSelected()), PrivateServerStorageException);
  World huge;
  huge.vault->values[kKey] = QString(kMaxPrivateServerRecordSize + 1, QLatin1Char(' '));
  EXPECT_THROW(runTask(huge.repository->list()), PrivateServerStorageException);
  World locked;
  // A vault that cannot be read gives the same exception as a damaged record, so callers handle
  // one type.
  locked.vault->failAlways(VaultOp::read, kKey);
  EXPECT_THROW(runTask(locked.repository->list()), PrivateServerStorageException);
  EXPECT_EQ(std::string(PrivateServerStorageException().what()),
            "Private server secure storage unavailable");
}

TEST(PrivateServerRepositoryRecord, FirstSaveAndLimits) {
  World world;
  // No record at all is a normal empty start, unlike a record that cannot be read.
  EXPECT_TRUE(runTask(world.repository->list()).isEmpty());
  EXPECT_FALSE(runTask(world.repository->getSelected()).has_value());
  runTask(world.repository->save(wireGuardProfile(profileId(0))));
  // Saving does not select: the first record carries a null selection.
  EXPECT_EQ(world.vault->values.at(kKey).toStdString(),
            R"({"schema":1,"profiles":[)" + wireGuardProfile(profileId(0)).toJson().dump() +
                R"(],"selected_profile_id":null})");

  World full;
  full.store(recordOf(30, 3));
  // Ids run from 0 to 29, so profile 30 would be the thirty-first and is refused. Saving profile 7
  // again replaces it in its place, which is allowed at the limit.
  EXPECT_THROW(runTask(full.repository->save(wireGuardProfile(profileId(30)))),
               PrivateServerLimitException);
  runTask(full.repository->save(wireGuardProfile(profileId(7), QStringLiteral("Replaced"))));
  const auto profiles = runTask(full.repository->list());
  ASSERT_EQ(profiles.size(), 30);
  EXPECT_EQ(profiles[7].name, QStringLiteral("Replaced"));
  EXPECT_EQ(runTask(full.repository->getSelected())->id, profileId(3));

  // A failed vault write is reported and the next operation still runs.
  World failing;
  failing.vault->failOnce(VaultOp::write, kKey);
  EXPECT_THROW(runTask(failing.repository->save(wireGuardProfile(profileId(1)))),
               PrivateServerStorageException);
  runTask(failing.repository->save(wireGuardProfile(profileId(2))));
  // Profile 1 must not appear: its write failed, so nothing of it may linger in the repository.
  EXPECT_EQ(failing.ids(), QStringList{profileId(2)});
}

TEST(PrivateServerRepositoryRecord, SelectionRenameAndDelete) {
  World world;
  world.store(recordOf(3));
  runTask(world.repository->select(profileId(1)));
  EXPECT_EQ(world.stored()["selected_profile_id"], profileId(1).toStdString());
  // select() and rename() refuse an unknown id, while remove() further down lets it pass and
  // changes nothing.
  EXPECT_THROW(runTask(world.repository->select(profileId(9))), PrivateServerStorageException);
  EXPECT_THROW(runTask(world.repository->rename(profileId(9), QStringLiteral("x"))),
               PrivateServerStorageException);
  // A bad name is an import error, not a storage error, and the kind is checked as well as the
  // type.
  try {
    runTask(world.repository->rename(profileId(0), QStringLiteral("  ")));
    ADD_FAILURE() << "blank name accepted";
  } catch (const PrivateServerImportException& e) {
    EXPECT_EQ(e.error(), PrivateServerImportError::invalidField);
  }
  runTask(world.repository->rename(profileId(0), QStringLiteral(" Дача ")));
  EXPECT_EQ(runTask(world.repository->list())[0].name, QStringLiteral("Дача"));
  EXPECT_EQ(runTask(world.repository->getSelected())->id, profileId(1));

  runTask(world.repository->remove(profileId(2)));  // another: the selection stays
  EXPECT_EQ(runTask(world.repository->getSelected())->id, profileId(1));
  runTask(world.repository->remove(profileId(9)));  // unknown: unchanged
  EXPECT_EQ(world.ids(), (QStringList{profileId(0), profileId(1)}));
  runTask(world.repository->remove(profileId(1)));
  EXPECT_FALSE(runTask(world.repository->getSelected()).has_value());
  // The id must go together with its profile. A selection naming no profile would make the record
  // unreadable for later operations.
  EXPECT_TRUE(world.stored()["selected_profile_id"].is_null());
  runTask(world.repository->select(std::nullopt));

  World absent;  // an absent selection member reads as none
  Json record = recordOf(1);
  record.erase("selected_profile_id");
  absent.store(record);
  EXPECT_FALSE(runTask(absent.repository->getSelected()).has_value());
}

TEST(PrivateServerRepositoryRecord, OperationsStartedTogetherKeepEachOthersChanges) {
  World world;
  // The first write waits at a gate: the operations behind it must wait too.
  SharedResult<void> gate;
  world.vault->holdWriteOnce(kKey, gate);
  // Started but not awaited. Run in turn, the four give 0, then 0 and 1, then 1 selected, then 1
  // alone. If each read the record before the one ahead had written, the second save would drop
  // profile 0 and select() would find no profile 1.
  auto first = SharedResult<void>::fromTask(world.repository->save(wireGuardProfile(profileId(0))));
  auto second =
      SharedResult<void>::fromTask(world.repository->save(wireGuardProfile(profileId(1))));
  auto selected = SharedResult<void>::fromTask(world.repository->select(profileId(1)));
  auto removed = SharedResult<void>::fromTask(world.repository->remove(profileId(0)));
  EXPECT_FALSE(first.isCompleted());
  gate.setValue();
  // The last one is awaited first, so the result does not depend on the caller waiting in order.
  runTask(removed.get());
  runTask(first.get());
  runTask(second.get());
  runTask(selected.get());
  EXPECT_EQ(world.ids(), QStringList{profileId(1)});
  EXPECT_EQ(runTask(world.repository->getSelected())->id, profileId(1));
}

TEST(PrivateServerRepositoryRecord, SelectedProviderReadsTheVaultAndFollowsInvalidation) {
  auto vault = std::make_shared<MemoryVault>();
  ProviderContainer container({secure_storage::secureVaultProvider.overrideWithValue(
      std::static_pointer_cast<secure_storage::SecureVault>(vault))});
  // Read once before saving, so that the later value must come from the new read after
  // invalidate().
  EXPECT_FALSE(runTask(container.future(selectedPrivateServerProvider)).has_value());
  auto repository = container.read(privateServerRepositoryProvider);
  runTask(repository->save(wireGuardProfile(profileId(4))));
  runTask(repository->select(profileId(4)));
  container.invalidate(selectedPrivateServerProvider);
  EXPECT_EQ(runTask(container.future(selectedPrivateServerProvider))->id, profileId(4));
  container.dispose();
}

// The callers' in-memory seam keeps the operations' rules.
TEST(PrivateServerRepositoryMemory, SelectAndDeleteRunInOrder) {
  PrivateServerRepository repository(
      QList<PrivateServerProfile>{wireGuardProfile(profileId(0)), wireGuardProfile(profileId(1))});
  ASSERT_EQ(runTask(repository.list()).size(), 2);
  auto selected = SharedResult<void>::fromTask(repository.select(profileId(1)));
  auto read = SharedResult<std::optional<PrivateServerProfile>>::fromTask(repository.getSelected());
  // All three start before any is awaited. The read sits between select and remove, so it must
  // still see profile 1.
  auto removed = SharedResult<void>::fromTask(repository.remove(profileId(1)));
  runTask(removed.get());
  EXPECT_EQ(runTask(read.get())->id, profileId(1));
  EXPECT_FALSE(runTask(repository.getSelected()).has_value());
  EXPECT_THROW(runTask(repository.select(profileId(7))), PrivateServerStorageException);
  runTask(repository.select(profileId(0)));
  EXPECT_EQ(runTask(repository.getSelected())->id, profileId(0));
}

}  // namespace
}  // namespace qm::client::private_servers
