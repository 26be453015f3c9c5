// The HFS wrapper: a small legacy HFS volume around an HFS Plus volume, so
// that systems that read only HFS see a ReadMe instead of an unreadable
// disk.  Its geometry (how large a wrapper is and where the embedded volume
// starts inside it), the search for a wrapper of a given embedded size, and
// the builder that writes a wrapper around a volume already on disk.
#include <cerrno>
#include <cstring>
#include <vector>

#include "libfsutils/btree/btrecops.h"
#include "libfsutils/unicode.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

constexpr uint32_t kSectorSize = kHFSSectorSize;

// Master directory block fields.
using namespace hfs_mdb;
// The master directory block is the third sector and its copy the second
// last; the last sector stays zero.
constexpr uint64_t kMDBOffset = kHFSVolumeHeaderOffset;
constexpr uint64_t kAlternateMDBFromEnd = kHFSAlternateHeaderFromEnd;
constexpr uint16_t kBitmapStartSector = 3;
// Two boot sectors and the master directory block come before the bitmap.
constexpr uint32_t kMetadataSectorsBeforeBitmap = 3;

// Attributes of the finished wrapper: cleanly unmounted, spared blocks (the
// embedded volume is recorded as bad blocks), no cache required, software
// lock.  Systems that mount the embedded volume look for the spared and
// locked bits.
constexpr uint16_t kWrapperCreateAttributes = 0x0100;
constexpr uint32_t kWrapperAttributes = 0x8600;

constexpr uint16_t kWrapperNodeSize = 512;
constexpr uint16_t kExtentsMaxKeyLength = kHFSExtentKeyMaximumLength;
constexpr uint16_t kCatalogMaxKeyLength = kHFSCatalogKeyMaximumLength;

constexpr uint32_t four_cc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint8_t(s[3]);
}

// The special files' sizes, in wrapper blocks: 512-byte blocks get a
// two-block extents file, larger blocks one.  The catalog needs four
// 512-byte nodes (header, index and two leaves) for the root folder, its
// thread and the five files: four blocks of 512 bytes, two of 1024 or
// 1536, one of 2048 and more.  A smaller catalog would have to grow into
// the blocks reserved for the files, and the last file would find none.
uint32_t extents_blocks(uint32_t block_size) { return block_size == 512 ? 2 : 1; }
constexpr uint32_t kCatalogMinimumBytes = 2048;
uint32_t catalog_blocks(uint32_t block_size) {
  return (kCatalogMinimumBytes + block_size - 1) / block_size;
}
uint32_t desktop_db_nodes(uint32_t block_size) { return block_size > 1024 ? block_size / 512 : 2; }

uint64_t divide_up(uint64_t n, uint64_t d) { return (n + d - 1) / d; }

struct wrapper_file {
  const char *name;
  const char type[5];
  const char creator[5];
  uint16_t finder_flags;
};
const wrapper_file kDesktopDF = {"Desktop DF", "DTFL", "DMGR", 0x4000};
const wrapper_file kDesktopDB = {"Desktop DB", "BTFL", "DMGR", 0x4000};
const wrapper_file kReadMe = {"ReadMe", "ttro", "ttxt", 0x1000};
const wrapper_file kFinder = {"Finder", "FNDR", "MACS", 0x5100};
const wrapper_file kSystem = {"System", "zsys", "MACS", 0x5100};

HFSFile *create_file(HFSVolume *v, const wrapper_file &file) {
  return hfs_open_in_folder(v, kHFSRootFolderID, file.name, "w", four_cc(file.type), four_cc(file.creator),
                            int(file.finder_flags));
}

bool write_fork(HFSFile *f, int fork, const uint8_t *bytes, uint64_t length) {
  return hfs_write(f, fork, 0, bytes, length) == int64_t(length);
}

