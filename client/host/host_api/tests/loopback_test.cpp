// The client module's API classes against the executable's handlers, over the
// real in-process messenger: what one side writes, the other must read.

#include "client/core/testing/client_test.hpp"
#include "client/host/host_api/tunnel_host_api.hpp"
#include "client/tunnel_api/channels.hpp"
#include "client/tunnel_api/host_api_error.hpp"
#include "client/tunnel_api/host_call.hpp"
#include "client/tunnel_api/other_apis.hpp"
#include "client/tunnel_api/tunnel_api.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qm::host_api {
namespace {

namespace client = qm::tunnel_api;
using qm::client::testing::drainEvents;
using qm::client::testing::runTask;

// A TunnelControlApi whose answers the test scripts and whose calls it records.
class ScriptedTunnelControl final : public TunnelControlApi {
 public:
  // Method names in the order the calls arrived, so a test can check both that a call got through
  // and that a refused one did not.
  std::vector<std::string> calls;
  // While unset, GetSnapshot answers with an idle snapshot and zero counts.
  std::optional<TunnelSnapshot> snapshot;
  // Returned by GetSnapshot, Connect and the methods that go through record(); the others answer
  // the same way whether it is set or not.
  std::optional<HostApiError> failure;
  // Non-empty text makes the methods that go through record() throw it as a std::runtime_error
  // instead of returning.
  std::string throwText;
  // Starts at -1, a duration no test here sends, so a pause that never ran cannot pass for one
  // that did.
  std::int64_t pauseMinutes = -1;
  std::string pauseReason;
  std::optional<std::string> pauseHost;
  std::string connectJson;

  ErrorOr<TunnelPermissionState> GetPermissionState() override {
    calls.push_back("getPermissionState");
    return TunnelPermissionState(true, false, true);
  }
  ErrorOr<TunnelSnapshot> GetSnapshot() override {
    calls.push_back("getSnapshot");
    // A scripted failure wins over a scripted snapshot.
    if (failure) return *failure;
    return snapshot.value_or(TunnelSnapshot(TunnelPhase::kIdle, 0, 0, false, false, false));
  }
  void GetPhysicalNetwork(std::function<void(ErrorOr<std::string>)> result) override {
    calls.push_back("getPhysicalNetwork");
    result(std::string(R"({"type":"wifi"})"));
  }
  std::optional<HostApiError> RequestPermission() override { return record("requestPermission"); }
  ErrorOr<TunnelInstallStatus> InstallStatus() override {
    calls.push_back("installStatus");
    return TunnelInstallStatus(true, true);
  }
  void Connect(const std::string& json, VoidResult result) override {
    calls.push_back("connect");
    connectJson = json;
    // An unset failure reports success, since VoidResult takes an optional error.
    result(failure);
  }
  std::optional<HostApiError> Disconnect() override { return record("disconnect"); }
  ErrorOr<bool> PrepareForFailover() override {
    calls.push_back("prepareForFailover");
    return true;
  }
  std::optional<HostApiError> ForgetResumableRuntimeProfile() override {
    return record("forgetResumableRuntimeProfile");
  }
  std::optional<HostApiError> Reconnect() override { return record("reconnect"); }
  void Pause(std::int64_t minutes, const std::string& reason, const std::string* host,
             VoidResult result) override {
    calls.push_back("pause");
    pauseMinutes = minutes;
    pauseReason = reason;
    // Copies the text behind the pointer, so the record does not depend on the caller's string
    // after the call; a null pointer is kept as nullopt.
    pauseHost = host ? std::optional<std::string>(*host) : std::nullopt;
    result(std::nullopt);
  }
  void Resume(VoidResult result) override {
    calls.push_back("resume");
    result(std::nullopt);
  }
  ErrorOr<std::string> GetOrCreateAwgClientPublicKey() override {
    calls.push_back("getOrCreateAwgClientPublicKey");
    return std::string("awg-public-key");
  }
  std::optional<HostApiError> SetKillSwitchEnabled(bool enabled) override {
    // The flag becomes part of the recorded name, so comparing the call list also checks the
    // argument.
    return record(enabled ? "setKillSwitchEnabled(true)" : "setKillSwitchEnabled(false)");
  }
  ErrorOr<std::string> ExportDiagnostics() override {
    calls.push_back("exportDiagnostics");
    return std::string("{}");
  }
  ErrorOr<AppleNetworkExtensionRepairResult> RepairAppleNetworkExtension() override {
    calls.push_back("repairAppleNetworkExtension");
    return AppleNetworkExtensionRepairResult("windows", false, "none", 0, 0, true, false);
  }

