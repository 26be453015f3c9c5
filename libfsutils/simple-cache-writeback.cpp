// simple_cache: writing chunks back (on demand and by the "Cache Writer"
// thread), flushing and invalidating regions, moves and sector transfers
// that bypass the chunks, transactions, finalization and debugging aids.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <vector>

#include "libfsutils/bitmap.h"
#include "libfsutils/block_move.h"
#include "libfsutils/simple-cache-internal.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"

// ---------------------------------------------------------------------------
// Writing one chunk back

namespace {

// Errors after which flush_chunk tries the write again, up to SC_IO_ATTEMPTS attempts in all;
// another errno ends its loop at the first failure.
bool is_retryable(int error) {
  return error == EINTR || error == EIO || error == ENOMEM || error == EBUSY || error == EAGAIN ||
         error == ENOBUFS;
}

// The state lasts until simple_cache_invalidate_region finds no chunk with CCF_WRITE_ERROR left on
// the LRU list. Meanwhile flush_chunk, alloc_chunk and simple_cache_read answer EIO.
void set_failed(simple_cache *sc) { sc->flags.fetch_or(SC_FAILED); }

} // namespace

// Writes a dirty chunk to the provider.  Mutex held (released during the
// write).  0, or -1 with errno; a chunk that cannot be written puts the
// cache into the failed state.
int flush_chunk(simple_cache *sc, sc_chunk *chunk) {
  if (sc->flags.load() & SC_FAILED) {
    errno = EIO;
    return -1;
  }
  // A transaction's chunk must not reach the provider before the commit has cleared this flag, or
  // a rollback could not undo it.
  KX_ASSERT(!(chunk->flags & CCF_IN_TRANSACTION));
  // The waits and the write below give up the mutex; the reference keeps alloc_chunk from reusing
  // the chunk for another block meanwhile. Each exit has to release it.
  chunk->refcount++;
  // A wait or a load releases the mutex, so each turn tests everything again. The loop is left by
  // the break only when the chunk is idle, dirty and complete in one stretch under the mutex.
  for (;;) {
    // A chunk pinned by a transfer that bypasses the chunks would write its
    // old bytes over the transfer's: it waits until the transfer is done.
    while ((chunk->flags & CCF_BUSY) || chunk->bypass_pins)
      sc_wait(sc);
    // Another thread wrote or dropped the bytes while this one waited, or the caller passed a
    // clean chunk just to await its write: that counts as success.
    if (!(chunk->flags & CCF_DIRTY)) {
      // A clean chunk left at the head of the dirty list would make simple_cache_flush call here
      // again without end.
      if (chunk->dirty_list_kind == SC_ON_DIRTY_LIST)
        sc_dirty_list_remove(sc, chunk);
      release_chunk_unsafe(sc, chunk);
      return 0;
    }
    // An earlier error is not tried again. CCF_WRITE_ERROR is set after a read error too, because
    // it is the flag that simple_cache_invalidate_region looks for before it ends the failed
    // state.
    if (chunk->flags & (CCF_READ_ERROR | CCF_WRITE_ERROR)) {
      release_chunk_unsafe(sc, chunk);
      chunk->flags |= CCF_WRITE_ERROR;
      set_failed(sc);
      errno = EIO;
      return -1;
    }
    // No mask means that every byte is valid. With a mask some bytes were never read, and since
    // the write below covers the whole chunk they have to be fetched first.
    if (!chunk->valid_mask)
      break;
    // load_masked_chunk wants the chunk locked and referenced, and gives the lock up itself. It
    // also releases the mutex, so success leads back to the top of the loop and not straight to
    // the write.
    chunk->flags |= CCF_LOCKED;
    if (load_masked_chunk(sc, chunk) < 0) {
      chunk->flags |= CCF_WRITE_ERROR;
      set_failed(sc);
      release_chunk_unsafe(sc, chunk);
      sc_broadcast(sc);
      errno = EIO;
      return -1;
    }
  }

  // The bytes go out from a private copy, so that writers may go on filling
  // the chunk (which makes it dirty again) while the write is in progress.
  static thread_local std::vector<uint8_t> bounce;
  // One buffer per thread, shared by the caches that thread flushes and grown to the largest
  // chunk_len met, so it needs no lock and no allocation per write.
  if (bounce.size() < sc->chunk_len)
    bounce.resize(sc->chunk_len);
  // Shorter than chunk_len for a last chunk that the provider's end cuts off, and 0 for a block
  // past the end; then the loop below is skipped and the chunk simply becomes clean.
  uint64_t length = sc_chunk_bytes(sc, chunk->block);
  uint64_t offset = chunk->block * sc->chunk_len;
  std::memcpy(bounce.data(), chunk->memory, length);
  // CCF_DIRTY is cleared before the write, not after it: if a writer changes the chunk meanwhile,
  // mark_dirty_unsafe sets the flag again and the test after the write can tell. The chunk stays
  // on the dirty list all the while.
  chunk->flags = (chunk->flags & ~CCF_DIRTY) | CCF_FLUSHING;
  sc_unlock(sc);

  int result = 0;
  int error = 0;
  for (unsigned attempt = 0; attempt < SC_IO_ATTEMPTS && length > 0; attempt++) {
    result = cache_write(sc->provider, offset, bounce.data(), length);
    if (result == 0)
      break;
    // Kept aside because logging, locking and the broadcast below may change errno.
    error = errno;
    log_printf("flush_chunk, attempt %u (%p, %llu) failed, cache_errno %d, chunk_len %lu\n", attempt,
               static_cast<void *>(sc), static_cast<unsigned long long>(chunk->block), error,
               static_cast<unsigned long>(sc->chunk_len));
    if (!is_retryable(error))
      break;
  }

  sc_lock(sc);
  chunk->flags &= ~CCF_FLUSHING;
  if (result < 0) {
    // The provider may not have the bytes, so the chunk becomes dirty again; it never left the
    // dirty list and needs no new insertion.
    chunk->flags |= CCF_DIRTY | CCF_WRITE_ERROR;
    set_failed(sc);
  } else if (!(chunk->flags & CCF_DIRTY)) {
    // Only a chunk that nobody dirtied during the write leaves the list. One that was dirtied
    // stays queued for another round.
    sc_dirty_list_remove(sc, chunk);
  }
  release_chunk_unsafe(sc, chunk);
  sc_broadcast(sc);
  if (result < 0)
    errno = error;
  return result;
}

