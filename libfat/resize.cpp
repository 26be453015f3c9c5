// FAT16 and FAT32 resize in place: size limits, relocation of the clusters
// that lie beyond a new end (with the directory entries that name them),
// and the moves of the data area, the root directory area and the FAT copies.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "libfat/fat_internal.h"
#include "libfsutils/block_move.h"

namespace {

inline constexpr uint64_t ALL_ONES = ~static_cast<uint64_t>(0);
inline constexpr size_t FAT_MAX_PATH = 128;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The working record of one resize.
struct resize_state {
  fat_volume *volume = nullptr;
  used_bitmap map{};
  uint32_t new_count = 0;
  uint32_t moved = 0;
  fat_progress_fn progress = nullptr;
  void *context = nullptr;
  unsigned phase = 0;
  uint64_t base = 0;          // progress already done in this phase
  uint64_t total = 0;         // the phase's total
  unsigned reported = 0;      // highest value reported in this phase
  uint64_t position = 0;      // region walk: a cluster index (0 = cluster 2)
  uint64_t move_sectors = 0;  // sectors of the current data move
};

void announce(resize_state &r, unsigned phase, uint64_t total) {
  r.phase = phase;
  r.base = 0;
  r.total = total;
  r.reported = 0;
  if (r.progress)
    r.progress(phase, 0, r.context);
}

void report(resize_state &r, uint64_t done) {
  if (!r.progress)
    return;
  uint64_t value = r.total ? (done + r.base) * 10000 / r.total : 10000;
  unsigned v = static_cast<unsigned>(std::min<uint64_t>(value, 10000));
  if (v <= r.reported)
    return;   // values never go back (a mover undoing a failed extent counts down)
  r.reported = v;
  r.progress(r.phase, v, r.context);
}

void set_bit(used_bitmap &m, uint64_t i, bool on) {
  if (i >= m.length)
    return;
  uint8_t bit = static_cast<uint8_t>(0x80u >> (i % 8));
  if (on)
    m.bitmap[i / 8] |= bit;
  else
    m.bitmap[i / 8] &= static_cast<uint8_t>(~bit);
}

uint64_t position_of_sector(const fat_volume *v, uint64_t sector) {
  return v->base + sector * v->bpb.bytes_per_sector;
}

// Moves `count` sectors of the volume from sector `from` to sector `to`.
// The used regions of a data move go one by one; one sync at the end makes
// them all durable.
int move_sectors(fat_volume *v, uint64_t from, uint64_t to, uint64_t count, resize_state *r, bool regions) {
  if (count == 0 || from == to)
    return 0;
  block_move_pieces pieces = block_move_pieces_make(regions ? fat_resize_region_callback : nullptr, r, count,
                                                    v->bpb.bytes_per_sector);
  int rc = cache_move_sectors(v->cache_object, v->bpb.bytes_per_sector, position_of_sector(v, from),
                              position_of_sector(v, to), count, BM_CALLER_SYNCS, block_move_pieces_walk, &pieces,
                              r ? fat_move_progress : nullptr, r);
  int saved = errno;
  if (cache_sync(v->cache_object) < 0 && rc == 0)
    return -1;
  errno = saved;
  return rc;
}

// Moves `count` whole clusters of data from `old_first` to `new_first`
// (positions in the present layout).  The sync is fat_sync_moves's, before
// the first write that may name the new place.
int move_clusters(fat_volume *v, uint32_t old_first, uint32_t new_first, uint32_t count) {
  uint64_t cluster = fat_cluster_bytes(v);
  uint32_t block = cluster <= CACHE_MAX_BLOCK_SIZE ? static_cast<uint32_t>(cluster) : v->bpb.bytes_per_sector;
  uint64_t blocks = static_cast<uint64_t>(count) * (cluster / block);
  v->moves_unsynced = true;
  block_move_pieces pieces = block_move_pieces_make(nullptr, nullptr, blocks, block);
  return cache_move_sectors(v->cache_object, block, fat_cluster_position(v, old_first),
                            fat_cluster_position(v, new_first), blocks, BM_CALLER_SYNCS, block_move_pieces_walk,
                            &pieces, nullptr, nullptr);
}

void store_first_cluster(uint8_t raw[FAT_DIRENT_SIZE], uint32_t cluster) {
  store_le16(raw + fat_dirent_at::cluster_high, cluster >> 16);
  store_le16(raw + fat_dirent_at::cluster_low, cluster & 0xFFFF);
}

// Relocates the part of a chain that lies at or beyond the new end into free
// clusters below it.  *changed tells that the first cluster changed (it is
// set as soon as that happens, also when a later run fails).
int fat_relocate_chain(resize_state &r, fat_dirent *e, bool *changed, uint32_t *count_out) {
  fat_volume *v = r.volume;
  fat_table *t = v->table;
  const uint32_t limit = r.new_count + 2;
  *changed = false;
  uint32_t walked = 0;
  uint32_t predecessor = 0;
  uint32_t c = e->first_cluster;
  while (fat_cluster_valid(v, c)) {
    uint32_t next = 0;
    fat_run run = fat_chain_run(t, c, &next);
    if (run.length == 0) {
      fat_set_error(FAT_ERR_INCONSISTENT, "Found FAT entry OOR");
      return -1;
    }
    walked += run.length;
    if (walked > v->cluster_count) {
      fat_set_error(FAT_ERR_INCONSISTENT, "Found FAT entry OOR");
      return -1;
    }
    uint32_t last = run.cluster + run.length - 1;
    if (last <= limit - 1) {
      predecessor = last;
      c = next;
      continue;
    }
    uint32_t start = std::max(run.cluster, limit);
    if (run.cluster < limit)
      predecessor = limit - 1;
    uint32_t n = last - start + 1;
    uint32_t fresh = fat_alloc_chain(t, 0, n, limit);
    if (fresh == FAT_ENTRY_EOC)
      return -1;
    for (uint32_t i = 0; i < n; i++)
      set_bit(r.map, start + i - 2, false);
    uint32_t done = 0;
    uint32_t at = fresh;
    uint32_t fresh_last = fresh;
    while (done < n) {
      uint32_t after = 0;
      fat_run piece = fat_chain_run(t, at, &after);
      uint32_t length = std::min(piece.length, n - done);
      if (length == 0 || move_clusters(v, start + done, piece.cluster, length) < 0) {
        int saved = length == 0 ? EIO : errno;
        fat_free_chain(t, fresh);
        fat_set_error(FAT_ERR_IO, "I/O error relocating extent (%d)", saved);
        return -1;
      }
      for (uint32_t i = 0; i < length; i++)
        set_bit(r.map, piece.cluster + i - 2, true);
      r.moved += length;
      done += length;
      fresh_last = piece.cluster + length - 1;
      report(r, r.moved);
      at = after;
    }
    if (predecessor == 0) {
      e->first_cluster = fresh;
      *changed = true;
    } else if (fat_set_entry(t, predecessor, fresh) < 0) {
      return -1;
    }
    if (fat_set_entry(t, fresh_last, next >= FAT_ENTRY_EOC_MIN ? FAT_ENTRY_EOC : next) < 0)
      return -1;
    if (v->bpb.free_count != FAT_NOT_COUNTED)
      v->bpb.free_count += n;
    for (uint32_t i = 0; i < n; i++)
      if (fat_set_entry(t, start + i, 0) < 0)
        return -1;
    predecessor = fresh_last;
    c = next;
  }
  if (c < FAT_ENTRY_EOC_MIN || c > FAT_ENTRY_EOC) {
    if (e->first_cluster != 0 || e->size != 0) {
      fat_set_error(FAT_ERR_INCONSISTENT, "Found FAT entry OOR");
      return -1;
    }
    walked = 0;
  }
  if (count_out)
    *count_out = walked;
  return 0;
}

// Where a directory's entries live: the FAT12/16 root area or a chain; and
// its entries (as far as FAT_MAX_DIR_ENTRIES reach), read once and written
// back by the piece (a cluster, or the whole root area) that changed.
struct dir_area {
  bool fixed = false;
  uint64_t fixed_position = 0;
  uint64_t fixed_bytes = 0;
  std::vector<uint32_t> clusters;
  std::vector<uint8_t> bytes;
  std::vector<bool> dirty;
};

int read_area(fat_volume *v, dir_area *a) {
  const uint64_t most = static_cast<uint64_t>(FAT_MAX_DIR_ENTRIES) * FAT_DIRENT_SIZE;
  if (a->fixed) {
    a->bytes.resize(a->fixed_bytes);
    a->dirty.assign(1, false);
    if (a->fixed_bytes && cache_read(v->cache_object, a->fixed_position, a->bytes.data(), a->fixed_bytes) < 0) {
      fat_set_error(FAT_ERR_IO, "failed to read directory");
      return -1;
    }
    return 0;
  }
  const uint64_t csize = fat_cluster_bytes(v);
  const size_t pieces = static_cast<size_t>(std::min<uint64_t>(a->clusters.size(), ceil_div(most, csize)));
  a->bytes.resize(pieces * csize);
  a->dirty.assign(pieces, false);
  // Clusters that follow each other on the disk are read together.
  for (size_t i = 0; i < pieces;) {
    size_t j = i + 1;
    while (j < pieces && a->clusters[j] == a->clusters[j - 1] + 1)
      j++;
    if (cache_read(v->cache_object, fat_cluster_position(v, a->clusters[i]), a->bytes.data() + i * csize,
                   (j - i) * csize) < 0) {
      fat_set_error(FAT_ERR_IO, "failed to read directory");
      return -1;
    }
    i = j;
  }
  return 0;
}

// Writes the pieces of the directory that changed, after the moved data
// they may name.
int write_area(fat_volume *v, dir_area *a) {
  if (std::find(a->dirty.begin(), a->dirty.end(), true) == a->dirty.end())
    return 0;
  if (fat_sync_moves(v) < 0)
    return -1;
  const uint64_t piece = a->fixed ? a->fixed_bytes : fat_cluster_bytes(v);
  for (size_t i = 0; i < a->dirty.size();) {
    if (!a->dirty[i]) {
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < a->dirty.size() && a->dirty[j] && a->clusters[j] == a->clusters[j - 1] + 1)
      j++;
    uint64_t at = a->fixed ? a->fixed_position : fat_cluster_position(v, a->clusters[i]);
    if (cache_write(v->cache_object, at, a->bytes.data() + i * piece, (j - i) * piece) < 0) {
      fat_set_error(FAT_ERR_IO, "failed to rewrite directory entry");
      return -1;
    }
    for (size_t k = i; k < j; k++)
      a->dirty[k] = false;
    i = j;
  }
  return 0;
}

int load_area(fat_volume *v, const fat_dirent *dir, dir_area *a) {
  if (dir->root && fat_fs_type(v) != FAT32) {
    a->fixed = true;
    a->fixed_position = position_of_sector(v, static_cast<uint64_t>(v->bpb.reserved_sectors) +
                                                  static_cast<uint64_t>(v->bpb.fat_count) * v->bpb.fat_size);
    a->fixed_bytes = static_cast<uint64_t>(v->root_dir_sectors) * v->bpb.bytes_per_sector;
    return read_area(v, a);
  }
  uint32_t c = dir->first_cluster;
  while (fat_cluster_valid(v, c)) {
    if (a->clusters.size() > v->cluster_count) {
      fat_set_error(FAT_ERR_INCONSISTENT, "corrupt directory file");
      return -1;
    }
    a->clusters.push_back(c);
    c = fat_get_entry(v->table, c);
  }
  return read_area(v, a);
}

// Reads (or changes) the 32-byte entry at `offset` of the area's copy: 32,
// 0 at the end.
int entry_io(fat_volume *v, dir_area &a, uint64_t offset, uint8_t raw[FAT_DIRENT_SIZE], bool write) {
  if (offset + FAT_DIRENT_SIZE > a.bytes.size())
    return 0;
  if (write) {
    memcpy(a.bytes.data() + offset, raw, FAT_DIRENT_SIZE);
    a.dirty[a.fixed ? 0 : offset / fat_cluster_bytes(v)] = true;
  } else {
    memcpy(raw, a.bytes.data() + offset, FAT_DIRENT_SIZE);
  }
  return int(FAT_DIRENT_SIZE);
}

// The ".." entry of a subdirectory, read or written in place.
int dot_dot_io(fat_volume *v, uint32_t first_cluster, uint8_t raw[FAT_DIRENT_SIZE], bool write) {
  uint64_t at = fat_cluster_position(v, first_cluster) + FAT_DIRENT_SIZE; // the second entry
  if (write && fat_sync_moves(v) < 0)
    return -1;
  int rc = write ? cache_write(v->cache_object, at, raw, FAT_DIRENT_SIZE)
                 : cache_read(v->cache_object, at, raw, FAT_DIRENT_SIZE);
  if (rc < 0) {
    fat_set_error(FAT_ERR_IO, write ? "failed to rewrite directory entry" : "failed to read directory");
    return -1;
  }
  return 0;
}

bool is_dot_name(const uint8_t raw[FAT_DIRENT_SIZE], int dots) {
  for (int i = 0; i < int(FAT_DIRENT_NAME_SIZE); i++)
    if (raw[fat_dirent_at::name + i] != (i < dots ? '.' : ' '))
      return false;
  return true;
}

// Points the ".." of every subdirectory at this directory's present first
// cluster before anything below it moves, so that a walk failing further on
// leaves no ".." naming clusters this directory has left.
int point_children_here(fat_volume *v, dir_area &area, const fat_dirent *dir) {
  uint32_t wanted = dir->root ? 0 : dir->first_cluster;
  for (uint64_t index = 0; index < FAT_MAX_DIR_ENTRIES; index++) {
    uint8_t raw[FAT_DIRENT_SIZE];
    int got = entry_io(v, area, index * FAT_DIRENT_SIZE, raw, false);
    if (got < 0)
      return -1;
    if (got == 0 || raw[fat_dirent_at::name] == FAT_DIRENT_END)
      return 0;
    const uint8_t attributes = raw[fat_dirent_at::attributes];
    if (raw[fat_dirent_at::name] == FAT_DIRENT_FREE || (attributes & FAT_ATTR_VOLUME_ID) ||
        !(attributes & FAT_ATTR_DIRECTORY) || is_dot_name(raw, 1) || is_dot_name(raw, 2))
      continue;
    fat_dirent child;
    fat_dirent_parse(raw, &child);
    if (!fat_cluster_valid(v, child.first_cluster))
      continue;
    uint8_t dots[FAT_DIRENT_SIZE];
    if (dot_dot_io(v, child.first_cluster, dots, false) < 0)
      return -1;
    if (!is_dot_name(dots, 2) || (static_cast<uint32_t>(load_le16(dots + fat_dirent_at::cluster_high)) << 16 |
                                      load_le16(dots + fat_dirent_at::cluster_low)) == wanted)
      continue;
    store_first_cluster(dots, wanted);
    if (dot_dot_io(v, child.first_cluster, dots, true) < 0)
      return -1;
  }
  return 0;
}

int fat_relocate_directory(resize_state &r, const fat_dirent *dir, const fat_dirent *parent, size_t parent_length);

// The walk of fat_relocate_directory over the area's copy of the entries.
int walk_directory(resize_state &r, dir_area &area, const fat_dirent *dir, const fat_dirent *parent, size_t length) {
  fat_volume *v = r.volume;
  if (point_children_here(v, area, dir) < 0)
    return -1;
  const uint64_t csize = fat_cluster_bytes(v);
  for (uint64_t index = 0; index < FAT_MAX_DIR_ENTRIES; index++) {
    uint8_t raw[FAT_DIRENT_SIZE];
    uint64_t offset = index * FAT_DIRENT_SIZE;
    int got = entry_io(v, area, offset, raw, false);
    if (got < 0)
      return -1;
    if (got == 0 || raw[fat_dirent_at::name] == FAT_DIRENT_END)
      return 0;
    if (raw[fat_dirent_at::name] == FAT_DIRENT_FREE || (raw[fat_dirent_at::attributes] & FAT_ATTR_VOLUME_ID))
      continue;
    fat_dirent e;
    fat_dirent_parse(raw, &e);
    if (!(e.attributes & FAT_ATTR_DIRECTORY)) {
      bool changed = false;
      uint32_t count = 0;
      int rc = fat_relocate_chain(r, &e, &changed, &count);
      // A relocated first cluster reaches the entry even when a later run
      // failed: no moved chain is left without its entry.
      if (changed) {
        store_first_cluster(raw, e.first_cluster);
        if (entry_io(v, area, offset, raw, true) < 0)
          return -1;
      }
      if (rc < 0)
        return -1;
      if (count < ceil_div(e.size, csize)) {
        fat_set_error(FAT_ERR_INCONSISTENT, "size mismatch detected whilst compacting");
        return -1;
      }
      continue;
    }
    if (is_dot_name(raw, 1)) {
      if (e.first_cluster != dir->first_cluster) {
        store_first_cluster(raw, dir->first_cluster);
        if (entry_io(v, area, offset, raw, true) < 0)
          return -1;
      }
      continue;
    }
    if (is_dot_name(raw, 2)) {
      if (!parent) {
        fat_set_error(FAT_ERR_INCONSISTENT, "root directory with '..' entry");
        return -1;
      }
      uint32_t wanted = parent->root ? 0 : parent->first_cluster;
      if (e.first_cluster != wanted) {
        store_first_cluster(raw, wanted);
        if (entry_io(v, area, offset, raw, true) < 0)
          return -1;
      }
      continue;
    }
    // A directory the walk cannot enter is refused before its chain moves:
    // its "." and its children's ".." would keep naming the old clusters.
    if (length + strlen(e.name) + 1 > FAT_MAX_PATH) {
      fat_set_error(FAT_ERR_INCONSISTENT, "Path too long");
      return -1;
    }
    bool changed = false;
    int rc = fat_relocate_chain(r, &e, &changed, nullptr);
    // The new first cluster is in the entry before the walk goes below it.
    if (changed) {
      store_first_cluster(raw, e.first_cluster);
      if (entry_io(v, area, offset, raw, true) < 0 || write_area(v, &area) < 0)
        return -1;
    }
    if (rc < 0 || fat_relocate_directory(r, &e, dir, length) < 0)
      return -1;
  }
  fat_set_error(FAT_ERR_INCONSISTENT, "corrupt directory file");
  return -1;
}

// Walks a directory (its chain already below the new end and its entry
// already naming it), relocating every chain it names.  The entries that
// changed are written back when the walk leaves the directory, also after a
// failure, and before it enters a subdirectory that moved.
int fat_relocate_directory(resize_state &r, const fat_dirent *dir, const fat_dirent *parent, size_t parent_length) {
  fat_volume *v = r.volume;
  size_t length = parent ? parent_length + strlen(dir->name) + 1 : 1;
  if (length > FAT_MAX_PATH) {
    fat_set_error(FAT_ERR_INCONSISTENT, "Path too long");
    return -1;
  }
  dir_area area;
  if (load_area(v, dir, &area) < 0)
    return -1;
  int rc = walk_directory(r, area, dir, parent, length);
  if (rc < 0) {
    int code = fat_last_error();
    write_area(v, &area);
    fat_set_error(code, nullptr);
    return -1;
  }
  return write_area(v, &area);
}

uint64_t size_for(const fat_volume *v, uint64_t clusters, uint64_t entry_bytes) {
  uint64_t B = v->bpb.bytes_per_sector;
  uint64_t fat = ceil_div(entry_bytes * (clusters + 2), B);
  return B * (v->bpb.fat_count * fat + v->root_dir_sectors + v->bpb.reserved_sectors +
              clusters * v->bpb.sectors_per_cluster);
}

// A FAT16 total that now fits the 16-bit field must not leave the old 32-bit
// count beside it.
void store_total(fat_volume *v, uint32_t total) {
  v->bpb.total_sectors = total;
  if (fat_fs_type(v) != FAT32 && total < 0x10000)
    store_le32(v->boot_sector + fat_boot::total_sectors32, 0);
  v->boot_dirty = true;
}

void require_resizable(const fat_volume *v) {
  if (fat_fs_type(v) == FAT12)
    fat_assertion_failed("fat_fs_type(volume) != FAT12", __func__, __LINE__, __FILE__);
}

// Writes the FAT, the boot sector and the FSInfo sector.
int write_back(fat_volume *v) {
  if (fat_table_flush(v->table) < 0 || fat_fs_write_boot_sector(v) < 0 || fat_fs_write_fsinfo(v) < 0)
    return -1;
  return 0;
}

// The FAT16 array holds entries of the new count only, and flushes the new
// FAT size.
void fit_fat16_array(fat_volume *v, uint32_t keep_entries, uint32_t new_fat_size) {
  fat_table *t = v->table;
  if (!t->array)
    return;
  std::lock_guard<std::mutex> lock(t->mutex);
  uint64_t keep = static_cast<uint64_t>(keep_entries) * 2;
  if (keep < FAT16_TABLE_BYTES)
    memset(t->array + keep, 0, FAT16_TABLE_BYTES - keep);
  t->array_bytes = static_cast<uint32_t>(
      std::min<uint64_t>(FAT16_TABLE_BYTES, static_cast<uint64_t>(new_fat_size) * v->bpb.bytes_per_sector));
  t->dirty = true;
}

fat_volume *fail(resize_state &r) {
  int code = fat_last_error();
  used_bitmap_release(&r.map);
  fat_volume_free(r.volume);
  fat_set_error(code, nullptr);
  return nullptr;
}

} // namespace

