/*
 * Checks the records exchanged while a device is being authorized: the continuity record the
 * client writes, the authorization reply and the poll reply. Both readers answer a malformed reply
 * with a single fixed code per record, so the cases compare that code and not a message about the
 * faulty field.
 */
#include "client/app/core/network/session_wire_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/core/errors.hpp"

namespace qm::client::session {
namespace {

using Json = nlohmann::ordered_json;

// Only FormatException is turned into text. An exception of another kind leaves this function and
// fails the test, so a reader cannot pass by throwing the wrong type.
std::string messageOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const FormatException& e) {
    return e.message().toStdString();
  }
  return "<accepted>";
}

// A well-formed reply. The verification address is a path without a host, and the code in it is
// the user code without its dash.
Json authorization() {
  return Json::parse(
      R"({"selector":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ","user_code":"AB12-CD34",
      "verification_uri_complete":"/tv?code=AB12CD34","expires_at":"2026-01-01T00:10:00Z","interval":5})");
}

TEST(DeviceContinuityWriter, WritesVersionSourceDigestInOrder) {
  // The caller gives source and digest; the version is added by the writer. Comparing the dumped
  // text also fixes the order of the members.
  EXPECT_EQ((DeviceContinuity{QStringLiteral("s"), QStringLiteral("d")}.toJson().dump()),
            R"({"version":1,"source":"s","digest":"d"})");
}

TEST(DeviceAuthorizationReader, RefusesMalformedReplies) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;  // nullptr removes the key
    const char* expected;
  };
  // The upper limit of the interval is allowed: 60 passes and 61 fails. The user code with a
  // letter O has the right length and is refused for that character.
  const Case cases[] = {
      {"valid", "interval", "60", "<accepted>"},
      {"short selector", "selector", R"("abc")", "device_authorization_response_invalid"},
      {"letter O in code", "user_code", R"("AB1O-CD34")", "device_authorization_response_invalid"},
      {"full url", "verification_uri_complete", R"("https://x.example/tv?code=AB12CD34")",
       "device_authorization_response_invalid"},
      {"bad time", "expires_at", R"("later")", "device_authorization_response_invalid"},
      {"interval 4", "interval", "4", "device_authorization_response_invalid"},
      {"interval 61", "interval", "61", "device_authorization_response_invalid"},
      {"no interval", "interval", nullptr, "device_authorization_response_invalid"},
  };
  for (const Case& c : cases) {
    // Each row edits a fresh reply, so a removed key is back for the next one.
    Json reply = authorization();
    if (c.value) {
      // The value is parsed as JSON, so text needs its own quotes while a number such as 4 stays a
      // number.
      reply[c.key] = Json::parse(c.value);
    } else {
      reply.erase(c.key);
    }
    EXPECT_EQ(messageOf([&] { DeviceAuthorization::fromJson(reply); }), c.expected) << c.name;
  }
}

TEST(DeviceAuthorizationPollReader, PendingAuthorizedOrRefused) {
  // Pending needs an interval; authorized needs an activation code and no interval.
  const auto pending =
      DeviceAuthorizationPoll::fromJson(Json::parse(R"({"status":"pending","interval":7})"));
  EXPECT_FALSE(pending.authorized);
  EXPECT_EQ(pending.intervalSeconds, 7);
  const auto done = DeviceAuthorizationPoll::fromJson(
      Json::parse(R"({"status":"authorized","activation_code":"QM-AAAA-BBBB-CCCC-DDDD"})"));
  EXPECT_TRUE(done.authorized);
  EXPECT_EQ(DeviceAuthorizationPoll::fromJson(Json::parse(R"({"status":"pending","interval":60})"))
                .intervalSeconds,
            60);
  // An unknown status, a lower-case activation code and a reply that is not an object are refused
  // with the same code as a bad interval.
  for (const char* bad :
       {R"({"status":"pending"})", R"({"status":"pending","interval":4})",
        R"({"status":"authorized","activation_code":"qm-aaaa"})", R"({"status":"denied"})", "[]"}) {
    EXPECT_EQ(messageOf([&] { DeviceAuthorizationPoll::fromJson(Json::parse(bad)); }),
              "device_authorization_poll_invalid")
        << bad;
  }
}

}  // namespace
}  // namespace qm::client::session
