// The HFS Plus engine: HFS, HFS Plus and HFSX volumes inside a storage
// library cache, at a byte offset.  A procedural library over opaque handles
// (HFSVolume, HFSFile; the objects are in hfs_internal.h, for the engine's
// own sources), read through the accessors below: functions answer 0, a
// count or a handle on success and -1 or null on failure, and record every
// failure in the calling thread's error ring (hfs_errors.h).  All on-disk
// integers are big-endian; the structures here hold host-order copies.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libfsutils/endian.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_errors.h"

struct HFSVolume;
struct HFSFile;

// ---- On-disk constants ------------------------------------------------------

inline constexpr uint16_t kHFSPlusSigWord = 0x482B; // 'H+'
inline constexpr uint16_t kHFSXSigWord = 0x4858;    // 'HX'
inline constexpr uint16_t kHFSSigWord = 0x4244;     // 'BD'
inline constexpr uint16_t kHFSPlusVersion = 4;
inline constexpr uint16_t kHFSXVersion = 5;

inline constexpr uint32_t kHFSVolumeUnmountedMask = 0x100;
inline constexpr uint32_t kHFSVolumeInconsistentMask = 0x800;
inline constexpr uint32_t kHFSCatalogNodeIDsReusedMask = 0x1000;
inline constexpr uint32_t kHFSVolumeJournaledMask = 0x2000;
// Set by writers that clear the unused nodes of the B-trees.
inline constexpr uint32_t kHFSUnusedNodeFixMask = 0x80000000u;

inline constexpr uint32_t kHFSLastMountedVersion = 0x744D3031; // "tM01"

// Catalog node IDs of the root and the special files.
inline constexpr uint32_t kHFSRootParentID = 1;
inline constexpr uint32_t kHFSRootFolderID = 2;
inline constexpr uint32_t kHFSExtentsFileID = 3;
inline constexpr uint32_t kHFSCatalogFileID = 4;
inline constexpr uint32_t kHFSBadBlockFileID = 5;
inline constexpr uint32_t kHFSAllocationFileID = 6;
inline constexpr uint32_t kHFSStartupFileID = 7;
inline constexpr uint32_t kHFSAttributesFileID = 8;
inline constexpr uint32_t kHFSFirstUserCatalogNodeID = 16;

// Catalog record type values (first two bytes, big-endian).
inline constexpr uint16_t kHFSPlusFolderRecord = 1;
inline constexpr uint16_t kHFSPlusFileRecord = 2;
inline constexpr uint16_t kHFSPlusFolderThreadRecord = 3;
inline constexpr uint16_t kHFSPlusFileThreadRecord = 4;
inline constexpr uint16_t kHFSFolderRecord = 0x0100;
inline constexpr uint16_t kHFSFileRecord = 0x0200;
inline constexpr uint16_t kHFSFolderThreadRecord = 0x0300;
inline constexpr uint16_t kHFSFileThreadRecord = 0x0400;

// Fork selectors.
inline constexpr int HFSDataFork = 0;
inline constexpr int HFSRsrcFork = 1;
inline constexpr int HFSAttrFork = 2;

// ---- Host-order structures ----------------------------------------------------

struct HFSPlusExtentDescriptor {
  uint32_t startBlock;
  uint32_t blockCount;
};

// Legacy HFS extent descriptor (on disk, big-endian).
struct HFSExtentDescriptor {
  uint16_t startBlock;
  uint16_t blockCount;
};
static_assert(sizeof(HFSExtentDescriptor) == 4);

struct HFSPlusForkData {
  uint64_t logicalSize;
  uint32_t clumpSize;
  uint32_t totalBlocks;
  HFSPlusExtentDescriptor extents[8];
};

// 80 on-disk bytes <-> host order.
void hfs_fork_data_from_disk(HFSPlusForkData *fork, const uint8_t *disk);
void hfs_fork_data_to_disk(const HFSPlusForkData *fork, uint8_t *disk);

