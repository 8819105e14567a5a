/*
 * Runs the import path end to end against a scripted channel: bridge, controller, screening and
 * activation code parser, with no platform code behind them. A FakeHost owns the messenger and
 * answers each call with whatever reply was set last, and importWith builds a fresh bridge and
 * controller on that messenger and runs one import to its end. Some tests stop at the bridge to
 * check how raw replies become statuses, while others go through the controller to check which
 * captured texts yield a code. The last one calls the screening function directly and then repeats
 * the import, to show which stage refuses the text.
 */
#include "client/app/features/onboarding/domain/client_native_setup_import.hpp"

#include <gtest/gtest.h>

#include <QUrl>

#include "client/app/features/onboarding/domain/activation_setup_input_parser.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/tunnel_api/messenger.hpp"

namespace qm::client::onboarding {
namespace {

using Status = ClientNativeSetupImportStatus;
using Source = ClientNativeSetupImportSource;
using qm::client::testing::runTask;
using tunnel_api::EncodableList;
using tunnel_api::EncodableMap;
using tunnel_api::EncodableValue;

const QString kWebHost = QStringLiteral("quellmark.net");
constexpr char kImportCode[] = "QM-AB12-CD34-EF56-GH78";

// The host side of the channel, answering every call with one scripted reply
// (a value or a platform error) and recording the methods asked for.
struct FakeHost {
  // Must stay declared before the channel, which is constructed from it.
  tunnel_api::LocalBinaryMessenger messenger;
  tunnel_api::MethodChannel channel{messenger, QString::fromLatin1(kNativeSetupImportChannel)};
  // Collects across replies: setting a new reply does not clear it, so a test can compare the
  // whole call sequence at its end.
  std::vector<std::string> methods;

