// Rebuilding a catalog of many leaf records (100,000 by default) by cloning
// it into a new tree (hfs_rebuild_btree, written out and synced) against
// sleuthkit's fls -r reading the same catalog (a read and a listing: not
// the same work, a yardstick for walking the tree).  Each side runs several
// times, in turns, on the same image (restored from a copy) from a dropped
// page cache; prints records per second of both and fls/ours.
//
//   hfs_rebuild_bench [records [folder]]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_hfs_util.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
// Internals: this file rebuilds the catalog in place through its tree slot.
#include "libhfs/hfs_internal.h"
#include "libhfs/rebuild.h"

namespace {

HFSVolume *open_volume(const std::string &image, uint64_t size, const char *mode, cache **c) {
  int fd = open(image.c_str(), O_RDWR);
  if (fd < 0) {
    perror(image.c_str());
    return nullptr;
  }
  *c = kx_fd_create(fd);
  return hfs_open(*c, 0, 0, size, mode);
}

} // namespace

int main(int argc, char **argv) {
  uint64_t records = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100000;
  std::string dir = bench::folder_argument(argc, argv, 2);
  std::string image = dir + "/hfs_rebuild_bench.img";
  // Each file has a file record and a thread record.
  uint64_t files = records / 2;
  uint64_t size = (1ull << 30) + files * 4096;
  cache *c = nullptr;
  HFSVolume *v = bench::format_hfs_image(image, size, size, "Bench", &c);
  if (!v)
    return 1;
  uint32_t folder = kHFSRootFolderID;
  for (uint64_t i = 0; i < files; i++) {
    if (i % 1000 == 0 && hfs_mkdir(v, kHFSRootFolderID, ("folder " + std::to_string(i / 1000)).c_str(), &folder) < 0)
      return 1;
    HFSFile *f = hfs_open_in_folder(v, folder, ("file with a name " + std::to_string(i)).c_str(), "w", 0u, 0u, 0);
    if (!f) {
      fprintf(stderr, "file %llu not created\n", (unsigned long long)i);
      return 1;
    }
    hfs_close(f);
  }
  hfs_fs_close(v);
  cache_sync(c);
  cache_release(c);

  v = open_volume(image, size, "r", &c);
  if (!v)
    return 1;
  uint32_t leaf = bt_header(hfs_fs_catalog_btree(v))->leafRecords;
  hfs_fs_close(v);
  cache_release(c);
  std::string pristine = image + ".pristine";
  if (!bench::copy_sparse(image, pristine))
    return 1;

  bench::Side ours{"ours", [&] {
                     cache *k = nullptr;
                     HFSVolume *w = open_volume(image, size, "w", &k);
                     if (!w || hfs_rebuild_btree(hfs_fs_special_file(w, HFS_SPECIAL_CATALOG), &w->catalog_tree, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, true) < 0) {
                       fprintf(stderr, "rebuild failed\n");
                       return false;
                     }
                     hfs_fs_close(w);
                     bool synced = cache_sync(k) == 0;
                     cache_release(k);
                     return synced;
                   },
                   [&] { return bench::copy_sparse(pristine, image); }};
  std::string cmd = "fls -r " + image + " > /dev/null";
  bench::Side fls{"fls -r", [&] { return system(cmd.c_str()) == 0; }};
  bench::Comparison result =
      bench::compare("HFS Plus catalog of " + std::to_string(leaf) + " leaf records: clone against fls -r", {ours, fls});
  printf("   median: clone %.0f records/s, fls -r %.0f records/s\n", leaf / result.sides[0].median,
         leaf / result.sides[1].median);
  unlink(image.c_str());
  unlink(pristine.c_str());
  return 0;
}
