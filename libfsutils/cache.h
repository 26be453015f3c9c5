// Cache objects: the one kind of I/O object of the storage library.
//
// Every cache object is a runtime object (platform/runtime) whose class is
// described by a `cache_fns` record of optional operations.  Callers never
// call an operation directly: they call the cache_ functions below, each of
// which uses the class's operation when there is one and otherwise a stated
// fallback.  Cache objects stack: a class can answer a byte range by naming
// the object below it that holds it (the provider operation).
//
// Handles: every cache object is passed as `cache *`.  A class's own struct
// begins with a `cache` member (its object header), so
// reinterpret_cast<my_class *>(c) gives the class's fields.  Retain and release
// with cache_retain / cache_release; the last release runs the class's
// finalize operation through cache_finalize.
//
// Every operation and cache_ function returning int answers 0 on success and
// -1 with errno on failure.  Offsets and lengths are bytes (unsigned 64-bit);
// block counts of sector transfers are unsigned 32-bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/runtime/runtime.h"

// ---------------------------------------------------------------------------
// Objects and class records

// The common head of every cache object: the runtime's object header.
struct cache {
  rt_object_header kx_cache_isa;
};
static_assert(sizeof(cache) == 16, "a cache object begins with the 16-byte object header");

// The byte offset that is never a real position: a provider that resolves a
// range to it says the range is a sparse hole, which reads as zeros.
inline constexpr uint64_t CACHE_HOLE_OFFSET = static_cast<uint64_t>(INT64_MAX);

// Block sizes of sector transfers and moves.
inline constexpr uint32_t CACHE_DEFAULT_BLOCK_SIZE = 512;   // 0 in the options means this
inline constexpr uint32_t CACHE_MIN_BLOCK_SIZE = 512;
inline constexpr uint32_t CACHE_MAX_BLOCK_SIZE = 65536;
// The fallback sector length when a class cannot say.
inline constexpr uint32_t CACHE_DEFAULT_SECTOR_LENGTH = 512;
// cache_zero writes from a static zero buffer of this size.
inline constexpr size_t CACHE_ZERO_BUFFER_SIZE = 4096;

// ---- block_move_options: the caller's record for moves and sector transfers

// BM_ flags.
inline constexpr uint32_t BM_VERIFY_WRITES = 0x01;      // every write is flushed, read back, compared
inline constexpr uint32_t BM_RESTORE_ON_FAILURE = 0x02; // a failed overlapping move is moved back
inline constexpr uint32_t BM_SKIP_BAD_BLOCKS = 0x04;    // a block that keeps failing is skipped
inline constexpr uint32_t BM_ASK_ON_BAD_BLOCK = 0x08;   // a transfer that keeps failing asks bad_block_fn
inline constexpr uint32_t BM_NO_COPY = 0x10;            // only the kx_fd move operation uses it
// The mover leaves out its closing cache_sync: the caller syncs before it
// writes anything that points at the moved data (many moves, one sync).
inline constexpr uint32_t BM_CALLER_SYNCS = 0x20;

// Commands of extent_fn.
inline constexpr uint32_t EXTENT_NEXT_FORWARD = 0;
inline constexpr uint32_t EXTENT_NEXT_BACKWARD = 1;
inline constexpr uint32_t EXTENT_REWIND_START = 2;
inline constexpr uint32_t EXTENT_REWIND_END = 3;

// Answers of bad_block_fn (0 is not a valid answer; other values leave the
// decision to the flags).
inline constexpr int BAD_BLOCK_SKIP_ALL = 1; // skip failing blocks from now on
inline constexpr int BAD_BLOCK_ABORT = 2;    // fail with EIO
inline constexpr int BAD_BLOCK_RETRY = 3;    // try again

// An extent of a move: blocks counted from the start of the moved range.  A
// count of 0 ends the walk.
struct block_extent {
  uint64_t first;
  uint64_t count;
};

using block_move_extent_fn = block_extent (*)(uint32_t command, void *user_data);
// Progress report; an answer of 1 cancels the move (ECANCELED).
using block_move_progress_fn = int (*)(uint64_t total_blocks, uint64_t blocks_done, void *user_data);
// What to do about a transfer that keeps failing (BAD_BLOCK_*).
using block_move_bad_block_fn = int (*)(void *user_data);

