// Moving a whole volume to another offset of its provider.  The allocation
// bitmaps are copied into a used-region map while the volume is open; the
// volume is then closed (the move works on raw sectors) and the block mover
// asks the map, run by run, which sectors to copy.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libfsutils/bitmap.h"
#include "libfsutils/block_move.h"
#include "libhfs/hfs_internal.h"
#include "libhfs/hfs_move.h"

namespace {

// Master directory block fields of a wrapper.

// The sector range of the volume is cut into segments.  A segment without a
// bitmap is used throughout; a segment with one is used where its bits are
// set (bit i covers the sectors from base + i x spb), and from bit `limit`
// on (the tail after the last block) up to its end.
struct Segment {
  uint64_t start, end;
  uint32_t state;
  const uint8_t *bitmap;
  uint64_t base;
  uint64_t spb;
  uint64_t limit;
};

} // namespace

struct hfs_used_region_map {
  uint32_t state;
  uint64_t free_sectors;
  uint64_t position;
  uint32_t sector_size;
  uint64_t total_sectors;
  uint32_t outer_block_count;
  uint32_t outer_sectors_per_block;
  uint64_t first_allocation_sector;
  uint8_t *outer_bitmap;
  size_t outer_bitmap_bytes;
  uint32_t embedded_start, embedded_count;
  uint32_t embedded_block_count;
  uint32_t embedded_sectors_per_block;
  uint8_t *embedded_bitmap;
  size_t embedded_bitmap_bytes;
  // Which layout: HFS Plus, legacy HFS or a wrapper.
  bool plus;
  bool wrapper;
  Segment segments[4];
  int segment_count;
};

