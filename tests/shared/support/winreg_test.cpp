// The hive reader on hives laid out by the test writer: look-ups, names,
// enumeration, inline data, answers that point into the caller's buffer,
// and damaged hives answered with none.  The bytes live in an allocation of
// exactly their size, so AddressSanitizer sees any read past the end.
#include "shared/support/winreg.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/shared/support/hive_writer.h"

using namespace hivetest;

namespace {

const char *const kGuid = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

// A BCD-shaped store with a SYSTEM-shaped MountedDevices key beside it.
Key sample_tree() {
  Key desc{"Description", {}, {{"Type", WINREG_REG_DWORD, le32(0x10200003)}}};
  Key e1{"11000001", {}, {{"Element", WINREG_REG_BINARY, std::string(88, '\x11')}}};
  Key e2{"21000001", {}, {{"Element", WINREG_REG_BINARY, std::string(88, '\x21')}}};
  Key e3{"22000002", {}, {{"Element", WINREG_REG_SZ, utf16("\\Windows\\system32\\winload.exe")}}};
  Key elements{"Elements", {e1, e2, e3}, {}};
  Key guid{kGuid, {desc, elements}, {}};
  Key objects{"Objects", {guid}, {}};
  Key foo{"Foo", {}, {}};
  Key mounted{"MountedDevices",
              {},
              {{"\\DosDevices\\C:", WINREG_REG_BINARY, std::string("\x01\x02\x03\x04\x00\x7e\x00\x00\x00\x00\x00\x00", 12)},
               {"\\??\\Volume{3f1e0000-0000-0000-0000-000000000001}", WINREG_REG_BINARY, std::string(24, 'v')},
               {"Tiny", WINREG_REG_BINARY, "ab"},
               {"Empty", WINREG_REG_BINARY, ""},
               {utf16("Wide", false), WINREG_REG_DWORD, le32(7), false}}};
  return Key{"ROOT", {objects, mounted, foo}, {}};
}

// Hive bytes in an allocation of exactly their size.
struct Buffer {
  explicit Buffer(const std::string &bytes) : size(bytes.size()), data(new uint8_t[bytes.size()]) {
    std::memcpy(data.get(), bytes.data(), size);
  }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

struct Reader {
  explicit Reader(const std::string &bytes) : buffer(bytes), reg(winreg_open(buffer.data.get(), buffer.size)) {}
  ~Reader() { winreg_close(reg); }
  Buffer buffer;
  winreg *reg;
  uint8_t *base() { return buffer.data.get(); }
};

std::string key_name(const winreg_key *key) {
  char name[256];
  return winreg_key_name(key, name, sizeof name) ? std::string(name) : std::string("<none>");
}

class WinregLists : public ::testing::TestWithParam<ListKind> {};

INSTANTIATE_TEST_SUITE_P(, WinregLists, ::testing::Values(ListKind::lf, ListKind::lh),
                         [](const auto &info) { return info.param == ListKind::lf ? "lf" : "lh"; });

TEST_P(WinregLists, KeysByPath) {
  Hive hive = build_hive(sample_tree(), GetParam());
  Reader r(hive.bytes);
  ASSERT_NE(r.reg, nullptr);
  const std::string g = kGuid;
  struct Case {
    std::string path;
    bool found;
  } cases[] = {
      {"Objects", true},
      {"Foo", true},  // three letters: an "lf" hint of "Foo\0"
      {"MountedDevices", true},
      {"Objects/" + g, true},
      {"Objects/" + g + "/Description", true},
      {"Objects/" + g + "/Elements/11000001", true},
      {"Objects/" + g + "/Elements/22000002", true},
      {"", true},
      {"objects", false},  // case differs
      {"OBJECTS", false},
      {"Fo", false},
      {"Fooo", false},
      {"Objects/" + g + "/Elements/11000002", false},
      {"Objects/", false},
      {"Missing/Objects", false},
      {"Objects/" + g + "/Description/Type", false},  // a value, not a key
  };
  winreg_key *root = winreg_root_key(r.reg);
  ASSERT_NE(root, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    winreg_key *key = winreg_find_key(r.reg, nullptr, c.path.c_str());
    if (!c.found) {
      EXPECT_EQ(key, nullptr);
      EXPECT_EQ(errno, ENOENT);
      continue;
    }
    ASSERT_NE(key, nullptr);
    std::string expected = c.path.empty() ? std::string("") : c.path;
    auto it = hive.keys.find(expected);
    ASSERT_NE(it, hive.keys.end());
    EXPECT_EQ(reinterpret_cast<uint8_t *>(key), r.base() + Hive::at(it->second));
    std::string last = c.path.substr(c.path.rfind('/') == std::string::npos ? 0 : c.path.rfind('/') + 1);
    EXPECT_EQ(key_name(key), c.path.empty() ? "ROOT" : last);
  }
  // A path below a given start key.
  winreg_key *objects = winreg_find_key(r.reg, root, "Objects");
  winreg_key *desc = winreg_find_key(r.reg, objects, (g + "/Description").c_str());
  EXPECT_EQ(desc, winreg_find_key(r.reg, nullptr, ("Objects/" + g + "/Description").c_str()));
  EXPECT_EQ(winreg_find_key(r.reg, objects, "Objects"), nullptr);
}

TEST_P(WinregLists, StoredHashes) {
  Hive hive = build_hive(sample_tree(), GetParam());
  uint64_t list = Hive::at(hive.subkeyLists[""]);
  // Root subkeys sorted by upper-cased name: Foo, MountedDevices, Objects.
  uint32_t fooHash = hive.get32(list + 8);
  if (GetParam() == ListKind::lf)
    EXPECT_EQ(fooHash, 0x006F6F46u);  // "Foo" and a zero byte
  else
    EXPECT_EQ(fooHash, ((uint32_t{'F'} * 37) + 'O') * 37 + 'O');
  // An entry whose hash does not match is passed over, even with the name.
  hive.put32(list + 8, fooHash ^ 1);
  Reader r(hive.bytes);
  EXPECT_EQ(winreg_find_key(r.reg, nullptr, "Foo"), nullptr);
  EXPECT_NE(winreg_find_key(r.reg, nullptr, "Objects"), nullptr);
}

TEST_P(WinregLists, SubkeysAndValuesByIndex) {
  Hive hive = build_hive(sample_tree(), GetParam());
  Reader r(hive.bytes);
  winreg_key *root = winreg_root_key(r.reg);
  ASSERT_EQ(winreg_subkey_count(root), 3u);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < winreg_subkey_count(root); ++i)
    names.push_back(key_name(winreg_subkey_at(r.reg, root, i)));
  EXPECT_EQ(names, (std::vector<std::string>{"Foo", "MountedDevices", "Objects"}));
  errno = 0;
  EXPECT_EQ(winreg_subkey_at(r.reg, root, 3), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(winreg_subkey_count(winreg_find_key(r.reg, nullptr, "Foo")), 0u);
  EXPECT_EQ(winreg_value_count(root), 0u);

  winreg_key *md = winreg_find_key(r.reg, nullptr, "MountedDevices");
  ASSERT_EQ(winreg_value_count(md), 5u);
  struct Expect {
    std::string name;
    uint32_t type;
    std::string data;
  } expected[] = {
      {"\\DosDevices\\C:", WINREG_REG_BINARY, std::string("\x01\x02\x03\x04\x00\x7e\x00\x00\x00\x00\x00\x00", 12)},
      {"\\??\\Volume{3f1e0000-0000-0000-0000-000000000001}", WINREG_REG_BINARY, std::string(24, 'v')},
      {"Tiny", WINREG_REG_BINARY, "ab"},
      {"Empty", WINREG_REG_BINARY, ""},
      {"", WINREG_REG_DWORD, le32(7)},  // a UTF-16 name is answered empty
  };
  for (uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    char name[64];
    uint32_t type = 99, length = 99;
    void *data = winreg_value_at(r.reg, md, i, name, sizeof name, &type, &length);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(name), expected[i].name);
    EXPECT_EQ(type, expected[i].type);
    EXPECT_EQ(std::string(static_cast<char *>(data), length), expected[i].data);
  }
  char small[4];
  uint32_t type = 99, length = 99;
  errno = 0;
  EXPECT_EQ(winreg_value_at(r.reg, md, 2, small, sizeof small, &type, &length), nullptr);  // "Tiny" needs 5
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(length, 0u);
  char five[5];
  EXPECT_NE(winreg_value_at(r.reg, md, 2, five, sizeof five, &type, &length), nullptr);
  errno = 0;
  EXPECT_EQ(winreg_value_at(r.reg, md, 5, five, sizeof five, &type, &length), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // Key names and the buffer they must fit.
  char exact[15], tight[14];
  EXPECT_STREQ(winreg_key_name(md, exact, sizeof exact), "MountedDevices");
  errno = 0;
  EXPECT_EQ(winreg_key_name(md, tight, sizeof tight), nullptr);
  EXPECT_EQ(errno, ERANGE);
}

TEST_P(WinregLists, ValuesByName) {
  Hive hive = build_hive(sample_tree(), GetParam());
  Reader r(hive.bytes);
  winreg_key *md = winreg_find_key(r.reg, nullptr, "MountedDevices");
  winreg_key *desc = winreg_find_key(r.reg, nullptr, (std::string("Objects/") + kGuid + "/Description").c_str());
  struct Case {
    winreg_key *key;
    std::string name;
    std::string data;  // "<none>" for no answer
  } cases[] = {
      {md, "\\DosDevices\\C:", std::string("\x01\x02\x03\x04\x00\x7e\x00\x00\x00\x00\x00\x00", 12)},
      {md, "\\??\\Volume{3f1e0000-0000-0000-0000-000000000001}", std::string(24, 'v')},
      {md, "Tiny", "ab"},
      {md, "Empty", ""},
      {md, "tiny", "<none>"},
      {md, "\\dosdevices\\c:", "<none>"},
      {md, "Tin", "<none>"},
      {desc, "Type", le32(0x10200003)},
      {desc, "Element", "<none>"},
      {winreg_root_key(r.reg), "Type", "<none>"},  // a key without values
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t length = 99;
    void *data = winreg_find_value(r.reg, c.key, c.name.c_str(), &length);
    if (c.data == "<none>") {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(length, 0u);
      continue;
    }
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(data), length), c.data);
    auto *p = static_cast<uint8_t *>(data);
    EXPECT_GE(p, r.base());
    EXPECT_LE(p + length, r.base() + r.buffer.size);
  }
}