 private:
  std::optional<HostApiError> record(const char* name) {
    // Recorded before the throw, so a call that throws still shows up in the list.
    calls.push_back(name);
    if (!throwText.empty()) throw std::runtime_error(throwText);
    return failure;
  }
};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { TunnelControlApi::SetUp(&messenger, &host); }
  // Unbinds the handlers while the host they point to is still alive; the members are destroyed
  // only after this.
  void TearDown() override { TunnelControlApi::SetUp(&messenger, nullptr); }

  // Sends `message` as it stands on a tunnel channel and decodes the reply.
  EncodableValue sendRaw(const QString& method, std::optional<EncodableValue> message) {
    const QString channel = client::hostApiChannel(u"TunnelControlApi", method);
    // A missing message is sent as an empty byte array, which differs from an encoded null, a
    // message of one type byte.
    const auto reply = runTask(client::sendMessage(
        messenger, channel, message ? client::tunnelCodec().encode(*message) : QByteArray()));
    // Plain text can never equal the lists the tests expect, so a missing reply fails the
    // comparison with a readable value.
    if (!reply) return EncodableValue(std::string("<no reply>"));
    return client::tunnelCodec().decode(*reply);
  }

  // The reply form for an exception or a refused argument: the text stands in the code position,
  // the word Error in the message position, and the details are null.
  static EncodableValue errorReply(const char* text) {
    return EncodableValue(EncodableList{text, "Error", EncodableValue()});
  }

  // Declared first because api is built from a reference to it; it is also destroyed last, after
  // the host and the client.
  client::LocalBinaryMessenger messenger;
  ScriptedTunnelControl host;
  client::TunnelControlApi api{messenger};
};

// Checks the enum encoding on its own first, then a whole snapshot going from the host's record to
// the client's through the messenger.
TEST_F(LoopbackTest, TheExecutableWritesThePhaseIn32BitsAndTheClientReadsEitherWidth) {
  const QByteArray written =
      TunnelHostApiCodec().encode(EncodableValue(CustomValue(TunnelPhase::kConnected)));
  EXPECT_EQ(written, QByteArray::fromHex("810307000000"));  // 129, int32 7
  const auto read = client::tunnelCodec().decode(written);
  ASSERT_NE(read.custom(), nullptr);
  EXPECT_EQ(*read.custom()->get<client::TunnelPhase>(), client::TunnelPhase::connected);

  // The executable reads the 64-bit form too.
  const auto wide = TunnelHostApiCodec().decode(QByteArray::fromHex("81040700000000000000"));
  EXPECT_EQ(CustomOf<TunnelPhase>(wide), TunnelPhase::kConnected);

  TunnelSnapshot snapshot(TunnelPhase::kConnected, 10, 20, true, false, false);
  // Optional fields are set after construction; the ones left alone, such as the protocol, must
  // reach the client as nullopt.
  snapshot.set_server_id(std::string_view("private:home"));
  snapshot.set_runtime_started_at_epoch_ms(std::int64_t{1700000000000});
  host.snapshot = snapshot;
  const client::TunnelSnapshot got = runTask(api.getSnapshot());
  EXPECT_EQ(got.phase, client::TunnelPhase::connected);
  EXPECT_EQ(got.serverId, "private:home");
  // The host's constructor takes the two byte counts as 10 and 20, and the second has to arrive as
  // the downstream one; a swap would show up as 10 here.
  EXPECT_EQ(got.bytesDown, 20);
  EXPECT_TRUE(got.killSwitchArmed);
  EXPECT_EQ(got.runtimeStartedAtEpochMs, 1700000000000);
  EXPECT_FALSE(got.protocol.has_value());
}

