/*
 * Drives the default sink over an in-memory vault, a scripted backend and a virtual clock, and
 * checks its queue rules: consent, size, age, duplicates, order, failed sends and stored text that
 * does not decode. SinkWorld holds the scripted state and wires it into the sink's dependencies,
 * so a test changes a field such as consent or token and the sink's next read sees it. Calls on
 * the sink are started detached, and the clock has to be run before their results are read.
 */
#include "client/app/features/observability/data/remote_observability_sink.hpp"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <set>

#include <nlohmann/json.hpp>

#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using secure_storage::testing::MemoryVault;
using secure_storage::testing::VaultOp;

const QString kKey = QString::fromLatin1(kObservabilityQueueKey);

// A task's answer, once it has one.
using Answer = std::shared_ptr<std::optional<bool>>;
// Both parameters are taken by value so that the task and the shared answer live in this
// coroutine's frame after started() has returned. A task that is still suspended, or that throws,
// leaves the answer empty.
QCoro::Task<void> capture(QCoro::Task<bool> task, Answer out) {
  *out = co_await std::move(task);
}
Answer started(QCoro::Task<bool> task) {
  auto out = std::make_shared<std::optional<bool>>();
  detach(capture(std::move(task), out));
  return out;
}

// The sink over a memory vault, scripted consent, session and backend on
// virtual time; ids count up so that order shows.
struct SinkWorld {
  // Declared first and so destroyed last: the sink below keeps a pointer to it.
  VirtualScheduler clock;
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  bool consent = true;
  std::optional<QString> token;
  // Sends that fail, by their position among all sends (0-based).
  std::set<int> failingSends;
  int sendCount = 0;
  std::vector<ClientObservabilityEvent> delivered;
  int nextId = 0;
  std::shared_ptr<DefaultRemoteObservabilitySink> sink;

  // The callbacks capture this and the sink keeps the clock's address, so a SinkWorld must stay
  // where it was built for as long as its sink is in use.
  SinkWorld() {
    DefaultRemoteObservabilitySink::Dependencies deps;
    deps.send = [this](QString t, ClientObservabilityEvent e) { return send(std::move(t), e); };
    deps.authenticatedAccessToken = [this] { return readToken(); };
    deps.readConsent = [this] { return readConsent(); };
    deps.vault = vault;
    deps.scheduler = &clock;
    deps.newEventId = [this] { return idOf(++nextId); };
    sink = std::make_shared<DefaultRemoteObservabilitySink>(std::move(deps));
  }

  // Pads with zeros to 32 characters, so idOf(7) is 31 zeros and a 7. Decimal digits are also
  // lower-case hexadecimal ones, which keeps these ids in the form the stored queue requires.
  static QString idOf(int n) { return QStringLiteral("%1").arg(n, 32, 10, QLatin1Char('0')); }

  QCoro::Task<bool> readConsent() {
    auto copy = consent;
    co_return copy;
  }
  QCoro::Task<std::optional<QString>> readToken() {
    // A copy: the task's return moves from what it is given.
    std::optional<QString> copy = token;
    co_return copy;
  }
  QCoro::Task<void> send(QString t, ClientObservabilityEvent e) {
    // Taken before the wait and counted for failed attempts too, so failingSends refers to
    // attempts, not events: an event that is retried gets a new number.
    const int n = sendCount++;
    co_await sleepFor(clock, 10ms);
    if (failingSends.count(n)) throw TimeoutException(QStringLiteral("no answer"));
    EXPECT_EQ(t, QStringLiteral("token-1"));
    delivered.push_back(std::move(e));
  }

  bool record(
      ClientObservabilityFailureClass c = ClientObservabilityFailureClass::tunnelStartFailed) {
    const Answer answer = started(sink->record(c, ClientObservabilityEventKind::connectionFailure,
                                               ClientObservabilityPhase::error));
    // An answer still missing after this virtual second fails the expectation and is then read as
    // false.
    clock.advance(1s);
    EXPECT_TRUE(answer->has_value());
    return answer->value_or(false);
  }
  void flush() {
    detach(sink->flush());
    clock.advance(1s);
  }

