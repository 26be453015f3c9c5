// The HFS Plus engine's write side: the allocation bitmap and free-space
// search, the journal, formatting new volumes, folders, deleting and
// renaming, and fork extents.  Same conventions as hfs.h (0 or a count on
// success, -1 or null with a record in the thread's error ring).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libhfs/hfs.h"

// ---- Allocation bitmap and free-space search (alloc.cpp) ----------------------

// Called as (bytes examined so far, bytes to examine in all, context);
// answering 0 stops the work.
using hfs_continue_fn = int (*)(uint64_t done, uint64_t total, void *context);

// Marks an extent used; error 119 when any of its blocks already is, or when
// it does not lie inside the volume.  Bitmap and free count stay consistent
// on every failure.
int hfs_allocate_extent(HFSVolume *volume, const HFSPlusExtentDescriptor *extent);
// Marks an extent free (blocks already free stay free and do not count
// twice); refuses extents outside the volume.
int hfs_free_extent(HFSVolume *volume, const HFSPlusExtentDescriptor *extent);
// 0 when every block of the extent is free, -1 otherwise (no report).
int hfs_test_extent_free(HFSVolume *volume, const HFSPlusExtentDescriptor *extent);
// Finds extent->blockCount free blocks and sets extent->startBlock; with
// allow_partial the count may come back lower (the longest run found).
int hfs_find_free_extent(HFSVolume *volume, HFSPlusExtentDescriptor *extent, bool allow_partial);
// hfs_find_free_extent without partial results, then hfs_allocate_extent.
int hfs_allocate_contiguous(HFSVolume *volume, HFSPlusExtentDescriptor *extent);
// No allocation ends above `block` (0 removes the limit).
void hfs_fs_set_alloc_limit(HFSVolume *volume, uint32_t block);
// Loads more of the bitmap into the free tree through `cursor` (a tb_range)
// and searches `range` (a tb_range): 0 found, 1 loaded but no fit, 2 nothing
// to load, -1 error.
int hfs_scan_bitmap(HFSVolume *volume, uint64_t *cursor, uint64_t range, HFSPlusExtentDescriptor *extent);
// The highest used block below `limit` (0: the whole volume).
int hfs_find_last_used_block(HFSVolume *volume, uint32_t *out, uint32_t limit, hfs_continue_fn keep_going,
                             void *context);

// The sparse paged bitmap: pages of PBITMAP_NBPP bits created on demand.
inline constexpr uint64_t PBITMAP_NBPP = 32704;
struct pbitmap_page;
struct pbitmap {
  pbitmap_page **pages;
  size_t capacity;
  size_t count;
};
pbitmap *pbitmap_create();
void pbitmap_destroy(pbitmap *bitmap);
// 1 when the bit is now set, 0 when it is now clear, -1 out of memory.
int pbitmap_toggle(pbitmap *bitmap, uint64_t bit);
// The first set bit in [start, start + count) (count 0: no bound), or -1.
int64_t pbitmap_find_set(const pbitmap *bitmap, uint64_t start, uint64_t count);
int pbitmap_set_range(pbitmap *bitmap, uint64_t start, uint64_t count);
void pbitmap_clear_range(pbitmap *bitmap, uint64_t start, uint64_t count);
int64_t pbitmap_find_clear(const pbitmap *bitmap, uint64_t start);

// ---- Fork extents, the changing side (fork-extents.cpp) ----------------------

// Adds an extent at the end of a fork: lengthens the last extent when
// contiguous, else takes a free slot, else a new overflow record (refused
// with no_overflow).
int hfs_append_extent(HFSFile *file, int fork, const HFSPlusExtentDescriptor *extent, bool no_overflow);
// Gives back every block of the fork from `blocks` on.
int hfs_truncate_fork_extents(HFSFile *file, int fork, uint32_t blocks);
// Sets a fork's length, allocating (new bytes read as zeros) or freeing
// blocks; a failed growth keeps the old length and blocks.
int hfs_resize_fork(HFSFile *file, int fork, uint64_t length, bool no_overflow);
// Deletes the fork's overflow records from the one keyed at `start` up to
// the fork block `end`; with a callback, tells it (and the extent hook)
// about every extent of the deleted records first.
int hfs_delete_extent_records(HFSFile *file, int fork, uint32_t start, uint32_t end,
                              void (*per_extent)(HFSVolume *, const HFSPlusExtentDescriptor *, uint32_t index));
