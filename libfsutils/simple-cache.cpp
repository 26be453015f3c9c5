// simple_cache: creation, the registry, the splay tree and lists of chunks,
// and the read and write paths.  Write-back, flushing, invalidation, moves,
// sector transfers, transactions and finalization are in
// simple-cache-writeback.cpp.
#include "libfsutils/simple-cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>

#include "libfsutils/bitmap.h"
#include "libfsutils/simple-cache-internal.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"

namespace {

// Declared ahead because the function table below names them before their definitions.
int simple_cache_get_size(cache *c, uint64_t *size, uint32_t *sector_length);
int simple_cache_set_size(cache *c, uint64_t size);
int simple_cache_read(cache *c, uint64_t offset, void *buffer, uint64_t length);
int simple_cache_write(cache *c, uint64_t offset, const void *buffer, uint64_t length);
int simple_cache_sync(cache *c);
cache *simple_cache_provider(cache *c, uint64_t *offset, uint64_t *length);
cache *simple_cache_open_related(cache *c, const char *name, uint32_t flags);

} // namespace

// The table's address is also the class's identity: build_cache creates instances with it and
// is_simple_cache compares against it.
cache_fns simple_cache_fns = {
    .runtime_class = {.version = 0, .class_name = "simple_cache"},
    .type_id = 0,
    .flush = simple_cache_flush,
    .invalidate = simple_cache_invalidate,
    .read = simple_cache_read,
    .write = simple_cache_write,
    .flush_region = simple_cache_flush_region,
    .invalidate_region = simple_cache_invalidate_region,
    .sector_length = nullptr,
    .move_sectors = nullptr,
    .move = simple_cache_move,
    .sync = simple_cache_sync,
    .get_size = simple_cache_get_size,
    .set_size = simple_cache_set_size,
    .provider = simple_cache_provider,
    .zero = nullptr,
    .open_related = simple_cache_open_related,
    .read_sectors = simple_cache_read_sectors,
    .write_sectors = simple_cache_write_sectors,
    .finalize = simple_cache_finalize,
};

// ---------------------------------------------------------------------------
// Registry

namespace {

// Guards the buckets, live_caches and the background writer's list. Where a cache's mutex is
// needed too, this one is taken first; the opposite order could deadlock.
pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;
simple_cache *registry_buckets[SC_REGISTRY_BUCKETS];
// Counts registered caches; one that is still being built is not included.
int live_caches;

unsigned bucket_of(const cache *provider) {
  // The mask picks a bucket correctly only if SC_REGISTRY_BUCKETS is a power of two.
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(provider) & (SC_REGISTRY_BUCKETS - 1));
}

// Registry mutex held.
simple_cache *registry_lookup(const cache *provider) {
  // Providers are compared by address. No reference is taken, so the caller must retain the result
  // before it releases the registry mutex.
  for (simple_cache *sc = registry_buckets[bucket_of(provider)]; sc; sc = sc->registry_next)
    if (sc->provider == provider)
      return sc;
  return nullptr;
}

void registry_insert(simple_cache *sc) {
  // Registry mutex held, and registry_lookup has just found no cache for this provider; that keeps
  // it to one registered cache per provider.
  simple_cache **head = &registry_buckets[bucket_of(sc->provider)];
  sc->registry_prev = nullptr;
  sc->registry_next = *head;
  if (*head)
    (*head)->registry_prev = sc;
  *head = sc;
  sc->registered = true;
  live_caches++;
}

} // namespace

pthread_mutex_t *sc_registry_mutex() { return &registry_mutex; }

void sc_registry_unlink(simple_cache *sc) {
  // A cache that was never registered, such as one that lost the race in
  // simple_cache_create_with_options, is left alone.
  if (!sc->registered)
    return;
  // No predecessor means the cache heads its bucket. The bucket is computed from the provider, so
  // this must run before finalization clears that pointer.
  if (sc->registry_prev)
    sc->registry_prev->registry_next = sc->registry_next;
  else
    registry_buckets[bucket_of(sc->provider)] = sc->registry_next;
  if (sc->registry_next)
    sc->registry_next->registry_prev = sc->registry_prev;
  sc->registry_next = sc->registry_prev = nullptr;
  sc->registered = false;
  live_caches--;
}

int simple_cache_count() {
  pthread_mutex_lock(&registry_mutex);
  int count = live_caches;
  pthread_mutex_unlock(&registry_mutex);
  return count;
}

// ---------------------------------------------------------------------------
// Locks

void sc_lock(simple_cache *sc) { pthread_mutex_lock(&sc->mutex); }
void sc_unlock(simple_cache *sc) { pthread_mutex_unlock(&sc->mutex); }
// Called with the cache's mutex held, just before a wait (false) and just after it (true).
std::atomic<void (*)(simple_cache *, bool)> sc_wait_observer{nullptr};

void sc_wait(simple_cache *sc) {
  // Loaded once, so that both calls go to the same observer even if it is replaced during the
  // wait.
  auto *observer = sc_wait_observer.load(std::memory_order_relaxed);
  if (observer)
    observer(sc, false);
  // Wake-ups may be spurious or meant for another chunk, so callers test their condition again.
  pthread_cond_wait(&sc->condition, &sc->mutex);
  if (observer)
    observer(sc, true);
}
// One condition variable serves all chunks of a cache and threads wait on it for different things;
// waking a single thread could pick one that cannot go on.
void sc_broadcast(simple_cache *sc) { pthread_cond_broadcast(&sc->condition); }

// ---------------------------------------------------------------------------
// Lists

void sc_list_remove(sc_list *list, sc_link sc_chunk::*links, sc_chunk *chunk) {
  // `links` selects which of the chunk's link pairs is meant, so a chunk can be on the LRU, dirty
  // and replaced lists at the same time. It must name the pair that belongs to `list`. Removing an
  // unlinked chunk does nothing.
  sc_link &l = chunk->*links;
  if (!l.linked)
    return;
  if (l.prev)
    (l.prev->*links).next = l.next;
  else
    list->head = l.next;
  if (l.next)
    (l.next->*links).prev = l.prev;
  else
    list->tail = l.prev;
  l.next = l.prev = nullptr;
  l.linked = false;
  list->count--;
}

void sc_list_push_front(sc_list *list, sc_link sc_chunk::*links, sc_chunk *chunk) {
  sc_link &l = chunk->*links;
  // Linking a chunk twice would corrupt the neighbours of its first position.
  KX_ASSERT(!l.linked);
  l.prev = nullptr;
  l.next = list->head;
  if (list->head)
    (list->head->*links).prev = chunk;
  else
    list->tail = chunk;
  list->head = chunk;
  l.linked = true;
  list->count++;
}

void sc_list_push_back(sc_list *list, sc_link sc_chunk::*links, sc_chunk *chunk) {
  sc_link &l = chunk->*links;
  KX_ASSERT(!l.linked);
  l.next = nullptr;
  l.prev = list->tail;
  if (list->tail)
    (list->tail->*links).next = chunk;
  else
    list->head = chunk;
  list->tail = chunk;
  l.linked = true;
  list->count++;
}

void sc_list_insert_after(sc_list *list, sc_link sc_chunk::*links, sc_chunk *after, sc_chunk *chunk) {
  // A null `after` means that no element precedes the chunk, so it goes to the front.
  if (!after) {
    sc_list_push_front(list, links, chunk);
    return;
  }
  sc_link &l = chunk->*links;
  KX_ASSERT(!l.linked);
  sc_link &a = after->*links;
  l.prev = after;
  l.next = a.next;
  if (a.next)
    (a.next->*links).prev = chunk;
  else
    list->tail = chunk;
  a.next = chunk;
  l.linked = true;
  list->count++;
}

