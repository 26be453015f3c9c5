#include "libfsutils/window-cache.h"

#include <cerrno>

#include "platform/foundation/assertion.h"

namespace {

struct window_cache {
  cache header;
  cache *parent;
  uint64_t start;
  uint64_t length;
};

window_cache *as_window(cache *c) {
  return reinterpret_cast<window_cache *>(c);
}

window_cache *checked_window(cache *c) {
  if (!cache_is_of_class(c, &window_cache_fns))
    assertion_failed("CFGetTypeID (c) == window_cache_fns.type_id", __func__, __FILE__, __LINE__);
  return as_window(c);
}

bool inside(const window_cache *w, uint64_t offset, uint64_t n) {
  return offset <= w->length && n <= w->length - offset;
}

int out_of_window() {
  errno = EINVAL;
  return -1;
}

int window_flush(cache *c) {
  window_cache *w = as_window(c);
  return cache_flush_region(w->parent, w->start, w->length);
}

void window_invalidate(cache *c) {
  window_cache *w = as_window(c);
  cache_invalidate_region(w->parent, w->start, w->length);
}

int window_read(cache *c, uint64_t offset, void *buffer, uint64_t n) {
  window_cache *w = as_window(c);
  if (!inside(w, offset, n))
    return out_of_window();
  return cache_read(w->parent, w->start + offset, buffer, n);
}

int window_write(cache *c, uint64_t offset, const void *buffer, uint64_t n) {
  window_cache *w = as_window(c);
  if (!inside(w, offset, n))
    return out_of_window();
  return cache_write(w->parent, w->start + offset, buffer, n);
}

int window_flush_region(cache *c, uint64_t offset, uint64_t n) {
  window_cache *w = as_window(c);
  if (!inside(w, offset, n))
    return out_of_window();
  return cache_flush_region(w->parent, w->start + offset, n);
}

int window_invalidate_region(cache *c, uint64_t offset, uint64_t n) {
  window_cache *w = as_window(c);
  if (offset >= w->length)
    return 0;
  uint64_t left = w->length - offset;
  return cache_invalidate_region(w->parent, w->start + offset, n < left ? n : left);
}

int window_move(cache *c, uint64_t from, uint64_t to, uint64_t n, const block_move_options *options) {
  window_cache *w = as_window(c);
  if (!inside(w, from, n) || !inside(w, to, n))
    return out_of_window();
  return cache_move(w->parent, w->start + from, w->start + to, n, options);
}

int window_sync(cache *c) {
  return cache_sync(as_window(c)->parent);
}

int window_get_size(cache *c, uint64_t *size, uint32_t *sector_length) {
  window_cache *w = as_window(c);
  if (sector_length && cache_get_size(w->parent, nullptr, sector_length) != 0)
    return -1;
  if (size)
    *size = w->length;
  return 0;
}

int window_set_size(cache *c, uint64_t size) {
  as_window(c)->length = size;
  return 0;
}

cache *window_provider(cache *c, uint64_t *offset, uint64_t *length) {
  window_cache *w = as_window(c);
  if (offset == nullptr)
    return w->parent;
  if (*offset >= w->length) {
    errno = EINVAL;
    return nullptr;
  }
  if (length && *length > w->length - *offset)
    *length = w->length - *offset;
  *offset += w->start;
  return w->parent;
}

void window_finalize(cache *c) {
  cache_release(as_window(c)->parent);   // keeps errno
}

} // namespace

cache_fns window_cache_fns = {
    .runtime_class = {.version = 0, .class_name = "window_cache"},
    .type_id = 0,
    .flush = window_flush,
    .invalidate = window_invalidate,
    .read = window_read,
    .write = window_write,
    .flush_region = window_flush_region,
    .invalidate_region = window_invalidate_region,
    .sector_length = nullptr,
    .move_sectors = nullptr,
    .move = window_move,
    .sync = window_sync,
    .get_size = window_get_size,
    .set_size = window_set_size,
    .provider = window_provider,
    .zero = nullptr,
    .open_related = nullptr,
    .read_sectors = nullptr,
    .write_sectors = nullptr,
    .finalize = window_finalize,
};

cache *window_cache_create(cache *parent, uint64_t start, uint64_t length) {
  if (parent == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  cache *c = cache_create_instance(&window_cache_fns, sizeof(window_cache));
  if (c == nullptr)
    return nullptr;
  window_cache *w = as_window(c);
  w->parent = cache_retain(parent);
  w->start = start;
  w->length = length;
  return c;
}

void cache_set_window(cache *window, uint64_t start, uint64_t length) {
  window_cache *w = checked_window(window);
  w->start = start;
  w->length = length;
}

uint64_t cache_get_window_start(cache *window) {
  return checked_window(window)->start;
}

uint64_t cache_get_window_len(cache *window) {
  return checked_window(window)->length;
}
