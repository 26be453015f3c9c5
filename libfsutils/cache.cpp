#include "libfsutils/cache.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "libfsutils/block_move.h"
#include "platform/foundation/assertion.h"

namespace {

// One mutex and condition guard class registration and the weak-reference
// list (and the count of finalizations that have weak references).
std::mutex &registry_mutex() {
  static std::mutex m;
  return m;
}

std::condition_variable &registry_condition() {
  static std::condition_variable c;
  return c;
}

const unsigned char kZeroBuffer[CACHE_ZERO_BUFFER_SIZE] = {};

} // namespace

struct cache_weak_ref {
  cache_weak_ref *next;
  cache_weak_ref **back_link;
  cache *object;
  void (*callback)(void *user_data);
  void *user_data;
  cache_weak_ref **handle_slot;
};

namespace {

cache_weak_ref *weak_refs = nullptr;
unsigned finalizations_in_progress = 0;

cache_weak_ref *find_weak_ref_locked(const cache *object) {
  for (cache_weak_ref *w = weak_refs; w; w = w->next)
    if (w->object == object)
      return w;
  return nullptr;
}

void unlink_weak_ref_locked(cache_weak_ref *w) {
  *w->back_link = w->next;
  if (w->next)
    w->next->back_link = w->back_link;
}

} // namespace

// ---------------------------------------------------------------------------
// Creation and lifetime

cache *cache_create_instance(cache_fns *cls, size_t object_size) {
  KX_ASSERT(cls != nullptr);
  if (object_size < sizeof(cache)) {
    errno = EINVAL;
    return nullptr;
  }
  std::atomic_ref<rt_type_id> type_id(cls->type_id);
  rt_type_id type = type_id.load(std::memory_order_acquire);
  if (type == kRTNotATypeID) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    type = type_id.load(std::memory_order_acquire);
    if (type == kRTNotATypeID) {
      cls->runtime_class.finalize = cache_finalize;
      type = rt_register_class(&cls->runtime_class);
      type_id.store(type, std::memory_order_release);
    }
  }
  void *object = rt_create_instance(type, object_size - sizeof(cache));
  if (object == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  return static_cast<cache *>(object);
}

cache_fns *cache_class(const cache *c) {
  // The class record begins with its runtime description.
  return reinterpret_cast<cache_fns *>(const_cast<rt_class *>(rt_class_of(c)));
}

bool cache_is_of_class(const cache *c, const cache_fns *cls) {
  if (c == nullptr || cls == nullptr)
    return false;
  rt_type_id type = std::atomic_ref<rt_type_id>(const_cast<cache_fns *>(cls)->type_id).load(std::memory_order_acquire);
  return type != kRTNotATypeID && rt_get_type_id(c) == type;
}

cache *cache_retain(cache *c) {
  return static_cast<cache *>(rt_retain(c));
}

void cache_release(cache *c) {
  rt_release(c);
}

void cache_finalize(void *object) {
  cache *c = static_cast<cache *>(object);
  bool has_weak_ref;
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (rt_get_retain_count(c) > 1)
      return;   // retained again while being released
    has_weak_ref = find_weak_ref_locked(c) != nullptr;
    if (has_weak_ref)
      ++finalizations_in_progress;
  }
  cache_fns *cls = cache_class(c);
  if (cls && cls->finalize)
    cls->finalize(c);
  if (!has_weak_ref)
    return;
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (rt_get_retain_count(c) <= 1) {
      cache_weak_ref **link = &weak_refs;
      while (*link) {
        cache_weak_ref *w = *link;
        if (w->object != c) {
          link = &w->next;
          continue;
        }
        if (w->handle_slot)
          *w->handle_slot = nullptr;
        if (w->callback)
          w->callback(w->user_data);
        unlink_weak_ref_locked(w);
        std::free(w);
      }
    }
    --finalizations_in_progress;
  }
  registry_condition().notify_all();
}

