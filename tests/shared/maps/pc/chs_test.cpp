// CHS geometry, addresses and the packed MBR fields.
#include <gtest/gtest.h>

#include "shared/maps/pc/chs.h"
#include "tests/shared/model/model_test_support.h"

using namespace modeltest;

TEST(CHS, SyntheticGeometry) {
  struct Case {
    uint64_t sectors;
    chs geometry;
  } cases[] = {
      {1000000, {992, 16, 63}},
      {16450561, {1024, 255, 63}},
      {200000, {793, 4, 63}},
      {16450560, {1024, 255, 63}}, // heads reach 256: N / 16065
  };
  for (const auto &c : cases) {
    TestDevice d(512, c.sectors * 512);
    EXPECT_EQ(chs_geometry_for_disk(d), c.geometry) << c.sectors;
  }
}

TEST(CHS, ATAGeometry) {
  TestDevice d(512, 1000000ull * 512);
  d.setATAGeometry({16383, 16, 63, false});
  EXPECT_EQ(chs_geometry_for_disk(d), (chs{1024, 255, 63}));
  d.setATAGeometry({16383, 16, 63, true});
  EXPECT_EQ(chs_geometry_for_disk(d), (chs{16383, 16, 63}));
  d.setATAGeometry({2000, 16, 63, false});
  EXPECT_EQ(chs_geometry_for_disk(d), (chs{1000, 32, 63}));
}

TEST(CHS, GeometryWithoutHeadsOrSectorsFallsBackToSynthetic) {
  TestDevice d(512, 1000000ull * 512);
  d.setATAGeometry({1000, 0, 63, false});
  EXPECT_EQ(chs_geometry_for_disk(d), (chs{992, 16, 63}));
  d.setATAGeometry({1000, 16, 0, true});
  EXPECT_EQ(chs_geometry_for_disk(d), (chs{992, 16, 63}));
}

TEST(CHS, AddressesPackingAndAdding) {
  chs g{1024, 255, 63};
  EXPECT_EQ(chs_from_lba(63, g), (chs{0, 1, 1}));
  EXPECT_EQ(chs_from_lba(0, g), (chs{0, 0, 1}));
  auto bytes = [](chs_bytes b) { return std::vector<int>{b.b[0], b.b[1], b.b[2]}; };
  EXPECT_EQ(bytes(chs_pack({1023, 254, 63})), (std::vector<int>{0xFE, 0xFF, 0xFF}));
  EXPECT_EQ(bytes(chs_pack({1024, 0, 1})), (std::vector<int>{0xFE, 0xFF, 0xFF}));
  EXPECT_EQ(bytes(chs_pack({5000, 3, 3})), (std::vector<int>{0xFE, 0xFF, 0xFF}));
  EXPECT_EQ(bytes(chs_pack({300, 5, 9})), (std::vector<int>{0x05, 0x49, 0x2C}));
  EXPECT_EQ(chs_unpack(0x05, 0x49, 0x2C), (chs{300, 5, 9}));
  EXPECT_EQ(chs_add({0, 1, 1}, {2, 0, 1}, g), (chs{2, 1, 2}));
  EXPECT_EQ(chs_add({7, 8, 9}, {0, 0, 0}, g), (chs{7, 8, 9}));
}