// A getSnapshot answer built item by item, as an older or shorter sender
// might write it.
void answerSnapshotWith(client::LocalBinaryMessenger& messenger, EncodableList items) {
  // Takes the place of the handler the fixture bound, so the scripted host is no longer asked.
  // Calling this again replaces the previous answer in turn.
  messenger.setMessageHandler(
      client::hostApiChannel(u"TunnelControlApi", u"getSnapshot"),
      [items](const QByteArray&, client::BinaryMessenger::Responder respond) {
        QByteArray out;
        client::ByteWriter writer(out);
        const auto& serializer = HostApiCodecSerializer::GetInstance();
        writer.writeByte(12);  // a list of one item: the snapshot
        writer.writeSize(1);
        // The type byte and the list are written by hand because a real TunnelSnapshot always
        // lists 29 items, while these tests need shorter lists and values the record would not
        // produce.
        writer.writeByte(131);
        serializer.writeValue(EncodableValue(items), writer);
        respond(out);
      });
}

// Fills the phase, two integers and three flags and leaves the other positions null. The count
// must be at least 12, since position 11 is written without a check.
EncodableList snapshotItems(std::size_t count, EncodableValue phase) {
  EncodableList items(count);
  items[0] = std::move(phase);
  items[6] = EncodableValue(std::int64_t{1});
  items[7] = EncodableValue(std::int64_t{2});
  items[9] = EncodableValue(false);
  items[10] = EncodableValue(false);
  items[11] = EncodableValue(false);
  return items;
}

// Nineteen items cover positions 0 to 18, so the client finds everything up to
// enforceRoutesEnabled and takes the fields beyond the end as nullopt.
TEST_F(LoopbackTest, ASnapshotNeedsNineteenItemsAndReadsTheRestAsNull) {
  const EncodableValue connected{CustomValue(TunnelPhase::kConnected)};
  auto nineteen = snapshotItems(19, connected);
  nineteen[18] = EncodableValue(true);
  answerSnapshotWith(messenger, nineteen);
  const auto got = runTask(api.getSnapshot());
  EXPECT_EQ(got.phase, client::TunnelPhase::connected);
  EXPECT_EQ(got.enforceRoutesEnabled, true);
  EXPECT_EQ(got.reserved19, std::nullopt);
  EXPECT_EQ(got.runtimeStartedAtEpochMs, std::nullopt);

  // With 18 items the last position is 17, so position 18 is missing rather than null, and the
  // client rejects the whole answer.
  answerSnapshotWith(messenger, snapshotItems(18, connected));
  EXPECT_THROW(runTask(api.getSnapshot()), client::MessageDecodeException);
}

TEST_F(LoopbackTest, AnOutOfRangeEnumIndexFailsTheWholeMessage) {
  // The cast makes an index the client does not know; the host's serializer writes it without a
  // range test, so the refusal must come from the client's decoder.
  const EncodableValue outOfRange(CustomValue(static_cast<TunnelPhase>(13)));
  answerSnapshotWith(messenger, snapshotItems(29, outOfRange));
  EXPECT_THROW(runTask(api.getSnapshot()), client::MessageDecodeException);

  // The same 29 items with a known phase decode, which shows that the index alone caused the
  // failure above.
  answerSnapshotWith(messenger,
                     snapshotItems(29, EncodableValue(CustomValue(TunnelPhase::kError))));
  EXPECT_EQ(runTask(api.getSnapshot()).phase, client::TunnelPhase::error);
}

