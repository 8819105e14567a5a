/*
 * Exercises how the service protects its files: deriving its own SID, judging a security
 * descriptor, writing atomically and refusing to read anything with the wrong access. The
 * descriptor tests work on structures in memory, starting from one acceptable baseline that each
 * case alters. The writer and reader tests touch real files under a ServiceEnv root, where POSIX
 * modes stand in for DACLs: chmod changes the access, and the resulting error text speaks of
 * trustees and grants. Failures that a real disk won't produce on request come from a scripted
 * FileSecurity, passed to AtomicWriter, that forwards to the real one.
 */
#include "service/host/protected_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "service/host/tests/test_env.hpp"
#include "service/platform/system_error.hpp"

namespace qm::host {
namespace {

using platform::Ace;
using platform::AceKind;
using platform::SecurityDescriptor;
namespace access = platform::access;
using testing::readFile;
using testing::ServiceEnv;

TEST(ServiceSID, DerivesTheWindowsPerServiceSidCaseInsensitively) {
  // The well-known SID of the TrustedInstaller service.
  const std::string trustedInstaller =
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  EXPECT_EQ(ServiceSID("TrustedInstaller"), trustedInstaller);
  EXPECT_EQ(ServiceSID("trustedinstaller"), trustedInstaller);
  EXPECT_EQ(ServiceSID("QuellmarkTunnelService"), ServiceSID("QUELLMARKTUNNELSERVICE"));
  EXPECT_TRUE(ServiceSID(kServiceName).starts_with("S-1-5-80-"));
}

// Baseline that validation accepts: SYSTEM as owner and a protected DACL with one full grant each.
// The order matters because the cases index into it: 0 is SYSTEM, 1 is Administrators, 2 is the
// service SID.
SecurityDescriptor protectedFile() {
  SecurityDescriptor sd;
  sd.owner = "S-1-5-18";
  sd.daclPresent = true;
  sd.daclProtected = true;
  for (const auto& sid :
       {std::string("S-1-5-18"), std::string("S-1-5-32-544"), ServiceSID(kServiceName)}) {
    sd.dacl.push_back(Ace{AceKind::AccessAllowed, sid, access::kGenericAll});
  }
  return sd;
}

TEST(ValidateProtectedDescriptor, AcceptsOnlyTheProtectedForm) {
  struct Case {
    const char* what;
    std::function<void(SecurityDescriptor&)> change;
    std::string reason;  // empty: trusted
  };
  const Case cases[] = {
      {"the protected form", [](SecurityDescriptor&) {}, ""},
      {"owned by Administrators", [](SecurityDescriptor& sd) { sd.owner = "S-1-5-32-544"; }, ""},
      {"full file access mask instead of generic all",
       [](SecurityDescriptor& sd) { sd.dacl[2].mask = access::kFileAllAccess; }, ""},
      {"an extra inherit-only grant beside a real one",
       [](SecurityDescriptor& sd) {
         // SYSTEM already has a direct grant at index 0, so this entry adds no new trustee and
         // replaces nothing required.
         sd.dacl.push_back(
             Ace{AceKind::AccessAllowed, "S-1-5-18", access::kGenericAll, true, true, true});
       },
       ""},
      {"owned by a user", [](SecurityDescriptor& sd) { sd.owner = "S-1-5-21-1-2-3-1001"; },
       "owner is not trusted"},
      {"no owner", [](SecurityDescriptor& sd) { sd.owner.clear(); }, "owner is not trusted"},
      {"inherits from its parent", [](SecurityDescriptor& sd) { sd.daclProtected = false; },
       "DACL is not protected"},
      {"null DACL", [](SecurityDescriptor& sd) { sd.daclNull = true; }, "DACL is absent"},
      {"a deny entry",
       [](SecurityDescriptor& sd) {
         // The three required grants stay in place and the SID is an accepted one, so only the
         // entry's kind can cause the refusal.
         sd.dacl.insert(sd.dacl.begin(), Ace{AceKind::AccessDenied, "S-1-5-18", 1});
       },
       "DACL has an unexpected ACE"},
      {"an extra entry for Users",
       [](SecurityDescriptor& sd) {
         sd.dacl.push_back(Ace{AceKind::AccessAllowed, "S-1-5-32-545", access::kFileGenericRead});
       },
       "DACL has an unexpected trustee"},
      {"the service SID only inherit-only",
       [](SecurityDescriptor& sd) { sd.dacl[2].inheritOnly = true; },
       "DACL lacks a required grant"},
      {"the service SID only reading",
       [](SecurityDescriptor& sd) { sd.dacl[2].mask = access::kFileGenericRead; },
       "DACL lacks a required grant"},
      {"Administrators missing", [](SecurityDescriptor& sd) { sd.dacl.erase(sd.dacl.begin() + 1); },
       "DACL lacks a required grant"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's change can't leak into the next.
    SecurityDescriptor sd = protectedFile();
    c.change(sd);
    auto r = validateProtectedDescriptor(sd);
    if (c.reason.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() isn't called
      // on a successful result.
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), "protected path is not trusted: " + c.reason) << c.what;
    EXPECT_TRUE(is(r.error(), errProtectedPathNotTrusted())) << c.what;
  }

  // A missing DACL is a different failure from the null DACL in the table: it surfaces as a system
  // error code, not as an untrusted path.
  SecurityDescriptor noDacl = protectedFile();
  noDacl.daclPresent = false;
  auto r = validateProtectedDescriptor(noDacl);
  ASSERT_FALSE(r);
  EXPECT_EQ(platform::systemErrorCode(r.error()), platform::winerr::kObjectNotFound);
}

// Uses lstat so that a symlink reports its own mode, and masks off the file type bits. It returns
// a value, which rules out ASSERT_EQ here; if lstat fails, the zeroed struct yields 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AtomicWriter, CreatesProtectsAndReplacesWholly) {
  ServiceEnv env;
  auto dir = env.root() / "fresh" / "nested";
  auto file = dir / "state.db";
  // Neither "fresh" nor "nested" exists yet, so the write has to create the whole folder chain.
  ASSERT_TRUE(AtomicWriter().WriteFile(file, "first", 0600));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  ASSERT_TRUE(AtomicWriter().WriteFile(file, "second", 0600));
  EXPECT_EQ(*ReadProtectedFile(file), "second");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  // A folder whose access was widened is refused for reading and repaired by the next write.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  // The file itself is still 0600, so this refusal comes from checking the parent folder; group
  // access from 0750 shows up as an extra trustee.
  auto widened = ReadProtectedFile(file);
  ASSERT_FALSE(widened);
  EXPECT_EQ(widened.error().text(),
            "protected path is not trusted: DACL has an unexpected trustee");
  ASSERT_TRUE(AtomicWriter().WriteFile(file, "third", 0600));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(*ReadProtectedFile(file), "third");
}

TEST(ReadProtectedFile, RefusesLinksWideModesAndReportsMissingFiles) {
  ServiceEnv env;
  auto dir = env.root() / "state";
  ASSERT_TRUE(AtomicWriter().WriteFile(dir / "real", "secret", 0600));
  // The link's target is readable by itself, so the refusal below is about the link.
  std::filesystem::create_symlink(dir / "real", dir / "link");

  auto link = ReadProtectedFile(dir / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "protected path is not trusted: is a reparse point");

  ASSERT_EQ(::chmod((dir / "real").c_str(), 0644), 0);
  auto wide = ReadProtectedFile(dir / "real");
  ASSERT_FALSE(wide);
  EXPECT_TRUE(is(wide.error(), errProtectedPathNotTrusted()));

  // Access that is too narrow is refused as well: without the write bit, the owner no longer has
  // the full grant.
  ASSERT_EQ(::chmod((dir / "real").c_str(), 0400), 0);
  auto readOnly = ReadProtectedFile(dir / "real");
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(readOnly.error().text(), "protected path is not trusted: DACL lacks a required grant");

  // Absence must stay distinguishable from distrust, so that a caller can treat a file not yet
  // written differently from one with the wrong access.
  auto missing = ReadProtectedFile(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error()));
  EXPECT_FALSE(is(missing.error(), errProtectedPathNotTrusted()));

