// The metadata zone of large journaled volumes, and the hot-files B-tree
// that tracks the forks kept in the zone's hot-file area.
//
// The zone is a range of blocks near the volume's start that the allocator
// keeps for metadata growth (bitmap, journal, extents, attributes and
// catalog reserves, quota files) with the hot-file area at its end.  The
// engine never moves files into or out of that area; it only computes the
// zone so that its own allocations stay outside it.
#include <cerrno>
#include <cstring>

#include "libfsutils/btree/btrecops.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// Works out which blocks the metadata zone covers, and keeps the temperature records of hot files.
// Each tracked fork has two records: a thread record, keyed by the fixed kThreadTemperature, whose
// value is the fork's current temperature, and a hot-file record, keyed by that temperature, whose
// value comes from the caller. Since the temperature is part of the second key, changes and
// deletions read the thread record first to learn where the other one is. The tree must have been
// opened on the volume beforehand, and reading a temperature, inserting, changing and deleting run
// under the volume lock so that the pair is handled as one.
constexpr uint64_t kMinimumZoneVolumeBytes = 10737418240ull; // 10 GiB
constexpr uint64_t kHotFileAreaMinimum = 10ull << 20;
constexpr uint64_t kHotFileAreaMaximum = 512ull << 20;
constexpr uint32_t kReserveClumps = 11;

constexpr const char *kHotFilesName = ".hotfiles.btree";
// Marks a thread record's key. It cannot serve as a real temperature, because both keys of a fork
// would then be the same.
constexpr uint32_t kThreadTemperature = 0xFFFFFFFF;
constexpr uint8_t kHotFileResourceFork = 0xFF;
constexpr uint16_t kHotFileKeyLength = 10;
constexpr uint16_t kHotFileDataLength = 4;

// Works for units that are not powers of two, but the unit must not be 0. For example, 1536 rounds
// to 4096 with a unit of 4096 and stays 1536 with a unit of 512.
uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Returns the value itself when it is already a power of two, and 1 for 0. The shift would
// overflow for values above 2^63; the callers here clamp to 2097152 or less.
uint64_t next_power_of_two(uint64_t value) {
  uint64_t p = 1;
  while (p < value)
    p <<= 1;
  return p;
}

uint64_t clamp(uint64_t value, uint64_t low, uint64_t high) { return value < low ? low : value > high ? high : value; }

// The bytes that quota files of a volume of `size` bytes may need in the
// hot-file area: 64 bytes a quota entry, user and group tables sized by the
// volume's GiB.
uint64_t quota_bytes(uint64_t size) {
  uint64_t gib = size >> 30;
  // The limits are powers of two themselves, so rounding up cannot leave the range. A 10 GiB
  // volume gives 2560 users, rounded to 4096, and 320 groups, raised to 2048, which makes 64 *
  // (4097 + 2049) = 393344 bytes.
  uint64_t users = next_power_of_two(clamp(gib * 256, 2048, 2097152));
  uint64_t groups = next_power_of_two(clamp(gib * 32, 2048, 262144));
  return 64 * ((users + 1) + (groups + 1));
}

// The attribute bit alone is not enough: the journal header must also have been loaded.
bool journal_usable(const HFSVolume *v) {
  return (v->info.attributes & kHFSVolumeJournaledMask) && v->jhdr_image != nullptr;
}

// Fills all ten bytes, the pad included, so that no stale stack byte gets into a stored key.
// Numbers are big-endian, as on disk.
void make_key(uint8_t key[kHotFileKeyLength], uint32_t temperature, uint32_t file_id, bool resource) {
  key[hfs_hotfile_key::forkType] = resource ? kHotFileResourceFork : 0;
  key[hfs_hotfile_key::pad] = 0;
  store_be32(key + hfs_hotfile_key::temperature, temperature);
  store_be32(key + hfs_hotfile_key::fileID, file_id);
}

BTreeIterator *no_tree() {
  HFS_REPORT(HFS_ERR_NO_HOT_FILES, 0, "The hot files btree code was invoked but there is no hot files btree");
  return nullptr;
}

// The file's btree pointer is cleared before the file is closed, so that it no longer refers to
// the tree closed just above. Both volume pointers end up null, which makes a second call harmless
// and lets the entry points see that there is no tree.
void close_hotfiles(HFSVolume *v) {
  if (v->hotfile_tree) {
    bt_close(v->hotfile_tree);
    v->hotfile_tree = nullptr;
  }
  if (v->hotfile_file) {
    v->hotfile_file->btree = nullptr;
    hfs_close(v->hotfile_file);
    v->hotfile_file = nullptr;
  }
}