int fat_sync_moves(fat_volume *v) {
  if (!v->moves_unsynced)
    return 0;
  if (cache_sync(v->cache_object) < 0) {
    fat_set_error(FAT_ERR_IO, "failed to sync moved data (%d)", errno);
    return -1;
  }
  v->moves_unsynced = false;
  return 0;
}

block_extent fat_resize_region_callback(uint32_t operation, void *working) {
  auto &r = *static_cast<resize_state *>(working);
  const uint64_t spc = r.volume->bpb.sectors_per_cluster;
  const uint64_t length = r.map.length;
  const uint64_t W = ceil_div(r.move_sectors, spc);
  switch (operation) {
  case EXTENT_REWIND_START:
    r.position = 0;
    return {0, 0};
  case EXTENT_REWIND_END:
    r.position = W;
    return {0, 0};
  case EXTENT_NEXT_FORWARD: {
    uint64_t s = r.position;
    while (s < length && !used_bitmap_test(&r.map, s))
      s++;
    uint64_t e = s;
    while (e < length && used_bitmap_test(&r.map, e))
      e++;
    if (e < length) {
      r.position = e;
      return {s * spc, (e - s) * spc};
    }
    r.position = W;
    return {s * spc, ALL_ONES};
  }
  case EXTENT_NEXT_BACKWARD: {
    if (length < r.position) {
      r.position = length;
      return {length * spc, ALL_ONES};
    }
    uint64_t e = r.position;
    while (e > 0 && !used_bitmap_test(&r.map, e - 1))
      e--;
    if (e == 0) {
      r.position = 0;
      return {0, 0};
    }
    e--;   // the last set bit
    uint64_t s = e;
    while (s > 0 && used_bitmap_test(&r.map, s - 1))
      s--;
    r.position = s;
    return {s * spc, (e - s + 1) * spc};
  }
  default:
    return {0, 0};
  }
}

