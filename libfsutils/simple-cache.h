// simple_cache: a write-back cache of fixed-size chunks in front of one other
// cache object, its provider (normally a kx_fd).
//
// There is at most one simple cache per provider: asking again for the same
// provider answers the existing cache, retained.  Dirty chunks are written
// back by one background thread shared by all caches ("Cache Writer"), when
// a chunk must be reused, or on flush.  Writes of part of a chunk never read
// the chunk first: a valid-byte mask records which bytes are known, and the
// rest is read from the provider only when someone needs it.
//
// Transactions (used by the HFS Plus engine) keep every chunk written while
// one is open in memory until commit; a rollback drops them, and chunks that
// were dirty before the transaction keep (and still write back) their
// earlier contents.
//
// When writing a chunk back fails five times the cache enters the failed
// state: reads, writes and chunk allocations fail with EIO until the failed
// chunks have been invalidated.
//
// Raw CD images (a provider reporting 2352-byte sectors whose first sector
// carries the CD sync pattern) are shown as read-only caches of 2048-byte
// sectors.
//
// Every simple cache handle is a `cache *`; the cache_ functions of
// libfsutils/cache.h read and write through it.
#pragma once

#include <cstdint>

#include "libfsutils/cache.h"
#include "libfsutils/kxreadwrite.h"

extern cache_fns simple_cache_fns;

struct simple_cache_options {
  bool no_background_writer;   // dirty chunks are written only on demand
  uint64_t chunk_count;        // 0 means SIMPLE_CACHE_DEFAULT_CHUNK_COUNT
};

inline constexpr uint64_t SIMPLE_CACHE_DEFAULT_CHUNK_COUNT = 512;

// ---- creation

// The cache over `provider` (retained by the cache).  An existing cache over
// the same provider is answered retained, with its size refreshed; the
// options are then ignored.  Null with errno on failure.
cache *simple_cache_create_with_options(cache *provider, const simple_cache_options *options);
// The same with the background writer on and `chunk_count` chunks; the third
// argument is not used.
cache *simple_cache_create(cache *provider, uint64_t chunk_count, void *unused);
// kx_open of the path and a simple cache over it with default options; the
// cache holds the only reference to the kx_fd.
cache *simple_cache_open(kx_open_fn open_function, const char *path, int open_flags, ...);
bool is_simple_cache(const cache *object);

// ---- modes (simple caches only)

// Answers the mode now in force (a raw CD image stays read-only).
bool cache_set_read_only(cache *c, bool read_only);
bool cache_read_only(cache *c);

void cache_begin_transaction(cache *c);
int cache_commit_transaction(cache *c);
void cache_rollback_transaction(cache *c);

// Logs every write with its caller's return addresses.
void cache_start_logging_writes(cache *c);
void cache_stop_logging_writes(cache *c);

// ---- debugging aids

// Compares every clean cached chunk with the provider.
bool cache_check_consistency(cache *c);
// Logs the cached blocks in runs of "DIRTY" and "CLEAN".
void cache_dump(cache *c);
// Logs one chunk's state and a hex dump of it.
void simple_cache_dump_chunk(cache *c, uint64_t offset);
// Number of live simple caches.
int simple_cache_count();
