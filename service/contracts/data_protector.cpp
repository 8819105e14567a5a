/*
 * Seals small secrets with AES-256-GCM under a random machine key kept in a protected file.
 * Protect and Unprotect both obtain the key through key(), which reads or creates the file on
 * first use and then serves a cached copy under a mutex. A blob is the version byte, the nonce,
 * the ciphertext and the tag, in that order; Unprotect cuts it at the same offsets, so both must
 * change together. If the key file is lost, a new key is made and earlier blobs no longer open.
 */
#include "service/contracts/data_protector.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "common/crypto/crypto.hpp"
#include "service/contracts/protected_files.hpp"
#include "service/platform/sim_store.hpp"
#include "service/platform/system_error.hpp"

namespace qm::contracts {
namespace {

// First byte of every blob. Unprotect refuses any other value, so raising it makes stored blobs
// unreadable unless the old layout is still accepted.
constexpr unsigned char kBlobVersion = 1;
constexpr std::size_t kKeySize = 32;
// Twelve bytes is the length the GCM context expects by default; another size would have to be set
// on the context before the nonce is passed.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Runs one AES-256-GCM pass; `encrypt` picks the direction. For decryption
// the tag is checked.
Result<std::string> gcm(bool encrypt, const std::string& key, std::string_view nonce,
                        std::string_view aad, std::string_view input, std::string* tag) {
  // OpenSSL gets bare pointers for key and nonce and reads 32 and 12 bytes from them, so the
  // callers must supply exactly those sizes. The tag string is filled when encrypting and read
  // when decrypting.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return fail("data protector: cipher unavailable");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv);
  if (ok != 1) return fail("data protector: cipher init failed");
  int len = 0;
  auto update = [&](unsigned char* out, std::string_view in) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const int n = static_cast<int>(in.size());
    return encrypt ? EVP_EncryptUpdate(ctx.get(), out, &len, p, n)
                   : EVP_DecryptUpdate(ctx.get(), out, &len, p, n);
  };
  // A null output pointer marks the bytes as associated data: covered by the tag but not
  // encrypted. They must go in before the input.
  if (update(nullptr, aad) != 1) return fail("data protector: cipher failed");
  std::string out(input.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (update(o, input) != 1) return fail("data protector: cipher failed");
  int total = len;
  // The expected tag has to be set before the final call, which is where it is compared.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                      const_cast<char*>(tag->data())) != 1) {
    return fail("data protector: cipher failed");
  }
  ok = encrypt ? EVP_EncryptFinal_ex(ctx.get(), o + total, &len)
               : EVP_DecryptFinal_ex(ctx.get(), o + total, &len);
  if (ok != 1) {
    // When decrypting, the buffer already holds plaintext that failed authentication, so it is
    // wiped and never returned.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(encrypt ? "data protector: cipher failed"
                        : "data protector: blob is damaged or sealed on another machine");
  }
  total += len;
  // GCM output is as long as its input; this drops the spare 16 bytes of the buffer.
  out.resize(static_cast<std::size_t>(total));
  if (encrypt) {
    tag->assign(kTagSize, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            tag->data()) != 1) {
      return fail("data protector: cipher failed");
    }
  }
  return out;
}

}  // namespace

// ---- Machine-scope protector ---------------------------------------------------

MachineKeyDataProtector::MachineKeyDataProtector(std::filesystem::path keyFile)
    : keyFile_(std::move(keyFile)) {}

// Returns a copy that the caller wipes after use, while the cached key stays in the object. The
// lock covers the file work too, so threads sharing this object load or create the key once. A
// failure caches nothing, and the next call tries again.
Result<std::string> MachineKeyDataProtector::key() {
  std::lock_guard<std::mutex> g(mu_);
  if (!key_.empty()) return key_;

  // The key stands for one Windows keeps where no local user can write: its
  // folder is the simulation folder, checked as every simulated store's, so
  // neither the key read nor a new one written goes through a link.
  if (auto st = platform::sim::makeSimulationDirectory(keyFile_.parent_path()); !st) {
    return fail(wrapf(st.error(), "open machine key: {}", st.error().text()));
  }
  auto bytes = ReadProtectedFile(keyFile_);
  if (!bytes && isNotFound(bytes.error())) {
    auto fresh = crypto::randomBytes(kKeySize);
    if (!fresh) return fail(fresh.error());
    Status made = AtomicWriter().CreateFile(keyFile_, *fresh, 0600);
    OPENSSL_cleanse(fresh->data(), fresh->size());
    // Another process that made the key first wins; its key is read below.
    if (!made && platform::systemErrorCode(made.error()) != platform::winerr::kFileExists) {
      return fail(wrapf(made.error(), "create machine key: {}", made.error().text()));
    }
    // Read back from disk even after a successful create, so every process works with the key that
    // is actually stored.
    bytes = ReadProtectedFile(keyFile_);
  }
  if (!bytes) return fail(wrapf(bytes.error(), "open machine key: {}", bytes.error().text()));
  if (bytes->size() != kKeySize) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return fail("data protector: machine key has the wrong size");
  }
  key_ = std::move(*bytes);
  return key_;
}

Result<std::string> MachineKeyDataProtector::Protect(std::string_view plain) {
  if (plain.empty()) return fail("data protector: empty input");
  auto k = key();
  if (!k) return fail(k.error());
  // A fresh nonce for each call is essential: repeating one under the same key breaks GCM. It also
  // makes two blobs of the same plaintext differ.
  auto nonce = crypto::randomBytes(kNonceSize);
  if (!nonce) return fail(nonce.error());
  const std::string header(1, static_cast<char>(kBlobVersion));
  std::string tag;
  auto sealed = gcm(true, *k, *nonce, header, plain, &tag);
  OPENSSL_cleanse(k->data(), k->size());
  if (!sealed) return fail(sealed.error());
  // Five bytes of plaintext give 1 + 12 + 5 + 16 = 34 bytes.
  return header + *nonce + *sealed + tag;
}

Result<std::string> MachineKeyDataProtector::Unprotect(std::string_view blob) {
  if (blob.empty()) return fail("data protector: empty input");
  // The minimum of 29 bytes also keeps the length subtraction below from wrapping around. Both
  // checks run before the key is touched.
  if (blob.size() < 1 + kNonceSize + kTagSize ||
      static_cast<unsigned char>(blob[0]) != kBlobVersion) {
    return fail("data protector: blob is damaged or sealed on another machine");
  }
  auto k = key();
  if (!k) return fail(k.error());
  std::string tag(blob.substr(blob.size() - kTagSize));
  // The version byte is passed as associated data, just as when sealing; otherwise the tag would
  // not match.
  auto plain = gcm(false, *k, blob.substr(1, kNonceSize), blob.substr(0, 1),
                   blob.substr(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize), &tag);
  OPENSSL_cleanse(k->data(), k->size());
  return plain;
}

}  // namespace qm::contracts