bool create_files(HFSVolume *v) {
  HFSFile *f = create_file(v, kDesktopDF);
  if (!f)
    return false;
  hfs_close(f);
  if (!(f = create_file(v, kDesktopDB)))
    return false;
  BTree *tree = bt_create(&hfs_btree_callbacks, f, hfs_wrapper_key_compare, kWrapperNodeSize, kCatalogMaxKeyLength,
                          0, desktop_db_nodes(v->info.blk_size));
  bool ok = tree && bt_close(tree) >= 0;
  hfs_close(f);
  if (!ok)
    return false;
  if (!(f = create_file(v, kReadMe)))
    return false;
  ok = write_fork(f, HFSDataFork, hfs_wrapper_readme, HFS_WRAPPER_README_LENGTH);
  hfs_close(f);
  if (!ok)
    return false;
  if (!(f = create_file(v, kFinder)))
    return false;
  hfs_close(f);
  if (!(f = create_file(v, kSystem)))
    return false;
  ok = write_fork(f, HFSRsrcFork, hfs_wrapper_system_rsrc, hfs_wrapper_system_rsrc_length);
  hfs_close(f);
  return ok;
}

// The embedded volume's blocks are used, and bad blocks, so that the
// wrapper never hands them out.
bool reserve_embedded_extent(HFSVolume *v, const hfs_wrapper_geometry &g) {
  HFSPlusExtentDescriptor extent = {g.embedded_start, g.embedded_count};
  hfs_fs_lock_real(v);
  bool ok = hfs_allocate_extent(v, &extent) == 0;
  if (ok && hfs_append_extent(v->special[HFS_SPECIAL_BADBLOCKS], HFSDataFork, &extent, false) < 0) {
    hfs_free_extent(v, &extent);
    ok = false;
  }
  hfs_fs_unlock_real(v);
  return ok;
}

void build_mdb(uint8_t *m, const hfs_wrapper_geometry &g, const uint8_t *name, size_t name_length) {
  uint32_t D = g.wrapper_block_size;
  uint32_t xb = extents_blocks(D), cb = catalog_blocks(D);
  uint32_t now = hfs_time_now();
  memset(m, 0, kSectorSize);
  store_be16(m + drSigWord, kHFSSigWord);
  store_be32(m + drCrDate, now);
  store_be32(m + drLsMod, now);
  store_be16(m + drAtrb, kWrapperCreateAttributes);
  store_be16(m + drVBMSt, kBitmapStartSector);
  store_be16(m + drAllocPtr, uint16_t(xb + cb));
  store_be16(m + drNmAlBlks, g.total_blocks);
  store_be32(m + drAlBlkSiz, D);
  store_be32(m + drClpSiz, D);
  store_be16(m + drAlBlSt, g.first_alloc_sector);
  store_be32(m + drNxtCNID, kHFSFirstUserCatalogNodeID);
  store_be16(m + drFreeBks, uint16_t(g.total_blocks - xb - cb));
  m[drVN] = uint8_t(name_length);
  memcpy(m + drVN + 1, name, name_length);
  store_be32(m + drWrCnt, 2);
  store_be32(m + drFndrInfo, kHFSRootFolderID);
  memcpy(m + drFndrInfo + 16, "enc", 4); // the encoding hint: "enc" and Mac Roman (0)
  store_be16(m + drEmbedSigWord, kHFSPlusSigWord);
  store_be16(m + drEmbedExtent, g.embedded_start);
  store_be16(m + drEmbedExtent + offsetof(HFSExtentDescriptor, blockCount), g.embedded_count);
  store_be32(m + drXTFlSize, xb * D);
  store_be32(m + drXTClpSiz, xb * D);
  store_be16(m + drXTExtRec, 0);
  store_be16(m + drXTExtRec + offsetof(HFSExtentDescriptor, blockCount), uint16_t(xb));
  store_be32(m + drCTFlSize, cb * D);
  store_be32(m + drCTClpSiz, cb * D);
  store_be16(m + drCTExtRec, uint16_t(xb));
  store_be16(m + drCTExtRec + offsetof(HFSExtentDescriptor, blockCount), uint16_t(cb));
}

} // namespace