void sc_dirty_list_remove(simple_cache *sc, sc_chunk *chunk) {
  // The ordinary dirty list and the transaction list share the dirty_list link; dirty_list_kind
  // tells which list's head, tail and count have to be corrected. A chunk on neither passes
  // through unchanged.
  if (chunk->dirty_list_kind == SC_ON_DIRTY_LIST)
    sc_list_remove(&sc->dirty, &sc_chunk::dirty_list, chunk);
  else if (chunk->dirty_list_kind == SC_ON_TRANSACTION_LIST)
    sc_list_remove(&sc->transaction, &sc_chunk::dirty_list, chunk);
  chunk->dirty_list_kind = SC_ON_NO_LIST;
}

// ---------------------------------------------------------------------------
// Splay tree (top-down)

namespace {

sc_chunk *splay(sc_chunk *t, uint64_t key) {
  // Brings the node with `key` to the root, or a neighbour of where it would be. Going down,
  // smaller nodes are collected in a left tree and larger ones in a right tree. For the right
  // chain 10, 20, 30 and key 30, a rotation puts 20 above 10, 20 goes to the left tree, and 30
  // becomes the root over 20 over 10.
  if (!t)
    return nullptr;
  // Serves only as an anchor: header.right is the top of the left tree and header.left the top of
  // the right tree. `l` and `r` point at the spots where the next node is hung.
  sc_chunk header{};
  sc_chunk *l = &header, *r = &header;
  for (;;) {
    if (key < t->block) {
      if (!t->left)
        break;
      // Two steps in the same direction are rotated before linking; this is what shortens long
      // chains and gives the tree its amortized cost.
      if (key < t->left->block) {
        sc_chunk *y = t->left;
        t->left = y->right;
        y->right = t;
        t = y;
        if (!t->left)
          break;
      }
      r->left = t;
      r = t;
      t = t->left;
    } else if (key > t->block) {
      if (!t->right)
        break;
      if (key > t->right->block) {
        sc_chunk *y = t->right;
        t->right = y->left;
        y->left = t;
        t = y;
        if (!t->right)
          break;
      }
      l->right = t;
      l = t;
      t = t->right;
    } else {
      break;
    }
  }
  // The subtrees of the new root lie between the two side trees, so they are hung on their inner
  // ends, and the side trees become the root's children.
  l->right = t->left;
  r->left = t->right;
  t->left = header.right;
  t->right = header.left;
  return t;
}

} // namespace

sc_chunk *splay_find(simple_cache *sc, uint64_t block) {
  // Null only for an empty tree. If the block is absent the root is a neighbour, so callers
  // compare its block. Even a lookup changes the tree and needs the cache's mutex.
  sc->root = splay(sc->root, block);
  return sc->root;
}

void splay_insert(simple_cache *sc, sc_chunk *chunk) {
  // After the splay no block lies between the root and the new one, so the tree splits at the
  // root. Inserting 5 when 7 comes up gives 5 the left subtree of 7, with 7 as its right child.
  sc_chunk *t = splay(sc->root, chunk->block);
  if (!t) {
    chunk->left = chunk->right = nullptr;
  } else if (chunk->block < t->block) {
    chunk->left = t->left;
    chunk->right = t;
    t->left = nullptr;
  } else if (chunk->block > t->block) {
    chunk->right = t->right;
    chunk->left = t;
    t->right = nullptr;
  } else {
    // Two chunks for one block are a caller's error; a former chunk has to be removed first.
    sc->root = t;
    KX_ASSERT(false);
  }
  sc->root = chunk;
  chunk->flags |= CCF_IN_TREE;
}

void splay_remove(simple_cache *sc, sc_chunk *chunk) {
  // The assertion checks for this very chunk, not just one with the same block number.
  sc_chunk *tmp = splay(sc->root, chunk ? chunk->block : 0);
  sc->root = tmp;
  KX_ASSERT(chunk && tmp == chunk);
  if (!tmp->left) {
    sc->root = tmp->right;
  } else {
    // The removed block is larger than everything in the left subtree, so this splay brings up its
    // largest node, which has no right child. The right subtree fits there: with 2 and 3 on the
    // left and 8 on the right, 3 becomes the root and 8 its right child.
    sc_chunk *x = splay(tmp->left, chunk->block);
    x->right = tmp->right;
    sc->root = x;
  }
  chunk->left = chunk->right = nullptr;
  chunk->flags &= ~CCF_IN_TREE;
}

sc_chunk *sc_find_at_or_after(simple_cache *sc, uint64_t block) {
  // Lets callers walk a range by block number and jump over gaps: with chunks 2, 9 and 14, asking
  // for 5 answers 9, and asking for 15 answers null.
  sc_chunk *t = splay_find(sc, block);
  if (!t || t->block >= block)
    return t;
  // The root is the largest block below `block`: the answer is the leftmost
  // node of its right subtree.
  sc_chunk *n = t->right;
  if (!n)
    return nullptr;
  while (n->left)
    n = n->left;
  // Splayed to the root as well, so that the walk down a long left spine is not paid for again at
  // the next call.
  return splay_find(sc, n->block);
}

// ---------------------------------------------------------------------------
// Chunk level

uint64_t sc_chunk_bytes(simple_cache *sc, uint64_t block) {
  uint64_t size = sc->size.load(std::memory_order_relaxed);
  // With a chunk_len of 32768 and size 40000, block 0 has 32768 bytes, block 1 has 7232 and block
  // 2 has none.
  uint64_t start = block * sc->chunk_len;
  if (start >= size)
    return 0;
  return std::min(sc->chunk_len, size - start);
}

void touch_chunk(simple_cache *sc, sc_chunk *chunk) {
  // Chunks in a transaction stay off the LRU list, which is how alloc_chunk is kept from reusing
  // them.
  if (chunk->flags & CCF_IN_TRANSACTION)
    return;
  if (chunk->lru.linked && sc->lru.head == chunk)
    return;
  sc_list_remove(&sc->lru, &sc_chunk::lru, chunk);
  sc_list_push_front(&sc->lru, &sc_chunk::lru, chunk);
}

// Dropping the last reference makes the chunk reusable: threads waiting for
// a chunk to allocate (get_chunk's EBUSY wait) must hear of it as much as
// the writer, whichever path dropped it (a pin held across a wait, a flush
// that found the chunk already written, a drop that waited for I/O).
void release_chunk_unsafe(simple_cache *sc, sc_chunk *chunk) {
  KX_ASSERT(chunk->refcount > 0);
  if (--chunk->refcount == 0) {
    sc_broadcast(sc);
    sc_wake_writer();
  }
}

void unlock_chunk(simple_cache *sc, sc_chunk *chunk) {
  chunk->flags &= ~CCF_LOCKED;
  release_chunk_unsafe(sc, chunk);
  // The release wakes waiters only with the last reference, but threads in get_chunk wait for the
  // lock flag and must hear of it even when references remain.
  sc_broadcast(sc);
}