// Header fields the engine uses, in host order.
struct hfs_volume_info {
  uint16_t signature;
  uint16_t version;
  uint32_t attributes;
  uint32_t last_mounted_version;
  uint32_t journal_info_block;
  uint32_t create_date, modify_date, backup_date;
  uint32_t check_date;
  uint16_t seq_num;
  uint32_t next_alloc;
  uint32_t num_blks;
  uint32_t free_blks;
  uint32_t blk_size;
  uint32_t data_clump;
  uint32_t rsrc_clump;
  uint16_t first_alloc_sector;
  uint32_t next_cnid;
  uint32_t write_count;
  uint16_t root_file_count, root_folder_count;
  uint32_t file_count, folder_count;
};

// The journal records of a journaled volume (filled by the journal code).
struct JournalInfoBlock {
  uint32_t flags;
  uint32_t device_signature[8];
  uint64_t offset;
  uint64_t size;
  char ext_jnl_uuid[37];
  char machine_serial_num[48];
  uint8_t reserved[43];
};
struct journal_header {
  uint32_t magic, endian;
  uint64_t start, end, size;
  uint32_t blhdr_size, checksum, jhdr_size;
};

using hfs_alloc_callback = void (*)(HFSVolume *volume, uint32_t start, uint32_t count, void *context);
using hfs_extent_hook = void (*)(HFSVolume *volume, int operation, const HFSPlusExtentDescriptor *new_extent,
                                 const HFSPlusExtentDescriptor *old_extent, uint32_t cnid, int fork,
                                 uint32_t fork_block, void *user_data);

// Indexes of the special files (hfs_fs_special_file).
enum : int {
  HFS_SPECIAL_ALLOCATION = 0,
  HFS_SPECIAL_EXTENTS = 1,
  HFS_SPECIAL_CATALOG = 2,
  HFS_SPECIAL_ATTRIBUTES = 3,
  HFS_SPECIAL_STARTUP = 4,
  HFS_SPECIAL_BADBLOCKS = 5,
  HFS_SPECIAL_COUNT = 6,
};

// The hot-files tree's user-data area begins with this magic and version.
inline constexpr uint32_t kHFSHotFilesMagic = 0xFF28FF26;
inline constexpr uint32_t kHFSHotFilesVersion = 1;

// ---- Volume (volume.cpp) -------------------------------------------------------

HFSVolume *hfs_open(cache *provider, uint64_t offset, uint64_t container_offset, uint64_t length,
                    const char *mode);
void hfs_fs_close(HFSVolume *volume);
int hfs_fs_flush_header(HFSVolume *volume);
void hfs_fs_flush(HFSVolume *volume);
HFSVolume *hfs_fs_open_embedded(HFSVolume *wrapper, const char *mode);
bool hfs_fs_is_wrapper(const HFSVolume *volume);
bool hfs_fs_is_hfs_plus(const HFSVolume *volume);
uint32_t hfs_fs_trailing_reserved_blocks(const HFSVolume *volume);
BTree *hfs_open_special_btree(HFSFile *file, bt_key_comparator compare);
bool hfs_decode_header(HFSVolume *volume, uint64_t length);
// Byte position of allocation block `block` in the provider.
uint64_t hfs_block_position(const HFSVolume *volume, uint64_t block);

// ---- Accessors of the volume and file handles (volume.cpp) ---------------------

