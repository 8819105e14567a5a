// The router and TV sheets' models against the real development backend
// program, started from an empty temporary folder, through the client's own
// control-plane client: a queued quota refusal shows its text and the
// repeat with the same key issues the router; the list shows it; its sheet
// downloads the same text each time, offers the router targets and copies
// the OpenWrt script; removing it empties the list. A second backend with
// the traffic-limit refusal queued shows that text.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/features/private_servers/data/native_config_repository.hpp"
#include "client/app/features/private_servers/presentation/native_configs_sheet_models.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/dev_backend_client.hpp"
#include "client/testing/dev_backend_program.hpp"

namespace qm::client::private_servers {
namespace {

using namespace std::chrono_literals;
using client::testing::DevBackendProgram;
using client::testing::runTask;

// The program's arguments that queue `name`, a file of testdata/dev_backend/.
QStringList queued(const char* name) {
  return {QStringLiteral("--queue"), QString::fromUtf8(QM_SOURCE_DIR) +
                                         QStringLiteral("/testdata/dev_backend/") +
                                         QString::fromUtf8(name)};
}

// Sheet inputs over a signed-in control-plane client of `api`.
struct Client {
  explicit Client(const QString& api) {
    auto http = std::make_shared<network::HttpControlPlaneClient>(
        client::testing::devBackendClientConfig(api));
    token = client::testing::activateDevice(*http, QStringLiteral("QM-DEV0-0000-0000-0001"),
                                            QStringLiteral("pc-routers"))
                .accessToken;
    auto repo = std::make_shared<NativeConfigRepository>(http);
    inputs.accessToken = [this] { return std::optional<QString>(token); };
    inputs.repository = [repo] { return repo; };
    inputs.copyText = [this](const QString& text) { copied << text; };
    inputs.newIdempotencyKey = [] { return newKey(); };
  }
  static QString newKey() {
    static int n = 0;
    return QStringLiteral("%1").arg(++n, 48, 16, QLatin1Char('0'));
  }

  QString token;
  QStringList copied;
  NativeConfigsSheetInputs inputs;
};

TEST(NativeConfigsDevBackend, IssueListShowCopyAndRemoveARouter) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  DevBackendProgram backend(root, queued("native_config_quota.json"));
  const QString api = backend.baseUrl();
  ASSERT_FALSE(api.isEmpty());
  Client client(api);
  ASSERT_FALSE(client.token.isEmpty());

  // The queued refusal, then the same request again.
  NativeConfigAddModel add(client.inputs);
  add.setName(QStringLiteral("Office router"));
  runTask(add.runCreate(), 30s);
  EXPECT_EQ(add.errorText(), QStringLiteral("No free device slots on your plan"));
  const QString key = add.idempotencyKey();
  runTask(add.runCreate(), 30s);
  EXPECT_EQ(add.idempotencyKey(), key);
  ASSERT_TRUE(add.result());
  const NativeConfig issued = *add.result();
  EXPECT_EQ(issued.label, QStringLiteral("Office router"));
  EXPECT_EQ(issued.protocol, NativeConfigProtocol::awg);

  NativeConfigsListModel list(client.inputs);
  runTask(list.load(), 30s);
  ASSERT_TRUE(list.configs());
  ASSERT_EQ(list.configs()->size(), 1);
  EXPECT_EQ(list.configs()->first().slotRef, issued.slotRef);
  EXPECT_TRUE(list.configs()->first().canOpen());

  NativeConfigQrModel sheet(client.inputs, issued);
  runTask(sheet.fetch(), 30s);
  ASSERT_TRUE(sheet.canCopy());
  EXPECT_EQ(sheet.targets(),
            (QList<RouterExportTarget>{
                RouterExportTarget::standardConf, RouterExportTarget::keeneticCli,
                RouterExportTarget::openWrtUci, RouterExportTarget::mikroTikRouterOs}));
  const QString qr = sheet.qrSource();
  sheet.choose(QStringLiteral("openWrtUci"));
  sheet.copy();
  ASSERT_EQ(client.copied.size(), 1);
  EXPECT_TRUE(client.copied.first().startsWith(QStringLiteral("uci set network.wg0=interface\n")));
  EXPECT_TRUE(client.copied.first().endsWith(QStringLiteral("/etc/init.d/network reload")));
  // Downloaded again, the text (and so the code) is the same.
  NativeConfigQrModel again(client.inputs, issued);
  runTask(again.fetch(), 30s);
  EXPECT_EQ(again.qrSource(), qr);

  runTask(list.removeConfig(issued.slotRef), 30s);
  ASSERT_TRUE(list.configs());
  EXPECT_TRUE(list.configs()->isEmpty());
}

TEST(NativeConfigsDevBackend, ATrafficLimitedPlanIsToldSo) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  DevBackendProgram backend(root, queued("native_config_traffic_limited.json"));
  const QString api = backend.baseUrl();
  ASSERT_FALSE(api.isEmpty());
  Client client(api);
  client.inputs.russian = true;
  NativeConfigAddModel add(client.inputs);
  add.setProtocol(NativeConfigProtocol::vless);
  runTask(add.runCreate(), 30s);
  EXPECT_EQ(add.errorText(), QStringLiteral("Недоступно на тарифе с лимитом трафика"));
  EXPECT_FALSE(add.result());
}

}  // namespace
}  // namespace qm::client::private_servers
