// What the HFS wrapper's files hold: the ReadMe that a system without HFS
// Plus shows in place of the embedded volume, and the "System" file's
// resource fork.  The geometry reserves room for exactly these bytes.
#include <array>

#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// 584 characters with carriage-return line breaks; two zero bytes follow on
// disk.
constexpr char kReadMeText[] =
    "Where have my files gone?\r"
    "\r"
    "This disk holds an HFS Plus volume. The system software running on this computer cannot read HFS Plus "
    "volumes, so all you see is this small stand-in volume. Your files are still on the disk, safe and unharmed.\r"
    "\r"
    "To find out which system version this computer runs, choose \"About This Computer\" from the Apple menu. "
    "HFS Plus volumes need system version 8.1 or later.\r"
    "\r"
    "To reach your files, you can:\r"
    "1. start up this computer from a newer system,\r"
    "2. connect this disk to a computer with a newer system, or\r"
    "3. share this disk over a network from such a computer.";
static_assert(sizeof kReadMeText == 585);

constexpr std::array<uint8_t, HFS_WRAPPER_README_LENGTH> readme_bytes() {
  std::array<uint8_t, HFS_WRAPPER_README_LENGTH> b{};
  for (size_t i = 0; i + 1 < sizeof kReadMeText; i++)
    b[i] = uint8_t(kReadMeText[i]);
  return b;
}

constexpr std::array<uint8_t, HFS_WRAPPER_README_LENGTH> kReadMe = readme_bytes();

// An empty classic resource fork: the 16-byte header (data at 256, map at
// 256, no data, a 30-byte map), the reserved and application areas, then
// the map: a copy of the header, the next-map handle, file reference and
// attributes, the type list at map offset 28 and the name list at 30, and a
// type count of -1 + 1 = 0.
constexpr uint32_t kDataOffset = 256, kMapLength = 30;
constexpr uint16_t kTypeListOffset = 28, kNameListOffset = 30;
constexpr size_t kForkLength = kDataOffset + kMapLength;

constexpr void put32(std::array<uint8_t, kForkLength> &b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}
constexpr void put16(std::array<uint8_t, kForkLength> &b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

constexpr std::array<uint8_t, kForkLength> empty_resource_fork() {
  std::array<uint8_t, kForkLength> b{};
  for (size_t header : {size_t(0), size_t(kDataOffset)}) {
    put32(b, header, kDataOffset);
    put32(b, header + 4, kDataOffset);
    put32(b, header + 8, 0);
    put32(b, header + 12, kMapLength);
  }
  put16(b, kDataOffset + 24, kTypeListOffset);
  put16(b, kDataOffset + 26, kNameListOffset);
  put16(b, kDataOffset + kTypeListOffset, 0xFFFF);
  return b;
}

constexpr std::array<uint8_t, kForkLength> kSystemResourceFork = empty_resource_fork();

} // namespace

const uint8_t *const hfs_wrapper_readme = kReadMe.data();
const uint32_t hfs_wrapper_system_rsrc_length = uint32_t(kSystemResourceFork.size());
const uint8_t *const hfs_wrapper_system_rsrc = kSystemResourceFork.data();
