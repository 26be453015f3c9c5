// Formatting an NTFS volume on a sparse image file with ntfs_format_volume
// and ntfs_close_volume, against mkntfs -f (no zeroing, like ours) on the
// same size with the same sector and cluster sizes, each on a new sparse
// image, several times in turns from a dropped page cache.  Prints
// min/median/max and mkntfs/ours.  Both times include syncing the image.
//
//   ntfs_format_bench [GiB [folder]]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libntfs/ntfs.h"
#include "platform/foundation/task.h"

using bench::make_sparse;

int main(int argc, char **argv) {
  uint64_t gib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100;
  std::string folder = argc > 2 ? argv[2] : "/tmp";
  uint64_t size = gib << 30;
  std::string ours = folder + "/ntfs_bench_ours.img", theirs = folder + "/ntfs_bench_mkntfs.img";

  uint32_t sector = 512;
  uint64_t clusters = 0;
  bench::Side our_side{"ours", [&] {
                         int fd = ::open(ours.c_str(), O_RDWR);
                         cache *c = fd >= 0 ? kx_fd_create(fd) : nullptr;
                         if (!c) {
                           perror(ours.c_str());
                           return false;
                         }
                         sector = cache_sector_length(c);
                         ntfs_volume *vol = ntfs_alloc_volume();
                         if (ntfs_format_volume(vol, c, 0, size, "BENCH") != 0) {
                           fprintf(stderr, "ntfs_format_volume failed (%u)\n",
                                   static_cast<unsigned>(ntfs_last_error(vol)));
                           return false;
                         }
                         clusters = ntfs_num_clusters(vol);
                         ntfs_close_volume(vol);
                         bool synced = cache_sync(c) == 0;
                         cache_release(c);
                         return synced;
                       },
                       [&] {
                         make_sparse(ours, size);
                         return true;
                       }};
  bench::Side mkntfs{"mkntfs -f", [&] {
                       TaskResult r = run_task({"mkntfs", "-F", "-f", "-q", "-s", std::to_string(sector), "-c", "4096",
                                                "-L", "BENCH", theirs});
                       if (!r.succeeded()) {
                         fprintf(stderr, "mkntfs failed: %s\n", r.error.c_str());
                         return false;
                       }
                       // Both sides end with their image on disk.
                       return run_task({"sync", theirs}).succeeded();
                     },
                     [&] {
                       make_sparse(theirs, size);
                       return true;
                     }};
  bench::compare("NTFS format of " + std::to_string(gib) + " GiB", {our_side, mkntfs});
  printf("   %u-byte sectors, 4096-byte clusters, %llu clusters\n", sector, static_cast<unsigned long long>(clusters));
  unlink(ours.c_str());
  unlink(theirs.c_str());
  return 0;
}
