/*
 * Runs PrivateServersPageModel against a Page that stands in for the store and the tunnel actions.
 * Page fills the model's inputs with callbacks that record each call, wait on a shared gate and
 * then fail or edit the stored list. The tests press buttons through toggle() and remove(), report
 * tunnel state through setTunnel(), and read back rows, messages and load counts. The callbacks
 * hold a raw pointer to the Page, so it must stay in place and outlive the model; the tests
 * declare it first for that reason.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "client/app/features/private_servers/presentation/private_servers_page_model.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::private_servers {
namespace {

using client::testing::runTask;

// The name is decoded as UTF-8 because the samples include Cyrillic; id, protocol and host are
// plain ASCII. The fields not set here keep their defaults.
PrivateServerProfile profile(const char* id, const char* name, const char* protocol,
                             const char* host, std::uint16_t port) {
  PrivateServerProfile p;
  p.id = QLatin1String(id);
  p.name = QString::fromUtf8(name);
  p.protocolWireName = QLatin1String(protocol);
  p.endpoint = {QLatin1String(host), port};
  return p;
}

// A result that is already set, so awaiting it lets an action run straight through. Copies share
// one state: a test keeps one copy, puts another in Page::gate and opens both with a single
// setValue().
SharedResult<void> done() {
  SharedResult<void> result;
  result.setValue();
  return result;
}

// A page over an in-memory list with actions that record their calls and
// can be held open or made to fail.
struct Page {
  Page() {
    // This closure can be a coroutine itself because it never suspends: a QCoro task starts at
    // once, so the body has finished with its capture before the call returns. A co_await added
    // here would break that.
    inputs.listProfiles = [this]() -> QCoro::Task<QList<PrivateServerProfile>> {
      // Counted before the failure check, so a failed load counts too.
      ++loads;
      if (failList) throw StateError(QStringLiteral("vault locked"));
      QList<PrivateServerProfile> copy = stored;  // the list stays with the store
      co_return copy;
    };
    // Plain functions over coroutines that take the page as a parameter:
    // a coroutine closure's captures would die with the closure.
    inputs.connectProfile = [this](PrivateServerProfile p) {
      // Recorded before the gate, so `calls` also shows actions that are still held or that fail
      // later.
      calls << QStringLiteral("connect ") + p.id;
      return afterGate(this, QStringLiteral("refused"), QString());
    };
    inputs.disconnect = [this] {
      calls << QStringLiteral("disconnect");
      return afterGate(this, QStringLiteral("refused"), QString());
    };
    inputs.deleteProfile = [this](PrivateServerProfile p) {
      calls << QStringLiteral("delete ") + p.id;
      return afterGate(this, QStringLiteral("busy"), p.id);
    };
    inputs.showMessage = [this](const QString& text) { messages << text; };
  }
  // Ends once the gate opens: fails with `refusal` when the action is to
  // fail, else removes the profile `removed` names (if any).
  static QCoro::Task<void> afterGate(Page* page, QString refusal, QString removed) {
    // The task starts when called, so it waits on the gate in place at that moment; replacing
    // Page::gate later does not release it. failAction is read only after the gate opens.
    co_await page->gate.get();
    if (page->failAction) throw StateError(refusal);
    if (removed.isEmpty()) co_return;
    for (qsizetype i = 0; i < page->stored.size(); ++i) {
      // Stepping back after a removal makes the loop look at the element that moved into the freed
      // slot. Removing "home" at 0 sets i to -1, and the increment returns it to 0, where "office"
      // now sits.
      if (page->stored[i].id == removed) page->stored.removeAt(i--);
    }
  }
  // Hands the inputs to the model and finishes one load before returning, so `loads` is 1 when a
  // test starts. Inputs such as `russian` are set before this call.
  std::unique_ptr<PrivateServersPageModel> open() {
    auto model = std::make_unique<PrivateServersPageModel>(inputs);
    runTask(model->load());
    return model;
  }
  // Reads one column of the rows as text. Booleans come out as "true" or "false", and a key the
  // row lacks gives an empty string instead of an error.
  static QStringList field(const PrivateServersPageModel& model, const char* key) {
    QStringList values;
    for (const QVariant& server : model.servers()) {
      values << server.toMap().value(QLatin1String(key)).toString();
    }
    return values;
  }

  QList<PrivateServerProfile> stored{profile("home", "Home", "wireguard", "203.0.113.5", 51820),
                                     profile("office", "Офис", "xray.reality", "2001:db8::1", 443)};
  bool failList = false;
  bool failAction = false;
  int loads = 0;
  SharedResult<void> gate = done();
  QStringList calls;
  QStringList messages;
  PrivateServersPageInputs inputs;
};

TEST(PrivateServersPageModelTest, TheListShowsEachServerWithItsProtocolAddressAndAction) {
  Page page;
  auto model = page.open();
  EXPECT_EQ(model->title(), QStringLiteral("My servers"));
  EXPECT_FALSE(model->loading());
  EXPECT_EQ(Page::field(*model, "name"), (QStringList{"Home", "Офис"}));
  // The IPv6 host gets brackets so that its own colons cannot be confused with the one before the
  // port: 2001:db8::1 and 443 become [2001:db8::1]:443.
  EXPECT_EQ(Page::field(*model, "detail"),
            (QStringList{"WireGuard · 203.0.113.5:51820", "VLESS + Reality · [2001:db8::1]:443"}));
  EXPECT_EQ(Page::field(*model, "actionLabel"), (QStringList{"Connect", "Connect"}));

  model->setTunnel(QStringLiteral("office"), false);
  EXPECT_EQ(Page::field(*model, "actionLabel"), (QStringList{"Connect", "Disconnect"}));
  EXPECT_EQ(Page::field(*model, "connected"), (QStringList{"false", "true"}));

  Page russian;
  russian.inputs.russian = true;
  auto ru = russian.open();
  ru->setTunnel(QStringLiteral("home"), false);
  EXPECT_EQ(ru->title(), QStringLiteral("Мои серверы"));
  EXPECT_EQ(Page::field(*ru, "actionLabel"), (QStringList{"Отключить", "Подключиться"}));
}

TEST(PrivateServersPageModelTest, AFailedLoadKeepsTheListAndAReloadRecovers) {
  Page page;
  page.failList = true;
  auto model = page.open();
  EXPECT_TRUE(model->loadFailed());
  EXPECT_FALSE(model->loading());
  EXPECT_TRUE(model->servers().isEmpty());
  page.failList = false;
  // The second load runs on the same model, so it must also clear the failure left by the first.
  runTask(model->load());
  EXPECT_FALSE(model->loadFailed());
  EXPECT_EQ(model->servers().size(), 2);
}

TEST(PrivateServersPageModelTest,
     TheButtonConnectsOrDisconnectsOneAtATimeAndNotWhileTheTunnelIsBusy) {
  Page page;
  auto model = page.open();
  model->setTunnel(QStringLiteral("home"), false);

  // A running action makes the page busy: a second press is ignored.
  SharedResult<void> held;
  page.gate = held;
  // Detached because this toggle cannot end before `held` is set; waiting for it here would never
  // return.
  detach(model->toggle(QStringLiteral("office")));
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(Page::field(*model, "running"), (QStringList{"false", "true"}));
  // An ignored press ends at once. Had it started a disconnect, that would wait on the same closed
  // gate.
  runTask(model->toggle(QStringLiteral("home")));
  held.setValue();
  // Lets the detached toggle resume and finish before busy() is read.
  client::testing::drainEvents();
  EXPECT_FALSE(model->busy());

  // The finished connect did not move the tunnel, which changes only through setTunnel(). "home"
  // is still the connected row, so this press disconnects.
  runTask(model->toggle(QStringLiteral("home")));
  // The tunnel between states: nothing runs.
  model->setTunnel(std::nullopt, true);
  runTask(model->toggle(QStringLiteral("office")));
  runTask(model->toggle(QStringLiteral("unknown")));
  // Five presses leave two calls: the one made during the held action and the two made while the
  // tunnel is changing add nothing, not even a message.
  EXPECT_EQ(page.calls, (QStringList{"connect office", "disconnect"}));
  EXPECT_TRUE(page.messages.isEmpty());
}

TEST(PrivateServersPageModelTest, FailuresAreToldAndADeleteReloadsTheList) {
  struct Case {
    const char* name;
    bool connected;
    bool remove;
    bool fail;
    const char* message;
    int servers;
  };
  // `connected` decides whether toggle() connects or disconnects, and a null message means that
  // nothing may be shown. The expected texts are the model's own, not the "refused" or "busy"
  // carried by the thrown errors.
  const Case cases[] = {
      {"connect fails", false, false, true,
       "Could not connect to this server. Check the configuration and server availability.", 2},
      {"disconnect fails", true, false, true, "Could not disconnect. Try again.", 2},
      {"delete fails", false, true, true,
       "Could not access saved servers. Unlock your device and try again.", 2},
      {"delete", false, true, false, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    auto model = page.open();
    if (c.connected) model->setTunnel(QStringLiteral("home"), false);
    // Set after open(), and separate from failList, so only the action under test fails.
    page.failAction = c.fail;
    runTask(c.remove ? model->remove(QStringLiteral("home"))
                     : model->toggle(QStringLiteral("home")));
    EXPECT_EQ(page.messages, c.message ? QStringList{QString::fromUtf8(c.message)} : QStringList{});
    EXPECT_EQ(model->servers().size(), c.servers);
    EXPECT_FALSE(model->busy());
    // The first load comes from open(). Only a successful delete adds a second; after a failed one
    // the list is left as it was.
    EXPECT_EQ(page.loads, c.remove && !c.fail ? 2 : 1);
  }
}

}  // namespace
}  // namespace qm::client::private_servers