  // The stored queue's event ids, oldest first; none without an entry.
  std::optional<QStringList> storedIds() const {
    // A missing entry gives nullopt while a stored "[]" gives an empty list, so a deleted queue
    // can be told from an empty one.
    const auto it = vault->values.find(kKey);
    if (it == vault->values.end()) return std::nullopt;
    QStringList ids;
    for (const auto& e : json::parse(it->second.toStdString())) {
      ids << QString::fromStdString(e.at("event_id").get<std::string>());
    }
    return ids;
  }
  static QStringList ids(std::initializer_list<int> ns) {
    QStringList out;
    for (int n : ns) out << idOf(n);
    return out;
  }
  QStringList deliveredIds() const {
    QStringList out;
    for (const auto& e : delivered) out << e.eventId;
    return out;
  }
};

json storedEvent(const QString& id, UtcMicros at) {
  ClientObservabilityEvent e;
  e.eventId = id;
  e.occurredAt = at;
  e.eventKind = ClientObservabilityEventKind::appError;
  e.phase = ClientObservabilityPhase::idle;
  e.failureClass = ClientObservabilityFailureClass::unhandledFrameworkError;
  return e.toJson();
}

TEST(RemoteObservabilitySinkTest, WithoutConsentNothingIsKeptOrSent) {
  SinkWorld w;
  w.consent = false;
  w.token = QStringLiteral("token-1");
  // An entry is there from the start, so the nullopt below shows that record() deleted it and did
  // not merely refrain from writing.
  w.vault->values[kKey] = QStringLiteral("[]");
  EXPECT_FALSE(w.record());
  EXPECT_EQ(w.storedIds(), std::nullopt);
  EXPECT_EQ(w.sendCount, 0);
  // A flush without consent clears as well.
  w.vault->values[kKey] = QString::fromStdString(
      json::array({storedEvent(SinkWorld::idOf(7), w.clock.nowUtc())}).dump());
  w.flush();
  EXPECT_EQ(w.storedIds(), std::nullopt);
  EXPECT_EQ(w.sendCount, 0);
}

TEST(RemoteObservabilitySinkTest, SignedOutTheNewestTwentyWaitOldestFirst) {
  SinkWorld w;
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(w.record());
  // 25 records against a limit of 20: ids 1 to 5 are pushed out and 6 to 25 stay.
  EXPECT_EQ(w.storedIds(), SinkWorld::ids({6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25}));
  EXPECT_EQ(w.sendCount, 0);
  // Signed in later: all of them leave in order and the entry goes.
  w.token = QStringLiteral("token-1");
  // Twenty sends of 10 ms, one after the other, need 200 ms of virtual time, which fits in the
  // second that flush() advances.
  w.flush();
  w.clock.advance(1s);
  EXPECT_EQ(w.deliveredIds().size(), 20);
  EXPECT_EQ(w.deliveredIds().front(), SinkWorld::idOf(6));
  EXPECT_EQ(w.storedIds(), std::nullopt);
}

TEST(RemoteObservabilitySinkTest, StaleAndRepeatedEventsAreDroppedOnLoad) {
  SinkWorld w;
  const UtcMicros now = w.clock.nowUtc();
  // The age limit is 604,800 seconds, or 7 days: id 90 at 8 days is too old, the others at 24
  // hours or less are not. Id 91 is stored twice and must come back once; the check compares ids,
  // so it does not settle which copy stays.
  w.vault->values[kKey] = QString::fromStdString(
      json::array({storedEvent(SinkWorld::idOf(90), now - std::chrono::hours{24 * 8}),
                   storedEvent(SinkWorld::idOf(91), now - std::chrono::hours{24}),
                   storedEvent(SinkWorld::idOf(91), now - std::chrono::hours{2}),
                   storedEvent(SinkWorld::idOf(92), now - std::chrono::hours{1})})
          .dump());
  // There is no token, so nothing can be delivered and the vault is left with the cleaned queue.
  w.flush();
  EXPECT_EQ(w.storedIds(), (QStringList{SinkWorld::idOf(91), SinkWorld::idOf(92)}));
}