namespace {

uint8_t *read_bitmap(HFSVolume *v, size_t *bytes_out) {
  size_t bytes = (size_t(v->info.num_blks) + 7) / 8;
  auto *bytes_read = static_cast<uint8_t *>(calloc(1, bytes ? bytes : 1));
  if (!bytes_read) {
    HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    return nullptr;
  }
  if (bytes && hfs_read(v->special[HFS_SPECIAL_ALLOCATION], HFSDataFork, 0, bytes_read, bytes) != int64_t(bytes)) {
    HFS_REPORT_INCONSISTENT(0);
    free(bytes_read);
    return nullptr;
  }
  *bytes_out = bytes;
  return bytes_read;
}

void add_segment(hfs_used_region_map *m, uint64_t start, uint64_t end, uint32_t state, const uint8_t *bitmap,
                 uint64_t base, uint64_t spb, uint64_t limit) {
  if (start >= end)
    return;
  m->segments[m->segment_count++] = Segment{start, end, state, bitmap, base, spb, limit};
}

// Lays the segments out from the map's fields; false when they do not fit
// inside the volume's sectors.
bool lay_out(hfs_used_region_map *m) {
  const uint64_t total = m->total_sectors;
  const uint64_t spb = m->outer_sectors_per_block;
  const uint64_t s0 = m->first_allocation_sector;
  const uint64_t blocks_end = s0 + uint64_t(m->outer_block_count) * spb;
  if (blocks_end > total)
    return false;
  m->segment_count = 0;
  if (m->plus) {
    add_segment(m, 0, total, HFS_WALK_HFS_PLUS, m->outer_bitmap, 0, spb, m->outer_block_count);
    return true;
  }
  if (!m->wrapper) {
    add_segment(m, 0, s0, HFS_WALK_HFS_LEADING, nullptr, 0, 1, 0);
    add_segment(m, s0, total, HFS_WALK_HFS_BLOCKS, m->outer_bitmap, s0, spb, m->outer_block_count);
    return true;
  }
  const uint64_t e0 = s0 + uint64_t(m->embedded_start) * spb;
  const uint64_t e1 = e0 + uint64_t(m->embedded_count) * spb;
  const uint64_t espb = m->embedded_sectors_per_block;
  if (uint64_t(m->embedded_start) + m->embedded_count > m->outer_block_count ||
      e0 + uint64_t(m->embedded_block_count) * espb > e1)
    return false;
  add_segment(m, 0, s0, HFS_WALK_WRAPPER_LEADING, nullptr, 0, 1, 0);
  add_segment(m, s0, e0, HFS_WALK_WRAPPER_BEFORE, m->outer_bitmap, s0, spb, m->embedded_start);
  add_segment(m, e0, e1, HFS_WALK_EMBEDDED, m->embedded_bitmap, e0, espb, m->embedded_block_count);
  add_segment(m, e1, total, HFS_WALK_WRAPPER_AFTER, m->outer_bitmap, s0, spb, m->outer_block_count);
  return true;
}

uint32_t start_state(const hfs_used_region_map *m) {
  return m->plus ? HFS_WALK_HFS_PLUS : m->wrapper ? HFS_WALK_WRAPPER_LEADING : HFS_WALK_HFS_LEADING;
}
uint32_t end_state(const hfs_used_region_map *m) {
  return m->plus ? HFS_WALK_HFS_PLUS : m->wrapper ? HFS_WALK_WRAPPER_AFTER : HFS_WALK_HFS_BLOCKS;
}

// The segment holding sector s (s below the total).
const Segment *segment_at(const hfs_used_region_map *m, uint64_t s) {
  for (int i = 0; i < m->segment_count; i++)
    if (s >= m->segments[i].start && s < m->segments[i].end)
      return &m->segments[i];
  return nullptr;
}

void settle_state_forwards(hfs_used_region_map *m) {
  const Segment *g = m->position < m->total_sectors ? segment_at(m, m->position) : nullptr;
  m->state = g ? g->state : end_state(m);
}

void settle_state_backwards(hfs_used_region_map *m) {
  const Segment *g = m->position > 0 ? segment_at(m, m->position - 1) : nullptr;
  m->state = g ? g->state : start_state(m);
}

// The first sector of the tail of a bitmap segment (from there on to the
// segment's end every sector is used).
uint64_t tail_of(const Segment &g) {
  uint64_t tail = g.base + g.limit * g.spb;
  return tail < g.end ? tail : g.end;
}

// The first bit of a bitmap segment (its start is always on a block).
uint64_t first_bit_of(const Segment &g) { return (g.start - g.base) / g.spb; }

block_extent next_forwards(hfs_used_region_map *m) {
  for (;;) {
    const uint64_t p = m->position;
    if (p >= m->total_sectors) {
      m->position = m->total_sectors;
      m->state = end_state(m);
      return {0, 0};
    }
    const Segment *g = segment_at(m, p);
    if (!g) { // cannot happen: the segments cover the volume
      m->position = m->total_sectors;
      return {0, 0};
    }
    uint64_t tail = g->bitmap ? tail_of(*g) : g->start;
    if (p >= tail) {
      m->position = g->end;
      settle_state_forwards(m);
      return {p, g->end - p};
    }
    // p lies on a block of the bitmap area.
    uint64_t bit = (p - g->base) / g->spb;
    uint64_t clear = 0;
    uint64_t run_end;
    if (bitmap_find_clear_bit(g->bitmap, bit, g->limit, &clear) == 0) {
      run_end = g->base + clear * g->spb;
      uint64_t next = clear + bitmap_clear_run_length(g->bitmap, clear, g->limit, 0);
      m->position = next >= g->limit ? tail : g->base + next * g->spb;
    } else {
      run_end = g->end;
      m->position = g->end;
    }
    settle_state_forwards(m);
    if (run_end > p)
      return {p, run_end - p};
  }
}

block_extent next_backwards(hfs_used_region_map *m) {
  for (;;) {
    const uint64_t p = m->position;
    if (p == 0) {
      m->state = start_state(m);
      return {0, 0};
    }
    const Segment *g = segment_at(m, p - 1);
    if (!g) {
      m->position = 0;
      return {0, 0};
    }
    if (!g->bitmap) {
      m->position = g->start;
      settle_state_backwards(m);
      return {g->start, p - g->start};
    }
    const uint64_t tail = tail_of(*g);
    const uint64_t low = first_bit_of(*g);
    // The bit just above the part to search (p is on a block, or in the tail).
    const uint64_t top = p > tail ? (tail - g->base) / g->spb : (p - g->base) / g->spb;
    uint64_t past = 0;
    uint64_t run_start;
    if (top > low && bitmap_find_clear_bit_backwards(g->bitmap, top, g->limit, &past) == 0 && past > low) {
      run_start = g->base + past * g->spb;
      uint64_t free_run = bitmap_clear_run_length_backwards(g->bitmap, past, g->limit, past - low);
      m->position = g->base + (past - free_run) * g->spb;
    } else {
      run_start = g->start;
      m->position = g->start;
    }
    settle_state_backwards(m);
    if (p > run_start)
      return {run_start, p - run_start};
  }
}

void rewind_start(hfs_used_region_map *m) {
  m->position = 0;
  m->state = start_state(m);
}

void rewind_end(hfs_used_region_map *m) {
  m->position = m->total_sectors;
  m->state = end_state(m);
}

} // namespace

