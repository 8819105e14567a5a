// The client executable's Windows resources as the MinGW resource compiler
// wrote them into a COFF object: the resource section's directory read back
// level by level (type, id, language), the icon group and its images, the
// manifest's XML and the version block's fixed and string values.

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The resource types are the keys of the directory's first level, the language a key of its third.
constexpr std::uint32_t kIcon = 3;
constexpr std::uint32_t kVersion = 16;
constexpr std::uint32_t kGroupIcon = 14;
constexpr std::uint32_t kManifest = 24;
constexpr std::uint32_t kEnglishUs = 0x409;

// A file that cannot be opened reads as empty, which readResources then reports as not being an
// object.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Little-endian reads that fail (nullopt) past the end instead of reading on.
class Bytes {
 public:
  // Keeps only a view, so the bytes must outlive this object and each slice taken from it.
  explicit Bytes(std::string_view data) : data_(data) {}
  // Takes widths up to 4. The width is compared with the bytes left rather than added to the
  // offset, which could overflow. Bytes are taken last to first: 64 86 gives 0x86, then 0x8664.
  std::optional<std::uint32_t> u(std::size_t at, std::size_t width) const {
    if (at > data_.size() || width > data_.size() - at) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(data_[at + i]);
    return v;
  }
  std::optional<std::string_view> slice(std::size_t at, std::size_t size) const {
    if (at > data_.size() || size > data_.size() - at) return std::nullopt;
    return data_.substr(at, size);
  }
  std::size_t size() const { return data_.size(); }

 private:
  std::string_view data_;
};

// The object's resource section, and every resource in it by (type, id),
// each with its language.
struct Resources {
  // Empty on success; when set, items may be partly filled.
  std::string error;
  // Keyed by (type, id), with the language and the bytes as the value. A further language of the
  // same resource would replace the one before.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::string>> items;
};

// Finds the .rsrc section through the COFF headers, then walks its directory tree and copies out
// each leaf.
Resources readResources(const std::string& object) {
  Resources out;
  const Bytes file(object);
  const auto machine = file.u(0, 2);
  const auto sections = file.u(2, 2);
  const auto optional = file.u(16, 2);
  if (!machine || *machine != 0x8664 || !sections || !optional) {
    out.error = "not an x86-64 COFF object";
    return out;
  }
  std::optional<std::string_view> rsrc;
  for (std::uint32_t i = 0; i < *sections; ++i) {
    // The file header takes 20 bytes and each section header 40. Without an optional header the
    // second section's starts at 60, with its data size at 76 and its file offset at 80.
    const std::size_t header = 20 + *optional + 40 * std::size_t{i};
    const auto name = file.slice(header, 8);
    const auto size = file.u(header + 16, 4);
    const auto at = file.u(header + 20, 4);
    if (!name || !size || !at) break;
    // The NUL is part of the comparison, so a longer name such as ".rsrc$01" does not match.
    if (name->substr(0, 6) == std::string_view(".rsrc\0", 6)) rsrc = file.slice(*at, *size);
  }
  if (!rsrc) {
    out.error = "no .rsrc section";
    return out;
  }
  const Bytes section(*rsrc);
  // Type, id and language directories; a data entry's offset is relative to
  // the section in an object (the linker relocates it).
  struct Walk {
    const Bytes& section;
    Resources& out;
    // Reads one directory: the counts of named and numbered entries at 12 and 14, then 8-byte
    // entries from 16 on. The level says what an entry's key means: type, id or language. Refusing
    // levels above 2 also ends the recursion if offsets form a loop.
    void directory(std::uint32_t at, int level, std::uint32_t type, std::uint32_t id) {
      const auto named = section.u(at + 12, 2);
      const auto ids = section.u(at + 14, 2);
      if (!named || !ids || level > 2) {
        out.error = "truncated directory";
        return;
      }
      for (std::uint32_t i = 0; i < *named + *ids; ++i) {
        const auto name = section.u(at + 16 + 8 * i, 4);
        const auto target = section.u(at + 20 + 8 * i, 4);
        // The key's high bit marks a name given as a string; these resources are expected to use
        // numbers only.
        if (!name || !target || (*name & 0x80000000u) != 0) {
          out.error = "truncated or named entry";
          return;
        }
        // The target's high bit marks a subdirectory, the other bits its offset in the section.
        // The key is handed down, so the path 3, 1, 0x409 ends as item {3, 1} with language 0x409.
        if ((*target & 0x80000000u) != 0) {
          directory(*target & 0x7FFFFFFFu, level + 1, level == 0 ? *name : type,
                    level == 1 ? *name : id);
          continue;
        }
        const auto dataAt = section.u(*target, 4);
        const auto dataSize = section.u(*target + 4, 4);
        const auto data = dataAt && dataSize ? section.slice(*dataAt, *dataSize) : std::nullopt;
        if (level != 2 || !data) {
          out.error = "bad data entry";
          return;
        }
        // Copied, because the object's bytes are a temporary in SetUp and are gone once it
        // returns.
        out.items[{type, id}] = {*name, std::string(*data)};
      }
    }
  } walk{section, out};
  walk.directory(0, 0, 0, 0);
  return out;
}

