/*
 * Gives files and folders one owner and access list, and checks them before reading or appending.
 * AtomicWriter::write protects the folder, fills a temporary file beside the target, protects it
 * and moves it into place. ReadProtectedFile opens folder and file, checks both handles, then
 * reads through that same file handle. AppendProtectedFile establishes the folder first and
 * re-protects the log through its open handle. Writing and checking share the SID from serviceSid,
 * so what protectPath grants is what validateProtectedDescriptor demands.
 */
#include "service/contracts/protected_files.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/crypto/crypto.hpp"
#include "service/platform/system_error.hpp"

namespace qm::contracts {

namespace fs = std::filesystem;
using platform::access::kFileAllAccess;
using platform::access::kGenericAll;

const Error& errProtectedPathNotTrusted() {
  static const Error e("protected path is not trusted");
  return e;
}

namespace {

Error notTrusted(std::string_view reason) {
  return wrapf(errProtectedPathNotTrusted(), "{}: {}", errProtectedPathNotTrusted().text(), reason);
}

// Full access for exactly the trustees validateProtectedDescriptor accepts; it rejects an extra
// trustee as well as an ungranted one, so the two lists must change together.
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

// The service's own SID gets a grant but does not count as an owner here, unlike in isTrustee.
bool trustedOwner(const platform::SecurityDescriptor& sd) {
  return sd.owner == platform::kLocalSystemSid || sd.owner == platform::kAdministratorsSid;
}

bool isTrustee(std::string_view sid) {
  return sid == platform::kLocalSystemSid || sid == platform::kAdministratorsSid ||
         sid == serviceSid();
}

// Any grant to someone other than the three trustees that lets them add or
// change entries (write data / add file, or generic all / write).
bool writableByOthers(const platform::SecurityDescriptor& sd) {
  constexpr std::uint32_t kWriteData = 0x2;
  constexpr std::uint32_t kGenericWrite = 0x40000000;
  for (const auto& ace : sd.dacl) {
    if (ace.kind != platform::AceKind::AccessAllowed || isTrustee(ace.sid)) continue;
    if (ace.mask & (kWriteData | kGenericWrite | kGenericAll)) return true;
  }
  return false;
}

}  // namespace

std::string ServiceSID(std::string_view serviceName) {
  // Upper-case each code point with the simple mapping, then UTF-16LE.
  icu::UnicodeString name = icu::UnicodeString::fromUTF8(
      icu::StringPiece(serviceName.data(), static_cast<int32_t>(serviceName.size())));
  icu::UnicodeString upper;
  for (int32_t i = 0; i < name.length();) {
    UChar32 c = name.char32At(i);
    upper.append(u_toupper(c));
    // A code point outside the basic plane takes two UTF-16 units; stepping by one would read its
    // second half as another character.
    i += U16_LENGTH(c);
  }
  std::string utf16;
  for (int32_t i = 0; i < upper.length(); ++i) {
    char16_t u = upper.charAt(i);
    // Low byte first: 'Q' (0x51) becomes the bytes 51 00. Another order would change the hash and
    // so the SID.
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  }
  std::string digest = qm::crypto::sha1(utf16);
  std::string out = "S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    // The 20-byte digest gives five 32-bit numbers, lowest byte first: the bytes 01 00 00 80
    // become 1 + 2147483648 = 2147483649.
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

Status validateProtectedDescriptor(const platform::SecurityDescriptor& sd) {
  if (sd.owner.empty() ||
      (sd.owner != platform::kLocalSystemSid && sd.owner != platform::kAdministratorsSid)) {
    return fail(notTrusted("owner is not trusted"));
  }
  // An unprotected DACL can take on entries inherited from the parent folder, so the list could
  // change without this object being touched.
  if (!sd.daclProtected) return fail(notTrusted("DACL is not protected"));
  // This case fails with a plain Windows error, not with the trust error that the neighbouring
  // checks wrap.
  if (!sd.daclPresent) return fail(platform::windowsError(platform::winerr::kObjectNotFound));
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
    // kFileAllAccess is several bits and is compared as a whole: a mask holding only some of them
    // is not full access.
    bool full = (ace.mask & kGenericAll) != 0 || (ace.mask & kFileAllAccess) == kFileAllAccess;
    // An inherit-only entry applies to children, not to this object, so it is tolerated but does
    // not satisfy the required grant. Repeated entries for one trustee are accepted as long as one
    // of them does.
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

Result<std::unique_ptr<platform::FileHandle>> openProtectedPath(platform::FileSecurity& fs,
                                                                const fs::path& path,
                                                                std::uint32_t desiredAccess) {
  auto h = fs.open(path, desiredAccess);
  if (!h) return h;
  // Checked on the open handle, so the answer concerns the object the caller goes on to use,
  // whatever the path names by then.
  if ((*h)->isReparsePoint()) return fail(notTrusted("is a reparse point"));
  return h;
}

Status protectPath(platform::FileSecurity& fs, const fs::path& path, bool isFolder) {
  using namespace platform::access;
  auto h =
      openProtectedPath(fs, path, kWriteOwner | kWriteDac | kReadControl | kFileReadAttributes);
  if (!h) return fail(h.error());
  auto current = (*h)->security();
  if (!current) return fail(current.error());
  // The owner is read and the new form set through one handle, so both concern the same object
  // even if the path changes.
  if (!trustedOwner(*current)) return fail(notTrusted("owner is not trusted"));
  auto grants = protectedGrants(serviceSid(), isFolder);
  auto first = (*h)->setSecurity(platform::kLocalSystemSid, grants);
  if (first) return {};
  auto code = platform::systemErrorCode(first.error());
  // These two codes mean that LocalSystem could not be assigned as owner, so Administrators is
  // tried; other failures are returned at once.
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

std::function<Status(const fs::path&)> protectDirectoryFunc = [](const fs::path& p) {
  return ProtectDirectory(p);
};

Status AtomicWriter::WriteFile(const fs::path& path, std::string_view bytes, std::uint32_t mode) {
  return write(path, bytes, mode, true);
}

Status AtomicWriter::CreateFile(const fs::path& path, std::string_view bytes, std::uint32_t mode) {
  return write(path, bytes, mode, false);
}

Status AtomicWriter::write(const fs::path& path, std::string_view bytes, std::uint32_t mode,
                           bool replace) {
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
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    auto rnd = crypto::randomBytes(8);
    if (!rnd) return fail(wrapf(rnd.error(), "create temp config: {}", rnd.error().text()));
    std::uint64_t n = 0;
    std::memcpy(&n, rnd->data(), sizeof n);
    // The temporary file sits in the target's folder so the final rename stays on one volume. For
    // state.json and n = 12345678901234 the name is state.json.5678901234.
    tmp = dir / fmt::format("{}.{}", path.filename().native(), n % 10000000000ULL);
    auto created = fs.createExclusive(tmp);
    if (created) {
      file = std::move(*created);
    } else {
      lastCreate = created.error();
      // Only a name that is already taken is worth another random one; other failures would
      // repeat, so they end the loop early.
      if (platform::systemErrorCode(lastCreate) != platform::winerr::kFileExists) break;
    }
  }
  if (!file) return fail(wrapf(lastCreate, "create temp config: {}", lastCreate.text()));

  // Cleanup for failures before the rename: close, then delete, reporting the step that failed and
  // dropping the results of the cleanup itself.
  auto abandon = [&](const char* what, const Error& err) -> Status {
    (void)file->close();
    (void)fs.remove(tmp);
    return fail(wrapf(err, "{}: {}", what, err.text()));
  };
  if (auto s = file->write(bytes); !s) return abandon("write temp config", s.error());
  // Contents must reach the disk before the rename; otherwise a power loss could leave the
  // target's name on an empty or partial file.
  if (auto s = file->sync(); !s) return abandon("sync temp config", s.error());
  if (auto s = file->setMode(mode); !s) return abandon("chmod temp config", s.error());
  // Done before the move, so the target name does not appear on a file that still lacks its owner
  // and access list.
  if (auto s = protectPath(fs, tmp, false); !s) return abandon("protect temp config", s.error());
  if (auto s = file->close(); !s) return abandon("close temp config", s.error());
  // The file is closed by now, so a failed move only needs the temporary file deleted. With
  // replace false, an existing target makes the move fail.
  if (auto s = replace ? fs.rename(tmp, path) : fs.renameNoReplace(tmp, path); !s) {
    (void)fs.remove(tmp);
    return fail(wrapf(s.error(), "rename temp config: {}", s.error().text()));
  }
  return {};
}

Result<std::string> ReadProtectedFile(platform::FileSecurity& fs, const fs::path& path) {
  using namespace platform::access;
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Both handles are opened before either is checked, and readAll uses the checked file handle, so
  // a path changed in between does not redirect the read. Open errors pass through unwrapped,
  // letting isNotFound recognise a missing file or folder.
  auto dirHandle = openProtectedPath(fs, dir, kReadControl | kFileReadAttributes);
  if (!dirHandle) return fail(dirHandle.error());
  auto fileHandle = openProtectedPath(fs, path, kGenericRead | kReadControl | kFileReadAttributes);
  if (!fileHandle) return fail(fileHandle.error());
  if (!(*fileHandle)->isRegularFile()) return fail(notTrusted("is not a regular file"));
  if (auto s = validateProtectedHandle(**dirHandle); !s) return fail(s.error());
  if (auto s = validateProtectedHandle(**fileHandle); !s) return fail(s.error());
  return (*fileHandle)->readAll();
}

Result<std::string> ReadProtectedFile(const fs::path& path) {
  return ReadProtectedFile(serviceFileSecurity(), path);
}

bool isNotFound(const Error& err) {
  return platform::isNotFound(err);
}

Status EstablishProtectedDirectory(platform::FileSecurity& fs, const fs::path& path) {
  using namespace platform::access;
  if (auto s = fs.createDirectories(path); !s) {
    // A link met while creating the folders surfaces as this system code; it becomes the trust
    // error, matching the refusal openProtectedPath gives.
    if (platform::systemErrorCode(s.error()) == platform::winerr::kCantResolveFilename) {
      return fail(notTrusted("is a reparse point"));
    }
    return s;
  }
  // The folder may have existed already, so its type, owner and write grants are checked before
  // protectPath replaces the access list; afterwards a foreign write grant would no longer show.
  auto h = openProtectedPath(fs, path, kReadControl | kFileReadAttributes);
  if (!h) return fail(h.error());
  if (!(*h)->isDirectory()) return fail(notTrusted("is not a folder"));
  auto sd = (*h)->security();
  if (!sd) return fail(sd.error());
  if (!trustedOwner(*sd)) return fail(notTrusted("owner is not trusted"));
  if (writableByOthers(*sd)) return fail(notTrusted("folder is writable by others"));
  return protectPath(fs, path, true);
}

Status EstablishProtectedDirectory(const fs::path& path) {
  return EstablishProtectedDirectory(serviceFileSecurity(), path);
}

Status AppendProtectedFile(const fs::path& path, std::string_view bytes,
                           std::optional<std::uint64_t> limit) {
  platform::FileSecurity& fs = serviceFileSecurity();
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto s = EstablishProtectedDirectory(fs, dir); !s) return s;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto h = fs.openForAppend(path);
    if (!h) return fail(h.error());
    auto& file = **h;
    if (!file.isRegularFile()) return fail(notTrusted("is not a regular file"));
    auto sd = file.security();
    if (!sd) return fail(sd.error());
    if (!trustedOwner(*sd)) return fail(notTrusted("owner is not trusted"));
    if (limit && attempt == 0) {
      auto size = file.size();
      if (!size) return fail(size.error());
      // The size is taken before this append and compared strictly: with a limit of 100, a file of
      // 100 bytes is still extended and one of 101 is deleted. The file can therefore end up past
      // the limit by the length of bytes.
      if (*size > *limit) {
        (void)file.close();
        // If the file is already gone, the goal is met, so not-found is no failure.
        if (auto s = fs.remove(path); !s && !platform::isNotFound(s.error())) return s;
        continue;
      }
    }
    // Same owner fallback as protectPath, but on the append handle, so the bytes go to the object
    // that was just checked and protected.
    if (auto s = file.setSecurity(platform::kLocalSystemSid, protectedGrants(serviceSid(), false));
        !s) {
      auto code = platform::systemErrorCode(s.error());
      if (code != platform::winerr::kInvalidOwner && code != platform::winerr::kPrivilegeNotHeld) {
        return s;
      }
      if (auto again =
              file.setSecurity(platform::kAdministratorsSid, protectedGrants(serviceSid(), false));
          !again) {
        return again;
      }
    }
    if (auto s = file.write(bytes); !s) return s;
    return file.close();
  }
  return fail(notTrusted("file keeps growing past its limit"));
}

}  // namespace qm::contracts