void drop_chunk(simple_cache *sc, sc_chunk *chunk) {
  // Forgets a chunk without writing it, so dirty bytes are lost. Mutex held, though released while
  // waiting for I/O on the chunk to end; the reference prevents its reuse during that wait. The
  // structure itself stays allocated and can be taken again by alloc_chunk.
  if (chunk->flags & CCF_BUSY) {
    chunk->refcount++;
    while (chunk->flags & CCF_BUSY)
      sc_wait(sc);
    release_chunk_unsafe(sc, chunk);
  }
  // A chunk set aside by a transaction is not in the tree, and splay_remove would assert on it.
  if (chunk->flags & CCF_IN_TREE)
    splay_remove(sc, chunk);
  // Clearing CCF_WRITE_ERROR is what lets simple_cache_invalidate_region end the failed state
  // later.
  chunk->flags &= ~(CCF_DIRTY | CCF_READ_ERROR | CCF_WRITE_ERROR);
  sc_dirty_list_remove(sc, chunk);
  std::free(chunk->valid_mask);
  chunk->valid_mask = nullptr;
}

void invalidate_chunk_part(simple_cache *sc, sc_chunk *chunk, uint64_t first, uint64_t length) {
  // Forgets `length` bytes from `first`, both counted within the chunk. Mutex held, but released
  // while the chunk is busy, hence the check of tree membership and block number after the wait.
  if (chunk->flags & CCF_BUSY) {
    uint64_t block = chunk->block;
    chunk->refcount++;
    while (chunk->flags & CCF_BUSY)
      sc_wait(sc);
    release_chunk_unsafe(sc, chunk);
    if (!(chunk->flags & CCF_IN_TREE) || chunk->block != block)
      return;   // dropped meanwhile
  }
  // The provider has a clean chunk's bytes, so dropping it whole costs no more than a later read.
  if (!(chunk->flags & CCF_DIRTY)) {
    drop_chunk(sc, chunk);
    return;
  }
  // Keep the dirty bytes outside the range; the range is read from the
  // provider again when the chunk is completed.
  if (!chunk->valid_mask) {
    // The mask has one bit per byte. As no mask means all valid, a new one starts with every bit
    // set before the range is cleared. With a chunk_len of 32768 the mask takes 4096 bytes;
    // invalidating 1024 bytes from 512 clears bits 512 to 1535 and leaves 31744 valid.
    auto *mask = static_cast<uint8_t *>(std::malloc(sc->mask_bytes));
    if (!mask)
      return;   // nothing is lost: the chunk keeps its bytes
    std::memset(mask, 0, sc->mask_bytes);
    bitmap_set_bits(mask, 0, sc->chunk_len);
    chunk->valid_mask = mask;
  }
  bitmap_clear_bits(chunk->valid_mask, first, length);
  // With no valid byte left there is nothing to write back, so the chunk goes altogether.
  if (bitmap_count_set_bits(chunk->valid_mask, 0, sc->chunk_len) == 0)
    drop_chunk(sc, chunk);
  sc_broadcast(sc);
}

sc_chunk *lookup_dirty_chunk(simple_cache *sc, uint64_t block) {
  // splay_find answers a neighbour when the block is absent, hence the comparison. The chunk comes
  // back with a reference that the caller must release; unpin does so for the bypassing transfers.
  sc_chunk *chunk = splay_find(sc, block);
  if (!chunk || chunk->block != block || !(chunk->flags & CCF_DIRTY))
    return nullptr;
  chunk->refcount++;
  return chunk;
}

