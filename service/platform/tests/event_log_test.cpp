/*
 * Exercises the file-backed event log under a temporary root: a source is registered, read back
 * and opened, and the reports written through it are then read straight from the log file as one
 * JSON object per line.
 */
#include "service/platform/event_log.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/platform/tests/test_dir.hpp"

namespace qm::platform {
namespace {

TEST(FileEventLog, RegistersSourcesOnceAndAppendsEntries) {
  testing::TempDir dir;
  auto log = makeFileEventLog(dir.path());
  EXPECT_FALSE(log->readSource("Svc"));
  ASSERT_TRUE(log->installSource("Svc", {"/opt/svc", 7, 1}));
  // The second install succeeds yet changes nothing: the read below still gives /opt/svc and 7,
  // not /elsewhere and 1.
  ASSERT_TRUE(log->installSource("Svc", {"/elsewhere", 1, 1})) << "an existing key is left alone";
  auto reg = log->readSource("Svc");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->eventMessageFile, "/opt/svc");
  EXPECT_EQ(reg->typesSupported, 7u);

  auto w = log->open("Svc");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->report(EventType::Warning, 0, 1002, {"ServiceDegraded: service degraded"}));
  ASSERT_TRUE((*w)->report(EventType::Error, 0, 1004, {"two"}));

  // The writer is still open here, so report must have put each entry in the file by the time it
  // returns.
  std::ifstream in(dir.path() / "eventlog" / "Application.log");
  std::string line;
  std::vector<nlohmann::json> entries;
  while (std::getline(in, line)) entries.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["source"], "Svc");
  EXPECT_EQ(entries[0]["type"], "warning");
  EXPECT_EQ(entries[0]["event_id"], 1002);
  EXPECT_EQ(entries[0]["strings"][0], "ServiceDegraded: service degraded");
  EXPECT_EQ(entries[1]["type"], "error");
}

}  // namespace
}  // namespace qm::platform
