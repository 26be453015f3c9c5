// Moving a whole HFS, HFS Plus or wrapped volume to another offset of its
// provider, copying only the sectors that hold something, and the bitmap of
// allocation blocks in use that the filesystem support layer shows and moves
// by.  Same conventions as hfs.h.
#pragma once

#include <cstdint>

#include "libfsutils/cache.h"
#include "libfsutils/used-bitmap.h"
#include "libhfs/hfs.h"

// ---- Volume move (move.cpp) ------------------------------------------------------

// The used sectors of a volume, from copies of its allocation bitmaps (the
// embedded volume's too, for a wrapper), walked run by run for the block
// mover.  Sector numbers count from the volume's first sector in units of
// its sector size; they are 64-bit, so volumes of 2^32 sectors and more are
// moved sparsely like any other.
struct hfs_used_region_map;

// Walk states of the map.
inline constexpr uint32_t HFS_WALK_HFS_LEADING = 0;      // legacy HFS before the first allocation sector
inline constexpr uint32_t HFS_WALK_WRAPPER_LEADING = 1;  // wrapper before the first allocation sector
inline constexpr uint32_t HFS_WALK_HFS_BLOCKS = 2;       // legacy HFS allocation area
inline constexpr uint32_t HFS_WALK_WRAPPER_BEFORE = 3;   // wrapper blocks before the embedded extent
inline constexpr uint32_t HFS_WALK_WRAPPER_AFTER = 4;    // wrapper blocks after the embedded extent
inline constexpr uint32_t HFS_WALK_HFS_PLUS = 5;         // HFS Plus or HFSX
inline constexpr uint32_t HFS_WALK_EMBEDDED = 6;         // inside the embedded extent

// Reads the bitmaps (the embedded volume is opened with mode "r" and closed
// again); null when anything fails (memory, a short read, the embedded
// volume not opening, a layout that does not fit the volume).
hfs_used_region_map *hfs_used_region_map_create(HFSVolume *volume);
void hfs_used_region_map_free(hfs_used_region_map *map);
// The sectors the walk does not name: the volume's sectors less the used ones.
uint64_t hfs_used_region_map_free_sectors(const hfs_used_region_map *map);
// The volume's sector count (its length / sector size, rounded down).
uint64_t hfs_used_region_map_total_sectors(const hfs_used_region_map *map);
// The state the walk stands in.
uint32_t hfs_used_region_map_state(const hfs_used_region_map *map);

// The block mover's extent callback (block_move_extent_fn) over a map:
// EXTENT_NEXT_FORWARD / EXTENT_NEXT_BACKWARD answer the next used run (count
// 0 ends the walk), EXTENT_REWIND_START / EXTENT_REWIND_END restart it.
block_extent hfs_fs_move_region_callback(uint32_t operation, void *map);

// The progress hook's context: the caller's callback and context, the free
// sectors of the map and the move's sector count.
struct hfs_move_progress_context {
  block_move_progress_fn callback;
  void *context;
  uint64_t free_sectors;
  uint64_t total_sectors;
};
// Forwards (used sectors, done) to the callback, so that the caller sees
// progress against the used sectors; answers the callback's answer (0
// without a callback).
int hfs_fs_move_progress(uint64_t total, uint64_t done, void *context);

// Moves the volume to byte offset `destination` of its provider with the
// storage library's mover (flags BM_...), copying only the used sectors
// (every sector when the map cannot be built).  The progress callback gets
// (used sectors, sectors done, context); answering 1 cancels (ECANCELED).
// The volume is closed by this call on every path.  0, or -1 with errno.
int hfs_fs_move(HFSVolume *volume, uint64_t destination, uint32_t flags, block_move_progress_fn progress,
                void *context);

// ---- Used-block bitmap (used-bitmap.cpp) -----------------------------------------

inline constexpr uint32_t HFS_USED_BITMAP_METADATA_ONLY = 0x1;

// Fills `bitmap` with the allocation blocks in use (a wrapper: those of its
// embedded volume, with the offset of the embedded volume's block 0), or
// with option HFS_USED_BITMAP_METADATA_ONLY only the metadata blocks: the
// first and last ceil(1536 / block size) blocks, the special files' extents
// and, on a journaled volume, the journal and its info block (never the
// startup file).  0, or -1 with the record left empty.
int hfs_fs_get_used_bitmap(HFSVolume *volume, used_bitmap *bitmap, uint32_t options);
