// The tunnel host bridge over the real messenger with a scripted host: the
// routing-asset inlining, the connect guard, snapshot mapping, the event
// streams and the host capabilities read from a diagnostics export.

#include "client/app/core/tunnel/tunnel_host_bridge.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/tunnel_api/channels.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::tunnel {
namespace {

using client::testing::drainEvents;
using client::testing::runTask;
using nlohmann::json;
using tunnel_api::EncodableList;
using tunnel_api::EncodableValue;

// The content runs through the alphabet by i % 26, so byte 25 is 'z' and byte 26 is 'a' again. A
// size of 3 gives "abc", and a size of 0 leaves an empty file.
QString writeAsset(const QTemporaryDir& dir, const QString& name, qsizetype size) {
  const QString path = dir.filePath(name);
  QFile file(path);
  // EXPECT instead of ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  QByteArray bytes(size, '\0');
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  file.write(bytes);
  return path;
}

// Uses ordered_json because the tests check the order of the keys; plain json would sort them. The
// asset sits between other keys, so a replacement that moved it to the end would be noticed.
QString handoffWithAsset(const nlohmann::ordered_json& asset) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["schema"] = "quellmark.host-runtime-handoff.v1";
  doc["runtime_bundle_json"] = "{\"signed\":true}";
  doc["verified_routing_asset"] = asset;
  doc["kill_switch_mode"] = "strict";
  return QString::fromStdString(doc.dump());
}

// Answers the code of the error, or no value when the inlining succeeds. Just HostApiError is
// caught; an exception of another type goes on and fails the test.
std::optional<QString> inliningError(const QString& handoff) {
  try {
    inlineVerifiedRoutingAssetContent(handoff);
    return std::nullopt;
  } catch (const tunnel_api::HostApiError& e) {
    // The error carries its code alone, without a message.
    EXPECT_FALSE(e.hostMessage().has_value());
    return e.code();
  }
}

TEST(RoutingAssetInliningTest, InlinesFilesOfOneByteTo8MiB) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* name;
    qsizetype size;
    bool inlined;
  };
  // The upper limit is inclusive: 8 * 1024 * 1024 = 8'388'608 bytes is inlined and one byte more
  // is refused. An empty file is refused too.
  const Case cases[] = {{"empty", 0, false},
                        {"one byte", 1, true},
                        {"exactly 8 MiB", 8'388'608, true},
                        {"one byte more", 8'388'609, false}};
  for (const auto& c : cases) {
    const QString path = writeAsset(dir, QString::fromLatin1(c.name), c.size);
    // The keys to be removed stand between the ones that stay, so the check below also shows that
    // the remaining keys keep their order.
    nlohmann::ordered_json asset = nlohmann::ordered_json::object();
    asset["id"] = "ru-geo";
    asset["file_path"] = path.toStdString();
    asset["rules"] = {"a", "b"};
    asset["sha256"] = "ab";
    const QString handoff = handoffWithAsset(asset);
    if (!c.inlined) {
      EXPECT_EQ(inliningError(handoff),
                std::optional<QString>(QStringLiteral("invalid_routing_asset")))
          << c.name;
      continue;
    }
    // Parsed as ordered_json again; otherwise the order of the output would be lost before it is
    // checked.
    const auto out =
        nlohmann::ordered_json::parse(inlineVerifiedRoutingAssetContent(handoff).toStdString());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // file_path and rules go, the other keys stay in place, the content comes last.
    std::vector<std::string> keys;
    for (auto it = out["verified_routing_asset"].begin(); it != out["verified_routing_asset"].end();
         ++it) {
      keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "sha256", "content_base64"})) << c.name;
    EXPECT_EQ(out["verified_routing_asset"]["content_base64"].get<std::string>(),
              file.readAll().toBase64().toStdString())
        << c.name;
    std::vector<std::string> top;
    // The asset is replaced where it stood, third of the four keys.
    for (auto it = out.begin(); it != out.end(); ++it) top.push_back(it.key());
    EXPECT_EQ(top, (std::vector<std::string>{"schema", "runtime_bundle_json",
                                             "verified_routing_asset", "kill_switch_mode"}))
        << c.name;
  }
}