int fat_move_progress(uint64_t, uint64_t blocks_done, void *working) {
  report(*static_cast<resize_state *>(working), blocks_done);
  return 0;
}

uint64_t fat_fs_compute_minimum_size(fat_volume *v, uint8_t *quick, fat_continue_fn continue_fn, void *context) {
  if (!v) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return 0;
  }
  require_resizable(v);
  uint64_t entry_bytes;
  uint64_t fewest;
  if (fat_fs_type(v) == FAT32) {
    if (v->bpb.free_count == FAT_NOT_COUNTED) {
      if (quick && *quick) {
        *quick = 0;
        return 0;
      }
      if (fat32_compute_free(v, continue_fn, context) < 0)
        return 0;
    }
    entry_bytes = 4;
    fewest = FAT32_MIN_FORMAT_CLUSTERS;
  } else {
    if (v->bpb.free_count == FAT_NOT_COUNTED) {
      fat_table *t = v->table;
      std::lock_guard<std::mutex> lock(t->mutex);
      uint32_t free_clusters = 0;
      for (uint64_t n = 2; n <= static_cast<uint64_t>(v->cluster_count) + 1; n++)
        if (fat_get_entry_locked(t, static_cast<uint32_t>(n)) == 0)
          free_clusters++;
      v->bpb.free_count = free_clusters;
    }
    entry_bytes = 2;
    fewest = FAT16_MIN_FORMAT_CLUSTERS;
  }
  uint64_t used = v->cluster_count - std::min(v->bpb.free_count, v->cluster_count);
  return size_for(v, std::max(used, fewest), entry_bytes);
}