// Replaces one extent of a data or resource fork by another of the same
// length (after its blocks moved); moving the journal or its info block
// rewrites the header or the info block at once.
int hfs_update_extent(HFSFile *file, int fork, const HFSPlusExtentDescriptor *old_extent,
                      const HFSPlusExtentDescriptor *new_extent);
// Cuts the extent holding fork block `split` in two there, in its own
// transaction.  With out_split, a split the fork cannot take is adjusted
// (node boundary) or refused quietly (*out_split 0); without it, an error.
int hfs_split_extent(HFSFile *file, int fork, uint32_t split, uint32_t *out_split);
// Merges the extents of each record that follow one another on the disk
// and stores the shorter list again (fork data, then records of N).
int hfs_collapse_extents(HFSFile *file, int fork);

// ---- Folders (folders.cpp) -------------------------------------------------------

// Creates a folder (HFS Plus and HFSX), in its own transaction.
int hfs_mkdir(HFSVolume *volume, uint32_t parent, const char *name, uint32_t *cnid);
// Deletes an empty folder.
int hfs_rmdir(HFSVolume *volume, uint32_t parent, const char *name);
// HFSX folder counts (nothing on other volumes; CNID 1 counts root folders).
int hfs_folder_adjust_folder_count(HFSVolume *volume, uint32_t folder, int delta);
int hfs_folder_increment_folder_count(HFSVolume *volume, uint32_t folder);
int hfs_folder_decrement_folder_count(HFSVolume *volume, uint32_t folder);

// ---- Deleting and renaming (unlink.cpp) ----------------------------------------

// Removes a file: its blocks, record, thread, attributes, and the iNode
// behind a file hard link when this was its last link.
int hfs_unlink(HFSVolume *volume, uint32_t parent, const char *name);
// Moves or renames a file or folder, in one transaction.
int hfs_rename(HFSVolume *volume, uint32_t from_parent, const char *from, uint32_t to_parent, const char *to);
// Deletes every attribute record of a CNID.
int hfs_delete_all_attrs_with_cnid(HFSVolume *volume, uint32_t cnid);
// Replaces one extent of an attribute's fork by another of the same length.
int hfs_update_attr_extent(HFSVolume *volume, uint32_t cnid, const char *name, const HFSPlusExtentDescriptor *old_extent,
                           const HFSPlusExtentDescriptor *new_extent);
// Moves an attribute extent's blocks to the new extent (the caller has
// allocated it) and then points the attribute at it.  The progress callback
// gets (total blocks, blocks done, context) and cancels the move with 1.
int hfs_move_attr_extent(HFSVolume *volume, uint32_t cnid, const char *name, const HFSPlusExtentDescriptor *old_extent,
                         const HFSPlusExtentDescriptor *new_extent, uint32_t mover_flags,
                         int (*progress)(uint64_t total, uint64_t done, void *context), void *context);
int hfs_attr_move_progress(uint64_t total_sectors, uint64_t done_sectors, void *context);

// ---- Journal (journal.cpp) -------------------------------------------------------

inline constexpr uint32_t kJournalMagic = 0x4A4E4C78;     // 'JNLx'
inline constexpr uint32_t kJournalEndian = 0x12345678;
inline constexpr uint32_t kHFSJMountVersion = 0x4846534A; // 'HFSJ'
inline constexpr uint32_t kJIJournalInFSMask = 1;
inline constexpr uint32_t kJIJournalOnOtherDeviceMask = 2;
inline constexpr uint32_t kJIJournalNeedInitMask = 4;

// Reads the journal info block and header and replays the journal when the
// volume is writable; called by hfs_open for journaled volumes.
int hfs_journal_open(HFSVolume *volume);
int hfs_journal_reopen(HFSVolume *volume);
int64_t hfs_journal_read(HFSVolume *volume, void *buffer, uint64_t length);
int hfs_journal_append(HFSVolume *volume, const void *buffer, uint64_t length);
int hfs_journal_write_at(HFSVolume *volume, uint64_t *position, const void *buffer, uint64_t length);
int hfs_journal_write_header(HFSVolume *volume);
int hfs_journal_flush(HFSVolume *volume);
int hfs_journal_sync_device(HFSVolume *volume);
int hfs_journal_close(HFSVolume *volume);
void hfs_journal_release(HFSVolume *volume);
bool hfs_journal_is_external(const HFSVolume *volume);
const char *hfs_fs_journal_device_uuid(const HFSVolume *volume);
uint64_t hfs_journal_size_for_volume(uint64_t volume_size, uint32_t block_size, uint32_t device_block_size);
uint64_t hfs_journal_size_for_request(uint64_t requested, uint32_t block_size, uint32_t device_block_size);
// Gives the journal file new_size bytes (0: the default for the volume) in
// one extent and marks the journal as needing initialisation.
int hfs_journal_resize(HFSVolume *volume, uint64_t new_size);
// TN1150's journal checksum of any buffer.
uint32_t hfs_journal_checksum(const void *buffer, size_t length);
// The 180-byte info block image <-> host order.
void hfs_journal_info_from_disk(JournalInfoBlock *jib, const uint8_t *disk);
void hfs_journal_info_to_disk(const JournalInfoBlock *jib, uint8_t *disk);