  ASSERT_TRUE(ProtectDirectory(env.root()));
  EXPECT_EQ(modeOf(env.root()), 0700u);
  // Unlike WriteFile, ProtectDirectory doesn't create a missing folder.
  EXPECT_FALSE(ProtectDirectory(env.root() / "absent"));
}

// Wraps the host file security to refuse owners or fail steps on demand.
class ScriptedFileSecurity final : public platform::FileSecurity {
 public:
  platform::FileSecurity& inner = serviceFileSecurity();
  std::vector<std::string> refusedOwners;
  bool failSync = false;
  // Owners that passed the refusal check, in call order across all handles; refused attempts
  // aren't recorded.
  std::vector<std::string> ownersSet;

  // Owns the real handle but only refers to the script, so the ScriptedFileSecurity must outlive
  // the handles it gives out.
  class Handle final : public platform::FileHandle {
   public:
    Handle(ScriptedFileSecurity& o, std::unique_ptr<platform::FileHandle> h)
        : o_(o), h_(std::move(h)) {}
    bool isDirectory() const override { return h_->isDirectory(); }
    bool isReparsePoint() const override { return h_->isReparsePoint(); }
    Result<SecurityDescriptor> security() const override { return h_->security(); }
    Status setSecurity(std::string_view owner, const std::vector<Ace>& dacl) override {
      for (const auto& r : o_.refusedOwners) {
        if (r == owner) return fail(platform::windowsError(platform::winerr::kPrivilegeNotHeld));
      }
      o_.ownersSet.emplace_back(owner);
      return h_->setSecurity(owner, dacl);
    }
    Result<std::string> readAll() override { return h_->readAll(); }
    Status write(std::string_view b) override { return h_->write(b); }
    Status sync() override {
      // Fails after earlier writes have reached the real file, which leaves a filled temporary
      // file to clean up.
      if (o_.failSync) return fail("disk on fire");
      return h_->sync();
    }
    Status setMode(std::uint32_t m) override { return h_->setMode(m); }
    Status close() override { return h_->close(); }