TEST_F(LoopbackTest, APauseLeavesTheClientAsA64BitIntegerWithManualAndNull) {
  // The first pause goes through the real host handler, to check the decoded arguments; the second
  // is caught as raw bytes, to check the encoding.
  runTask(api.pause(5, QStringLiteral("manual"), std::nullopt));
  EXPECT_EQ(host.pauseMinutes, 5);
  EXPECT_EQ(host.pauseReason, "manual");
  EXPECT_EQ(host.pauseHost, std::nullopt);

  QByteArray seen;
  // Replaces the host's pause handler on this channel, so the second call does not reach the
  // scripted host.
  messenger.setMessageHandler(
      client::hostApiChannel(u"TunnelControlApi", u"pause"),
      [&](const QByteArray& message, auto respond) {
        seen = message;
        // A list holding a single null is the success reply of a method without a result; the
        // client's pause would not complete normally without it.
        respond(client::tunnelCodec().encode(EncodableValue(EncodableList{EncodableValue()})));
      });
  runTask(api.pause(5, QStringLiteral("manual"), std::nullopt));
  // A list of three: int64 5, "manual", null.
  EXPECT_EQ(seen.toHex(), QByteArray("0c03040500000000000000") + "07066d616e75616c" + "00");
}

// Each malformed message must come back as an error reply, and none may reach Connect.
TEST_F(LoopbackTest, ConnectArgumentsAreCheckedBeforeTheImplementationRuns) {
  struct Case {
    const char* name;
    // Unset means that no value is encoded at all and an empty message is sent.
    std::optional<EncodableValue> message;
    EncodableValue reply;
  };
  // The cases cover a missing position, a null, a wrong kind inside the list and messages that are
  // not a list. The texts are compared literally, so a change of wording in the host's argument
  // helpers fails here.
  const Case cases[] = {
      {"empty list", EncodableValue(EncodableList{}), errorReply("invalid vector subscript")},
      {"null item", EncodableValue(EncodableList{EncodableValue()}),
       errorReply("runtime_bundle_json_arg unexpectedly null.")},
      {"integer item", EncodableValue(EncodableList{EncodableValue(std::int64_t{5})}),
       errorReply("bad variant access")},
      {"bare text", EncodableValue("{}"), errorReply("bad variant access")},
      {"no value", std::nullopt, errorReply("bad variant access")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendRaw(QStringLiteral("connect"), c.message), c.reply) << c.name;
  }
  // Checked once after the loop, because a single call from any of the cases would leave an entry.
  EXPECT_TRUE(host.calls.empty());

  // A well-formed call follows, so the empty list above cannot be due to a handler that never
  // calls the host. The JSON must arrive unchanged.
  runTask(api.connect(QStringLiteral(R"({"schema":"x"})")));
  EXPECT_EQ(host.calls, std::vector<std::string>{"connect"});
  EXPECT_EQ(host.connectJson, R"({"schema":"x"})");
}

