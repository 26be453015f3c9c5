// Boot sectors built by the tests (in memory caches): any geometry, so the
// type boundaries and the refusals can be shown without mkfs.fat's choices.
#pragma once

#include <cstdint>

#include "libfsutils/cache.h"

namespace fattest {

struct Geometry {
  uint32_t bytes_per_sector = 512;
  uint32_t sectors_per_cluster = 1;
  uint32_t reserved = 1;
  uint32_t fats = 2;
  uint32_t root_entries = 512;
  uint32_t fat_size = 16;
  uint32_t clusters = 5000;   // total = first data sector + clusters x sectors per cluster
  bool fat32 = false;         // FAT32 layout: root entries 0, FSInfo at 1, backup at 6
  uint32_t extra_sectors = 64;   // how much of the data area the cache holds

  uint64_t first_data() const {
    return reserved + static_cast<uint64_t>(fats) * fat_size +
           (static_cast<uint64_t>(root_entries) * 32 + bytes_per_sector - 1) / bytes_per_sector;
  }
  uint64_t total() const { return first_data() + static_cast<uint64_t>(clusters) * sectors_per_cluster; }
};

// The FAT size in sectors that `clusters` entries need (type by count).
uint32_t fat_size_for(uint32_t clusters, uint32_t bytes_per_sector, bool fat32);

// A memory cache holding the boot sector (and FSInfo) of the geometry, the
// first two FAT entries of each copy and the start of the data area.
cache *build_volume(const Geometry &g);

// Little-endian patches of the memory cache's bytes.
void poke8(cache *c, uint64_t offset, uint8_t value);
void poke16(cache *c, uint64_t offset, uint16_t value);
void poke32(cache *c, uint64_t offset, uint32_t value);
uint32_t peek32(cache *c, uint64_t offset);
uint16_t peek16(cache *c, uint64_t offset);

} // namespace fattest
