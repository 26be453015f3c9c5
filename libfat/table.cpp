// The FAT table cache (FAT12/16 arrays held whole, FAT32 through 64
// direct-mapped windows of 16384 entries), cluster chains, allocation, the
// FAT32 free count and the used-cluster bitmap.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libfat/fat_internal.h"

namespace {

uint64_t fat_bytes(const fat_volume *v) {
  return static_cast<uint64_t>(v->bpb.fat_size) * v->bpb.bytes_per_sector;
}

// The copies lie back to back after the reserved sectors. With 32 reserved sectors, 1000 sectors
// per FAT and 512-byte sectors, copy 1 starts (32 + 1000) * 512 = 528384 bytes past base.
uint64_t fat_copy_position(const fat_volume *v, uint32_t copy) {
  return v->base + (static_cast<uint64_t>(v->bpb.reserved_sectors) + static_cast<uint64_t>(copy) * v->bpb.fat_size) *
                       v->bpb.bytes_per_sector;
}

// The offset counts from the start of a FAT copy. The first failure stops the loop with earlier
// copies already written; the callers then keep their changed flags, so a later flush writes all
// copies again.
int write_to_every_copy(fat_volume *v, uint64_t offset, const void *bytes, uint64_t length) {
  if (fat_sync_moves(v) < 0)
    return -1;
  for (uint32_t i = 0; i < v->bpb.fat_count; i++) {
    if (cache_write(v->cache_object, fat_copy_position(v, i) + offset, bytes, length) < 0) {
      fat_set_error(FAT_ERR_IO, nullptr);
      return -1;
    }
  }
  return 0;
}

// A window wholly past the end of the FAT has bytes 0 and nothing to store, so its flag is just
// cleared. After a failed write the flag stays set.
int write_window(fat_table *t, fat32_window &w) {
  if (w.bytes && write_to_every_copy(t->volume, static_cast<uint64_t>(w.start) * 4, w.entries, w.bytes) < 0)
    return -1;
  w.state &= ~FAT32_WINDOW_CHANGED;
  return 0;
}

// The window holding entry n, loaded (null with the error set on failure).
fat32_window *window_for(fat_table *t, uint32_t n) {
  // A window has one possible slot. Entry 20000 goes to slot 1 with start 16384 and index 3616;
  // entry 1048576 shares slot 0 with entry 0, so start must be compared as well.
  fat32_window &w = t->windows[(n >> 14) & (FAT32_WINDOW_COUNT - 1)];
  uint32_t start = n & ~(FAT32_WINDOW_ENTRIES - 1);
  if ((w.state & FAT32_WINDOW_LOADED) && w.start == start)
    return &w;
  // Changes must be written before the slot is reused, or they are lost. If that fails, the old
  // window stays loaded and marked changed.
  if ((w.state & FAT32_WINDOW_LOADED) && (w.state & FAT32_WINDOW_CHANGED) && write_window(t, w) < 0)
    return nullptr;
  w.start = start;
  // Cleared before the read, so that a failure below leaves an empty slot and not one claiming to
  // hold the new range.
  w.state = 0;
  if (!w.entries) {
    w.entries = static_cast<uint32_t *>(malloc(FAT32_WINDOW_ENTRIES * 4));
    if (!w.entries) {
      fat_set_error(FAT_ERR_NO_MEMORY, nullptr);
      return nullptr;
    }
  }
  // Entries past the end of the FAT are not filled by the read and must show as 0, not as
  // leftovers of the previous window.
  memset(w.entries, 0, FAT32_WINDOW_ENTRIES * 4);
  fat_volume *v = t->volume;
  uint64_t offset = static_cast<uint64_t>(start) * 4;
  uint64_t total = fat_bytes(v);
  // The part of the window inside the FAT, which is also what write_window stores. In a FAT of
  // 100000 bytes the window at entry 16384 has offset 65536 and 34464 bytes.
  w.bytes = offset >= total ? 0 : static_cast<uint32_t>(std::min<uint64_t>(total - offset, FAT32_WINDOW_ENTRIES * 4));
  if (w.bytes && cache_read(v->cache_object, fat_copy_position(v, 0) + offset, w.entries, w.bytes) < 0) {
    fat_set_error(FAT_ERR_IO, nullptr);
    return nullptr;
  }
  w.state = FAT32_WINDOW_LOADED;
  return &w;
}

// The raw 28-bit entry of a cluster in range: 0, or -1 when a FAT32 window
// cannot be read.
int entry_checked(fat_table *t, uint32_t n, uint32_t *out) {
  fat_volume *v = t->volume;
  switch (fat_fs_type(v)) {
  case FAT12: {
    // Two FAT12 entries share three bytes: entry 2 is the low 12 bits of the word at byte 3, entry
    // 3 the high 12 bits of the word at byte 4. High values are lifted to the 28-bit range, 0xFF7
    // becoming 0x0FFFFFF7, so callers can use the same constants whatever the FAT type.
    uint32_t off = n + n / 2;
    uint32_t value = load_le16(t->array + off);
    value = (n & 1) ? value >> 4 : value & 0xFFF;
    *out = value >= 0xFF0 ? value + 0x0FFFF000 : value;
    return 0;
  }
  case FAT16: {
    uint32_t value = load_le16(t->array + 2 * n);
    *out = value >= 0xFFF0 ? value + 0x0FFF0000 : value;
    return 0;
  }
  default: {
    fat32_window *w = window_for(t, n);
    if (!w)
      return -1;
    *out = w->entries[n & (FAT32_WINDOW_ENTRIES - 1)] & 0x0FFFFFFF;
    return 0;
  }
  }
}

void mark_fsinfo(fat_volume *v) {
  if (fat_fs_type(v) == FAT32)
    v->fsinfo_dirty = true;
}

} // namespace