void cache_weak_ref_create(cache_weak_ref **slot, cache *object, void (*callback)(void *user_data),
                           void *user_data) {
  KX_ASSERT(slot != nullptr && object != nullptr);
  auto *w = static_cast<cache_weak_ref *>(std::calloc(1, sizeof(cache_weak_ref)));
  if (w == nullptr)
    mem_fatal("cache_weak_ref_create: out of memory\n");
  w->object = object;
  w->callback = callback;
  w->user_data = user_data;
  w->handle_slot = slot;
  std::lock_guard<std::mutex> lock(registry_mutex());
  w->next = weak_refs;
  w->back_link = &weak_refs;
  if (weak_refs)
    weak_refs->back_link = &w->next;
  weak_refs = w;
  *slot = w;
}

void cache_weak_ref_destroy(cache_weak_ref **slot) {
  KX_ASSERT(slot != nullptr);
  std::lock_guard<std::mutex> lock(registry_mutex());
  cache_weak_ref *w = *slot;
  if (w == nullptr)
    return;
  unlink_weak_ref_locked(w);
  *slot = nullptr;
  std::free(w);
}

cache *cache_weak_ref_get(cache_weak_ref **slot) {
  KX_ASSERT(slot != nullptr);
  std::unique_lock<std::mutex> lock(registry_mutex());
  registry_condition().wait(lock, [] { return finalizations_in_progress == 0; });
  cache_weak_ref *w = *slot;
  if (w == nullptr)
    return nullptr;
  return cache_retain(w->object);
}

cache *cache_weak_ref_peek(cache_weak_ref **slot) {
  KX_ASSERT(slot != nullptr);
  cache_weak_ref *w = *slot;
  return w ? w->object : nullptr;
}

// ---------------------------------------------------------------------------
// I/O

namespace {

cache_fns *class_of(cache *c) {
  KX_ASSERT(c != nullptr);
  cache_fns *cls = cache_class(c);
  KX_ASSERT(cls != nullptr);
  return cls;
}

} // namespace

