/*
 * Writes and reads files whose owner and access list are limited to a fixed set of accounts.
 * Writing sets that protection on the folder, fills a temporary file beside the target, protects
 * it and renames it into place. Reading opens the folder and the file, checks the descriptor of
 * both handles, and only then returns the content. The grants set on the way in and the rules
 * checked on the way out must stay in step. The service's SID and its default file-security
 * backend are created on first use and kept for the life of the process.
 */
#include "service/host/protected_files.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/crypto/crypto.hpp"
#include "service/platform/system_error.hpp"

namespace qm::host {

namespace fs = std::filesystem;
using platform::access::kFileAllAccess;
using platform::access::kGenericAll;

// One shared value, so that refusals built from it wrap the same error and callers have a single
// thing to match on.
const Error& errProtectedPathNotTrusted() {
  static const Error e("protected path is not trusted");
  return e;
}

namespace {

// Keeps the shared error as the cause and puts the reason in the text, as in "protected path is
// not trusted: is a reparse point".
Error notTrusted(std::string_view reason) {
  return wrapf(errProtectedPathNotTrusted(), "{}: {}", errProtectedPathNotTrusted().text(), reason);
}

// These three trustees must match the list in validateProtectedDescriptor: one added only here
// would be refused there as unexpected, one removed only here as a missing grant. The last two
// flags are set for folders alone.
std::vector<platform::Ace> protectedGrants(std::string_view serviceSid, bool isFolder) {
  std::vector<platform::Ace> out;
  for (std::string_view sid :
       {platform::kLocalSystemSid, platform::kAdministratorsSid, serviceSid}) {
    out.push_back(platform::Ace{platform::AceKind::AccessAllowed, std::string(sid), kGenericAll,
                                isFolder, isFolder});
  }
  return out;
}

const std::string& serviceSid() {
  static const std::string sid = ServiceSID(kServiceName);
  return sid;
}

}  // namespace

// Derives the SID from the name alone, with no account lookup: the SHA-1 of the upper-cased
// UTF-16LE name is cut into five 32-bit numbers appended to S-1-5-80. Names that differ only in
// case give the same SID.
std::string ServiceSID(std::string_view serviceName) {
  // Upper-case each code point with the simple mapping, then UTF-16LE.
  icu::UnicodeString name = icu::UnicodeString::fromUTF8(
      icu::StringPiece(serviceName.data(), static_cast<int32_t>(serviceName.size())));
  icu::UnicodeString upper;
  for (int32_t i = 0; i < name.length();) {
    UChar32 c = name.char32At(i);
    upper.append(u_toupper(c));
    // Steps by one or two UTF-16 units, so a surrogate pair is mapped as one code point.
    i += U16_LENGTH(c);
  }
  std::string utf16;
  for (int32_t i = 0; i < upper.length(); ++i) {
    char16_t u = upper.charAt(i);
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  }
  std::string digest = qm::crypto::sha1(utf16);
  std::string out = "S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    // The 20 digest bytes are read as little-endian words: 01 02 00 00 becomes 513 and adds
    // "-513". The unsigned casts keep a high top byte from shifting into a sign bit.
    const auto* b = reinterpret_cast<const unsigned char*>(digest.data()) + 4 * i;
    std::uint32_t v = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                      static_cast<std::uint32_t>(b[2]) << 16 |
                      static_cast<std::uint32_t>(b[3]) << 24;
    out += fmt::format("-{}", v);
  }
  return out;
}

platform::FileSecurity& serviceFileSecurity() {
  static const std::unique_ptr<platform::FileSecurity> fs =
      platform::makeHostFileSecurity({std::string(platform::kLocalSystemSid),
                                      std::string(platform::kAdministratorsSid), serviceSid()});
  return *fs;
}