uint64_t fat_fs_compute_maximum_size(const fat_volume *v) {
  if (!v) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return 0;
  }
  require_resizable(v);
  bool fat32 = fat_fs_type(v) == FAT32;
  return size_for(v, fat32 ? FAT32_MAX_FORMAT_CLUSTERS : FAT16_MAX_FORMAT_CLUSTERS, fat32 ? 4 : 2);
}

namespace {

// The geometry of one resize: the volume as it is and as it will be.
struct resize_plan {
  bool fat32 = false;
  uint64_t bits = 0; // bits per FAT entry
  uint64_t B = 0;    // bytes per sector
  uint64_t spc = 0;  // sectors per cluster
  fat_format_parameters p{};
  uint32_t new_count = 0;
  uint32_t new_fat = 0;
  uint32_t old_count = 0;
  uint32_t old_fat = 0;
  uint32_t fats = 0;
  uint64_t reserved = 0;
  uint32_t U = 0;        // used clusters beyond the new end
  uint64_t D = 0;        // first data sector, now
  uint64_t D2 = 0;       // first data sector, after
  uint64_t total = 0;    // total sectors, now
  uint64_t data_in_use = 0;
};

uint64_t fat_copy_sector(const resize_plan &plan, uint32_t copy, uint32_t fat_size) {
  return plan.reserved + copy * static_cast<uint64_t>(fat_size);
}

// The new cluster count and FAT size for `size` bytes.
int plan_geometry(fat_volume *v, uint64_t size, resize_plan &plan) {
  plan.fat32 = fat_fs_type(v) == FAT32;
  plan.bits = plan.fat32 ? 32 : 16;
  plan.B = v->bpb.bytes_per_sector;
  plan.spc = v->bpb.sectors_per_cluster;
  const uint64_t sectors = size / plan.B;
  if (sectors > 0xFFFFFFFFull) {
    fat_set_error(FAT_ERR_TOO_MANY_CLUSTERS, "Too many clusters!");
    return -1;
  }
  fat_fs_get_parameters(v, &plan.p);
  plan.p.total_sectors = static_cast<uint32_t>(sectors);
  if (fat_fs_compute_clusters(&plan.p) != 0) {
    fat_set_error(FAT_ERR_TOO_MANY_CLUSTERS, "Too many clusters!");
    return -1;
  }
  plan.new_count = plan.p.cluster_count;
  plan.new_fat = plan.p.fat_size;
  FAT_ASSERT(plan.fat32 ? plan.new_count >= FAT32_MIN_FORMAT_CLUSTERS
                        : plan.new_count >= FAT16_MIN_FORMAT_CLUSTERS && plan.new_count <= FAT16_MAX_FORMAT_CLUSTERS);
  plan.old_count = v->cluster_count;
  plan.old_fat = v->bpb.fat_size;
  plan.fats = v->bpb.fat_count;
  plan.reserved = v->bpb.reserved_sectors;
  return 0;
}

// The map of used clusters, checked against the free count, and the data
// area's place before and after.
int map_used_clusters(resize_state &r, resize_plan &plan) {
  fat_volume *v = r.volume;
  uint32_t beyond = plan.new_count + 2;
  if (fat_fs_get_used_bitmap(v, &r.map, &beyond) < 0) {
    fat_set_error(FAT_ERR_IO, "failed to get bitmap for volume");
    return -1;
  }
  plan.U = beyond;
  r.new_count = plan.new_count;
  if (v->bpb.free_count == FAT_NOT_COUNTED) {
    v->bpb.free_count = static_cast<uint32_t>(r.map.free);
  } else if (v->bpb.free_count != r.map.free) {
    fat_set_error(FAT_ERR_INCONSISTENT,
                  "free cluster count mismatch; volume inconsistent (found %llu free but volume indicates %u free)",
                  static_cast<unsigned long long>(r.map.free), v->bpb.free_count);
    return -1;
  }
  if (plan.new_count < plan.old_count - v->bpb.free_count) {
    fat_set_error(FAT_ERR_TOO_SMALL, "resize too small");
    return -1;
  }
  plan.D = v->first_data_sector;
  plan.D2 = plan.D + (static_cast<int64_t>(plan.new_fat) - static_cast<int64_t>(plan.old_fat)) *
                         static_cast<int64_t>(plan.fats);
  plan.total = v->bpb.total_sectors;
  plan.data_in_use = (plan.total - plan.D) - static_cast<uint64_t>(v->bpb.free_count) * plan.spc;
  return 0;
}

// The FAT16 root directory area, from behind the old FATs to behind the new.
int move_root_directory(fat_volume *v, const resize_plan &plan) {
  if (plan.fat32)
    return 0;
  if (move_sectors(v, fat_copy_sector(plan, plan.fats, plan.old_fat), fat_copy_sector(plan, plan.fats, plan.new_fat),
                   v->root_dir_sectors, nullptr, false) < 0) {
    fat_set_error(FAT_ERR_IO, "Failed to move rootdir sectors (%d)!", errno);
    return -1;
  }
  return 0;
}

// G1-G5: the data area moves out first, then the root directory area, the
// FAT copies from the last, and the new entries of each copy are zeroed.
int grow(resize_state &r, const resize_plan &plan) {
  fat_volume *v = r.volume;
  announce(r, 1, plan.data_in_use);
  if (write_back(v) < 0 || fat_table_sync(v->table) < 0)
    return -1;
  r.move_sectors = plan.total - plan.D;
  if (move_sectors(v, plan.D, plan.D2, plan.total - plan.D, &r, true) < 0) {
    fat_set_error(FAT_ERR_IO, "Failed to move data (%d)!", errno);
    return -1;
  }
  if (move_root_directory(v, plan) < 0)
    return -1;
  if (plan.fats >= 2) {
    announce(r, 2, static_cast<uint64_t>(plan.fats - 1) * plan.old_fat);
    for (uint32_t i = plan.fats - 1; i >= 1; i--) {
      r.base = static_cast<uint64_t>(plan.fats - 1 - i) * plan.old_fat;
      if (move_sectors(v, fat_copy_sector(plan, i, plan.old_fat), fat_copy_sector(plan, i, plan.new_fat),
                       plan.old_fat, &r, false) < 0) {
        fat_set_error(FAT_ERR_IO, "Failed to move FATs (%d)!", errno);
        return -1;
      }
    }
  }
  uint64_t from = (static_cast<uint64_t>(plan.old_count) + 2) * plan.bits / 8;
  uint64_t copy_bytes = static_cast<uint64_t>(plan.new_fat) * plan.B;
  uint64_t zero_each = copy_bytes > from ? copy_bytes - from : 0;
  announce(r, 3, zero_each * plan.fats);
  for (uint32_t i = 0; i < plan.fats; i++) {
    uint64_t copy = position_of_sector(v, fat_copy_sector(plan, i, plan.new_fat));
    if (zero_each && cache_zero(v->cache_object, copy + from, zero_each) < 0) {
      fat_set_error(FAT_ERR_IO, "Failed to zero new FAT entries (%d)!", errno);
      return -1;
    }
    report(r, zero_each * (i + 1));
  }
  if (!plan.fat32)
    fit_fat16_array(v, plan.old_count + 2, plan.new_fat);
  return 0;
}

// K2-K4: the used clusters beyond the new end move below it, the root
// directory's own chain first.  A failure here writes back the relocations
// made so far, so that every moved chain is named by the FAT on disk as well
// as by its entry; the volume stays whole at its old size.
int relocate_beyond_end(resize_state &r, const resize_plan &plan) {
  fat_volume *v = r.volume;
  if (plan.U == 0)
    return write_back(v);
  announce(r, 0, plan.U);
  int rc = 0;
  fat_dirent root{};
  root.root = 1;
  root.attributes = FAT_ATTR_DIRECTORY;
  root.first_cluster = plan.fat32 ? v->bpb.root_cluster : 0;
  if (plan.fat32) {
    bool changed = false;
    rc = fat_relocate_chain(r, &root, &changed, nullptr);
    if (changed) {
      v->bpb.root_cluster = root.first_cluster;
      v->boot_dirty = true;
    }
  }
  if (rc == 0)
    rc = fat_relocate_directory(r, &root, nullptr, 0);
  if (rc < 0) {
    int code = fat_last_error();
    write_back(v);
    cache_flush(v->cache_object);
    fat_set_error(code, nullptr);
    return -1;
  }
  if (write_back(v) < 0 || cache_flush(v->cache_object) < 0)
    return -1;
  if (r.moved != plan.U) {
    fat_set_error(FAT_ERR_INCONSISTENT, "volume inconsistencies detected whilst relocating data (%u, %u)", r.moved,
                  plan.U);
    return -1;
  }
  return 0;
}

// Bad clusters beyond the end leave with it: they were neither free nor
// relocated, and the new free count must not miss them.
uint32_t count_bad_beyond_end(fat_volume *v, const resize_plan &plan) {
  uint32_t bad = 0;
  for (uint64_t n = static_cast<uint64_t>(plan.new_count) + 2; n <= static_cast<uint64_t>(plan.old_count) + 1; n++)
    if (fat_get_entry(v->table, static_cast<uint32_t>(n)) == FAT_ENTRY_BAD)
      bad++;
  return bad;
}

// K5-K8: with the FAT on disk, the FAT copies move in from the second, then
// the root directory area; the tail of each copy's last sector is zeroed and
// the data area moves in.
int shrink_areas(resize_state &r, const resize_plan &plan) {
  fat_volume *v = r.volume;
  if (fat_table_sync(v->table) < 0)
    return -1;
  if (cache_flush(v->cache_object) < 0) {
    fat_set_error(FAT_ERR_IO, nullptr);
    return -1;
  }
  cache_invalidate(v->cache_object);
  if (plan.fats >= 2) {
    announce(r, 2, static_cast<uint64_t>(plan.fats - 1) * plan.new_fat);
    for (uint32_t i = 1; i < plan.fats; i++) {
      r.base = static_cast<uint64_t>(i - 1) * plan.new_fat;
      if (move_sectors(v, fat_copy_sector(plan, i, plan.old_fat), fat_copy_sector(plan, i, plan.new_fat),
                       plan.new_fat, &r, false) < 0) {
        fat_set_error(FAT_ERR_IO, "Failed to move FATs (%d)!", errno);
        return -1;
      }
    }
  }
  if (move_root_directory(v, plan) < 0)
    return -1;
  uint64_t end = (static_cast<uint64_t>(plan.new_count) + 2) * plan.bits / 8;
  if (end % plan.B) {
    for (uint32_t i = 0; i < plan.fats; i++) {
      uint64_t copy = position_of_sector(v, fat_copy_sector(plan, i, plan.new_fat));
      if (cache_zero(v->cache_object, copy + end, plan.B - end % plan.B) < 0) {
        fat_set_error(FAT_ERR_IO, "Failed to zero out FATs (%d)", errno);
        return -1;
      }
    }
  }
  uint64_t count = plan.total - plan.D - static_cast<uint64_t>(plan.old_count - plan.new_count) * plan.spc;
  announce(r, 1, plan.data_in_use);
  r.move_sectors = count;
  if (move_sectors(v, plan.D, plan.D2, count, &r, true) < 0) {
    fat_set_error(FAT_ERR_IO, "Failed to move data (%d)!", errno);
    return -1;
  }
  if (!plan.fat32)
    fit_fat16_array(v, plan.new_count + 2, plan.new_fat);
  return 0;
}

// The boot sector's and FSInfo's fields for the new geometry.
void record_geometry(fat_volume *v, const resize_plan &plan, uint64_t size, uint32_t bad_beyond) {
  v->bpb.fat_size = plan.new_fat;
  if (v->bpb.free_count != FAT_NOT_COUNTED)
    v->bpb.free_count = static_cast<uint32_t>(static_cast<int64_t>(v->bpb.free_count) + plan.new_count -
                                              plan.old_count + bad_beyond);
  v->cluster_count = plan.new_count;
  v->first_data_sector = static_cast<uint32_t>(plan.D2);
  store_total(v, plan.p.total_sectors);
  if (v->bpb.next_free != FAT_NOT_COUNTED && v->bpb.next_free >= plan.new_count + 2)
    v->bpb.next_free = 2;
  v->boot_dirty = true;
  v->fsinfo_dirty = plan.fat32;
  v->size = size;
}

} // namespace

