/*
 * Pins down how Error handles behave: an absent error reads as empty, builders leave their source
 * alone, and searches reach causes through wrapping and joining. The cases build small trees with
 * wrap, wrapf and join, then query them by identity, payload type, code and transient mark.
 */
#include "common/error/error.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

struct PhaseFault {
  std::string from;
  std::string to;
};

TEST(ErrorTest, NoErrorIsFalseAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_TRUE(none.causes().empty());
  EXPECT_FALSE(anyTransient(none));
}

TEST(ErrorTest, WrapKeepsCauseForIsAndAs) {
  const Error sentinel("context canceled");
  Error typed = Error("invalid tunnel phase transition: idle -> connected")
                    .withPayload(PhaseFault{"idle", "connected"});
  // Both errors sit two levels down, below the join, so the searches must go past the direct
  // causes. Error("x") is only formatted into the text and does not become a cause.
  Error wrapped = wrapf(join({typed, sentinel}), "kill_switch_arm_failed: {}", Error("x"));

  EXPECT_TRUE(is(wrapped, sentinel));
  EXPECT_FALSE(is(wrapped, Error("context canceled")));  // identity, not text
  const PhaseFault* fault = as<PhaseFault>(wrapped);
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->to, "connected");
  EXPECT_EQ(as<int>(wrapped), nullptr);
}

TEST(ErrorTest, JoinDropsAbsentAndPutsTextsOnePerLine) {
  EXPECT_FALSE(join({Error(), Error()}));
  // The absent error in the middle must not leave an empty line.
  Error j = join({Error("stop engine: busy"), Error(), Error("remove rules: denied")});
  EXPECT_EQ(j.text(), "stop engine: busy\nremove rules: denied");
  EXPECT_EQ(j.causes().size(), 2u);
}

TEST(ErrorTest, CodeAndTransientAreFoundThroughTheChain) {
  Error inner = Error("handshake_timeout: no reply").withCode("handshake_timeout").withTransient();
  // inner is passed twice: as the cause, and as the argument whose text ends the message.
  Error outer = wrapf(inner, "reconnect: {}", inner);
  EXPECT_EQ(outer.text(), "reconnect: handshake_timeout: no reply");
  EXPECT_EQ(outer.code(), "");
  EXPECT_EQ(firstCode(outer), "handshake_timeout");
  EXPECT_TRUE(anyTransient(outer));
  EXPECT_FALSE(outer.transient());
}

TEST(ErrorTest, BuildersDoNotChangeTheOriginal) {
  Error a("a");
  Error b = a.withCode("c");
  EXPECT_EQ(a.code(), "");
  EXPECT_EQ(b.code(), "c");
  EXPECT_FALSE(a.sameAs(b));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  // The return type is spelled out because the two returns have different types, both converting
  // to Result<int>.
  auto half = [](int x) -> Result<int> {
    if (x % 2) return fail(errorf("odd value {}", x));
    return x / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().text(), "odd value 3");
  Status ok;
  EXPECT_TRUE(ok);
}

TEST(ErrorTest, LongChainIsWalked) {
  Error e("root");
  // Each round adds one level, giving 2001 nodes, and the failed search below must visit all of
  // them.
  for (int i = 0; i < 2000; ++i) e = wrap(e, "w");
  EXPECT_FALSE(is(e, Error("other")));
  EXPECT_EQ(firstCode(wrap(Error("x").withCode("deep"), "y")), "deep");
}

}  // namespace
}  // namespace qm
