/*
 * Tests how AwgConfig reads, writes, compares, hashes and prints its settings. The tests start
 * from one accepted JSON object built by baseAwg; edited applies path-and-text changes to it, and
 * errorText gives the message to compare with the expected one. Because the starting object is
 * valid, a refusal comes from the change made to it.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "client/app/core/runtime/awg_config.hpp"
#include "client/app/core/runtime/tests/test_support.hpp"

namespace qm::client::runtime {
namespace {

using testing::Change;
using testing::edited;
using testing::errorText;
using testing::kRemove;

// Test keys: arbitrary 32-byte values, base64.
constexpr const char* kPrivate = "YHR0cHM6Ly9leGFtcGxlLnRlc3Qva2V5L3ByaXZhdGU=";
constexpr const char* kPublic = "cHVibGljLWtleS1mb3ItdGVzdHMtb25seS0wMDAwMDE=";
constexpr const char* kPreshared = "cHJlc2hhcmVkLWtleS1mb3ItdGVzdHMtb25seS0wMDE=";
constexpr const char* kHeader = "aGVhZGVyLXByb3RlY3Rpb24ta2V5LWZvci10ZXN0cyE=";
constexpr const char* kZero = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The values depend on one another, so a change here can upset cases further down: the four header
// ranges must stay disjoint, the upper rekey_after_time of 120 must stay below the lower
// reject_after_time of 180, and jmin 40 must not exceed jmax 70. The upper-case address and the
// blank i1 give the reader something to normalise.
Json baseAwg() {
  Json j = Json::parse(R"({
    "addresses": ["10.8.0.2/32", "FD00::2/128"], "dns": ["10.8.0.1"],
    "h1": [100, 200], "h2": [300, 400], "h3": [500, 600], "h4": [700, 800],
    "s1": 12, "s2": 64, "s3": 30, "s4": 32, "random_trailers": true, "disable_cookies": false,
    "content_padding_addition": [0, 0], "rekey_after_time": [110, 120],
    "rekey_timeout": [5, 5], "reject_after_time": [180, 180], "keepalive_timeout": [10, 10],
    "max_handshake_attempts": [1, 20], "persistent_keepalive": [25, 25], "jc": 3,
    "jmin": 40, "jmax": 70, "i1": "  "
  })");
  j["private_key"] = kPrivate;
  j["public_key"] = kPublic;
  j["preshared_key"] = kPreshared;
  j["header_protection_key"] = kHeader;
  return j;
}

TEST(AwgConfigTest, ReadsWritesBackAndCompares) {
  const auto c = AwgConfig::fromJson(baseAwg());
  ASSERT_TRUE(c) << errorText(c);
  EXPECT_EQ(c->i(1), QString());  // blanks are stored as the empty text, not as none
  EXPECT_FALSE(c->i(2).has_value());
  const Json written = c->toJson();
  EXPECT_EQ(written["i1"], "");
  EXPECT_EQ(written["h1"].dump(), "[100,200]");
  std::string keys;
  for (const auto& [k, _] : written.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "private_key,public_key,preshared_key,addresses,dns,header_protection_key,h1,h2,h3,h4,"
            "s1,s2,s3,s4,random_trailers,disable_cookies,content_padding_addition,rekey_after_time,"
            "rekey_timeout,reject_after_time,keepalive_timeout,max_handshake_attempts,"
            "persistent_keepalive,i1,jc,jmin,jmax,");
  const auto again = AwgConfig::fromJson(written);
  ASSERT_TRUE(again) << errorText(again);
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(again->hash(), c->hash());
  // Equality has to notice a single differing field: s3 goes from 30 to 31 and the rest stays the
  // same.
  EXPECT_NE(*AwgConfig::fromJson(edited(baseAwg(), {"/s3", "31"})), *c);

  // jc 0 without jmin and jmax gives neither, and none is written.
  const auto noJunk = AwgConfig::fromJson(
      edited(baseAwg(), {{"/jc", "0"}, {"/jmin", kRemove}, {"/jmax", kRemove}}));
  ASSERT_TRUE(noJunk) << errorText(noJunk);
  EXPECT_FALSE(noJunk->toJson().contains("jmin"));
  // A zero private key is only refused for the header protection key.
  const std::string zero = "\"" + std::string(kZero) + "\"";
  EXPECT_TRUE(AwgConfig::fromJson(edited(baseAwg(), {"/private_key", zero.c_str()})));
}

// Covers both toString and the stream operator, since either could change without the other. The
// base object carries all four keys, so a leak of one of them can show.
TEST(AwgConfigTest, TextFormsNeverShowKeys) {
  const auto c = AwgConfig::fromJson(baseAwg());
  ASSERT_TRUE(c);
  std::ostringstream os;
  os << *c;
  for (const std::string& text : {c->toString().toStdString(), os.str()}) {
    for (const char* key : {kPrivate, kPublic, kPreshared, kHeader}) {
      EXPECT_EQ(text.find(key), std::string::npos) << text;
    }
  }
}

TEST(AwgConfigTest, RefusesWithExactMessages) {
  // Seventeen entries, none of them a CIDR range. The expected message is the one about the count,
  // so the limit of 16 has to be tested before the content of the entries.
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back("not a cidr " + std::to_string(i));
  const std::string seventeenText = seventeen.dump();
  const std::string zero = "\"" + std::string(kZero) + "\"";
  // The doubled backslash leaves a JSON escape in the text, which the parser turns into a real
  // line break after the key. These strings are named locals because the table uses their c_str
  // pointers, which must stay valid until the loop ends.
  const std::string trailingLf = "\"" + std::string(kPrivate) + "\\n\"";
  struct Case {
    // An initializer_list does not own its elements. Brace-initialising the named array below
    // keeps them alive as long as that array; a copy of a Case must not outlive it.
    std::initializer_list<Change> changes;
    const char* message;
  };
  // Many cases sit next to a value the base object gets accepted: s1 11 against 12, s4 33 against
  // 32. h2 [200, 250] shares just 200 with h1 [100, 200], and h4 [50, 100] shares just 100 with
  // it, so the fourth range is compared with the first and not merely with its neighbour. A
  // rekey_after_time up to 180 fails against a reject_after_time from 180, as the comparison is
  // strict. 4294967296 is one more than 32 bits can hold.
  const Case cases[] = {
      {{{"/extra", "null"}}, "awg contains an unknown field"},
      {{{"/private_key", "1"}}, "awg.private_key must be a non-empty string"},
      {{{"/private_key", trailingLf.c_str()}}, "awg.private_key must be a safe single-line string"},
      {{{"/public_key", R"("cHVibGljLWtleS1mb3ItdGVzdHMtb25seS0wMDAwMDE")"}},
       "awg.public_key must be a WireGuard base64 key"},
      {{{"/preshared_key", R"("cHJlc2hhcmVkLWtleS1mb3ItdGVzdHMtb25seS0wMD==")"}},
       "awg.preshared_key must be a WireGuard base64 key"},
      {{{"/header_protection_key", zero.c_str()}},
       "awg.header_protection_key must not be all-zero"},
      {{{"/addresses", kRemove}}, "awg.addresses is required and must be a list"},
      {{{"/addresses", seventeenText.c_str()}}, "awg.addresses must not exceed 16 entries"},
      {{{"/addresses", R"([7])"}}, "awg.addresses entries must be strings"},
      {{{"/addresses", R"(["10.0.0.1/32\t"])"}},
       "awg.addresses entries must be 1-128 safe characters"},
      {{{"/addresses", R"(["10.8.0.2"])"}}, "awg.addresses entries must be IPv4/IPv6 CIDR ranges"},
      {{{"/addresses", R"(["10.8.0.2/33"])"}},
       "awg.addresses entries must be IPv4/IPv6 CIDR ranges"},
      {{{"/addresses", R"(["10.8.0.2/8/8"])"}},
       "awg.addresses entries must be IPv4/IPv6 CIDR ranges"},
      {{{"/addresses", "[]"}}, "awg.addresses must not be empty"},
      {{{"/dns", R"(["dns.example"])"}}, "awg.dns entries must be IPv4/IPv6 literals"},
      {{{"/dns", "[]"}}, "awg.dns must not be empty"},
      {{{"/jc", "11"}}, "awg.jc must be an integer in range"},
      {{{"/jc", kRemove}}, "awg.jc must be an integer in range"},
      {{{"/jc", "0"}, {"/jmin", "null"}, {"/jmax", kRemove}},
       "awg.jmin must be an integer in range"},
      {{{"/jmin", kRemove}}, "awg.jmin must be an integer in range"},
      {{{"/jmin", "80"}}, "awg.jmin must be <= awg.jmax"},
      {{{"/h2", "[200, 250]"}}, "awg header ranges must be disjoint"},
      {{{"/h4", "[50, 100]"}}, "awg header ranges must be disjoint"},
      {{{"/h1", "[1, 2, 3]"}}, "awg.h1 must be a two-item integer list"},
      {{{"/h1", "[5, 1]"}}, "awg.h1 must contain [min, max] integers in range"},
      {{{"/h1", "[1, 4294967296]"}}, "awg.h1 must contain [min, max] integers in range"},
      {{{"/rekey_after_time", "[1, 180]"}},
       "awg.rekey_after_time.max must be < awg.reject_after_time.min"},
      {{{"/reject_after_time", "[0, 180]"}},
       "awg.reject_after_time must contain [min, max] integers in range"},
      {{{"/s4", "33"}}, "awg.s4 must be an integer in range"},
      {{{"/s1", "11"}}, "awg.s1 must be an integer in range"},
      {{{"/random_trailers", "1"}}, "awg.random_trailers must be a bool"},
      {{{"/disable_cookies", kRemove}}, "awg.disable_cookies must be a bool"},
      {{{"/content_padding_addition", "[0, 65536]"}},
       "awg.content_padding_addition must contain [min, max] integers in range"},
      {{{"/persistent_keepalive", "[0, 25]"}},
       "awg.persistent_keepalive must contain [min, max] integers in range"},
      {{{"/i2", "2"}}, "awg.i2 must be a string"},
      {{{"/i5", R"("a\nb")"}}, "awg.i5 must be 0-4096 safe characters"},
  };
  for (const auto& c : cases) {
    // An edit that is wrongly accepted fails here too, as it yields no refusal message to match.
    // The path of the first change names the case.
    EXPECT_EQ(errorText(AwgConfig::fromJson(edited(baseAwg(), c.changes))), c.message)
        << c.changes.begin()->path;
  }
  // Header ranges that only touch at a bound overlap; adjacent ones do not.
  EXPECT_EQ(errorText(AwgConfig::fromJson(edited(baseAwg(), {{"/h1", "[1,5]"}, {"/h2", "[5,9]"}}))),
            "awg header ranges must be disjoint");
  EXPECT_TRUE(AwgConfig::fromJson(edited(baseAwg(), {{"/h1", "[1,5]"}, {"/h2", "[6,9]"}})));
  // Addresses differing only in case count once.
  EXPECT_EQ(
      AwgConfig::fromJson(edited(baseAwg(), {"/addresses", R"(["fd00::2/128","FD00::2/128"])"}))
          ->addresses(),
      QList<QString>{"fd00::2/128"});
}

}  // namespace
}  // namespace qm::client::runtime