// ---- Format (format.cpp) ---------------------------------------------------------

// The layout of an HFS wrapper around an embedded HFS Plus volume (16 bytes):
// the embedded extent in wrapper allocation blocks (drEmbedExtent), the
// sector of allocation block 0 (drAlBlSt), the wrapper's block count
// (drNmAlBlks) and block size (drAlBlkSiz), and the embedded volume's own
// allocation block size.
struct hfs_wrapper_geometry {
  uint16_t embedded_start;
  uint16_t embedded_count;
  uint16_t first_alloc_sector;
  uint16_t total_blocks;
  uint32_t wrapper_block_size;
  uint32_t embedded_block_size;
};
static_assert(sizeof(hfs_wrapper_geometry) == 16);

inline constexpr uint32_t HFS_FORMAT_HFSPLUS = 0;
inline constexpr uint32_t HFS_FORMAT_HFSX = 1;
inline constexpr uint32_t HFS_FORMAT_HFS = 2;
inline constexpr uint8_t HFS_FORMAT_WRAPPED = 0x01;
inline constexpr uint8_t HFS_FORMAT_JOURNALED = 0x02;
inline constexpr uint8_t HFS_FORMAT_SET_OWNER = 0x04;
inline constexpr uint8_t HFS_FORMAT_CASE_SENSITIVE = 0x08;

struct hfs_format_parameters {
  uint32_t type;
  uint8_t flags;
  uint32_t block_size;
  uint32_t total_blocks;
  uint32_t owner_id, group_id;
  uint16_t mode;
  uint32_t attributes_clump, bitmap_clump, catalog_clump, data_clump, extents_clump, rsrc_clump;
  uint32_t attributes_node_size, catalog_node_size, extents_node_size;
  uint64_t journal_size;
  hfs_wrapper_geometry wrapper;
  uint32_t first_cnid;
  const char *volume_name;
  int32_t encoding;
  uint32_t partition_block_size;
  char journalDeviceUUID[37];
};

bool initialise_hfs_plus_format_parameters(uint64_t size, hfs_format_parameters *parameters, bool check);
bool hfs_fs_validate_format_parameters(uint64_t size, hfs_format_parameters *parameters);
int64_t hfs_fs_compute_format_size(uint64_t size, const hfs_format_parameters *parameters);
int64_t hfs_fs_compute_minimum_format_size(const hfs_format_parameters *parameters);
HFSVolume *hfs_fs_create(cache *provider, uint64_t offset, uint64_t size, hfs_format_parameters *parameters);
// Inserts the root folder record of a new legacy HFS volume, named `name`
// and dated at the volume's creation, and its thread; 0, or -1.
int hfs_create_legacy_root_folder(HFSVolume *volume, const char *name);
// Writes a complete empty B-tree file of `length` bytes at `offset`.
int hfs_write_empty_btree(cache *provider, uint64_t offset, uint64_t length, uint32_t node_size,
                          uint32_t attributes, uint16_t max_key_length, uint8_t compare_type);

// ---- Extent moves and relocation below the allocation limit (relocate.cpp) -----

// Progress of one extent move: (total blocks, blocks done, context); an
// answer of 1 cancels the move.
using hfs_extent_progress_fn = int (*)(uint64_t total_blocks, uint32_t blocks_done, void *context);
struct hfs_extent_move_context {
  uint32_t sectors_per_block;
  hfs_extent_progress_fn progress;
  void *context;
};
// Copies one extent of a fork (fork 2 with an attribute name: of that
// extended attribute) to `new_extent` with the block mover and records the
// new place.  The new extent is the caller's (allocated); the old blocks are
// not freed.  Cancelling through the progress callback is error 55, a mover
// failure 54; either way nothing is recorded and the data stays where it was.
int hfs_move_extent(HFSFile *file, int fork, const char *attribute_name, const HFSPlusExtentDescriptor *old_extent,
                    const HFSPlusExtentDescriptor *new_extent, uint8_t mover_flags, hfs_extent_progress_fn progress,
                    void *context);
