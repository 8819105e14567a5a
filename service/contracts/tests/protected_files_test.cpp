/*
 * Checks the protected-file functions on two levels: descriptor rules are tried on values built in
 * memory, while reading, writing, appending and folder set-up work on real files in a temporary
 * folder. There the host reports Unix owners and mode bits in terms of owner and DACL, so a test
 * provokes a refusal with chown or chmod and then compares the DACL wording. ScriptedFileSecurity
 * sits between AtomicWriter and the host's file security to make chosen steps fail. Many checks
 * compare the full error text, so rewording an error in the validators breaks them.
 */
#include "service/contracts/protected_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/contracts/tests/test_files.hpp"

#include "service/platform/system_error.hpp"

namespace qm::contracts {
namespace {

using platform::Ace;
using platform::AceKind;
using platform::SecurityDescriptor;
namespace access = platform::access;
using testing::readFile;
using testing::TempDir;

// Windows builds a service SID from a SHA-1 hash of the upper-cased service name, written as five
// 32-bit numbers after S-1-5-80. The known value pins the whole calculation; comparing two
// spellings with each other shows only that case is folded.
TEST(ServiceSID, DerivesTheWindowsPerServiceSidCaseInsensitively) {
  // The well-known SID of the TrustedInstaller service.
  const std::string trustedInstaller =
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  EXPECT_EQ(ServiceSID("TrustedInstaller"), trustedInstaller);
  EXPECT_EQ(ServiceSID("trustedinstaller"), trustedInstaller);
  EXPECT_EQ(ServiceSID("QuellmarkTunnelService"), ServiceSID("QUELLMARKTUNNELSERVICE"));
  EXPECT_TRUE(ServiceSID(kServiceName).starts_with("S-1-5-80-"));
}

// Builds the baseline that the validator accepts: SYSTEM as owner, and a protected DACL with one
// full grant each for SYSTEM, Administrators and the service. Tests copy it and spoil one
// property.
SecurityDescriptor protectedFile() {
  SecurityDescriptor sd;
  sd.owner = "S-1-5-18";
  sd.daclPresent = true;
  sd.daclProtected = true;
  // The order matters to the cases below, which address entries by position: dacl[1] is
  // Administrators and dacl[2] is the service SID.
  for (const auto& sid :
       {std::string("S-1-5-18"), std::string("S-1-5-32-544"), ServiceSID(kServiceName)}) {
    sd.dacl.push_back(Ace{AceKind::AccessAllowed, sid, access::kGenericAll});
  }
  return sd;
}

// Each case applies one change to a fresh baseline, so the outcome can be put down to that change
// alone.
TEST(ValidateProtectedDescriptor, AcceptsOnlyTheProtectedForm) {
  struct Case {
    const char* what;
    // Edits the baseline in place before it is validated.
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
         // An inherit-only entry applies to children and not to the object itself. Here the real
         // SYSTEM grant stays in place, so the extra entry is ignored; further down, turning the
         // service's only grant into such an entry leaves the grant missing.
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
         // The three full grants are still there and the mask is just 1: the kind of the entry is
         // enough for a refusal, whatever it denies.
         sd.dacl.insert(sd.dacl.begin(), Ace{AceKind::AccessDenied, "S-1-5-18", 1});
       },
       "DACL has an unexpected ACE"},
      {"an extra entry for Users",
       [](SecurityDescriptor& sd) {
         // Read access for one more trustee already breaks the form, even though no required grant
         // is missing.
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
    // A new copy for each case keeps one case's change from reaching the next.
    SecurityDescriptor sd = protectedFile();
    c.change(sd);
    auto r = validateProtectedDescriptor(sd);
    if (c.reason.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    // The text is a fixed prefix plus the reason. The sentinel check after it covers callers that
    // test for the kind of error instead of its wording.
    EXPECT_EQ(r.error().text(), "protected path is not trusted: " + c.reason) << c.what;
    EXPECT_TRUE(is(r.error(), errProtectedPathNotTrusted())) << c.what;
  }

  // An absent DACL is reported differently from a null one: the null DACL in the table gives a
  // refusal with a reason, while this one carries the system code for an object that was not
  // found.
  SecurityDescriptor noDacl = protectedFile();
  noDacl.daclPresent = false;
  auto r = validateProtectedDescriptor(noDacl);
  ASSERT_FALSE(r);
  EXPECT_EQ(platform::systemErrorCode(r.error()), platform::winerr::kObjectNotFound);
}

using testing::modeOf;
using testing::writeFile;

// The foreign owner to which the tests below hand files, folders and links.
constexpr uid_t kOtherUser = 65534;

// Follows one file through creation, replacement and the repair of its folder.
TEST(AtomicWriter, CreatesProtectsAndReplacesWholly) {
  TempDir env;
  // Neither folder exists yet, so the first write has to create both levels as well as the file.
  auto dir = env.root() / "fresh" / "nested";
  auto file = dir / "state.db";
  ASSERT_TRUE(AtomicWriter().WriteFile(file, "first", 0600));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  ASSERT_TRUE(AtomicWriter().WriteFile(file, "second", 0600));
  EXPECT_EQ(*ReadProtectedFile(file), "second");
  std::size_t entries = 0;
  // Counts the directory entries: state.db alone gives 1, and a leftover temporary file would give
  // 2.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  // A folder whose access was widened is refused for reading and repaired by the next write.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  // The file itself still has mode 0600, so this refusal shows that reading also checks the
  // folder. Mode 0750 gives the group access, which is reported as an additional trustee.
  auto widened = ReadProtectedFile(file);
  ASSERT_FALSE(widened);
  EXPECT_EQ(widened.error().text(),
            "protected path is not trusted: DACL has an unexpected trustee");
  // Writing sets the folder's protection again before it stores the file, which is why it succeeds
  // where reading was refused and brings the mode from 0750 back to 0700.
  ASSERT_TRUE(AtomicWriter().WriteFile(file, "third", 0600));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(*ReadProtectedFile(file), "third");
}

// Reading asks for the exact protected form: modes that are too wide and too narrow are both
// refused, and a missing file is kept apart from a refused one.
TEST(ReadProtectedFile, RefusesLinksWideModesAndReportsMissingFiles) {
  TempDir env;
  auto dir = env.root() / "state";
  ASSERT_TRUE(AtomicWriter().WriteFile(dir / "real", "secret", 0600));
  // The link points to a file that would pass the checks by itself, so only the link can be the
  // cause of the refusal.
  std::filesystem::create_symlink(dir / "real", dir / "link");

  auto link = ReadProtectedFile(dir / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "protected path is not trusted: is a reparse point");

  ASSERT_EQ(::chmod((dir / "real").c_str(), 0644), 0);
  auto wide = ReadProtectedFile(dir / "real");
  ASSERT_FALSE(wide);
  EXPECT_TRUE(is(wide.error(), errProtectedPathNotTrusted()));

  // Mode 0400 lets nobody else in, yet it takes writing away from the owner, so the owner's grant
  // is no longer full access.
  ASSERT_EQ(::chmod((dir / "real").c_str(), 0400), 0);
  auto readOnly = ReadProtectedFile(dir / "real");
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(readOnly.error().text(), "protected path is not trusted: DACL lacks a required grant");

  auto missing = ReadProtectedFile(dir / "absent");
  ASSERT_FALSE(missing);
  // Both checks are needed: the error has to say that the file is missing and must not match the
  // refusal sentinel, or a caller could not tell an absent file from a rejected one.
  EXPECT_TRUE(platform::isNotFound(missing.error()));
  EXPECT_FALSE(is(missing.error(), errProtectedPathNotTrusted()));

  ASSERT_TRUE(ProtectDirectory(env.root()));
  EXPECT_EQ(modeOf(env.root()), 0700u);
  // Protecting a folder does not create it: an absent path is an error.
  EXPECT_FALSE(ProtectDirectory(env.root() / "absent"));
}

// Wraps the host file security to refuse owners or fail steps on demand.
class ScriptedFileSecurity final : public platform::FileSecurity {
 public:
  // The real implementation, to which everything that is not scripted goes through.
  platform::FileSecurity& inner = serviceFileSecurity();
  // Setting one of these owners fails with the system error for a privilege that is not held.
  std::vector<std::string> refusedOwners;
  // Makes sync fail on the handles of this object without calling the host's sync.
  bool failSync = false;
  // Owners that were not refused, in call order; a refused attempt leaves no entry.
  std::vector<std::string> ownersSet;

  // Forwards to the host's handle except in setSecurity and sync. It reads the script from the
  // outer object at each call, so that object must outlive its handles.
  class Handle final : public platform::FileHandle {
   public:
    Handle(ScriptedFileSecurity& o, std::unique_ptr<platform::FileHandle> h)
        : o_(o), h_(std::move(h)) {}
    bool isDirectory() const override { return h_->isDirectory(); }
    bool isRegularFile() const override { return h_->isRegularFile(); }
    Result<std::uint64_t> size() const override { return h_->size(); }
    bool isReparsePoint() const override { return h_->isReparsePoint(); }
    Result<SecurityDescriptor> security() const override { return h_->security(); }
    Status setSecurity(std::string_view owner, const std::vector<Ace>& dacl) override {
      // The refusal comes before the host is called, so the object keeps the security it had.
      for (const auto& r : o_.refusedOwners) {
        if (r == owner) return fail(platform::windowsError(platform::winerr::kPrivilegeNotHeld));
      }
      // Recorded before the call is forwarded, so an owner is listed even if the host then fails
      // to set it.
      o_.ownersSet.emplace_back(owner);
      return h_->setSecurity(owner, dacl);
    }
    Result<std::string> readAll() override { return h_->readAll(); }
    Status write(std::string_view b) override { return h_->write(b); }
    Status sync() override {
      if (o_.failSync) return fail("disk on fire");
      return h_->sync();
    }
    Status setMode(std::uint32_t m) override { return h_->setMode(m); }
    Status close() override { return h_->close(); }

   private:
    ScriptedFileSecurity& o_;
    std::unique_ptr<platform::FileHandle> h_;
  };

  // Passes an error on unchanged and otherwise moves the host's handle into a scripted one. The
  // three methods that return a handle go through here; a handle returned directly would escape
  // the script.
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
  Result<std::unique_ptr<platform::FileHandle>> openForAppend(
      const std::filesystem::path& p) override {
    return wrap(inner.openForAppend(p));
  }
  Status createDirectories(const std::filesystem::path& p) override {
    return inner.createDirectories(p);
  }
  Status renameNoReplace(const std::filesystem::path& f, const std::filesystem::path& t) override {
    return inner.renameNoReplace(f, t);
  }
  Status rename(const std::filesystem::path& f, const std::filesystem::path& t) override {
    return inner.rename(f, t);
  }
  Status remove(const std::filesystem::path& p) override { return inner.remove(p); }
};

// Runs three scripts against the same file, so the later parts rely on the "v1" that the first one
// stores.
TEST(AtomicWriter, FallsBackToAdministratorsOwnerAndCleansUpFailedWrites) {
  TempDir env;
  auto file = env.root() / "d" / "key";

  ScriptedFileSecurity refusing;
  refusing.refusedOwners = {"S-1-5-18"};
  ASSERT_TRUE(AtomicWriter(refusing).WriteFile(file, "v1", 0600));
  // Two entries for Administrators mean that the fallback was taken twice within one write. The
  // SYSTEM attempts before them were refused and are therefore not listed.
  EXPECT_EQ(refusing.ownersSet, (std::vector<std::string>{"S-1-5-32-544", "S-1-5-32-544"}));
  EXPECT_EQ(readFile(file), "v1");

  ScriptedFileSecurity both;
  both.refusedOwners = {"S-1-5-18", "S-1-5-32-544"};
  auto r = AtomicWriter(both).WriteFile(file, "v2", 0600);
  ASSERT_FALSE(r);
  const std::string privilege = "A required privilege is not held by the client.";
  // The write stops at the folder, before any content is stored, and the error names both attempts
  // so that neither cause is lost.
  EXPECT_EQ(r.error().text(), "protect config directory: set SYSTEM owner: " + privilege +
                                  "; set Administrators owner: " + privilege);

  ScriptedFileSecurity syncing;
  syncing.failSync = true;
  // The failure hits the temporary file after its content is written but before it takes the
  // target's place, so the target must still hold "v1".
  auto s = AtomicWriter(syncing).WriteFile(file, "v3", 0600);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "sync temp config: disk on fire");
  EXPECT_EQ(readFile(file), "v1") << "the target is untouched";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u) << "the temporary file is deleted";
}

// Opening a named pipe for reading normally blocks until a writer appears, so a read that opened
// it that way would hang this test instead of failing it.
TEST(ReadProtectedFile, RefusesWhatIsNotAPlainFileOfATrustedOwnerWithoutWaiting) {
  struct Case {
    const char* name;
    // Damages a state that was readable until then; it gets both paths because some cases replace
    // the folder and not the file.
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& file)> spoil;
    std::string want;  // the refusal's text; "" for a missing file
  };
  const Case cases[] = {
      {"a named pipe in the file's place",
       [](auto&, auto& f) {
         std::filesystem::remove(f);
         // An ASSERT inside a lambda returns only from the lambda; the loop goes on with the
         // checks after it.
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       "protected path is not trusted: is not a regular file"},
      {"a file of another user",
       [](auto&, auto& f) { ASSERT_EQ(::chown(f.c_str(), kOtherUser, kOtherUser), 0); },
       "protected path is not trusted: owner is not trusted"},
      {"the folder is a link",
       [](auto& d, auto&) {
         // The whole folder moves and a link takes its name, so the file is still reachable under
         // the old path. The refusal must come from checking the folder, not from a failed lookup.
         std::filesystem::rename(d, d.string() + "-real");
         std::filesystem::create_directory_symlink(d.string() + "-real", d);
       },
       "protected path is not trusted: is a reparse point"},
      {"the folder is missing", [](auto& d, auto&) { std::filesystem::remove_all(d); }, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir root;
    const auto dir = root.root() / "Quellmark";
    const auto file = dir / "state.db";
    // Starts from a file written by AtomicWriter, so what spoil does next is the only thing wrong
    // with it.
    ASSERT_TRUE(AtomicWriter().WriteFile(file, "content", 0600));
    tc.spoil(dir, file);
    auto read = ReadProtectedFile(file);
    ASSERT_FALSE(read);
    // An empty text stands for a missing file; a missing folder has to be reported in the same
    // way.
    if (tc.want.empty()) {
      EXPECT_TRUE(isNotFound(read.error())) << read.error().text();
    } else {
      EXPECT_EQ(read.error().text(), tc.want);
    }
  }
}

// Repair is meant for the service's own objects. One that belongs to another user is refused and
// left exactly as it was.
TEST(ProtectPath, NeverTakesOverAnObjectOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  TempDir env;
  const auto dir = env.root() / "planted";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
  // A wide mode makes an unwanted repair visible: if the folder were tightened before its owner is
  // checked, the mode below would no longer be 0777.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto s = ProtectDirectory(dir);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "protected path is not trusted: owner is not trusted");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_mode & 07777, 0777u);

  // Writing goes through the same owner check, so it fails at the folder before a temporary file
  // is created there.
  auto w = AtomicWriter().WriteFile(dir / "state.db", "secret", 0600);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(),
            "protect config directory: protected path is not trusted: owner is not trusted");
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing is written into it";
}

// Covers what may already stand at the folder's path. A folder of the service that others can only
// read is accepted and tightened to 0700, while one that others can write to is refused and not
// repaired.
TEST(EstablishProtectedDirectory, CreatesOrAcceptsOnlyAFolderOfTheService) {
  struct Case {
    const char* name;
    // The second path is a bystander folder; the link case points to it, and its mode is checked
    // after each case.
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& elsewhere)>
        prepare;
    std::string want;  // "" accepted
    // Set for the case that changes an owner, which an ordinary user may not do.
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"nothing there yet", [](auto&, auto&) {}, ""},
      {"an owner-only folder of the service",
       [](auto& d, auto&) { std::filesystem::create_directories(d); }, ""},
      {"a folder of the service others may only read",
       [](auto& d, auto&) {
         // The mode is set by a separate chmod because the one given at creation depends on the
         // process umask.
         std::filesystem::create_directories(d);
         ::chmod(d.c_str(), 0755);
       },
       ""},
      {"a folder others may write",
       [](auto& d, auto&) {
         std::filesystem::create_directories(d);
         ::chmod(d.c_str(), 0777);
       },
       "protected path is not trusted: folder is writable by others"},
      {"a folder another user made first",
       [](auto& d, auto&) {
         std::filesystem::create_directories(d);
         ASSERT_EQ(::chown(d.c_str(), kOtherUser, kOtherUser), 0);
         ::chmod(d.c_str(), 0700);
       },
       "protected path is not trusted: owner is not trusted", true},
      {"a link in the folder's place",
       [](auto& d, auto& elsewhere) {
         std::filesystem::create_directories(d.parent_path());
         std::filesystem::create_directory_symlink(elsewhere, d);
       },
       "protected path is not trusted: is a reparse point"},
      {"a file in the folder's place",
       [](auto& d, auto&) {
         std::filesystem::create_directories(d.parent_path());
         writeFile(d, "x");
       },
       "mkdir"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Passes over this one case; GTEST_SKIP would end the whole test and drop the cases after it.
    if (tc.needsRoot && ::geteuid() != 0) continue;
    TempDir env;
    const auto dir = env.root() / "ProgramData" / "Quellmark";
    const auto elsewhere = env.root() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0777);
    tc.prepare(dir, elsewhere);
    auto s = EstablishProtectedDirectory(dir);
    if (tc.want.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(modeOf(dir), 0700u);
      // Only this case leaves the parent to the function. The other accepted cases create it
      // themselves, with a mode that depends on the umask.
      if (std::string_view(tc.name) == "nothing there yet") {
        EXPECT_EQ(modeOf(dir.parent_path()), 0700u) << "new parents are owner-only";
      }
    } else {
      ASSERT_FALSE(s);
      // Only the start is compared: for the file case "mkdir" is enough, whatever detail follows
      // it.
      EXPECT_TRUE(s.error().text().starts_with(tc.want)) << s.error().text();
    }
    EXPECT_EQ(modeOf(elsewhere), 0777u) << "nothing is changed through a link";
  }
}

