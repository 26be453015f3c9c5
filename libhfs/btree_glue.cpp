// What the HFS Plus engine gives the storage library's B-tree engine: node
// I/O on the tree's file, locking on the volume lock, the key orders of
// every tree, and the debug printers.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libfsutils/unicode.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// The engine hands back the HFSFile as its client pointer. The lock taken belongs to that file's
// volume, so the trees of one volume exclude each other and not just users of the same tree.
void hfs_btree_lock(void *file) { hfs_fs_lock_real(static_cast<HFSFile *>(file)->volume); }
// Reduces the volume lock's answer to exactly 1 (taken) or 0 (not taken).
int hfs_btree_trylock(void *file) { return hfs_fs_trylock_real(static_cast<HFSFile *>(file)->volume) ? 1 : 0; }
void hfs_btree_unlock(void *file) { hfs_fs_unlock_real(static_cast<HFSFile *>(file)->volume); }

// Assembles one longer format string in `f` (source position, file name if there is one, then the
// engine's format) and lets hfs_log_error_v expand it with the engine's arguments. The arguments
// themselves are not touched here.
void hfs_btree_log(void *client, const char *format, const char *file, int line, const void *caller, ...) {
  char f[512];
  int n = snprintf(f, sizeof f, "%s:%u (from %p): ", file ? file : "", unsigned(line), caller);
  auto *hf = static_cast<HFSFile *>(client);
  // snprintf answers the length it wanted, which may be more than the buffer holds, so `n` is
  // checked before it serves as an offset. With n = 600 the subtraction from 512 would wrap.
  if (hf && hf->name && n >= 0 && size_t(n) < sizeof f)
    n += snprintf(f + n, sizeof f - n, "(%s) ", hf->name);
  // The name may have pushed `n` past the end, hence the second check. The format is copied
  // through "%s" so that its own conversions stay unexpanded until hfs_log_error_v.
  if (n >= 0 && size_t(n) < sizeof f)
    snprintf(f + n, sizeof f - n, "%s", format);
  va_list ap;
  va_start(ap, caller);
  hfs_log_error_v(f, ap);
  va_end(ap);
}