// The volume header in host order, as last read or written by the engine.
const hfs_volume_info *hfs_fs_info(const HFSVolume *volume);
// The volume header's 512 bytes as on disk (big-endian), as last read or
// written by the engine.
const uint8_t *hfs_fs_header_bytes(const HFSVolume *volume);
uint16_t hfs_fs_signature(const HFSVolume *volume); // kHFSPlusSigWord, kHFSXSigWord or kHFSSigWord
uint16_t hfs_fs_version(const HFSVolume *volume);
uint32_t hfs_fs_block_size(const HFSVolume *volume);   // allocation block size in bytes
uint32_t hfs_fs_total_blocks(const HFSVolume *volume); // allocation blocks of the volume
uint32_t hfs_fs_free_blocks(const HFSVolume *volume);
// Whether the volume header says the volume is journaled, and its journal
// info block as the engine last read or wrote it (zero on a volume opened
// without a journal).
bool hfs_fs_is_journaled(const HFSVolume *volume);
const JournalInfoBlock *hfs_fs_journal_info(const HFSVolume *volume);
// Where the volume lies: its cache, its byte offset and length in it, and
// the sector size it was opened with.
cache *hfs_fs_provider(const HFSVolume *volume);
uint64_t hfs_fs_offset(const HFSVolume *volume);
uint64_t hfs_fs_length(const HFSVolume *volume);
uint32_t hfs_fs_sector_size(const HFSVolume *volume);
// The special files (HFS_SPECIAL_*; null for one the volume lacks) and the
// B-trees open on them (null when the volume has no such tree).
HFSFile *hfs_fs_special_file(const HFSVolume *volume, int which);
BTree *hfs_fs_catalog_btree(const HFSVolume *volume);
BTree *hfs_fs_extents_btree(const HFSVolume *volume);
BTree *hfs_fs_attributes_btree(const HFSVolume *volume);
BTree *hfs_fs_hotfile_btree(const HFSVolume *volume);
// The folders holding the inodes of file and folder hard links (0 when the
// volume has none).
uint32_t hfs_fs_file_links_folder(const HFSVolume *volume);
uint32_t hfs_fs_dir_links_folder(const HFSVolume *volume);
// What the filesystem support layer shows of a volume: the attributes word
// (legacy HFS: drAtrb), the file and folder counts, and the catalog
// B-tree's key-compare type (0 when the volume has no catalog tree).  Of an
// HFS wrapper: the embedded extent in wrapper allocation blocks (zero for
// any other volume) and the sector of allocation block 0 (drAlBlSt; 0 for
// HFS Plus and HFSX).
uint32_t hfs_fs_attributes(const HFSVolume *volume);
uint32_t hfs_fs_file_count(const HFSVolume *volume);
uint32_t hfs_fs_folder_count(const HFSVolume *volume);
uint8_t hfs_fs_catalog_key_compare_type(const HFSVolume *volume);
HFSPlusExtentDescriptor hfs_fs_embedded_extent(const HFSVolume *volume);
uint16_t hfs_fs_first_alloc_sector(const HFSVolume *volume);

// The file's volume and catalog node ID; its forks are hfs_file_fork().
HFSVolume *hfs_file_volume(const HFSFile *file);
uint32_t hfs_file_cnid(const HFSFile *file);
// The open file as a storage-library cache (cache_read, cache_size, ...
// through hfs_file_fns, on its data fork).
cache *hfs_file_cache(HFSFile *file);

// ---- Lock, transactions, names, identity (identity.cpp) ------------------------

void hfs_fs_lock_real(HFSVolume *volume);
void hfs_fs_unlock_real(HFSVolume *volume);
bool hfs_fs_trylock_real(HFSVolume *volume);
void hfs_begin_transaction(HFSVolume *volume);
void hfs_commit_transaction(HFSVolume *volume);
void hfs_rollback_transaction(HFSVolume *volume);
bool hfs_in_transaction(const HFSVolume *volume);
uint32_t hfs_fs_next_cnid(HFSVolume *volume);
void hfs_set_fixed_time(int64_t unix_time);
uint32_t hfs_time_now();
uint32_t hfs_time_from_unix(uint32_t unix_time);
uint32_t hfs_local_time_now();
int hfs_fs_get_volume_name(HFSVolume *volume, char *buffer, size_t size);
int hfs_fs_set_volume_name(HFSVolume *volume, const char *name);
void hfs_fs_get_uuid(const HFSVolume *volume, uint8_t uuid[16]);
void hfs_fs_new_volume_id(HFSVolume *volume);
void hfs_fs_set_on_allocate(HFSVolume *volume, hfs_alloc_callback callback);
void hfs_fs_set_on_free(HFSVolume *volume, hfs_alloc_callback callback);
void hfs_fs_set_alloc_context(HFSVolume *volume, void *context);

// ---- B-tree glue and key orders (btree_glue.cpp) ------------------------------