// Inserts one record whose key must not exist yet: 81 when it does (or the
// place cannot be found), 82 when the insertion fails.
int insert_new(HFSVolume *v, uint32_t file_id, bool resource, uint32_t temperature, const uint8_t key[],
               uint32_t value) {
  BTree *t = v->hotfile_tree;
  uint8_t data[kHotFileDataLength];
  store_be32(data, value);
  BTreeIterator *it = bti_create(t);
  if (!it) {
    HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)", bt_error(t));
    return -1;
  }
  // The search fills this path and the insertion below uses it, so nothing may change the tree
  // between the two.
  BTreePathEntry path[BT_MAX_PATH] = {};
  int rc = bti_find_key(it, key, kHotFileKeyLength, path);
  uint16_t klen = 0;
  const uint8_t *found = rc == 0 ? bti_key(it, &klen) : nullptr;
  // An empty tree makes the search fail, yet it is a valid place for a first record. A successful
  // search does not mean an equal key, hence the comparison that follows.
  bool placed = rc == 0 || bti_error(it) == BTI_ERR_EMPTY;
  if (!placed || (found && bt_compare_keys(t, key, kHotFileKeyLength, found, klen) == 0)) {
    HFS_REPORT(HFS_ERR_HOT_FILE_INSERT_POINT, 0,
               "Unable to find an appropriate place to insert a new hot file record for file %u (resource fork? %u, "
               "temperature %u, iterator error %d, btree error %d)",
               file_id, unsigned(resource), temperature, bti_error(it), bt_error(t));
    bti_release(it);
    return -1;
  }
  if (bti_insert_record_unsafe(it, path, key, kHotFileKeyLength, data, kHotFileDataLength) < 0) {
    HFS_REPORT(HFS_ERR_HOT_FILE_INSERT, 0,
               "Unable to insert a new hot file record for file %u (resource fork? %u, temperature %u, iterator "
               "error %d, btree error %d)",
               file_id, unsigned(resource), temperature, bti_error(it), bt_error(t));
    bti_release(it);
    return -1;
  }
  bti_release(it);
  return 0;
}

// The temperature kept in a fork's thread record (79 when the record is
// missing or not 4 bytes).
int read_temperature(HFSVolume *v, uint32_t file_id, bool resource, uint32_t *temperature) {
  // Both records have values of the same length, so it is the thread key that makes this value a
  // temperature. The output is left untouched on failure.
  BTreeIterator *it = hfs_hotfiles_find(v, kThreadTemperature, file_id, resource);
  uint16_t len = 0;
  const uint8_t *data = it ? bti_data(it, &len) : nullptr;
  if (!data || len != kHotFileDataLength) {
    HFS_REPORT(HFS_ERR_HOT_FILE_RECORD, 0, "Unable to obtain hot file record from hot files btree (length %u, data %p)", unsigned(len),
               (const void *)data);
    if (it)
      bti_release(it);
    return -1;
  }
  *temperature = load_be32(data);
  bti_release(it);
  return 0;
}

} // namespace