// Compares instead of subtracting: 1 - 0xFFFFFFFF wraps to 2 in 32 bits and would put the smaller
// number last.
int cmp_u32(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Indexed by byte - 0x80 in hfs_macroman_weight, for the bytes 0x80 to 0x9F. Equal entries make
// two bytes compare as the same: the entries for 0x80 and 0x8A are both 0x4108. Changing a weight
// changes the order in which existing trees are searched.
const uint16_t kWeights80[32] = {
    0x4108, 0x410C, 0x4310, 0x4502, 0x4E0A, 0x4F08, 0x5508, 0x4182, 0x4104, 0x4186, 0x4108,
    0x410A, 0x410C, 0x4310, 0x4502, 0x4584, 0x4586, 0x4588, 0x4982, 0x4984, 0x4986, 0x4988,
    0x4E0A, 0x4F82, 0x4F84, 0x4F86, 0x4F08, 0x4F0A, 0x5582, 0x5584, 0x5586, 0x5508,
};

// Names in keys come from disk: a length that runs past the key is cut to
// what the key holds.
uint16_t units_in_key(const uint8_t *key, uint16_t key_len, uint32_t at) {
  uint16_t units = load_be16(key + at);
  if (key_len < at + 2)
    return 0;
  // `at` is the offset of the 16-bit length and the name follows it directly. A 12-byte key with
  // its length at offset 4 has room for (12 - 4 - 2) / 2 = 3 units, whatever larger number is
  // stored.
  uint32_t room = (key_len - at - 2) / 2;
  return units > room ? uint16_t(room) : units;
}

// Prints nothing for a key too short to hold the fixed fields, so the loads stay inside the key.
void print_extent_key(const void *bytes, uint16_t length) {
  auto *k = static_cast<const uint8_t *>(bytes);
  if (length >= kHFSPlusExtentKeyMaximumLength)
    fprintf(stderr, "{ forkType 0x%x, fileID %u, startBlock %u }", k[hfs_extent_key::forkType],
            load_be32(k + hfs_extent_key::fileID), load_be32(k + hfs_extent_key::startBlock));
}
void print_hfs_extent_key(const void *bytes, uint16_t length) {
  auto *k = static_cast<const uint8_t *>(bytes);
  // Same fields as the HFS Plus key, but the start block has 16 bits here and needs the narrower
  // load.
  if (length >= kHFSExtentKeyMaximumLength)
    fprintf(stderr, "{ forkType 0x%x, fileID %u, startBlock %u }", k[hfs_legacy_extent_key::forkType],
            load_be32(k + hfs_legacy_extent_key::fileID), load_be16(k + hfs_legacy_extent_key::startBlock));
}
void print_extent_record(const void *bytes, uint16_t length) {
  auto *r = static_cast<const uint8_t *>(bytes);
  fputs("{ ", stderr);
  // Stops at the end of the data or after a full extent record, whichever comes first, and leaves
  // out an incomplete last extent: 20 bytes of 8-byte extents print two pairs.
  for (uint16_t i = 0; i + hfs_fork::kExtentSize <= length && i < kHFSPlusExtentRecordSize; i += hfs_fork::kExtentSize)
    fprintf(stderr, "<%u, %u> ", load_be32(r + i), load_be32(r + i + hfs_fork::kExtentBlockCount));
  fputs("}", stderr);
}
void print_hfs_extent_record(const void *bytes, uint16_t length) {
  auto *r = static_cast<const uint8_t *>(bytes);
  fputs("{ ", stderr);
  constexpr uint16_t kSize = sizeof(HFSExtentDescriptorLayout);
  // Start and count are 16 bits each, so an extent takes 4 bytes and a 10-byte record prints two
  // pairs.
  for (uint16_t i = 0; i + kSize <= length && i < kHFSExtentRecordSize; i += kSize)
    fprintf(stderr, "<%u, %u> ", load_be16(r + i), load_be16(r + i + offsetof(HFSExtentDescriptorLayout, blockCount)));
  fputs("}", stderr);
}
void print_catalog_key(const void *bytes, uint16_t length) {
  auto *k = static_cast<const uint8_t *>(bytes);
  if (length < kHFSCatalogKeyFixedLength)
    return;
  char name[513];
  // The name is in disk byte order and has no terminator, so the unit count must come from
  // units_in_key, which limits it to the key's real length.
  utf16_to_utf8(reinterpret_cast<const uint16_t *>(k + hfs_catalog_key::nodeName),
                units_in_key(k, length, hfs_catalog_key::nodeNameLength), name, sizeof name, false);
  fprintf(stderr, "{ parent %u, name \"%s\" }", load_be32(k + hfs_catalog_key::parentID), name);
}
void print_hfs_catalog_key(const void *bytes, uint16_t length) {
  auto *k = static_cast<const uint8_t *>(bytes);
  if (length < kHFSCatalogKeyFixedLength)
    return;
  uint8_t name_length = k[hfs_legacy_catalog_key::nodeNameLength];
  // The stored name length is cut to the bytes behind the fixed part. The name has no terminator,
  // so this count is also what ends the "%.*s" below; its bytes are printed without conversion to
  // UTF-8.
  int room = length - int(hfs_legacy_catalog_key::nodeName);
  int n = name_length > room ? room : name_length;
  fprintf(stderr, "{ parent %u, name \"%.*s\" }", load_be32(k + hfs_legacy_catalog_key::parentID), n,
          reinterpret_cast<const char *>(k + hfs_legacy_catalog_key::nodeName));
}
// Serves the catalogs of both formats, since the record type tells them apart. HFS Plus folders,
// files and threads are printed field by field; other known types get their name and a hex dump.
void print_catalog_record(const void *bytes, uint16_t length) {
  auto *r = static_cast<const uint8_t *>(bytes);
  if (length < 2)
    return;
  uint16_t type = hfs_record_type(r);
  const char *name = nullptr;
  switch (type) {
  case kHFSPlusFolderRecord: name = "kHFSPlusFolderRecord"; break;
  case kHFSPlusFileRecord: name = "kHFSPlusFileRecord"; break;
  case kHFSPlusFolderThreadRecord: name = "kHFSPlusFolderThreadRecord"; break;
  case kHFSPlusFileThreadRecord: name = "kHFSPlusFileThreadRecord"; break;
  case kHFSFolderRecord: name = "kHFSFolderRecord"; break;
  case kHFSFileRecord: name = "kHFSFileRecord"; break;
  case kHFSFolderThreadRecord: name = "kHFSFolderThreadRecord"; break;
  case kHFSFileThreadRecord: name = "kHFSFileThreadRecord"; break;
  }
  // An unknown type is dumped from byte 0, type field included, because no name stands for it.
  if (!name) {
    fprintf(stderr, "<type %4x> { ", type);
    for (uint16_t i = 0; i < length; i++)
      fprintf(stderr, "%02x ", r[i]);
    fputs("}", stderr);
    return;
  }
  fprintf(stderr, "%s\n", name);
  // A folder or file record shorter than the folder layout fails this test and ends in the hex
  // dump below, so the fixed offsets are read from complete records.
  if ((type == kHFSPlusFolderRecord || type == kHFSPlusFileRecord) && length >= hfs_folder::kSize) {
    // Folder and file records share their first 88 bytes (a file's valence is reserved).
    fprintf(stderr, "  flags 0x%04x\n  valence %u\n  CNID %u\n", load_be16(r + hfs_folder::flags),
            load_be32(r + hfs_folder::valence), load_be32(r + hfs_folder::folderID));
    fprintf(stderr, "  createDate %u\n  contentModDate %u\n  attributeModDate %u\n  accessDate %u\n  backupDate %u\n",
            load_be32(r + hfs_folder::createDate), load_be32(r + hfs_folder::contentModDate),
            load_be32(r + hfs_folder::attributeModDate), load_be32(r + hfs_folder::accessDate),
            load_be32(r + hfs_folder::backupDate));
    const uint8_t *bsd = r + hfs_folder::bsdInfo;
    fprintf(stderr, "  ownerID %u\n  groupID %u\n  adminFlags 0x%02x\n  ownerFlags 0x%02x\n  fileMode 0%o\n  special %u\n",
            load_be32(bsd + hfs_bsd::ownerID), load_be32(bsd + hfs_bsd::groupID), bsd[hfs_bsd::adminFlags],
            bsd[hfs_bsd::ownerFlags], load_be16(bsd + hfs_bsd::fileMode), load_be32(bsd + hfs_bsd::special));
    fputs("  finderInfo", stderr);
    // Runs from the first Finder information field up to the text encoding, so both Finder blocks
    // come out as one row of raw bytes.
    for (size_t i = hfs_folder::userInfo; i < hfs_folder::textEncoding; i++)
      fprintf(stderr, " %02x", r[i]);
    fprintf(stderr, "\n  textEncoding %u\n", load_be32(r + hfs_folder::textEncoding));
    // The forks lie behind the part shared with folders, so they need the length of a full file
    // record.
    if (type == kHFSPlusFileRecord && length >= hfs_file::kSize) {
      for (int f = 0; f < 2; f++) {
        const uint8_t *fd = r + (f ? hfs_file::resourceFork : hfs_file::dataFork);
        fprintf(stderr, "  %s fork: logicalSize %llu, clumpSize %u, totalBlocks %u, extents", f ? "resource" : "data",
                (unsigned long long)load_be64(fd + hfs_fork::logicalSize), load_be32(fd + hfs_fork::clumpSize),
                load_be32(fd + hfs_fork::totalBlocks));
        // Prints the unused slots too; they show up as <0, 0> when they are zero.
        for (size_t e = 0; e < kHFSPlusExtentRecordSize / hfs_fork::kExtentSize; e++) {
          const uint8_t *extent = fd + hfs_fork::extents + hfs_fork::kExtentSize * e;
          fprintf(stderr, " <%u, %u>", load_be32(extent), load_be32(extent + hfs_fork::kExtentBlockCount));
        }
        fputs("\n", stderr);
      }
    }
  } else if ((type == kHFSPlusFolderThreadRecord || type == kHFSPlusFileThreadRecord) && length >= hfs_thread::nodeName) {
    char n[513];
    // The stored length is cut to the record. With the name at offset 10, an 18-byte record that
    // claims 200 units shows (18 - 10) / 2 = 4.
    uint16_t units = load_be16(r + hfs_thread::nodeNameLength);
    if (hfs_thread::nodeName + 2u * units > length)
      units = uint16_t((length - hfs_thread::nodeName) / 2);
    utf16_to_utf8(reinterpret_cast<const uint16_t *>(r + hfs_thread::nodeName), units, n, sizeof n, false);
    fprintf(stderr, "  parentID %u\n  nodeName \"%s\"\n", load_be32(r + hfs_thread::parentID), n);
  } else {
    // Takes the legacy records and the HFS Plus records that were too short above. It starts at
    // byte 2 because the type has already been printed by name.
    for (uint16_t i = 2; i < length; i++)
      fprintf(stderr, "%02x ", r[i]);
    fputs("\n", stderr);
  }
}
// The length must be exactly 10, as the fields are read at fixed offsets; anything else is
// reported in the output and not decoded.
void print_hotfile_key(const void *bytes, uint16_t length) {
  auto *k = static_cast<const uint8_t *>(bytes);
  if (length != 10) {
    fputs("Bad key length!", stderr);
    return;
  }
  fprintf(stderr, "ID: %u", load_be32(k + hfs_hotfile_key::fileID));
  if (k[hfs_hotfile_key::forkType] == 0xFF)
    fputs(" (rsrc)", stderr);
  // A temperature of 0xFFFFFFFF marks a lookup record, which is found by file ID, so it is not
  // shown as a temperature.
  if (load_be32(k + hfs_hotfile_key::temperature) != 0xFFFFFFFF)
    fprintf(stderr, ", temp: %u", load_be32(k + hfs_hotfile_key::temperature));
}

void print_hotfile_record(const void *bytes, uint16_t length) {
  auto *r = static_cast<const char *>(bytes);
  if (length != 4) {
    fputs("Bad length!", stderr);
    return;
  }
  // What the four bytes mean depends on the key, which is not passed in, so they are shown both as
  // a number and as text. The precision in "%.4s" ends the text, since the record has no NUL.
  fprintf(stderr, "temp/file: %u/%.4s", load_be32(reinterpret_cast<const uint8_t *>(r)), r);
}

} // namespace

