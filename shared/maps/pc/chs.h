// CHS geometry: a disk's cylinder/head/sector geometry, block numbers as CHS
// addresses, and the packed 3-byte CHS fields of MBR entries.
#pragma once

#include <cstdint>

class MapDevice;

struct chs {
  uint32_t cylinder = 0;
  uint32_t head = 0;
  uint32_t sector = 0;
  bool operator==(const chs &) const = default;
};

struct chs_bytes {
  uint8_t b[3] = {0, 0, 0};
};

// The largest geometry an MBR can express: 1024 x 255 x 63 sectors.
inline constexpr uint32_t kCHSMaxSectors = 16450560;

chs chs_geometry_for_disk(const MapDevice &disk);
// The geometry for a sector count alone (no ATA geometry).
chs chs_geometry_for_sector_count(uint64_t sectors);
chs chs_from_lba(uint64_t block, const chs &geometry);
chs_bytes chs_pack(const chs &address);
chs chs_unpack(uint8_t b0, uint8_t b1, uint8_t b2);
chs chs_add(const chs &x, const chs &y, const chs &geometry);