TEST(RoutingAssetInliningTest, LeavesOtherTextsAloneAndRefusesBadPaths) {
  QTemporaryDir dir;
  const QString fifo = dir.filePath(QStringLiteral("fifo"));
  // Opening a FIFO for reading normally waits until a writer appears. Code that opened the path
  // without telling a FIFO from a regular file could hang here instead of failing.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  // A link is not followed, even to a good asset.
  const QString link = dir.filePath(QStringLiteral("link"));
  ASSERT_TRUE(QFile::link(writeAsset(dir, QStringLiteral("good"), 3), link));
  // Texts that are not a hand-off with an asset object, or whose asset already has its content,
  // come back as they are. Parsing and writing them again would not do: 1.50 would become 1.5 and
  // the spacing would go.
  const QString unchanged[] = {
      QStringLiteral("not json at all"),
      QStringLiteral("[1,2]"),
      QStringLiteral(R"({"schema":"other.v1","verified_routing_asset":{"file_path":"/x"}})"),
      QStringLiteral(
          R"({"schema":"quellmark.host-runtime-handoff.v1","verified_routing_asset":"x"})"),
      QStringLiteral(R"({"schema":"quellmark.host-runtime-handoff.v1"})"),
      // Already inlined: sent byte for byte, odd spacing and number forms included.
      QStringLiteral(
          R"({ "schema" : "quellmark.host-runtime-handoff.v1", "n": 1.50, )"
          R"("verified_routing_asset": {"file_path": "/nope", "content_base64": "YQ=="} })"),
  };
  for (const QString& text : unchanged) {
    EXPECT_EQ(inlineVerifiedRoutingAssetContent(text), text) << text.toStdString();
  }
  // Each asset sits in a valid hand-off, so the refusal comes from the asset itself. The paths are
  // empty, not a string, absent, missing on disk, or lead to a directory, a FIFO or a link. In the
  // last row content_base64 is a number, which does not count as already inlined.
  const nlohmann::ordered_json bad[] = {
      {{"file_path", ""}},
      {{"file_path", 7}},
      {{"rules", {"x"}}},
      {{"file_path", dir.filePath(QStringLiteral("missing")).toStdString()}},
      {{"file_path", dir.path().toStdString()}},
      {{"file_path", fifo.toStdString()}},
      {{"file_path", link.toStdString()}},
      {{"file_path", "/x"}, {"content_base64", 5}},
  };
  for (const auto& asset : bad) {
    EXPECT_EQ(inliningError(handoffWithAsset(asset)),
              std::optional<QString>(QStringLiteral("invalid_routing_asset")))
        << asset.dump();
  }
}

// A host that records what reaches it and answers as scripted.
struct FakeHost {
  // The handlers set below capture this, so a host must stay where it was built and outlive the
  // calls that reach it. The tests declare it before the bridge.
  tunnel_api::LocalBinaryMessenger messenger;
  // Holds the hand-off texts in the order they arrived, so tests can check both that a connect got
  // through and what it carried.
  QStringList connects;
  QStringList calls;
  // Read anew for each getSnapshot call, so a test changes the next answer just by assigning here.
  // The diagnostics text works the same way.
  tunnel_api::TunnelSnapshot snapshot;
  QString diagnostics = QStringLiteral("{}");

  FakeHost() {
    // A reply is a list with the result as its first entry. Calls without a result answer a list
    // with one empty value, not an empty list.
    answer(u"connect", [this](const EncodableList& args) {
      connects << QString::fromStdString(std::get<std::string>(args.at(0)));
      return EncodableValue(EncodableList{EncodableValue()});
    });
    for (const char16_t* method :
         {u"disconnect", u"reconnect", u"resume", u"forgetResumableRuntimeProfile"}) {
      const QString name = QString::fromUtf16(method);
      // The name is captured by value, because the local is gone by the time the handler runs.
      answer(method, [this, name](const EncodableList&) {
        calls << name;
        return EncodableValue(EncodableList{EncodableValue()});
      });
    }
    answer(u"getSnapshot", [this](const EncodableList&) {
      return EncodableValue(EncodableList{EncodableValue(tunnel_api::CustomValue(snapshot))});
    });
    answerDiagnostics();
  }