// ---------------------------------------------------------------------------
// The writer thread

namespace {

// Waited on with the registry mutex, not with a cache's own.
pthread_cond_t writer_condition = PTHREAD_COND_INITIALIZER;
// Caches with chunks to write, linked through writer_next and writer_prev. The list is read under
// the registry mutex and changed with the cache's mutex held as well.
simple_cache *writer_head, *writer_tail;
bool writer_started;
// Counts wake-ups. sc_wake_writer can run without the registry mutex while the writer is still
// scanning; the changed count then tells the writer not to sleep.
std::atomic<uint64_t> writer_generation{0};

// How long the writer waits when every dirty chunk it could write is in use;
// a chunk's last reference going also wakes it.
constexpr long WRITER_RECHECK_NANOSECONDS = 50L * 1000 * 1000;

// Both the registry mutex and the cache's mutex are held. A cache that is not queued is left
// alone, so callers need not check.
void writer_list_remove(simple_cache *sc) {
  if (!sc->queued.load())
    return;
  if (sc->writer_prev)
    sc->writer_prev->writer_next = sc->writer_next;
  else
    writer_head = sc->writer_next;
  if (sc->writer_next)
    sc->writer_next->writer_prev = sc->writer_prev;
  else
    writer_tail = sc->writer_prev;
  sc->writer_next = sc->writer_prev = nullptr;
  sc->queued.store(false);
}

sc_chunk *first_unreferenced_dirty(simple_cache *sc) {
  // The dirty list is kept in ascending block order, so the writer tends to go forward through the
  // provider. Chunks pinned by a bypassing transfer carry a reference and are passed over here.
  for (sc_chunk *chunk = sc->dirty.head; chunk; chunk = chunk->dirty_list.next)
    if (chunk->refcount == 0 && !(chunk->flags & CCF_BUSY))
      return chunk;
  return nullptr;
}

void *cache_writer_main(void *) {
  // Each round writes at most one chunk and then scans again from the head, because the list may
  // have changed while the registry mutex was released. Locks are taken in the order registry,
  // then cache.
  pthread_setname_np(pthread_self(), "Cache Writer");
  pthread_mutex_t *registry = sc_registry_mutex();
  pthread_mutex_lock(registry);
  for (;;) {
    // Read before the scan, so that a wake-up arriving during it shows as a difference before the
    // wait below.
    uint64_t generation = writer_generation.load();
    bool wrote = false;
    simple_cache *sc = writer_head;
    while (sc) {
      sc_lock(sc);
      // A cache with nothing to write, or a failed one, leaves the list; queue_for_writer puts it
      // back after a later write or once the failure is cleared. Removal nulls writer_next, so the
      // scan starts over at the head.
      if (!sc->dirty.head || (sc->flags.load() & SC_FAILED)) {
        writer_list_remove(sc);
        sc_unlock(sc);
        sc = writer_head;
        continue;
      }
      sc_chunk *chunk = first_unreferenced_dirty(sc);
      // All its dirty chunks are in use. The cache stays queued and the next one gets its turn.
      if (!chunk) {
        sc_unlock(sc);
        sc = sc->writer_next;
        continue;
      }
      // The provider write must not hold up creation or lookup of other caches. The cache's mutex
      // stays held, so the chunk just chosen cannot change before flush_chunk references it.
      pthread_mutex_unlock(registry);
      if (flush_chunk(sc, chunk) < 0)
        log_printf("flush_chunk failed in background thread (%d)\n", errno);
      sc_unlock(sc);
      pthread_mutex_lock(registry);
      wrote = true;
      break;
    }
    if (wrote)
      continue;
    // An empty list needs no deadline: queue_for_writer fills it under the registry mutex, which
    // this thread holds until it sleeps, so that signal cannot slip by.
    if (!writer_head) {
      pthread_cond_wait(&writer_condition, registry);
    } else if (generation == writer_generation.load()) {
      // pthread_cond_timedwait takes an absolute time whose nanoseconds stay below one second:
      // 980000000 plus 50000000 gives 1030000000, which becomes the next second and 30000000.
      timespec deadline{};
      clock_gettime(CLOCK_REALTIME, &deadline);
      deadline.tv_nsec += WRITER_RECHECK_NANOSECONDS;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
      }
      // The deadline bounds a missed wake-up: a broadcast made without the registry mutex may fall
      // between the comparison above and this wait, and then costs about 50 ms.
      pthread_cond_timedwait(&writer_condition, registry, &deadline);
    }
  }
  return nullptr;
}

} // namespace

void sc_wake_writer() {
  // The count goes up before the broadcast, so a writer that is awake notices it too. The registry
  // mutex is not taken here, since release_chunk_unsafe calls this with a cache's mutex held and
  // the order is registry first.
  writer_generation.fetch_add(1);
  pthread_cond_broadcast(&writer_condition);
}

