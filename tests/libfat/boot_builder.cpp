/*
 * Lays out just enough of a FAT volume in a memory cache for tests to probe: the boot sector,
 * FSInfo on FAT32 and the opening entries of each FAT copy. build_volume writes the values of a
 * Geometry through the poke functions, which work on the cache's raw bytes at absolute offsets.
 * Tests can then patch fields with the same functions and read them back with the peek functions.
 */
#include "tests/libfat/boot_builder.h"

#include <cstring>

#include "tests/fixtures/storage/fault_cache.h"

namespace fattest {

uint32_t fat_size_for(uint32_t clusters, uint32_t bps, bool fat32) {
  uint64_t bits = fat32 ? 32 : clusters <= 4084 ? 12 : 16;
  // The two added entries are the reserved ones before cluster 2. Both divisions round up: 4084
  // clusters at 12 bits take 4086 x 12 / 8 = 6129 bytes, so 12 sectors of 512.
  uint64_t bytes = ((static_cast<uint64_t>(clusters) + 2) * bits + 7) / 8;
  return static_cast<uint32_t>((bytes + bps - 1) / bps);
}

void poke8(cache *c, uint64_t offset, uint8_t value) { storagefixtures::fault_cache_bytes(c)[offset] = value; }
void poke16(cache *c, uint64_t offset, uint16_t value) {
  uint8_t *b = storagefixtures::fault_cache_bytes(c) + offset;
  b[0] = static_cast<uint8_t>(value);
  b[1] = static_cast<uint8_t>(value >> 8);
}
void poke32(cache *c, uint64_t offset, uint32_t value) {
  poke16(c, offset, static_cast<uint16_t>(value));
  poke16(c, offset + 2, static_cast<uint16_t>(value >> 16));
}
uint16_t peek16(cache *c, uint64_t offset) {
  const uint8_t *b = storagefixtures::fault_cache_bytes(c) + offset;
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
uint32_t peek32(cache *c, uint64_t offset) { return peek16(c, offset) | (static_cast<uint32_t>(peek16(c, offset + 2)) << 16); }

cache *build_volume(const Geometry &g) {
  uint64_t bps = g.bytes_per_sector;
  // The cache holds only extra_sectors of the data area, while the boot sector declares all
  // clusters: the default geometry has 65 + 64 = 129 sectors here but a total of 5065.
  uint64_t sectors = g.first_data() + g.extra_sectors;
  cache *c = storagefixtures::fault_cache_create(sectors * bps, static_cast<uint32_t>(bps));
  const char oem[] = "TESTFAT ";
  memcpy(storagefixtures::fault_cache_bytes(c) + 3, oem, 8);
  poke8(c, 0, 0xEB);
  poke8(c, 1, 0x58);
  poke8(c, 2, 0x90);
  poke16(c, 11, static_cast<uint16_t>(bps));
  poke8(c, 13, static_cast<uint8_t>(g.sectors_per_cluster));
  poke16(c, 14, static_cast<uint16_t>(g.reserved));
  poke8(c, 16, static_cast<uint8_t>(g.fats));
  poke16(c, 17, static_cast<uint16_t>(g.root_entries));
  uint64_t total = g.total();
  if (total < 0x10000 && !g.fat32) {
    poke16(c, 19, static_cast<uint16_t>(total));
  } else {
    poke32(c, 32, static_cast<uint32_t>(total));
  }
  poke8(c, 21, 0xF8);
  poke16(c, 24, 32);
  poke16(c, 26, 4);
  if (g.fat32) {
    poke32(c, 36, g.fat_size);
    poke32(c, 44, 2);
    poke16(c, 48, 1);
    poke16(c, 50, g.reserved > 6 ? 6 : 0);
    poke8(c, 64, 0x80);
    poke8(c, 66, 0x29);
    poke32(c, 67, 0xC0FFEE01);
    memcpy(storagefixtures::fault_cache_bytes(c) + 71, "BOOTLABEL  FAT32   ", 19);
    // FSInfo is in sector 1, so FAT32 needs at least 2 reserved sectors, or the first FAT written
    // below would overwrite it.
    poke32(c, bps + 0, 0x41615252);
    poke32(c, bps + 484, 0x61417272);
    poke32(c, bps + 488, 0xFFFFFFFF);
    poke32(c, bps + 492, 0xFFFFFFFF);
    poke32(c, bps + 508, 0xAA550000);
  } else {
    poke16(c, 22, static_cast<uint16_t>(g.fat_size));
    poke8(c, 36, 0x80);
    poke8(c, 38, 0x29);
    poke32(c, 39, 0xC0FFEE01);
    memcpy(storagefixtures::fault_cache_bytes(c) + 43, "BOOTLABEL  FAT16   ", 19);
  }
  poke8(c, 510, 0x55);
  poke8(c, 511, 0xAA);
  for (uint32_t i = 0; i < g.fats; i++) {
    uint64_t fat = (g.reserved + static_cast<uint64_t>(i) * g.fat_size) * bps;
    if (g.fat32) {
      poke32(c, fat, 0x0FFFFFF8);
      poke32(c, fat + 4, 0x0FFFFFFF);
      // Cluster 2 is the root directory named at offset 44; this ends its chain after one cluster.
      poke32(c, fat + 8, 0x0FFFFFFF);
    } else if (g.clusters <= 4084) {
      // Two 12-bit entries share three bytes: F8 FF FF reads as 0xFF8, then 0xFFF.
      poke8(c, fat, 0xF8);
      poke8(c, fat + 1, 0xFF);
      poke8(c, fat + 2, 0xFF);
    } else {
      poke16(c, fat, 0xFFF8);
      poke16(c, fat + 2, 0xFFFF);
    }
  }
  return c;
}

} // namespace fattest
