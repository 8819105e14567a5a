// Protected storage the persisted state relies on: the machine-scope data
// protector that seals secrets at rest, the atomic writer of owner-only
// files and the trusted reader. The service host completes these (access
// lists, the service's own identity); the host implementations here give
// the same observable behaviour with POSIX owners and modes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace qm::tunnel {

// Seals bytes so that only this machine can open them again. Both
// operations refuse empty input.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  virtual Result<std::string> Unprotect(std::string_view blob) = 0;
};

// Machine scope with a 32-byte key file created once, owner-only, and
// AES-256-GCM. A blob is: version byte 1, 12-byte nonce, ciphertext, 16-byte
// tag (the version byte is authenticated too). The key file is created on
// first use; an existing one must be a regular owner-only file of 32 bytes
// owned by this process's user or by root.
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

// Writes whole files: the target is always either the old or the new file.
class AtomicWriter {
 public:
  virtual ~AtomicWriter() = default;
  // Creates the directory (owner-only), writes a temporary file named after
  // the target's base name, a dot and a random part, flushes it to disk, sets
  // the mode, protects it and moves it over the target. Failures:
  // "create config directory: %w", "protect config directory: %w",
  // "create temp config: %w", "write temp config: %w", "sync temp config: %w",
  // "chmod temp config: %w", "protect temp config: %w",
  // "close temp config: %w", "rename temp config: %w"; the temporary file is
  // removed on every failure.
  virtual Status WriteFile(const std::filesystem::path& path, std::string_view bytes,
                           std::uint32_t mode) = 0;
};

class PosixAtomicWriter final : public AtomicWriter {
 public:
  Status WriteFile(const std::filesystem::path& path, std::string_view bytes,
                   std::uint32_t mode) override;
};

// The trusted read: the file and its directory must be no links, owned by
// a trusted owner and closed to everyone else.
using ReadProtectedFileFunc = std::function<Result<std::string>(const std::filesystem::path&)>;

// Wrapped by every read that fails because the file or its directory is
// missing.
const Error& errNotExist();
// Wrapped by every refusal of an untrusted path ("%w: is a reparse point",
// "%w: owner is not trusted", "%w: access list is not protected", ...).
const Error& errProtectedPathNotTrusted();

// The host implementation: the directory and the file are opened without
// following a link; both must be owned by root or by this process's user
// and must grant nothing to group or others.
Result<std::string> readProtectedFile(const std::filesystem::path& path);

}  // namespace qm::tunnel