TEST(CreateDirectories, DoesNotPassALinkOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another user";
  TempDir env;
  const auto target = env.root() / "target";
  std::filesystem::create_directory(target);
  const auto link = env.root() / "link";
  std::filesystem::create_directory_symlink(target, link);
  // lchown changes the link itself and not its target. The target still belongs to the user
  // running the test, so the refusal can only be due to the link's owner.
  ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
  auto s = serviceFileSecurity().createDirectories(link / "made");
  ASSERT_FALSE(s);
  // An error alone would not be enough: the folder must not have been made behind the link either.
  EXPECT_FALSE(std::filesystem::exists(target / "made"));

  // A link of a trusted owner (here: the service's own) is passed.
  const auto own = env.root() / "own";
  std::filesystem::create_directory_symlink(target, own);
  ASSERT_TRUE(serviceFileSecurity().createDirectories(own / "made"));
  EXPECT_TRUE(std::filesystem::is_directory(target / "made"));
}

TEST(AppendProtectedFile, AppendsOnlyToAPlainProtectedFile) {
  TempDir env;
  const auto dir = env.root() / "state";
  const auto log = dir / "service.log";
  // The first append creates both the folder and the file; the second must keep the first line.
  ASSERT_TRUE(AppendProtectedFile(log, "one\n"));
  ASSERT_TRUE(AppendProtectedFile(log, "two\n"));
  EXPECT_EQ(testing::readFile(log), "one\ntwo\n");
  EXPECT_EQ(modeOf(log), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);

  // Widened by its owner: repaired on the next line.
  ::chmod(log.c_str(), 0644);
  ASSERT_TRUE(AppendProtectedFile(log, "three\n"));
  EXPECT_EQ(modeOf(log), 0600u);

  // Above the limit the file starts over.
  ASSERT_TRUE(AppendProtectedFile(log, "four\n", 8));
  // The file held "one", "two" and "three" with their line ends, 4 + 4 + 6 = 14 bytes. That is
  // above the limit of 8, so the old lines are dropped and only the new one remains.
  EXPECT_EQ(testing::readFile(log), "four\n");

  // A named pipe in its place: refused at once, whether or not someone reads it.
  std::filesystem::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto noReader = AppendProtectedFile(log, "secret\n");
  // Only the failure is checked here, not its text: without a reader, opening the pipe for writing
  // can already fail before its type is looked at.
  EXPECT_FALSE(noReader);
  // O_NONBLOCK lets this open return although no writer is there.
  int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto withReader = AppendProtectedFile(log, "secret\n");
  ASSERT_FALSE(withReader);
  // With a reader present the pipe can be opened for writing, so now the check of the file type
  // has to refuse it.
  EXPECT_EQ(withReader.error().text(), "protected path is not trusted: is not a regular file");
  char buf[16];
  // Zero means that no writer is left, and -1 that there is nothing to read; a positive count
  // would be bytes of the refused line.
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "nothing leaks into the pipe";
  ::close(reader);

  // A link in its place is not followed.
  std::filesystem::remove(log);
  const auto elsewhere = env.root() / "elsewhere.log";
  // The target starts out empty, so a single byte written through the link would show.
  writeFile(elsewhere, "");
  std::filesystem::create_symlink(elsewhere, log);
  EXPECT_FALSE(AppendProtectedFile(log, "secret\n"));
  EXPECT_EQ(testing::readFile(elsewhere), "");
}

// Unlike WriteFile, CreateFile does not replace: the second call fails, the first content stays
// and the temporary file goes away.
TEST(AtomicWriter, CreateFileKeepsAnExistingFile) {
  TempDir env;
  const auto file = env.root() / "keys" / "machine.key";
  ASSERT_TRUE(AtomicWriter().CreateFile(file, "first", 0600));
  auto again = AtomicWriter().CreateFile(file, "second", 0600);
  ASSERT_FALSE(again);
  // The specific code lets a caller tell a file that already exists from other failures.
  EXPECT_EQ(platform::systemErrorCode(again.error()), platform::winerr::kFileExists);
  EXPECT_EQ(*ReadProtectedFile(file), "first");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u) << "the temporary file is deleted";
}

}  // namespace
}  // namespace qm::contracts