// Arguments are checked from left to right, so a message with several faults reports the first:
// three nulls name the duration, and 30 with two nulls names the reason.
TEST_F(LoopbackTest, PauseArgumentsFollowTheirOrderAndTheThirdItemMustBePresent) {
  const EncodableValue null;
  struct Case {
    const char* name;
    EncodableList message;
    std::optional<EncodableValue> reply;  // nullopt: reaches the implementation
    // The host text the implementation should have received; compared only when no error reply is
    // expected.
    std::optional<std::string> host;
  };
  // The third position may hold null but may not be left out, so two items fail on the subscript.
  // An integer there is not refused: it arrives as no host. A 32-bit duration is accepted and
  // widened to the 64-bit 30.
  const Case cases[] = {
      {"two items", {std::int64_t{30}, "manual"}, errorReply("invalid vector subscript"), {}},
      {"null duration",
       {null, null, null},
       errorReply("duration_minutes_arg unexpectedly null."),
       {}},
      {"null reason",
       {std::int64_t{30}, null, null},
       errorReply("reason_code_arg unexpectedly null."),
       {}},
      {"text duration", {"30", "manual", null}, errorReply("bad variant access"), {}},
      {"integer host", {std::int64_t{30}, "manual", std::int64_t{7}}, std::nullopt, std::nullopt},
      {"32-bit duration", {std::int32_t{30}, "manual", "example.org"}, std::nullopt, "example.org"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the emptiness check below speaks of this message alone.
    host.calls.clear();
    const auto reply = sendRaw(QStringLiteral("pause"), EncodableValue(c.message));
    if (c.reply) {
      EXPECT_EQ(reply, *c.reply) << c.name;
      EXPECT_TRUE(host.calls.empty()) << c.name;
    } else {
      // The implementation answered without an error, so the reply is the one-null list of a
      // method without a result.
      EXPECT_EQ(reply, EncodableValue(EncodableList{null})) << c.name;
      EXPECT_EQ(host.pauseMinutes, 30) << c.name;
      EXPECT_EQ(host.pauseHost, c.host) << c.name;
    }
  }
}

TEST_F(LoopbackTest, SynchronousHandlersReplyInTheHostApiForms) {
  const EncodableValue null;
  // Text where a flag belongs fails on its kind, while null has its own message naming the
  // argument.
  EXPECT_EQ(sendRaw(QStringLiteral("setKillSwitchEnabled"), EncodableValue(EncodableList{"x"})),
            errorReply("bad variant access"));
  EXPECT_EQ(sendRaw(QStringLiteral("setKillSwitchEnabled"), EncodableValue(EncodableList{null})),
            errorReply("enabled_arg unexpectedly null."));
  EXPECT_EQ(sendRaw(QStringLiteral("setKillSwitchEnabled"),
                    EncodableValue(EncodableList{EncodableValue(true)})),
            EncodableValue(EncodableList{null}));
  // A method with a result wraps it in a list of one item, where a method without one sends a null
  // in the same place.
  EXPECT_EQ(sendRaw(QStringLiteral("prepareForFailover"), null),
            EncodableValue(EncodableList{EncodableValue(true)}));
  // A method without arguments ignores whatever message it gets.
  for (const auto& message : {null, EncodableValue(EncodableList{}), EncodableValue("x")}) {
    EXPECT_EQ(sendRaw(QStringLiteral("disconnect"), message), EncodableValue(EncodableList{null}));
  }
  host.throwText = "bad allocation";  // an implementation's own text passes through
  EXPECT_EQ(sendRaw(QStringLiteral("reconnect"), null), errorReply("bad allocation"));
  // Must be cleared before the next step, or disconnect would throw this text before it could
  // return the scripted failure.
  host.throwText.clear();

  // An error that is returned rather than thrown keeps its own code and message, instead of having
  // its text moved into the code position.
  host.failure = HostApiError("pipe_timeout", "The tunnel service did not answer in time.");
  try {
    runTask(api.disconnect());
    // Reached only if the call did not throw; without it a lost error would let the test pass.
    FAIL() << "expected the host's error";
  } catch (const client::HostApiError& e) {
    EXPECT_EQ(e.code(), "pipe_timeout");
    EXPECT_EQ(e.hostMessage(), "The tunnel service did not answer in time.");
    EXPECT_TRUE(e.details().isNull());
  }
}

// Calls the sixteen methods once each, so a channel name that differs between the two sides shows
// up as an error or as a gap in the list.
TEST_F(LoopbackTest, EveryClientMethodReachesItsHandler) {
  host.snapshot = TunnelSnapshot(TunnelPhase::kIdle, 0, 0, false, false, false);
  EXPECT_EQ(runTask(api.getPermissionState()), (client::TunnelPermissionState{true, false, true}));
  runTask(api.getSnapshot());
  EXPECT_EQ(runTask(api.getPhysicalNetwork()), R"({"type":"wifi"})");
  runTask(api.requestPermission());
  EXPECT_EQ(runTask(api.installStatus()), (client::TunnelInstallStatus{true, true}));
  runTask(api.connect(QStringLiteral("{}")));
  runTask(api.disconnect());
  EXPECT_TRUE(runTask(api.prepareForFailover()));
  runTask(api.forgetResumableRuntimeProfile());
  runTask(api.reconnect());
  runTask(api.pause(1, QStringLiteral("manual"), std::nullopt));
  runTask(api.resume());
  EXPECT_EQ(runTask(api.getOrCreateAwgClientPublicKey()), "awg-public-key");
  runTask(api.setKillSwitchEnabled(true));
  EXPECT_EQ(runTask(api.exportDiagnostics()), "{}");
  // The client hands this result back as an optional, so its presence is asserted before the
  // fields are read.
  const auto repair = runTask(api.repairAppleNetworkExtension());
  ASSERT_TRUE(repair.has_value());
  EXPECT_EQ(repair->platform, "windows");
  EXPECT_TRUE(repair->thirdPartyProfilesUntouched);
  // The exact comparison also catches a call delivered twice or to the wrong handler.
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"getPermissionState", "getSnapshot", "getPhysicalNetwork",
                                      "requestPermission", "installStatus", "connect", "disconnect",
                                      "prepareForFailover", "forgetResumableRuntimeProfile",
                                      "reconnect", "pause", "resume",
                                      "getOrCreateAwgClientPublicKey", "setKillSwitchEnabled(true)",
                                      "exportDiagnostics", "repairAppleNetworkExtension"}));
}

