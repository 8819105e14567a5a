// The machine's long-lived AmneziaWG device key. The private half is kept
// only sealed by the machine-scope protector in the service's state folder
// and never leaves this store; callers get the public half.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace qm::contracts {
class DataProtector;
class AtomicWriter;
}  // namespace qm::contracts

namespace qm::engine {

// The one error of the key store, whatever went wrong.
const Error& errAwgDeviceKeyFailed();

// The key file's name in the state directory.
inline constexpr std::string_view kAwgDeviceKeyFileName = "awg-device-key.dpapi";

// Seals and opens the key bytes.
class awgDeviceKeyProtector {
 public:
  virtual ~awgDeviceKeyProtector() = default;
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  virtual Result<std::string> Unprotect(std::string_view sealed) = 0;
};

// The production protector: the machine-scope data protector (any account of
// this machine can open the blob, no other machine can).
class machineAwgDeviceKeyProtector final : public awgDeviceKeyProtector {
 public:
  explicit machineAwgDeviceKeyProtector(std::shared_ptr<contracts::DataProtector> machine);
  Result<std::string> Protect(std::string_view plain) override;
  Result<std::string> Unprotect(std::string_view sealed) override;

 private:
  std::shared_ptr<contracts::DataProtector> machine_;
};

class awgDeviceKeyStore {
 public:
  awgDeviceKeyStore(std::filesystem::path path, std::shared_ptr<awgDeviceKeyProtector> protector);
  awgDeviceKeyStore(const awgDeviceKeyStore&) = delete;
  awgDeviceKeyStore& operator=(const awgDeviceKeyStore&) = delete;

  // The Base64 public key (44 characters), creating the key pair on first
  // demand. A key file that exists but cannot be read or opened is kept and
  // never replaced.
  Result<std::string> GetOrCreatePublicKey();

  const std::filesystem::path& path() const { return path_; }

 private:
  // Called with mu_ held: the 32 private key bytes.
  Result<std::string> readPrivateKeyLocked();

  std::mutex mu_;
  const std::filesystem::path path_;
  std::shared_ptr<awgDeviceKeyProtector> protector_;
};

// The store for the key file in `stateDirectory` over the machine-scope
// protector whose key lives in `machineKeyFile`.
std::unique_ptr<awgDeviceKeyStore> newAwgDeviceKeyStore(
    const std::filesystem::path& stateDirectory, const std::filesystem::path& machineKeyFile);

// X25519 public key of 32 private key bytes, standard padded Base64.
Result<std::string> awgDevicePublicKey(std::string_view privateKey);

}  // namespace qm::engine
