// The simple cache's own structures, shared by its source files and its
// tests.  Nothing outside libfsutils/simple-cache*.cpp and the tests includes
// this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "libfsutils/simple-cache.h"

// ---- cache flags (simple_cache::flags)
inline constexpr uint16_t SC_READ_ONLY = 0x0001;
inline constexpr uint16_t SC_RAW_CD = 0x0002;
inline constexpr uint16_t SC_RAW_DATA_OFFSET_MASK = 0x007C;  // data offset << 2
inline constexpr uint16_t SC_IN_TRANSACTION = 0x0100;
inline constexpr uint16_t SC_FAILED = 0x0200;
inline constexpr uint16_t SC_LOGGING_WRITES = 0x0400;
inline constexpr uint16_t SC_NO_BACKGROUND_WRITER = 0x0800;
inline constexpr uint16_t SC_QUEUED_FOR_WRITER = 0x1000;

// ---- chunk flags (sc_chunk::flags)
inline constexpr uint16_t CCF_IN_TREE = 0x01;
inline constexpr uint16_t CCF_DIRTY = 0x02;
inline constexpr uint16_t CCF_FLUSHING = 0x04;
inline constexpr uint16_t CCF_LOCKED = 0x08;
inline constexpr uint16_t CCF_READ_ERROR = 0x10;
inline constexpr uint16_t CCF_LOADING = 0x20;
inline constexpr uint16_t CCF_WRITE_ERROR = 0x40;
inline constexpr uint16_t CCF_IN_TRANSACTION = 0x80;
inline constexpr uint16_t CCF_BUSY = CCF_LOCKED | CCF_FLUSHING | CCF_LOADING;
// Reads of at least this many whole chunks' bytes that the provider holds
// as the cache would give them go to the provider in one request.
inline constexpr uint64_t SC_DIRECT_READ_BYTES = 65536;

// ---- geometry and limits
inline constexpr uint64_t SC_CHUNK_LEN = 8192;
inline constexpr uint64_t SC_CHUNK_ALIGN = 4096;
inline constexpr uint32_t SC_RAW_CD_SECTOR = 2352;
inline constexpr uint32_t SC_CD_DATA_SECTOR = 2048;
inline constexpr uint32_t SC_CD_MODE1_DATA_OFFSET = 16;
inline constexpr uint32_t SC_CD_MODE2_DATA_OFFSET = 24;
inline constexpr unsigned SC_CD_MODE_BYTE = 15;
inline constexpr unsigned SC_IO_ATTEMPTS = 5;
inline constexpr unsigned SC_REGISTRY_BUCKETS = 256;

struct sc_chunk;

// Intrusive list links; `linked` says whether the chunk is on the list.
struct sc_link {
  sc_chunk *next;
  sc_chunk *prev;
  bool linked;
};

struct sc_list {
  sc_chunk *head;
  sc_chunk *tail;
  uint64_t count;
};

// Which list a chunk's dirty links are on: the dirty list outside a
// transaction, the transaction list inside one.
enum : uint8_t { SC_ON_NO_LIST = 0, SC_ON_DIRTY_LIST = 1, SC_ON_TRANSACTION_LIST = 2 };

struct sc_chunk {
  uint64_t block;            // byte offset / chunk_len
  sc_chunk *left, *right;    // splay tree
  sc_link replaced;          // replaced list
  sc_link lru;               // LRU list
  sc_link dirty_list;        // dirty list or transaction list
  uint8_t dirty_list_kind;   // SC_ON_*
  uint16_t flags;            // CCF_*
  uint16_t refcount;
  uint16_t bypass_pins;      // held by a transfer that bypasses the chunks
  uint8_t *valid_mask;       // one bit per byte, MSB first; null: all valid
  uint8_t *memory;           // chunk_len bytes in the arena
};

struct simple_cache {
  cache header;

  // Registry and writer list (guarded by the registry mutex).
  simple_cache *registry_next, *registry_prev;
  simple_cache *writer_next, *writer_prev;
  bool registered;
  bool no_background_writer;         // flag 0x0800
  std::atomic<bool> queued;          // flag 0x1000: written under both mutexes

  cache *provider;
  std::atomic<uint16_t> flags;       // SC_* except the two above
  uint64_t chunk_count;
  std::atomic<uint64_t> size;
  std::atomic<uint32_t> sector_length;
  uint64_t chunk_len;
  uint64_t chunk_stride;
  uint64_t mask_bytes;               // (chunk_len + 7) / 8

  // Guarded by the cache mutex.
  sc_list lru;                       // most recently used first
  sc_list dirty;                     // ascending block
  sc_list transaction;
  sc_list replaced;
  sc_chunk *root;                    // splay tree by block