// FAT12/16 tables are read here, from the first copy alone. For FAT32 nothing is read until
// window_for serves the first access.
fat_table *fat_table_create(fat_volume *v) {
  fat_table *t = new (std::nothrow) fat_table();
  if (!t) {
    fat_set_error(FAT_ERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  t->volume = v;
  int type = fat_fs_type(v);
  if (type != FAT32) {
    uint32_t capacity = type == FAT12 ? FAT12_TABLE_BYTES : FAT16_TABLE_BYTES;
    t->array = static_cast<uint8_t *>(calloc(capacity + 1, 1));   // one spare byte for 16-bit loads
    if (!t->array) {
      fat_set_error(FAT_ERR_NO_MEMORY, nullptr);
      delete t;
      return nullptr;
    }
    // The array holds every entry a table of this type can have; a FAT on
    // disk may be longer (its tail holds no entries and is left as it is)
    // or shorter (a grown volume's new entries read as 0).
    t->array_bytes = static_cast<uint32_t>(std::min<uint64_t>(capacity, fat_bytes(v)));
    if (cache_read(v->cache_object, fat_copy_position(v, 0), t->array, t->array_bytes) < 0) {
      fat_set_error(FAT_ERR_IO, nullptr);
      free(t->array);
      delete t;
      return nullptr;
    }
  }
  return t;
}

// Unwritten changes are dropped, which is why fat_fs_close flushes first. A FAT32 table has no
// array, and free accepts the null.
void fat_table_release(fat_table *t) {
  if (!t)
    return;
  free(t->array);
  for (auto &w : t->windows)
    free(w.entries);
  delete t;
}

namespace {
// The caller holds the mutex. FAT12/16 rewrite the whole array even for one changed entry, FAT32
// just its changed windows. The dirty flag falls after the last write has succeeded, so a failed
// flush can be repeated.
int flush_locked(fat_table *t) {
  if (!t->dirty)
    return 0;
  fat_volume *v = t->volume;
  if (fat_fs_type(v) != FAT32) {
    if (write_to_every_copy(v, 0, t->array, t->array_bytes) < 0)
      return -1;
  } else {
    for (auto &w : t->windows)
      if ((w.state & FAT32_WINDOW_LOADED) && (w.state & FAT32_WINDOW_CHANGED) && write_window(t, w) < 0)
        return -1;
  }
  t->dirty = false;
  return 0;
}
} // namespace

int fat_table_flush(fat_table *t) {
  std::lock_guard<std::mutex> lock(t->mutex);
  return flush_locked(t);
}

// Emptying the FAT32 windows makes the next access read them again through the cache. It must
// follow the flush, or changes would be thrown away. The FAT12/16 array is not reloaded.
int fat_table_sync(fat_table *t) {
  std::lock_guard<std::mutex> lock(t->mutex);
  if (flush_locked(t) < 0)
    return -1;
  if (fat_fs_type(t->volume) == FAT32)
    for (auto &w : t->windows)
      w.state = 0;
  return 0;
}

// The mutex must be held; std::mutex is not recursive, so code that has it must use the _locked
// forms. FAT_ENTRY_BAD is returned for a range or read error, which also sets the last error, and
// for a cluster marked bad, which does not.
uint32_t fat_get_entry_locked(fat_table *t, uint32_t cluster) {
  if (cluster > t->volume->cluster_count + 1) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return FAT_ENTRY_BAD;
  }
  uint32_t value;
  if (entry_checked(t, cluster, &value) < 0)
    return FAT_ENTRY_BAD;
  return value;
}

// The change stays in memory until a flush or, on FAT32, until another window needs the slot. A
// value of 0 frees the cluster.
int fat_set_entry_locked(fat_table *t, uint32_t cluster, uint32_t value) {
  fat_volume *v = t->volume;
  uint32_t highest = v->cluster_count + 1;
  if (cluster > highest || (value > highest && value != FAT_ENTRY_EOC)) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return -1;
  }
  switch (fat_fs_type(v)) {
  case FAT12: {
    // An entry shares a byte with its neighbour, whose half must survive. Storing 0xABC in entry 3
    // puts 0xC in the high half of byte 4 and 0xAB in byte 5; in entry 2 it puts 0xBC in byte 3
    // and 0xA in the low half of byte 4.
    uint32_t off = cluster + cluster / 2;
    uint32_t stored = value & 0xFFF;
    if (cluster & 1) {
      t->array[off] = static_cast<uint8_t>((t->array[off] & 0x0F) | ((stored << 4) & 0xF0));
      t->array[off + 1] = static_cast<uint8_t>(stored >> 4);
    } else {
      t->array[off] = static_cast<uint8_t>(stored);
      t->array[off + 1] = static_cast<uint8_t>((t->array[off + 1] & 0xF0) | (stored >> 8));
    }
    break;
  }
  case FAT16:
    store_le16(t->array + 2 * cluster, value & 0xFFFF);
    break;
  default: {
    fat32_window *w = window_for(t, cluster);
    if (!w)
      return -1;
    uint32_t &e = w->entries[cluster & (FAT32_WINDOW_ENTRIES - 1)];
    // The top four bits of a FAT32 entry are reserved and not part of the cluster number, so they
    // are carried over.
    e = (e & 0xF0000000) | (value & 0x0FFFFFFF);
    w->state |= FAT32_WINDOW_CHANGED;
    break;
  }
  }
  t->dirty = true;
  return 0;
}

