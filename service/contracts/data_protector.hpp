// The data protector: seals secrets at rest so that only this machine can
// open them again. The machine-scope protector keeps its key in a protected
// file of the service (written and read through the protected-file layer).
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace qm::contracts {

// Both operations refuse empty input.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  virtual Result<std::string> Unprotect(std::string_view blob) = 0;
};

// Machine scope with a 32-byte key and AES-256-GCM. A blob is: version byte
// 1, 12-byte nonce, ciphertext, 16-byte tag (the version byte is
// authenticated too).
//
// The key file is created once, on first use, with the protected atomic
// write (which creates its missing folders owner-only); a concurrent creator
// either wins whole or reads the key the other one made. An existing key
// file is read only through the trusted read, so a link, a file of another
// owner or one others may read is refused.
class MachineKeyDataProtector final : public DataProtector {
 public:
  explicit MachineKeyDataProtector(std::filesystem::path keyFile);

  Result<std::string> Protect(std::string_view plain) override;
  Result<std::string> Unprotect(std::string_view blob) override;

 private:
  Result<std::string> key();

  const std::filesystem::path keyFile_;
  std::mutex mu_;
  std::string key_;
};

}  // namespace qm::contracts