namespace {

// Takes the least recently used chunk for reuse.  Null with *error: EIO when
// the cache has failed, ENOBUFS when every chunk is in the transaction,
// EBUSY when the chunk is referenced (wait and retry), EAGAIN after writing
// a dirty chunk back (retry at once), or the write's errno.
sc_chunk *alloc_chunk(simple_cache *sc, int *error) {
  if (sc->flags.load() & SC_FAILED) {
    *error = EIO;
    return nullptr;
  }
  // Only the tail is considered. A busy tail therefore means waiting, even if a chunk further up
  // is free.
  sc_chunk *chunk = sc->lru.tail;
  if (!chunk) {
    *error = ENOBUFS;
    return nullptr;
  }
  if (chunk->refcount || (chunk->flags & CCF_BUSY)) {
    *error = EBUSY;
    return nullptr;
  }
  // flush_chunk releases the mutex, so the chunk, and even the block the caller wanted, may have
  // changed. EAGAIN sends the caller back to look both up again.
  if (chunk->flags & CCF_DIRTY) {
    *error = flush_chunk(sc, chunk) == 0 ? EAGAIN : errno;
    return nullptr;
  }
  std::free(chunk->valid_mask);
  chunk->valid_mask = nullptr;
  // The chunk still has its old block, its place in the tree and its LRU position. The caller must
  // detach it before it lets go of the mutex.
  return chunk;
}

// Detaches a chunk taken by alloc_chunk from its old block.
void detach_chunk(simple_cache *sc, sc_chunk *chunk) {
  // A chunk can be in the tree, on the replaced list once its old contents were written, or in
  // neither when it is new or was dropped.
  if (chunk->flags & CCF_IN_TREE)
    splay_remove(sc, chunk);
  else if (chunk->replaced.linked)
    sc_list_remove(&sc->replaced, &sc_chunk::replaced, chunk);
  KX_ASSERT(!(chunk->flags & (CCF_FLUSHING | CCF_IN_TRANSACTION | CCF_DIRTY)));
  KX_ASSERT(!chunk->valid_mask && chunk->dirty_list_kind == SC_ON_NO_LIST);
}

void init_chunk(simple_cache *sc, sc_chunk *chunk, uint64_t block) {
  // Detaching uses the old block number, so it comes before the new one is set; splay_insert then
  // uses the new one. Overwriting the flags clears an old read error, and splay_insert adds
  // CCF_IN_TREE afterwards.
  detach_chunk(sc, chunk);
  chunk->flags = CCF_LOCKED;
  chunk->refcount = 0;
  chunk->block = block;
  splay_insert(sc, chunk);
  touch_chunk(sc, chunk);
}

// Waits for the next change of any chunk, with a reference on `pinned` (if
// any) so that it cannot be reused meanwhile.
void wait_pinned(simple_cache *sc, sc_chunk *pinned) {
  if (pinned)
    pinned->refcount++;
  sc_wait(sc);
  if (pinned)
    release_chunk_unsafe(sc, pinned);
}

// The chunk of `block`.  With `create`, a missing chunk is made (answered
// CCF_LOCKED, *created true) and a found one is answered once it is not
// locked.  Null with errno.
sc_chunk *get_chunk(simple_cache *sc, uint64_t block, bool create, bool *created) {
  *created = false;
  // Each wait or write-back releases the mutex, and another thread may have made this very block
  // meanwhile. The search therefore starts over, which keeps a block from getting two chunks.
  for (;;) {
    sc_chunk *chunk = splay_find(sc, block);
    if (chunk && chunk->block == block) {
      // The holder of the lock is filling the memory. The pin keeps the chunk from being reused
      // for another block before this thread looks again.
      if (create && (chunk->flags & CCF_LOCKED)) {
        wait_pinned(sc, chunk);
        continue;
      }
      touch_chunk(sc, chunk);
      return chunk;
    }
    if (!create)
      return nullptr;
    int error = 0;
    chunk = alloc_chunk(sc, &error);
    if (chunk) {
      init_chunk(sc, chunk, block);
      *created = true;
      return chunk;
    }
    if (error == EBUSY) {
      sc_wait(sc);
      continue;
    }
    if (error == EAGAIN)
      continue;
    errno = error;
    return nullptr;
  }
}

// get_chunk with creation, answered CCF_LOCKED with one more reference.
sc_chunk *get_locked_chunk(simple_cache *sc, uint64_t block, bool *created) {
  sc_chunk *chunk = get_chunk(sc, block, true, created);
  if (!chunk)
    return nullptr;
  // The mutex has been held since get_chunk saw the chunk unlocked, so nobody can have locked it
  // in between.
  chunk->flags |= CCF_LOCKED;
  chunk->refcount++;
  return chunk;
}

// Errors after which read_chunk asks the provider again.
bool is_retryable(int error) {
  return error == EINTR || error == EIO || error == ENOMEM || error == EBUSY || error == EAGAIN ||
         error == ENOBUFS;
}

// Fills `memory` with chunk `block` from the provider (no mutex held).
int read_chunk(simple_cache *sc, uint64_t block, uint8_t *memory) {
  uint64_t length = sc_chunk_bytes(sc, block);
  uint64_t offset = block * sc->chunk_len;
  int error = 0;
  for (unsigned attempt = 0; attempt < SC_IO_ATTEMPTS; attempt++) {
    // A block wholly past the end is not read at all and becomes zeros.
    if (length == 0 || real_read(sc, memory, length, offset) == 0) {
      // The memory may hold another block's bytes, so what lies past the provider's end is
      // cleared: 7232 bytes read into a chunk of 32768 leave 25536 to zero.
      std::memset(memory + length, 0, sc->chunk_len - length);
      return 0;
    }
    error = errno;
    log_printf("pread, attempt %u (%p, %llu, %lld) failed [%d]\n", attempt, static_cast<void *>(memory),
               static_cast<unsigned long long>(length), static_cast<long long>(offset), error);
    if (!is_retryable(error))
      break;
  }
  errno = error;
  return -1;
}

bool mask_range_valid(simple_cache *sc, sc_chunk *chunk, uint64_t first, uint64_t length) {
  if (!chunk->valid_mask || length == 0)
    return true;
  (void)sc;
  // A nonzero answer stands for no clear bit in the range, that is, every byte asked for is valid.
  return bitmap_find_clear_bit(chunk->valid_mask, first, first + length, nullptr) != 0;
}

// Reads [first, first + length) of chunk `block` into buffer.
int read_chunk_at(simple_cache *sc, uint64_t block, uint64_t first, void *buffer, uint64_t length) {
  sc_lock(sc);
  // A turn ends in one of three ways: the chunk is new and is read whole, its bytes are valid and
  // are copied, or the missing bytes are loaded and the next turn tries again.
  for (;;) {
    bool created = false;
    sc_chunk *chunk = get_chunk(sc, block, true, &created);
    if (!chunk) {
      int error = errno;
      sc_unlock(sc);
      errno = error;
      return -1;
    }
    // The chunk comes locked from init_chunk, so other threads asking for the block wait in
    // get_chunk while the provider is read without the mutex.
    if (created) {
      chunk->refcount++;
      sc_unlock(sc);
      int result = read_chunk(sc, block, chunk->memory);
      int error = errno;
      // Copied before the mutex is taken again: the lock and the reference keep the memory
      // unchanged, and a large copy does not hold others up.
      if (result == 0)
        std::memcpy(buffer, chunk->memory + first, length);
      sc_lock(sc);
      if (result < 0) {
        // The chunk stays in the tree with its error, so later reads of the block get EIO without
        // asking the provider, until the chunk is dropped or reused.
        chunk->flags = (chunk->flags | CCF_READ_ERROR) & ~CCF_LOCKED;
        release_chunk_unsafe(sc, chunk);
        sc_broadcast(sc);
        sc_unlock(sc);
        errno = error;
        return -1;
      }
      unlock_chunk(sc, chunk);
      sc_unlock(sc);
      return 0;
    }
    if (chunk->flags & CCF_READ_ERROR) {
      sc_unlock(sc);
      errno = EIO;
      return -1;
    }
    if (mask_range_valid(sc, chunk, first, length)) {
      // Copied under the mutex, since this thread has neither lock nor reference on the chunk
      // here.
      std::memcpy(buffer, chunk->memory + first, length);
      sc_unlock(sc);
      return 0;
    }
    chunk->flags |= CCF_LOCKED;
    chunk->refcount++;
    int result = load_masked_chunk(sc, chunk);
    int error = errno;
    // load_masked_chunk has given up the lock already, so only the reference is left to release.
    release_chunk_unsafe(sc, chunk);
    if (result < 0) {
      sc_unlock(sc);
      errno = error;
      return -1;
    }
    // The missing bytes are in memory now; copy them out on the next turn.
  }
}

} // namespace