// Accepts a descriptor only if its owner is SYSTEM or Administrators, its DACL is protected from
// inheritance, and its entries name just the three trustees, each with full access. The service's
// own SID may hold a grant but not be the owner.
Status validateProtectedDescriptor(const platform::SecurityDescriptor& sd) {
  if (sd.owner.empty() ||
      (sd.owner != platform::kLocalSystemSid && sd.owner != platform::kAdministratorsSid)) {
    return fail(notTrusted("owner is not trusted"));
  }
  if (!sd.daclProtected) return fail(notTrusted("DACL is not protected"));
  if (!sd.daclPresent) return fail(platform::windowsError(platform::winerr::kObjectNotFound));
  // A null DACL grants everyone full access on Windows, unlike an empty one, which falls through
  // to the missing-grant check below.
  if (sd.daclNull) return fail(notTrusted("DACL is absent"));

  const std::string_view trustees[3] = {platform::kLocalSystemSid, platform::kAdministratorsSid,
                                        serviceSid()};
  bool granted[3] = {false, false, false};
  for (const auto& ace : sd.dacl) {
    if (ace.kind != platform::AceKind::AccessAllowed) {
      return fail(notTrusted("DACL has an unexpected ACE"));
    }
    int which = -1;
    for (int i = 0; i < 3; ++i) {
      if (ace.sid == trustees[i]) which = i;
    }
    if (which < 0) return fail(notTrusted("DACL has an unexpected trustee"));
    // Full access may read back as the generic bit or as the file-specific rights, so either form
    // counts. The second test needs every bit of the mask; a partial overlap is not enough.
    bool full = (ace.mask & kGenericAll) != 0 || (ace.mask & kFileAllAccess) == kFileAllAccess;
    // An inherit-only entry does not apply to the object itself, so it passes the trustee check
    // but satisfies no grant. Entries for SYSTEM and Administrators alone leave {true, true,
    // false}, which is refused.
    if (!ace.inheritOnly && full) granted[which] = true;
  }
  for (bool g : granted) {
    if (!g) return fail(notTrusted("DACL lacks a required grant"));
  }
  return {};
}

Status validateProtectedHandle(const platform::FileHandle& handle) {
  auto sd = handle.security();
  if (!sd) return fail(sd.error());
  return validateProtectedDescriptor(*sd);
}

// Refuses links but does not check owner or DACL; callers that need this pass the handle to
// validateProtectedHandle.
Result<std::unique_ptr<platform::FileHandle>> openProtectedPath(platform::FileSecurity& fs,
                                                                const fs::path& path,
                                                                std::uint32_t desiredAccess) {
  auto h = fs.open(path, desiredAccess);
  if (!h) return h;
  if ((*h)->isReparsePoint()) return fail(notTrusted("is a reparse point"));
  return h;
}

// Sets owner and grants together through one handle. SYSTEM is tried first as owner;
// Administrators, which validation also accepts, is the fallback only when this process may not
// assign SYSTEM. Other failures return at once, and if both attempts fail the error carries both
// causes.
Status protectPath(platform::FileSecurity& fs, const fs::path& path, bool isFolder) {
  using namespace platform::access;
  auto h =
      openProtectedPath(fs, path, kWriteOwner | kWriteDac | kReadControl | kFileReadAttributes);
  if (!h) return fail(h.error());
  auto grants = protectedGrants(serviceSid(), isFolder);
  auto first = (*h)->setSecurity(platform::kLocalSystemSid, grants);
  if (first) return {};
  auto code = platform::systemErrorCode(first.error());
  if (code != platform::winerr::kInvalidOwner && code != platform::winerr::kPrivilegeNotHeld) {
    return first;
  }
  auto second = (*h)->setSecurity(platform::kAdministratorsSid, grants);
  if (second) return {};
  return fail(Error(fmt::format("set SYSTEM owner: {}; set Administrators owner: {}",
                                first.error().text(), second.error().text()))
                  .withCauses({first.error(), second.error()}));
}

Status ProtectDirectory(platform::FileSecurity& fs, const fs::path& path) {
  return protectPath(fs, path, true);
}

Status ProtectDirectory(const fs::path& path) {
  return ProtectDirectory(serviceFileSecurity(), path);
}