// The initialisers are positional and must stay in the order of the members of BTreeCallbacks. The
// client pointer given to these functions is the tree's HFSFile.
const BTreeCallbacks hfs_btree_callbacks = {
    hfs_btree_read_node, hfs_btree_write_node, hfs_btree_grow, hfs_btree_lock, hfs_btree_trylock, hfs_btree_unlock,
    hfs_btree_last_error, mem_alloc, mem_free, nullptr, hfs_btree_log,
};

// A node is a byte range of the tree file's data fork, so the tree is read through the same call
// as other forks. The result of hfs_read goes back to the engine unchanged.
int64_t hfs_btree_read_node(uint64_t offset, void *buffer, uint64_t length, void *file) {
  return hfs_read(static_cast<HFSFile *>(file), HFSDataFork, int64_t(offset), buffer, length);
}

int64_t hfs_btree_write_node(uint64_t offset, const void *buffer, uint64_t length, void *file) {
  return hfs_write(static_cast<HFSFile *>(file), HFSDataFork, int64_t(offset), buffer, length);
}

// `*node_count` is the count wanted on entry and the count obtained on success, which can be
// larger. The fork is extended first, then its logical size is raised to the allocation, and last
// the new part is zeroed.
int hfs_btree_grow(uint32_t *node_count, uint32_t node_size, void *client) {
  auto *file = static_cast<HFSFile *>(client);
  HFSVolume *v = file->volume;
  uint64_t old_size = file->data_fork.logicalSize;
  // The product is formed in 64 bits: 600,000 nodes of 8192 bytes are 4,915,200,000 bytes, more
  // than 32 bits hold.
  if (hfs_set_fork_length(file, HFSDataFork, uint64_t(*node_count) * node_size,
                          (file->flags & HFSFF_NO_OVERFLOW) != 0, true) < 0)
    return HFS_REPORT(HFS_ERR_GROW_BTREE_FILE, 0, "Insufficient space to grow btree file %u (need %u nodes, node size %u)", file->cnid,
                      *node_count, node_size);
  // Puts the whole allocation to use. If 3 nodes of 4096 bytes were wanted and the fork now has 8
  // blocks of 4096, the size becomes 32768 and the engine is told 8 nodes.
  file->data_fork.logicalSize = uint64_t(file->data_fork.totalBlocks) * v->info.blk_size;
  *node_count = uint32_t(file->data_fork.logicalSize / node_size);
  static const uint8_t zeros[256 * 1024] = {};
  // Starts at the size saved before growing, so existing nodes are not overwritten. An extension
  // of 600 KiB is written as 256, 256 and 88 KiB.
  for (uint64_t at = old_size; at < file->data_fork.logicalSize;) {
    uint64_t n = file->data_fork.logicalSize - at;
    if (n > sizeof zeros)
      n = sizeof zeros;
    // A short write counts as a failure too, since part of the new nodes would not be zeroed.
    if (hfs_write(file, HFSDataFork, int64_t(at), zeros, n) != int64_t(n))
      return -1;
    at += n;
  }
  return 0;
}