int hfs_compute_wrapper_geometry(uint64_t size, uint32_t embedded_block_size, uint32_t partition_block_size,
                                 hfs_wrapper_geometry *geometry) {
  if (!geometry)
    return -1;
  *geometry = {};
  if (embedded_block_size < kSectorSize || embedded_block_size % kSectorSize || partition_block_size < kSectorSize ||
      partition_block_size % kSectorSize)
    return -1;
  // One embedded block above the largest multiple of embedded_block_size that
  // does not exceed size / 65536 keeps the block count below 65536.
  uint64_t sum = ((size / 65536) & ~uint64_t(kSectorSize - 1)) + embedded_block_size + kSectorSize - 1;
  if (sum > UINT32_MAX)
    return -1;
  uint32_t D = uint32_t(sum / embedded_block_size * embedded_block_size);
  uint64_t bitmap_sectors = divide_up(divide_up(size / D, 8), kSectorSize);
  // The front blocks hold the files the wrapper carries: the "System"
  // resource fork, the catalog, the extents file and "Desktop DB", the ReadMe.
  uint64_t front = divide_up(hfs_wrapper_system_rsrc_length, D) + catalog_blocks(D) + 2 * extents_blocks(D) +
                   divide_up(HFS_WRAPPER_README_LENGTH, D);
  uint32_t K = embedded_block_size <= 4096 ? embedded_block_size / kSectorSize : 8;
  uint64_t F = divide_up(bitmap_sectors + kMetadataSectorsBeforeBitmap, K) * K;
  // Pad so that the embedded volume starts on a partition block.
  uint64_t A =
      F + (partition_block_size - 1 - ((front * D + F * kSectorSize - 1) % partition_block_size)) / kSectorSize;
  if (A > 0xFFFF || size / kSectorSize < 2 + A)
    return -1;
  uint64_t T = (size / kSectorSize - 2 - A) / (D / kSectorSize);
  if (T > 0xFFFF || T <= front)
    return -1;
  geometry->embedded_start = uint16_t(front);
  geometry->embedded_count = uint16_t(T - front);
  geometry->first_alloc_sector = uint16_t(A);
  geometry->total_blocks = uint16_t(T);
  geometry->wrapper_block_size = D;
  geometry->embedded_block_size = embedded_block_size;
  return 0;
}

int hfs_find_wrapper_geometry(uint64_t embedded_size, uint32_t embedded_block_size, uint32_t partition_block_size,
                              hfs_wrapper_geometry *geometry) {
  uint64_t low = embedded_size, high = embedded_size + embedded_size / 2;
  hfs_wrapper_geometry best{};
  uint64_t best_bytes = 0;
  bool have_best = false;
  for (;;) {
    uint64_t mid = low + (high - low) / 2, span = high - low;
    hfs_wrapper_geometry g;
    // A size that holds no wrapper counts as too small.
    uint64_t e = 0;
    bool fits = hfs_compute_wrapper_geometry(mid, embedded_block_size, partition_block_size, &g) == 0;
    if (fits)
      e = uint64_t(g.embedded_count) * g.wrapper_block_size;
    if (fits && e == embedded_size) {
      if (geometry)
        *geometry = g;
      return 0;
    }
    if (!fits || e < embedded_size) {
      low = low + (high - low + 1) / 2;
    } else {
      if (!have_best || e < best_bytes) {
        best = g;
        best_bytes = e;
        have_best = true;
      }
      if (mid > embedded_size)
        high = mid;
      else
        low = mid;
    }
    if (span <= kSectorSize)
      break;
  }
  if (!have_best) {
    HFS_REPORT(HFS_ERR_WRAPPER_SIZE, 0, "Unable to compute a valid wrapper volume size (size %llu)",
               (unsigned long long)embedded_size);
    return -1;
  }
  if (geometry)
    *geometry = best;
  return 0;
}

uint64_t hfs_wrapper_size(const hfs_wrapper_geometry *geometry) {
  return uint64_t(geometry->total_blocks) * geometry->wrapper_block_size +
         uint64_t(geometry->first_alloc_sector) * kSectorSize + kAlternateMDBFromEnd;
}

int hfs_wrapper_key_compare(const void *, uint16_t, const void *, uint16_t, void *) { return 0; }