uint32_t fat_get_entry(fat_table *t, uint32_t cluster) {
  std::lock_guard<std::mutex> lock(t->mutex);
  return fat_get_entry_locked(t, cluster);
}

int fat_set_entry(fat_table *t, uint32_t cluster, uint32_t value) {
  std::lock_guard<std::mutex> lock(t->mutex);
  return fat_set_entry_locked(t, cluster, value);
}

// Measures the run of consecutive clusters starting at cluster. For 5 -> 6 -> 7 -> 20 the length
// is 3 and next becomes 20. An end or bad mark passed in gives an empty run without an error,
// while an invalid number sets one.
fat_run fat_chain_run(fat_table *t, uint32_t cluster, uint32_t *next) {
  std::lock_guard<std::mutex> lock(t->mutex);
  fat_volume *v = t->volume;
  if (cluster >= FAT_ENTRY_BAD) {
    if (next)
      *next = FAT_ENTRY_EOC;
    return {0, cluster};
  }
  if (!fat_cluster_valid(v, cluster)) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    if (next)
      *next = FAT_ENTRY_BAD;
    return {0, cluster};
  }
  uint32_t length = 1;
  uint32_t current = cluster;
  uint32_t entry = fat_get_entry_locked(t, current);
  while (entry == current + 1 && fat_cluster_valid(v, entry)) {
    current = entry;
    length++;
    entry = fat_get_entry_locked(t, current);
  }
  if (next)
    *next = entry;
  return {length, cluster};
}