// Packs two values into one: the error code in the upper 32 bits and its value in the lower. Error
// 5 with value 2 gives 0x500000002.
int64_t hfs_btree_last_error() { return int64_t(uint64_t(hfs_last_error()) << 32 | hfs_last_error_value()); }

// Orders by file, then fork, then start block, so the extent records of one fork are neighbours in
// ascending block order. The lengths are ignored, so both keys must hold the complete fixed
// fields.
int hfs_plus_extent_key_compare(const void *a, uint16_t, const void *b, uint16_t, void *) {
  auto *x = static_cast<const uint8_t *>(a);
  auto *y = static_cast<const uint8_t *>(b);
  namespace K = hfs_extent_key;
  if (int c = cmp_u32(load_be32(x + K::fileID), load_be32(y + K::fileID)))
    return c;
  if (int c = cmp_u32(x[K::forkType], y[K::forkType]))
    return c;
  return cmp_u32(load_be32(x + K::startBlock), load_be32(y + K::startBlock));
}

// Same order as for HFS Plus, with the legacy offsets and a 16-bit start block.
int hfs_extent_key_compare(const void *a, uint16_t, const void *b, uint16_t, void *) {
  auto *x = static_cast<const uint8_t *>(a);
  auto *y = static_cast<const uint8_t *>(b);
  namespace K = hfs_legacy_extent_key;
  if (int c = cmp_u32(load_be32(x + K::fileID), load_be32(y + K::fileID)))
    return c;
  if (int c = cmp_u32(x[K::forkType], y[K::forkType]))
    return c;
  return cmp_u32(load_be16(x + K::startBlock), load_be16(y + K::startBlock));
}

