// HFS Plus format of a sparse image (8 GiB by default) against dd writing
// the same number of metadata bytes (a yardstick: the same bytes, not the
// same work); and allocating and freeing 100,000 extents through the free
// tree against a first-fit linear scan of a plain bitmap (a data-structure
// check).  Each side runs several times, in turns; the format's runs start
// from a new image and a dropped page cache.
//
//   hfs_format_bench [GiB [folder]]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"


int main(int argc, char **argv) {
  uint64_t gib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 8;
  std::string dir = bench::folder_argument(argc, argv, 2);
  std::string image = dir + "/hfs_format_bench.img", ref = dir + "/hfs_format_bench.dd";
  uint64_t size = gib << 30;
  hfs_format_parameters p{};
  p.volume_name = "Bench";
  auto new_image = [&] {
    int fd = bench::create_image(image, size);
    if (fd >= 0)
      close(fd);
    return fd >= 0;
  };
  bench::Side ours{"ours", [&] {
                     int fd = open(image.c_str(), O_RDWR);
                     cache *k = kx_fd_create(fd);
                     HFSVolume *w = hfs_fs_create(k, 0, size, &p);
                     if (!w) {
                       fprintf(stderr, "format failed\n");
                       return false;
                     }
                     hfs_fs_close(w);
                     bool synced = cache_sync(k) == 0;
                     cache_release(k);
                     return synced;
                   },
                   new_image};
  // One untimed format first: it settles the parameters (block size) that
  // give the metadata's size.
  if (!new_image() || !ours.run())
    return 1;
  int64_t metadata = hfs_fs_compute_format_size(size, &p);
  if (metadata <= 0) {
    fprintf(stderr, "no metadata size\n");
    return 1;
  }
  std::string cmd = "dd if=/dev/zero of=" + ref + " bs=1M count=" + std::to_string((metadata + (1 << 20) - 1) >> 20) +
                    " conv=fsync status=none";
  bench::Side dd{"dd", [&] { return system(cmd.c_str()) == 0; }, [&] { return unlink(ref.c_str()) == 0 || errno == ENOENT; }};
  bench::compare("HFS Plus format of " + std::to_string(gib) + " GiB against dd of " + std::to_string(metadata) +
                     " metadata bytes",
                 {ours, dd});

  // 100,000 extents allocated and freed on the formatted volume.
  if (!new_image() || !ours.run())
    return 1;
  int fd = open(image.c_str(), O_RDWR);
  cache *c = kx_fd_create(fd);
  HFSVolume *v = hfs_open(c, 0, 0, size, "w");
  if (!v)
    return 1;
  std::mt19937 rng(5);
  std::vector<HFSPlusExtentDescriptor> held;
  bench::Side tree{"free tree",
                   [&] {
                     rng.seed(5);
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
                     return true;
                   },
                   {},
                   [&](int) {
                     for (auto &e : held)
                       hfs_free_extent(v, &e);
                     held.clear();
                     return true;
                   }};
  // The same sequence as a first-fit linear scan of an in-memory bitmap.
  std::vector<uint8_t> saved((hfs_fs_total_blocks(v) + 7) / 8);
  hfs_read(hfs_fs_special_file(v, HFS_SPECIAL_ALLOCATION), HFSDataFork, 0, saved.data(), saved.size());
  std::vector<uint8_t> bitmap;
  auto used = [&](uint32_t b) { return bitmap[b / 8] & (0x80 >> (b % 8)); };
  auto mark = [&](uint32_t s, uint32_t n, bool on) {
    for (uint32_t b = s; b < s + n; b++)
      on ? bitmap[b / 8] |= uint8_t(0x80 >> (b % 8)) : bitmap[b / 8] &= uint8_t(~(0x80 >> (b % 8)));
  };
  uint32_t blocks = uint32_t(saved.size() * 8);
  std::vector<HFSPlusExtentDescriptor> linear_held;
  bench::Side linear{"linear scan",
                     [&] {
                       rng.seed(5);
                       for (int i = 0; i < 100000; i++) {
                         uint32_t want = 1 + uint32_t(rng() % 64), run = 0;
                         for (uint32_t b = 0; b < blocks; b++) {
                           run = used(b) ? 0 : run + 1;
                           if (run == want) {
                             mark(b + 1 - want, want, true);
                             linear_held.push_back({b + 1 - want, want});
                             break;
                           }
                         }
                         if (linear_held.size() > 2000) {
                           size_t k = rng() % linear_held.size();
                           mark(linear_held[k].startBlock, linear_held[k].blockCount, false);
                           linear_held[k] = linear_held.back();
                           linear_held.pop_back();
                         }
                       }
                       return true;
                     },
                     [&] {
                       bitmap = saved;
                       linear_held.clear();
                       return true;
                     }};
  bench::CompareOptions memory;
  memory.drop_cache = false;
  bench::compare("100000 allocations with frees: free tree against a first-fit linear scan", {tree, linear}, memory);
  hfs_fs_close(v);
  cache_release(c);
  unlink(image.c_str());
  unlink(ref.c_str());
  return 0;
}