TEST_F(LoopbackTest, ANullSnapshotGivesNullErrorAndAnUnservedChannelGivesChannelError) {
  // Answers with a success reply that holds null, which is valid for a method without a result but
  // not for one that must return a snapshot.
  messenger.setMessageHandler(
      client::hostApiChannel(u"TunnelControlApi", u"getSnapshot"),
      [](const QByteArray&, auto respond) {
        respond(client::tunnelCodec().encode(EncodableValue(EncodableList{EncodableValue()})));
      });
  try {
    runTask(api.getSnapshot());
    FAIL() << "expected null-error";
  } catch (const client::HostApiError& e) {
    EXPECT_EQ(e.code(), "null-error");
    EXPECT_EQ(e.hostMessage(), "Host platform returned null value for non-null return value.");
  }

  // The fixture binds only the tunnel control channels, so nothing serves this API and the call
  // ends without a reply.
  client::QuickConnectHostApi quickConnect(messenger);
  try {
    runTask(quickConnect.consumeOpenConnectIntent());
    FAIL() << "expected channel-error";
  } catch (const client::HostApiError& e) {
    EXPECT_EQ(e.code(), "channel-error");
    // The client puts the channel name in double quotes; the host's own error for the same
    // condition uses single ones.
    EXPECT_EQ(e.message(),
              "Unable to establish connection on channel: \"" + client::hostApiChannelPrefix() +
                  "quellmark_tunnel_api.QuickConnectHostApi.consumeOpenConnectIntent\".");
  }

  TunnelControlApi::SetUp(&messenger, nullptr);  // removes all sixteen
  // Samples three of the methods rather than testing every channel.
  for (const char* method : {"getPermissionState", "connect", "repairAppleNetworkExtension"}) {
    EXPECT_FALSE(messenger.hasHandler(
        client::hostApiChannel(u"TunnelControlApi", QString::fromLatin1(method))));
  }
  // An unbound channel must end the call with an error, not leave it waiting.
  EXPECT_THROW(runTask(api.disconnect()), client::HostApiError);
}

// The client module's event handler, recording what arrives.
class RecordingEvents final : public client::TunnelEventApiHandler {
 public:
  std::vector<client::TunnelSnapshot> snapshots;
  // While set, onSnapshot throws it before recording, so a failed event adds nothing to the
  // snapshots.
  std::optional<client::HostApiError> failWith;
  void onSnapshot(const client::TunnelSnapshot& snapshot) override {
    if (failWith) throw *failWith;
    snapshots.push_back(snapshot);
  }
  void onLogLine(const QString&) override {}
  void onUserDisconnectRequested(std::int64_t) override {}
};

struct EventOutcome {
  bool success = false;
  std::optional<HostApiError> error;
};