TEST(Winreg, InlineDataAndItsLengthBits) {
  Hive hive = build_hive(sample_tree(), ListKind::lh);
  std::string path = std::string("Objects/") + kGuid + "/Description";
  uint64_t vk = Hive::at(hive.values[path + ":Type"]);
  struct Case {
    uint32_t lengthField;
    bool answers;
    uint32_t length;
  } cases[] = {
      {0x80000004u, true, 4}, {0x80000001u, true, 1}, {0x80000000u, true, 0},
      {0x80000005u, false, 0}, {0xFFFFFFFFu, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lengthField);
    hive.put32(vk + 4, c.lengthField);
    Reader r(hive.bytes);
    winreg_key *key = winreg_find_key(r.reg, nullptr, path.c_str());
    uint32_t length = 99;
    void *data = winreg_find_value(r.reg, key, "Type", &length);
    if (!c.answers) {
      EXPECT_EQ(data, nullptr);
      continue;
    }
    // The data is the data-offset field of the value cell itself.
    EXPECT_EQ(data, r.base() + vk + 8);
    EXPECT_EQ(length, c.length);
  }
}

TEST(Winreg, AnswersPointIntoTheCallersBuffer) {
  Hive hive = build_hive(sample_tree(), ListKind::lf);
  Reader r(hive.bytes);
  winreg_key *md = winreg_find_key(r.reg, nullptr, "MountedDevices");
  uint32_t length = 0;
  auto *data = static_cast<uint8_t *>(winreg_find_value(r.reg, md, "\\DosDevices\\C:", &length));
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(length, 12u);
  EXPECT_EQ(data, r.base() + Hive::at(hive.data["MountedDevices:\\DosDevices\\C:"]));
  std::vector<uint8_t> before(r.base(), r.base() + r.buffer.size);
  std::memcpy(data + 4, "\x10\x20\x30\x40\x50\x60\x70\x80", 8);
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i)
    changed += before[i] != r.base()[i];
  EXPECT_EQ(changed, 8u);
  uint32_t again = 0;
  EXPECT_EQ(std::memcmp(winreg_find_value(r.reg, md, "\\DosDevices\\C:", &again),
                        "\x01\x02\x03\x04\x10\x20\x30\x40\x50\x60\x70\x80", 12),
            0);

  // Inline data and key cells are the buffer's bytes too.
  char name[8];
  uint8_t *tiny = static_cast<uint8_t *>(winreg_value_at(r.reg, md, 2, name, sizeof name, nullptr, &length));
  tiny[0] = 'z';
  EXPECT_EQ(std::string(static_cast<char *>(winreg_find_value(r.reg, md, "Tiny", &length)), length), "zb");
  winreg_key *foo = winreg_find_key(r.reg, nullptr, "Foo");
  reinterpret_cast<uint8_t *>(foo)[76] = 'G';  // the first name byte
  EXPECT_EQ(key_name(foo), "Goo");
}