struct block_move_options {
  uint32_t block_size = 0;                       // bytes per block; 0 means 512
  uint32_t flags = 0;                            // BM_ bits
  block_move_extent_fn extent_fn = nullptr;            // null moves the whole range
  void *extent_fn_user_data = nullptr;
  block_move_progress_fn progress_fn = nullptr;        // may be null
  void *progress_fn_user_data = nullptr;
  block_move_bad_block_fn bad_block_fn = nullptr;      // may be null
  void *bad_block_fn_user_data = nullptr;
};

// ---- the class record

// One static (mutable) record per class.  runtime_class.class_name must be
// set; every other runtime entry is null (finalize is set to cache_finalize
// when the class is registered).  type_id is 0 until registration.  Each of
// the eighteen operations may be null; the cache_ functions then use their
// fallbacks.  Declare records with designated initializers in this order;
// every member defaults to null, so a record names only what its class has.
struct cache_fns {
  rt_class runtime_class;
  rt_type_id type_id = 0;

  int (*flush)(cache *c) = nullptr;
  void (*invalidate)(cache *c) = nullptr;
  int (*read)(cache *c, uint64_t offset, void *buffer, uint64_t length) = nullptr;
  int (*write)(cache *c, uint64_t offset, const void *buffer, uint64_t length) = nullptr;
  int (*flush_region)(cache *c, uint64_t offset, uint64_t length) = nullptr;
  int (*invalidate_region)(cache *c, uint64_t offset, uint64_t length) = nullptr;
  uint32_t (*sector_length)(cache *c) = nullptr;
  int (*move_sectors)(cache *c, uint32_t block_size, uint64_t from, uint64_t to, uint64_t block_count,
                      uint32_t flags, block_move_extent_fn extent_fn, void *extent_fn_user_data,
                      block_move_progress_fn progress_fn, void *progress_fn_user_data) = nullptr;
  int (*move)(cache *c, uint64_t from, uint64_t to, uint64_t length, const block_move_options *options) = nullptr;
  int (*sync)(cache *c) = nullptr;
  int (*get_size)(cache *c, uint64_t *size, uint32_t *sector_length) = nullptr;
  int (*set_size)(cache *c, uint64_t size) = nullptr;
  // Resolves [*offset, *offset + *length): answers the object holding its
  // first bytes, rewrites *offset into that object's positions (or to
  // CACHE_HOLE_OFFSET for a hole) and may shorten *length.  Answers the object
  // itself when it holds the bytes itself; null with errno when the range
  // cannot be resolved.  With a null offset it answers the object below.
  cache *(*provider)(cache *c, uint64_t *offset, uint64_t *length) = nullptr;
  int (*zero)(cache *c, uint64_t offset, uint64_t length) = nullptr;
  cache *(*open_related)(cache *c, const char *name, uint32_t flags) = nullptr;
  int (*read_sectors)(cache *c, void *buffer, uint32_t block_count, uint64_t offset,
                      const block_move_options *options) = nullptr;
  int (*write_sectors)(cache *c, const void *buffer, uint32_t block_count, uint64_t offset,
                       const block_move_options *options) = nullptr;
  void (*finalize)(cache *c) = nullptr;
};

// ---------------------------------------------------------------------------
// Creation and lifetime

// Registers the class on first use (thread-safe) and creates an instance of
// `object_size` bytes including the 16-byte header; everything after the
// header is zero.  Null with errno ENOMEM when no instance can be made,
// EINVAL when object_size is below the header's size.
cache *cache_create_instance(cache_fns *cls, size_t object_size);

// The class record of an object (null for null).
cache_fns *cache_class(const cache *c);
// Whether an object is of the given class (false for null).
bool cache_is_of_class(const cache *c, const cache_fns *cls);

// Retain and release (the runtime's).  cache_release keeps errno.
cache *cache_retain(cache *c);
void cache_release(cache *c);

// Run by the runtime on the last release: finalizes the object unless it was
// retained again meanwhile, then clears and calls its weak references.
void cache_finalize(void *object);

// Weak references.  The handle slot is where the caller keeps its handle.
struct cache_weak_ref;
// Registers a weak reference to `object`; `callback(user_data)` is called
// (with the registry mutex held: it must not call these functions) when the
// object is finalized, after the slot has been cleared.
void cache_weak_ref_create(cache_weak_ref **slot, cache *object, void (*callback)(void *user_data),
                           void *user_data);