// One block of a version resource: its key, its value's bytes and its
// children (each 32-bit aligned, as the format lays them out).
struct VersionBlock {
  std::u16string key;
  // The raw bytes; for text, UTF-16 with any terminating NUL still in place.
  std::string value;
  bool text = false;
  std::vector<VersionBlock> children;
};

// Reads the block at a given offset and, by recursion, its children. The length covers header,
// key, value and children. It must be at least the 6 header bytes, which also makes the child loop
// below move forward on each pass.
std::optional<VersionBlock> readVersionBlock(const Bytes& data, std::size_t at) {
  const auto length = data.u(at, 2);
  const auto valueLength = data.u(at + 2, 2);
  const auto type = data.u(at + 4, 2);
  if (!length || !valueLength || !type || *length < 6 || at + *length > data.size()) {
    return std::nullopt;
  }
  const std::size_t end = at + *length;
  VersionBlock block;
  block.text = *type == 1;
  std::size_t pos = at + 6;
  for (;;) {
    const auto unit = data.u(pos, 2);
    // The key has to end inside its own block; running on would take the value or the next block
    // for key text.
    if (!unit || pos >= end) return std::nullopt;
    pos += 2;
    if (*unit == 0) break;
    block.key.push_back(static_cast<char16_t>(*unit));
  }
  // Rounds up to a multiple of four. For the root, 6 header bytes and 32 of key with its NUL give
  // 38, so the value starts at 40; its 52 bytes end at 92, already aligned.
  pos = (pos + 3) & ~std::size_t{3};
  // A text value's length counts UTF-16 units, a binary one's bytes.
  const std::size_t valueBytes = block.text ? 2 * std::size_t{*valueLength} : *valueLength;
  // Cut to what the block has left, so an overstated value length cannot reach into the next
  // block.
  const auto value = data.slice(pos, std::min(valueBytes, end > pos ? end - pos : 0));
  if (!value) return std::nullopt;
  block.value = std::string(*value);
  pos = (pos + value->size() + 3) & ~std::size_t{3};
  while (pos < end) {
    auto child = readVersionBlock(data, pos);
    if (!child) return std::nullopt;
    // The child was read from this same offset, so its length is present and needs no check.
    const auto childLength = data.u(pos, 2);
    block.children.push_back(std::move(*child));
    pos = (pos + *childLength + 3) & ~std::size_t{3};
  }
  return block;
}

// Widens byte by byte, which is right for ASCII only.
std::u16string u16(std::string_view ascii) {
  return {ascii.begin(), ascii.end()};
}

// A text value without its terminating NUL, as ASCII (the values are).
std::string textOf(const VersionBlock& block) {
  std::string out;
  for (std::size_t i = 0; i + 1 < block.value.size(); i += 2) {
    const auto unit = static_cast<unsigned char>(block.value[i]) |
                      (static_cast<unsigned char>(block.value[i + 1]) << 8);
    if (unit == 0) break;
    out.push_back(static_cast<char>(unit));
  }
  return out;
}

// Returns the first child with exactly this key, or null. The pointer is into the block and lasts
// as long as it does.
const VersionBlock* child(const VersionBlock& block, std::string_view key) {
  for (const auto& c : block.children) {
    if (c.key == u16(key)) return &c;
  }
  return nullptr;
}

class WindowsResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resources_ = readResources(readFile(QM_CLIENT_RESOURCE_OBJECT));
    // A fatal failure here keeps the test body from running on half-read resources.
    ASSERT_EQ(resources_.error, "");
  }
  // Null when the resource is absent, which callers must check. The language is checked on every
  // item found, and the pointer stays valid while the fixture lives.
  const std::string* item(std::uint32_t type, std::uint32_t id) const {
    const auto found = resources_.items.find({type, id});
    if (found == resources_.items.end()) return nullptr;
    EXPECT_EQ(found->second.first, kEnglishUs);
    return &found->second.second;
  }
  Resources resources_;
};

TEST_F(WindowsResourcesTest, HoldsTheManifestTheIconGroupAndTheVersionBlockOnly) {
  // The items are sorted by type and id, so each list of ids comes out ascending. An unexpected
  // extra resource fails the comparison too.
  std::map<std::uint32_t, std::vector<std::uint32_t>> byType;
  for (const auto& [key, value] : resources_.items) byType[key.first].push_back(key.second);
  EXPECT_EQ(byType, (std::map<std::uint32_t, std::vector<std::uint32_t>>{
                        {kIcon, {1, 2, 3, 4, 5, 6}},
                        {kGroupIcon, {101}},
                        {kVersion, {1}},
                        {kManifest, {1}},
                    }));
}

// The group lists six images, each the icon file's own image at its size.
TEST_F(WindowsResourcesTest, TheIconGroupHoldsTheSixImagesOfTheBrandMark) {
  const std::string* group = item(kGroupIcon, 101);
  ASSERT_NE(group, nullptr);
  const Bytes g(*group);
  EXPECT_EQ(g.u(2, 2), 1u);  // icons, not cursors
  ASSERT_EQ(g.u(4, 2), 6u);
  const std::string icoText = readFile(QM_CLIENT_ICON_FILE);
  const Bytes ico(icoText);
  ASSERT_EQ(ico.u(4, 2), 6u);
  std::vector<std::uint32_t> sides;
  for (std::size_t i = 0; i < 6; ++i) {
    // Both directories have a 6-byte header, but a group entry takes 14 bytes, ending in a 2-byte
    // image id, and an icon file entry 16, ending in a 4-byte offset. For the third image the
    // entries start at 34 and 38.
    const std::size_t entry = 6 + 14 * i;
    const auto width = g.u(entry, 1);
    const auto height = g.u(entry + 1, 1);
    const auto bytes = g.u(entry + 8, 4);
    const auto id = g.u(entry + 12, 2);
    ASSERT_TRUE(width && height && bytes && id);
    // One byte cannot hold 256, so the format writes that side as 0.
    sides.push_back(*width == 0 ? 256 : *width);
    EXPECT_EQ(width, height);
    EXPECT_EQ(g.u(entry + 6, 2), 32u);  // bits per pixel
    const std::string* image = item(kIcon, *id);
    ASSERT_NE(image, nullptr) << "image " << *id;
    EXPECT_EQ(image->size(), *bytes);
    // The file's image of the same place, byte for byte.
    const auto fileSize = ico.u(6 + 16 * i + 8, 4);
    const auto fileAt = ico.u(6 + 16 * i + 12, 4);
    ASSERT_TRUE(fileSize && fileAt);
    // Compares the contents of the two views, and fails if the slice lies outside the file.
    EXPECT_EQ(ico.slice(*fileAt, *fileSize), std::optional<std::string_view>(*image));
    // A PNG file's first byte is not a letter; its name follows in the next three.
    EXPECT_EQ(image->substr(1, 3), "PNG");
  }
  EXPECT_EQ(sides, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 256}));
}

