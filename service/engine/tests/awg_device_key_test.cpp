// The AmneziaWG device key store over the machine-scope protector.
#include "service/engine/awg_device_key.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "service/contracts/data_protector.hpp"
#include "service/contracts/protected_files.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::engine {
namespace {

namespace fs = std::filesystem;

// Tests the device key store on real files in a temporary directory, since the sealed file is the
// state that separate stores share. Fixture supplies the paths, and RecordingProtector keeps each
// plain private key passed to it for sealing. By comparing returned public keys, file bytes and
// the number of sealed keys, the tests tell a key that was read back from one newly made. The
// failure tests expect one fixed error text and an existing file left byte for byte as it was.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Does not descend into subdirectories, and throws when dir does not exist.
std::size_t filesIn(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Passes through to the machine protector and remembers the plain key it
// was asked to seal.
class RecordingProtector final : public awgDeviceKeyProtector {
 public:
  explicit RecordingProtector(const fs::path& machineKey)
      : inner_(std::make_shared<contracts::MachineKeyDataProtector>(machineKey)) {}
  Result<std::string> Protect(std::string_view plain) override {
    {
      // The lock covers only the append and is released before sealing, because one protector
      // serves several stores and threads.
      std::lock_guard g(mu);
      sealed.emplace_back(plain);
    }
    return inner_.Protect(plain);
  }
  // Opening is not recorded, so the size of sealed counts the keys made, not the reads.
  Result<std::string> Unprotect(std::string_view s) override { return inner_.Unprotect(s); }

  std::mutex mu;
  std::vector<std::string> sealed;

 private:
  machineAwgDeviceKeyProtector inner_;
};

// The machine key lies outside state(), so counting the files in state() sees only what the key
// store leaves there. These functions only build paths and create nothing.
struct Fixture {
  platform::testing::TempDir dir;
  fs::path state() const { return dir.path() / "state"; }
  fs::path machineKey() const { return dir.path() / "sim" / "dpapi-machine.key"; }
  fs::path keyFile() const { return state() / "awg-device-key.dpapi"; }
};

TEST(AwgDeviceKeyStore, MakesOneClampedKeyOnFirstDemandAndKeepsIt) {
  Fixture f;
  auto protector = std::make_shared<RecordingProtector>(f.machineKey());
  awgDeviceKeyStore store(f.keyFile(), protector);

  auto first = store.GetOrCreatePublicKey();
  ASSERT_TRUE(first) << first.error().text();
  // 32 key bytes are ten groups of three plus two left over: eleven groups of four characters, 44
  // in all, the last ending in a single '='.
  EXPECT_EQ(first->size(), 44u);
  EXPECT_EQ(first->back(), '=');
  ASSERT_EQ(protector->sealed.size(), 1u);
  // A reference into sealed: use it only before the next key is made, as growing the vector may
  // invalidate it.
  const std::string& priv = protector->sealed[0];
  ASSERT_EQ(priv.size(), 32u);
  // X25519 clamping clears the low three bits of the first byte, and in the last byte clears bit 7
  // and sets bit 6. A last byte of 0xFF becomes 0x7F, and 0x7F & 0xC0 is 0x40.
  EXPECT_EQ(static_cast<unsigned char>(priv[0]) & 0x07, 0);
  EXPECT_EQ(static_cast<unsigned char>(priv[31]) & 0xC0, 0x40);
  // Derives the public key again from the recorded private key, which ties the returned text to
  // what was really sealed.
  EXPECT_EQ(*first, base64::encode(*crypto::x25519PublicKey(priv), base64::Variant::StdPadded));

  // The file holds only the sealed blob, never the key itself.
  const std::string blob = readAll(f.keyFile());
  EXPECT_EQ(blob.find(priv), std::string::npos);
  EXPECT_EQ(fs::status(f.keyFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Read again, by this store and by a new one: same key, nothing rewritten.
  EXPECT_EQ(*store.GetOrCreatePublicKey(), *first);
  // A second store has nothing in memory from the first, so it can only get the same key by
  // opening the file.
  awgDeviceKeyStore other(f.keyFile(), protector);
  EXPECT_EQ(*other.GetOrCreatePublicKey(), *first);
  EXPECT_EQ(protector->sealed.size(), 1u);
  EXPECT_EQ(readAll(f.keyFile()), blob);

  // A deleted file gives a new key.
  fs::remove(f.keyFile());
  auto fresh = store.GetOrCreatePublicKey();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ(*store.GetOrCreatePublicKey(), *fresh);
}

TEST(AwgDeviceKeyStore, ConcurrentFirstRequestsMakeOneFileAndOneKey) {
  Fixture f;
  auto protector = std::make_shared<RecordingProtector>(f.machineKey());
  // Two stores (as two service instances would have) and two callers each.
  awgDeviceKeyStore a(f.keyFile(), protector), b(f.keyFile(), protector);
  // Sized up front so that each thread writes its own element and no lock is needed.
  std::vector<std::string> keys(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto k = (i % 2 ? a : b).GetOrCreatePublicKey();
      // An error text takes the key's place, so one failing caller breaks the equality check
      // below.
      keys[i] = k ? *k : k.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  // Four equal error texts would pass the loop above; the length of 44 rules that out.
  EXPECT_EQ(keys[0].size(), 44u);
  // Also shows that no temporary or lock file stays behind in the state directory.
  EXPECT_EQ(filesIn(f.state()), 1u);
}

TEST(AwgDeviceKeyStore, AFileThatCannotBeOpenedFailsAndIsKept) {
  struct Case {
    const char* name;
    // Built from the protector of the case's own fixture, so the 31 and 33 byte blobs open
    // correctly and are refused for their length alone.
    std::function<std::string(machineAwgDeviceKeyProtector&)> content;
  };
  const Case cases[] = {
      {"opens to 31 bytes", [](auto& p) { return *p.Protect(std::string(31, 'k')); }},
      {"opens to 33 bytes", [](auto& p) { return *p.Protect(std::string(33, 'k')); }},
      {"empty file", [](auto&) { return std::string(); }},
      {"damaged blob",
       [](auto& p) {
         std::string b = *p.Protect(std::string(32, 'k'));
         // Flips one bit in the middle of a blob that holds a key of the right length, leaving the
         // damage as the only reason to refuse it.
         b[b.size() / 2] ^= 1;
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    machineAwgDeviceKeyProtector machine(
        std::make_shared<contracts::MachineKeyDataProtector>(f.machineKey()));
    const std::string content = c.content(machine);
    ASSERT_TRUE(contracts::AtomicWriter().WriteFile(f.keyFile(), content, 0600));
    auto store = newAwgDeviceKeyStore(f.state(), f.machineKey());
    // Asks twice: had the first failure replaced the file with a new key, the second request would
    // succeed.
    for (int i = 0; i < 2; ++i) {
      auto k = store->GetOrCreatePublicKey();
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().text(), "awg_device_key_failed");
    }
    EXPECT_EQ(readAll(f.keyFile()), content);
  }
}

TEST(AwgDeviceKeyStore, EveryFailureIsTheOneError) {
  Fixture f;
  // A key file others may read is refused by the trusted read, and kept.
  ASSERT_TRUE(contracts::AtomicWriter().WriteFile(f.keyFile(), "x", 0600));
  // Turns mode 0600 into 0604.
  fs::permissions(f.keyFile(), fs::perms::others_read, fs::perm_options::add);
  auto store = newAwgDeviceKeyStore(f.state(), f.machineKey());
  auto k = store->GetOrCreatePublicKey();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(), "awg_device_key_failed");
  EXPECT_EQ(readAll(f.keyFile()), "x");

  // A protector that cannot seal writes nothing.
  struct Refusing final : awgDeviceKeyProtector {
    Result<std::string> Protect(std::string_view) override { return fail("sealing refused"); }
    Result<std::string> Unprotect(std::string_view) override { return fail("opening refused"); }
  };
  // A second fixture, because the first one's state still holds the refused file. Here no file
  // exists, so the store has to try to make a key.
  Fixture g;
  awgDeviceKeyStore refusing(g.keyFile(), std::make_shared<Refusing>());
  auto r = refusing.GetOrCreatePublicKey();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "awg_device_key_failed");
  EXPECT_FALSE(fs::exists(g.keyFile()));

  machineAwgDeviceKeyProtector machine(
      std::make_shared<contracts::MachineKeyDataProtector>(g.machineKey()));
  // The helpers themselves report the store's error text, for an empty key to seal and for a
  // private key one byte short.
  EXPECT_EQ(machine.Protect("").error().text(), "awg_device_key_failed");
  EXPECT_EQ(awgDevicePublicKey(std::string(31, 'k')).error().text(), "awg_device_key_failed");
}

}  // namespace
}  // namespace qm::engine
