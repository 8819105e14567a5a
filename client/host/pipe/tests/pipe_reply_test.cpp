/*
 * Checks functions that the pipe code uses without needing a socket: parsing the text of a reply,
 * turning the number of an open error into a PipeError, and judging an access list. They run
 * mostly from tables of inputs and wanted results, down to the exact codes and messages.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/host/pipe/pipe_bridge.hpp"
#include "client/host/platform/pipe_connection.hpp"
#include "client/host/platform/pipe_security.hpp"

namespace qm::host {
namespace {

struct ReplyCase {
  const char* name;
  std::string frame;
  PipeResponse want;
};

class ParsePipeReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ParsePipeReplyTest, Parses) {
  const auto& c = GetParam();
  const PipeResponse got = ParsePipeReply(c.frame);
  EXPECT_EQ(got.id, c.want.id);
  EXPECT_EQ(got.result, c.want.result);
  EXPECT_EQ(got.error, c.want.error);
}

// A missing id and text that is not JSON both give an empty id and no error; the caller has to
// notice, as the bridge does when it reports parse_error for a reply without id. In the first row
// the id inside result must not replace the outer one. A code of the wrong type becomes
// unknown_error while the message is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParsePipeReplyTest,
    ::testing::Values(
        ReplyCase{"Result", R"({"id":"req_2","result":{"phase":"idle","id":"x"}})",
                  {"req_2", R"({"phase":"idle","id":"x"})", std::nullopt}},
        ReplyCase{"NullErrorIsSuccess", R"({"id":"req_3","result":{"a":1},"error":null})",
                  {"req_3", R"({"a":1})", std::nullopt}},
        ReplyCase{"NoResult", R"({"id":"req_3"})", {"req_3", "", std::nullopt}},
        ReplyCase{"ServiceError",
                  R"({"id":"req_4","error":{"code":"pause_failed","message":"a \"b\""}})",
                  {"req_4", "", PipeError{"pause_failed", "a \"b\""}}},
        ReplyCase{"ErrorWithoutFields", R"({"id":"req_5","error":{}})",
                  {"req_5", "", PipeError{"unknown_error", "request failed"}}},
        ReplyCase{"NumericCode", R"({"id":"req_6","error":{"code":7,"message":"m"}})",
                  {"req_6", "", PipeError{"unknown_error", "m"}}},
        ReplyCase{"MissingId", R"({"result":{}})", {"", "{}", std::nullopt}},
        ReplyCase{"NotJson", "garbage", {"", "", std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// The last row is a number without a case of its own, so it gets the general pipe_unavailable
// error.
TEST(MapPipeOpenErrorTest, MapsTheWindowsNumbers) {
  const struct {
    std::uint32_t error;
    PipeError want;
  } cases[] = {
      {2,
       {"service_unavailable",
        "QuellmarkTunnelService pipe was not found; service is not installed or not running"}},
      {3,
       {"service_unavailable",
        "QuellmarkTunnelService pipe was not found; service is not installed or not running"}},
      {5,
       {"pipe_access_denied",
        "access denied while connecting to QuellmarkTunnelService named pipe"}},
      {121, {"pipe_timeout", "timed out while waiting for QuellmarkTunnelService named pipe"}},
      {231, {"pipe_busy", "QuellmarkTunnelService named pipe is busy"}},
      {1234567, {"pipe_unavailable", "failed to connect to QuellmarkTunnelService named pipe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MapPipeOpenError(c.error), c.want) << c.error;
}

TEST(MapPipeOpenErrorTest, OtherErrorsCarryTheSystemTextWithoutLineBreak) {
  // The bit marks the rest of the number as an errno value, here ECONNRESET, whose system text
  // becomes the message.
  const PipeError e = MapPipeOpenError(platform::kApplicationErrorBit | ECONNRESET);
  EXPECT_EQ(e.code, "pipe_unavailable");
  EXPECT_EQ(e.message, "Connection reset by peer");
}

TEST(VerifyPipeAclTest, JudgesEntries) {
  using platform::AccessEntry;
  using Entries = std::vector<AccessEntry>;
  const Entries service = {{0, "S-1-5-18"}, {0, "S-1-5-32-544"}, {0, "S-1-22-1-1000"}};
  EXPECT_TRUE(VerifyPipeAcl(service));
  // An empty list grants nobody anything and passes, unlike a missing list.
  EXPECT_TRUE(VerifyPipeAcl(Entries{}));
  EXPECT_FALSE(VerifyPipeAcl(std::nullopt)) << "no access list at all";
  // Denials of the broad accounts are fine; any allow of one is not.
  Entries denyEveryone = service;
  denyEveryone.push_back({1, "S-1-1-0"});
  EXPECT_TRUE(VerifyPipeAcl(denyEveryone));
  for (const char* broad : {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"}) {
    // Every one of these types has to count as an allow: 3 accounts by 4 types make 12 refusals.
    for (std::uint8_t type : {0, 5, 9, 11}) {
      Entries e = service;
      e.push_back({type, broad});
      EXPECT_FALSE(VerifyPipeAcl(e)) << broad << " type " << int(type);
    }
  }
  // One entry that cannot be judged, by its type or by a malformed SID, refuses the whole list
  // although it names no broad account.
  EXPECT_FALSE(VerifyPipeAcl(Entries{{2, "S-1-5-18"}})) << "an audit entry is not judged";
  EXPECT_FALSE(VerifyPipeAcl(Entries{{0, "not-a-sid"}}));
}

}  // namespace
}  // namespace qm::host
