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
