// Formatting an NTFS volume on a sparse image file with ntfs_format_volume
// and ntfs_close_volume, against mkntfs -f (no zeroing, like ours) on the
// same size with the same sector and cluster sizes.  Prints both times and
// mkntfs/ours.  Both times include syncing the image.
//
//   ntfs_format_bench [GiB [folder]]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libntfs/ntfs.h"
#include "platform/foundation/task.h"

using bench::make_sparse;
using bench::seconds_since;

int main(int argc, char **argv) {
  uint64_t gib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100;
  std::string folder = argc > 2 ? argv[2] : "/tmp";
  uint64_t size = gib << 30;
  std::string ours = folder + "/ntfs_bench_ours.img", theirs = folder + "/ntfs_bench_mkntfs.img";

  make_sparse(ours, size);
  auto start = std::chrono::steady_clock::now();
  int fd = ::open(ours.c_str(), O_RDWR);
  cache *c = fd >= 0 ? kx_fd_create(fd) : nullptr;
  if (!c) {
    perror(ours.c_str());
    return 1;
  }
  const uint32_t sector = cache_sector_length(c);
  ntfs_volume *vol = ntfs_alloc_volume();
  if (ntfs_format_volume(vol, c, 0, size, "BENCH") != 0) {
    fprintf(stderr, "ntfs_format_volume failed (%u)\n", static_cast<unsigned>(ntfs_last_error(vol)));
    return 1;
  }
  const uint64_t clusters = ntfs_num_clusters(vol);
  ntfs_close_volume(vol);
  cache_sync(c);
  cache_release(c);
  double format_ours = seconds_since(start);

  make_sparse(theirs, size);
  start = std::chrono::steady_clock::now();
  TaskResult r = run_task({"mkntfs", "-F", "-f", "-q", "-s", std::to_string(sector), "-c", "4096", "-L", "BENCH", theirs});
  if (!r.succeeded()) {
    fprintf(stderr, "mkntfs failed: %s\n", r.error.c_str());
    return 1;
  }
  // Both sides end with their image on disk.
  run_task({"sync", theirs});
  double format_mkntfs = seconds_since(start);

  printf("NTFS %llu GiB, %u-byte sectors, 4096-byte clusters, %llu clusters\n", static_cast<unsigned long long>(gib),
         sector, static_cast<unsigned long long>(clusters));
  printf("format: ours %.3f s   mkntfs -f %.3f s   mkntfs/ours %.2f\n", format_ours, format_mkntfs,
         format_mkntfs / format_ours);
  unlink(ours.c_str());
  unlink(theirs.c_str());
  return 0;
}