  // The diagnostics export answers `diagnostics` (again, after a test took
  // its handler away).
  void answerDiagnostics() {
    answer(u"exportDiagnostics", [this](const EncodableList&) {
      return EncodableValue(EncodableList{EncodableValue(diagnostics.toStdString())});
    });
  }

  // Puts a body on one method's channel and takes care of decoding and encoding, so a body sees
  // just the argument list and returns the reply. Setting it again for the same method replaces
  // the earlier body, which tests use to change an answer midway.
  template <typename Body>
  void answer(QStringView method, Body body) {
    messenger.setMessageHandler(
        tunnel_api::hostApiChannel(u"TunnelControlApi", method),
        [body](const QByteArray& message, tunnel_api::BinaryMessenger::Responder respond) {
          const EncodableValue decoded = tunnel_api::tunnelCodec().decode(message);
          // A message that is not a list gives a null pointer here, and the body then gets an
          // empty list.
          const EncodableList* args = decoded.as<EncodableList>();
          respond(tunnel_api::tunnelCodec().encode(body(args ? *args : EncodableList{})));
        });
  }

  // Sends in the other direction, from host to client. The event queue is drained before
  // returning, so a test can look at what its listeners received straight after the call.
  void sendEvent(QStringView method, EncodableValue argument) {
    EncodableList list{std::move(argument)};
    messenger.send(tunnel_api::hostApiChannel(u"TunnelEventApi", method),
                   tunnel_api::tunnelCodec().encode(EncodableValue(list)));
    drainEvents();
  }
};

// The three connects use one host, and its list grows with them: one entry, then two, and still
// two after the failure.
TEST(ChannelTunnelHostBridgeTest, WindowsConnectSendsTheInlinedHandoff) {
  QTemporaryDir dir;
  FakeHost host;
  auto bridge = createPlatformTunnelHostBridge(host.messenger);
  const QString path = writeAsset(dir, QStringLiteral("asset.json"), 3);
  runTask(bridge->connect(handoffWithAsset({{"file_path", path.toStdString()}})));
  ASSERT_EQ(host.connects.size(), 1);
  const json sent = json::parse(host.connects[0].toStdString());
  // The file holds "abc", which is "YWJj" in base64. The asset had nothing but file_path, so once
  // that is removed the content is its sole key.
  EXPECT_EQ(sent["verified_routing_asset"], json({{"content_base64", "YWJj"}}));

  // An asset already inlined reaches the host byte for byte.
  const QString inlined = QStringLiteral(
      R"({"schema": "quellmark.host-runtime-handoff.v1", "x": 1.50,)"
      R"( "verified_routing_asset": {"content_base64": "YWJj", "file_path": "/gone"}})");
  runTask(bridge->connect(inlined));
  ASSERT_EQ(host.connects.size(), 2);
  EXPECT_EQ(host.connects[1], inlined);

  // A missing file stops the connect before the host sees it.
  EXPECT_THROW(runTask(bridge->connect(handoffWithAsset({{"file_path", "/no/such/file"}}))),
               tunnel_api::HostApiError);
  EXPECT_EQ(host.connects.size(), 2);
  bridge->dispose();
}