// The parent comes first, which keeps a folder's entries together, and an empty name sorts before
// the others, which puts the thread record in front. Folder walks depend on both. Names are then
// compared without regard to case.
int hfs_plus_catalog_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *) {
  auto *x = static_cast<const uint8_t *>(a);
  auto *y = static_cast<const uint8_t *>(b);
  namespace K = hfs_catalog_key;
  if (int c = cmp_u32(load_be32(x + K::parentID), load_be32(y + K::parentID)))
    return c;
  return fast_unicode_compare(reinterpret_cast<const uint16_t *>(x + K::nodeName), units_in_key(x, a_len, K::nodeNameLength),
                              reinterpret_cast<const uint16_t *>(y + K::nodeName), units_in_key(y, b_len, K::nodeNameLength));
}

// Case-sensitive order: names are compared as raw bytes. The units are stored big-endian, so
// memcmp gives their numeric order and "A" (0x0041) comes before "a" (0x0061). Only the sign of
// the result has meaning.
int hfsx_catalog_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *) {
  auto *x = static_cast<const uint8_t *>(a);
  auto *y = static_cast<const uint8_t *>(b);
  namespace K = hfs_catalog_key;
  if (int c = cmp_u32(load_be32(x + K::parentID), load_be32(y + K::parentID)))
    return c;
  uint16_t ux = units_in_key(x, a_len, K::nodeNameLength), uy = units_in_key(y, b_len, K::nodeNameLength);
  if (ux == uy)
    return memcmp(x + K::nodeName, y + K::nodeName, 2u * ux);
  // With different lengths the common part decides first; if it is equal, the shorter name goes in
  // front, as "ab" before "abc".
  int c = memcmp(x + K::nodeName, y + K::nodeName, 2u * (ux < uy ? ux : uy));
  if (c)
    return c;
  return ux < uy ? -1 : 1;
}

