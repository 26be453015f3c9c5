// The allocation bitmap: marking extents used and free, testing them, the
// search for free space through the lazily loaded tree of free blocks, the
// scan for the last used block, and the sparse paged bitmap of the check.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libfsutils/tree-bitmap.h"
#include "libhfs/hfs_internal.h"
#include "libhfs/hfs_write.h"

namespace {

enum class BitMode { set, clear, test };

constexpr uint32_t kPiece = 512;        // bytes of bitmap changed at a time
constexpr uint32_t kScanBytes = 4096;   // bytes of bitmap loaded at a time
constexpr uint32_t kScanBlocks = kScanBytes * 8;

struct SavedPiece {
  uint64_t at;
  std::vector<uint8_t> bytes;
};

// Sets, clears or tests the bits of an extent.  Every piece written is kept
// as it was, so that a failure half-way puts the bitmap back as it found it:
// the bitmap and the free count never disagree.  `changed` answers how many
// bits changed value.
int bitmap_change(HFSVolume *v, uint32_t start, uint32_t count, BitMode mode, uint64_t *changed) {
  *changed = 0;
  if (count == 0)
    return 0;
  HFSFile *alloc = v->special[HFS_SPECIAL_ALLOCATION];
  uint64_t last_byte = (uint64_t(start) + count - 1) / 8;
  if (!alloc || last_byte >= alloc->data_fork.logicalSize)
    return -1;
  std::vector<SavedPiece> saved;
  auto restore = [&] {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      hfs_write(alloc, HFSDataFork, int64_t(it->at), it->bytes.data(), it->bytes.size());
  };
  uint8_t buf[kPiece];
  uint64_t bit = start;
  uint64_t end = uint64_t(start) + count;
  uint64_t flips = 0;
  while (bit < end) {
    uint64_t byte = bit / 8;
    uint64_t piece_start = byte;
    uint64_t piece_len = kPiece;
    if (piece_len > last_byte + 1 - piece_start)
      piece_len = last_byte + 1 - piece_start;
    int64_t n = hfs_read(alloc, HFSDataFork, int64_t(piece_start), buf, piece_len);
    if (n != int64_t(piece_len)) {
      restore();
      return -1;
    }
    uint64_t piece_end_bit = (piece_start + piece_len) * 8;
    if (piece_end_bit > end)
      piece_end_bit = end;
    std::vector<uint8_t> before;
    if (mode != BitMode::test)
      before.assign(buf, buf + piece_len);
    for (uint64_t b = bit; b < piece_end_bit;) {
      uint64_t i = b / 8 - piece_start;
      unsigned lo = unsigned(b % 8);
      unsigned hi = (piece_end_bit - (b - lo)) >= 8 ? 8 : unsigned(piece_end_bit - (b - lo));
      uint8_t mask = uint8_t((0xFFu >> lo) & (0xFFu << (8 - hi)));
      uint8_t cur = buf[i] & mask;
      if (mode == BitMode::test) {
        if (cur)
          return -1;
      } else if (mode == BitMode::set) {
        if (cur) {
          uint32_t near = b == start ? start : uint32_t(b & ~uint64_t(7));
          restore();
          HFS_REPORT(HFS_ERR_OVERLAPPED_ALLOCATION, 0, "Overlapped allocation detected near block %u", near);
          return -1;
        }
        buf[i] |= mask;
        flips += unsigned(__builtin_popcount(mask));
      } else {
        flips += unsigned(__builtin_popcount(cur));
        buf[i] &= uint8_t(~mask);
      }
      b = b - lo + 8;
    }
    if (mode != BitMode::test) {
      if (hfs_write(alloc, HFSDataFork, int64_t(piece_start), buf, piece_len) != int64_t(piece_len)) {
        // The piece itself may be half written: put it back too.
        saved.push_back({piece_start, std::move(before)});
        restore();
        return -1;
      }
      saved.push_back({piece_start, std::move(before)});
    }
    bit = piece_end_bit;
  }
  *changed = flips;
  return 0;
}

bool extent_in_volume(const HFSVolume *v, const HFSPlusExtentDescriptor *e) {
  return e->startBlock < v->info.num_blks && e->blockCount <= v->info.num_blks - e->startBlock;
}

uint32_t zone_end(const HFSVolume *v) {
  return v->metadata_zone[1] ? v->metadata_zone[0] + v->metadata_zone[1] : 0;
}

uint32_t alloc_limit(const HFSVolume *v) {
  return v->alloc_limit && v->alloc_limit < v->info.num_blks ? v->alloc_limit : v->info.num_blks;
}

tb_range make_range(uint64_t start, uint64_t end) {
  if (end <= start)
    return tb_make_range(uint32_t(start), 0);
  return tb_make_range(uint32_t(start), uint32_t(end - start));
}

} // namespace