// The connect is held inside the authority's folder read while a cleanup runs, and is then let go.
// After its wait it has to notice that a cleanup came in between, and give up before it calls the
// host. Resume and reconnect are no cleanups and must not stop it.
TEST(ChannelTunnelHostBridgeTest, ACleanupDuringConnectCancelsIt) {
  QTemporaryDir dir;
  FakeHost host;
  auto publisher = [](std::optional<QString>) -> QCoro::Task<void> { co_return; };
  {
    // Another instance binds the session; the one under test has not read
    // its folder yet, so its first read waits at the gate.
    NativeReconnectAuthority binder([&]() -> QCoro::Task<QString> { co_return dir.path(); },
                                    publisher, false, true);
    // The binding lies in the folder, so it lasts after the binder is destroyed at the end of this
    // block. Without it the authority under test would have no session to bind the hand-off to.
    ASSERT_TRUE(runTask(binder.authorize(QStringLiteral("session-1"), false)));
  }
  SharedResult<void> gate;

  struct Case {
    const char* name;
    std::function<QCoro::Task<void>(ChannelTunnelHostBridge&)> cleanup;
    // Null means that the connect must go through.
    const char* error;
  };
  const Case cases[] = {
      {"disconnect", [](ChannelTunnelHostBridge& b) { return b.disconnect(); },
       "Tunnel connect was canceled by cleanup"},
      {"forget", [](ChannelTunnelHostBridge& b) { return b.forgetResumableRuntimeProfile(); },
       "Tunnel connect was canceled by cleanup"},
      {"dispose",
       [](ChannelTunnelHostBridge& b) -> QCoro::Task<void> {
         b.dispose();
         co_return;
       },
       "Tunnel connect was canceled by cleanup"},
      {"resume does not cancel", [](ChannelTunnelHostBridge& b) { return b.resume(); }, nullptr},
      {"reconnect does not cancel", [](ChannelTunnelHostBridge& b) { return b.reconnect(); },
       nullptr},
  };
  for (const auto& c : cases) {
    host.connects.clear();
    // A completed gate stays open, so each case needs a new one; with the old one the connect
    // would not wait at all.
    gate = SharedResult<void>();
    // Declared before the bridge, which holds a pointer to it through the options, so that the
    // bridge is destroyed first.
    NativeReconnectAuthority authority(
        [&] { return client::testing::gatedValue(gate, dir.path()); }, publisher, false, true);
    ChannelTunnelHostBridge::Options options;
    options.authority = &authority;
    options.registerEventApi = false;
    ChannelTunnelHostBridge bridge(host.messenger, options);
    // The connect starts right away and runs as far as the gate. The task itself is kept to be
    // awaited later.
    auto connect = SharedResult<void>::fromTask(bridge.connect(QStringLiteral("{}")));
    // Makes sure that the connect really is waiting. Had it finished already, the cleanup would
    // come too late and the case would prove nothing.
    EXPECT_FALSE(connect.isCompleted()) << c.name;
    runTask(c.cleanup(bridge));
    // Opened after the cleanup has completed; the other way round the connect could reach the host
    // first.
    gate.setValue();
    if (c.error) {
      try {
        runTask(connect.get());
        ADD_FAILURE() << c.name << ": the connect went on";
      } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QString::fromLatin1(c.error)) << c.name;
      }
      // The error alone is not enough: the host must not have seen the call either.
      EXPECT_TRUE(host.connects.isEmpty()) << c.name;
    } else {
      runTask(connect.get());
      ASSERT_EQ(host.connects.size(), 1) << c.name;
      // The enabled authority binds the hand-off to the session.
      EXPECT_TRUE(host.connects[0].contains(QStringLiteral("quellmark.host-runtime-handoff.v1")))
          << c.name;
    }
  }
}

// Dispose closes the streams, makes a later connect fail with a StateError, and can be called
// twice.
TEST(ChannelTunnelHostBridgeTest, ADisposedBridgeRefusesAndHearsNothing) {
  FakeHost host;
  auto bridge = createPlatformTunnelHostBridge(host.messenger);
  bool closed = false;
  // The subscription is kept in a variable so that it lasts until dispose, and the second callback
  // reports the closing of the stream.
  auto sub = bridge->snapshots().listen([](const TunnelSnapshot&) {}, [&] { closed = true; });
  bridge->dispose();
  EXPECT_TRUE(closed);
  try {
    runTask(bridge->connect(QStringLiteral("{}")));
    ADD_FAILURE() << "connect after dispose";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Tunnel bridge is disposed"));
  }
  // Taken after the first dispose. A second one that counted as a new operation would change the
  // number.
  const auto generation = bridge->operationGeneration();
  bridge->dispose();
  EXPECT_EQ(bridge->operationGeneration(), generation);
}

