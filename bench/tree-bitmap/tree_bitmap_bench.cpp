// tb_find_run and set/clear on a fragmented 1-million-block free-space map,
// side by side with the same work done by a linear scan of a plain bitmap
// (the bit-map helpers, 64 bits at a time): a data-structure check in
// memory, not a competitive figure.  Each operation runs several times per
// side, in turns, from the same map; both sides must give the same answers.
// Prints min/median/max and plain/tree.
//
//   tree_bitmap_bench [blocks] [seed]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/common/bench_compare.h"
#include "libfsutils/bitmap.h"
#include "libfsutils/tree-bitmap.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The plain side: a map in which a set bit is a used block, like an
// allocation file; free runs are runs of clear bits.
struct PlainMap {
  std::vector<uint8_t> bits;
  uint64_t blocks;

  // The same selection rule as tb_find_run, by scanning every free run.
  tb_range find_run(uint32_t wanted) const {
    uint64_t position = 0, bestStart = 0, best = 0;
    uint64_t start;
    while (bitmap_find_clear_bit(bits.data(), position, blocks, &start) == 0) {
      uint64_t length = bitmap_clear_run_length(bits.data(), start, blocks, 0);
      if (length == wanted)
        return tb_make_range(static_cast<uint32_t>(start), static_cast<uint32_t>(length));
      if ((best < wanted && length > best) || (length > wanted && length < best)) {
        bestStart = start;
        best = length;
      }
      position = start + length;
    }
    if (best < wanted)
      return 0;
    return tb_make_range(static_cast<uint32_t>(bestStart), static_cast<uint32_t>(best));
  }
};

} // namespace

int main(int argc, char **argv) {
  uint64_t blocks = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 1000000;
  unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0)) : 1109;
  std::mt19937 rng(seed);

  // A used volume: extents of random lengths, most of them in use.
  PlainMap plain{std::vector<uint8_t>((blocks + 7) / 8, 0), blocks};
  for (uint64_t at = 0; at < blocks;) {
    uint64_t used = 1 + rng() % 150;
    uint64_t free = rng() % 10 == 0 ? 1 + rng() % 3000 : 1 + rng() % 40;
    used = std::min(used, blocks - at);
    bitmap_set_bits(plain.bits.data(), at, used);
    at += used + free;
  }

  tree_bitmap *tb = tb_create();
  auto start = Clock::now();
  tb_set_bits_from_bitmap(tb, plain.bits.data(), 0, static_cast<uint32_t>(blocks), true);
  double load = seconds_since(start);
  if (!tb_equals_bitmap(tb, plain.bits.data(), static_cast<uint32_t>(blocks), true)) {
    std::fprintf(stderr, "tree and plain map differ after the load\n");
    return 1;
  }
  std::printf("%llu blocks, %llu free runs; loaded in %.3f ms\n\n", static_cast<unsigned long long>(blocks),
              static_cast<unsigned long long>(tb_count_ranges(tb)), load * 1e3);
  bench::CompareOptions memory;
  memory.drop_cache = false;

  const uint32_t wanted[] = {8, 64, 1000, 2500, 100000};
  const int searches = 200;
  for (uint32_t w : wanted) {
    tb_range ours = 0, reference = 0;
    bench::Side tree{"tree", [&] {
                       for (int i = 0; i < searches; ++i)
                         ours = tb_find_run(tb, w, tb_make_range(0, static_cast<uint32_t>(blocks)), false);
                       return true;
                     }};
    bench::Side scan{"plain scan", [&] {
                       for (int i = 0; i < searches; ++i)
                         reference = plain.find_run(w);
                       return true;
                     }};
    char label[64];
    std::snprintf(label, sizeof label, "%d x find_run(wanted %u)", searches, w);
    bench::compare(label, {tree, scan}, memory);
    if (ours != reference) {
      std::fprintf(stderr, "find_run(%u) differs\n", w);
      return 1;
    }
  }

  // Allocate and free random extents: the tree clears and sets runs of its
  // free set, the plain map sets and clears bits (each run leaves the map as
  // it found it).
  const int changes = 20000;
  std::vector<std::pair<uint32_t, uint32_t>> extents;
  for (int i = 0; i < changes; ++i)
    extents.push_back({static_cast<uint32_t>(rng() % (blocks - 5000)), static_cast<uint32_t>(1 + rng() % 4000)});
  bench::Side tree_changes{"tree", [&] {
                             for (auto [s, l] : extents)
                               tb_clear_bits(tb, tb_make_range(s, l));
                             for (auto [s, l] : extents)
                               tb_set_bits(tb, tb_make_range(s, l));
                             return true;
                           }};
  bench::Side plain_changes{"plain scan", [&] {
                              for (auto [s, l] : extents)
                                bitmap_set_bits(plain.bits.data(), s, l);
                              for (auto [s, l] : extents)
                                bitmap_clear_bits(plain.bits.data(), s, l);
                              return true;
                            }};
  bench::compare("20000 allocations + 20000 frees (set/clear)", {tree_changes, plain_changes}, memory);
  if (!tb_equals_bitmap(tb, plain.bits.data(), static_cast<uint32_t>(blocks), true)) {
    std::fprintf(stderr, "tree and plain map differ after set/clear\n");
    return 1;
  }

  // Find a run and allocate it, as an allocator does; every run starts from
  // the map as it is now.
  const int allocations = 2000;
  const std::vector<uint8_t> saved = plain.bits;
  bench::Side tree_alloc{"tree",
                         [&] {
                           for (int i = 0; i < allocations; ++i) {
                             tb_range r = tb_find_run(tb, 16, tb_make_range(0, static_cast<uint32_t>(blocks)), true);
                             tb_clear_bits(tb, tb_make_range(tb_range_start(r), 16));
                           }
                           return true;
                         },
                         [&] {
                           tb_destroy(tb);
                           tb = tb_create();
                           tb_set_bits_from_bitmap(tb, saved.data(), 0, static_cast<uint32_t>(blocks), true);
                           return true;
                         }};
  bench::Side plain_alloc{"plain scan",
                          [&] {
                            for (int i = 0; i < allocations; ++i) {
                              tb_range r = plain.find_run(16);
                              if (tb_range_length(r) == 0)
                                break;
                              bitmap_set_bits(plain.bits.data(), tb_range_start(r), 16);
                            }
                            return true;
                          },
                          [&] {
                            plain.bits = saved;
                            return true;
                          }};
  bench::compare("2000 x find_run(16) + allocate", {tree_alloc, plain_alloc}, memory);
  if (!tb_equals_bitmap(tb, plain.bits.data(), static_cast<uint32_t>(blocks), true)) {
    std::fprintf(stderr, "tree and plain map differ after allocations\n");
    return 1;
  }
  tb_destroy(tb);
  return 0;
}