// Sends one event and waits for its outcome. Exactly one of the two callbacks is expected, and
// both write to locals here, so the answer has to come before the function returns.
EventOutcome sendSnapshot(TunnelEventApi& events, const TunnelSnapshot& snapshot) {
  EventOutcome outcome;
  bool done = false;
  events.OnSnapshot(
      snapshot,
      [&] {
        outcome.success = true;
        done = true;
      },
      [&](const HostApiError& e) {
        outcome.error = e;
        done = true;
      });
  EXPECT_FALSE(done);  // never answered inside the send
  // The reply needs the event loop to run. Ten rounds at most, so a lost reply fails the check
  // below instead of hanging the test.
  for (int i = 0; i < 10 && !done; ++i) drainEvents();
  EXPECT_TRUE(done);
  return outcome;
}

TEST_F(LoopbackTest, SnapshotEventsReachTheClientAndTheirFailuresComeBack) {
  TunnelEventApi events(&messenger);
  const TunnelSnapshot connected(TunnelPhase::kConnected, 1, 2, false, false, false);

  // Nothing listens: the executable's own channel error, in single quotes.
  auto unanswered = sendSnapshot(events, connected);
  ASSERT_TRUE(unanswered.error.has_value());
  EXPECT_EQ(unanswered.error->code(), "channel-error");
  EXPECT_EQ(unanswered.error->message(), "Unable to establish connection on channel: '" +
                                             client::hostApiChannelPrefix().toStdString() +
                                             "quellmark_tunnel_api.TunnelEventApi.onSnapshot'.");
  EXPECT_EQ(unanswered.error->details(), EncodableValue(std::string()));

  RecordingEvents handler;
  client::setUpTunnelEventApi(messenger, &handler);
  EXPECT_TRUE(sendSnapshot(events, connected).success);
  // One entry, not two: the event sent before the handler was registered was reported as failed
  // and not kept for later delivery.
  ASSERT_EQ(handler.snapshots.size(), 1u);
  EXPECT_EQ(handler.snapshots[0].phase, client::TunnelPhase::connected);

  // An error thrown by the client's handler travels back as an error reply, and the host must see
  // its code, message and details unchanged, including the integer 3.
  handler.failWith = client::HostApiError(QStringLiteral("busy"), QStringLiteral("Try later"),
                                          EncodableValue(std::int64_t{3}));
  auto failed = sendSnapshot(events, connected);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->code(), "busy");
  EXPECT_EQ(failed.error->message(), "Try later");
  EXPECT_EQ(failed.error->details(), EncodableValue(std::int64_t{3}));

  // Unregisters the handler while it still exists, since the messenger belongs to the fixture and
  // outlives this local.
  client::setUpTunnelEventApi(messenger, nullptr);
  EXPECT_TRUE(sendSnapshot(events, connected).error.has_value());
}

TEST_F(LoopbackTest, AnEventWithANullRequiredArgumentIsRefusedWithoutCallingTheHandler) {
  RecordingEvents handler;
  client::setUpTunnelEventApi(messenger, &handler);
  const QString channel = client::hostApiChannel(u"TunnelEventApi", u"onSnapshot");
  // Sent raw because the host's OnSnapshot takes a real snapshot and could not produce these: one
  // list with a null argument and one with no argument at all.
  for (const auto& message :
       {EncodableValue(EncodableList{EncodableValue()}), EncodableValue(EncodableList{})}) {
    const auto reply =
        runTask(client::sendMessage(messenger, channel, client::tunnelCodec().encode(message)));
    ASSERT_TRUE(reply.has_value());
    const auto decoded = client::tunnelCodec().decode(*reply);
    const auto* list = decoded.as<EncodableList>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 3u);
    // Only the form is fixed here: the code is compared, while the description just has to be
    // text, so its wording may change.
    EXPECT_EQ((*list)[0], EncodableValue("error"));
    EXPECT_TRUE((*list)[1].is<std::string>());
    EXPECT_TRUE((*list)[2].isNull());
  }
  // The handler has no failure set, so any call to it would have left a snapshot here.
  EXPECT_TRUE(handler.snapshots.empty());
}

}  // namespace
}  // namespace qm::host_api