// Replaceable hook through which the runtime's folder set-up goes. WriteFile calls protectPath
// directly, so replacing this does not affect it.
std::function<Status(const fs::path&)> protectDirectoryFunc = [](const fs::path& p) {
  return ProtectDirectory(p);
};

// The target name is touched only by the final rename, so a failure before it leaves an existing
// file as it was. The folder is created if missing and protected again on each write.
Status AtomicWriter::WriteFile(const fs::path& path, std::string_view bytes,
                               std::uint32_t mode) const {
  // This variable hides the namespace alias for plain uses, yet fs::path still compiles because
  // lookup before :: ignores variables.
  platform::FileSecurity& fs = fs_ ? *fs_ : serviceFileSecurity();
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto s = fs.createDirectories(dir); !s) {
    return fail(wrapf(s.error(), "create config directory: {}", s.error().text()));
  }
  if (auto s = protectPath(fs, dir, true); !s) {
    return fail(wrapf(s.error(), "protect config directory: {}", s.error().text()));
  }

  std::unique_ptr<platform::FileHandle> file;
  fs::path tmp;
  Error lastCreate;
  // Only a name collision is worth another try, up to 16 in all; other errors end the loop and are
  // reported through lastCreate.
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    auto rnd = crypto::randomBytes(8);
    if (!rnd) return fail(wrapf(rnd.error(), "create temp config: {}", rnd.error().text()));
    std::uint64_t n = 0;
    std::memcpy(&n, rnd->data(), sizeof n);
    // The suffix is at most ten digits: n = 12345678901234 gives "name.5678901234". Staying in the
    // target's folder keeps the rename within one directory.
    tmp = dir / fmt::format("{}.{}", path.filename().native(), n % 10000000000ULL);
    auto created = fs.createExclusive(tmp);
    if (created) {
      file = std::move(*created);
    } else {
      lastCreate = created.error();
      if (platform::systemErrorCode(lastCreate) != platform::winerr::kFileExists) break;
    }
  }
  if (!file) return fail(wrapf(lastCreate, "create temp config: {}", lastCreate.text()));

  // Closes before removing, since Windows may refuse to delete a file that is still open.
  auto abandon = [&](const char* what, const Error& err) -> Status {
    (void)file->close();
    (void)fs.remove(tmp);
    return fail(wrapf(err, "{}: {}", what, err.text()));
  };
  if (auto s = file->write(bytes); !s) return abandon("write temp config", s.error());
  if (auto s = file->sync(); !s) return abandon("sync temp config", s.error());
  if (auto s = file->setMode(mode); !s) return abandon("chmod temp config", s.error());
  // Protection, sync and close all come before the rename, so the final name never refers to a
  // file still lacking its grants or its flushed content.
  if (auto s = protectPath(fs, tmp, false); !s) return abandon("protect temp config", s.error());
  if (auto s = file->close(); !s) return abandon("close temp config", s.error());
  if (auto s = fs.rename(tmp, path); !s) {
    (void)fs.remove(tmp);
    return fail(wrapf(s.error(), "rename temp config: {}", s.error().text()));
  }
  return {};
}

// Both handles are opened before either is validated, and the content is read from the validated
// file handle rather than by opening the path again. Swapping the path after the check therefore
// does not change what is read.
Result<std::string> ReadProtectedFile(platform::FileSecurity& fs, const fs::path& path) {
  using namespace platform::access;
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto dirHandle = openProtectedPath(fs, dir, kReadControl | kFileReadAttributes);
  if (!dirHandle) return fail(dirHandle.error());
  auto fileHandle = openProtectedPath(fs, path, kGenericRead | kReadControl | kFileReadAttributes);
  if (!fileHandle) return fail(fileHandle.error());
  if (auto s = validateProtectedHandle(**dirHandle); !s) return fail(s.error());
  if (auto s = validateProtectedHandle(**fileHandle); !s) return fail(s.error());
  return (*fileHandle)->readAll();
}

Result<std::string> ReadProtectedFile(const fs::path& path) {
  return ReadProtectedFile(serviceFileSecurity(), path);
}

}  // namespace qm::host