int hfs_allocate_extent(HFSVolume *v, const HFSPlusExtentDescriptor *e) {
  if (e->blockCount == 0)
    return 0;
  if (!extent_in_volume(v, e))
    return HFS_REPORT(HFS_ERR_OVERLAPPED_ALLOCATION, 0, "Overlapped allocation detected near block %u", v->info.num_blks);
  hfs_fs_lock_real(v);
  uint64_t changed = 0;
  int rc = bitmap_change(v, e->startBlock, e->blockCount, BitMode::set, &changed);
  if (rc == 0) {
    v->info.free_blks = changed > v->info.free_blks ? 0 : uint32_t(v->info.free_blks - changed);
    if (v->free_tree)
      tb_clear_bits(v->free_tree, tb_make_range(e->startBlock, e->blockCount));
    if (v->on_allocate)
      v->on_allocate(v, e->startBlock, e->blockCount, v->alloc_context);
  } else {
    tb_destroy(v->free_tree);
    v->free_tree = nullptr;
  }
  hfs_fs_unlock_real(v);
  return rc;
}

int hfs_free_extent(HFSVolume *v, const HFSPlusExtentDescriptor *e) {
  if (e->blockCount == 0)
    return 0;
  if (!extent_in_volume(v, e)) {
    errno = EINVAL;
    return HFS_REPORT(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
  }
  hfs_fs_lock_real(v);
  uint64_t changed = 0;
  int rc = bitmap_change(v, e->startBlock, e->blockCount, BitMode::clear, &changed);
  if (rc == 0) {
    // Only blocks that were in use add to the free count.
    uint64_t nf = uint64_t(v->info.free_blks) + changed;
    v->info.free_blks = nf > v->info.num_blks ? v->info.num_blks : uint32_t(nf);
    if (v->free_tree)
      tb_set_bits(v->free_tree, tb_make_range(e->startBlock, e->blockCount));
    if (v->on_free)
      v->on_free(v, e->startBlock, e->blockCount, v->alloc_context);
  } else {
    tb_destroy(v->free_tree);
    v->free_tree = nullptr;
  }
  hfs_fs_unlock_real(v);
  return rc;
}

int hfs_test_extent_free(HFSVolume *v, const HFSPlusExtentDescriptor *e) {
  if (e->blockCount && !extent_in_volume(v, e))
    return -1;
  hfs_fs_lock_real(v);
  uint64_t changed = 0;
  int rc = bitmap_change(v, e->startBlock, e->blockCount, BitMode::test, &changed);
  hfs_fs_unlock_real(v);
  return rc;
}

void hfs_fs_set_alloc_limit(HFSVolume *v, uint32_t block) { v->alloc_limit = block; }

int hfs_scan_bitmap(HFSVolume *v, uint64_t *cursor, uint64_t range, HFSPlusExtentDescriptor *extent) {
  uint64_t rstart = tb_range_start(range), rcount = tb_range_length(range);
  if (rcount < extent->blockCount)
    return 2;
  HFSFile *alloc = v->special[HFS_SPECIAL_ALLOCATION];
  uint64_t pos = uint64_t(tb_range_start(*cursor)) + tb_range_length(*cursor);
  uint64_t end = rstart + rcount;
  int result = 2;
  uint8_t buf[kScanBytes];
  while (pos < end) {
    HFS_ASSERT(!(pos & 7));
    int64_t n = hfs_read(alloc, HFSDataFork, int64_t(pos / 8), buf, kScanBytes);
    if (n < 0)
      return -1;
    if (n == 0) {
      HFS_REPORT_INCONSISTENT(0);
      return -1;
    }
    uint64_t bits = uint64_t(n) * 8;
    if (pos + bits > TB_BIT_LIMIT)
      bits = TB_BIT_LIMIT - pos;
    // Bits past the last block are not free, whatever the bitmap says.
    uint64_t load = bits;
    if (pos + load > v->info.num_blks)
      load = pos < v->info.num_blks ? v->info.num_blks - pos : 0;
    if (load)
      tb_set_bits_from_bitmap(v->free_tree, buf, uint32_t(pos), uint32_t(load), true);
    uint64_t loaded = uint64_t(tb_range_length(*cursor)) + bits;
    *cursor = tb_make_range(tb_range_start(*cursor), uint32_t(loaded > UINT32_MAX ? UINT32_MAX : loaded));
    uint64_t next = pos + bits;
    uint64_t wlo = pos + 1 >= extent->blockCount ? pos + 1 - extent->blockCount : 0;
    if (wlo < rstart)
      wlo = rstart;
    uint64_t whi = next + extent->blockCount - 1;
    if (whi > end)
      whi = end;
    tb_range r = tb_find_run(v->free_tree, extent->blockCount, make_range(wlo, whi), false);
    if (tb_range_length(r) >= extent->blockCount) {
      extent->startBlock = tb_range_start(r);
      return 0;
    }
    result = 1;
    pos = next;
  }
  return result;
}

int hfs_find_free_extent(HFSVolume *v, HFSPlusExtentDescriptor *e, bool allow_partial) {
  if (e->blockCount == 0) {
    errno = EINVAL;
    return HFS_REPORT(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
  }
  hfs_fs_lock_real(v);
  uint64_t zend = zone_end(v);
  uint64_t limit = alloc_limit(v);
  if (!v->free_tree) {
    v->free_tree = tb_create();
    if (!v->free_tree) {
      hfs_fs_unlock_real(v);
      return HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    }
    uint64_t roving = v->info.next_alloc > zend ? v->info.next_alloc : zend;
    v->free_cursors[0] = tb_make_range(uint32_t(roving / kScanBlocks * kScanBlocks), 0);
    v->free_cursors[1] = tb_make_range(uint32_t(zend / kScanBlocks * kScanBlocks), 0);
    v->free_cursors[2] = tb_make_range(0, 0);
  }
  auto done = [&](int rc) {
    hfs_fs_unlock_real(v);
    return rc;
  };
  uint32_t want = e->blockCount;
  bool searched_after = false;
  if (zend < limit) {
    searched_after = true;
    tb_range r1 = make_range(zend, limit);
    tb_range r = tb_find_run(v->free_tree, want, r1, false);
    if (tb_range_length(r) >= want) {
      e->startBlock = tb_range_start(r);
      return done(0);
    }
    int rc = hfs_scan_bitmap(v, &v->free_cursors[0], r1, e);
    if (rc <= 0)
      return done(rc);
    uint64_t cstart = tb_range_start(v->free_cursors[0]);
    uint64_t e2 = cstart + want - 1 <= limit ? cstart + want - 1 : limit;
    rc = hfs_scan_bitmap(v, &v->free_cursors[1], make_range(zend, e2), e);
    if (rc <= 0)
      return done(rc);
    // Whatever the scans loaded this time: runs loaded by earlier searches
    // count too, or a second partial search would fail on a volume it had
    // already loaded whole.
    if (allow_partial) {
      r = tb_find_run(v->free_tree, 0xFFFFFFFF, r1, true);
      if (tb_range_length(r)) {
        e->startBlock = tb_range_start(r);
        if (tb_range_length(r) < e->blockCount)
          e->blockCount = tb_range_length(r);
        return done(0);
      }
    }
  }
  uint64_t L = limit;
  if (searched_after && zend + want - 1 <= limit)
    L = zend + want - 1;
  tb_range r0 = make_range(0, L);
  tb_range r = tb_find_run(v->free_tree, want, r0, false);
  if (tb_range_length(r) >= want) {
    e->startBlock = tb_range_start(r);
    return done(0);
  }
  int rc = hfs_scan_bitmap(v, &v->free_cursors[2], r0, e);
  if (rc <= 0)
    return done(rc);
  if (allow_partial) {
    r = tb_find_run(v->free_tree, 0xFFFFFFFF, r0, true);
    if (tb_range_length(r)) {
      e->startBlock = tb_range_start(r);
      if (tb_range_length(r) < e->blockCount)
        e->blockCount = tb_range_length(r);
      return done(0);
    }
  }
  HFS_REPORT(HFS_ERR_NO_CONTIGUOUS_SPACE, 0, "Insufficient contiguous free space on volume (need %u blocks)", want);
  return done(-1);
}

int hfs_allocate_contiguous(HFSVolume *v, HFSPlusExtentDescriptor *e) {
  hfs_fs_lock_real(v);
  int rc = hfs_find_free_extent(v, e, false);
  if (rc == 0)
    rc = hfs_allocate_extent(v, e);
  hfs_fs_unlock_real(v);
  return rc;
}

int hfs_find_last_used_block(HFSVolume *v, uint32_t *out, uint32_t limit, hfs_continue_fn keep_going,
                             void *context) {
  hfs_fs_lock_real(v);
  auto done = [&](int rc) {
    hfs_fs_unlock_real(v);
    return rc;
  };
  HFSFile *alloc = v->special[HFS_SPECIAL_ALLOCATION];
  uint64_t num = v->info.num_blks;
  uint64_t used = num - (v->info.free_blks > num ? num : v->info.free_blks);
  int64_t lower = used ? int64_t(used) - 1 : 0;
  uint64_t top = num;
  if (limit && limit < num) {
    lower -= int64_t(num - limit);
    if (lower < 0)
      lower = 0;
    top = limit;
  }
  constexpr uint64_t kChunk = 65536;
  std::vector<uint8_t> buf(kChunk);
  uint64_t end = (top + 7) / 8;
  uint64_t stop = uint64_t(lower) / 8 / kChunk * kChunk;
  uint64_t cur = end;
  while (cur > stop || (cur == end && end == 0)) {
    if (end == 0)
      break;
    uint64_t pstart = cur > kChunk ? cur - kChunk : 0;
    uint64_t plen = cur - pstart;
    std::fill(buf.begin(), buf.end(), 0);
    if (hfs_read(alloc, HFSDataFork, int64_t(pstart), buf.data(), plen) != int64_t(plen))
      return done(-1);
    // Words from the last towards the first, bits from the highest block down.
    for (int64_t byte = int64_t(plen) - 1; byte >= 0; byte--) {
      uint8_t b = buf[size_t(byte)];
      if (!b)
        continue;
      for (int bit = 7; bit >= 0; bit--) {
        if (!(b & (0x80 >> bit)))
          continue;
        uint64_t block = (pstart + uint64_t(byte)) * 8 + uint64_t(bit);
        if (block >= top)
          continue;
        if (int64_t(block) < lower) {
          HFS_REPORT_INCONSISTENT(0);
          return done(-1);
        }
        *out = uint32_t(block);
        return done(0);
      }
    }
    if (keep_going && !keep_going(end - pstart, end - stop, context))
      return done(-1);
    cur = pstart;
  }
  *out = uint32_t(lower);
  return done(0);
}

// ---- Sparse paged bitmap -------------------------------------------------------

struct pbitmap_page {
  uint64_t first;
  uint8_t bits[4088];
};
static_assert(sizeof(pbitmap_page) == 4096);

namespace {

size_t page_index(const pbitmap *b, uint64_t bit, bool *found) {
  size_t lo = 0, hi = b->count;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (b->pages[mid]->first + PBITMAP_NBPP <= bit)
      lo = mid + 1;
    else
      hi = mid;
  }
  *found = lo < b->count && b->pages[lo]->first <= bit;
  return lo;
}

pbitmap_page *insert_page(pbitmap *b, size_t at, uint64_t first) {
  if (b->count == b->capacity) {
    size_t cap = b->capacity + 16;
    auto **grown = static_cast<pbitmap_page **>(realloc(b->pages, cap * sizeof(pbitmap_page *)));
    if (!grown)
      return nullptr;
    b->pages = grown;
    b->capacity = cap;
  }
  auto *p = static_cast<pbitmap_page *>(calloc(1, sizeof(pbitmap_page)));
  if (!p)
    return nullptr;
  p->first = first;
  memmove(b->pages + at + 1, b->pages + at, (b->count - at) * sizeof(pbitmap_page *));
  b->pages[at] = p;
  b->count++;
  return p;
}

bool get_bit(const pbitmap_page *p, uint64_t bit) {
  uint64_t i = bit - p->first;
  return p->bits[i / 8] & (0x80 >> (i % 8));
}

void put_bit(pbitmap_page *p, uint64_t bit, bool on) {
  uint64_t i = bit - p->first;
  if (on)
    p->bits[i / 8] |= uint8_t(0x80 >> (i % 8));
  else
    p->bits[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
}

} // namespace

pbitmap *pbitmap_create() { return static_cast<pbitmap *>(calloc(1, sizeof(pbitmap))); }

void pbitmap_destroy(pbitmap *b) {
  if (!b)
    return;
  for (size_t i = 0; i < b->count; i++)
    free(b->pages[i]);
  free(b->pages);
  free(b);
}

int pbitmap_toggle(pbitmap *b, uint64_t bit) {
  bool found;
  size_t i = page_index(b, bit, &found);
  if (found) {
    bool now = !get_bit(b->pages[i], bit);
    put_bit(b->pages[i], bit, now);
    return now ? 1 : 0;
  }
  pbitmap_page *p = insert_page(b, i, bit / PBITMAP_NBPP * PBITMAP_NBPP);
  if (!p)
    return -1;
  put_bit(p, bit, true);
  return 1;
}

int64_t pbitmap_find_set(const pbitmap *b, uint64_t start, uint64_t count) {
  uint64_t end = count ? start + count : UINT64_MAX;
  bool found;
  size_t i = page_index(b, start, &found);
  for (; i < b->count; i++) {
    const pbitmap_page *p = b->pages[i];
    if (p->first >= end)
      break;
    uint64_t from = start > p->first ? start : p->first;
    uint64_t to = p->first + PBITMAP_NBPP < end ? p->first + PBITMAP_NBPP : end;
    for (uint64_t bit = from; bit < to; bit++) {
      uint64_t k = bit - p->first;
      if ((k & 7) == 0 && !p->bits[k / 8] && bit + 8 <= to) {
        bit += 7;
        continue;
      }
      if (get_bit(p, bit))
        return int64_t(bit);
    }
  }
  return -1;
}

int pbitmap_set_range(pbitmap *b, uint64_t start, uint64_t count) {
  for (uint64_t bit = start; bit < start + count; bit++) {
    bool found;
    size_t i = page_index(b, bit, &found);
    pbitmap_page *p = found ? b->pages[i] : insert_page(b, i, bit / PBITMAP_NBPP * PBITMAP_NBPP);
    if (!p)
      return -1;
    put_bit(p, bit, true);
  }
  return 0;
}

void pbitmap_clear_range(pbitmap *b, uint64_t start, uint64_t count) {
  for (uint64_t bit = start; bit < start + count; bit++) {
    bool found;
    size_t i = page_index(b, bit, &found);
    if (!found) {
      if (i >= b->count)
        return;
      bit = b->pages[i]->first - 1;
      continue;
    }
    pbitmap_page *p = b->pages[i];
    put_bit(p, bit, false);
    bool empty = true;
    for (uint8_t byte : p->bits)
      if (byte) {
        empty = false;
        break;
      }
    if (empty) {
      uint64_t last = p->first + PBITMAP_NBPP - 1;
      free(p);
      memmove(b->pages + i, b->pages + i + 1, (b->count - i - 1) * sizeof(pbitmap_page *));
      b->count--;
      bit = last;
    }
  }
}

int64_t pbitmap_find_clear(const pbitmap *b, uint64_t start) {
  for (uint64_t bit = start;; bit++) {
    bool found;
    size_t i = page_index(b, bit, &found);
    if (!found || !get_bit(b->pages[i], bit))
      return int64_t(bit);
  }
}