int fat_free_chain_locked(fat_table *t, uint32_t first) {
  fat_volume *v = t->volume;
  v->bpb.next_free = first;
  mark_fsinfo(v);
  int result = 0;
  uint32_t steps = 0;
  uint32_t c = first;
  while (c >= 2 && c <= 0x0FFFFFF6) {
    if (++steps > v->cluster_count + 1) {
      fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
      return -1;
    }
    // The link is read before zeroing destroys it. In a loop 5 -> 6 -> 5 the second visit to 5
    // reads 0, which ends the walk with two clusters counted.
    uint32_t next = fat_get_entry_locked(t, c);
    if (fat_set_entry_locked(t, c, 0) < 0)
      result = -1;
    else if (next != 0 && v->bpb.free_count != FAT_NOT_COUNTED)
      v->bpb.free_count++;   // a cluster that was free already is not counted twice
    c = next;
  }
  return result;
}

int fat_free_chain(fat_table *t, uint32_t first) {
  std::lock_guard<std::mutex> lock(t->mutex);
  return fat_free_chain_locked(t, first);
}

// Returns the first of count newly chained clusters, or FAT_ENTRY_EOC with the error set and the
// partial chain freed. limit is exclusive, 0 meaning the whole volume. With hint 10, cluster 11
// used, next_free 20 and 20 to 21 free, three clusters become 10 -> 20 -> 21 and next_free ends as
// 22.
uint32_t fat_alloc_chain(fat_table *t, uint32_t hint, uint32_t count, uint32_t limit) {
  std::lock_guard<std::mutex> lock(t->mutex);
  fat_volume *v = t->volume;
  uint32_t end = v->cluster_count + 2;
  if (limit == 0 || limit > end)
    limit = end;
  if (count == 0 || limit <= 2) {
    fat_set_error(count == 0 ? FAT_ERR_INVALID : FAT_ERR_NO_SPACE, nullptr);
    return FAT_ENTRY_EOC;
  }
  uint32_t position = std::max<uint32_t>(hint, 2);
  if (position >= limit)
    position = 2;
  // Where the circular search began; 0 means not yet, as cluster numbers start at 2.
  uint32_t wrap = 0;
  uint32_t previous = 0;
  uint32_t first = 0;
  bool failed = false;
  auto advance = [&](uint32_t p) { return p + 1 >= limit ? 2 : p + 1; };

  for (uint32_t i = 0; i < count && !failed; i++) {
    uint32_t entry;
    if (entry_checked(t, position, &entry) < 0) {
      failed = true;
      break;
    }
    if (entry == 0) {
      if (!wrap && position == v->bpb.next_free)
        wrap = position;
    } else {
      // The first used cluster met moves the search from the hint to next_free, or to 2 if that is
      // out of range. Later, a used cluster at wrap means the search has come full circle.
      if (!wrap) {
        uint32_t hint_free = v->bpb.next_free;
        position = (hint_free >= 2 && hint_free < limit) ? hint_free : 2;
        wrap = position;
      } else if (position == wrap) {
        v->bpb.next_free = wrap;
        fat_set_error(FAT_ERR_NO_SPACE, nullptr);
        failed = true;
        break;
      }
      for (;;) {
        if (entry_checked(t, position, &entry) < 0) {
          failed = true;
          break;
        }
        if (entry == 0)
          break;
        position = advance(position);
        if (position == wrap) {
          fat_set_error(FAT_ERR_NO_SPACE, nullptr);
          failed = true;
          break;
        }
      }
      if (failed)
        break;
    }
    // Linked first, then ended: if the second store fails, the cluster is on the chain with entry
    // 0, so freeing the chain does not add it to free_count, from which it was not yet taken.
    if ((previous && fat_set_entry_locked(t, previous, position) < 0) ||
        fat_set_entry_locked(t, position, FAT_ENTRY_EOC) < 0) {
      failed = true;
      break;
    }
    if (!first)
      first = position;
    if (v->bpb.free_count != FAT_NOT_COUNTED && v->bpb.free_count > 0)
      v->bpb.free_count--;
    previous = position;
    position = advance(position);
  }
  if (failed) {
    // Freeing the partial chain can set an error of its own, so the first cause is saved and put
    // back.
    int code = fat_last_error();
    if (first)
      fat_free_chain_locked(t, first);
    fat_set_error(code, nullptr);
    return FAT_ENTRY_EOC;
  }
  v->bpb.next_free = position;
  mark_fsinfo(v);
  return first;
}