extern const BTreeCallbacks hfs_btree_callbacks;
int hfs_plus_extent_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *client);
int hfs_extent_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *client);
int hfs_plus_catalog_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *client);
int hfsx_catalog_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *client);
int hfs_catalog_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *client);
int hfs_hotfile_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *client);
// The collation weight of a Mac Roman byte in HFS catalog names.
uint16_t hfs_macroman_weight(uint8_t byte);
int64_t hfs_btree_read_node(uint64_t offset, void *buffer, uint64_t length, void *file);
int64_t hfs_btree_write_node(uint64_t offset, const void *buffer, uint64_t length, void *file);
int hfs_btree_grow(uint32_t *node_count, uint32_t node_size, void *file);
int64_t hfs_btree_last_error();
// Attaches the debug printers of a tree: 0 HFS Plus extents, 1 HFS extents,
// 2 HFS Plus catalog, 3 HFS catalog, 4 hot files.
void hfs_attach_printers(BTree *tree, int kind);

// ---- Files and fork I/O (file.cpp) ---------------------------------------------

extern cache_fns hfs_file_fns;
int64_t hfs_read(HFSFile *file, int fork, int64_t offset, void *buffer, uint64_t length);
int64_t hfs_write(HFSFile *file, int fork, int64_t offset, const void *buffer, uint64_t length);
int hfs_set_fork_length(HFSFile *file, int fork, uint64_t length, bool no_overflow, bool clump);
// Gives back the allocation of a writable file beyond its forks' logical
// sizes; true when a fork was trimmed.  Finalizing a writable ordinary file
// does it unless the file was opened with 't'.
bool hfs_trim_extra(HFSFile *file);
int hfs_file_flush_metadata(HFSFile *file);
void hfs_close(HFSFile *file);
HFSFile *hfs_file_create();
void hfs_file_register(HFSFile *file);
HFSFile *hfs_find_open_file(HFSVolume *volume, uint32_t cnid);
void hfs_file_finalize(HFSFile *file);
HFSPlusForkData *hfs_file_fork(HFSFile *file, int fork);
uint32_t hfs_default_block_size(uint64_t size);

// ---- Fork extents (extents.cpp) ------------------------------------------------

int hfs_get_fork_extents(HFSFile *file, int fork, HFSPlusExtentDescriptor *extents, uint32_t *count);
int hfs_map_file_block(HFSFile *file, int fork, uint32_t block, HFSPlusExtentDescriptor *extent,
                       uint32_t *offset_in_extent);
// Whether an extent lies inside the volume's blocks (start + count, computed
// without wrapping, at most num_blks); reports 29 when it does not.
bool hfs_extent_in_volume(HFSVolume *volume, const HFSPlusExtentDescriptor *extent, uint32_t cnid);
bool hfs_is_journal_file(const HFSFile *file);
void hfs_record_extent_get(const HFSVolume *volume, const uint8_t *record, uint32_t index,
                           HFSPlusExtentDescriptor *extent);
void hfs_record_extent_set(const HFSVolume *volume, uint8_t *record, uint32_t index,
                           const HFSPlusExtentDescriptor *extent);
void hfs_set_extent_hook(HFSVolume *volume, hfs_extent_hook hook, void *user_data);
// Debugging aid: the data fork's extents of a file, fork data and overflow
// records, on standard error with markers for what looks wrong.
void hfs_dump_file_extents(HFSVolume *volume, uint32_t cnid);
int hfs_first_extent_record(HFSVolume *volume, uint32_t file_id, bool resource, uint32_t start_block,
                            BTreeIterator *iterator);
int hfs_next_extent_record(HFSVolume *volume, BTreeIterator *iterator);

// ---- Catalog (catalog.cpp) -----------------------------------------------------

BTreeIterator *hfs_catalog_lookup(HFSVolume *volume, uint32_t parent, const char *name, BTreePathEntry *path,
                                  int *found);