int cache_read(cache *c, uint64_t offset, void *buffer, uint64_t length) {
  if (offset == CACHE_HOLE_OFFSET) {
    std::memset(buffer, 0, length);
    return 0;
  }
  cache_fns *cls = class_of(c);
  if (cls->read)
    return cls->read(c, offset, buffer, length);
  if (cls->provider == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  auto *out = static_cast<unsigned char *>(buffer);
  while (length > 0) {
    uint64_t resolved_offset = offset;
    uint64_t resolved_length = length;
    cache *below = cls->provider(c, &resolved_offset, &resolved_length);
    if (below == nullptr)
      return -1;
    if (below == c)
      assertion_failed("provider != cache", __func__, __FILE__, __LINE__);
    if (resolved_length == 0 || resolved_length > length) {
      // A provider may shorten a range, never lengthen it or stall on it.
      errno = EIO;
      return -1;
    }
    if (resolved_offset == CACHE_HOLE_OFFSET)
      std::memset(out, 0, resolved_length);
    else if (cache_read(below, resolved_offset, out, resolved_length) != 0)
      return -1;
    offset += resolved_length;
    out += resolved_length;
    length -= resolved_length;
  }
  return 0;
}

int cache_write(cache *c, uint64_t offset, const void *buffer, uint64_t length) {
  cache_fns *cls = class_of(c);
  KX_ASSERT(cls->write != nullptr);
  return cls->write(c, offset, buffer, length);
}

int cache_flush(cache *c) {
  cache_fns *cls = class_of(c);
  if (cls->flush)
    return cls->flush(c);
  if (cls->flush_region) {
    uint64_t size = 0;
    if (cls->get_size == nullptr || cls->get_size(c, &size, nullptr) != 0)
      size = 0;
    return cls->flush_region(c, 0, size);
  }
  return 0;
}

int cache_flush_region(cache *c, uint64_t offset, uint64_t length) {
  cache_fns *cls = class_of(c);
  if (cls->flush_region)
    return cls->flush_region(c, offset, length);
  return cache_flush(c);
}

void cache_invalidate(cache *c) {
  cache *current = c;
  for (;;) {
    cache_fns *cls = class_of(current);
    if (cls->invalidate) {
      cls->invalidate(current);
      return;
    }
    if (cls->provider == nullptr)
      return;
    cache *below = cls->provider(current, nullptr, nullptr);
    if (below == nullptr || below == current)
      return;
    current = below;
  }
}

int cache_invalidate_region(cache *c, uint64_t offset, uint64_t length) {
  cache_fns *cls = class_of(c);
  if (cls->invalidate_region)
    return cls->invalidate_region(c, offset, length);
  return 0;
}

int cache_sync(cache *c) {
  cache_fns *cls = class_of(c);
  if (cls->sync)
    return cls->sync(c);
  return 0;
}

int cache_get_size(cache *c, uint64_t *size, uint32_t *sector_length) {
  cache_fns *cls = class_of(c);
  if (cls->get_size)
    return cls->get_size(c, size, sector_length);
  errno = ENOSYS;
  return -1;
}

uint64_t cache_size(cache *c) {
  uint64_t size = 0;
  if (cache_get_size(c, &size, nullptr) != 0)
    return 0;
  return size;
}

int cache_set_size(cache *c, uint64_t size) {
  cache_fns *cls = class_of(c);
  if (cls->set_size)
    return cls->set_size(c, size);
  errno = ENOSYS;
  return -1;
}

uint32_t cache_sector_length(cache *c) {
  cache_fns *cls = class_of(c);
  if (cls->sector_length)
    return cls->sector_length(c);
  if (cls->get_size) {
    uint32_t sector_length = 0;
    if (cls->get_size(c, nullptr, &sector_length) == 0)
      return sector_length;
  }
  return CACHE_DEFAULT_SECTOR_LENGTH;
}

cache *cache_provider(cache *c, uint64_t *offset, uint64_t *length, bool once) {
  cache *current = c;
  for (;;) {
    if (offset && *offset == CACHE_HOLE_OFFSET)
      return current;
    cache_fns *cls = class_of(current);
    if (cls->provider == nullptr)
      return current;
    cache *answer = cls->provider(current, offset, length);
    if (once || answer == nullptr || answer == current)
      return answer;
    current = answer;
  }
}

cache *cache_bottom_provider(cache *c) {
  return cache_provider(c, nullptr, nullptr, false);
}

bool cache_range_is_hole(cache *c, uint64_t offset, uint64_t length, bool once) {
  while (length > 0) {
    uint64_t piece_offset = offset;
    uint64_t piece_length = length;
    cache *holder = cache_provider(c, &piece_offset, &piece_length, once);
    if (holder == nullptr || piece_offset != CACHE_HOLE_OFFSET)
      return false;
    if (piece_length == 0 || piece_length > length)
      return false;
    offset += piece_length;
    length -= piece_length;
  }
  return true;
}

int cache_amount_sparse_in_range(cache *c, uint64_t offset, uint64_t *length) {
  KX_ASSERT(length != nullptr);
  if (class_of(c)->provider == nullptr) {
    *length = 0;
    return 0;
  }
  uint64_t remaining = *length;
  uint64_t sparse = 0;
  while (remaining > 0) {
    uint64_t piece_offset = offset;
    uint64_t piece_length = remaining;
    cache *holder = cache_provider(c, &piece_offset, &piece_length, false);
    if (holder == nullptr)
      return -1;
    if (piece_length > remaining)
      assertion_failed("l <= *len", __func__, __FILE__, __LINE__);
    if (piece_length == 0) {
      errno = EIO;
      return -1;
    }
    if (piece_offset == CACHE_HOLE_OFFSET)
      sparse += piece_length;
    offset += piece_length;
    remaining -= piece_length;
  }
  *length = sparse;
  return 0;
}

int cache_move(cache *c, uint64_t from, uint64_t to, uint64_t length, const block_move_options *options) {
  if (from == to)
    return 0;
  cache_fns *cls = class_of(c);
  if (cls->move)
    return cls->move(c, from, to, length, options);
  uint32_t block_size = (options && options->block_size) ? options->block_size : CACHE_DEFAULT_BLOCK_SIZE;
  if (length % block_size != 0) {
    errno = EINVAL;
    return -1;
  }
  if (cls->move_sectors) {
    if (options)
      return cls->move_sectors(c, block_size, from, to, length / block_size, options->flags, options->extent_fn,
                               options->extent_fn_user_data, options->progress_fn, options->progress_fn_user_data);
    return cls->move_sectors(c, block_size, from, to, length / block_size, 0, nullptr, nullptr, nullptr, nullptr);
  }
  return cache_default_move(c, from, to, length, options);
}

int cache_move_sectors(cache *c, uint32_t block_size, uint64_t from, uint64_t to, uint64_t block_count,
                       uint32_t flags, block_move_extent_fn extent_fn, void *extent_fn_user_data,
                       block_move_progress_fn progress_fn, void *progress_fn_user_data) {
  block_move_options options{};
  options.block_size = block_size;
  options.flags = flags;
  options.extent_fn = extent_fn;
  options.extent_fn_user_data = extent_fn_user_data;
  options.progress_fn = progress_fn;
  options.progress_fn_user_data = progress_fn_user_data;
  uint32_t effective = block_size ? block_size : CACHE_DEFAULT_BLOCK_SIZE;
  if (block_count > UINT64_MAX / effective) {
    errno = EINVAL;
    return -1;
  }
  return cache_move(c, from, to, block_count * effective, &options);
}

int cache_read_sectors(cache *c, void *buffer, uint32_t block_count, uint64_t offset,
                       const block_move_options *options) {
  cache_fns *cls = class_of(c);
  if (cls->read_sectors)
    return cls->read_sectors(c, buffer, block_count, offset, options);
  KX_ASSERT(options != nullptr && options->block_size != 0);
  block_transfer t = block_transfer_make(c, options);
  return disk_block_read(&t, buffer, block_count, offset) == static_cast<int64_t>(block_count) ? 0 : -1;
}

int cache_write_sectors(cache *c, const void *buffer, uint32_t block_count, uint64_t offset,
                        const block_move_options *options) {
  cache_fns *cls = class_of(c);
  if (cls->write_sectors)
    return cls->write_sectors(c, buffer, block_count, offset, options);
  KX_ASSERT(options != nullptr && options->block_size != 0);
  block_transfer t = block_transfer_make(c, options);
  return disk_block_write(&t, buffer, block_count, offset) == static_cast<int64_t>(block_count) ? 0 : -1;
}

int cache_zero(cache *c, uint64_t offset, uint64_t length) {
  cache_fns *cls = class_of(c);
  if (cls->zero)
    return cls->zero(c, offset, length);
  KX_ASSERT(cls->write != nullptr);
  while (length > 0) {
    uint64_t piece = length < CACHE_ZERO_BUFFER_SIZE ? length : CACHE_ZERO_BUFFER_SIZE;
    if (cls->write(c, offset, kZeroBuffer, piece) != 0)
      return -1;
    offset += piece;
    length -= piece;
  }
  return 0;
}

cache *cache_open_related(cache *c, const char *name, uint32_t flags) {
  cache_fns *cls = class_of(c);
  if (cls->open_related)
    return cls->open_related(c, name, flags);
  errno = ENOTSUP;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Memory wrappers

void *mem_alloc(size_t size) {
  return std::malloc(size ? size : 1);
}

void *mem_zalloc(size_t size) {
  return std::calloc(1, size ? size : 1);
}

void *mem_valloc(size_t size) {
  long page = sysconf(_SC_PAGESIZE);
  size_t alignment = page > 0 ? static_cast<size_t>(page) : 4096;
  void *pointer = nullptr;
  if (posix_memalign(&pointer, alignment, size ? size : 1) != 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return pointer;
}

void *mem_realloc(void *pointer, size_t, size_t new_size) {
  return std::realloc(pointer, new_size ? new_size : 1);
}

void mem_free(void *pointer, size_t) {
  std::free(pointer);
}

char *mem_strdup(const char *string) {
  return string ? strdup(string) : nullptr;
}

void mem_free_string(char *pointer) {
  std::free(pointer);
}

void mem_fatal(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stdout, format, ap);
  va_end(ap);
  fflush(stdout);
  abort();
}