void sc_start_writer_thread() {
  // The registry mutex is held by the caller and guards writer_started. If the thread cannot be
  // created the flag stays false, and the next cache created with background writing tries again.
  if (writer_started)
    return;
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // The thread loops for the life of the process and nobody joins it.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&thread, &attributes, cache_writer_main, nullptr) == 0)
    writer_started = true;
  else
    log_printf("simple_cache: could not start the Cache Writer thread (%s)", std::strerror(errno));
  pthread_attr_destroy(&attributes);
}

void queue_for_writer(simple_cache *sc) {
  // Call without the cache's mutex, because the registry mutex has to be taken first. This early
  // return is a shortcut for repeated writes: the chunk is already on the dirty list, and the
  // writer looks at that list under the cache's mutex before it unqueues the cache.
  if (sc->queued.load())
    return;
  pthread_mutex_t *registry = sc_registry_mutex();
  pthread_mutex_lock(registry);
  // Asked again under the registry mutex, where the answer holds. A cache being finalized is no
  // longer registered and so cannot be queued again.
  if (!sc->no_background_writer && sc->registered && !sc->queued.load()) {
    // Set under both mutexes, so that the writer's check of the dirty list
    // and this flag agree with every thread that dirtied a chunk.
    sc_lock(sc);
    sc->writer_next = nullptr;
    sc->writer_prev = writer_tail;
    if (writer_tail)
      writer_tail->writer_next = sc;
    else
      writer_head = sc;
    writer_tail = sc;
    sc->queued.store(true);
    sc_unlock(sc);
    sc_wake_writer();
  }
  pthread_mutex_unlock(registry);
}

// ---------------------------------------------------------------------------
// Flushing and invalidation

namespace {

bool range_outside(uint64_t offset, uint64_t length, uint64_t size) {
  // Written with a subtraction because offset + length can wrap: for size 100, offset 90 and
  // length 2^64 - 50 the sum would be 40 and look fine, whereas length > 10 catches it.
  return offset > size || length > size - offset;
}

} // namespace

int simple_cache_flush(cache *c) {
  // Writes every dirty chunk and then flushes the provider. Not allowed with a transaction open.
  // The head is fetched anew each turn, since flush_chunk releases the mutex and the list may
  // change; a chunk dirtied during its write is simply met again.
  simple_cache *sc = sc_of(c);
  KX_ASSERT(!(sc->flags.load() & SC_IN_TRANSACTION));
  sc_lock(sc);
  while (sc->dirty.head) {
    // The first failure ends the flush; that chunk and the ones behind it remain dirty.
    if (flush_chunk(sc, sc->dirty.head) < 0) {
      int error = errno;
      sc_unlock(sc);
      errno = error;
      return -1;
    }
  }
  sc_unlock(sc);
  return cache_flush(sc->provider);
}

int simple_cache_flush_region(cache *c, uint64_t offset, uint64_t length) {
  // Writes back the dirty chunks that touch the range, whole chunks included where the range
  // covers only a part. Unlike simple_cache_flush it does not flush the provider.
  simple_cache *sc = sc_of(c);
  KX_ASSERT(!(sc->flags.load() & SC_IN_TRANSACTION));
  if (range_outside(offset, length, sc->size.load())) {
    errno = EINVAL;
    return -1;
  }
  // Returned early because offset + length - 1 would wrap at offset 0.
  if (length == 0)
    return 0;
  // Inclusive. With a chunk_len of 32768, offset 32000 and length 1000 end at byte 32999, so
  // blocks 0 and 1 are visited.
  uint64_t last = (offset + length - 1) / sc->chunk_len;
  uint64_t block = offset / sc->chunk_len;
  sc_lock(sc);
  while (block <= last) {
    // The walk goes on by block number, not by pointer: flush_chunk releases the mutex, after
    // which tree neighbours may be gone. The lookup also jumps over blocks without a chunk.
    sc_chunk *chunk = sc_find_at_or_after(sc, block);
    if (!chunk || chunk->block > last)
      break;
    block = chunk->block + 1;
    // A chunk that is clean but still being written may not have reached the provider yet, so it
    // goes through flush_chunk too.
    if (!(chunk->flags & CCF_DIRTY) && !(chunk->flags & CCF_FLUSHING))
      continue;
    if (flush_chunk(sc, chunk) < 0) {
      int error = errno;
      sc_unlock(sc);
      errno = error;
      return -1;
    }
  }
  sc_unlock(sc);
  return 0;
}

