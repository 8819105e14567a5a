#pragma once
// The secure storage of this machine: the user's keyring through qtkeychain
// (the user's secret service here, the credential store on Windows). There
// is no plaintext fallback: without a keyring every operation fails with a
// clear error.

#include <memory>

#include "client/secure_storage/secure_storage.hpp"

namespace qm::client::secure_storage {

// The keyring entries' service name.
inline constexpr char kKeychainService[] = "Quellmark VPN";

std::unique_ptr<SecureStorage> makeKeychainStorage(QString service = QString::fromLatin1(
                                                       kKeychainService));

}  // namespace qm::client::secure_storage
