// Sector I/O with a bad-block policy and the crash-safe block mover.
//
// All offsets are byte offsets in the cache object; counts are blocks of the
// transfer record's block size.
#pragma once

#include <cstdint>

#include "libfsutils/cache.h"

// The private record every transfer works on, made from the caller's options.
// Only the answer BAD_BLOCK_SKIP_ALL changes its flags (sets
// BM_SKIP_BAD_BLOCKS, clears BM_ASK_ON_BAD_BLOCK), never the caller's options.
struct block_transfer {
  cache *c;
  uint32_t block_size;
  uint32_t flags;
  block_move_extent_fn extent_fn;
  void *extent_fn_user_data;
  block_move_progress_fn progress_fn;
  void *progress_fn_user_data;
  block_move_bad_block_fn bad_block_fn;
  void *bad_block_fn_user_data;
};

// A transfer record for `c` from options (null: block size 512, nothing else).
// A block size of 0 becomes 512.
block_transfer block_transfer_make(cache *c, const block_move_options *options);

// Reads `count` blocks at `offset`; EINTR is retried, EIO once more, then the
// bad-block policy.  Answers count (skipped blocks count as read and are
// zero-filled) or -1 with errno.
int64_t disk_block_read(block_transfer *t, void *buffer, uint64_t count, uint64_t offset);
// Writes likewise; with BM_VERIFY_WRITES every piece is flushed, read back and
// compared.  `buffer` must not be null.
int64_t disk_block_write(block_transfer *t, const void *buffer, uint64_t count, uint64_t offset);

// The library's mover: length / block size blocks through block_move_extents.
int cache_default_move(cache *c, uint64_t from, uint64_t to, uint64_t length, const block_move_options *options);

// The same mover from explicit arguments; block_size must not be 0.
int block_move(cache *c, uint32_t block_size, uint64_t from, uint64_t to, uint64_t block_count, uint32_t flags,
               block_move_extent_fn extent_fn, void *extent_fn_user_data, block_move_progress_fn progress_fn,
               void *progress_fn_user_data);

// Moves the extents that extent_fn names (or the whole range).
int block_move_extents(block_transfer *t, uint64_t from, uint64_t to, uint64_t count);

// The contiguous mover, with a progress hook (may be null).
int block_move_range(block_transfer *t, uint64_t from, uint64_t to, uint64_t count, block_move_progress_fn hook,
                     void *hook_data);

// The copy buffer's size: 16 MiB rounded down to whole blocks, at most
// `count` blocks (before rounding the allocation up to a page).
inline constexpr uint64_t BLOCK_MOVE_BUFFER_BYTES = 16777216;
uint64_t block_move_buffer_blocks(uint32_t block_size, uint64_t count);

// ---- paced walks

// The piece size of a paced walk.  A step reads its whole piece and then
// writes it; with pieces of 1 MiB instead of the buffer's 16 MiB, the
// kernel's read-ahead of the next piece runs while the present one is
// written, as it does for a plain copy loop.  Not 2 MiB: writes of whole
// aligned 2 MiB ranges into unallocated file space (sparse images) were
// measured two to four times as slow as the same bytes in 1 MiB writes,
// and 1 MiB pieces were never slower elsewhere.
inline constexpr uint64_t BLOCK_MOVE_PIECE_BYTES = 1048576;

// An extent walk over a range of `count` blocks that gives the extents of
// another walk (or, with a null inner function, the whole range as one
// extent), cut to the range and into pieces of at most `piece_blocks` blocks, in the walk's order: forwards
// from the start of each extent, backwards from its end.  The mover then
// moves each piece as a contiguous move of its own, and the order of the
// pieces keeps an overlapping move safe exactly as the extents' order does.
// A change of direction (the mover stepping back over a failed extent)
// answers the piece last given again.
struct block_move_pieces {
  block_move_extent_fn inner = nullptr;
  void *inner_data = nullptr;
  uint64_t count = 0;          // the range's blocks
  uint64_t piece_blocks = 0;   // at least 1
  // The walk's state.
  block_extent extent{0, 0};   // the inner extent in hand
  uint64_t position = 0;       // forwards: the next piece's start in it; backwards: its end
  bool forwards = true;
  bool whole_given = false;    // without an inner walk: the one extent was taken
  block_extent last{0, 0};
};

// Piece walk state for moves of `block_size`-byte blocks.
block_move_pieces block_move_pieces_make(block_move_extent_fn inner, void *inner_data, uint64_t count,
                                         uint32_t block_size);
// The extent function of a piece walk; `user_data` is its block_move_pieces.
block_extent block_move_pieces_walk(uint32_t command, void *user_data);