   private:
    ScriptedFileSecurity& o_;
    std::unique_ptr<platform::FileHandle> h_;
  };

  // Passes a failed open or create through unchanged; otherwise the real handle moves into a
  // Handle tied to this script.
  Result<std::unique_ptr<platform::FileHandle>> wrap(
      Result<std::unique_ptr<platform::FileHandle>> h) {
    if (!h) return h;
    return std::unique_ptr<platform::FileHandle>(new Handle(*this, std::move(*h)));
  }
  Result<std::unique_ptr<platform::FileHandle>> open(const std::filesystem::path& p,
                                                     std::uint32_t a) override {
    return wrap(inner.open(p, a));
  }
  Result<std::unique_ptr<platform::FileHandle>> createExclusive(
      const std::filesystem::path& p) override {
    return wrap(inner.createExclusive(p));
  }
  Status createDirectories(const std::filesystem::path& p) override {
    return inner.createDirectories(p);
  }
  Status rename(const std::filesystem::path& f, const std::filesystem::path& t) override {
    return inner.rename(f, t);
  }
  Status remove(const std::filesystem::path& p) override { return inner.remove(p); }
};

TEST(AtomicWriter, FallsBackToAdministratorsOwnerAndCleansUpFailedWrites) {
  ServiceEnv env;
  auto file = env.root() / "d" / "key";

  ScriptedFileSecurity refusing;
  refusing.refusedOwners = {"S-1-5-18"};
  ASSERT_TRUE(AtomicWriter(refusing).WriteFile(file, "v1", 0600));
  // Two entries because the folder and the file each fall back from SYSTEM to Administrators.
  EXPECT_EQ(refusing.ownersSet, (std::vector<std::string>{"S-1-5-32-544", "S-1-5-32-544"}));
  EXPECT_EQ(readFile(file), "v1");

  ScriptedFileSecurity both;
  both.refusedOwners = {"S-1-5-18", "S-1-5-32-544"};
  // With both owners refused, the write stops at the folder step, and the error carries both
  // attempts.
  auto r = AtomicWriter(both).WriteFile(file, "v2", 0600);
  ASSERT_FALSE(r);
  const std::string privilege = "A required privilege is not held by the client.";
  EXPECT_EQ(r.error().text(), "protect config directory: set SYSTEM owner: " + privilege +
                                  "; set Administrators owner: " + privilege);

  ScriptedFileSecurity syncing;
  syncing.failSync = true;
  auto s = AtomicWriter(syncing).WriteFile(file, "v3", 0600);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "sync temp config: disk on fire");
  // Still "v1", since the "v2" write failed too; a sync failure must stop the write before the
  // target is replaced.
  EXPECT_EQ(readFile(file), "v1") << "the target is untouched";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u) << "the temporary file is deleted";
}

}  // namespace
}  // namespace qm::host