TEST(Winreg, HeaderMagicRefused) {
  std::string good = build_hive(sample_tree(), ListKind::lf).bytes;
  struct Case {
    std::string bytes;
  } cases[] = {{"xegf" + good.substr(4)}, {"rEgf" + good.substr(4)}, {"reGf" + good.substr(4)},
               {"regF" + good.substr(4)}, {"reg"}, {""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 4));
    std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    ::testing::internal::CaptureStderr();
    errno = 0;
    winreg *reg = winreg_open(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reg, nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(err, "winreg: header magic not recognised\n");
    winreg_close(reg);
  }
  ::testing::internal::CaptureStderr();
  Reader r(good);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(r.reg, nullptr);
}

// One damaged field per case; the look-up that reads it answers none.
TEST(Winreg, DamagedHivesAnswerNone) {
  const std::string g = kGuid;
  const std::string lastPath = "Objects/" + g + "/Elements/22000002";
  enum Lookup { kRoot, kFindFoo, kFindLast, kSubkeyAt, kFindValue, kValueAt };
  struct Case {
    const char *what;
    void (*damage)(Hive &);
    Lookup lookup;
    int error;
  } cases[] = {
      {"truncated inside a key cell",
       [](Hive &h) { h.bytes.resize(Hive::at(h.keys["Objects/{9dea862c-5cdd-4e70-acc1-f32b344d4795}/Elements/22000002"]) + 40); },
       kFindLast, EBADMSG},
      {"truncated inside a key's name",
       [](Hive &h) { h.bytes.resize(Hive::at(h.keys["Objects/{9dea862c-5cdd-4e70-acc1-f32b344d4795}/Elements/22000002"]) + 76 + 7); },
       kFindLast, EBADMSG},
      {"truncated inside the base block", [](Hive &h) { h.bytes.resize(30); }, kRoot, EBADMSG},
      {"truncated before the hive bin", [](Hive &h) { h.bytes.resize(4096); }, kRoot, EBADMSG},
      {"root offset 0xFFFFFFFF", [](Hive &h) { h.put32(36, 0xFFFFFFFFu); }, kRoot, EBADMSG},
      {"root offset 0xFFFFF000", [](Hive &h) { h.put32(36, 0xFFFFF000u); }, kRoot, EBADMSG},
      {"root not a key", [](Hive &h) { h.put32(36, h.subkeyLists[""]); }, kRoot, EBADMSG},
      {"key name length past the end",
       [](Hive &h) { h.put16(Hive::at(h.keys["Foo"]) + 72, 0xFFFF); }, kFindFoo, EBADMSG},
      {"subkey list offset 0xFFFFFFFF", [](Hive &h) { h.put32(Hive::at(h.keys[""]) + 28, 0xFFFFFFFFu); },
       kFindFoo, ENOENT},
      {"subkey list offset 0xFFFFF000", [](Hive &h) { h.put32(Hive::at(h.keys[""]) + 28, 0xFFFFF000u); },
       kFindFoo, EBADMSG},
      {"subkey list entry count past the end",
       [](Hive &h) { h.put16(Hive::at(h.subkeyLists[""]) + 2, 0xFFFF); }, kFindFoo, EBADMSG},
      {"subkey list is an index leaf",
       [](Hive &h) { h.bytes.replace(Hive::at(h.subkeyLists[""]), 2, "li"); }, kFindFoo, ENOTSUP},
      {"subkey list is an index root",
       [](Hive &h) { h.bytes.replace(Hive::at(h.subkeyLists[""]), 2, "ri"); }, kFindFoo, ENOTSUP},
      {"subkey list signature unknown",
       [](Hive &h) { h.bytes.replace(Hive::at(h.subkeyLists[""]), 2, "xx"); }, kSubkeyAt, EBADMSG},
      {"subkey entry offset 0xFFFFFFFF",
       [](Hive &h) { h.put32(Hive::at(h.subkeyLists[""]) + 4, 0xFFFFFFFFu); }, kFindFoo, EBADMSG},
      {"subkey entry names no key",
       [](Hive &h) { h.bytes.replace(Hive::at(h.keys["Foo"]), 2, "nj"); }, kFindFoo, EBADMSG},
      {"subkey count above the list's entries",
       [](Hive &h) { h.put32(Hive::at(h.keys[""]) + 20, 50); }, kSubkeyAt, EBADMSG},
      {"value count huge (wraps at 4 bytes each)",
       [](Hive &h) { h.put32(Hive::at(h.keys["MountedDevices"]) + 36, 0x40000001u); }, kFindValue, EBADMSG},
      {"value list offset 0xFFFFFFFF",
       [](Hive &h) { h.put32(Hive::at(h.keys["MountedDevices"]) + 40, 0xFFFFFFFFu); }, kValueAt, EBADMSG},
      {"value cell offset 0xFFFFF000",
       [](Hive &h) { h.put32(Hive::at(h.valueLists["MountedDevices"]), 0xFFFFF000u); }, kFindValue, EBADMSG},
      {"value cell not a value",
       [](Hive &h) { h.bytes.replace(Hive::at(h.values["MountedDevices:\\DosDevices\\C:"]), 2, "nk"); },
       kValueAt, EBADMSG},
      {"value name length past the end",
       [](Hive &h) { h.put16(Hive::at(h.values["MountedDevices:\\DosDevices\\C:"]) + 2, 0xFFFF); }, kFindValue,
       EBADMSG},
      {"data offset 0xFFFFFFFF",
       [](Hive &h) { h.put32(Hive::at(h.values["MountedDevices:\\DosDevices\\C:"]) + 8, 0xFFFFFFFFu); },
       kFindValue, EBADMSG},
      {"data length that wraps",
       [](Hive &h) {
         uint64_t vk = Hive::at(h.values["MountedDevices:\\DosDevices\\C:"]);
         h.put32(vk + 4, 0x7FFFF000u);
         h.put32(vk + 8, 0x80001000u);
       },
       kValueAt, EBADMSG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Hive hive = build_hive(sample_tree(), ListKind::lf);
    c.damage(hive);
    Reader r(hive.bytes);
    ASSERT_NE(r.reg, nullptr);
    bool byValue = c.lookup == kFindValue || c.lookup == kValueAt;
    winreg_key *md = byValue ? winreg_find_key(r.reg, nullptr, "MountedDevices") : nullptr;
    if (byValue) {
      ASSERT_NE(md, nullptr);
    }
    errno = 0;
    const void *answer = nullptr;
    uint32_t length = 99;
    char name[64];
    switch (c.lookup) {
    case kRoot:
      answer = winreg_root_key(r.reg);
      break;
    case kFindFoo:
      answer = winreg_find_key(r.reg, nullptr, "Foo");
      break;
    case kFindLast:
      answer = winreg_find_key(r.reg, nullptr, lastPath.c_str());
      break;
    case kSubkeyAt:
      answer = winreg_subkey_at(r.reg, winreg_root_key(r.reg), 3);
      if (std::string(c.what) != "subkey count above the list's entries")
        answer = winreg_subkey_at(r.reg, winreg_root_key(r.reg), 0);
      break;
    case kFindValue:
      answer = winreg_find_value(r.reg, md, "\\DosDevices\\C:", &length);
      break;
    case kValueAt:
      answer = winreg_value_at(r.reg, md, 0, name, sizeof name, nullptr, &length);
      break;
    }
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(errno, c.error);
    if (byValue) {
      EXPECT_EQ(length, 0u);
    }
  }
}

TEST(Winreg, SubkeyAtWithinTheListWhenTheCountIsTooHigh) {
  Hive hive = build_hive(sample_tree(), ListKind::lh);
  hive.put32(Hive::at(hive.keys[""]) + 20, 50);
  Reader r(hive.bytes);
  winreg_key *root = winreg_root_key(r.reg);
  EXPECT_EQ(key_name(winreg_subkey_at(r.reg, root, 2)), "Objects");
  EXPECT_EQ(winreg_subkey_at(r.reg, root, 3), nullptr);
  EXPECT_EQ(winreg_subkey_at(r.reg, root, 49), nullptr);
}

TEST(Winreg, CycleOfKeysEndsWithThePath) {
  // Foo's subkey list names Foo itself: every path through it is finite.
  Key root{"ROOT", {Key{"Foo", {Key{"Foo", {}, {}}}, {}}}, {}};
  Hive hive = build_hive(root, ListKind::lh);
  hive.put32(Hive::at(hive.subkeyLists["Foo"]) + 4, hive.keys["Foo"]);
  Reader r(hive.bytes);
  std::string path = "Foo";
  for (int i = 0; i < 2000; ++i)
    path += "/Foo";
  winreg_key *foo = winreg_find_key(r.reg, nullptr, "Foo");
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(winreg_find_key(r.reg, nullptr, path.c_str()), foo);
  EXPECT_EQ(winreg_subkey_at(r.reg, foo, 0), foo);
}

TEST(Winreg, BigDataValuesAnswerNone) {
  Key root{"ROOT", {}, {{"Big", WINREG_REG_BINARY, std::string(20000, 'b')}}};
  Hive hive = build_hive(root, ListKind::lf);
  {
    Reader r(hive.bytes);
    uint32_t length = 0;
    EXPECT_NE(winreg_find_value(r.reg, winreg_root_key(r.reg), "Big", &length), nullptr);
    EXPECT_EQ(length, 20000u);
  }
  hive.bytes.replace(Hive::at(hive.data[":Big"]), 2, "db");
  Reader r(hive.bytes);
  uint32_t length = 99;
  errno = 0;
  EXPECT_EQ(winreg_find_value(r.reg, winreg_root_key(r.reg), "Big", &length), nullptr);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(length, 0u);
}

TEST(Winreg, UnusableArguments) {
  Hive hive = build_hive(sample_tree(), ListKind::lf);
  Reader r(hive.bytes);
  uint32_t length;
  char name[4];
  EXPECT_EQ(winreg_root_key(nullptr), nullptr);
  EXPECT_EQ(winreg_find_key(r.reg, nullptr, nullptr), nullptr);
  EXPECT_EQ(winreg_find_value(r.reg, nullptr, "x", &length), nullptr);
  EXPECT_EQ(winreg_value_at(r.reg, nullptr, 0, name, sizeof name, nullptr, nullptr), nullptr);
  EXPECT_EQ(winreg_subkey_at(r.reg, nullptr, 0), nullptr);
  EXPECT_EQ(winreg_key_name(nullptr, name, sizeof name), nullptr);
  EXPECT_EQ(winreg_subkey_count(nullptr), 0u);
  EXPECT_EQ(winreg_value_count(nullptr), 0u);
  winreg_close(nullptr);
}

} // namespace