  void reply(EncodableValue value) {
    // The handler keeps a pointer to this host, so the host must stay in place while calls can
    // arrive. The value is captured by copy, which lets one scripted reply answer any number of
    // calls.
    channel.setMethodCallHandler(
        [this, value](const tunnel_api::MethodCall& call, tunnel_api::MethodResponder responder) {
          methods.push_back(call.method);
          responder.success(value);
        });
  }
  void fail(std::string code, std::optional<std::string> message = std::nullopt) {
    channel.setMethodCallHandler([this, code, message](const tunnel_api::MethodCall& call,
                                                       tunnel_api::MethodResponder responder) {
      methods.push_back(call.method);
      responder.error(code, message);
    });
  }
  // Wraps the text in the reply map that stands for a successful capture. The text travels as a
  // length-counted UTF-8 string, so an embedded NUL stays in it and the "nul" case below really
  // tests one.
  void importedText(const QString& text) {
    EncodableMap map{{EncodableValue("status"), EncodableValue("imported")},
                     {EncodableValue("text"), EncodableValue(text.toStdString())}};
    reply(EncodableValue(map));
  }
};

// The bridge, parser and controller are locals, which works because runTask drives the import to
// completion before they leave scope. The parser is copied into the callback, so the controller
// does not depend on the local one.
ClientNativeSetupImportResult importWith(FakeHost& host, Source source = Source::sharedText) {
  MethodChannelClientNativeSetupImportBridge bridge(host.messenger);
  const ActivationSetupInputParser parser(kWebHost);
  ClientNativeSetupImportController controller(
      bridge, [parser](QStringView text) { return parser.parseCode(text); }, kWebHost);
  return runTask(controller.importFrom(source));
}

// With no handler set the import still completes with a result instead of throwing, and the result
// still names the source that was asked for.
TEST(ClientNativeSetupImportTest, WithoutAHandlerEveryMethodIsUnavailable) {
  FakeHost host;
  for (Source source : {Source::qrScan, Source::photoImport, Source::sharedText}) {
    const auto result = importWith(host, source);
    EXPECT_EQ(result.source, source);
    EXPECT_EQ(result.status, Status::unavailable);
    EXPECT_EQ(result.activationCode, std::nullopt);
  }
}

TEST(ClientNativeSetupImportTest, EachSourceCallsItsMethod) {
  FakeHost host;
  host.importedText(QString::fromLatin1(kImportCode));
  for (Source source : {Source::qrScan, Source::photoImport, Source::sharedText}) {
    EXPECT_EQ(importWith(host, source).activationCode, QString::fromLatin1(kImportCode));
  }
  // Comparing the whole vector checks three things at once: each source maps to its own method,
  // the calls come in source order, and one import makes exactly one call.
  EXPECT_EQ(host.methods,
            (std::vector<std::string>{"scanQrCode", "importPhotoText", "consumeSharedSetupText"}));
}

// Works on the bridge alone, so a status here comes from the shape of the reply and not from
// screening or parsing the text.
TEST(ClientNativeSetupImportTest, RepliesAndPlatformErrorsBecomePayloads) {
  FakeHost host;
  MethodChannelClientNativeSetupImportBridge bridge(host.messenger);
  struct Case {
    const char* name;
    EncodableValue reply;
    Status status;
  };
  // Builds a reply map from plain string keys, so a case can leave out a key or give its value the
  // wrong type.
  const auto map = [](std::initializer_list<std::pair<const char*, EncodableValue>> entries) {
    EncodableMap m;
    for (const auto& [k, v] : entries) m.emplace_back(EncodableValue(k), v);
    return EncodableValue(m);
  };
  // Status words are matched with their case: "Imported" is a bad payload even though a text comes
  // with it. An "imported" reply also needs a string text, so a missing one and the number 4 are
  // refused alike, whereas the other statuses need no text.
  const Case cases[] = {
      {"list", EncodableValue(EncodableList{EncodableValue("imported")}), Status::badPayload},
      {"map without status", map({{"text", EncodableValue(kImportCode)}}), Status::badPayload},
      {"capital initial",
       map({{"status", EncodableValue("Imported")}, {"text", EncodableValue(kImportCode)}}),
       Status::badPayload},
      {"imported without text", map({{"status", EncodableValue("imported")}}), Status::badPayload},
      {"imported with a number",
       map({{"status", EncodableValue("imported")}, {"text", EncodableValue(std::int32_t{4})}}),
       Status::badPayload},
      {"permission", map({{"status", EncodableValue("permissionDenied")}}),
       Status::permissionDenied},
      {"cancelled", map({{"status", EncodableValue("cancelled")}}), Status::cancelled},
      {"unavailable",
       map({{"status", EncodableValue("unavailable")},
            {"blockedReason", EncodableValue("no camera")}}),
       Status::unavailable},
  };
  for (const auto& tc : cases) {
    host.reply(tc.reply);
    EXPECT_EQ(runTask(bridge.consumeSharedSetupText()).status, tc.status) << tc.name;
  }
  host.reply(map(
      {{"status", EncodableValue("unavailable")}, {"blockedReason", EncodableValue("no camera")}}));
  EXPECT_EQ(runTask(bridge.scanQrCode()).blockedReason, QStringLiteral("no camera"));

  // Platform error codes use underscores where the reply statuses use camel case. The match is
  // exact, so "Cancelled" counts as an unknown code and falls back to unavailable instead of
  // cancelled.
  const std::pair<const char*, Status> errors[] = {{"permission_denied", Status::permissionDenied},
                                                   {"cancelled", Status::cancelled},
                                                   {"bad_payload", Status::badPayload},
                                                   {"Cancelled", Status::unavailable}};
  for (const auto& [code, status] : errors) {
    host.fail(code, "reason");
    const auto payload = runTask(bridge.importPhotoText());
    EXPECT_EQ(payload.status, status) << code;
  }
  // For an unknown code the error's message becomes the blocked reason, just as the blockedReason
  // key does in an unavailable reply.
  host.fail("camera_busy", "Camera busy");
  EXPECT_EQ(runTask(bridge.importPhotoText()).blockedReason, QStringLiteral("Camera busy"));
}

TEST(ClientNativeSetupImportTest, ScreensTheCapturedText) {
  const QString c = QString::fromLatin1(kImportCode);
  const QString link = QStringLiteral("quellmark://activate?code=") + c;
  struct Case {
    const char* name;
    QString text;
    Status status;
  };
  // Nearly every refused text contains the valid code, so the refusal is caused by what surrounds
  // it. The code has 22 characters, so the length case pads it with 2027 more to reach 2049. A
  // link is accepted with the app's own scheme, also when percent-encoded once, or with the
  // configured web host; the same kind of query on another site is refused.
  const Case cases[] = {
      {"bare code", QStringLiteral(" ") + c, Status::imported},
      {"empty text", QString(), Status::badPayload},
      {"2049 characters", c + QString(2049 - c.size(), u'x'), Status::badPayload},
      {"nul", c + QChar(u'\0'), Status::badPayload},
      {"form feed", c + QStringLiteral("\f."), Status::badPayload},
      {"the same code twice", c + QStringLiteral(" ") + c, Status::badPayload},
      {"JSON with a type key", QStringLiteral("{\"type\": 1} ") + c, Status::badPayload},
      {"file link", c + QStringLiteral(" file:etc"), Status::badPayload},
      {"intent link", c + QStringLiteral(" intent:x#Intent;end"), Status::badPayload},
      {"nested link in a trusted query",
       QStringLiteral("quellmark://activate?code=") + c +
           QStringLiteral("&next=https%3A%2F%2Fexample.org"),
       Status::badPayload},
      {"setup link", link, Status::imported},
      {"setup link encoded once", QString::fromLatin1(QUrl::toPercentEncoding(link)),
       Status::imported},
      {"web host link", QStringLiteral("https://quellmark.net/setup?setup_code=") + c,
       Status::imported},
      {"other site", QStringLiteral("https://example.org/?code=") + c, Status::badPayload},
      {"Russian message", QStringLiteral("Ваш код ") + c, Status::badPayload},
      {"non-ASCII space", QStringLiteral("code\u00A0") + c, Status::badPayload},
  };
  for (const auto& tc : cases) {
    // A new host for each case keeps one script from carrying over into the next.
    FakeHost host;
    host.importedText(tc.text);
    const auto result = importWith(host);
    EXPECT_EQ(result.status, tc.status) << tc.name;
    // A code is present exactly when the status is imported, so a refused text never hands a code
    // on.
    EXPECT_EQ(result.activationCode.has_value(), tc.status == Status::imported) << tc.name;
  }
}

TEST(ClientNativeSetupImportTest, UnsafeContentDeeperThanFourLayersIsLeftToTheParser) {
  QString hidden = QStringLiteral("x https://example.org/ ") + QString::fromLatin1(kImportCode);
  // Each pass also encodes the percent signs of the pass before, so a space goes from %20 to %2520
  // and ends as %2525252520 after five. Letters, digits and hyphens are left as they are, so the
  // code itself still stands readable in the result.
  for (int i = 0; i < 5; ++i) hidden = QString::fromLatin1(QUrl::toPercentEncoding(hidden));
  // The screening reports nothing at this depth, so the bad payload below has to come from the
  // later parsing step. Raising the number of layers the screening decodes would change this
  // expectation but not the final status.
  EXPECT_FALSE(isUnsafeNativeSetupPayload(hidden, kWebHost));
  FakeHost host;
  host.importedText(hidden);
  EXPECT_EQ(importWith(host).status, Status::badPayload);
}

}  // namespace
}  // namespace qm::client::onboarding