TEST_F(WindowsResourcesTest, TheManifestRunsAsInvokerPerMonitorAwareOnWindowsTen) {
  const std::string* manifest = item(kManifest, 1);
  ASSERT_NE(manifest, nullptr);
  pugi::xml_document doc;
  // The size is passed because the resource's bytes are the whole document and no terminator is
  // relied on.
  ASSERT_TRUE(doc.load_buffer(manifest->data(), manifest->size())) << *manifest;
  const pugi::xml_node assembly = doc.child("assembly");
  ASSERT_TRUE(assembly);
  // A missing element gives a null node whose attributes read as empty strings, so the checks
  // below fail instead of crashing.
  const pugi::xml_node level = assembly.first_element_by_path(
      "trustInfo/security/requestedPrivileges/requestedExecutionLevel");
  EXPECT_STREQ(level.attribute("level").value(), "asInvoker");
  EXPECT_STREQ(level.attribute("uiAccess").value(), "false");
  const pugi::xml_node dpi =
      assembly.first_element_by_path("application/windowsSettings/dpiAwareness");
  EXPECT_STREQ(dpi.child_value(), "PerMonitorV2");
  // pugixml does not resolve namespaces, so xmlns is read like any other attribute.
  EXPECT_STREQ(dpi.attribute("xmlns").value(),
               "http://schemas.microsoft.com/SMI/2016/WindowsSettings");
  std::vector<std::string> systems;
  for (const auto os :
       assembly.first_element_by_path("compatibility/application").children("supportedOS")) {
    systems.emplace_back(os.attribute("Id").value());
  }
  EXPECT_EQ(systems, std::vector<std::string>{"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"});
}

TEST_F(WindowsResourcesTest, TheVersionBlockNamesTheProgramAndTheBuildsVersion) {
  const std::string* version = item(kVersion, 1);
  ASSERT_NE(version, nullptr);
  // The blocks hold copies, so the temporary Bytes may go once the tree is built.
  const auto root = readVersionBlock(Bytes(*version), 0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->key, u"VS_VERSION_INFO");
  const Bytes fixed(root->value);
  ASSERT_EQ(fixed.size(), 52u);
  EXPECT_EQ(fixed.u(0, 4), 0xFEEF04BDu);
  // 0.3.11.141: the file and product versions, high and low halves.
  for (std::size_t at : {std::size_t{8}, std::size_t{16}}) {
    // Each version is two 32-bit values: 0.3 packs to 3, and 11.141 to 11 * 65536 + 141 = 721037.
    EXPECT_EQ(fixed.u(at, 4), (0u << 16) | 3u);
    EXPECT_EQ(fixed.u(at + 4, 4), (11u << 16) | 141u);
  }
  EXPECT_EQ(fixed.u(32, 4), 0x40004u);  // for 32-bit Windows on NT
  EXPECT_EQ(fixed.u(36, 4), 1u);        // an application

  const VersionBlock* strings = child(*root, "StringFileInfo");
  ASSERT_NE(strings, nullptr);
  // The key is language 0409 followed by code page 04B0, which is 1200 in decimal; the Translation
  // value below must name the same pair.
  const VersionBlock* table = child(*strings, "040904B0");
  ASSERT_NE(table, nullptr);
  std::map<std::string, std::string> values;
  for (const auto& value : table->children) {
    values[std::string(value.key.begin(), value.key.end())] = textOf(value);
  }
  // The whole map is compared, so an extra string fails as well as a missing or changed one.
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"FileDescription", "Quellmark VPN"},
                        {"FileVersion", QM_CLIENT_DISPLAY_VERSION},
                        {"InternalName", "QuellmarkClient"},
                        {"OriginalFilename", "QuellmarkClient.exe"},
                        {"ProductName", "Quellmark VPN"},
                        {"ProductVersion", QM_CLIENT_DISPLAY_VERSION},
                    }));
  // Pins the macro itself, as the comparison above would pass with any version that both sides
  // share.
  EXPECT_STREQ(QM_CLIENT_DISPLAY_VERSION, "0.3.11+141");
  const VersionBlock* translation = child(*root, "VarFileInfo");
  ASSERT_NE(translation, nullptr);
  const VersionBlock* pair = child(*translation, "Translation");
  ASSERT_NE(pair, nullptr);
  // The low half is the language and the high half the code page, the reverse of their order in
  // the table's key.
  EXPECT_EQ(Bytes(pair->value).u(0, 4), (1200u << 16) | kEnglishUs);
}

}  // namespace
