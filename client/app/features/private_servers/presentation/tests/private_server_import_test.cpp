/*
 * Covers bringing a private server into the program, from raw text to a stored profile. The first
 * tests drive the import sheet's model: a file or the clipboard is read, parsed into a profile
 * under review, named and saved as the sheet's result, with a dialog and a clipboard the test
 * controls. The last ones drive the page's model over the real repository and an in-memory vault
 * whose reads and writes can be made to fail or wait, with a ready profile standing in for the
 * sheet.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "client/app/core/platform/clipboard.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/private_servers/presentation/private_server_import_sheet_model.hpp"
#include "client/app/features/private_servers/presentation/private_servers_page_model.hpp"
#include "client/app/features/private_servers/testing/private_server_fixtures.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::private_servers {
namespace {

using client::testing::runTask;
using secure_storage::testing::MemoryVault;
using secure_storage::testing::VaultOp;
using namespace testing;

const QString kReadFailed = QStringLiteral(
    "Could not read the configuration. Choose the file or copy the configuration again.");
const QString kTooLarge =
    QStringLiteral("The configuration is too large. Choose a file smaller than 64 KB.");

// A sheet whose clipboard and file dialog the test fills.
struct Sheet {
  QTemporaryDir dir;
  std::optional<QString> clipboard;
  std::optional<QString> chosen;  // the dialog's answer: a path or a cancel
  int dialogs = 0;
  // Declared last, so it is destroyed before the fields its callbacks read through this. Those
  // callbacks also mean a Sheet must not be moved.
  std::unique_ptr<PrivateServerImportSheetModel> model;

  explicit Sheet(bool russian = false) {
    PrivateServerImportSheetInputs inputs;
    inputs.clipboardText = [this] { return clipboard; };
    inputs.chooseFile = [this](QQuickItem*) {
      ++dialogs;
      return answer(chosen);
    };
    inputs.russian = russian;
    model = std::make_unique<PrivateServerImportSheetModel>(std::move(inputs));
  }
  static QCoro::Task<std::optional<QString>> answer(std::optional<QString> path) { co_return path; }
  // The file closes as it goes out of scope, so the bytes are flushed before the model opens the
  // path. EXPECT is used because ASSERT needs a function returning void.
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = QDir(dir.path()).filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }
  void pick(const QString& name, const QByteArray& bytes) {
    chosen = write(name, bytes);
    runTask(model->readFile(nullptr));
  }
};

TEST(PrivateServerImportSheet, FilesAreReadStrictlyAndNameTheServer) {
  struct Case {
    const char* name;
    QString file;
    QByteArray bytes;
    const char* error;  // "" for a profile
    const char* serverName;
  };
  const QByteArray wg = wireGuardText().toUtf8();
  const QString longName(81, QLatin1Char('n'));
  // The file's stem names the server: "Home.CONF" gives Home, so the extension's case does not
  // matter. An 81-character stem is not used; the WireGuard file then falls back to its endpoint's
  // host, and the link gives "Office edge". 70,000 bytes is over 64 KB (65,536). The bytes ff and
  // fe never occur in UTF-8, and the extra [Peer] section makes a second peer.
  const Case cases[] = {
      {"capital extension", QStringLiteral("Home.CONF"), wg, "", "Home"},
      {"text file", QStringLiteral("Дача.txt"), wg, "", "Дача"},
      {"81-character name", longName + QStringLiteral(".conf"), wg, "", "vpn.example.net"},
      {"link in a long-named file", longName + QStringLiteral(".txt"), vlessLink().toUtf8(), "",
       "Office edge"},
      {"70,000 bytes", QStringLiteral("big.conf"), QByteArray(70000, '#'), "tooLarge", ""},
      {"not UTF-8", QStringLiteral("bad.conf"), wg + "\xff\xfe", "read", ""},
      {"two peers", QStringLiteral("two.conf"), wg + "[Peer]\nPublicKey = x\n", "peers", ""},
  };
  for (const Case& c : cases) {
    Sheet sheet;
    sheet.pick(c.file, c.bytes);
    const std::string error = c.error;
    if (error.empty()) {
      EXPECT_TRUE(sheet.model->reviewing()) << c.name;
      EXPECT_EQ(sheet.model->name(), QString::fromUtf8(c.serverName)) << c.name;
      EXPECT_TRUE(sheet.model->errorText().isEmpty()) << c.name;
    } else {
      EXPECT_FALSE(sheet.model->reviewing()) << c.name;
      const QString expected = error == "tooLarge" ? kTooLarge
                               : error == "read"
                                   ? kReadFailed
                                   : QStringLiteral(
                                         "This configuration contains multiple peers. "
                                         "Import a configuration with one server.");
      EXPECT_EQ(sheet.model->errorText(), expected) << c.name;
    }
    EXPECT_FALSE(sheet.model->reading()) << c.name;
  }

  Sheet cancelled;
  runTask(cancelled.model->readFile(nullptr));
  EXPECT_EQ(cancelled.dialogs, 1);
  EXPECT_FALSE(cancelled.model->reviewing());
  EXPECT_TRUE(cancelled.model->errorText().isEmpty());
}

TEST(PrivateServerImportSheet, PasteReviewAndSave) {
  Sheet sheet;
  runTask(sheet.model->readPaste());
  EXPECT_EQ(sheet.model->errorText(), kReadFailed);  // empty clipboard
  sheet.clipboard = wireGuardText();
  runTask(sheet.model->readPaste());
  ASSERT_TRUE(sheet.model->reviewing());
  EXPECT_TRUE(sheet.model->errorText().isEmpty());
  EXPECT_EQ(sheet.model->title(), QStringLiteral("Review server"));
  EXPECT_EQ(sheet.model->protocolLabel(), QStringLiteral("WireGuard"));
  EXPECT_EQ(sheet.model->endpointLabel(), QStringLiteral("vpn.example.net:51820"));
  EXPECT_EQ(sheet.model->routesText(), QStringLiteral("10.8.0.0/24, 192.168.50.0/24"));
  EXPECT_EQ(sheet.model->dnsText(), QStringLiteral("10.8.0.1"));
  // The file lists just two private ranges, so the note shows; the link below carries internet
  // traffic and has no note.
  EXPECT_TRUE(sheet.model->showRoutesNote());

  // An empty name stops save() and keeps the review open, marked invalid, so it can be corrected.
  // With a name, surrounding spaces are cut before it is stored in the result.
  sheet.model->setName(QString());
  EXPECT_FALSE(sheet.model->save());
  EXPECT_TRUE(sheet.model->nameInvalid());
  EXPECT_TRUE(sheet.model->reviewing());
  sheet.model->setName(QStringLiteral("  Роутер дома "));
  ASSERT_TRUE(sheet.model->save());
  EXPECT_EQ(sheet.model->result()->name, QStringLiteral("Роутер дома"));

  sheet.model->chooseAnother();
  EXPECT_FALSE(sheet.model->reviewing());
  EXPECT_TRUE(sheet.model->name().isEmpty());
  EXPECT_EQ(sheet.model->title(), QStringLiteral("Add your server"));

  Sheet russian(true);
  russian.clipboard = vlessLink();
  runTask(russian.model->readPaste());
  EXPECT_EQ(russian.model->routesText(), QStringLiteral("Интернет-трафик через этот сервер"));
  EXPECT_EQ(russian.model->dnsText(), QStringLiteral("1.1.1.1, 9.9.9.9"));
  EXPECT_FALSE(russian.model->showRoutesNote());
  russian.clipboard = QStringLiteral("ss://x");
  // Read while a profile is still under review: an unsupported link sets the error in the sheet's
  // language.
  runTask(russian.model->readPaste());
  EXPECT_EQ(russian.model->errorText(),
            QStringLiteral("Выберите файл .conf для WireGuard или AmneziaWG либо ссылку VLESS "
                           "Reality."));
}

// The system clipboard's port over an owner whose answers come one request
// late, as an X11 clipboard's can: each press still reviews the text put on
// the clipboard last, after a refused paste too, so the profile saved is
// the one the person pasted.
TEST(PrivateServerImportSheet, EachPasteReadsTheClipboardAsItIsNow) {
  QString onClipboard;
  QString lateAnswer;  // what the owner answers to the next request
  // Each request returns the text kept by the request before and then keeps the current text.
  // After the refused paste lateAnswer holds the 10,000 x's, so at the next press the first
  // request still returns those, and a port that asked once would review them in place of the
  // WireGuard text.
  platform::SystemClipboard clipboard([&]() -> std::optional<QString> {
    const QString answer = lateAnswer;
    lateAnswer = onClipboard;
    return answer;
  });
  PrivateServerImportSheetInputs inputs;
  inputs.clipboardText = [&clipboard] { return clipboard.text(); };
  PrivateServerImportSheetModel model(std::move(inputs));
  const QString refused =
      QStringLiteral("Choose a WireGuard or AmneziaWG .conf file, or a VLESS Reality link.");

  onClipboard = QString(10000, QLatin1Char('x'));
  runTask(model.readPaste());
  EXPECT_EQ(model.errorText(), refused);
  onClipboard = wireGuardText();
  runTask(model.readPaste());
  ASSERT_TRUE(model.reviewing()) << model.errorText().toStdString();
  EXPECT_EQ(model.endpointLabel(), QStringLiteral("vpn.example.net:51820"));
  model.chooseAnother();
  onClipboard = vlessLink();
  runTask(model.readPaste());
  ASSERT_TRUE(model.reviewing()) << model.errorText().toStdString();
  EXPECT_EQ(model.endpointLabel(), QStringLiteral("203.0.113.9:443"));
  ASSERT_TRUE(model.save());
  EXPECT_EQ(model.result()->protocolWireName, QStringLiteral("xray.reality"));
}

// The page over the real repository in a memory vault, the sheet stood in by
// a queue of profiles.
struct StoredPage {
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<PrivateServerRepository> repository =
      std::make_shared<PrivateServerRepository>(vault);
  std::optional<PrivateServerProfile> imported;
  QStringList messages;
  // The imported profile and the messages are reached through this, so the model comes last and is
  // destroyed before them. The repository is captured by value and shared, so a test can change
  // the store directly, without the page.
  std::unique_ptr<PrivateServersPageModel> model;

  StoredPage() {
    PrivateServersPageInputs inputs;
    inputs.listProfiles = [repo = repository] { return repo->list(); };
    inputs.saveProfile = [repo = repository](PrivateServerProfile p) { return repo->save(p); };
    inputs.renameProfile = [repo = repository](QString id, QString name) {
      return repo->rename(id, name);
    };
    inputs.deleteProfile = [repo = repository](PrivateServerProfile p) {
      return repo->remove(p.id);
    };
    inputs.importProfile = [this](QQuickItem*) { return give(imported); };
    inputs.showMessage = [this](const QString& text) { messages << text; };
    model = std::make_unique<PrivateServersPageModel>(inputs);
  }
  static QCoro::Task<std::optional<PrivateServerProfile>> give(
      std::optional<PrivateServerProfile> p) {
    co_return p;
  }
  int count() { return model->servers().size(); }
};

TEST(PrivateServersPageStore, AddRenameAndTheirFailures) {
  StoredPage page;
  const QString key = QString::fromLatin1(kPrivateServerProfilesKey);
  // Stays in force until clearFailures(), so the load fails and the add after it is refused too;
  // the empty vault shows that nothing was written.
  page.vault->failAlways(VaultOp::read, key);
  runTask(page.model->load());
  EXPECT_TRUE(page.model->loadFailed());
  EXPECT_FALSE(page.model->canAdd());
  page.imported = wireGuardProfile(profileId(0));
  runTask(page.model->add(nullptr));  // refused while the list is unreadable
  EXPECT_TRUE(page.vault->values.empty());

  page.vault->clearFailures();
  runTask(page.model->load());
  EXPECT_TRUE(page.model->canAdd());
  runTask(page.model->add(nullptr));
  EXPECT_EQ(page.count(), 1);
  EXPECT_FALSE(runTask(page.repository->getSelected()).has_value());  // saving never selects

  runTask(page.model->renameTo(profileId(0), QStringLiteral("Дача")));
  EXPECT_EQ(page.model->servers()[0].toMap().value(QStringLiteral("name")).toString(),
            QStringLiteral("Дача"));

  // Profile 0 is already saved, so starting at 1 fills the store to its limit of 30. These go
  // straight to the repository, so the page is loaded again to list them.
  for (int i = 1; i < kMaxPrivateServerProfiles; ++i) {
    runTask(page.repository->save(wireGuardProfile(profileId(i))));
  }
  runTask(page.model->load());
  // Id 100 is none of 0 to 29, so this would be a thirty-first profile; the page shows the limit
  // message and the count stays at 30.
  page.imported = wireGuardProfile(profileId(100));
  runTask(page.model->add(nullptr));
  EXPECT_EQ(page.count(), 30);
  // value() gives an empty string when the index is missing, so a missing message fails the check
  // and does not stop the program. Index 0 also shows that the earlier refused add said nothing.
  EXPECT_EQ(page.messages.value(0),
            QStringLiteral("The limit for saved profiles has been reached. Remove a profile "
                           "before adding another."));

  // Fails just the next write, so the rename reports the vault's error; busy must be cleared
  // afterwards or the buttons would stay off.
  page.vault->failOnce(VaultOp::write, key);
  runTask(page.model->renameTo(profileId(1), QStringLiteral("Other")));
  EXPECT_EQ(page.messages.value(1),
            QStringLiteral("Could not access saved servers. Unlock your device and try again."));
  EXPECT_FALSE(page.model->busy());
  EXPECT_TRUE(page.model->canAdd());
}

TEST(PrivateServersPageStore, AnAddThatIsStillSavingHoldsEveryButton) {
  StoredPage page;
  runTask(page.model->load());
  SharedResult<void> gate;
  // Holds the next write of this key until gate is set, which keeps the first add suspended
  // midway.
  page.vault->holdWriteOnce(QString::fromLatin1(kPrivateServerProfilesKey), gate);
  page.imported = wireGuardProfile(profileId(0));
  auto adding = SharedResult<void>::fromTask(page.model->add(nullptr));
  EXPECT_TRUE(page.model->busy());
  EXPECT_FALSE(page.model->canAdd());
  // A different profile is offered, so if the second add got through, the count would become 2. It
  // has to return without waiting for the first one, as the gate is opened only afterwards.
  page.imported = wireGuardProfile(profileId(1));
  runTask(page.model->add(nullptr));  // ignored
  gate.setValue();
  runTask(adding.get());
  EXPECT_EQ(page.count(), 1);
  EXPECT_FALSE(page.model->busy());
}

}  // namespace
}  // namespace qm::client::private_servers
