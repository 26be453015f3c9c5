// The cluster bitmap: marking runs used or free through an overlay that
// every read of $Bitmap sees while a change is pending, first-fit and
// longest-run searches, and the allocator that keeps the MFT zone free.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "libntfs/ntfs_internal.h"
#include "platform/foundation/log.h"

using namespace ntfs_detail;

namespace {
const char kFile[] = "libntfs/bitmap";
constexpr uint64_t kWritePiece = 16384;
constexpr uint64_t kScanBytes = 4096;

struct bitmap_change {
  ntfs_run run;
  bool used;                 // marking used (else freeing)
  ntfs_read_fn prev_fn;
  void *prev_context;
  bitmap_change *next;       // the next pending change, written after this one
};

uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }
} // namespace

// Sets (or clears) bits [lo, hi) of `b`, bit 0 being the low bit of b[0]:
// the partial bytes at the ends bit by bit, the whole bytes between at once.
static void change_bits(uint8_t *b, uint64_t lo, uint64_t hi, bool set) {
  if (lo >= hi)
    return;
  const uint64_t first_byte = lo / 8, last_byte = (hi - 1) / 8;
  auto apply = [&](uint64_t byte, uint8_t mask) {
    if (set)
      b[byte] |= mask;
    else
      b[byte] &= static_cast<uint8_t>(~mask);
  };
  const uint8_t head = static_cast<uint8_t>(0xFFu << (lo % 8));
  const uint8_t tail = static_cast<uint8_t>(0xFFu >> (7 - (hi - 1) % 8));
  if (first_byte == last_byte) {
    apply(first_byte, static_cast<uint8_t>(head & tail));
    return;
  }
  apply(first_byte, head);
  if (last_byte > first_byte + 1)
    std::memset(b + first_byte + 1, set ? 0xFF : 0x00, last_byte - first_byte - 1);
  apply(last_byte, tail);
}

int64_t ntfs_bitmap_overlay_read(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length,
                                 void *context) {
  auto *change = static_cast<bitmap_change *>(context);
  int64_t got = change->prev_fn(stream, offset, buffer, length, change->prev_context);
  if (got <= 0)
    return got;
  const uint64_t first = static_cast<uint64_t>(change->run.offset);
  const uint64_t end = first + change->run.count;
  const uint64_t lo = offset * 8, hi = (offset + static_cast<uint64_t>(got)) * 8;
  const uint64_t from = first > lo ? first : lo, to = end < hi ? end : hi;
  if (from < to)
    change_bits(static_cast<uint8_t *>(buffer), from - lo, to - lo, change->used);
  return got;
}

// Writes the bytes of $Bitmap that hold the change's run, read through the
// stream (so that every pending change shows in them).
static int write_change(ntfs_volume *vol, const bitmap_change *change) {
  ntfs_stream *s = vol->bitmap;
  const uint64_t first = static_cast<uint64_t>(change->run.offset);
  uint64_t from = first / 8;
  const uint64_t to = (first + change->run.count + 7) / 8;
  std::vector<uint8_t> piece(min64(kWritePiece, to - from));
  while (from < to) {
    uint64_t n = min64(kWritePiece, to - from);
    if (ntfs_read_stream(s, from, piece.data(), n) != static_cast<int64_t>(n))
      return -1;
    if (ntfs_write_stream(s, from, piece.data(), n) != static_cast<int64_t>(n))
      return -1;
    from += n;
  }
  return 0;
}