int simple_cache_invalidate_region(cache *c, uint64_t offset, uint64_t length) {
  // Forgets the cached bytes of the range, unwritten ones included. Not allowed with a transaction
  // open. An out-of-range request is logged and otherwise ignored, with 0 as the answer.
  simple_cache *sc = sc_of(c);
  KX_ASSERT(!(sc->flags.load() & SC_IN_TRANSACTION));
  uint64_t size = sc->size.load();
  if (range_outside(offset, length, size)) {
    log_printf("cache invalidate (%p, %llu, %llu) out-of-range (%llu)\n", static_cast<void *>(c),
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(size));
    return 0;
  }
  uint64_t cl = sc->chunk_len;
  uint64_t end = offset + length;
  bool resumed = false;
  sc_lock(sc);
  if (length > 0) {
    uint64_t last = (end - 1) / cl;
    uint64_t block = offset / cl;
    while (block <= last) {
      sc_chunk *chunk = sc_find_at_or_after(sc, block);
      if (!chunk || chunk->block > last)
        break;
      block = chunk->block + 1;
      uint64_t chunk_start = chunk->block * cl;
      // Clipped to the size, so that a short last chunk counts as whole: with size 40000 and a
      // chunk_len of 32768, the range from 32768 to 40000 drops block 1 entirely.
      uint64_t chunk_end = std::min(chunk_start + cl, size);
      uint64_t from = std::max(offset, chunk_start);
      uint64_t to = std::min(end, chunk_end);
      if (from == chunk_start && to == chunk_end)
        drop_chunk(sc, chunk);
      else
        invalidate_chunk_part(sc, chunk, from - chunk_start, to - from);
    }
  }
  // Once no chunk with a failed write remains, the cache can work again. This runs for an empty
  // range as well.
  if (sc->flags.load() & SC_FAILED) {
    bool failed_chunk_left = false;
    for (sc_chunk *chunk = sc->lru.head; chunk; chunk = chunk->lru.next)
      if (chunk->flags & CCF_WRITE_ERROR) {
        failed_chunk_left = true;
        break;
      }
    if (!failed_chunk_left) {
      sc->flags.fetch_and(static_cast<uint16_t>(~SC_FAILED));
      sc_broadcast(sc);
      resumed = true;
    }
  }
  sc_unlock(sc);
  // Queued after the mutex is released, as queue_for_writer takes the registry mutex first. The
  // writer took the failed cache off its list, so dirty chunks elsewhere need it back there.
  if (resumed)
    queue_for_writer(sc);
  return 0;
}

// Dirty chunks are not written first: their bytes are dropped.
void simple_cache_invalidate(cache *c) { simple_cache_invalidate_region(c, 0, cache_size(c)); }

// ---------------------------------------------------------------------------
// Transfers that bypass the chunks

namespace {

// References on the dirty chunks holding the partial first and last chunks
// of a range that is about to be written on the provider directly, so that
// the writer cannot write their old bytes over the new ones.
struct edge_pins {
  // Null when the edge is aligned or its chunk is not dirty. For a range inside one chunk both
  // fields can name the same chunk, which is then pinned and released twice.
  sc_chunk *first = nullptr;
  sc_chunk *last = nullptr;
};

edge_pins pin_partial_edges(simple_cache *sc, uint64_t offset, uint64_t length) {
  edge_pins pins;
  // Whole chunks in the range need no pin, because they are dropped. With a chunk_len of 32768,
  // offset 1000 and length 40000 the range ends at 41000, so blocks 0 and 1 are the edges.
  uint64_t cl = sc->chunk_len;
  sc_lock(sc);
  if (offset % cl)
    pins.first = lookup_dirty_chunk(sc, offset / cl);
  if (length && (offset + length) % cl)
    pins.last = lookup_dirty_chunk(sc, (offset + length) / cl);
  // The reference prevents reuse and keeps the background writer away; the pin count also holds
  // back flush_chunk when another thread calls it for this chunk.
  for (sc_chunk *chunk : {pins.first, pins.last})
    if (chunk)
      chunk->bypass_pins++;
  sc_unlock(sc);
  return pins;
}

void unpin(simple_cache *sc, edge_pins &pins) {
  // The broadcast is needed even if other references remain: flush_chunk waits for bypass_pins to
  // reach zero, while a release wakes waiters only with the last reference.
  sc_lock(sc);
  for (sc_chunk *chunk : {pins.first, pins.last})
    if (chunk) {
      chunk->bypass_pins--;
      release_chunk_unsafe(sc, chunk);
    }
  sc_broadcast(sc);
  sc_unlock(sc);
  pins = {};
}

uint64_t block_size_of(const block_move_options *options) {
  return options->block_size ? options->block_size : CACHE_DEFAULT_BLOCK_SIZE;
}

} // namespace

