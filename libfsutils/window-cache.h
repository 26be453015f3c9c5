// window_cache: shows the byte range [start, start + length) of a parent
// cache object as a cache object of its own whose offsets begin at 0.  Every
// operation is forwarded to the parent with start added and the range checked
// against the window.
#pragma once

#include <cstdint>

#include "libfsutils/cache.h"

extern cache_fns window_cache_fns;

// Retains the parent; null parent: null with EINVAL.  Neither start nor
// length is checked against the parent.
cache *window_cache_create(cache *parent, uint64_t start, uint64_t length);
// Only for window caches (a programming error otherwise).
void cache_set_window(cache *window, uint64_t start, uint64_t length);
uint64_t cache_get_window_start(cache *window);
uint64_t cache_get_window_len(cache *window);