hfs_used_region_map *hfs_used_region_map_create(HFSVolume *v) {
  if (!v || !v->special[HFS_SPECIAL_ALLOCATION])
    return nullptr;
  auto *m = static_cast<hfs_used_region_map *>(calloc(1, sizeof(hfs_used_region_map)));
  if (!m) {
    HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    return nullptr;
  }
  m->plus = hfs_fs_is_hfs_plus(v);
  m->wrapper = hfs_fs_is_wrapper(v);
  m->sector_size = v->sector_size;
  m->total_sectors = v->length / v->sector_size;
  m->outer_block_count = v->info.num_blks;
  m->outer_sectors_per_block = v->info.blk_size / v->sector_size;
  m->first_allocation_sector = m->plus ? 0 : v->info.first_alloc_sector;
  bool ok = m->outer_sectors_per_block != 0 && v->info.blk_size % v->sector_size == 0;
  if (ok)
    ok = (m->outer_bitmap = read_bitmap(v, &m->outer_bitmap_bytes)) != nullptr;
  if (ok && m->wrapper) {
    m->embedded_start = load_be16(v->header + hfs_mdb::kEmbedStartBlock);
    m->embedded_count = load_be16(v->header + hfs_mdb::kEmbedBlockCount);
    HFSVolume *e = hfs_fs_open_embedded(v, "r");
    ok = e != nullptr;
    if (ok) {
      ok = e->info.blk_size % v->sector_size == 0 && e->info.blk_size >= v->sector_size;
      if (ok) {
        m->embedded_block_count = e->info.num_blks;
        m->embedded_sectors_per_block = e->info.blk_size / v->sector_size;
        ok = (m->embedded_bitmap = read_bitmap(e, &m->embedded_bitmap_bytes)) != nullptr;
      }
      hfs_fs_close(e);
    }
  }
  if (ok && !lay_out(m)) {
    HFS_REPORT_INCONSISTENT(0);
    ok = false;
  }
  if (!ok) {
    hfs_used_region_map_free(m);
    return nullptr;
  }
  // The free count is what the walk leaves out, so that progress measured
  // against the used sectors ends exactly at their total even where the
  // header's counts disagree with the bitmaps.
  uint64_t used = 0;
  rewind_start(m);
  for (block_extent e = next_forwards(m); e.count; e = next_forwards(m))
    used += e.count;
  m->free_sectors = m->total_sectors - used;
  rewind_start(m);
  return m;
}

void hfs_used_region_map_free(hfs_used_region_map *m) {
  if (!m)
    return;
  free(m->outer_bitmap);
  free(m->embedded_bitmap);
  free(m);
}

uint64_t hfs_used_region_map_free_sectors(const hfs_used_region_map *m) { return m ? m->free_sectors : 0; }
uint64_t hfs_used_region_map_total_sectors(const hfs_used_region_map *m) { return m ? m->total_sectors : 0; }
uint32_t hfs_used_region_map_state(const hfs_used_region_map *m) { return m ? m->state : 0; }

block_extent hfs_fs_move_region_callback(uint32_t operation, void *user_data) {
  auto *m = static_cast<hfs_used_region_map *>(user_data);
  switch (operation) {
  case EXTENT_NEXT_FORWARD:
    return next_forwards(m);
  case EXTENT_NEXT_BACKWARD:
    return next_backwards(m);
  case EXTENT_REWIND_START:
    rewind_start(m);
    return {0, 0};
  case EXTENT_REWIND_END:
    rewind_end(m);
    return {0, 0};
  default:
    return {0, 0};
  }
}

int hfs_fs_move_progress(uint64_t, uint64_t done, void *context) {
  auto *c = static_cast<hfs_move_progress_context *>(context);
  if (!c || !c->callback)
    return 0;
  // Measured against the used sectors of the whole move, not against the
  // mover's total: its closing report gives the sectors done as the total.
  uint64_t used = c->total_sectors - c->free_sectors;
  return c->callback(used, done < used ? done : used, c->context);
}

int hfs_fs_move(HFSVolume *v, uint64_t destination, uint32_t flags, block_move_progress_fn progress, void *context) {
  if (!v) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t sector_size = v->sector_size;
  const uint64_t source = v->offset;
  const uint64_t count = v->length / sector_size;
  // The volume may hold the only reference to the cache it made over the
  // caller's provider: keep it alive across the close for the move.
  cache *provider = cache_retain(v->provider);
  hfs_used_region_map *map = hfs_used_region_map_create(v);
  hfs_fs_close(v);
  int result;
  if (map) {
    hfs_move_progress_context pc{progress, context, map->free_sectors, map->total_sectors};
    // The used regions move one by one, in pieces (block_move_pieces); one
    // sync makes them all durable (also after a failed move put back what
    // it had moved).
    block_move_pieces pieces = block_move_pieces_make(hfs_fs_move_region_callback, map, count, sector_size);
    result = cache_move_sectors(provider, sector_size, source, destination, count, flags | BM_CALLER_SYNCS,
                                block_move_pieces_walk, &pieces, hfs_fs_move_progress, &pc);
    int saved = errno;
    if (cache_sync(provider) < 0 && result == 0) {
      saved = errno;
      result = -1;
    }
    hfs_used_region_map_free(map);
    errno = saved;
  } else {
    result = cache_move_sectors(provider, sector_size, source, destination, count, flags, nullptr, nullptr, progress,
                                context);
  }
  int saved = errno;
  cache_release(provider);
  errno = saved;
  return result;
}
