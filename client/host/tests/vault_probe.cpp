// vault_probe write <key> <value> | read <key>
//
// Reads or writes one value through the client's vault on this user's
// keyring, as the client does, for program tests of the keyring. Prints the
// value read (or "<absent>"); on failure prints the error's message and
// exits 1.

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "client/secure_storage/keychain_storage.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace {

using qm::client::ClientException;
using qm::client::secure_storage::makeKeychainStorage;
using qm::client::secure_storage::PlatformSecureVault;

QCoro::Task<int> run(PlatformSecureVault& vault, QStringList args) {
  try {
    if (args.size() == 3 && args[0] == QLatin1String("write")) {
      co_await vault.write(args[1], args[2]);
      co_return 0;
    }
    if (args.size() == 2 && args[0] == QLatin1String("read")) {
      const auto value = co_await vault.read(args[1]);
      std::printf("%s\n", value ? value->toUtf8().constData() : "<absent>");
      co_return 0;
    }
    std::fprintf(stderr, "usage: vault_probe write <key> <value> | read <key>\n");
    co_return 2;
  } catch (const ClientException& e) {
    std::printf("%s\n", e.message().toUtf8().constData());
  }
  co_return 1;
}

QCoro::Task<void> runAndQuit(PlatformSecureVault& vault, QStringList args) {
  const int code = co_await run(vault, std::move(args));
  QCoreApplication::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  PlatformSecureVault vault(makeKeychainStorage());
  QStringList args = QCoreApplication::arguments().mid(1);
  QTimer::singleShot(0, [&vault, args] { runAndQuit(vault, args); });
  return QCoreApplication::exec();
}
