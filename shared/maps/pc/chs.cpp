#include "shared/maps/pc/chs.h"

#include "shared/model/MapDevice.h"

namespace {

// Doubles the heads and halves the cylinders until the cylinders fit, as
// LBA-assisting BIOSes do.  Answers false when the heads reached 256.
bool doubleHeads(uint32_t &c, uint32_t &h) {
  uint32_t started;
  do {
    started = c;
    h *= 2;
    c /= 2;
  } while (started >= 2050 && h < 256);
  return h < 256;
}

} // namespace

chs chs_geometry_for_sector_count(uint64_t n) {
  if (n > kCHSMaxSectors)
    return {1024, 255, 63};
  uint32_t c = uint32_t(n / 252), h = 4;
  if (c <= 1024)
    return {c, 4, 63};
  if (!doubleHeads(c, h))
    return {uint32_t(n / 16065), 255, 63};
  return {c, h, 63};
}

chs chs_geometry_for_disk(const MapDevice &disk) {
  MapDevice::ATAGeometry ata;
  // A geometry with no heads or sectors would divide by zero below and in
  // every address computed from it: such a report is ignored.
  if (disk.ataDiskGeometry(ata) && ata.heads != 0 && ata.sectors != 0 && ata.cylinders != 0) {
    uint32_t c = ata.cylinders, h = ata.heads, s = ata.sectors;
    if (ata.isLogical)
      return {c, h, s};
    if (uint32_t(c * h * s) > kCHSMaxSectors)
      return {1024, 255, 63};
    if (c >= 1025 && h <= 255) {
      uint32_t c0 = c, h0 = h;
      if (!doubleHeads(c, h))
        return {uint32_t(uint64_t(c0) * h0 * s / 255 / s), 255, s};
    }
    return {c, h, s};
  }
  uint32_t bs = disk.mediaBlockSize();
  return chs_geometry_for_sector_count(bs ? disk.mediaSize() / bs : 0);
}

chs chs_from_lba(uint64_t n, const chs &g) {
  uint32_t s = g.sector ? g.sector : 63, h = g.head ? g.head : 255;
  return {uint32_t(n / s / h), uint32_t((n / s) % h), uint32_t(n % s + 1)};
}

chs_bytes chs_pack(const chs &a) {
  chs_bytes out;
  if (a.cylinder >= 1024) {
    out.b[0] = 0xFE;
    out.b[1] = 0xFF;
    out.b[2] = 0xFF;
    return out;
  }
  out.b[0] = uint8_t(a.head & 0xFF);
  out.b[1] = uint8_t((a.sector & 0x3F) | ((a.cylinder >> 8) & 0x3) << 6);
  out.b[2] = uint8_t(a.cylinder & 0xFF);
  return out;
}

chs chs_unpack(uint8_t b0, uint8_t b1, uint8_t b2) {
  return {uint32_t((b1 & 0xC0) * 4 + b2), b0, uint32_t(b1 & 0x3F)};
}

chs chs_add(const chs &x, const chs &y, const chs &g) {
  if (y.cylinder == 0 && y.head == 0 && y.sector == 0)
    return x;
  uint32_t S = g.sector ? g.sector : 63, H = g.head ? g.head : 255;
  uint32_t s = x.sector + y.sector;
  uint32_t h = x.head + y.head + s / S;
  return {x.cylinder + y.cylinder + h / H, h % H, s % S};
}
