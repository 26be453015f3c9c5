// Key orders of the catalog, extents, attributes and hot-files trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libhfs/hfs.h"
// Internals: this file builds volume objects for the key orders.
#include "libhfs/hfs_internal.h"

namespace {

std::vector<uint8_t> hfs_key(uint32_t parent, const std::string &name) {
  std::vector<uint8_t> k(6 + name.size());
  k[0] = 0;
  store_be32(k.data() + 1, parent);
  k[5] = uint8_t(name.size());
  memcpy(k.data() + 6, name.data(), name.size());
  return k;
}

std::vector<uint8_t> plus_key(uint32_t parent, const std::u16string &name) {
  std::vector<uint8_t> k(6 + 2 * name.size());
  store_be32(k.data(), parent);
  store_be16(k.data() + 4, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); i++)
    store_be16(k.data() + 6 + 2 * i, uint16_t(name[i]));
  return k;
}

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

using Compare = int (*)(const void *, uint16_t, const void *, uint16_t, void *);
int cmp(Compare f, const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  return sign(f(a.data(), uint16_t(a.size()), b.data(), uint16_t(b.size()), nullptr));
}

TEST(HfsKeys, LegacyCollation) {
  struct Case {
    uint32_t pa;
    std::string a;
    uint32_t pb;
    std::string b;
    int want;
  } cases[] = {
      {2, "abc", 2, "ABC", 0},
      {2, "ab", 2, "abc", -1},
      {2, "\x80", 2, "\x8A", 0},       // both weigh 0x4108
      {2, "\xAE", 2, "\xBE", 0},       // 0x4114
      {2, "`", 2, "a", 1},             // 0x4180 sorts after 'A' (0x4100)
      {2, "\xCA", 2, "!", -1},         // 0x2000 below 0x2100
      {2, "z", 3, "a", -1},            // parent first
      {2, "", 2, "", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.want, cmp(hfs_catalog_key_compare, hfs_key(c.pa, c.a), hfs_key(c.pb, c.b))) << c.a << " / " << c.b;
}

TEST(HfsKeys, HfsxBinaryAndHfsPlusCaseInsensitive) {
  EXPECT_EQ(-1, cmp(hfsx_catalog_key_compare, plus_key(2, u"B"), plus_key(2, u"a")));
  EXPECT_EQ(-1, cmp(hfsx_catalog_key_compare, plus_key(2, u"ab"), plus_key(2, u"abc")));
  EXPECT_EQ(1, cmp(hfsx_catalog_key_compare, plus_key(2, u"a"), plus_key(2, u"A")));
  EXPECT_EQ(0, cmp(hfs_plus_catalog_key_compare, plus_key(2, u"a"), plus_key(2, u"A")));
  EXPECT_EQ(1, cmp(hfs_plus_catalog_key_compare, plus_key(2, u"B"), plus_key(2, u"a")));
  EXPECT_EQ(-1, cmp(hfs_plus_catalog_key_compare, plus_key(1, u"z"), plus_key(2, u"a")));
  EXPECT_EQ(-1, cmp(hfs_plus_catalog_key_compare, plus_key(2, u""), plus_key(2, u"a")));
}

TEST(HfsKeys, ExtentsAndHotFiles) {
  auto ext = [](uint8_t fork, uint32_t id, uint32_t start) {
    std::vector<uint8_t> k(10);
    k[0] = fork;
    store_be32(k.data() + 2, id);
    store_be32(k.data() + 6, start);
    return k;
  };
  EXPECT_EQ(-1, cmp(hfs_plus_extent_key_compare, ext(0xFF, 5, 0), ext(0, 6, 0))); // file ID first
  EXPECT_EQ(-1, cmp(hfs_plus_extent_key_compare, ext(0, 6, 9), ext(0xFF, 6, 0))); // then fork
  EXPECT_EQ(-1, cmp(hfs_plus_extent_key_compare, ext(0, 6, 8), ext(0, 6, 9)));
  EXPECT_EQ(0, cmp(hfs_plus_extent_key_compare, ext(0, 6, 9), ext(0, 6, 9)));
  auto hot = [](uint8_t fork, uint32_t temp, uint32_t id) {
    std::vector<uint8_t> k(10);
    k[0] = fork;
    store_be32(k.data() + 2, temp);
    store_be32(k.data() + 6, id);
    return k;
  };
  EXPECT_EQ(-1, cmp(hfs_hotfile_key_compare, hot(0xFF, 1, 9), hot(0, 2, 1)));
  EXPECT_EQ(-1, cmp(hfs_hotfile_key_compare, hot(0xFF, 1, 1), hot(0, 1, 2)));
  EXPECT_EQ(-1, cmp(hfs_hotfile_key_compare, hot(0, 1, 1), hot(0xFF, 1, 1)));
}

TEST(HfsKeys, Attributes) {
  uint8_t a[64], b[64];
  auto key = [](uint8_t *k, uint32_t id, const char *name, uint32_t start) {
    uint16_t n = hfs_attr_make_key(k, id, name);
    store_be32(k + 6, start);
    return std::vector<uint8_t>(k, k + n);
  };
  EXPECT_EQ(-1, cmp(hfs_attr_key_compare, key(a, 5, "ab", 0), key(b, 5, "abc", 0)));
  EXPECT_EQ(-1, cmp(hfs_attr_key_compare, key(a, 5, "B", 0), key(b, 5, "a", 0)));
  EXPECT_EQ(-1, cmp(hfs_attr_key_compare, key(a, 5, "z", 0), key(b, 6, "a", 0)));
  EXPECT_EQ(-1, cmp(hfs_attr_key_compare, key(a, 5, "a", 0), key(b, 5, "a", 8)));
  EXPECT_EQ(0, cmp(hfs_attr_key_compare, key(a, 5, "a", 8), key(b, 5, "a", 8)));
}

} // namespace

namespace {

TEST(HfsKeys, SearchKeysCutLongNamesAndSwapColons) {
  static HFSVolume plus{}, legacy{};
  plus.info.signature = kHFSPlusSigWord;
  legacy.info.signature = kHFSSigWord;
  std::vector<uint8_t> a(6 + 2 * 256), b(6 + 2 * 256);
  std::string n1(300, 'x'), n2 = std::string(255, 'x') + "different";
  uint16_t la = hfs_catalog_make_key(&plus, a.data(), 2, n1.c_str());
  uint16_t lb = hfs_catalog_make_key(&plus, b.data(), 2, n2.c_str());
  EXPECT_EQ(6 + 2 * 255, la);
  EXPECT_EQ(la, lb);
  EXPECT_EQ(0, memcmp(a.data(), b.data(), la));
  EXPECT_EQ(6 + 31, hfs_catalog_make_key(&legacy, a.data(), 2, n1.c_str()));
  // ':' is stored as '/'.
  la = hfs_catalog_make_key(&plus, a.data(), 2, "a:b");
  EXPECT_EQ(12, la);
  EXPECT_EQ('/', a[6 + 3]);
  la = hfs_catalog_make_key(&legacy, a.data(), 2, "a:b");
  EXPECT_EQ('/', a[6 + 1]);
}

} // namespace