// A null code or message leaves the field without a value, which is not the same as an empty text.
tunnel_api::TunnelSnapshot hostSnapshot(TunnelPhase phase, const char* code, const char* message) {
  tunnel_api::TunnelSnapshot s;
  s.phase = phase;
  if (code) s.lastErrorCode = QString::fromLatin1(code);
  if (message) s.lastErrorMessage = QString::fromLatin1(message);
  return s;
}

// Error, blocked and reconnecting keep their error fields. Connected and degraded keep them just
// for a rollback, that is host_start_failed with "previous engine restored" in the message, in any
// letter case and also after other words. The idle row loses them.
TEST(ChannelTunnelHostBridgeTest, ErrorFieldsPassOnlyWhereTheyMeanSomething) {
  struct Case {
    const char* name;
    tunnel_api::TunnelSnapshot host;
    bool kept;
  };
  const Case cases[] = {
      {"error", hostSnapshot(TunnelPhase::error, "pipe_timeout", "timed out"), true},
      {"blocked", hostSnapshot(TunnelPhase::blocked, "kill_switch_arm_failed", "x"), true},
      {"reconnecting", hostSnapshot(TunnelPhase::reconnecting, "network_changed", "x"), true},
      {"connected with network_changed",
       hostSnapshot(TunnelPhase::connected, "network_changed", "x"), false},
      {"rollback in capitals",
       hostSnapshot(TunnelPhase::connected, "host_start_failed",
                    "Start failed; PREVIOUS ENGINE RESTORED"),
       true},
      {"rollback while degraded",
       hostSnapshot(TunnelPhase::degraded, "host_start_failed", "previous engine restored"), true},
      {"host start failed, other message",
       hostSnapshot(TunnelPhase::connected, "host_start_failed", "engine gone"), false},
      {"idle", hostSnapshot(TunnelPhase::idle, "pipe_timeout", "x"), false},
  };
  for (const auto& c : cases) {
    const TunnelSnapshot s = mapHostSnapshot(c.host);
    // The code and the message are kept or dropped together, so a message cannot appear without
    // its code.
    EXPECT_EQ(s.rawLastErrorCode().has_value(), c.kept) << c.name;
    EXPECT_EQ(s.lastErrorMessage().has_value(), c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(s.rawLastErrorCode(), c.host.lastErrorCode) << c.name;
      // The raw code is the host's own text; lastErrorCode is the enum value derived from it.
      EXPECT_EQ(s.lastErrorCode(), tunnelErrorCodeFromWire(c.host.lastErrorCode)) << c.name;
    } else {
      EXPECT_FALSE(s.lastErrorCode().has_value()) << c.name;
    }
  }
}

// The service's refusal of Smart AmneziaWG without the kill switch comes
// under the bundle's code; it is read as the person's setting ruling the
// protocol out, while any other bundle refusal keeps its code.
TEST(ChannelTunnelHostBridgeTest, ASmartAwgRefusalForTheKillSwitchReadsAsAProtocolRuledOut) {
  const TunnelSnapshot refused = mapHostSnapshot(
      hostSnapshot(TunnelPhase::error, "runtime_bundle_invalid", "awg_smart_requires_kill_switch"));
  EXPECT_EQ(refused.lastErrorCode(), TunnelErrorCode::protocolUnsupported);
  // The raw code is replaced as well: it takes the text of the message, not the bundle's code that
  // the host sent.
  EXPECT_EQ(refused.rawLastErrorCode(),
            std::optional<QString>(QStringLiteral("awg_smart_requires_kill_switch")));
  EXPECT_EQ(refused.lastErrorMessage(),
            std::optional<QString>(QStringLiteral("awg_smart_requires_kill_switch")));
  // The same host code with another message keeps its meaning, so it is the message that decides.
  const TunnelSnapshot invalid = mapHostSnapshot(
      hostSnapshot(TunnelPhase::error, "runtime_bundle_invalid", "signature mismatch"));
  EXPECT_EQ(invalid.lastErrorCode(), TunnelErrorCode::runtimeBundleInvalid);
  EXPECT_EQ(invalid.rawLastErrorCode(),
            std::optional<QString>(QStringLiteral("runtime_bundle_invalid")));
}

