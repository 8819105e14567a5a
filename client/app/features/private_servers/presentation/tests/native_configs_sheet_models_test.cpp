/*
 * Exercises the three models behind the native configuration sheets, the list, the add form and
 * the QR view, with no QML loaded. Each test fills a scripted backend, builds a model over
 * callbacks that read and write the fields of one fixture, runs the model's coroutines and then
 * compares the backend's call log, the shown messages and the model's state. Where a method is
 * started without waiting, drainEvents lets the event loop finish it before the checks. The
 * language and the sheet callbacks are set in the inputs before the model is built from them.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/features/private_servers/data/native_config_repository.hpp"
#include "client/app/features/private_servers/presentation/native_configs_sheet_models.hpp"
#include "client/app/features/private_servers/testing/native_config_fixtures.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::private_servers {
namespace {

using client::testing::drainEvents;
using client::testing::runTask;
using namespace private_servers::testing;

// The callbacks capture this, so a Sheets must stay where it was built and outlive the models that
// use its inputs. The sheet-opening callbacks are left unset; tests that open a sheet fill them in
// first.
struct Sheets {
  Sheets() {
    // The repository and the test share one Backend, so answers and failures set after a model is
    // built still take effect on its next call.
    auto repo = std::make_shared<ScriptedRepository>(backend);
    inputs.accessToken = [this] { return token; };
    inputs.repository = [repo] { return repo; };
    inputs.copyText = [this](const QString& text) { copied << text; };
    inputs.showMessage = [this](const QString& text) { messages << text; };
    inputs.newIdempotencyKey = [this] { return QStringLiteral("key%1").arg(++keys); };
  }
  // Flattens one field of each row to text: a boolean reads as "true" or "false", and an absent
  // field reads as an empty string, the same as an empty label.
  QStringList labels(const NativeConfigsListModel& model, const char* field = "label") const {
    QStringList values;
    for (const QVariant& row : model.rows())
      values << row.toMap().value(QLatin1String(field)).toString();
    return values;
  }

  std::shared_ptr<Backend> backend = std::make_shared<Backend>();
  std::optional<QString> token = QStringLiteral("tok");
  int keys = 0;
  QStringList copied;
  QStringList messages;
  NativeConfigsSheetInputs inputs;
};

// Takes the answer by value because coroutine parameters are copied into the frame; the log is
// only pointed to and must outlive the task.
QCoro::Task<std::optional<NativeConfig>> answerWith(std::optional<NativeConfig> answer,
                                                    QStringList* log) {
  *log << QStringLiteral("add sheet");
  co_return std::optional<NativeConfig>(answer);
}

QCoro::Task<void> recordOpen(NativeConfig opened, QStringList* log) {
  *log << QStringLiteral("open ") + opened.slotRef;
  co_return;
}

const char* kPlainWireGuard =
    "[Interface]\nPrivateKey = aI3wTPo1mPt+3+byKfokE3oz219OdDAtMP+s6p7jT7G=\n"
    "Address = %1\n[Peer]\nPublicKey = 9FoDCqa4eM+j7pGG88QhQ0Ow6UIHZseOVEW7YPGsiSI=\n"
    "Endpoint = 203.0.113.5:51820\n";

TEST(NativeConfigsListModelTest, RowsFollowEachStatusAndOnlyListedOnesShow) {
  Sheets s;
  s.backend->configs = {
      config("a", "Дача", NativeConfigProtocol::awg, NativeConfigStatus::active),
      config("b", "", NativeConfigProtocol::vless, NativeConfigStatus::reserving),
      config("c", "Old", NativeConfigProtocol::awg, NativeConfigStatus::revoked),
      config("d", "Kitchen TV", NativeConfigProtocol::vless, NativeConfigStatus::revoking),
      config("e", "Gone", NativeConfigProtocol::vless, NativeConfigStatus::expired)};
  NativeConfigsListModel model(s.inputs);
  EXPECT_FALSE(model.loaded());
  runTask(model.load());
  ASSERT_TRUE(model.loaded());
  // Of the five, c (revoked) and e (expired) are dropped; b stays with an empty label because its
  // status is still listed, and the backend's order is kept.
  EXPECT_EQ(s.labels(model), (QStringList{"Дача", "", "Kitchen TV"}));
  EXPECT_EQ(s.labels(model, "router"), (QStringList{"true", "false", "false"}));
  // Reserving and revoking both count as preparing, but only the reserving row may still be
  // removed.
  EXPECT_EQ(s.labels(model, "preparing"), (QStringList{"false", "true", "true"}));
  EXPECT_EQ(s.labels(model, "canOpen"), (QStringList{"true", "false", "false"}));
  EXPECT_EQ(s.labels(model, "canRemove"), (QStringList{"true", "true", "false"}));

  // A revoking row is not removed; nothing else opens but the active one.
  model.remove(QStringLiteral("d"));
  QStringList opened;
  s.inputs.showConfigSheet = [&opened](QQuickItem*, NativeConfig c) {
    return recordOpen(std::move(c), &opened);
  };
  NativeConfigsListModel withSheets(s.inputs);
  runTask(withSheets.load());
  runTask(withSheets.openConfig(nullptr, QStringLiteral("b")));
  runTask(withSheets.openConfig(nullptr, QStringLiteral("a")));
  EXPECT_EQ(opened, QStringList{"open a"});
  // remove() was started without waiting, so pending work must run first; otherwise the missing
  // revoke call would prove nothing.
  drainEvents();
  EXPECT_FALSE(s.backend->calls.contains(QStringLiteral("revoke d")));

  // Only revoked and expired ones: the hint row list is empty.
  s.backend->configs = {
      config("c", "Old", NativeConfigProtocol::awg, NativeConfigStatus::revoked),
      config("e", "Gone", NativeConfigProtocol::vless, NativeConfigStatus::expired)};
  runTask(model.load());
  // An empty answer is still a successful load, which is how the hint is told from a list not
  // fetched yet.
  EXPECT_TRUE(model.loaded());
  EXPECT_TRUE(model.rows().isEmpty());
  EXPECT_EQ(model.texts().value(QStringLiteral("empty")).toString(),
            QStringLiteral("Each router or TV uses one device slot"));
}

TEST(NativeConfigsListModelTest, FailedLoadOffersRetryAndNoSessionCallsNothing) {
  Sheets s;
  s.backend->failList = true;
  NativeConfigsListModel model(s.inputs);
  runTask(model.load());
  EXPECT_TRUE(model.loadFailed());
  EXPECT_FALSE(model.loaded());  // "Add" stays off
  s.backend->failList = false;
  model.retry();
  // Checked before any events run: retry() drops the failure at once, not when the new list
  // arrives.
  EXPECT_FALSE(model.loadFailed());
  drainEvents();
  EXPECT_TRUE(model.loaded());

  Sheets signedOut;
  // Without a token, load and removal both end before the repository call, and this is not
  // reported as a failed load.
  signedOut.token.reset();
  NativeConfigsListModel idle(signedOut.inputs);
  runTask(idle.load());
  runTask(idle.removeConfig(QStringLiteral("a")));
  EXPECT_FALSE(idle.loaded());
  EXPECT_FALSE(idle.loadFailed());
  EXPECT_TRUE(signedOut.backend->calls.isEmpty());
}

TEST(NativeConfigsListModelTest, RemovalReloadsEvenWhenItFails) {
  Sheets s;
  s.backend->configs = {config("a", "Home", NativeConfigProtocol::awg, NativeConfigStatus::active)};
  NativeConfigsListModel model(s.inputs);
  runTask(model.load());
  s.backend->failRevoke = true;
  runTask(model.removeConfig(QStringLiteral("a")));
  // The revoke throws, yet a second list call follows it, so the rows come from the server's state
  // and not from a guess about what the failed call did.
  EXPECT_EQ(s.backend->calls, (QStringList{"list tok", "revoke a", "list tok"}));
  EXPECT_EQ(s.messages, QStringList{"Something went wrong. Try again"});
  EXPECT_EQ(model.removeTitle(QStringLiteral("Home")), QStringLiteral("Remove “Home”?"));
  Sheets ru;
  ru.inputs.russian = true;
  EXPECT_EQ(NativeConfigsListModel(ru.inputs).removeTitle(QStringLiteral("Дом")),
            QStringLiteral("Отключить «Дом»?"));
}

TEST(NativeConfigsListModelTest, AnIssuedConfigurationIsListedThenOpened) {
  Sheets s;
  QStringList log;
  s.inputs.showConfigSheet = [&log](QQuickItem*, NativeConfig c) {
    return recordOpen(std::move(c), &log);
  };
  // An empty optional stands for a sheet dismissed without creating anything; the log must then
  // end at "add sheet" with no configuration opened.
  s.inputs.showAddSheet = [&log](QQuickItem*) { return answerWith(std::nullopt, &log); };
  NativeConfigsListModel dismissed(s.inputs);
  runTask(dismissed.addConfig(nullptr));  // not loaded yet: "Add" is off
  EXPECT_TRUE(log.isEmpty());
  runTask(dismissed.load());
  runTask(dismissed.addConfig(nullptr));
  EXPECT_EQ(log, QStringList{"add sheet"});

  log.clear();
  // Drops the first model's list call, so the two calls compared below are this model's load and
  // the reload after the add.
  s.backend->calls.clear();
  const NativeConfig issued = s.backend->issued;
  s.inputs.showAddSheet = [&log, issued](QQuickItem*) { return answerWith(issued, &log); };
  NativeConfigsListModel model(s.inputs);
  runTask(model.load());
  runTask(model.addConfig(nullptr));
  EXPECT_EQ(log, (QStringList{"add sheet", "open new"}));
  EXPECT_EQ(s.backend->calls, (QStringList{"list tok", "list tok"}));
}

TEST(NativeConfigsListModelTest, AResultAfterTheSheetClosedChangesNothing) {
  Sheets s;
  SharedResult<void> held;
  // The gate shares its state with held, so the list call stays suspended until held.setValue().
  s.backend->gate = held;
  NativeConfigsListModel model(s.inputs);
  // Started detached because runTask would wait for a gate that is opened only further down.
  // Closing the model in between makes the late answer arrive at a closed sheet, where it sets
  // neither loaded nor loadFailed.
  detach(model.load());
  model.close();
  held.setValue();
  drainEvents();
  EXPECT_FALSE(model.loaded());
  EXPECT_FALSE(model.loadFailed());
}

TEST(NativeConfigAddModelTest, TheKeyIsKeptWhileTheRequestStaysTheSame) {
  Sheets s;
  // Every attempt fails, so the model stays open for another try and the keys of repeated requests
  // can be compared.
  s.backend->issueFailure = std::make_exception_ptr(StateError(QStringLiteral("offline")));
  NativeConfigAddModel model(s.inputs);
  EXPECT_EQ(model.idempotencyKey(), QStringLiteral("key1"));
  model.setName(QStringLiteral("  Дача  "));
  runTask(model.runCreate());  // a first attempt keeps the key made at opening
  model.setName(QStringLiteral("Дача"));
  runTask(model.runCreate());  // same protocol and trimmed name: same key
  model.setName(QStringLiteral("Дача 2"));
  runTask(model.runCreate());
  model.setProtocolName(QStringLiteral("vless"));
  runTask(model.runCreate());
  model.setProtocolName(QStringLiteral("awg"));
  // With the name empty the hint is sent in its place, "Home router" for awg. Protocol and name
  // both differ from the last attempt, yet the key moves just one step, to key4, because it is
  // renewed per request and not per edit.
  model.setName(QString());
  runTask(model.runCreate());
  EXPECT_EQ(s.backend->calls,
            (QStringList{"issue key1 awg Дача", "issue key1 awg Дача", "issue key2 awg Дача 2",
                         "issue key3 vless Дача 2", "issue key4 awg Home router"}));
  EXPECT_FALSE(model.busy());
  EXPECT_EQ(model.errorText(), QStringLiteral("Something went wrong. Try again"));

  Sheets ru;
  ru.inputs.russian = true;
  NativeConfigAddModel russian(ru.inputs);
  EXPECT_EQ(russian.nameHint(), QStringLiteral("Роутер дома"));
  runTask(russian.runCreate());
  russian.setProtocol(NativeConfigProtocol::vless);
  EXPECT_EQ(russian.nameHint(), QStringLiteral("Телевизор"));
  ASSERT_EQ(ru.backend->calls.size(), 1);
  EXPECT_EQ(ru.backend->calls.first(), QStringLiteral("issue key1 awg Роутер дома"));
  ASSERT_TRUE(russian.result());
  EXPECT_TRUE(russian.busy());  // until the sheet closes
}

TEST(NativeConfigAddModelTest, RefusalsAreToldApart) {
  struct Case {
    const char* body;
    const char* english;
    const char* russian;
  };
  // All six come with status 409, so the message field alone picks the text. It must match whole:
  // the "_v2" name falls back to the general text, as do a number in place of a string and an
  // empty body.
  const Case cases[] = {
      {R"({"message":"native_config_quota_exceeded"})", "No free device slots on your plan",
       "Свободных мест в тарифе нет"},
      {R"({"message":"device_limit_reached"})", "No free device slots on your plan",
       "Свободных мест в тарифе нет"},
      {R"({"message":"native_config_traffic_limited_subscription"})",
       "Not available on plans with a traffic limit", "Недоступно на тарифе с лимитом трафика"},
      {R"({"message":"native_config_traffic_limited_subscription_v2"})",
       "Something went wrong. Try again", "Не получилось. Попробуйте ещё раз"},
      {R"({"message":7})", "Something went wrong. Try again", "Не получилось. Попробуйте ещё раз"},
      {"", "Something went wrong. Try again", "Не получилось. Попробуйте ещё раз"},
  };
  for (const Case& c : cases) {
    for (bool russian : {false, true}) {
      Sheets s;
      s.inputs.russian = russian;
      s.backend->issueFailure =
          std::make_exception_ptr(network::ControlPlaneException(409, QString::fromUtf8(c.body)));
      NativeConfigAddModel model(s.inputs);
      runTask(model.runCreate());
      EXPECT_EQ(model.errorText(), QString::fromUtf8(russian ? c.russian : c.english)) << c.body;
      EXPECT_FALSE(model.busy());
      EXPECT_FALSE(model.result());
    }
  }

  Sheets signedOut;
  signedOut.token.reset();
  NativeConfigAddModel idle(signedOut.inputs);
  runTask(idle.runCreate());
  EXPECT_TRUE(signedOut.backend->calls.isEmpty());
  EXPECT_FALSE(idle.busy());
}

TEST(NativeConfigQrModelTest, ChipsFollowThePayloadAndCopyFollowsTheChip) {
  const NativeConfig router =
      config("r", "Home", NativeConfigProtocol::awg, NativeConfigStatus::active);
  const auto chipNames = [](const NativeConfigQrModel& m) {
    QStringList names;
    for (const QVariant& chip : m.chips())
      names << chip.toMap().value(QStringLiteral("label")).toString();
    return names;
  };

  Sheets s;
  // One IPv4 address and no extra keys is the case in which all four chips appear.
  s.backend->payload = QString::fromLatin1(kPlainWireGuard).arg(QStringLiteral("10.0.0.2/32"));
  NativeConfigQrModel plain(s.inputs, router);
  EXPECT_TRUE(plain.loading());
  EXPECT_FALSE(plain.canCopy());
  runTask(plain.fetch());
  EXPECT_EQ(chipNames(plain), (QStringList{".conf", "Keenetic CLI", "OpenWrt UCI", "MikroTik"}));
  const QString qr = plain.qrSource();
  EXPECT_TRUE(qr.startsWith(QStringLiteral("image://tvpairingqr/L/")));
  EXPECT_EQ(plain.textToCopy(), s.backend->payload);
  plain.choose(QStringLiteral("openWrtUci"));
  EXPECT_TRUE(plain.textToCopy()->startsWith(QStringLiteral("uci set network.wg0=interface")));
  EXPECT_EQ(plain.qrSource(), qr);  // the code is always of the payload itself
  plain.choose(QStringLiteral("openWrtUci"));
  EXPECT_EQ(plain.effectiveTarget(), RouterExportTarget::openWrtUci);
  plain.copy();
  EXPECT_EQ(s.copied.size(), 1);
  EXPECT_TRUE(s.copied.first().startsWith(QStringLiteral("uci set")));
  EXPECT_EQ(s.messages, QStringList{"Copied"});

  // An added IPv6 address removes the Keenetic chip and leaves the other three.
  Sheets two;
  two.backend->payload =
      QString::fromLatin1(kPlainWireGuard).arg(QStringLiteral("10.0.0.2/32, fd00::2/128"));
  NativeConfigQrModel dual(two.inputs, router);
  runTask(dual.fetch());
  EXPECT_EQ(chipNames(dual), (QStringList{".conf", "OpenWrt UCI", "MikroTik"}));

  // The Jc key is an AmneziaWG parameter that plain WireGuard does not have, so no export is
  // offered, while the payload itself can still be copied.
  Sheets amnezia;
  amnezia.backend->payload =
      QString::fromLatin1(kPlainWireGuard).arg(QStringLiteral("10.0.0.2/32\nJc = 4"));
  NativeConfigQrModel junk(amnezia.inputs, router);
  runTask(junk.fetch());
  EXPECT_TRUE(junk.chips().isEmpty());
  EXPECT_EQ(junk.textToCopy(), amnezia.backend->payload);

  Sheets tv;
  tv.backend->payload = QStringLiteral("vless://uuid@203.0.113.5:443?security=reality#TV");
  NativeConfigQrModel link(
      tv.inputs, config("t", "TV", NativeConfigProtocol::vless, NativeConfigStatus::active));
  runTask(link.fetch());
  EXPECT_TRUE(link.chips().isEmpty());
  EXPECT_EQ(link.textToCopy(), tv.backend->payload);
}

TEST(NativeConfigQrModelTest, AFailedDownloadOffersRefresh) {
  Sheets s;
  NativeConfigQrModel model(
      s.inputs, config("r", "Home", NativeConfigProtocol::awg, NativeConfigStatus::active));
  runTask(model.fetch());
  EXPECT_TRUE(model.fetchFailed());
  EXPECT_FALSE(model.loading());
  EXPECT_FALSE(model.canCopy());
  s.backend->payload = QString::fromLatin1(kPlainWireGuard).arg(QStringLiteral("10.0.0.2/32"));
  model.refresh();
  drainEvents();
  EXPECT_TRUE(model.canCopy());
  EXPECT_EQ(s.backend->calls, (QStringList{"download r", "download r"}));
}

}  // namespace
}  // namespace qm::client::private_servers