HFSVolume *hfs_build_wrapper(cache *provider, uint64_t offset, uint64_t size, const char *name,
                             uint32_t embedded_block_size, uint32_t partition_block_size) {
  if (!provider) {
    errno = EINVAL;
    HFS_REPORT(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    return nullptr;
  }
  hfs_wrapper_geometry g;
  int geometry = hfs_compute_wrapper_geometry(size, embedded_block_size, partition_block_size, &g);
  if (size > HFS_WRAPPER_MAX_SIZE && !(hfs_option_flags & HFS_OPTION_LARGE_WRAPPER)) {
    HFS_REPORT(HFS_ERR_WRAP_TOO_LARGE, 0,
               "File systems larger than 256GB cannot be wrapped (sector count %llu, size %u)",
               (unsigned long long)(size / kSectorSize), kSectorSize);
    return nullptr;
  }
  if (geometry < 0) {
    errno = EINVAL;
    HFS_REPORT(HFS_ERR_WRAPPER_SIZE, 0, "Unable to compute a valid wrapper volume size (size %llu)",
               (unsigned long long)size);
    return nullptr;
  }
  uint32_t D = g.wrapper_block_size;
  uint32_t xb = extents_blocks(D), cb = catalog_blocks(D);

  static const uint8_t zeros[kSectorSize] = {};
  for (uint64_t at : {offset, offset + kSectorSize, offset + size - kSectorSize})
    if (cache_write(provider, at, zeros, kSectorSize) < 0)
      return nullptr;

  uint8_t name_bytes[kMaxVolumeName];
  size_t name_length = name ? utf8_to_macroman(name, name_bytes, sizeof name_bytes) : 0;
  uint8_t mdb[kSectorSize];
  build_mdb(mdb, g, name_bytes, name_length);
  if (cache_write(provider, offset + kMDBOffset, mdb, kSectorSize) < 0 ||
      cache_write(provider, offset + size - kAlternateMDBFromEnd, mdb, kSectorSize) < 0) {
    HFS_REPORT(HFS_ERR_BUILD_WRAPPER_MDB, 0, "Unable to build a new MDB on disk (errno %d)", errno);
    return nullptr;
  }

  // Every sector of the bitmap is written, the last one too, so that no
  // stale bit from the disk's earlier contents survives.
  uint64_t bitmap_sectors = divide_up(divide_up(size / D, 8), kSectorSize);
  std::vector<uint8_t> bitmap(bitmap_sectors * kSectorSize, 0);
  for (uint32_t b = 0; b < xb + cb; b++)
    bitmap[b / 8] |= uint8_t(0x80 >> (b % 8));
  if (cache_write(provider, offset + uint64_t(kBitmapStartSector) * kSectorSize, bitmap.data(), bitmap.size()) < 0) {
    HFS_REPORT(HFS_ERR_BUILD_WRAPPER_BITMAP, 0, "Unable to build a new allocation bitmap on disk (errno %d)", errno);
    return nullptr;
  }

  uint64_t data = offset + uint64_t(g.first_alloc_sector) * kSectorSize;
  if (hfs_write_empty_btree(provider, data, uint64_t(xb) * D, kWrapperNodeSize, 0, kExtentsMaxKeyLength, 0) < 0) {
    HFS_REPORT(HFS_ERR_BUILD_WRAPPER_EXTENTS, 0, "Unable to build a new extents overflow file on disk (errno %d)", errno);
    return nullptr;
  }
  if (hfs_write_empty_btree(provider, data + uint64_t(xb) * D, uint64_t(cb) * D, kWrapperNodeSize, 0,
                            kCatalogMaxKeyLength, 0) < 0) {
    HFS_REPORT(HFS_ERR_BUILD_WRAPPER_CATALOG, 0, "Unable to build a new catlaog file on disk (errno %d)", errno);
    return nullptr;
  }

  HFSVolume *v = hfs_open(provider, offset, offset, size, "w");
  if (!v)
    return nullptr;
  // The root folder carries the name as the master directory block holds it.
  uint8_t pname[1 + kMaxVolumeName];
  pname[0] = uint8_t(name_length);
  memcpy(pname + 1, name_bytes, name_length);
  char root_name[4 * kMaxVolumeName + 1];
  pstring_to_utf8(pname, root_name, sizeof root_name);
  if (!reserve_embedded_extent(v, g) || hfs_create_legacy_root_folder(v, root_name) != 0 || !create_files(v)) {
    v->damaged = true;
    hfs_fs_close(v);
    return nullptr;
  }
  v->info.attributes |= kWrapperAttributes;
  return v;
}