void hfs_compute_metadata_zone(HFSVolume *v) {
  // Cleared first, so each early return leaves an all-zero zone, which means no zone.
  memset(v->metadata_zone, 0, sizeof v->metadata_zone);
  uint64_t bs = v->info.blk_size;
  uint64_t size = uint64_t(v->info.num_blks) * bs;
  if (!hfs_fs_is_hfs_plus(v) || size < kMinimumZoneVolumeBytes || !journal_usable(v) || bs == 0)
    return;

  const HFSPlusForkData &alloc = v->special[HFS_SPECIAL_ALLOCATION]->data_fork;
  const HFSPlusForkData &extents = v->special[HFS_SPECIAL_EXTENTS]->data_fork;
  const HFSPlusForkData &attributes = v->special[HFS_SPECIAL_ATTRIBUTES]->data_fork;
  const HFSPlusForkData &catalog = v->special[HFS_SPECIAL_CATALOG]->data_fork;

  // From here sizes are summed in bytes and turned into blocks only at the end. With 4096-byte
  // blocks the first two terms come to 8192 bytes.
  uint64_t sum = round_up(1536, bs) + bs + uint64_t(alloc.totalBlocks) * bs;
  // A journal outside the file system takes no blocks of this volume and is not counted.
  if (v->jib.flags & kJIJournalInFSMask)
    sum += v->jib.size;
  sum += uint64_t(extents.totalBlocks) * bs;
  uint64_t attributes_reserve = 0;
  // A volume without an attributes file gets no reserve for it. With a clump of 4 MiB the reserve
  // is 44 MiB, or 11264 blocks of 4096 bytes.
  if (attributes.totalBlocks) {
    uint64_t bytes = uint64_t(attributes.clumpSize) * kReserveClumps;
    sum += bytes;
    attributes_reserve = bytes / bs;
  }
  uint64_t catalog_bytes = uint64_t(catalog.clumpSize) * kReserveClumps;
  sum += catalog_bytes;
  uint64_t catalog_reserve = catalog_bytes / bs;

  // About 5 bytes for each KiB of volume: 10 GiB gives 50 MiB, and the upper limit takes over from
  // about 102.4 GiB.
  uint64_t hot = clamp(size / 1024 * 5, kHotFileAreaMinimum, kHotFileAreaMaximum);
  if (v->has_quota)
    hot += quota_bytes(size);

  // Sum, hot-file area and slack fill whole bitmap blocks.
  uint64_t unit = bs * bs * 8;
  uint64_t extra = round_up(sum + hot, unit) - (sum + hot);

  // Two thirds of the slack go to the catalog reserve, which stays a whole
  // number of catalog nodes; what that takes off goes to the hot files.
  uint64_t two_thirds = (extra - extra / 3) / bs;
  catalog_reserve += two_thirds;
  uint64_t taken_off = 0;
  BTreeHeaderRecord *hdr = v->catalog_tree ? bt_header(v->catalog_tree) : nullptr;
  // Nodes no larger than a block always fit evenly. With 8192-byte nodes on 4096-byte blocks, a
  // reserve of 1001 blocks becomes 1000 and taken_off is 1.
  if (hdr && hdr->nodeSize > bs) {
    uint64_t per_node = hdr->nodeSize / bs;
    taken_off = catalog_reserve % per_node;
    catalog_reserve -= taken_off;
  }

  // The end is the last block of the zone, not the one after it.
  uint64_t zone_end = (sum + hot + extra) / bs - 1;
  uint64_t hot_size = taken_off + (extra + hot - two_thirds * bs) / bs;
  // Also keeps the hot-file area from starting below block 1, the zone's start, and guarantees
  // that the end and the hot-file size fit in 32 bits. It must come before the first store, so
  // that a refused zone stays all zero.
  if (zone_end >= v->info.num_blks || hot_size > zone_end)
    return; // a volume too small for its own metadata has no zone
  v->metadata_zone[HFS_ZONE_START] = 1;
  v->metadata_zone[HFS_ZONE_END] = uint32_t(zone_end);
  v->metadata_zone[HFS_ZONE_CATALOG_RESERVE] = uint32_t(catalog_reserve);
  v->metadata_zone[HFS_ZONE_ATTRIBUTES_RESERVE] = uint32_t(attributes_reserve);
  v->metadata_zone[HFS_ZONE_HOTFILE_START] = uint32_t(zone_end + 1 - hot_size);
  v->metadata_zone[HFS_ZONE_HOTFILE_SIZE] = uint32_t(hot_size);
}

// A volume without the file is normal: the result is 0 and hotfile_tree stays null. The file is
// opened for writing only if the volume is writable.
int hfs_hotfiles_open(HFSVolume *v) {
  int found = 0;
  BTreeIterator *q = hfs_catalog_lookup(v, kHFSRootFolderID, kHotFilesName, nullptr, &found);
  if (q)
    bti_release(q);
  if (!found)
    return 0;
  HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, kHotFilesName, v->writable ? "r+" : "r");
  if (!f)
    return -1;
  BTree *t = hfs_open_special_btree(f, hfs_hotfile_key_compare);
  if (!t) {
    hfs_close(f);
    return HFS_REPORT(HFS_ERR_OPEN_HOT_FILES, 0, "Unable to open hot files btree");
  }
  hfs_attach_printers(t, 4);
  // Stored before the checks because hfs_hotfiles_header reads through the volume, and because
  // close_hotfiles then cleans up both when a check fails.
  v->hotfile_file = f;
  v->hotfile_tree = t;
  const uint8_t *user = hfs_hotfiles_header(v);
  // A header that cannot be read leaves both values 0 and is turned down by the magic check.
  uint32_t magic = user ? load_be32(user + hfs_hotfiles_info::magic) : 0;
  uint32_t version = user ? load_be32(user + hfs_hotfiles_info::version) : 0;
  if (magic != kHFSHotFilesMagic) {
    close_hotfiles(v);
    return HFS_REPORT(HFS_ERR_HOT_FILES_MAGIC, 0, "Hot files btree header contains incorrect magic value (should be %u, found %u)",
                      kHFSHotFilesMagic, magic);
  }
  if (version != kHFSHotFilesVersion) {
    close_hotfiles(v);
    return HFS_REPORT(HFS_ERR_HOT_FILES_VERSION, 0, "Unsupported hot files btree version %u", version);
  }
  return 0;
}