BTreeIterator *hfs_catalog_lookup_cnid(HFSVolume *volume, uint32_t cnid, BTreePathEntry *path, bool quiet);
int hfs_catalog_follow_thread(HFSVolume *volume, BTreeIterator *iterator, BTreePathEntry *path, uint32_t cnid);
bool hfs_catalog_record_valid(HFSVolume *volume, BTreeIterator *iterator, uint16_t type);
// The caller holds the volume lock and fills the new zero-filled record.
BTreeIterator *hfs_catalog_insert(HFSVolume *volume, uint32_t parent, const char *name, uint16_t type, int *exists);
// 0, -1, or -2 when the CNID already has a thread record.
int hfs_catalog_insert_thread(HFSVolume *volume, uint32_t parent, uint32_t cnid, const char *name, uint16_t type);
BTreeIterator *hfs_catalog_first_in_folder(HFSVolume *volume, uint32_t folder, bool quiet);
BTreeIterator *hfs_catalog_first_in_folder_unsafe(HFSVolume *volume, uint32_t folder, bool quiet);
BTreeIterator *hfs_catalog_lookup_file(HFSFile *file);
using hfs_folder_callback = int (*)(const char *name, const uint8_t *record, void *context);
int hfs_catalog_enumerate_folder_content(HFSVolume *volume, uint32_t folder, hfs_folder_callback callback,
                                         void *context);
int hfs_catalog_get_record(HFSVolume *volume, uint32_t parent, const char *name, uint8_t record[kHFSCatalogRecordMaximumLength],
                           bool quiet);
void hfs_catalog_record_to_host(uint8_t *record);
int hfs_get_filesystem_path(HFSVolume *volume, uint32_t cnid, char *buffer, size_t size);
int hfs_get_filesystem_path_for_iterator(HFSVolume *volume, BTreeIterator *iterator, char *buffer, size_t size);
int hfs_get_filesystem_path_internal(HFSVolume *volume, BTreeIterator *iterator, char *buffer, size_t size);
BTreeIterator *hfs_find_private_data_folder(HFSVolume *volume);
// Search key of (parent, name) in the volume's catalog shape; answers its
// length (without the length field).  `key` needs 6 + 2 x 255 bytes.
uint16_t hfs_catalog_make_key(const HFSVolume *volume, uint8_t *key, uint32_t parent, const char *name);
inline uint16_t hfs_record_type(const uint8_t *record) { return load_be16(record + hfs_folder::recordType); }

// ---- Opening files and paths (open.cpp) ----------------------------------------

HFSFile *hfs_open_by_cnid(HFSVolume *volume, uint32_t cnid, const char *mode);
HFSFile *hfs_open_in_folder(HFSVolume *volume, uint32_t parent, const char *name, const char *mode, ...);
HFSFile *hfs_open_in_folder_v(HFSVolume *volume, uint32_t parent, const char *name, BTreeIterator *iterator,
                              const char *mode, va_list arguments);
HFSFile *hfs_open_with_path(HFSVolume *volume, const char *path, const char *mode, ...);
bool hfs_resolve_path(HFSVolume *volume, const char *path, uint32_t *parent, const char **name,
                      BTreeIterator **iterator);
bool hfs_follow_symlink(HFSVolume *volume, uint32_t *stack, uint32_t *depth, int link_depth,
                        BTreeIterator **iterator);
BTreeIterator *hfs_lookup_path(HFSVolume *volume, const char *path);
uint32_t hfs_path_to_cnid(HFSVolume *volume, const char *path);
char *hfs_catalog_record_name(HFSVolume *volume, uint32_t *parent, char buffer[766], BTreeIterator *iterator);
int hfs_get_compressed_size(HFSVolume *volume, uint32_t cnid, uint64_t *size, uint32_t *record_size);
int hfs_decmpfs_header(BTreeIterator *iterator, uint64_t *size, uint32_t *record_size);

// ---- Attributes (attributes.cpp) -----------------------------------------------