static int ntfs_change_run(ntfs_volume *vol, const ntfs_run *run, bool used) {
  guard g(vol->lock);
  ntfs_stream *s = vol->bitmap;
  if (!s || run->offset < 0 || run->offset == NTFS_SPARSE ||
      static_cast<uint64_t>(run->offset) > vol->num_clusters ||
      run->count > vol->num_clusters - static_cast<uint64_t>(run->offset))
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  if (run->count == 0)
    return 0;
  auto *change = new (std::nothrow) bitmap_change{*run, used, nullptr, nullptr, nullptr};
  if (!change)
    return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  change->prev_fn = ntfs_set_read_function(s, ntfs_bitmap_overlay_read, change, &change->prev_context);
  if (vol->used_clusters) {
    if (used)
      vol->used_clusters += run->count;
    else
      vol->used_clusters = vol->used_clusters > run->count ? vol->used_clusters - run->count : 0;
  }
  if (change->prev_fn == ntfs_bitmap_overlay_read) {
    // An outer mark is writing $Bitmap: queue this change behind the last
    // one of its chain; the outer call writes it.
    auto *outer = static_cast<bitmap_change *>(change->prev_context);
    while (outer->prev_fn == ntfs_bitmap_overlay_read)
      outer = static_cast<bitmap_change *>(outer->prev_context);
    while (outer->next)
      outer = outer->next;
    outer->next = change;
    return 0;
  }
  const ntfs_read_fn original = change->prev_fn;
  void *const original_context = change->prev_context;
  int result = 0;
  for (bitmap_change *c = change; c; c = c->next) {
    if (c != change) {
      // Written changes drop out of the overlay chain.
      c->prev_fn = original;
      c->prev_context = original_context;
    }
    if (write_change(vol, c) != 0)
      result = -1;
  }
  // The reads of the last change went through every later overlay: put
  // back what the stream had before the first change.
  ntfs_set_read_function(s, original, original_context, nullptr);
  for (bitmap_change *c = change; c;) {
    bitmap_change *next = c->next;
    delete c;
    c = next;
  }
  return result;
}

int ntfs_mark_run_used(ntfs_volume *vol, const ntfs_run *run) { return ntfs_change_run(vol, run, true); }
int ntfs_free_run(ntfs_volume *vol, const ntfs_run *run) { return ntfs_change_run(vol, run, false); }

int ntfs_find_free_run(ntfs_volume *vol, ntfs_run *run, uint64_t range_first, uint64_t range_length) {
  guard g(vol->lock);
  const uint64_t wanted = run->count;
  if (range_first >= vol->num_clusters) {
    run->offset = 0;
    run->count = 0;
    return 1;
  }
  const uint64_t range_end = range_first + min64(range_length, vol->num_clusters - range_first);
  uint64_t best_start = 0, best_length = 0;
  uint64_t cur_start = range_first, cur_length = 0;
  uint8_t buffer[kScanBytes];
  auto take_best = [&]() {
    if (cur_length > best_length) {
      best_start = cur_start;
      best_length = cur_length;
    }
  };
  uint64_t c = range_first;
  uint64_t block = range_first / (kScanBytes * 8) * kScanBytes;   // byte offset in $Bitmap
  while (c < range_end) {
    int64_t got = ntfs_read_stream(vol->bitmap, block, buffer, kScanBytes);
    if (got < 0) {
      log_printf("ntfs: problem reading bitmap");
      return -1;
    }
    const uint64_t covered_end = (block + static_cast<uint64_t>(got)) * 8;
    if (covered_end <= c || (static_cast<uint64_t>(got) < kScanBytes && covered_end < range_end)) {
      log_printf("ntfs: bitmap file too short!");
      return -1;
    }
    const uint64_t stop = min64(range_end, covered_end);
    while (c < stop) {
      if (c % 64 == 0 && c + 64 <= stop) {
        // Eight bytes all free or all used at once.
        uint64_t word;
        std::memcpy(&word, &buffer[c / 8 - block], sizeof word);
        if (word == 0) {
          if (cur_length == 0)
            cur_start = c;
          cur_length += 64;
          if (wanted && cur_length >= wanted) {
            run->offset = static_cast<int64_t>(cur_start);
            return 0;
          }
          c += 64;
          continue;
        }
        if (word == ~uint64_t{0}) {
          take_best();
          cur_length = 0;
          c += 64;
          continue;
        }
      }
      const uint8_t byte = buffer[c / 8 - block];
      if (c % 8 == 0 && c + 8 <= stop && (byte == 0x00 || byte == 0xFF)) {
        if (byte == 0x00) {
          if (cur_length == 0)
            cur_start = c;
          cur_length += 8;
          if (wanted && cur_length >= wanted) {
            run->offset = static_cast<int64_t>(cur_start);
            return 0;
          }
        } else {
          take_best();
          cur_length = 0;
        }
        c += 8;
        continue;
      }
      if (byte & (1u << (c % 8))) {
        take_best();
        cur_length = 0;
      } else {
        if (cur_length == 0)
          cur_start = c;
        if (++cur_length >= wanted && wanted) {
          run->offset = static_cast<int64_t>(cur_start);
          return 0;
        }
      }
      ++c;
    }
    block += kScanBytes;
  }
  take_best();
  run->offset = static_cast<int64_t>(best_start);
  run->count = best_length;
  return 1;
}

