// Internals of the HFS Plus engine: the volume and file objects behind the
// opaque handles of hfs.h.  Only libhfs's own sources and the tests that
// check its internals include this header; everyone else goes through the
// accessors of hfs.h.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "libhfs/hfs.h"

struct tree_bitmap;

// Fork data saved by hfs_begin_transaction, restored by a rollback.
struct hfs_rollback_data {
  HFSPlusForkData forks[6][2];
};

inline constexpr size_t HFS_FILE_TABLE_SIZE = 256;
// Catalog leaves a relocation holds in memory at most (hfs_hold_catalog_leaf).
inline constexpr uint32_t HFS_HELD_LEAVES = 16;

struct HFSVolume {
  uint8_t header[512];
  hfs_volume_info info;
  int writable;
  uint64_t offset;
  uint64_t container_offset;
  uint64_t length;
  uint32_t sector_size;
  uint32_t extents_per_record;
  hfs_alloc_callback on_allocate;
  hfs_alloc_callback on_free;
  void *alloc_context;
  hfs_extent_hook extent_changed;
  void *extent_changed_context;
  JournalInfoBlock jib;
  uint8_t *jhdr_image;
  journal_header jhdr;
  uint64_t journal_offset;
  uint32_t file_links_folder;
  uint32_t dir_links_folder;
  uint32_t metadata_zone[6];
  HFSFile *special[HFS_SPECIAL_COUNT];
  HFSFile *hotfile_file;
  BTree *extents_tree, *catalog_tree, *attributes_tree, *hotfile_tree;
  cache *provider;
  cache *journal_device;
  HFSFile *open_files;
  HFSFile *file_table[HFS_FILE_TABLE_SIZE];
  uint32_t lockcount;
  pthread_mutex_t mutex;
  pthread_t owner;
  uint32_t alloc_limit;
  // Data moved since the provider was last synced (see hfs_sync_moves).
  bool moves_unsynced;
  // Catalog leaf buffers held by relocations (see hfs_hold_catalog_leaf).
  uint8_t *held_leaves[HFS_HELD_LEAVES];
  uint32_t held_leaf_count;
  hfs_rollback_data *rollback_data;
  char mode[16];
  bool has_quota;
  uint64_t free_cursors[3]; // tb_range values: start | length << 32
  tree_bitmap *free_tree;
  // Mode letters parsed by hfs_open.
  bool mode_verify;   // 'v'
  bool mode_embedded; // '{'
  bool journal_swapped; // the journal is in the other byte order
  // Set when a change failed half-way and may have left records behind:
  // closing then leaves the volume marked inconsistent.
  bool damaged;
  // Copy of the hot-files tree's header user-data area (hfs_hotfiles_header).
  uint8_t hotfile_user_data[128];
};

// Indexes of HFSVolume::metadata_zone, in allocation blocks.  The zone is
// blocks start to end inclusive; all 0 when the volume has none.
enum : int {
  HFS_ZONE_START = 0,
  HFS_ZONE_END = 1,
  HFS_ZONE_CATALOG_RESERVE = 2,
  HFS_ZONE_ATTRIBUTES_RESERVE = 3,
  HFS_ZONE_HOTFILE_START = 4,
  HFS_ZONE_HOTFILE_SIZE = 5,
};

// HFSFile flags.
inline constexpr uint32_t HFSFF_WRITABLE = 0x1;
inline constexpr uint32_t HFSFF_DIRTY = 0x2;
inline constexpr uint32_t HFSFF_NO_OVERFLOW = 0x4;
inline constexpr uint32_t HFSFF_OWN_CLUMP = 0x8;
inline constexpr uint32_t HFSFF_BSD_INFO = 0x10;
inline constexpr uint32_t HFSFF_DIR_LINK = 0x20;
inline constexpr uint32_t HFSFF_KEEP_EXTRA = 0x40;
inline constexpr uint32_t HFSFF_SPECIAL = 0x80;
inline constexpr uint32_t HFSFF_FINALIZED = 0x100;
inline constexpr uint32_t HFSFF_REGISTERED = 0x200;

struct HFSFile {
  cache header; // the object header of every storage-library object
  HFSFile *list_next, *list_prev;
  HFSVolume *volume;
  HFSFile *table_next, *table_prev;
  uint32_t cnid;
  uint32_t parent;
  HFSPlusForkData data_fork;
  HFSPlusForkData rsrc_fork;
  uint32_t flags;
  uint32_t catalog_node;
  uint32_t catalog_record;
  char *name;
  uint32_t owner_id;
  uint32_t group_id;
  uint16_t file_mode;
  BTree *btree;
};

// Extent moves leave the provider's sync to this: before anything is written
// that may point at moved data (B-tree nodes and other file data, the volume
// header, the journal), the moved data is made durable once.  The bitmap
// names no place of data and goes without.  0, or -1 with the error
// reported.
int hfs_sync_moves(HFSVolume *v);

// A relocation holds the catalog leaf of each file it moves data of, so
// that the B-tree does not recycle it, and write it, as soon as the next
// lookup needs a buffer: each such write waits for one sync of the moved
// data (hfs_sync_moves), which made every file moved cost a sync of its own.
// Held leaves are written as any dirty node is (a flush, or once released,
// when recycled), after the one sync that covers all the data moved before
// them: the order of data and records on the disk is unchanged.  At most
// HFS_HELD_LEAVES are held; all go back when more are wanted, and the
// shrink gives them back and flushes the catalog when its relocations end.
void hfs_hold_catalog_leaf(HFSVolume *v, uint32_t cnid);
// Gives every held leaf back to the catalog B-tree (before a flush, a close
// or a replacement of the tree).  Volume lock taken.
void hfs_release_held_leaves(HFSVolume *v);