TEST(RemoteObservabilitySinkTest, AFailedSendKeepsItAndEverythingAfter) {
  SinkWorld w;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.record());
  w.token = QStringLiteral("token-1");
  // Attempt 0 delivers id 1, attempt 1 fails on id 2 and the flush stops there; had it gone on, id
  // 3 would have been delivered out of order. The second flush makes attempts 2 and 3, which this
  // set does not name.
  w.failingSends = {1};
  w.flush();
  EXPECT_EQ(w.deliveredIds(), SinkWorld::ids({1}));
  EXPECT_EQ(w.storedIds(), SinkWorld::ids({2, 3}));
  w.flush();
  EXPECT_EQ(w.deliveredIds(), SinkWorld::ids({1, 2, 3}));
  EXPECT_EQ(w.storedIds(), std::nullopt);
}

TEST(RemoteObservabilitySinkTest, AnInvalidStoredQueueIsDroppedWhole) {
  const UtcMicros at = *parseIso8601(u"2023-11-14T00:00:00Z");
  json extraKey = storedEvent(SinkWorld::idOf(80), at);
  extraKey["note"] = "x";
  json upperId = storedEvent(QStringLiteral("ABCDEF00000000000000000000000000"), at);
  const std::string valid = storedEvent(SinkWorld::idOf(81), at).dump();
  // The last two texts pair a valid event with one that is wrong by an extra key or an upper-case
  // id. The valid id 81 has to vanish as well, since one bad element voids the whole array.
  const std::string texts[] = {
      R"({"event_id":"x"})",
      "not json",
      "[1]",
      "[" + valid + "," + extraKey.dump() + "]",
      "[" + valid + "," + upperId.dump() + "]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // A new world for each text restarts the ids, so the recorded event is number 1 every time.
    SinkWorld w;
    w.vault->values[kKey] = QString::fromStdString(text);
    EXPECT_TRUE(w.record());
    EXPECT_EQ(w.storedIds(), SinkWorld::ids({1}));
  }
}

TEST(RemoteObservabilitySinkTest, SimultaneousRecordsRunOneAfterTheOther) {
  SinkWorld w;
  SharedResult<void> gate;
  // Holding the first write keeps the first record unfinished. If the second ran alongside it, it
  // could load the queue before id 1 was stored and then overwrite it; the final ids 1 and 2 show
  // that it waited.
  w.vault->holdWriteOnce(kKey, gate);
  const Answer first = started(w.sink->record(ClientObservabilityFailureClass::none,
                                              ClientObservabilityEventKind::connectionRecovery,
                                              ClientObservabilityPhase::connected));
  const Answer second = started(w.sink->record(ClientObservabilityFailureClass::connectionTimeout,
                                               ClientObservabilityEventKind::connectionFailure,
                                               ClientObservabilityPhase::handshaking));
  w.clock.advance(1s);
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(second->has_value());
  gate.setValue();
  w.clock.advance(1s);
  EXPECT_EQ(*first, std::optional<bool>(true));
  EXPECT_EQ(*second, std::optional<bool>(true));
  EXPECT_EQ(w.storedIds(), SinkWorld::ids({1, 2}));
}

TEST(RemoteObservabilitySinkTest, AFailingVaultAnswersFalseAndClearPendingDeletesTheQueue) {
  SinkWorld w;
  // The failure is armed for one write, so the next record also shows that a failed operation does
  // not block those queued after it.
  w.vault->failOnce(VaultOp::write, kKey);
  EXPECT_FALSE(w.record());
  EXPECT_TRUE(w.record());
  EXPECT_TRUE(w.storedIds().has_value());
  detach(w.sink->clearPending());
  w.clock.flush();
  EXPECT_EQ(w.storedIds(), std::nullopt);
  EXPECT_EQ(w.vault->keysOf(VaultOp::deleteKey).back(), kKey);
}

TEST(RemoteObservabilitySinkTest, EventIdsAreHyphenlessLowerCaseUuids) {
  const QString id = newObservabilityEventId();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch())
      << id.toStdString();
  // In the 8-4-4-4-12 layout the version digit opens the third group, at index 8 + 4 = 12 once the
  // hyphens are gone.
  EXPECT_EQ(id.at(12), QLatin1Char('4'));
  EXPECT_NE(id, newObservabilityEventId());
}

}  // namespace
}  // namespace qm::client::diagnostics