// The block mover's progress hook of hfs_move_extent (sectors to blocks).
int hfs_extent_move_progress(uint64_t total_sectors, uint64_t done_sectors, void *move_context);
// Moves every extent of one fork at or past the allocation limit below it,
// splitting where the limit or the free space asks.  `fork_data` is the
// fork's first extent record: 80 on-disk bytes, or with host_order an
// HFSPlusForkData.
int hfs_relocate_extents(HFSVolume *volume, uint32_t cnid, int fork, const void *fork_data, bool host_order);

// ---- Resize: grow and shrink (resize.cpp) ------------------------------------------

// Progress of a resize: (phase, 0 to 10000 or 0xFFFFFFFF for indeterminate,
// context).  Phases: 0 checking before a shrink, 1 compacting, 2 mounting,
// 3 moving the volume, 4 building the wrapper, 5 growing, 6 shrinking.
using hfs_progress_fn = void (*)(uint32_t phase, uint32_t progress, void *context);
struct hfs_resize_progress_context {
  hfs_progress_fn progress;
  void *context;
};
// Resizes a plain HFS Plus or HFSX volume to new_length bytes.  The volume
// is always consumed: the answer is it opened again at its new size (the
// same handle when the block count does not change), or null with the
// error recorded.
HFSVolume *hfs_fs_resize(HFSVolume *volume, uint64_t new_length, hfs_progress_fn progress, void *context,
                         uint32_t flags, uint32_t partition_block_size);
// Moves every allocated block below new_blocks minus the trailing reserved
// blocks; 0 when they all lie there.
int hfs_compact_for_shrink(HFSVolume *volume, uint32_t new_blocks, hfs_progress_fn progress, void *context);
int hfs_resize_catalog_callback(BTreeIterator *iterator, void *context);
int hfs_resize_attr_callback(BTreeIterator *iterator, void *context);
// Block-mover progress of volume moves: phase 3; never cancels.
int hfs_resize_move_progress(uint64_t total, uint64_t done, void *context);
// ---- HFS wrapper (wrapper.cpp) ---------------------------------------------------

// The largest wrapper, in bytes, unless HFS_OPTION_LARGE_WRAPPER is set.
inline constexpr uint64_t HFS_WRAPPER_MAX_SIZE = 0x3FFFFC0000ull;

// Fills the geometry of a wrapper of exactly `size` bytes.  -1 when no
// wrapper fits that size: no embedded block left after the front blocks, or
// a field that does not fit its width (no report).
int hfs_compute_wrapper_geometry(uint64_t size, uint32_t embedded_block_size, uint32_t partition_block_size,
                                 hfs_wrapper_geometry *geometry);
// The wrapper whose embedded extent is `embedded_size` bytes, else the
// smallest larger one the search met; -1 with error 41.
int hfs_find_wrapper_geometry(uint64_t embedded_size, uint32_t embedded_block_size, uint32_t partition_block_size,
                              hfs_wrapper_geometry *geometry);
// Bytes the wrapper occupies: its blocks, the sectors in front of them and
// the alternate master directory block with the last sector.
uint64_t hfs_wrapper_size(const hfs_wrapper_geometry *geometry);
// Writes a wrapper of `size` bytes at `offset` around the HFS Plus volume
// that already lies at the geometry's embedded extent (which is never
// written) and answers it open; the caller closes it.
HFSVolume *hfs_build_wrapper(cache *provider, uint64_t offset, uint64_t size, const char *name,
                             uint32_t embedded_block_size, uint32_t partition_block_size);
// Every pair of keys is equal: the wrapper's "Desktop DB" tree stays empty.
int hfs_wrapper_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *client);

// What the wrapper's files hold: the ReadMe shown to systems that cannot
// read the embedded volume, and the "System" file's resource fork.
inline constexpr size_t HFS_WRAPPER_README_LENGTH = 586;
extern const uint8_t *const hfs_wrapper_readme;
extern const uint32_t hfs_wrapper_system_rsrc_length;
extern const uint8_t *const hfs_wrapper_system_rsrc;

// ---- Key order conversions (volume.cpp) --------------------------------------------

// Sets the signature and version the next header write (hfs_fs_flush_header,
// hfs_fs_close) puts on disk; the caller keeps them consistent with the
// catalog's key order ('H+' 4, 'HX' 5).
void hfs_fs_set_signature(HFSVolume *volume, uint16_t signature, uint16_t version);
// The volume's slot of its open catalog tree, for hfs_replace_btree.
BTree **hfs_fs_catalog_btree_slot(HFSVolume *volume);
