/*
 * Seals secrets under a machine key kept in an owner-only file, replaces files atomically and
 * reads files back only after checking them and their folder. Protect and Unprotect both get the
 * key from key(), which creates the key file on first use and caches its bytes, then run gcm over
 * a blob of version, nonce, ciphertext and tag. Key loading and readProtectedFile share
 * checkProtected, which judges an open descriptor, not a path. WriteFile leaves its folder and
 * file without group or other permission bits, as that check requires.
 */
#include "service/tunnel/protected_storage.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/crypto/crypto.hpp"

namespace qm::tunnel {
namespace {

// First byte of a blob and also its authenticated data; a new value makes Unprotect refuse blobs
// sealed before.
constexpr unsigned char kBlobVersion = 1;
constexpr std::size_t kKeySize = 32;
// Unprotect cuts a blob by these two sizes, so changing either makes stored blobs unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

Error errnoError(std::string_view op, const std::filesystem::path& path, int err) {
  return errorf("{} {}: {}", op, path.string(), std::strerror(err));
}

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so a caller can close by hand and check the result without the destructor
  // closing the same number again, which may by then belong to another open file.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Root or the effective user of this process; a file of another account is refused even with mode
// 0600.
bool trustedOwner(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// write may take only part of the bytes: if 60 of 100 are taken, the next pass offers the
// remaining 40. After EINTR the same range is offered again.
Status writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// An empty file gives an empty string, not an error; a failed read drops what was gathered so far.
Result<std::string> readAll(int fd, const std::filesystem::path& path) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Error notTrusted(std::string_view why) {
  return wrap(errProtectedPathNotTrusted(),
              fmt::format("{}: {}", errProtectedPathNotTrusted().text(), why));
}

Error openError(std::string_view op, const std::filesystem::path& path, int err) {
  struct stat st {};
  // Opening a link with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR instead of ELOOP. Without
  // this lstat a folder that is a link would be reported as missing, not as untrusted.
  if (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
  if (err == ENOENT || err == ENOTDIR) {
    return wrap(errNotExist(), fmt::format("{} {}: {}", op, path.string(), errNotExist().text()));
  }
  if (err == ELOOP) return notTrusted("is a reparse point");
  return errnoError(op, path, err);
}

// fstat asks about the object already open, so the answer holds for the bytes read later even if
// the path is replaced in between.
Status checkProtected(int fd, bool wantDirectory) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errorf("stat: {}", std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) return fail(notTrusted("is a reparse point"));
  if (wantDirectory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return fail(notTrusted(wantDirectory ? "is not a directory" : "is not a regular file"));
  }
  if (!trustedOwner(st.st_uid)) return fail(notTrusted("owner is not trusted"));
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 and 0700 leave 0
  // and pass.
  if ((st.st_mode & 077) != 0) return fail(notTrusted("access list is not protected"));
  return {};
}

// Runs one AES-256-GCM pass; `encrypt` picks the direction. For decryption
// the tag is checked.
Result<std::string> gcm(bool encrypt, const std::string& key, std::string_view nonce,
                        std::string_view aad, std::string_view input, std::string* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return fail("data protector: cipher unavailable");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv);
  if (ok != 1) return fail("data protector: cipher init failed");
  // Each cipher call overwrites len with its own output count, so the sum is kept separately in
  // total.
  int len = 0;
  auto update = [&](unsigned char* out, std::string_view in) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const int n = static_cast<int>(in.size());
    return encrypt ? EVP_EncryptUpdate(ctx.get(), out, &len, p, n)
                   : EVP_DecryptUpdate(ctx.get(), out, &len, p, n);
  };
  // A null output buffer feeds the bytes in as authenticated data: covered by the tag, but not
  // encrypted. It must come before the input.
  if (update(nullptr, aad) != 1) return fail("data protector: cipher failed");
  std::string out(input.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (update(o, input) != 1) return fail("data protector: cipher failed");
  int total = len;
  // The expected tag has to be set before the final call, which does the comparison.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                      const_cast<char*>(tag->data())) != 1) {
    return fail("data protector: cipher failed");
  }
  ok = encrypt ? EVP_EncryptFinal_ex(ctx.get(), o + total, &len)
               : EVP_DecryptFinal_ex(ctx.get(), o + total, &len);
  if (ok != 1) {
    // When decrypting, the buffer already holds plaintext that failed authentication, so it is
    // wiped instead of returned.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(encrypt ? "data protector: cipher failed"
                        : "data protector: blob is damaged or sealed on another machine");
  }
  total += len;
  out.resize(static_cast<std::size_t>(total));
  if (encrypt) {
    tag->assign(kTagSize, '\0');
    // The tag can be read only after the final call has completed it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            tag->data()) != 1) {
      return fail("data protector: cipher failed");
    }
  }
  return out;
}

}  // namespace