void hfs_hotfiles_close(HFSVolume *v) { close_hotfiles(v); }

// Returns a copy held in the volume, since the node buffer is released before returning. The
// caller must not free it, and the next call overwrites it.
const uint8_t *hfs_hotfiles_header(HFSVolume *v) {
  if (!v->hotfile_tree)
    return nullptr;
  uint8_t *node = bt_get_buffer(v->hotfile_tree, 0);
  if (!node)
    return nullptr;
  memcpy(v->hotfile_user_data, node + BT_USER_DATA_OFFSET, sizeof v->hotfile_user_data);
  bt_release_buffer(v->hotfile_tree, node);
  return v->hotfile_user_data;
}

// Returns an iterator that the caller must release, or null. This function takes no lock itself.
BTreeIterator *hfs_hotfiles_find(HFSVolume *v, uint32_t temperature, uint32_t file_id, bool resource) {
  if (!v->hotfile_tree)
    return no_tree();
  BTreeIterator *it = bti_create(v->hotfile_tree);
  if (!it) {
    HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
               bt_error(v->hotfile_tree));
    return nullptr;
  }
  uint8_t key[kHotFileKeyLength];
  make_key(key, temperature, file_id, resource);
  uint16_t klen = 0;
  const uint8_t *k = bti_find_key(it, key, kHotFileKeyLength, nullptr) == 0 ? bti_key(it, &klen) : nullptr;
  // The search may stop at a neighbouring key, so fork and file ID are compared again. Of the
  // temperature, only whether it marks a thread record is compared, which keeps the two kinds of
  // record apart.
  if (k && klen == kHotFileKeyLength && k[hfs_hotfile_key::forkType] == key[hfs_hotfile_key::forkType] &&
      load_be32(k + hfs_hotfile_key::fileID) == file_id &&
      (load_be32(k + hfs_hotfile_key::temperature) == kThreadTemperature) == (temperature == kThreadTemperature))
    return it;
  bti_release(it);
  return nullptr;
}

int hfs_hotfiles_get_temperature(HFSVolume *v, uint32_t file_id, bool resource, uint32_t *temperature) {
  if (!v->hotfile_tree) {
    no_tree();
    return -1;
  }
  hfs_fs_lock_real(v);
  int rc = read_temperature(v, file_id, resource, temperature);
  hfs_fs_unlock_real(v);
  return rc;
}

// A fork that already has a thread record is refused by the first insertion, and nothing changes.
int hfs_hotfiles_insert(HFSVolume *v, uint32_t file_id, bool resource, uint32_t temperature, uint32_t data) {
  if (!v->hotfile_tree) {
    no_tree();
    return -1;
  }
  if (!bt_header(v->hotfile_tree))
    return HFS_REPORT(HFS_ERR_BTREE, HFS_REPORT_BTREE_DECIMAL, "BTree error (%d)", bt_error(v->hotfile_tree));
  uint8_t thread[kHotFileKeyLength], record[kHotFileKeyLength];
  make_key(thread, kThreadTemperature, file_id, resource);
  make_key(record, temperature, file_id, resource);
  hfs_fs_lock_real(v);
  // The thread record holds the temperature and the second record holds the caller's data. If the
  // temperature equals kThreadTemperature, the second insertion meets the key just added and
  // fails, and the thread record is taken out again.
  int rc = insert_new(v, file_id, resource, temperature, thread, temperature);
  if (rc == 0 && insert_new(v, file_id, resource, temperature, record, data) < 0) {
    // Leave no thread record without its hot-file record.
    bt_delete_record_unsafe(v->hotfile_tree, thread, kHotFileKeyLength);
    rc = -1;
  }
  hfs_fs_unlock_real(v);
  return rc;
}