fat_volume *fat_fs_resize(fat_volume *v, uint64_t size, fat_progress_fn progress, void *context) {
  if (!v) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return nullptr;
  }
  require_resizable(v);
  resize_state r;
  r.volume = v;
  r.progress = progress;
  r.context = context;
  if (!v->writable) {
    fat_set_error(FAT_ERR_INVALID, "volume not open for writing");
    return fail(r);
  }
  resize_plan plan;
  if (plan_geometry(v, size, plan) < 0)
    return fail(r);
  if (plan.new_count == plan.old_count) {
    v->size = size;
    if (v->bpb.total_sectors != plan.p.total_sectors) {
      store_total(v, plan.p.total_sectors);
      v->fsinfo_dirty = plan.fat32;
    }
    return v;
  }
  if (map_used_clusters(r, plan) < 0)
    return fail(r);
  // Growing is told by the cluster count, not by the size the volume was
  // opened with: a caller may open it over its grown container.
  uint32_t bad_beyond = 0;
  if (plan.new_count > plan.old_count) {
    if (grow(r, plan) < 0)
      return fail(r);
  } else {
    if (relocate_beyond_end(r, plan) < 0)
      return fail(r);
    bad_beyond = count_bad_beyond_end(v, plan);
    if (shrink_areas(r, plan) < 0)
      return fail(r);
  }
  used_bitmap_release(&r.map);
  record_geometry(v, plan, size, bad_beyond);
  return v;
}