void ntfs_recompute_mft_zone(ntfs_volume *vol) {
  if (vol->mft_zone_start >= vol->num_clusters)
    return;
  uint64_t length = vol->num_clusters / 8;
  while (length && vol->mft_zone_start + length >= vol->num_clusters)
    length /= 2;
  vol->mft_zone_length = length;
}

int ntfs_allocate_run(ntfs_volume *vol, ntfs_run *run) {
  guard g(vol->lock);
  const uint64_t wanted = run->count;
  const uint64_t zone_end = vol->mft_zone_start + vol->mft_zone_length;
  ntfs_run above{0, wanted};
  int r = ntfs_find_free_run(vol, &above, zone_end, vol->num_clusters > zone_end ? vol->num_clusters - zone_end : 0);
  if (r <= 0) {
    if (r == 0)
      *run = above;
    return r;
  }
  ntfs_run below{0, wanted};
  r = ntfs_find_free_run(vol, &below, 0, min64(vol->num_clusters, vol->mft_zone_start));
  if (r <= 0) {
    if (r == 0)
      *run = below;
    return r;
  }
  if (above.count || below.count) {
    *run = above.count >= below.count ? above : below;
    return 1;
  }
  // Nothing outside the zone: give it up from the top, half by half.
  while (vol->mft_zone_start < vol->num_clusters && vol->mft_zone_length > 1) {
    const uint64_t l = vol->mft_zone_length;
    vol->mft_zone_length = l / 2;
    const uint64_t from = vol->mft_zone_start + l / 2;
    ntfs_run half{0, wanted};
    r = ntfs_find_free_run(vol, &half, from, vol->mft_zone_start + l - from);
    if (r <= 0 || half.count) {
      *run = half;
      if (r == 0)
        run->count = wanted;
      return r;
    }
    if (vol->mft_zone_length < 2)
      break;
  }
  run->offset = 0;
  run->count = 0;
  return 1;
}

int ntfs_allocate_and_mark(ntfs_volume *vol, ntfs_run *run) {
  guard g(vol->lock);
  int r = ntfs_allocate_run(vol, run);
  if (r < 0)
    return -1;
  if (run->count == 0)
    return NTFS_REPORT(vol, NTFS_ENOSPC, kFile);
  return ntfs_mark_run_used(vol, run);
}

int ntfs_allocate_runs(ntfs_volume *vol, ntfs_run *runs, size_t n) {
  guard g(vol->lock);
  if (n == 0)
    return 0;
  auto free_marked = [&](size_t marked) {
    for (size_t i = 0; i < marked; ++i)
      ntfs_free_run(vol, &runs[i]);
  };
  const uint64_t total = runs[0].count;
  uint64_t remaining = total;
  for (size_t i = 0; i < n; ++i) {
    runs[i].count = remaining;
    int r = ntfs_allocate_run(vol, &runs[i]);
    if (r < 0) {
      free_marked(i);
      return -1;
    }
    if (r == 0) {
      if (ntfs_mark_run_used(vol, &runs[i]) != 0) {
        free_marked(i);
        return -1;
      }
      return static_cast<int>(i + 1);
    }
    if (i + 1 == n || runs[i].count == 0) {
      free_marked(i);
      return 0;
    }
    if (ntfs_mark_run_used(vol, &runs[i]) != 0) {
      free_marked(i);
      return -1;
    }
    remaining -= runs[i].count;
  }
  return 0;
}

int ntfs_find_free_run_near(ntfs_volume *vol, ntfs_run *run) {
  guard g(vol->lock);
  const uint64_t wanted = run->count;
  uint64_t hint = run->offset < 0 || run->offset == NTFS_SPARSE ? 0 : static_cast<uint64_t>(run->offset);
  ntfs_run r1{0, wanted};
  int r = ntfs_find_free_run(vol, &r1, hint, hint < vol->num_clusters ? vol->num_clusters - hint : 0);
  if (r == 0) {
    run->offset = r1.offset;
    return 0;
  }
  if (r < 0)
    return -1;
  ntfs_run r2{0, wanted};
  r = ntfs_find_free_run(vol, &r2, 0, hint + wanted);
  if (r == 0) {
    run->offset = r2.offset;
    return 0;
  }
  if (r > 0)
    NTFS_REPORT(vol, NTFS_ENOSPC, kFile);
  return -1;
}

ntfs_stream *ntfs_volume_bitmap(ntfs_volume *vol) { return vol->bitmap; }