int hfs_hotfiles_set_temperature(HFSVolume *v, uint32_t file_id, bool resource, uint32_t temperature) {
  if (!v->hotfile_tree) {
    no_tree();
    return -1;
  }
  BTree *t = v->hotfile_tree;
  hfs_fs_lock_real(v);
  uint32_t old = 0;
  int rc = -1;
  // Declared ahead of the first goto because C++ forbids jumping over an initialised local in the
  // same scope. The later locals sit in inner braces for the same reason.
  BTreeIterator *it = nullptr;
  if (read_temperature(v, file_id, resource, &old) < 0)
    goto out;
  {
    // The hot-file record moves to the key of its new temperature with the
    // value the inserter gave it.
    BTreeIterator *record = hfs_hotfiles_find(v, old, file_id, resource);
    uint16_t len = 0;
    const uint8_t *data = record ? bti_data(record, &len) : nullptr;
    // The value is saved now because its record is about to be deleted. The 0 used for an unusable
    // record is never stored, as the check below leaves first.
    uint32_t value = data && len == kHotFileDataLength ? load_be32(data) : 0;
    int iterator_error = record ? bti_error(record) : 0;
    if (record)
      bti_release(record);
    uint8_t key[kHotFileKeyLength];
    make_key(key, old, file_id, resource);
    // The iterator is already released, so data is only tested for null here and must not be read.
    if (!data || len != kHotFileDataLength || bt_delete_record_unsafe(t, key, kHotFileKeyLength) < 0) {
      HFS_REPORT(HFS_ERR_HOT_FILE_DELETE_OLD, 0,
                 "Unable to delete original hot file record whilst setting temperature of file %u (resource fork? "
                 "%u, old temp %u, iterator error %d, btree error %d)",
                 file_id, unsigned(resource), old, iterator_error, bt_error(t));
      goto out;
    }
    make_key(key, temperature, file_id, resource);
    if (insert_new(v, file_id, resource, temperature, key, value) < 0)
      goto out;
  }
  // The thread record's key does not depend on the temperature, so its value is overwritten in
  // place once the hot-file record has moved.
  it = hfs_hotfiles_find(v, kThreadTemperature, file_id, resource);
  if (!it)
    goto out;
  {
    uint16_t len = 0;
    auto *data = const_cast<uint8_t *>(bti_data(it, &len));
    if (!data || len != kHotFileDataLength)
      goto out;
    store_be32(data, temperature);
    // The store went straight through the data pointer, so the change has to be announced
    // separately.
    bti_mark_dirty(it);
  }
  rc = 0;
out:
  if (it)
    bti_release(it);
  hfs_fs_unlock_real(v);
  return rc;
}

int hfs_hotfiles_delete(HFSVolume *v, uint32_t file_id, bool resource) {
  if (!v->hotfile_tree) {
    no_tree();
    return -1;
  }
  BTree *t = v->hotfile_tree;
  if (!bt_header(t))
    return HFS_REPORT(HFS_ERR_BTREE, HFS_REPORT_BTREE_DECIMAL, "BTree error (%d)", bt_error(t));
  hfs_fs_lock_real(v);
  uint32_t temperature = 0;
  int rc = -1;
  if (read_temperature(v, file_id, resource, &temperature) == 0) {
    // Confirms that the hot-file record is there before anything is removed; the thread record
    // alone is not proof of it.
    BTreeIterator *it = hfs_hotfiles_find(v, temperature, file_id, resource);
    uint8_t key[kHotFileKeyLength];
    make_key(key, temperature, file_id, resource);
    if (!it) {
      HFS_REPORT(HFS_ERR_HOT_FILE_FIND_FOR_DELETE, 0, "Cannot file hot file record for deletion (file %u, resource fork? %u, temperature %u)",
                 file_id, unsigned(resource), temperature);
    } else {
      // Released before the deletions, so that no iterator of this function is open while the tree
      // changes.
      bti_release(it);
      uint8_t thread[kHotFileKeyLength];
      make_key(thread, kThreadTemperature, file_id, resource);
      // The hot-file record goes first. If that fails, the second deletion is not tried, and the
      // thread record still tells where the hot-file record is.
      if (bt_delete_record_unsafe(t, key, kHotFileKeyLength) < 0 ||
          bt_delete_record_unsafe(t, thread, kHotFileKeyLength) < 0)
        HFS_REPORT(HFS_ERR_HOT_FILE_DELETE, 0,
                   "Unable to delete hot file record for file %u (resource fork? %u, temperature %u, iterator error "
                   "%d, btree error %d)",
                   file_id, unsigned(resource), temperature, 0, bt_error(t));
      else
        rc = 0;
    }
  }
  hfs_fs_unlock_real(v);
  return rc;
}
