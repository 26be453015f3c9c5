// Relocating 1 GiB of file data (by default) below an allocation limit with
// hfs_relocate_extents (block mover, verify writes on) against dd copying
// the same byte runs, as fiwalk lists them, to the same amount of free
// space (conv=notrunc,fsync).  The page cache is dropped for the image
// before each side.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "bench/common/bench_hfs_util.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"

namespace {

using bench::command_output;
using bench::drop_cache;
using bench::seconds_since;

constexpr uint32_t kBlock = 4096;
constexpr uint64_t MiB = 1ull << 20;

struct Run {
  uint64_t offset, length;
};

} // namespace

int main(int argc, char **argv) {
  std::string dir = bench::folder_argument(argc, argv, 1);
  uint64_t data_mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
  std::string image = dir + "/hfs_relocate_bench.img";
  uint64_t size = (2 * data_mib + 256) * MiB;
  cache *c = nullptr;
  HFSVolume *v = bench::format_hfs_image(image, size, size, "Bench", &c, kBlock);
  if (!v)
    return 1;
  // The low half held by a pad while the files are written, then freed: the
  // files lie past the limit and the room below it is free.
  uint32_t data_blocks = uint32_t(data_mib * MiB / kBlock);
  HFSPlusExtentDescriptor pad{0, data_blocks + 1024};
  if (hfs_allocate_contiguous(v, &pad) < 0) {
    fprintf(stderr, "pad failed\n");
    return 1;
  }
  uint32_t limit = pad.startBlock + pad.blockCount;
  std::vector<uint32_t> files;
  std::vector<char> chunk(MiB);
  uint64_t seed = 1;
  for (uint64_t done = 0, n = 0; done < data_mib; n++) {
    std::string name = "f";
    name += std::to_string(n);
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, name.c_str(), "w", 0u, 0u, 0);
    if (!f)
      return 1;
    for (int m = 0; m < 16 && done < data_mib; m++, done++) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        memcpy(&chunk[i], &seed, 8);
      }
      if (hfs_write(f, HFSDataFork, int64_t(m) * int64_t(MiB), chunk.data(), chunk.size()) != int64_t(MiB))
        return 1;
    }
    files.push_back(hfs_file_cnid(f));
    hfs_close(f);
  }
  hfs_free_extent(v, &pad);
  hfs_fs_close(v);
  cache_release(c);

  // The byte runs of every file, as fiwalk sees them.
  std::string xml = command_output("fiwalk -x -z -O " + image + " 2>/dev/null");
  std::regex byte_run("<byte_run[^>]*img_offset='([0-9]+)'[^>]*len='([0-9]+)'");
  std::vector<Run> runs;
  uint64_t run_bytes = 0;
  for (std::sregex_iterator it(xml.begin(), xml.end(), byte_run), end; it != end; ++it) {
    Run r{std::stoull((*it)[1]), std::stoull((*it)[2])};
    if (r.offset >= uint64_t(limit) * kBlock) {
      runs.push_back(r);
      run_bytes += r.length;
    }
  }
  if (runs.empty()) {
    fprintf(stderr, "fiwalk listed no byte runs past the limit\n");
    return 1;
  }

  // dd: each run copied to the free space below the limit.
  drop_cache(image);
  auto t0 = std::chrono::steady_clock::now();
  uint64_t to = uint64_t(pad.startBlock) * kBlock;
  for (const Run &r : runs) {
    std::string cmd = "dd if=" + image + " of=" + image + " bs=1M iflag=skip_bytes,count_bytes oflag=seek_bytes skip=" +
                      std::to_string(r.offset) + " seek=" + std::to_string(to) + " count=" + std::to_string(r.length) +
                      " conv=notrunc,fsync status=none";
    if (system(cmd.c_str()) != 0)
      return 1;
    to += r.length;
  }
  double dd = seconds_since(t0);

  // Ours: every file relocated from its catalog record, as the shrink does.
  drop_cache(image);
  int fd = open(image.c_str(), O_RDWR);
  c = kx_fd_create(fd);
  v = hfs_open(c, 0, 0, size, "w");
  if (!v)
    return 1;
  hfs_fs_set_alloc_limit(v, limit);
  t0 = std::chrono::steady_clock::now();
  for (uint32_t cnid : files) {
    BTreeIterator *it = hfs_catalog_lookup_cnid(v, cnid, nullptr, true);
    if (!it)
      return 1;
    uint16_t len = 0;
    uint8_t rec[248] = {};
    memcpy(rec, bti_data(it, &len), sizeof rec);
    bti_release(it);
    if (hfs_relocate_extents(v, cnid, HFSDataFork, rec + 88, false) < 0) {
      fprintf(stderr, "relocation failed (%u)\n", hfs_last_error());
      return 1;
    }
  }
  hfs_fs_set_alloc_limit(v, 0);
  hfs_fs_close(v);
  cache_sync(c);
  double ours = seconds_since(t0);
  cache_release(c);
  printf("relocating %zu runs, %llu MiB: ours %.3f s, dd %.3f s, dd/ours %.2f\n", runs.size(),
         (unsigned long long)(run_bytes / MiB), ours, dd, dd / ours);
  unlink(image.c_str());
  return 0;
}