  uint8_t *raw_sector;               // raw CD images only
  sc_chunk *chunks;
  uint8_t *arena;
  uint64_t arena_size;
  bool arena_locked;

  pthread_mutex_t mutex;
  pthread_mutex_t raw_mutex;
  pthread_cond_t condition;
  bool built;                        // everything above is set up
};

inline simple_cache *sc_of(cache *c) { return reinterpret_cast<simple_cache *>(c); }

// ---- shared between the source files (cache mutex held unless noted)

// Process-wide registry state.
pthread_mutex_t *sc_registry_mutex();
void sc_wake_writer();                         // no mutex needed
void sc_start_writer_thread();                 // registry mutex held
void sc_registry_unlink(simple_cache *sc);     // registry mutex held
void sc_free_resources(simple_cache *sc);      // finalization, no lock held

void sc_lock(simple_cache *sc);
void sc_unlock(simple_cache *sc);
void sc_wait(simple_cache *sc);
// Tests only: called by sc_wait with the cache mutex held, before waiting
// (woken false) and after waking (woken true), so that a test can order
// threads around a wait.  Null in the program.
extern std::atomic<void (*)(simple_cache *sc, bool woken)> sc_wait_observer;
void sc_broadcast(simple_cache *sc);

sc_chunk *splay_find(simple_cache *sc, uint64_t block);
void splay_insert(simple_cache *sc, sc_chunk *chunk);
void splay_remove(simple_cache *sc, sc_chunk *chunk);
// The cached chunk with the smallest block >= `block`, or null.
sc_chunk *sc_find_at_or_after(simple_cache *sc, uint64_t block);

void sc_list_remove(sc_list *list, sc_link sc_chunk::*links, sc_chunk *chunk);
void sc_list_push_front(sc_list *list, sc_link sc_chunk::*links, sc_chunk *chunk);
void sc_list_push_back(sc_list *list, sc_link sc_chunk::*links, sc_chunk *chunk);
void sc_list_insert_after(sc_list *list, sc_link sc_chunk::*links, sc_chunk *after, sc_chunk *chunk);
void sc_dirty_list_remove(simple_cache *sc, sc_chunk *chunk);

void touch_chunk(simple_cache *sc, sc_chunk *chunk);
void release_chunk_unsafe(simple_cache *sc, sc_chunk *chunk);
void unlock_chunk(simple_cache *sc, sc_chunk *chunk);
void mark_dirty_unsafe(simple_cache *sc, sc_chunk *chunk);
void queue_for_writer(simple_cache *sc);       // no cache mutex held
int load_masked_chunk(simple_cache *sc, sc_chunk *chunk);
// Bytes of chunk `block` that lie inside the provider.
uint64_t sc_chunk_bytes(simple_cache *sc, uint64_t block);
int real_read(simple_cache *sc, void *buffer, uint64_t length, uint64_t offset);  // no mutex

int flush_chunk(simple_cache *sc, sc_chunk *chunk);
void drop_chunk(simple_cache *sc, sc_chunk *chunk);
void invalidate_chunk_part(simple_cache *sc, sc_chunk *chunk, uint64_t first, uint64_t length);
sc_chunk *lookup_dirty_chunk(simple_cache *sc, uint64_t block);

// Class operations defined in the write-back file.
int simple_cache_flush(cache *c);
void simple_cache_invalidate(cache *c);
int simple_cache_flush_region(cache *c, uint64_t offset, uint64_t length);
int simple_cache_invalidate_region(cache *c, uint64_t offset, uint64_t length);
int simple_cache_move(cache *c, uint64_t from, uint64_t to, uint64_t length, const block_move_options *options);
int simple_cache_read_sectors(cache *c, void *buffer, uint32_t block_count, uint64_t offset,
                              const block_move_options *options);
int simple_cache_write_sectors(cache *c, const void *buffer, uint32_t block_count, uint64_t offset,
                               const block_move_options *options);
void simple_cache_finalize(cache *c);

// ---- inspection for tests

struct simple_cache_state {
  uint16_t flags;            // SC_* including 0x0800 and 0x1000
  uint64_t chunk_len;
  uint64_t chunk_stride;
  uint64_t chunk_count;
  uint64_t dirty_chunks;
  uint64_t lru_chunks;
  uint64_t transaction_chunks;
  uint64_t replaced_chunks;
};
simple_cache_state simple_cache_inspect(cache *c);
// Flags of the cached chunk holding `offset` (-1 when none is cached).
int simple_cache_chunk_flags(cache *c, uint64_t offset);