// Removes the reference and clears the slot (an empty slot is ignored).
void cache_weak_ref_destroy(cache_weak_ref **slot);
// The object retained, or null when it has gone; waits while a finalization
// with weak references is in progress.
cache *cache_weak_ref_get(cache_weak_ref **slot);
// The object, neither locked nor retained (null when the slot is empty).
cache *cache_weak_ref_peek(cache_weak_ref **slot);

// ---------------------------------------------------------------------------
// I/O (operation, else fallback)

// read; else piecewise through the provider (holes read as zeros).  Offset
// CACHE_HOLE_OFFSET reads zeros without consulting the class.
int cache_read(cache *c, uint64_t offset, void *buffer, uint64_t length);
// write (every class has one).
int cache_write(cache *c, uint64_t offset, const void *buffer, uint64_t length);
// flush; else flush_region(0, size); else success.
int cache_flush(cache *c);
// flush_region; else cache_flush.
int cache_flush_region(cache *c, uint64_t offset, uint64_t length);
// invalidate; else the first object down the provider chain that has one.
void cache_invalidate(cache *c);
// invalidate_region; else success, nothing done.
int cache_invalidate_region(cache *c, uint64_t offset, uint64_t length);
// sync; else success.
int cache_sync(cache *c);

// get_size; else -1 with ENOSYS.  Either output may be null.
int cache_get_size(cache *c, uint64_t *size, uint32_t *sector_length);
// The size, 0 when get_size fails or is absent.
uint64_t cache_size(cache *c);
// set_size; else -1 with ENOSYS.
int cache_set_size(cache *c, uint64_t size);
// sector_length; else the sector length of get_size; else 512.
uint32_t cache_sector_length(cache *c);

// Follows the provider chain (see cache_fns::provider); with `once` only one
// step.  Null offset and length resolve no range.
cache *cache_provider(cache *c, uint64_t *offset, uint64_t *length, bool once);
// The object at the bottom of the chain.
cache *cache_bottom_provider(cache *c);
// Whether the whole range is a sparse hole (true for an empty range).
bool cache_range_is_hole(cache *c, uint64_t offset, uint64_t length, bool once);
// Replaces *length by the number of hole bytes in [offset, offset + *length).
int cache_amount_sparse_in_range(cache *c, uint64_t offset, uint64_t *length);

// Moves `length` bytes from `from` to `to` inside the object, safe for
// overlapping ranges: equal from and to succeed at once; else the move
// operation; else move_sectors; else cache_default_move (block_move.h).
// Without a move operation, a length that is not a multiple of the block
// size fails with EINVAL.
int cache_move(cache *c, uint64_t from, uint64_t to, uint64_t length, const block_move_options *options);
// Builds options {block size, flags, the four callbacks} and calls cache_move
// with block_count x block_size bytes.
int cache_move_sectors(cache *c, uint32_t block_size, uint64_t from, uint64_t to, uint64_t block_count,
                       uint32_t flags, block_move_extent_fn extent_fn, void *extent_fn_user_data,
                       block_move_progress_fn progress_fn, void *progress_fn_user_data);

// Sector transfers with a bad-block policy: read_sectors / write_sectors;
// else disk_block_read / disk_block_write (block_move.h).  The options are
// required and their block size must not be 0.
int cache_read_sectors(cache *c, void *buffer, uint32_t block_count, uint64_t offset,
                       const block_move_options *options);
int cache_write_sectors(cache *c, const void *buffer, uint32_t block_count, uint64_t offset,
                        const block_move_options *options);

// zero; else writes of at most 4096 zero bytes each.
int cache_zero(cache *c, uint64_t offset, uint64_t length);
// open_related; else null (errno ENOTSUP).
cache *cache_open_related(cache *c, const char *name, uint32_t flags);

// ---------------------------------------------------------------------------
// Memory wrappers (the B-tree and filesystem engines use them too).  None of
// them ends the program when memory runs out: callers test for null.

void *mem_alloc(size_t size);
void *mem_zalloc(size_t size);
void *mem_valloc(size_t size);                 // page-aligned; free with mem_free
void *mem_realloc(void *pointer, size_t old_size, size_t new_size);
void mem_free(void *pointer, size_t size);
char *mem_strdup(const char *string);
void mem_free_string(char *pointer);
[[noreturn]] void mem_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