int simple_cache_move(cache *c, uint64_t from, uint64_t to, uint64_t length, const block_move_options *options) {
  // Moves the bytes on the provider itself, in a fixed order: write back the source, pin the
  // target's edges, forget the target, move, unpin and forget the target again. The flush also
  // checks the source range and asserts that no transaction is open.
  simple_cache *sc = sc_of(c);
  if (sc->flags.load() & SC_READ_ONLY) {
    errno = EACCES;
    return -1;
  }
  if (range_outside(to, length, sc->size.load())) {
    errno = EINVAL;
    return -1;
  }
  // The provider copies its own bytes, so newer ones still in chunks must be there first.
  if (simple_cache_flush_region(c, from, length) < 0)
    return -1;
  edge_pins pins = pin_partial_edges(sc, to, length);
  simple_cache_invalidate_region(c, to, length);
  int result = cache_move(sc->provider, from, to, length, options);
  // Unpinning and invalidating may change errno, and the caller should see the move's.
  int error = errno;
  unpin(sc, pins);
  // Reads made during the move may have loaded old target bytes. This runs after a failed move
  // too, since part of the target may have changed.
  simple_cache_invalidate_region(c, to, length);
  errno = error;
  return result;
}

int simple_cache_read_sectors(cache *c, void *buffer, uint32_t block_count, uint64_t offset,
                              const block_move_options *options) {
  simple_cache *sc = sc_of(c);
  if (!options) {
    errno = EINVAL;
    return -1;
  }
  uint64_t length = static_cast<uint64_t>(block_count) * block_size_of(options);
  if (sc->flags.load() & SC_RAW_CD) {
    // The provider's positions are raw sectors: read through the cache.
    block_transfer transfer = block_transfer_make(c, options);
    return disk_block_read(&transfer, buffer, block_count, offset) == block_count ? 0 : -1;
  }
  // Writes newer cached bytes out first, and rejects an out-of-range request with EINVAL. The
  // sectors then go straight into the caller's buffer and are not kept in chunks.
  if (simple_cache_flush_region(c, offset, length) < 0)
    return -1;
  return cache_read_sectors(sc->provider, buffer, block_count, offset, options);
}

int simple_cache_write_sectors(cache *c, const void *buffer, uint32_t block_count, uint64_t offset,
                               const block_move_options *options) {
  simple_cache *sc = sc_of(c);
  if (!options) {
    errno = EINVAL;
    return -1;
  }
  if (sc->flags.load() & SC_READ_ONLY) {
    errno = EACCES;
    return -1;
  }
  uint64_t length = static_cast<uint64_t>(block_count) * block_size_of(options);
  if (range_outside(offset, length, sc->size.load())) {
    errno = EINVAL;
    return -1;
  }
  // Same protocol as simple_cache_move, without a source to flush: dirty bytes outside the range
  // survive in the pinned edge chunks, and the second invalidation removes what was read during
  // the transfer.
  edge_pins pins = pin_partial_edges(sc, offset, length);
  simple_cache_invalidate_region(c, offset, length);
  int result = cache_write_sectors(sc->provider, buffer, block_count, offset, options);
  int error = errno;
  unpin(sc, pins);
  simple_cache_invalidate_region(c, offset, length);
  errno = error;
  return result;
}

// ---------------------------------------------------------------------------
// Transactions

void cache_begin_transaction(cache *c) {
  // Only raises the flag; chunks join one at a time when prepare_chunk_for_writing meets them.
  // Transactions do not nest.
  KX_ASSERT(is_simple_cache(c));
  simple_cache *sc = sc_of(c);
  sc_lock(sc);
  bool open = sc->flags.load() & SC_IN_TRANSACTION;
  if (!open)
    sc->flags.fetch_or(SC_IN_TRANSACTION);
  sc_unlock(sc);
  KX_ASSERT(!open);
}

int cache_commit_transaction(cache *c) {
  // Turns the transaction's chunks into ordinary dirty ones. Nothing is written to the provider
  // here: the background writer or a later flush does that.
  KX_ASSERT(is_simple_cache(c));
  simple_cache *sc = sc_of(c);
  sc_lock(sc);
  bool open = sc->flags.load() & SC_IN_TRANSACTION;
  if (!open) {
    sc_unlock(sc);
    KX_ASSERT(open);
  }
  // The contents set aside are superseded.  They are dropped while the
  // transaction is still open, so that a write of an old version still in
  // progress ends before any new version can be written.
  while (sc_chunk *chunk = sc->replaced.head) {
    sc_list_remove(&sc->replaced, &sc_chunk::replaced, chunk);
    drop_chunk(sc, chunk);
  }
  // Must be cleared before mark_dirty_unsafe is called below, which would otherwise file the
  // chunks under the transaction again.
  sc->flags.fetch_and(static_cast<uint16_t>(~SC_IN_TRANSACTION));
  // Both lists run through the same link in the chunk, so the chunks are unlinked and collected
  // first and then inserted into the dirty list.
  std::vector<sc_chunk *> committed;
  committed.reserve(sc->transaction.count);
  while (sc_chunk *chunk = sc->transaction.head) {
    sc_dirty_list_remove(sc, chunk);
    committed.push_back(chunk);
  }
  for (sc_chunk *chunk : committed) {
    chunk->flags &= ~CCF_IN_TRANSACTION;
    KX_ASSERT(chunk->dirty_list_kind == SC_ON_NO_LIST);
    mark_dirty_unsafe(sc, chunk);
    // Joining the transaction took the chunk off the LRU list; back on it, alloc_chunk can reuse
    // it.
    if (!chunk->lru.linked)
      sc_list_push_front(&sc->lru, &sc_chunk::lru, chunk);
  }
  sc_broadcast(sc);
  sc_unlock(sc);
  queue_for_writer(sc);
  return 0;
}