// ---- Errors --------------------------------------------------------------------

const Error& errNotExist() {
  static const Error e("file does not exist");
  return e;
}

const Error& errProtectedPathNotTrusted() {
  static const Error e("protected path is not trusted");
  return e;
}

// ---- Machine-scope protector ---------------------------------------------------

MachineKeyDataProtector::MachineKeyDataProtector(std::filesystem::path keyFile)
    : keyFile_(std::move(keyFile)) {}

// Returns a copy, which the callers wipe after use while key_ stays cached. The mutex is held
// through creation and loading, so threads sharing this object load the file once. A failure
// caches nothing, and the next call tries again.
Result<std::string> MachineKeyDataProtector::key() {
  std::lock_guard<std::mutex> g(mu_);
  if (!key_.empty()) return key_;

  // Create the key once: write it to a temporary owner-only file and link it
  // into place, so a concurrent creator either wins whole or reads ours.
  int fd = ::open(keyFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file leads to a new key; any other open failure is reported, because a new key
  // could not open blobs sealed under the old one.
  if (fd < 0 && errno == ENOENT) {
    auto fresh = crypto::randomBytes(kKeySize);
    if (!fresh) return fail(fresh.error());
    std::string tmpl = keyFile_.string() + ".XXXXXX";
    Fd tmp(::mkstemp(tmpl.data()));
    if (tmp.get() < 0) return fail(errnoError("create machine key", keyFile_, errno));
    Status st = writeAll(tmp.get(), *fresh, tmpl);
    if (st && ::fchmod(tmp.get(), 0600) != 0) st = fail(errnoError("chmod", tmpl, errno));
    // Synced before the link, so the final name is not given to contents that a crash could still
    // lose.
    if (st && ::fsync(tmp.get()) != 0) st = fail(errnoError("sync", tmpl, errno));
    OPENSSL_cleanse(fresh->data(), fresh->size());
    // Unlike rename, link refuses to replace an existing name, so a key that may already have
    // sealed blobs survives. EEXIST counts as success: the other creator's key is used and ours is
    // dropped.
    if (st && ::link(tmpl.c_str(), keyFile_.c_str()) != 0 && errno != EEXIST) {
      st = fail(errnoError("create machine key", keyFile_, errno));
    }
    ::unlink(tmpl.c_str());
    if (!st) return fail(st.error());
    // Opened by name even after a successful creation, so all creators end up with the key that
    // won the link.
    fd = ::open(keyFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return fail(openError("open machine key", keyFile_, errno));
  Fd file(fd);
  if (auto st = checkProtected(file.get(), false); !st) return fail(st.error());
  auto bytes = readAll(file.get(), keyFile_);
  if (!bytes) return fail(bytes.error());
  // A key file of the wrong length, say 16 bytes, is an error and is left in place, not
  // regenerated.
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
  // Each blob needs a fresh nonce: repeating one under the same key breaks GCM's secrecy and
  // authentication. It is not secret and travels in the blob.
  auto nonce = crypto::randomBytes(kNonceSize);
  if (!nonce) return fail(nonce.error());
  const std::string header(1, static_cast<char>(kBlobVersion));
  std::string tag;
  auto sealed = gcm(true, *k, *nonce, header, plain, &tag);
  OPENSSL_cleanse(k->data(), k->size());
  if (!sealed) return fail(sealed.error());
  // Layout is version (1), nonce (12), ciphertext (as long as the plaintext), tag (16); 5 plain
  // bytes give a blob of 34.
  return header + *nonce + *sealed + tag;
}

Result<std::string> MachineKeyDataProtector::Unprotect(std::string_view blob) {
  if (blob.empty()) return fail("data protector: empty input");
  // Anything under 1 + 12 + 16 = 29 bytes is refused first, so the subtractions below cannot wrap
  // around.
  if (blob.size() < 1 + kNonceSize + kTagSize ||
      static_cast<unsigned char>(blob[0]) != kBlobVersion) {
    return fail("data protector: blob is damaged or sealed on another machine");
  }
  auto k = key();
  if (!k) return fail(k.error());
  std::string tag(blob.substr(blob.size() - kTagSize));
  // For a 34-byte blob the nonce is bytes 1 to 12, the ciphertext 34 - 1 - 12 - 16 = 5 bytes from
  // offset 13, and the tag the last 16.
  auto plain = gcm(false, *k, blob.substr(1, kNonceSize), blob.substr(0, 1),
                   blob.substr(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize), &tag);
  OPENSSL_cleanse(k->data(), k->size());
  return plain;
}

// ---- Atomic writer -------------------------------------------------------------

Status PosixAtomicWriter::WriteFile(const std::filesystem::path& path, std::string_view bytes,
                                    std::uint32_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(errorf("create config directory: mkdir {}: {}", dir.string(), ec.message()));
  // Also narrows a folder that already existed; readProtectedFile refuses one that group or others
  // can access.
  if (::chmod(dir.c_str(), 0700) != 0) {
    Error cause = errnoError("chmod", dir, errno);
    return fail(wrap(cause, "protect config directory: " + cause.text()));
  }

  // The temporary file sits in the target's folder because rename is atomic only within one file
  // system.
  std::string tmpl = (dir / (path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkstemp(tmpl.data()));
  if (fd.get() < 0) {
    Error cause = errnoError("open", tmpl, errno);
    return fail(wrap(cause, "create temp config: " + cause.text()));
  }
  // The cause is built before this runs, so close and unlink cannot overwrite the errno it
  // describes.
  auto failWith = [&](std::string_view step, Error cause) -> Status {
    ::close(fd.release());
    ::unlink(tmpl.c_str());
    return fail(wrap(cause, fmt::format("{}: {}", step, cause.text())));
  };
  if (auto st = writeAll(fd.get(), bytes, tmpl); !st)
    return failWith("write temp config", st.error());
  // Contents reach the disk before the rename; otherwise a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd.get()) != 0) return failWith("sync temp config", errnoError("sync", tmpl, errno));
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return failWith("chmod temp config", errnoError("chmod", tmpl, errno));
  }
  // Owner-only whatever mode was asked for: the file's protection.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & 0700)) != 0) {
    return failWith("protect temp config", errnoError("chmod", tmpl, errno));
  }
  // Checked because some file systems report a failed write only at close.
  if (::close(fd.release()) != 0) {
    Error cause = errnoError("close", tmpl, errno);
    ::unlink(tmpl.c_str());
    return fail(wrap(cause, "close temp config: " + cause.text()));
  }
  // Replaces the target in one step: readers see the old file or the new one, and a failure leaves
  // the old one untouched.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    Error cause = errorf("rename {} {}: {}", tmpl, path.string(), std::strerror(errno));
    ::unlink(tmpl.c_str());
    return fail(wrap(cause, "rename temp config: " + cause.text()));
  }
  // Make the rename itself durable.
  if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.get() >= 0) ::fsync(d.get());
  return {};
}

// ---- Trusted read --------------------------------------------------------------

Result<std::string> readProtectedFile(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.get() < 0) return fail(openError("open", dir, errno));
  if (auto st = checkProtected(d.get(), true); !st) return fail(st.error());
  // Opened relative to the checked folder descriptor, so swapping the folder's path after the
  // check has no effect. O_NONBLOCK keeps a FIFO under this name from blocking the open;
  // checkProtected then rejects it.
  Fd f(::openat(d.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.get() < 0) return fail(openError("open", path, errno));
  if (auto st = checkProtected(f.get(), false); !st) return fail(st.error());
  return readAll(f.get(), path);
}

}  // namespace qm::tunnel