// Gives a name byte its place in the legacy order. By default this is the byte in the upper half,
// which leaves the lower half free to place special characters between two letters: 0x60 gets
// 0x4180, after "A" (0x4100) and before "B" (0x4200).
uint16_t hfs_macroman_weight(uint8_t b) {
  if (b == 0x60)
    return 0x4180;
  // Folds lower case onto upper case: "a" is 0x61, less 0x20 is 0x41, giving 0x4100 just like "A".
  if (b >= 0x61 && b <= 0x7A)
    return uint16_t((b - 0x20) << 8);
  if (b >= 0x80 && b <= 0x9F)
    return kWeights80[b - 0x80];
  // Single bytes that leave the default order. Some share a weight and so compare equal, such as
  // 0xAE and 0xBE, and 0xCA weighs the same as a space (0x2000).
  switch (b) {
  case 0xA7: return 0x5382;
  case 0xAE: return 0x4114;
  case 0xAF: return 0x4F0E;
  case 0xBB: return 0x4192;
  case 0xBC: return 0x4F92;
  case 0xBE: return 0x4114;
  case 0xBF: return 0x4F0E;
  case 0xC7: return 0x2206;
  case 0xC8: return 0x2208;
  case 0xCA: return 0x2000;
  case 0xCB: return 0x4104;
  case 0xCC: return 0x410A;
  case 0xCD: return 0x4F0A;
  case 0xCE: return 0x4F14;
  case 0xCF: return 0x4F14;
  case 0xD2: return 0x2202;
  case 0xD3: return 0x2204;
  case 0xD4: return 0x2702;
  case 0xD5: return 0x2704;
  case 0xD8: return 0x5988;
  }
  return uint16_t(b << 8);
}

// Compares names by weight, byte by byte, so names that differ only in case are the same key.
// There is no tie-break on the raw bytes.
int hfs_catalog_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *) {
  auto *x = static_cast<const uint8_t *>(a);
  auto *y = static_cast<const uint8_t *>(b);
  namespace K = hfs_legacy_catalog_key;
  if (int c = cmp_u32(load_be32(x + K::parentID), load_be32(y + K::parentID)))
    return c;
  // Cuts the stored name length to what the key holds. With the name at offset 6, a 10-byte key
  // that claims 31 characters is compared by 4; a key too short for the fixed part counts as an
  // empty name.
  unsigned lx = a_len >= K::nodeName
                    ? (x[K::nodeNameLength] > a_len - K::nodeName ? a_len - K::nodeName : x[K::nodeNameLength])
                    : 0;
  unsigned ly = b_len >= K::nodeName
                    ? (y[K::nodeNameLength] > b_len - K::nodeName ? b_len - K::nodeName : y[K::nodeNameLength])
                    : 0;
  unsigned n = lx < ly ? lx : ly;
  for (unsigned i = 0; i < n; i++) {
    uint8_t p = x[K::nodeName + i], q = y[K::nodeName + i];
    if (p == q)
      continue;
    uint16_t wp = hfs_macroman_weight(p), wq = hfs_macroman_weight(q);
    // Different bytes of equal weight do not decide; the loop goes on to the next pair.
    if (wp != wq)
      return wp < wq ? -1 : 1;
  }
  return lx < ly ? -1 : lx > ly ? 1 : 0;
}

// Temperature comes first, so the tree runs from the coldest file to the hottest, and keys with
// 0xFFFFFFFF stand at the end, ordered by file ID.
int hfs_hotfile_key_compare(const void *a, uint16_t, const void *b, uint16_t, void *) {
  auto *x = static_cast<const uint8_t *>(a);
  auto *y = static_cast<const uint8_t *>(b);
  namespace K = hfs_hotfile_key;
  if (int c = cmp_u32(load_be32(x + K::temperature), load_be32(y + K::temperature)))
    return c;
  if (int c = cmp_u32(load_be32(x + K::fileID), load_be32(y + K::fileID)))
    return c;
  return cmp_u32(x[K::forkType], y[K::forkType]);
}

// Attached after each tree is opened.
void hfs_attach_printers(BTree *tree, int kind) {
  // Kinds 2 and 3 differ in their key layout but share a record printer, which goes by the record
  // type. An unknown kind leaves the tree's printers as they are.
  switch (kind) {
  case 0: bt_set_printers(tree, print_extent_key, print_extent_record); break;
  case 1: bt_set_printers(tree, print_hfs_extent_key, print_hfs_extent_record); break;
  case 2: bt_set_printers(tree, print_catalog_key, print_catalog_record); break;
  case 3: bt_set_printers(tree, print_hfs_catalog_key, print_catalog_record); break;
  case 4: bt_set_printers(tree, print_hotfile_key, print_hotfile_record); break;
  }
}
