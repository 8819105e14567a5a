/*
 * Checks how a native config is read from JSON and what its status then permits. The first test
 * alters one member at a time in a valid item and compares the message of the FormatException,
 * which messageOf turns into text. The second walks through the statuses and asks each resulting
 * config whether it is listed, can be opened and can be removed.
 */
#include "client/app/core/network/native_config.hpp"

#include <gtest/gtest.h>

#include "client/core/errors.hpp"

namespace qm::client::private_servers {
namespace {

using Json = nlohmann::ordered_json;

// Only FormatException is turned into text. An exception of another type leaves this function and
// fails the test.
std::string messageOf(const Json& item) {
  try {
    NativeConfig::fromJson(item);
  } catch (const FormatException& e) {
    return e.message().toStdString();
  }
  return "<accepted>";
}

TEST(NativeConfigReader, ChecksInOrder) {
  const Json good = Json::parse(R"({"slot_ref":"s1","subscription_id":"sub","label":"",
      "created_at":"2026-01-01T00:00:00Z","retry_required":false,"protocol":"vless","status":"ACTIVE"})");
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    const char* expected;
  };
  // The values are JSON text, so a quoted "true" is a string and not the boolean the reader wants.
  // The missing status is a null, the key itself stays.
  const Case cases[] = {
      {"valid", "label", R"("home")", "<accepted>"},
      {"empty subscription", "subscription_id", R"("")", "native config metadata is invalid"},
      {"retry as text", "retry_required", R"("true")", "native config metadata is invalid"},
      {"protocol case", "protocol", R"("AWG")", "native config protocol is invalid"},
      {"status missing", "status", "null", "native config status is invalid"},
      {"status lower case", "status", R"("active")", "native config status is invalid"},
      {"status unknown", "status", R"("PAUSED")", "native config status is invalid"},
      {"bad time", "created_at", R"("soon")", "native config timestamp is invalid"},
  };
  for (const Case& c : cases) {
    Json item = good;
    item[c.key] = Json::parse(c.value);
    EXPECT_EQ(messageOf(item), c.expected) << c.name;
  }
  // With two faults at once the metadata message wins, so the subscription is checked before the
  // protocol.
  Json both = good;
  both["subscription_id"] = "";
  both["protocol"] = "x";
  EXPECT_EQ(messageOf(both), "native config metadata is invalid");
  const NativeConfig read = NativeConfig::fromJson(good);
  EXPECT_EQ(read.protocol, NativeConfigProtocol::vless);
  EXPECT_EQ(read.status, NativeConfigStatus::active);
  // An empty label is accepted and stays empty, unlike an empty subscription.
  EXPECT_EQ(read.label, QString());
}

TEST(NativeConfigReader, StatusDecidesWhatTheListAllows) {
  struct Case {
    const char* wire;
    bool listed;
    bool opens;
    bool removes;
  };
  // Listing and actions are separate questions: REVOKING is still shown but allows neither action,
  // and RESERVING can be removed but not opened.
  const Case cases[] = {{"RESERVING", true, false, true},
                        {"ACTIVE", true, true, true},
                        {"REVOKING", true, false, false},
                        {"REVOKED", false, false, false},
                        {"EXPIRED", false, false, false}};
  for (const Case& c : cases) {
    // The item has no status until the next statement sets it. Everything else is the same in all
    // rows, so only the status can explain a difference.
    Json item = Json::parse(R"({"slot_ref":"s1","subscription_id":"sub","label":"TV",
        "created_at":"2026-01-01T00:00:00Z","retry_required":true,"protocol":"awg"})");
    item["status"] = c.wire;
    const NativeConfig config = NativeConfig::fromJson(item);
    EXPECT_EQ(config.listed(), c.listed) << c.wire;
    EXPECT_EQ(config.canOpen(), c.opens) << c.wire;
    EXPECT_EQ(config.canRemove(), c.removes) << c.wire;
  }
}

}  // namespace
}  // namespace qm::client::private_servers
