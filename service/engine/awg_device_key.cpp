/*
 * Keeps one X25519 private key sealed on disk and hands out its public key. GetOrCreatePublicKey
 * holds the store's mutex while it reads the key or, on first use, makes, seals and writes it; the
 * mutex orders threads of one process, and the create-only write settles races between processes.
 * The private bytes pass through strings that are cleared once the public key is computed.
 * Failures come out as one error, so a missing file is told apart only inside the store.
 */
#include "service/engine/awg_device_key.hpp"

#include <openssl/crypto.h>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "service/contracts/data_protector.hpp"
#include "service/contracts/protected_files.hpp"
#include "service/platform/system_error.hpp"

namespace qm::engine {

namespace {

constexpr std::size_t kKeySize = 32;

qm::unexpected<Error> failed() {
  return fail(errAwgDeviceKeyFailed());
}

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Overwrites the key bytes with zeros when the scope ends, on every path.
struct Wiper {
  // A reference, so the guard must be declared after the string it clears: it is then destroyed
  // first, while the bytes still exist.
  std::string& bytes;
  ~Wiper() { wipe(bytes); }
};

}  // namespace

const Error& errAwgDeviceKeyFailed() {
  static const Error err("awg_device_key_failed");
  return err;
}

machineAwgDeviceKeyProtector::machineAwgDeviceKeyProtector(
    std::shared_ptr<contracts::DataProtector> machine)
    : machine_(std::move(machine)) {}

Result<std::string> machineAwgDeviceKeyProtector::Protect(std::string_view plain) {
  if (plain.empty() || !machine_) return failed();
  auto sealed = machine_->Protect(plain);
  if (!sealed) return failed();
  return sealed;
}

Result<std::string> machineAwgDeviceKeyProtector::Unprotect(std::string_view sealed) {
  if (sealed.empty() || !machine_) return failed();
  auto plain = machine_->Unprotect(sealed);
  if (!plain) return failed();
  return plain;
}

awgDeviceKeyStore::awgDeviceKeyStore(std::filesystem::path path,
                                     std::shared_ptr<awgDeviceKeyProtector> protector)
    : path_(std::move(path)), protector_(std::move(protector)) {}

Result<std::string> awgDeviceKeyStore::readPrivateKeyLocked() {
  auto sealed = contracts::ReadProtectedFile(path_);
  // Unchanged, so that a missing file stays recognisable.
  if (!sealed) return sealed;
  if (!protector_) return failed();
  auto plain = protector_->Unprotect(*sealed);
  if (!plain) return failed();
  // Cleared here because the caller gets only an error and has nothing left to wipe.
  if (plain->size() != kKeySize) {
    wipe(*plain);
    return failed();
  }
  return plain;
}

Result<std::string> awgDeviceKeyStore::GetOrCreatePublicKey() {
  std::lock_guard<std::mutex> g(mu_);
  auto existing = readPrivateKeyLocked();
  if (existing) {
    Wiper w{*existing};
    return awgDevicePublicKey(*existing);
  }
  // Only a missing file leads to a new key; replacing one that cannot be read or opened would
  // change the machine's public key.
  if (!contracts::isNotFound(existing.error())) return failed();

  auto fresh = crypto::randomBytes(kKeySize);
  if (!fresh || fresh->size() != kKeySize) return failed();
  std::string key = std::move(*fresh);
  Wiper w{key};
  // RFC 7748 clamping.
  key[0] = static_cast<char>(static_cast<unsigned char>(key[0]) & 0xF8);
  // The top bit goes and the next one is set: a last byte of 0xFF becomes 0x7F, and 0x00 becomes
  // 0x40.
  key[31] = static_cast<char>((static_cast<unsigned char>(key[31]) & 0x7F) | 0x40);

  // Derived before anything is written, so a key that yields no public key never reaches the disk.
  auto publicKey = awgDevicePublicKey(key);
  if (!publicKey) return failed();
  if (!protector_) return failed();
  auto sealed = protector_->Protect(key);
  if (!sealed) return failed();
  // Created only when no file is there: another service instance that made
  // the key in the meantime wins, and its key is the machine's key.
  Status made = contracts::AtomicWriter().CreateFile(path_, *sealed, 0600);
  if (!made) {
    // Losing the race is no failure: the file now there is read back, and publicKey, which belongs
    // to the unsaved key, is dropped.
    if (platform::systemErrorCode(made.error()) != platform::winerr::kFileExists) return failed();
    auto theirs = readPrivateKeyLocked();
    if (!theirs) return failed();
    Wiper t{*theirs};
    return awgDevicePublicKey(*theirs);
  }
  return publicKey;
}

std::unique_ptr<awgDeviceKeyStore> newAwgDeviceKeyStore(
    const std::filesystem::path& stateDirectory, const std::filesystem::path& machineKeyFile) {
  return std::make_unique<awgDeviceKeyStore>(
      stateDirectory / std::string(kAwgDeviceKeyFileName),
      std::make_shared<machineAwgDeviceKeyProtector>(
          std::make_shared<contracts::MachineKeyDataProtector>(machineKeyFile)));
}

Result<std::string> awgDevicePublicKey(std::string_view privateKey) {
  if (privateKey.size() != kKeySize) return failed();
  auto pub = crypto::x25519PublicKey(privateKey);
  if (!pub || pub->size() != kKeySize) return failed();
  return base64::encode(*pub, base64::Variant::StdPadded);
}

}  // namespace qm::engine