void cache_rollback_transaction(cache *c) {
  // Throws away the chunks written in the transaction and puts the contents set aside back into
  // the tree. Blocks without a set-aside chunk are read from the provider again when next needed.
  KX_ASSERT(is_simple_cache(c));
  simple_cache *sc = sc_of(c);
  sc_lock(sc);
  bool open = sc->flags.load() & SC_IN_TRANSACTION;
  if (!open) {
    sc_unlock(sc);
    KX_ASSERT(open);
  }
  sc->flags.fetch_and(static_cast<uint16_t>(~SC_IN_TRANSACTION));
  while (sc_chunk *chunk = sc->transaction.head) {
    sc_dirty_list_remove(sc, chunk);
    // Has to come before the set-aside chunks return, because the tree takes one chunk per block
    // and splay_insert asserts on a duplicate.
    if (chunk->flags & CCF_IN_TREE)
      splay_remove(sc, chunk);
    chunk->flags &= ~(CCF_IN_TRANSACTION | CCF_DIRTY);
    std::free(chunk->valid_mask);
    chunk->valid_mask = nullptr;
    if (!chunk->lru.linked)
      sc_list_push_front(&sc->lru, &sc_chunk::lru, chunk);
  }
  // Clean chunks that joined the transaction but were never written keep
  // provider contents; they only leave the transaction.
  for (uint64_t i = 0; i < sc->chunk_count; i++) {
    // No list holds these chunks, so the whole array is searched.
    sc_chunk *chunk = &sc->chunks[i];
    if ((chunk->flags & CCF_IN_TRANSACTION) && !(chunk->flags & CCF_DIRTY)) {
      chunk->flags &= ~CCF_IN_TRANSACTION;
      if (!chunk->lru.linked)
        sc_list_push_front(&sc->lru, &sc_chunk::lru, chunk);
    }
  }
  while (sc_chunk *chunk = sc->replaced.head) {
    sc_list_remove(&sc->replaced, &sc_chunk::replaced, chunk);
    splay_insert(sc, chunk);
  }
  sc_broadcast(sc);
  sc_unlock(sc);
}

// ---------------------------------------------------------------------------
// Finalization

void simple_cache_finalize(cache *c) {
  // Order matters: leave the registry and the writer's list, flush, drop the chunks, free the
  // memory and release the provider last, as the flush still needs it.
  simple_cache *sc = sc_of(c);
  pthread_mutex_t *registry = sc_registry_mutex();
  pthread_mutex_lock(registry);
  if (rt_get_retain_count(c) > 1) {
    // Found in the registry and retained again while being released.
    pthread_mutex_unlock(registry);
    return;
  }
  sc_registry_unlink(sc);
  // A cache whose construction failed has no initialized mutex to lock.
  if (sc->built) {
    sc_lock(sc);
    writer_list_remove(sc);
    sc_unlock(sc);
  }
  sc->no_background_writer = true;
  sc->flags.fetch_or(SC_NO_BACKGROUND_WRITER);
  pthread_mutex_unlock(registry);

  int saved_errno = errno;
  if (sc->built) {
    // simple_cache_flush asserts that no transaction is open.
    if (sc->flags.load() & SC_IN_TRANSACTION) {
      log_printf("simple_cache %p: released with a transaction open; its changes are discarded",
                 static_cast<void *>(sc));
      cache_rollback_transaction(c);
    }
    if (simple_cache_flush(c) < 0) {
      // Nobody is left to be told: the loss goes to the log with its cause.
      int error = errno;
      sc_lock(sc);
      uint64_t lost = sc->dirty.count;
      sc_unlock(sc);
      // No dirty chunk left means that the chunks were written and the provider's own flush
      // failed.
      if (lost)
        log_printf("simple_cache %p: %llu dirty chunk(s) of %lu bytes could not be written back at release and "
                   "are lost: %s",
                   static_cast<void *>(sc), static_cast<unsigned long long>(lost),
                   static_cast<unsigned long>(sc->chunk_len), std::strerror(error));
      else
        log_printf("simple_cache %p: flushing the provider at release failed: %s", static_cast<void *>(sc),
                   std::strerror(error));
    }
    // Drops what could not be written and waits for chunks still busy before their memory goes.
    simple_cache_invalidate_region(c, 0, sc->size.load());
  }
  sc_free_resources(sc);
  cache_release(sc->provider);
  sc->provider = nullptr;
  errno = saved_errno;
}