struct hfs_attr_iter_handle {
  bool started;
  uint32_t cnid;
  BTreeIterator *iterator;
};
int hfs_open_attributes_btree(HFSVolume *volume);
uint16_t hfs_attr_make_key(uint8_t *key, uint32_t cnid, const char *name);
int hfs_attr_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *client);
// The attributes tree's debug printers (standard error).
void hfs_attr_key_print(const void *key, uint16_t length);
void hfs_attr_record_print(const void *record, uint16_t length);
int hfs_find_attr(HFSVolume *volume, uint32_t cnid, const char *name, BTreeIterator **iterator);
int hfs_attr_iter(HFSVolume *volume, uint32_t cnid, hfs_attr_iter_handle **handle);
int hfs_attr_iter_next(hfs_attr_iter_handle *handle, BTreeIterator **iterator);
void hfs_attr_iter_free(hfs_attr_iter_handle *handle);

// ---- Hard links (links.cpp) ----------------------------------------------------

bool hfs_is_file_hard_link(const uint8_t *record, uint16_t length);
bool hfs_is_directory_hard_link(const uint8_t *record, uint16_t length);
bool hfs_in_file_link_folder(HFSVolume *volume, BTreeIterator *iterator);
bool hfs_in_dir_link_folder(HFSVolume *volume, BTreeIterator *iterator);
uint32_t hfs_file_inode_first_link(HFSVolume *volume, BTreeIterator *iterator);
uint32_t hfs_dir_inode_first_link(HFSVolume *volume, BTreeIterator *iterator);
uint32_t hfs_next_hard_link_file(HFSVolume *volume, uint32_t cnid);
uint32_t hfs_next_hard_link_folder(HFSVolume *volume, uint32_t cnid);

// ---- Consistency check (check.cpp) ---------------------------------------------

// Checks the catalog and extents B-trees, then rebuilds in memory the blocks
// the metadata and the files use and holds them against the allocation
// bitmap and the free count.  With repair the node maps, the bitmap and the
// free count are rewritten; with keep_going the B-tree checks log what they
// can walk past.  0, or -1 with the error recorded (29, 63, 115, 116, 118,
// 122).
int hfs_check_volume(HFSVolume *volume, bool repair, bool keep_going);
// ---- Metadata zone and hot files (metadata-zone.cpp) ------------------------------

void hfs_compute_metadata_zone(HFSVolume *volume);
// 0 also when the volume has no ".hotfiles.btree".
int hfs_hotfiles_open(HFSVolume *volume);
void hfs_hotfiles_close(HFSVolume *volume);
const uint8_t *hfs_hotfiles_header(HFSVolume *volume);
BTreeIterator *hfs_hotfiles_find(HFSVolume *volume, uint32_t temperature, uint32_t file_id, bool resource);
int hfs_hotfiles_get_temperature(HFSVolume *volume, uint32_t file_id, bool resource, uint32_t *temperature);
int hfs_hotfiles_set_temperature(HFSVolume *volume, uint32_t file_id, bool resource, uint32_t temperature);
int hfs_hotfiles_insert(HFSVolume *volume, uint32_t file_id, bool resource, uint32_t temperature, uint32_t data);
int hfs_hotfiles_delete(HFSVolume *volume, uint32_t file_id, bool resource);

// Legacy HFS extent i of an on-disk extent array (HFSExtentDescriptor),
// read into and written from the engine's 32-bit form.
inline HFSPlusExtentDescriptor hfs_legacy_extent_get(const uint8_t *array, uint32_t i) {
  const uint8_t *at = array + sizeof(HFSExtentDescriptor) * i;
  HFSExtentDescriptor x{load_be16(at + offsetof(HFSExtentDescriptor, startBlock)),
                        load_be16(at + offsetof(HFSExtentDescriptor, blockCount))};
  return {x.startBlock, x.blockCount};
}
inline void hfs_legacy_extent_put(uint8_t *array, uint32_t i, const HFSPlusExtentDescriptor &e) {
  HFSExtentDescriptor x{uint16_t(e.startBlock), uint16_t(e.blockCount)};
  uint8_t *at = array + sizeof(HFSExtentDescriptor) * i;
  store_be16(at + offsetof(HFSExtentDescriptor, startBlock), x.startBlock);
  store_be16(at + offsetof(HFSExtentDescriptor, blockCount), x.blockCount);
}

// The write side: allocation, journal, format, folders, deletion, extents.
#include "libhfs/hfs_write.h"
