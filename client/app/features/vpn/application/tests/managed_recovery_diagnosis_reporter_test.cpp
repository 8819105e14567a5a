/*
 * Drives the recovery diagnosis reporter through sequences of customer states on a virtual clock
 * and checks which reports go out, when, and with what content. A RecoveryWorld supplies the
 * reporter's token, post and log callbacks; states go in through state(), and accepted posts come
 * back in sent. A post takes virtual time, so nothing reaches sent until the clock is advanced.
 * Tests use that gap to act while a post is in flight, and compare attempts with sent to tell
 * failed posts from successful ones.
 */
#include "client/app/features/vpn/application/managed_recovery_diagnosis_reporter.hpp"

#include <gtest/gtest.h>

#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::diagnostics {
namespace {

using namespace std::chrono_literals;
using product_truth::CanonicalCustomerState;
using product_truth::CustomerAccessState;
using product_truth::CustomerNetworkState;
using product_truth::CustomerUpdateState;

struct Sent {
  QString token;
  QString diagnosisClass;
  // The time the reporter passed to the post, not the time the post completed.
  UtcMicros occurredAt;
};

// Starts off the millisecond grid so that a report's time shows any
// sub-millisecond digits.
constexpr Scheduler::TimePoint kStart{std::chrono::seconds{1'700'000'000} +
                                      std::chrono::microseconds{123'456}};

struct RecoveryWorld {
  VirtualScheduler clock{kStart};
  std::optional<QString> token = QStringLiteral("token-1");
  // Failures the next posts raise, in order.
  std::deque<bool> failNext;
  // This gap is what lets a test feed another state while a post is still pending.
  std::chrono::milliseconds postDelay{100};
  std::vector<Sent> sent;
  int attempts = 0;
  QStringList logs;
  // Declared last, so this reference is dropped before the clock and the records that its
  // callbacks use.
  std::shared_ptr<DefaultManagedRecoveryDiagnosisReporter> reporter;

  RecoveryWorld() {
    DefaultManagedRecoveryDiagnosisReporter::Dependencies deps;
    deps.post = [this](QString t, QString cls, UtcMicros at) {
      return post(std::move(t), std::move(cls), at);
    };
    deps.readAccessToken = [this] { return readToken(); };
    deps.scheduler = &clock;
    deps.log = [this](const QString& line) { logs << line; };
    reporter = std::make_shared<DefaultManagedRecoveryDiagnosisReporter>(std::move(deps));
  }

  // A copy: the task's return moves from what it is given.
  QCoro::Task<std::optional<QString>> readToken() {
    std::optional<QString> copy = token;
    co_return copy;
  }
  QCoro::Task<void> post(QString t, QString cls, UtcMicros at) {
    // Counted before the wait, so attempts includes posts still in flight and posts that fail,
    // while sent holds only successes.
    ++attempts;
    // The outcome is fixed when the post starts, so failures follow the order of attempts. An
    // empty queue means success.
    const bool fail = !failNext.empty() && failNext.front();
    if (!failNext.empty()) failNext.pop_front();
    co_await sleepFor(clock, postDelay);
    if (fail) throw TimeoutException(QStringLiteral("refused"));
    sent.push_back({std::move(t), std::move(cls), at});
  }

  // Hands the state over without waiting, as the home page does.
  void state(const CanonicalCustomerState& s) { detach(reporter->recordState(s)); }
  // One second outlasts the 100 ms post but stays far below the thirty-second hold after a
  // failure.
  void settle() { clock.advance(1s); }

  QStringList classes() const {
    QStringList out;
    for (const auto& s : sent) out << s.diagnosisClass;
    return out;
  }
};

CanonicalCustomerState healthy() {
  return {};
}
// This builder and the two after it each change one field of the default state, which gives the
// classes device_limit, update and transport.
CanonicalCustomerState deviceLimit() {
  CanonicalCustomerState s;
  s.access = CustomerAccessState::deviceLimit;
  return s;
}
CanonicalCustomerState updateRequired() {
  CanonicalCustomerState s;
  s.update = CustomerUpdateState::required;
  return s;
}
CanonicalCustomerState offline() {
  CanonicalCustomerState s;
  s.network = CustomerNetworkState::offline;
  return s;
}

TEST(ManagedRecoveryDiagnosisReporterTest, OneReportPerEpisode) {
  struct Case {
    const char* name;
    std::vector<CanonicalCustomerState> states;
    QStringList classes;
  };
  // A repeat of the same class is silent; a healthy state or a different class opens a new
  // episode. In the first case the second limit is dropped, and the limit after healthy is
  // reported again, giving two.
  const Case cases[] = {
      {"healthy, limit, limit, healthy, limit",
       {healthy(), deviceLimit(), deviceLimit(), healthy(), deviceLimit()},
       {QStringLiteral("device_limit"), QStringLiteral("device_limit")}},
      {"update, update", {updateRequired(), updateRequired()}, {QStringLiteral("update")}},
      {"update, transport, update",
       {updateRequired(), offline(), updateRequired()},
       {QStringLiteral("update"), QStringLiteral("transport"), QStringLiteral("update")}},
      {"healthy only", {healthy(), healthy()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryWorld w;
    for (const auto& s : c.states) {
      w.state(s);
      w.settle();
    }
    EXPECT_EQ(w.classes(), c.classes);
    for (const auto& s : w.sent) EXPECT_EQ(s.token, QStringLiteral("token-1"));
  }
}

TEST(ManagedRecoveryDiagnosisReporterTest, ARepeatedStateWhileThePostIsInFlightSendsOnce) {
  RecoveryWorld w;
  w.state(deviceLimit());
  // The clock has not moved since the first state, so its post cannot have finished yet.
  w.state(deviceLimit());
  w.settle();
  EXPECT_EQ(w.attempts, 1);
}

TEST(ManagedRecoveryDiagnosisReporterTest, AFailedClassWaitsThirtySecondsFromTheFailure) {
  struct Case {
    std::chrono::milliseconds after;
    int attempts;
  };
  for (const Case c : {Case{10s, 1}, Case{31s, 2}}) {
    SCOPED_TRACE(c.after.count());
    RecoveryWorld w;
    // Only the first post fails; a second one finds the queue empty and succeeds.
    w.failNext = {true};
    w.state(updateRequired());
    // Advancing by exactly the post delay puts the clock at the moment of failure, so c.after
    // counts from there. The second state comes 10 s or 31 s later, on either side of the
    // thirty-second hold.
    w.clock.advance(w.postDelay);  // the failure
    // The log names the exception type and leaves out its message, "refused".
    ASSERT_EQ(w.logs, QStringList{QStringLiteral(
                          "[RECOVERY] Sanitized diagnosis report skipped: TimeoutException")});
    w.clock.advance(c.after);
    w.state(updateRequired());
    w.settle();
    EXPECT_EQ(w.attempts, c.attempts);
    // The first attempt failed, so one attempt leaves nothing sent and two leave one.
    EXPECT_EQ(w.sent.size(), static_cast<std::size_t>(c.attempts - 1));
  }
}

TEST(ManagedRecoveryDiagnosisReporterTest, AHealthyStateDuringAPostEndsTheEpisode) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    RecoveryWorld w;
    w.failNext = {fails};
    w.state(deviceLimit());
    // Halfway through the 100 ms post, so the healthy state arrives before its outcome is known.
    w.clock.advance(50ms);
    w.state(healthy());
    w.settle();
    // Neither the late success nor the late failure holds back the next
    // episode's report.
    w.state(deviceLimit());
    w.settle();
    EXPECT_EQ(w.attempts, 2);
    const QStringList expected =
        fails ? QStringList{QStringLiteral("device_limit")}
              : QStringList{QStringLiteral("device_limit"), QStringLiteral("device_limit")};
    EXPECT_EQ(w.classes(), expected);
  }
}

TEST(ManagedRecoveryDiagnosisReporterTest, WithoutASessionNothingIsSentNorRemembered) {
  RecoveryWorld w;
  // A token of blanks counts as no session.
  w.token = QStringLiteral("   ");
  w.state(deviceLimit());
  w.settle();
  EXPECT_EQ(w.attempts, 0);
  w.token = QStringLiteral("token-2");
  // The same state again: it is reported now because the earlier one, which had no token, left no
  // mark.
  w.state(deviceLimit());
  w.settle();
  ASSERT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(w.sent[0].token, QStringLiteral("token-2"));
  EXPECT_TRUE(w.logs.isEmpty());
}

TEST(ManagedRecoveryDiagnosisReporterTest, TheReportCarriesWholeMilliseconds) {
  RecoveryWorld w;
  const UtcMicros at = w.clock.nowUtc();
  // Guards the test itself: with a start time on a whole millisecond, the check below would pass
  // without any rounding.
  ASSERT_NE(at.time_since_epoch().count() % 1000, 0);
  w.state(offline());
  w.settle();
  ASSERT_EQ(w.sent.size(), 1u);
  // The 123456 microseconds become 123 milliseconds, rounded down. The time is that of the state,
  // not of the post's end 100 ms later.
  EXPECT_EQ(w.sent[0].occurredAt, std::chrono::floor<std::chrono::milliseconds>(at));
  EXPECT_EQ(formatIso8601Utc(w.sent[0].occurredAt), QStringLiteral("2023-11-14T22:13:20.123Z"));
}

}  // namespace
}  // namespace qm::client::diagnostics
