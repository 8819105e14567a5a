/*
 * Checks what log records become on their way out: JSON service lines in a shared BufferWriter,
 * and lines in the startup trace. Two tests log an event with fields and parse what the writer
 * collected. The tests that read service-startup.log create a ServiceEnv first and look for the
 * file in its state folder.
 */
#include "service/host/coordinator_log.hpp"

#include <gtest/gtest.h>

#include "service/host/tests/test_env.hpp"

namespace qm::host {
namespace {

using nlohmann::json;

TEST(CoordinatorLog, RecordsBecomeRedactedServiceLinesUnderTheirComponent) {
  auto out = std::make_shared<BufferWriter>();
  CoordinatorLogger logger(host::Logger("service", "7", out));
  logger.log(tunnel::kComponentCoordinator, tunnel::LogLevel::Warn, tunnel::events::ConnectFailed,
             {{"code", std::string("handshake_timeout")},
              {"transient", true},
              {"attempt", std::int64_t{3}},
              {"token", std::string("abc123")}});
  // No fields here: the record must then leave out the "fields" key instead of carrying an empty
  // object.
  logger.log(tunnel::kComponentService, tunnel::LogLevel::Info, tunnel::events::WFPCleanupOK, {});

  std::string all = out->contents();
  // The first newline parts the two records. A third one would make the second parse throw, so the
  // split also holds the count at two.
  auto nl = all.find('\n');
  ASSERT_NE(nl, std::string::npos);
  json first = json::parse(all.substr(0, nl));
  json second = json::parse(all.substr(nl + 1));
  EXPECT_EQ(first["level"], "WARN");
  EXPECT_EQ(first["component"], "coordinator");
  EXPECT_EQ(first["event_id"], 1308);
  EXPECT_EQ(first["event_name"], "ConnectFailed");
  EXPECT_EQ(first["message"], "connect failed");
  EXPECT_EQ(first["version"], "7");
  // The whole object is compared, so an extra or lost field fails too. The token keeps its key and
  // loses its value, while the boolean and the number keep their JSON types.
  EXPECT_EQ(
      first["fields"],
      (json{
          {"code", "handshake_timeout"}, {"transient", true}, {"attempt", 3}, {"token", "****"}}));
  EXPECT_EQ(second["level"], "INFO");
  EXPECT_EQ(second["component"], "service");
  EXPECT_EQ(second["event_id"], 1408);
  EXPECT_FALSE(second.contains("fields"));
}

// A state store that drops what it read says so in the log (the degraded
// start event) and in the trace, which otherwise reads "load persisted
// state ok".
TEST(CoordinatorLog, WhatTheStateStoreDropsIsNamedInTheTrace) {
  testing::ServiceEnv env;
  auto out = std::make_shared<BufferWriter>();
  // The state store's logger wraps the coordinator's, so the single call below has to reach both
  // the JSON record and the trace.
  StateStoreLogger logger(std::make_shared<CoordinatorLogger>(host::Logger("service", "7", out)));
  logger.log(tunnel::kComponentService, tunnel::LogLevel::Warn, tunnel::events::ServiceDegraded,
             {{"state_store", std::string("untrusted state ignored")},
              {"error", std::string("protected path is not trusted: owner is not trusted")}});
  json record = json::parse(out->contents());
  EXPECT_EQ(record["event_id"], 1002);
  EXPECT_EQ(record["level"], "WARN");
  EXPECT_EQ(record["fields"]["state_store"], "untrusted state ignored");
  const std::string trace = testing::readFile(env.stateDir() / "service-startup.log");
  EXPECT_TRUE(
      trace.ends_with(" state store: untrusted state ignored: protected path is not "
                      "trusted: owner is not trusted\n"))
      << trace;
}

TEST(CoordinatorLog, TraceLinesGoToTheStartupTrace) {
  testing::ServiceEnv env;
  CoordinatorStartupTrace trace;
  trace.write("connect: proof returned elapsed_ms=12");
  std::string content = testing::readFile(env.stateDir() / "service-startup.log");
  EXPECT_TRUE(content.ends_with(" connect: proof returned elapsed_ms=12\n")) << content;
}

}  // namespace
}  // namespace qm::host
