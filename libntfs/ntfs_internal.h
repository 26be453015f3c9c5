// Internal layout of the NTFS library's objects; only libntfs includes this.
#pragma once

#include <cstring>
#include <mutex>

#include "libfsutils/endian.h"
#include "libntfs/ntfs.h"
#include "libntfs/ntfs_layout.h"

namespace ntfs_detail {

// Doubly linked list links.
struct list_links {
  list_links *prev = nullptr;
  list_links *next = nullptr;
};

// A cached record: this header, then the record bytes.
struct cached_record {
  list_links lru;           // most recently used first
  cached_record *ring_prev; // group ring
  cached_record *ring_next;
  int ref_cnt;
  ntfs_volume *volume;
  uint64_t ref;
  alignas(16) uint8_t bytes[1];
};

inline cached_record *record_header(const uint8_t *record) {
  return reinterpret_cast<cached_record *>(const_cast<uint8_t *>(record) - offsetof(cached_record, bytes));
}

} // namespace ntfs_detail

struct ntfs_stream {
  ntfs_detail::list_links links;
  ntfs_volume *volume;
  uint64_t ref;
  uint32_t type;
  uint16_t *name;     // null for no name
  int name_length;    // -1 = any name
  int instance;
  uint8_t *record;    // referenced base record
  ntfs_read_fn read_fn;
  void *read_context;
  uint64_t size;
  uint32_t compression_block_size;
};

struct ntfs_volume {
  std::recursive_mutex lock;
  cache *cache_ref = nullptr;
  uint8_t boot[512] = {};
  uint32_t bytes_per_sector = 0;
  uint32_t cluster_size = 0;
  uint32_t mft_record_size = 0;
  uint64_t total_sectors = 0;
  uint64_t num_clusters = 0;
  // While a resize runs, the allocator sees the new cluster count but the
  // streams still live where they were: transfers may reach this many
  // clusters (0 outside a resize).
  uint64_t transfer_clusters = 0;
  ntfs_stream *mft = nullptr;
  ntfs_stream *mft_bitmap = nullptr;
  ntfs_stream *bitmap = nullptr;
  uint64_t base_offset = 0;
  uint64_t partition_size = 0;
  uint16_t *upcase = nullptr;
  uint64_t upcase_length = 0;
  ntfs_detail::list_links streams;   // sentinel
  ntfs_detail::list_links records;   // sentinel; most recently used first
  size_t record_count = 0;
  uint64_t mft_zone_start = 0;
  uint64_t mft_zone_length = 0;
  bool log_reset = false;
  uint64_t used_clusters = 0;
  bool boot_dirty = false;
  bool written = false;
  bool accept_dirty = false;
  bool accept_small_partition = false;
  ntfs_error_code last_error = NTFS_OK;
};

namespace ntfs_detail {
inline void list_init(list_links *head) { head->prev = head->next = head; }
inline bool list_empty(const list_links *head) { return head->next == head; }
inline void list_unlink(list_links *l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->prev = l->next = l;
}
inline void list_insert_after(list_links *pos, list_links *l) {
  l->prev = pos;
  l->next = pos->next;
  pos->next->prev = l;
  pos->next = l;
}
inline void list_insert_before(list_links *pos, list_links *l) { list_insert_after(pos->prev, l); }

using guard = std::lock_guard<std::recursive_mutex>;

// Records that $MFTMirr mirrors: the first four, or every record of its
// first cluster when a cluster holds more than four.
inline uint64_t mirror_records(const ntfs_volume *vol) {
  if (!vol->mft_record_size || vol->cluster_size <= 4ull * vol->mft_record_size)
    return 4;
  return vol->cluster_size / vol->mft_record_size;
}

// Units of a UTF-8 name converted for on-disk comparison (host values).
size_t utf8_name_to_units(const char *name, uint16_t *units, size_t capacity);
// UTF-16LE bytes to a malloc'd UTF-8 text.
char *le_units_to_utf8(const uint8_t *units, size_t count);
// Whether the attribute's name equals the given units (name_length rule of
// ntfs_find_attr).
bool attr_name_matches(const uint8_t *attr, const uint16_t *name, int name_length);
void release_system_streams(ntfs_volume *vol);
// Writes the boot record at `offset` (relative to the volume) as a whole
// sector: a sector larger than the record gets the rest of the primary's
// sector.  0 / -1 (code 5).
int write_boot_copy(ntfs_volume *vol, uint64_t offset);
void free_record_cache(ntfs_volume *vol, bool report_leaks);
// The cached record whose LRU links these are.
inline cached_record *from_lru(list_links *l) {
  return reinterpret_cast<cached_record *>(reinterpret_cast<char *>(l) - offsetof(cached_record, lru));
}
// Takes an unreferenced record out of the cache and frees it.
void drop_cached_record(ntfs_volume *vol, cached_record *e);
// Enters a record just read or built (`e`, malloc'd, bytes filled) into the
// cache as `ref`, most recently used and with one reference, then drops
// unreferenced records from the far end while the cache is over its limit.
void enter_cached_record(ntfs_volume *vol, cached_record *e, uint64_t ref);
} // namespace ntfs_detail