// The lock is taken per window, so other threads can use the table between windows and while
// continue_fn runs. With cluster_count 40000 the windows start at 0, 16384 and 32768, the last
// counted up to 40001. Cancelling or a failed read leaves free_count as it was.
int fat32_compute_free(fat_volume *v, fat_continue_fn continue_fn, void *context) {
  if (fat_fs_type(v) != FAT32)
    fat_assertion_failed("0", __func__, __LINE__, __FILE__);
  fat_table *t = v->table;
  uint32_t highest = v->cluster_count + 1;
  uint64_t free_clusters = 0;
  for (uint64_t start = 0; start <= highest; start += FAT32_WINDOW_ENTRIES) {
    if (start && continue_fn && continue_fn(start, v->cluster_count, context) == 0)
      return -1;
    std::lock_guard<std::mutex> lock(t->mutex);
    fat32_window *w = window_for(t, static_cast<uint32_t>(start));
    if (!w)
      return -1;
    uint64_t from = std::max<uint64_t>(start, 2);
    uint64_t to = std::min<uint64_t>(start + FAT32_WINDOW_ENTRIES - 1, highest);
    for (uint64_t n = from; n <= to; n++)
      if ((w->entries[n - start] & 0x0FFFFFFF) == 0)
        free_clusters++;
  }
  v->bpb.free_count = static_cast<uint32_t>(free_clusters);
  return 0;
}

// If cluster is not null, it gives the lowest cluster to count and receives the number of used
// clusters from there up, less those marked bad.
int fat_fs_get_used_bitmap(fat_volume *v, used_bitmap *map, uint32_t *cluster) {
  if (!v || !map) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return -1;
  }
  uint32_t count = v->cluster_count;
  map->offset = v->first_data_sector;
  map->sectorSize = v->bpb.bytes_per_sector;
  map->blockSize = static_cast<uint32_t>(fat_cluster_bytes(v));
  map->length = count;
  map->bitmap_bytes = (static_cast<uint64_t>(count) + 7) / 8;
  // At least one byte is requested, because calloc may return null for size 0, which would look
  // like a lack of memory.
  map->bitmap = static_cast<uint8_t *>(calloc(std::max<uint64_t>(map->bitmap_bytes, 1), 1));
  map->free = 0;
  if (!map->bitmap) {
    map->bitmap_bytes = 0;
    fat_set_error(FAT_ERR_NO_MEMORY, nullptr);
    return -1;
  }
  fat_table *t = v->table;
  uint32_t from = cluster ? std::max<uint32_t>(*cluster, 2) : 0;
  uint64_t used = 0, used_from = 0, bad_from = 0;
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    for (uint64_t n = 2; n <= static_cast<uint64_t>(count) + 1; n++) {
      uint32_t entry;
      if (entry_checked(t, static_cast<uint32_t>(n), &entry) < 0) {
        used_bitmap_release(map);
        return -1;
      }
      if (entry == 0)
        continue;
      // The highest bit comes first: cluster 2 is 0x80 of byte 0, cluster 11 is 0x40 of byte 1.
      // Clusters marked bad are set too.
      uint64_t bit = n - 2;
      map->bitmap[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
      used++;
      if (cluster && n >= from) {
        used_from++;
        if (entry == FAT_ENTRY_BAD)
          bad_from++;
      }
    }
  }
  map->free = count - used;
  if (cluster)
    *cluster = static_cast<uint32_t>(used_from - bad_from);
  return 0;
}