// Completes a masked chunk from the provider.  Called with the mutex held,
// the chunk CCF_LOCKED and referenced by the caller; returns with the mutex
// held and the chunk no longer locked by this thread.
int load_masked_chunk(simple_cache *sc, sc_chunk *chunk) {
  // Another thread is completing the chunk. The lock must be given up before waiting, because that
  // thread waits for CCF_LOCKED to clear before it merges; keeping it would leave both waiting.
  if (chunk->flags & CCF_LOADING) {
    chunk->flags &= ~CCF_LOCKED;
    sc_broadcast(sc);
    while (chunk->flags & CCF_LOADING)
      sc_wait(sc);
    if (chunk->flags & CCF_READ_ERROR) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  if (chunk->flags & CCF_READ_ERROR) {
    chunk->flags &= ~CCF_LOCKED;
    sc_broadcast(sc);
    errno = EIO;
    return -1;
  }
  // Partial writes have filled the last gap, so there is nothing to read; the mask goes, as no
  // mask stands for a complete chunk.
  if (!chunk->valid_mask || bitmap_find_clear_bit(chunk->valid_mask, 0, sc->chunk_len, nullptr) != 0) {
    std::free(chunk->valid_mask);
    chunk->valid_mask = nullptr;
    chunk->flags &= ~CCF_LOCKED;
    sc_broadcast(sc);
    return 0;
  }
  // The provider's bytes go to a separate buffer, because the chunk's memory holds newer bytes and
  // writers may add more during the read.
  auto *buffer = static_cast<uint8_t *>(std::malloc(sc->chunk_len));
  if (!buffer) {
    chunk->flags &= ~CCF_LOCKED;
    sc_broadcast(sc);
    errno = ENOMEM;
    return -1;
  }
  // Exchanging CCF_LOCKED for CCF_LOADING lets writers use the chunk during the read, while a
  // second loader waits at the top.
  chunk->flags = (chunk->flags & ~CCF_LOCKED) | CCF_LOADING;
  sc_broadcast(sc);
  sc_unlock(sc);
  int result = read_chunk(sc, chunk->block, buffer);
  sc_lock(sc);
  if (result < 0) {
    chunk->flags = (chunk->flags | CCF_READ_ERROR) & ~CCF_LOADING;
    sc_broadcast(sc);
    std::free(buffer);
    errno = EIO;
    return -1;
  }
  // Writers may have filled bytes meanwhile; let the one at work finish.
  while (chunk->flags & CCF_LOCKED)
    sc_wait(sc);
  // write_whole_chunk may have replaced every byte and freed the mask during the read; what was
  // read is then out of date and is discarded.
  if (chunk->valid_mask) {
    // Nobody can hold CCF_LOCKED while this thread holds the mutex, so the
    // memory is ours to complete.
    const uint8_t *mask = chunk->valid_mask;
    for (uint64_t byte = 0; byte < sc->mask_bytes; byte++) {
      uint8_t m = mask[byte];
      // Eight valid bytes in a row need no look at single bits.
      if (m == 0xFF)
        continue;
      uint64_t base = byte * 8;
      // The highest bit stands for the lowest byte: 0xF0 in mask byte 2 keeps bytes 16 to 19 and
      // takes 20 to 23 from the provider. The bound matters when chunk_len is no multiple of 8 and
      // the last mask byte has spare bits.
      for (unsigned bit = 0; bit < 8 && base + bit < sc->chunk_len; bit++)
        if (!(m & (0x80u >> bit)))
          chunk->memory[base + bit] = buffer[base + bit];
    }
    std::free(chunk->valid_mask);
    chunk->valid_mask = nullptr;
  }
  chunk->flags &= ~(CCF_LOCKED | CCF_LOADING);
  sc_broadcast(sc);
  std::free(buffer);
  return 0;
}

int real_read(simple_cache *sc, void *buffer, uint64_t length, uint64_t offset) {
  // Providers that are not raw CD images are read at the same positions.
  if (!(sc->flags.load() & SC_RAW_CD))
    return cache_read(sc->provider, offset, buffer, length);
  // Each turn copies from the start of a sector's data, so a read has to begin on a sector
  // boundary; its end need not lie on one.
  KX_ASSERT(!(offset % SC_CD_DATA_SECTOR));
  // detect_raw_cd stored the offset in the flags, shifted left by 2.
  uint64_t data_offset = (sc->flags.load() & SC_RAW_DATA_OFFSET_MASK) >> 2;
  auto *out = static_cast<uint8_t *>(buffer);
  int result = 0;
  // All readers of the cache share the one raw_sector buffer, and chunk reads run without the
  // cache's mutex.
  pthread_mutex_lock(&sc->raw_mutex);
  while (length > 0) {
    // Position 4096 in the view is sector 2, which starts at 4704 in the raw image.
    uint64_t raw = offset / SC_CD_DATA_SECTOR * SC_RAW_CD_SECTOR;
    if (cache_read(sc->provider, raw, sc->raw_sector, SC_RAW_CD_SECTOR) < 0) {
      result = -1;
      break;
    }
    uint64_t n = std::min<uint64_t>(SC_CD_DATA_SECTOR, length);
    std::memcpy(out, sc->raw_sector + data_offset, n);
    out += n;
    offset += n;
    length -= n;
  }
  int error = errno;
  pthread_mutex_unlock(&sc->raw_mutex);
  errno = error;
  return result;
}

void mark_dirty_unsafe(simple_cache *sc, sc_chunk *chunk) {
  // Mutex held. Puts the chunk on the list its state calls for: the transaction's list while one
  // is open, otherwise the ordinary dirty list. A chunk already on the right list stays where it
  // is.
  chunk->flags |= CCF_DIRTY;
  if (sc->flags.load() & SC_IN_TRANSACTION) {
    KX_ASSERT((chunk->flags & CCF_IN_TRANSACTION) && chunk->dirty_list_kind != SC_ON_DIRTY_LIST);
    // This list needs no order; the commit inserts its chunks into the dirty list by block.
    if (chunk->dirty_list_kind == SC_ON_NO_LIST) {
      sc_list_push_front(&sc->transaction, &sc_chunk::dirty_list, chunk);
      chunk->dirty_list_kind = SC_ON_TRANSACTION_LIST;
    }
    return;
  }
  if (chunk->flags & CCF_IN_TRANSACTION) {
    // Prepared inside a transaction that ended before the write finished:
    // the chunk joins the ordinary lists.
    chunk->flags &= ~CCF_IN_TRANSACTION;
    sc_dirty_list_remove(sc, chunk);
    if (!chunk->lru.linked)
      sc_list_push_front(&sc->lru, &sc_chunk::lru, chunk);
  }
  if (chunk->dirty_list_kind == SC_ON_DIRTY_LIST)
    return;
  // After the last chunk with a smaller block (searched from the end, where
  // sequential writes land).
  sc_chunk *after = sc->dirty.tail;
  // Keeps the list in ascending block order for write-back. Adding 8 to 3, 7, 9 steps back from 9
  // and inserts after 7; a block below all others ends with null and goes to the front.
  while (after && after->block >= chunk->block)
    after = after->dirty_list.prev;
  sc_list_insert_after(&sc->dirty, &sc_chunk::dirty_list, after, chunk);
  chunk->dirty_list_kind = SC_ON_DIRTY_LIST;
}

namespace {

// A referenced, CCF_LOCKED chunk for writing `block`; mutex held.
sc_chunk *prepare_chunk_for_writing(simple_cache *sc, uint64_t block, bool with_mask) {
  bool created = false;
  sc_chunk *chunk = get_locked_chunk(sc, block, &created);
  if (!chunk)
    return nullptr;
  // With `with_mask` the caller fills only a part and needs to know which bytes are valid; without
  // it the caller promises to overwrite the whole chunk.
  bool in_transaction = sc->flags.load() & SC_IN_TRANSACTION;
  if (created) {
    if (with_mask) {
      // All bits clear: no byte is valid until the writer sets its range, so the provider need not
      // be read before a partial write.
      chunk->valid_mask = static_cast<uint8_t *>(std::calloc(1, sc->mask_bytes));
      if (!chunk->valid_mask) {
        // The memory holds nothing of this block. Left in the tree without a mask, the chunk would
        // pass for a complete one.
        splay_remove(sc, chunk);
        unlock_chunk(sc, chunk);
        errno = ENOMEM;
        return nullptr;
      }
    }
    if (in_transaction) {
      chunk->flags |= CCF_IN_TRANSACTION;
      // Off the LRU list, the chunk cannot be written back or reused by alloc_chunk before the
      // transaction ends.
      sc_list_remove(&sc->lru, &sc_chunk::lru, chunk);
    }
    return chunk;
  }
  if (chunk->flags & CCF_READ_ERROR) {
    unlock_chunk(sc, chunk);
    errno = EIO;
    return nullptr;
  }
  // Getting a second chunk may release the mutex, during which the transaction can end or the old
  // contents can be written, so each turn decides afresh.
  for (;;) {
    if (!(sc->flags.load() & SC_IN_TRANSACTION))
      return chunk;
    if (chunk->flags & CCF_IN_TRANSACTION)
      return chunk;
    // The provider already has these contents, so nothing needs to be set aside and the chunk
    // itself joins.
    if (!(chunk->flags & (CCF_DIRTY | CCF_FLUSHING))) {
      KX_ASSERT(chunk->dirty_list_kind == SC_ON_NO_LIST);
      chunk->flags |= CCF_IN_TRANSACTION;
      sc_list_remove(&sc->lru, &sc_chunk::lru, chunk);
      return chunk;
    }
    // Copy on write: the chunk's contents from before the transaction are
    // set aside and still reach the provider; the transaction gets a copy.
    uint8_t *mask_copy = nullptr;
    // A whole-chunk write makes every byte valid, so the old mask matters only to a partial write.
    // It is copied anew each turn, since it may change while waiting.
    if (with_mask && chunk->valid_mask) {
      mask_copy = static_cast<uint8_t *>(std::malloc(sc->mask_bytes));
      if (!mask_copy) {
        unlock_chunk(sc, chunk);
        errno = ENOMEM;
        return nullptr;
      }
      std::memcpy(mask_copy, chunk->valid_mask, sc->mask_bytes);
    }
    int error = 0;
    sc_chunk *copy = alloc_chunk(sc, &error);
    if (!copy) {
      std::free(mask_copy);
      // This thread holds a reference on the chunk, so waiting for it to become free would not
      // end.
      if (error == EBUSY && sc->lru.tail == chunk)
        error = ENOBUFS;   // the only reusable chunk is this one
      if (error == EBUSY) {
        sc_wait(sc);
        continue;
      }
      if (error == EAGAIN)
        continue;
      unlock_chunk(sc, chunk);
      errno = error;
      return nullptr;
    }
    detach_chunk(sc, copy);
    // The old chunk must leave the tree before the copy enters it, as both have the same block.
    splay_remove(sc, chunk);
    std::memcpy(copy->memory, chunk->memory, sc->chunk_len);
    copy->block = block;
    copy->flags = CCF_LOCKED | CCF_IN_TRANSACTION;
    // The caller's reference; the copy is handed over locked, just as the old chunk was.
    copy->refcount = 1;
    copy->valid_mask = mask_copy;
    sc_list_remove(&sc->lru, &sc_chunk::lru, copy);
    splay_insert(sc, copy);
    // The old chunk keeps its place on the LRU list and, if dirty, on the dirty list, so its
    // contents can still be written. A commit drops it and a rollback returns it to the tree.
    sc_list_push_front(&sc->replaced, &sc_chunk::replaced, chunk);
    unlock_chunk(sc, chunk);
    return copy;
  }
}

void log_write(simple_cache *, uint64_t offset, uint64_t length) {
  // Six frames are enough for the four callers logged once the first two are skipped.
  void *frames[6] = {};
  int n = backtrace(frames, 6);
  // frames[0] is this function, frames[1] the write operation.
  void *callers[4] = {};
  for (int i = 0; i < 4; i++)
    callers[i] = (i + 2 < n) ? frames[i + 2] : nullptr;
  log_printf("write (%llu, %llu, %p, %p, %p, %p)\n", static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(length), callers[0], callers[1], callers[2], callers[3]);
}

int cache_write_partial(simple_cache *sc, uint64_t block, uint64_t first, const void *buffer, uint64_t length) {
  // Writes a range within one chunk. The copy runs without the mutex; the chunk's lock flag and
  // reference keep other writers and reuse away until unlock_chunk.
  sc_lock(sc);
  sc_chunk *chunk = prepare_chunk_for_writing(sc, block, true);
  if (!chunk) {
    int error = errno;
    sc_unlock(sc);
    errno = error;
    return -1;
  }
  sc_unlock(sc);
  std::memcpy(chunk->memory + first, buffer, length);
  sc_lock(sc);
  mark_dirty_unsafe(sc, chunk);
  // The bits are set only once the bytes are in place, and before the lock goes, so a loader
  // waiting to merge leaves these bytes alone.
  if (chunk->valid_mask)
    bitmap_set_bits(chunk->valid_mask, first, length);
  unlock_chunk(sc, chunk);
  sc_unlock(sc);
  // Called after the mutex is released, since queue_for_writer takes the registry mutex before the
  // cache's.
  queue_for_writer(sc);
  return 0;
}

int write_whole_chunk(simple_cache *sc, uint64_t block, const void *buffer) {
  sc_lock(sc);
  sc_chunk *chunk = prepare_chunk_for_writing(sc, block, false);
  if (!chunk) {
    int error = errno;
    log_printf("failed to prepare chunk for writing (%p, %llu) failed, cache_errno %d, cache->chunk_len %lu\n",
               static_cast<void *>(sc), static_cast<unsigned long long>(block), error,
               static_cast<unsigned long>(sc->chunk_len));
    sc_unlock(sc);
    errno = error;
    return -1;
  }
  KX_ASSERT(chunk->flags & CCF_LOCKED);
  sc_unlock(sc);
  // `buffer` must hold a full chunk_len of bytes; shorter pieces go through cache_write_partial.
  std::memcpy(chunk->memory, buffer, sc->chunk_len);
  sc_lock(sc);
  mark_dirty_unsafe(sc, chunk);
  // Every byte is valid now. A loader that finds the mask gone throws away what it read.
  std::free(chunk->valid_mask);
  chunk->valid_mask = nullptr;
  unlock_chunk(sc, chunk);
  sc_unlock(sc);
  queue_for_writer(sc);
  return 0;
}

bool range_outside(uint64_t offset, uint64_t length, uint64_t size) {
  // An empty range exactly at the end is inside: offset 100 with length 0 passes for size 100,
  // while offset 101 fails.
  return offset > size || length > size - offset;
}

namespace {

// How many of the `count` chunks from `block` on the provider holds as the
// cache would give them: no chunk there, or a clean one that is neither
// loading, being written nor partly valid.  Raw CD providers keep their
// bytes elsewhere: none.
uint64_t provider_current_run(simple_cache *sc, uint64_t block, uint64_t count) {
  if (sc->flags.load() & SC_RAW_CD)
    return 0;
  sc_lock(sc);
  uint64_t end = block + count;
  // Walks the existing chunks in the range; blocks without one count as current. Asked for 8
  // blocks from 4, with a dirty chunk at 9, it lowers `end` to 9 and answers 5.
  sc_chunk *chunk = sc_find_at_or_after(sc, block);
  while (chunk && chunk->block < end) {
    if ((chunk->flags & (CCF_DIRTY | CCF_BUSY | CCF_IN_TRANSACTION | CCF_READ_ERROR | CCF_WRITE_ERROR)) ||
        chunk->valid_mask || chunk->bypass_pins) {
      end = chunk->block;
      break;
    }
    // The chunk at `block` itself may disqualify, and the answer is then 0.
    chunk = sc_find_at_or_after(sc, chunk->block + 1);
  }
  sc_unlock(sc);
  return end - block;
}

} // namespace

int simple_cache_read(cache *c, uint64_t offset, void *buffer, uint64_t length) {
  // Splits the range into a partial first chunk, whole chunks and a partial last one. With a
  // chunk_len of 32768, offset 1000 and length 70000 give 31768, then 32768, then 5464 bytes. A
  // failure can leave the buffer partly filled.
  simple_cache *sc = sc_of(c);
  if (sc->flags.load() & SC_FAILED) {
    errno = EIO;
    return -1;
  }
  uint64_t size = sc->size.load();
  if (range_outside(offset, length, size)) {
    log_printf("[1] cache_read (%p, %llu, %p, %llu) out-of-range (%llu)\n", static_cast<void *>(c),
               static_cast<unsigned long long>(offset), buffer, static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(size));
    errno = EINVAL;
    return -1;
  }
  auto *out = static_cast<uint8_t *>(buffer);
  uint64_t cl = sc->chunk_len;
  uint64_t block = offset / cl;
  uint64_t first = offset % cl;
  // `which` tells the log the part that failed: 1 for the first, 2 for whole chunks, 3 for the
  // last. errno is kept across the logging.
  auto fail = [&](int which) {
    int error = errno;
    log_printf("[%d] read_chunk_at (%p, %llu) failed, cache_errno %d, chunk_len %lu\n", which,
               static_cast<void *>(c), static_cast<unsigned long long>(block), error,
               static_cast<unsigned long>(cl));
    errno = error;
    return -1;
  };
  if (first && length) {
    uint64_t n = std::min(length, cl - first);
    if (read_chunk_at(sc, block, first, out, n) < 0)
      return fail(1);
    out += n;
    length -= n;
    block++;
  }
  while (length >= cl) {
    // Whole chunks of which the cache holds no newer bytes than the
    // provider are read from it in one request, past the chunks.
    uint64_t direct = length / cl * cl >= SC_DIRECT_READ_BYTES ? provider_current_run(sc, block, length / cl) : 0;
    // The run may end early at a chunk with newer bytes. If it is then too short for a direct
    // request, one chunk is read the usual way and the run is worked out again behind it.
    if (direct * cl >= SC_DIRECT_READ_BYTES) {
      if (cache_read(sc->provider, block * cl, out, direct * cl) < 0)
        return fail(2);
      out += direct * cl;
      length -= direct * cl;
      block += direct;
      // A direct read leaves no chunks behind, so a long sequential read does not push others off
      // the LRU list.
      continue;
    }
    if (read_chunk_at(sc, block, 0, out, cl) < 0)
      return fail(2);
    out += cl;
    length -= cl;
    block++;
  }
  if (length && read_chunk_at(sc, block, 0, out, length) < 0)
    return fail(3);
  return 0;
}

int simple_cache_write(cache *c, uint64_t offset, const void *buffer, uint64_t length) {
  simple_cache *sc = sc_of(c);
  // One snapshot for the checks below; a mode changed by another thread during the call applies to
  // the next write.
  uint16_t flags = sc->flags.load();
  // Logged before the checks, so refused writes appear as well.
  if (flags & SC_LOGGING_WRITES)
    log_write(sc, offset, length);
  if (flags & SC_READ_ONLY) {
    errno = EACCES;
    return -1;
  }
  if (flags & SC_FAILED) {
    errno = EIO;
    return -1;
  }
  uint64_t size = sc->size.load();
  if (range_outside(offset, length, size)) {
    log_printf("[2] cache_write (%p, %llu, %p, %llu) out-of-range (%llu)\n", static_cast<void *>(c),
               static_cast<unsigned long long>(offset), buffer, static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(size));
    errno = EINVAL;
    return -1;
  }
  auto *in = static_cast<const uint8_t *>(buffer);
  uint64_t cl = sc->chunk_len;
  uint64_t block = offset / cl;
  uint64_t first = offset % cl;
  // Same split as in simple_cache_read. The bytes only reach chunks here; errors of the provider
  // may show in a later call. If a piece fails, the earlier ones stay written in the cache.
  if (first && length) {
    uint64_t n = std::min(length, cl - first);
    if (cache_write_partial(sc, block, first, in, n) < 0)
      return -1;
    in += n;
    length -= n;
    block++;
  }
  while (length >= cl) {
    if (write_whole_chunk(sc, block, in) < 0)
      return -1;
    in += cl;
    length -= cl;
    block++;
  }
  if (length && cache_write_partial(sc, block, 0, in, length) < 0)
    return -1;
  return 0;
}

// Passes straight to the provider and writes no dirty chunks first; simple_cache_flush does that.
int simple_cache_sync(cache *c) { return cache_sync(sc_of(c)->provider); }

int simple_cache_get_size(cache *c, uint64_t *size, uint32_t *sector_length) {
  simple_cache *sc = sc_of(c);
  // Either result pointer may be null when the caller does not want it.
  if (size)
    *size = sc->size.load();
  if (sector_length)
    *sector_length = sc->sector_length.load();
  return 0;
}

int simple_cache_set_size(cache *c, uint64_t size) {
  simple_cache *sc = sc_of(c);
  if (sc->flags.load() & SC_RAW_CD) {
    // The view's sizes are not the raw image's, and the view is read-only.
    errno = EACCES;
    return -1;
  }
  uint64_t old_size = sc->size.load();
  // Skipped in a transaction, because flushing and invalidating a region both assert that none is
  // open.
  if (size < old_size && !(sc->flags.load() & SC_IN_TRANSACTION)) {
    // Chunks past the new end must not be written back later (that would
    // grow the provider again) nor be read after it grows: write what lies
    // inside the provider now and forget the cut-off part.
    if (simple_cache_flush_region(c, size, old_size - size) < 0)
      return -1;
    simple_cache_invalidate_region(c, size, old_size - size);
  }
  // The new size is stored only after the provider has accepted it, so a refusal leaves the cache
  // with its old one.
  if (cache_set_size(sc->provider, size) < 0)
    return -1;
  sc->size.store(size);
  return 0;
}

cache *simple_cache_provider(cache *c, uint64_t *offset, uint64_t *) {
  // A raw CD image's positions are not its provider's: its ranges resolve
  // to the cache itself.
  if (offset && (sc_of(c)->flags.load() & SC_RAW_CD))
    return c;
  return sc_of(c)->provider;
}

cache *simple_cache_open_related(cache *c, const char *name, uint32_t flags) {
  cache *related = cache_open_related(sc_of(c)->provider, name, flags);
  if (!related)
    return nullptr;
  // The new cache takes its own reference on `related`, so the one from opening it is released
  // whether or not creation succeeded.
  cache *result = simple_cache_create_with_options(related, nullptr);
  cache_release(related);
  return result;
}

// ---------------------------------------------------------------------------
// Creation

// Size and sector length as the cache shows them: a raw CD image shows
// 2048 of every 2352 bytes.
int refresh_geometry(simple_cache *sc) {
  uint64_t size = 0;
  uint32_t sector_length = 0;
  if (cache_get_size(sc->provider, &size, &sector_length) < 0)
    return -1;
  // Two raw sectors, 4704 bytes, show as 4096; an incomplete sector at the end is not shown.
  // During building the flag is not yet set, and detect_raw_cd does this conversion itself.
  if (sc->flags.load() & SC_RAW_CD) {
    size = size / SC_RAW_CD_SECTOR * SC_CD_DATA_SECTOR;
    sector_length = SC_CD_DATA_SECTOR;
  } else if (sector_length == 0) {
    // set_geometry divides by the sector length, so it must not stay 0.
    sector_length = CACHE_DEFAULT_SECTOR_LENGTH;
  }
  sc->size.store(size);
  sc->sector_length.store(sector_length);
  return 0;
}

void detect_raw_cd(simple_cache *sc) {
  // Only a provider with raw-length sectors and at least one whole sector is examined.
  if (sc->sector_length.load() != SC_RAW_CD_SECTOR || sc->size.load() < SC_RAW_CD_SECTOR)
    return;
  auto *buffer = static_cast<uint8_t *>(mem_valloc(SC_RAW_CD_SECTOR));
  if (!buffer)
    return;
  static const uint8_t sync_pattern[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  uint32_t data_offset = 0;
  // The first sector decides for the whole image: it must start with the sync pattern and name
  // mode 1 or 2, which differ in where the data begins.
  if (cache_read(sc->provider, 0, buffer, SC_RAW_CD_SECTOR) == 0 &&
      std::memcmp(buffer, sync_pattern, sizeof sync_pattern) == 0) {
    if (buffer[SC_CD_MODE_BYTE] == 1)
      data_offset = SC_CD_MODE1_DATA_OFFSET;
    else if (buffer[SC_CD_MODE_BYTE] == 2)
      data_offset = SC_CD_MODE2_DATA_OFFSET;
  }
  // Anything else is treated as an ordinary provider, sector length and all.
  if (!data_offset) {
    mem_free(buffer, SC_RAW_CD_SECTOR);
    return;
  }
  // The buffer used for detection is kept as real_read's sector buffer and freed in
  // sc_free_resources.
  sc->raw_sector = buffer;
  // Read-only because just the read path translates positions; a write would put view offsets on
  // the raw image.
  sc->flags.fetch_or(SC_RAW_CD | SC_READ_ONLY | static_cast<uint16_t>(data_offset << 2));
  sc->size.store(sc->size.load() / SC_RAW_CD_SECTOR * SC_CD_DATA_SECTOR);
  sc->sector_length.store(SC_CD_DATA_SECTOR);
}

void set_geometry(simple_cache *sc) {
  uint64_t sector = sc->sector_length.load();
  // A chunk has to hold whole sectors. If SC_CHUNK_LEN is 32768, sectors of 520 bytes leave a
  // remainder of 8 and give chunks of 32760; a sector longer than SC_CHUNK_LEN becomes the chunk
  // length itself.
  uint64_t cl = SC_CHUNK_LEN;
  if (sector > SC_CHUNK_LEN)
    cl = sector;
  else if (SC_CHUNK_LEN % sector)
    cl = SC_CHUNK_LEN - SC_CHUNK_LEN % sector;
  sc->chunk_len = cl;
  // Rounded up so that each chunk's memory starts on an SC_CHUNK_ALIGN boundary within the arena.
  sc->chunk_stride = (cl + SC_CHUNK_ALIGN - 1) / SC_CHUNK_ALIGN * SC_CHUNK_ALIGN;
  sc->mask_bytes = (cl + 7) / 8;
}

void lock_arena(simple_cache *sc) {
  // Shared by all caches, so a process that may not lock memory logs this once. Locking is
  // optional and creation goes on without it.
  static std::atomic<bool> reported{false};
  if (mlock(sc->arena, sc->arena_size) == 0) {
    sc->arena_locked = true;
    return;
  }
  int error = errno;
  if (!reported.exchange(true))
    log_printf("simple_cache: chunk memory (%llu bytes) could not be locked in RAM (%s); going on unlocked",
               static_cast<unsigned long long>(sc->arena_size), std::strerror(error));
}

int allocate_chunks(simple_cache *sc) {
  // Checks both products below for overflow; the chunk count comes from the caller's options.
  if (sc->chunk_count > SIZE_MAX / sizeof(sc_chunk) || sc->chunk_count > SIZE_MAX / sc->chunk_stride) {
    errno = ENOMEM;
    return -1;
  }
  sc->chunks = static_cast<sc_chunk *>(std::calloc(sc->chunk_count, sizeof(sc_chunk)));
  if (!sc->chunks) {
    errno = ENOMEM;
    return -1;
  }
  sc->arena_size = sc->chunk_count * sc->chunk_stride;
  sc->arena = static_cast<uint8_t *>(mem_valloc(sc->arena_size));
  if (!sc->arena) {
    errno = ENOMEM;
    // What was allocated so far stays in `sc`, and releasing the cache frees it through
    // sc_free_resources.
    return -1;
  }
  lock_arena(sc);
  std::memset(sc->arena, 0, sc->arena_size);
  for (uint64_t i = 0; i < sc->chunk_count; i++) {
    // A chunk keeps this memory for its whole life; only the block it stands for changes. Every
    // chunk starts on the LRU list, where alloc_chunk takes the last one first.
    sc->chunks[i].memory = sc->arena + i * sc->chunk_stride;
    sc_list_push_back(&sc->lru, &sc_chunk::lru, &sc->chunks[i]);
  }
  return 0;
}

// A new cache, not yet registered.  Null with errno.
simple_cache *build_cache(cache *provider, const simple_cache_options *options) {
  cache *c = cache_create_instance(&simple_cache_fns, sizeof(simple_cache));
  if (!c)
    return nullptr;
  simple_cache *sc = sc_of(c);
  // The instance comes as raw memory from cache_create_instance, so the atomics are constructed in
  // place before their first use.
  new (&sc->queued) std::atomic<bool>(false);
  new (&sc->flags) std::atomic<uint16_t>(0);
  new (&sc->size) std::atomic<uint64_t>(0);
  new (&sc->sector_length) std::atomic<uint32_t>(0);
  sc->provider = cache_retain(provider);
  // No options, or a count of 0, selects the default number of chunks.
  sc->chunk_count = options && options->chunk_count ? options->chunk_count : SIMPLE_CACHE_DEFAULT_CHUNK_COUNT;
  if (refresh_geometry(sc) < 0) {
    // `built` is still false here, so finalization skips the flush and the mutexes that do not
    // exist yet.
    cache_release(c);
    return nullptr;
  }
  // The order is fixed: detection needs the provider's geometry, the chunk length follows from the
  // sector length found by detection, and allocation needs the chunk length.
  detect_raw_cd(sc);
  set_geometry(sc);
  if (allocate_chunks(sc) < 0) {
    cache_release(c);
    return nullptr;
  }
  pthread_mutex_init(&sc->mutex, nullptr);
  pthread_mutex_init(&sc->raw_mutex, nullptr);
  pthread_cond_init(&sc->condition, nullptr);
  sc->no_background_writer = options && options->no_background_writer;
  if (sc->no_background_writer)
    sc->flags.fetch_or(SC_NO_BACKGROUND_WRITER);
  sc->built = true;
  return sc;
}

} // namespace

// Frees what build_cache set up (finalization; no lock held).
void sc_free_resources(simple_cache *sc) {
  // Copes with a half-built cache: each resource is tested before it is freed, and the pointers
  // are cleared afterwards.
  if (sc->built) {
    pthread_cond_destroy(&sc->condition);
    pthread_mutex_destroy(&sc->raw_mutex);
    pthread_mutex_destroy(&sc->mutex);
  }
  if (sc->chunks) {
    for (uint64_t i = 0; i < sc->chunk_count; i++)
      std::free(sc->chunks[i].valid_mask);
    std::free(sc->chunks);
    sc->chunks = nullptr;
  }
  if (sc->arena) {
    // Unlocked before the memory is given back, while the range is still ours.
    if (sc->arena_locked)
      munlock(sc->arena, sc->arena_size);
    mem_free(sc->arena, sc->arena_size);
    sc->arena = nullptr;
  }
  if (sc->raw_sector) {
    mem_free(sc->raw_sector, SC_RAW_CD_SECTOR);
    sc->raw_sector = nullptr;
  }
  sc->built = false;
}

cache *simple_cache_create_with_options(cache *provider, const simple_cache_options *options) {
  if (!provider) {
    errno = EINVAL;
    return nullptr;
  }
  auto found = [](simple_cache *existing) -> cache * {
    // Refreshed without the registry mutex (it asks the provider).
    refresh_geometry(existing);
    return &existing->header;
  };

  pthread_mutex_lock(&registry_mutex);
  if (simple_cache *existing = registry_lookup(provider)) {
    // Retained under the registry mutex: simple_cache_finalize checks the count under the same
    // mutex and gives up if the cache has been taken again.
    cache_retain(&existing->header);
    pthread_mutex_unlock(&registry_mutex);
    return found(existing);
  }
  pthread_mutex_unlock(&registry_mutex);

  // Built without the registry mutex: building reads the provider.
  simple_cache *sc = build_cache(provider, options);
  if (!sc)
    return nullptr;

  pthread_mutex_lock(&registry_mutex);
  if (simple_cache *existing = registry_lookup(provider)) {
    // Another thread registered one first: use it, drop ours.
    cache_retain(&existing->header);
    pthread_mutex_unlock(&registry_mutex);
    // Ours was never registered, so its finalization leaves the other cache's registry entry
    // alone.
    cache_release(&sc->header);
    return found(existing);
  }
  registry_insert(sc);
  // Started with the first cache that wants background writing; later calls find it running.
  if (!sc->no_background_writer)
    sc_start_writer_thread();
  pthread_mutex_unlock(&registry_mutex);
  return &sc->header;
}

cache *simple_cache_create(cache *provider, uint64_t chunk_count, void *) {
  // The third argument is ignored, and background writing stays on.
  simple_cache_options options = {false, chunk_count};
  return simple_cache_create_with_options(provider, &options);
}

cache *simple_cache_open(kx_open_fn open_function, const char *path, int open_flags, ...) {
  int mode = 0;
  // As with open(2), a mode is passed only with O_CREAT; reading an argument that was not passed
  // would be undefined.
  if (open_flags & O_CREAT) {
    va_list ap;
    va_start(ap, open_flags);
    mode = va_arg(ap, int);
    va_end(ap);
  }
  cache *fd = kx_open(open_function, path, open_flags, mode);
  if (!fd)
    return nullptr;
  cache *result = simple_cache_create_with_options(fd, nullptr);
  // The cache holds its own reference on the provider, so this one is released on success and on
  // failure.
  cache_release(fd);
  return result;
}

bool is_simple_cache(const cache *object) { return cache_is_of_class(object, &simple_cache_fns); }

// ---------------------------------------------------------------------------
// Modes

bool cache_set_read_only(cache *c, bool read_only) {
  KX_ASSERT(is_simple_cache(c));
  simple_cache *sc = sc_of(c);
  // A raw CD view cannot be made writable, so the answer is the state in effect and may differ
  // from the one asked for.
  if (read_only)
    sc->flags.fetch_or(SC_READ_ONLY);
  else if (!(sc->flags.load() & SC_RAW_CD))
    sc->flags.fetch_and(static_cast<uint16_t>(~SC_READ_ONLY));
  return sc->flags.load() & SC_READ_ONLY;
}

bool cache_read_only(cache *c) {
  KX_ASSERT(is_simple_cache(c));
  return sc_of(c)->flags.load() & SC_READ_ONLY;
}

void cache_start_logging_writes(cache *c) {
  KX_ASSERT(is_simple_cache(c));
  sc_of(c)->flags.fetch_or(SC_LOGGING_WRITES);
}

void cache_stop_logging_writes(cache *c) {
  KX_ASSERT(is_simple_cache(c));
  sc_of(c)->flags.fetch_and(static_cast<uint16_t>(~SC_LOGGING_WRITES));
}

// ---------------------------------------------------------------------------
// Inspection for tests

simple_cache_state simple_cache_inspect(cache *c) {
  KX_ASSERT(is_simple_cache(c));
  simple_cache *sc = sc_of(c);
  simple_cache_state state{};
  // Both mutexes, registry first, so that the queued flag and the list counts describe the same
  // moment.
  pthread_mutex_lock(&registry_mutex);
  sc_lock(sc);
  state.flags = sc->flags.load();
  // Added from the separate fields, as SC_QUEUED_FOR_WRITER is derived from `queued` here.
  if (sc->no_background_writer)
    state.flags |= SC_NO_BACKGROUND_WRITER;
  if (sc->queued.load())
    state.flags |= SC_QUEUED_FOR_WRITER;
  state.chunk_len = sc->chunk_len;
  state.chunk_stride = sc->chunk_stride;
  state.chunk_count = sc->chunk_count;
  state.dirty_chunks = sc->dirty.count;
  state.lru_chunks = sc->lru.count;
  state.transaction_chunks = sc->transaction.count;
  state.replaced_chunks = sc->replaced.count;
  sc_unlock(sc);
  pthread_mutex_unlock(&registry_mutex);
  return state;
}

int simple_cache_chunk_flags(cache *c, uint64_t offset) {
  KX_ASSERT(is_simple_cache(c));
  simple_cache *sc = sc_of(c);
  sc_lock(sc);
  uint64_t block = offset / sc->chunk_len;
  sc_chunk *chunk = splay_find(sc, block);
  // Answers -1 when no chunk holds the offset. The lookup does not create one, though it moves a
  // neighbour to the tree's root.
  int flags = (chunk && chunk->block == block) ? chunk->flags : -1;
  sc_unlock(sc);
  return flags;
}