// ---------------------------------------------------------------------------
// Debugging aids

bool cache_check_consistency(cache *c) {
  KX_ASSERT(is_simple_cache(c));
  // The mutex is held throughout, provider reads included, so chunks cannot change between reading
  // and comparing. The check stops at the first difference or read error.
  simple_cache *sc = sc_of(c);
  std::vector<uint8_t> buffer(sc->chunk_len);
  bool consistent = true;
  sc_lock(sc);
  for (uint64_t i = 0; i < sc->chunk_count && consistent; i++) {
    sc_chunk *chunk = &sc->chunks[i];
    // Dirty chunks differ from the provider by right, and a chunk with a mask has bytes that were
    // never filled in.
    if (!(chunk->flags & CCF_IN_TREE) || (chunk->flags & (CCF_DIRTY | CCF_BUSY | CCF_READ_ERROR)) ||
        chunk->valid_mask)
      continue;
    uint64_t length = sc_chunk_bytes(sc, chunk->block);
    if (length == 0)
      continue;
    if (real_read(sc, buffer.data(), length, chunk->block * sc->chunk_len) < 0) {
      log_printf("cache_check_consistency: read failed (%d)!\n", errno);
      consistent = false;
      break;
    }
    if (std::memcmp(buffer.data(), chunk->memory, length) != 0) {
      log_printf("cache_check_consistency: chunk at block %llu is inconsistenct!\n",
                 static_cast<unsigned long long>(chunk->block));
      consistent = false;
    }
  }
  sc_unlock(sc);
  return consistent;
}

namespace {

void in_order(sc_chunk *node, std::vector<sc_chunk *> &out) {
  // Iterative: a splay tree may be deep.
  std::vector<sc_chunk *> stack;
  // Nodes on the way to the leftmost are stacked; each is then output before its right subtree,
  // which gives ascending block order.
  while (node || !stack.empty()) {
    while (node) {
      stack.push_back(node);
      node = node->left;
    }
    node = stack.back();
    stack.pop_back();
    out.push_back(node);
    node = node->right;
  }
}

} // namespace

void cache_dump(cache *c) {
  KX_ASSERT(is_simple_cache(c));
  simple_cache *sc = sc_of(c);
  sc_lock(sc);
  std::vector<sc_chunk *> chunks;
  in_order(sc->root, chunks);
  size_t i = 0;
  // Neighbouring blocks in the same state share a line: clean 3, 4, 5 and dirty 6 print as "3-5
  // CLEAN" and "6 DIRTY".
  while (i < chunks.size()) {
    bool dirty = chunks[i]->flags & CCF_DIRTY;
    size_t j = i;
    while (j + 1 < chunks.size() && chunks[j + 1]->block == chunks[j]->block + 1 &&
           bool(chunks[j + 1]->flags & CCF_DIRTY) == dirty)
      j++;
    const char *state = dirty ? "DIRTY" : "CLEAN";
    if (i == j)
      log_printf("%llu %s\n", static_cast<unsigned long long>(chunks[i]->block), state);
    else
      log_printf("%llu-%llu %s\n", static_cast<unsigned long long>(chunks[i]->block),
                 static_cast<unsigned long long>(chunks[j]->block), state);
    i = j + 1;
  }
  sc_unlock(sc);
}

void simple_cache_dump_chunk(cache *c, uint64_t offset) {
  KX_ASSERT(is_simple_cache(c));
  simple_cache *sc = sc_of(c);
  // Needed even for a dump, because splay_find rearranges the tree.
  sc_lock(sc);
  uint64_t block = offset / sc->chunk_len;
  sc_chunk *chunk = splay_find(sc, block);
  if (!chunk || chunk->block != block) {
    sc_unlock(sc);
    log_printf("No chunk at offset %llu\n", static_cast<unsigned long long>(offset));
    return;
  }
  log_printf("Chunk at block %llu:", static_cast<unsigned long long>(block));
  log_printf("  valid_mask : %p", static_cast<void *>(chunk->valid_mask));
  log_printf("  flags      : %04x", chunk->flags);
  std::string previous;
  bool starred = false;
  for (uint64_t at = 0; at < sc->chunk_len; at += 16) {
    std::string bytes;
    char piece[8];
    for (uint64_t k = at; k < std::min(at + 16, sc->chunk_len); k++) {
      std::snprintf(piece, sizeof piece, "%02x ", chunk->memory[k]);
      bytes += piece;
    }
    // Rows of 16 bytes equal to the one before are replaced by a single star, however many follow.
    // The first row has no predecessor and is printed.
    if (at > 0 && bytes == previous) {
      if (!starred)
        log_line("*");
      starred = true;
      continue;
    }
    starred = false;
    previous = bytes;
    char head[16];
    std::snprintf(head, sizeof head, "%04x : ", static_cast<unsigned>(at));
    log_line(std::string(head) + bytes);
  }
  sc_unlock(sc);
}
