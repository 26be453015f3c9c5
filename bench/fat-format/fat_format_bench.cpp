// Formatting a FAT32 volume on a sparse image file with fat_fs_create and
// fat_fs_close, against mkfs.fat on the same size with the same cluster
// size; then counting the free clusters (fat32_compute_free) against
// fsck.fat -n reading the same volume.  Prints both times and the ratios.
//
//   fat_format_bench [GiB [folder]]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/bench_util.h"
#include "libfat/fat.h"
#include "libfsutils/kxreadwrite.h"
#include "platform/foundation/task.h"

using bench::make_sparse;
using bench::seconds_since;

int main(int argc, char **argv) {
  uint64_t gib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 32;
  std::string folder = argc > 2 ? argv[2] : "/tmp";
  uint64_t size = gib << 30;
  std::string ours = folder + "/fat_bench_ours.img", theirs = folder + "/fat_bench_mkfs.img";

  make_sparse(ours, size);
  auto start = std::chrono::steady_clock::now();
  int fd = ::open(ours.c_str(), O_RDWR);
  cache *c = kx_fd_create(fd);
  fat_format_parameters p{};
  snprintf(p.label, sizeof p.label, "%-11s", "BENCH");
  p.bytes_per_sector = 512;
  fat_volume *v = fat_fs_create(c, 0, size, &p);
  if (!v) {
    fprintf(stderr, "fat_fs_create failed (%d)\n", fat_last_error());
    return 1;
  }
  fat_fs_close(v);
  cache_sync(c);
  double format_ours = seconds_since(start);

  make_sparse(theirs, size);
  start = std::chrono::steady_clock::now();
  TaskResult r = run_task({"mkfs.fat", "-F", "32", "-s", std::to_string(p.sectors_per_cluster), "-n", "BENCH", theirs});
  double format_mkfs = seconds_since(start);
  if (!r.succeeded()) {
    fprintf(stderr, "mkfs.fat failed: %s\n", r.error.c_str());
    return 1;
  }

  v = fat_fs_open(c, 0, size, "r");
  start = std::chrono::steady_clock::now();
  int rc = v ? fat32_compute_free(v, nullptr, nullptr) : -1;
  double count_ours = seconds_since(start);
  uint32_t free_clusters = v ? fat_fs_get_bpb(v)->free_count : 0;
  fat_fs_close(v);
  cache_release(c);
  start = std::chrono::steady_clock::now();
  r = run_task({"fsck.fat", "-n", ours});
  double count_fsck = seconds_since(start);

  printf("FAT32 %llu GiB, %u-byte clusters, %u clusters (free %u, %s)\n", static_cast<unsigned long long>(gib),
         p.sectors_per_cluster * 512, p.cluster_count, free_clusters, rc == 0 ? "counted" : "count failed");
  printf("format:     ours %.3f s   mkfs.fat %.3f s   mkfs/ours %.2f\n", format_ours, format_mkfs,
         format_mkfs / format_ours);
  printf("free count: ours %.3f s   fsck.fat -n %.3f s   fsck/ours %.2f\n", count_ours, count_fsck,
         count_fsck / count_ours);
  unlink(ours.c_str());
  unlink(theirs.c_str());
  return 0;
}
