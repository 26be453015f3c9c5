// HFS Plus format of a sparse image (8 GiB by default) against dd writing
// the same number of metadata bytes; and allocating and freeing 100,000
// extents through the free tree against a linear scan of a plain bitmap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"

using bench::seconds_since;

int main(int argc, char **argv) {
  uint64_t gib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 8;
  std::string dir = bench::folder_argument(argc, argv, 2);
  std::string image = dir + "/hfs_format_bench.img", ref = dir + "/hfs_format_bench.dd";
  uint64_t size = gib << 30;
  int fd = bench::create_image(image, size);
  if (fd < 0)
    return 1;
  cache *c = kx_fd_create(fd);
  hfs_format_parameters p{};
  p.volume_name = "Bench";
  auto t0 = std::chrono::steady_clock::now();
  HFSVolume *v = hfs_fs_create(c, 0, size, &p);
  if (!v) {
    fprintf(stderr, "format failed\n");
    return 1;
  }
  hfs_fs_close(v);
  cache_sync(c);
  double ours = seconds_since(t0);
  int64_t metadata = hfs_fs_compute_format_size(size, &p);
  cache_release(c);
  std::string cmd = "dd if=/dev/zero of=" + ref + " bs=1M count=" + std::to_string((metadata + (1 << 20) - 1) >> 20) +
                    " conv=fsync status=none";
  t0 = std::chrono::steady_clock::now();
  if (system(cmd.c_str()) != 0)
    return 1;
  double dd = seconds_since(t0);
  printf("format %llu GiB: ours %.3f s, dd of %lld metadata bytes %.3f s, dd/ours %.2f\n", (unsigned long long)gib,
         ours, (long long)metadata, dd, dd / ours);

  // 100,000 extents allocated and freed on the formatted volume.
  fd = open(image.c_str(), O_RDWR);
  c = kx_fd_create(fd);
  v = hfs_open(c, 0, 0, size, "w");
  if (!v)
    return 1;
  std::mt19937 rng(5);
  std::vector<HFSPlusExtentDescriptor> held;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000; i++) {
    HFSPlusExtentDescriptor e{0, 1 + uint32_t(rng() % 64)};
    if (hfs_allocate_contiguous(v, &e) == 0)
      held.push_back(e);
    if (held.size() > 2000) {
      size_t k = rng() % held.size();
      hfs_free_extent(v, &held[k]);
      held[k] = held.back();
      held.pop_back();
    }
  }
  double tree = seconds_since(t0);
  for (auto &e : held)
    hfs_free_extent(v, &e);
  // The same sequence as a first-fit linear scan of an in-memory bitmap.
  std::vector<uint8_t> bitmap((hfs_fs_total_blocks(v) + 7) / 8);
  hfs_read(hfs_fs_special_file(v, HFS_SPECIAL_ALLOCATION), HFSDataFork, 0, bitmap.data(), bitmap.size());
  hfs_fs_close(v);
  cache_release(c);
  auto used = [&](uint32_t b) { return bitmap[b / 8] & (0x80 >> (b % 8)); };
  auto mark = [&](uint32_t s, uint32_t n, bool on) {
    for (uint32_t b = s; b < s + n; b++)
      on ? bitmap[b / 8] |= uint8_t(0x80 >> (b % 8)) : bitmap[b / 8] &= uint8_t(~(0x80 >> (b % 8)));
  };
  uint32_t blocks = uint32_t(bitmap.size() * 8);
  rng.seed(5);
  held.clear();
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000; i++) {
    uint32_t want = 1 + uint32_t(rng() % 64), run = 0;
    for (uint32_t b = 0; b < blocks; b++) {
      run = used(b) ? 0 : run + 1;
      if (run == want) {
        mark(b + 1 - want, want, true);
        held.push_back({b + 1 - want, want});
        break;
      }
    }
    if (held.size() > 2000) {
      size_t k = rng() % held.size();
      mark(held[k].startBlock, held[k].blockCount, false);
      held[k] = held.back();
      held.pop_back();
    }
  }
  double linear = seconds_since(t0);
  printf("100000 allocations with frees: ours %.3f s, linear bitmap scan %.3f s, linear/ours %.2f\n", tree, linear,
         linear / tree);
  unlink(image.c_str());
  unlink(ref.c_str());
  return 0;
}