TEST(ChannelTunnelHostBridgeTest, TimesOutOfRangeFailTheOneCall) {
  FakeHost host;
  auto bridge = createPlatformTunnelHostBridge(host.messenger);
  host.snapshot.phase = TunnelPhase::connected;
  // The host counts in milliseconds and the client in microseconds, so 1'700'000'000'000 becomes
  // 1'700'000'000'000'000.
  host.snapshot.connectedSinceEpochMs = 1'700'000'000'000;
  const TunnelSnapshot ok = runTask(bridge->getSnapshot());
  EXPECT_EQ(ok.connectedSince()->time_since_epoch(),
            std::chrono::microseconds(1'700'000'000'000'000));
  // About 9.2e17 milliseconds fits in 64 bits, but times 1000 it is about 9.2e20, far above the
  // limit of about 9.2e18. It has to be refused before the multiplication, as signed overflow is
  // undefined.
  host.snapshot.lastHandshakeAtEpochMs = INT64_MAX / 10;
  EXPECT_THROW(runTask(bridge->getSnapshot()), FormatException);
  bridge->dispose();
}

TEST(ChannelTunnelHostBridgeTest, EventsReachTheirStreams) {
  FakeHost host;
  auto bridge = createPlatformTunnelHostBridge(host.messenger);
  std::vector<TunnelPhase> phases;
  std::vector<std::int64_t> disconnects;
  auto s1 =
      bridge->snapshots().listen([&](const TunnelSnapshot& s) { phases.push_back(s.phase()); });
  auto s2 =
      bridge->userDisconnectRequests().listen([&](std::int64_t n) { disconnects.push_back(n); });
  host.sendEvent(u"onSnapshot", EncodableValue(tunnel_api::CustomValue(
                                    hostSnapshot(TunnelPhase::connected, nullptr, nullptr))));
  // Just positive numbers get through: 0 and -3 are dropped, and 7 is the one request the listener
  // sees.
  for (const std::int64_t n : {0LL, -3LL, 7LL})
    host.sendEvent(u"onUserDisconnectRequested", EncodableValue(n));
  for (int i = 1; i <= 201; ++i) {
    host.sendEvent(u"onLogLine", EncodableValue(QStringLiteral("line %1").arg(i).toStdString()));
  }
  EXPECT_EQ(phases, std::vector<TunnelPhase>{TunnelPhase::connected});
  EXPECT_EQ(disconnects, std::vector<std::int64_t>{7});
  ASSERT_EQ(bridge->recentLines().size(), 200u);
  EXPECT_EQ(bridge->recentLines().front(), u"line 2");
  EXPECT_EQ(bridge->recentLines().back(), u"line 201");
  bridge->dispose();
  // Sent after dispose: the host may still speak, but the listener must not hear it, so the count
  // stays at one.
  host.sendEvent(
      u"onSnapshot",
      EncodableValue(tunnel_api::CustomValue(hostSnapshot(TunnelPhase::error, nullptr, nullptr))));
  EXPECT_EQ(phases.size(), 1u);
}

TEST(ChannelTunnelHostBridgeTest, RepairAndPhysicalNetworkAnswerFixedValuesWhereTheHostCannot) {
  FakeHost host;
  auto bridge = createPlatformTunnelHostBridge(host.messenger);
  const auto repair = runTask(bridge->repairAppleNetworkExtension());
  // The host has no handler for a repair call, yet the call succeeds: on this platform the bridge
  // supplies the whole result itself.
  EXPECT_EQ(repair.toJson().dump(),
            R"({"platform":"windows","supported":false,"action":"unsupported_platform",)"
            R"("profile_reset_count":0,"profile_reload_count":0,)"
            R"("third_party_profiles_untouched":true,"on_demand_restored":false})");
  // Valid JSON that is not an object reads as the unknown network, whereas text that is not JSON
  // fails the call with a FormatException.
  const std::pair<const char*, std::optional<PhysicalNetworkSnapshot>> cases[] = {
      {"[1]", PhysicalNetworkSnapshot::unknown()},
      {"\"ethernet\"", PhysicalNetworkSnapshot::unknown()},
      {"not json", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const QString body = QString::fromLatin1(text);
    // Replaces the handler of the previous pass. The text is captured by value, since the local
    // ends with the pass.
    host.answer(u"getPhysicalNetwork", [body](const EncodableList&) {
      return EncodableValue(EncodableList{EncodableValue(body.toStdString())});
    });
    if (expected) {
      EXPECT_EQ(runTask(bridge->getPhysicalNetwork()), *expected) << text;
    } else {
      EXPECT_THROW(runTask(bridge->getPhysicalNetwork()), FormatException) << text;
    }
  }
  // Three values have the wrong type: validated is a number, the label is a number, and
  // internet_validation_supported is a string. None of them may fail the snapshot or be converted.
  host.answer(u"getPhysicalNetwork", [](const EncodableList&) {
    return EncodableValue(EncodableList{EncodableValue(std::string(
        R"({"platform":"windows","type":"ethernet","attachment_id":"eth0","available":true,)"
        R"("validated":1,"captive_portal":false,"identity":{"platform":"windows","kind":"windowsProfile",)"
        R"("id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","label":7},)"
        R"("capabilities":{"monitoring_supported":true,"internet_validation_supported":"yes"}})"))});
  });
  const PhysicalNetworkSnapshot net = runTask(bridge->getPhysicalNetwork());
  EXPECT_EQ(net.type, PhysicalNetworkType::ethernet);
  EXPECT_EQ(net.attachmentId, std::optional<QString>(QStringLiteral("eth0")));
  EXPECT_TRUE(net.available);
  // The number 1 is not taken for true, and neither is "yes" for the capability below; both read
  // as false.
  EXPECT_FALSE(net.validated);
  // The bad label is dropped by itself, and the identity around it stays.
  ASSERT_TRUE(net.identity.has_value());
  EXPECT_FALSE(net.identity->label.has_value());
  EXPECT_TRUE(net.capabilities.monitoringSupported);
  EXPECT_FALSE(net.capabilities.internetValidationSupported);
  bridge->dispose();
}

TEST(HostCapabilitiesTest, ReadsTheListAtTheTopOrInsideTheServicesText) {
  // What the service answers (its user-facing summary, indented), as the
  // host passes it on: wrapped in {"diagnostics": "<JSON text>"}.
  const std::string serviceText =
      "{\n  \"format\": \"quellmark.diagnostics.v1\",\n  \"platform\": \"windows\",\n"
      "  \"host_capabilities\": [\n    \"awg_smart_core_v1\"\n  ],\n"
      "  \"current_phase\": \"connected\"\n}";
  // JSON inside JSON: dump escapes the quotes and line breaks of the inner text, so the reader has
  // to parse twice to reach the list.
  const std::string wrapped = json({{"diagnostics", serviceText}}).dump();
  // An empty set is an answer, that of a host without special capabilities. It differs from
  // std::nullopt, which means that no answer could be read.
  const std::set<QString> none;
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::set<QString>> expected;
  };
  // A list is taken whole or not at all: ["a",1] gives the empty set and not {"a"}. A list at the
  // top wins over the one in the inner text. A wrong shape gives the empty set, while broken JSON
  // at either level gives no answer.
  const Case cases[] = {
      {"the service's export", wrapped, std::set<QString>{QStringLiteral("awg_smart_core_v1")}},
      {"top-level list", R"({"host_capabilities":["a","b"]})",
       std::set<QString>{QStringLiteral("a"), QStringLiteral("b")}},
      {"top-level list wins",
       json({{"host_capabilities", {"top"}}, {"diagnostics", serviceText}}).dump(),
       std::set<QString>{QStringLiteral("top")}},
      {"string and number", R"({"host_capabilities":["a",1]})", none},
      {"not a list", R"({"host_capabilities":"a"})", none},
      {"inner not a list", json({{"diagnostics", R"({"host_capabilities":{"a":1}})"}}).dump(),
       none},
      {"inner not an object", R"({"diagnostics":"[\"a\"]"})", none},
      {"diagnostics not a string", R"({"diagnostics":{"host_capabilities":["a"]}})", none},
      {"not an object", R"(["awg_smart_core_v1"])", none},
      {"empty list", R"({"host_capabilities":[]})", none},
      // Text that is not JSON is no answer at all.
      {"inner not JSON", R"({"diagnostics":"plain text"})", std::nullopt},
      {"not JSON", "oops", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostCapabilitiesFromDiagnostics(QString::fromStdString(c.text)), c.expected)
        << c.name;
  }
}

// A read that failed (the service stopped, an export that is not JSON, no
// bridge) fails the provider instead of answering the empty set of a host
// that runs nothing special, and the next read asks the host again.
TEST(HostCapabilitiesTest, AFailedReadIsNoAnswerAndIsReadAgainUntilTheHostAnswers) {
  FakeHost host;
  auto bridge = createPlatformTunnelHostBridge(host.messenger);
  std::shared_ptr<TunnelHostBridge> value = bridge;
  const auto smartCore = std::set<QString>{QStringLiteral("awg_smart_core_v1")};
  const QString smartExport = QString::fromStdString(
      json({{"diagnostics", R"({"host_capabilities":["awg_smart_core_v1"]})"}}).dump());
  {
    // Each block has a container of its own, so an answer or a failure kept by one does not reach
    // the next.
    ProviderContainer container({tunnelHostBridgeProvider.overrideWithValue(value)});
    host.diagnostics = smartExport;
    EXPECT_EQ(runTask(container.future(tunnelRuntimeCapabilitiesProvider)), smartCore);
    EXPECT_TRUE(container.read(nativePauseSupportedProvider));
  }
  {
    // The service is stopped: the host's call fails.
    host.messenger.setMessageHandler(
        tunnel_api::hostApiChannel(u"TunnelControlApi", u"exportDiagnostics"), {});
    ProviderContainer container({tunnelHostBridgeProvider.overrideWithValue(value)});
    EXPECT_THROW(runTask(container.future(tunnelRuntimeCapabilitiesProvider)), std::exception);
    // The failure stays in the provider as its error state, which is what readers see until a
    // later read succeeds.
    EXPECT_TRUE(container.read(tunnelRuntimeCapabilitiesProvider).hasError());
    // Still no handler, so asking again fails again.
    EXPECT_THROW(runTask(readTunnelRuntimeCapabilities(container)), std::exception);
    // It answers again, first with text that is not JSON, then as it should.
    host.answerDiagnostics();
    // The host answers now, but the text is not JSON. The call therefore succeeds and the reading
    // fails, hence a FormatException in place of the earlier failure.
    host.diagnostics = QStringLiteral("starting");
    EXPECT_THROW(runTask(readTunnelRuntimeCapabilities(container)), FormatException);
    host.diagnostics = smartExport;
    EXPECT_EQ(runTask(readTunnelRuntimeCapabilities(container)), smartCore);
    // An answer is kept: the host is not asked again.
    host.diagnostics = QStringLiteral(R"({"host_capabilities":[]})");
    EXPECT_EQ(runTask(readTunnelRuntimeCapabilities(container)), smartCore);
  }
  {
    // Without the override this container has no bridge to ask, and that too must be a failure and
    // not the empty set.
    ProviderContainer container;
    EXPECT_THROW(runTask(container.future(tunnelRuntimeCapabilitiesProvider)), std::exception);
  }
  // Disposed last, after the containers that used the bridge are gone.
  bridge->dispose();
}

}  // namespace
}  // namespace qm::client::tunnel
